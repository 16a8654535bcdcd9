/*
 * Sends e-mail over one SMTP connection and reads a mailbox over one POP3 session, both kept in
 * the object between calls. A send works on a copy of the e-mail: header changes, encryption and
 * signature are applied to it, it is rendered to MIME, and the text goes out over a connection
 * that is opened or reused first. A mailbox read brings the POP3 session to its transaction state,
 * fetches the lists it lacks and returns the messages in a bundle. Public calls hold the object's
 * lock throughout, and the inner helpers rely on that.
 */
#include "mail/ClsMailMan.h"

#include "core/containers/ClsStringArray.h"
#include "core/containers/ExtPtrArray.h"
#include "core/progress/ProgressMonitor.h"
#include "crypto/AlgorithmIds.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/MailManCallback.h"
#include "mail/email/AddressIdna.h"
#include "mail/email/Email2.h"
#include "mail/filter/Expression.h"
#include "mime/MimeHeader.h"
#include "mime/address/Rfc822Address.h"
#include "platform/mxlookup.h"
#include "platform/ticks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

namespace {

// Seconds as milliseconds. A script may give any integer; what does not fit
// stays at the nearest value that does rather than wrapping round.
int32_t secondsToMs(int32_t seconds) {
    // The product is taken in 64 bits because it may not fit in 32: 2147483 seconds give
    // 2147483000 and fit, while 2147484 give 2147484000, which is above 2147483647 and becomes
    // that limit. A negative value stays negative, so a caller that needs an unsigned number
    // raises it to 0 first.
    int64_t ms = static_cast<int64_t>(seconds) * 1000;
    if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (ms < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(ms);
}

// Hosts on the SMTP submission port whose providers want STARTTLS there.
const char* const kStartTlsOn587[] = {"gmail.", "yahoo.", "live.com", "comcast."};

// A progress monitor over the script's event, or none without one. Mailbox
// reads switch a mail-manager event to its read percentages, sends to its
// send percentages.
ProgressMonitor* monitorFor(ProgressMonitorPtr& holder, ProgressEvent* progress, bool sending,
                            uint32_t total) {
    // Without an event the result is null, so callers test the monitor before using it. They keep
    // the holder in their own scope for as long as the monitor is in use.
    if (progress == nullptr) return nullptr;
    if (auto* cb = dynamic_cast<MailManCallback*>(progress)) cb->setSending(sending);
    return holder.create(progress, total);
}

// A host setting as given: lower case, without a leading URL scheme.
void cleanHost(XString& host) {
    // Lower case comes first, so that a scheme written in capitals is matched by the two
    // replacements too.
    host.toLowerCase();
    host.replaceFirstUtf8("http://", "");
    host.replaceFirstUtf8("https://", "");
}

} // namespace

// A send without a host setting goes to the local machine.
ClsMailMan::ClsMailMan() {
    m_smtpHost.setFromUtf8("localhost");
}

ClsMailMan::~ClsMailMan() {
    m_smtpPassword.secureClear();
    m_popPassword.secureClear();
}

// Writes the outcome of a background send into the log under one hold of the lock, so that its
// lines are not mixed with those of another call. The state of the connection is logged only after
// a successful send.
void ClsMailMan::logBackgroundSend(bool haveEmail, bool sent, bool closed) {
    CritSecExitor lock(*this);
    log().EnterContext("SendEmailEx", true);
    if (!haveEmail) log().LogError("No email object was given.");
    log().LogDataLong("emailSent", sent ? 1 : 0);
    if (sent) log().LogDataLong("connectionClosed", closed ? 1 : 0);
    logSuccessFailed(sent);
    log().LeaveContext();
}

// For a background send that never began: it leaves a failed SendEmailEx operation in the log with
// the reason, so that the caller finds an entry under the same name as for a send that ran.
void ClsMailMan::logBackgroundSendNotStarted(const char* why) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "SendEmailEx");
    log().LogError(why);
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

// The user name is stored as given, without trimming. It reaches the SMTP connection as part of
// the login that checkOrMakeSmtpConnection passes on.
TS_STRING_SETTING(SmtpUsername, m_smtpUsername)

#undef TS_STRING_SETTING

void ClsMailMan::get_SmtpHost(XString& out) {
    CritSecExitor lock(*this);
    out.copyFromX(m_smtpHost);
}

// A URL given as the host keeps only its host name.
void ClsMailMan::put_SmtpHost(const XString& s) {
    CritSecExitor lock(*this);
    m_smtpHost.copyFromX(s);
    cleanHost(m_smtpHost);
    m_smtpHost.removeChar('/');
}

void ClsMailMan::get_MailHost(XString& out) {
    CritSecExitor lock(*this);
    out.copyFromX(m_mailHost);
}

// The cleaned host goes to the POP3 object at once. fixPop3PortAndTls later passes on just the
// port, the TLS choice and SPA, so a host stored here alone would not reach the session.
void ClsMailMan::put_MailHost(const XString& s) {
    CritSecExitor lock(*this);
    m_mailHost.copyFromX(s);
    m_mailHost.trim();
    cleanHost(m_mailHost);
    m_pop3.setHost(m_mailHost.getUtf8());
}

void ClsMailMan::get_PopUsername(XString& out) {
    CritSecExitor lock(*this);
    out.copyFromX(m_popUsername);
}

// White space around the name is dropped, and the POP3 object is told here for the same reason as
// with the host.
void ClsMailMan::put_PopUsername(const XString& s) {
    CritSecExitor lock(*this);
    m_popUsername.copyFromX(s);
    m_popUsername.trim();
    m_pop3.setUsername(m_popUsername.getUtf8());
}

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

// The getter copies the password out, so the caller holds a copy that the wiping here does not
// reach.
TS_SECRET_SETTING(SmtpPassword, m_smtpPassword)

#undef TS_SECRET_SETTING

void ClsMailMan::get_PopPassword(XString& out) {
    CritSecExitor lock(*this);
    out.copyFromX(m_popPassword);
}

// The old password is wiped before the new one is copied over it. Unlike the SMTP password, this
// one loses white space at its ends before it is stored and handed to the POP3 object.
void ClsMailMan::put_PopPassword(const XString& s) {
    CritSecExitor lock(*this);
    m_popPassword.secureClear();
    m_popPassword.copyFromX(s);
    m_popPassword.trim();
    m_pop3.setPassword(m_popPassword.getUtf8());
}

// Plain values are read and written under the object's lock, so a put from another thread waits
// until a running call has ended and cannot change a setting halfway through it.
#define TS_PLAIN_SETTING(Type, Name, field)                                                        \
    Type ClsMailMan::get_##Name() {                                                                \
        CritSecExitor lock(*this);                                                                 \
        return field;                                                                              \
    }                                                                                              \
    void ClsMailMan::put_##Name(Type v) {                                                          \
        CritSecExitor lock(*this);                                                                 \
        field = v;                                                                                 \
    }

// Port and TLS settings may read back differently from what was put. With automatic port
// correction on, fixSmtpPortAndTls and fixPop3PortAndTls write their corrections into these same
// fields, and sendMimeWithRetry clears one of StartTLS and SmtpSsl when both are on.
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
    // The seconds are kept beside the milliseconds so that the getter returns the number as given,
    // even where the conversion had to limit it.
    CritSecExitor lock(*this);
    m_connectTimeoutSec = seconds;
    m_connectTimeoutMs = secondsToMs(seconds);
    m_smtpConnTimeoutMs = m_connectTimeoutMs;
    // A negative time-out becomes 0 before the cast. Cast directly, -1000 would turn into
    // 4294966296 ms, a wait of about 49 days.
    m_pop3.setConnectTimeoutMs(static_cast<uint32_t>(std::max(m_connectTimeoutMs, 0)));
}

int32_t ClsMailMan::get_ReadTimeout() {
    CritSecExitor lock(*this);
    return m_readTimeoutSec;
}

void ClsMailMan::put_ReadTimeout(int32_t seconds) {
    CritSecExitor lock(*this);
    m_readTimeoutSec = seconds;
    m_readTimeoutMs = secondsToMs(seconds);
    // This value is shared with put_ConnectTimeout: it holds whichever of the two time-outs was
    // set last.
    m_smtpConnTimeoutMs = m_readTimeoutMs;
    m_pop3.setReadTimeoutMs(static_cast<uint32_t>(std::max(m_readTimeoutMs, 0)));
}

int32_t ClsMailMan::connectTimeoutMs() {
    CritSecExitor lock(*this);
    return m_connectTimeoutMs;
}

int32_t ClsMailMan::readTimeoutMs() {
    CritSecExitor lock(*this);
    return m_readTimeoutMs;
}

// The time-out getters in milliseconds take the lock like the settings do, so a value being
// changed by another thread is not read midway.
int32_t ClsMailMan::smtpConnTimeoutMs() {
    CritSecExitor lock(*this);
    return m_smtpConnTimeoutMs;
}

// ---- Settings without a script member ---------------------------------------------

void ClsMailMan::setFetchFilter(const char* expression) {
    // The expression is trimmed, so one made up of white space alone becomes empty, which
    // passesFilter takes as no filter. Its syntax is not examined here; the expression is built
    // when a message is tested.
    CritSecExitor lock(*this);
    m_fetchFilter.setString(expression);
    m_fetchFilter.trimWhitespace();
}

void ClsMailMan::setSentLogPath(const char* path) {
    CritSecExitor lock(*this);
    m_sentLogPath.setString(path);
}

void ClsMailMan::setHelloName(const char* name) {
    CritSecExitor lock(*this);
    m_helloName.setString(name);
}

// An empty method means that none is forced, and the connection log then leaves the method out.
void ClsMailMan::setSmtpAuthMethod(const char* method) {
    CritSecExitor lock(*this);
    m_forcedAuthMethod.setFromUtf8(method);
}

void ClsMailMan::setClientIpAddress(const char* address) {
    CritSecExitor lock(*this);
    m_clientIpAddress.setString(address);
}

// With this off, both port correction methods leave the port and TLS fields as they were set.
void ClsMailMan::setAutoFixPorts(bool on) {
    CritSecExitor lock(*this);
    m_autoFixPorts = on;
}

// The STLS choice lives in the POP3 object and not in a field of this class. fixPop3PortAndTls may
// turn it on or off when the port calls for it.
void ClsMailMan::setPop3Stls(bool on) {
    CritSecExitor lock(*this);
    m_pop3.setUseStls(on);
}

bool ClsMailMan::pop3Stls() {
    CritSecExitor lock(*this);
    return m_pop3.useStls();
}

// The SMTP calls set the code to 0 when they start and take the connection's code after their
// exchange. A 0 after a failed send therefore means that it ended before a reply to the message
// was recorded, for example because no connection could be made.
int32_t ClsMailMan::lastSmtpReplyCode() {
    CritSecExitor lock(*this);
    return m_lastSmtpReplyCode;
}

// The log is appended to what the caller's buffer already holds; the buffer is not cleared first.
// The same holds for the POP3 log below.
void ClsMailMan::smtpSessionLog(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.appendSb(m_smtp.sessionLog());
}

void ClsMailMan::pop3SessionLog(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.appendSb(m_pop3.sessionLog());
}

// ---- Sending -----------------------------------------------------------------------

bool ClsMailMan::SendEmail(ClsEmail* email, ProgressEvent* progress) {
    // The manager's lock is taken before the e-mail's, and the whole send keeps that order. Code
    // that holds an e-mail's lock and then waits for the manager's could block for good against a
    // running send.
    CritSecExitor lock(*this);
    ClsOperation op(*this, "SendEmail");
    m_lastSmtpReplyCode = 0;
    if (email == nullptr) {
        log().LogError("Email object reference is NULL");
        return op.finish(false);
    }
    // The estimate needs the e-mail's lock just for this read. The 200 units added to it for the
    // monitor are those that sendMimeWithRetry consumes once the connection stands, so connecting
    // shows as progress of its own.
    uint32_t estimate;
    {
        CritSecExitor emailLock(*email);
        estimate = email->estimateSendSize();
    }
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, true, estimate + 200);
    bool ok = sendEmailInner(*email, monitor, log());
    if (monitor) monitor->finish();
    return op.finish(ok);
}

// Collects sender, recipients and MIME text under the e-mail's lock and sends them after releasing
// it, so the script can use the e-mail again while the network is slow. The caller must hold the
// manager's lock, since the connection and the settings are used without taking it here.
bool ClsMailMan::sendEmailInner(ClsEmail& email, ProgressMonitor* monitor, LogBase& log) {
    StringBuffer sender;
    ExtPtrArray recipients;
    recipients.setOwnsItems(true);
    StringBuffer mime, keptUtf8;
    std::unique_ptr<Email2> source;
    {
        // Envelope and content under one hold of the e-mail's lock: both
        // come from the same state of the e-mail.
        CritSecExitor emailLock(email);
        // Sender and recipients come from the stored e-mail, not from the copy made for sending.
        // What createEmailForSending does to the header fields therefore has no effect on who
        // receives the message.
        email.getReversePath(sender);
        email.getAllRecipients(recipients, log);
        if (!renderToMime(email, mime, keptUtf8, log, &source)) {
            log.LogError("Failed to render email object to MIME");
            return false;
        }
    }
    // The source is null unless the text holds 8-bit bytes. With a source, the message can be
    // rendered again for a server that takes 7-bit text only.
    return sendMimeWithRetry(sender, recipients, mime, keptUtf8, source.get(), monitor, log);
}

// Prepares the copy, assembles its MIME text into out and collects in keptUtf8 the header
// addresses that stay non-ASCII. When kept is given and the text holds 8-bit bytes, the prepared
// copy is handed over for a later 7-bit rendering. Otherwise the copy is freed here and kept stays
// as it was.
bool ClsMailMan::renderToMime(ClsEmail& email, StringBuffer& out, StringBuffer& keptUtf8,
                              LogBase& log, std::unique_ptr<Email2>* kept) {
    CritSecExitor lock(*this);
    log.EnterContext("renderToMime", true);
    out.clear();
    uint32_t start = platform::tickCountMs();
    log.EnterContext("createEmailForSending", true);
    std::unique_ptr<Email2> copy(createEmailForSending(email, log));
    (void)log.LeaveContext(); // closing a log context cannot fail
    if (!copy) {
        log.LogError("Failed to prepare email");
        (void)log.LeaveContext(); // closing a log context cannot fail
        return false;
    }
    // Both assembly calls in this file take the same arguments but for the eighth. It is false
    // here, which lets 8-bit parts stay as they are, and true in textForServer, where they must be
    // encoded.
    bool ok = copy->AssembleMime(*copy, out, nullptr, "TSX-", nullptr, log, 0, false, false, false);
    // The SMTP code sends over plain DATA only, where such lines are changed
    // or refused: the send fails before the server sees it.
    if (ok && copy->dataFault().getSize() != 0) {
        log.LogError("The message cannot go over plain DATA unchanged.");
        log.LogData("reason", copy->dataFault().getString());
        ok = false;
    }
    // An address of the header that keeps non-ASCII text makes the header
    // UTF-8, which only a server that offers SMTPUTF8 may receive.
    MimeHeader scratch;
    (void)AddressIdna::addressFieldsToAscii(copy->header(), scratch, keptUtf8); // only kept counts
    // The header must have been read before this line, because the move leaves copy empty. A
    // purely 7-bit text needs no second rendering, so its source is not kept.
    if (ok && kept != nullptr && SmtpConnImpl::holdsEightBit(out)) *kept = std::move(copy);
    copy.reset();
    log.LogElapsedMs("renderToMime", start);
    (void)log.LeaveContext(); // closing a log context cannot fail
    return ok;
}

// Returns a new e-mail owned by the caller, or null with the reason logged. The stored e-mail
// keeps its fields, with one exception: a new message id is generated on it before the copy is
// taken, so that the stored e-mail and the sent one carry the same id.
Email2* ClsMailMan::createEmailForSending(ClsEmail& email, LogBase& log) {
    // The script may change the e-mail from its own thread while a
    // background send prepares it: the copy is taken under the e-mail's lock.
    CritSecExitor emailLock(email);
    XString alg;
    email.getSigningHashAlg(alg);
    log.LogData("xSigningAlg", alg.getUtf8());
    bool created = false;
    Email2* e = email.getEmail2(created);
    if (e == nullptr) {
        log.LogError("Internal email is null");
        return nullptr;
    }
    // The flag reports that the inner e-mail had to be made during this very call, so there was no
    // content to send. That is refused rather than sent as an empty message.
    if (created) {
        log.LogError("Email object was invalid.");
        return nullptr;
    }
    if (m_newMessageIdOnSend) e->generateMessageId();
    std::unique_ptr<Email2> copy;
    // Replacement patterns are applied while copying, so the stored e-mail keeps its placeholders
    // and can be sent again with other values.
    if (email.hasReplacePatterns()) {
        log.LogInfo("Processing search/replace patterns...");
        copy.reset(email.copyWithReplacements(log));
        if (!copy) log.LogError("Failed to clone with replacements.");
    } else {
        copy.reset(e->clone(log));
    }
    if (!copy) return nullptr;

    // The private header field is a request for a return receipt. It becomes
    // Disposition-Notification-To with the sender's address in angle brackets, unless the script
    // has set that field itself, in which case its value stays. The private field is removed in
    // both cases, so it does not reach the recipient.
    StringBuffer receipt;
    if (copy->getHeaderFieldNoLog("TSX-ReturnReceipt", receipt) && receipt.equals("YES")) {
        StringBuffer have;
        if (!copy->getHeaderFieldNoLog("Disposition-Notification-To", have)) {
            StringBuffer from;
            copy->getFromAddress(from);
            StringBuffer value("<");
            value.appendSb(from);
            value.append(">");
            copy->setHeaderField("Disposition-Notification-To", value.getString());
        }
        copy->removeHeaderField("TSX-ReturnReceipt");
    }
    // Return-Path is written by the server that makes the final delivery, so a value left over
    // from a received message must not go out again.
    copy->removeHeaderField("Return-Path");
    StringBuffer bcc;
    if (copy->getHeaderFieldNoLog("TSX-Bcc", bcc)) {
        // A visible field; the envelope keeps the stored recipients.
        if (bcc.getSize() != 0) copy->header().replaceField("Bcc", bcc.getString());
        copy->removeHeaderField("TSX-Bcc");
    }
    // Security comes last, so that signature and encryption cover the replaced text and the
    // corrected header fields. The flags are read from the original here and from the copy in
    // createSecureEmail, which relies on copying to carry them over.
    if (e->getSendSigned() || e->getSendEncrypted()) {
        log.EnterContext("createSecureEmail", true);
        log.LogDataLong("sendSigned", e->getSendSigned() ? 1 : 0);
        log.LogDataLong("sendEncrypted", e->getSendEncrypted() ? 1 : 0);
        Email2* secure = createSecureEmail(email, *copy, log);
        (void)log.LeaveContext(); // closing a log context cannot fail
        // The secured e-mail is a new object. The plain copy is freed when this method returns, so
        // the caller owns just the one result.
        return secure;
    }
    return copy.release();
}

// Signs in one of two forms: opaque, where the content sits inside the signature data, or
// multipart, where it stays readable beside a detached signature. The result is a new e-mail owned
// by the caller, or null when signing failed. The source stays with the caller but has its micalg
// changed.
Email2* ClsMailMan::signEmail(Email2& source, int32_t hashId, const char* opaqueContext,
                              const char* multipartContext, LogBase& log) {
    StringBuffer digest;
    hashIdToMicalg(hashId, digest);
    log.LogData("digestAlgorithm", digest.getString());
    // The digest name is set before signing, as a multipart signature states it in its
    // Content-Type, where the recipient's mail program reads which hash to compute.
    source.setMicalg(digest.getString());
    Email2* signedEmail;
    if (m_opaqueSigning) {
        log.LogInfo("Creating opaque signed email");
        log.EnterContext(opaqueContext, true);
        signedEmail = source.createOpaqueSignedEmail(m_embedCertChain, m_chainIncludesRoot, m_certs,
                                                     log, m_verboseLogging);
    } else {
        log.LogInfo("Creating multipart signed email");
        log.EnterContext(multipartContext, true);
        signedEmail = source.createMultipartSignedEmail(m_embedCertChain, m_chainIncludesRoot,
                                                        m_certs, log, m_verboseLogging);
    }
    (void)log.LeaveContext(); // closing a log context cannot fail
    return signedEmail;
}

// Chooses among signing, encrypting, and encrypting followed by signing. The plain copy is left to
// the caller, and the result is a new e-mail or null. A call with neither flag set is refused, so
// that an e-mail meant to be protected cannot pass through here unchanged.
Email2* ClsMailMan::createSecureEmail(ClsEmail& email, Email2& copy, LogBase& log) {
    bool sign = copy.getSendSigned();
    bool encrypt = copy.getSendEncrypted();
    if (!sign && !encrypt) {
        log.LogError("Internal error: called createSecureEmail without needing security");
        return nullptr;
    }
    if (!encrypt)
        return signEmail(copy, email.signingHashId(), "createSignedData1", "createMultipartSigned1",
                         log);
    log.LogInfo(sign ? "Creating an encrypted and signed email" : "Creating encrypted email");
    log.EnterContext("createPkcs7Mime", true);
    std::unique_ptr<Email2> encrypted(copy.createEncryptedEmail(
        email.encryptionAlgorithm(), email.encryptionKeyLength(), m_certs, log, m_verboseLogging));
    (void)log.LeaveContext(); // closing a log context cannot fail
    // Without an encrypted e-mail there is nothing to sign, and null goes back. If only encryption
    // was asked for, ownership passes to the caller here; otherwise the encrypted e-mail is freed
    // once its signed form has been made.
    if (!encrypted || !sign) return encrypted.release();
    // The signature goes over the encrypted e-mail (which carries the
    // signer over from the copy).
    return signEmail(*encrypted, email.signingHashId(), "createSignedData2",
                     "createMultipartSigned2", log);
}

// Chooses the text for the server now connected. On success, text points either to mime or to
// sevenBit, so the caller must keep both buffers alive until the send is over. False means that
// the message cannot be sent to this server, and the reason has been logged.
bool ClsMailMan::textForServer(Email2* source, const StringBuffer& mime, StringBuffer& sevenBit,
                               const StringBuffer*& text, LogBase& log) {
    text = &mime;
    // The original text goes out in three cases: there is no source to render from, the server
    // offers 8BITMIME, or the text has no 8-bit bytes at all. The answer about 8BITMIME belongs to
    // the current connection, so this must run after connecting.
    if (source == nullptr || m_smtp.eightBitMimeOffered() || !SmtpConnImpl::holdsEightBit(mime))
        return true;
    log.LogInfo("The SMTP server does not offer 8BITMIME: 8-bit parts go out encoded.");
    sevenBit.clear();
    if (!source->AssembleMime(*source, sevenBit, nullptr, "TSX-", nullptr, log, 0, true, false,
                              false)) {
        log.LogError("Failed to render email object to MIME");
        return false;
    }
    // Encoding can fail to give lines that plain DATA carries unchanged. This is found before a
    // command for the message goes out, so the server is not left with half a transaction.
    if (source->dataFault().getSize() != 0) {
        log.LogError("The SMTP server does not offer 8BITMIME, and the message cannot go over "
                     "7-bit DATA unchanged; nothing was sent.");
        log.LogData("reason", source->dataFault().getString());
        return false;
    }
    text = &sevenBit;
    return true;
}

// Makes one attempt over the standing connection and opens none itself. The retry flag is cleared
// first and can be set just by the connection, so a message that fails in textForServer does not
// lead to a reconnect that could not help.
bool ClsMailMan::sendMimeOnce(const StringBuffer& sender, const ExtPtrArray& recipients,
                              const StringBuffer& mime, const StringBuffer& keptUtf8,
                              Email2* source, ProgressMonitor* monitor, LogBase& log,
                              const char* timingName, bool& retry) {
    uint32_t start = platform::tickCountMs();
    int32_t accepted = 0, tried = 0;
    IoOutcome io;
    retry = false;
    StringBuffer sevenBit;
    const StringBuffer* text = &mime;
    if (!textForServer(source, mime, sevenBit, text, log)) return false;
    const char* sentLog = m_sentLogPath.getSize() != 0 ? m_sentLogPath.getString() : nullptr;
    // An address that keeps non-ASCII text is passed on before the send, because the connection
    // must know that this message needs a server with SMTPUTF8.
    m_smtp.setHeaderUtf8Address(keptUtf8.getString());
    bool ok = m_smtp.sendMime(sender, recipients, *text, log, monitor, sentLog, accepted, tried, io,
                              retry);
    if (io.aborted) log.LogError("Aborted by application");
    log.LogElapsedMs(timingName, start);
    m_lastSmtpReplyCode = m_smtp.lastReplyCode();
    return ok;
}

// Connects or reuses the connection, sends, and tries at most once more when the server asks for a
// new connection. The caller holds the manager's lock. The result is that of the last attempt
// made, so a failed reconnect gives back the result of the first one.
bool ClsMailMan::sendMimeWithRetry(const StringBuffer& sender, const ExtPtrArray& recipients,
                                   const StringBuffer& mime, const StringBuffer& keptUtf8,
                                   Email2* source, ProgressMonitor* monitor, LogBase& log) {
    m_lastSmtpReplyCode = 0;
    // Implicit TLS and STARTTLS exclude each other, since a connection is either encrypted from
    // its first byte or upgraded later. With both on, port 465 keeps implicit TLS and another
    // port, such as 587, keeps STARTTLS. The choice is stored in the settings and holds for later
    // calls too.
    if (m_startTLS && m_smtpSsl) {
        if (m_smtpPort == 465)
            m_startTLS = false;
        else
            m_smtpSsl = false;
    }
    IoOutcome io;
    if (!checkOrMakeSmtpConnection(true, io, monitor, log)) {
        if (io.aborted) log.LogError("SMTP send aborted by application");
        return false;
    }
    if (monitor) {
        bool stop = false;
        // These are the 200 units that SendEmail added to its estimate. Consuming them also gives
        // the application a chance to stop before a byte of the message is sent.
        monitor->consumeBytes(200, stop);
        if (stop) {
            log.LogError("SMTP send aborted by application");
            return false;
        }
    }
    bool retry = false;
    bool ok = sendMimeOnce(sender, recipients, mime, keptUtf8, source, monitor, log,
                           "smtpConversation", retry);
    if (!retry) return ok;
    // The server ended the connection at its message limit: one new
    // connection, one more try.
    log.LogInfo("Reconnecting to the SMTP server and retrying...");
    // The second's pause gives the server time to finish with the old connection before the new
    // one arrives. The new server session may offer other extensions, so sendMimeOnce chooses
    // between the 8-bit and the 7-bit text again.
    platform::sleepMs(1000);
    if (!checkOrMakeSmtpConnection(true, io, monitor, log)) return ok;
    // The retry flag set by this second attempt is not looked at, which is what keeps the number
    // of attempts at two.
    return sendMimeOnce(sender, recipients, mime, keptUtf8, source, monitor, log,
                        "smtpConversation2", retry);
}

// Corrects port and TLS settings that do not belong together and stores the corrected values.
// Ports other than those named here pass unchanged. It must run before the settings are copied to
// the connection.
void ClsMailMan::fixSmtpPortAndTls(LogBase& log) {
    if (!m_autoFixPorts) return;
    // The POP3 and IMAP ports are taken as a slip for the SMTP port. The result then passes
    // through the port 25 case below: port 143 with SmtpSsl on ends as port 25 with STARTTLS.
    if (m_smtpPort == 110 || m_smtpPort == 143) m_smtpPort = 25;
    if (m_smtpPort == 465) {
        m_smtpSsl = true;
        m_startTLS = false;
    } else if (m_smtpPort == 25) {
        // Port 25 speaks TLS through STARTTLS: TLS that was asked for stays,
        // so that neither the login nor the message goes out in clear.
        if (m_smtpSsl) {
            log.LogInfo("SmtpSsl on port 25: using STARTTLS instead of implicit TLS.");
            m_startTLS = true;
        }
        m_smtpSsl = false;
    } else if (m_smtpPort == 587) {
        StringBuffer host(m_smtpHost.getUtf8());
        // A fragment may stand anywhere in the host name, so "gmail." matches a host such as
        // smtp.gmail.com. For a host that matches none, the TLS settings on port 587 stay as the
        // script made them.
        for (const char* fragment : kStartTlsOn587) {
            if (host.containsIgnoreCase(fragment)) {
                m_startTLS = true;
                m_smtpSsl = false;
                break;
            }
        }
    }
}

// Copies the current settings to the connection and then has it connect, or reuse what is already
// open. The SMTP settings live in this class and reach the connection here, so each method that
// talks to the server comes through this one first. The caller holds the lock.
bool ClsMailMan::checkOrMakeSmtpConnection(bool resetOnReuse, IoOutcome& outcome,
                                           ProgressMonitor* monitor, LogBase& log) {
    outcome.timedOut = false;
    outcome.aborted = false;
    log.EnterContext("SmtpConnect", true);
    uint32_t start = platform::tickCountMs();
    log.LogData("SmtpHost", m_smtpHost.getUtf8());
    log.LogDataLong("SmtpPort", m_smtpPort);
    log.LogData("SmtpUsername", m_smtpUsername.getUtf8());
    if (m_verboseLogging) log.LogData("SmtpPassword", m_smtpPassword.getUtf8());
    log.LogDataLong("SmtpSsl", m_smtpSsl ? 1 : 0);
    log.LogDataLong("StartTLS", m_startTLS ? 1 : 0);
    if (*m_forcedAuthMethod.getUtf8() != 0)
        log.LogData("SmtpAuthMethod", m_forcedAuthMethod.getUtf8());
    // The ports and TLS flags logged above are the ones the script set. The values in use are
    // known after this call, so the lines that pass them on must stay below it.
    fixSmtpPortAndTls(log);
    m_smtp.setImplicitTls(m_smtpSsl);
    m_smtp.setAllOrNone(m_allOrNone);
    m_smtp.setStartTls(m_startTLS);
    m_smtp.setHelloName(m_helloName.getString());
    if (m_clientIpAddress.getSize() != 0)
        log.LogData("ClientIpAddress", m_clientIpAddress.getString());
    m_smtp.setClientBindIp(m_clientIpAddress.getString());
    m_smtp.setDsn(m_dsnEnvId.getString(), m_dsnNotify.getString(), m_dsnRet.getString());
    m_smtp.setHeartbeatMs(m_heartbeatMs);
    // The same value serves as the connection's read time-out and as the idle time-out of the
    // connect. A negative setting becomes 0 before the cast to unsigned.
    uint32_t readMs = static_cast<uint32_t>(std::max(m_readTimeoutMs, 0));
    m_smtp.setReadTimeoutMs(readMs);
    XString host;
    host.copyFromX(m_smtpHost);
    bool ok = m_smtp.smtpConnect(
        host, m_smtpPort,
        SmtpLogin{m_smtpUsername, m_smtpPassword, m_loginDomain, m_forcedAuthMethod}, resetOnReuse,
        m_connectTimeoutSec, this, this, this,
        IoContext{.log = log, .monitor = monitor, .idleTimeoutMs = readMs}, outcome);
    log.LogElapsedMs("checkOrMakeSmtpConnection", start);
    (void)log.LeaveContext(); // closing a log context cannot fail
    return ok;
}

// Opens the connection ahead of a send. A later send comes through the same check and finds it
// open, so the cost of connecting and logging in is paid here.
bool ClsMailMan::OpenSmtpConnection(ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "OpenSmtpConnection");
    m_lastSmtpReplyCode = 0;
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, true, 0);
    IoOutcome io;
    bool ok = checkOrMakeSmtpConnection(true, io, monitor, log());
    m_lastSmtpReplyCode = m_smtp.lastReplyCode();
    if (!ok) log().LogError("Failed to connect to SMTP server");
    return ok;
}

bool ClsMailMan::CloseSmtpConnection(ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "CloseSmtpConnection");
    m_lastSmtpReplyCode = 0;
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, true, 0);
    // QUIT is sent just when a connection stands, while the close runs in both cases and clears
    // what is left of a broken one. The result of QUIT is not passed on, and the call succeeds
    // even when nothing was open.
    if (m_smtp.isConnected(log())) m_smtp.sendQuit(log(), monitor);
    m_smtp.closeConnection(log(), monitor);
    return true;
}

// Shared body of the calls that send a single command: it connects if needed, runs the given
// member function of the connection and keeps the reply code. When no connection can be made, the
// command is not run and the code stays 0.
bool ClsMailMan::smtpCommand(const char* name, ProgressEvent* progress,
                             bool (SmtpConnImpl::*command)(LogBase&, ProgressMonitor*)) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, name);
    m_lastSmtpReplyCode = 0;
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, true, 0);
    IoOutcome io;
    if (!checkOrMakeSmtpConnection(true, io, monitor, log())) {
        log().LogError("Failed to connect to SMTP server");
        return false;
    }
    bool ok = (m_smtp.*command)(log(), monitor);
    m_lastSmtpReplyCode = m_smtp.lastReplyCode();
    return ok;
}

// RSET drops the sender and recipients the server holds for an unfinished message and leaves the
// connection open.
bool ClsMailMan::SmtpReset(ProgressEvent* progress) {
    return smtpCommand("SmtpReset", progress, &SmtpConnImpl::sendRset);
}

bool ClsMailMan::SmtpNoop(ProgressEvent* progress) {
    return smtpCommand("SmtpNoop", progress, &SmtpConnImpl::sendNoop);
}

// ---- Mailbox -------------------------------------------------------------------------

void ClsMailMan::fixPop3PortAndTls(LogBase& log) {
    // The remapping comes first, so that the TLS rules see the final port. Port 993 becomes 995
    // and thereby turns implicit TLS on. Port 143 becomes 110, where a wish for implicit TLS is
    // turned into STLS.
    if (m_autoFixPorts) {
        if (m_mailPort == 993) m_mailPort = 995;
        if (m_mailPort == 143 || m_mailPort == 25) m_mailPort = 110;
        if (m_mailPort == 995) m_popSsl = true;
        if (m_mailPort == 110) {
            // Port 110 speaks TLS through STLS: TLS that was asked for stays,
            // so that the login never goes out in clear.
            if (m_popSsl) {
                log.LogInfo("PopSsl on port 110: using STLS instead of implicit TLS.");
                m_pop3.setUseStls(true);
            }
            m_popSsl = false;
        }
        // When both kinds of TLS are still on, port 995 keeps implicit TLS. Another port keeps
        // STLS: on port 2110, for example, implicit TLS is switched off and the login still goes
        // out encrypted.
        if (m_pop3.useStls() && m_popSsl) {
            if (m_mailPort == 995)
                m_pop3.setUseStls(false);
            else
                m_popSsl = false;
        }
    }
    m_pop3.setPort(m_mailPort);
    m_pop3.setPopSsl(m_popSsl);
    m_pop3.setPop3Spa(m_pop3SPA);
}

// The mailbox calls go through here before their first command. A standing session in transaction
// state serves as it is; otherwise connecting and login take place. The ports are corrected first,
// as a new session would use them.
bool ClsMailMan::ensurePop3Session(ProgressMonitor* monitor, LogBase& log) {
    fixPop3PortAndTls(log);
    return m_pop3.ensureTransactionState(this, this, this, monitor, log);
}

// Returns -1 when no session could be made, so that a failure differs from an empty mailbox, which
// gives 0.
int32_t ClsMailMan::CheckMail(ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "CheckMail");
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, false, 0);
    if (!ensurePop3Session(monitor, log())) {
        log().LogError("Not in transaction state");
        return -1;
    }
    return m_pop3.messageCount(monitor, log());
}

// Shared body for count and size. On failure the count is -1, while the size is 0, since an
// unsigned size has no negative value to spare for an error.
int32_t ClsMailMan::mailboxFigure(bool size, ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "GetMailboxCount");
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, false, 0);
    if (!ensurePop3Session(monitor, log())) {
        log().LogError("Not in transaction state");
        return size ? 0 : -1;
    }
    // The size travels as the bits of a 32-bit unsigned number.
    return size ? static_cast<int32_t>(m_pop3.mailboxSize(monitor, log()))
                : m_pop3.messageCount(monitor, log());
}

int32_t ClsMailMan::GetMailboxCount(ProgressEvent* progress) {
    return mailboxFigure(false, progress);
}

uint32_t ClsMailMan::GetMailboxSize(ProgressEvent* progress) {
    return static_cast<uint32_t>(mailboxFigure(true, progress));
}

bool ClsMailMan::Pop3BeginSession(ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "Pop3BeginSession");
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, false, 0);
    if (!ensurePop3Session(monitor, log())) {
        log().LogError("Failed to start POP3 session");
        return false;
    }
    return true;
}

// Ends the session without taking the lock, which the caller must hold. The connection is closed
// even when QUIT fails, and the result then is false. Without a session there is nothing to do,
// and that counts as success.
bool ClsMailMan::endSession(bool sendQuit, ProgressEvent* progress) {
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, false, 0);
    if (!m_pop3.inTransaction()) {
        log().LogInfo(
            "Not in a POP3 session, therefore there is nothing to end. (this is not an error)");
        return true;
    }
    bool ok = true;
    if (sendQuit) {
        // QUIT is what makes a POP3 server carry out the deletions marked in the session. Closing
        // without it leaves the marked messages in the mailbox.
        ok = m_pop3.quit(monitor, log());
        if (!ok) log().LogError("Failed to send QUIT");
    }
    m_pop3.close(monitor, log());
    return ok;
}

bool ClsMailMan::Pop3EndSession(ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "Pop3EndSession");
    return op.finish(endSession(true, progress));
}

bool ClsMailMan::Pop3Noop(ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "Pop3Noop");
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, false, 0);
    if (!ensurePop3Session(monitor, log())) {
        log().LogError("Not in transaction state");
        return op.finish(false);
    }
    return op.finish(m_pop3.noop(monitor, log()));
}

// RSET takes back the deletion marks of the current session. If the session was lost before, a new
// one is started and there are no marks left to undo.
bool ClsMailMan::Pop3Reset(ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "Pop3Reset");
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, false, 0);
    if (!ensurePop3Session(monitor, log())) {
        log().LogError("Not in transaction state");
        return false;
    }
    return m_pop3.rset(monitor, log());
}

// An empty filter lets every message through. The expression is built afresh for each message, so
// its cost grows with the number of messages tested.
bool ClsMailMan::passesFilter(ClsEmail& email, LogBase& log) {
    if (m_fetchFilter.getSize() == 0) return true;
    Expression filter(m_fetchFilter.getString());
    return filter.evaluateExpression(email.email(), log, m_verboseLogging);
}

// Fetches the headers and the first numBodyLines body lines of the whole mailbox. An empty mailbox
// gives an empty bundle, whereas null stands for a failure. The caller owns the bundle.
ClsEmailBundle* ClsMailMan::GetAllHeaders(int32_t numBodyLines, ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "GetAllHeaders");
    log().LogDataLong("numBodyLines", numBodyLines);
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, false, 0);
    if (!ensurePop3Session(monitor, log())) {
        log().LogError("Failed to ensure transaction state.");
        return nullptr;
    }
    int32_t count = 0;
    uint32_t size = 0;
    if (!m_pop3.stat(monitor, log(), count, size)) return nullptr;
    if (count == 0) return new ClsEmailBundle();
    RangeOutcome outcome;
    // Null here means that the lists could not be read or did not fit the count. When a message
    // failed on the way, afterFailedRange decides whether the part already read is returned.
    ClsEmailBundle* bundle = fetchHeaderRange(numBodyLines, 1, count, monitor, outcome);
    if (bundle != nullptr && outcome.failedAt != 0)
        bundle = afterFailedRange(bundle, outcome, count);
    return bundle;
}

// Takes over the bundle and either returns it or deletes it, so the caller must go on with the
// returned pointer. With a failure at message 4 of 10, the log says that message 4 could not be
// downloaded and that messages 4 to 10 are not in the bundle.
ClsEmailBundle* ClsMailMan::afterFailedRange(ClsEmailBundle* bundle, const RangeOutcome& outcome,
                                             int32_t last) {
    // A script must be able to tell a failed download from an empty
    // mailbox: nothing read gives no bundle, some read gives those. A
    // message that had left the mailbox was named when it was missed.
    if (outcome.failedAt != 0) {
        StringBuffer msg("Message ");
        msg.appendInt(outcome.failedAt);
        msg.append(" could not be downloaded");
        if (outcome.failedAt < last) {
            msg.append("; messages ");
            msg.appendInt(outcome.failedAt);
            msg.append(" to ");
            msg.appendInt(last);
            msg.append(" are not in the bundle");
        }
        msg.appendChar('.');
        log().LogError(msg.getString());
    }
    // The count of messages read decides, not the size of the bundle. If messages were read but
    // the filter kept none of them, the empty bundle is returned.
    if (outcome.read != 0) return bundle;
    log().LogError("No message of the mailbox could be downloaded.");
    delete bundle;
    return nullptr;
}

// Needs the LIST of the current session, so both range methods call it after they have made sure
// that the list is known. It stops a wrong count from the server from driving a long loop or a
// large reservation.
bool ClsMailMan::rangeListed(int32_t first, int32_t last) {
    // The work (and what is kept for it) follows the messages the server
    // names in LIST, not a count it states: a count LIST does not bear out
    // names messages that are not there.
    if (m_pop3.listNames(first, last)) return true;
    log().LogError("The server's message count names messages its LIST does not; nothing is "
                   "downloaded.");
    log().LogDataLong("first", first);
    log().LogDataLong("last", last);
    return false;
}

// Reads headers for the messages first to last and returns a bundle owned by the caller. Null
// means that nothing was begun. A message that fails ends the loop and is named in
// outcome.failedAt, and what came before it is still returned.
ClsEmailBundle* ClsMailMan::fetchHeaderRange(int32_t numBodyLines, int32_t first, int32_t last,
                                             ProgressMonitor* monitor, RangeOutcome& outcome) {
    outcome = RangeOutcome();
    // A range that is out of order is narrowed to one message: first 0 and last -3 become 1 and 1.
    // An empty mailbox must be handled by the caller, since message 1 would be asked for here.
    if (first < 1) first = 1;
    if (last < first) last = first;
    // Headers have no size known beforehand, so each message counts as a flat 20 units, and each
    // list still to be read counts as 20 more. Five messages with both lists unknown give 100 + 40
    // = 140.
    if (monitor) {
        int64_t total = 20 * static_cast<int64_t>(last - first + 1);
        if (!m_pop3.listKnown()) total += 20;
        if (!m_pop3.uidlKnown()) total += 20;
        monitor->reset(total);
    }
    // These units match the 20 planned for each command above. They are kept in the POP3 object,
    // so the way out after a failed list and the normal end both set them back to 0; otherwise
    // later calls would count them too.
    m_pop3.setProgressUnits(10, 10);
    auto bundle = std::make_unique<ClsEmailBundle>();
    bool ready = true;
    if (!m_pop3.listKnown() && !m_pop3.list(monitor, log())) ready = false;
    if (ready && !rangeListed(first, last)) ready = false;
    // The lines themselves are dropped. The call is made for what the POP3 object remembers from
    // it, so that ids are known when the headers are fetched.
    if (ready && !m_pop3.uidlKnown()) {
        ExtPtrArray lines;
        lines.setOwnsItems(true);
        if (!m_pop3.uidl(monitor, log(), lines)) ready = false;
    }
    if (!ready) {
        m_pop3.setProgressUnits(0, 0);
        return nullptr;
    }
    if (m_fetchFilter.getSize() != 0)
        log().LogData("filter", m_fetchFilter.getString());
    else
        log().LogInfo("No filter applied.");
    bool complete = true;
    for (int32_t n = first; n <= last; ++n) {
        ClsEmail* e = m_pop3.fetchHeader(numBodyLines, n, monitor, log());
        if (e == nullptr) {
            outcome.failedAt = n;
            complete = false;
            break;
        }
        // The bundle takes over a message it accepts. One that the filter drops or that the bundle
        // refuses still belongs to this loop and is deleted here.
        if (!passesFilter(*e, log())) {
            delete e;
        } else if (!bundle->appendEmail(e, log())) {
            delete e;
            outcome.failedAt = n;
            complete = false;
            break;
        }
        // A message that the filter dropped counts as read as well, so a filter that matches
        // nothing is not mistaken for a failed download.
        ++outcome.read;
    }
    if (complete && monitor) monitor->finish();
    m_pop3.setProgressUnits(0, 0);
    return bundle.release();
}

// Downloads whole messages, at most the last MaxCount of them, and leaves them on the server. It
// returns null when nothing could be read because of a failure. A bundle may come back although
// the operation is marked as failed, so a caller who needs to know whether it is complete must
// look at the success state as well.
ClsEmailBundle* ClsMailMan::CopyMail(ProgressEvent* progress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "CopyMail");
    ProgressMonitorPtr holder;
    ProgressMonitor* monitor = monitorFor(holder, progress, false, 0);
    if (!ensurePop3Session(monitor, log())) {
        log().LogError("Failed to ensure transaction state.");
        op.finish(false);
        return nullptr;
    }
    int32_t count = 0;
    uint32_t size = 0;
    if (!m_pop3.stat(monitor, log(), count, size)) {
        op.finish(false);
        return nullptr;
    }
    log().LogDataLong("numMessages", count);
    int32_t first = 1;
    // Messages are numbered from 1, and the highest numbers are taken. With 10 messages and
    // MaxCount 3, first becomes 10 - 3 + 1 = 8, and messages 8, 9 and 10 are read. A MaxCount of 0
    // or less sets no limit.
    if (m_maxCount > 0 && m_maxCount < count) {
        StringBuffer msg("Downloading last ");
        msg.appendInt(m_maxCount);
        msg.append(" messages according to MaxCount");
        log().LogInfo(msg.getString());
        log().LogDataLong("maxCount", m_maxCount);
        first = count - m_maxCount + 1;
    }
    // This must come before the range is fetched: fetchFullEmailRange raises an empty range to
    // message 1, which does not exist here.
    if (count == 0) {
        op.finish(true);
        return new ClsEmailBundle();
    }
    RangeOutcome outcome;
    ClsEmailBundle* bundle = fetchFullEmailRange(first, count, monitor, false, outcome);
    // Messages that vanished between two sessions make the result incomplete just like a failed
    // download, even though the loop went on past them.
    if (bundle != nullptr && (outcome.failedAt != 0 || outcome.gone != 0)) {
        bundle = afterFailedRange(bundle, outcome, count);
        op.finish(false);
        return bundle;
    }
    // A stop by the application gives back the bundle even when it is still empty, unlike a
    // failure, where reading nothing gives null.
    if (bundle != nullptr && outcome.aborted) {
        // What came before the stop is kept, but the download is not whole.
        StringBuffer msg("Aborted by the application after ");
        msg.appendInt(outcome.read);
        msg.append(" message(s).");
        log().LogError(msg.getString());
        op.finish(false);
        return bundle;
    }
    op.finish(bundle != nullptr);
    return bundle;
}

// Reads whole messages first to last and survives the loss of a session by finding the remaining
// messages again in a new one. Null means that the lists could not be had. Otherwise the caller
// owns the bundle, and outcome tells how many were read, which one failed, how many were gone and
// whether the application stopped it.
ClsEmailBundle* ClsMailMan::fetchFullEmailRange(int32_t first, int32_t last,
                                                ProgressMonitor* monitor, bool deleteAfter,
                                                RangeOutcome& outcome) {
    outcome = RangeOutcome();
    if (first <= 0) first = 1;
    if (last < first) last = first;
    // The units are off here because progress for whole messages is counted by bytes received, and
    // flat units on top would count twice.
    m_pop3.setProgressUnits(0, 0);
    if (!m_pop3.listKnown() && !m_pop3.list(monitor, log())) return nullptr;
    if (!rangeListed(first, last)) return nullptr;
    // A new session numbers the mailbox afresh (messages may have been
    // deleted or have arrived meanwhile), so once one goes on with the range
    // its messages are found by the UIDL and size they had in the session
    // the range was counted in. A lost connection ends the session, and
    // what it knew, before the fetch returns: both are kept from the start.
    bool renumbered = false;
    std::vector<std::string> oldUidls;
    // The id named more than that one message when the range was counted.
    std::vector<bool> oldRepeated;
    std::vector<int32_t> oldSizes;
    // The tables begin at the first message of the range, not at message 1: with first 8, message
    // 10 is found at index 2. They describe the original session and stay valid after a
    // renumbering.
    auto sizeOf = [&](int32_t n) { return oldSizes[n - first]; };
    // A size limit of 0 or less lets messages of any size pass. With a limit of 2000, a message
    // listed with exactly 2000 bytes still fits.
    auto fits = [&](int32_t n) { return m_sizeLimit <= 0 || sizeOf(n) <= m_sizeLimit; };
    auto readUidl = [&] {
        ExtPtrArray lines;
        lines.setOwnsItems(true);
        return m_pop3.uidl(monitor, log(), lines);
    };
    // The message's number in the session now standing; 0 (logged) when it
    // is no longer in the mailbox.
    // An id the server listed for more than one message (in either
    // session) names none of them: such a message is not fetched by it.
    auto numberNow = [&](int32_t n) -> int32_t {
        // Until a new session has been started, the numbers of the range are still right and no
        // lookup is needed.
        if (!renumbered) return n;
        const std::string& uid = oldUidls[n - first];
        int32_t now = uid.empty() ? -1 : m_pop3.numberOfUidl(uid.c_str());
        // An id that was repeated in the original session is refused even if the new session lists
        // it once. The one that is left could be either of the earlier messages.
        if (oldRepeated[n - first]) now = Pop3::kUidlRepeated;
        if (now > 0) return now;
        StringBuffer msg("Message ");
        msg.appendInt(n);
        if (uid.empty()) {
            msg.append(" had no UIDL, so the new session cannot find it");
        } else {
            msg.append(" (UIDL ");
            msg.append(uid.c_str());
            if (now == Pop3::kUidlRepeated)
                msg.append(") cannot be told apart: the server listed its UIDL for more than "
                           "one message");
            else
                msg.append(") is no longer in the mailbox of the new session");
        }
        msg.append("; it is not in the bundle.");
        log().LogError(msg.getString());
        ++outcome.gone;
        return 0;
    };
    oldSizes.reserve(static_cast<size_t>(last - first + 1));
    // The sizes are copied out of the POP3 object now, since it forgets its lists when the session
    // ends. LIST has been read by this point, which the lookup depends on.
    for (int32_t n = first; n <= last; ++n)
        oldSizes.push_back(m_pop3.sizeOf(n));
    if (monitor) {
        // Each message within the limit is planned at its listed size plus 300. Sizes of 1000 and
        // 5000 with a limit of 2000 give 1300, because the large message is not fetched. Another
        // 20 come on top if UIDL still has to be read.
        int64_t total = 0;
        for (int32_t n = first; n <= last; ++n)
            if (fits(n)) total += sizeOf(n) + 300;
        if (deleteAfter) {
            total += 20 * static_cast<int64_t>(last - first + 1);
            if (m_immediateDelete) total += 20;
        }
        if (!m_pop3.uidlKnown()) total += 20;
        monitor->reset(total);
        monitor->setHoldTheHundred(true);
    }
    // Unlike the message bodies, this command is counted in flat units, matching the 20 planned
    // for it. They go back to 0 before the result is tested, so a failure does not leave them on.
    if (!m_pop3.uidlKnown()) {
        m_pop3.setProgressUnits(10, 10);
        bool ok = readUidl();
        m_pop3.setProgressUnits(0, 0);
        if (!ok) return nullptr;
    }
    oldUidls.reserve(oldSizes.size());
    oldRepeated.reserve(oldSizes.size());
    for (int32_t n = first; n <= last; ++n) {
        oldUidls.push_back(m_pop3.uidlOf(n));
        // An id that belongs to one message leads back to the number n. Any other answer means
        // that the id is shared, and an empty id is left to numberNow, which reports it
        // separately.
        oldRepeated.push_back(!oldUidls.back().empty() &&
                              m_pop3.numberOfUidl(oldUidls.back().c_str()) != n);
    }
    auto bundle = std::make_unique<ClsEmailBundle>();
    bool complete = true;
    for (int32_t n = first; n <= last; ++n) {
        // A message above the limit is left out on purpose. It is logged but counts neither as
        // read nor as failed, so a mailbox of nothing but large messages gives an empty bundle and
        // success.
        if (!fits(n)) {
            log().LogDataLong("aboveSizeLimit", n);
            continue;
        }
        int32_t num = numberNow(n);
        // The message has gone or cannot be told apart. numberNow has already logged and counted
        // it, and the loop goes on with the next one.
        if (num == 0) continue;
        int64_t before = monitor ? monitor->getDone() : 0;
        log().EnterContext("FetchFullEmail", true);
        ClsEmail* e = m_pop3.fetchFull(num, &m_certs, monitor, log());
        // A stop by the application also makes the fetch return null. It is ruled out first, so
        // that a stopped download does not open a new session.
        if (e == nullptr && !(monitor && monitor->abortRequested())) {
            if (m_pop3.lastCommandTimedOut()) {
                // A slow server is not a lost connection: asking again would
                // only wait a second time.
                log().LogError("The message was not asked for, or did not arrive, within "
                               "ReadTimeout; it is not asked for again.");
            } else if (m_pop3.lastCommandOutOfStep()) {
                // A server that answers what was not asked is not trusted
                // with the message in a new session either.
                log().LogError("The POP3 server's replies were out of step; the message is not "
                               "asked for again.");
            } else {
                // The connection may have gone, or the server refused the
                // message: one new session, one more try.
                renumbered = true;
                m_pop3.close(monitor, log());
                if (ensurePop3Session(monitor, log()) && readUidl()) {
                    num = numberNow(n);
                    if (num != 0) e = m_pop3.fetchFull(num, &m_certs, monitor, log());
                }
            }
        }
        // The context is left before the tests below, so that the ways out of this round do not
        // leave it open in the log.
        log().LeaveContext();
        if (num == 0) continue;
        if (e == nullptr) {
            if (monitor && monitor->abortRequested()) {
                outcome.aborted = true;
                break;
            }
            outcome.failedAt = n;
            complete = false;
            break;
        }
        // Counted before the filter and the bundle see the message, so it means messages received
        // and not messages kept.
        ++outcome.read;
        // Servers may list a smaller size than they send. If 1500 units were used for a message
        // listed with 1000, the total grows by 500, so that the remaining messages still have
        // their share.
        if (monitor && n != last) {
            int64_t used = monitor->getDone() - before;
            int64_t listed = sizeOf(n);
            if (used > listed) monitor->addToTotal(used - listed);
        }
        bool keep = passesFilter(*e, log());
        if (keep && !bundle->appendEmail(e, log())) {
            // Not in the bundle, so not deleted from the server either.
            delete e;
            outcome.failedAt = n;
            complete = false;
            break;
        }
        if (!keep) delete e;
        // The number in the current session is used here, not n: after a reconnect, n may belong
        // to a different message, which would then be deleted instead.
        if (deleteAfter && !m_pop3.markForDelete(num, monitor, log())) {
            outcome.failedAt = n;
            complete = false;
            break;
        }
    }
    if (complete) {
        if (deleteAfter && m_immediateDelete) m_pop3.quit(monitor, log());
        if (monitor) monitor->finish();
    }
    return bundle.release();
}

// ---- E-mails without a server ------------------------------------------------------------

ClsEmail* ClsMailMan::LoadEml(const XString& path) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "LoadEml");
    auto email = std::make_unique<ClsEmail>();
    if (!email->loadEml(path, log())) {
        log().LogError("Failed to load EML file to create email object.");
        log().LogData("filename", path.getUtf8());
        return nullptr;
    }
    return email.release();
}

ClsEmail* ClsMailMan::LoadMime(const XString& mimeText) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "LoadMime");
    // All of the text: a NUL in it does not end it.
    StringBuffer text;
    const char* utf8 = mimeText.getUtf8();
    // The length is passed explicitly for this reason: an append that looks for the end of a C
    // string would stop at the first NUL.
    text.appendN(utf8, mimeText.getSizeUtf8());
    Email2* e = Email2::createFromMimeText(text, true, &m_certs, log(), false, m_verboseLogging);
    if (e == nullptr) {
        log().LogError("Failed to create email object from MIME string");
        return nullptr;
    }
    // With ResetDateOnLoad on, the date of the text is replaced by the present time, so the
    // message reads as newly written.
    if (m_resetDateOnLoad) e->setDateNow();
    return new ClsEmail(e);
}

// ---- MX lookup -------------------------------------------------------------------------------

namespace {

// The domain part of an address, or the text itself when it holds no "@".
bool domainOf(const XString& text, StringBuffer& out, LogBase& log) {
    out.clear();
    // Without an "@" the text is taken as a domain as it stands, apart from white space at its
    // ends. Empty text also gives true with an empty result, so the caller has to test the length
    // as well.
    StringBuffer t(text.getUtf8());
    if (!t.containsChar('@')) {
        out.appendSb(t);
        out.trimWhitespace();
        return true;
    }
    std::unique_ptr<Rfc822Address> addr(newRfc822Address(&t));
    if (!addr) return false;
    const char* a = addr->getAddress();
    // The last '@': a quoted local part may hold one.
    const char* at = a ? std::strrchr(a, '@') : nullptr;
    // A text that is no single mailbox names no domain to look up.
    if (at == nullptr || !isSingleMailbox(a)) {
        log.LogError("Email address not formatted properly");
        log.LogData("emailAddress", a ? a : "");
        return false;
    }
    out.append(at + 1);
    return true;
}

} // namespace

// Returns the mail hosts of a domain in the order in which they should be tried, given either the
// domain or an address within it. Null stands for bad input or a failed lookup, and the caller
// owns the list otherwise.
ClsStringArray* ClsMailMan::MxLookup(const XString& emailAddress) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "MxLookupAll");
    log().LogData("emailAddr", emailAddress.getUtf8());
    StringBuffer domain;
    if (!domainOf(emailAddress, domain, log()) || domain.getSize() == 0) {
        op.finish(false);
        return nullptr;
    }
    std::vector<platform::MxRecord> records;
    int32_t status = platform::lookupMx(domain.getString(), records);
    if (status != platform::kDnsOk) {
        log().LogError("Failed to lookup MX record");
        log().LogData("domain", domain.getString());
        char hex[16];
        // The status is shown as unsigned hexadecimal, so a negative code appears as its bit
        // pattern. The longest result has 10 characters and fits the buffer with its end mark.
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(status));
        log().LogData("dnsQueryError", hex);
        log().LogData("emailOrDomain", emailAddress.getUtf8());
        op.finish(false);
        return nullptr;
    }
    // A host named twice keeps the last preference given for it.
    std::vector<platform::MxRecord> hosts;
    for (const auto& r : records) {
        // Records of a at 10, b at 5 and a at 20 leave a at 20 and b at 5, so b comes first after
        // sorting. Names are compared exactly, so two spellings that differ in case count as two
        // hosts.
        auto same = std::find_if(hosts.begin(), hosts.end(),
                                 [&](const platform::MxRecord& h) { return h.host == r.host; });
        if (same != hosts.end())
            same->preference = r.preference;
        else
            hosts.push_back(r);
    }
    // A lower preference number means that a host is tried earlier. The sort is stable, so hosts
    // with equal numbers stay in the order in which the lookup first named them.
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const auto& a, const auto& b) { return a.preference < b.preference; });
    auto result = std::make_unique<ClsStringArray>();
    for (const auto& h : hosts)
        result->appendString(h.host.c_str());
    op.finish(true);
    return result.release();
}

} // namespace tessaro
