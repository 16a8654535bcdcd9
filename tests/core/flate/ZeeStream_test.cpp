/*
 * Tests the raw deflate compressor ZeeStream, using zlib as the second opinion on what it writes.
 * A caller points nextIn/availIn at the input and nextOut/availOut at free space, calls a step,
 * and reads what is left in availIn and availOut to learn how much was consumed and written.
 * compressAll runs that loop with one small output window used over and over, and rawInflate turns
 * the result back into bytes for comparison. The remaining tests cover the edges of the protocol:
 * empty input, refused calls, a full flush, and reuse through restart.
 */
#include "core/flate/ZeeStream.h"
#include "core/log/LogNull.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

using namespace tessaro;

namespace {

using Bytes = std::vector<unsigned char>;

// Repeatable text with many matches: the top byte of a generator picks the words, so the same n
// gives the same bytes and a shorter sample is a prefix of a longer one. The first seed is
// 1015568748; its top byte is 60, and 60 & 7 = 4 picks "flush ".
Bytes sampleText(size_t n) {
    static const char* words[] = {"stream ", "deflate ", "window ", "block ",
                                  "flush ",  "literal ", "match ",  "1234 "};
    Bytes out;
    uint32_t seed = 1;
    while (out.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        const char* w = words[(seed >> 24) & 7];
        out.insert(out.end(), w, w + std::strlen(w));
        // About 8 words in 256 are followed by one arbitrary byte, which breaks up the matches and
        // brings in values outside the word list.
        if ((seed & 0xFF) < 8) out.push_back(static_cast<unsigned char>(seed >> 8));
    }
    // The loop stops at or past n, so the last word is cut to give exactly n bytes.
    out.resize(n);
    return out;
}

// zlib's raw inflate as the oracle: false unless the stream is complete.
bool rawInflate(const Bytes& in, Bytes& out) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32K window: no zlib header and no checksum
    // trailer are expected.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    out.clear();
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    unsigned char buf[4096];
    int rc;
    // A truncated stream cannot spin here: once inflate makes no progress it returns Z_BUF_ERROR,
    // which ends the loop and gives false. The output is appended before rc is tested, so the
    // piece that arrives with Z_STREAM_END is kept.
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (rc == Z_OK);
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Compresses everything with deflateStep through a small output window.
Bytes compressAll(const Bytes& data, int level, uint32_t outWindow, uint32_t& adler) {
    ZeeStream z(level, true);
    Bytes out;
    std::vector<unsigned char> win(outWindow);
    z.nextIn = data.data();
    z.availIn = static_cast<uint32_t>(data.size());
    bool end = false;
    // The input is handed over once, while the output window is rewound each round. Whatever the
    // compressor could not place must therefore survive inside it until the next step.
    while (!end) {
        z.nextOut = win.data();
        z.availOut = outWindow;
        bool ok = z.deflateStep(true, end);
        // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
        EXPECT_FALSE(z.failed());
        out.insert(out.end(), win.data(), win.data() + (outWindow - z.availOut));
        // A step that fails without reaching the end would otherwise repeat forever; the checks
        // after the loop then report the incomplete stream.
        if (!ok && !end) break;
    }
    EXPECT_EQ(z.totalIn, data.size());
    EXPECT_EQ(z.totalOut, out.size());
    EXPECT_EQ(z.status(), ZeeStream::kStatusFinished);
    adler = z.adlerValue();
    return out;
}

} // namespace

TEST(ZeeStream, Adler32) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    // By hand: the low sum is 1+97+98+99 = 295 = 0x127, and the high sum is 98+196+295 = 589 =
    // 0x24D.
    EXPECT_EQ(ZeeStream::adler32(1, abc, 3), 0x024D0127u);
    // A null buffer gives the initial value 1, whatever length and start value come with it.
    EXPECT_EQ(ZeeStream::adler32(1, nullptr, 5), 1u);
    Bytes big(100000, 0xFF); // long runs of 0xFF exercise the deferred modulo
    EXPECT_EQ(ZeeStream::adler32(1, big.data(), 100000),
              adler32(1, big.data(), static_cast<uInt>(big.size())));
}

TEST(ZeeStream, EveryLevelInflatesWithZlib) {
    Bytes data = sampleText(200000);
    // zlib's own levels run from -1 to 9; 10 lies past them and must still give a readable stream.
    for (int level = -1; level <= 10; ++level) {
        // 64 bytes force thousands of resumed steps, while 25000 lets large pieces out at once.
        for (uint32_t window : {64u, 25000u}) {
            uint32_t adler = 0;
            Bytes packed = compressAll(data, level, window, adler);
            Bytes back;
            ASSERT_TRUE(rawInflate(packed, back)) << level << " " << window;
            EXPECT_EQ(back, data) << level;
            EXPECT_EQ(adler, adler32(1, data.data(), static_cast<uInt>(data.size())));
        }
    }
}

TEST(ZeeStream, EmptyInputGivesACompleteStream) {
    ZeeStream z(6, false);
    unsigned char out[16];
    z.nextOut = out;
    z.availOut = sizeof out;
    bool end = false;
    EXPECT_TRUE(z.deflateStep(true, end));
    EXPECT_TRUE(end);
    Bytes packed(out, out + (sizeof out - z.availOut));
    // Bit 0 marks the final block, the next two bits choose fixed Huffman codes, and the seven
    // zero bits after them are the end-of-block code: 10 bits, padded to two bytes.
    EXPECT_EQ(packed, Bytes({0x03, 0x00}));
    Bytes back;
    EXPECT_TRUE(rawInflate(packed, back));
    EXPECT_TRUE(back.empty());
    // After the end only a finishing step is accepted, and input is refused.
    z.nextOut = out;
    z.availOut = sizeof out;
    EXPECT_FALSE(z.deflateStep(false, end));
    unsigned char one = 1;
    z.nextIn = &one;
    z.availIn = 1;
    EXPECT_FALSE(z.deflateStep(true, end));
}

TEST(ZeeStream, StepRefusesUnusableWindows) {
    ZeeStream z(6, false);
    // Starts out true, so the check after the call proves that even a refused step clears it.
    bool end = true;
    EXPECT_FALSE(z.deflateStep(false, end)); // no output window
    EXPECT_FALSE(end);
    unsigned char out[8];
    z.nextOut = out;
    z.availOut = 0;
    EXPECT_FALSE(z.deflateStep(false, end));
    z.availOut = 8;
    z.availIn = 5; // announced without a pointer
    EXPECT_FALSE(z.deflateStep(false, end));
    // A refused call is not a stream error, so failed() stays false.
    EXPECT_FALSE(z.failed());
}

TEST(ZeeStream, FullFlushStepSwitchesLevelAndEndsWithTheMarker) {
    LogNull log;
    // 63 and 64 sit on either side of the size at which the flush changes from stored blocks to
    // level 3.
    for (size_t size : {size_t(10), size_t(63), size_t(64), size_t(1000), size_t(150000)}) {
        Bytes data = sampleText(size);
        ZeeStream z(9, false);
        // Large enough for the biggest case, since fullFlushStep is called just once and must take
        // all the input.
        std::vector<unsigned char> win(300000);
        z.nextIn = data.data();
        z.availIn = static_cast<uint32_t>(size);
        z.nextOut = win.data();
        z.availOut = static_cast<uint32_t>(win.size());
        ASSERT_TRUE(z.fullFlushStep(log));
        EXPECT_EQ(z.level(), size >= 64 ? 3 : 0);
        EXPECT_EQ(z.availIn, 0u);
        Bytes packed(win.data(), win.data() + (win.size() - z.availOut));
        ASSERT_GE(packed.size(), 4u);
        // An empty stored block ends in its length 0 and the complement 0xFFFF, both
        // little-endian.
        EXPECT_EQ(Bytes(packed.end() - 4, packed.end()), Bytes({0x00, 0x00, 0xFF, 0xFF}));
        // Each stored block costs 5 bytes: its header bits padded to a byte, then the length and
        // its complement. Ten bytes of input thus give 20.
        if (size < 64) {
            // One stored block of the bytes, then the empty one.
            EXPECT_EQ(packed.size(), size + 5 + 5);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), packed.begin() + 5));
        }
        // zlib decodes everything up to the flush without a final block.
        z_stream in{};
        ASSERT_EQ(inflateInit2(&in, -15), Z_OK);
        // The spare 16 bytes keep inflate from stopping for lack of room, and would show surplus
        // output in total_out.
        Bytes back(size + 16);
        in.next_in = packed.data();
        in.avail_in = static_cast<uInt>(packed.size());
        in.next_out = back.data();
        in.avail_out = static_cast<uInt>(back.size());
        int rc = inflate(&in, Z_SYNC_FLUSH);
        EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR);
        EXPECT_EQ(in.total_out, size);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        inflateEnd(&in);
    }
}

// A compressor started afresh must make of every stream what a new one
// makes: nothing of the stream before it (its window, which the next data
// repeats, or the level a full flush switched to) may reach the new one.
TEST(ZeeStream, RestartLeavesNothingOfTheStreamBefore) {
    LogNull log;
    const Bytes first = sampleText(90000);
    const Bytes again(first.begin(), first.begin() + 60000);
    struct Next {
        int level;
        bool adler;
    } nexts[] = {{6, true}, {1, false}, {9, true}, {0, false}};
    for (bool flushed : {false, true})
        for (const Next& n : nexts) {
            SCOPED_TRACE(testing::Message() << "flushed " << flushed << " level " << n.level);
            ZeeStream z(9, false);
            std::vector<unsigned char> win(400000);
            z.nextIn = first.data();
            z.availIn = static_cast<uint32_t>(first.size());
            z.nextOut = win.data();
            z.availOut = static_cast<uint32_t>(win.size());
            bool end = false;
            if (flushed) {
                ASSERT_TRUE(z.fullFlushStep(log));
                ASSERT_EQ(z.level(), 3);
            } else {
                ASSERT_TRUE(z.deflateStep(true, end));
                ASSERT_TRUE(end);
            }
            ASSERT_TRUE(z.restart(n.level, n.adler));
            EXPECT_EQ(z.level(), n.level);
            EXPECT_EQ(z.totalIn, 0u);
            EXPECT_EQ(z.totalOut, 0u);
            EXPECT_EQ(z.adlerValue(), 1u);
            Bytes reused;
            z.nextIn = again.data();
            z.availIn = static_cast<uint32_t>(again.size());
            for (;;) {
                z.nextOut = win.data();
                z.availOut = 1000;
                // After a finished first stream end is still true, so the step has to overwrite it
                // before it is tested below.
                const bool ok = z.deflateStep(true, end);
                reused.insert(reused.end(), win.data(), win.data() + (1000 - z.availOut));
                if (end) break;
                ASSERT_TRUE(ok);
            }
            uint32_t freshAdler = 0;
            // The same 1000-byte window as in the loop above, so both compressors are stepped
            // alike and the outputs can be compared byte for byte.
            const Bytes fresh = compressAll(again, n.level, 1000, freshAdler);
            EXPECT_EQ(reused, fresh);
            // compressAll has the checksum switched on, so the values are comparable only when
            // restart asked for it too.
            if (n.adler) {
                EXPECT_EQ(z.adlerValue(), freshAdler);
            }
            Bytes back;
            ASSERT_TRUE(rawInflate(reused, back));
            EXPECT_EQ(back, again);
        }
}

TEST(ZeeStream, FullFlushStepRefusals) {
    LogNull log;
    ZeeStream z(6, false);
    unsigned char out[100];
    EXPECT_FALSE(z.fullFlushStep(log)); // no output window
    z.nextOut = out;
    z.availOut = sizeof out;
    EXPECT_TRUE(z.fullFlushStep(log)); // no input: nothing to do
    // The stream is finished first, so that the last refusal comes from its state: by then both
    // input and output space are on offer.
    bool end = false;
    EXPECT_TRUE(z.deflateStep(true, end));
    unsigned char one = 'a';
    z.nextIn = &one;
    z.availIn = 1;
    EXPECT_FALSE(z.fullFlushStep(log)); // the stream has finished
}
