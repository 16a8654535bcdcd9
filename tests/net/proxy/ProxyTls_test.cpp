// TLS through each proxy kind: `openssl s_server` behind microsocks (SOCKS5),
// tinyproxy (HTTP CONNECT), danted and the scripted proxy (SOCKS4). The handshake runs
// inside the tunnel, so the certificate is checked against the destination's
// name, not the proxy's.
#include "net/conn/Socket2.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/tls/PkiSuite.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/OpensslServer.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tessaro;
using tessaro::nettest::RecordingLog;
using tessaro::testpeer::ChildProcess;
using tessaro::testpeer::OpensslServer;

namespace {

class ProxyTls : public tls_test::PkiSuite {
protected:
    static std::unique_ptr<OpensslServer> server(const char* cert) {
        return std::make_unique<OpensslServer>(*pki, cert, std::vector<std::string>{});
    }
};

void setXString(XString& x, const char* s) {
    x.setFromUtf8(s);
}

// TLS to host:port through the given proxy, then one line through s_server's
// reverse echo. Empty on success, else what went wrong.
std::string tlsEcho(const char* host, int port, ClsSocksClient* socks, ClsHttpProxyClient* http,
                    RecordingLog& log) {
    Socket2 s;
    bool dnsFailed = false;
    int32_t reason = 0;
    const IoContext ctx{.log = log, .idleTimeoutMs = 5000, .connectTimeoutMs = 5000};
    if (!s.connect(host, port, true, ctx, dnsFailed, reason, nullptr, socks, http))
        return "connect failed, reason " + std::to_string(reason);
    if (!s.isTls()) return "not TLS";
    if (!s.sendBytes("through the tunnel\n", 19, 0, ctx)) return "send failed";
    StringBuffer reply;
    IoOutcome io;
    if (!s.receiveUntilMatch("\n", reply, ctx, io)) return "receive failed";
    if (std::string(reply.getString()) != "lennut eht hguorht\n")
        return "echo was " + std::string(reply.getString());
    s.close(true, ctx.withIdle(2000));
    return "";
}

} // namespace

TEST_F(ProxyTls, ThroughSocks5) {
    ASSERT_TRUE(ok);
    auto tls = server("server.pem");
    ASSERT_TRUE(tls->ready);
    const int port = testpeer::freeLoopbackPort();
    ChildProcess proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                        "alice", "-P", "s3cret"});
    ASSERT_TRUE(testpeer::waitForPort(port));
    ClsSocksClient socks;
    socks.setSocksVersion(5);
    socks.setSocksPort(port);
    setXString(socks.socksHostname(), "127.0.0.1");
    setXString(socks.socksUsername(), "alice");
    setXString(socks.socksPassword(), "s3cret");

    // By name (the proxy resolves it) and by address: both are in the
    // certificate's names.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        RecordingLog log;
        EXPECT_EQ(tlsEcho(host, tls->port, &socks, nullptr, log), "") << log.text;
    }
}

TEST_F(ProxyTls, ThroughHttpConnect) {
    ASSERT_TRUE(ok);
    auto tls = server("server.pem");
    ASSERT_TRUE(tls->ready);
    const int port = testpeer::freeLoopbackPort();
    const std::string conf = "/tmp/ts_tinyproxy_tls_" + std::to_string(port) + ".conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "LogLevel Critical\nAllow 127.0.0.1\nBasicAuth carol pa55word\n"
                        << "ConnectPort " << tls->port << "\n";
    ChildProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", conf});
    ASSERT_TRUE(testpeer::waitForPort(port));
    ClsHttpProxyClient http;
    setXString(http.proxyHostname(), "127.0.0.1");
    http.setHttpProxyPort(port);
    setXString(http.proxyUsername(), "carol");
    setXString(http.proxyPassword(), "pa55word");
    setXString(http.proxyAuthMethod(), "Basic");

    RecordingLog log;
    EXPECT_EQ(tlsEcho("localhost", tls->port, nullptr, &http, log), "") << log.text;
    EXPECT_FALSE(log.has("pa55word"));
    std::remove(conf.c_str());
}

TEST_F(ProxyTls, ThroughSocks4AndTheCertificateStillChecked) {
    ASSERT_TRUE(ok);
    // The scripted proxy in its plain SOCKS4 mode forwards to the asked port.
    ChildProcess proxyProc(
        {"/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/scripted_proxy.py", "socks4"});
    const int proxyPort = std::atoi(proxyProc.readLine().c_str());
    ASSERT_GT(proxyPort, 0);
    ClsSocksClient socks;
    socks.setSocksVersion(4);
    socks.setSocksPort(proxyPort);
    setXString(socks.socksHostname(), "127.0.0.1");

    {
        auto tls = server("server.pem");
        ASSERT_TRUE(tls->ready);
        RecordingLog log;
        EXPECT_EQ(tlsEcho("127.0.0.1", tls->port, &socks, nullptr, log), "") << log.text;
    }
    {
        // A certificate from an unknown authority is refused inside the
        // tunnel just as it is on a direct connection.
        auto tls = server("unknown.pem");
        ASSERT_TRUE(tls->ready);
        RecordingLog log;
        EXPECT_NE(tlsEcho("127.0.0.1", tls->port, &socks, nullptr, log), "");
        EXPECT_TRUE(log.has("Server certificate is not issued by a trusted certificate authority."))
            << log.text;
    }
}

TEST_F(ProxyTls, ThroughSocks4OnDante) {
    ASSERT_TRUE(ok);
    auto tls = server("server.pem");
    ASSERT_TRUE(tls->ready);
    const int port = testpeer::freeLoopbackPort();
    const std::string conf = "/tmp/ts_danted_" + std::to_string(port) + ".conf";
    {
        std::ofstream out(conf);
        out << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port
            << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
        // As root the server must be told which user its workers become.
        if (::geteuid() == 0) out << "user.unprivileged: nobody\n";
        out << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
    }
    ChildProcess proxy({"/usr/sbin/danted", "-f", conf, "-N", "1"});
    ASSERT_TRUE(testpeer::waitForPort(port));
    ClsSocksClient socks;
    socks.setSocksVersion(4);
    socks.setSocksPort(port);
    setXString(socks.socksHostname(), "127.0.0.1");
    setXString(socks.socksUsername(), "dave");

    RecordingLog log;
    EXPECT_EQ(tlsEcho("127.0.0.1", tls->port, &socks, nullptr, log), "") << log.text;
    std::remove(conf.c_str());
}
