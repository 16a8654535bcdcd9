// The FTP session: connecting (directly or to an FTP proxy), the greeting,
// the logins, FTPS on the control connection, the connection check and QUIT.

#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "crypto/digest/Otp.h"
#include "ftp/Ftp2.h"
#include "ftp/engine/FtpReplyParse.h"
#include "net/conn/Socket2.h"
#include "platform/ticks.h"

#include <cstring>
#include <initializer_list>
#include <string>

namespace tessaro {

namespace {

// An obviously non-secret stand-in until the application sets a password.
constexpr char kPlaceholderPassword[] = "anon";

// One pointer for the whole process, not one per Ftp2 object; null selects platform::sleepMs.
Ftp2::SleepFn g_sleep = nullptr;

// The session log's record of a command whose argument is a secret.
constexpr char kPassLogLine[] = ".\r\nPASS ****\r\n";
constexpr char kAcctLogLine[] = ".\r\nACCT ****\r\n";

// A null pointer gives the empty text, so callers can tell a missing value by its size alone.
void trimmed(const char* s, StringBuffer& out) {
    out.setString(s ? s : "");
    out.trimWhitespace();
}

// The first character of the text the ANSI code page lacks, as UTF-8.
std::string firstCharAnsiLacks(const XString& text) {
    const StringBuffer& utf8 = text.getUtf8Sb();
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.getString());
    const auto n = static_cast<uint32_t>(utf8.getSize());
    for (uint32_t i = 0; i < n;) {
        uint32_t cp = 0;
        const int32_t len = decodeUtf8Char(p + i, n - i, cp);
        // A sequence that does not decode counts as one byte. Without that minimum step the loop
        // would stay on the same offset for ever.
        const uint32_t step = len > 0 ? static_cast<uint32_t>(len) : 1;
        XString one;
        (void)one.setFromUtf8N(reinterpret_cast<const char*>(p + i), static_cast<int32_t>(step));
        // Each character is tested in an XString of its own, because isAnsiExact judges a whole
        // text and does not say where it fails.
        if (!one.isAnsiExact()) return std::string(reinterpret_cast<const char*>(p + i), step);
        i += step;
    }
    return std::string();
}

// A login text in the form it goes out in.
const char* onWire(const XString& text, bool utf8) {
    return utf8 ? text.getUtf8() : text.getAnsi();
}

// Sends a login command; the session log holds UTF-8, so a UTF-8 command
// goes in as it is.
bool sendLoginCommand(Ftp2& ftp, const StringBuffer& cmd, bool utf8, LogBase& log,
                      ProgressMonitor* pm) {
    // With a null log line sendCommand records the command itself, through logReplyText, which
    // reads the bytes as ANSI. That would garble UTF-8, so the finished record is handed over
    // here. PASS and ACCT do not come this way: they are sent with the fixed, masked log lines.
    StringBuffer line;
    if (utf8) line.append3(".\r\n", cmd.getString(), "\r\n");
    return ftp.sendCommand(cmd, log, pm, utf8 ? line.getString() : nullptr);
}

} // namespace

// Passing null brings back the platform's own sleep.
void Ftp2::setSleep(SleepFn fn) {
    g_sleep = fn;
}

void Ftp2::sleepMs(uint32_t ms) {
    if (g_sleep)
        g_sleep(ms);
    else
        platform::sleepMs(ms);
}

Ftp2::Ftp2() : m_control(std::make_unique<Socket2>()), m_listener(std::make_unique<Socket2>()) {
    initListing();
    // Data connections resume the control connection's TLS session: servers
    // require it by default, so that nobody else can take a data connection.
    m_control->setKeepTlsSession(true);
    m_username.setFromUtf8("anonymous");
    m_password.setFromUtf8(kPlaceholderPassword);
}

Ftp2::~Ftp2() {
    // No QUIT: an orderly close (close-notify under TLS) and nothing more.
    LogNull quiet;
    // Both the log and the monitor are muted, so destroying the object neither writes log lines
    // nor reports to the application's callback.
    m_control->close(true, controlIo(quiet, nullptr));
    m_password.secureClear();
    m_account.secureClear();
}

// Only the name and the two verified flags change. A control connection that is already open stays
// open to the old host until the next connect closes it.
void Ftp2::setHostname(const char* host) {
    m_hostname.setString(host ? host : "");
    m_connectVerified = false;
    m_loginVerified = false;
}

// A login proven for the old name says nothing about the new one, so the flag falls here and in
// the two setters below. None of them sends anything; the values are read at the next login.
void Ftp2::setUsername(const char* utf8) {
    m_username.setFromUtf8(utf8 ? utf8 : "");
    m_loginVerified = false;
}

void Ftp2::setPassword(const char* utf8) {
    // The old secret is wiped explicitly instead of being left for the assignment to overwrite.
    m_password.secureClear();
    m_password.setFromUtf8(utf8 ? utf8 : "");
    m_loginVerified = false;
}

void Ftp2::setAccount(const char* utf8) {
    m_account.secureClear();
    m_account.setFromUtf8(utf8 ? utf8 : "");
    m_loginVerified = false;
}

// Built anew for each operation, so a changed time-out or heartbeat applies from the next call on.
// The connect time-out is kept in seconds and passed on in milliseconds: 30 becomes 30000. The
// idle time-out in it has no running budget yet; callers that need one limit over several reads
// add withIdleBudget().
IoContext Ftp2::controlIo(LogBase& log, ProgressMonitor* pm) const {
    return IoContext{.log = log,
                     .monitor = pm,
                     .heartbeatMs = static_cast<uint32_t>(m_heartbeatMs),
                     .idleTimeoutMs = TessaroSocket::idleSetting(m_idleTimeoutMs),
                     .connectTimeoutMs = static_cast<uint32_t>(m_connectTimeoutSecs) * 1000,
                     .idleTimeoutName = "IdleTimeoutMs",
                     .connectTimeoutName = "ConnectTimeout"};
}

// Asks the socket only and sends nothing, so a server that has stopped answering can still count
// as connected. checkConnected adds a NOOP for that.
bool Ftp2::isControlConnected() {
    LogNull quiet;
    return m_control->isConnected(quiet, false);
}

// The bind address and time-outs every new control connection starts with.
void Ftp2::applyControlSocketSettings(LogBase& log) {
    if (m_clientIpAddress.getSize() != 0) {
        log.LogData("ClientIpAddr", m_clientIpAddress.getString());
        m_control->setClientBindIp(m_clientIpAddress.getString());
    }
    m_control->setConnectTimeoutSecs(static_cast<uint32_t>(m_connectTimeoutSecs));
    m_control->setIdleTimeoutMs(static_cast<uint32_t>(m_idleTimeoutMs));
}

// The abrupt counterpart of close(true, ...), for a stream whose state is unknown or whose peer
// has nothing more to say that matters.
void Ftp2::closeControlAtOnce(LogBase& log) {
    m_control->forceCloseAll(log);
}

// The reason is logged only while the connection still stands; if it is already gone, the reason
// would describe something that no longer applies. The close happens either way, and afterwards
// sendCommand refuses with "Not connected", so no later command can pick up a stale reply.
void Ftp2::closeOutOfStep(LogBase& log, const char* why) {
    if (isControlConnected()) log.LogError(why);
    closeControlAtOnce(log);
}

// Appends to m_greeting and never clears it, so the caller must empty it before each connection.
// With "250 notice" followed by "220 ready", m_greeting ends up holding both texts joined by CRLF,
// while code and text are those of the 220 alone.
bool Ftp2::readGreeting(int32_t& code, StringBuffer& text, LogBase& log, ProgressMonitor* pm) {
    bool positive = false;
    if (!readCompletionReply(code, text, log, positive, pm, kEchoAll)) return false;
    m_greeting.appendSb(text);
    if (code == 250) {
        // A notice before the real greeting.
        if (!readCompletionReply(code, text, log, positive, pm, kEchoAll)) return false;
        m_greeting.append("\r\n");
        m_greeting.appendSb(text);
    }
    return true;
}

// Drops any old connection, connects, judges the greeting and, if asked to, upgrades to TLS with
// AUTH. It does not log in. On failure m_connectFailReason holds the socket's own reason, 200 for
// a missing or negative greeting, or 201 for a failed AUTH.
bool Ftp2::connectDirect(ClsSocksClient* socks, LogBase& log, ProgressMonitor* pm, bool verbose) {
    LogContextExitor ctx(log, "connectDirect");
    // These flags describe one connection. Left over from the last one, m_cccDone or
    // m_dataProtected would make prepareDataProtection decide on facts that no longer hold.
    m_connectFailReason = 0;
    m_connectRefused = false;
    m_connectVerified = false;
    m_tlsOnControl = false;
    m_cccDone = false;
    m_sizeUnsupported = false;
    m_dataProtected = false;
    m_viaProxy = false;
    closeControlAtOnce(log);
    m_sessionLog.clear();

    applyControlSocketSettings(log);
    log.LogData("Hostname", m_hostname.getString());
    log.LogDataLong("Port", m_port);
    if (m_ssl) {
        log.LogInfo("Connecting via SSL");
        log.LogData("Protocol", m_sslProtocol.getString());
    }
    log.LogDataLong("IdleTimeoutMs", m_idleTimeoutMs);
    log.LogDataLong("ConnectTimeout", m_connectTimeoutSecs);
    log.LogDataLong("HeartbeatMs", m_heartbeatMs);

    int32_t code = -1;
    StringBuffer text;
    // At most two connects. Only a 221 on attempt 0 goes round again; attempt 1 leaves the loop
    // whatever greeting it reads.
    for (int attempt = 0;; ++attempt) {
        // Cleared inside the loop because readGreeting appends: the farewell of the first attempt
        // would otherwise stay in the text searched for server quirks below.
        m_greeting.clear();
        m_control->setSslProtocol(m_sslProtocol.getString());
        bool dnsFailed = false;
        IoContext io = controlIo(log, pm);
        io.verbose = verbose;
        if (!m_control->connect(m_hostname.getString(), m_port, m_ssl, io, dnsFailed,
                                m_connectFailReason, nullptr, socks, nullptr)) {
            log.LogDataLong("ConnectFailReason", m_connectFailReason);
            m_connectRefused = m_control->activeSocket().connectRefused();
            return false;
        }
        (void)m_control->setKeepAlive(true, log); // a wish, not a need
        code = -1;
        // Judged by the code it read: none (-1) or a farewell are handled next.
        (void)readGreeting(code, text, log, pm);
        // A server that was busy says goodbye first; one more try.
        if (code == 221 && attempt == 0) {
            closeControlAtOnce(log);
            sleepMs(50);
            // The session log is to show the connection that lasts, so the record of the
            // turned-away attempt goes.
            m_sessionLog.clear();
            continue;
        }
        break;
    }
    // A greeting of 220 passes; 421, or no code at all (-1), fails with reason 200.
    if (code < 0 || code >= 400) {
        m_connectFailReason = 200;
        m_control->close(true, controlIo(log, pm));
        return false;
    }
    m_connectVerified = true;
    log.LogDataLong("initialStatus", code);
    log.LogData("initialResponse", text.getString());
    // Searched in m_greeting rather than in text, since text holds only the last reply and the
    // telling words may stand in a notice before it.
    m_quirkSecurePortal = m_greeting.containsIgnoreCase("SecurePortal2000");
    m_quirkGis = m_greeting.containsIgnoreCase("GIS FTP Server (java -1");
    if (m_quirkGis) log.LogInfo("Skipping the TYPE I command that is normally sent after login.");

    if (m_authTls || m_authSsl) {
        log.LogInfo("converting to secure connection...");
        if (!authTls(log, pm, verbose)) {
            m_connectFailReason = 201;
            // The connect failed: no clear-text session is left behind for
            // later commands (and passwords) to use.
            closeControlAtOnce(log);
            return false;
        }
        log.LogInfo("successfully converted to secure connection...");
    }
    return true;
}

// Connects to the proxy's host and port; m_hostname and m_port stay the target server's and are
// first used by proxyLogin. Unlike connectDirect it makes a single attempt, sends no AUTH and
// leaves m_greeting empty. With m_ssl set, TLS to the proxy starts with the connection.
bool Ftp2::connectViaProxy(ClsSocksClient* socks, const char* proxyHost, int32_t proxyPort,
                           LogBase& log, ProgressMonitor* pm) {
    LogContextExitor ctx(log, "connectViaProxy");
    m_connectFailReason = 0;
    m_connectRefused = false;
    m_connectVerified = false;
    m_tlsOnControl = false;
    m_cccDone = false;
    m_sizeUnsupported = false;
    m_dataProtected = false;
    m_viaProxy = true;
    m_control->close(true, controlIo(log, pm));
    m_sessionLog.clear();
    applyControlSocketSettings(log);
    log.LogData("ProxyHostname", proxyHost ? proxyHost : "");
    log.LogDataLong("Port", proxyPort);
    m_greeting.clear();
    m_control->setSslProtocol(m_sslProtocol.getString());
    bool dnsFailed = false;
    XString host;
    host.setFromAnsi(proxyHost ? proxyHost : "");
    if (!m_control->connect(host.getAnsi(), proxyPort, m_ssl, controlIo(log, pm), dnsFailed,
                            m_connectFailReason, nullptr, socks, nullptr)) {
        log.LogDataLong("ConnectFailReason", m_connectFailReason);
        m_connectRefused = m_control->activeSocket().connectRefused();
        return false;
    }
    int32_t code = -1;
    StringBuffer text;
    bool positive = false;
    // Judged by code and positive.
    (void)readCompletionReply(code, text, log, positive, pm, kEchoAll);
    if (code < 0 || !positive) {
        m_connectFailReason = 200;
        m_control->close(true, controlIo(log, pm));
        return false;
    }
    m_connectVerified = true;
    return true;
}

// The common last step of a login: brings the session to binary transfers. The result of
// setTypeBinary is the result of the login, so a refused TYPE fails a login whose password was
// accepted.
bool Ftp2::endOfLogin(const char* message, LogBase& log, ProgressMonitor* pm) {
    if (m_quirkGis) {
        log.LogInfo("Skipping mode selection, authentication is successful.");
        // For this server binary mode is taken as given: the flag is set without a command being
        // sent.
        m_binaryMode = true;
        return true;
    }
    if (message) log.LogInfo(message);
    // The type set in an earlier session does not carry over to this one, so the flag is dropped
    // before the type is set again.
    m_binaryMode = false;
    return setTypeBinary(log, pm);
}

// The return value says whether the server answered, utf8 what it answered. A server that replies
// 500 to FEAT gives true with utf8 false, and the login goes on in ANSI; only a command not sent
// or a reply without a code gives false and ends the login.
bool Ftp2::askUtf8BeforeLogin(bool& utf8, LogBase& log, ProgressMonitor* pm) {
    utf8 = false;
    int32_t code = 0;
    bool positive = false, sent = false;
    StringBuffer reply;
    // Only what the login needs is taken from this reply; the full FEAT
    // after the login sets the session's features.
    const bool ok = simpleCommand("FEAT", nullptr, code, reply, positive, log, pm, sent);
    if (!sent || code <= 0) return false;
    utf8 = ok && positive && featOffersUtf8(reply);
    log.LogDataLong("loginAsUtf8", utf8 ? 1 : 0);
    return true;
}

// Picks one encoding for all parts together. "anna" is plain ASCII and causes no FEAT; one
// accented letter in any part does. If UTF8 is offered, every part goes as UTF-8 and the ANSI test
// is skipped. Otherwise each part must fit the code page, or the login stops before USER is sent.
bool Ftp2::loginCharset(std::initializer_list<LoginPart> parts, bool& utf8, LogBase& log,
                        ProgressMonitor* pm) {
    utf8 = false;
    // An ASCII login is the same bytes either way and needs no asking.
    bool ascii = true;
    for (const LoginPart& p : parts)
        ascii = ascii && p.text.getUtf8Sb().is7bit(0);
    if (!ascii && !askUtf8BeforeLogin(utf8, log, pm)) return false;
    if (utf8) return true;
    // A part sent with characters missing would name another account, or
    // another host.
    for (const LoginPart& p : parts) {
        if (p.text.isAnsiExact()) continue;
        log.LogError("The login has a character the ANSI code page lacks.");
        log.LogData("part", p.name);
        // For a secret part only its name is logged; even one character of a password must stay
        // out of the log.
        if (!p.secret) log.LogData("character", firstCharAnsiLacks(p.text).c_str());
        return false;
    }
    return true;
}

// Sends USER and lets the replies steer the rest: 230 or 232 needs no password, 331 may carry a
// one-time password challenge, another positive code leads to a plain PASS, and 332 after PASS
// asks for ACCT. Each path that succeeds ends in binary mode. It works on the open control
// connection and does not connect by itself.
bool Ftp2::loginWithOtp(LogBase& log, ProgressMonitor* pm) {
    LogContextExitor ctx(log, "login");
    m_loginVerified = false;
    log.LogData("Username", m_username.getUtf8());
    // USER, PASS and ACCT go as UTF-8 to a server that announces UTF8
    // (RFC 2640), else in the ANSI code page as servers without it expect.
    bool utf8 = false;
    if (!loginCharset({{"Username", m_username, false},
                       {"Password", m_password, true},
                       {"Account", m_account, true}},
                      utf8, log, pm))
        return false;
    StringBuffer user;
    trimmed(onWire(m_username, utf8), user);
    StringBuffer cmd("USER ");
    cmd.appendSb(user);
    if (!sendLoginCommand(*this, cmd, utf8, log, pm)) return false;

    int32_t code = -1;
    StringBuffer reply;
    bool positive = false;
    if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) return false;
    log.LogData("USER reply", reply.getString());
    if (!positive) {
        log.LogError("Username failed");
        log.LogData("FtpResponse12", reply.getString());
        return false;
    }
    // Both codes mean that the server asks for no password, so PASS is not sent.
    if (code == 230 || code == 232) {
        if (m_quirkGis) {
            log.LogInfo("Password is not required (1)");
            m_binaryMode = true;
            return true;
        }
        return endOfLogin("Password is not required (2)", log, pm);
    }

    StringBuffer alg, seed;
    int32_t count = 0;
    // Only a 331 is searched for a challenge; with any other code alg, count and seed stay unused.
    // The count comes from the server and sets how many hash rounds computeOtp runs, hence the
    // upper bound handed to the parser.
    bool challenge =
        code == 331 && ftpreply::parseOtpChallenge(reply, kMaxOtpCount, alg, count, seed);
    StringBuffer secret;
    if (challenge) {
        log.LogData("OtpAlgorithm", alg.getString());
        log.LogDataLong("OtpCount", count);
        log.LogData("OtpSeed", seed.getString());
        log.LogInfo("Using OTP...");
        StringBuffer lower(alg);
        lower.toLowerCase();
        // The comparison ignores case, so "OTP-SHA1" selects sha1. Whatever is neither otp-sha1
        // nor otp-md4 is computed with md5.
        const char* hashName = lower.equals("otp-sha1")  ? "sha1"
                               : lower.equals("otp-md4") ? "md4"
                                                         : "md5";
        // With a challenge the password itself does not go over the wire, only the response
        // derived from it, the seed and the count.
        computeOtp(onWire(m_password, utf8), seed.getString(), count, hashName, secret);
    } else {
        secret.append(onWire(m_password, utf8));
    }
    // Blanks at either end of a password are not sent, as in login().
    secret.trimWhitespace();

    cmd.setString("PASS ");
    cmd.appendSb(secret);
    secret.blankAndClear();
    log.LogInfo("Sending PASS command...");
    // The result is kept in a variable so that the command, which contains the password, is wiped
    // on failure as well as on success. The fixed log line keeps the password out of the session
    // log.
    bool sent = sendCommand(cmd, log, pm, kPassLogLine);
    cmd.blankAndClear();
    if (!sent) return false;
    log.LogInfo("Getting PASS reply...");
    if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) return false;
    if (!positive) {
        log.LogError("Password failed");
        log.LogData("FtpResponse13", reply.getString());
        return false;
    }
    m_loginVerified = true;
    // 332 is below 400 and so counts as positive, but it means the server still wants an account.
    // Other positive codes end the login here.
    if (code != 332) return endOfLogin("FTP authentication successful.", log, pm);

    StringBuffer acct;
    trimmed(onWire(m_account, utf8), acct);
    cmd.setString("ACCT ");
    cmd.appendSb(acct);
    acct.blankAndClear();
    log.LogInfo("Sending ACCT command...");
    sent = sendCommand(cmd, log, pm, kAcctLogLine);
    cmd.blankAndClear();
    if (!sent) return false;
    log.LogInfo("Getting ACCT reply...");
    if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) return false;
    if (!positive) {
        log.LogError("ACCT failed");
        log.LogData("FtpResponse13a", reply.getString());
        // Takes back what the accepted PASS had set: without the account the login is not
        // complete.
        m_loginVerified = false;
        return false;
    }
    m_loginVerified = true;
    return endOfLogin("FTP authentication successful.", log, pm);
}

// One USER, PASS, ACCT exchange, used by proxyLogin up to twice on the same connection. The texts
// must already be in the encoding that goes out; utf8 only tells how to record USER in the session
// log. It touches neither m_loginVerified nor the transfer type, which proxyLogin settles once at
// the end.
bool Ftp2::login(const char* user, const char* password, const char* account, LogBase& log,
                 ProgressMonitor* pm, bool utf8) {
    StringBuffer u;
    trimmed(user, u);
    if (u.getSize() == 0) {
        log.LogError("Username is empty or NULL");
        return false;
    }
    StringBuffer cmd("USER ");
    cmd.appendSb(u);
    log.LogData("UserCommand", cmd.getString());
    int32_t code = -1;
    StringBuffer reply;
    bool positive = false;
    if (!sendLoginCommand(*this, cmd, utf8, log, pm) ||
        !readCompletionReply(code, reply, log, positive, pm, kEchoAll))
        return false;
    if (!positive) {
        log.LogError("USER command failed");
        log.LogData("FtpUserResponse", reply.getString());
        return false;
    }
    // A null password means "send USER only" and succeeds once USER is accepted, which scheme 6
    // relies on. An empty or blank password is an error instead, unless the server has already let
    // the user in with 230 or 232.
    if (password == nullptr || code == 230 || code == 232) return true;

    StringBuffer p;
    trimmed(password, p);
    if (p.getSize() == 0) {
        log.LogError("Password is empty or NULL");
        return false;
    }
    cmd.setString("PASS ");
    cmd.appendSb(p);
    p.blankAndClear();
    bool sent = sendCommand(cmd, log, pm, kPassLogLine);
    cmd.blankAndClear();
    if (!sent || !readCompletionReply(code, reply, log, positive, pm, kEchoAll)) return false;
    if (!positive) {
        log.LogError("Password failed");
        log.LogData("FtpPassResponse", reply.getString());
        return false;
    }
    if (code != 332) return true;
    // A missing account is sent as an empty argument. For scheme 4 the account is the proxy's
    // password, hence the masked log line and the wipe.
    cmd.setString("ACCT ");
    cmd.append(account ? account : "");
    sent = sendCommand(cmd, log, pm, kAcctLogLine);
    cmd.blankAndClear();
    if (!sent || !readCompletionReply(code, reply, log, positive, pm, kEchoAll)) return false;
    if (!positive) {
        log.LogError("ACCT failed");
        log.LogData("FtpAcctResponse", reply.getString());
        return false;
    }
    return true;
}

// Logs in to the proxy and, through it, to the server, on the connection connectViaProxy opened.
// The schemes differ in whether the proxy gets a login of its own or finds its data packed into
// the server's USER, PASS or ACCT. The && chains stop at the first refusal, so the server's
// password is not sent after a failed proxy login.
bool Ftp2::proxyLogin(int32_t scheme, const char* proxyUser, const char* proxyPassword,
                      LogBase& log, ProgressMonitor* pm) {
    LogContextExitor ctx(log, "proxyLogin");
    m_loginVerified = false;
    // Checked before anything is encoded or sent, so an unknown number leaves the connection as it
    // was.
    if (scheme < 1 || scheme > 8) {
        log.LogError("Unknown proxy method");
        log.LogDataLong("proxyMethod", scheme);
        return false;
    }
    XString puX, ppX, hostX;
    puX.setFromUtf8(proxyUser ? proxyUser : "");
    ppX.setFromUtf8(proxyPassword ? proxyPassword : "");
    hostX.setFromUtf8(m_hostname.getString());
    // The direct login's rule for every part sent: UTF-8 to a proxy that
    // announces UTF8, else the ANSI code page, which must hold each part.
    bool utf8 = false;
    if (!loginCharset({{"Username", m_username, false},
                       {"Password", m_password, true},
                       {"Hostname", hostX, false},
                       {"ProxyUsername", puX, false},
                       {"ProxyPassword", ppX, true}},
                      utf8, log, pm)) {
        ppX.secureClear();
        return false;
    }
    // From here on the parts are plain bytes in one common encoding. The schemes join them into
    // single arguments, which would be unreadable if the parts were encoded differently.
    StringBuffer u(onWire(m_username, utf8)), p(onWire(m_password, utf8));
    StringBuffer pu(onWire(puX, utf8)), pp(onWire(ppX, utf8));
    ppX.secureClear();
    StringBuffer host(onWire(hostX, utf8));
    StringBuffer hostPort(host);
    // The port is named only when it is not FTP's standard one: "host" for 21, "host:2121" for
    // 2121.
    if (m_port != 21) {
        hostPort.appendChar(':');
        hostPort.appendInt(m_port);
    }
    // SITE and OPEN carry the host as the login's other parts go.
    auto raw = [&](const char* verb, const StringBuffer& arg) {
        // Sends one verb with its argument and succeeds only on a positive reply. The trim turns
        // "OPEN " with an empty argument into "OPEN". Echo flags are 0, so a line that looks like
        // an echoed command is not skipped here, unlike in login().
        StringBuffer c(verb);
        c.appendSb(arg);
        c.trimWhitespace();
        int32_t code = -1;
        StringBuffer reply;
        bool positive = false;
        return sendLoginCommand(*this, c, utf8, log, pm) &&
               readCompletionReply(code, reply, log, positive, pm, 0) && positive;
    };
    StringBuffer a, b;
    bool ok = false;
    switch (scheme) {
    case 1:
        // Proxy login first, then SITE names the server, then the server login. The host goes
        // without its port.
        ok = login(pu.getString(), pp.getString(), nullptr, log, pm, utf8) && raw("SITE ", host) &&
             login(u.getString(), p.getString(), nullptr, log, pm, utf8);
        break;
    case 2:
        // The proxy has no login of its own here; it finds the server in the user name, as in
        // "user@host:2121".
        a.append3(u.getString(), "@", hostPort.getString());
        ok = login(a.getString(), p.getString(), nullptr, log, pm, utf8);
        break;
    case 3:
        a.append3(u.getString(), "@", hostPort.getString());
        a.trimWhitespace();
        ok = login(pu.getString(), pp.getString(), nullptr, log, pm, utf8) &&
             login(a.getString(), p.getString(), nullptr, log, pm, utf8);
        break;
    case 4:
        a.append3(u.getString(), "@", hostPort.getString());
        // append3 adds to what is there, giving "user@host proxyuser". The proxy's password
        // travels as the account, so it is sent only if the answer to PASS is 332.
        a.append3(" ", pu.getString(), "");
        a.trimWhitespace();
        ok = login(a.getString(), p.getString(), pp.getString(), log, pm, utf8);
        break;
    case 5:
        ok = login(pu.getString(), pp.getString(), nullptr, log, pm, utf8) && raw("OPEN ", host) &&
             login(u.getString(), p.getString(), nullptr, log, pm, utf8);
        break;
    case 6:
        // The proxy's user name carries the host, without a port, and the null password makes
        // login() stop after USER. The second login is the server's; the proxy's password is not
        // used.
        a.append3(pu.getString(), "@", host.getString());
        a.trimWhitespace();
        ok = login(a.getString(), nullptr, nullptr, log, pm, utf8) &&
             login(u.getString(), p.getString(), nullptr, log, pm, utf8);
        break;
    case 7:
        b.setSb(host);
        // As scheme 1, but the port is always written, so port 21 gives "SITE host:21". This is
        // why hostPort is not used.
        b.appendChar(':');
        b.appendInt(m_port);
        ok = login(pu.getString(), pp.getString(), nullptr, log, pm, utf8) && raw("SITE ", b) &&
             login(u.getString(), p.getString(), nullptr, log, pm, utf8);
        break;
    case 8:
        // Everything in one login: USER is "user@proxyuser@host" and PASS is
        // "password@proxypassword", each with the server's part first.
        a.append3(u.getString(), "@", pu.getString());
        a.append3("@", hostPort.getString(), "");
        b.append3(p.getString(), "@", pp.getString());
        ok = login(a.getString(), b.getString(), nullptr, log, pm, utf8);
        break;
    default:
        ok = false;
    }
    p.blankAndClear();
    pp.blankAndClear();
    // In scheme 8 this buffer holds both passwords, so it is wiped with the other two, whether the
    // login succeeded or not.
    b.blankAndClear();
    m_loginVerified = ok;
    if (!ok) return false;
    if (m_quirkGis) {
        m_binaryMode = true;
        return true;
    }
    m_binaryMode = false;
    return setTypeBinary(log, pm);
}

// QUIT is a courtesy: a failure to send it or to read its reply is only logged. The close at the
// end runs in every case, also when the connection was already down.
void Ftp2::quit(LogBase& log, ProgressMonitor* pm) {
    if (isControlConnected()) {
        if (sendCommand(StringBuffer("QUIT"), log, pm)) {
            log.LogInfo("Sent QUIT command.");
            int32_t code = -1;
            StringBuffer reply;
            bool positive = false;
            if (readCompletionReply(code, reply, log, positive, pm, kEchoAll))
                log.LogData("QuitReply", reply.getString());
            else
                log.LogInfo("Failed to read QUIT reply.");
        }
    }
    m_control->close(true, controlIo(log, pm));
}

bool Ftp2::checkConnected(bool asyncBusy, ProgressMonitor* pm, LogBase& log, bool verbose) {
    if (!isControlConnected()) return false;
    // While another operation uses the control connection, a NOOP would mix its reply with that
    // operation's replies. The socket's own state has to be enough then.
    if (asyncBusy) {
        if (verbose) log.LogInfo("Asynchronous operation in progress...");
        return true;
    }
    // A socket can look connected long after the server is gone; only an answered command shows
    // that the session is alive.
    return noop(log, pm);
}

// ---- FTPS on the control connection ----------------------------------------

bool Ftp2::authTls(LogBase& log, ProgressMonitor* pm, bool verbose) {
    m_tlsOnControl = false;
    // TLS has precedence when both flags are set.
    StringBuffer cmd(m_authTls ? "AUTH TLS" : "AUTH SSL");
    if (!sendCommand(cmd, log, pm)) {
        log.LogError("Failed to send AUTH command to FTP server");
        log.LogData("authCommand", cmd.getString());
        return false;
    }
    int32_t code = -1;
    StringBuffer reply;
    bool positive = false;
    if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) {
        log.LogError("Failed to read reply to AUTH TLS command");
        if (code >= 0) log.LogDataLong("authTlsStatusCode", code);
        return false;
    }
    if (!positive) {
        log.LogError("Invalid status code in AUTH TLS response. (2)");
        log.LogDataLong("authTlsStatusCode", code);
        return false;
    }
    // A positive reply is not enough: 230 is below 400 yet is refused here, since only these four
    // codes count as the server's consent to begin the handshake.
    if (code != 200 && code != 220 && code != 234 && code != 334) {
        log.LogError("Invalid status code in AUTH TLS response. (3)");
        log.LogDataLong("authTlsStatusCode2", code);
        log.LogData("reply", reply.getString());
        return false;
    }
    log.LogData("ssl_protocol_3", m_sslProtocol.getString());
    m_control->setSslProtocol(m_sslProtocol.getString());
    m_control->setTlsHostName(m_hostname.getString());
    {
        LogContextExitor ctx(log, "ConvertToTLS");
        bool ignored = false;
        // The handshake is bounded by the idle time-out, from its start.
        IoContext io = controlIo(log, pm).withIdleBudget();
        io.verbose = verbose;
        if (!m_control->convertToTls(io, nullptr, ignored)) {
            log.LogError("Failed to convert channel to SSL/TLS");
            // Half a handshake leaves the stream in no known state.
            closeControlAtOnce(log);
            return false;
        }
    }
    log.LogDataLong("isConnected", isControlConnected() ? 1 : 0);
    // Set only after a completed handshake; all earlier exits leave it false.
    m_tlsOnControl = true;

    // PROT is valid only after PBSZ, and both have to follow the handshake, so this order is
    // fixed. With TLS the buffer size is always 0.
    if (!sendCommand(StringBuffer("PBSZ 0"), log, pm)) {
        log.LogError("Failed to send PBSZ command to FTP server");
        return false;
    }
    if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) {
        log.LogError("Failed to receive PBSZ reply from FTP server");
        return false;
    }
    // The control connection is protected already, so a refused PBSZ does not fail the connect.
    // prepareDataProtection asks again before a transfer and fails it there if the answer is still
    // no.
    if (!positive) return true;
    if (!sendCommand(StringBuffer("PROT P"), log, pm)) {
        log.LogError("Failed to send PROT P command to FTP server");
        return false;
    }
    if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) {
        log.LogError("Failed to receive PROT P reply from FTP server");
        return false;
    }
    if (!positive) {
        if (reply.containsIgnoreCase("Fallback"))
            log.LogInfo("Server chooses to fallback to unencrypted channel..");
        else
            log.LogError("PROT P failed");
        log.LogData("ProtPReply", reply.getString());
    }
    // A refused PROT P is remembered, not treated as a failed connect: listing directories or
    // sending files is what needs it, and prepareDataProtection guards that.
    m_dataProtected = positive;
    return true;
}

// A true result does not mean that the data is protected: a refused PROT P also returns true, so
// the caller must look at refused and fallback too. A reply such as "534 Fallback" sets both. A
// negative verbosity drops the routine success lines; errors are logged regardless.
bool Ftp2::pbszProt(LogBase& log, ProgressMonitor* pm, bool& fallback, bool& refused,
                    int32_t verbosity) {
    fallback = refused = false;
    if (!sendCommand(StringBuffer("PBSZ 0"), log, pm)) {
        log.LogError("Failed to send PBSZ command");
        return false;
    }
    int32_t code = -1;
    StringBuffer reply;
    bool positive = false;
    // The reply is PBSZ's own: one that came late closed the session.
    const bool ok = readCompletionReply(code, reply, log, positive, pm, kEchoAll);
    if (!ok || !positive) {
        // A time-out is no answer, so it returns false with refused still false.
        if (!m_readTimedOut) {
            log.LogError("Warning: PBSZ error response");
            log.LogData("PbszResponse", reply.getString());
            refused = true;
        }
        return false;
    }
    if (!sendCommand(StringBuffer("PROT P"), log, pm)) {
        log.LogError("Failed to send PROT command");
        return true;
    }
    if (verbosity >= 0) log.LogInfo("Sent PROT P command.");
    if (!readCompletionReply(code, reply, log, positive, pm, kEchoAll)) {
        // No whole answer to PROT P: the session is closed, the transfer
        // fails.
        log.LogError("Failed to read PROT P reply");
        return false;
    }
    if (positive) {
        if (reply.getSize() != 0 && verbosity >= 0) log.LogData("ProtPResponse", reply.getString());
        m_dataProtected = true;
        return true;
    }
    if (!m_readTimedOut && reply.getSize() != 0) refused = true;
    if (reply.containsIgnoreCase("Fallback")) {
        log.LogInfo("Server chooses to fallback to unencrypted channel.");
        fallback = true;
    } else {
        log.LogError("Warning: PROT P failed (2)");
    }
    log.LogData("ProtPReply", reply.getString());
    return true;
}

// Returns the control channel to clear text while the connection stays open. The steps must keep
// their order: a positive reply to CCC, the exchange of close-notify, then the removal of TLS.
// m_cccDone is set only when all three have succeeded.
bool Ftp2::clearCommandChannel(LogBase& log, ProgressMonitor* pm) {
    LogContextExitor ctx(log, "clearCommandChannel");
    if (!sendCommand(StringBuffer("CCC"), log, pm)) return false;
    // One receive: the reply must not take bytes that follow the server's
    // close-notify.
    DataBuffer got;
    IoOutcome ignored;
    // Judged by what arrived: nothing at all is the failure.
    (void)m_control->receiveBytes(got, 16000, controlIo(log, pm), ignored);
    if (got.getSize() == 0) {
        log.LogError("Failed to read CCC FTP response.");
        return false;
    }
    StringBuffer text;
    text.appendN(got.getData(), static_cast<int32_t>(got.getSize()));
    // A NUL would end the text early for functions that take a C string, hiding what follows it.
    text.replaceChar('\0', ' ');
    if (text.getSize() == 0) {
        log.LogError("Unexpected empty reply received in CCC response line.");
        return false;
    }
    int32_t code = -1;
    bool positive = false;
    if (ftpreply::leadingCode(text.getString(), text.getSize(), code)) {
        positive = code < 400;
    } else {
        // Such a reply is not dropped at once: it is still logged below, and positive, which stays
        // false, then ends the method before TLS is touched.
        code = -1;
        log.LogError("Questionable FTP reply received.");
        log.LogData("FtpReply", text.getString());
    }
    // Recorded before the trim so that the session log keeps the reply's own line end.
    logReplyText(text);
    text.trimWhitespace();
    if (pm && m_heartbeatMs > 0 && pm->checkAbortAtInterval(static_cast<uint32_t>(m_heartbeatMs))) {
        log.LogError("Aborted by heartbeat application callback");
        return false;
    }
    log.LogDataLong("cccStatusCode", code);
    log.LogData("response", text.getString());
    if (!positive) return false;
    // The server's close-notify is still a TLS record. If TLS were removed before it was consumed,
    // its bytes would be read as the start of the next clear-text reply.
    if (!m_control->exchangeCloseNotify(controlIo(log, pm))) {
        log.LogError("The server's TLS close-notify did not arrive after CCC.");
        return false;
    }
    if (!m_control->dropTlsAfterCcc(log)) return false;
    m_cccDone = true;
    return true;
}

// Decides whether the coming data connection uses TLS. True with dataTls false means a plain
// transfer on an unprotected session; true with dataTls true means TLS; false means that the
// transfer must not start.
bool Ftp2::prepareDataProtection(LogBase& log, ProgressMonitor* pm, bool& dataTls,
                                 int32_t verbosity) {
    dataTls = false;
    if (!isControlProtected()) return true;
    if (m_cccDone) {
        // After CCC servers refuse PBSZ on the clear control channel; the
        // protection level set before CCC stays in force.
        if (!m_dataProtected) {
            log.LogError("The data connection was never protected (PROT P) before CCC.");
            return false;
        }
        dataTls = true;
        return true;
    }
    bool fallback = false, refused = false;
    // Before CCC the protection is negotiated on every call; an m_dataProtected set earlier does
    // not shorten this.
    bool ok = pbszProt(log, pm, fallback, refused, verbosity);
    // The data must travel protected while the control channel is: a
    // refusal, "Fallback" or not, fails the transfer instead of sending the
    // data in the clear.
    if (!ok || refused || fallback) {
        log.LogError("The server refused to protect the data connection (PBSZ/PROT P).");
        return false;
    }
    dataTls = true;
    return true;
}

} // namespace tessaro
