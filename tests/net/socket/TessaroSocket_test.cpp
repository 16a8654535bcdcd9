// The TCP socket against peers on 127.0.0.1: connect, send, receive, the
// time-outs, the application's abort, and a peer that goes away mid-send.
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "net/socket/TessaroSocket.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/LoopbackPeer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;
using tessaro::nettest::AbortingEvent;
using tessaro::nettest::connectLoopback;
using tessaro::nettest::RecordingLog;
using tessaro::testpeer::LoopbackPeer;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

using Flags = IoOutcome;

} // namespace

TEST(TessaroSocket, EchoRoundTripThroughEveryReceiveForm) {
    // The peer echoes until the client closes.
    LoopbackPeer peer([](int fd) {
        char buf[65536];
        ssize_t k;
        while ((k = ::recv(fd, buf, sizeof buf, 0)) > 0)
            if (!testpeer::sendAll(fd, buf, static_cast<size_t>(k))) break;
    });
    TessaroSocket s;
    RecordingLog log;
    bool dnsFailed = true;
    ASSERT_TRUE(s.connect("LocalHost", peer.port(), IoContext{.log = log, .connectTimeoutMs = 7000},
                          dnsFailed))
        << log.text;
    EXPECT_FALSE(dnsFailed);
    EXPECT_TRUE(s.isConnected());
    EXPECT_STREQ(s.remoteIp().getString(), "127.0.0.1");
    EXPECT_EQ(s.connectFailReason(), 0);

    // 3 MB in small chunks comes back byte for byte through ReadN.
    std::vector<unsigned char> data(3u << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    std::thread sender([&] {
        RecordingLog slog;
        EXPECT_TRUE(s.sendBytes(data.data(), static_cast<uint32_t>(data.size()), 999,
                                IoContext{.log = slog}));
    });
    DataBuffer back;
    Flags f;
    const IoContext io{.log = log};
    bool ok = s.readNBytes(static_cast<uint32_t>(data.size()), back, io, f);
    sender.join();
    ASSERT_TRUE(ok) << log.text;
    ASSERT_EQ(back.getSize(), data.size());
    EXPECT_TRUE(back.equalsBytes(data.data(), static_cast<uint32_t>(data.size())));

    // Line forms: receiveLine stops at CR LF; receiveUntilBlankLine at the
    // empty line that ends a header block.
    StringBuffer text("first line\r\nName: v\r\n\r\nrest");
    ASSERT_TRUE(s.sendString(text, 0, io));
    DataBuffer line;
    ASSERT_TRUE(s.receiveLine(line, io));
    EXPECT_EQ(std::string(line.getString(), line.getSize()), "first line\r\n");
    DataBuffer head;
    ASSERT_TRUE(s.receiveUntilBlankLine(head, io));
    EXPECT_EQ(std::string(head.getString(), head.getSize()), "Name: v\r\n\r\n");
    DataBuffer rest;
    uint32_t got = 0;
    unsigned char four[4];
    ASSERT_TRUE(s.receiveExact(four, 4, io, got, f));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 4), "rest");

    // receiveAppend with a maximum of 0 reads one byte.
    ASSERT_TRUE(s.sendString(StringBuffer("xy"), 0, io));
    DataBuffer one;
    ASSERT_TRUE(s.receiveAppend(one, 0, io, f));
    EXPECT_EQ(one.getSize(), 1u);

    // An empty buffer is not sent.
    DataBuffer empty;
    EXPECT_FALSE(s.sendDataBuffer(empty, 0, io));

    StringBuffer ip;
    int32_t port = 0;
    EXPECT_TRUE(s.getLocalIpAndPort(ip, port, log));
    EXPECT_STREQ(ip.getString(), "127.0.0.1");
    EXPECT_GT(port, 0);
    s.close(log);
    EXPECT_FALSE(s.isConnected());
    EXPECT_TRUE(s.isSocketInvalid());
}

TEST(TessaroSocket, PeerCloseAndRefusedConnect) {
    // A peer that answers and closes: the data is read, then the close shows
    // as the closed flag and the handle is gone.
    LoopbackPeer peer([](int fd) { testpeer::sendText(fd, "bye"); });
    TessaroSocket s;
    RecordingLog log;
    bool dnsFailed = false;
    const IoContext io{.log = log, .connectTimeoutMs = 7000};
    ASSERT_TRUE(s.connect("127.0.0.1", peer.port(), io, dnsFailed));
    DataBuffer got;
    IoOutcome params;
    EXPECT_FALSE(s.ReadN(10, got, io, params));
    EXPECT_EQ(std::string(got.getString(), got.getSize()), "bye");
    EXPECT_TRUE(params.closed);
    EXPECT_FALSE(params.fatal);
    EXPECT_TRUE(s.isSocketInvalid());
    EXPECT_TRUE(log.has("Connection closed by server."));

    // A receive on the closed object fails as fatal, without a wait.
    Flags f;
    char b[4];
    uint32_t n = sizeof b;
    EXPECT_FALSE(s.receiveBytes(b, n, io, f));
    EXPECT_TRUE(f.fatal);

    // Nothing listens on a port just released: refused, and a refusal is
    // final, however long the connect time-out (both connect forms).
    int freePort;
    {
        LoopbackPeer gone([](int) {}, 1, false);
        freePort = gone.port();
    }
    AbortingEvent quiet;
    ProgressMonitor monitor(&quiet, 0);
    for (ProgressMonitor* m : {static_cast<ProgressMonitor*>(nullptr), &monitor}) {
        SCOPED_TRACE(m ? "heartbeat form" : "simple form");
        RecordingLog log2;
        auto t0 = Clock::now();
        EXPECT_FALSE(s.connect(
            "127.0.0.1", freePort,
            IoContext{
                .log = log2, .monitor = m, .heartbeatMs = m ? 100u : 0u, .connectTimeoutMs = 30000},
            dnsFailed));
        EXPECT_LT(msSince(t0), 1000);
        EXPECT_EQ(s.connectFailReason(), TessaroSocket::kConnectFailed);
        EXPECT_TRUE(s.connectRefused());
        EXPECT_TRUE(log2.has("WSAECONNREFUSED")) << log2.text;
        EXPECT_FALSE(s.isConnected());
    }
    RecordingLog log2;

    // No host at all.
    EXPECT_FALSE(s.connect("  ", freePort, IoContext{.log = log2}, dnsFailed));
    EXPECT_EQ(s.connectFailReason(), TessaroSocket::kConnectNoHost);
}

TEST(TessaroSocket, IdleTimeoutAndAbortEndAWaitOnASilentPeer) {
    LoopbackPeer peer([](int fd) { testpeer::recvUpTo(fd, 1); }); // waits for the client
    TessaroSocket s;
    RecordingLog log;
    bool dnsFailed = false;
    const IoContext io{.log = log, .connectTimeoutMs = 7000};
    ASSERT_TRUE(s.connect("127.0.0.1", peer.port(), io, dnsFailed));

    // Idle time-out, no heartbeat.
    s.setIdleTimeoutMs(300);
    Flags f;
    char b[16];
    uint32_t n = sizeof b;
    auto t0 = Clock::now();
    EXPECT_FALSE(s.receiveBytes(b, n, io, f));
    long took = msSince(t0);
    EXPECT_TRUE(f.timedOut);
    EXPECT_FALSE(f.aborted);
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 2000);
    EXPECT_TRUE(log.has("Timeout waiting to read socket"));
    EXPECT_FALSE(s.isSocketInvalid()); // a time-out keeps the connection

    // The application aborts on its third heartbeat, long before the idle
    // time-out.
    s.setIdleTimeoutMs(20000);
    AbortingEvent ev(3);
    ProgressMonitor pm(&ev, 0);
    Flags g;
    n = sizeof b;
    t0 = Clock::now();
    EXPECT_FALSE(s.receiveBytes(b, n, IoContext{.log = log, .monitor = &pm, .heartbeatMs = 10}, g));
    took = msSince(t0);
    EXPECT_TRUE(g.aborted);
    EXPECT_FALSE(g.timedOut);
    EXPECT_LT(took, 3000);
    EXPECT_GE(ev.heartbeats.load(), 3);

    // receiveUntilQuiet stops at the quiet period with nothing read.
    s.setIdleTimeoutMs(100);
    DataBuffer quiet;
    bool closed = false;
    EXPECT_FALSE(s.receiveUntilQuiet(quiet, io, closed));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(log.has("WaitForData timed out."));
    s.close(log);
}

TEST(TessaroSocket, ConnectTimesOutAgainstAFullBacklog) {
    // A listener that never accepts: once its queue is full the kernel drops
    // further connection requests, so the connect hangs without leaving the
    // machine.
    LoopbackPeer peer([](int) {}, 0, false);
    testpeer::FullBacklog full(peer.port());
    ASSERT_TRUE(full.ready);

    struct Case {
        const char* name;
        bool withHeartbeat;
    } cases[] = {{"plain wait", false}, {"sliced wait", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TessaroSocket s;
        RecordingLog log;
        AbortingEvent ev;
        ProgressMonitor pm(&ev, 0);
        bool dnsFailed = false;
        auto t0 = Clock::now();
        bool ok = s.connect("127.0.0.1", peer.port(),
                            IoContext{.log = log,
                                      .monitor = c.withHeartbeat ? &pm : nullptr,
                                      .heartbeatMs = c.withHeartbeat ? 50u : 0u,
                                      .connectTimeoutMs = 400},
                            dnsFailed);
        long took = msSince(t0);
        EXPECT_FALSE(ok);
        EXPECT_GE(took, 350);
        EXPECT_LT(took, 3000);
        EXPECT_NE(s.connectFailReason(), 0);
        EXPECT_FALSE(s.isConnected());
        if (c.withHeartbeat) {
            EXPECT_GT(ev.heartbeats.load(), 0);
            EXPECT_NE(ev.info.find("SocketConnect=127.0.0.1:"), std::string::npos);
        }
    }

    // The same hang ended by the application.
    TessaroSocket s;
    RecordingLog log;
    AbortingEvent ev(2);
    ProgressMonitor pm(&ev, 0);
    bool dnsFailed = false;
    auto t0 = Clock::now();
    EXPECT_FALSE(s.connect(
        "127.0.0.1", peer.port(),
        IoContext{.log = log, .monitor = &pm, .heartbeatMs = 50, .connectTimeoutMs = 20000},
        dnsFailed));
    EXPECT_LT(msSince(t0), 3000);
    EXPECT_EQ(s.connectFailReason(), TessaroSocket::kConnectAborted);
}

TEST(TessaroSocket, PeerThatVanishesMidSendFailsCleanly) {
    // The peer reads a little and resets the connection. Without protection
    // the next send would raise SIGPIPE and end the whole test program.
    LoopbackPeer peer([](int fd) {
        testpeer::recvUpTo(fd, 1000);
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    });
    TessaroSocket s;
    RecordingLog log;
    ASSERT_TRUE(connectLoopback(s, peer.port(), log));
    std::vector<unsigned char> big(32u << 20, 'x');
    auto t0 = Clock::now();
    IoOutcome sent;
    EXPECT_FALSE(s.sendBytes(big.data(), static_cast<uint32_t>(big.size()), 65536,
                             IoContext{.log = log, .idleTimeoutMs = 5000}, sent));
    EXPECT_LT(msSince(t0), 5000);
    // A reset is the peer's close, not a time-out.
    EXPECT_TRUE(sent.closed);
    EXPECT_FALSE(sent.timedOut);
    EXPECT_NE(s.lastSendError(), 0u);
    EXPECT_TRUE(log.has("Error sending on socket")) << log.text;
    EXPECT_TRUE(s.isSocketInvalid());
}

// A peer that stops reading makes a send wait out the idle time-out: the
// outcome says time-out (no close), and the log names the time-out, for the
// plain send and for the one that drains an early answer meanwhile.
TEST(TessaroSocket, ASendThePeerStopsReadingEndsAsATimeOut) {
    LoopbackPeer peer([&](int) { peer.holdUntilStopped(); });
    TessaroSocket s;
    RecordingLog log;
    ASSERT_TRUE(connectLoopback(s, peer.port(), log));
    // More than both ends' buffers hold.
    std::vector<unsigned char> big(32u << 20, 'x');
    const IoContext io{.log = log, .idleTimeoutMs = 500, .idleTimeoutName = "ReadTimeout"};
    IoOutcome sent;
    auto t0 = Clock::now();
    EXPECT_FALSE(s.sendBytes(big.data(), static_cast<uint32_t>(big.size()), 65536, io, sent));
    EXPECT_LT(msSince(t0), 5000);
    EXPECT_TRUE(sent.timedOut);
    EXPECT_FALSE(sent.closed || sent.fatal || sent.aborted);
    EXPECT_TRUE(log.has("ReadTimeout (500 ms) ran out while the peer took no more of the data "
                        "sent."))
        << log.text;
    EXPECT_FALSE(s.isSocketInvalid());

    RecordingLog again;
    DataBuffer early;
    EXPECT_FALSE(s.sendBytesAccumulating(big.data(), static_cast<uint32_t>(big.size()), 800, 20,
                                         65535, io.withLog(again), early, sent));
    EXPECT_TRUE(sent.timedOut);
    EXPECT_FALSE(sent.closed || sent.fatal || sent.aborted);
    EXPECT_TRUE(again.has("ReadTimeout (500 ms) ran out")) << again.text;
}

// A connection left unused is looked at without reading or waiting: it
// serves while the peer keeps quiet, and not once the peer has closed or
// reset it or sent what nobody asked for (which stays unread).
TEST(TessaroSocket, AnUnusedConnectionIsCheckedWithoutReadingOrWaiting) {
    enum class Peer { Quiet, Close, Reset, Talk };
    struct Case {
        const char* name;
        Peer peer;
        bool usable;
        const char* logged;
    } cases[] = {
        {"quiet", Peer::Quiet, true, ""},
        {"closed", Peer::Close, false, "The peer closed the connection while it was unused."},
        {"reset", Peer::Reset, false, "The connection was reset while it was unused."},
        {"unasked bytes", Peer::Talk, false,
         "The peer sent bytes nobody asked for while the connection was unused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer([&](int fd) {
            if (c.peer == Peer::Reset) {
                linger lg{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            if (c.peer == Peer::Close || c.peer == Peer::Reset) return;
            if (c.peer == Peer::Talk) testpeer::sendText(fd, "unasked\r\n");
            peer.holdUntilStopped();
        });
        TessaroSocket s;
        RecordingLog log;
        ASSERT_TRUE(connectLoopback(s, peer.port(), log));
        if (c.peer != Peer::Quiet) {
            // The peer's doing has arrived.
            pollfd p{s.handle(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 30000), 1);
        }
        RecordingLog checked;
        EXPECT_EQ(s.idleConnectionUsable(checked), c.usable);
        if (*c.logged != '\0') {
            EXPECT_TRUE(checked.has(c.logged)) << checked.text;
        }
        if (c.peer == Peer::Talk) {
            DataBuffer got;
            IoOutcome read;
            ASSERT_TRUE(
                s.receiveAppend(got, 100, IoContext{.log = log, .idleTimeoutMs = 5000}, read));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.getData()), got.getSize()),
                      "unasked\r\n");
        }
    }
}

TEST(TessaroSocket, ThrottledSendAndRateReports) {
    LoopbackPeer peer([](int fd) { testpeer::recvUpTo(fd, 60000); });
    // The throttle's window starts with the socket object.
    auto t0 = Clock::now();
    TessaroSocket s;
    s.uploadThrottle().setLimit(100000); // 100 kB/s
    s.setRateMonitoring(true);
    RecordingLog log;
    ASSERT_TRUE(connectLoopback(s, peer.port(), log));
    std::vector<unsigned char> data(60000, 'r');
    AbortingEvent ev;
    ProgressMonitor pm(&ev, static_cast<uint32_t>(data.size()));
    ::usleep(250000); // past the throttle's grace period
    ASSERT_TRUE(s.sendBytes(data.data(), static_cast<uint32_t>(data.size()), 1000,
                            IoContext{.log = log, .monitor = &pm}));
    long took = msSince(t0);
    // 60 kB at 100 kB/s needs about 0.6 s since the window began (the last
    // 1000-byte chunk goes out without a wait).
    EXPECT_GE(took, 550);
    EXPECT_LT(took, 3000);
    EXPECT_GT(ev.sendReports, 0);
}

TEST(TessaroSocket, SocketErrorTexts) {
    struct Case {
        uint32_t code;
        const char* expect;
    } cases[] = {
        {10061, "WSAECONNREFUSED No connection could be made"},
        {10054, "WSAECONNRESET An existing connection was forcibly closed"},
        {10035, "WSAEWOULDBLOCK The socket would block."},
        {12345, "Error 3039"},
    };
    for (const Case& c : cases) {
        RecordingLog log;
        TessaroSocket::reportSocketError(c.code, log);
        EXPECT_TRUE(log.has(std::string("SocketError: ") + c.expect)) << log.text;
    }
    RecordingLog log;
    TessaroSocket::reportSocketError(12345, log);
    EXPECT_TRUE(log.has("blocked by a firewall"));
}

TEST(TessaroSocket, LocalHostnameAndDnsLookupInputs) {
    RecordingLog log;
    StringBuffer name;
    ASSERT_TRUE(TessaroSocket::getLocalHostname(name, log));
    EXPECT_GT(name.getSize(), 0);
    StringBuffer again;
    ASSERT_TRUE(TessaroSocket::getLocalHostname(again, log));
    EXPECT_TRUE(name.equalsSb(again));

    TessaroSocket s;
    StringBuffer ip;
    uint32_t addr = 0;
    IoOutcome dns;
    const IoContext io{.log = log, .connectTimeoutMs = 1000};
    EXPECT_TRUE(s.dnsLookup(" localhost ", io, ip, addr, dns));
    EXPECT_STREQ(ip.getString(), "127.0.0.1");
    EXPECT_FALSE(s.dnsLookup("10.1.2.3", io, ip, addr, dns));
    EXPECT_TRUE(log.has("IP address passed to DNS lookup"));
    EXPECT_FALSE(s.dnsLookup("", io, ip, addr, dns));
    EXPECT_TRUE(log.has("DNS lookup failed; hostname is empty"));
}
