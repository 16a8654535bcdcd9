// The SMTP mail transaction: MAIL, RCPT, DATA, the message and its end.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/progress/ProgressMonitor.h"
#include "mail/email/AddressIdna.h"
#include "mail/smtp/SmtpConnImpl.h"
#include "mime/address/Rfc822Address.h"
#include "platform/ticks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

namespace {

const char kAborted[] = "Mail sending aborted by application";
// Room for the dots a stuffed text gains, before the buffer has to grow.
constexpr int32_t kStuffingSlack = 1004;
constexpr int32_t kStuffingStep = 50000;

bool abortRequested(ProgressMonitor* monitor) {
    return monitor != nullptr && monitor->abortRequested();
}

// The whole tail "</address>" is part of each of these messages.
void logRefused(LogBase& log, const char* what, const char* address) {
    StringBuffer msg(what);
    msg.append(address);
    msg.appendChar('>');
    log.LogError(msg.getString());
}

// A local part with a dot at an end or two dots together is no dot-string;
// quoted, it names the same mailbox in a form a server can read.
void quoteStrayDots(StringBuffer& form) {
    const std::string s = form.getString();
    const size_t at = s.rfind('@');
    if (at == std::string::npos || at == 0) return;
    const std::string local = s.substr(0, at);
    if (local.find_first_of("\"\\@:") != std::string::npos) return;
    if (local.front() != '.' && local.back() != '.' && local.find("..") == std::string::npos)
        return;
    form.setString(("\"" + local + "\"" + s.substr(at)).c_str());
}

} // namespace

namespace {

// The header field holding the first 8-bit byte of a message, or "body".
std::string eightBitPlace(const StringBuffer& text) {
    const std::string_view t(text.getString(), static_cast<size_t>(text.getSize()));
    size_t at = 0;
    while (at < t.size() && static_cast<unsigned char>(t[at]) < 0x80)
        ++at;
    // The header ends at the first empty line (none at all when the text
    // starts with one).
    size_t end = std::min(t.find("\r\n\r\n"), t.find("\n\n"));
    if (t.rfind("\r\n", 0) == 0 || t.rfind('\n', 0) == 0) end = 0;
    if (at >= t.size() || (end != std::string_view::npos && at > end)) return "body";
    // Back to the line that starts the field (folded lines start with a blank).
    size_t line = t.rfind('\n', at);
    line = line == std::string_view::npos ? 0 : line + 1;
    while (line > 0 && (t[line] == ' ' || t[line] == '\t')) {
        const size_t prev = line >= 2 ? t.rfind('\n', line - 2) : std::string_view::npos;
        line = prev == std::string_view::npos ? 0 : prev + 1;
    }
    const size_t colon = t.find(':', line);
    const size_t lineEnd = t.find_first_of("\r\n", line);
    return colon == std::string_view::npos || colon > at || colon > lineEnd
               ? "header"
               : std::string(t.substr(line, colon - line));
}

} // namespace

bool SmtpConnImpl::holdsEightBit(const StringBuffer& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.getString());
    for (int32_t i = 0, n = text.getSize(); i < n; ++i)
        if (p[i] >= 0x80) return true;
    return false;
}

void SmtpConnImpl::dotStuff(const StringBuffer& in, StringBuffer& out) {
    StringBuffer stuffed(in.getSize() + kStuffingSlack > kStuffingStep
                             ? in.getSize() + kStuffingSlack
                             : kStuffingStep);
    const char* p = in.getString();
    const int32_t n = in.getSize();
    int32_t start = 0;
    // Every line end becomes CRLF first: a server that takes a bare CR or LF
    // for a line end would otherwise see a dot line, and the end of the
    // data, where the text has none.
    bool lineStart = true;
    for (int32_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (lineStart && c == '.') {
            stuffed.appendN(p + start, i - start);
            stuffed.appendChar('.');
            start = i;
        }
        lineStart = false;
        if (c == '\r' && i + 1 < n && p[i + 1] == '\n') {
            ++i;
            lineStart = true;
        } else if (c == '\r' || c == '\n') {
            stuffed.appendN(p + start, i - start);
            stuffed.append("\r\n");
            start = i + 1;
            lineStart = true;
        }
    }
    stuffed.appendN(p + start, n - start);
    out.setSb(stuffed);
}

bool SmtpConnImpl::refusedAsMailbox(const char* role, const char* address, LogBase& log) {
    if (isSingleMailbox(address)) return false;
    StringBuffer msg("A ");
    msg.append(role);
    msg.append(" is not one e-mail address; nothing was sent.");
    log.LogError(msg.getString());
    log.LogData(role, address);
    return true;
}

bool SmtpConnImpl::envelopeAddress(const char* address, StringBuffer& out, const char*& utf8Address,
                                   LogBase& log) {
    bool utf8Local = false;
    // A local part holding "=?" goes quoted, as in a header: some servers
    // read a bare one as an encoded word.
    StringBuffer form;
    appendHeaderAddress(address, form);
    quoteStrayDots(form);
    if (!AddressIdna::addressToAscii(form.getString(), out, utf8Local)) {
        log.LogError("The domain of an address is no valid internationalised domain name; "
                     "nothing was sent.");
        log.LogData("address", address);
        return false;
    }
    // Made ASCII, the domain must still name a host.
    const char* at = std::strrchr(out.getString(), '@');
    if (at != nullptr && !isHostName(at + 1)) {
        log.LogError("The domain of an address names no host; nothing was sent.");
        log.LogData("address", address);
        return false;
    }
    if (utf8Local && utf8Address == nullptr) utf8Address = address;
    return true;
}

bool SmtpConnImpl::prepareEnvelope(const StringBuffer& sender, const ExtPtrArray& recipients,
                                   StringBuffer& fromAddr, std::vector<StringBuffer>& rcpts,
                                   bool& smtpUtf8, LogBase& log) {
    if (sender.getSize() == 0) {
        log.LogError("No From Address");
        return false;
    }
    // The bounce address gets the recipients' check: the lenient address
    // parser would make one mailbox out of a list or of injected text.
    if (refusedInCommand("sender", sender.getString(), sender.getSize(), log)) return false;
    // A route ("@relay:" before the mailbox) names relays and goes, as for a
    // recipient; what is left must be one mailbox.
    StringBuffer box(sender);
    const char* colon = std::strchr(sender.getString(), ':');
    ExtPtrArray afterRoute;
    afterRoute.setOwnsItems(true);
    // A list after the route stays whole (and is refused): one address read
    // out of it would be a sender nobody chose.
    // A blank inside what follows the route (outside quotes) parts words
    // that a read in angle brackets would join into a mailbox the bare
    // text does not name; so does a comment beside a dot.
    StringBuffer rest(colon != nullptr ? colon + 1 : "");
    rest.trimWhitespace();
    bool blank = false, quoted = false;
    for (const char* p = rest.getString(); *p != 0 && !blank; ++p) {
        if (*p == '"') quoted = !quoted;
        blank = !quoted &&
                (*p == ' ' || *p == '\t' || (*p == '(' && p != rest.getString() && p[-1] == '.') ||
                 (*p == ')' && p[1] == '.'));
    }
    if (sender.beginsWith("@") && colon != nullptr && !blank &&
        parseAddressList(colon + 1, false, afterRoute, false) == 1) {
        StringBuffer inAngles("<");
        inAngles.appendSb(sender);
        inAngles.append(">");
        std::unique_ptr<Rfc822Address> dropped(newRfc822Address(&inAngles));
        if (dropped) box.setString(dropped->getAddress());
    }
    if (!isSingleMailbox(box.getString())) {
        log.LogError("A sender is not one e-mail address; nothing was sent.");
        log.LogData("sender", sender.getString());
        return false;
    }
    std::unique_ptr<Rfc822Address> from(newRfc822Address(&box));
    if (!from || *from->getAddress() == '\0') {
        log.LogError("No From Address..");
        return false;
    }
    // Addresses go out unchanged in meaning: a non-ASCII domain as its
    // A-label, a non-ASCII local part only to a server that takes UTF-8.
    const char* utf8Address = nullptr;
    if (!envelopeAddress(from->getAddress(), fromAddr, utf8Address, log)) return false;

    // Every recipient is checked before the transaction starts: one that
    // cannot stand in a RCPT command fails the send instead of being lost.
    rcpts.clear();
    rcpts.reserve(static_cast<size_t>(recipients.getSize()));
    for (int32_t i = 0; i < recipients.getSize(); ++i) {
        auto* r = static_cast<StringBuffer*>(recipients.elementAt(i));
        if (r == nullptr || r->getSize() == 0) continue;
        if (refusedInCommand("recipient", r->getString(), r->getSize(), log) ||
            refusedAsMailbox("recipient", r->getString(), log))
            return false;
        rcpts.emplace_back();
        if (!envelopeAddress(r->getString(), rcpts.back(), utf8Address, log)) return false;
    }
    if (utf8Address != nullptr && !m_smtpUtf8Offered) {
        log.LogError("An address has a non-ASCII local part, and the SMTP server does not offer "
                     "SMTPUTF8; nothing was sent.");
        log.LogData("address", utf8Address);
        return false;
    }
    if (utf8Address == nullptr && m_headerUtf8Address.getSize() != 0) {
        // The envelope is ASCII, the header is not.
        if (!m_smtpUtf8Offered) {
            log.LogError("An address in the message header has no ASCII form, and the SMTP "
                         "server does not offer SMTPUTF8; nothing was sent.");
            log.LogData("address", m_headerUtf8Address.getString());
            return false;
        }
        utf8Address = m_headerUtf8Address.getString();
    }
    smtpUtf8 = utf8Address != nullptr;
    return true;
}

bool SmtpConnImpl::sendMime(const StringBuffer& sender, const ExtPtrArray& recipients,
                            const StringBuffer& mime, LogBase& log, ProgressMonitor* monitor,
                            const char* sentLogPath, int32_t& accepted, int32_t& tried,
                            IoOutcome& outcome, bool& retry) {
    m_lastReplyCode = 0;
    accepted = tried = 0;
    outcome.timedOut = outcome.aborted = retry = false;
    uint32_t start = platform::tickCountMs();
    log.LogData("SmtpConn_sendMime_FROM", sender.getString());

    SocketReadParams rp(m_heartbeatMs, monitor);
    auto fail = [&]() {
        outcome.timedOut = rp.timedOut;
        outcome.aborted = rp.aborted || abortRequested(monitor);
        return false;
    };
    // No reply at all means the connection is gone: forget it.
    auto closeIfNoReply = [&]() {
        if (m_lastReplyCode <= 0) closeAndForget();
    };

    bool smtpUtf8 = false;
    StringBuffer fromAddr;
    std::vector<StringBuffer> rcpts;
    if (!prepareEnvelope(sender, recipients, fromAddr, rcpts, smtpUtf8, log)) return fail();
    // A server that did not offer 8BITMIME may strip or refuse the high bit.
    const bool eightBit = holdsEightBit(mime);
    if (eightBit && !m_eightBitMimeOffered) {
        log.LogError("The message holds 8-bit bytes, and the SMTP server does not offer "
                     "8BITMIME; nothing was sent.");
        log.LogData("where", eightBitPlace(mime).c_str());
        return fail();
    }

    StringBuffer cmd("MAIL FROM:<");
    cmd.appendSb(fromAddr);
    cmd.appendChar('>');
    if (eightBit) cmd.append(" BODY=8BITMIME");
    if (smtpUtf8) cmd.append(" SMTPUTF8");
    if (m_dsnOffered) {
        if (refusedInCommand("DSN", m_dsnRet.getString(), m_dsnRet.getSize(), log) ||
            refusedInCommand("DSN", m_dsnEnvId.getString(), m_dsnEnvId.getSize(), log) ||
            refusedInCommand("DSN", m_dsnNotify.getString(), m_dsnNotify.getSize(), log))
            return fail();
        if (m_dsnRet.getSize() != 0) {
            cmd.append(" RET=");
            cmd.appendSb(m_dsnRet);
        }
        if (m_dsnEnvId.getSize() != 0) {
            cmd.append(" ENVID=");
            cmd.appendSb(m_dsnEnvId);
        }
    }
    cmd.append("\r\n");
    bool sent;
    int32_t code;
    StringBuffer reply;
    if (!sendCommand(cmd.getString(), 250, log, monitor, sent, code, reply, rp, false)) {
        if (abortRequested(monitor)) {
            log.LogError(kAborted);
            closeIfNoReply();
            return fail();
        }
        logRefused(log, "SMTP server refused the sender <", fromAddr.getString());
        log.LogInfo(m_sessionLog.getString());
        if (m_lastReplyCode <= 0) {
            closeAndForget();
        } else if (m_lastReplyCode == 421 && reply.contains("maximum allowed messages")) {
            closeAndForget();
            retry = true;
        }
        return fail();
    }

    int32_t refusalCode = 0;
    int32_t refused = 0;
    {
        LogContextExitor ctx(log, "recipients");
        for (const StringBuffer& rcpt : rcpts) {
            cmd.setString("RCPT TO:<");
            cmd.appendSb(rcpt);
            cmd.appendChar('>');
            if (m_dsnOffered && m_dsnNotify.getSize() != 0) {
                cmd.append(" NOTIFY=");
                cmd.appendSb(m_dsnNotify);
            }
            cmd.append("\r\n");
            ++tried;
            if (sendCommand(cmd.getString(), 250, log, monitor, sent, code, reply, rp, false)) {
                ++accepted;
                log.LogData("recipient", rcpt.getString());
                continue;
            }
            if (abortRequested(monitor)) {
                log.LogError(kAborted);
                closeIfNoReply();
                return fail();
            }
            ++refused;
            logRefused(log, "SMTP server refused the recipient <", rcpt.getString());
            if (m_lastReplyCode <= 0) {
                closeAndForget();
                return fail();
            }
            refusalCode = m_lastReplyCode;
            log.LogData("bad_address", rcpt.getString());
        }
    }
    if (refusalCode != 0) m_lastReplyCode = refusalCode;
    if (accepted == 0) {
        log.LogError("No valid recipients");
        return fail();
    }
    if (refused != 0 && m_allOrNone) {
        log.LogError("Not sending: a recipient was refused and every recipient must be accepted.");
        return fail();
    }
    log.LogElapsedMs("smtpRecipients", start);
    start = platform::tickCountMs();

    if (!sendCommand("DATA\r\n", 354, log, monitor, sent, code, reply, rp, false)) {
        if (abortRequested(monitor)) {
            log.LogError(kAborted);
        } else {
            log.LogError("Failed when sending DATA command");
            log.LogInfo(m_sessionLog.getString());
        }
        closeIfNoReply();
        return fail();
    }

    StringBuffer stuffed;
    dotStuff(mime, stuffed);
    log.LogDataLong("email_size", stuffed.getSize());
    if (!sendData(stuffed.getString(), static_cast<uint32_t>(stuffed.getSize()), log, monitor)) {
        if (abortRequested(monitor)) {
            log.LogError(kAborted);
        } else {
            log.LogError("Failed when sending MIME body");
            log.LogInfo(m_sessionLog.getString());
        }
        closeAndForget();
        return fail();
    }
    log.LogElapsedMs("smtpSendData", start);
    start = platform::tickCountMs();

    // A text that does not end its last line would put the terminator on it.
    const char* terminator = stuffed.endsWith("\r\n") ? ".\r\n" : "\r\n.\r\n";
    bool ok = sendCommand(terminator, 250, log, monitor, sent, code, reply, rp, true);
    log.LogElapsedMs("smtpFinalResponse", start);
    if (!ok) {
        // Anything but 250 here means the server did not take the message.
        if (abortRequested(monitor)) log.LogError(kAborted);
        if (sent && m_lastReplyCode <= 0 && !rp.any())
            log.LogError("Whether the SMTP server took the message is not known: its reply came "
                         "with bytes no command asked for.");
        else
            log.LogError("The SMTP server did not accept the message.");
        if (!sent || m_lastReplyCode <= 0) closeAndForget();
        return fail();
    }

    if (sentLogPath != nullptr && *sentLogPath != '\0') {
        StringBuffer entry("--BEGIN SENT TESSARO EMAIL--\n");
        entry.appendSb(stuffed);
        entry.append("\n--END SENT TESSARO EMAIL--\n");
        XString path;
        path.setFromUtf8(sentLogPath);
        // A copy for the caller's records: the mail itself has gone out.
        (void)appendToFile(path, entry.getString(), static_cast<uint64_t>(entry.getSize()),
                           nullptr);
    }
    return true;
}

} // namespace tessaro
