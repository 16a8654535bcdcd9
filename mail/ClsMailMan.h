#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/text/XString.h"

#include <cstdint>

namespace tessaro {

class ClsEmail;
class ClsEmailBundle;
class ClsStringArray;
class ProgressEvent;

// The mail manager: SMTP sending and POP3 reading. The settings are in place
// with their defaults; the operations answer their failure value and say so
// in the log until the protocol clients are built.
//
// One object may be used by the script's thread and by a background send at
// the same time, so every operation and every setting holds the object's
// critical section (the same section the send holds for its whole length).
class ClsMailMan : public ClsBase, public TessaroCritSec {
public:
    static constexpr int32_t kDefaultSmtpPort = 25;
    static constexpr int32_t kDefaultPop3Port = 110;
    static constexpr int32_t kDefaultTimeoutSec = 30;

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

    // Adds the outcome of a send that ran in the background (and the close of
    // the connection after it) to the log, after what those operations logged
    // themselves, so that a script can find out what became of it.
    void logBackgroundSend(bool haveEmail, bool sent, bool closed);
    // Records that a background send could not be started.
    void logBackgroundSendNotStarted();

    // String settings.
    void get_SmtpHost(XString& out);
    void put_SmtpHost(const XString& s);
    void get_MailHost(XString& out);
    void put_MailHost(const XString& s);
    void get_SmtpUsername(XString& out);
    void put_SmtpUsername(const XString& s);
    void get_SmtpPassword(XString& out);
    void put_SmtpPassword(const XString& s);
    void get_PopUsername(XString& out);
    void put_PopUsername(const XString& s);
    void get_PopPassword(XString& out);
    void put_PopPassword(const XString& s);

    // Boolean and integer settings.
    bool get_ResetDateOnLoad();
    void put_ResetDateOnLoad(bool b);
    bool get_OpaqueSigning();
    void put_OpaqueSigning(bool b);
    bool get_StartTLS();
    void put_StartTLS(bool b);
    bool get_AllOrNone();
    void put_AllOrNone(bool b);
    bool get_EmbedCertChain();
    void put_EmbedCertChain(bool b);
    bool get_Pop3SPA();
    void put_Pop3SPA(bool b);
    bool get_PopSsl();
    void put_PopSsl(bool b);
    bool get_SmtpSsl();
    void put_SmtpSsl(bool b);
    bool get_ImmediateDelete();
    void put_ImmediateDelete(bool b);
    int32_t get_SizeLimit();
    void put_SizeLimit(int32_t n);
    int32_t get_MaxCount();
    void put_MaxCount(int32_t n);
    int32_t get_MailPort();
    void put_MailPort(int32_t n);
    int32_t get_SmtpPort();
    void put_SmtpPort(int32_t n);

    // Time-outs: seconds as set, milliseconds as used; the SMTP connection in
    // use takes whichever of the two was written last.
    int32_t get_ConnectTimeout();
    void put_ConnectTimeout(int32_t seconds);
    int32_t get_ReadTimeout();
    void put_ReadTimeout(int32_t seconds);
    int32_t connectTimeoutMs();
    int32_t readTimeoutMs();
    int32_t smtpConnTimeoutMs();

private:
    // The frame of an operation that is not built yet: logs it, with the
    // failure text its callers look for when there is one, and answers
    // false.
    bool notImplemented(const char* operation, const char* failure = nullptr);

    XString m_smtpHost;
    XString m_mailHost;
    XString m_smtpUsername;
    XString m_smtpPassword;
    XString m_popUsername;
    XString m_popPassword;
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
    int32_t m_mailPort = kDefaultPop3Port;
    int32_t m_smtpPort = kDefaultSmtpPort;
    int32_t m_connectTimeoutSec = kDefaultTimeoutSec;
    int32_t m_readTimeoutSec = kDefaultTimeoutSec;
    int32_t m_connectTimeoutMs = kDefaultTimeoutSec * 1000;
    int32_t m_readTimeoutMs = kDefaultTimeoutSec * 1000;
    // The time-out of the SMTP connection in use.
    int32_t m_smtpConnTimeoutMs = kDefaultTimeoutSec * 1000;
};

} // namespace tessaro
