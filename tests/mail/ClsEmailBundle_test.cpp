// The e-mail bundle: adding, removing, reading, searching and sorting its
// entries, and its XML file (checked by xmllint and read back).
#include "core/os/SysTimeRec.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/email/Email2.h"
#include "tests/mime/MimeTestUtil.h"
#include "tests/support/OsTestHelpers.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tessaro;

namespace {

// A text argument.
struct x : XString {
    explicit x(const std::string& s) { setFromUtf8(s.c_str()); }
};

std::unique_ptr<ClsEmail> fromMime(const std::string& mime) {
    auto e = std::make_unique<ClsEmail>();
    StringBuffer sb;
    sb.appendN(mime.data(), int32_t(mime.size()));
    EXPECT_TRUE(e->loadFromMime(sb, true, nullptr, e->log()));
    return e;
}

std::string mail(const std::string& subject, const std::string& extra = "") {
    return "Subject: " + subject + "\r\nFrom: Sender <s@example.org>\r\n" + extra + "\r\nbody of " +
           subject + "\r\n";
}

std::string subjectAt(ClsEmailBundle& b, int32_t i) {
    std::unique_ptr<ClsEmail> e(b.GetEmail(i));
    if (!e) return "<none>";
    XString s;
    e->get_Subject(s);
    return s.getUtf8();
}

std::vector<std::string> subjects(ClsEmailBundle& b) {
    std::vector<std::string> v;
    for (int32_t i = 0; i < b.get_MessageCount(); ++i)
        v.push_back(subjectAt(b, i));
    return v;
}

void add(ClsEmailBundle& b, const std::string& mime) {
    auto e = fromMime(mime);
    ASSERT_TRUE(b.AddEmail(e.get()));
}

std::string logOf(ClsEmailBundle& b) {
    StringBuffer t;
    b.log().getText(t);
    return t.getString();
}

TEST(EmailBundle, AddGetAndRemove) {
    ClsEmailBundle b;
    EXPECT_FALSE(b.AddEmail(nullptr));
    EXPECT_NE(logOf(b).find("No Email was provided"), std::string::npos);
    auto a = fromMime(mail("A", "X-UIDL: 1\r\nMessage-ID: <a@x>\r\n"));
    ASSERT_TRUE(b.AddEmail(a.get()));
    // The bundle keeps its own copy.
    a->put_Subject(x("changed"));
    add(b, mail("B", "X-UIDL: 1\r\nMessage-ID: <b@x>\r\n"));
    add(b, mail("C", "Message-ID: <c@x>\r\n"));
    add(b, mail("D", "Message-ID: <C@x>\r\n"));
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(b.GetEmail(4), nullptr);
    EXPECT_EQ(b.GetEmail(-1), nullptr);
    // A copy handed out is independent of its entry.
    std::unique_ptr<ClsEmail> copy(b.GetEmail(0));
    copy->put_Subject(x("other"));
    EXPECT_EQ(subjectAt(b, 0), "A");

    // UIDL first: the first entry with X-UIDL 1, whatever its Message-ID.
    auto probe = fromMime(mail("p", "X-UIDL: 1\r\nMessage-ID: <b@x>\r\n"));
    EXPECT_TRUE(b.RemoveEmail(probe.get()));
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"B", "C", "D"}));
    // No UIDL: the Message-ID, compared case-sensitively.
    auto byId = fromMime(mail("p", "Message-ID: <C@x>\r\n"));
    EXPECT_TRUE(b.RemoveEmail(byId.get()));
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"B", "C"}));
    auto none = fromMime(mail("p", "Message-ID: <zz@x>\r\n"));
    EXPECT_FALSE(b.RemoveEmail(none.get()));
    EXPECT_FALSE(b.RemoveEmail(nullptr));

    for (int32_t bad : {-1, 2}) {
        EXPECT_FALSE(b.RemoveEmailByIndex(bad));
        EXPECT_NE(logOf(b).find("Email bundle index out of range."), std::string::npos);
    }
    EXPECT_TRUE(b.RemoveEmailByIndex(0));
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"C"}));
}

TEST(EmailBundle, FindByHeaderOverEveryHeaderEnd) {
    // The five ways a header may end; each entry is searched by its header.
    const char* ends[] = {"\r\n\r\n", "\r\n\r\r\n", "\r\n\r", "\n\r\n", "\n\n"};
    ClsEmailBundle b;
    int n = 0;
    for (const char* end : ends) {
        std::string m = "Subject: s" + std::to_string(n) + "\r\nX-Tag: t" + std::to_string(n);
        m += end;
        m += "X-Tag: in the body\r\n";
        add(b, m);
        ++n;
    }
    add(b, "X-Tag: nosubject\r\n\r\nbody\r\n");
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<ClsEmail> f(b.FindByHeader(x("x-tag"), x("t" + std::to_string(i))));
        ASSERT_TRUE(f);
        XString s;
        f->get_Subject(s);
        EXPECT_EQ(std::string(s.getUtf8()), "s" + std::to_string(i));
    }
    EXPECT_EQ(b.FindByHeader(x("X-Tag"), x("in the body")), nullptr);
    EXPECT_EQ(b.FindByHeader(x("X-Tag"), x("missing")), nullptr);
    // An empty value matches the first entry without the field.
    std::unique_ptr<ClsEmail> f(b.FindByHeader(x("Subject"), x("")));
    ASSERT_TRUE(f);
    StringBuffer tag;
    f->email().getHeaderFieldNoLog("X-Tag", tag);
    EXPECT_STREQ(tag.getString(), "nosubject");
}

TEST(EmailBundle, SortsInBothDirections) {
    ClsEmailBundle b;
    add(b, "Subject: beta\r\nFrom: \"'Zed'\" <z@x.org>\r\nTo: Amy <amy@x.org>\r\n"
           "Date: Tue, 02 Jan 2024 10:00:00 +0000\r\n\r\n1\r\n");
    add(b, "Subject: alpha\r\nFrom: bob@x.org\r\nTo: Carl <carl@x.org>\r\n"
           "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\n2\r\n");
    add(b, "Subject: gamma\r\nFrom: Ann <ann@x.org>\r\n"
           "Date: Wed, 03 Jan 2024 10:00:00 +0000\r\n\r\n3\r\n");
    // No Date: the current year and month, day 1.
    add(b, "Subject: undated\r\nFrom: Al <al@x.org>\r\nTo: b@x.org\r\n\r\n4\r\n");
    SysTimeRec now;
    now.m_year = 2024;
    now.m_month = 1;
    now.m_day = 15;
    now.m_hour = 12;

    b.SortBySubject(true);
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"alpha", "beta", "gamma", "undated"}));
    b.SortBySubject(false);
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"undated", "gamma", "beta", "alpha"}));
    // Sender: "Al" <...>, "Ann" <...>, "Zed" (apostrophes gone) <...>, then
    // the bare address (quote sorts before letters, b after it).
    b.SortBySender(true);
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"undated", "gamma", "beta", "alpha"}));
    // Recipient: none first, then "Amy", "Carl", then the bare b@x.org.
    b.SortByRecipient(true);
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"gamma", "beta", "alpha", "undated"}));
    b.SortByDate(true, &now);
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"undated", "alpha", "beta", "gamma"}));
    b.SortByDate(false, &now);
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"gamma", "beta", "alpha", "undated"}));
}

// MIME text never carries Bcc; an e-mail added with Bcc recipients keeps
// them in the bundle, in the copies it hands out and through its XML file.
TEST(EmailBundle, AddEmailKeepsBcc) {
    testhelp::TempDir dir;
    const std::string file = dir.path() + "/bcc.xml";
    auto e = fromMime(mail("hidden copies", "To: t@example.org\r\n"));
    ASSERT_TRUE(e->AddBcc(x("Hidden"), x("hidden@example.org")));
    ClsEmailBundle b;
    ASSERT_TRUE(b.AddEmail(e.get()));
    add(b, mail("plain"));
    std::unique_ptr<ClsEmail> copy(b.GetEmail(0));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->get_NumBcc(), 1);
    ASSERT_TRUE(b.SaveXml(x(file)));
    ClsEmailBundle back;
    ASSERT_TRUE(back.LoadXml(x(file)));
    EXPECT_EQ(subjects(back), (std::vector<std::string>{"hidden copies", "plain"}));
    std::unique_ptr<ClsEmail> loaded(back.GetEmail(0));
    ASSERT_NE(loaded, nullptr);
    ASSERT_EQ(loaded->get_NumBcc(), 1);
    ExtPtrArray all;
    all.setOwnsItems(true);
    loaded->getAllRecipients(all, loaded->log());
    ASSERT_EQ(all.getSize(), 2);
    EXPECT_STREQ(static_cast<StringBuffer*>(all.elementAt(1))->getString(), "hidden@example.org");
    // ... and the text it would send names no Bcc.
    StringBuffer mime;
    loaded->getMime(mime, loaded->log());
    EXPECT_EQ(std::string(mime.getString()).find("hidden@"), std::string::npos) << mime.getString();
}

TEST(EmailBundle, XmlFileKeepsOrderAndContent) {
    testhelp::TempDir dir;
    const std::string file = dir.path() + "/box.xml";
    ClsEmailBundle empty;
    ASSERT_TRUE(empty.SaveXml(x(file)));
    EXPECT_EQ(testhelp::readAll(file),
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<email_bundle>\n</email_bundle>\n");

    ClsEmailBundle b;
    add(b, mail("A \xc3\xa4", "To: Amy <amy@x.org>\r\n"));
    add(b, mail("B & <b>"));
    add(b, mail("C"));
    ASSERT_TRUE(b.SaveXml(x(file)));
    std::string cmd = "xmllint --noout '" + file + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The file lists the last entry first; loading keeps the bundle's order.
    const std::string text = testhelp::readAll(file);
    EXPECT_LT(text.find("<subject>C</subject>"), text.find("<subject>B &amp; &lt;b&gt;</subject>"));
    ClsEmailBundle back;
    ASSERT_TRUE(back.LoadXml(x(file)));
    EXPECT_EQ(subjects(back), (std::vector<std::string>{"A \xc3\xa4", "B & <b>", "C"}));
    std::unique_ptr<ClsEmail> first(back.GetEmail(0));
    XString body;
    first->get_Body(body);
    EXPECT_NE(std::string(body.getUtf8()).find("body of A"), std::string::npos);
    // Through the text form as well, added to what is there.
    XString xml;
    b.GetXml(xml);
    ASSERT_TRUE(back.LoadXmlString(xml));
    EXPECT_EQ(back.get_MessageCount(), 6);
    EXPECT_EQ(subjectAt(back, 5), "C");

    // Not XML: false, nothing added. XML without messages: true, nothing added.
    EXPECT_FALSE(back.LoadXmlString(x("not xml at all")));
    EXPECT_TRUE(back.LoadXmlString(x("<other><x/></other>")));
    EXPECT_EQ(back.get_MessageCount(), 6);
    EXPECT_FALSE(back.LoadXml(x(dir.path() + "/missing.xml")));

    // A save that cannot complete (the file size limit stops the write in a
    // child process) keeps the previous file and leaves nothing beside it.
    const std::string sub = dir.path() + "/sub";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    testhelp::writeAll(sub + "/box.xml", "old");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            100, 100
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        const bool ok = b.SaveXml(x(sub + "/box.xml"));
        const bool logged = logOf(b).find("Failed to write XML file") != std::string::npos;
        ::_exit(!ok && logged ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testhelp::readAll(sub + "/box.xml"), "old");
    std::string ls = testhelp::runCommand("ls -A '" + sub + "'");
    EXPECT_EQ(ls, "box.xml\n");
}

// A bundle file cut short anywhere loads as a failure that says why; what
// was read is still added. Cutting only the final line end keeps it whole.
TEST(EmailBundle, CutXmlFileFailsButKeepsWhatWasRead) {
    testhelp::TempDir dir;
    const std::string file = dir.path() + "/box.xml";
    ClsEmailBundle b;
    add(b, mail("A", "To: Amy <amy@x.org>\r\n"));
    add(b, mail("B"));
    add(b, mail("C"));
    ASSERT_TRUE(b.SaveXml(x(file)));
    const std::string whole = testhelp::readAll(file);
    ASSERT_EQ(whole.substr(whole.size() - 16), "</email_bundle>\n");
    const std::string cutFile = dir.path() + "/cut.xml";
    struct {
        size_t keep;
        bool ok;
    } cases[] = {
        {whole.size() * 30 / 100, false}, {whole.size() * 45 / 100, false},
        {whole.size() * 60 / 100, false}, {whole.size() * 75 / 100, false},
        {whole.size() * 90 / 100, false}, {whole.size() * 99 / 100, false},
        {whole.size() - 2, false}, // "</email_bundle" without its ">"
        {whole.size() - 1, true},  // only the line end is gone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        testhelp::writeAll(cutFile, whole.substr(0, c.keep));
        ClsEmailBundle back;
        EXPECT_EQ(back.LoadXml(x(cutFile)), c.ok);
        EXPECT_EQ(logOf(back).find("the text was cut short") == std::string::npos, c.ok)
            << logOf(back);
        if (c.ok) {
            EXPECT_EQ(back.get_MessageCount(), 3);
        }
        x text(whole.substr(0, c.keep));
        ClsEmailBundle fromText;
        EXPECT_EQ(fromText.LoadXmlString(text), c.ok);
        EXPECT_EQ(fromText.get_MessageCount(), back.get_MessageCount());
    }
    // Far enough in, the first messages are read whole and kept.
    testhelp::writeAll(cutFile, whole.substr(0, whole.size() * 99 / 100));
    ClsEmailBundle back;
    EXPECT_FALSE(back.LoadXml(x(cutFile)));
    ASSERT_GE(back.get_MessageCount(), 2);
    EXPECT_EQ(subjectAt(back, back.get_MessageCount() - 1), "C");
    EXPECT_EQ(subjectAt(back, back.get_MessageCount() - 2), "B");
}

} // namespace

// Found by the emailbundle fuzzer: a To holding text that is no mailbox is
// written as a description; the XML written loads back.
TEST(EmailBundle, ToTextWithNoMailboxLoadsBack) {
    std::ifstream in(std::string(TS_TEST_DATA) + "/mail/emailbundle/held-text-description.xml",
                     std::ios::binary);
    const std::string fixture((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    ASSERT_FALSE(fixture.empty());
    StringBuffer text;
    text.appendN(fixture.data(), static_cast<int32_t>(fixture.size()));
    ClsEmailBundle bundle;
    (void)bundle.loadXmlSb(text);
    ASSERT_EQ(bundle.get_MessageCount(), 1);
    StringBuffer xml;
    bundle.getXmlSb(xml);
    ClsEmailBundle again;
    ASSERT_TRUE(again.loadXmlSb(xml)) << xml.getString();
    EXPECT_EQ(again.get_MessageCount(), 1);
}
