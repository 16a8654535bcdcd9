// The client connection against scripted peers on 127.0.0.1: replies read
// up to their terminator however the bytes are split, text kept for the next
// read, and what must not survive a reconnect.
#include "core/progress/ProgressMonitor.h"
#include "net/conn/Socket2.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
#include "platform/certstore.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <thread>

using namespace tessaro;
using tessaro::nettest::RecordingLog;
using tessaro::testpeer::LoopbackPeer;

namespace {

struct Conn {
    Socket2 s;
    RecordingLog log;
    bool connect(int port, bool tls = false) {
        bool dnsFailed = false;
        int32_t reason = -1;
        bool ok = s.connect("127.0.0.1", port, tls, IoContext{.log = log, .connectTimeoutMs = 2000},
                            dnsFailed, reason, nullptr, nullptr, nullptr);
        lastReason = reason;
        return ok;
    }
    // One reply up to the terminator; empty on failure.
    std::string until(const char* match, bool* okOut = nullptr) {
        StringBuffer out;
        IoOutcome io;
        bool ok = s.receiveUntilMatch(match, out, IoContext{.log = log, .idleTimeoutMs = 2000}, io);
        if (okOut) *okOut = ok;
        closed = io.closed;
        return ok ? std::string(out.getString(), static_cast<size_t>(out.getSize())) : "";
    }
    int32_t lastReason = 0;
    bool closed = false;
};

void shortPause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

} // namespace

TEST(Socket2, RepliesSplitAndJoinedAnyWay) {
    // Two replies in one packet, a terminator split over two packets, a
    // multi-line answer bigger than one read, a NUL byte, then a close.
    std::string big(5000, 'x');
    LoopbackPeer peer([&](int fd) {
        testpeer::sendText(fd, "220 first\r\n250 second\r\n");
        testpeer::recvUntil(fd, "\r\n");
        testpeer::sendText(fd, "250 split\r");
        shortPause();
        testpeer::sendText(fd, "\n+OK list\r\n" + big + "\r\n.");
        shortPause();
        testpeer::sendText(fd, "\r\n");
        testpeer::sendAll(fd, "A\0B\r\n", 5);
        testpeer::sendText(fd, "no end");
    });
    Conn c;
    ASSERT_TRUE(c.connect(peer.port())) << c.log.text;
    EXPECT_EQ(c.lastReason, 0);
    EXPECT_EQ(c.until("\r\n"), "220 first\r\n");
    // The second reply was kept back and comes without network traffic.
    EXPECT_EQ(std::string(c.s.readAhead().getString(), c.s.readAhead().getSize()),
              "250 second\r\n");
    EXPECT_EQ(c.until("\r\n"), "250 second\r\n");
    EXPECT_EQ(c.s.readAhead().getSize(), 0u);

    ASSERT_TRUE(c.s.sendBytes("NOOP\r\n", 6, 0, IoContext{.log = c.log, .idleTimeoutMs = 2000}));
    EXPECT_EQ(c.until("\r\n"), "250 split\r\n");
    EXPECT_EQ(c.until("\r\n"), "+OK list\r\n");
    EXPECT_EQ(c.until("\r\n.\r\n"), big + "\r\n.\r\n");
    EXPECT_EQ(c.until("\r\n"), "A B\r\n");
    bool ok = true;
    EXPECT_EQ(c.until("\r\n", &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(c.closed);
    EXPECT_GT(c.s.receivedTotal(), 5000u);
}

TEST(Socket2, ReconnectDropsTextOfTheEarlierConnection) {
    LoopbackPeer peer([](int fd) {
        testpeer::sendText(fd, "220 hello\r\nleftover from the first connection");
        testpeer::recvUpTo(fd, 1); // until the client goes
    });
    LoopbackPeer second([](int fd) { testpeer::sendText(fd, "220 second server\r\n"); });
    Conn c;
    ASSERT_TRUE(c.connect(peer.port()));
    EXPECT_EQ(c.until("\r\n"), "220 hello\r\n");
    // Wait for the tail to be read into the connection's buffer.
    StringBuffer none;
    IoOutcome ignored;
    EXPECT_FALSE(c.s.receiveUntilMatch("\r\n", none, IoContext{.log = c.log, .idleTimeoutMs = 200},
                                       ignored));
    c.s.close(true, IoContext{.log = c.log, .idleTimeoutMs = 1000});
    ASSERT_TRUE(c.connect(second.port()));
    EXPECT_EQ(c.until("\r\n"), "220 second server\r\n");
    c.s.forceCloseAll(c.log);
    EXPECT_FALSE(c.s.isConnected(c.log, true));
    EXPECT_TRUE(c.log.has("Checking non-SSL connection..."));
}

TEST(Socket2, TlsToAPlainPeerAndProxiesFailCleanly) {
    LoopbackPeer peer([](int fd) { testpeer::recvUpTo(fd, 1); });
    Conn c;
    // The peer speaks no TLS: the handshake fails and says so.
    EXPECT_FALSE(c.connect(peer.port(), true));
    EXPECT_TRUE(c.log.has("Client handshake failed.")) << c.log.text;

    ASSERT_TRUE(c.connect(peer.port()));
    bool ignored = true;
    EXPECT_FALSE(
        c.s.convertToTls(IoContext{.log = c.log, .idleTimeoutMs = 1000}, nullptr, ignored));
    EXPECT_FALSE(ignored);
    c.s.logConnectionType(c.log);
    EXPECT_TRUE(c.log.has("ConnectionType: Unencrypted TCP/IP"));

    // The Output side of the connection refuses writes.
    EXPECT_EQ(c.s.write("x", 1, 1, nullptr, c.log), 0u);

    // A SOCKS version other than 4 or 5 and an HTTP proxy without a host
    // mean a direct connection.
    ClsSocksClient socks;
    socks.setSocksVersion(3);
    ClsHttpProxyClient http;
    EXPECT_FALSE(http.hasHttpProxy());
    bool dnsFailed = false;
    int32_t reason = -1;
    EXPECT_TRUE(c.s.connect("127.0.0.1", peer.port(), false,
                            IoContext{.log = c.log, .connectTimeoutMs = 2000}, dnsFailed, reason,
                            nullptr, &socks, &http));
    EXPECT_EQ(reason, 0);
}

// Bytes a server sends past its answer, over plain TCP or TLS (with the
// answer, in a record of their own, in a record cut in two whose rest has
// not come, or once the answer is out), are found before the connection
// carries another exchange: by the idle check (FTP) and by unreadWaiting
// (mail) alike. A connection with nothing past its answer stays usable.
TEST(Socket2, BytesPastAnAnswerAreFoundOnEveryTransport) {
    TestPki pki;
    ASSERT_TRUE(pki.make());
    platform::setCertStoreRoot(pki.dir + "/store");
    platform::setSystemCaBundle("");
    testpeer::SurplusHttpServer plain;
    testpeer::SurplusHttpServer tls(pki.dir + "/server.pem", pki.dir + "/server.key");
    ASSERT_TRUE(plain.ready);
    ASSERT_TRUE(tls.ready);
    const char* whens[] = {"clean", "now", "next", "split", "idle"};
    for (testpeer::SurplusHttpServer* server : {&plain, &tls}) {
        for (const char* when : whens) {
            for (const bool idleCheck : {true, false}) {
                const std::string label = std::string(server->tls ? "tls/" : "plain/") + when +
                                          (idleCheck ? "/idle check" : "/unreadWaiting");
                SCOPED_TRACE(label);
                const bool clean = std::string(when) == "clean";
                Conn c;
                ASSERT_TRUE(c.connect(server->port, server->tls)) << c.log.text;
                const int lateBefore = server->lateSent();
                const std::string request =
                    std::string("GET ") + (clean ? "/next?n=1" : std::string("/c/length/") + when) +
                    " HTTP/1.1\r\nHost: x\r\n\r\n";
                ASSERT_TRUE(c.s.sendBytes(request.data(), static_cast<uint32_t>(request.size()), 0,
                                          IoContext{.log = c.log, .idleTimeoutMs = 5000}));
                EXPECT_NE(c.until(clean ? "REAL-1" : "first"), "") << c.log.text;
                if (std::string(when) == "idle") {
                    // Sent, and come: read with the answer, or on the socket.
                    ASSERT_TRUE(
                        testhelp::waitUntil([&] { return server->lateSent() > lateBefore; }));
                    ASSERT_TRUE(testhelp::waitUntil([&] {
                        pollfd p{c.s.activeSocket().handle(), POLLIN, 0};
                        return c.s.readAhead().getSize() != 0 || ::poll(&p, 1, 0) == 1;
                    }));
                }
                if (idleCheck) {
                    EXPECT_EQ(c.s.idleConnectionUsable(c.log), clean) << c.log.text;
                } else {
                    EXPECT_EQ(c.s.unreadWaiting(c.log),
                              clean ? Socket2::Unread::Nothing : Socket2::Unread::Bytes)
                        << c.log.text;
                }
            }
        }
    }
}
