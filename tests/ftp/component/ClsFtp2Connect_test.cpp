// The FTP client object's settings (defaults and conversions) and its
// connect sequence: the port rule, SITE AUTH users, no user name, a refused
// login, a mainframe SYST reply, a refused connection (final) and the
// single retry after another socket error, against a scripted server; a
// non-ASCII password under a windows-1252 code page against proftpd.
#include "ftp/ClsFtp2.h"
#include "platform/ticks.h"
#include "tests/peers/FtpPeers.h"
#include "tests/support/ScopedCodePages.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

std::string logText(ClsFtp2& f) {
    StringBuffer t;
    f.log().getText(t);
    return t.getString();
}

std::string hostAfter(const char* written) {
    ClsFtp2 f;
    XString x, out;
    x.setFromUtf8(written);
    f.put_Hostname(x);
    f.get_Hostname(out);
    return out.getUtf8();
}

TEST(ClsFtp2Settings, DefaultsAndConversions) {
    ClsFtp2 f;
    Ftp2& e = f.engine();
    XString s;
    f.get_Username(s);
    EXPECT_STREQ(s.getUtf8(), "anonymous");
    f.get_ListPattern(s);
    EXPECT_STREQ(s.getUtf8(), "*");
    EXPECT_EQ(e.m_port, 21);
    EXPECT_EQ(f.get_ReadTimeout(), 60);
    EXPECT_EQ(e.m_idleTimeoutMs, 60000);
    EXPECT_EQ(e.m_connectTimeoutSecs, 60);
    EXPECT_STREQ(e.m_dirListingCharset.getString(), "ansi");
    EXPECT_STREQ(e.m_sslProtocol.getString(), "default");
    EXPECT_TRUE(e.m_autoSyst && e.m_autoFeat);
    EXPECT_FALSE(e.m_passive || e.m_ssl || e.m_authTls || e.m_authSsl || e.m_autoXcrc);
    EXPECT_EQ(f.m_proxyPort, 21);
    EXPECT_EQ(f.get_ProxyMethod(), 0);
    EXPECT_EQ(f.socksPort(), 1080);
    EXPECT_STREQ(ClsFtp2::kVersion, "2.6.9");
    EXPECT_TRUE(f.get_AsyncFinished());
    EXPECT_FALSE(f.get_AsyncSuccess());

    // Seconds outside, milliseconds inside, truncated on the way out.
    f.put_ReadTimeout(45);
    EXPECT_EQ(f.get_ReadTimeout(), 45);
    EXPECT_EQ(e.m_readTimeoutMs, 45000);
    e.m_readTimeoutMs = 1999;
    EXPECT_EQ(f.get_ReadTimeout(), 1);

    f.put_ProxyMethod(3);
    f.put_ProxyMethod(-1);
    EXPECT_EQ(f.get_ProxyMethod(), 3);

    XString proxy, out;
    proxy.setFromUtf8("HTTPS://Proxy.Example.COM/");
    f.put_ProxyHostname(proxy);
    f.get_ProxyHostname(out);
    EXPECT_STREQ(out.getUtf8(), "proxy.example.com");

    // Writing the pattern drops the cached listing.
    e.m_listingValid = true;
    s.setFromUtf8("*.txt");
    f.put_ListPattern(s);
    EXPECT_FALSE(e.m_listingValid);
}

TEST(ClsFtp2Settings, HostnameForms) {
    const std::pair<const char*, const char*> cases[] = {
        {" \tFTP://Files.Example.COM/ \r\n", "files.example.com"},
        {"ftp://127.0.0.1/", "127.0.0.1"},
        {"ftp.example.com", "ftp.example.com"},
        {"ftp:host", "host"},
        {"Host/Sub/", "hostsub"},
        {"localhost", "localhost"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostAfter(c.first), c.second) << c.first;
}

// A scripted server: PASS refused when `refuse`, the given SYST reply.
struct Script {
    bool refuse = false;
    const char* syst = "215 UNIX Type: L8\r\n";
};

ScriptedFtpPeer::Responder responder(const Script& s) {
    return [s](const std::string& cmd) -> std::string {
        if (cmd.rfind("USER", 0) == 0) return "331 Password required\r\n";
        if (cmd.rfind("PASS", 0) == 0)
            return s.refuse ? "530 Login incorrect\r\n" : "230 Welcome\r\n";
        if (cmd == "SYST") return s.syst;
        if (cmd == "FEAT") return "211-Features:\r\n MDTM\r\n211 End\r\n";
        if (cmd.rfind("TYPE", 0) == 0) return "200 Type set\r\n";
        if (cmd == "SITE AUTH") return "200 Authenticated by site\r\n";
        if (cmd == "QUIT") return "221 Goodbye\r\n";
        return "502 Not implemented\r\n";
    };
}

std::vector<std::string> verbs(ScriptedFtpPeer& peer) {
    std::vector<std::string> out;
    for (const std::string& c : peer.commands())
        out.push_back(c.rfind("SITE", 0) == 0 ? c : c.substr(0, c.find(' ')));
    return out;
}

void aim(ClsFtp2& f, int port, const char* user) {
    XString h, u;
    h.setFromUtf8("127.0.0.1");
    f.put_Hostname(h);
    f.engine().m_port = port;
    f.engine().m_connectTimeoutSecs = 5;
    f.engine().m_idleTimeoutMs = f.engine().m_readTimeoutMs = 5000;
    u.setFromUtf8(user);
    f.put_Username(u);
    XString pw;
    pw.setFromUtf8("secret");
    f.put_Password(pw);
}

TEST(ClsFtp2Connect, LoginVariants) {
    struct Case {
        const char* name;
        const char* user;
        Script script;
        bool ok;
        int reason;
        std::vector<std::string> commands;
        const char* logged;
    };
    const Case cases[] = {
        {"site-auth in other case and blanks",
         " Site-AUTH\t",
         {},
         true,
         0,
         {"SITE AUTH"},
         "Sending SITE AUTH"},
        {"no user name", "", {}, true, 0, {"SYST", "FEAT"}, "Skipping authentication, no username"},
        {"refused login", "user", {true}, false, 301, {"USER", "PASS", "QUIT"}, "Logging in..."},
        {"plain login",
         "user",
         {},
         true,
         0,
         {"USER", "PASS", "TYPE", "SYST", "FEAT"},
         "Login successful."},
        // A mainframe answer turns FEAT off for good.
        {"MVS z/OS",
         "user",
         {false, "215 MVS z/OS is the operating system\r\n"},
         true,
         0,
         {"USER", "PASS", "TYPE", "SYST"},
         "Connect successful"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpPeer peer({"220 scripted\r\n"}, responder(c.script));
        ClsFtp2 f;
        aim(f, peer.port(), c.user);
        EXPECT_EQ(f.Connect(nullptr), c.ok);
        EXPECT_EQ(f.get_ConnectFailReason(), c.reason);
        const std::string connectLog = logText(f);
        if (c.ok) f.Disconnect(nullptr);
        std::vector<std::string> got = verbs(peer);
        if (c.ok && !got.empty() && got.back() == "QUIT") got.pop_back();
        EXPECT_EQ(got, c.commands);
        EXPECT_NE(connectLog.find(c.logged), std::string::npos) << connectLog;
        EXPECT_EQ(peer.connections(), 1);
        if (std::string(c.name) == "MVS z/OS") {
            EXPECT_FALSE(f.engine().m_autoFeat);
            ASSERT_TRUE(f.Connect(nullptr));
            f.Disconnect(nullptr);
            int feats = 0;
            for (const std::string& v : verbs(peer))
                feats += v == "FEAT";
            EXPECT_EQ(feats, 0);
        }
    }
}

// Where the code page is windows-1252 (LANG=C), a password set as text
// still reaches proftpd (UTF8 in its FEAT at its defaults) as the UTF-8 it
// checks against; a wrong one is still refused.
TEST(ClsFtp2Connect, NonAsciiPasswordUnderAWesternCodePage) {
    testhelp::ScopedCodePages western(1252);
    const std::string password = "Ftp-P\xc3\xa4sswort-1";
    TempDir root;
    ProftpdServer server(root.path, "", "", false, "127.0.0.1", 0, password);
    ASSERT_TRUE(server.ready);
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right password" : "wrong password");
        ClsFtp2 f;
        aim(f, server.port, "user");
        f.engine().m_keepSessionLog = true;
        XString pw;
        pw.setFromUtf8(right ? password.c_str() : "Ftp-P\xc3\xa4sswort-2");
        f.put_Password(pw);
        EXPECT_EQ(f.Connect(nullptr), right) << logText(f);
        const std::string session = f.engine().getSessionLog().getString();
        EXPECT_NE(session.find(" UTF8"), std::string::npos) << session;
        if (!right) {
            EXPECT_EQ(f.get_ConnectFailReason(), 301);
            continue;
        }
        XString dir;
        EXPECT_TRUE(f.GetCurrentRemoteDir(dir, nullptr)) << logText(f);
        f.Disconnect(nullptr);
    }
}

std::atomic<int> g_pauses500{0};
void countingSleep(uint32_t ms) {
    if (ms == 500) ++g_pauses500;
}

int countAttempts(const std::string& log) {
    int attempts = 0;
    for (size_t at = log.find("Failed to connect to FTP server."); at != std::string::npos;
         at = log.find("Failed to connect to FTP server.", at + 1))
        ++attempts;
    return attempts;
}

TEST(ClsFtp2Connect, RefusalIsFinalOtherSocketErrorsGetOneRetry) {
    Ftp2::setSleep(&countingSleep);
    ClsFtp2 f;
    // Nothing listens: refused at once, however long the connect time-out,
    // and not tried again.
    aim(f, freeLoopbackPort(), "user");
    f.engine().m_connectTimeoutSecs = 60;
    g_pauses500 = 0;
    const uint32_t start = platform::tickCountMs();
    EXPECT_FALSE(f.Connect(nullptr));
    EXPECT_LT(platform::tickCountMs() - start, 1000u);
    EXPECT_EQ(g_pauses500.load(), 0);
    EXPECT_EQ(countAttempts(logText(f)), 1);
    EXPECT_EQ(f.get_ConnectFailReason(), 7);
    EXPECT_NE(logText(f).find("WSAECONNREFUSED"), std::string::npos) << logText(f);

    // A socket that cannot even be bound (an address this machine does not
    // have) is a socket error before any greeting: one more try, 500 ms on.
    {
        ClsFtp2 unbound;
        aim(unbound, freeLoopbackPort(), "user");
        unbound.m_clientIpAddress.setString("192.0.2.1");
        g_pauses500 = 0;
        EXPECT_FALSE(unbound.Connect(nullptr));
        EXPECT_EQ(g_pauses500.load(), 1);
        EXPECT_EQ(countAttempts(logText(unbound)), 2);
        EXPECT_EQ(unbound.get_ConnectFailReason(), 5);
    }

    // A refused login is not repeated.
    ScriptedFtpPeer peer({"220 scripted\r\n"}, responder(Script{true}));
    aim(f, peer.port(), "user");
    g_pauses500 = 0;
    EXPECT_FALSE(f.Connect(nullptr));
    EXPECT_EQ(g_pauses500.load(), 0);
    EXPECT_EQ(peer.connections(), 1);
    Ftp2::setSleep(nullptr);

    // Disconnect without a connection is fine.
    EXPECT_TRUE(f.Disconnect(nullptr));
}

TEST(ClsFtp2Connect, FailedTlsUpgradeLeavesNoConnection) {
    // AUTH TLS refused, and accepted but the handshake never answered:
    // either way the connect fails with 201, nothing is sent in clear text
    // after it, and the object is not connected.
    for (const std::string authReply : {"502 Not implemented\r\n", "234 Go ahead\r\n"}) {
        SCOPED_TRACE(authReply.substr(0, 3));
        Script script;
        ScriptedFtpPeer peer({"220 scripted\r\n"}, [&](const std::string& cmd) {
            if (cmd == "NOOP") return std::string("200 OK\r\n");
            return cmd.rfind("AUTH", 0) == 0 ? authReply : responder(script)(cmd);
        });
        ClsFtp2 f;
        aim(f, peer.port(), "user");
        f.engine().m_authTls = true;
        f.engine().m_idleTimeoutMs = 1000;
        EXPECT_FALSE(f.Connect(nullptr));
        EXPECT_EQ(f.get_ConnectFailReason(), 201);
        EXPECT_FALSE(f.IsConnected());
        // The peer cuts what it reads at CR LF, so a ClientHello that holds
        // those two bytes shows up as "commands": keep only printable lines,
        // which a clear-text command sent after the failure would still be.
        std::vector<std::string> clear;
        for (const std::string& v : verbs(peer))
            if (std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
                clear.push_back(v);
        EXPECT_EQ(clear, (std::vector<std::string>{"AUTH"})) << verbs(peer).size();
    }
}

TEST(ClsFtp2Connect, PortRuleForImplicitTls) {
    struct Case {
        int port;
        bool ssl, authTls, authSsl;
    };
    // Each connect fails (nothing listens, or the port is someone else's):
    // the rule acts before the connection.
    const Case cases[] = {
        {990, true, false, false}, {21, false, true, true}, {2121, true, true, true}};
    Ftp2::setSleep(&countingSleep);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ClsFtp2 f;
        aim(f, c.port, "nobody");
        XString h;
        h.setFromUtf8("127.0.0.9");
        f.put_Hostname(h);
        f.engine().m_connectTimeoutSecs = 0; // one blocking attempt, refused at once
        f.engine().m_ssl = f.engine().m_authTls = f.engine().m_authSsl = true;
        EXPECT_FALSE(f.Connect(nullptr));
        EXPECT_EQ(f.engine().m_ssl, c.ssl);
        EXPECT_EQ(f.engine().m_authTls, c.authTls);
        EXPECT_EQ(f.engine().m_authSsl, c.authSsl);
    }
    Ftp2::setSleep(nullptr);
}

} // namespace
