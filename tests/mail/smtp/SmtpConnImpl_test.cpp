// The SMTP client against a real SMTP server (aiosmtpd, run by
// tests/peers/smtp_server.py) on 127.0.0.1: greeting, EHLO/HELO, the login
// methods, STARTTLS and implicit TLS with an openssl-made certificate, the
// mail transaction with DSN, refused recipients, the retry reply and the
// captured message compared with what was rendered.

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "mail/email/Email2.h"
#include "mail/smtp/SmtpConnImpl.h"
#include "platform/certstore.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/tls/PkiSuite.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/OpensslServer.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/ScopedCodePages.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::nettest::RecordingLog;

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool contains(const std::string& s, const std::string& piece) {
    return s.find(piece) != std::string::npos;
}

struct Login {
    const char* user = "";
    const char* password = "";
    const char* forced = "";
};

bool connect(SmtpConnImpl& c, int port, RecordingLog& log, const Login& login = {}) {
    XString host, user, pass, dom, forced;
    host.setFromUtf8("127.0.0.1");
    user.setFromUtf8(login.user);
    pass.setFromUtf8(login.password);
    forced.setFromUtf8(login.forced);
    IoOutcome io;
    return c.smtpConnect(host, port, SmtpLogin{user, pass, dom, forced}, true, 5, nullptr, nullptr,
                         nullptr, IoContext{.log = log, .idleTimeoutMs = 5000}, io);
}

// A rendered message whose body has lines that begin with a dot.
std::string renderedMime() {
    LogNull log;
    std::unique_ptr<Email2> e(newEmail2());
    e->setHeaderField("Subject", "Dots and more");
    e->setFrom("Sender <sender@example.com>");
    e->addTo("Rita <rita@example.com>", log);
    const char* body = "Gr\xc3\xbc\xc3\x9f Gott\r\n.starts with a dot\r\nend\r\n";
    DataBuffer b;
    b.append(body, uint32_t(std::strlen(body)));
    e->setBody(b, false, log);
    StringBuffer mime;
    EXPECT_TRUE(e->AssembleMime(*e, mime, nullptr, "TSX-", nullptr, log, 0, false, false, false));
    return std::string(mime.getString(), mime.getSize());
}

struct Send {
    bool ok = false;
    int32_t accepted = 0, tried = 0;
    IoOutcome io;
    bool retry = false;
};

Send send(SmtpConnImpl& c, const std::vector<std::string>& to, const std::string& mime,
          RecordingLog& log, const char* sentLog = nullptr,
          const char* from = "sender@example.com") {
    ExtPtrArray rcpts;
    rcpts.setOwnsItems(true);
    for (const auto& r : to)
        rcpts.appendPtr(new StringBuffer(r.c_str()));
    StringBuffer sender(from);
    StringBuffer text(mime.c_str());
    Send s;
    s.ok =
        c.sendMime(sender, rcpts, text, log, nullptr, sentLog, s.accepted, s.tried, s.io, s.retry);
    return s;
}

} // namespace

TEST(SmtpClient, PlainSendDeliversTheRenderedTextExactly) {
    SmtpPeer peer({"--greeting-lines", "3"});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    c.setHelloName("client.test.invalid");
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port, log)) << log.text;
    // The greeting of three lines is taken whole.
    EXPECT_TRUE(log.has("InitialResponse: 220-mx.test.invalid first line\r\n220-mx.test.invalid "
                        "first line\r\n220 "))
        << log.text;
    EXPECT_TRUE(log.has("Skipping SMTP authentication")) << log.text;
    // Each command waits for its reply: no Nagle delay on the last piece.
    EXPECT_TRUE(log.has("Setting TCP_NODELAY")) << log.text;

    const std::string mime = renderedMime();
    Send s = send(c, {"rita@example.com"}, mime, log);
    ASSERT_TRUE(s.ok) << log.text;
    EXPECT_EQ(s.accepted, 1);
    EXPECT_EQ(s.tried, 1);
    EXPECT_EQ(c.lastReplyCode(), 250);
    // The server undid the dot-stuffing: what it holds is what was rendered.
    EXPECT_EQ(peer.message(1), mime);
    const std::string t = peer.transcript();
    EXPECT_TRUE(contains(t, "EHLO client.test.invalid\n")) << t;
    EXPECT_TRUE(contains(t, "MAIL FROM:<sender@example.com>\n")) << t;
    EXPECT_TRUE(contains(t, "RCPT TO:<rita@example.com>\n")) << t;
    EXPECT_FALSE(contains(t, "AUTH")) << t;

    // Lines that begin with a dot (the writer's encodings avoid them, a
    // text from elsewhere may not) arrive as they were.
    const std::string dots = "Subject: d\r\n\r\n.one\r\n..two\r\n.\r\nend\r\n";
    ASSERT_TRUE(send(c, {"rita@example.com"}, dots, log).ok) << log.text;
    EXPECT_EQ(peer.message(2), dots);
    EXPECT_TRUE(contains(c.sessionLog().getString(), "\r\n..one\r\n...two\r\n..\r\nend"));
}

// Every line end is CRLF before the dots are doubled: a bare CR or LF could
// otherwise make a line (or the end of the data) for a server that reads
// them as line ends, where the client saw none.
TEST(SmtpClient, DotStuffing) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a\r\n.b\r\n", "a\r\n..b\r\n"},
        {".first\r\nx\r\n", "..first\r\nx\r\n"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb"},
        {"no dots here.\r\n", "no dots here.\r\n"},
        {"lf only\n.x\n", "lf only\r\n..x\r\n"},
        {"", ""},
        {"cr\r.\r\nMAIL FROM:<x@y>\r\n", "cr\r\n..\r\nMAIL FROM:<x@y>\r\n"},
        {"lf\n.\nnext", "lf\r\n..\r\nnext"},
        {"a\r\r\nb\n\r.c", "a\r\n\r\nb\r\n\r\n..c"},
        {"ends in cr\r", "ends in cr\r\n"},
        {".", ".."},
    };
    for (const auto& k : cases) {
        StringBuffer out;
        SmtpConnImpl::dotStuff(StringBuffer(k.in), out);
        EXPECT_STREQ(out.getString(), k.out) << k.in;
    }
}

struct AuthCase {
    const char* name;
    const char* mechs;
    Login login;
    bool ok;
    const char* authLine; // what the server saw, "" for no AUTH
};

class SmtpAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(SmtpAuth, MethodChosenAndCredentialsNeverLogged) {
    const AuthCase& k = GetParam();
    SmtpPeer peer({"--mechs", k.mechs, "--user", "tim", "--password", "tanstaaftanstaaf"});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    RecordingLog log;
    bool ok = connect(c, peer.port, log, k.login);
    EXPECT_EQ(ok, k.ok) << log.text;
    const std::string t = peer.transcript();
    if (*k.authLine)
        EXPECT_TRUE(contains(t, std::string(k.authLine) + "\n") ||
                    contains(t, std::string(k.authLine) + " "))
            << t;
    else
        EXPECT_FALSE(contains(t, "AUTH")) << t;
    if (ok && *k.authLine) {
        Send s = send(c, {"rita@example.com"}, "Subject: x\r\n\r\nhi\r\n", log);
        EXPECT_TRUE(s.ok) << log.text;
    }
    // Neither the password nor any base64 form of it reaches a log.
    const std::string pw = k.login.password;
    if (!pw.empty()) {
        ContentCoding cc;
        std::vector<std::string> forms = {pw};
        StringBuffer b64;
        cc.encodeBase64(pw.data(), uint32_t(pw.size()), b64);
        b64.trimWhitespace();
        forms.push_back(b64.getString());
        std::string plain = std::string(k.login.user) + '\0' + k.login.user + '\0' + pw;
        StringBuffer p64;
        cc.encodeBase64(plain.data(), uint32_t(plain.size()), p64);
        p64.trimWhitespace();
        forms.push_back(p64.getString());
        for (const auto& f : forms) {
            EXPECT_FALSE(contains(log.text, f)) << f;
            EXPECT_FALSE(contains(c.sessionLog().getString(), f)) << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SmtpAuth,
    ::testing::Values(
        AuthCase{"LoginFirst", "PLAIN,LOGIN", {"tim", "tanstaaftanstaaf", ""}, true, "AUTH LOGIN"},
        AuthCase{"Plain", "PLAIN", {"tim", "tanstaaftanstaaf", ""}, true, "AUTH PLAIN"},
        AuthCase{"CramBeforePlain",
                 "CRAM-MD5,PLAIN",
                 {"tim", "tanstaaftanstaaf", ""},
                 true,
                 "AUTH CRAM-MD5"},
        AuthCase{
            "ForcedPlain", "LOGIN,PLAIN", {"tim", "tanstaaftanstaaf", "plain"}, true, "AUTH PLAIN"},
        AuthCase{"Ntlm", "NTLM", {"tim", "tanstaaftanstaaf", ""}, true, "AUTH NTLM"},
        AuthCase{"WrongPassword", "LOGIN", {"tim", "wrong-password", ""}, false, "AUTH LOGIN"},
        AuthCase{"WrongCram", "CRAM-MD5", {"tim", "wrong-password", ""}, false, "AUTH CRAM-MD5"},
        AuthCase{"WrongPlain", "PLAIN", {"tim", "wrong-password", ""}, false, "AUTH PLAIN"},
        AuthCase{"NoPasswordNoAuth", "LOGIN", {"tim", "", ""}, true, ""},
        // Without TLS a challenge method goes before the password in the clear.
        AuthCase{"CramBeforeLoginInTheClear",
                 "LOGIN,PLAIN,CRAM-MD5",
                 {"tim", "tanstaaftanstaaf", ""},
                 true,
                 "AUTH CRAM-MD5"},
        AuthCase{"NtlmBeforeLoginInTheClear",
                 "PLAIN,LOGIN,NTLM",
                 {"tim", "tanstaaftanstaaf", ""},
                 true,
                 "AUTH NTLM"},
        AuthCase{"WrongCramDoesNotFallBackToLogin",
                 "LOGIN,CRAM-MD5",
                 {"tim", "wrong-password", ""},
                 false,
                 "AUTH CRAM-MD5"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the ANSI code page is windows-1252 (a process under LANG=C) the
// SASL methods still send the login as UTF-8, as the server checks it
// (RFC 4616); NTLM, which takes the login in that code page, logs in with
// what the page holds and refuses, before any AUTH, what it cannot.
TEST(SmtpClient, NonAsciiLoginsUnderAWesternCodePage) {
    testhelp::ScopedCodePages western(1252);
    struct Case {
        const char* mechs;
        const char* user;
        const char* password;
        bool ok;
        const char* authLine; // "" when no AUTH may go out
    } cases[] = {
        {"LOGIN", "tim", "Smtp-P\xc3\xa4sswort-1", true, "AUTH LOGIN"},
        {"PLAIN", "j\xc3\xbcrgen", "Smtp-P\xc3\xa4sswort-\xe2\x82\xac-\xe6\x97\xa5", true,
         "AUTH PLAIN"},
        {"CRAM-MD5", "tim", "Smtp-P\xc3\xa4sswort-1", true, "AUTH CRAM-MD5"},
        {"NTLM", "tim", "Smtp-P\xc3\xa4sswort-1", true, "AUTH NTLM"},
        {"NTLM", "tim", "tanstaaf-\xe6\x97\xa5\xe6\x9c\xac", false, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.mechs) + " " + k.password);
        SmtpPeer peer({"--mechs", k.mechs, "--user", k.user, "--password", k.password});
        ASSERT_GT(peer.port, 0);
        SmtpConnImpl c;
        RecordingLog log;
        EXPECT_EQ(connect(c, peer.port, log, {k.user, k.password, ""}), k.ok) << log.text;
        const std::string t = peer.transcript();
        if (*k.authLine) {
            EXPECT_TRUE(contains(t, std::string(k.authLine))) << t;
        } else {
            EXPECT_FALSE(contains(t, "AUTH")) << t;
            EXPECT_TRUE(log.has("The login has a character the ANSI code page lacks.")) << log.text;
        }
        if (k.ok) {
            EXPECT_TRUE(send(c, {"rita@example.com"}, "Subject: x\r\n\r\nhi\r\n", log).ok);
        }
    }
}

TEST(SmtpClient, RefusedRecipientsAndAllOrNone) {
    SmtpPeer peer({"--refuse", "bad@example.com", "--refuse", "worse@example.com"});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port, log)) << log.text;

    // One refused of three: the other two get it.
    Send s = send(c, {"a@example.com", "bad@example.com", "b@example.com"},
                  "Subject: 1\r\n\r\nx\r\n", log);
    EXPECT_TRUE(s.ok) << log.text;
    EXPECT_EQ(s.accepted, 2);
    EXPECT_EQ(s.tried, 3);
    EXPECT_TRUE(log.has("bad_address: bad@example.com")) << log.text;
    EXPECT_TRUE(contains(peer.record(1), "\"rcpt_tos\": [\"a@example.com\", \"b@example.com\"]"))
        << peer.record(1);

    // All refused: no DATA, and the connection serves the next send.
    Send none = send(c, {"bad@example.com", "worse@example.com"}, "Subject: 2\r\n\r\nx\r\n", log);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.accepted, 0);
    EXPECT_TRUE(log.has("No valid recipients"));
    EXPECT_EQ(c.lastReplyCode(), 550);

    // All or none: one refusal stops the message before DATA.
    c.setAllOrNone(true);
    RecordingLog log2;
    ASSERT_TRUE(connect(c, peer.port, log2)) << log2.text; // reused, with RSET
    EXPECT_TRUE(log2.has("Using existing/open SMTP connection")) << log2.text;
    Send aon = send(c, {"a@example.com", "bad@example.com"}, "Subject: 3\r\n\r\nx\r\n", log2);
    EXPECT_FALSE(aon.ok);
    EXPECT_EQ(aon.accepted, 1);
    const std::string t = peer.transcript();
    size_t datas = 0;
    for (size_t at = t.find("DATA"); at != std::string::npos; at = t.find("DATA", at + 1))
        ++datas;
    EXPECT_EQ(datas, 1u) << t;
    EXPECT_TRUE(contains(t, "RSET")) << t;
    EXPECT_TRUE(c.isConnected(log2));
}

// A loaded text with bare CR and LF arrives with CRLF line ends and its dot
// lines intact: nothing in it ends the data early or starts a second
// message, and the server's copy is the text with its line ends repaired.
TEST(SmtpClient, BareLineEndsArriveAsCrlf) {
    SmtpPeer peer({});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port, log)) << log.text;
    const std::string text =
        "Subject: smuggle\r\n\r\nbare cr\r.\r\nMAIL FROM:<evil@example.com>\r\n"
        "RCPT TO:<victim@example.com>\r\nDATA\r\nbare lf\n.\nnext\n"
        ".dot\rlast";
    ASSERT_TRUE(send(c, {"rita@example.com"}, text, log).ok) << log.text;
    EXPECT_EQ(peer.message(1), "Subject: smuggle\r\n\r\nbare cr\r\n.\r\nMAIL "
                               "FROM:<evil@example.com>\r\nRCPT TO:<victim@example.com>\r\nDATA\r\n"
                               "bare lf\r\n.\r\nnext\r\n.dot\r\nlast\r\n");
    EXPECT_TRUE(peer.record(2).empty());
    EXPECT_FALSE(contains(peer.transcript(), "evil")) << peer.transcript();
}

// "251 User not local; will forward" accepts the recipient: with all or
// none set the message still goes to both.
TEST(SmtpClient, AForwardingRecipientIsAccepted) {
    SmtpPeer peer({"--forward", "moved@example.com"});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    c.setAllOrNone(true);
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port, log)) << log.text;
    Send s = send(c, {"a@example.com", "moved@example.com"}, "Subject: f\r\n\r\nx\r\n", log);
    EXPECT_TRUE(s.ok) << log.text;
    EXPECT_EQ(s.accepted, 2);
    EXPECT_TRUE(
        contains(peer.record(1), "\"rcpt_tos\": [\"a@example.com\", \"moved@example.com\"]"))
        << peer.record(1);
    EXPECT_FALSE(log.has("bad_address")) << log.text;
}

TEST(SmtpClient, DsnParametersOnlyWhenOfferedAndSet) {
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered);
        std::vector<std::string> opts;
        if (offered) opts.push_back("--dsn");
        SmtpPeer peer(opts);
        ASSERT_GT(peer.port, 0);
        SmtpConnImpl c;
        RecordingLog log;
        c.setDsn(" env-42 ", "SUCCESS,FAILURE", "HDRS");
        ASSERT_TRUE(connect(c, peer.port, log)) << log.text;
        EXPECT_EQ(c.dsnOffered(), offered);
        ASSERT_TRUE(send(c, {"a@example.com"}, "Subject: d\r\n\r\nx\r\n", log).ok) << log.text;
        // Only the notify value set: MAIL carries nothing.
        c.setDsn("", "NEVER", "");
        ASSERT_TRUE(send(c, {"b@example.com"}, "Subject: e\r\n\r\nx\r\n", log).ok) << log.text;
        const std::string t = peer.transcript();
        if (offered) {
            EXPECT_TRUE(contains(t, "MAIL FROM:<sender@example.com> RET=HDRS ENVID=env-42\n")) << t;
            EXPECT_TRUE(contains(t, "RCPT TO:<a@example.com> NOTIFY=SUCCESS,FAILURE\n")) << t;
            EXPECT_TRUE(contains(t, "MAIL FROM:<sender@example.com>\n")) << t;
            EXPECT_TRUE(contains(t, "RCPT TO:<b@example.com> NOTIFY=NEVER\n")) << t;
        } else {
            EXPECT_FALSE(contains(t, "RET=")) << t;
            EXPECT_FALSE(contains(t, "ENVID=")) << t;
            EXPECT_FALSE(contains(t, "NOTIFY=")) << t;
        }
    }
}

TEST(SmtpClient, LimitReplyClosesAndAsksForRetry) {
    SmtpPeer peer({"--limit", "1"});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port, log));
    ASSERT_TRUE(send(c, {"a@example.com"}, "Subject: 1\r\n\r\nx\r\n", log).ok) << log.text;
    Send s = send(c, {"a@example.com"}, "Subject: 2\r\n\r\nx\r\n", log);
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(s.retry);
    EXPECT_EQ(c.lastReplyCode(), 0); // forgotten with the connection
    EXPECT_FALSE(c.isConnected(log));
    // A new connection serves the retry.
    RecordingLog log2;
    ASSERT_TRUE(connect(c, peer.port, log2)) << log2.text;
    EXPECT_TRUE(log2.has("Need new SMTP connection")) << log2.text;
}

TEST(SmtpClient, OtherMailRefusalOnlyFails) {
    SmtpPeer peer({"--mechs", "LOGIN", "--user", "u", "--password", "p"});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    RecordingLog log;
    // Connected without a login: the server wants one, MAIL gets 530.
    ASSERT_TRUE(connect(c, peer.port, log));
    Send s = send(c, {"a@example.com"}, "Subject: 1\r\n\r\nx\r\n", log);
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.retry);
    EXPECT_EQ(c.lastReplyCode(), 530);
    EXPECT_TRUE(c.isConnected(log));
}

TEST(SmtpClient, FinalReplyDecidesSuccessAndTheSentLog) {
    const std::string sentLog =
        fs::temp_directory_path() / ("ts-sent-" + std::to_string(::getpid()));
    fs::remove(sentLog);
    const std::string mime = "Subject: s\r\n\r\n.dot\r\n";
    {
        SmtpPeer peer({"--final", "554 5.7.1 Message rejected as spam"});
        ASSERT_GT(peer.port, 0);
        SmtpConnImpl c;
        RecordingLog log;
        ASSERT_TRUE(connect(c, peer.port, log));
        Send s = send(c, {"a@example.com"}, mime, log, sentLog.c_str());
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(c.lastReplyCode(), 554);
        EXPECT_TRUE(log.has("error: 554 5.7.1 Message rejected as spam")) << log.text;
        EXPECT_FALSE(fs::exists(sentLog));
    }
    {
        SmtpPeer peer({});
        ASSERT_GT(peer.port, 0);
        SmtpConnImpl c;
        RecordingLog log;
        ASSERT_TRUE(connect(c, peer.port, log));
        ASSERT_TRUE(send(c, {"a@example.com"}, mime, log, sentLog.c_str()).ok);
        EXPECT_EQ(readFile(sentLog),
                  "--BEGIN SENT TESSARO EMAIL--\nSubject: s\r\n\r\n..dot\r\n\n--END "
                  "SENT TESSARO EMAIL--\n");
    }
    fs::remove(sentLog);
}

TEST(SmtpClient, LineBreaksInCommandValuesAreRefused) {
    SmtpPeer peer({"--dsn"});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port, log));
    struct {
        const char* what;
        std::vector<std::string> to;
        const char* from;
        const char* notify;
    } cases[] = {
        {"recipient", {"a@example.com>\r\nRCPT TO:<evil@example.com"}, "s@example.com", ""},
        {"recipient LF", {"a@example.com\nDATA"}, "s@example.com", ""},
        {"notify", {"a@example.com"}, "s@example.com", "SUCCESS\r\nRSET"},
    };
    // A recipient that is not one mailbox fails the send before MAIL: it
    // would otherwise be refused (or lost) while the others go out.
    for (const char* bad : {"c1@example.com, c2@example.com", "a@example.com;b@example.com",
                            "Tim <t@example.com>", "a b@example.com"}) {
        SCOPED_TRACE(bad);
        RecordingLog l;
        Send s = send(c, {"ok@example.com", bad}, "Subject: x\r\n\r\nx\r\n", l);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.tried, 0);
        EXPECT_TRUE(l.has("not one e-mail address")) << l.text;
    }
    EXPECT_FALSE(contains(peer.transcript(), "MAIL FROM")) << peer.transcript();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        c.setDsn("", k.notify, "");
        RecordingLog l;
        Send s = send(c, k.to, "Subject: x\r\n\r\nx\r\n", l, nullptr, k.from);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(l.has("refused")) << l.text;
    }
    const std::string t = peer.transcript();
    EXPECT_FALSE(contains(t, "evil")) << t;
    EXPECT_FALSE(contains(t, "DATA")) << t;

    // A hello name that would end the EHLO line is refused before connecting.
    SmtpConnImpl c2;
    c2.setHelloName("me\r\nMAIL FROM:<x@y>");
    RecordingLog l2;
    EXPECT_FALSE(connect(c2, peer.port, l2));
    EXPECT_TRUE(l2.has("refused")) << l2.text;
}

TEST(SmtpClient, HeloWhenEhloIsRefused) {
    SmtpPeer peer({"--no-ehlo"});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    c.setHelloName("old.client.invalid");
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port, log)) << log.text;
    EXPECT_TRUE(log.has("EHLO failed, sending HELO...")) << log.text;
    EXPECT_TRUE(log.has("CONNECTED to SMTP server")) << log.text;
    const std::string t = peer.transcript();
    EXPECT_TRUE(contains(t, "EHLO old.client.invalid\nHELO old.client.invalid\n")) << t;
    EXPECT_TRUE(send(c, {"a@example.com"}, "Subject: x\r\n\r\nx\r\n", log).ok) << log.text;
}

TEST(SmtpClient, ReuseSendsRsetAndChangedCredentialsReconnect) {
    SmtpPeer peer({"--mechs", "LOGIN", "--user", "u", "--password", "p"});
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port, log, {"u", "p", ""})) << log.text;
    ASSERT_TRUE(connect(c, peer.port, log, {"u", "p", ""})) << log.text;
    EXPECT_TRUE(log.has("Using existing/open SMTP connection to send email.")) << log.text;
    RecordingLog log2;
    EXPECT_FALSE(connect(c, peer.port, log2, {"u", "other", ""}));
    EXPECT_TRUE(log2.has("Need new SMTP connection")) << log2.text;
    const std::string t = peer.transcript();
    size_t ehlos = 0;
    for (size_t at = t.find("EHLO"); at != std::string::npos; at = t.find("EHLO", at + 1))
        ++ehlos;
    EXPECT_EQ(ehlos, 2u) << t;
    EXPECT_TRUE(contains(t, "RSET")) << t;
}

class SmtpTls : public tls_test::PkiSuite {
protected:
    std::vector<std::string> tlsOptions(const char* mode) {
        return {"--tls",      mode,
                "--cert",     pki->dir + "/server.pem",
                "--key",      pki->dir + "/server.key",
                "--mechs",    "CRAM-MD5,LOGIN,PLAIN",
                "--user",     "u",
                "--password", "p"};
    }
};

// Over TLS the password is protected, and LOGIN keeps its place before
// CRAM-MD5 (the peer offers both).
TEST_F(SmtpTls, StartTlsThenEhloAndLogin) {
    ASSERT_TRUE(ok);
    for (bool needsEhlo : {false, true}) {
        SCOPED_TRACE(needsEhlo);
        auto opts = tlsOptions("starttls");
        if (needsEhlo) opts.push_back("--starttls-needs-ehlo");
        SmtpPeer peer(opts);
        ASSERT_GT(peer.port, 0);
        SmtpConnImpl c;
        c.setStartTls(true);
        c.setHelloName("tls.client.invalid");
        RecordingLog log;
        ASSERT_TRUE(connect(c, peer.port, log, {"u", "p", ""})) << log.text;
        EXPECT_TRUE(log.has("TLS connection established.")) << log.text;
        EXPECT_TRUE(c.connectedWithTls());
        // No command, no handshake flight waits for a delayed acknowledgement.
        EXPECT_TRUE(c.socket().activeSocket().tcpNoDelay());
        const std::string mime = renderedMime();
        ASSERT_TRUE(send(c, {"a@example.com"}, mime, log).ok) << log.text;
        EXPECT_EQ(peer.message(1), mime);
        EXPECT_TRUE(contains(peer.record(1), "\"tls\": true")) << peer.record(1);
        const std::string t = peer.transcript();
        if (needsEhlo)
            EXPECT_TRUE(contains(t, "STARTTLS\nEHLO tls.client.invalid\nSTARTTLS\nEHLO "
                                    "tls.client.invalid\nAUTH LOGIN\n"))
                << t;
        else
            EXPECT_TRUE(contains(t, "STARTTLS\nEHLO tls.client.invalid\nAUTH LOGIN\n")) << t;
    }
}

TEST_F(SmtpTls, ImplicitTls) {
    ASSERT_TRUE(ok);
    SmtpPeer peer(tlsOptions("implicit"));
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    c.setImplicitTls(true);
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port, log, {"u", "p", "PLAIN"})) << log.text;
    EXPECT_TRUE(log.has("ConnectionType: SSL/TLS")) << log.text;
    EXPECT_TRUE(c.socket().activeSocket().tcpNoDelay());
    const std::string mime = renderedMime();
    ASSERT_TRUE(send(c, {"a@example.com"}, mime, log).ok) << log.text;
    EXPECT_EQ(peer.message(1), mime);
    EXPECT_TRUE(contains(peer.transcript(), "AUTH PLAIN")) << peer.transcript();
    EXPECT_TRUE(contains(c.sessionLog().getString(), "AUTH PLAIN ****"));
}

TEST_F(SmtpTls, UntrustedServerCertificateFailsTheConnect) {
    ASSERT_TRUE(ok);
    auto opts = tlsOptions("implicit");
    opts[3] = pki->dir + "/unknown.pem";
    SmtpPeer peer(opts);
    ASSERT_GT(peer.port, 0);
    SmtpConnImpl c;
    c.setImplicitTls(true);
    RecordingLog log;
    EXPECT_FALSE(connect(c, peer.port, log, {"u", "p", ""}));
    EXPECT_TRUE(log.has("Failed to connect to SMTP server.")) << log.text;
}

// Replies are bounded: a line of 1 MiB, or a reply of many long lines, ends
// the connect with a clear log line instead of growing without end, and the
// session log keeps a bounded part of what came.
TEST(SmtpClient, OversizedRepliesFailAndTheSessionLogStaysBounded) {
    struct Case {
        const char* what;
        size_t lineLength;
        int lines;
        const char* logged;
    } cases[] = {
        {"one line of 1 MiB", 1u << 20, 1, "Too much data received before the expected terminator"},
        {"sixty lines of 60 KiB", 60u << 10, 60, "SMTP reply too long."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        LoopbackPeer peer([&](int fd) {
            sendText(fd, "220 scripted\r\n");
            if (recvUntil(fd, "\r\n").rfind("EHLO", 0) != 0) return;
            const std::string line = "250-" + std::string(k.lineLength, 'x') + "\r\n";
            for (int i = 0; i < k.lines; ++i)
                if (!sendText(fd, line)) return;
            sendText(fd, "250 ok\r\n");
            recvUntil(fd, "\r\n");
        });
        SmtpConnImpl c;
        RecordingLog log;
        EXPECT_FALSE(connect(c, peer.port(), log));
        EXPECT_TRUE(log.has(k.logged)) << log.text.substr(0, 2000);
        EXPECT_LE(c.sessionLog().getSize(),
                  SmtpConnImpl::kMaxSessionLog + 2 * SmtpConnImpl::kSessionLogPiece);
    }
}

// The session log of a long-kept connection keeps its newest lines.
TEST(SmtpClient, SessionLogKeepsItsNewestPart) {
    StringBuffer t;
    for (int i = 0; i < 200000; ++i) {
        const std::string line = "250 line " + std::to_string(i) + "\r\n";
        LineReplyReader::appendBounded(t, line.data(), int32_t(line.size()), 2500, 4096);
    }
    const std::string kept = t.getString();
    EXPECT_LE(kept.size(), 4096u + 64);
    EXPECT_EQ(kept.rfind("...(earlier lines dropped)\n", 0), 0u);
    EXPECT_NE(kept.find("250 line 199999\r\n"), std::string::npos);
    EXPECT_EQ(kept.find("250 line 0\r\n"), std::string::npos);
}

namespace {

// One connection of a scripted SMTP server: a greeting, then 250 for every
// command, 354 for DATA and 221 for QUIT. Each line goes to onLine first;
// once a message has come, afterMessage gives the reply to send (empty:
// the connection ends there).
void scriptedSmtpConnection(int fd, const std::function<void(const std::string&)>& onLine,
                            const std::function<std::string()>& afterMessage) {
    sendText(fd, "220 scripted\r\n");
    for (;;) {
        std::string line = recvUntil(fd, "\r\n");
        if (line.empty()) return;
        onLine(line);
        if (line.rfind("DATA", 0) == 0) {
            sendText(fd, "354 go\r\n");
            recvUntil(fd, "\r\n.\r\n");
            const std::string reply = afterMessage();
            if (reply.empty()) return;
            sendText(fd, reply);
        } else if (line.rfind("QUIT", 0) == 0) {
            sendText(fd, "221 bye\r\n");
            return;
        } else {
            sendText(fd, "250 ok\r\n");
        }
    }
}

} // namespace

// A scripted server keeps each command line whole: a recipient of 3000
// characters goes out in one RCPT line, uncut.
TEST(SmtpClient, LongCommandsAreNotCut) {
    std::string rcptLine;
    LoopbackPeer peer([&](int fd) {
        scriptedSmtpConnection(
            fd,
            [&](const std::string& line) {
                if (line.rfind("RCPT", 0) == 0) rcptLine = line;
            },
            [] { return std::string("250 taken\r\n"); });
    });
    const std::string longAddr = std::string(3000, 'x') + "@example.com";
    {
        SmtpConnImpl c;
        RecordingLog log;
        ASSERT_TRUE(connect(c, peer.port(), log)) << log.text;
        ASSERT_TRUE(send(c, {longAddr}, "Subject: l\r\n\r\nx\r\n", log).ok) << log.text;
        // The session log keeps a piece of it and says it was cut there.
        EXPECT_TRUE(contains(c.sessionLog().getString(), "\n...\n"));
    }
    EXPECT_EQ(rcptLine, "RCPT TO:<" + longAddr + ">\r\n");
}

// The server's answer to the end of the message comes after ReadTimeout: the
// send fails after one time-out and the connection goes at once, with
// nothing more sent on it; the next send, on a new connection, is answered
// by its own reply, never by the late one.
TEST(SmtpClient, AFinalReplyAfterTheTimeOutEndsTheConnection) {
    constexpr int kTimeoutMs = 2000;
    std::atomic<int> connections{0};
    std::atomic<int> messages{0};
    std::string afterLate; // what the first connection got after its message
    LoopbackPeer peer([&](int fd) {
        const int connection = ++connections;
        scriptedSmtpConnection(
            fd, [](const std::string&) {},
            [&] {
                ++messages;
                if (connection != 1) return std::string("250 taken\r\n");
                // The answer waits for a client that stays; one that closed
                // (or spoke) ends the wait.
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, kTimeoutMs + 2000) == 0) sendText(fd, "250 late\r\n");
                afterLate = recvUpTo(fd, 4096);
                return std::string();
            });
    });
    SmtpConnImpl c;
    RecordingLog log;
    ASSERT_TRUE(connect(c, peer.port(), log)) << log.text;
    c.setReadTimeoutMs(kTimeoutMs);
    const auto start = std::chrono::steady_clock::now();
    Send s = send(c, {"a@example.com"}, "Subject: 1\r\n\r\nx\r\n", log);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_FALSE(s.ok);
    EXPECT_FALSE(s.retry);
    EXPECT_TRUE(log.has("ReadTimeout")) << log.text;
    EXPECT_FALSE(c.isConnected(log));
    // One time-out, not two (a generous margin for a busy machine).
    EXPECT_LT(ms, 1.8 * kTimeoutMs) << log.text;

    RecordingLog log2;
    ASSERT_TRUE(connect(c, peer.port(), log2)) << log2.text;
    c.setReadTimeoutMs(kTimeoutMs);
    Send again = send(c, {"a@example.com"}, "Subject: 2\r\n\r\nx\r\n", log2);
    EXPECT_TRUE(again.ok) << log2.text;
    EXPECT_EQ(connections.load(), 2);
    EXPECT_EQ(messages.load(), 2);
    // Nothing went on the first connection after the message.
    EXPECT_EQ(afterLate, "");
}
