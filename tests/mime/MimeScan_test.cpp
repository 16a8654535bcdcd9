// The MIME reader's byte scans against plain reference loops, over random
// texts made of line-end bytes and letters, at every length around the
// widths the scans work in.
#include "mime/MimeScan.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>

namespace tessaro {
namespace {

// Only four byte values, so line ends meet, repeat and overlap often even in short texts. The NUL
// shows up a scan that stops at a terminator instead of at the given length.
std::string randomLines(std::mt19937& rnd, size_t n) {
    static const char kBytes[] = {'\r', '\n', 'a', '\0'};
    std::string s(n, ' ');
    for (char& c : s)
        c = kBytes[rnd() % 4];
    return s;
}

TEST(MimeScan, PairSearchFindsTheFirstOccurrence) {
    std::mt19937 rnd(5);
    for (size_t n = 0; n <= 70; ++n)
        for (int round = 0; round < 40; ++round) {
            const std::string text = randomLines(rnd, n);
            // Two needles share a prefix and some overlap themselves, so a near match such as
            // "\r\n\ra" must not hide a later one. At n = 0 the reference finds nothing and null
            // is expected.
            for (std::string_view needle : {"\r\n", "\n\n", "\r\n\r\n", "\n\r\n"}) {
                SCOPED_TRACE(testing::PrintToString(text) + " / " +
                             testing::PrintToString(std::string(needle)));
                const size_t want = std::string_view(text).find(needle);
                const char* got = mimescan::find(text.data(), text.size(), needle);
                if (want == std::string_view::npos)
                    EXPECT_EQ(got, nullptr);
                else
                    EXPECT_EQ(got, text.data() + want);
            }
        }
}

TEST(MimeScan, LineEndsBecomeCrlf) {
    // Dropping each CR and writing a pair for each LF leaves an existing pair as it was, and turns
    // "\r\r\n" into a single "\r\n".
    auto reference = [](const std::string& in) {
        std::string out;
        for (char c : in) {
            if (c == '\n')
                out += "\r\n";
            else if (c != '\r')
                out += c;
        }
        return out;
    };
    // The lone CR between a and b vanishes rather than becoming a line end.
    EXPECT_EQ(mimescan::toCrlf("a\rb\nc\r\nd"), "ab\r\nc\r\nd");
    std::mt19937 rnd(9);
    for (size_t n = 0; n <= 40; ++n)
        for (int round = 0; round < 20; ++round) {
            const std::string text = randomLines(rnd, n);
            EXPECT_EQ(mimescan::toCrlf(text), reference(text)) << testing::PrintToString(text);
        }
}

} // namespace
} // namespace tessaro
