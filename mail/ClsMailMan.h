#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"
#include "core/os/SslClientCerts.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "mail/pop3/Pop3.h"
#include "mail/smtp/SmtpConnImpl.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
#include "pki/SystemCerts.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsEmail;
class ClsEmailBundle;
class ClsStringArray;
class Email2;
class ExtPtrArray;
class LogBase;
class ProgressEvent;
class ProgressMonitor;

// The mail manager: SMTP sending through one kept connection, POP3 mailbox
// reading through one kept session, e-mails from files and MIME text, and
// MX lookup.
//
// One object may be used by the script's thread and by a background send at
// the same time, so every operation and every setting holds the object's
// critical section (the same section the send holds for its whole length).
//
// The SOCKS and HTTP-proxy settings and the client certificates (the three
// mixins; no script member reaches them) go with every SMTP and POP3
// connection the object opens. Library callers set them before the first
// operation: the mixins' setters do not take the lock.
class ClsMailMan : public ClsBase,
                   public ClsSocksClient,
                   public ClsHttpProxyClient,
                   public SslClientCerts,
                   public TessaroCritSec {
public:
    static constexpr int32_t kDefaultSmtpPort = 25;
    static constexpr int32_t kDefaultPop3Port = 110;
    static constexpr int32_t kDefaultTimeoutSec = 30;

    ClsMailMan();
    ~ClsMailMan() override;

    [[nodiscard]] bool SendEmail(ClsEmail* email, ProgressEvent* progress);
    bool OpenSmtpConnection(ProgressEvent* progress);
    [[nodiscard]] bool CloseSmtpConnection(ProgressEvent* progress);
    bool SmtpReset(ProgressEvent* progress);
    [[nodiscard]] bool SmtpNoop(ProgressEvent* progress);
    int32_t CheckMail(ProgressEvent* progress);
    int32_t GetMailboxCount(ProgressEvent* progress);
    uint32_t GetMailboxSize(ProgressEvent* progress);
    [[nodiscard]] bool Pop3BeginSession(ProgressEvent* progress);
    bool Pop3EndSession(ProgressEvent* progress);
    [[nodiscard]] bool Pop3Noop(ProgressEvent* progress);
    bool Pop3Reset(ProgressEvent* progress);
    // New objects owned by the caller, or null.
    ClsEmailBundle* CopyMail(ProgressEvent* progress);
    ClsEmailBundle* GetAllHeaders(int32_t numBodyLines, ProgressEvent* progress);
    ClsStringArray* MxLookup(const XString& emailAddress);
    ClsEmail* LoadEml(const XString& path);
    ClsEmail* LoadMime(const XString& mimeText);

    // The MIME text a send of this e-mail would transmit; keptUtf8 receives
    // the first header address that has no ASCII form (empty when none).
    // When kept is given and the text holds 8-bit bytes, the e-mail it was
    // written from is kept there, to be written again for a 7-bit server.
    [[nodiscard]] bool renderToMime(ClsEmail& email, StringBuffer& out, StringBuffer& keptUtf8,
                                    LogBase& log, std::unique_ptr<Email2>* kept = nullptr);

    // Settings without a script member.
    void setFetchFilter(const char* expression);
    void setSentLogPath(const char* path);
    void setHelloName(const char* name);
    // The one SMTP login method to use ("LOGIN", "PLAIN", "CRAM-MD5",
    // "NTLM", "MSN", "NONE"); empty: the one the server's offer chooses.
    void setSmtpAuthMethod(const char* method);
    // The local address SMTP connections are made from; empty: any.
    void setClientIpAddress(const char* address);
    void setAutoFixPorts(bool on);
    void setPop3Stls(bool on);
    [[nodiscard]] bool pop3Stls();
    int32_t lastSmtpReplyCode();
    // The certificates of signing and encrypting.
    SystemCerts& certs() { return m_certs; }
    // The dialogues as recorded (credentials left out).
    void smtpSessionLog(StringBuffer& out);
    void pop3SessionLog(StringBuffer& out);

    // Adds the outcome of a send that ran in the background (and the close of
    // the connection after it) to the log, after what those operations logged
    // themselves, so that a script can find out what became of it.
    void logBackgroundSend(bool haveEmail, bool sent, bool closed);
    // Records that a background send could not be started, and why.
    void logBackgroundSendNotStarted(const char* why);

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
    [[nodiscard]] bool sendEmailInner(ClsEmail& email, ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] Email2* createEmailForSending(ClsEmail& email, LogBase& log);
    [[nodiscard]] Email2* createSecureEmail(ClsEmail& email, Email2& copy, LogBase& log);
    Email2* signEmail(Email2& source, int32_t hashId, const char* opaqueContext,
                      const char* multipartContext, LogBase& log);
    // source: the e-mail the text was written from, or null.
    [[nodiscard]] bool sendMimeWithRetry(const StringBuffer& sender, const ExtPtrArray& recipients,
                                         const StringBuffer& mime, const StringBuffer& keptUtf8,
                                         Email2* source, ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] bool sendMimeOnce(const StringBuffer& sender, const ExtPtrArray& recipients,
                                    const StringBuffer& mime, const StringBuffer& keptUtf8,
                                    Email2* source, ProgressMonitor* monitor, LogBase& log,
                                    const char* timingName, bool& retry);
    // The text for the connected server: the source written again with its
    // 8-bit leaves encoded when the server takes no 8-bit data. False (with
    // an error logged) when a part that may not be encoded holds 8-bit bytes.
    [[nodiscard]] bool textForServer(Email2* source, const StringBuffer& mime,
                                     StringBuffer& sevenBit, const StringBuffer*& text,
                                     LogBase& log);
    bool checkOrMakeSmtpConnection(bool resetOnReuse, IoOutcome& outcome, ProgressMonitor* monitor,
                                   LogBase& log);
    void fixSmtpPortAndTls(LogBase& log);
    // The frame of the SMTP commands that make or reuse the connection first.
    [[nodiscard]] bool smtpCommand(const char* name, ProgressEvent* progress,
                                   bool (SmtpConnImpl::*command)(LogBase&, ProgressMonitor*));

    void fixPop3PortAndTls(LogBase& log);
    // Opens and logs in a POP3 session unless one stands.
    [[nodiscard]] bool ensurePop3Session(ProgressMonitor* monitor, LogBase& log);
    // How a range download ended: the message it stopped at with a failure
    // (0 for none), how many messages of the range were read, how many had
    // left the mailbox when a new session went on with the range, and
    // whether the application stopped it.
    struct RangeOutcome {
        int32_t failedAt = 0;
        int32_t read = 0;
        int32_t gone = 0;
        bool aborted = false;
    };
    // True when the last LIST named every message from first to last
    // (logged otherwise).
    bool rangeListed(int32_t first, int32_t last);
    ClsEmailBundle* fetchHeaderRange(int32_t numBodyLines, int32_t first, int32_t last,
                                     ProgressMonitor* monitor, RangeOutcome& outcome);
    // The result of a range download that stopped at a failure or missed
    // messages: the log names the messages missing, and with none read
    // there is no bundle.
    ClsEmailBundle* afterFailedRange(ClsEmailBundle* bundle, const RangeOutcome& outcome,
                                     int32_t last);
    ClsEmailBundle* fetchFullEmailRange(int32_t first, int32_t last, ProgressMonitor* monitor,
                                        bool deleteAfter, RangeOutcome& outcome);
    // False when the fetch filter refuses the e-mail.
    bool passesFilter(ClsEmail& email, LogBase& log);
    [[nodiscard]] bool endSession(bool sendQuit, ProgressEvent* progress);
    int32_t mailboxFigure(bool size, ProgressEvent* progress);

    SmtpConnImpl m_smtp;
    Pop3 m_pop3;
    SystemCerts m_certs;
    bool m_autoFixPorts = true;
    bool m_newMessageIdOnSend = true;
    bool m_verboseLogging = false;
    bool m_chainIncludesRoot = true;
    int32_t m_lastSmtpReplyCode = 0;
    XString m_loginDomain;
    XString m_forcedAuthMethod;
    StringBuffer m_dsnNotify;
    StringBuffer m_dsnEnvId;
    StringBuffer m_dsnRet;
    StringBuffer m_helloName;
    StringBuffer m_clientIpAddress;
    StringBuffer m_sentLogPath;
    StringBuffer m_fetchFilter;
    uint32_t m_heartbeatMs = 0;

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
