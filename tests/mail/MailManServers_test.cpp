// The mail manager end to end against real servers on 127.0.0.1: aiosmtpd
// (tests/peers/smtp_server.py) for sending, dovecot for the mailbox, dnsmasq
// for MX records. What was delivered is judged by python3's email package.
#include "core/containers/ClsStringArray.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"
#include "mail/MailManCallback.h"
#include "mail/email/Email2.h"
#include "mime/address/Rfc822Address.h"
#include "platform/mxlookup.h"
#include "platform/namelookup.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/DnsmasqServer.h"
#include "tests/peers/DovecotServer.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

const char kUser[] = "rita";
const char kPassword[] = "pop-s3cret";

std::string mailManLog(ClsMailMan& m) {
    StringBuffer sb;
    m.log().getText(sb);
    return sb.getString();
}

// A text as the mail manager takes it.
struct Text {
    explicit Text(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

Text x(const std::string& s) {
    return Text(s);
}

std::string subjectOf(ClsEmail& e) {
    XString s;
    e.get_Subject(s);
    return s.getUtf8();
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The python3-made message of the examples, written afresh into dir.
std::string makeMessage(const std::string& dir) {
    std::string path = dir + "/message.eml";
    std::string cmd =
        "/usr/bin/python3 " + std::string(TS_SOURCE_DIR) + "/examples/make-message.py " + path;
    return std::system(cmd.c_str()) == 0 ? path : std::string();
}

// python3's email package compares what was sent with what arrived.
bool sameMessage(const std::string& expected, const std::string& received, std::string& why) {
    std::string out = received + ".compare";
    std::string cmd = "/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                      "/tests/peers/mail_compare.py " + expected + " " + received + " > " + out;
    bool same = std::system(cmd.c_str()) == 0;
    why = readFile(out);
    return same;
}

void pointAt(ClsMailMan& m, int smtpPort, int popPort) {
    m.put_SmtpHost(x("127.0.0.1"));
    m.put_SmtpPort(smtpPort);
    m.put_MailHost(x("127.0.0.1"));
    m.put_MailPort(popPort);
    m.put_PopUsername(x(kUser));
    m.put_PopPassword(x(kPassword));
    m.put_ConnectTimeout(5);
    m.put_ReadTimeout(10);
    m.setHelloName("client.test.invalid");
}

// What the script's callback would see of a mailbox read.
class RecordingCallback : public MailManCallback {
public:
    void SendPercentDone(int32_t percent, bool& abort) override {
        abort = false;
        sendPercent = percent;
    }
    void ReadPercentDone(int32_t percent, bool& abort) override {
        abort = false;
        readPercent = percent;
        ++readReports;
    }
    void MailAbortCheck(bool& abort) override { abort = false; }
    void MailReceived(const char* subject, const char* fromAddress, const char*, const char*,
                      const char*, const char* uidl, int32_t size) override {
        received.push_back(std::string(subject) + "|" + fromAddress + "|" + uidl + "|" +
                           std::to_string(size > 0));
    }
    int32_t sendPercent = -1;
    int32_t readPercent = -1;
    int readReports = 0;
    std::vector<std::string> received;
};

// An SMTP server that delivers into the Maildir a dovecot serves.
class MailServers : public ::testing::Test {
protected:
    void SetUp() override {
        pop = std::make_unique<DovecotServer>(kUser, kPassword);
        if (!pop->why.empty()) GTEST_SKIP() << pop->why;
        ASSERT_TRUE(pop->start());
        smtp = std::make_unique<SmtpPeer>(std::vector<std::string>{"--maildir", pop->maildir});
        ASSERT_GT(smtp->port, 0);
        pointAt(mm, smtp->port, pop->port);
    }
    std::unique_ptr<DovecotServer> pop;
    std::unique_ptr<SmtpPeer> smtp;
    ClsMailMan mm;
};

} // namespace

TEST_F(MailServers, ALoadedMessageIsSentAndReadBackUnchanged) {
    std::string eml = makeMessage(smtp->dir);
    ASSERT_FALSE(eml.empty());
    std::unique_ptr<ClsEmail> email(mm.LoadEml(x(eml)));
    ASSERT_NE(email, nullptr) << mailManLog(mm);

    RecordingCallback cb;
    ASSERT_TRUE(mm.SendEmail(email.get(), &cb)) << mailManLog(mm);
    EXPECT_EQ(cb.sendPercent, 100);
    EXPECT_EQ(mm.lastSmtpReplyCode(), 250);
    std::string record = smtp->record(1);
    EXPECT_NE(record.find("\"mail_from\": \"sender@example.test\""), std::string::npos) << record;
    for (const char* rcpt : {"rita@example.test", "bob@example.test", "carla@example.test"})
        EXPECT_NE(record.find(rcpt), std::string::npos) << record;
    std::string why;
    EXPECT_TRUE(sameMessage(eml, smtp->dir + "/msg-1.eml", why)) << why;

    // The same message read back over POP3.
    EXPECT_EQ(mm.CheckMail(&cb), 1) << mailManLog(mm);
    EXPECT_EQ(mm.GetMailboxCount(nullptr), 1);
    EXPECT_GT(mm.GetMailboxSize(nullptr), 2000u);
    std::unique_ptr<ClsEmailBundle> headers(mm.GetAllHeaders(0, &cb));
    ASSERT_NE(headers, nullptr) << mailManLog(mm);
    ASSERT_EQ(headers->get_MessageCount(), 1);
    EXPECT_EQ(subjectOf(*headers->emailAt(0)), "Grüße aus Tessaro – a message really sent");
    std::unique_ptr<ClsEmailBundle> full(mm.CopyMail(&cb));
    ASSERT_NE(full, nullptr) << mailManLog(mm);
    ASSERT_EQ(full->get_MessageCount(), 1);
    EXPECT_EQ(cb.readPercent, 100);
    // Each downloaded e-mail reached the callback with its UIDL.
    ASSERT_EQ(cb.received.size(), 2u);
    EXPECT_EQ(
        cb.received[1].rfind("Grüße aus Tessaro – a message really sent|sender@example.test|", 0),
        0u)
        << cb.received[1];
    // Rendered again and compared with the file.
    StringBuffer again;
    ASSERT_TRUE(full->emailAt(0)->email().AssembleMime(full->emailAt(0)->email(), again, nullptr,
                                                       nullptr, nullptr, mm.log(), 0, false, false,
                                                       false));
    std::string back = smtp->dir + "/read-back.eml";
    std::ofstream(back, std::ios::binary) << again.getString();
    EXPECT_TRUE(sameMessage(eml, back, why)) << why;
    EXPECT_TRUE(mm.Pop3EndSession(nullptr));
}

TEST_F(MailServers, WhatASendChangesAndWhatItNeverTransmits) {
    std::string mime = "Return-Path: <bounce@example.test>\r\n"
                       "From: Ann <ann@example.test>\r\nTo: tim@example.test\r\n"
                       "Subject: instructions\r\nTSX-Bcc: hidden@example.test\r\n"
                       "TSX-ReturnReceipt: YES\r\nX-Keep: yes\r\n\r\nbody\r\n";
    std::unique_ptr<ClsEmail> email(mm.LoadMime(x(mime)));
    ASSERT_NE(email, nullptr) << mailManLog(mm);
    ASSERT_TRUE(mm.SendEmail(email.get(), nullptr)) << mailManLog(mm);
    ASSERT_TRUE(mm.SendEmail(email.get(), nullptr)) << mailManLog(mm);
    std::string first = smtp->message(1), second = smtp->message(2);
    // The Return-Path is the envelope sender and is not transmitted.
    EXPECT_NE(smtp->record(1).find("\"mail_from\": \"bounce@example.test\""), std::string::npos);
    EXPECT_EQ(first.find("Return-Path"), std::string::npos) << first;
    EXPECT_EQ(first.find("TSX-"), std::string::npos) << first;
    EXPECT_NE(first.find("Bcc: hidden@example.test"), std::string::npos) << first;
    EXPECT_NE(first.find("Disposition-Notification-To: <ann@example.test>"), std::string::npos)
        << first;
    EXPECT_EQ(smtp->record(1).find("hidden@example.test"), std::string::npos);
    // Each send gives a new Message-ID, which the script's e-mail keeps.
    auto idOf = [](const std::string& m) {
        size_t at = m.find("Message-ID: ");
        return at == std::string::npos ? std::string() : m.substr(at, m.find('\r', at) - at);
    };
    EXPECT_FALSE(idOf(first).empty()) << first;
    EXPECT_NE(idOf(first), idOf(second));
    StringBuffer kept;
    email->email().getHeaderFieldNoLog("Message-ID", kept);
    EXPECT_NE(idOf(second).find(kept.getString()), std::string::npos);

    // The kept connection: RSET before reuse, then the command itself.
    std::string before = smtp->transcript();
    EXPECT_TRUE(mm.SmtpNoop(nullptr)) << mailManLog(mm);
    EXPECT_TRUE(mm.SmtpReset(nullptr)) << mailManLog(mm);
    std::string added = smtp->transcript().substr(before.size());
    EXPECT_EQ(added, "RSET\nNOOP\nRSET\nRSET\n");
    EXPECT_TRUE(mm.CloseSmtpConnection(nullptr));
    EXPECT_NE(smtp->transcript().find("QUIT"), std::string::npos);
    EXPECT_TRUE(mm.OpenSmtpConnection(nullptr)) << mailManLog(mm);
    EXPECT_EQ(mm.SendEmail(nullptr, nullptr), false);
    EXPECT_NE(mailManLog(mm).find("Email object reference is NULL"), std::string::npos);
}

// Hostile received mail sent on: encoded words that decode to line breaks
// stay inside their fields (python3 finds no extra field, aiosmtpd no extra
// recipient), and a comma list of copies reaches every address.
TEST_F(MailServers, LineBreaksFromEncodedWordsStayInsideTheirFields) {
    const std::string eml = smtp->dir + "/hostile.eml";
    std::ofstream(eml, std::ios::binary)
        << "From: =?utf-8?q?Ann=0D=0ABcc:_from@evil.test?= <ann@example.test>\r\n"
           "To: =?utf-8?q?Tim=0D=0AX-Injected:_to?= <tim@example.test>\r\n"
           "Cc: cc1@example.test, cc2@example.test\r\n"
           "Subject: =?utf-8?q?hello=0D=0ABcc:_evil@example.com=0D=0AX-Injected:_yes?=\r\n"
           "X-Note: =?utf-8?q?a=0Abcc:_note@evil.test?=\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n";
    std::unique_ptr<ClsEmail> email(mm.LoadEml(x(eml)));
    ASSERT_NE(email, nullptr) << mailManLog(mm);
    ASSERT_TRUE(mm.SendEmail(email.get(), nullptr)) << mailManLog(mm);
    const std::string sent = smtp->message(1);
    for (const char* line : {"\nBcc:", "\nbcc:", "\nX-Injected:"})
        EXPECT_EQ(sent.find(line), std::string::npos) << line << "\n" << sent;
    const std::string record = smtp->record(1);
    for (const char* rcpt : {"tim@example.test", "cc1@example.test", "cc2@example.test"})
        EXPECT_NE(record.find(rcpt), std::string::npos) << record;
    EXPECT_EQ(record.find("evil"), std::string::npos) << record;
    // python3 reads the fields of what arrived, each decoded line break
    // held as U+FFFD (decoded text never ends a value).
    const std::string said = testhelp::runPython(
        "import email\n"
        "from email.header import decode_header, make_header\n"
        "m = email.message_from_bytes(open('" +
        smtp->dir +
        "/msg-1.eml', 'rb').read())\n"
        "assert 'Bcc' not in m and 'X-Injected' not in m, m.keys()\n"
        "s = str(make_header(decode_header(m['Subject'])))\n"
        "assert s == 'hello\\ufffd\\ufffdBcc: evil@example.com\\ufffd\\ufffdX-Injected: yes', "
        "repr(s)\n"
        "print('same')\n");
    EXPECT_EQ(said, "same\n") << sent;
}

namespace {

// A mail manager pointed at an aiosmtpd peer started with the options
// given, and a small message to send through it.
class MailManSend : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& options) {
        smtp = std::make_unique<SmtpPeer>(options);
        ASSERT_GT(smtp->port, 0);
        pointAt(mm, smtp->port, 1);
        email.reset(mm.LoadMime(
            x("From: a@example.test\r\nTo: b@example.test\r\nSubject: s\r\n\r\nx\r\n")));
        ASSERT_NE(email, nullptr);
    }
    std::unique_ptr<SmtpPeer> smtp;
    ClsMailMan mm;
    std::unique_ptr<ClsEmail> email;
};

} // namespace

TEST_F(MailManSend, AMessageLimitReplyReconnectsAndSendsOnce) {
    start({"--limit", "1"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(mm.SendEmail(email.get(), nullptr)) << mailManLog(mm);
    ASSERT_TRUE(mm.SendEmail(email.get(), nullptr)) << mailManLog(mm);
    EXPECT_NE(mailManLog(mm).find("Reconnecting to the SMTP server and retrying..."),
              std::string::npos);
    EXPECT_NE(mailManLog(mm).find("smtpConversation2"), std::string::npos);
    EXPECT_FALSE(smtp->record(2).empty());
    EXPECT_TRUE(smtp->record(3).empty());
}

// The bounce address is the envelope sender: like a recipient it must be
// one mailbox, or the send fails before MAIL FROM. A list, or a command
// smuggled in behind it, never becomes some other sender.
TEST_F(MailManSend, ABounceAddressThatIsNotOneMailboxFailsTheSend) {
    start({});
    if (HasFatalFailure()) return;
    // A stray angle bracket is no wrapping to take off: such a text is
    // refused whole, never sent as the address its other pieces make.
    for (const char* bounce :
         {"x@example.test>\r\nRCPT TO:<victim2@example.test", "a@x.test, b@y.test",
          "a@x.test;b@y.test", "Tim t@example.test", "a@x.test>junk", "<a@x.test>junk",
          "junk<a@x.test>", "a@<x.test>", "<<a@x.test>>", "a@x.test>"}) {
        SCOPED_TRACE(bounce);
        email->put_BounceAddress(x(bounce));
        EXPECT_FALSE(mm.SendEmail(email.get(), nullptr));
        EXPECT_NE(mailManLog(mm).find("A sender is not one e-mail address; nothing was sent."),
                  std::string::npos)
            << mailManLog(mm);
    }
    const std::string t = smtp->transcript();
    EXPECT_EQ(t.find("MAIL FROM"), std::string::npos) << t;
    EXPECT_EQ(t.find("victim2"), std::string::npos) << t;
    // One mailbox, in angle brackets or bare, goes out as it is.
    const char* wrapped[] = {"<bounce@example.test>", " < bounce@example.test > ",
                             "bounce@example.test"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(wrapped[i]);
        email->put_BounceAddress(x(wrapped[i]));
        ASSERT_TRUE(mm.SendEmail(email.get(), nullptr)) << mailManLog(mm);
        EXPECT_NE(smtp->record(i + 1).find("\"mail_from\": \"bounce@example.test\""),
                  std::string::npos)
            << smtp->record(i + 1);
    }
}

TEST_F(MailManSend, TheRenderingTakesTheEmailsLockWhileTheScriptChangesIt) {
    start({});
    if (HasFatalFailure()) return;
    std::atomic<bool> done{false};
    std::thread script([&] {
        for (int i = 0; !done.load(); ++i) {
            email->put_Subject(x("subject " + std::to_string(i)));
            email->put_Body(x(std::string(static_cast<size_t>(100 + i % 50), 'b')));
        }
    });
    bool ok = true;
    for (int i = 0; i < 5; ++i)
        ok = mm.SendEmail(email.get(), nullptr) && ok;
    done.store(true);
    script.join();
    EXPECT_TRUE(ok) << mailManLog(mm);
    // Each message went out whole, with one of the subjects the script set.
    for (int i = 1; i <= 5; ++i)
        EXPECT_NE(smtp->message(i).find("\r\nSubject: s"), std::string::npos) << i;
}

// A quote in an attachment's name (given by the script or by the file's own
// name) stays inside the one filename and name parameter: python3's email
// package reads the whole name, once.
TEST_F(MailManSend, AQuoteInAnAttachmentNameStaysInsideItsParameter) {
    start({});
    if (HasFatalFailure()) return;
    const std::string plain = smtp->dir + "/report.txt";
    const std::string quoted = smtp->dir + "/say \"hi\".txt";
    for (const std::string& path : {plain, quoted})
        std::ofstream(path, std::ios::binary) << "attached\r\n";
    struct Case {
        std::string path;
        const char* rename; // null: the file's own name
        std::string expected;
    } cases[] = {
        {plain, "report\"; filename=\"evil.exe", "report\"; filename=\"evil.exe"},
        {quoted, nullptr, "say \"hi\".txt"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::unique_ptr<ClsEmail> e(mm.LoadMime(
            x("From: a@example.test\r\nTo: b@example.test\r\nSubject: att\r\n\r\nx\r\n")));
        ASSERT_NE(e, nullptr);
        XString type;
        ASSERT_TRUE(e->AddFileAttachment(x(c.path), type));
        if (c.rename != nullptr) {
            ASSERT_TRUE(e->SetAttachmentFilename(0, x(c.rename)));
        }
        ASSERT_TRUE(mm.SendEmail(e.get(), nullptr)) << mailManLog(mm);
        ++n;
        const std::string said = testhelp::runPython(
            "import email, email.utils\n"
            "m = email.message_from_bytes(open('" +
            smtp->dir + "/msg-" + std::to_string(n) +
            ".eml', 'rb').read())\n"
            "for p in m.walk():\n"
            "    if p.get_content_disposition() == 'attachment':\n"
            "        cd = [k for k, v in p.get_params(header='content-disposition')]\n"
            "        ct = [k for k, v in p.get_params()]\n"
            "        print(p.get_filename())\n"
            "        print(email.utils.collapse_rfc2231_value(p.get_param('name')))\n"
            "        print(cd.count('filename'), ct.count('name'))\n");
        EXPECT_EQ(said, c.expected + "\n" + c.expected + "\n1 1\n") << smtp->message(n);
    }
}

namespace {

// The A-label of a domain (given as a python3 string literal), as
// python3's idna codec makes it.
std::string aLabelOf(const std::string& domain) {
    std::string label = testhelp::runPython("print('" + domain + "'.encode('idna').decode())\n");
    if (!label.empty() && label.back() == '\n') label.pop_back();
    return label;
}

} // namespace

// Addresses are never sent changed: a non-ASCII domain goes as its A-label
// (python3's idna codec is the oracle) in MAIL, RCPT and the header; a
// non-ASCII local part goes in UTF-8 with SMTPUTF8 to a server that offers
// it, and to one that does not nothing is sent.
TEST(MailManAddresses, NonAsciiDomainsAndLocalParts) {
    const std::string fromDomain = aLabelOf("ex\u00e4mple.test");
    const std::string toDomain = aLabelOf("b\u00fccher.test");
    ASSERT_EQ(fromDomain.rfind("xn--", 0), 0u) << fromDomain;
    const std::string umlautDomain = "ex\xC3\xA4mple.test";
    struct Case {
        const char* what;
        bool smtpUtf8;
        std::string local;
        std::string name;
        bool sent;
    } cases[] = {
        {"ASCII local part, no SMTPUTF8", false, "joerg", "J\xC3\xB6rg M\xC3\xBCller", true},
        {"non-ASCII local part, no SMTPUTF8", false, "j\xC3\xB6rg", "J\xC3\xB6rg", false},
        {"non-ASCII local part, SMTPUTF8", true, "j\xC3\xB6rg", "J\xC3\xB6rg M\xC3\xBCller", true},
        {"non-ASCII local part, no display name, SMTPUTF8", true, "j\xC3\xB6rg", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpPeer smtp(c.smtpUtf8 ? std::vector<std::string>{"--smtputf8"}
                                 : std::vector<std::string>{});
        ASSERT_GT(smtp.port, 0);
        ClsMailMan mm;
        pointAt(mm, smtp.port, 1);
        ClsEmail e;
        e.put_Subject(x("addresses"));
        e.put_From(x(c.name.empty() ? c.local + "@" + umlautDomain
                                    : c.name + " <" + c.local + "@" + umlautDomain + ">"));
        // A bare address with no display name as well.
        ASSERT_TRUE(e.AddTo(x(""), x(c.local + "@b\xC3\xBC"
                                               "cher.test")));
        e.put_Body(x("hello\r\n"));
        EXPECT_EQ(mm.SendEmail(&e, nullptr), c.sent) << mailManLog(mm);
        const std::string t = smtp.transcript();
        if (!c.sent) {
            EXPECT_EQ(t.find("MAIL"), std::string::npos) << t;
            EXPECT_NE(mailManLog(mm).find("does not offer SMTPUTF8"), std::string::npos);
            EXPECT_NE(mailManLog(mm).find(c.local + "@" + umlautDomain), std::string::npos)
                << mailManLog(mm);
            continue;
        }
        const std::string sender = c.local + "@" + fromDomain;
        // A UTF-8 header is 8-bit data as well.
        EXPECT_NE(t.find("MAIL FROM:<" + sender + ">" +
                         (c.smtpUtf8 ? " BODY=8BITMIME SMTPUTF8" : "") + "\n"),
                  std::string::npos)
            << t;
        const std::string recipient = c.local + "@" + toDomain;
        EXPECT_NE(t.find("RCPT TO:<" + recipient + ">\n"), std::string::npos) << t;
        // The header carries the same addresses; the display name keeps its
        // encoded words.
        const std::string said = testhelp::runPython(
            "import email, email.policy\n"
            "raw = open('" +
            smtp.dir +
            "/msg-1.eml', 'rb').read()\n"
            "m = email.message_from_string(raw.decode('utf-8'), policy=email.policy.default)\n"
            "f = m['From'].addresses[0]\n"
            "print(f.display_name + '|' + f.addr_spec + '|' + m['To'].addresses[0].addr_spec)\n"
            "print(all(b < 128 for b in raw.split(b'\\r\\n\\r\\n')[0]) or 'utf-8 header')\n");
        EXPECT_EQ(said, c.name + "|" + sender + "|" + recipient + "\n" +
                            (c.smtpUtf8 ? "utf-8 header" : "True") + "\n")
            << smtp.message(1);
    }
}

// A UTF-8 header needs 8BITMIME as well as SMTPUTF8: a server offering only
// the latter gets nothing, and the log names the field that holds the bytes.
TEST(MailManAddresses, Utf8HeaderWithoutEightBitMimeNamesTheField) {
    const std::pair<const char*, const char*> cases[] = {
        {"To", "j\xC3\xB6rg@example.test"},
        {"Cc", "s\xC3\xB8ren@example.test"},
    };
    for (const auto& [field, address] : cases) {
        SCOPED_TRACE(field);
        SmtpPeer smtp({"--smtputf8", "--no-8bitmime"});
        ASSERT_GT(smtp.port, 0);
        ClsMailMan mm;
        pointAt(mm, smtp.port, 1);
        ClsEmail e;
        e.put_Subject(x("eight bit"));
        e.put_From(x("f@example.test"));
        ASSERT_TRUE(std::string(field) == "To" ? e.AddTo(x(""), x(address))
                                               : e.AddCC(x(""), x(address)));
        if (std::string(field) == "Cc") {
            ASSERT_TRUE(e.AddTo(x(""), x("t@example.test")));
        }
        e.put_Body(x("hello\r\n"));
        EXPECT_FALSE(mm.SendEmail(&e, nullptr));
        EXPECT_EQ(smtp.transcript().find("MAIL"), std::string::npos) << smtp.transcript();
        EXPECT_NE(mailManLog(mm).find(std::string("where: ") + field), std::string::npos)
            << mailManLog(mm);
    }
}

// Host names with an underscore (some internal hosts have one) are hosts:
// python's smtplib sends to them, and so does the library.
TEST(MailManAddresses, AnUnderscoreInAHostNameIsSent) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    pointAt(mm, smtp.port, 1);
    ClsEmail e;
    e.put_Subject(x("underscore"));
    e.put_From(x("f@my_host.example"));
    ASSERT_TRUE(e.AddTo(x(""), x("u@sub_d.corp.example")));
    e.put_Body(x("hello\r\n"));
    EXPECT_TRUE(mm.SendEmail(&e, nullptr)) << mailManLog(mm);
    const std::string t = smtp.transcript();
    EXPECT_NE(t.find("MAIL FROM:<f@my_host.example>"), std::string::npos) << t;
    EXPECT_NE(t.find("RCPT TO:<u@sub_d.corp.example>"), std::string::npos) << t;
}

// A domain whose labels are parted by the full stops IDNA maps to '.'
// (ideographic, full-width, half-width) goes to the host python's idna
// codec gives; one holding a Unicode space or an empty label is refused.
TEST(MailManAddresses, IdeographicFullStopsPartLabels) {
    const std::string toDomain = aLabelOf("b\u00fccher.test");
    const std::pair<const char*, bool> domains[] = {
        {"b\xC3\xBC"
         "cher\xE3\x80\x82test",
         true},
        {"b\xC3\xBC"
         "cher\xEF\xBC\x8Etest",
         true},
        {"b\xC3\xBC"
         "cher\xEF\xBD\xA1test",
         true},
        {"b\xC3\xBC"
         "cher\xC2\xA0.test",
         false},
        // Empty labels: python's codec refuses these too.
        {"b\xC3\xBC"
         "cher..test",
         false},
        {".b\xC3\xBC"
         "cher.test",
         false},
        {"b\xC3\xBC"
         "cher\xE3\x80\x82.test",
         false},
        {"b\xC3\xBC"
         "cher\xEF\xBC\x8E\xEF\xBD\xA1test",
         false},
        // A last label that maps to nothing (a soft hyphen, a zero-width
        // space) is empty too.
        {"b\xC3\xBC"
         "cher.test.\xC2\xAD",
         false},
        {"b\xC3\xBC"
         "cher.test.\xE2\x80\x8B",
         false},
    };
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    pointAt(mm, smtp.port, 1);
    for (const auto& [domain, sent] : domains) {
        SCOPED_TRACE(domain);
        ClsEmail e;
        e.put_Subject(x("stops"));
        e.put_From(x("f@good.test"));
        ASSERT_TRUE(e.AddTo(x(""), x(std::string("joerg@") + domain)));
        e.put_Body(x("hello\r\n"));
        const size_t before = smtp.transcript().size();
        EXPECT_EQ(mm.SendEmail(&e, nullptr), sent) << mailManLog(mm);
        const std::string t = smtp.transcript().substr(before);
        if (sent)
            EXPECT_NE(t.find("RCPT TO:<joerg@" + toDomain + ">\n"), std::string::npos) << t;
        else
            EXPECT_EQ(t.find("RCPT"), std::string::npos) << t;
    }
}

// Display names and addresses as a server without SMTPUTF8 receives them
// read back as they were given, by python3's email package (its default
// policy and its compat32 getaddresses) and by LoadEml: names with quotes,
// backslashes, commas, brackets, tabs and outer blanks, ASCII and not, and
// every domain an A-label, with no byte above 127 in the header.
TEST(MailManAddresses, DisplayNamesAndDomainsReadBackAsGiven) {
    const std::string bucherA = aLabelOf("b\u00fccher.test");
    const std::string munchenA = aLabelOf("m\u00fcnchen.test");
    ASSERT_EQ(munchenA.rfind("xn--", 0), 0u) << munchenA;
    const std::string bucher = "b\xC3\xBC"
                               "cher.test";
    const std::string munchen = "m\xC3\xBCnchen.test";
    struct Recipient {
        const char* field;
        std::string name;
        std::string local;
        std::string domain;  // as given
        std::string aDomain; // as sent
        bool blanksKept;     // python's default policy keeps the name's blanks
    } rcpts[] = {
        {"To", "Sales \"Team\" Desk", "sales", bucher, bucherA, true},
        {"To", "", "info", bucher, bucherA, true},
        {"To", "Desk", "desk", munchen, munchenA, true},
        {"To", "back\\slash", "b", "example.test", "example.test", true},
        {"To", "tab\there  twice", "t", "example.test", "example.test", true},
        {"To", " lead and trail ", "l", "example.test", "example.test", true},
        {"To", "a@b, c <d>; (e) [f]: g.", "at", "example.test", "example.test", true},
        {"Cc", "\xC3\x89quipe \"Z\"", "team", munchen, munchenA, true},
        {"Cc", "\"Q\"", "q", "example.test", "example.test", true},
        {"Cc", "\\\"", "e", "example.test", "example.test", true},
        {"Cc", "M\xC3\xBCller, \"Hans\" \\ (x) <y> =?_", "m", bucher, bucherA, true},
        {"Cc", " Zo\xC3\xAB ", "z", munchen, munchenA, true},
        // Inside an encoded word python's default policy reads a tab as a
        // blank; compat32 and LoadEml keep it.
        {"Cc", "Tab\tZo\xC3\xAB", "tz", "example.test", "example.test", false},
    };
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    pointAt(mm, smtp.port, 1);
    ClsEmail e;
    e.put_Subject(x("names"));
    e.put_From(x("\"\\\"Boss\\\" M\xC3\xBCller\" <boss@" + bucher + ">"));
    const std::string fromName = "\"Boss\" M\xC3\xBCller";
    for (const Recipient& r : rcpts) {
        const std::string address = r.local + "@" + r.domain;
        if (std::string(r.field) == "To")
            ASSERT_TRUE(e.AddTo(x(r.name), x(address))) << r.name;
        else
            ASSERT_TRUE(e.AddCC(x(r.name), x(address))) << r.name;
    }
    e.put_Body(x("hello\r\n"));
    ASSERT_TRUE(mm.SendEmail(&e, nullptr)) << mailManLog(mm);
    const std::string path = smtp.dir + "/msg-1.eml";
    EXPECT_NE(smtp.transcript().find("RCPT TO:<sales@" + bucherA + ">"), std::string::npos);

    std::string wantDefault = "From|" + fromName + "|boss@" + bucherA + "\n";
    std::string wantCompat = wantDefault;
    for (const char* field : {"To", "Cc"}) {
        for (const Recipient& r : rcpts) {
            if (std::string(r.field) != field) continue;
            std::string blanked = r.name;
            if (!r.blanksKept)
                for (char& c : blanked)
                    if (c == '\t') c = ' ';
            const std::string tail = "|" + r.local + "@" + r.aDomain + "\n";
            wantDefault += std::string(field) + "|" + blanked + tail;
            wantCompat += std::string(field) + "|" + r.name + tail;
        }
    }
    const std::string said = testhelp::runPython(
        "import email, email.policy, email.utils\n"
        "from email.header import decode_header, make_header\n"
        "raw = open('" +
        path +
        "', 'rb').read()\n"
        "print(all(b < 128 for b in raw.split(b'\\r\\n\\r\\n')[0]))\n"
        "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
        "for f in ('From', 'To', 'Cc'):\n"
        "    for a in m[f].addresses:\n"
        "        print(f + '|' + a.display_name + '|' + a.addr_spec)\n"
        "c = email.message_from_bytes(raw)\n"
        "for f in ('From', 'To', 'Cc'):\n"
        "    for n, a in email.utils.getaddresses(c.get_all(f)):\n"
        "        print(f + '|' + str(make_header(decode_header(n))) + '|' + a)\n");
    EXPECT_EQ(said, "True\n" + wantDefault + wantCompat) << smtp.message(1);

    // The library reads the same names and addresses from what arrived.
    std::unique_ptr<ClsEmail> back(mm.LoadEml(x(path)));
    ASSERT_NE(back, nullptr) << mailManLog(mm);
    auto line = [](const char* field, const Rfc822Address* a) {
        StringBuffer n;
        a->appendDecodedName(n);
        return std::string(field) + "|" + n.getString() + "|" + a->getAddress() + "\n";
    };
    ASSERT_NE(back->email().getFrom(), nullptr);
    std::string read = line("From", back->email().getFrom());
    for (int32_t i = 0; i < back->email().getNumTo(); ++i)
        read += line("To", back->email().getToAt(i));
    for (int32_t i = 0; i < back->email().getNumCc(); ++i)
        read += line("Cc", back->email().getCcAt(i));
    EXPECT_EQ(read, wantCompat) << smtp.message(1);
}

// An address only the header carries (Reply-To) with a non-ASCII local
// part makes the header UTF-8: a server without SMTPUTF8 gets nothing (the
// log names the address), one with it gets MAIL with SMTPUTF8.
TEST(MailManAddresses, AHeaderAddressWithoutAsciiFormNeedsSmtpUtf8) {
    const std::string replyTo = "j\xC3\xB6rg@example.test";
    for (bool smtpUtf8 : {false, true}) {
        SCOPED_TRACE(smtpUtf8 ? "SMTPUTF8 offered" : "no SMTPUTF8");
        SmtpPeer smtp(smtpUtf8 ? std::vector<std::string>{"--smtputf8"}
                               : std::vector<std::string>{});
        ASSERT_GT(smtp.port, 0);
        ClsMailMan mm;
        pointAt(mm, smtp.port, 1);
        ClsEmail e;
        e.put_Subject(x("reply"));
        e.put_From(x("ann@example.test"));
        e.put_ReplyTo(x("J\xC3\xB6rg <" + replyTo + ">"));
        ASSERT_TRUE(e.AddTo(x("Tim"), x("tim@example.test")));
        e.put_Body(x("hello\r\n"));
        EXPECT_EQ(mm.SendEmail(&e, nullptr), smtpUtf8) << mailManLog(mm);
        const std::string t = smtp.transcript();
        if (!smtpUtf8) {
            EXPECT_EQ(t.find("MAIL"), std::string::npos) << t;
            EXPECT_NE(mailManLog(mm).find("address in the message header has no ASCII form"),
                      std::string::npos)
                << mailManLog(mm);
            EXPECT_NE(mailManLog(mm).find(replyTo), std::string::npos);
            continue;
        }
        EXPECT_NE(t.find("MAIL FROM:<ann@example.test> BODY=8BITMIME SMTPUTF8\n"),
                  std::string::npos)
            << t;
        const std::string said =
            testhelp::runPython("import email, email.policy\n"
                                "m = email.message_from_bytes(open('" +
                                smtp.dir +
                                "/msg-1.eml', 'rb').read(), policy=email.policy.default)\n"
                                "a = m['Reply-To'].addresses[0]\n"
                                "print(a.display_name + '|' + a.addr_spec)\n");
        EXPECT_EQ(said, "J\xC3\xB6rg|" + replyTo + "\n") << smtp.message(1);
    }
}

TEST(MailManPorts, SmtpPortAndTlsCorrections) {
    // Every name is 127.0.0.1, where nothing listens on these ports: each
    // connect fails at once, after the correction.
    platform::setNameLookupHook([](const char*, uint32_t& addr) {
        addr = htonl(INADDR_LOOPBACK);
        return true;
    });
    struct Case {
        int port;
        const char* host;
        bool ssl, startTls;
        int portAfter;
        bool sslAfter, startTlsAfter;
    } cases[] = {
        // Port 25 keeps the TLS asked for: as STARTTLS.
        {110, "127.0.0.1", true, false, 25, false, true},
        {25, "127.0.0.1", true, false, 25, false, true},
        {25, "127.0.0.1", false, false, 25, false, false},
        {143, "127.0.0.1", false, true, 25, false, true},
        {465, "127.0.0.1", false, true, 465, true, false},
        {25, "127.0.0.1", true, true, 25, false, true},
        {587, "smtp.gmail.com", true, false, 587, false, true},
        {587, "mail.example.test", true, false, 587, true, false},
        {2526, "127.0.0.1", true, true, 2526, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " " + c.host);
        ClsMailMan mm;
        mm.put_SmtpHost(x(c.host));
        mm.put_SmtpPort(c.port);
        mm.put_SmtpSsl(c.ssl);
        mm.put_StartTLS(c.startTls);
        mm.put_ConnectTimeout(0);
        EXPECT_FALSE(mm.OpenSmtpConnection(nullptr));
        EXPECT_NE(mailManLog(mm).find("Failed to connect to SMTP server"), std::string::npos);
        EXPECT_EQ(mm.get_SmtpPort(), c.portAfter);
        EXPECT_EQ(mm.get_SmtpSsl(), c.sslAfter);
        EXPECT_EQ(mm.get_StartTLS(), c.startTlsAfter);
    }
    {
        // Without the correction nothing changes.
        ClsMailMan mm;
        mm.setAutoFixPorts(false);
        mm.put_ConnectTimeout(0);
        mm.put_SmtpPort(465);
        EXPECT_FALSE(mm.OpenSmtpConnection(nullptr));
        EXPECT_FALSE(mm.get_SmtpSsl());
    }
    {
        // A send settles both flags on: STARTTLS wins away from 465.
        ClsMailMan mm;
        mm.put_ConnectTimeout(0);
        mm.put_SmtpPort(587);
        mm.put_SmtpSsl(true);
        mm.put_StartTLS(true);
        ClsEmail email;
        email.put_From(x("a@example.test"));
        EXPECT_FALSE(mm.SendEmail(&email, nullptr));
        EXPECT_FALSE(mm.get_SmtpSsl());
        EXPECT_TRUE(mm.get_StartTLS());
    }
    platform::setNameLookupHook(nullptr);
}

TEST(MailManPorts, Pop3PortAndTlsCorrections) {
    struct Case {
        int port;
        bool ssl, stls;
        int portAfter;
        bool sslAfter, stlsAfter;
    } cases[] = {
        {993, false, false, 995, true, false},
        {995, false, true, 995, true, false},
        // TLS asked for on port 110 stays: through STLS.
        {143, true, false, 110, false, true},
        {25, true, false, 110, false, true},
        {110, true, false, 110, false, true},
        {143, false, false, 110, false, false},
        {110, true, true, 110, false, true},
        {2110, true, true, 2110, false, true},
        {2111, true, false, 2111, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ClsMailMan mm;
        mm.put_MailHost(x("127.0.0.1"));
        mm.put_MailPort(c.port);
        mm.put_PopSsl(c.ssl);
        mm.setPop3Stls(c.stls);
        mm.put_ConnectTimeout(0);
        EXPECT_FALSE(mm.Pop3BeginSession(nullptr));
        EXPECT_NE(mailManLog(mm).find("Failed to start POP3 session"), std::string::npos);
        EXPECT_EQ(mm.get_MailPort(), c.portAfter);
        EXPECT_EQ(mm.get_PopSsl(), c.sslAfter);
        EXPECT_EQ(mm.pop3Stls(), c.stlsAfter);
    }
}

namespace {

// A mailbox of ten messages; the fifth is large.
class Mailbox : public ::testing::Test {
protected:
    void SetUp() override {
        pop = std::make_unique<DovecotServer>(kUser, kPassword);
        if (!pop->why.empty()) GTEST_SKIP() << pop->why;
        for (int i = 1; i <= 10; ++i) {
            std::string body = i == 5 ? std::string(3000, 'z') + "\n" : "short body\n";
            pop->addMessage("100000000" + std::to_string(i - 1) + ".M" + std::to_string(i) +
                                "P1.host",
                            "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
                                "@example.test>\nTo: rita@example.test\nSubject: Message " +
                                std::to_string(i) + "\n\n" + body);
        }
        ASSERT_TRUE(pop->start());
        pointAt(mm, 1, pop->port);
    }
    std::vector<std::string> subjects(ClsEmailBundle* b) {
        std::vector<std::string> r;
        for (int i = 0; b && i < b->get_MessageCount(); ++i)
            r.push_back(subjectOf(*b->emailAt(i)));
        return r;
    }
    std::unique_ptr<DovecotServer> pop;
    ClsMailMan mm;
};

} // namespace

TEST_F(Mailbox, CountsHeadersAndCopiesWithLimitsAndFilter) {
    EXPECT_EQ(mm.CheckMail(nullptr), 10) << mailManLog(mm);
    EXPECT_EQ(mm.GetMailboxCount(nullptr), 10);
    EXPECT_GT(mm.GetMailboxSize(nullptr), 3000u);
    EXPECT_NE(mailManLog(mm).find("GetMailboxCount"), std::string::npos);

    RecordingCallback cb;
    std::unique_ptr<ClsEmailBundle> headers(mm.GetAllHeaders(1, &cb));
    ASSERT_NE(headers, nullptr) << mailManLog(mm);
    EXPECT_EQ(subjects(headers.get()).size(), 10u);
    EXPECT_EQ(subjects(headers.get()).front(), "Message 1");
    EXPECT_EQ(cb.received.size(), 10u);
    EXPECT_EQ(cb.readPercent, 100);

    struct Case {
        int maxCount, sizeLimit;
        const char* filter;
        std::vector<std::string> want;
        const char* logged;
    } cases[] = {
        {3, 0, "", {"Message 8", "Message 9", "Message 10"}, "maxCount"},
        {0,
         1000,
         "",
         {"Message 1", "Message 2", "Message 3", "Message 4", "Message 6", "Message 7", "Message 8",
          "Message 9", "Message 10"},
         "aboveSizeLimit: 5"},
        {7,
         1000,
         "",
         {"Message 4", "Message 6", "Message 7", "Message 8", "Message 9", "Message 10"},
         "aboveSizeLimit"},
        {0,
         0,
         "subject contains \"Message 1\" or from contains \"s3@\"",
         {"Message 1", "Message 3", "Message 10"},
         "numMessages: 10"},
        {20,
         0,
         "",
         {"Message 1", "Message 2", "Message 3", "Message 4", "Message 5", "Message 6", "Message 7",
          "Message 8", "Message 9", "Message 10"},
         "numMessages: 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxCount) + " " + std::to_string(c.sizeLimit) + " " +
                     c.filter);
        mm.put_MaxCount(c.maxCount);
        mm.put_SizeLimit(c.sizeLimit);
        mm.setFetchFilter(c.filter);
        std::unique_ptr<ClsEmailBundle> got(mm.CopyMail(nullptr));
        ASSERT_NE(got, nullptr) << mailManLog(mm);
        EXPECT_EQ(subjects(got.get()), c.want);
        EXPECT_NE(mailManLog(mm).find(c.logged), std::string::npos) << mailManLog(mm);
    }
    // Nothing was deleted: the session ends with the mailbox as it was.
    EXPECT_TRUE(mm.Pop3Noop(nullptr));
    EXPECT_TRUE(mm.Pop3Reset(nullptr));
    EXPECT_TRUE(mm.Pop3EndSession(nullptr));
    EXPECT_TRUE(mm.Pop3EndSession(nullptr));
    EXPECT_NE(mailManLog(mm).find("nothing to end"), std::string::npos);
    // A new session counts afresh: nothing of the old one's figures is kept.
    std::remove((pop->maildir + "/cur/1000000009.M10P1.host:2,S").c_str());
    EXPECT_EQ(mm.CheckMail(nullptr), 9);
    // The password never reaches the session log.
    StringBuffer session;
    mm.pop3SessionLog(session);
    EXPECT_EQ(std::string(session.getString()).find(kPassword), std::string::npos);
}

namespace {

// What a scripted mailbox does with a RETR or TOP once its hook has seen it.
enum class Fetch { Send, Answered, HangUp };

// A POP3 peer with three messages ("Message n"), the same on every
// connection. beforeFetch(fd, n) sees every RETR and TOP of message n first:
// the message is then sent, or the hook answered itself, or the connection
// ends without an answer. onStat, when given, answers STAT itself and says
// whether the session goes on.
LoopbackPeer::Handler scriptedMailbox(std::function<Fetch(int fd, int n)> beforeFetch,
                                      std::function<bool(int fd)> onStat = nullptr) {
    return [beforeFetch, onStat](int fd) {
        sendText(fd, "+OK ready\r\n");
        for (;;) {
            const std::string line = recvUntil(fd, "\r\n");
            if (line.empty()) return;
            const std::string verb = line.substr(0, line.find_first_of(" \r"));
            const bool fetch = verb == "RETR" || verb == "TOP";
            const int n = fetch ? std::atoi(line.c_str() + verb.size() + 1) : 0;
            if (verb == "STAT") {
                if (!onStat)
                    sendText(fd, "+OK 3 300\r\n");
                else if (!onStat(fd))
                    return;
            } else if (verb == "LIST") {
                sendText(fd, "+OK\r\n1 100\r\n2 100\r\n3 100\r\n.\r\n");
            } else if (verb == "UIDL") {
                sendText(fd, "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n");
            } else if (fetch) {
                const Fetch step = beforeFetch(fd, n);
                if (step == Fetch::HangUp) return;
                if (step == Fetch::Send)
                    sendText(fd, "+OK\r\nFrom: s@example.test\r\nSubject: Message " +
                                     std::to_string(n) + "\r\n\r\nbody\r\n.\r\n");
            } else {
                sendText(fd, "+OK\r\n");
            }
            if (verb == "QUIT") return;
        }
    };
}

// The scripted mailbox answering RETR and TOP of the broken messages with
// -ERR.
LoopbackPeer::Handler mailboxWithBroken(std::set<int> broken) {
    return scriptedMailbox([broken](int fd, int n) {
        if (broken.count(n) == 0) return Fetch::Send;
        sendText(fd, "-ERR message is unavailable\r\n");
        return Fetch::Answered;
    });
}

} // namespace

// A download that fails part-way must not look like a smaller mailbox: the
// log names the messages left out (and CopyMail's ends in "Failed."); when
// not one message could be read there is no bundle at all.
TEST(MailManMailbox, CopyMailAndGetAllHeadersThatCannotReadAMessageSaySo) {
    struct Case {
        std::set<int> broken;
        std::vector<std::string> want; // empty: no bundle
        const char* logged;
    } cases[] = {
        {{2},
         {"Message 1"},
         "Message 2 could not be downloaded; messages 2 to 3 are not in the bundle."},
        {{3}, {"Message 1", "Message 2"}, "Message 3 could not be downloaded."},
        {{1}, {}, "No message of the mailbox could be downloaded."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        LoopbackPeer peer(mailboxWithBroken(c.broken));
        for (const bool headers : {false, true}) {
            SCOPED_TRACE(headers ? "GetAllHeaders" : "CopyMail");
            ClsMailMan mm;
            pointAt(mm, 1, peer.port());
            std::unique_ptr<ClsEmailBundle> got(headers ? mm.GetAllHeaders(0, nullptr)
                                                        : mm.CopyMail(nullptr));
            const std::string log = mailManLog(mm);
            if (c.want.empty()) {
                EXPECT_EQ(got, nullptr);
            } else {
                ASSERT_NE(got, nullptr) << log;
                ASSERT_EQ(got->get_MessageCount(), static_cast<int32_t>(c.want.size()));
                for (size_t i = 0; i < c.want.size(); ++i)
                    EXPECT_EQ(subjectOf(*got->emailAt(static_cast<int32_t>(i))), c.want[i]);
            }
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            EXPECT_EQ(log.find("Success."), std::string::npos) << log;
            if (!headers) {
                EXPECT_NE(log.find("Failed."), std::string::npos) << log;
            }
            mm.Pop3EndSession(nullptr);
        }
    }
}

namespace {

// Asks to stop once the first message has arrived.
class StopAfterFirst : public RecordingCallback {
public:
    void ReadPercentDone(int32_t percent, bool& abort) override {
        RecordingCallback::ReadPercentDone(percent, abort);
        abort = !received.empty();
    }
};

} // namespace

// A download the script stopped keeps what came before the stop, but its
// log does not call it a success.
TEST(MailManMailbox, AnAbortedCopyMailIsNoSuccess) {
    LoopbackPeer peer(mailboxWithBroken({}));
    ClsMailMan mm;
    pointAt(mm, 1, peer.port());
    StopAfterFirst cb;
    std::unique_ptr<ClsEmailBundle> got(mm.CopyMail(&cb));
    const std::string log = mailManLog(mm);
    ASSERT_NE(got, nullptr) << log;
    EXPECT_EQ(got->get_MessageCount(), 1) << log;
    EXPECT_NE(log.find("Aborted by the application after 1 message(s)."), std::string::npos) << log;
    EXPECT_EQ(log.find("Success."), std::string::npos) << log;
    EXPECT_NE(log.find("Failed."), std::string::npos) << log;
}

TEST(MailManMailbox, AnEmptyMailboxGivesEmptyBundlesAndAWrongPasswordNothing) {
    DovecotServer pop(kUser, kPassword);
    if (!pop.why.empty()) GTEST_SKIP() << pop.why;
    ASSERT_TRUE(pop.start());
    ClsMailMan mm;
    pointAt(mm, 1, pop.port);
    EXPECT_EQ(mm.CheckMail(nullptr), 0) << mailManLog(mm);
    std::unique_ptr<ClsEmailBundle> h(mm.GetAllHeaders(0, nullptr));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->get_MessageCount(), 0);
    std::unique_ptr<ClsEmailBundle> c(mm.CopyMail(nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->get_MessageCount(), 0);
    EXPECT_TRUE(mm.Pop3EndSession(nullptr));

    mm.put_PopPassword(x("wrong"));
    EXPECT_EQ(mm.CheckMail(nullptr), -1);
    EXPECT_NE(mailManLog(mm).find("Not in transaction state"), std::string::npos);
    EXPECT_EQ(mm.CopyMail(nullptr), nullptr);
    EXPECT_NE(mailManLog(mm).find("Failed to ensure transaction state."), std::string::npos);
}

namespace {

// Whether this machine holds a connection to 127.0.0.1:port whose peer has
// closed it (CLOSE_WAIT: the close arrived, our side not closed yet).
bool closeArrivedFrom(int port) {
    std::ifstream tcp("/proc/net/tcp");
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem, state;
        fields >> slot >> local >> rem >> state;
        if (rem == remote && state == "08") return true;
    }
    return false;
}

// The scripted mailbox whose server ends the first session on its own once
// the test asks, after that session's STAT (as a server that restarts says
// "-ERR" and closes), and waits until our side has taken the close. The
// mailbox holds two messages for the first session and three afterwards.
struct EndingMailbox {
    EndingMailbox()
        : peer(scriptedMailbox(
              [](int, int) { return Fetch::Send; },
              [this](int fd) {
                  if (peer.accepted() != 1) {
                      sendText(fd, "+OK 3 300\r\n");
                      return true;
                  }
                  sendText(fd, "+OK 2 200\r\n");
                  for (int i = 0; i < 12000 && !endNow; ++i)
                      ::usleep(5000);
                  sendText(fd, "-ERR [SYS/TEMP] Server shutting down.\r\n");
                  ::shutdown(fd, SHUT_WR);
                  // FIN_WAIT2 or later: our side acknowledged the close.
                  for (int i = 0; i < 6000; ++i) {
                      tcp_info info{};
                      socklen_t len = sizeof info;
                      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
                          (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_FIN_WAIT1))
                          break;
                      ::usleep(5000);
                  }
                  ended = true;
                  return false;
              })) {}
    std::atomic<bool> endNow{false};
    std::atomic<bool> ended{false};
    LoopbackPeer peer; // last: its thread uses the flags
};

} // namespace

// A session the server ended between two calls is over for us too: the next
// call logs in anew and counts the mailbox as it is now (before, CheckMail
// went on answering the ended session's count without a word to the server).
TEST(MailManMailbox, ASessionTheServerEndedIsNotAnsweredFromMemory) {
    EndingMailbox box;
    ClsMailMan mm;
    pointAt(mm, 1, box.peer.port());
    EXPECT_EQ(mm.CheckMail(nullptr), 2) << mailManLog(mm);
    box.endNow = true;
    ASSERT_TRUE(testhelp::waitUntil([&] { return box.ended.load(); }));
    EXPECT_EQ(mm.CheckMail(nullptr), 3) << mailManLog(mm);
    const std::string log = mailManLog(mm);
    EXPECT_NE(log.find("The POP3 server ended the session; connecting anew."), std::string::npos)
        << log;
    EXPECT_NE(log.find("POP3 authentication success"), std::string::npos) << log;
    EXPECT_EQ(box.peer.accepted(), 2) << log;
    EXPECT_TRUE(mm.Pop3EndSession(nullptr));
}

// A server that hangs up on a command without answering it ends the session:
// the call fails, and the next one logs in anew (before, every call failed
// until Pop3EndSession).
TEST(MailManMailbox, AServerThatHangsUpEndsTheSessionAndTheNextCallConnectsAnew) {
    std::atomic<int> stats{0};
    LoopbackPeer peer(scriptedMailbox([](int, int) { return Fetch::Send; },
                                      [&stats](int fd) {
                                          if (++stats == 1) return false;
                                          sendText(fd, "+OK 3 300\r\n");
                                          return true;
                                      }));
    ClsMailMan mm;
    pointAt(mm, 1, peer.port());
    EXPECT_EQ(mm.CheckMail(nullptr), -1);
    std::string log = mailManLog(mm);
    EXPECT_NE(log.find("The POP3 server closed or reset the connection; the session has ended."),
              std::string::npos)
        << log;
    EXPECT_EQ(mm.CheckMail(nullptr), 3) << mailManLog(mm);
    log = mailManLog(mm);
    EXPECT_NE(log.find("POP3 authentication success"), std::string::npos) << log;
    EXPECT_EQ(peer.accepted(), 2) << log;
    EXPECT_TRUE(mm.Pop3EndSession(nullptr));
}

// The same with dovecot restarted between two calls: its session process
// ends the session ("-ERR [SYS/TEMP] Server shutting down.") as it stops,
// and a message arrives before it starts again.
TEST(MailManMailbox, ADovecotRestartBetweenTwoCallsIsANewSession) {
    DovecotServer pop(kUser, kPassword);
    if (!pop.why.empty()) GTEST_SKIP() << pop.why;
    for (int i = 1; i <= 2; ++i)
        pop.addMessage("100000000" + std::to_string(i) + ".M" + std::to_string(i) + "P1.host",
                       "From: s@example.test\nSubject: Message " + std::to_string(i) +
                           "\n\nbody\n");
    ASSERT_TRUE(pop.start());
    ClsMailMan mm;
    pointAt(mm, 1, pop.port);
    EXPECT_EQ(mm.CheckMail(nullptr), 2) << mailManLog(mm);
    pop.stop();
    ASSERT_TRUE(testhelp::waitUntil([&] { return closeArrivedFrom(pop.port); }));
    pop.addMessage("1000000003.M3P1.host", "From: s@example.test\nSubject: Message 3\n\nbody\n");
    ASSERT_TRUE(pop.start());
    EXPECT_EQ(mm.CheckMail(nullptr), 3) << mailManLog(mm);
    const std::string log = mailManLog(mm);
    EXPECT_NE(log.find("POP3 authentication success"), std::string::npos) << log;
    std::unique_ptr<ClsEmailBundle> all(mm.CopyMail(nullptr));
    ASSERT_NE(all, nullptr) << mailManLog(mm);
    EXPECT_EQ(all->get_MessageCount(), 3);
    EXPECT_TRUE(mm.Pop3EndSession(nullptr));
}

TEST(MailManMx, ExchangersInPreferenceOrderFromARealNameServer) {
    DnsmasqServer dns({{"two.test", "mx-b.two.test", 20},
                       {"two.test", "mx-c.two.test", 30},
                       {"two.test", "mx-a.two.test", 10}},
                      {"plain.test"});
    ASSERT_TRUE(dns.ready);
    platform::setMxNameServer("127.0.0.1", static_cast<uint16_t>(dns.port));
    ClsMailMan mm;
    for (const char* arg : {"rita@two.test", "two.test", " two.test ",
                            "\"Rita, R.\" <rita@two.test>", "<@relay.test:rita@two.test>"}) {
        SCOPED_TRACE(arg);
        std::unique_ptr<ClsStringArray> hosts(mm.MxLookup(x(arg)));
        ASSERT_NE(hosts, nullptr) << mailManLog(mm);
        ASSERT_EQ(hosts->getCount(), 3);
        EXPECT_STREQ(hosts->sbAt(0)->getString(), "mx-a.two.test");
        EXPECT_STREQ(hosts->sbAt(1)->getString(), "mx-b.two.test");
        EXPECT_STREQ(hosts->sbAt(2)->getString(), "mx-c.two.test");
    }
    struct Failure {
        const char* arg;
        const char* logged;
    } failures[] = {
        {"nobody@missing.test", "dnsQueryError: 0x232b"},
        {"plain.test", "dnsQueryError: 0x251d"},
        {"", "MxLookupAll"},
        // No single mailbox: neither '@' names the domain.
        {"\"x\"@evil.test@two.test", "Email address not formatted properly"},
        {"evil@evil.test rita@two.test", "Email address not formatted properly"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.arg);
        EXPECT_EQ(mm.MxLookup(x(f.arg)), nullptr);
        EXPECT_NE(mailManLog(mm).find(f.logged), std::string::npos) << mailManLog(mm);
    }
    platform::setMxNameServer(nullptr, 0);
}

namespace {

// tests/peers/line_stall_server.py: a server that stops answering at one
// point but keeps the connection busy, and reports every line it got.
struct StallServer {
    explicit StallServer(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(TS_SOURCE_DIR) + "/tests/peers/line_stall_server.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        proc = std::make_unique<ChildProcess>(argv);
        port = std::atoi(proc->readLine().c_str());
    }
    // The lines of the first connection, up to its end.
    std::vector<std::string> received() {
        std::vector<std::string> lines;
        std::string line;
        while (proc->nextLine(line) && line != "CLOSED")
            if (line.rfind("GOT ", 0) == 0) lines.push_back(line.substr(4));
        return lines;
    }
    std::unique_ptr<ChildProcess> proc;
    int port = 0;
};

std::string verbsOf(const std::vector<std::string>& lines) {
    std::string verbs;
    for (const std::string& l : lines)
        verbs += (verbs.empty() ? "" : " ") + l.substr(0, l.find(' '));
    return verbs;
}

uint64_t msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

constexpr int kStallTimeoutSecs = 2;

} // namespace

// A reply that does not come within ReadTimeout leaves the connection out of
// step: what is sent next would be answered by the late reply. The client
// closes it without another word (no QUIT, no HELO after an EHLO that was
// not answered, no second HELO after one that was not), so that opening,
// closing and dropping the object all end within about one ReadTimeout.
TEST(MailManTimeouts, AnSmtpReplyThatDoesNotComeClosesTheConnectionSilently) {
    struct Case {
        const char* what;
        std::vector<std::string> server;
        const char* verbsSent;
    } cases[] = {
        {"no greeting", {}, ""},
        // Whole lines now and then: each alone would come in time.
        {"EHLO reply trickles",
         {"--greeting", "220 mx ready", "--ok", "250 ok", "--stall", "EHLO", "--trickle",
          "250-x\\r\\n"},
         "EHLO"},
        {"HELO reply never ends",
         {"--greeting", "220 mx ready", "--ok", "250 ok", "--reply", "EHLO=502 not here", "--stall",
          "HELO", "--trickle", "2"},
         "EHLO HELO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StallServer server(c.server);
        ASSERT_GT(server.port, 0);
        const auto start = std::chrono::steady_clock::now();
        std::string log;
        {
            ClsMailMan mm;
            pointAt(mm, server.port, 1);
            mm.put_ConnectTimeout(kStallTimeoutSecs);
            mm.put_ReadTimeout(kStallTimeoutSecs);
            EXPECT_FALSE(mm.OpenSmtpConnection(nullptr));
            log = mailManLog(mm);
            EXPECT_TRUE(mm.CloseSmtpConnection(nullptr));
        }
        const uint64_t elapsed = msSince(start);
        EXPECT_NE(log.find("ReadTimeout"), std::string::npos) << log;
        EXPECT_EQ(verbsOf(server.received()), c.verbsSent) << log;
        // The peer would go on for a minute; a generous bound for a busy
        // machine.
        EXPECT_LT(elapsed, 3000u * kStallTimeoutSecs) << log;
    }
}

// The same for POP3: after a STAT that was not answered in time the session
// is over, and ending it sends no QUIT into the old conversation.
TEST(MailManTimeouts, APop3ReplyThatDoesNotComeEndsTheSessionSilently) {
    StallServer server({"--greeting", "+OK ready", "--ok", "+OK", "--stall", "STAT"});
    ASSERT_GT(server.port, 0);
    const auto start = std::chrono::steady_clock::now();
    std::string log;
    {
        ClsMailMan mm;
        pointAt(mm, 1, server.port);
        mm.put_ConnectTimeout(kStallTimeoutSecs);
        mm.put_ReadTimeout(kStallTimeoutSecs);
        EXPECT_EQ(mm.GetMailboxCount(nullptr), -1);
        log = mailManLog(mm);
        EXPECT_TRUE(mm.Pop3EndSession(nullptr));
    }
    const uint64_t elapsed = msSince(start);
    EXPECT_NE(log.find("Closing the POP3 connection"), std::string::npos) << log;
    EXPECT_EQ(verbsOf(server.received()), "USER PASS STAT") << log;
    EXPECT_LT(elapsed, 3000u * kStallTimeoutSecs) << log;
}

namespace {

// The scripted mailbox, counting the RETR commands of message 1. A late
// one is answered only after the client's ReadTimeout (or not at all once
// the client has gone); a dropped one ends the first connection without an
// answer.
struct SlowMailbox {
    enum class Retr { Late, DroppedOnce };
    explicit SlowMailbox(Retr how)
        : peer(scriptedMailbox([this, how](int fd, int n) {
              if (n != 1) return Fetch::Send;
              ++retrsOfFirst;
              if (how == Retr::DroppedOnce)
                  return peer.accepted() == 1 ? Fetch::HangUp : Fetch::Send;
              // Ready to read means the client closed (or spoke out of
              // turn): the answer would find no one.
              pollfd p{fd, POLLIN, 0};
              return ::poll(&p, 1, 1000 * (kStallTimeoutSecs + 2)) == 0 ? Fetch::Send
                                                                        : Fetch::HangUp;
          })) {}
    std::atomic<int> retrsOfFirst{0};
    LoopbackPeer peer; // last: its thread uses the counter
};

} // namespace

// A message that does not come within ReadTimeout is not asked for again on
// a new session: a slow server is no lost connection, and asking again
// would only wait a second time. A connection that was lost is another
// matter: the message is fetched once more on a new session.
TEST(MailManTimeouts, CopyMailAsksAgainOnlyAfterALostConnection) {
    {
        SCOPED_TRACE("late");
        SlowMailbox box(SlowMailbox::Retr::Late);
        ClsMailMan mm;
        pointAt(mm, 1, box.peer.port());
        mm.put_ReadTimeout(kStallTimeoutSecs);
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<ClsEmailBundle> got(mm.CopyMail(nullptr));
        const uint64_t elapsed = msSince(start);
        const std::string log = mailManLog(mm);
        EXPECT_EQ(got, nullptr) << log;
        EXPECT_EQ(box.retrsOfFirst.load(), 1) << log;
        EXPECT_EQ(box.peer.accepted(), 1) << log;
        EXPECT_NE(log.find("ReadTimeout"), std::string::npos) << log;
        // One time-out, not two (a generous margin for a busy machine).
        EXPECT_LT(elapsed, 1800u * kStallTimeoutSecs) << log;
    }
    {
        SCOPED_TRACE("dropped");
        SlowMailbox box(SlowMailbox::Retr::DroppedOnce);
        ClsMailMan mm;
        pointAt(mm, 1, box.peer.port());
        mm.put_ReadTimeout(kStallTimeoutSecs);
        std::unique_ptr<ClsEmailBundle> got(mm.CopyMail(nullptr));
        const std::string log = mailManLog(mm);
        ASSERT_NE(got, nullptr) << log;
        ASSERT_EQ(got->get_MessageCount(), 3) << log;
        EXPECT_EQ(subjectOf(*got->emailAt(0)), "Message 1");
        EXPECT_EQ(box.retrsOfFirst.load(), 2) << log;
        EXPECT_EQ(box.peer.accepted(), 2) << log;
        mm.Pop3EndSession(nullptr);
    }
}

// A download that goes on in a new session after the connection dropped
// halfway through a message: meanwhile another client deleted messages and
// one arrived (tests/peers/pop3_changing_mailbox.py), so the new session
// numbers the mailbox otherwise. The rest of the range is fetched by UIDL:
// each message of the first count comes once, with its UIDL, the new one
// does not, and one deleted meanwhile fails the call by name. A UIDL the
// server lists for two messages, in either session, names neither: such a
// message is not fetched by it, and the call fails naming it.
TEST(MailManMailbox, CopyMailAfterADroppedSessionFetchesByUidl) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> want;
        std::vector<std::string> retrsAfter; // RETR lines of the second session
        std::vector<std::string> logged;     // empty: the call succeeds
    } cases[] = {
        {"m1 deleted meanwhile",
         {"--drop", "3", "--gone", "m1", "--new", "m6"},
         {"m1", "m2", "m3", "m4", "m5"},
         {"RETR 2", "RETR 3", "RETR 4"},
         {}},
        {"m1 and m3 deleted meanwhile",
         {"--drop", "3", "--gone", "m1,m3", "--new", "m6"},
         {"m1", "m2", "m4", "m5"},
         {"RETR 2", "RETR 3"},
         {"Message 3 (UIDL uid-m3) is no longer in the mailbox of the new session; it is not in "
          "the bundle."}},
        {"m3 listed under m2's UIDL",
         {"--drop", "2", "--uidl-as", "m3=m2"},
         {"m1", "m4", "m5"},
         {"RETR 4", "RETR 5"},
         {"Message 2 (UIDL uid-m2) cannot be told apart", "Message 3 (UIDL uid-m2) cannot be"}},
        {"a new m9 listed under m2's UIDL in the new session",
         {"--drop", "2", "--new", "m9", "--later-uidl-as", "m9=m2"},
         {"m1", "m3", "m4", "m5"},
         {"RETR 3", "RETR 4", "RETR 5"},
         {"Message 2 (UIDL uid-m2) cannot be told apart"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {
            "/usr/bin/python3",
            std::string(TS_SOURCE_DIR) + "/tests/peers/pop3_changing_mailbox.py", "--count", "5"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ChildProcess server(argv);
        const int port = std::atoi(server.readLine().c_str());
        ASSERT_GT(port, 0);
        ClsMailMan mm;
        pointAt(mm, 1, port);
        std::unique_ptr<ClsEmailBundle> got(mm.CopyMail(nullptr));
        const std::string log = mailManLog(mm);
        mm.Pop3EndSession(nullptr);
        ASSERT_NE(got, nullptr) << log;
        std::vector<std::string> subjects, uidls;
        for (int32_t i = 0; i < got->get_MessageCount(); ++i) {
            subjects.push_back(subjectOf(*got->emailAt(i)));
            StringBuffer uidl;
            got->emailAt(i)->email().getHeaderFieldNoLog("X-UIDL", uidl);
            uidls.push_back(uidl.getString());
        }
        EXPECT_EQ(subjects, c.want) << log;
        for (size_t i = 0; i < subjects.size(); ++i)
            EXPECT_EQ(uidls[i], "uid-" + subjects[i]);
        if (c.logged.empty()) {
            EXPECT_NE(log.find("Success."), std::string::npos) << log;
        } else {
            for (const std::string& l : c.logged)
                EXPECT_NE(log.find(l), std::string::npos) << log;
            EXPECT_NE(log.find("Failed."), std::string::npos) << log;
            EXPECT_EQ(log.find("Success."), std::string::npos) << log;
        }
        // What the second session was asked: the new numbers of the rest.
        server.stop();
        std::vector<std::string> retrs;
        for (std::string line; server.nextLine(line);)
            if (line.rfind("GOT 2 RETR", 0) == 0) retrs.push_back(line.substr(6));
        EXPECT_EQ(retrs, c.retrsAfter) << log;
    }
}
