/*
 * Checks a fixed-size byte ring and three sinks that count, store or queue what is written to
 * them. The ring tests compare what peek shows with the bytes that write accepted, since a write
 * may take only part of its input. The sink test sends the same text to each sink and follows
 * totals, CRC and capacity, then pending bytes, progress, abort and end for the queueing one. Its
 * steps build on the state left by earlier ones, so their order matters.
 */
#include "core/output/DataBufferSink.h"
#include "core/output/MemoryDataSink.h"
#include "core/output/NullDataSink.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/StreamingBuffer.h"
#include "core/text/DataBuffer.h"

#include <gtest/gtest.h>
#include <string>
#include <zlib.h>

using namespace tessaro;

namespace {
const unsigned char* bytes(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

// Joins the two pieces from peek, oldest bytes first, without consuming them; the second piece is
// empty unless the data wraps.
std::string held(const StreamingBuffer& ring) {
    const unsigned char *a, *b;
    uint32_t na, nb;
    ring.peek(a, na, b, nb);
    return std::string(reinterpret_cast<const char*>(a), na) +
           std::string(reinterpret_cast<const char*>(b), nb);
}
} // namespace

TEST(StreamingBuffer, WrapsAroundAndNeverGrows) {
    StreamingBuffer ring;
    ASSERT_TRUE(ring.init(10));
    // 4 bytes held at offsets 4 to 7.
    EXPECT_EQ(ring.write(bytes("xxxxABCD"), 8), 8u);
    ring.consume(4);
    EXPECT_EQ(ring.readOffset(), 4u);
    EXPECT_EQ(ring.write(bytes("EFGHI"), 5), 5u); // 2 at 8-9, 3 at 0-2
    EXPECT_EQ(ring.writeOffset(), 3u);
    const unsigned char *a, *b;
    uint32_t na, nb;
    ring.peek(a, na, b, nb);
    // The first piece runs from offset 4 to the end of the ring (4 to 9), the second covers 0 to
    // 2.
    EXPECT_EQ(na, 6u);
    EXPECT_EQ(nb, 3u);
    EXPECT_EQ(held(ring), "ABCDEFGHI");
    EXPECT_EQ(ring.write(bytes("JK"), 2), 1u); // only one byte of room
    EXPECT_EQ(ring.freeSpace(), 0u);
    EXPECT_EQ(ring.write(bytes("L"), 1), 0u);
    ring.consume(100); // more than held drops what is there
    EXPECT_EQ(ring.held(), 0u);
    EXPECT_EQ(ring.freeSpace(), 10u);
    // An empty ring restarts at offset 0; a full write wraps the write offset.
    EXPECT_EQ(ring.write(bytes("0123456789"), 10), 10u);
    EXPECT_EQ(ring.readOffset(), 0u);
    // Read and write offsets are both 0 in a full ring, just as in a fresh one, so the offsets
    // alone cannot tell full from empty.
    EXPECT_EQ(ring.writeOffset(), 0u);
    EXPECT_EQ(held(ring), "0123456789");
}

TEST(StreamingBuffer, RandomTrafficKeepsOrder) {
    StreamingBuffer ring;
    ASSERT_TRUE(ring.init(97));
    std::string in, out;
    uint32_t seed = 7;
    // A linear congruential generator: unsigned overflow wraps by definition, and bits 16 to 30
    // give values from 0 to 32767. The fixed seed makes each run repeat the same traffic.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int i = 0; i < 5000; ++i) {
        std::string chunk;
        uint32_t n = next() % 60;
        for (uint32_t k = 0; k < n; ++k)
            chunk += static_cast<char>(next());
        // The chunk may contain NUL bytes, so its length is passed explicitly; only the accepted
        // prefix is added to the expected text.
        uint32_t taken = ring.write(bytes(chunk.c_str()), n);
        in += chunk.substr(0, taken);
        uint32_t drop = next() % 70;
        std::string h = held(ring);
        drop = drop < h.size() ? drop : static_cast<uint32_t>(h.size());
        out += h.substr(0, drop);
        ring.consume(drop);
        // Held and free bytes must add up to the capacity after every round.
        ASSERT_EQ(ring.held() + ring.freeSpace(), 97u);
    }
    out += held(ring);
    EXPECT_EQ(in, out);
}

TEST(DataSinks, CountsCrcAndCapacity) {
    const char* text = "123456789";
    NullDataSink nul;
    nul.setComputeCrc(true);
    EXPECT_TRUE(nul.write(bytes(text), 9));
    // A null block succeeds but adds nothing: the total stays 9 and the CRC covers only the text.
    EXPECT_TRUE(nul.write(nullptr, 5));
    EXPECT_EQ(nul.getTotal(), 9);
    EXPECT_EQ(nul.getCrc(), 0xCBF43926u);
    uint32_t cap = 0;
    EXPECT_TRUE(nul.getCapacity(cap));
    EXPECT_EQ(cap, 999999999u);

    DataBufferSink dbs;
    EXPECT_FALSE(dbs.write(bytes(text), 9)); // no buffer
    DataBuffer buf;
    dbs.setBuffer(&buf);
    EXPECT_TRUE(dbs.write(bytes(text), 9));
    EXPECT_EQ(buf.getSize(), 9u);
    EXPECT_EQ(dbs.getTotal(), 0); // its total is not counted
    EXPECT_TRUE(dbs.getCapacity(cap));
    EXPECT_EQ(cap, 2147483647u);

    MemoryDataSink mem;
    ASSERT_TRUE(mem.resetBuffer(5));
    mem.setComputeCrc(true);
    ProgressMonitor mon(nullptr, 100);
    mem.setProgressMonitor(&mon);
    // False here means a partial write: the first five bytes are queued and counted in the total,
    // CRC and progress.
    EXPECT_FALSE(mem.write(bytes(text), 9)); // takes only 5
    EXPECT_EQ(mem.getTotal(), 5);
    EXPECT_EQ(mem.getPending(), 5);
    EXPECT_EQ(mon.getDone(), 5);
    EXPECT_EQ(mem.getCrc(), crc32(0, bytes(text), 5));
    EXPECT_FALSE(mem.getCapacity(cap));
    EXPECT_EQ(cap, 0u);
    EXPECT_FALSE(mem.isAborted());
    mon.ownEvent().requestAbort(true);
    bool aborted = false;
    // The request was set on the monitor's own event; consuming a byte lets the monitor pick it up
    // before the sink is asked.
    mon.consumeBytes(1, aborted);
    EXPECT_TRUE(mem.isAborted());
    EXPECT_FALSE(mem.endOfData());
    // The end mark is separate from abort and from the queue: it reads true while five bytes are
    // still pending.
    mem.markEnd();
    EXPECT_TRUE(mem.endOfData());

    // A new ring drops what was queued and takes the new size.
    ASSERT_TRUE(mem.resetBuffer(7));
    EXPECT_EQ(mem.getPending(), 0);
    EXPECT_TRUE(mem.getCapacity(cap));
    EXPECT_EQ(cap, 7u);
    // Size 0 is accepted but leaves no room, so the capacity query and any write of data then
    // fail.
    EXPECT_TRUE(mem.resetBuffer(0));
    EXPECT_FALSE(mem.getCapacity(cap));
    EXPECT_FALSE(mem.write(bytes(text), 1));
}
