// The mail manager's settings, and its operations where no server answers.
// (Against real servers: MailManServers_test.cpp.)
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsMailMan.h"
#include "mail/email/Email2.h"
#include "tests/peers/ChildProcess.h"

#include <climits>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace tessaro;

namespace {

// Gives the manager's log as one string, so that tests can search it for fragments and compare the
// positions of two entries.
std::string logText(ClsMailMan& m) {
    StringBuffer sb;
    m.log().getText(sb);
    return sb.getString();
}

} // namespace

// Checks each property's value on a fresh manager, then that its setter and getter work as a pair.
TEST(ClsMailMan, InitialSettings) {
    ClsMailMan m;
    // Member pointers let one loop run the same checks on every flag. A new flag needs only a row
    // with its getter, setter and initial value.
    struct Flag {
        const char* name;
        bool (ClsMailMan::*get)();
        void (ClsMailMan::*put)(bool);
        bool initial;
    } flags[] = {
        {"ResetDateOnLoad", &ClsMailMan::get_ResetDateOnLoad, &ClsMailMan::put_ResetDateOnLoad,
         false},
        {"OpaqueSigning", &ClsMailMan::get_OpaqueSigning, &ClsMailMan::put_OpaqueSigning, false},
        {"StartTLS", &ClsMailMan::get_StartTLS, &ClsMailMan::put_StartTLS, false},
        {"AllOrNone", &ClsMailMan::get_AllOrNone, &ClsMailMan::put_AllOrNone, false},
        {"EmbedCertChain", &ClsMailMan::get_EmbedCertChain, &ClsMailMan::put_EmbedCertChain, true},
        {"Pop3SPA", &ClsMailMan::get_Pop3SPA, &ClsMailMan::put_Pop3SPA, false},
        {"PopSsl", &ClsMailMan::get_PopSsl, &ClsMailMan::put_PopSsl, false},
        {"SmtpSsl", &ClsMailMan::get_SmtpSsl, &ClsMailMan::put_SmtpSsl, false},
        {"ImmediateDelete", &ClsMailMan::get_ImmediateDelete, &ClsMailMan::put_ImmediateDelete,
         true},
    };
    // Each flag is set to the opposite of its initial value, so the setter must change something
    // whether the flag starts true or false. All rows share one manager: a setter that also
    // altered the flag of a later row would make that row's initial check fail.
    for (const Flag& f : flags) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ((m.*f.get)(), f.initial);
        (m.*f.put)(!f.initial);
        EXPECT_EQ((m.*f.get)(), !f.initial);
    }
    struct Number {
        const char* name;
        int32_t (ClsMailMan::*get)();
        void (ClsMailMan::*put)(int32_t);
        int32_t initial;
    } numbers[] = {
        {"SizeLimit", &ClsMailMan::get_SizeLimit, &ClsMailMan::put_SizeLimit, 0},
        {"MaxCount", &ClsMailMan::get_MaxCount, &ClsMailMan::put_MaxCount, 0},
        {"MailPort", &ClsMailMan::get_MailPort, &ClsMailMan::put_MailPort, 110},
        {"SmtpPort", &ClsMailMan::get_SmtpPort, &ClsMailMan::put_SmtpPort, 25},
        {"ConnectTimeout", &ClsMailMan::get_ConnectTimeout, &ClsMailMan::put_ConnectTimeout, 30},
        {"ReadTimeout", &ClsMailMan::get_ReadTimeout, &ClsMailMan::put_ReadTimeout, 30},
    };
    // Adding 7 gives a value that differs from the initial one and from zero: MailPort goes from
    // 110 to 117, SizeLimit from 0 to 7.
    for (const Number& n : numbers) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ((m.*n.get)(), n.initial);
        (m.*n.put)(n.initial + 7);
        EXPECT_EQ((m.*n.get)(), n.initial + 7);
    }
    XString s;
    // The string starts with text in it to show that the getter replaces the content: one that
    // appended would give "xlocalhost". The same string is used again below, where an unset mail
    // host must empty it.
    s.appendUtf8("x");
    m.get_SmtpHost(s);
    EXPECT_STREQ(s.getUtf8(), "localhost");
    m.get_MailHost(s);
    EXPECT_STREQ(s.getUtf8(), "");
}

TEST(ClsMailMan, HostUserAndPasswordSettingsAreCleanedAsStored) {
    struct Case {
        void (ClsMailMan::*put)(const XString&);
        void (ClsMailMan::*get)(XString&);
        const char* given;
        const char* stored;
    } cases[] = {
        {&ClsMailMan::put_SmtpHost, &ClsMailMan::get_SmtpHost, "HTTP://Mail.Example.COM/",
         "mail.example.com"},
        {&ClsMailMan::put_SmtpHost, &ClsMailMan::get_SmtpHost, " https://a/b/ ", " ab "},
        {&ClsMailMan::put_MailHost, &ClsMailMan::get_MailHost, " \tHTTP://Pop.Example.COM\r\n",
         "pop.example.com"},
        {&ClsMailMan::put_MailHost, &ClsMailMan::get_MailHost, "https://pop/", "pop/"},
        {&ClsMailMan::put_PopUsername, &ClsMailMan::get_PopUsername, "  Rita ", "Rita"},
        {&ClsMailMan::put_PopPassword, &ClsMailMan::get_PopPassword, "\t pw x \r\n", "pw x"},
        {&ClsMailMan::put_SmtpUsername, &ClsMailMan::get_SmtpUsername, " u ", " u "},
        {&ClsMailMan::put_SmtpPassword, &ClsMailMan::get_SmtpPassword, " p ", " p "},
    };
    ClsMailMan m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        XString in, out;
        in.setFromUtf8(c.given);
        (m.*c.put)(in);
        (m.*c.get)(out);
        EXPECT_STREQ(out.getUtf8(), c.stored);
    }
}

// The connect and read time-outs are kept apart, while smtpConnTimeoutMs() follows whichever of
// the two was set last. Setting connect to 5 makes it 5000; setting read to 12 then makes it 12000
// and leaves the connect time-out at 5000.
TEST(ClsMailMan, TimeoutsInSecondsAndMillisecondsLastWriteWinsOnTheConnection) {
    ClsMailMan m;
    EXPECT_EQ(m.connectTimeoutMs(), 30000);
    EXPECT_EQ(m.readTimeoutMs(), 30000);
    EXPECT_EQ(m.smtpConnTimeoutMs(), 30000);
    m.put_ConnectTimeout(5);
    EXPECT_EQ(m.get_ConnectTimeout(), 5);
    EXPECT_EQ(m.connectTimeoutMs(), 5000);
    EXPECT_EQ(m.smtpConnTimeoutMs(), 5000);
    m.put_ReadTimeout(12);
    EXPECT_EQ(m.get_ReadTimeout(), 12);
    EXPECT_EQ(m.readTimeoutMs(), 12000);
    EXPECT_EQ(m.smtpConnTimeoutMs(), 12000);
    EXPECT_EQ(m.connectTimeoutMs(), 5000);
    // Zero counts as a write like any other: it replaces the 12000 that the read time-out had
    // left.
    m.put_ConnectTimeout(0);
    EXPECT_EQ(m.smtpConnTimeoutMs(), 0);
    // Seconds whose milliseconds do not fit keep the nearest value that does.
    m.put_ReadTimeout(INT_MAX);
    // Only the millisecond form is limited, because INT_MAX times 1000 does not fit in 32 bits.
    // The seconds come back as they were given.
    EXPECT_EQ(m.get_ReadTimeout(), INT_MAX);
    EXPECT_EQ(m.readTimeoutMs(), INT_MAX);
    // The lower end is limited in the same way, and a negative time-out is not turned into zero.
    m.put_ConnectTimeout(INT_MIN);
    EXPECT_EQ(m.connectTimeoutMs(), INT_MIN);
}

TEST(ClsMailMan, OperationsWithoutAServerFailWithTheirTexts) {
    // Nothing listens on the ports: every connect is refused at once.
    ClsMailMan m;
    XString host;
    host.setFromUtf8("127.0.0.1");
    m.put_SmtpHost(host);
    m.put_MailHost(host);
    m.put_SmtpPort(tessaro::testpeer::freeLoopbackPort());
    m.put_MailPort(tessaro::testpeer::freeLoopbackPort());
    // Without a time-out the connect is tried once: refused at once.
    m.put_ConnectTimeout(0);
    ClsEmail email;
    // A row's run function returns true when the operation gave the result expected here, which is
    // not always a failure. Closing an SMTP connection or ending a POP3 session that was never
    // opened succeeds, so those rows are not negated; others compare with -1, 0 or a null pointer.
    struct Case {
        // The name looked for in the log, which need not be that of the method called: the
        // GetMailboxSize row expects GetMailboxCount, and the MxLookup row expects MxLookupAll.
        const char* context;
        const char* message; // may be null
        bool (*run)(ClsMailMan&, ClsEmail&);
    } cases[] = {
        {"SendEmail", "Email object reference is NULL",
         [](ClsMailMan& x, ClsEmail&) { return !x.SendEmail(nullptr, nullptr); }},
        {"SendEmail", "Failed.",
         [](ClsMailMan& x, ClsEmail& e) { return !x.SendEmail(&e, nullptr); }},
        {"OpenSmtpConnection", "Failed to connect to SMTP server",
         [](ClsMailMan& x, ClsEmail&) { return !x.OpenSmtpConnection(nullptr); }},
        {"CloseSmtpConnection", nullptr,
         [](ClsMailMan& x, ClsEmail&) { return x.CloseSmtpConnection(nullptr); }},
        {"SmtpReset", "Failed to connect to SMTP server",
         [](ClsMailMan& x, ClsEmail&) { return !x.SmtpReset(nullptr); }},
        {"SmtpNoop", "Failed to connect to SMTP server",
         [](ClsMailMan& x, ClsEmail&) { return !x.SmtpNoop(nullptr); }},
        {"CheckMail", "Not in transaction state",
         [](ClsMailMan& x, ClsEmail&) { return x.CheckMail(nullptr) == -1; }},
        {"GetMailboxCount", "Not in transaction state",
         [](ClsMailMan& x, ClsEmail&) { return x.GetMailboxCount(nullptr) == -1; }},
        {"GetMailboxCount", nullptr,
         [](ClsMailMan& x, ClsEmail&) { return x.GetMailboxSize(nullptr) == 0u; }},
        {"Pop3BeginSession", "Failed to start POP3 session",
         [](ClsMailMan& x, ClsEmail&) { return !x.Pop3BeginSession(nullptr); }},
        {"Pop3EndSession", "nothing to end",
         [](ClsMailMan& x, ClsEmail&) { return x.Pop3EndSession(nullptr); }},
        {"Pop3Noop", "Not in transaction state",
         [](ClsMailMan& x, ClsEmail&) { return !x.Pop3Noop(nullptr); }},
        {"Pop3Reset", "Not in transaction state",
         [](ClsMailMan& x, ClsEmail&) { return !x.Pop3Reset(nullptr); }},
        {"CopyMail", "Failed to ensure transaction state.",
         [](ClsMailMan& x, ClsEmail&) { return x.CopyMail(nullptr) == nullptr; }},
        {"GetAllHeaders", "numBodyLines: 3",
         [](ClsMailMan& x, ClsEmail&) { return x.GetAllHeaders(3, nullptr) == nullptr; }},
        {"MxLookupAll", nullptr,
         [](ClsMailMan& x, ClsEmail&) { return x.MxLookup(XString()) == nullptr; }},
        {"LoadEml", "Failed to load EML file to create email object.",
         [](ClsMailMan& x, ClsEmail&) { return x.LoadEml(XString()) == nullptr; }},
    };
    // The rows run in table order on one manager, so each relies on the earlier ones having left
    // no session open. Pop3EndSession, for one, finds "nothing to end" because Pop3BeginSession
    // failed just before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        EXPECT_TRUE(c.run(m, email));
        std::string text = logText(m);
        EXPECT_NE(text.find(c.context), std::string::npos) << text;
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
    }
}

TEST(ClsMailMan, LoadMimeAndTheDateOfLoading) {
    ClsMailMan m;
    XString mime;
    mime.setFromUtf8("From: a@example.com\r\nSubject: =?utf-8?B?R3LDvMOf?=\r\n"
                     "Date: Mon, 1 Jan 2001 00:00:00 +0000\r\n\r\nbody\r\n");
    // The caller owns the e-mail that LoadMime returns, hence the unique_ptr.
    std::unique_ptr<ClsEmail> kept(m.LoadMime(mime));
    ASSERT_NE(kept, nullptr);
    XString subject;
    kept->get_Subject(subject);
    EXPECT_STREQ(subject.getUtf8(), "Gr\xc3\xbc\xc3\x9f");
    // ResetDateOnLoad is still at its initial false here, so the year comes from the Date field.
    EXPECT_EQ(kept->email().getDate().m_year, 2001);
    m.put_ResetDateOnLoad(true);
    std::unique_ptr<ClsEmail> now(m.LoadMime(mime));
    ASSERT_NE(now, nullptr);
    // Only the year is compared, so the exact moment of loading need not be known. tm_year counts
    // from 1900, hence the addition.
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    EXPECT_EQ(now->email().getDate().m_year, utc.tm_year + 1900);
}

TEST(ClsMailMan, BackgroundSendOutcomeFollowsWhatTheSendLogged) {
    ClsMailMan m;
    // This failing send puts a SendEmail entry in the log, which the outcome logged next must
    // follow and not replace.
    EXPECT_FALSE(m.SendEmail(nullptr, nullptr));
    m.logBackgroundSend(true, false, false);
    std::string text = logText(m);
    size_t send = text.find("SendEmail");
    size_t outcome = text.find("SendEmailEx");
    ASSERT_NE(send, std::string::npos) << text;
    ASSERT_NE(outcome, std::string::npos) << text;
    // "SendEmail" is also the start of "SendEmailEx". If the outcome stood alone in the log, both
    // searches would stop at the same position and this check would fail.
    EXPECT_LT(send, outcome);
    // Searching from the outcome's position keeps texts logged by the send itself from satisfying
    // these checks.
    EXPECT_NE(text.find("emailSent", outcome), std::string::npos) << text;
    EXPECT_NE(text.find("Failed.", outcome), std::string::npos) << text;

    // With the first argument false, the log says that there was no e-mail object.
    m.logBackgroundSend(false, false, false);
    EXPECT_NE(logText(m).find("No email object was given."), std::string::npos);
    m.logBackgroundSendNotStarted("Failed to start a thread to send the email.");
    EXPECT_NE(logText(m).find("Failed to start a thread"), std::string::npos);
}
