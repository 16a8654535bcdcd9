// The data-channel operations of the connection object: range listens,
// accepting with time-out and abort, streaming a source in chunks, reading
// a whole connection, and the return to plain TCP after a TLS close-notify
// exchange (openssl s_server).
#include "core/log/Logger.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "net/conn/Socket2.h"
#include "platform/certstore.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

// The returned std::string is a copy, so it stays valid after the local StringBuffer is gone and
// can be streamed into a failure message.
std::string logText(Logger& log) {
    StringBuffer t;
    log.getText(t);
    return t.getString();
}

// A port range of n consecutive free ports (probed).
int freeRange(int n) {
    // Up to 50 random bases between 20000 and 49999 are tried, which keeps base + n below 65536
    // for the small ranges used here. If none fits, the result is 0, and the caller must check for
    // that before using it.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int base = 20000 + (std::rand() % 30000);
        bool ok = true;
        for (int p = base; p < base + n && ok; ++p) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(p));
            // The address is left zeroed, so the probe binds on all interfaces. One busy port ends
            // the inner loop through ok and a new base is drawn. The sockets are closed again at
            // once, so the range is known to be free at the moment of the probe but is not
            // reserved.
            ok = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            ::close(s);
        }
        if (ok) return base;
    }
    return 0;
}

// The port starts at 0 and stays 0 if the lookup does not fill it in, so 0 means that no port is
// known.
int localPort(Socket2& s) {
    StringBuffer ip;
    int32_t port = 0;
    Logger log;
    s.getLocalIpAndPort(ip, port, log);
    return port;
}

TEST(Socket2Listen, RangeMovesOnWrapsAndFailsWhenBusy) {
    int first = freeRange(3);
    ASSERT_NE(first, 0);
    const int last = first + 2;
    Logger log;
    TessaroSocket::setNextActivePort(first); // the next one tried is first + 1
    // The listeners stay open until the end of the test, because each one holds its port and
    // forces the next call onward. With first = 20000, a gets 20001, b gets 20002, c wraps round
    // to 20000, and d finds nothing left.
    Socket2 a, b, c, d;
    ASSERT_TRUE(a.listenOnPortRange(first, last, log)) << logText(log);
    EXPECT_EQ(localPort(a), first + 1);
    ASSERT_TRUE(b.listenOnPortRange(first, last, log));
    EXPECT_EQ(localPort(b), last);
    // After the last port comes the first.
    ASSERT_TRUE(c.listenOnPortRange(first, last, log));
    EXPECT_EQ(localPort(c), first);
    // Every port taken.
    Logger busy;
    EXPECT_FALSE(d.listenOnPortRange(first, last, busy));
    EXPECT_NE(logText(busy).find("Failed to find usable port in range"), std::string::npos);

    // A fresh process state starts at a random port inside the range.
    TessaroSocket::setNextActivePort(0);
    Socket2 e;
    Logger closing;
    // Closing a frees first + 1 while b and c still hold the other two ports. The expected port is
    // therefore the same whichever random start the search picks.
    a.closeQuietly(IoContext{.log = closing, .idleTimeoutMs = 1000});
    ASSERT_TRUE(e.listenOnPortRange(first, last, log));
    EXPECT_EQ(localPort(e), first + 1); // the only free one
}

TEST(Socket2Listen, AcceptTimesOutAbortsAndAccepts) {
    Logger log;
    Socket2 listener;
    ASSERT_TRUE(listener.listenAnyPort(log));
    int port = localPort(listener);
    ASSERT_GT(port, 0);

    bool aborted = false;
    Logger quiet;
    EXPECT_EQ(listener.acceptNextConnection(200, IoContext{.log = quiet}, aborted), nullptr);
    EXPECT_NE(logText(quiet).find("Timeout waiting to accept connection."), std::string::npos);

    // An application that asks to stop.
    struct Stopper : ProgressEvent {
        // Both callbacks ask for the stop, so the test does not depend on which of them the
        // waiting accept calls.
        void HeartBeat(int32_t, bool& abort) override { abort = true; }
        void AbortCheck(bool& abort) override { abort = true; }
    } stopper;
    ProgressMonitor pm(&stopper, 100);
    Logger abortLog;
    // A null result alone would look the same as a time-out, so the aborted flag checked next is
    // what tells the two apart.
    EXPECT_EQ(listener.acceptNextConnection(
                  5000, IoContext{.log = abortLog, .monitor = &pm, .heartbeatMs = 20}, aborted),
              nullptr);
    EXPECT_TRUE(aborted);

    // The client needs its own thread because acceptNextConnection blocks this one. It closes
    // right after sending, which gives readToOutput an end of the connection to read up to.
    std::thread client([port] {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        sendText(s, "data");
        ::close(s);
    });
    std::unique_ptr<Socket2> conn =
        listener.acceptNextConnection(5000, IoContext{.log = log}, aborted);
    // The join comes before the assertion: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable would terminate the process.
    client.join();
    ASSERT_NE(conn, nullptr);
    EXPECT_STREQ(conn->getConnectedIp(), "127.0.0.1");
    DataBuffer got;
    OutputDataBuffer out(&got);
    IoOutcome io;
    uint64_t rate = 0, bytes = 0, total = 0;
    EXPECT_TRUE(conn->readToOutput(out, 1000, IoContext{.log = log, .idleTimeoutMs = 2000}, nullptr,
                                   io, rate, bytes, total));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.getData()), got.getSize()), "data");
    EXPECT_EQ(bytes, 4u);
}

// Records the "n bytes" reports of SendOnSocketFromSource.
struct ChunkRecorder : ProgressEvent {
    std::vector<std::string> infos;
    void ProgressInfo(const char* name, const char* value) override {
        // Reports under other names are left out because the test reads the list by position, the
        // first entry for the chunk size and the last for the final result.
        if (std::string(name) == "SendOnSocketFromSource") infos.push_back(value);
    }
};

TEST(Socket2Send, SourceChunkRules) {
    // A request of 100 is raised to 4000, 0 gives 65535, and 10000 is used as it is. The 150000
    // bytes of data exceed all three sizes, so the first report shows a full chunk.
    struct {
        uint32_t chunk;
        uint32_t expect;
    } cases[] = {{100, 4000}, {0, 65535}, {10000, 10000}};
    std::vector<unsigned char> data(150000);
    // The pattern repeats after 256 bytes, and none of the expected chunk sizes is a multiple of
    // 256, so neighbouring chunks start with different values and swapping them would show in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        std::string received;
        std::atomic<bool> done{false}; // hands `received` over from the peer's thread
        LoopbackPeer peer([&](int fd) {
            received = recvUpTo(fd, data.size());
            done = true;
        });
        Socket2 s;
        Logger log;
        bool dns;
        int32_t reason;
        ASSERT_TRUE(s.connect("127.0.0.1", peer.port(), false,
                              IoContext{.log = log, .connectTimeoutMs = 5000}, dns, reason, nullptr,
                              nullptr, nullptr));
        MemoryDataSource src;
        src.setData(data.data(), static_cast<uint32_t>(data.size()), false);
        ChunkRecorder rec;
        ProgressMonitor pm(&rec, 100);
        uint64_t rate = 0, total = 0;
        DataBuffer tail;
        ASSERT_TRUE(s.SendOnSocketFromSource(
            src, c.chunk, IoContext{.log = log, .monitor = &pm, .idleTimeoutMs = 5000}, nullptr,
            true, rate, total, &tail));
        s.close(true, IoContext{.log = log, .idleTimeoutMs = 1000});
        EXPECT_EQ(total, data.size());
        // This has to be an ASSERT, since the next lines index the list and call back(), which an
        // empty vector does not allow.
        ASSERT_GE(rec.infos.size(), 2u);
        EXPECT_EQ(rec.infos[0], std::to_string(c.expect) + " bytes");
        EXPECT_EQ(rec.infos.back(), "Finished, success=1");
        // The tail buffer holds the last 16 bytes sent, here offsets 149984 to 149999 of the data.
        ASSERT_EQ(tail.getSize(), 16u);
        EXPECT_EQ(std::memcmp(tail.getData(), data.data() + data.size() - 16, 16), 0);
        // The peer sets done after it has stored received, so the string may be read here only
        // once the flag is seen; reading it earlier would race with the peer's thread.
        ASSERT_TRUE(testhelp::waitUntil([&] { return done.load(); }));
        EXPECT_EQ(received, std::string(data.begin(), data.end()));
    }
}

TEST(Socket2Read, BytesThenTimeOutAnswersTrueWithFlag) {
    LoopbackPeer peer([](int fd) {
        sendText(fd, "partial");
        // Silent past the reader's time-out: until the reader closes.
        recvUpTo(fd, 1);
    });
    Socket2 s;
    Logger log;
    bool dns;
    int32_t reason;
    ASSERT_TRUE(s.connect("127.0.0.1", peer.port(), false,
                          IoContext{.log = log, .connectTimeoutMs = 5000}, dns, reason, nullptr,
                          nullptr, nullptr));
    DataBuffer got;
    OutputDataBuffer out(&got);
    IoOutcome io;
    uint64_t rate = 0, bytes = 0, total = 0;
    // The 7 bytes of "partial" arrive, then 300 ms pass in silence. The call still returns true,
    // so a caller that needs the whole stream must look at io.timedOut as well.
    EXPECT_TRUE(s.readToOutput(out, 65536, IoContext{.log = log, .idleTimeoutMs = 300}, nullptr, io,
                               rate, bytes, total));
    EXPECT_TRUE(io.timedOut);
    EXPECT_EQ(bytes, 7u);
}

TEST(Socket2Tls, PlainAgainAfterCloseNotifyExchange) {
    TestPki pki;
    ASSERT_TRUE(pki.make());
    // The store is set before connecting because the certificate is checked during the handshake,
    // and serverCertVerified is expected to be true afterwards.
    platform::setCertStoreRoot(pki.dir + "/store");
    platform::setSystemCaBundle("");
    OpensslServer server(pki, "server.pem", {});
    ASSERT_TRUE(server.ready);
    Socket2 s;
    Logger log;
    bool dns;
    int32_t reason;
    ASSERT_TRUE(s.connect("localhost", server.port, true,
                          IoContext{.log = log, .connectTimeoutMs = 5000}, dns, reason, nullptr,
                          nullptr, nullptr))
        << logText(log);
    EXPECT_TRUE(s.serverCertVerified());
    // The exchange must come before the drop: close_notify marks the end of the encrypted data, so
    // both sides know that whatever follows is plain. The TCP socket itself has to survive, as the
    // checks below require.
    ASSERT_TRUE(s.exchangeCloseNotify(IoContext{.log = log, .idleTimeoutMs = 5000}))
        << logText(log);
    ASSERT_TRUE(s.dropTlsAfterCcc(log));
    EXPECT_FALSE(s.isTls());
    EXPECT_FALSE(s.socket().isSocketInvalid());
    // Without a TLS channel there is nothing to drop.
    Socket2 plain;
    EXPECT_FALSE(plain.dropTlsAfterCcc(log));
    // A listening socket is never TLS.
    Socket2 tlsListener;
    ASSERT_TRUE(tlsListener.connect("localhost", server.port, true,
                                    IoContext{.log = log, .connectTimeoutMs = 5000}, dns, reason,
                                    nullptr, nullptr, nullptr));
    // The object still holds its TLS connection, so the listen is refused.
    EXPECT_FALSE(tlsListener.listenAnyPort(log));
    tlsListener.close(true, IoContext{.log = log, .idleTimeoutMs = 1000});
}

} // namespace
