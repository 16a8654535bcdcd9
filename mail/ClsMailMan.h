#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/XString.h"

#include <cstdint>

namespace tessaro {

class ClsEmail;
class ClsEmailBundle;
class ClsStringArray;
class ProgressEvent;

// The mail manager: SMTP sending and POP3 reading. The settings are in place
// with their defaults; the operations answer their failure value and say so
// in the log until the protocol clients are built.
class ClsMailMan : public ClsBase, public TessaroCritSec {
public:
    ClsMailMan();
    ~ClsMailMan() override;

    bool SendEmail(ClsEmail* email, ProgressEvent* progress);
    bool OpenSmtpConnection(ProgressEvent* progress);
    bool CloseSmtpConnection(ProgressEvent* progress);
    bool SmtpReset(ProgressEvent* progress);
    bool SmtpNoop(ProgressEvent* progress);
    int32_t CheckMail(ProgressEvent* progress);
    int32_t GetMailboxCount(ProgressEvent* progress);
    uint32_t GetMailboxSize(ProgressEvent* progress);
    bool Pop3BeginSession(ProgressEvent* progress);
    bool Pop3EndSession(ProgressEvent* progress);
    bool Pop3Noop(ProgressEvent* progress);
    bool Pop3Reset(ProgressEvent* progress);
    // New objects owned by the caller, or null.
    ClsEmailBundle* CopyMail(ProgressEvent* progress);
    ClsEmailBundle* GetAllHeaders(int32_t numBodyLines, ProgressEvent* progress);
    ClsStringArray* MxLookup(const XString& emailAddress);
    ClsEmail* LoadEml(const XString& path);
    ClsEmail* LoadMime(const XString& mimeText);

    // String settings.
    void get_SmtpHost(XString& out) const { out.copyFromX(m_smtpHost); }
    void put_SmtpHost(const XString& s) { m_smtpHost.copyFromX(s); }
    void get_MailHost(XString& out) const { out.copyFromX(m_mailHost); }
    void put_MailHost(const XString& s) { m_mailHost.copyFromX(s); }
    void get_SmtpUsername(XString& out) const { out.copyFromX(m_smtpUsername); }
    void put_SmtpUsername(const XString& s) { m_smtpUsername.copyFromX(s); }
    void get_SmtpPassword(XString& out) const { out.copyFromX(m_smtpPassword); }
    void put_SmtpPassword(const XString& s) { m_smtpPassword.copyFromX(s); }
    void get_PopUsername(XString& out) const { out.copyFromX(m_popUsername); }
    void put_PopUsername(const XString& s) { m_popUsername.copyFromX(s); }
    void get_PopPassword(XString& out) const { out.copyFromX(m_popPassword); }
    void put_PopPassword(const XString& s) { m_popPassword.copyFromX(s); }

    // Time-outs: seconds as set, milliseconds as used; the SMTP connection in
    // use takes whichever of the two was written last.
    int32_t get_ConnectTimeout() const { return m_connectTimeoutSec; }
    void put_ConnectTimeout(int32_t seconds);
    int32_t get_ReadTimeout() const { return m_readTimeoutSec; }
    void put_ReadTimeout(int32_t seconds);
    int32_t connectTimeoutMs() const { return m_connectTimeoutMs; }
    int32_t readTimeoutMs() const { return m_readTimeoutMs; }
    int32_t smtpConnTimeoutMs() const { return m_smtpConnTimeoutMs; }

    bool m_resetDateOnLoad = false;
    bool m_opaqueSigning = false;
    bool m_startTLS = false;
    bool m_allOrNone = false;
    bool m_embedCertChain = true;
    bool m_pop3SPA = false;
    bool m_popSsl = false;
    bool m_smtpSsl = false;
    bool m_immediateDelete = true;
    int32_t m_sizeLimit = 0;
    int32_t m_maxCount = 0;
    int32_t m_mailPort = 110;
    int32_t m_smtpPort = 25;

private:
    // The frame of an operation that is not built yet: logs it and answers
    // false.
    bool notImplemented(const char* operation);

    XString m_smtpHost;
    XString m_mailHost;
    XString m_smtpUsername;
    XString m_smtpPassword;
    XString m_popUsername;
    XString m_popPassword;
    int32_t m_connectTimeoutSec = 30;
    int32_t m_readTimeoutSec = 30;
    int32_t m_connectTimeoutMs = 30000;
    int32_t m_readTimeoutMs = 30000;
    int32_t m_smtpConnTimeoutMs = 30000;
};

} // namespace tessaro
