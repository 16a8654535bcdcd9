/*
 * Opens, reuses and closes one SMTP connection and carries commands and replies over it.
 * smtpConnect first asks ensureConnection whether the open connection can serve; if not, it
 * connects, reads the greeting, says hello, turns on TLS where asked, logs in, and stores a key of
 * the settings for the next call to compare. sendCommand and sendRaw look for bytes no command
 * asked for before they send, since such bytes would pass for the next reply. The reply readers
 * leave the code they saw in m_lastReplyCode, which later steps use to tell a refusal from
 * silence.
 */
#include "mail/smtp/SmtpConnImpl.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/TextSearch.h"
#include "platform/ticks.h"

#include <cstring>
#include <string_view>

namespace tessaro {

namespace {

// Read time-out when none is set: six hours, as a slow server may take long
// to accept a large message.
constexpr uint32_t kNoReadTimeoutMs = 21600000;
// The read time-out bound of the QUIT sent on destruction.
constexpr uint32_t kQuitTimeoutMs = 5000;

// Blanks, tab, CR and LF at both ends go.
void trimmedCopy(const XString& in, XString& out) {
    // Works on a UTF-8 copy, so the caller's value stays as given.
    StringBuffer sb(in.getUtf8());
    sb.trimWhitespace();
    out.setFromUtf8(sb.getString());
}

} // namespace

// The reader is tied to m_socket and gets m_sessionLog as its transcript. The methods here
// therefore add only what they send to that log, not the replies.
SmtpConnImpl::SmtpConnImpl() : m_reader(m_socket) {
    m_reader.setTranscript(&m_sessionLog, kSessionLogPiece, kMaxSessionLog);
    m_reader.setMaxLineLength(LineReplyReader::kMaxReplyLine);
}

// Says goodbye if the connection is still open. The read time-out is cut to at most five seconds
// first, so that a silent server cannot hold up destruction for long: 0 (none set) and 60000 both
// become 5000, while 3000 stays. ioFor reads the member on each call, so the change already holds
// for this QUIT.
SmtpConnImpl::~SmtpConnImpl() {
    LogNull log;
    if (m_socket.isConnected(log, false)) {
        if (m_readTimeoutMs == 0 || m_readTimeoutMs > kQuitTimeoutMs)
            m_readTimeoutMs = kQuitTimeoutMs;
        sendQuit(log, nullptr);
    }
}

// Takes an address written like a web link too, by dropping the scheme and every slash. The copy
// in m_clientBindIp goes into the key that smtpConnect compares, so a changed address leads to a
// new connection.
void SmtpConnImpl::setClientBindIp(const char* ip) {
    StringBuffer sb(ip);
    sb.trimWhitespace();
    sb.replaceFirstOccurrence("http://", "");
    sb.removeChar('/');
    m_socket.setClientBindIp(sb.getString());
    m_clientBindIp.setSb(sb);
}

// Stores the three values trimmed and sends nothing. Whether the server offers DSN is learned
// separately, from its hello reply, in m_dsnOffered.
void SmtpConnImpl::setDsn(const char* envelopeId, const char* notify, const char* ret) {
    m_dsnEnvId.setString(envelopeId);
    m_dsnEnvId.trimWhitespace();
    m_dsnNotify.setString(notify);
    m_dsnNotify.trimWhitespace();
    m_dsnRet.setString(ret);
    m_dsnRet.trimWhitespace();
}

// True means the value must not be used. A line break would end the command early and turn the
// rest into a command of its own: a host of "a", CR, LF, "RSET" would make one HELO arrive as two
// commands. The length is passed in because a string function would stop at the NUL this looks
// for. The log gets the name of the value, not its content.
bool SmtpConnImpl::refusedInCommand(const char* what, const char* value, int32_t n, LogBase& log) {
    for (int32_t i = 0; i < n; ++i) {
        char c = value[i];
        if (c == '\r' || c == '\n' || c == '\0') {
            log.LogError("A value placed in an SMTP command holds a line break or NUL; refused.");
            log.LogData("value", what);
            return true;
        }
    }
    return false;
}

void SmtpConnImpl::appendToSessionLog(const char* text, int32_t n) {
    LineReplyReader::appendBounded(m_sessionLog, text, n, kSessionLogPiece, kMaxSessionLog);
}

// ---- reply readers ----------------------------------------------------------------

void SmtpConnImpl::logReadFailure(LogBase& log, const SocketReadParams& rp) {
    // An abort is reported ahead of a time-out when both flags are set.
    if (rp.aborted)
        log.LogError("Application aborted SMTP operation prior to receiving response.");
    else if (rp.timedOut)
        log.LogError("ReadTimeout expired, abandoning attempt to retrieve SMTP response.");
    else
        log.LogError("Failed to get SMTP command response...");
}

// Built anew for each call from the current members, so a changed m_readTimeoutMs takes effect
// with the next operation. No connect time-out is filled in here; smtpConnect sets it on its own
// copy.
IoContext SmtpConnImpl::ioFor(LogBase& log, ProgressMonitor* monitor) const {
    return IoContext{.log = log,
                     .monitor = monitor,
                     .heartbeatMs = m_heartbeatMs,
                     .idleTimeoutMs = TessaroSocket::idleSetting(m_readTimeoutMs),
                     .idleTimeoutName = "ReadTimeout",
                     .connectTimeoutName = "ConnectTimeout"};
}

// Makes a fresh context for this one line. A caller that wants several lines to share one time-out
// uses the overload below with a context of its own, as sendEhlo does.
bool SmtpConnImpl::readSingleLine(int32_t expected, StringBuffer& line, LogBase& log,
                                  SocketReadParams& rp) {
    return readSingleLine(expected, line, replyIo(log, rp), rp);
}

bool SmtpConnImpl::readSingleLine(int32_t expected, StringBuffer& line, const IoContext& io,
                                  SocketReadParams& rp) {
    // Zero stands for "no reply code read", so a code left from an earlier command cannot be taken
    // for the answer to this one.
    m_lastReplyCode = 0;
    line.clear();
    if (!m_reader.readLine(line, io, rp)) {
        m_reader.dropIfOutOfStep(rp, io.log);
        return false;
    }
    int32_t code = LineReplyReader::replyCode(line);
    // Stored even when it is not the expected code. startTls relies on this to recognise a 503
    // after this method has returned false.
    if (code > 0) m_lastReplyCode = code;
    return code == expected;
}

bool SmtpConnImpl::readReply(int32_t expected, StringBuffer& lastLine, LogBase& log,
                             SocketReadParams& rp, bool withDsn) {
    // Reads lines until one has no hyphen at index 3: "250-first" asks for more, "250 last" ends
    // the reply. Only the last line is handed back, and its code decides the result. With withDsn
    // set, each line is also checked for the DSN keyword, which the HELO path uses.
    m_lastReplyCode = 0;
    lastLine.clear();
    bool shortLine = false;
    int32_t total = 0;
    bool ok = m_reader.readLines(replyIo(log, rp), rp, !withDsn, [&](const StringBuffer& line) {
        total += line.getSize();
        // Counts the whole reply, not one line, so a server that keeps sending continuation lines
        // cannot hold the loop for ever. rp.fatal marks the failure for the code that handles it
        // after the loop.
        if (total > kMaxReplyText) {
            log.LogError("SMTP reply too long.");
            log.LogDataLong("maxReplySize", kMaxReplyText);
            rp.fatal = true;
            return LineReplyReader::Verdict::Fail;
        }
        // Has to come before the looks at index 3 and 4 below, which need at least four
        // characters.
        if (line.getSize() < 4) {
            shortLine = true;
            lastLine.setSb(line);
            return LineReplyReader::Verdict::Fail;
        }
        if (withDsn && beginsWithNoCase(line.pCharAt(4), "DSN")) m_dsnOffered = true;
        if (line.charAt(3) == '-') return LineReplyReader::Verdict::More;
        lastLine.setSb(line);
        return LineReplyReader::Verdict::Done;
    });
    // Checked ahead of ok, because a short line also makes readLines fail. It did arrive, though,
    // so it is logged as it is instead of as a read failure.
    if (shortLine) {
        log.LogError("Unrecognized response from SMTP server");
        log.LogError(lastLine.getString());
        return false;
    }
    if (!ok) {
        // Nothing is logged when the abort was requested through the monitor: the caller asked for
        // that end itself.
        if (!rp.aborted || !(rp.monitor && rp.monitor->abortRequested())) logReadFailure(log, rp);
        m_reader.dropIfOutOfStep(rp, log);
        return false;
    }
    int32_t code = LineReplyReader::replyCode(lastLine);
    if (code < 0) {
        log.LogError("Failed to parse response status code from SMTP response.");
        // -2 tells a reply that came but could not be parsed from 0, where none came.
        m_lastReplyCode = -2;
        return false;
    }
    m_lastReplyCode = code;
    if (code == expected) return true;
    // "251 User not local; will forward" answers a RCPT with success, as 250.
    if (expected == 250 && code == 251) return true;
    StringBuffer t(lastLine);
    t.trimWhitespace();
    log.LogError(t.getString());
    return false;
}

bool SmtpConnImpl::readFullReply(int32_t expected, StringBuffer& text, LogBase& log,
                                 SocketReadParams& rp) {
    // Differs from readReply in keeping every line in text and in treating a line shorter than
    // four characters as the last one, not as an error. The code is taken from the last line, and
    // only an exact match with expected counts as success.
    m_lastReplyCode = 0;
    text.clear();
    int32_t code = -1;
    bool ok = m_reader.readLines(replyIo(log, rp), rp, false, [&](const StringBuffer& line) {
        // The check runs before the line is appended, so text does not grow past the limit.
        if (text.getSize() + line.getSize() > kMaxReplyText) {
            log.LogError("SMTP reply too long.");
            log.LogDataLong("maxReplySize", kMaxReplyText);
            rp.fatal = true;
            return LineReplyReader::Verdict::Fail;
        }
        text.appendSb(line);
        if (line.getSize() >= 4 && line.charAt(3) == '-') return LineReplyReader::Verdict::More;
        code = LineReplyReader::replyCode(line);
        return LineReplyReader::Verdict::Done;
    });
    if (!ok) {
        logReadFailure(log, rp);
        m_reader.dropIfOutOfStep(rp, log);
        return false;
    }
    if (code > 0) m_lastReplyCode = code;
    if (code == expected) return true;
    log.LogError(text.getString());
    return false;
}

// ---- commands ----------------------------------------------------------------------

bool SmtpConnImpl::sendCommand(const char* command, int32_t expected, LogBase& log,
                               ProgressMonitor* monitor, bool& sent, int32_t& code,
                               StringBuffer& reply, SocketReadParams& rp, bool dataTerminator,
                               const char* logAs) {
    // Set before anything can fail, so that the caller can read them after a false result. sent
    // tells whether the command went out. code is -1 if it did not, 0 if no usable reply stands,
    // and -2 if the reply could not be parsed.
    sent = false;
    code = -1;
    reply.clear();
    rp.monitor = monitor;
    rp.heartbeatMs = m_heartbeatMs;
    // Replaces the command in the session log only; the server still gets the real one. authPlain
    // uses it to keep the credentials out of the log.
    const char* shown = logAs ? logAs : command;
    appendToSessionLog(shown, static_cast<int32_t>(std::strlen(shown)));
    uint32_t n = static_cast<uint32_t>(std::strlen(command));
    // The look for waiting bytes comes first, because whatever already waits would be read as the
    // reply to this command. When it returns true it has closed the connection, so there is
    // nothing left to send on.
    if (unaskedBytes(false, log) ||
        !m_socket.sendBytes(command, n, m_chunkSize, ioFor(log, monitor))) {
        log.LogError("Failed to send command to SMTP server.");
        return false;
    }
    if (dataTerminator) log.LogInfo("Sent DATA terminator");
    sent = true;
    bool ok = readReply(expected, reply, log, rp, false);
    // A reply with more behind it may be anyone's: it answers nothing.
    if (m_lastReplyCode > 0 && unaskedBytes(true, log)) ok = false;
    // Read after the second look, which may have changed it. If bytes behind the reply made
    // unaskedBytes drop the connection, forget has set it to 0; if they were a goodbye, the
    // reply's own code has been put back.
    code = m_lastReplyCode;
    return ok;
}

// Leaves the session log alone, so login names, passwords and tokens are sent this way. sendData
// is the form that records what it sends.
bool SmtpConnImpl::sendRaw(const void* bytes, uint32_t n, LogBase& log, ProgressMonitor* monitor) {
    // What is sent while something unasked waits would be answered by it.
    if (unaskedBytes(false, log)) return false;
    return m_socket.sendBytes(bytes, n, m_chunkSize, ioFor(log, monitor));
}

namespace {

// Whether bytes that came behind a reply are the server's goodbye: whole
// lines of one 221 or 421 reply (the last one may still be on its way).
// Such a server is closing the connection; the reply before it stands.
bool isClosingReply(const DataBuffer& bytes) {
    // Traced by example: "221-bye", CRLF, "221 done", CRLF is accepted. "221 bye", CRLF, "250 ok"
    // is refused, because the first line already ends its reply and more follows. "250 ok" alone
    // is refused for its code.
    const std::string_view s(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
    std::string_view code;
    size_t lines = 0;
    for (size_t at = 0; at < s.size();) {
        const size_t end = s.find("\r\n", at);
        // Without a CRLF the rest of the buffer is taken as the line and must pass the same tests,
        // so "221 by" is accepted and "22" is not. The loop then ends at the break below.
        const std::string_view line = s.substr(at, end == s.npos ? s.npos : end - at);
        if (line.size() < 3 ||
            (code.empty() && line.substr(0, 3) != "221" && line.substr(0, 3) != "421"))
            return false;
        // Every line of one reply carries the same code; a second code means a second reply.
        if (!code.empty() && line.substr(0, 3) != code) return false;
        code = line.substr(0, 3);
        // The code must end after three digits: "2210" is not a 221.
        if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return false;
        ++lines;
        // Nothing may follow the reply's last line.
        const bool last = line.size() == 3 || line[3] == ' ';
        if (end == s.npos) break;
        at = end + 2;
        if (last && at < s.size()) return false;
    }
    // An empty buffer has no line at all and is no goodbye.
    return lines != 0;
}

} // namespace

// Looks for input that nobody asked for. True means the connection has been closed and forgotten
// here, and the caller must give up; false means the step or reply at hand stands. afterReply says
// that a reply has just been read, in which case an ended connection or a goodbye does not spoil
// that reply.
bool SmtpConnImpl::unaskedBytes(bool afterReply, LogBase& log) {
    using Unread = Socket2::Unread;
    DataBuffer seen;
    const Unread found = m_socket.unreadWaiting(log, &seen);
    if (found == Unread::Nothing) return false;
    if (found == Unread::Ended) {
        // The reply came in full before the end, so it still counts. The next send looks again
        // with afterReply false and fails there.
        if (afterReply) return false;
        log.LogError("The SMTP server closed the connection.");
    } else if (afterReply && isClosingReply(seen)) {
        // "250 ok" and "221 bye" in one write: the first reply answers the
        // command, the second ends the connection.
        log.LogInfo("The SMTP server closed the connection after its reply.");
        StringBuffer said;
        said.appendN(reinterpret_cast<const char*>(seen.getData()),
                     static_cast<int32_t>(seen.getSize()));
        said.trimWhitespace();
        log.LogData("closingReply", said.getString());
        // forget resets the reply code to 0. It is saved and put back because sendCommand reads it
        // right after this call to report the reply that was just accepted.
        const int32_t code = m_lastReplyCode;
        LogNull quiet;
        m_socket.forceCloseAll(quiet);
        forget();
        m_lastReplyCode = code;
        return false;
    } else {
        if (found == Unread::Bytes) log.LogError("The server sent bytes no command asked for.");
        if (found == Unread::Bytes || afterReply)
            log.LogError("Closing the SMTP connection: the server sent what no command asked "
                         "for, so its replies no longer answer our commands.");
    }
    // The socket is shut without a QUIT: its reply could not be told from the bytes already
    // waiting.
    LogNull quiet;
    m_socket.forceCloseAll(quiet);
    forget();
    return true;
}

// The bytes enter the session log as they are, even if the send then fails, so this is only for
// commands that hold nothing secret.
bool SmtpConnImpl::sendData(const void* bytes, uint32_t n, LogBase& log, ProgressMonitor* monitor) {
    appendToSessionLog(static_cast<const char*>(bytes), static_cast<int32_t>(n));
    return sendRaw(bytes, n, log, monitor);
}

// For commands answered with 250. Every failure, a refusal included, ends with the socket closed.
bool SmtpConnImpl::simpleCommand(const char* command, LogBase& log, ProgressMonitor* monitor) {
    bool sent;
    int32_t code;
    StringBuffer reply;
    SocketReadParams rp(m_heartbeatMs, monitor);
    if (sendCommand(command, 250, log, monitor, sent, code, reply, rp, false)) return true;
    // The connection is closed; its remembered state stays, so the next
    // reuse check finds no connection and makes a new one.
    LogNull quiet;
    m_socket.forceCloseAll(quiet);
    return false;
}

bool SmtpConnImpl::sendRset(LogBase& log, ProgressMonitor* monitor) {
    log.LogInfo("Sending RSET command.");
    return simpleCommand("RSET\r\n", log, monitor);
}

bool SmtpConnImpl::sendNoop(LogBase& log, ProgressMonitor* monitor) {
    return simpleCommand("NOOP\r\n", log, monitor);
}

// The result of the reply is not used, since the connection is given up either way. The socket is
// not closed here; ensureConnection calls closeConnection right after.
void SmtpConnImpl::sendQuit(LogBase& log, ProgressMonitor* monitor) {
    m_sessionLog.append("QUIT\r\n");
    if (!sendRaw("QUIT\r\n", 6, log, monitor)) return;
    StringBuffer reply;
    SocketReadParams rp(m_heartbeatMs, monitor);
    readReply(221, reply, log, rp, false);
}

bool SmtpConnImpl::isConnected(LogBase& log) {
    return m_socket.isConnected(log, false);
}

// Clears what is remembered about the connection, so that ensureConnection cannot match it again.
// What the server offered and the session log stay as they are until smtpConnect opens the next
// connection and resets them.
void SmtpConnImpl::forget() {
    m_lastReplyCode = 0;
    m_connImplicitTls = false;
    m_connStartTls = false;
    m_connKey.fill(0);
    m_haveConnKey = false;
}

// The polite way to close, followed by forget. The places that find the connection broken or out
// of step call forceCloseAll instead.
void SmtpConnImpl::closeConnection(LogBase& log, ProgressMonitor* monitor) {
    m_socket.close(true, ioFor(log, monitor));
    forget();
}

void SmtpConnImpl::closeAndForget() {
    LogNull log;
    closeConnection(log, nullptr);
}

// ---- connecting -------------------------------------------------------------------

bool SmtpConnImpl::ensureConnection(const ConnectionKey::Digest& key, bool resetOnReuse,
                                    LogBase& log, ProgressMonitor* monitor, bool& outOfStep) {
    // Tells two kinds of false apart. With outOfStep false the caller goes on to open a new
    // connection; with it true smtpConnect gives up, because the server sent data that no command
    // asked for.
    outOfStep = false;
    // The flag is tested first, because the stored digest means something only while it is set.
    const bool same = m_haveConnKey && key == m_connKey;
    // A plain connection never serves settings that ask for TLS: the next
    // message and login would go out in clear.
    const bool tlsAsked = m_implicitTls || m_startTls;
    LogNull quiet;
    // TLS is not part of the key, so it needs this test of its own, and it works in one direction
    // only: an open TLS connection may serve settings that do not ask for TLS, but not the
    // reverse.
    if (same && tlsAsked && !connectedWithTls() && m_socket.isConnected(quiet, false)) {
        log.LogInfo("The open SMTP connection is not secure, but TLS is asked for: need new "
                    "SMTP connection.");
        sendQuit(quiet, monitor);
        closeConnection(quiet, monitor);
        return false;
    }
    if (!same) {
        // Made with other settings (server, login, its method, proxy,
        // certificate ...): it serves none of the new ones.
        log.LogInfo("Need new SMTP connection");
        // QUIT is sent only over a live connection. closeConnection runs in both cases, since it
        // also forgets the old key.
        if (m_socket.isConnected(quiet, false)) sendQuit(quiet, monitor);
        closeConnection(quiet, monitor);
        return false;
    }
    // A socket that is no longer connected counts as Ended, so the branch for a connection closed
    // by the server covers both cases.
    const Socket2::Unread found =
        m_socket.isConnected(quiet, false) ? m_socket.unreadWaiting(log) : Socket2::Unread::Ended;
    if (found == Socket2::Unread::Bytes) {
        log.LogError("Closing the SMTP connection: the server sent what no command asked for "
                     "while the connection was unused.");
        m_socket.forceCloseAll(quiet);
        forget();
        outOfStep = true;
        return false;
    }
    if (found != Socket2::Unread::Nothing) {
        // The server ended it meanwhile (an idle time-out says so, then
        // closes): a new connection serves.
        m_socket.forceCloseAll(quiet);
        log.LogInfo((m_implicitTls || m_startTls)
                        ? "No secure connection, need new SMTP connection."
                        : "No connection, need new SMTP connection.");
        return false;
    }
    // RSET makes the server drop a message left half-given by the last use, and its reply shows
    // that the connection still works.
    if (resetOnReuse) {
        uint32_t start = platform::tickCountMs();
        log.LogInfo("Sending RSET command..");
        bool sent;
        int32_t code;
        StringBuffer reply;
        SocketReadParams rp(m_heartbeatMs, monitor);
        // outOfStep stays false here, so a failed RSET costs only the old connection and
        // smtpConnect opens a new one.
        if (!sendCommand("RSET\r\n", 250, log, monitor, sent, code, reply, rp, false)) {
            log.LogError("RSET failed.");
            m_socket.forceCloseAll(quiet);
            return false;
        }
        log.LogElapsedMs("rset", start);
        // A goodbye behind the RSET's reply ended the connection: the send
        // needs a new one.
        if (!m_socket.isConnected(quiet, false)) {
            log.LogInfo("No connection after RSET, need new SMTP connection.");
            m_socket.forceCloseAll(quiet);
            forget();
            return false;
        }
    }
    log.LogInfo("Using existing/open SMTP connection to send email.");
    return true;
}

// The name set by the user wins, then the local host name, then "localhost". The result is never
// empty, so the hello commands always have an argument.
void SmtpConnImpl::helloName(StringBuffer& out, LogBase& log) {
    out.clear();
    if (m_helloName.getSize() != 0) {
        out.setSb(m_helloName);
        return;
    }
    LogNull quiet;
    if (!m_socket.getLocalHostname(out, quiet) || out.getSize() == 0) out.setString("localhost");
    (void)log;
}

// Takes one line of the EHLO reply, such as "250-AUTH LOGIN PLAIN", and looks at the text from
// index 4 on. It only sets flags and never clears them, so smtpConnect has to reset them before
// each hello whose offers are to count alone.
void SmtpConnImpl::parseEhloLine(const StringBuffer& line) {
    if (line.getSize() < 5) return;
    StringBuffer rest(line.pCharAt(4));
    if (rest.beginsWithIgnoreCase("DSN")) {
        m_dsnOffered = true;
        return;
    }
    StringBuffer keyword(rest);
    keyword.trimWhitespace();
    // Compared as a whole after trimming, unlike DSN above, where a matching start is enough.
    if (keyword.equalsIgnoreCase("SMTPUTF8")) {
        m_smtpUtf8Offered = true;
        return;
    }
    if (keyword.equalsIgnoreCase("8BITMIME")) {
        m_eightBitMimeOffered = true;
        return;
    }
    if (!rest.beginsWithIgnoreCase("AUTH ") && !rest.beginsWithIgnoreCase("AUTH=")) return;
    // Starting at index 4 keeps the character behind AUTH. "AUTH LOGIN PLAIN" becomes " LOGIN
    // PLAIN", in which " LOGIN" and " PLAIN" are found; "AUTH=LOGIN" becomes " =LOGIN", which
    // matches the "=LOGIN" entry. The space put in front lets the first word match like the
    // others, and upper case is needed because the table is written in it.
    StringBuffer words(rest.pCharAt(4));
    words.trimWhitespace();
    words.prepend(" ");
    words.toUpperCase();
    static const struct {
        const char* word;
        uint32_t bit;
    } kWords[] = {{" LOGIN", kLogin},
                  {"=LOGIN", kLogin},
                  {" NTLM", kNtlm},
                  {" MSN", kMsn},
                  {" GSSAPI", kGssapi},
                  {" ANONYMOUS", kAnonymous},
                  {" PLAIN", kPlain},
                  {" CRAM-MD5", kCramMd5},
                  {" DIGEST-MD5", kDigestMd5},
                  {" KERBEROS_V4", kKerberosV4}};
    // Bits are added to those already there, so a server that lists its methods on several AUTH
    // lines gets them all counted.
    for (const auto& w : kWords)
        if (words.contains(w.word)) m_methods |= w.bit;
}

bool SmtpConnImpl::sendEhlo(const char* logName, const char* errorText, LogBase& log,
                            ProgressMonitor* monitor, SocketReadParams& rp, bool& accepted) {
    // The return value and accepted answer different questions. False means that the connect
    // cannot go on; true with accepted still false means that the server refused EHLO, and
    // smtpConnect then tries HELO.
    accepted = false;
    StringBuffer name;
    helloName(name, log);
    StringBuffer cmd("EHLO ");
    cmd.appendSb(name);
    cmd.append("\r\n");
    log.LogData(logName, cmd.getString());
    if (!sendRaw(cmd.getString(), static_cast<uint32_t>(cmd.getSize()), log, monitor)) {
        log.LogError(errorText);
        log.LogData("hostname", name.getString());
        return false;
    }
    StringBuffer text;
    StringBuffer line;
    // The whole reply, however many lines, comes within the read time-out.
    const IoContext io = replyIo(log, rp);
    // One line per round until a line has no hyphen at index 3. All rounds use the same io, so its
    // time-out covers the whole reply.
    for (;;) {
        const bool got = readSingleLine(250, line, io, rp);
        if (text.getSize() + line.getSize() > kMaxReplyText) {
            log.LogError("SMTP reply too long.");
            log.LogDataLong("maxReplySize", kMaxReplyText);
            rp.fatal = true;
            m_reader.dropIfOutOfStep(rp, log);
            return false;
        }
        text.appendSb(line);
        if (!got) {
            // Only a reply that came and says no is a refusal; one that did
            // not come (in time, or readable) ends the connect.
            if (rp.any()) {
                logReadFailure(log, rp);
                return false;
            }
            // A refusal such as "502 not implemented" leaves the loop here with accepted still
            // false.
            break;
        }
        parseEhloLine(line);
        if (line.charAt(3) != '-') {
            accepted = true;
            break;
        }
    }
    // The log name passed in tells the first hello from the one repeated under TLS, so each reply
    // gets its own tag.
    log.LogData(std::strcmp(logName, "sendingHello") == 0 ? "helloResponse" : "helloResponse2",
                text.getString());
    return true;
}

// Sends STARTTLS, waits for 220, makes sure nothing else came in clear behind it, and then runs
// the handshake on the same socket. A 503 is answered once with an EHLO and a second STARTTLS; any
// other code ends the attempt.
bool SmtpConnImpl::startTls(int32_t connectTimeoutSecs, SslClientCerts* clientCerts, LogBase& log,
                            ProgressMonitor* monitor, SocketReadParams& rp) {
    if (!sendRaw("STARTTLS\r\n", 10, log, monitor)) {
        log.LogError("Failed to send STARTTLS");
        return false;
    }
    StringBuffer line;
    if (!readSingleLine(220, line, log, rp)) {
        if (m_lastReplyCode != 503) {
            log.LogError("Failed to receive STARTTLS response");
            return false;
        }
        // The server wants a hello first.
        log.LogInfo("Received 503 SMTP Status...");
        StringBuffer name;
        helloName(name, log);
        StringBuffer cmd("EHLO ");
        cmd.appendSb(name);
        cmd.append("\r\n");
        if (!sendRaw(cmd.getString(), static_cast<uint32_t>(cmd.getSize()), log, monitor)) {
            log.LogError("Failed to send Hello (EHLO)");
            log.LogData("hostname", name.getString());
            return false;
        }
        StringBuffer text;
        // The reply is read to its end so that the next read starts at the STARTTLS answer. Its
        // offers are not parsed, because smtpConnect sends an EHLO of its own once TLS is on.
        if (!readFullReply(250, text, log, rp)) {
            log.LogError("Failed to get EHLO response (2)");
            return false;
        }
        log.LogInfo("Resending STARTTLS...");
        if (!sendRaw("STARTTLS\r\n", 10, log, monitor)) {
            log.LogError("Failed to send STARTTLS (2)");
            return false;
        }
        if (!readSingleLine(220, line, log, rp)) {
            log.LogError("Failed to receive STARTTLS response (2)");
            return false;
        }
    }
    // Plain text that came with the go-ahead was put there by someone else.
    if (unaskedBytes(true, log)) return false;
    if (connectTimeoutSecs > 0)
        m_socket.setConnectTimeoutSecs(static_cast<uint32_t>(connectTimeoutSecs));
    m_socket.setIdleTimeoutMs(m_readTimeoutMs);
    m_socket.setSslProtocol("default");
    bool ignored = false;
    // The handshake is bounded by the connect time-out (the read time-out
    // when there is none), counted from its start.
    const bool byConnect = connectTimeoutSecs > 0;
    // A connect time-out of 30 seconds gives 30000 ms. With none set the read time-out is used,
    // which smtpConnect has already replaced by its default if it was 0, so the handshake has a
    // bound in either case.
    const uint32_t waitMs =
        byConnect ? static_cast<uint32_t>(connectTimeoutSecs) * 1000u : m_readTimeoutMs;
    const IoContext handshake =
        ioFor(log, monitor)
            .withIdle(waitMs)
            .withBudget(waitMs, byConnect ? "ConnectTimeout" : "ReadTimeout");
    if (!m_socket.convertToTls(handshake, clientCerts, ignored)) {
        log.LogError("Failed to establish TLS connection.");
        return false;
    }
    log.LogInfo("TLS connection established.");
    return true;
}

// Used when the server refused EHLO. A HELO reply lists no login methods, so nothing can be chosen
// from it, and a login is made only where forced names LOGIN or PLAIN.
bool SmtpConnImpl::heloPath(const StringBuffer& host, const char* login, const char* password,
                            const StringBuffer& forced, LogBase& log, ProgressMonitor* monitor,
                            SocketReadParams& rp) {
    log.LogError("EHLO failed, sending HELO...");
    StringBuffer name;
    helloName(name, log);
    StringBuffer cmd("HELO ");
    cmd.appendSb(name);
    cmd.append("\r\n");
    if (!sendRaw(cmd.getString(), static_cast<uint32_t>(cmd.getSize()), log, monitor)) {
        log.LogError("Failed to send Hello");
        return false;
    }
    StringBuffer line;
    if (!readSingleLine(250, line, log, rp)) {
        log.LogError("Failed to get response to Hello (HELO)");
        // The second try is for a HELO refused, not for one unanswered.
        if (rp.any()) {
            logReadFailure(log, rp);
            return false;
        }
        // The second try gives the server's own host name in place of the hello name that was
        // refused.
        cmd.setString("HELO ");
        cmd.appendSb(host);
        cmd.append("\r\n");
        if (refusedInCommand("HELO", host.getString(), host.getSize(), log)) return false;
        if (!sendRaw(cmd.getString(), static_cast<uint32_t>(cmd.getSize()), log, monitor)) {
            log.LogError("Failed to send Hello");
            return false;
        }
        // Read with withDsn set, so a DSN keyword in a longer reply is still noted although
        // parseEhloLine is not used on this path.
        if (!readReply(250, line, log, rp, true)) {
            log.LogError("Failed to get response to 2nd-try Hello (HELO)");
            return false;
        }
    }
    log.LogData("HeloResponse", line.getString());
    if (*login != '\0' && *password != '\0') {
        // The comparison is by exact case. smtpConnect has turned forced into upper case before
        // calling.
        if (forced.equals("LOGIN")) {
            if (!authLogin(login, password, log, monitor, rp)) {
                log.LogInfo("Failed to login using LOGIN method");
                return false;
            }
            return true;
        }
        if (forced.equals("PLAIN")) {
            if (!authPlain(login, password, log, monitor, rp)) {
                log.LogInfo("Failed to login using PLAIN method");
                return false;
            }
            return true;
        }
    }
    log.LogData("login_method", "NONE");
    return true;
}

// Replaces the server's list instead of adding to it, so a forced method is tried even if the
// server did not offer it. "NONE" leaves no bit, and authenticate then goes on without a login. A
// name not in the table changes nothing, so the server's list stays in force.
void SmtpConnImpl::applyForcedMethod(const StringBuffer& forced) {
    static const struct {
        const char* name;
        uint32_t bits;
    } kForced[] = {{"LOGIN", kLogin}, {"PLAIN", kPlain}, {"CRAM-MD5", kCramMd5},
                   {"NTLM", kNtlm},   {"MSN", kMsn},     {"NONE", 0}};
    for (const auto& f : kForced)
        if (forced.equals(f.name)) m_methods = f.bits;
}

// Returns true with a connection ready for mail, either the open one or a new one. The order of
// steps matters: the key is computed before defaults are filled in, the offers are reset before
// the hello, TLS comes before the login, and the key is stored after the login.
bool SmtpConnImpl::smtpConnect(const XString& hostIn, int32_t port, const SmtpLogin& account,
                               bool resetOnReuse, int32_t connectTimeoutSecs,
                               SslClientCerts* clientCerts, ClsSocksClient* socks,
                               ClsHttpProxyClient* httpProxy, const IoContext& io,
                               IoOutcome& outcome) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    // Reset at the top, because the returns before the connect do not go through finishFlags and
    // must not leave old values behind.
    outcome.timedOut = outcome.aborted = false;
    XString login, password, domain, forcedX;
    trimmedCopy(account.login, login);
    trimmedCopy(account.password, password);
    trimmedCopy(account.domain, domain);
    trimmedCopy(account.forcedAuthMethod, forcedX);
    m_lastReplyCode = 0;
    // Set before ensureConnection, so the RSET or QUIT sent there already runs under this call's
    // time-out.
    m_readTimeoutMs = io.idleTimeoutMs;
    StringBuffer host(hostIn.getUtf8());
    host.trimWhitespace();

    // Everything the connection is made with, as given (before the
    // defaults below), except TLS, which has a rule of its own.
    ConnectionKey makings;
    // Only the copies used for the key change case, so "MAIL" and "mail" count as the same server
    // and do not force a new connection. The host is still used as given for connecting.
    StringBuffer lowerHost(host), forcedUpper(forcedX.getUtf8());
    lowerHost.toLowerCase();
    forcedUpper.toUpperCase();
    makings.add(lowerHost);
    makings.add(int64_t{port});
    makings.add(login);
    makings.add(password);
    makings.add(domain);
    makings.add(forcedUpper);
    makings.add(m_helloName);
    makings.add(m_clientBindIp);
    makings.addProxies(socks, httpProxy);
    makings.addClientCerts(clientCerts);
    // A change in any value added above gives another digest, so a connection logged in as one
    // user is not reused for another.
    const ConnectionKey::Digest key = makings.digest();

    bool outOfStep = false;
    if (ensureConnection(key, resetOnReuse, log, monitor, outOfStep)) {
        m_socket.logConnectionType(log);
        return true;
    }
    if (outOfStep) return false;

    // A new connection: nothing learned from an earlier server carries over.
    m_sessionLog.clear();
    m_methods = 0;
    m_dsnOffered = false;
    m_smtpUtf8Offered = false;
    m_eightBitMimeOffered = false;
    if (m_readTimeoutMs == 0) m_readTimeoutMs = kNoReadTimeoutMs;

    StringBuffer forced(forcedX.getUtf8());
    // NTLM can log in as the current user, so a missing login or password becomes "default" here.
    // This has to come before the check below, which would otherwise switch the login off.
    if (forced.equalsIgnoreCase("ntlm")) {
        if (login.getSizeUtf8() == 0) login.setFromUtf8("default");
        if (password.getSizeUtf8() == 0) password.setFromUtf8("default");
    }
    if (login.getSizeUtf8() == 0) log.LogInfo("No SMTP login provided.");
    if (password.getSizeUtf8() == 0) log.LogInfo("No SMTP password provided.");
    // One missing half is enough to skip the login. Both are cleared, and "NONE" later removes the
    // methods the server listed.
    if (login.getSizeUtf8() == 0 || password.getSizeUtf8() == 0) {
        forced.setString("NONE");
        login.clear();
        password.secureClear();
        log.LogInfo("Skipping SMTP authentication because no login/password provided.");
    }

    LogContextExitor ctx(log, "SMTP_Connect");
    if (host.getSize() == 0) {
        log.LogError("No hostname");
        return false;
    }
    // Both names end up in hello commands, so they are checked before a connection is made for
    // them.
    if (refusedInCommand("hostname", host.getString(), host.getSize(), log)) return false;
    if (refusedInCommand("hello name", m_helloName.getString(), m_helloName.getSize(), log))
        return false;
    StringBuffer msg("Connecting to SMTP server ");
    msg.appendSb(host);
    msg.appendChar(':');
    msg.appendInt(port);
    log.LogInfo(msg.getString());
    log.LogData("smtp_host", host.getString());
    log.LogDataLong("smtp_port", port);
    if (domain.getSizeUtf8() != 0) log.LogData("domain", domain.getUtf8());
    log.LogData("smtp_user", login.getSizeUtf8() != 0 ? login.getUtf8() : "NULL");
    if (forced.getSize() != 0) log.LogData("auth-method", forced.getString());

    if (connectTimeoutSecs > 0)
        m_socket.setConnectTimeoutSecs(static_cast<uint32_t>(connectTimeoutSecs));
    m_socket.setIdleTimeoutMs(m_readTimeoutMs);
    bool dnsFailed = false;
    int32_t failReason = 0;
    uint32_t connectMs =
        connectTimeoutSecs > 0 ? static_cast<uint32_t>(connectTimeoutSecs) * 1000u : 0;
    SocketReadParams rp(m_heartbeatMs, monitor);
    // Copies the state of rp to the caller at the moment of return. The same rp serves every read
    // from the greeting to the login, so a time-out or abort in any of them shows up here.
    auto finishFlags = [&](bool ok) {
        outcome.timedOut = rp.timedOut;
        outcome.aborted = rp.aborted;
        return ok;
    };
    IoContext connectIo = ioFor(log, monitor);
    connectIo.connectTimeoutMs = connectMs;
    if (!m_socket.connect(host.getString(), port, m_implicitTls, connectIo, dnsFailed, failReason,
                          clientCerts, socks, httpProxy)) {
        log.LogError("Failed to connect to SMTP server.");
        return finishFlags(false);
    }

    StringBuffer greeting;
    // 220 is the code of the greeting. It may run over several lines, and the whole text is needed
    // for the server check below.
    if (!readFullReply(220, greeting, log, rp)) {
        log.LogError("Failed to get initial SMTP response..");
        return finishFlags(false);
    }
    log.LogData("InitialResponse", greeting.getString());

    // Some servers want STARTTLS only after a hello.
    bool afterHello = greeting.contains("Microsoft ESMTP MAIL Service");
    // Remembers that TLS is already on, so the block after the hello does not send STARTTLS a
    // second time.
    bool startedTls = false;
    if (m_startTls) {
        log.LogInfo(afterHello ? "Sending STARTTLS after hello."
                               : "Sending STARTTLS before hello.");
        if (!afterHello) {
            log.LogInfo("Sending STARTTLS (1)...");
            if (!startTls(connectTimeoutSecs, clientCerts, log, monitor, rp))
                return finishFlags(false);
            startedTls = true;
        }
    }

    bool ehloAccepted = false;
    if (!sendEhlo("sendingHello", "Failed to send Hello (EHLO)", log, monitor, rp, ehloAccepted))
        return finishFlags(false);

    if (m_startTls && !startedTls) {
        log.LogInfo("Sending STARTTLS (2)...");
        if (!startTls(connectTimeoutSecs, clientCerts, log, monitor, rp)) return finishFlags(false);
        // What the server offered in the clear may differ from what it
        // offers under TLS: ask again.
        m_methods = 0;
        m_dsnOffered = false;
        m_smtpUtf8Offered = false;
        m_eightBitMimeOffered = false;
        if (!sendEhlo("sendingHello2", "Failed to send 2nd Hello (EHLO)", log, monitor, rp,
                      ehloAccepted))
            return finishFlags(false);
    }

    // Holds both when NTLM was forced without credentials and when the caller gave these words
    // directly.
    if (login.equalsUtf8("default") && password.equalsUtf8("default")) {
        log.LogInfo("Username/password is default/default, therefore using NTLM.");
        forced.setString("ntlm");
    }
    // Done after the last hello, because parseEhloLine adds the server's methods to the same bits
    // and would mix them with a forced choice made earlier.
    if (forced.getSize() != 0) {
        forced.toUpperCase();
        log.LogData("smtpAuthMethod", forced.getString());
        applyForcedMethod(forced);
    }

    bool ok;
    if (ehloAccepted) {
        ok = authenticate(SmtpLogin{login, password, domain, forcedX}, log, monitor, rp);
        if (ok) {
            msg.setString("CONNECTED to ESMTP server ");
            msg.appendSb(host);
            msg.appendChar(':');
            msg.appendInt(port);
            log.LogInfo(msg.getString());
        }
    } else {
        // The forced name is passed on as well as applied to m_methods, because this path does not
        // call authenticate and so does not look at the bits.
        ok = heloPath(host, login.getUtf8(), password.getUtf8(), forced, log, monitor, rp);
        if (ok) {
            msg.setString("CONNECTED to SMTP server ");
            msg.appendSb(host);
            msg.appendChar(':');
            msg.appendInt(port);
            log.LogInfo(msg.getString());
        }
    }
    if (!ok) return finishFlags(false);

    // Recorded after the login went through, for ensureConnection to compare next time. The key
    // stands for the settings as given, so the same call made again matches even if "default" was
    // filled in above. The two TLS flags are kept beside it because the key leaves TLS out.
    m_connKey = key;
    m_haveConnKey = true;
    m_connImplicitTls = m_implicitTls;
    m_connStartTls = m_startTls;
    password.secureClear();
    m_socket.logConnectionType(log);
    return finishFlags(true);
}

} // namespace tessaro
