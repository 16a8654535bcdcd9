// Connections through real proxies on 127.0.0.1: microsocks (SOCKS5 with a
// user name and password), tinyproxy (HTTP CONNECT with Basic), and a small
// scripted proxy for SOCKS4, chosen answers and an NTLM login, and squid
// asking for Negotiate logins of a test realm. Behind each proxy a
// line-protocol server greets and echoes one line.
#include "net/conn/Socket2.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
#include "net/proxy/ProxyConnect.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/KerberosPeers.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/TricklePeer.h"
#include "tests/support/WaitUntil.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tessaro;
using tessaro::nettest::RecordingLog;
using tessaro::testpeer::ChildProcess;
using tessaro::testpeer::LoopbackPeer;

namespace {

// The destination: greets, echoes one line, closes.
std::unique_ptr<LoopbackPeer> lineServer() {
    return std::make_unique<LoopbackPeer>([](int fd) {
        testpeer::sendText(fd, "220 ready\r\n");
        std::string line = testpeer::recvUntil(fd, "\r\n");
        testpeer::sendText(fd, "250 " + line);
    });
}

void setText(XString& x, const char* s) {
    x.setFromUtf8(s);
}

// Connects through the settings and talks to the line server; the reason of
// a failure is in log.
bool talkThrough(int destPort, ClsSocksClient* socks, ClsHttpProxyClient* http, RecordingLog& log,
                 const char* destHost = "127.0.0.1") {
    Socket2 s;
    bool dnsFailed = false;
    int32_t reason = 0;
    const IoContext ctx{.log = log, .idleTimeoutMs = 3000, .connectTimeoutMs = 3000};
    if (!s.connect(destHost, destPort, false, ctx, dnsFailed, reason, nullptr, socks, http))
        return false;
    StringBuffer reply;
    IoOutcome io;
    if (!s.receiveUntilMatch("\r\n", reply, ctx, io)) return false;
    EXPECT_STREQ(reply.getString(), "220 ready\r\n");
    if (!s.sendBytes("HELO x\r\n", 8, 0, ctx)) return false;
    if (!s.receiveUntilMatch("\r\n", reply, ctx, io)) return false;
    EXPECT_STREQ(reply.getString(), "250 HELO x\r\n");
    return true;
}

std::string legacyOpensslConf() {
    static const char path[] = "/tmp/ts_proxy_ossl.cnf";
    // Written aside and renamed into place: another test program may be
    // reading the file this moment, and must never see it half written.
    const std::string part = std::string(path) + "." + std::to_string(::getpid());
    std::ofstream(part) << "openssl_conf = init\n[init]\nproviders = p\n[p]\ndefault = d\nlegacy "
                           "= l\n[d]\nactivate = 1\n[l]\nactivate = 1\n";
    std::rename(part.c_str(), path);
    return path;
}

// The scripted proxy in the given mode; its port, or 0.
struct Scripted {
    explicit Scripted(std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/scripted_proxy.py"});
        proc =
            std::make_unique<ChildProcess>(args, std::vector<std::string>{"OPENSSL_CONF=" + conf});
        port = std::atoi(proc->readLine().c_str());
    }
    std::string conf = legacyOpensslConf();
    std::unique_ptr<ChildProcess> proc;
    int port = 0;
};

} // namespace

TEST(ProxyConnect, Socks5ThroughMicrosocks) {
    auto dest = lineServer();
    int port = testpeer::freeLoopbackPort();
    ChildProcess proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u",
                        "alice", "-P", "s3cret"});
    ASSERT_TRUE(testpeer::waitForPort(port));

    ClsSocksClient socks;
    socks.setSocksVersion(5);
    socks.setSocksPort(port);
    setText(socks.socksHostname(), "127.0.0.1");
    setText(socks.socksUsername(), "alice");
    setText(socks.socksPassword(), "s3cret");
    RecordingLog log;
    EXPECT_TRUE(talkThrough(dest->port(), &socks, nullptr, log)) << log.text;
    EXPECT_TRUE(log.has("SOCKS5 server selected username/password authentication."));
    // A destination by name goes to the proxy to resolve.
    RecordingLog byName;
    EXPECT_TRUE(talkThrough(dest->port(), &socks, nullptr, byName, "localhost")) << byName.text;

    // A wrong password is refused, and it never shows in the log.
    setText(socks.socksPassword(), "wrong-pass");
    RecordingLog bad;
    EXPECT_FALSE(talkThrough(dest->port(), &socks, nullptr, bad));
    EXPECT_TRUE(bad.has("SOCKS5 server rejected username/password")) << bad.text;
    EXPECT_FALSE(bad.has("wrong-pass"));

    // Without credentials the proxy accepts no method.
    setText(socks.socksUsername(), "");
    RecordingLog none;
    EXPECT_FALSE(talkThrough(dest->port(), &socks, nullptr, none));
    EXPECT_TRUE(none.has("No acceptable SOCKS5 methods")) << none.text;
}

TEST(ProxyConnect, Socks5RefusesWhatCannotBeSent) {
    ClsSocksClient socks;
    socks.setSocksVersion(5);
    socks.setSocksPort(1);
    setText(socks.socksHostname(), "127.0.0.1");
    struct Case {
        std::string host;
        const char* error;
    } cases[] = {
        {std::string(256, 'h') + ".test", "longer than 255 bytes"},
        {"10.1.2", "Invalid SOCKS5 destination IP address"},
        {"  ", "No target hostname for SOCKS5 connection."},
    };
    for (const Case& c : cases) {
        TessaroSocket s;
        RecordingLog log;
        bool dnsFailed = false;
        int32_t reason = 0;
        EXPECT_FALSE(socks5Connect(s, c.host.c_str(), 25, nullptr,
                                   IoContext{.log = log, .connectTimeoutMs = 1000}, dnsFailed,
                                   reason, socks));
        EXPECT_TRUE(log.has(c.error)) << log.text;
        EXPECT_FALSE(log.has("Failed to connect")); // refused before contacting the proxy
    }
}

TEST(ProxyConnect, Socks4ThroughScriptedProxy) {
    auto dest = lineServer();
    Scripted proxy({"socks4"});
    ASSERT_GT(proxy.port, 0);
    ClsSocksClient socks;
    socks.setSocksVersion(4);
    socks.setSocksPort(proxy.port);
    setText(socks.socksHostname(), "localhost");
    setText(socks.socksUsername(), "bob");
    RecordingLog log;
    EXPECT_TRUE(talkThrough(dest->port(), &socks, nullptr, log, "localhost")) << log.text;

    setText(socks.socksUsername(), "deny");
    RecordingLog denied;
    EXPECT_FALSE(talkThrough(dest->port(), &socks, nullptr, denied));
    EXPECT_TRUE(denied.has("SOCKS4 connect request denied."));
    EXPECT_TRUE(denied.has("resultCode: 91"));
}

TEST(ProxyConnect, HttpConnectThroughTinyproxyWithBasic) {
    auto dest = lineServer();
    int port = testpeer::freeLoopbackPort();
    const std::string conf = "/tmp/ts_tinyproxy_" + std::to_string(port) + ".conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "LogLevel Critical\nAllow 127.0.0.1\nBasicAuth carol pa55word\n"
                        << "ConnectPort " << dest->port() << "\n";
    ChildProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", conf});
    ASSERT_TRUE(testpeer::waitForPort(port));

    ClsHttpProxyClient http;
    setText(http.proxyHostname(), "127.0.0.1");
    http.setHttpProxyPort(port);
    setText(http.proxyUsername(), "carol");
    setText(http.proxyPassword(), "pa55word");

    struct Case {
        const char* name;
        const char* method;
        const char* password;
        bool ok;
    } cases[] = {
        {"Basic sent at once", "Basic", "pa55word", true},
        {"Basic after the 407", "", "pa55word", true},
        {"wrong password", "Basic", "nope", false},
        {"wrong password after the 407", "", "nope", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setText(http.proxyAuthMethod(), c.method);
        setText(http.proxyPassword(), c.password);
        RecordingLog log;
        EXPECT_EQ(talkThrough(dest->port(), nullptr, &http, log), c.ok) << log.text;
        // Credentials are masked in the logged request.
        EXPECT_FALSE(log.has(c.password));
        EXPECT_FALSE(log.has("Y2Fyb2w6")); // base64 of "carol:"
    }

    // A port the proxy does not allow: 403, no tunnel.
    setText(http.proxyAuthMethod(), "Basic");
    setText(http.proxyPassword(), "pa55word");
    RecordingLog log;
    EXPECT_FALSE(talkThrough(dest->port() == 1 ? 2 : 1, nullptr, &http, log));
    EXPECT_TRUE(log.has("statusCode: 403")) << log.text;
    std::remove(conf.c_str());
}

TEST(ProxyConnect, HttpConnectAnswersAndNtlm) {
    auto dest = lineServer();
    Scripted bad({"status", "502"});
    ASSERT_GT(bad.port, 0);
    ClsHttpProxyClient http;
    setText(http.proxyHostname(), "127.0.0.1");
    http.setHttpProxyPort(bad.port);
    RecordingLog log;
    EXPECT_FALSE(talkThrough(dest->port(), nullptr, &http, log));
    EXPECT_TRUE(log.has("statusCode: 502")) << log.text;

    Scripted ntlm({"ntlm", "Dave", "Pw-1234", "CORP"});
    ASSERT_GT(ntlm.port, 0);
    http.setHttpProxyPort(ntlm.port);
    setText(http.proxyUsername(), "Dave");
    setText(http.proxyPassword(), "Pw-1234");
    setText(http.proxyDomain(), "CORP");
    for (const char* method : {"NTLM", ""}) {
        SCOPED_TRACE(method);
        setText(http.proxyAuthMethod(), method);
        RecordingLog ok;
        EXPECT_TRUE(talkThrough(dest->port(), nullptr, &http, ok)) << ok.text;
        EXPECT_TRUE(ok.has("Sending CONNECT with NTLM Type3 message to proxy..."));
        EXPECT_FALSE(ok.has("Pw-1234"));
    }
    setText(http.proxyPassword(), "wrong");
    RecordingLog refused;
    EXPECT_FALSE(talkThrough(dest->port(), nullptr, &http, refused));
    EXPECT_TRUE(refused.has("The HTTP proxy refused the NTLM login.")) << refused.text;
}

// A 407 whose chunk-size line runs on and on: the read stops at the line cap
// with a log line instead of growing with whatever the proxy sends.
TEST(ProxyConnect, AProxyAnswersLinesAreCapped) {
    auto dest = lineServer();
    LoopbackPeer proxy([](int fd) {
        testpeer::recvUntil(fd, "\r\n\r\n");
        testpeer::sendText(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
                               "Basic realm=\"p\"\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   std::string(64 * 1024, '1'));
        // Then quiet until the client goes.
        while (testpeer::clientStillThere(fd, 100)) {
        }
    });
    ClsHttpProxyClient http;
    setText(http.proxyHostname(), "127.0.0.1");
    http.setHttpProxyPort(proxy.port());
    RecordingLog log;
    EXPECT_FALSE(talkThrough(dest->port(), nullptr, &http, log));
    EXPECT_TRUE(log.has("Line is too long.")) << log.text;
    EXPECT_TRUE(log.has("maxLineLength: 4096")) << log.text;
}

// squid asking for Negotiate: the connection layer's CONNECT logs in with the
// security package (password or the credential cache), as chosen or as the
// 407 offers, and squid names the Kerberos user of the tunnel.
TEST(ProxyConnect, HttpConnectWithNegotiateThroughSquid) {
    testpeer::KerberosRealm realm("alice", "Kerb-Pass1");
    if (!realm.why.empty()) GTEST_SKIP() << realm.why;
    ASSERT_TRUE(realm.ready);
    testpeer::SquidNegotiate squid(realm);
    ASSERT_TRUE(squid.ready);
    auto dest = lineServer();

    struct Case {
        const char* name;
        const char* method;
        const char* user;
        const char* password;
        bool kinit;
        bool ok;
    } cases[] = {
        {"chosen, with a password", "Negotiate", "alice", "Kerb-Pass1", false, true},
        {"offered by the 407", "", "TS.TEST\\alice", "Kerb-Pass1", false, true},
        {"the credential cache", "", "", "", true, true},
        {"wrong password", "Negotiate", "alice", "nope", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kinit) {
            ASSERT_TRUE(realm.kinit());
        }
        ClsHttpProxyClient http;
        // The proxy's service principal is HTTP/localhost.
        setText(http.proxyHostname(), "localhost");
        http.setHttpProxyPort(squid.port);
        setText(http.proxyAuthMethod(), c.method);
        setText(http.proxyUsername(), c.user);
        setText(http.proxyPassword(), c.password);
        RecordingLog log;
        EXPECT_EQ(talkThrough(dest->port(), nullptr, &http, log), c.ok) << log.text;
        EXPECT_TRUE(log.has("NegotiateTarget: HTTP@localhost")) << log.text;
        if (*c.password) {
            EXPECT_FALSE(log.has(c.password));
        }
        realm.kdestroy();
    }
    std::string access;
    testhelp::waitUntil([&] {
        access = squid.accessLog();
        return access.find("TCP_TUNNEL/200") != std::string::npos &&
               access.find("alice@TS.TEST") != std::string::npos;
    });
    EXPECT_NE(access.find("TCP_TUNNEL/200"), std::string::npos) << access;
}
