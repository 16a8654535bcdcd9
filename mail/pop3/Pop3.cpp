#include "mail/pop3/Pop3.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileSys.h"
#include "core/os/OsHelpers.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ContentCoding.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ConnectionKey.h"
#include "mail/email/Email2.h"
#include "mail/smtp/SmtpConnImpl.h"
#include "net/auth/ClsNtlm.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessaro {

namespace {

bool beginsOk(const StringBuffer& s) {
    return s.beginsWithIgnoreCase("+OK");
}

// A decimal number after blanks, followed by a blank or the end; no sign.
// Values beyond 64 bits are refused too.
bool nextNumber(const char*& p, uint64_t& out) {
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9') return false;
    out = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (out > (UINT64_MAX - 9) / 10) return false;
        out = out * 10 + static_cast<uint64_t>(*p - '0');
    }
    return *p == '\0' || *p == ' ' || *p == '\t';
}

// A line (or text) that starts as a status line does.
bool looksLikeStatus(const StringBuffer& s) {
    return beginsOk(s) || s.beginsWithIgnoreCase("-ERR");
}

// Text whose first line is a status line: "+OK" or "-ERR", then a blank or
// the line's end. A field named so ("+OK-Note: x") is not one.
bool beginsWithStatusLine(const StringBuffer& s) {
    int32_t n = 0;
    if (beginsOk(s)) {
        n = 3;
    } else if (s.beginsWithIgnoreCase("-ERR")) {
        n = 4;
    } else {
        return false;
    }
    if (s.getSize() <= n) return false;
    const char c = s.getString()[n];
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The length of the message a RETR reply holds, as stored: the dot-stuffing
// undone and the final "." line left out.
int32_t storedLength(const StringBuffer& reply) {
    StringBuffer text(reply);
    Email2::undoDotStuffing(text);
    return text.getSize();
}

// Whether two texts have the same first line (its line end included).
bool sameFirstLine(const StringBuffer& a, const StringBuffer& b) {
    const void* end = std::memchr(a.getString(), '\n', static_cast<size_t>(a.getSize()));
    if (end == nullptr) return false;
    const int32_t n = static_cast<int32_t>(static_cast<const char*>(end) - a.getString()) + 1;
    return b.getSize() >= n && std::memcmp(a.getString(), b.getString(), size_t(n)) == 0;
}

// Longest STAT reply taken for one.
constexpr int32_t kMaxStatReply = 300;
// Longest LIST, UIDL and CAPA line kept (trimmed); longer ones are skipped.
constexpr int32_t kMaxListLine = 400;
constexpr int32_t kMaxUidlLine = 360;
constexpr int32_t kMaxCapaLine = 512;
// Most text one TOP or RETR reply may bring.
constexpr uint32_t kMaxMessageText = Socket2::kMaxMatchText;

} // namespace

Pop3::Pop3() : m_reader(m_socket) {
    m_rp.heartbeatMs = 0;
    m_reader.setMaxLineLength(LineReplyReader::kMaxReplyLine);
}

Pop3::~Pop3() {
    m_password.blankAndClear();
}

void Pop3::setHost(const char* host) {
    StringBuffer h(host);
    h.trimWhitespace();
    if (h.equalsSb(m_host)) return;
    m_host.setSb(h);
    m_settingsChanged = true;
}

void Pop3::setUsername(const char* user) {
    StringBuffer u(user);
    u.trimWhitespace();
    if (u.equalsSb(m_user)) return;
    m_user.setSb(u);
    m_settingsChanged = true;
}

void Pop3::setPassword(const char* password) {
    m_password.blankAndClear();
    m_password.setString(password);
}

// ---- sending and reading ------------------------------------------------------------

bool Pop3::sendLine(const char* data, uint32_t n, ProgressMonitor* monitor, LogBase& log) {
    // What the previous reply's read ended in says nothing of this send.
    m_rp.clearFlags();
    m_outOfStep = false;
    // A command sent while something unasked waits would be answered by it.
    if (unaskedBytes(false, monitor, log)) return false;
    IoOutcome sent;
    if (m_socket.sendBytes(data, n, kChunkSize, ioFor(log, monitor), sent)) return true;
    // The command ends as its send did: one that timed out is no lost
    // connection.
    static_cast<IoOutcome&>(m_rp) = sent;
    // Part of the line may have gone, or the server has: the session cannot
    // go on, and the next call connects anew.
    log.LogError(sent.closed
                     ? "The POP3 server closed or reset the connection; the session has ended."
                     : "Closing the POP3 connection: a command was not sent whole.");
    endSession(monitor);
    return false;
}

void Pop3::endSession(ProgressMonitor* monitor) {
    LogNull quiet;
    m_socket.forceCloseAll(quiet);
    close(monitor, quiet);
}

bool Pop3::sendCommand(const char* command, ProgressMonitor* monitor, LogBase& log) {
    bool isPass = StringBuffer(command).beginsWith("PASS ");
    if (!sendLine(command, static_cast<uint32_t>(std::strlen(command)), monitor, log)) {
        log.LogError("Failed to send command");
        StringBuffer shown(isPass ? "PASS ****" : command);
        shown.trimWhitespace();
        log.LogData("command", shown.getString());
        return false;
    }
    if (isPass) {
        m_sessionLog.append("PASS ****\r\n");
    } else {
        m_sessionLog.append("> ");
        m_sessionLog.append(command);
    }
    return consumeUnits(m_unitsPerCommand, monitor, log);
}

bool Pop3::consumeUnits(int32_t n, ProgressMonitor* monitor, LogBase& log) {
    if (monitor == nullptr || n <= 0) return true;
    bool wasOff = monitor->noCounting();
    monitor->setNoCounting(false);
    bool aborted = false;
    monitor->consumeBytes(static_cast<uint32_t>(n), aborted);
    monitor->setNoCounting(wasOff);
    if (aborted) {
        log.LogError("POP3 command aborted by application");
        return false;
    }
    return true;
}

bool Pop3::checkStatus(const StringBuffer& reply, LogBase& log) {
    if (beginsOk(reply) || reply.equals("+ \r\n")) return true;
    if (reply.beginsWith("* OK"))
        log.LogError("This seems to be an IMAP server, and not a POP3 server...");
    else
        log.LogData("Pop3Response", reply.getString());
    return false;
}

IoContext Pop3::ioFor(LogBase& log, ProgressMonitor* monitor) const {
    return IoContext{.log = log,
                     .monitor = monitor,
                     .heartbeatMs = m_heartbeatMs,
                     .idleTimeoutMs = TessaroSocket::idleSetting(m_readTimeoutMs),
                     .connectTimeoutMs = m_connectTimeoutMs,
                     .idleTimeoutName = "ReadTimeout",
                     .connectTimeoutName = "ConnectTimeout"};
}

bool Pop3::readOneLine(StringBuffer& reply, bool check, ProgressMonitor* monitor, LogBase& log,
                       bool endsReply) {
    reply.clear();
    m_rp.monitor = monitor;
    m_rp.heartbeatMs = m_heartbeatMs;
    // A status line or reply comes whole within the read time-out.
    if (!m_reader.readLine(reply, ioFor(log, monitor).withIdleBudget(), m_rp)) {
        log.LogDataLong("timeoutMs", static_cast<int32_t>(m_readTimeoutMs));
        log.LogDataLong("timedOut", m_rp.timedOut);
        log.LogDataLong("aborted", m_rp.aborted);
        log.LogDataLong("fatalError", m_rp.fatal);
        log.LogDataLong("connectionClosed", m_rp.closed);
        log.LogError("Failed to receive response from POP3 server.");
        // A part of a line is no reply.
        reply.clear();
        closeIfOutOfStep(monitor, log);
        return false;
    }
    m_sessionLog.append("< ");
    m_sessionLog.appendSb(reply);
    if (!consumeUnits(m_unitsPerReply, monitor, log)) return false;
    if (endsReply && unaskedBytes(true, monitor, log)) return false;
    return !check || checkStatus(reply, log);
}

bool Pop3::unaskedBytes(bool afterReply, ProgressMonitor* monitor, LogBase& log) {
    using Unread = Socket2::Unread;
    const Unread found = m_socket.unreadWaiting(log);
    if (found == Unread::Nothing) return false;
    const bool bytes = found == Unread::Bytes || (afterReply && found == Unread::BytesThenEnded);
    if (!bytes) {
        // The server is gone. A reply read whole before it left still holds.
        if (afterReply) return false;
        m_rp.closed = true;
        log.LogError("The POP3 server closed or reset the connection; the session has ended.");
    } else {
        m_outOfStep = true;
        log.LogError("Closing the POP3 connection: the server sent what no command asked for, "
                     "so its replies no longer answer our commands.");
    }
    endSession(monitor);
    return true;
}

bool Pop3::cmdOneLine(const char* command, StringBuffer& reply, bool check,
                      ProgressMonitor* monitor, LogBase& log) {
    reply.clear();
    if (!sendCommand(command, monitor, log)) return false;
    return readOneLine(reply, check, monitor, log);
}

void Pop3::closeIfOutOfStep(ProgressMonitor* monitor, LogBase& log) {
    LogNull quiet;
    if (m_rp.closed || !m_socket.isConnected(quiet, false)) {
        // Closed or reset by the server: nothing of the session holds any
        // more, and the next call connects anew.
        log.LogError("The POP3 server closed or reset the connection; the session has ended.");
        endSession(monitor);
        return;
    }
    if (!m_reader.dropIfOutOfStep(m_rp, log)) {
        // A read the application stopped leaves the rest of the reply on
        // its way too.
        if (!m_rp.aborted) return;
        m_socket.forceCloseAll(quiet);
    }
    log.LogError("Closing the POP3 connection: the server's reply was not read whole.");
    // The socket is gone already; what the session knew goes with it.
    close(monitor, log);
}

bool Pop3::cmdMultiLine(const char* command, StringBuffer& status, ExtPtrArray& lines,
                        int32_t keepBelow, ProgressMonitor* monitor, LogBase& log) {
    if (!sendCommand(command, monitor, log)) return false;
    if (!readOneLine(status, false, monitor, log, false)) {
        log.LogError("Failed to receive 1st line of response from POP3 server");
        return false;
    }
    if (!beginsOk(status)) {
        log.LogError("Non-success POP3 response status line.");
        log.LogData("StatusLine", status.getString());
        // A refusal is the whole reply.
        (void)unaskedBytes(true, monitor, log);
        return false;
    }
    // The list ends at a line that is "." and nothing else: an id that
    // happens to end in a dot does not end it. Only lines short enough to
    // be used are kept, so a long reply of long lines stays small.
    StringBuffer trimmed;
    bool stray = false;
    bool ok = m_reader.readLines(ioFor(log, monitor), m_rp, false, [&](const StringBuffer& line) {
        if (LineReplyReader::isDotLine(line)) return LineReplyReader::Verdict::Done;
        if (looksLikeStatus(line)) {
            stray = true;
            return LineReplyReader::Verdict::Fail;
        }
        trimmed.setSb(line);
        trimmed.trimWhitespace();
        if (trimmed.getSize() < keepBelow) lines.appendPtr(new StringBuffer(line));
        return LineReplyReader::Verdict::More;
    });
    if (stray) return strayStatusLine(monitor, log);
    if (!ok) {
        log.LogError("Failed to received remainder of POP3 multi-line response.");
        closeIfOutOfStep(monitor, log);
        return false;
    }
    return !unaskedBytes(true, monitor, log);
}

bool Pop3::strayStatusLine(ProgressMonitor* monitor, LogBase& log) {
    // No line of a list starts so: the reply began with a status line no
    // command asked for, and the real one followed it.
    log.LogError("Closing the POP3 connection: a second status line came inside a reply, so the "
                 "server's replies no longer answer our commands.");
    m_outOfStep = true;
    endSession(monitor);
    return false;
}

bool Pop3::readMultiLineResponse(StringBuffer& status, StringBuffer& body, ProgressMonitor* monitor,
                                 LogBase& log) {
    status.clear();
    body.clear();
    if (!readOneLine(status, false, monitor, log, false)) {
        log.LogError("Failed to receive 1st line of response from POP3 server");
        return false;
    }
    if (!beginsOk(status)) {
        log.LogError("Non-success POP3 response status line");
        log.LogData("statusLine", status.getString());
        (void)unaskedBytes(true, monitor, log);
        return false;
    }
    // Read from one ".\r\n" to the next until the text ends with a line
    // that is "." alone: an empty message and a one-line message end at once,
    // a line that merely ends in "." does not end the reply, and base64 lines
    // (no dots) go by in one read.
    // The message as a whole is bounded, not its lines.
    StringBuffer chunk;
    for (;;) {
        const uint32_t have = static_cast<uint32_t>(body.getSize());
        if (have >= kMaxMessageText) {
            log.LogError("POP3 message too large.");
            m_rp.fatal = true;
            closeIfOutOfStep(monitor, log);
            return false;
        }
        chunk.clear();
        bool ok =
            m_reader.readUntil(".\r\n", chunk, ioFor(log, monitor), m_rp, kMaxMessageText - have);
        body.appendSb(chunk);
        if (!ok) break;
        if (!(body.equals(".\r\n") || body.endsWith("\n.\r\n"))) continue;
        return !unaskedBytes(true, monitor, log);
    }
    // A reply ends only at its own "." line: one cut short by a time-out is
    // no message, and what is still on its way would answer the next
    // command, so the session ends here.
    log.LogError("Receive until matching . failed");
    closeIfOutOfStep(monitor, log);
    return false;
}

// ---- connecting and logging in ---------------------------------------------------------

void Pop3::close(ProgressMonitor* monitor, LogBase& log) {
    m_socket.close(true, ioFor(log, monitor));
    m_sizes.clear();
    m_marked.removeAllNoDelete();
    m_uidlMap.clear();
    m_uidls.clear();
    m_count = 0;
    m_mailboxSize = 0;
    // What was known of the old session does not hold for the next one.
    m_statKnown = false;
    m_listKnown = false;
    m_uidlKnown = false;
    m_inTransaction = false;
}

bool Pop3::stls(SslClientCerts* clientCerts, LogBase& log) {
    StringBuffer reply;
    if (!cmdOneLine("STLS\r\n", reply, true, nullptr, log)) {
        log.LogError("Failed to get STLS response");
        return false;
    }
    if (!reply.beginsWith("+OK")) {
        log.LogError("Did not receive OK response to STLS command");
        log.LogData("response", reply.getString());
        return false;
    }
    bool ignored = false;
    // The certificates offered on an implicit-TLS connect go with STLS too.
    return m_socket.convertToTls(ioFor(log, nullptr).withIdleBudget(), clientCerts, ignored);
}

bool Pop3::Pop3Connect(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                       SslClientCerts* clientCerts, ProgressMonitor* monitor, LogBase& log) {
    LogNull quiet;
    close(nullptr, quiet);
    m_greeting.clear();
    m_settingsChanged = false;
    if (m_host.getSize() == 0) {
        log.LogError("No POP3 hostname specified for connect.");
        return false;
    }
    LogContextExitor ctx(log, "Pop3Connect");
    log.LogInfo("Connecting to POP3 server");
    log.LogData("hostname", m_host.getString());
    log.LogDataLong("port", m_port);
    log.LogDataLong("ssl", m_popSsl);
    log.LogDataLong("connectTimeoutMs", static_cast<int32_t>(m_connectTimeoutMs));
    log.LogDataLong("heartbeatMs", static_cast<int32_t>(m_heartbeatMs));
    bool dnsFailed = false;
    int32_t failReason = 0;
    m_socket.setIdleTimeoutMs(m_readTimeoutMs);
    if (!m_socket.connect(m_host.getString(), m_port, m_popSsl, ioFor(log, monitor), dnsFailed,
                          failReason, clientCerts, socks, httpProxy))
        return false;
    log.LogInfo("Connected to POP3 server");
    m_sessionLog.setString("**** Connected to ");
    m_sessionLog.appendSb(m_host);
    m_sessionLog.appendChar(':');
    m_sessionLog.appendInt(m_port);
    m_sessionLog.append("\r\n");

    bool ok = readOneLine(m_greeting, true, monitor, log);
    m_greeting.trimWhitespace();
    log.LogData("greeting", m_greeting.getString());
    m_inTransaction = false;
    m_uidlKnown = m_listKnown = m_statKnown = false;
    m_socket.logConnectionType(log);

    if (ok && (m_fetchCapa || m_useStls)) {
        log.LogInfo("Fetching POP3 capabilities...");
        StringBuffer status;
        ExtPtrArray lines;
        lines.setOwnsItems(true);
        bool good = cmdMultiLine("CAPA\r\n", status, lines, kMaxCapaLine, nullptr, log);
        if (good) {
            StringBuffer all;
            for (int32_t i = 0; i < lines.getSize(); ++i)
                all.appendSb(*static_cast<StringBuffer*>(lines.elementAt(i)));
            log.LogData("Pop3Capabilities", all.getString());
        } else {
            good = m_socket.isConnected(quiet, false);
        }
        if (good && m_useStls) {
            log.LogInfo("Converting to TLS secure connection...");
            good = stls(clientCerts, log);
            if (!good && m_socket.isConnected(quiet, false)) m_socket.forceCloseAll(quiet);
        }
        ok = good;
    }
    return ok;
}

bool Pop3::loginUserPass(StringBuffer& reply, ProgressMonitor* monitor, LogBase& log) {
    if (m_user.getSize() == 0 || m_password.getSize() == 0) {
        log.LogError("Cannot login - username and/or password missing");
        log.LogData("username", m_user.getString());
        log.LogData("password", m_password.getSize() != 0 ? "****" : "");
        return false;
    }
    if (SmtpConnImpl::refusedInCommand("username", m_user.getString(), m_user.getSize(), log) ||
        SmtpConnImpl::refusedInCommand("password", m_password.getString(), m_password.getSize(),
                                       log))
        return false;
    StringBuffer cmd("USER ");
    cmd.appendSb(m_user);
    cmd.append("\r\n");
    if (!sendCommand(cmd.getString(), monitor, log)) {
        log.LogError("Failed to send USER command");
        return false;
    }
    if (!readOneLine(reply, true, monitor, log)) {
        if (reply.getSize() != 0) log.LogData("USER_response", reply.getString());
        return false;
    }
    cmd.setString("PASS ");
    cmd.appendSb(m_password);
    cmd.append("\r\n");
    bool sent = sendCommand(cmd.getString(), monitor, log);
    cmd.blankAndClear();
    if (!sent) {
        log.LogError("Failed to send PASS command");
        return false;
    }
    if (!readOneLine(reply, true, monitor, log)) {
        if (reply.getSize() != 0) log.LogData("PASS_response", reply.getString());
        return false;
    }
    return true;
}

bool Pop3::authNtlm(StringBuffer& reply, ProgressMonitor* monitor, LogBase& log) {
    if (!sendCommand("AUTH NTLM\r\n", monitor, log)) {
        log.LogError("Failed to send AUTH NTLM command.");
        return false;
    }
    if (!readOneLine(reply, true, monitor, log)) {
        log.LogError("Failed to get AUTH NTLM response");
        return false;
    }
    log.LogData("AuthNtlmResponse", reply.getString());
    ClsNtlm ntlm;
    XString x;
    x.setFromUtf8(m_user.getString());
    ntlm.put_UserName(x);
    x.setFromUtf8(m_password.getString());
    ntlm.put_Password(x);
    x.secureClear();
    StringBuffer computer;
    getComputerNameSb(computer);
    if (computer.getSize() != 0) {
        x.setFromUtf8(computer.getString());
        ntlm.put_Workstation(x);
    }
    XString type1;
    if (!ntlm.genType1(type1, log)) {
        log.LogError("Failed to build the NTLM Type1 message.");
        return false;
    }
    StringBuffer line(type1.getUtf8());
    line.append("\r\n");
    if (!sendLine(line.getString(), static_cast<uint32_t>(line.getSize()), monitor, log)) {
        log.LogError("Failed to send NTLM Type1 message.");
        return false;
    }
    if (!readOneLine(reply, false, monitor, log)) {
        log.LogError("Failed to get NTLM Type1 response");
        return false;
    }
    if (!reply.beginsWith("+ ")) {
        log.LogError("Bad NTLM Type1 response");
        return false;
    }
    StringBuffer challenge(reply.pCharAt(2));
    challenge.trimWhitespace();
    log.LogData("NtlmChallenge", challenge.getString());
    XString type2, type3;
    type2.setFromUtf8(challenge.getString());
    if (!ntlm.genType3(type2, type3, log)) return false;
    line.setString(type3.getUtf8());
    line.append("\r\n");
    if (!sendLine(line.getString(), static_cast<uint32_t>(line.getSize()), monitor, log)) {
        log.LogError("Failed to send NTLM Type3 message.");
        return false;
    }
    if (!readOneLine(reply, true, monitor, log)) {
        log.LogError("Failed to get NTLM Type3 response");
        return false;
    }
    log.LogInfo("NTLM authentication succeeded.");
    return true;
}

bool Pop3::Pop3Authenticate(StringBuffer& reply, ProgressMonitor* monitor, LogBase& log) {
    reply.clear();
    m_inTransaction = false;
    LogContextExitor ctx(log, "Pop3Authenticate");
    log.LogData("username", m_user.getString());
    log.LogDataLong("popSPA", m_spa);
    bool ok = m_spa ? authNtlm(reply, monitor, log) : loginUserPass(reply, monitor, log);
    if (ok)
        log.LogInfo("POP3 authentication success");
    else if (reply.containsIgnoreCase("requires SSL"))
        log.LogError("POP3 authentication requires SSL/TLS");
    else
        log.LogError("POP3 authentication failed");
    if (ok) {
        ++m_loginCount;
        m_inTransaction = true;
    }
    m_uidlKnown = m_listKnown = m_statKnown = false;
    return ok;
}

bool Pop3::ensureTransactionState(ClsSocksClient* socks, ClsHttpProxyClient* httpProxy,
                                  SslClientCerts* clientCerts, ProgressMonitor* monitor,
                                  LogBase& log) {
    // A session the server ended while it sat unused (a restart says so with
    // -ERR and closes) is over here too: it is closed, and what it knew
    // goes with it.
    m_outOfStep = false;
    if (m_inTransaction) {
        const Socket2::Unread found = m_socket.unreadWaiting(log);
        if (found == Socket2::Unread::Bytes) {
            // Whatever it answers to, it is no answer of ours: the session is
            // out of step, and this call cannot trust it.
            log.LogError("Closing the POP3 connection: the server sent what no command asked for "
                         "while the session was unused.");
            m_outOfStep = true;
            endSession(monitor);
            return false;
        }
        if (found != Socket2::Unread::Nothing) {
            log.LogInfo("The POP3 server ended the session; connecting anew.");
            endSession(monitor);
        }
    }
    // A session serves only the settings it was made with (server, login,
    // proxy, client certificates), and only as secure as they ask: a
    // plain session never serves settings that ask for TLS.
    ConnectionKey makings;
    StringBuffer lowerHost(m_host);
    lowerHost.toLowerCase();
    makings.add(lowerHost);
    makings.add(int64_t{m_port});
    makings.add(m_user);
    makings.add(m_password);
    makings.add(int64_t{m_spa ? 1 : 0});
    makings.addProxies(socks, httpProxy);
    makings.addClientCerts(clientCerts);
    const ConnectionKey::Digest key = makings.digest();
    if (m_inTransaction && !m_settingsChanged) {
        const bool tlsAsked = m_popSsl || m_useStls;
        if (m_haveSessionKey && key == m_sessionKey && (!tlsAsked || m_socket.isTls())) return true;
        log.LogInfo("The POP3 session was made with other settings; connecting anew.");
        m_settingsChanged = true;
    }
    auto aborted = [&]() {
        if (monitor && monitor->abortRequested()) {
            log.LogInfo("Application aborted POP3 operation.");
            return true;
        }
        return false;
    };
    if (m_inTransaction && m_settingsChanged && m_marked.getSize() != 0) {
        // Deletions are committed by QUIT before the session changes.
        quit(monitor, log);
        if (aborted()) return false;
    }
    if (!Pop3Connect(socks, httpProxy, clientCerts, monitor, log)) {
        if (!aborted()) log.LogError("Failed to connect to POP3 server.");
        return false;
    }
    if (aborted()) return false;
    StringBuffer reply;
    bool ok = Pop3Authenticate(reply, monitor, log);
    if (!ok && !m_useStls && reply.containsIgnoreCase("requires SSL")) {
        log.LogInfo("Will retry with POP3 STLS...");
        m_useStls = true;
        if (aborted() || !Pop3Connect(socks, httpProxy, clientCerts, monitor, log)) {
            log.LogError("Failed to connect to POP3 server.");
            m_useStls = false;
            return false;
        }
        ok = Pop3Authenticate(reply, monitor, log);
        if (!ok) {
            log.LogError("Authentication failed.");
            m_useStls = false;
            return false;
        }
    } else if (!ok) {
        log.LogError("Authentication failed.");
    }
    m_sessionKey = key;
    m_haveSessionKey = ok;
    if (aborted()) return false;
    return ok;
}

// ---- mailbox commands --------------------------------------------------------------------

bool Pop3::stat(ProgressMonitor* monitor, LogBase& log, int32_t& count, uint32_t& size) {
    count = -1;
    size = 0;
    StringBuffer reply;
    if (!cmdOneLine("STAT\r\n", reply, true, monitor, log)) {
        log.LogError("Failed to get STAT response");
        return false;
    }
    if (reply.getSize() > kMaxStatReply) {
        log.LogError("STAT response too long");
        return false;
    }
    reply.trimWhitespace();
    log.LogData("statResponse", reply.getString());
    const char* p = reply.getString();
    uint64_t c = 0, s = 0;
    if (!beginsOk(reply) || !nextNumber(p += 3, c) || !nextNumber(p, s) ||
        c > static_cast<uint64_t>(INT32_MAX)) {
        log.LogError("Failed to parse STAT response");
        return false;
    }
    m_count = count = static_cast<int32_t>(c);
    m_mailboxSize = size = s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
    m_statKnown = true;
    return true;
}

int32_t Pop3::messageCount(ProgressMonitor* monitor, LogBase& log) {
    // A count is the session's: never one of a session that has ended.
    if (m_statKnown && m_inTransaction) return m_count;
    int32_t c;
    uint32_t s;
    return stat(monitor, log, c, s) ? c : -1;
}

uint32_t Pop3::mailboxSize(ProgressMonitor* monitor, LogBase& log) {
    if (m_statKnown && m_inTransaction) return m_mailboxSize;
    int32_t c;
    uint32_t s;
    return stat(monitor, log, c, s) ? s : 0;
}

bool Pop3::list(ProgressMonitor* monitor, LogBase& log) {
    StringBuffer status;
    ExtPtrArray lines;
    lines.setOwnsItems(true);
    m_sizes.clear();
    if (!cmdMultiLine("LIST\r\n", status, lines, kMaxListLine, monitor, log)) return false;
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer l(*static_cast<StringBuffer*>(lines.elementAt(i)));
        l.trimWhitespace();
        const char* p = l.getString();
        uint64_t n = 0, sz = 0;
        if (!nextNumber(p, n)) continue;
        if (n >= static_cast<uint64_t>(kMaxMessageNumber)) continue;
        // A message whose size cannot be read would pass any SizeLimit and
        // size the progress wrongly: the listing is refused.
        if (!nextNumber(p, sz) || sz > static_cast<uint64_t>(INT32_MAX)) {
            log.LogError("LIST gave a message a size that is not a number from 0 to 2147483647.");
            log.LogData("line", l.getString());
            m_sizes.clear();
            return false;
        }
        m_sizes[static_cast<int32_t>(n)] = static_cast<int32_t>(sz);
    }
    m_listKnown = true;
    return true;
}

bool Pop3::listNames(int32_t first, int32_t last) const {
    if (first < 1 || last < first) return false;
    // Numbers are kept once each, in order: the range is named whole when
    // it holds as many entries as numbers.
    int64_t named = 0;
    for (auto it = m_sizes.lower_bound(first); it != m_sizes.end() && it->first <= last; ++it)
        ++named;
    return named == static_cast<int64_t>(last) - first + 1;
}

bool Pop3::uidl(ProgressMonitor* monitor, LogBase& log, ExtPtrArray& lines) {
    if (!m_inTransaction) {
        log.LogError("Not in transaction state.");
        return false;
    }
    StringBuffer status;
    ExtPtrArray got;
    got.setOwnsItems(true);
    if (!cmdMultiLine("UIDL\r\n", status, got, kMaxUidlLine, monitor, log)) return false;
    m_uidlMap.clear();
    m_uidls.clear();
    for (int32_t i = 0; i < got.getSize(); ++i) {
        StringBuffer l(*static_cast<StringBuffer*>(got.elementAt(i)));
        l.trimWhitespace();
        if (l.getSize() == 0) continue;
        int n = 0;
        char id[kMaxUidlLine];
        if (std::sscanf(l.getString(), "%d %359s", &n, id) != 2) continue;
        // The server should give each message an id of its own; an id it
        // lists for two messages, or a message under two ids, finds no one
        // message later.
        auto [byId, newId] = m_uidlMap.emplace(id, n);
        if (!newId && byId->second != n) byId->second = kUidlRepeated;
        auto [byNumber, newNumber] = m_uidls.emplace(n, id);
        if (!newNumber && byNumber->second != id) {
            byId->second = kUidlRepeated;
            m_uidlMap[byNumber->second] = kUidlRepeated;
        }
        lines.appendPtr(new StringBuffer(l));
    }
    m_uidlKnown = true;
    return true;
}

int32_t Pop3::sizeOf(int32_t msgNum) const {
    auto it = m_sizes.find(msgNum);
    return it == m_sizes.end() ? 0 : it->second;
}

int32_t Pop3::numberOfUidl(const char* uid) const {
    auto it = m_uidlMap.find(uid ? uid : "");
    return it == m_uidlMap.end() ? -1 : it->second;
}

std::string Pop3::uidlOf(int32_t msgNum) const {
    auto it = m_uidls.find(msgNum);
    return it == m_uidls.end() ? std::string() : it->second;
}

bool Pop3::isMarked(int32_t msgNum) const {
    return m_marked.firstIndexOf(msgNum) >= 0;
}

bool Pop3::retrieve(int32_t msgNum, int32_t numBodyLines, StringBuffer& text,
                    ProgressMonitor* monitor, LogBase& log) {
    text.clear();
    if (isMarked(msgNum)) {
        log.LogError("Message already marked for delete.");
        log.LogDataLong("msgNum", msgNum);
        return false;
    }
    StringBuffer cmd;
    if (numBodyLines >= 0) {
        cmd.append("TOP ");
        cmd.appendInt(msgNum);
        cmd.appendChar(' ');
        cmd.appendInt(numBodyLines > 0 ? numBodyLines : 1);
    } else {
        cmd.append("RETR ");
        cmd.appendInt(msgNum);
    }
    cmd.append("\r\n");
    if (!sendCommand(cmd.getString(), monitor, log)) return false;
    if (monitor && monitor->abortRequested()) log.LogInfo("Application aborted POP3 operation.");
    StringBuffer status;
    if (!readMultiLineResponse(status, text, monitor, log)) return false;
    if (beginsWithStatusLine(text) &&
        !statusLeadIsStored(msgNum, numBodyLines >= 0, text, monitor, log)) {
        text.clear();
        return false;
    }
    if (text.endsWith("\r\n\r\n\r\n.\r\n")) {
        text.shorten(9);
        text.append("\r\n.\r\n");
    } else if (text.endsWith("\r\n\r\n.\r\n")) {
        text.shorten(7);
        text.append("\r\n.\r\n");
    }
    return true;
}

bool Pop3::statusLeadIsStored(int32_t msgNum, bool top, const StringBuffer& text,
                              ProgressMonitor* monitor, LogBase& log) {
    // A reply read one line late (a line came ahead of the real status
    // line) also begins so, with the real status line in front of the
    // message: only the size LIST gave tells the two apart.
    const auto listed = m_sizes.find(msgNum);
    if (!m_listKnown || listed == m_sizes.end()) {
        log.LogError("The message begins with a status line, and no size from LIST shows it is "
                     "the stored message.");
        return strayStatusLine(monitor, log);
    }
    if (!top) {
        const int64_t got = storedLength(text);
        const int64_t size = listed->second;
        // A message that does not end in a line end gets one from the
        // server, which its listed size leaves out. A line read ahead of
        // the message adds at least four bytes, never two.
        if (got == size || got == size + 2) return true;
        log.LogError("The message begins with a status line and is not the size LIST gave it.");
        log.LogDataLong("listedSize", listed->second);
        log.LogDataLong("receivedSize", static_cast<int32_t>(got));
        return strayStatusLine(monitor, log);
    }
    // TOP's reply has no size to check: the whole message, checked by its
    // size, shows whether the stored message begins with this line.
    log.LogInfo("The header text begins with a status line; reading the whole message to check.");
    StringBuffer whole;
    if (!retrieve(msgNum, -1, whole, monitor, log)) {
        // A session that ended over the message says why already.
        return m_inTransaction ? strayStatusLine(monitor, log) : false;
    }
    if (beginsWithStatusLine(whole) && sameFirstLine(whole, text)) return true;
    log.LogError("The header text begins with a status line, but the message does not.");
    return strayStatusLine(monitor, log);
}

ClsEmail* Pop3::makeEmail(StringBuffer& text, bool headerOnly, int32_t msgNum, SystemCerts* certs,
                          ProgressMonitor* monitor, LogBase& log) {
    int32_t received = text.getSize();
    if (m_receivedLog.getSize() != 0) {
        StringBuffer entry("--BEGIN RECEIVED TESSARO EMAIL--\n");
        entry.appendSb(text);
        entry.append("\n--END RECEIVED TESSARO EMAIL--\n");
        XString path;
        path.setFromUtf8(m_receivedLog.getString());
        if (!appendToFile(path, entry.getString(), static_cast<uint64_t>(entry.getSize()),
                          nullptr)) {
            log.LogError("Failed to open file. (1)");
            log.LogData("filename", m_receivedLog.getString());
        }
    }
    Email2* e = Email2::createFromPop3MimeText(text, certs, log);
    if (e == nullptr) return nullptr;
    if (headerOnly) {
        e->setHeaderField("TSZ-HeaderOnly", "true");
        int32_t size = sizeOf(msgNum);
        if (size > 0) {
            StringBuffer s;
            s.appendInt(size);
            e->setHeaderField("TSZ-Size", s.getString());
        }
    } else {
        e->removeHeaderField("TSZ-HeaderOnly");
    }
    auto it = m_uidls.find(msgNum);
    if (m_uidlKnown && it != m_uidls.end()) {
        StringBuffer have;
        if (!e->getHeaderFieldNoLog("X-UIDL", have) || !have.equals(it->second.c_str()))
            e->setHeaderField("X-UIDL", it->second.c_str());
    }
    reportReceived(*e, headerOnly ? sizeOf(msgNum) : received, monitor);
    return new ClsEmail(e);
}

void Pop3::reportReceived(Email2& e, int32_t size, ProgressMonitor* monitor) {
    ProgressEvent* event = monitor ? monitor->event() : nullptr;
    if (event == nullptr) return;
    StringBuffer subject, address, name, returnPath, date, uidl;
    e.getSubject(subject);
    e.getFromAddress(address);
    e.getFromName(name);
    e.getHeaderFieldNoLog("return-path", returnPath);
    e.getHeaderFieldNoLog("date", date);
    e.getUidl(uidl);
    event->EmailReceived(subject.getString(), address.getString(), name.getString(),
                         returnPath.getString(), date.getString(), uidl.getString(), size);
}

ClsEmail* Pop3::fetchHeader(int32_t numBodyLines, int32_t msgNum, ProgressMonitor* monitor,
                            LogBase& log) {
    if (!m_inTransaction) {
        log.LogError("Not in transaction state.");
        return nullptr;
    }
    StringBuffer text;
    if (!retrieve(msgNum, numBodyLines < 0 ? 0 : numBodyLines, text, monitor, log)) {
        StringBuffer msg("Failed to fetch header for message number ");
        msg.appendInt(msgNum);
        log.LogError(msg.getString());
        return nullptr;
    }
    return makeEmail(text, true, msgNum, nullptr, monitor, log);
}

ClsEmail* Pop3::fetchFull(int32_t msgNum, SystemCerts* certs, ProgressMonitor* monitor,
                          LogBase& log) {
    if (!m_inTransaction) {
        log.LogError("Not in transaction state.");
        return nullptr;
    }
    StringBuffer text;
    if (!retrieve(msgNum, -1, text, monitor, log)) {
        StringBuffer msg("Failed to fetch full email for message number ");
        msg.appendInt(msgNum);
        log.LogError(msg.getString());
        return nullptr;
    }
    return makeEmail(text, false, msgNum, certs, monitor, log);
}

bool Pop3::markForDelete(int32_t msgNum, ProgressMonitor* monitor, LogBase& log) {
    if (isMarked(msgNum)) {
        log.LogError("Message already marked for delete");
        log.LogDataLong("msgNum", msgNum);
        return false;
    }
    StringBuffer cmd("DELE ");
    cmd.appendInt(msgNum);
    log.LogData("DeleteCommand", cmd.getString());
    cmd.append("\r\n");
    StringBuffer reply;
    bool ok = cmdOneLine(cmd.getString(), reply, true, monitor, log);
    log.LogData("DeleteResponse", reply.getString());
    if (ok) {
        log.LogInfo("message successfully marked for delete");
        m_marked.append(msgNum);
    } else {
        log.LogInfo("message may not have been successfully marked for delete");
    }
    return ok;
}

bool Pop3::noop(ProgressMonitor* monitor, LogBase& log) {
    StringBuffer reply;
    return cmdOneLine("NOOP\r\n", reply, true, monitor, log);
}

bool Pop3::rset(ProgressMonitor* monitor, LogBase& log) {
    StringBuffer reply;
    if (!cmdOneLine("RSET\r\n", reply, true, monitor, log)) return false;
    m_marked.removeAllNoDelete();
    return true;
}

bool Pop3::quit(ProgressMonitor* monitor, LogBase& log) {
    log.LogInfo("Sending QUIT command");
    StringBuffer reply;
    bool ok = cmdOneLine("QUIT\r\n", reply, true, monitor, log);
    log.LogData("QuitResponse", reply.getString());
    m_inTransaction = false;
    log.LogInfo("Closing POP3 connection");
    close(monitor, log);
    return ok;
}

// ---- security-provider token steps -----------------------------------------------------

bool Pop3::sendTokenLine(const DataBuffer& token, LogBase& log) {
    StringBuffer line;
    LineReplyReader::appendBase64Line(token.getData(), token.getSize(), line);
    bool ok = sendLine(line.getString(), static_cast<uint32_t>(line.getSize()), nullptr, log);
    line.blankAndClear();
    return ok;
}

bool Pop3::exchangePackage(DataBuffer& received, const DataBuffer& toSend, LogBase& log) {
    received.clear();
    if (!sendTokenLine(toSend, log)) return false;
    StringBuffer reply;
    if (!readOneLine(reply, false, nullptr, log)) {
        log.LogError("Failed to receive SSPI response.");
        return false;
    }
    if (!reply.beginsWith("+")) {
        log.LogError("POP3 SPA login failed.");
        log.LogData("response", reply.getString());
        return false;
    }
    const char* p = std::strchr(reply.getString(), ' ');
    p = p ? p + 1 : reply.getString() + 1;
    while (*p == ' ' || *p == '\t')
        ++p;
    StringBuffer t(p);
    t.trimWhitespace();
    ContentCoding cc;
    return cc.decodeBase64(t.getString(), static_cast<uint32_t>(t.getSize()), received);
}

bool Pop3::sendFinal(const DataBuffer& toSend, LogBase& log) {
    if (!sendTokenLine(toSend, log)) return false;
    StringBuffer reply;
    if (!readOneLine(reply, false, nullptr, log)) {
        log.LogError("Failed to receive final SSPI response.");
        return false;
    }
    if (reply.beginsWith("+OK")) return true;
    log.LogError("POP3 SPA login failed!");
    log.LogData("response", reply.getString());
    return false;
}

} // namespace tessaro
