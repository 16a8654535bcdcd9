// CRC-32 against python3's zlib.crc32, in both forms and on both the
// carry-less-multiply and the table paths.

#include "crypto/CpuFeatures.h"
#include "crypto/digest/ZipCRC.h"
#include "tests/crypto/DigestTestSupport.h"

#include <gtest/gtest.h>
#include <thread>

using namespace tessaro;
using namespace tessaro::testing;

namespace {

// The bool parameter picks the path: each TEST_P below runs once with acceleration off and once
// with it on.
class CrcPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { cpu::setAccelerationEnabled(GetParam()); }
    // The switch is global and outlives the fixture, so without this reset the tests that follow a
    // table run would start with acceleration off.
    void TearDown() override { cpu::setAccelerationEnabled(true); }
};

// Piece must not be 0, or the offset would never advance. The last call is cut to what is left:
// 5000 bytes in pieces of 64 make 78 full calls and one of 8. An empty message makes no moreData
// call at all.
uint32_t streamCrc(const Bytes& m, uint32_t piece) {
    ZipCRC crc;
    crc.beginStream();
    for (uint32_t off = 0; off < m.size(); off += piece)
        crc.moreData(m.data() + off, std::min<uint32_t>(piece, uint32_t(m.size()) - off));
    return crc.endStream();
}

TEST_P(CrcPaths, CheckValueOfTheNineDigits) {
    ZipCRC crc;
    crc.beginStream();
    crc.moreData("123456789", 9);
    EXPECT_EQ(crc.endStream(), 0xcbf43926u);
    EXPECT_EQ(crc32WithTextCheck("123456789", 9, nullptr), 0xcbf43926u);
}

TEST_P(CrcPaths, AgreesWithZlibOnRandomData) {
    std::vector<Bytes> messages;
    // Lengths 0 to 260 cover every remainder modulo 64 at least four times, so a mistake in
    // handling leftover bytes shows up whatever the tail length.
    for (uint32_t n = 0; n <= 260; ++n)
        messages.push_back(randomBytes(n, 500 + n));
    for (uint32_t n : {1024u, 4096u, 65536u, 65536u + 15u, 1000003u})
        messages.push_back(randomBytes(n, n));
    const auto world = oracleDigests(messages, {"crc32"});
    // Must stop the test here, since the loop below indexes world by message number.
    ASSERT_EQ(world.size(), messages.size()) << "python3 did not answer";
    for (size_t i = 0; i < messages.size(); ++i) {
        const Bytes& m = messages[i];
        // Eight digits and the terminator; %08x keeps leading zeros, which a text comparison
        // needs.
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", streamCrc(m, uint32_t(m.size() ? m.size() : 1)));
        ASSERT_EQ(hex, world[i][0]) << m.size() << " bytes";
        std::snprintf(hex, sizeof hex, "%08x",
                      crc32WithTextCheck(m.data(), uint32_t(m.size()), nullptr));
        ASSERT_EQ(hex, world[i][0]) << m.size() << " bytes, one-shot";
    }
}

TEST_P(CrcPaths, PiecesOfAnySizeGiveTheSameChecksum) {
    const Bytes m = randomBytes(5000, 3);
    const uint32_t whole = crc32WithTextCheck(m.data(), uint32_t(m.size()), nullptr);
    // Sizes on and one to either side of 16 and 64 leave the stream at uneven offsets between
    // calls, so state carried over wrongly changes the result.
    for (uint32_t piece : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u})
        EXPECT_EQ(streamCrc(m, piece), whole) << piece;
    const Bytes small = randomBytes(200, 4);
    const uint32_t smallWhole = crc32WithTextCheck(small.data(), 200, nullptr);
    // Both ends are included: s = 0 and s = 200 make one of the two calls empty.
    for (uint32_t s = 0; s <= 200; ++s) {
        ZipCRC crc;
        crc.beginStream();
        crc.moreData(small.data(), s);
        crc.moreData(small.data() + s, 200 - s);
        ASSERT_EQ(crc.endStream(), smallWhole) << s;
    }
}

INSTANTIATE_TEST_SUITE_P(ZipCRC, CrcPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Clmul" : "Tables"; });

TEST(ZipCRC, EmptyStreamsAndNoOpUpdates) {
    ZipCRC crc;
    crc.beginStream();
    EXPECT_EQ(crc.endStream(), 0u);
    // 77 is neither 0 nor 1, so any write to the flag would be seen.
    uint16_t flag = 77;
    EXPECT_EQ(crc32WithTextCheck("abc", 0, &flag), 0u);
    EXPECT_EQ(flag, 77) << "a zero length touches nothing";

    crc.moreData("12345", 5);
    const uint32_t before = crc.endStream();
    // The length is nonzero here, so it is the null pointer alone that must make the call a no-op.
    crc.moreData(nullptr, 10);
    crc.moreData("x", 0);
    EXPECT_EQ(crc.endStream(), before);
    // Reading the checksum does not end the stream.
    crc.moreData("6789", 4);
    EXPECT_EQ(crc.endStream(), 0xcbf43926u);
    // A new stream starts afresh.
    crc.beginStream();
    crc.moreData("123456789", 9);
    EXPECT_EQ(crc.endStream(), 0xcbf43926u);
}

TEST(ZipCRC, TableIsTheReflectedStandardTable) {
    EXPECT_EQ(ZipCRC::tableEntry(0), 0u);
    EXPECT_EQ(ZipCRC::tableEntry(1), 0x77073096u);
    EXPECT_EQ(ZipCRC::tableEntry(255), 0x2d02ef8du);
    // Every entry is eight shift-and-reduce steps of its byte with the
    // reflected polynomial: the textbook bit-at-a-time form.
    for (int i = 0; i < 256; ++i) {
        // Traced for byte 1: the low bit is set, so the first step gives 0xedb88320; that is even,
        // so the second only shifts, to 0x76dc4190. Six more steps end at the 0x77073096 expected
        // above.
        uint32_t c = uint32_t(i);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        ASSERT_EQ(ZipCRC::tableEntry(uint8_t(i)), c) << i;
    }
}

// The flag becomes 1 when the text bytes divided by 4, fraction dropped, are fewer than the binary
// bytes. In the last case 12 / 4 = 3 is below 4, while one 0xff less gives 0. Strings holding NUL
// bytes need the explicit length, or they would end at the first one.
TEST(ZipCRC, TextCheckFlag) {
    struct Case {
        std::string bytes;
        uint16_t flag;
    } cases[] = {
        {std::string("abcdefgh\0\0", 10), 0},   // 8 / 4 = 2 is not below 2
        {std::string("abcdefgh\0\0\0", 11), 1}, // 2 is below 3
        {"plain text only", 0},
        {std::string(40, '\x80'), 1},
        {std::string("\x06\x07", 2), 1}, // 6 counts as binary, 7 as text: 1/4 = 0 < 1
        {std::string("\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\xff\xff\xff", 15),
         0}, // 12/4 = 3, not below 3
        {std::string("\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f\xff\xff\xff\xff", 16), 1},
    };
    for (const auto& c : cases) {
        // Starting from 99 proves that the call writes the flag for text as well, not just for
        // binary data.
        uint16_t flag = 99;
        const uint32_t crc = crc32WithTextCheck(c.bytes.data(), uint32_t(c.bytes.size()), &flag);
        EXPECT_EQ(flag, c.flag) << c.bytes.size() << " bytes";
        EXPECT_EQ(crc, crc32WithTextCheck(c.bytes.data(), uint32_t(c.bytes.size()), nullptr));
    }
}

// The table must be complete before any thread computes with it, however
// many threads arrive first at once.
TEST(ZipCRC, ManyThreadsAtFirstUseAgree) {
    const Bytes m = randomBytes(100000, 5);
    // Sized before the threads start: each one writes only its own slot, so no lock is needed and
    // the vector never reallocates.
    std::vector<uint32_t> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            results[t] = (t % 2) ? crc32WithTextCheck(m.data(), uint32_t(m.size()), nullptr)
                                 : streamCrc(m, 777);
        });
    for (auto& th : threads)
        th.join();
    for (uint32_t r : results)
        EXPECT_EQ(r, results[0]);
    // Agreement among the threads alone would also hold if all were wrong in the same way, so the
    // result is compared with a single-threaded run.
    EXPECT_EQ(results[0], crc32WithTextCheck(m.data(), uint32_t(m.size()), nullptr));
}

} // namespace

namespace {

TEST(ZipCRC, CarryLessMultiplyMatchesTheTables) {
    // Has to come before updateClmul is called directly, as the instruction would fault on a
    // processor without it.
    if (!cpu::hasPclmul()) GTEST_SKIP() << "processor has no carry-less multiply";
    for (uint32_t n : {64u, 65u, 79u, 80u, 127u, 128u, 129u, 1000u, 4099u}) {
        const Bytes m = randomBytes(n, n + 1);
        // Both functions take the running state, so besides the usual initial value 0xffffffff
        // they must agree from states such as a stream could have partway through.
        for (uint32_t start : {0xffffffffu, 0u, 0x12345678u})
            ASSERT_EQ(ZipCRC::updateClmul(start, m.data(), n),
                      ZipCRC::updatePortable(start, m.data(), n))
                << n << " bytes";
    }
}

} // namespace
