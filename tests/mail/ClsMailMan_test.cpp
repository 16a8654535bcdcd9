// The mail manager's settings and the answers of its operations until the
// protocol clients exist.
#include "core/text/XString.h"
#include "mail/ClsMailMan.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

namespace {

std::string logText(ClsMailMan& m) {
    StringBuffer sb;
    m.log().getText(sb);
    return sb.getString();
}

} // namespace

TEST(ClsMailMan, InitialSettings) {
    ClsMailMan m;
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
    for (const Number& n : numbers) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ((m.*n.get)(), n.initial);
        (m.*n.put)(n.initial + 7);
        EXPECT_EQ((m.*n.get)(), n.initial + 7);
    }
    XString s;
    s.appendUtf8("x");
    m.get_SmtpHost(s);
    EXPECT_STREQ(s.getUtf8(), "");
}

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
    m.put_ConnectTimeout(0);
    EXPECT_EQ(m.smtpConnTimeoutMs(), 0);
    // Seconds whose milliseconds do not fit keep the nearest value that does.
    m.put_ReadTimeout(INT_MAX);
    EXPECT_EQ(m.get_ReadTimeout(), INT_MAX);
    EXPECT_EQ(m.readTimeoutMs(), INT_MAX);
    m.put_ConnectTimeout(INT_MIN);
    EXPECT_EQ(m.connectTimeoutMs(), INT_MIN);
}

TEST(ClsMailMan, OperationsAnswerTheirFailureValuesWithALogLine) {
    ClsMailMan m;
    struct Case {
        const char* context;
        const char* message; // may be null
        bool (*run)(ClsMailMan&);
    } cases[] = {
        {"SendEmail", nullptr, [](ClsMailMan& x) { return !x.SendEmail(nullptr, nullptr); }},
        {"OpenSmtpConnection", "Failed to connect to SMTP server",
         [](ClsMailMan& x) { return !x.OpenSmtpConnection(nullptr); }},
        {"CloseSmtpConnection", nullptr,
         [](ClsMailMan& x) { return !x.CloseSmtpConnection(nullptr); }},
        {"SmtpReset", nullptr, [](ClsMailMan& x) { return !x.SmtpReset(nullptr); }},
        {"SmtpNoop", nullptr, [](ClsMailMan& x) { return !x.SmtpNoop(nullptr); }},
        {"CheckMail", "Not in transaction state",
         [](ClsMailMan& x) { return x.CheckMail(nullptr) == -1; }},
        {"GetMailboxCount", nullptr,
         [](ClsMailMan& x) { return x.GetMailboxCount(nullptr) == -1; }},
        {"GetMailboxCount", nullptr, [](ClsMailMan& x) { return x.GetMailboxSize(nullptr) == 0u; }},
        {"Pop3BeginSession", "Failed to start POP3 session",
         [](ClsMailMan& x) { return !x.Pop3BeginSession(nullptr); }},
        {"Pop3EndSession", nullptr, [](ClsMailMan& x) { return !x.Pop3EndSession(nullptr); }},
        {"Pop3Noop", "Not in transaction state",
         [](ClsMailMan& x) { return !x.Pop3Noop(nullptr); }},
        {"Pop3Reset", nullptr, [](ClsMailMan& x) { return !x.Pop3Reset(nullptr); }},
        {"CopyMail", nullptr, [](ClsMailMan& x) { return x.CopyMail(nullptr) == nullptr; }},
        {"GetAllHeaders", "numBodyLines",
         [](ClsMailMan& x) { return x.GetAllHeaders(3, nullptr) == nullptr; }},
        {"MxLookupAll", nullptr, [](ClsMailMan& x) { return x.MxLookup(XString()) == nullptr; }},
        {"LoadEml", "Failed to load EML file to create email object.",
         [](ClsMailMan& x) { return x.LoadEml(XString()) == nullptr; }},
        {"LoadMime", nullptr, [](ClsMailMan& x) { return x.LoadMime(XString()) == nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        EXPECT_TRUE(c.run(m));
        std::string text = logText(m);
        EXPECT_NE(text.find(c.context), std::string::npos) << text;
        EXPECT_NE(text.find("not implemented yet"), std::string::npos) << text;
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
    }
}

TEST(ClsMailMan, BackgroundSendOutcomeFollowsWhatTheSendLogged) {
    ClsMailMan m;
    m.SendEmail(nullptr, nullptr);
    m.logBackgroundSend(true, false, false);
    std::string text = logText(m);
    size_t send = text.find("SendEmail");
    size_t outcome = text.find("SendEmailEx");
    ASSERT_NE(send, std::string::npos) << text;
    ASSERT_NE(outcome, std::string::npos) << text;
    EXPECT_LT(send, outcome);
    EXPECT_NE(text.find("emailSent", outcome), std::string::npos) << text;
    EXPECT_NE(text.find("Failed.", outcome), std::string::npos) << text;

    m.logBackgroundSend(false, false, false);
    EXPECT_NE(logText(m).find("No email object was given."), std::string::npos);
    m.logBackgroundSendNotStarted();
    EXPECT_NE(logText(m).find("Failed to start a thread"), std::string::npos);
}
