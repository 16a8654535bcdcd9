// One generated table of the mail manager's POP3 and SMTP calls against a
// scripted server (tests/peers/mail_step_server.py) that misbehaves at one
// step: replies cut at every line and left stalled past ReadTimeout, a line
// nobody asked for before and after every command's reply, a lone "." inside
// every multi-line reply, counts and sizes that are negative, huge or no
// number. The rule for every row and call: a message the call reports is
// the server's whole message, as python's poplib reads the same mailbox
// from the same server behaving well (tests/peers/pop3_oracle.py); a send
// succeeds only when the server really accepted that message. Each call is
// followed by the kept connection's next use under the same rule. Beside
// the table, messages stored in dovecot whose first line reads as a status
// line are read by the same rule.

#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"
#include "tests/net/tls/PkiSuite.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/DovecotServer.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

struct Xs : XString {
    explicit Xs(const std::string& s) { setFromUtf8(s.c_str()); }
};

std::string script(const char* name) {
    return std::string(TS_SOURCE_DIR) + "/tests/peers/" + name;
}

struct StepServer {
    explicit StepServer(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", script("mail_step_server.py")});
        child = std::make_unique<ChildProcess>(args);
        port = std::atoi(child->readLine().c_str());
    }
    std::unique_ptr<ChildProcess> child;
    int port = 0;
};

using Message = std::pair<std::string, std::string>; // subject, body

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

// The mailbox as python's poplib reads it from the POP3 server on port.
std::vector<Message> poplibMailbox(int port) {
    ChildProcess reader({"/usr/bin/python3", script("pop3_oracle.py"), std::to_string(port)});
    std::vector<Message> box;
    for (std::string line; !(line = reader.readLine()).empty();) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        size_t tab = line.find('\t');
        if (tab == std::string::npos) break;
        box.emplace_back(line.substr(0, tab), unescape(line.substr(tab + 1)));
    }
    return box;
}

// The mailbox as python's poplib reads it from a well-behaved server
// started with args (the mailbox's makings).
std::vector<Message> oracleMailbox(const std::vector<std::string>& args) {
    std::vector<std::string> serverArgs = {"pop3"};
    serverArgs.insert(serverArgs.end(), args.begin(), args.end());
    StepServer server(serverArgs);
    return poplibMailbox(server.port);
}

std::string normalised(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

Message ours(ClsEmail& e) {
    XString subject, body;
    e.get_Subject(subject);
    e.get_Body(body);
    return {subject.getUtf8(), normalised(body.getUtf8())};
}

long peakRssKb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void pointPop3(ClsMailMan& mm, int port) {
    mm.put_MailHost(Xs("127.0.0.1"));
    mm.put_MailPort(port);
    mm.put_PopUsername(Xs("tim"));
    mm.put_PopPassword(Xs("pw"));
    mm.put_ConnectTimeout(5);
    mm.put_ReadTimeout(1);
}

// Every message of a bundle is the mailbox's message at its place (headers
// only: its subject). Returns the count checked.
int checkBundle(ClsEmailBundle* bundle, const std::vector<Message>& box, bool headersOnly,
                const std::string& where) {
    if (bundle == nullptr) return -1;
    const int n = bundle->get_MessageCount();
    EXPECT_LE(n, int(box.size())) << where;
    for (int i = 0; i < n && i < int(box.size()); ++i) {
        std::unique_ptr<ClsEmail> e(bundle->GetEmail(i));
        if (!e) {
            ADD_FAILURE() << where << ": no e-mail at " << i;
            continue;
        }
        Message m = ours(*e);
        EXPECT_EQ(m.first, box[i].first) << where << " #" << i + 1;
        if (!headersOnly) {
            EXPECT_EQ(m.second, box[i].second) << where << " #" << i + 1;
        }
    }
    return n;
}

enum class Pop3Call { CheckMail, CopyMail, GetAllHeaders };

struct Pop3Row {
    std::vector<std::string> args;
    // What the row must end in for CopyMail: true when it must fail (give
    // no bundle, or a short one), false when it must give the whole box,
    // unset (-1) when either is sound.
    int copyMustFail = -1;
    // The makings of the mailbox the server holds (none: the plain one).
    std::vector<std::string> mailbox = {};
};

std::string rowName(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s.empty() ? "(clean)" : s;
}

std::vector<Pop3Row> pop3Rows() {
    std::vector<Pop3Row> rows;
    rows.push_back({{}, 0});
    // Lines of each reply the server sends (status line included).
    const std::vector<std::pair<std::string, int>> replies = {
        {"greeting", 1}, {"USER", 1}, {"PASS", 1},  {"STAT", 1},
        {"LIST", 5},     {"UIDL", 5}, {"RETR", 10}, {"TOP", 6}};
    for (const auto& [verb, lines] : replies) {
        for (int n = 0; n < lines; ++n)
            rows.push_back({{"--at", verb, "--how", "cut-" + std::to_string(n)}, -1});
        // In front of RETR's or TOP's status line, in the same write, the
        // line reads as the status and the real status line as the
        // message's first line (poplib too); such a message, longer than
        // LIST said, is refused.
        rows.push_back({{"--at", verb, "--how", "stray-before"}, -1});
        rows.push_back({{"--at", verb, "--how", "stray-after"}, -1});
        if (lines > 1) rows.push_back({{"--at", verb, "--how", "lone-dot"}, -1});
    }
    // Counts and sizes no session can work with.
    for (const char* stat : {"-3 100", "2147483647 100", "99999999999 100", "50000000 100",
                             "abc 100", "3 -5", "+3 100", "", "3"})
        rows.push_back({{"--stat", stat}, 1});
    // A size beyond 32 bits is only a figure: the box is read whole.
    rows.push_back({{"--stat", "3 99999999999"}, 0});
    for (const char* size : {"-5", "99999999999", "abc", "2147483648"})
        rows.push_back({{"--size2", size}, 1});
    rows.push_back({{"--list-only", "2"}, 1});
    // A message whose first field is named like a status word is read whole
    // (Pop3Scripted.AMessageMayBeginAsAStatusLine holds the raw text of
    // such messages against poplib's).
    for (const char* lead : {"+OK-Note: x", "-ERR-Note: x"}) {
        const std::string arg = std::string("--lead=") + lead;
        rows.push_back({{arg}, 0, {arg}});
    }
    // One whose first line is a status line is read whole when it is the
    // size LIST gave it; of another size it reads as a reply out of step
    // (as under stray-before), and the call does not give the whole box.
    for (const char* lead : {"+OK hello", "-ERR", "+ok", "-ERR\tno"}) {
        const std::string arg = std::string("--lead=") + lead;
        rows.push_back({{arg}, 0, {arg}});
        rows.push_back({{arg, "--size2", "100"}, 1, {arg}});
    }
    return rows;
}

} // namespace

TEST(MailStepTable, Pop3CallsReportOnlyTheServersWholeMessages) {
    const std::vector<Message> clean = oracleMailbox({});
    ASSERT_EQ(clean.size(), 3u) << "python's poplib could not read the scripted mailbox";
    for (const Pop3Row& row : pop3Rows()) {
        const std::string name = rowName(row.args);
        std::vector<std::string> args = {"pop3"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        StepServer server(args);
        ASSERT_GT(server.port, 0) << name;
        const std::vector<Message> box = row.mailbox.empty() ? clean : oracleMailbox(row.mailbox);
        ASSERT_EQ(box.size(), 3u) << name << ": python's poplib could not read the mailbox";
        for (Pop3Call call : {Pop3Call::CheckMail, Pop3Call::CopyMail, Pop3Call::GetAllHeaders}) {
            const std::string where = name + " / call " + std::to_string(int(call));
            SCOPED_TRACE(where);
            ClsMailMan mm;
            pointPop3(mm, server.port);
            const long rssBefore = peakRssKb();
            const auto start = std::chrono::steady_clock::now();
            if (call == Pop3Call::CheckMail) {
                const int32_t count = mm.CheckMail(nullptr);
                // Either no count, or the one the server states as a number.
                if (count != -1 && count != 3) {
                    const std::string stat = row.args.size() == 2 && row.args[0] == "--stat"
                                                 ? row.args[1]
                                                 : std::string("3 ");
                    EXPECT_EQ(std::to_string(count), stat.substr(0, stat.find(' '))) << where;
                }
                for (const char* bad : {"-3 100", "99999999999 100", "abc 100", "3 -5", "+3 100"}) {
                    if (row.args.size() == 2 && row.args[1] == bad) {
                        EXPECT_EQ(count, -1);
                    }
                }
            } else {
                const bool headers = call == Pop3Call::GetAllHeaders;
                std::unique_ptr<ClsEmailBundle> got(headers ? mm.GetAllHeaders(0, nullptr)
                                                            : mm.CopyMail(nullptr));
                const int n = checkBundle(got.get(), box, headers, where);
                if (row.copyMustFail == 0) {
                    EXPECT_EQ(n, 3) << where;
                } else if (row.copyMustFail == 1) {
                    EXPECT_LT(n, 3) << where;
                }
            }
            // The kept session's next use: the same rule.
            std::unique_ptr<ClsEmailBundle> next(mm.CopyMail(nullptr));
            checkBundle(next.get(), box, false, where + " (next use)");
            (void)mm.Pop3EndSession(nullptr);
            // No count makes work or memory: the server's messages are small.
            EXPECT_LT(peakRssKb() - rssBefore, 64 * 1024) << where;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << where;
        }
    }
}

// A mailbox may store a message whose first line reads as a status line
// (a local delivery stores what it is given, and dovecot serves it as
// stored). dovecot lists its exact size (leaving out the line end it adds to
// a message that has none), so CopyMail and GetAllHeaders read it and every
// message after it, in this session and the next, as python's poplib reads
// the mailbox.
TEST(MailStepTable, AStatusLineLeadStoredInDovecotIsReadLikeAnyMessage) {
    struct Case {
        const char* lead;
        int at;            // the message that begins with it
        bool lastLineEnds; // whether its last line has a line end
    };
    const Case cases[] = {{"+OK hello", 2, true}, {"+OK hello", 1, true}, {"-ERR", 2, true},
                          {"-ERR", 1, true},      {"+ok", 2, true},       {"+ok", 1, true},
                          {"-ERR\tno", 2, true},  {"-ERR\tno", 1, true},  {"+OK hello", 2, false}};
    for (const Case& c : cases) {
        const std::string where = std::string(c.lead) + " / message " + std::to_string(c.at) +
                                  (c.lastLineEnds ? "" : " / no last line end");
        SCOPED_TRACE(where);
        DovecotServer pop("tim", "pw");
        if (!pop.why.empty()) GTEST_SKIP() << pop.why;
        for (int k = 1; k <= 3; ++k) {
            const std::string n = std::to_string(k);
            std::string text = "From: a@x.test\nTo: b@y.test\nSubject: msg " + n + "\n\nbody " + n;
            if (k == c.at) text = std::string(c.lead) + "\n" + text;
            if (k != c.at || c.lastLineEnds) text += "\n";
            pop.addMessage("100000000" + n + ".M" + n + "P1.host", text);
        }
        ASSERT_TRUE(pop.start());
        const std::vector<Message> box = poplibMailbox(pop.port);
        ASSERT_EQ(box.size(), 3u) << "python's poplib could not read the mailbox";
        ClsMailMan mm;
        pointPop3(mm, pop.port);
        for (int round = 1; round <= 2; ++round) {
            std::unique_ptr<ClsEmailBundle> all(mm.CopyMail(nullptr));
            EXPECT_EQ(checkBundle(all.get(), box, false, where), 3) << round;
            std::unique_ptr<ClsEmailBundle> heads(mm.GetAllHeaders(0, nullptr));
            EXPECT_EQ(checkBundle(heads.get(), box, true, where), 3) << round;
            // The next round is a new session.
            (void)mm.Pop3EndSession(nullptr);
        }
    }
}

namespace {

struct SmtpRow {
    std::vector<std::string> args;
    // The server takes every message (its answer to the data is 250): each
    // send must say so.
    bool taken = false;
};

std::vector<SmtpRow> smtpRows() {
    std::vector<SmtpRow> rows = {{{}, true}, {{"--final", "554 5.7.1 Rejected"}}};
    const std::vector<std::pair<std::string, int>> replies = {
        {"greeting", 1}, {"EHLO", 4}, {"MAIL", 1}, {"RCPT", 1},
        {"DATA", 1},     {"END", 1},  {"RSET", 1}, {"QUIT", 1}};
    for (const auto& [verb, lines] : replies) {
        for (int n = 0; n < lines; ++n)
            rows.push_back({{"--at", verb, "--how", "cut-" + std::to_string(n)}});
        for (const char* how : {"stray-before", "stray-after"}) {
            rows.push_back({{"--at", verb, "--how", how}});
            // The server refuses the message itself: a stray "250" must not
            // stand in for its answer.
            rows.push_back({{"--at", verb, "--how", how, "--final", "554 5.7.1 Rejected"}});
        }
        // The reply and a goodbye in one write, then the close: the reply
        // answers its command, the goodbye ends the connection. A message
        // whose data got 250 so was sent; the next one connects anew, also
        // when the goodbye came behind the RSET that checked the kept one.
        for (const char* how : {"goodbye-after", "shutdown-after"}) {
            rows.push_back(
                {{"--at", verb, "--how", how}, verb == "END" || verb == "QUIT" || verb == "RSET"});
            if (verb == "END")
                rows.push_back({{"--at", verb, "--how", how, "--final", "554 5.7.1 Rejected"}});
        }
    }
    return rows;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

TEST(MailStepTable, SmtpSendsSucceedOnlyForMessagesTheServerAccepted) {
    for (const SmtpRow& row : smtpRows()) {
        // SendEmail, and SendEmailEx's own steps (the send, then the close).
        for (bool thenClose : {false, true}) {
            const std::string where = rowName(row.args) + (thenClose ? " / SendEmailEx" : "");
            SCOPED_TRACE(where);
            const testhelp::TempDir folder; // removed whatever the row does
            const std::string& dir = folder.path();
            ASSERT_FALSE(dir.empty());
            std::vector<std::string> args = {"smtp", dir};
            args.insert(args.end(), row.args.begin(), row.args.end());
            StepServer server(args);
            ASSERT_GT(server.port, 0);
            ClsMailMan mm;
            mm.put_SmtpHost(Xs("127.0.0.1"));
            mm.put_SmtpPort(server.port);
            mm.put_ConnectTimeout(5);
            mm.put_ReadTimeout(1);
            mm.setHelloName("client.test.invalid");
            // The first send, then the kept connection's next use.
            for (int k = 1; k <= 2; ++k) {
                ClsEmail e;
                const std::string subject = "step " + std::to_string(k);
                e.put_Subject(Xs(subject));
                e.put_From(Xs("sender@example.test"));
                ASSERT_TRUE(e.AddTo(Xs(""), Xs("rcpt@example.test")));
                e.put_Body(
                    Xs("body of " + subject + "\r\nmiddle line\r\nend of " + subject + "\r\n"));
                const bool sent = mm.SendEmail(&e, nullptr);
                if (thenClose && sent) (void)mm.CloseSmtpConnection(nullptr);
                // Never taken twice, whatever the answer.
                int found = 0;
                for (int m = 1; m <= 4; ++m) {
                    const std::string base = dir + "/msg-" + std::to_string(m);
                    const std::string text = slurp(base + ".eml");
                    if (text.find("Subject: " + subject + "\r\n") == std::string::npos) continue;
                    ++found;
                    if (!sent) continue;
                    // Sent: the message the server took is this one, whole,
                    // and the server's own answer to its data was 250.
                    EXPECT_NE(text.find("\r\n\r\nbody of " + subject +
                                        "\r\nmiddle line\r\nend of " + subject + "\r\n"),
                              std::string::npos)
                        << text;
                    EXPECT_EQ(slurp(base + ".final").substr(0, 3), "250") << "message " << k;
                }
                EXPECT_LE(found, 1) << "message " << k << " taken " << found << " times";
                if (sent) {
                    EXPECT_EQ(found, 1) << "message " << k << " reported sent, never taken";
                }
                if (row.taken && !sent) {
                    StringBuffer said;
                    mm.log().getText(said);
                    ADD_FAILURE() << "message " << k << " taken, reported not sent\n"
                                  << said.getString();
                }
            }
        }
    }
}

// Bytes the SMTP server sends while the kept connection sits unused: the
// next send finds them before its RSET, closes the connection and fails;
// the send after that connects anew. Before, the stray "250" answered RSET
// and every reply after it answered the command before.
TEST(MailStepTable, SmtpBytesWhileUnusedFailTheNextSend) {
    std::atomic<bool> sendStray{false};
    std::atomic<bool> strayTaken{false};
    std::atomic<int> connections{0};
    std::atomic<int> accepted{0};
    LoopbackPeer peer([&](int fd) {
        const int conn = ++connections;
        sendText(fd, "220 mx.test.invalid ready\r\n");
        for (;;) {
            std::string line = recvUntil(fd, "\r\n");
            if (line.empty()) return;
            if (line.rfind("DATA", 0) == 0) {
                sendText(fd, "354 go ahead\r\n");
                if (recvUntil(fd, "\r\n.\r\n").empty()) return;
                ++accepted;
                sendText(fd, "250 2.0.0 Accepted\r\n");
                if (conn != 1) continue;
                sendUnaskedLine(fd, "250 stray ok\r\n", sendStray);
                strayTaken = true;
                continue;
            }
            sendText(fd, line.rfind("QUIT", 0) == 0 ? "221 bye\r\n" : "250 OK\r\n");
            if (line.rfind("QUIT", 0) == 0) return;
        }
    });
    ClsMailMan mm;
    mm.put_SmtpHost(Xs("127.0.0.1"));
    mm.put_SmtpPort(peer.port());
    mm.put_ConnectTimeout(5);
    mm.put_ReadTimeout(5);
    mm.setHelloName("client.test.invalid");
    auto send = [&](const char* subject) {
        ClsEmail e;
        e.put_Subject(Xs(subject));
        e.put_From(Xs("sender@example.test"));
        EXPECT_TRUE(e.AddTo(Xs(""), Xs("rcpt@example.test")));
        e.put_Body(Xs("body\r\n"));
        return mm.SendEmail(&e, nullptr);
    };
    ASSERT_TRUE(send("one"));
    sendStray = true;
    ASSERT_TRUE(testhelp::waitUntil([&] { return strayTaken.load(); }));
    EXPECT_FALSE(send("two"));
    StringBuffer text;
    mm.log().getText(text);
    EXPECT_NE(std::string(text.getString()).find("while the connection was unused"),
              std::string::npos)
        << text.getString();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_TRUE(send("three"));
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_EQ(connections.load(), 2);
}

// A server that ends a kept connection while it sits unused, with a goodbye
// line or without: under TLS by a close-notify while its TCP connection
// stays open, in plain TCP by a close. The connection has ended, nothing is
// out of step: the next use connects anew and reads the whole mailbox (as
// python's poplib reads it) or sends its message. Before, a close-notify
// counted as bytes nobody asked for and the next use failed.
class MailStepIdleEnd : public tls_test::PkiSuite {};

namespace {

// The mail manager aimed at a step server's SMTP side by its name.
void aimAtStepServer(ClsMailMan& mm, int port, bool tls) {
    mm.put_SmtpHost(Xs("localhost"));
    mm.put_SmtpPort(port);
    mm.put_SmtpSsl(tls);
    mm.put_ConnectTimeout(5);
    mm.put_ReadTimeout(5);
    mm.setHelloName("client.test.invalid");
}

// Sends a message of that subject (its body names it too); what the send
// answered.
bool sendSubject(ClsMailMan& mm, const std::string& subject) {
    ClsEmail e;
    e.put_Subject(Xs(subject));
    e.put_From(Xs("sender@example.test"));
    EXPECT_TRUE(e.AddTo(Xs(""), Xs("rcpt@example.test")));
    e.put_Body(Xs("body of " + subject + "\r\n"));
    return mm.SendEmail(&e, nullptr);
}

} // namespace

TEST_F(MailStepIdleEnd, TheNextUseOfAConnectionTheServerEndedConnectsAnew) {
    ASSERT_TRUE(ok);
    const std::vector<Message> box = oracleMailbox({});
    ASSERT_EQ(box.size(), 3u) << "python's poplib could not read the scripted mailbox";
    for (bool tls : {true, false}) {
        for (bool goodbye : {false, true}) {
            std::vector<std::string> common = {"--idle-end", "1000"};
            if (tls) {
                for (const std::string& a : {std::string("--cert"), pki->dir + "/server.pem",
                                             std::string("--key"), pki->dir + "/server.key"})
                    common.push_back(a);
            }
            const std::string where =
                std::string(tls ? "TLS" : "plain") + (goodbye ? ", goodbye line" : "");
            SCOPED_TRACE(where);
            {
                std::vector<std::string> args = {"pop3"};
                args.insert(args.end(), common.begin(), common.end());
                if (goodbye) args.push_back("--goodbye=-ERR Disconnected for inactivity");
                StepServer server(args);
                ASSERT_GT(server.port, 0);
                ClsMailMan mm;
                pointPop3(mm, server.port);
                mm.put_MailHost(Xs("localhost"));
                mm.put_PopSsl(tls);
                std::unique_ptr<ClsEmailBundle> first(mm.CopyMail(nullptr));
                EXPECT_EQ(checkBundle(first.get(), box, false, where), 3);
                ASSERT_EQ(server.child->readLine(), "idle-end");
                std::unique_ptr<ClsEmailBundle> next(mm.CopyMail(nullptr));
                EXPECT_EQ(checkBundle(next.get(), box, false, where + " (next use)"), 3);
                (void)mm.Pop3EndSession(nullptr);
            }
            const testhelp::TempDir folder; // removed whatever the row does
            const std::string& dir = folder.path();
            ASSERT_FALSE(dir.empty());
            std::vector<std::string> args = {"smtp", dir};
            args.insert(args.end(), common.begin(), common.end());
            if (goodbye) args.push_back("--goodbye=421 4.4.2 Idle too long");
            StepServer server(args);
            ASSERT_GT(server.port, 0);
            ClsMailMan mm;
            aimAtStepServer(mm, server.port, tls);
            for (int k = 1; k <= 2; ++k) {
                const std::string subject = "idle " + std::to_string(k);
                EXPECT_TRUE(sendSubject(mm, subject)) << "message " << k;
                const std::string text = slurp(dir + "/msg-" + std::to_string(k) + ".eml");
                EXPECT_NE(text.find("Subject: " + subject + "\r\n"), std::string::npos) << text;
                if (k == 1) {
                    ASSERT_EQ(server.child->readLine(), "idle-end");
                }
            }
        }
    }
}

// The answer to the data and a goodbye in one TLS record, then the close
// (no close-notify): the message was taken and the send says so; the next
// send connects anew. Each message is taken once.
TEST_F(MailStepIdleEnd, AGoodbyeBehindTheAnswerOverTlsLeavesTheSendDone) {
    ASSERT_TRUE(ok);
    for (const char* how : {"goodbye-after", "shutdown-after"}) {
        SCOPED_TRACE(how);
        const testhelp::TempDir folder; // removed whatever the row does
        const std::string& dir = folder.path();
        ASSERT_FALSE(dir.empty());
        StepServer server({"smtp", dir, "--at", "END", "--how", how, "--cert",
                           pki->dir + "/server.pem", "--key", pki->dir + "/server.key"});
        ASSERT_GT(server.port, 0);
        ClsMailMan mm;
        aimAtStepServer(mm, server.port, true);
        for (int k = 1; k <= 2; ++k) {
            const std::string subject = "bye " + std::to_string(k);
            EXPECT_TRUE(sendSubject(mm, subject)) << "message " << k;
            const std::string text = slurp(dir + "/msg-" + std::to_string(k) + ".eml");
            EXPECT_NE(text.find("Subject: " + subject + "\r\n"), std::string::npos) << text;
        }
        EXPECT_FALSE(std::filesystem::exists(dir + "/msg-3.eml"));
    }
}
