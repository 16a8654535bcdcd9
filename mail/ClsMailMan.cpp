#include "mail/ClsMailMan.h"

#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"

#include <limits>

namespace tessaro {

namespace {

// Seconds as milliseconds. A script may give any integer; what does not fit
// stays at the nearest value that does rather than wrapping round.
int32_t secondsToMs(int32_t seconds) {
    int64_t ms = static_cast<int64_t>(seconds) * 1000;
    if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (ms < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(ms);
}

} // namespace

ClsMailMan::ClsMailMan() = default;

ClsMailMan::~ClsMailMan() {
    m_smtpPassword.secureClear();
    m_popPassword.secureClear();
}

bool ClsMailMan::notImplemented(const char* operation, const char* failure) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, operation);
    log().LogError("not implemented yet");
    if (failure != nullptr) log().LogError(failure);
    return op.finish(false);
}

void ClsMailMan::logBackgroundSend(bool haveEmail, bool sent, bool closed) {
    CritSecExitor lock(*this);
    log().EnterContext("SendEmailEx", true);
    if (!haveEmail) log().LogError("No email object was given.");
    log().LogDataLong("emailSent", sent ? 1 : 0);
    if (sent) log().LogDataLong("connectionClosed", closed ? 1 : 0);
    logSuccessFailed(sent);
    log().LeaveContext();
}

void ClsMailMan::logBackgroundSendNotStarted() {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "SendEmailEx");
    log().LogError("Failed to start a thread to send the email.");
    op.finish(false);
}

// ---- Settings ----------------------------------------------------------------

#define TS_STRING_SETTING(Name, field)                                                             \
    void ClsMailMan::get_##Name(XString& out) {                                                    \
        CritSecExitor lock(*this);                                                                 \
        out.copyFromX(field);                                                                      \
    }                                                                                              \
    void ClsMailMan::put_##Name(const XString& s) {                                                \
        CritSecExitor lock(*this);                                                                 \
        field.copyFromX(s);                                                                        \
    }

TS_STRING_SETTING(SmtpHost, m_smtpHost)
TS_STRING_SETTING(MailHost, m_mailHost)
TS_STRING_SETTING(SmtpUsername, m_smtpUsername)
TS_STRING_SETTING(PopUsername, m_popUsername)

#undef TS_STRING_SETTING

// A new password first wipes the old one, which may be longer.
#define TS_SECRET_SETTING(Name, field)                                                             \
    void ClsMailMan::get_##Name(XString& out) {                                                    \
        CritSecExitor lock(*this);                                                                 \
        out.copyFromX(field);                                                                      \
    }                                                                                              \
    void ClsMailMan::put_##Name(const XString& s) {                                                \
        CritSecExitor lock(*this);                                                                 \
        field.secureClear();                                                                       \
        field.copyFromX(s);                                                                        \
    }

TS_SECRET_SETTING(SmtpPassword, m_smtpPassword)
TS_SECRET_SETTING(PopPassword, m_popPassword)

#undef TS_SECRET_SETTING

#define TS_PLAIN_SETTING(Type, Name, field)                                                        \
    Type ClsMailMan::get_##Name() {                                                                \
        CritSecExitor lock(*this);                                                                 \
        return field;                                                                              \
    }                                                                                              \
    void ClsMailMan::put_##Name(Type v) {                                                          \
        CritSecExitor lock(*this);                                                                 \
        field = v;                                                                                 \
    }

TS_PLAIN_SETTING(bool, ResetDateOnLoad, m_resetDateOnLoad)
TS_PLAIN_SETTING(bool, OpaqueSigning, m_opaqueSigning)
TS_PLAIN_SETTING(bool, StartTLS, m_startTLS)
TS_PLAIN_SETTING(bool, AllOrNone, m_allOrNone)
TS_PLAIN_SETTING(bool, EmbedCertChain, m_embedCertChain)
TS_PLAIN_SETTING(bool, Pop3SPA, m_pop3SPA)
TS_PLAIN_SETTING(bool, PopSsl, m_popSsl)
TS_PLAIN_SETTING(bool, SmtpSsl, m_smtpSsl)
TS_PLAIN_SETTING(bool, ImmediateDelete, m_immediateDelete)
TS_PLAIN_SETTING(int32_t, SizeLimit, m_sizeLimit)
TS_PLAIN_SETTING(int32_t, MaxCount, m_maxCount)
TS_PLAIN_SETTING(int32_t, MailPort, m_mailPort)
TS_PLAIN_SETTING(int32_t, SmtpPort, m_smtpPort)

#undef TS_PLAIN_SETTING

int32_t ClsMailMan::get_ConnectTimeout() {
    CritSecExitor lock(*this);
    return m_connectTimeoutSec;
}

// The connection in use may be sending on another thread: its time-out
// changes under the same lock the send holds.
void ClsMailMan::put_ConnectTimeout(int32_t seconds) {
    CritSecExitor lock(*this);
    m_connectTimeoutSec = seconds;
    m_connectTimeoutMs = secondsToMs(seconds);
    m_smtpConnTimeoutMs = m_connectTimeoutMs;
}

int32_t ClsMailMan::get_ReadTimeout() {
    CritSecExitor lock(*this);
    return m_readTimeoutSec;
}

void ClsMailMan::put_ReadTimeout(int32_t seconds) {
    CritSecExitor lock(*this);
    m_readTimeoutSec = seconds;
    m_readTimeoutMs = secondsToMs(seconds);
    m_smtpConnTimeoutMs = m_readTimeoutMs;
}

int32_t ClsMailMan::connectTimeoutMs() {
    CritSecExitor lock(*this);
    return m_connectTimeoutMs;
}

int32_t ClsMailMan::readTimeoutMs() {
    CritSecExitor lock(*this);
    return m_readTimeoutMs;
}

int32_t ClsMailMan::smtpConnTimeoutMs() {
    CritSecExitor lock(*this);
    return m_smtpConnTimeoutMs;
}

// ---- Operations ----------------------------------------------------------------

bool ClsMailMan::SendEmail(ClsEmail*, ProgressEvent*) {
    return notImplemented("SendEmail");
}
bool ClsMailMan::OpenSmtpConnection(ProgressEvent*) {
    return notImplemented("OpenSmtpConnection", "Failed to connect to SMTP server");
}
bool ClsMailMan::CloseSmtpConnection(ProgressEvent*) {
    return notImplemented("CloseSmtpConnection");
}
bool ClsMailMan::SmtpReset(ProgressEvent*) {
    return notImplemented("SmtpReset");
}
bool ClsMailMan::SmtpNoop(ProgressEvent*) {
    return notImplemented("SmtpNoop");
}

int32_t ClsMailMan::CheckMail(ProgressEvent*) {
    notImplemented("CheckMail", "Not in transaction state");
    return -1;
}

int32_t ClsMailMan::GetMailboxCount(ProgressEvent*) {
    notImplemented("GetMailboxCount");
    return -1;
}

uint32_t ClsMailMan::GetMailboxSize(ProgressEvent*) {
    notImplemented("GetMailboxCount");
    return 0;
}

bool ClsMailMan::Pop3BeginSession(ProgressEvent*) {
    return notImplemented("Pop3BeginSession", "Failed to start POP3 session");
}
bool ClsMailMan::Pop3EndSession(ProgressEvent*) {
    return notImplemented("Pop3EndSession");
}
bool ClsMailMan::Pop3Noop(ProgressEvent*) {
    return notImplemented("Pop3Noop", "Not in transaction state");
}
bool ClsMailMan::Pop3Reset(ProgressEvent*) {
    return notImplemented("Pop3Reset");
}

ClsEmailBundle* ClsMailMan::CopyMail(ProgressEvent*) {
    notImplemented("CopyMail");
    return nullptr;
}

ClsEmailBundle* ClsMailMan::GetAllHeaders(int32_t numBodyLines, ProgressEvent*) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "GetAllHeaders");
    log().LogDataLong("numBodyLines", numBodyLines);
    log().LogError("not implemented yet");
    op.finish(false);
    return nullptr;
}

ClsStringArray* ClsMailMan::MxLookup(const XString& emailAddress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "MxLookupAll");
    log().LogData("emailAddress", emailAddress.getUtf8());
    log().LogError("not implemented yet");
    op.finish(false);
    return nullptr;
}

ClsEmail* ClsMailMan::LoadEml(const XString& path) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "LoadEml");
    log().LogData("path", path.getUtf8());
    log().LogError("not implemented yet");
    log().LogError("Failed to load EML file to create email object.");
    op.finish(false);
    return nullptr;
}

ClsEmail* ClsMailMan::LoadMime(const XString&) {
    notImplemented("LoadMime");
    return nullptr;
}

} // namespace tessaro
