// The mail manager's SOCKS and HTTP-proxy settings and its client
// certificates reach both its SMTP and its POP3 connections: sending and
// reading through microsocks (SOCKS5 with a login) and tinyproxy (CONNECT
// with Basic), each proxy's own login check telling that the traffic went
// through it; and servers that ask for a client certificate (aiosmtpd over
// TLS, dovecot over TLS and after STLS), which record or demand ours.
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsMailMan.h"
#include "pki/SystemCerts.h"
#include "tests/net/tls/PkiSuite.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/DovecotServer.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/WaitUntil.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

const char kConnUser[] = "rita";
const char kConnPassword[] = "pop-s3cret";

struct ConnText {
    explicit ConnText(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

std::string connLog(ClsMailMan& m) {
    StringBuffer sb;
    m.log().getText(sb);
    return sb.getString();
}

std::unique_ptr<ClsEmail> connEmail(const std::string& subject) {
    auto e = std::make_unique<ClsEmail>();
    e->put_Subject(ConnText(subject));
    e->put_From(ConnText("sender@example.test"));
    EXPECT_TRUE(e->AddTo(ConnText("Rita"), ConnText("rita@example.test")));
    e->put_Body(ConnText("sent over a proxy\r\n"));
    return e;
}

void connPoint(ClsMailMan& m, int smtpPort, int popPort) {
    m.put_SmtpHost(ConnText("127.0.0.1"));
    m.put_SmtpPort(smtpPort);
    m.put_MailHost(ConnText("127.0.0.1"));
    m.put_MailPort(popPort);
    m.put_PopUsername(ConnText(kConnUser));
    m.put_PopPassword(ConnText(kConnPassword));
    m.put_ConnectTimeout(10);
    m.put_ReadTimeout(20);
    m.setHelloName("client.test.invalid");
    // Ports other than the usual ones are the test servers' own.
    m.setAutoFixPorts(false);
}

} // namespace

// Each proxy kind with a login: the right login sends and reads through it,
// a wrong one is refused by the proxy, and with no proxy running there is no
// connection at all.
TEST(MailManProxies, SendAndReadThroughSocks5AndHttpConnect) {
    DovecotServer pop(kConnUser, kConnPassword);
    if (!pop.why.empty()) GTEST_SKIP() << pop.why;
    ASSERT_TRUE(pop.start());
    SmtpPeer smtp({"--maildir", pop.maildir});
    ASSERT_GT(smtp.port, 0);
    MicroSocks socks("proxyuser", "Socks-Pass1");
    ASSERT_TRUE(socks.ready);
    Tinyproxy toSmtp(smtp.port, "proxyuser", "Http-Pass1");
    Tinyproxy toPop(pop.port, "proxyuser", "Http-Pass1");
    ASSERT_TRUE(toSmtp.ready && toPop.ready);

    struct Case {
        const char* name;
        int kind; // 5 SOCKS5, 1 HTTP proxy
        const char* password;
        bool works;
    } cases[] = {
        {"SOCKS5", 5, "Socks-Pass1", true},
        {"SOCKS5, wrong password", 5, "nope", false},
        {"HTTP CONNECT", 1, "Http-Pass1", true},
        {"HTTP CONNECT, wrong password", 1, "nope", false},
    };
    int delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two objects: the SMTP and the POP3 side need different CONNECT
        // targets from tinyproxy (it lets each through to one port).
        ClsMailMan sender, reader;
        connPoint(sender, smtp.port, pop.port);
        connPoint(reader, smtp.port, pop.port);
        for (ClsMailMan* m : {&sender, &reader}) {
            if (c.kind == 5) {
                m->setSocksVersion(5);
                m->socksHostname().setFromUtf8("127.0.0.1");
                m->setSocksPort(socks.port);
                m->socksUsername().setFromUtf8("proxyuser");
                m->socksPassword().setFromUtf8(c.password);
            } else {
                m->proxyHostname().setFromUtf8("127.0.0.1");
                m->setHttpProxyPort(m == &sender ? toSmtp.port : toPop.port);
                m->proxyAuthMethod().setFromUtf8("Basic");
                m->proxyUsername().setFromUtf8("proxyuser");
                m->proxyPassword().setFromUtf8(c.password);
            }
        }
        std::unique_ptr<ClsEmail> email = connEmail(std::string("through ") + c.name);
        EXPECT_EQ(sender.SendEmail(email.get(), nullptr), c.works) << connLog(sender);
        if (c.works) ++delivered;
        const int count = reader.CheckMail(nullptr);
        if (c.works) {
            EXPECT_EQ(count, delivered) << connLog(reader);
        } else {
            EXPECT_EQ(count, -1);
        }
        const std::string text = connLog(sender);
        EXPECT_EQ(text.find(c.password), std::string::npos) << "a proxy password was logged";
        EXPECT_NE(text.find(c.kind == 5 ? "SOCKS5" : "HttpProxyConnect"), std::string::npos)
            << text;
    }
    EXPECT_NE(smtp.message(1).find("through SOCKS5"), std::string::npos);
    EXPECT_NE(smtp.message(2).find("through HTTP CONNECT"), std::string::npos);
}

namespace {

// The client certificate of the test PKI in dir, as the mail manager holds
// it.
void offerClientCertFrom(const std::string& dir, ClsMailMan& m) {
    auto* x = new XCert();
    x->m_certDer.loadFile((dir + "/client.der").c_str(), nullptr);
    x->m_privateKeyDer.loadFile((dir + "/client.key.der").c_str(), nullptr);
    EXPECT_TRUE(m.addClientCert(x));
}

} // namespace

class MailManClientCerts : public tls_test::PkiSuite {
protected:
    static void offerClientCert(ClsMailMan& m) { offerClientCertFrom(pki->dir, m); }
};

// aiosmtpd over implicit TLS refuses a client without a certificate from
// its CA; with ours it takes the message and names our certificate.
TEST_F(MailManClientCerts, SmtpServerAskingForACertificate) {
    ASSERT_TRUE(ok);
    SmtpPeer smtp({"--tls", "implicit", "--cert", pki->dir + "/server.pem", "--key",
                   pki->dir + "/server.key", "--client-ca", pki->dir + "/ca.pem"});
    ASSERT_GT(smtp.port, 0);
    {
        ClsMailMan m;
        connPoint(m, smtp.port, 1);
        m.put_SmtpHost(ConnText("localhost"));
        m.put_SmtpSsl(true);
        std::unique_ptr<ClsEmail> email = connEmail("no certificate");
        EXPECT_FALSE(m.SendEmail(email.get(), nullptr));
    }
    ClsMailMan m;
    connPoint(m, smtp.port, 1);
    m.put_SmtpHost(ConnText("localhost"));
    m.put_SmtpSsl(true);
    offerClientCert(m);
    std::unique_ptr<ClsEmail> email = connEmail("with our certificate");
    ASSERT_TRUE(m.SendEmail(email.get(), nullptr)) << connLog(m);
    const std::string record = smtp.record(1);
    EXPECT_NE(record.find("\"client_cn\": \"TessaroClient\""), std::string::npos) << record;
    EXPECT_NE(smtp.message(1).find("with our certificate"), std::string::npos);
}

// dovecot lets a TLS login in only with a certificate from its CA: over
// TLS from the first byte and after STLS alike.
TEST_F(MailManClientCerts, Pop3ServerRequiringACertificate) {
    ASSERT_TRUE(ok);
    DovecotServer pop(kConnUser, kConnPassword, pki->dir + "/server.pem", pki->dir + "/server.key",
                      pki->dir + "/ca.pem");
    if (!pop.why.empty()) GTEST_SKIP() << pop.why;
    pop.addMessage("1.test", "From: a@example.test\r\nSubject: one\r\n\r\nbody\r\n");
    ASSERT_TRUE(pop.start());
    for (bool stls : {false, true}) {
        SCOPED_TRACE(stls ? "STLS" : "TLS from the first byte");
        for (bool withCert : {false, true}) {
            SCOPED_TRACE(withCert ? "with certificate" : "without certificate");
            ClsMailMan m;
            connPoint(m, 1, stls ? pop.port : pop.sslPort);
            m.put_MailHost(ConnText("localhost"));
            m.put_PopSsl(!stls);
            m.setPop3Stls(stls);
            if (withCert) offerClientCert(m);
            EXPECT_EQ(m.CheckMail(nullptr), withCert ? 1 : -1) << connLog(m);
        }
    }
}

namespace {

class MailManTls : public tls_test::PkiSuite {
protected:
    static std::vector<std::string> serverOptions(const char* tls) {
        std::vector<std::string> o = {"--tls",  tls, "--mechs",    "PLAIN",
                                      "--user", "u", "--password", "p"};
        if (std::string(tls) != "none") {
            for (const std::string& s : {std::string("--cert"), pki->dir + "/server.pem",
                                         std::string("--key"), pki->dir + "/server.key"})
                o.push_back(s);
        }
        return o;
    }
    static void login(ClsMailMan& m, int port) {
        connPoint(m, port, 1);
        m.put_SmtpHost(ConnText("localhost"));
        m.put_SmtpUsername(ConnText("u"));
        m.put_SmtpPassword(ConnText("p"));
    }
    static size_t count(const std::string& text, const std::string& piece) {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++n;
        return n;
    }
};

} // namespace

// A connection kept from a plain send is not reused once the settings ask
// for TLS: the next message goes over a new TLS connection, or, where TLS
// cannot be had, not at all; never in clear.
TEST_F(MailManTls, TlsAskedAfterAPlainSendNeverReusesThePlainConnection) {
    ASSERT_TRUE(ok);
    struct Case {
        const char* what;
        const char* serverTls;
        bool startTls, implicitTls;
        bool sent;
    } cases[] = {
        {"StartTLS on, server offers STARTTLS", "starttls", true, false, true},
        {"StartTLS on, server without TLS", "none", true, false, false},
        {"SmtpSsl on, server speaking plain SMTP", "starttls", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpPeer smtp(serverOptions(c.serverTls));
        ASSERT_GT(smtp.port, 0);
        ClsMailMan m;
        login(m, smtp.port);
        std::unique_ptr<ClsEmail> first = connEmail("first, plain");
        ASSERT_TRUE(m.SendEmail(first.get(), nullptr)) << connLog(m);
        EXPECT_NE(smtp.record(1).find("\"tls\": false"), std::string::npos) << smtp.record(1);
        m.put_StartTLS(c.startTls);
        m.put_SmtpSsl(c.implicitTls);
        // A handshake with a plain server ends when the connect bound does.
        m.put_ConnectTimeout(3);
        std::unique_ptr<ClsEmail> second = connEmail("second, TLS asked");
        EXPECT_EQ(m.SendEmail(second.get(), nullptr), c.sent) << connLog(m);
        EXPECT_NE(connLog(m).find("The open SMTP connection is not secure"), std::string::npos)
            << connLog(m);
        const std::string t = smtp.transcript();
        EXPECT_EQ(t.find("RSET"), std::string::npos) << t;
        if (c.sent) {
            EXPECT_NE(smtp.record(2).find("\"tls\": true"), std::string::npos) << smtp.record(2);
            EXPECT_NE(t.find("QUIT\nSTARTTLS\nEHLO client.test.invalid\nAUTH PLAIN"),
                      std::string::npos)
                << t;
        } else {
            EXPECT_TRUE(smtp.record(2).empty()) << smtp.record(2);
            EXPECT_EQ(count(t, "AUTH"), 1u) << t;
            EXPECT_EQ(count(t, "MAIL"), 1u) << t;
        }
    }
}

// SmtpSsl with port 25 is corrected to STARTTLS, never to plain SMTP: the
// login and the message go over TLS. Port 25 needs root and a free port;
// without them the test is skipped.
TEST_F(MailManTls, SmtpSslOnPort25NeverSendsTheLoginInClear) {
    ASSERT_TRUE(ok);
    std::vector<std::string> options = serverOptions("starttls");
    options.insert(options.end(), {"--port", "25"});
    SmtpPeer smtp(options);
    if (smtp.port != 25) GTEST_SKIP() << "port 25 cannot be listened on here";
    ClsMailMan m;
    login(m, 25);
    m.setAutoFixPorts(true);
    m.put_SmtpSsl(true);
    std::unique_ptr<ClsEmail> email = connEmail("SmtpSsl on port 25");
    ASSERT_TRUE(m.SendEmail(email.get(), nullptr)) << connLog(m);
    EXPECT_TRUE(m.get_StartTLS());
    EXPECT_FALSE(m.get_SmtpSsl());
    EXPECT_NE(smtp.record(1).find("\"tls\": true"), std::string::npos) << smtp.record(1);
    const std::string t = smtp.transcript();
    ASSERT_NE(t.find("AUTH"), std::string::npos) << t;
    EXPECT_LT(t.find("STARTTLS"), t.find("AUTH")) << t;
}

// PopSsl with port 110 is corrected to STLS, never to plain POP3: the login
// goes over TLS. Port 110 needs root and a free port; without them the test
// is skipped (MailManPorts checks the corrected settings everywhere).
TEST_F(MailManTls, PopSslOnPort110NeverSendsTheLoginInClear) {
    ASSERT_TRUE(ok);
    if (testpeer::bindableLoopbackPort(110) != 110)
        GTEST_SKIP() << "port 110 cannot be listened on here";
    auto pop = std::make_unique<DovecotServer>(kConnUser, kConnPassword, pki->dir + "/server.pem",
                                               pki->dir + "/server.key", "", 110);
    if (!pop->why.empty()) GTEST_SKIP() << pop->why;
    pop->addMessage("1.test", "From: a@example.test\r\nSubject: one\r\n\r\nbody\r\n");
    ASSERT_TRUE(pop->start());
    ClsMailMan m;
    connPoint(m, 1, 110);
    m.put_MailHost(ConnText("localhost"));
    m.setAutoFixPorts(true);
    m.put_PopSsl(true);
    EXPECT_EQ(m.CheckMail(nullptr), 1) << connLog(m);
    EXPECT_TRUE(m.pop3Stls());
    EXPECT_FALSE(m.get_PopSsl());
    // dovecot names a login that came over TLS so.
    std::string log;
    EXPECT_TRUE(testhelp::waitUntil([&] {
        std::ifstream f(pop->dir + "/dovecot.log");
        log.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return log.find("Login: user=<") != std::string::npos;
    })) << log;
    const size_t login = log.find("Login: user=<");
    ASSERT_NE(login, std::string::npos);
    const std::string line = log.substr(login, log.find('\n', login) - login);
    EXPECT_NE(line.find(", TLS"), std::string::npos) << line;
}

// A kept SMTP connection serves only the settings it was made with: a
// change of the login method, the hello name, the local address, the client
// certificate or the proxy (its kind or its login) between two sends ends it
// (QUIT) and makes a new one, which the server counts; with nothing changed,
// or with TLS no longer asked of a TLS connection, it is reused.
TEST_F(MailManTls, AKeptConnectionServesOnlyTheSettingsItWasMadeWith) {
    ASSERT_TRUE(ok);
    MicroSocks socks("proxyuser", "Socks-Pass1");
    ASSERT_TRUE(socks.ready);
    auto viaSocks = [&](ClsMailMan& m, const char* password) {
        m.setSocksVersion(5);
        m.socksHostname().setFromUtf8("127.0.0.1");
        m.setSocksPort(socks.port);
        m.socksUsername().setFromUtf8("proxyuser");
        m.socksPassword().setFromUtf8(password);
    };
    using Change = std::function<void(ClsMailMan&, int, std::unique_ptr<Tinyproxy>&)>;
    struct Case {
        const char* what;
        bool tls; // a STARTTLS server that takes a client certificate
        std::function<void(ClsMailMan&)> first;
        Change change;
        int connections;
        bool sent;
        const char* shows; // in the transcript, the second record or the log
    } cases[] = {
        {"nothing changed", false, [](ClsMailMan&) {},
         [](ClsMailMan&, int, std::unique_ptr<Tinyproxy>&) {}, 1, true, "RSET"},
        {"login method", false, [](ClsMailMan& m) { m.setSmtpAuthMethod("LOGIN"); },
         [](ClsMailMan& m, int, std::unique_ptr<Tinyproxy>&) { m.setSmtpAuthMethod("PLAIN"); }, 2,
         true, "AUTH PLAIN"},
        {"hello name", false, [](ClsMailMan&) {},
         [](ClsMailMan& m, int, std::unique_ptr<Tinyproxy>&) {
             m.setHelloName("other.test.invalid");
         },
         2, true, "EHLO other.test.invalid"},
        {"local address", false, [](ClsMailMan& m) { m.setClientIpAddress("127.0.0.1"); },
         [](ClsMailMan& m, int, std::unique_ptr<Tinyproxy>&) { m.setClientIpAddress("127.0.0.2"); },
         2, true, "CONNECT 127.0.0.2"},
        {"client certificate", true, [](ClsMailMan&) {},
         [&](ClsMailMan& m, int, std::unique_ptr<Tinyproxy>&) { offerClientCertFrom(pki->dir, m); },
         2, true, "\"client_cn\": \"TessaroClient\""},
        {"SOCKS5 proxy", false, [](ClsMailMan&) {},
         [&](ClsMailMan& m, int, std::unique_ptr<Tinyproxy>&) { viaSocks(m, "Socks-Pass1"); }, 2,
         true, "SOCKS5"},
        // The proxy refuses the new login: no second connection reaches the
        // server, and nothing goes out on the first.
        {"SOCKS5 password", false, [&](ClsMailMan& m) { viaSocks(m, "Socks-Pass1"); },
         [&](ClsMailMan& m, int, std::unique_ptr<Tinyproxy>&) { viaSocks(m, "nope"); }, 1, false,
         "Need new SMTP connection"},
        {"HTTP proxy", false, [](ClsMailMan&) {},
         [](ClsMailMan& m, int port, std::unique_ptr<Tinyproxy>& proxy) {
             proxy = std::make_unique<Tinyproxy>(port);
             ASSERT_TRUE(proxy->ready);
             m.proxyHostname().setFromUtf8("127.0.0.1");
             m.setHttpProxyPort(proxy->port);
         },
         2, true, "HttpProxyConnect"},
        {"TLS no longer asked", true, [](ClsMailMan& m) { m.put_StartTLS(true); },
         [](ClsMailMan& m, int, std::unique_ptr<Tinyproxy>&) { m.put_StartTLS(false); }, 1, true,
         "\"tls\": true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = serverOptions(c.tls ? "starttls" : "none");
        options.insert(options.end(), {"--mechs", "LOGIN,PLAIN", "--note-connections"});
        if (c.tls)
            options.insert(options.end(),
                           {"--client-ca", pki->dir + "/ca.pem", "--client-cert-optional"});
        SmtpPeer smtp(options);
        ASSERT_GT(smtp.port, 0);
        ClsMailMan m;
        login(m, smtp.port);
        if (!c.tls) m.put_SmtpHost(ConnText("127.0.0.1"));
        m.put_StartTLS(c.tls);
        c.first(m);
        std::unique_ptr<ClsEmail> first = connEmail("first");
        ASSERT_TRUE(m.SendEmail(first.get(), nullptr)) << connLog(m);
        std::unique_ptr<Tinyproxy> proxy;
        c.change(m, smtp.port, proxy);
        std::unique_ptr<ClsEmail> second = connEmail("second");
        EXPECT_EQ(m.SendEmail(second.get(), nullptr), c.sent) << connLog(m);
        const std::string t = smtp.transcript();
        EXPECT_EQ(count(t, "CONNECT "), static_cast<size_t>(c.connections)) << t;
        if (c.connections == 2) {
            EXPECT_NE(t.find("QUIT\nCONNECT "), std::string::npos) << t;
        }
        const std::string seen = t + smtp.record(2) + connLog(m);
        EXPECT_NE(seen.find(c.shows), std::string::npos) << seen;
        EXPECT_EQ(count(t, "MAIL"), c.sent ? 2u : 1u) << t;
    }
}

// The POP3 session likewise: a new password, a proxy, or STLS asked of a
// plain session, ends it and logs in anew (the scripted server numbers its
// sessions); with nothing changed the session stands.
TEST(MailManPop3Sessions, ASessionServesOnlyTheSettingsItWasMadeWith) {
    MicroSocks socks("proxyuser", "Socks-Pass1");
    ASSERT_TRUE(socks.ready);
    struct Case {
        const char* what;
        std::function<void(ClsMailMan&)> change;
        int sessions;
        int count; // the second CheckMail
        const char* shows;
    } cases[] = {
        {"nothing changed", [](ClsMailMan&) {}, 1, 2, "GOT 1 STAT"},
        {"password", [](ClsMailMan& m) { m.put_PopPassword(ConnText("other-s3cret")); }, 2, 2,
         "GOT 2 PASS other-s3cret"},
        {"SOCKS5 proxy",
         [&](ClsMailMan& m) {
             m.setSocksVersion(5);
             m.socksHostname().setFromUtf8("127.0.0.1");
             m.setSocksPort(socks.port);
             m.socksUsername().setFromUtf8("proxyuser");
             m.socksPassword().setFromUtf8("Socks-Pass1");
         },
         2, 2, "SOCKS5"},
        // The scripted server cannot speak TLS: the new session fails
        // rather than the plain one being used.
        {"STLS asked", [](ClsMailMan& m) { m.setPop3Stls(true); }, 2, -1, "GOT 2 STLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess server({"/usr/bin/python3",
                             std::string(TS_SOURCE_DIR) + "/tests/peers/pop3_changing_mailbox.py",
                             "--count", "2"});
        const int port = std::atoi(server.readLine().c_str());
        ASSERT_GT(port, 0);
        ClsMailMan m;
        connPoint(m, 1, port);
        m.put_ReadTimeout(5);
        ASSERT_EQ(m.CheckMail(nullptr), 2) << connLog(m);
        c.change(m);
        EXPECT_EQ(m.CheckMail(nullptr), c.count) << connLog(m);
        const std::string log = connLog(m);
        m.Pop3EndSession(nullptr);
        server.stop();
        std::string got;
        for (std::string line; server.nextLine(line);)
            got += line + "\n";
        EXPECT_EQ(got.find("GOT " + std::to_string(c.sessions + 1) + " "), std::string::npos)
            << got;
        EXPECT_NE(got.find("GOT " + std::to_string(c.sessions) + " "), std::string::npos) << got;
        EXPECT_NE((got + log).find(c.shows), std::string::npos) << got << log;
    }
}
