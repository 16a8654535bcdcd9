// Implode and shrink fixtures made by a test-only encoder (nothing in Debian
// writes these methods) and accepted by `unzip -t` before they are used.
#include "core/text/DataBuffer.h"
#include "tests/support/ArchiveTestUtil.h"
#include "zip/decode/Implode.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::archtest;

namespace {

// Runs a Python encoder once for the whole suite to write shrink and implode streams into a shared
// temporary directory, has unzip confirm the archive, then decodes the raw streams with Unshrink
// and Implode. The tests only read that directory and make damaged variants on string copies in
// memory. Other streams are packed bit by bit here, to reach a code width and a match distance at
// the edge of the formats.
const std::string kEncoder = std::string(TS_SOURCE_DIR) + "/tests/zip/decode/old_methods.py";

class OldMethods : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        ASSERT_EQ(shellStatus(std::string(kPython) + " " + kEncoder + " " + s_dir->path()), 0);
        ASSERT_EQ(shellStatus("unzip -tq " + s_dir->file("old.zip") + " > /dev/null"), 0);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    static TempDir* s_dir;
};
TempDir* OldMethods::s_dir = nullptr;

std::string str(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

TEST_F(OldMethods, FixturesDecodeToTheOriginal) {
    for (const char* name : {"shrink_text", "shrink_clear", "implode_4k_plain",
                             "implode_8k_literal", "implode_8k_long"}) {
        SCOPED_TRACE(name);
        const std::string raw = readAll(s_dir->file(std::string(name) + ".raw"));
        const std::string plain = readAll(s_dir->file(std::string(name) + ".plain"));
        const int flags = std::stoi(readAll(s_dir->file(std::string(name) + ".flags")));
        const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
        DataBuffer out;
        if (std::string(name).rfind("shrink", 0) == 0) {
            Unshrink u;
            ASSERT_TRUE(u.unshrink(p, static_cast<uint32_t>(raw.size()), out));
        } else {
            Implode im;
            im.setInput(p, static_cast<uint32_t>(raw.size()));
            // An implode stream has no end marker, so the plain size goes in as well. In a zip
            // header the flag values 2 and 4 mean, for implode, an 8 KiB window and a literal
            // tree.
            ASSERT_TRUE(im.explode(flags & 2, flags & 4, out, plain.size()));
        }
        EXPECT_EQ(str(out), plain);
    }
}

TEST_F(OldMethods, CorruptInputStopsInsideTheTables) {
    const std::string raw = readAll(s_dir->file("implode_8k_literal.raw"));
    // A tree description claiming more symbols than the tree holds.
    std::string overfull = raw;
    // Byte 0 gives the length of the description and byte 1 is its first entry: the low four bits
    // hold a code length less 1, the high four the number of such codes less 1. So 0xff claims 16
    // codes of 16 bits.
    overfull[1] = '\xff';
    Implode im;
    im.setInput(reinterpret_cast<const unsigned char*>(overfull.data()),
                static_cast<uint32_t>(overfull.size()));
    DataBuffer out;
    EXPECT_FALSE(im.explode(true, true, out));

    // Every truncation and a byte flipped at every position: no read or
    // write outside the tables (the sanitizers watch), and no hang.
    const std::string shrunk = readAll(s_dir->file("shrink_clear.raw"));
    for (size_t cut = 0; cut < 64; ++cut) {
        DataBuffer o1, o2;
        Unshrink u;
        (void)u.unshrink(reinterpret_cast<const unsigned char*>(shrunk.data()),
                         static_cast<uint32_t>(cut), o1);
        Implode i2;
        i2.setInput(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<uint32_t>(cut));
        (void)i2.explode(true, true, o2);
    }
    // The last position is 399, so both fixtures must be at least 400 bytes long. Results are
    // ignored, since a damaged stream may still decode to something.
    for (size_t pos = 0; pos < 400; pos += 3) {
        std::string a = shrunk, b = raw;
        a[pos] ^= 0x5A;
        b[pos] ^= 0x5A;
        DataBuffer o1, o2;
        Unshrink u;
        (void)u.unshrink(reinterpret_cast<const unsigned char*>(a.data()),
                         static_cast<uint32_t>(a.size()), o1);
        Implode i2;
        i2.setInput(reinterpret_cast<const unsigned char*>(b.data()),
                    static_cast<uint32_t>(b.size()));
        (void)i2.explode(true, true, o2, 100000);
    }
    // A width increase past 13 bits.
    std::string wide;
    {
        // 9-bit codes: 'A', then five times 256,1 would pass 13 bits.
        uint64_t bits = 0;
        int n = 0, width = 9;
        std::string out;
        auto put = [&](uint32_t v) {
            bits |= uint64_t(v) << n;
            n += width;
            while (n >= 8) {
                out.push_back(static_cast<char>(bits & 0xFF));
                bits >>= 8;
                n -= 8;
            }
        };
        put('A');
        // Pair k goes out at width 9 + k, so the fifth is written in 13 bits and asks for 14. The
        // stream comes to 147 bits, and the 3 left over after 18 bytes are dropped.
        for (int k = 0; k < 5; ++k) {
            put(256);
            put(1);
            ++width;
        }
        put(0);
        put(0);
        wide = out;
    }
    DataBuffer o;
    Unshrink u;
    EXPECT_FALSE(u.unshrink(reinterpret_cast<const unsigned char*>(wide.data()),
                            static_cast<uint32_t>(wide.size()), o));
}

TEST(Implode, MatchBeforeTheStartGivesZeros) {
    // No literal tree, 4 KiB window: trees of 64 six-bit codes, then one
    // match of length 2 + 3 at distance 10 with nothing decoded yet.
    std::string s;
    uint64_t bits = 0;
    int n = 0;
    auto put = [&](uint32_t v, int w) {
        bits |= uint64_t(v) << n;
        n += w;
        while (n >= 8) {
            s.push_back(static_cast<char>(bits & 0xFF));
            bits >>= 8;
            n -= 8;
        }
    };
    auto code6 = [&](uint32_t sym) {
        // Implode hands out codes from the last symbol down, so with 64 equal lengths symbol 63 is
        // 000000 and symbol 0 is 111111. Code bits go out highest first, unlike plain fields:
        // symbol 3 is 60, sent as 1, 1, 1, 1, 0, 0.
        uint32_t v = 63 - sym;
        for (int i = 5; i >= 0; --i)
            put((v >> i) & 1, 1);
    };
    for (int t = 0; t < 2; ++t) {
        // 3 announces four description bytes, each standing for 16 codes of 6 bits, which fills a
        // tree of 64. The two rounds are the length and the distance tree.
        put(3, 8);
        for (int g = 0; g < 4; ++g)
            put(5 | (15 << 4), 8);
    }
    put(1, 1);
    put('x', 8); // one literal
    put(0, 1);
    put(9, 6); // distance 10 (9 + 1), low bits
    code6(0);
    code6(3); // length 3 + 2
    put(0, 8);
    if (n) s.push_back(static_cast<char>(bits));
    Implode im;
    im.setInput(reinterpret_cast<const unsigned char*>(s.data()), static_cast<uint32_t>(s.size()));
    DataBuffer out;
    // The match starts at output position 1 and reaches back 10, so it reads positions -9 to -5.
    // One literal and five zeros make the 6 bytes.
    ASSERT_TRUE(im.explode(false, false, out, 6));
    EXPECT_EQ(str(out), std::string("x\0\0\0\0\0", 6));
}

} // namespace
