/*
 * Checks a streaming zlib compressor and decompressor block by block, against exact bytes, against
 * each other and against zlib itself. A begin call opens the stream, and later blocks go through
 * the more calls on the same object, whose history carries over, so packets must be decoded in the
 * order they were made. Input comes from seeded generators, which makes every run identical.
 * Messages are captured by a log that keeps them as prefixed lines for exact comparison.
 */
#include "core/flate/TessaroDeflate.h"
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

using namespace tessaro;

namespace {

using Bytes = std::vector<unsigned char>;

class DeflateTextLog : public LogBase {
public:
    // The comma operator stores the line and then returns true, since push_back itself has no
    // value to return.
    bool LogError(const char* t) override { return lines.push_back(std::string("E:") + t), true; }
    bool LogInfo(const char* t) override { return lines.push_back(std::string("I:") + t), true; }
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// The top byte of a linear congruential sequence picks each word, so the output is highly
// repetitive. A shorter result is a prefix of a longer one with the same seed; the last word may
// be cut.
Bytes text(size_t n, uint32_t seed) {
    static const char* words[] = {"channel ", "packet ", "window ", "data ", "exec ", "shell "};
    Bytes out;
    while (out.size() < n) {
        seed = seed * 1664525u + 1013904223u;
        const char* w = words[(seed >> 24) % 6];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

// Takes one byte per step from the same sequence, which leaves few repeats for a compressor to
// use.
Bytes noise(size_t n, uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    return out;
}

Bytes tail(const DataBuffer& b, size_t from) {
    return Bytes(b.getData() + from, b.getData() + b.getSize());
}

// Returns the buffer it was given so that it can be filled inside a call's argument list; its
// earlier content is lost.
DataBuffer& fill(DataBuffer& db, const Bytes& b) {
    db.clear();
    db.append(b.data(), static_cast<uint32_t>(b.size()));
    return db;
}

// zlib's own decoder, fed one block at a time with a sync flush, as a peer
// decodes each packet as it arrives.
class ZlibPeer {
public:
    ZlibPeer() { inflateInit(&m_z); }
    ~ZlibPeer() { inflateEnd(&m_z); }
    // Decoder state survives between calls, so a block may refer to earlier ones. A completely
    // filled buffer means more output may be waiting: 150000 bytes need ten rounds of 16384. If
    // nothing was left, the extra round gives Z_BUF_ERROR, which is accepted. Z_STREAM_END counts
    // as failure.
    bool feed(const Bytes& in, Bytes& out) {
        out.clear();
        m_z.next_in = const_cast<Bytef*>(in.data());
        m_z.avail_in = static_cast<uInt>(in.size());
        unsigned char buf[16384];
        do {
            m_z.next_out = buf;
            m_z.avail_out = sizeof buf;
            int rc = inflate(&m_z, Z_SYNC_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
            out.insert(out.end(), buf, buf + (sizeof buf - m_z.avail_out));
        } while (m_z.avail_in > 0 || m_z.avail_out == 0);
        return true;
    }

private:
    // Zeroed so that inflateInit sees null allocator hooks and uses zlib's defaults.
    z_stream m_z{};
};

} // namespace

TEST(TessaroDeflate, HeaderStoredShortBlocksAndTheMarker) {
    TessaroDeflate d;
    DeflateTextLog log;
    DataBuffer out;
    ASSERT_TRUE(d.beginCompress(out, log));
    EXPECT_EQ(tail(out, 0), Bytes({0x78, 0x9C}));

    Bytes ten = text(10, 1);
    DataBuffer in;
    ASSERT_TRUE(d.moreCompress(fill(in, ten), out, log, nullptr));
    // A stored block of the 10 bytes, then the empty stored block.
    Bytes expected = {0x00, 0x0A, 0x00, 0xF5, 0xFF};
    // The block header byte 0x00 means stored and not final; length 10 follows as 0A 00, then its
    // complement 0xFFF5 as F5 FF.
    expected.insert(expected.end(), ten.begin(), ten.end());
    expected.insert(expected.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    EXPECT_EQ(tail(out, 2), expected);

    size_t before = out.getSize();
    ASSERT_TRUE(d.moreCompress(fill(in, text(1000, 2)), out, log, nullptr));
    Bytes compressed = tail(out, before);
    EXPECT_LT(compressed.size(), 1000u);
    // Only the last four bytes are fixed: the marker's three header bits share a byte with
    // whatever bits the compressed block ended on.
    EXPECT_EQ(Bytes(compressed.end() - 4, compressed.end()), Bytes({0x00, 0x00, 0xFF, 0xFF}));

    DataBuffer empty;
    EXPECT_TRUE(d.moreCompress(empty, out, log, nullptr));
    TessaroDeflate fresh;
    // in still holds the 1000 bytes, so the refusal comes from the missing beginCompress and not
    // from empty input.
    EXPECT_FALSE(fresh.moreCompress(in, out, log, nullptr));
    EXPECT_TRUE(log.has("E:Deflate not initialized."));
}

TEST(TessaroDeflate, ZlibDecodesEveryBlockAsItArrives) {
    TessaroDeflate d;
    DeflateTextLog log;
    ZlibPeer peer;
    DataBuffer header, in;
    ASSERT_TRUE(d.beginCompress(header, log));
    // Blocks of all sizes, repetitive ones referring back into earlier
    // blocks, and noise larger than the 60,000-byte work buffer.
    std::vector<Bytes> blocks = {text(5, 3),    text(63, 4),      text(64, 4),
                                 text(3000, 4), noise(150000, 9), text(40000, 4),
                                 text(1, 5),    noise(60000, 10), text(100000, 6)};
    bool first = true;
    for (const Bytes& b : blocks) {
        DataBuffer packet;
        // The two header bytes open the stream once, so only the first packet carries them.
        if (first) packet.appendDb(header);
        first = false;
        ASSERT_TRUE(d.moreCompress(fill(in, b), packet, log, nullptr));
        Bytes got;
        ASSERT_TRUE(peer.feed(tail(packet, 0), got));
        EXPECT_EQ(got, b) << b.size();
    }
}

TEST(TessaroDeflate, DecodesOwnAndZlibStreamsBlockByBlock) {
    // The first two blocks are identical, so the second can be coded as references into the first,
    // and the decoder must keep its window between calls.
    std::vector<Bytes> blocks = {text(700, 1), text(700, 1), noise(3000, 2), text(20, 3),
                                 text(90000, 4)};
    {
        TessaroDeflate enc, dec;
        DeflateTextLog log;
        DataBuffer header, in;
        ASSERT_TRUE(enc.beginCompress(header, log));
        for (size_t i = 0; i < blocks.size(); ++i) {
            DataBuffer packet, plain;
            if (i == 0) packet.appendDb(header);
            ASSERT_TRUE(enc.moreCompress(fill(in, blocks[i]), packet, log, nullptr));
            bool ok = i == 0 ? dec.beginDecompress(packet, plain, log)
                             : dec.moreDecompress(packet, plain, log);
            ASSERT_TRUE(ok) << i;
            EXPECT_EQ(tail(plain, 0), blocks[i]) << i;
        }
    }
    // A peer's stream made by zlib with a sync flush per block; the second
    // block refers back into the first.
    {
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, 9), Z_OK);
        TessaroDeflate dec;
        DeflateTextLog log;
        for (size_t i = 0; i < blocks.size(); ++i) {
            // deflate is called once per block, so the packet must have room for all the output
            // plus the flush marker; the unused end is cut off afterwards.
            Bytes packet(deflateBound(&z, static_cast<uLong>(blocks[i].size())) + 64);
            z.next_in = const_cast<Bytef*>(blocks[i].data());
            z.avail_in = static_cast<uInt>(blocks[i].size());
            z.next_out = packet.data();
            z.avail_out = static_cast<uInt>(packet.size());
            ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
            packet.resize(packet.size() - z.avail_out);
            DataBuffer in, plain;
            fill(in, packet);
            bool ok =
                i == 0 ? dec.beginDecompress(in, plain, log) : dec.moreDecompress(in, plain, log);
            ASSERT_TRUE(ok) << i;
            EXPECT_EQ(tail(plain, 0), blocks[i]) << i;
        }
        deflateEnd(&z);
    }
}

TEST(TessaroDeflate, ShortOrDictionaryHeaders) {
    TessaroDeflate dec;
    DeflateTextLog log;
    DataBuffer in, out;
    EXPECT_FALSE(dec.beginDecompress(fill(in, {0x78}), out, log));
    EXPECT_TRUE(log.has("E:Not enough data for beginning Zlib decompression."));
    // Bit 0x20 of 0xBB announces a preset dictionary, whose four-byte id must follow; only two
    // bytes are there.
    EXPECT_FALSE(dec.beginDecompress(fill(in, {0x78, 0xBB, 0x01, 0x02}), out, log));
    EXPECT_TRUE(log.has("E:Not enough data for beginning Zlib decompression with dict."));
    // With the dictionary id present it is skipped and decoding goes on.
    Bytes withDict = {0x78, 0xBB, 1, 2, 3, 4, 0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
    ASSERT_TRUE(dec.beginDecompress(fill(in, withDict), out, log));
    EXPECT_EQ(tail(out, 0), Bytes({'a', 'b', 'c'}));
    // Corrupt data is reported.
    DataBuffer bad;
    // The stored block ended on a byte boundary, so 0xFF is read as a new block header with the
    // reserved type 3.
    EXPECT_FALSE(dec.moreDecompress(fill(bad, {0xFF, 0xFF, 0xFF, 0xFF}), out, log));
}

TEST(TessaroDeflate, HeartbeatAbortStopsCompression) {
    class Aborting : public ProgressEvent {
    public:
        void HeartBeat(int32_t, bool& abort) override { abort = true; }
    } ev;
    ProgressMonitor mon(&ev, 0);
    mon.setHeartbeatPeriod(1);
    TessaroDeflate d;
    DeflateTextLog log;
    DataBuffer out, in;
    ASSERT_TRUE(d.beginCompress(out, log));
    // The first check finds the last heartbeat long past and asks at once.
    EXPECT_FALSE(d.moreCompress(fill(in, noise(1000, 1)), out, log, &mon));
    // An abort makes moreCompress return false but is logged as information, not as an error.
    EXPECT_TRUE(log.has("I:Deflate aborted by application (2)"));
}
