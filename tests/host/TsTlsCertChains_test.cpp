// Server certificate chains through the plug-ins, against real servers on
// 127.0.0.1 left at their defaults: openssl s_server -WWW behind TsHttp's
// QuickGetStr (RSA and ECDSA chains, and once with TLS 1.3 switched off),
// aiosmtpd with implicit TLS behind TsMailMan. A chain through a proper
// intermediate is accepted; every bad chain is refused with its reason in
// the plain log, before the server sees a request or a password.
#include "tests/peers/ChainPki.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/DovecotServer.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/HostTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro::hosttest;
using tessaro::testpeer::ChainPki;

namespace tlschains_test {

using Chain = tessaro::testpeer::chainpki::ChainCase;
const auto& kChains = tessaro::testpeer::chainpki::kChainCases;

class TlsChains : public HostFixture {
protected:
    static void SetUpTestSuite() {
        s_pki = new ChainPki();
        tessaro::testhelp::runCommand("mkdir -p '" + s_pki->file("www") + "'");
        tessaro::testhelp::writeAll(s_pki->file("www/hello.txt"), "hello through the chain\n");
    }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_pki->made) << s_pki->makeLog();
        // The plug-ins read the store root from the environment.
        ::setenv("TS_CERTSTORE_ROOT", s_pki->store().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TS_CERTSTORE_ROOT"); }

    static inline ChainPki* s_pki = nullptr;
};

// openssl s_server serving files, with the chain's certificates.
class ChainWebServer {
public:
    ChainWebServer(const ChainPki& pki, const Chain& c, const std::vector<std::string>& flags) {
        port = tessaro::testpeer::freeLoopbackPort();
        std::string cmd = "cd '" + pki.file("www") +
                          "' && exec /usr/bin/openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                          std::to_string(port) + " -cert '" +
                          pki.file(std::string(c.leaf) + ".pem") + "' -key '" +
                          pki.file(std::string(c.leaf) + ".key") + "'";
        if (*c.intermediates)
            cmd += " -cert_chain '" + pki.file(std::string(c.intermediates) + ".pem") + "'";
        for (const std::string& f : flags)
            cmd += " '" + f + "'";
        m_child = std::make_unique<tessaro::testpeer::ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c", cmd});
        ready = tessaro::testpeer::waitForPort(port);
    }
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<tessaro::testpeer::ChildProcess> m_child;
};

TEST_F(TlsChains, TsHttpAcceptsOnlyAProperChain) {
    loadPlugins({"TsHttp"});
    for (const Chain& c : kChains) {
        SCOPED_TRACE(c.name);
        // OpenSSL will not even load an MD5 or SHA-1 signed certificate, or a
        // 1024-bit key, at its default security level: to see our refusal
        // of those, the server's level is lowered for them alone.
        const bool weak =
            c.refusal != nullptr && (std::string(c.refusal).find("MD5") != std::string::npos ||
                                     std::string(c.refusal).find("2048 bits") != std::string::npos);
        ChainWebServer server(*s_pki, c,
                              weak ? std::vector<std::string>{"-cipher", "DEFAULT:@SECLEVEL=0"}
                                   : std::vector<std::string>{});
        ASSERT_TRUE(server.ready);
        MoaValue http = host.newObject("TsHttp");
        const std::string url = "https://localhost:" + std::to_string(server.port) + "/hello.txt";
        const std::string page = text(call(http, "QuickGetStr", {str(url.c_str())}));
        const std::string errors = text(get(http, "LastErrorText"));
        if (c.refusal == nullptr) {
            EXPECT_EQ(page, "hello through the chain\n") << errors;
        } else {
            EXPECT_NE(page, "hello through the chain\n");
            EXPECT_NE(errors.find(std::string("Certificate refused: ")), std::string::npos)
                << errors;
            EXPECT_NE(errors.find(c.refusal), std::string::npos) << errors;
            // Which certificate of the chain.
            EXPECT_NE(errors.find("refusedCertificate"), std::string::npos) << errors;
        }
        host.values().release(http);
    }
    expectAllReleased();
}

// The good chains once more with TLS 1.3 switched off on the server.
TEST_F(TlsChains, TsHttpWithTls13SwitchedOff) {
    loadPlugins({"TsHttp"});
    for (const Chain& c : kChains) {
        if (c.refusal != nullptr) continue;
        SCOPED_TRACE(c.name);
        ChainWebServer server(*s_pki, c, {"-no_tls1_3"});
        ASSERT_TRUE(server.ready);
        MoaValue http = host.newObject("TsHttp");
        const std::string url = "https://localhost:" + std::to_string(server.port) + "/hello.txt";
        EXPECT_EQ(text(call(http, "QuickGetStr", {str(url.c_str())})), "hello through the chain\n")
            << text(get(http, "LastErrorText"));
        host.values().release(http);
    }
    expectAllReleased();
}

// A server that speaks only TLS 1.3 ends our TLS 1.2 hello with an alert;
// the plain log names it.
TEST_F(TlsChains, TheServersAlertIsNamedInThePlainLog) {
    loadPlugins({"TsHttp"});
    ChainWebServer server(*s_pki, kChains[0], {"-tls1_3"});
    ASSERT_TRUE(server.ready);
    MoaValue http = host.newObject("TsHttp");
    const std::string url = "https://localhost:" + std::to_string(server.port) + "/hello.txt";
    text(call(http, "QuickGetStr", {str(url.c_str())}));
    const std::string errors = text(get(http, "LastErrorText"));
    EXPECT_NE(errors.find("fatal alert \"protocol version\""), std::string::npos) << errors;
    host.values().release(http);
    expectAllReleased();
}

TEST_F(TlsChains, TsMailManSendsItsPasswordOnlyThroughAProperChain) {
    loadPlugins({"TsMailMan"});
    const Chain* ecdsa = nullptr;
    for (const Chain& c : kChains)
        if (std::string(c.leaf) == "ecleaf") ecdsa = &c;
    ASSERT_NE(ecdsa, nullptr);
    for (const Chain& c : {kChains[0], kChains[1], *ecdsa}) {
        SCOPED_TRACE(c.name);
        // The server presents the leaf followed by its intermediates.
        const std::string bundle = s_pki->file(std::string(c.leaf) + "-chain.pem");
        tessaro::testhelp::writeAll(
            bundle,
            tessaro::testhelp::readAll(s_pki->file(std::string(c.leaf) + ".pem")) +
                tessaro::testhelp::readAll(s_pki->file(std::string(c.intermediates) + ".pem")));
        tessaro::testpeer::SmtpPeer peer({"--tls", "implicit", "--cert", bundle, "--key",
                                          s_pki->file(std::string(c.leaf) + ".key"), "--mechs",
                                          "LOGIN,PLAIN", "--user", "u", "--password", "secret"});
        ASSERT_GT(peer.port, 0);
        MoaValue mm = host.newObject("TsMailMan");
        EXPECT_EQ(set(mm, "SmtpHost", str("localhost")), kMoaOk);
        EXPECT_EQ(set(mm, "SmtpPort", num(peer.port)), kMoaOk);
        EXPECT_EQ(set(mm, "SmtpSsl", num(1)), kMoaOk);
        EXPECT_EQ(set(mm, "SmtpUsername", str("u")), kMoaOk);
        EXPECT_EQ(set(mm, "SmtpPassword", str("secret")), kMoaOk);
        const std::string opened = show(call(mm, "OpenSmtpConnection", {}));
        // The object's log as a script saves it.
        const std::string logFile = s_pki->file("mailman-log.xml");
        EXPECT_EQ(show(call(mm, "SaveLastError", {str(logFile.c_str())})), "1");
        const std::string errors = tessaro::testhelp::readAll(logFile);
        if (c.refusal == nullptr) {
            EXPECT_EQ(opened, "1") << errors;
            EXPECT_NE(peer.transcript().find("AUTH"), std::string::npos) << peer.transcript();
        } else {
            EXPECT_EQ(opened, "0");
            EXPECT_NE(errors.find(c.refusal), std::string::npos) << errors;
            EXPECT_EQ(peer.transcript().find("AUTH"), std::string::npos) << peer.transcript();
        }
        MoaValue closed = call(mm, "CloseSmtpConnection", {});
        host.values().release(closed);
        host.values().release(mm);
    }
    expectAllReleased();
}

// A script sends through aiosmtpd with STARTTLS and reads the message back
// from dovecot over POP3 with TLS from the first byte; both servers use the
// good chain and their TLS defaults.
TEST_F(TlsChains, TsMailManStartTlsToAiosmtpdAndPop3OverTlsToDovecot) {
    const Chain& c = kChains[0];
    const std::string bundle = s_pki->file("mail-chain.pem");
    tessaro::testhelp::writeAll(
        bundle, tessaro::testhelp::readAll(s_pki->file(std::string(c.leaf) + ".pem")) +
                    tessaro::testhelp::readAll(s_pki->file(std::string(c.intermediates) + ".pem")));
    const std::string key = s_pki->file(std::string(c.leaf) + ".key");
    // dovecot's login processes read the files as their own user.
    tessaro::testhelp::runCommand("chmod -R a+rX '" + s_pki->dir() + "'");
    tessaro::testpeer::DovecotServer pop("rita", "pop-secret", bundle, key);
    if (!pop.why.empty()) GTEST_SKIP() << pop.why;
    ASSERT_TRUE(pop.start());
    tessaro::testpeer::SmtpPeer smtp(
        {"--tls", "starttls", "--cert", bundle, "--key", key, "--maildir", pop.maildir});
    ASSERT_GT(smtp.port, 0);
    const std::string script = "mm = new TsMailMan\n"
                               "mm.SmtpHost = \"localhost\"\n"
                               "mm.SmtpPort = " +
                               std::to_string(smtp.port) +
                               "\n"
                               "mm.StartTLS = 1\n"
                               "e = new TsEmail\n"
                               "e.From = \"Alice <alice@example.test>\"\n"
                               "e.AddTo(\"Rita\", \"rita@example.test\")\n"
                               "e.Subject = \"Across TLS 1.2\"\n"
                               "e.Body = \"Sent with STARTTLS, read over POP3S.\"\n"
                               "print \"sent:\", mm.SendEmail(e)\n"
                               "print \"closed:\", mm.CloseSmtpConnection()\n"
                               "mm.MailHost = \"localhost\"\n"
                               "mm.MailPort = " +
                               std::to_string(pop.sslPort) +
                               "\n"
                               "mm.PopSsl = 1\n"
                               "mm.PopUsername = \"rita\"\n"
                               "mm.PopPassword = \"pop-secret\"\n"
                               "print \"count:\", mm.CheckMail()\n"
                               "mm.MaxCount = 1\n"
                               "copied = mm.CopyMail()\n"
                               "print \"subject:\", copied.Email[0].Subject\n"
                               "print \"ended:\", mm.Pop3EndSession()\n";
    const std::string path = s_pki->file("mail-tls.tss");
    tessaro::testhelp::writeAll(path, script);
    const std::string run =
        tessaro::testhelp::runCommand(std::string(TS_TSHOST) + " " + path + " 2>&1; echo rc=$?");
    for (const char* line : {"sent: 1\n", "closed: 1\n", "count: 1\n", "subject: Across TLS 1.2\n",
                             "ended: 1\n", "rc=0"})
        EXPECT_NE(run.find(line), std::string::npos) << line << "\n" << run;
    // The message and the login crossed TLS: aiosmtpd saw STARTTLS first.
    const std::string t = smtp.transcript();
    EXPECT_NE(t.find("STARTTLS"), std::string::npos) << t;
    EXPECT_NE(smtp.record(1).find("\"tls\": true"), std::string::npos) << smtp.record(1);
}

} // namespace tlschains_test
