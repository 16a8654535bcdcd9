// The POP3 client against dovecot on 127.0.0.1 with a Maildir seeded here
// (STAT, LIST, UIDL, TOP, RETR, DELE, RSET, QUIT, STLS), and against small
// scripted peers for the replies a real server does not give on demand.

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"
#include "mail/pop3/Pop3.h"
#include "platform/certstore.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/tls/PkiSuite.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/DovecotServer.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::nettest::RecordingLog;

namespace {

const char kPassword[] = "s3cret-pw";

// The stored files, with LF line ends as a Maildir keeps them.
const std::string kPlain = "From: Ann <ann@example.com>\nTo: tim@example.com\nSubject: plain one\n"
                           "Message-ID: <one@example.com>\n\nhello\n.a line with a dot\n..two\n";
const std::string kUu = "From: bob@example.com\nSubject: uu\nContent-Type: text/plain\n\n"
                        "See the file.\n\nbegin 644 file.txt\n"
                        "J2&5L;&\\@9G)O;2!A('5U96YC;V1E9\"!F:6QE(0I396-O;F0@;&EN92X*\n`\nend\n";
const std::string kMixed = "From: c@example.com\nSubject: mixed\nMIME-Version: 1.0\n"
                           "Content-Type: multipart/mixed; boundary=\"B\"\n\n--B\n"
                           "Content-Type: text/plain\n\ntext\n--B\nContent-Type: application/pdf\n"
                           "Content-Disposition: attachment; filename=\"r.pdf\"\n"
                           "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--B--\n";

std::string crlf(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

void configure(Pop3& p, int port, const char* password = kPassword) {
    p.setHost("127.0.0.1");
    p.setPort(port);
    p.setUsername("tim");
    p.setPassword(password);
    p.setReadTimeoutMs(5000);
    p.setConnectTimeoutMs(5000);
}

class Pop3Dovecot : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<DovecotServer>("tim", kPassword);
        if (!server->why.empty()) GTEST_SKIP() << server->why;
        server->addMessage("1000000001.M1P1.host", kPlain);
        server->addMessage("1000000002.M2P2.host", kUu);
        server->addMessage("1000000003.M3P3.host", kMixed);
        ASSERT_TRUE(server->start());
    }
    std::unique_ptr<DovecotServer> server;
};

} // namespace

TEST_F(Pop3Dovecot, SessionListsRetrievesAndDownloadsEqualTheStoredFiles) {
    Pop3 p;
    configure(p, server->port);
    RecordingLog log;
    ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log)) << log.text;
    EXPECT_TRUE(p.inTransaction());
    EXPECT_TRUE(StringBuffer(p.greeting().getString()).beginsWith("+OK"));

    int32_t count = 0;
    uint32_t size = 0;
    ASSERT_TRUE(p.stat(nullptr, log, count, size));
    EXPECT_EQ(count, 3);
    const std::string files[] = {kPlain, kUu, kMixed};
    int32_t total = 0;
    for (const auto& f : files)
        total += int32_t(crlf(f).size());
    EXPECT_EQ(size, uint32_t(total));
    EXPECT_EQ(p.messageCount(nullptr, log), 3);

    ASSERT_TRUE(p.list(nullptr, log));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(p.sizeOf(i + 1), int32_t(crlf(files[i]).size()));
    ExtPtrArray lines;
    lines.setOwnsItems(true);
    ASSERT_TRUE(p.uidl(nullptr, log, lines));
    ASSERT_EQ(lines.getSize(), 3);

    // RETR: after unstuffing, exactly the stored file.
    for (int i = 0; i < 3; ++i) {
        StringBuffer text;
        ASSERT_TRUE(p.retrieve(i + 1, -1, text, nullptr, log)) << log.text;
        Email2::undoDotStuffing(text);
        EXPECT_EQ(std::string(text.getString(), text.getSize()), crlf(files[i])) << i;
    }

    // The e-mail of message 1 carries its UIDL and the unstuffed body.
    std::unique_ptr<ClsEmail> e(p.fetchFull(1, nullptr, nullptr, log));
    ASSERT_TRUE(e);
    StringBuffer uid;
    e->getUidl(uid);
    StringBuffer first(static_cast<StringBuffer*>(lines.elementAt(0))->getString());
    EXPECT_TRUE(first.endsWith(uid.getString())) << first.getString() << " / " << uid.getString();
    EXPECT_EQ(p.numberOfUidl(uid.getString()), 1);
    XString body;
    e->get_Body(body);
    EXPECT_STREQ(body.getUtf8(), "hello\r\n.a line with a dot\r\n..two\r\n");
    StringBuffer ho;
    EXPECT_FALSE(e->email().getHeaderFieldNoLog("TSZ-HeaderOnly", ho));

    // TOP: the header-only e-mail with its size from LIST.
    std::unique_ptr<ClsEmail> h(p.fetchHeader(0, 3, nullptr, log));
    ASSERT_TRUE(h);
    StringBuffer v;
    EXPECT_TRUE(h->email().getHeaderFieldNoLog("TSZ-HeaderOnly", v));
    EXPECT_STREQ(v.getString(), "true");
    v.clear();
    EXPECT_TRUE(h->email().getHeaderFieldNoLog("TSZ-Size", v));
    EXPECT_EQ(v.intValue(), int32_t(crlf(kMixed).size()));

    // The uuencoded file became an attachment; the mixed message keeps its PDF.
    std::unique_ptr<ClsEmail> uu(p.fetchFull(2, nullptr, nullptr, log));
    ASSERT_TRUE(uu);
    EXPECT_EQ(uu->email().getNumAttachments(log, false), 1);
    std::unique_ptr<ClsEmail> mixed(p.fetchFull(3, nullptr, nullptr, log));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->email().getNumAttachments(log, false), 1);

    // The session log has the dialogue without the password or bodies.
    const std::string s = p.sessionLog().getString();
    EXPECT_NE(s.find("PASS ****"), std::string::npos) << s;
    EXPECT_EQ(s.find(kPassword), std::string::npos);
    EXPECT_EQ(log.text.find(kPassword), std::string::npos);
    EXPECT_EQ(s.find("a line with a dot"), std::string::npos);
    EXPECT_TRUE(p.quit(nullptr, log));
}

TEST_F(Pop3Dovecot, DeleteResetAndQuitCommit) {
    Pop3 p;
    configure(p, server->port);
    RecordingLog log;
    ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log)) << log.text;
    ASSERT_TRUE(p.markForDelete(2, nullptr, log));
    EXPECT_FALSE(p.markForDelete(2, nullptr, log)); // already marked
    StringBuffer text;
    EXPECT_FALSE(p.retrieve(2, -1, text, nullptr, log));
    EXPECT_TRUE(log.has("Message already marked for delete.")) << log.text;
    ASSERT_TRUE(p.rset(nullptr, log));
    EXPECT_TRUE(p.retrieve(2, -1, text, nullptr, log));
    ASSERT_TRUE(p.markForDelete(1, nullptr, log));
    ASSERT_TRUE(p.noop(nullptr, log));
    ASSERT_TRUE(p.quit(nullptr, log));
    EXPECT_FALSE(p.inTransaction());

    Pop3 again;
    configure(again, server->port);
    ASSERT_TRUE(again.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log));
    EXPECT_EQ(again.messageCount(nullptr, log), 2);
    again.quit(nullptr, log);
}

TEST_F(Pop3Dovecot, WrongPasswordAndInjectionAreRefused) {
    Pop3 p;
    configure(p, server->port, "wrong");
    RecordingLog log;
    EXPECT_FALSE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log));
    EXPECT_TRUE(log.has("Authentication failed.")) << log.text;
    EXPECT_FALSE(p.inTransaction());

    Pop3 q;
    configure(q, server->port, "pw\r\nDELE 1");
    RecordingLog log2;
    EXPECT_FALSE(q.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log2));
    EXPECT_TRUE(log2.has("refused")) << log2.text;
    EXPECT_EQ(std::string(q.sessionLog().getString()).find("DELE"), std::string::npos);
}

class Pop3Tls : public tls_test::PkiSuite {};

TEST_F(Pop3Tls, StlsThenLogin) {
    ASSERT_TRUE(ok);
    std::system(("chmod -R a+rX " + pki->dir).c_str());
    DovecotServer server("tim", kPassword, pki->dir + "/server.pem", pki->dir + "/server.key");
    if (!server.why.empty()) GTEST_SKIP() << server.why;
    server.addMessage("1000000001.M1P1.host", kPlain);
    ASSERT_TRUE(server.start());
    Pop3 p;
    configure(p, server.port);
    p.setUseStls(true);
    RecordingLog log;
    ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log)) << log.text;
    EXPECT_TRUE(p.socket().isTls());
    // No command, no handshake flight waits for a delayed acknowledgement.
    EXPECT_TRUE(p.socket().activeSocket().tcpNoDelay());
    StringBuffer text;
    ASSERT_TRUE(p.retrieve(1, -1, text, nullptr, log));
    Email2::undoDotStuffing(text);
    EXPECT_EQ(std::string(text.getString(), text.getSize()), crlf(kPlain));
    p.quit(nullptr, log);

    // The same mailbox over TLS from the first byte.
    Pop3 tls;
    configure(tls, server.sslPort);
    tls.setPopSsl(true);
    RecordingLog tlsLog;
    ASSERT_TRUE(tls.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, tlsLog))
        << tlsLog.text;
    EXPECT_TRUE(tls.socket().isTls());
    EXPECT_TRUE(tls.socket().activeSocket().tcpNoDelay());
    StringBuffer again;
    ASSERT_TRUE(tls.retrieve(1, -1, again, nullptr, tlsLog));
    Email2::undoDotStuffing(again);
    EXPECT_EQ(std::string(again.getString(), again.getSize()), crlf(kPlain));
    tls.quit(nullptr, tlsLog);
}

// ---- scripted peers ------------------------------------------------------------------

namespace {

// Answers each command line with the text the script gives for it.
LoopbackPeer::Handler scripted(const std::string& greeting,
                               std::vector<std::pair<std::string, std::string>> replies) {
    return [greeting, replies](int fd) {
        sendText(fd, greeting);
        for (;;) {
            std::string line = recvUntil(fd, "\r\n");
            if (line.empty()) return;
            std::string verb = line.substr(0, line.find_first_of(" \r"));
            bool answered = false;
            for (const auto& r : replies) {
                if (r.first == verb) {
                    if (!r.second.empty()) sendText(fd, r.second);
                    answered = true;
                    break;
                }
            }
            if (!answered) sendText(fd, "+OK\r\n");
            if (verb == "QUIT") return;
        }
    };
}

} // namespace

TEST(Pop3Scripted, ListEndsOnlyAtALoneDotAndHugeNumbersAreIgnored) {
    LoopbackPeer peer(
        scripted("+OK ready\r\n", {{"UIDL", "+OK\r\n1 abc.\r\n2 .\r\n3 x..\r\n.\r\n"},
                                   {"LIST", "+OK\r\n1 100\r\n5000000 7\r\n2 200\r\n.\r\n"}}));
    Pop3 p;
    configure(p, peer.port());
    RecordingLog log;
    ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log)) << log.text;
    ExtPtrArray lines;
    lines.setOwnsItems(true);
    ASSERT_TRUE(p.uidl(nullptr, log, lines));
    EXPECT_EQ(lines.getSize(), 3);
    EXPECT_EQ(p.numberOfUidl("abc."), 1);
    EXPECT_EQ(p.numberOfUidl("x.."), 3);
    ASSERT_TRUE(p.list(nullptr, log));
    EXPECT_EQ(p.sizeOf(1), 100);
    EXPECT_EQ(p.sizeOf(2), 200);
    EXPECT_EQ(p.sizeOf(5000000), 0);
}

// An id listed for two messages, and a message listed under two ids, name
// no one message; the same line twice still names its message.
TEST(Pop3Scripted, AUidlListedForTwoMessagesNamesNone) {
    LoopbackPeer peer(scripted(
        "+OK ready\r\n",
        {{"UIDL", "+OK\r\n1 a\r\n2 b\r\n3 b\r\n4 c\r\n4 d\r\n5 e\r\n5 e\r\n6 f\r\n.\r\n"}}));
    Pop3 p;
    configure(p, peer.port());
    RecordingLog log;
    ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log)) << log.text;
    ExtPtrArray lines;
    lines.setOwnsItems(true);
    ASSERT_TRUE(p.uidl(nullptr, log, lines));
    EXPECT_EQ(p.numberOfUidl("a"), 1);
    EXPECT_EQ(p.numberOfUidl("b"), Pop3::kUidlRepeated);
    EXPECT_EQ(p.numberOfUidl("c"), Pop3::kUidlRepeated);
    EXPECT_EQ(p.numberOfUidl("d"), Pop3::kUidlRepeated);
    EXPECT_EQ(p.numberOfUidl("e"), 5);
    EXPECT_EQ(p.numberOfUidl("f"), 6);
    EXPECT_EQ(p.numberOfUidl("g"), -1);
}

TEST(Pop3Scripted, ImapGreetingAndTruncatedReply) {
    {
        LoopbackPeer peer(scripted("* OK IMAP4rev1 ready\r\n", {}));
        Pop3 p;
        configure(p, peer.port());
        RecordingLog log;
        EXPECT_FALSE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log));
        EXPECT_TRUE(log.has("This seems to be an IMAP server")) << log.text;
    }
    {
        // A reply that stops before its own dot line is no message, whatever
        // its last line ends in (">." included): the call fails and the
        // session ends, since the rest would answer the next command.
        LoopbackPeer peer(
            scripted("+OK ready\r\n", {{"RETR", "+OK\r\nSubject: t\r\n\r\n<html></html>.\r\n"}}));
        Pop3 p;
        configure(p, peer.port());
        p.setReadTimeoutMs(300);
        RecordingLog log;
        ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log)) << log.text;
        StringBuffer text;
        EXPECT_FALSE(p.retrieve(1, -1, text, nullptr, log)) << log.text;
        EXPECT_TRUE(log.has("Receive until matching . failed")) << log.text;
        EXPECT_FALSE(p.inTransaction());
        LogNull quiet;
        EXPECT_FALSE(p.socket().isConnected(quiet, false));
    }
}

TEST(Pop3Scripted, RequiresSslRetriesWithStlsOnce) {
    LoopbackPeer peer(scripted("+OK ready\r\n", {{"PASS", "-ERR Plaintext login requires SSL\r\n"},
                                                 {"CAPA", "+OK\r\nSTLS\r\n.\r\n"},
                                                 {"STLS", "-ERR not now\r\n"}}));
    Pop3 p;
    configure(p, peer.port());
    RecordingLog log;
    EXPECT_FALSE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log));
    EXPECT_TRUE(log.has("Will retry with POP3 STLS...")) << log.text;
    EXPECT_TRUE(log.has("Failed to get STLS response")) << log.text;
    EXPECT_FALSE(p.useStls());
}

// A server whose reply line never ends (python3, tests/peers): the call
// ends at the line bound with the reason logged, and the session is closed,
// since the rest of that line could only be taken for the next reply.
TEST(Pop3Hostile, AnEndlessReplyLineEndsTheCallAtTheLineBound) {
    for (const std::string where : {"greeting", "STAT", "LIST"}) {
        SCOPED_TRACE(where);
        ChildProcess server({"/usr/bin/python3",
                             std::string(TS_SOURCE_DIR) + "/tests/peers/pop3_hostile_server.py",
                             where});
        const int port = std::atoi(server.readLine().c_str());
        ASSERT_GT(port, 0);
        Pop3 p;
        configure(p, port);
        RecordingLog log;
        const bool loggedIn = p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log);
        if (where == "greeting") {
            EXPECT_FALSE(loggedIn);
        } else {
            ASSERT_TRUE(loggedIn) << log.text;
            int32_t count = 0;
            uint32_t size = 0;
            EXPECT_FALSE(where == "STAT" ? p.stat(nullptr, log, count, size)
                                         : p.list(nullptr, log));
        }
        EXPECT_TRUE(log.has("Too much data received before the expected terminator."))
            << log.text.substr(0, 3000);
        EXPECT_TRUE(log.has("maxBytes: 65536")) << log.text.substr(0, 3000);
        EXPECT_TRUE(log.has("Closing the POP3 connection")) << log.text.substr(0, 3000);
        EXPECT_FALSE(p.inTransaction());
        LogNull quiet;
        ASSERT_FALSE(p.socket().isConnected(quiet, false));
        // The server saw the connection end and says how much it sent.
        EXPECT_GT(std::atoll(server.readLine().c_str()), 65536);
    }
}

// Bytes the server sends while the session sits unused answer no command:
// the next use finds them, ends the session and fails; the use after that
// logs in anew. Before, they were read as the next command's reply.
TEST(Pop3Scripted, BytesNobodyAskedForWhileUnusedFailTheNextUse) {
    std::atomic<bool> sendStray{false};
    std::atomic<bool> strayTaken{false};
    std::atomic<int> sessions{0};
    LoopbackPeer peer([&](int fd) {
        const int session = ++sessions;
        sendText(fd, "+OK ready\r\n");
        for (;;) {
            std::string line = recvUntil(fd, "\r\n");
            if (line.empty()) return;
            if (line.rfind("STAT", 0) == 0) {
                sendText(fd, "+OK 2 200\r\n");
                if (session != 1) continue;
                sendUnaskedLine(fd, "+OK 1 100\r\n", sendStray);
                strayTaken = true;
                continue;
            }
            sendText(fd, "+OK\r\n");
            if (line.rfind("QUIT", 0) == 0) return;
        }
    });
    Pop3 p;
    configure(p, peer.port());
    RecordingLog log;
    ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log)) << log.text;
    EXPECT_EQ(p.messageCount(nullptr, log), 2);
    sendStray = true;
    ASSERT_TRUE(testhelp::waitUntil([&] { return strayTaken.load(); }));
    EXPECT_FALSE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log));
    EXPECT_TRUE(p.lastCommandOutOfStep());
    EXPECT_TRUE(log.has("while the session was unused")) << log.text;
    EXPECT_FALSE(p.inTransaction());
    RecordingLog again;
    ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, again)) << again.text;
    EXPECT_EQ(p.messageCount(nullptr, again), 2);
    EXPECT_EQ(sessions.load(), 2);
}

// A reply with a line nobody asked for behind it, in the same write, is no
// one's answer: the call fails and the session ends (before, the extra line
// answered the next command).
TEST(Pop3Scripted, ALineBehindAReplyEndsTheSession) {
    LoopbackPeer peer(scripted("+OK ready\r\n", {{"STAT", "+OK 5 500\r\n+OK 2 200\r\n"}}));
    Pop3 p;
    configure(p, peer.port());
    RecordingLog log;
    ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log)) << log.text;
    EXPECT_EQ(p.messageCount(nullptr, log), -1);
    EXPECT_TRUE(p.lastCommandOutOfStep());
    EXPECT_FALSE(p.inTransaction());
    LogNull quiet;
    EXPECT_FALSE(p.socket().isConnected(quiet, false));
}

// A message may begin with a field named like a status word ("+OK-Note:
// x") or with a status line itself ("+OK hello", "-ERR"): the mailbox holds
// it so. A reply read one line out of step (a line sent ahead of the real
// status line) begins so too; the size LIST gave the message tells the two
// apart. Of exactly that size it is the message, read whole as python's
// poplib reads it, and TOP's text is taken once RETR has shown it. Listed
// without its first line (what a line ahead of the reply would add), or
// with no size listed, a status-line lead fails the fetch and ends the
// session, the messages before it read whole. A field lead needs no size.
TEST(Pop3Scripted, AMessageMayBeginAsAStatusLine) {
    const std::string dir = std::string(TS_SOURCE_DIR) + "/tests/peers/";
    enum class Size { Exact, LeadLeftOut, NotListed };
    const std::vector<std::pair<std::string, bool>> leads = {
        {"+OK-Note: x", false}, {"-ERR-Note: x", false}, {"+OK hello", true},
        {"-ERR", true},         {"+ok", true},           {"-ERR\tno", true}};
    for (const auto& [lead, statusLine] : leads) {
        ChildProcess exact(
            {"/usr/bin/python3", dir + "mail_step_server.py", "pop3", "--lead=" + lead});
        const int exactPort = std::atoi(exact.readLine().c_str());
        ASSERT_GT(exactPort, 0);
        ChildProcess oracle(
            {"/usr/bin/python3", dir + "pop3_oracle.py", std::to_string(exactPort), "raw"});
        std::vector<std::string> expected;
        for (std::string line; oracle.nextLine(line);) {
            std::string text;
            for (size_t i = 0; i + 1 < line.size(); i += 2)
                text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            expected.push_back(text);
        }
        ASSERT_EQ(expected.size(), 3u) << "python's poplib could not read the mailbox";
        ASSERT_EQ(expected[1].rfind(lead + "\r\n", 0), 0u);
        const std::string short2 = std::to_string(expected[1].size() - lead.size() - 2);
        ChildProcess leadLeftOut({"/usr/bin/python3", dir + "mail_step_server.py", "pop3",
                                  "--lead=" + lead, "--size2", short2});
        const int leadLeftOutPort = std::atoi(leadLeftOut.readLine().c_str());
        ASSERT_GT(leadLeftOutPort, 0);
        for (const Size size : {Size::Exact, Size::LeadLeftOut, Size::NotListed}) {
            for (const bool top : {false, true}) {
                SCOPED_TRACE(lead + " / size " + std::to_string(int(size)) +
                             (top ? " / TOP" : " / RETR"));
                const bool whole = !statusLine || size == Size::Exact;
                Pop3 p;
                configure(p, size == Size::LeadLeftOut ? leadLeftOutPort : exactPort);
                RecordingLog log;
                ASSERT_TRUE(p.ensureTransactionState(nullptr, nullptr, nullptr, nullptr, log))
                    << log.text;
                if (size != Size::NotListed) {
                    ASSERT_TRUE(p.list(nullptr, log)) << log.text;
                }
                for (int n = 1; n <= 3; ++n) {
                    StringBuffer text;
                    if (!whole && n == 2) {
                        EXPECT_FALSE(p.retrieve(n, top ? 0 : -1, text, nullptr, log)) << log.text;
                        EXPECT_EQ(text.getSize(), 0);
                        EXPECT_TRUE(p.lastCommandOutOfStep());
                        EXPECT_FALSE(p.inTransaction());
                        break;
                    }
                    ASSERT_TRUE(p.retrieve(n, top ? 0 : -1, text, nullptr, log)) << n << "\n"
                                                                                 << log.text;
                    Email2::undoDotStuffing(text);
                    // TOP gives the header lines (the blank line after them
                    // is dropped).
                    const std::string& want = expected[n - 1];
                    EXPECT_EQ(std::string(text.getString(), text.getSize()),
                              top ? want.substr(0, want.find("\r\n\r\n") + 2) : want)
                        << n;
                }
                EXPECT_EQ(p.inTransaction(), whole);
                p.quit(nullptr, log);
            }
        }
    }
}
