// Connecting, greetings, logins (plain, one-time passwords, the FTP-proxy
// schemes) against a scripted server, and the simple commands against a
// real pyftpdlib server.
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "crypto/digest/Otp.h"
#include "ftp/Ftp2.h"
#include "tests/peers/FtpPeers.h"
#include "tests/support/ScopedCodePages.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tessaro;
using testpeer::ScriptedFtpPeer;

namespace {

// Collects each pause the client asks for, in order. recordSleep only notes the value, so a test
// that installs it loses no time waiting and can check the exact pauses afterwards.
std::vector<uint32_t> g_sleeps;
void recordSleep(uint32_t ms) {
    g_sleeps.push_back(ms);
}

// Replies of an ordinary server; the test overrides single commands.
std::string usualReply(const std::string& cmd) {
    // Prefix matches come first and everything unknown ends at 200 OK. FEAT falls through to that
    // line too, so a peer that uses this function alone never announces UTF8, and PWD gets a reply
    // without a quoted path.
    if (cmd.rfind("USER ", 0) == 0) return "331 Password required\r\n";
    if (cmd.rfind("PASS ", 0) == 0) return "230 Logged in\r\n";
    if (cmd.rfind("ACCT", 0) == 0) return "230 Account ok\r\n";
    if (cmd == "TYPE I") return "200 Type set to I\r\n";
    if (cmd.rfind("SITE ", 0) == 0 || cmd.rfind("OPEN ", 0) == 0) return "200 Connected\r\n";
    if (cmd == "QUIT") return "221 Bye\r\n";
    return "200 OK\r\n";
}

// A client aimed at a local test server, together with the log its calls write to. The constructor
// only sets fields; each test calls connectDirect itself, so it can still set a login before
// connecting or expect the connection to fail.
struct Client {
    Ftp2 ftp;
    Logger log;
    explicit Client(int port, int32_t idleTimeoutMs = 5000) {
        ftp.setHostname("127.0.0.1");
        ftp.m_port = port;
        ftp.m_connectTimeoutSecs = 5;
        ftp.m_idleTimeoutMs = idleTimeoutMs;
        // The tests read getSessionLog() to see which commands were recorded and whether secrets
        // were masked.
        ftp.m_keepSessionLog = true;
    }
    // Returns a copy of all log text so far. The std::string is built before the local buffer goes
    // away, so the result stays valid while the log grows.
    std::string logText() {
        StringBuffer t;
        log.getText(t);
        return t.getString();
    }
};

// Both replies arrive on one connection. The 250 does not end the wait for a greeting: the client
// reads on to the 220 and keeps both, joined by the line break, with the last line end removed.
TEST(Ftp2Greeting, NoticeThenGreeting) {
    ScriptedFtpPeer peer({"250 Notice of the day\r\n220 Ready\r\n"}, usualReply);
    Client c(peer.port());
    ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
    EXPECT_TRUE(c.ftp.m_connectVerified);
    EXPECT_STREQ(c.ftp.getGreeting().getString(), "250 Notice of the day\r\n220 Ready");
}

// A greeting of 221 makes the client pause, connect again and take what the second connection
// says. The peer's list holds one greeting per connection: the first gets "221 Busy, goodbye", the
// second "220 Ready now".
TEST(Ftp2Greeting, GoodbyeFirstReconnectsOnce) {
    g_sleeps.clear();
    Ftp2::setSleep(recordSleep);
    {
        ScriptedFtpPeer peer({"221 Busy, goodbye\r\n", "220 Ready now\r\n"}, usualReply);
        Client c(peer.port());
        ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
        EXPECT_STREQ(c.ftp.getGreeting().getString(), "220 Ready now");
        // The braces give a list with the one element 50, not fifty zeros: exactly one pause, of
        // 50 ms, was asked for.
        EXPECT_EQ(g_sleeps, std::vector<uint32_t>{50});
        // The session log starts again with the second connection.
        EXPECT_EQ(c.ftp.getSessionLog().contains("221"), false);
    }
    {
        // A second 221 is taken as a greeting (below 400).
        ScriptedFtpPeer peer({"221 Goodbye\r\n"}, usualReply);
        // The peer has a single greeting here, so the reconnect meets 221 again. The client must
        // accept it at that point, or it would go on reconnecting to such a server.
        Client c(peer.port());
        EXPECT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
        EXPECT_STREQ(c.ftp.getGreeting().getString(), "221 Goodbye");
    }
    // The sleep function is shared by all Ftp2 objects, so the recorder must not stay installed
    // for the tests that run later in the same process.
    Ftp2::setSleep(nullptr);
}

TEST(Ftp2Greeting, NegativeOrMissingGreetingFailsWith200) {
    // Two ways to fail after the connection itself has succeeded: a well-formed refusal, and a
    // line that has no reply code at all. Both must end with the same reason, 200, and leave
    // m_connectVerified false.
    for (const char* greeting : {"421 Too many users\r\n", "Hello without a code\r\n"}) {
        ScriptedFtpPeer peer({greeting}, usualReply);
        Client c(peer.port());
        EXPECT_FALSE(c.ftp.connectDirect(nullptr, c.log, nullptr, false)) << greeting;
        EXPECT_EQ(c.ftp.m_connectFailReason, 200);
        EXPECT_FALSE(c.ftp.m_connectVerified);
    }
    // Nothing listening: the connection's own reason.
    int port = testpeer::freeLoopbackPort();
    Client c(port);
    EXPECT_FALSE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
    EXPECT_NE(c.ftp.m_connectFailReason, 0);
    // A caller can tell the two failures apart: 200 means that a server was reached but its
    // greeting was no use, while a refused connection gives some other nonzero reason.
    EXPECT_NE(c.ftp.m_connectFailReason, 200);
}

struct LoginCase {
    const char* name;
    const char* user;
    const char* password;
    const char* account;
    std::function<std::string(const std::string&)> respond;
    bool ok;
    bool verified;
    std::vector<std::string> commands;
};

// Works out the one-time password for the pass phrase that the OTP cases use as their password, so
// the two texts must stay the same. It calls the same computeOtp as the library, so that case
// checks how the challenge is read; the cases with literal words check the computed value as well.
std::string otpExpected(const char* alg, int count, const char* seed) {
    StringBuffer out;
    computeOtp("This is a test.", seed, count, alg, out);
    // The result is compared with a command line as the server received it, so no blank or line
    // end may remain around the words.
    out.trimWhitespace();
    return out.getString();
}

TEST(Ftp2Login, Table) {
    // Builds a responder that replaces the replies to single commands. The key is the whole
    // command line, so "PASS pw1" does not match "PASS bad"; whatever is not listed gets the usual
    // reply. The map is captured by value because the parameter is gone by the time the peer calls
    // the lambda.
    auto with = [](std::map<std::string, std::string> over) {
        return [over](const std::string& cmd) {
            auto it = over.find(cmd);
            return it != over.end() ? it->second : usualReply(cmd);
        };
    };
    // In the OTP cases the text of the 331 reply carries the challenge. From "otp-md5 99 TeSt"
    // come the algorithm, the count 99 and the seed TeSt, and the computed words take the place of
    // the password in PASS. Text before the challenge does no harm, but without the skey words
    // after it the reply counts as an ordinary password prompt and the password goes as it is.
    std::vector<LoginCase> cases = {
        {"plain", "joe", "pw1", "", usualReply, true, true, {"USER joe", "PASS pw1", "TYPE I"}},
        {"blanks trimmed",
         "  joe\t",
         " pw1 ",
         "",
         usualReply,
         true,
         true,
         {"USER joe", "PASS pw1", "TYPE I"}},
        {"230 after USER: no password",
         "anonymous",
         "x",
         "",
         with({{"USER anonymous", "230 Come in\r\n"}}),
         true,
         false,
         {"USER anonymous", "TYPE I"}},
        {"332 then ACCT",
         "joe",
         "pw1",
         "acct9",
         with({{"PASS pw1", "332 Need account\r\n"}}),
         true,
         true,
         {"USER joe", "PASS pw1", "ACCT acct9", "TYPE I"}},
        {"332 then empty ACCT",
         "joe",
         "pw1",
         "",
         with({{"PASS pw1", "332 Need account\r\n"}}),
         true,
         true,
         {"USER joe", "PASS pw1", "ACCT ", "TYPE I"}},
        {"ACCT refused",
         "joe",
         "pw1",
         "acctsecret",
         with({{"PASS pw1", "332 Need account\r\n"}, {"ACCT acctsecret", "530 No\r\n"}}),
         false,
         false,
         {"USER joe", "PASS pw1", "ACCT acctsecret"}},
        {"wrong password",
         "joe",
         "bad",
         "",
         with({{"PASS bad", "530 Login incorrect\r\n"}}),
         false,
         false,
         {"USER joe", "PASS bad"}},
        {"user refused",
         "joe",
         "pw1",
         "",
         with({{"USER joe", "530 No such user\r\n"}}),
         false,
         false,
         {"USER joe"}},
        {"TYPE I refused fails the login",
         "joe",
         "pw1",
         "",
         with({{"TYPE I", "504 No binary\r\n"}}),
         false,
         true,
         {"USER joe", "PASS pw1", "TYPE I"}},
        {"otp-md5",
         "joe",
         "This is a test.",
         "",
         with({{"USER joe", "331 Response to otp-md5 99 TeSt required for skey.\r\n"}}),
         true,
         true,
         {"USER joe", "PASS " + otpExpected("md5", 99, "TeSt"), "TYPE I"}},
        {"otp-md4",
         "joe",
         "This is a test.",
         "",
         with({{"USER joe", "331 otp-md4 1 TeSt required for skey\r\n"}}),
         true,
         true,
         {"USER joe", "PASS 6347 3EF0 1CD0 B444", "TYPE I"}},
        {"otp-sha1",
         "joe",
         "This is a test.",
         "",
         with({{"USER joe", "331 otp-sha1 0 TeSt required for skey\r\n"}}),
         true,
         true,
         {"USER joe", "PASS BB9E 6AE1 979D 8FF4", "TYPE I"}},
        {"otp-md5x counts as md5",
         "joe",
         "This is a test.",
         "",
         with({{"USER joe", "331 otp-md5x 1 TeSt required for skey\r\n"}}),
         true,
         true,
         {"USER joe", "PASS 7965 E054 36F5 029F", "TYPE I"}},
        {"challenge without skey words: plain password",
         "joe",
         "This is a test.",
         "",
         with({{"USER joe", "331 otp-md5 1 TeSt\r\n"}}),
         true,
         true,
         {"USER joe", "PASS This is a test.", "TYPE I"}},
    };
    for (const LoginCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        // Each case gets its own peer and client, so neither the command list nor the logs hold
        // anything from the case before.
        ScriptedFtpPeer peer({"220 Ready\r\n"}, lc.respond);
        Client c(peer.port());
        c.ftp.setUsername(lc.user);
        c.ftp.setPassword(lc.password);
        c.ftp.setAccount(lc.account);
        ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
        EXPECT_EQ(c.ftp.loginWithOtp(c.log, nullptr), lc.ok);
        EXPECT_EQ(c.ftp.m_loginVerified, lc.verified);
        c.ftp.quit(c.log, nullptr);
        std::vector<std::string> got = peer.commands();
        // QUIT belongs to the clean-up and not to the login, so it is taken off before the
        // comparison. The check for an empty list is needed because back() on an empty vector is
        // undefined.
        if (!got.empty() && got.back() == "QUIT") got.pop_back();
        EXPECT_EQ(got, lc.commands);
        // No password, in the clear or as a one-time password, reaches a log.
        std::string session = c.ftp.getSessionLog().getString();
        std::string logs = c.logText();
        for (const std::string& cmd : lc.commands) {
            // The length test leaves out "ACCT " with an empty account. Its secret would be the
            // empty string, which find() reports at position 0 of any text, so the checks below
            // would fail without a leak.
            if ((cmd.rfind("PASS ", 0) == 0 || cmd.rfind("ACCT ", 0) == 0) && cmd.size() > 5) {
                std::string secret = cmd.substr(5);
                EXPECT_EQ(session.find(secret), std::string::npos) << session;
                EXPECT_EQ(logs.find(secret), std::string::npos);
            }
        }
        bool sentPass = false;
        // Whether a PASS line must show up in the session log follows from the expected commands:
        // the case that gets 230 after USER sends none.
        for (const std::string& cmd : lc.commands)
            sentPass |= cmd.rfind("PASS ", 0) == 0;
        if (sentPass) {
            // The command stays visible and only its argument is masked. The line break in the
            // search text makes sure that PASS starts a line of its own.
            EXPECT_NE(session.find(".\r\nPASS ****\r\n"), std::string::npos);
        }
        // The case name decides here, so a new case that sends ACCT needs "ACCT" in its name to
        // get this check. The mask also appears when the account is empty, so the log does not
        // show that nothing was given.
        if (std::string(lc.name).find("ACCT") != std::string::npos) {
            EXPECT_NE(session.find(".\r\nACCT ****\r\n"), std::string::npos);
        }
    }
}

// A non-ASCII login first asks FEAT: to a server that announces UTF8 it
// goes as UTF-8, whatever the code page; to one that does not, in the ANSI
// code page, and one that page cannot hold is refused with a log line, never
// sent with characters lost. An ASCII login asks nothing.
TEST(Ftp2Login, NonAsciiLoginsByWhatTheServerAnnounces) {
    // The expected bytes depend on this code page: ü, in UTF-8 the bytes c3 bc, goes out as the
    // single byte fc, while Cyrillic and Japanese characters have no place in it.
    testhelp::ScopedCodePages western(1252);
    // Only the reply to FEAT differs from the usual one. The cases with utf8 false use usualReply
    // directly, whose 200 OK to FEAT lists no features.
    auto utf8Server = [](const std::string& cmd) -> std::string {
        if (cmd == "FEAT") return "211-Features:\r\n SIZE\r\n UTF8\r\n211 End\r\n";
        return usualReply(cmd);
    };
    // A commands list that holds FEAT alone marks a login that must be refused: the client asked,
    // found no UTF8 and sent neither USER nor PASS. In one such case the user name is plain ASCII
    // and only the password does not fit, so both are checked before the first of them is sent.
    struct Case {
        bool utf8;
        const char *user, *password;
        std::vector<std::string> commands;
    } cases[] = {
        {false, "j\xc3\xbcrgen", "pw1", {"FEAT", "USER j\xfcrgen", "PASS pw1", "TYPE I"}},
        {false, "joe", "p\xc3\xa4ss-\xe6\x97\xa5", {"FEAT"}},
        {false, "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "pw1", {"FEAT"}},
        {false, "joe", "pw1", {"USER joe", "PASS pw1", "TYPE I"}},
        {true, "j\xc3\xbcrgen", "pw1", {"FEAT", "USER j\xc3\xbcrgen", "PASS pw1", "TYPE I"}},
        {true,
         "joe",
         "p\xc3\xa4ss-\xe6\x97\xa5",
         {"FEAT", "USER joe", "PASS p\xc3\xa4ss-\xe6\x97\xa5", "TYPE I"}},
        {true, "joe", "pw1", {"USER joe", "PASS pw1", "TYPE I"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.utf8 ? "UTF8 " : "") + k.user + " " + k.password);
        // Both branches are turned into a Responder because a lambda and a plain function have no
        // common type for the conditional operator.
        ScriptedFtpPeer peer({"220 Ready\r\n"}, k.utf8 ? ScriptedFtpPeer::Responder(utf8Server)
                                                       : ScriptedFtpPeer::Responder(usualReply));
        Client c(peer.port());
        c.ftp.setUsername(k.user);
        c.ftp.setPassword(k.password);
        ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
        // Works because no accepted login has a single command; the shortest is USER, PASS and
        // TYPE I.
        const bool refused = k.commands.size() == 1;
        EXPECT_EQ(c.ftp.loginWithOtp(c.log, nullptr), !refused);
        // Compares two truth values, so the log line must be there when the login is refused and
        // must be absent when it goes through.
        EXPECT_EQ(c.logText().find("The login has a character the ANSI code page lacks.") !=
                      std::string::npos,
                  refused);
        c.ftp.quit(c.log, nullptr);
        std::vector<std::string> got = peer.commands();
        if (!got.empty() && got.back() == "QUIT") got.pop_back();
        EXPECT_EQ(got, k.commands);
        // The session log shows the user name readable, the password never.
        if (!refused) {
            // k.user is UTF-8, so this also holds for the server that received the byte fc: the
            // session log shows the name decoded, not the bytes sent.
            EXPECT_TRUE(c.ftp.getSessionLog().contains((std::string("USER ") + k.user).c_str()))
                << c.ftp.getSessionLog().getString();
            EXPECT_FALSE(c.ftp.getSessionLog().contains(k.password));
        }
    }
}

TEST(Ftp2Login, WritingUsernameClearsLoginVerified) {
    ScriptedFtpPeer peer({"220 Ready\r\n"}, usualReply);
    Client c(peer.port());
    ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
    // No user name or password was set, so the login runs with the client's defaults.
    ASSERT_TRUE(c.ftp.loginWithOtp(c.log, nullptr));
    EXPECT_TRUE(c.ftp.m_loginVerified);
    // The flag stands for the login that was made, so a new user name takes it back although the
    // control connection stays open and nothing is sent.
    c.ftp.setUsername("other");
    EXPECT_FALSE(c.ftp.m_loginVerified);
    EXPECT_TRUE(c.ftp.isControlConnected());
}

// One proxy scheme with the port of the final server. passAsksAccount makes the proxy answer PASS
// with 332, which leads scheme 4 to send the proxy password as ACCT. commands leaves out the
// closing TYPE I, which the loop adds.
struct ProxyCase {
    int scheme;
    int port;
    bool passAsksAccount;
    std::vector<std::string> commands;
};

TEST(Ftp2ProxyLogin, EverySchemeWithPort21AndAnother) {
    // u=joe p=pw, proxy user pu=puser pp=ppw, host ftp.example.test.
    std::vector<ProxyCase> cases = {
        {1, 21, false, {"USER puser", "PASS ppw", "SITE ftp.example.test", "USER joe", "PASS pw"}},
        {2, 21, false, {"USER joe@ftp.example.test", "PASS pw"}},
        {2, 2121, false, {"USER joe@ftp.example.test:2121", "PASS pw"}},
        {3, 21, false, {"USER puser", "PASS ppw", "USER joe@ftp.example.test", "PASS pw"}},
        {3, 2121, false, {"USER puser", "PASS ppw", "USER joe@ftp.example.test:2121", "PASS pw"}},
        {4, 21, true, {"USER joe@ftp.example.test puser", "PASS pw", "ACCT ppw"}},
        {4, 2121, true, {"USER joe@ftp.example.test:2121 puser", "PASS pw", "ACCT ppw"}},
        {5, 21, false, {"USER puser", "PASS ppw", "OPEN ftp.example.test", "USER joe", "PASS pw"}},
        {6, 2121, false, {"USER puser@ftp.example.test", "USER joe", "PASS pw"}},
        {7,
         21,
         false,
         {"USER puser", "PASS ppw", "SITE ftp.example.test:21", "USER joe", "PASS pw"}},
        {8, 21, false, {"USER joe@puser@ftp.example.test", "PASS pw@ppw"}},
        {8, 2121, false, {"USER joe@puser@ftp.example.test:2121", "PASS pw@ppw"}},
    };
    for (const ProxyCase& pc : cases) {
        SCOPED_TRACE("scheme " + std::to_string(pc.scheme) + " port " + std::to_string(pc.port));
        bool acct = pc.passAsksAccount;
        ScriptedFtpPeer proxy({"220 Proxy ready\r\n"}, [acct](const std::string& cmd) {
            if (acct && cmd.rfind("PASS ", 0) == 0) return std::string("332 Account please\r\n");
            return usualReply(cmd);
        });
        // Client is not used here because it sets the hostname to the loopback address. In a proxy
        // login the hostname and m_port name the final server and end up inside the commands; the
        // address to connect to is passed to connectViaProxy.
        Ftp2 ftp;
        Logger log;
        ftp.m_keepSessionLog = true;
        ftp.setHostname("ftp.example.test");
        ftp.m_port = pc.port;
        ftp.setUsername("joe");
        ftp.setPassword("pw");
        ftp.m_idleTimeoutMs = 5000;
        ASSERT_TRUE(ftp.connectViaProxy(nullptr, "127.0.0.1", proxy.port(), log, nullptr));
        EXPECT_TRUE(ftp.proxyLogin(pc.scheme, "puser", "ppw", log, nullptr));
        EXPECT_TRUE(ftp.m_loginVerified);
        std::vector<std::string> expected = pc.commands;
        expected.push_back("TYPE I");
        // No quit was sent, so the list can be compared as it stands.
        EXPECT_EQ(proxy.commands(), expected);
        std::string session = ftp.getSessionLog().getString();
        EXPECT_EQ(session.find("ppw"), std::string::npos) << session;
        // This also covers scheme 8, whose password line begins with the same text: "PASS pw@ppw".
        EXPECT_EQ(session.find("PASS pw"), std::string::npos);
    }
    ScriptedFtpPeer proxy({"220 Proxy ready\r\n"}, usualReply);
    Ftp2 ftp;
    Logger log;
    ftp.setHostname("h");
    ASSERT_TRUE(ftp.connectViaProxy(nullptr, "127.0.0.1", proxy.port(), log, nullptr));
    // A scheme number outside the table fails the login even though the proxy is connected and
    // would accept every command.
    EXPECT_FALSE(ftp.proxyLogin(9, "a", "b", log, nullptr));
}

// Every part a proxy login sends (user, password, host, proxy user and
// password) follows the direct login's rule under a windows-1252 code
// page: to a proxy without UTF8 in FEAT a part the code page lacks fails
// the login before any USER, naming the part (and the character, unless
// the part is a secret); to one that announces UTF8 every part goes as
// UTF-8. No password reaches the log or the session log.
TEST(Ftp2ProxyLogin, PartsTheCodePageLacksAreNeverSentChanged) {
    testhelp::ScopedCodePages western(1252);
    // The first character, ż, is missing from windows-1252 while ó is in it. The log has to name
    // the first character that does not fit, so the expected character for this name is c5 bc.
    const std::string zolw = "\xc5\xbc\xc3\xb3\xc5\x82w"; // żółw
    // Only the ł is missing from windows-1252; the euro sign has a place there. One character that
    // does not fit is enough to refuse the whole password.
    const std::string haslo = "has\xc5\x82o\xe2\x82\xac"; // hasło€
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the d of the name would be read as part of \xb3.
    const std::string lodz = "\xc5\x81\xc3\xb3"
                             "d\xc5\xba.test"; // Łódź.test
    // The scheme is chosen so that the part under test is really sent: scheme 2 uses the user,
    // password and host, while the proxy user needs scheme 1 and the proxy password scheme 3. An
    // empty commands list marks a refused login.
    struct Case {
        const char* name;
        bool utf8Proxy;
        int scheme;
        std::string user, password, host, proxyUser, proxyPassword;
        std::vector<std::string> commands; // "" when refused: FEAT only
        // Name of the refused part as the log must show it; null when the login goes through,
        // where it is not read.
        const char* part;
        // The character the log must name, in UTF-8. It is empty for the two passwords, where even
        // one character would give away part of the secret.
        std::string character;
    } cases[] = {
        {"user", false, 2, zolw, "pw", "ftp.example.test", "pu", "ppw", {}, "Username", "\xc5\xbc"},
        {"password", false, 2, "joe", haslo, "ftp.example.test", "pu", "ppw", {}, "Password", ""},
        {"host", false, 2, "joe", "pw", lodz, "pu", "ppw", {}, "Hostname", "\xc5\x81"},
        {"proxy user",
         false,
         1,
         "joe",
         "pw",
         "ftp.example.test",
         zolw,
         "ppw",
         {},
         "ProxyUsername",
         "\xc5\xbc"},
        {"proxy password",
         false,
         3,
         "joe",
         "pw",
         "ftp.example.test",
         "pu",
         haslo,
         {},
         "ProxyPassword",
         ""},
        {"in the code page",
         false,
         2,
         "j\xc3\xbcrgen",
         "p\xc3\xa4ss",
         "ftp.example.test",
         "pu",
         "ppw",
         {"FEAT", "USER j\xfcrgen@ftp.example.test", "PASS p\xe4ss", "TYPE I"},
         nullptr,
         ""},
        {"UTF8 proxy",
         true,
         1,
         zolw,
         haslo,
         lodz,
         zolw,
         haslo,
         {"FEAT", "USER " + zolw, "PASS " + haslo, "SITE " + lodz, "USER " + zolw, "PASS " + haslo,
          "TYPE I"},
         nullptr,
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const bool utf8 = k.utf8Proxy;
        ScriptedFtpPeer proxy({"220 Proxy ready\r\n"}, [utf8](const std::string& cmd) {
            // Both replies are well-formed feature lists, so the UTF8 line alone makes the
            // difference and not a failed FEAT.
            if (cmd == "FEAT")
                return std::string(utf8 ? "211-Features:\r\n UTF8\r\n211 End\r\n"
                                        : "211-Features:\r\n SIZE\r\n211 End\r\n");
            return usualReply(cmd);
        });
        Ftp2 ftp;
        Logger log;
        ftp.m_keepSessionLog = true;
        ftp.m_idleTimeoutMs = 5000;
        ftp.setHostname(k.host.c_str());
        ftp.setUsername(k.user.c_str());
        ftp.setPassword(k.password.c_str());
        ASSERT_TRUE(ftp.connectViaProxy(nullptr, "127.0.0.1", proxy.port(), log, nullptr));
        const bool refused = k.commands.empty();
        EXPECT_EQ(
            ftp.proxyLogin(k.scheme, k.proxyUser.c_str(), k.proxyPassword.c_str(), log, nullptr),
            !refused);
        EXPECT_EQ(ftp.m_loginVerified, !refused);
        ftp.quit(log, nullptr);
        std::vector<std::string> got = proxy.commands();
        if (!got.empty() && got.back() == "QUIT") got.pop_back();
        // For a refused login, FEAT alone proves that all parts were checked before the first
        // USER. In the scheme 3 case the proxy user would fit and could have been sent before the
        // proxy password was found not to.
        EXPECT_EQ(got, refused ? std::vector<std::string>{"FEAT"} : k.commands);
        StringBuffer text;
        log.getText(text);
        const std::string logs = text.getString();
        const std::string session = ftp.getSessionLog().getString();
        if (refused) {
            EXPECT_NE(logs.find("The login has a character the ANSI code page lacks."),
                      std::string::npos)
                << logs;
            EXPECT_NE(logs.find(k.part), std::string::npos) << logs;
            if (!k.character.empty()) {
                EXPECT_NE(logs.find(k.character), std::string::npos);
            }
        } else if (utf8) {
            // The session log shows UTF-8 commands as they went.
            EXPECT_NE(session.find("USER " + zolw), std::string::npos) << session;
            EXPECT_NE(session.find("SITE " + lodz), std::string::npos) << session;
        }
        // The search takes in the whole text of both logs, so a password used in the table must
        // not occur by chance in a host name, user name or message; "pw" is also part of "ppw".
        for (const std::string& secret : {k.password, k.proxyPassword}) {
            EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
            EXPECT_EQ(session.find(secret), std::string::npos) << session;
        }
    }
}

TEST(Ftp2Commands, RepliesAndRefusedArguments) {
    ScriptedFtpPeer peer({"220 Ready\r\n"}, [](const std::string& cmd) {
        if (cmd == "CWD dir") return std::string("250 CWD ok\r\n");
        // The code reports success, but the path is taken from between the quotes, so pwd must
        // fail when there are none and log that it could not parse the reply.
        if (cmd == "PWD") return std::string("257 no quotes here\r\n");
        // The name goes in quotes, since it has a blank and a comma. The checksum stands in the
        // last line of a reply of two lines, and xcrc must return "1A2B3C4D" without the code or
        // the first line.
        if (cmd == "XCRC \"a b,c\"") return std::string("250-Computing\r\n250 1A2B3C4D\r\n");
        return usualReply(cmd);
    });
    Client c(peer.port());
    ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
    EXPECT_TRUE(c.ftp.noop(c.log, nullptr));
    EXPECT_TRUE(c.ftp.cwd("dir", c.log, nullptr));
    // A name's CR or LF is refused, never cut off: "dir" is another name.
    EXPECT_FALSE(c.ftp.cwd("dir\r\n", c.log, nullptr));
    StringBuffer out;
    EXPECT_FALSE(c.ftp.pwd(out, c.log, nullptr));
    EXPECT_NE(c.logText().find("Failed to parse response"), std::string::npos);
    EXPECT_TRUE(c.ftp.xcrc("a b,c", out, c.log, nullptr));
    EXPECT_STREQ(out.getString(), "1A2B3C4D");
    // Names with line breaks or NUL never reach the server.
    EXPECT_FALSE(c.ftp.dele("x\r\nDELE y", c.log, nullptr));
    EXPECT_FALSE(c.ftp.mkd("a\nb", c.log, nullptr));
    // Only the second name is bad, yet RNFR for the first must not go out either: the command list
    // at the end has no trace of it.
    EXPECT_FALSE(c.ftp.rename("a", "b\rc", c.log, nullptr));
    int32_t code;
    // The raw command passes its text through unchanged otherwise, so it needs the same refusal,
    // or one call would send two commands.
    EXPECT_FALSE(c.ftp.sendRawCommand("SITE A\r\nDELE b", code, out, c.log, nullptr));
    // Names keep their blanks, at either end.
    EXPECT_TRUE(c.ftp.dele("name ", c.log, nullptr));
    EXPECT_TRUE(c.ftp.mkd(" name", c.log, nullptr));
    EXPECT_FALSE(c.ftp.dele("name\r", c.log, nullptr));
    c.ftp.quit(c.log, nullptr);
    // The full list shows that the refused calls sent nothing at all, not even a shortened
    // command. "MKD  name" has two blanks: the separator and the one that begins the name.
    std::vector<std::string> expected = {"NOOP",       "CWD dir",   "PWD", "XCRC \"a b,c\"",
                                         "DELE name ", "MKD  name", "QUIT"};
    EXPECT_EQ(peer.commands(), expected);
}

// Milliseconds a call took.
template <class F> long long msTaken(F&& call) {
    // The steady clock does not jump when the system time is set, so the limits the tests put on
    // the result hold.
    const auto t0 = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

// A reply is the answer of the command it follows (a reply that came late
// would have ended the session): NOOP answered 550 fails at once, and CWD,
// PWD or PBSZ answered 226 take that reply, without waiting for another;
// the session stays connected and in step, so that the next command reads
// its own reply.
TEST(Ftp2Commands, EachReplyAnswersItsOwnCommand) {
    // One command whose reply has an unexpected code. ok is what the call must return: 550 is a
    // refusal, while 226 counts as success although the usual code for these commands is another.
    struct Case {
        const char* name;
        std::string command, reply;
        bool ok;
        std::function<bool(Ftp2&, LogBase&)> call;
    } cases[] = {
        {"NOOP 550", "NOOP", "550 No such thing\r\n", false,
         [](Ftp2& f, LogBase& l) { return f.noop(l, nullptr); }},
        {"IsConnected, NOOP 550", "NOOP", "550 No such thing\r\n", false,
         [](Ftp2& f, LogBase& l) { return f.checkConnected(false, nullptr, l, false); }},
        {"CWD 226", "CWD sub", "226 Done\r\n", true,
         [](Ftp2& f, LogBase& l) { return f.cwd("sub", l, nullptr); }},
        {"PWD 226", "PWD", "226 \"/sub\" here\r\n", true,
         [](Ftp2& f, LogBase& l) {
             StringBuffer dir;
             // Success is not enough here: the path must also have been read from the 226 reply.
             return f.pwd(dir, l, nullptr) && dir.equals("/sub");
         }},
        {"PBSZ 226", "PBSZ 0", "226 Done\r\n", true,
         [](Ftp2& f, LogBase& l) {
             bool fallback = false, refused = false;
             return f.pbszProt(l, nullptr, fallback, refused, 0) && !refused;
         }},
    };
    constexpr int kIdleMs = 4000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == k.command) return k.reply;
            // This text differs from every other reply of the peer, so the syst call below can
            // only match if it reads its own reply. Were the session one reply behind, it would
            // get an earlier text.
            if (cmd == "SYST") return std::string("215 UNIX Type: L8\r\n");
            return usualReply(cmd);
        });
        Client c(peer.port(), kIdleMs);
        ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
        EXPECT_EQ(k.call(c.ftp, c.log), k.ok) << c.logText();
        // Still connected: a call that had waited for another reply would
        // have run out of time and closed the session.
        EXPECT_TRUE(c.ftp.isControlConnected());
        StringBuffer syst;
        ASSERT_TRUE(c.ftp.syst(syst, c.log, nullptr)) << c.logText();
        EXPECT_STREQ(syst.getString(), "UNIX Type: L8");
    }
}

// Idle time-out for the tests in which a reply stays out: short, because each of them waits it out
// in full.
constexpr int kShortTimeoutMs = 1000;

// The call fails, after one time-out at most (not two).
template <class F> void expectFailsWithinOneTimeout(F&& call) {
    // Starts as true so that the check fails if the call never stores its result.
    bool ok = true;
    const long long ms = msTaken([&] { ok = call(); });
    EXPECT_FALSE(ok);
    // The limit is 1000 * 18 / 10 = 1800 ms: room for a slow machine above one time-out of 1000
    // ms, but still below the 2000 ms that two waits in a row would take.
    EXPECT_LT(ms, kShortTimeoutMs * 18 / 10);
}

// A reply that does not come in time ends the session there: the late
// answer is never read as the reply to a later command, nothing more is
// sent, and the session reads as not connected.
TEST(Ftp2Commands, ALateReplyEndsTheSession) {
    std::string owed; // what the server still has to answer, sent first
    // The peer withholds the answer to DELE and puts it in front of the next reply. If the client
    // went on with MKD, it would receive "250 DELE ok" and then "550 MKD refused", and take the
    // refused MKD for a success.
    ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) -> std::string {
        std::string late;
        // The swap also empties owed, so the late answer goes out once at most.
        late.swap(owed);
        if (cmd.rfind("DELE ", 0) == 0) {
            owed = "250 DELE ok\r\n";
            return ScriptedFtpPeer::kNoReply;
        }
        if (cmd.rfind("MKD ", 0) == 0) return late + "550 MKD refused\r\n";
        if (cmd == "NOOP") return late + "200 NOOP ok\r\n";
        return late + usualReply(cmd);
    });
    Client c(peer.port(), kShortTimeoutMs);
    ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
    expectFailsWithinOneTimeout([&] { return c.ftp.dele("a.txt", c.log, nullptr); });
    // The log names the time-out that ended the call.
    EXPECT_NE(c.logText().find("IdleTimeoutMs (1000 ms) ran out"), std::string::npos)
        << c.logText();
    EXPECT_FALSE(c.ftp.isControlConnected());
    EXPECT_FALSE(c.ftp.checkConnected(false, nullptr, c.log, false));
    EXPECT_FALSE(c.ftp.mkd("d", c.log, nullptr));
    EXPECT_EQ(peer.commands(), std::vector<std::string>{"DELE a.txt"});
    // The failed calls must not have opened a new connection behind the caller's back; the working
    // directory and login of the old session would be lost unnoticed.
    EXPECT_EQ(peer.connections(), 1);
}

// A preliminary 1xx reply does not complete a command: the reader goes on
// to the completion reply, all within one idle time-out, and a command
// that never gets one fails there and ends the session.
TEST(Ftp2Commands, PreliminaryRepliesAreNotTheAnswer) {
    // ok is the result of cwd, and sessionEnds tells the two failures apart: a 550 after the 150
    // is a complete answer and keeps the session, while a 150 alone runs into the time-out and
    // closes it.
    struct Case {
        const char* name;
        std::string cwdReply;
        bool ok;
        bool sessionEnds;
    } cases[] = {
        {"1xx, then 250", "150 still working\r\n150 still working\r\n250 CWD ok\r\n", true, false},
        {"1xx, then refused", "150 still working\r\n550 No such folder\r\n", false, false},
        {"1xx and nothing more", "150 still working\r\n", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedFtpPeer peer({"220 Ready\r\n"}, [&](const std::string& cmd) {
            if (cmd == "CWD sub") return k.cwdReply;
            if (cmd == "PWD") return std::string("257 \"/sub\" is current\r\n");
            return usualReply(cmd);
        });
        Client c(peer.port(), kShortTimeoutMs);
        ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
        // Starts as the opposite of the expected result, so a call that never stores its result
        // cannot pass.
        bool ok = !k.ok;
        const long long ms = msTaken([&] { ok = c.ftp.cwd("sub", c.log, nullptr); });
        EXPECT_EQ(ok, k.ok) << c.logText();
        EXPECT_LT(ms, kShortTimeoutMs * 18 / 10);
        if (k.sessionEnds) {
            // No completion came: the session is over, nothing more sent.
            EXPECT_FALSE(c.ftp.isControlConnected());
            EXPECT_FALSE(c.ftp.checkConnected(false, nullptr, c.log, false));
            EXPECT_EQ(peer.commands(), std::vector<std::string>{"CWD sub"});
            continue;
        }
        // In step: the next command reads its own reply.
        StringBuffer dir;
        ASSERT_TRUE(c.ftp.pwd(dir, c.log, nullptr)) << c.logText();
        EXPECT_STREQ(dir.getString(), "/sub");
    }

    // Preliminary replies that keep coming do not stretch the wait.
    testpeer::LoopbackPeer chatty([](int fd) {
        testpeer::sendText(fd, "220 Ready\r\n");
        // Waits for the command line first, so the 150 replies follow the CWD and are not taken
        // for part of the greeting.
        testpeer::recvUntil(fd, "\r\n");
        // 100 replies at 200 ms apart last up to 20 seconds. About five fall within the time-out
        // of 1000 ms; if each one started the wait afresh, the call would run far past the limit
        // of 1800 ms.
        for (int i = 0; i < 100; ++i) {
            if (!testpeer::sendText(fd, "150 still working\r\n")) return;
            pollfd p{fd, POLLIN, 0};
            // Ends early once the client has closed the connection.
            if (::poll(&p, 1, 200) > 0) return;
        }
    });
    Client c(chatty.port(), kShortTimeoutMs);
    ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
    expectFailsWithinOneTimeout([&] { return c.ftp.cwd("sub", c.log, nullptr); });
    EXPECT_FALSE(c.ftp.isControlConnected());
}

// Names in a single-byte charset: the bytes on the wire and the decoded
// PWD reply.
TEST(Ftp2Commands, SingleByteCharset) {
    ScriptedFtpPeer peer({"220 Ready\r\n"}, [](const std::string& cmd) {
        if (cmd == "PWD") return std::string("257 \"/d\xe9\" is current\r\n");
        return usualReply(cmd);
    });
    Client c(peer.port());
    ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
    // From here on, names are converted between UTF-8 in the calls and this charset on the wire: é
    // is c3 a9 in the first and e9 in the second.
    c.ftp.m_dirListingCharset.setString("iso-8859-1");
    EXPECT_TRUE(c.ftp.mkd("d\xc3\xa9", c.log, nullptr));
    EXPECT_TRUE(c.ftp.cwd("d\xc3\xa9", c.log, nullptr));
    StringBuffer out;
    ASSERT_TRUE(c.ftp.pwd(out, c.log, nullptr));
    EXPECT_STREQ(out.getString(), "/d\xc3\xa9");
    // MDTM names its file in the same charset.
    EXPECT_TRUE(c.ftp.mdtm("d\xc3\xa9", out, c.log, nullptr));
    // A name the charset cannot hold is never sent with a character
    // missing, nor is the other name of a rename.
    EXPECT_FALSE(c.ftp.mkd("d\xc5\xbc", c.log, nullptr));
    EXPECT_NE(c.logText().find("The name has a character the DirListingCharset lacks."),
              std::string::npos);
    // The old name fits the charset and only the new one does not. Both must be checked before
    // RNFR goes out, or the server would be left with half a rename.
    EXPECT_FALSE(c.ftp.rename("d\xc3\xa9", "\xe6\x97\xa5", c.log, nullptr));
    std::vector<std::string> cmds = peer.commands();
    // The four are MKD, CWD, PWD and MDTM; the refused MKD and the rename left nothing. This is an
    // ASSERT because the lines below index into the list.
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], "MKD d\xe9");
    EXPECT_EQ(cmds[1], "CWD d\xe9");
    EXPECT_EQ(cmds[3], "MDTM d\xe9");
    // The session log records the command decoded to UTF-8.
    EXPECT_TRUE(c.ftp.getSessionLog().contains("MKD d\xc3\xa9"));
}

// The simple commands against a real server, names with "é" under UTF-8.
TEST(Ftp2Commands, RealServer) {
    // Another encoding could be added to the list, but the body expects the listing charset
    // "utf-8" and UTF-8 names on disk, so those checks would have to follow it.
    for (const char* serverEncoding : {"utf-8"}) {
        SCOPED_TRACE(serverEncoding);
        testpeer::TempDir root;
        {
            // The inner block closes the file, which writes out its ten bytes before the server
            // can be asked for the size.
            std::ofstream f(root.path + "/file.txt", std::ios::binary);
            f << "0123456789";
        }
        testpeer::PyFtpServer server(root.path, {"--encoding", serverEncoding});
        ASSERT_TRUE(server.ready);
        Client c(server.port);
        c.ftp.setUsername("user");
        c.ftp.setPassword("secret");
        ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false)) << c.logText();
        ASSERT_TRUE(c.ftp.loginWithOtp(c.log, nullptr)) << c.logText();
        EXPECT_TRUE(c.ftp.m_loginVerified);
        StringBuffer out;
        ASSERT_TRUE(c.ftp.syst(out, c.log, nullptr));
        EXPECT_STREQ(out.getString(), "UNIX Type: L8");
        ASSERT_TRUE(c.ftp.feat(false, out, c.log, nullptr));
        // These flags and the listing charset below come from what the server announced, and they
        // must be set before the first name with é is sent.
        EXPECT_TRUE(c.ftp.m_hasSize && c.ftp.m_hasMdtm);
        EXPECT_TRUE(c.ftp.useEpsv());
        EXPECT_STREQ(c.ftp.m_dirListingCharset.getString(), "utf-8");

        ASSERT_TRUE(c.ftp.mkd("d\xc3\xa9", c.log, nullptr)) << c.logText();
        struct stat st;
        // Looks at the disk itself: a wrongly encoded name could still come back unchanged through
        // PWD, since the server would return the same bytes.
        EXPECT_EQ(::stat((root.path + "/d\xc3\xa9").c_str(), &st), 0);
        ASSERT_TRUE(c.ftp.cwd("d\xc3\xa9", c.log, nullptr));
        ASSERT_TRUE(c.ftp.pwd(out, c.log, nullptr));
        EXPECT_STREQ(out.getString(), "/d\xc3\xa9");
        ASSERT_TRUE(c.ftp.cwd("..", c.log, nullptr));
        EXPECT_FALSE(c.ftp.cwd("missing", c.log, nullptr));

        ASSERT_TRUE(c.ftp.sizeCmd("file.txt", out, c.log, nullptr));
        EXPECT_STREQ(out.getString(), "10");
        EXPECT_FALSE(c.ftp.sizeCmd("nothere.txt", out, c.log, nullptr));
        // The reply of a refused SIZE must be in the log, so that the reason can be found
        // afterwards.
        EXPECT_NE(c.logText().find("sizeResponse"), std::string::npos);
        ASSERT_TRUE(c.ftp.mdtm("file.txt", out, c.log, nullptr));
        // The time comes as digits only: four for the year and two each for month, day, hour,
        // minute and second, 14 in all.
        EXPECT_EQ(out.getSize(), 14);
        ASSERT_TRUE(c.ftp.rename("file.txt", "f\xc3\xa9.txt", c.log, nullptr));
        EXPECT_EQ(::stat((root.path + "/f\xc3\xa9.txt").c_str(), &st), 0);
        EXPECT_TRUE(c.ftp.rest("5", c.log, nullptr));
        // An empty offset is refused, while the "5" before it is accepted.
        EXPECT_FALSE(c.ftp.rest("", c.log, nullptr));
        ASSERT_TRUE(c.ftp.dele("f\xc3\xa9.txt", c.log, nullptr));
        // The same name a second time: the file is gone, so the server's refusal must come back as
        // false and leave the session usable for the calls that follow.
        EXPECT_FALSE(c.ftp.dele("f\xc3\xa9.txt", c.log, nullptr));
        ASSERT_TRUE(c.ftp.rmd("d\xc3\xa9", c.log, nullptr));
        EXPECT_TRUE(c.ftp.noop(c.log, nullptr));
        EXPECT_TRUE(c.ftp.stat(out, c.log, nullptr));
        int32_t code = 0;
        EXPECT_TRUE(c.ftp.sendRawCommand("SITE HELP", code, out, c.log, nullptr));
        // The code output carries the server's own number; it starts at 0, so 214 can only come
        // from the reply.
        EXPECT_EQ(code, 214);
        EXPECT_TRUE(c.ftp.checkConnected(false, nullptr, c.log, false));
        EXPECT_TRUE(c.ftp.checkConnected(true, nullptr, c.log, false));
        // The session log holds the decoded names.
        EXPECT_NE(c.ftp.getSessionLog().contains("MKD d\xc3\xa9"), false);
        c.ftp.quit(c.log, nullptr);
        // After quit the client itself regards the connection as closed, and checkConnected
        // reports the same without opening a new one.
        EXPECT_FALSE(c.ftp.isControlConnected());
        EXPECT_FALSE(c.ftp.checkConnected(false, nullptr, c.log, false));
    }
}

TEST(Ftp2Login, RealServerWrongPasswordAndAnonymous) {
    testpeer::TempDir root;
    testpeer::PyFtpServer server(root.path);
    ASSERT_TRUE(server.ready);
    {
        Client c(server.port);
        c.ftp.setUsername("user");
        c.ftp.setPassword("wrong");
        ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
        EXPECT_FALSE(c.ftp.loginWithOtp(c.log, nullptr));
        EXPECT_NE(c.logText().find("FtpResponse13"), std::string::npos);
        // A refused password ends the login and not the connection, so a caller can try again with
        // another password.
        EXPECT_TRUE(c.ftp.isControlConnected());
    }
    Client c(server.port);
    ASSERT_TRUE(c.ftp.connectDirect(nullptr, c.log, nullptr, false));
    // This client sets no user name or password, and the default login must be one that the server
    // accepts as anonymous. The PWD that follows shows that the session can really be used.
    EXPECT_TRUE(c.ftp.loginWithOtp(c.log, nullptr));
    StringBuffer out;
    EXPECT_TRUE(c.ftp.pwd(out, c.log, nullptr));
    EXPECT_STREQ(out.getString(), "/");
}

} // namespace
