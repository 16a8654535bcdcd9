// The socket's body operations against loopback peers: counted bodies in
// pieces with abort checks between them, bodies until the peer closes, a
// streamed send that collects what the peer answers early, and the
// writability check.
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "net/socket/TessaroSocket.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/LoopbackPeer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::nettest::connectLoopback;
using tessaro::nettest::RecordingLog;

namespace {

// The low byte of i * 31 repeats every 256 bytes, and i / 4096 shifts that run by one at each
// 4096-byte step: byte 0 is 0, byte 4096 is 1. A piece lost, doubled or put at the wrong offset
// therefore shows in a comparison, even when it is a multiple of 256 long. The whole pattern
// repeats after 1,048,576 bytes.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 31 + i / 4096);
    return s;
}

struct Counting : ProgressEvent {
    int checks = 0;
    int abortAt = 0;
    // Checks count from 1, so an abortAt of 0 never matches and the transfer runs through, while 1
    // stops it at the first check.
    void AbortCheck(bool& abort) override { abort = ++checks == abortAt; }
};

bool connectTo(TessaroSocket& s, int port, RecordingLog& log) {
    s.setIdleTimeoutMs(5000);
    return connectLoopback(s, port, log);
}

// An output that lends no room: every piece is written to it.
struct CollectingOutput : Output {
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor*,
                   LogBase&) override {
        // Widened before multiplying, so that the byte count cannot wrap at 32 bits. The result
        // returned below is in items, not bytes.
        bytes.append(static_cast<const char*>(data), size_t(itemSize) * count);
        ++writes;
        return count;
    }
    std::string bytes;
    int writes = 0;
};

} // namespace

// Three receives of 1,000,000 bytes share one connection. Each must take exactly its count and
// leave the rest in the stream, or the next output starts at the wrong byte.
TEST(TessaroSocketStream, CountedBodiesReachOutputsWithAndWithoutRoom) {
    const std::string data = pattern(3000000);
    LoopbackPeer peer([&](int fd) { sendText(fd, data); });
    TessaroSocket s;
    RecordingLog log;
    ASSERT_TRUE(connectTo(s, peer.port(), log));
    CollectingOutput out;
    IoOutcome flags;
    const IoContext io{.log = log};
    ASSERT_TRUE(s.receiveCountToOutput(1000000, out, nullptr, io, flags)) << log.text;
    EXPECT_EQ(out.writes, 1);
    // A buffer output written after a seek takes pieces too.
    DataBuffer got;
    got.appendCharN('-', 10);
    OutputDataBuffer mem(&got);
    // Four of the ten dashes stay and the other six are overwritten. The first body then ends at
    // 1,000,004, past the old end, so the next one is appended there and the buffer ends at
    // 2,000,004.
    ASSERT_TRUE(mem.seekAbsolute(4, log));
    ASSERT_TRUE(s.receiveCountToOutput(1000000, mem, nullptr, io, flags)) << log.text;
    // And straight into the buffer at its end.
    ASSERT_TRUE(s.receiveCountToOutput(1000000, mem, nullptr, io, flags)) << log.text;
    EXPECT_EQ(out.bytes, data.substr(0, 1000000));
    ASSERT_EQ(got.getSize(), 2000004u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.getData()), 4), "----");
    EXPECT_EQ(std::memcmp(got.getData() + 4, data.data() + 1000000, 2000000), 0);
    s.close(log);
}

TEST(TessaroSocketStream, CountedBodiesArriveInPiecesWithAbortChecks) {
    const std::string data = pattern(5000000);
    LoopbackPeer peer([&](int fd) { sendText(fd, data); });
    // Both rounds connect to the same peer, which sends the full body anew on each connection.
    for (int abortAt : {0, 1}) {
        SCOPED_TRACE(abortAt);
        TessaroSocket s;
        RecordingLog log;
        ASSERT_TRUE(connectTo(s, peer.port(), log));
        Counting ev;
        ev.abortAt = abortAt;
        ProgressMonitor m(&ev, 100);
        DataBuffer got;
        OutputDataBuffer out(&got);
        IoOutcome flags;
        bool ok = s.receiveCountToOutput(5000000, out, nullptr,
                                         IoContext{.log = log, .monitor = &m}, flags);
        if (abortAt == 0) {
            EXPECT_TRUE(ok) << log.text;
            // 2,200,000 + 2,200,000 + 600,000: a check before each later piece.
            EXPECT_GE(ev.checks, 2);
            ASSERT_EQ(got.getSize(), data.size());
            EXPECT_EQ(std::memcmp(got.getData(), data.data(), data.size()), 0);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(log.has("Application aborted socket receive in AbortCheck callback."));
            // The first piece is received before any check, so an abort at check 1 leaves exactly
            // that piece in the output.
            EXPECT_EQ(got.getSize(), 2200000u);
        }
        s.close(log);
    }
    // This socket is never connected: a count of zero fails in the 32-bit call but succeeds in the
    // 64-bit one, which has nothing to receive.
    TessaroSocket s;
    RecordingLog log;
    DataBuffer got;
    OutputDataBuffer out(&got);
    IoOutcome flags;
    EXPECT_FALSE(s.receiveCountToOutput(0, out, nullptr, IoContext{.log = log}, flags));
    EXPECT_TRUE(s.receiveCountToOutput64(0, out, nullptr, IoContext{.log = log}, flags));
}

TEST(TessaroSocketStream, BodyUntilThePeerCloses) {
    const std::string data = pattern(300000);
    // The handler returns after sending, and nothing announces a length: the close alone ends the
    // body and must count as success.
    LoopbackPeer peer([&](int fd) { sendText(fd, data); });
    struct Sink : SessionLogSink {
        size_t bytes = 0;
        void logRaw(const void*, uint32_t n) override { bytes += n; }
    } sink;
    TessaroSocket s;
    RecordingLog log;
    ASSERT_TRUE(connectTo(s, peer.port(), log));
    DataBuffer got;
    OutputDataBuffer out(&got);
    IoOutcome flags;
    EXPECT_TRUE(s.receiveToOutput(7000, nullptr, out, &sink,
                                  IoContext{.log = log, .idleTimeoutMs = 2000}, flags));
    EXPECT_EQ(got.getSize(), data.size());
    // The session log must see each received byte once, just as the output does.
    EXPECT_EQ(sink.bytes, data.size());
    EXPECT_EQ(std::memcmp(got.getData(), data.data(), data.size()), 0);
}

TEST(TessaroSocketStream, EarlyAnswerIsCollectedWhileSending) {
    const size_t size = 4000000;
    LoopbackPeer peer([&](int fd) {
        // Answer at once, then read the whole body away.
        sendText(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        // Needed for the send to finish: 4,000,000 bytes can exceed what the socket buffers hold,
        // and closing with unread data could reset the connection and lose the answer.
        recvUpTo(fd, size);
    });
    TessaroSocket s;
    RecordingLog log;
    ASSERT_TRUE(connectTo(s, peer.port(), log));
    const std::string body = pattern(size);
    DataBuffer early;
    IoOutcome sent;
    EXPECT_TRUE(s.sendBytesAccumulating(body.data(), uint32_t(size), 800, 20, 65535,
                                        IoContext{.log = log}, early, sent))
        << log.text;
    std::string text(reinterpret_cast<const char*>(early.getData()), early.getSize());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test,
    // and the rest of the answer need not have arrived.
    EXPECT_EQ(text.rfind("HTTP/1.1 401", 0), 0u) << text;
    EXPECT_TRUE(s.waitWritableSecs(1, log));
    s.close(log);
    // A fresh log, so that the messages checked below can come only from calls made after the
    // close.
    RecordingLog closed;
    EXPECT_FALSE(s.waitWritableSecs(1, closed));
    EXPECT_TRUE(closed.has("invalid socket, not ready for writing."));
    DataBuffer none;
    EXPECT_FALSE(
        s.sendBytesAccumulating("x", 1, 800, 20, 65535, IoContext{.log = closed}, none, sent));
    EXPECT_TRUE(closed.has("No socket exists for sending (2a)"));
}
