#include "mail/ClsMailMan.h"

#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"

namespace tessaro {

ClsMailMan::ClsMailMan() = default;
ClsMailMan::~ClsMailMan() = default;

bool ClsMailMan::notImplemented(const char* operation) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, operation);
    log().LogError("not implemented yet");
    return op.finish(false);
}

void ClsMailMan::put_ConnectTimeout(int32_t seconds) {
    m_connectTimeoutSec = seconds;
    m_connectTimeoutMs = seconds * 1000;
    m_smtpConnTimeoutMs = m_connectTimeoutMs;
}

void ClsMailMan::put_ReadTimeout(int32_t seconds) {
    m_readTimeoutSec = seconds;
    m_readTimeoutMs = seconds * 1000;
    m_smtpConnTimeoutMs = m_readTimeoutMs;
}

bool ClsMailMan::SendEmail(ClsEmail*, ProgressEvent*) {
    return notImplemented("SendEmail");
}
bool ClsMailMan::OpenSmtpConnection(ProgressEvent*) {
    return notImplemented("OpenSmtpConnection");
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
    notImplemented("CheckMail");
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
    return notImplemented("Pop3BeginSession");
}
bool ClsMailMan::Pop3EndSession(ProgressEvent*) {
    return notImplemented("Pop3EndSession");
}
bool ClsMailMan::Pop3Noop(ProgressEvent*) {
    return notImplemented("Pop3Noop");
}
bool ClsMailMan::Pop3Reset(ProgressEvent*) {
    return notImplemented("Pop3Reset");
}

ClsEmailBundle* ClsMailMan::CopyMail(ProgressEvent*) {
    notImplemented("CopyMail");
    return nullptr;
}

ClsEmailBundle* ClsMailMan::GetAllHeaders(int32_t, ProgressEvent*) {
    notImplemented("GetAllHeaders");
    return nullptr;
}

ClsStringArray* ClsMailMan::MxLookup(const XString&) {
    notImplemented("MxLookupAll");
    return nullptr;
}

ClsEmail* ClsMailMan::LoadEml(const XString&) {
    notImplemented("LoadEml");
    return nullptr;
}

ClsEmail* ClsMailMan::LoadMime(const XString&) {
    notImplemented("LoadMime");
    return nullptr;
}

} // namespace tessaro
