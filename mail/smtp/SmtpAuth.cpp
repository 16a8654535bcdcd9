// The SMTP login methods and the choice among them.
#include "core/log/LogBase.h"
#include "core/os/OsHelpers.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "mail/smtp/SmtpConnImpl.h"
#include "net/auth/ClsNtlm.h"
#include "net/auth/CramMD5.h"

#include <cstdlib>
#include <cstring>

namespace tessaro {

namespace {

const char kEmptyCredentials[] = "Username and/or password is empty";
const char kCheckSettings[] = "Check your username/password or your SMTP server's auth settings";
const char kLogonDenied[] = "Logon denied.  Check username, password, and domain";

// Base64 in one line, followed by CRLF.
void base64Line(const void* data, uint32_t n, StringBuffer& out) {
    LineReplyReader::appendBase64Line(data, n, out);
}

// The length is taken with strlen, so this form is for plain text only. PLAIN, whose message holds
// NUL bytes, calls base64Line with an explicit length instead.
void base64LineOf(const char* text, StringBuffer& out) {
    base64Line(text, static_cast<uint32_t>(std::strlen(text)), out);
}

// The decoded text after "334 " of a challenge line.
void decodeChallenge(const StringBuffer& line, DataBuffer& out) {
    // Cleared first, so a line with nothing behind its code leaves no bytes of an earlier
    // challenge. A line "334 dGVzdA==" gives "dGVzdA==" from index 4 on, which decodes to the four
    // bytes "test".
    out.clear();
    if (line.getSize() <= 4) return;
    StringBuffer b64(line.pCharAt(4));
    b64.trimWhitespace();
    ContentCoding cc;
    // A challenge past the decoder's limit reads as none, which the
    // mechanism then refuses.
    (void)cc.decodeBase64(b64.getString(), static_cast<uint32_t>(b64.getSize()), out);
}

} // namespace

// Picks one method from the bits in m_methods and runs it. Those bits come from the server's EHLO
// reply, or from applyForcedMethod, which smtpConnect calls before this when a method is forced.
bool SmtpConnImpl::authenticate(const SmtpLogin& account, LogBase& log, ProgressMonitor* monitor,
                                SocketReadParams& rp) {
    // SASL mechanisms carry UTF-8 (RFC 4616, 4422) whatever the code page.
    const char* login = account.login.getUtf8();
    const char* password = account.password.getUtf8();
    // True here means that connecting may go on, not that a login took place. The methods below
    // refuse empty credentials themselves, so this case has to be settled before one is chosen.
    if (*login == '\0' || *password == '\0') {
        log.LogData("login_method", "NONE or already authenticated");
        return true;
    }
    if ((m_methods & (kLogin | kNtlm | kMsn | kCramMd5)) == 0)
        log.LogInfo("This SMTP server did not list authentication methods.");

    // Turns the outcome of a package method into the final result. fallBack separates a method
    // that could not start from one the server refused: authNtlm and authMsn set it only before
    // any AUTH command has gone out, so LOGIN then begins with no exchange pending. LOGIN uses the
    // UTF-8 credentials, not the ANSI copies.
    auto loginFallback = [&](bool ok, bool fallBack, const char* failure) {
        if (ok) return true;
        if (!fallBack) {
            log.LogInfo(failure);
            return false;
        }
        log.LogData("alt_login_method", "LOGIN");
        if (authLogin(login, password, log, monitor, rp)) return true;
        log.LogInfo("Failed to login using LOGIN method");
        return false;
    };

    auto tryLogin = [&]() {
        log.LogData("login_method", "LOGIN");
        if (authLogin(login, password, log, monitor, rp)) return true;
        log.LogInfo("Failed to login using LOGIN method");
        return false;
    };
    auto tryPlain = [&]() {
        log.LogData("login_method", "PLAIN");
        if (authPlain(login, password, log, monitor, rp)) return true;
        log.LogInfo("Failed to login using PLAIN method");
        return false;
    };
    // The security packages take the ANSI code page; a login it cannot
    // hold is not sent with characters missing.
    auto withAnsiLogin = [&](const char* failure, auto method) {
        // All three fields are checked before anything is sent. This return does not pass through
        // loginFallback, so a login that cannot be converted ends here and LOGIN is not tried in
        // its place.
        if (!account.login.isAnsiExact() || !account.password.isAnsiExact() ||
            !account.domain.isAnsiExact()) {
            log.LogError("The login has a character the ANSI code page lacks.");
            log.LogInfo(failure);
            return false;
        }
        StringBuffer ansiLogin(account.login.getAnsi());
        StringBuffer ansiPassword(account.password.getAnsi());
        StringBuffer ansiDomain(account.domain.getAnsi());
        bool fallBack = false;
        const bool ok = method(ansiDomain.getString(), ansiLogin.getString(),
                               ansiPassword.getString(), fallBack);
        // Blanked before loginFallback runs, which may take a whole LOGIN exchange and does not
        // need this copy.
        ansiPassword.blankAndClear();
        return loginFallback(ok, fallBack, failure);
    };
    auto tryNtlm = [&]() {
        log.LogData("login_method", "NTLM");
        return withAnsiLogin("Failed to login using NTLM method",
                             [&](const char* d, const char* l, const char* p, bool& fallBack) {
                                 return authNtlm(d, l, p, log, fallBack, monitor, rp);
                             });
    };
    auto tryMsn = [&]() {
        log.LogData("login_method", "MSN");
        return withAnsiLogin("Failed to login using MSN method",
                             [&](const char* d, const char* l, const char* p, bool& fallBack) {
                                 return authMsn(d, l, p, log, fallBack, monitor, rp);
                             });
    };
    auto tryCram = [&]() {
        log.LogData("login_method", "CRAM_MD5");
        if (authCramMd5(login, password, log, monitor, rp)) return true;
        log.LogInfo("Failed to login using CRAM-MD5 method");
        return false;
    };
    // LOGIN and PLAIN send the password itself; without TLS a challenge
    // method the server offers goes first, and a failed one does not fall
    // back to them.
    if (!m_socket.isTls()) {
        // Each branch returns, so the first bit that matches decides and no second challenge
        // method is tried. A server that lists LOGIN and CRAM-MD5 gets CRAM-MD5 here, while the
        // same server under TLS gets LOGIN from the list below.
        if (m_methods & kNtlm) return tryNtlm();
        if (m_methods & kMsn) return tryMsn();
        if (m_methods & kCramMd5) return tryCram();
    }
    // Under TLS this is the full order of preference. Without TLS it is reached only when no NTLM,
    // MSN or CRAM-MD5 bit is set, so in effect just LOGIN and then PLAIN are left to choose from.
    if (m_methods & kLogin) return tryLogin();
    if (m_methods & kNtlm) return tryNtlm();
    if (m_methods & kMsn) return tryMsn();
    if (m_methods & kCramMd5) return tryCram();
    if (m_methods & kPlain) return tryPlain();
    static const struct {
        uint32_t bit;
        const char* name;
        const char* error;
    } kUnsupported[] = {
        {kDigestMd5, "DIGEST-MD5", "DIGEST-MD5 login method not supported"},
        {kGssapi, "GSSAPI", "GSSAPI login method not supported"},
        {kKerberosV4, "Kerberos-V4", "Kerberos v4 login method not supported"},
        {kAnonymous, "anonymous", "Anonymous login method not supported"},
    };
    // Reached only when none of the five methods above is available. The first match in table
    // order is the one named in the log.
    for (const auto& u : kUnsupported) {
        if (m_methods & u.bit) {
            log.LogData("login_method", u.name);
            log.LogError(u.error);
            return true;
        }
    }
    log.LogData("login_method", "NONE or already authenticated");
    return true;
}

// Runs the exchange in three steps: the command is answered with 334, the base64 login name with
// 334 again, and the base64 password with 235. The prompts are not decoded; the order alone says
// which value is wanted. Name and password go out through sendRaw, which does not write to the
// session log.
bool SmtpConnImpl::authLogin(const char* login, const char* password, LogBase& log,
                             ProgressMonitor* monitor, SocketReadParams& rp) {
    if (*login == '\0' || *password == '\0') {
        log.LogError(kEmptyCredentials);
        return false;
    }
    bool sent;
    int32_t code;
    StringBuffer reply;
    if (!sendCommand("AUTH LOGIN\r\n", 334, log, monitor, sent, code, reply, rp, false)) {
        log.LogError("Failed to send AUTH LOGIN");
        log.LogInfo(m_sessionLog.getString());
        return false;
    }
    StringBuffer line;
    base64LineOf(login, line);
    if (!sendRaw(line.getString(), static_cast<uint32_t>(line.getSize()), log, monitor)) {
        log.LogError("Failed to send login name");
        return false;
    }
    if (!readReply(334, reply, log, rp, false)) {
        log.LogError("Failed to get response to login name");
        log.LogError(kCheckSettings);
        log.LogInfo(m_sessionLog.getString());
        return false;
    }
    // base64LineOf appends to its buffer. Without this clear the login name would go out a second
    // time in front of the password.
    line.clear();
    base64LineOf(password, line);
    bool ok = sendRaw(line.getString(), static_cast<uint32_t>(line.getSize()), log, monitor);
    // Blanked before the result is looked at, so the encoded password goes on the failure path as
    // well.
    line.blankAndClear();
    if (!ok) {
        log.LogError("Failed to send login password");
        return false;
    }
    if (!readReply(235, reply, log, rp, false)) {
        log.LogError("Failed to get response to login password");
        LogContextExitor ctx(log, "ConnectionLog");
        log.LogInfo(m_sessionLog.getString());
        return false;
    }
    return true;
}

// Sends the credentials along with the command itself, so a single reply of 235 settles the login
// and there is no 334 step.
bool SmtpConnImpl::authPlain(const char* login, const char* password, LogBase& log,
                             ProgressMonitor* monitor, SocketReadParams& rp) {
    if (*login == '\0' || *password == '\0') {
        log.LogError(kEmptyCredentials);
        return false;
    }
    // authorisation id, NUL, authentication id, NUL, password; no fixed
    // working area, so long credentials are sent whole.
    DataBuffer plain;
    // The login serves as both the authorisation and the authentication id. With login "bob" and
    // password "pw" the message is bob, NUL, bob, NUL, pw: 3 + 1 + 3 + 1 + 2 = 10 bytes.
    size_t nl = std::strlen(login);
    plain.append(login, static_cast<uint32_t>(nl));
    plain.appendByte(0);
    plain.append(login, static_cast<uint32_t>(nl));
    plain.appendByte(0);
    plain.append(password, static_cast<uint32_t>(std::strlen(password)));
    StringBuffer cmd("AUTH PLAIN ");
    // Appends to the command already in the buffer and ends it with CRLF, so cmd is a complete
    // line afterwards.
    base64Line(plain.getData(), plain.getSize(), cmd);
    plain.secureClear();
    bool sent;
    int32_t code;
    StringBuffer reply;
    // The last argument is what sendCommand writes to the session log in place of the command,
    // because base64 hides nothing from a reader of that log.
    bool ok = sendCommand(cmd.getString(), 235, log, monitor, sent, code, reply, rp, false,
                          "AUTH PLAIN ****\r\n");
    cmd.blankAndClear();
    if (!ok) {
        log.LogInfo(m_sessionLog.getString());
        return false;
    }
    return true;
}

// Answers the server's challenge with a value computed from login, password and challenge, so the
// password itself does not go over the wire. The command is answered with 334 and the response
// with 235.
bool SmtpConnImpl::authCramMd5(const char* login, const char* password, LogBase& log,
                               ProgressMonitor* monitor, SocketReadParams& rp) {
    if (*login == '\0' || *password == '\0') {
        log.LogError(kEmptyCredentials);
        return false;
    }
    // 15 is the length of this literal including CR and LF, and has to change with it. sendData
    // also records the command in the session log, while the response below goes through sendRaw
    // and is not recorded.
    if (!sendData("AUTH CRAM-MD5\r\n", 15, log, monitor)) return false;
    StringBuffer line;
    if (!readSingleLine(334, line, log, rp)) return false;
    DataBuffer challenge;
    decodeChallenge(line, challenge);
    StringBuffer response;
    CramMD5::computeResponse(login, password, challenge, response);
    StringBuffer out;
    base64Line(response.getString(), static_cast<uint32_t>(response.getSize()), out);
    if (!sendRaw(out.getString(), static_cast<uint32_t>(out.getSize()), log, monitor)) {
        log.LogError("Failed to send CRAM-MD5 response");
        return false;
    }
    StringBuffer reply;
    if (!readReply(235, reply, log, rp, false)) {
        log.LogError("Failed to get successful CRAM-MD5 response");
        log.LogError(kCheckSettings);
        log.LogInfo(m_sessionLog.getString());
        return false;
    }
    return true;
}

// Has two ways to the same result. If the system offers an NTLM package, TessaroSSPI drives the
// exchange through exchangePackage and sendFinal of this object; otherwise ClsNtlm builds the
// messages and this method sends them and reads the replies itself.
bool SmtpConnImpl::authNtlm(const char* domain, const char* login, const char* password,
                            LogBase& log, bool& fallBack, ProgressMonitor* monitor,
                            SocketReadParams& rp) {
    fallBack = false;
    // The package is looked up before AUTH NTLM goes out, so that a missing
    // one never leaves an exchange half-open.
    TessaroSSPI sspi;
    int32_t package = sspi.findPackage("NTLM");
    StringBuffer trimmedLogin(login);
    trimmedLogin.trimWhitespace();
    bool builtIn = package < 0;
    // smtpConnect puts "default" in for a missing login when NTLM is forced, which is one way this
    // case arises. Nothing has been sent at this point, so the caller can start LOGIN at once.
    if (builtIn && (trimmedLogin.getSize() == 0 || trimmedLogin.equalsIgnoreCase("default"))) {
        // The process's own credentials need the security provider.
        fallBack = true;
        return false;
    }
    bool sent;
    int32_t code;
    StringBuffer reply;
    if (!sendCommand("AUTH NTLM\r\n", 334, log, monitor, sent, code, reply, rp, false)) {
        log.LogError("Failed to send AUTH NTLM");
        log.LogInfo(m_sessionLog.getString());
        return false;
    }
    // An empty domain is handed to the package as null. The built-in way below turns it back into
    // an empty string.
    const char* dom = (domain && *domain) ? domain : nullptr;
    if (!builtIn) {
        log.LogInfo("Using Microsoft SSPI NTLM.");
        // This object is set as the exchange before authenticate starts, since it does the base64
        // coding and the SMTP replies for the package's messages.
        sspi.setPackageExchange(this);
        if (sspi.authenticate(package, dom, login, password, log)) return true;
        log.LogError("NTLM authentication failed");
        return false;
    }

    log.LogInfo("Using Tessaro NTLM...");
    ClsNtlm ntlm;
    XString x;
    x.setFromAnsi(login);
    ntlm.put_UserName(x);
    x.setFromAnsi(password);
    ntlm.put_Password(x);
    // The same XString carries several fields in turn; the password is wiped before the domain
    // takes its place.
    x.secureClear();
    x.setFromAnsi(dom ? dom : "");
    ntlm.put_Domain(x);
    StringBuffer computer;
    getComputerNameSb(computer);
    if (computer.getSize() != 0) {
        x.setFromAnsi(computer.getString());
        ntlm.put_Workstation(x);
    }
    XString type1;
    if (!ntlm.genType1(type1, log)) {
        log.LogError("NTLM authentication failed");
        return false;
    }
    // The message goes out as ClsNtlm returns it, with only CRLF added. It does not pass through
    // base64Line, which would encode it a second time.
    StringBuffer line(type1.getUtf8());
    line.append("\r\n");
    if (!sendRaw(line.getString(), static_cast<uint32_t>(line.getSize()), log, monitor)) {
        log.LogError("Failed to send NTLM TYPE1 message to SMTP server.");
        return false;
    }
    if (!readSingleLine(334, line, log, rp)) {
        log.LogError("Failed to send NTLM TYPE1 response from SMTP server.");
        log.LogError("NTLM authentication failed");
        return false;
    }
    // Kept as the text the server sent, unlike in decodeChallenge, because genType3 is given the
    // challenge in that form. A line of four characters or fewer gives an empty challenge.
    StringBuffer challenge(line.getSize() > 4 ? line.pCharAt(4) : "");
    challenge.trimWhitespace();
    log.LogData("NtlmChallenge", challenge.getString());
    XString type2, type3;
    type2.setFromUtf8(challenge.getString());
    if (!ntlm.genType3(type2, type3, log)) {
        log.LogError("NTLM authentication failed");
        return false;
    }
    line.setString(type3.getUtf8());
    line.append("\r\n");
    if (!sendRaw(line.getString(), static_cast<uint32_t>(line.getSize()), log, monitor)) {
        log.LogError("Failed to send NTLM TYPE3 message to SMTP server.");
        return false;
    }
    if (readSingleLine(235, line, log, rp)) {
        log.LogInfo("NTLM authentication succeeded.");
        return true;
    }
    log.LogData("response", line.getString());
    log.LogError(kLogonDenied);
    log.LogError("NTLM authentication failed");
    return false;
}

// Works only through the system's MSN package. There is no built-in substitute, so a missing
// package sets fallBack for every login, and it does so before AUTH MSN is sent.
bool SmtpConnImpl::authMsn(const char* domain, const char* login, const char* password,
                           LogBase& log, bool& fallBack, ProgressMonitor* monitor,
                           SocketReadParams& rp) {
    fallBack = false;
    TessaroSSPI sspi;
    int32_t package = sspi.findPackage("MSN");
    if (package < 0) {
        fallBack = true;
        return false;
    }
    bool sent;
    int32_t code;
    StringBuffer reply;
    if (!sendCommand("AUTH MSN\r\n", 334, log, monitor, sent, code, reply, rp, false)) {
        log.LogError("Failed to send AUTH MSN");
        log.LogInfo(m_sessionLog.getString());
        return false;
    }
    sspi.setPackageExchange(this);
    if (sspi.authenticate(package, (domain && *domain) ? domain : nullptr, login, password, log))
        return true;
    log.LogError("MSN authentication failed");
    return false;
}

// One middle round of a package login: sends the package's message as a base64 line, expects 334,
// and hands back the decoded challenge. received is cleared first, so a failed send or reply
// leaves it empty.
bool SmtpConnImpl::exchangePackage(DataBuffer& received, const DataBuffer& toSend, LogBase& log) {
    received.clear();
    StringBuffer line;
    base64Line(toSend.getData(), toSend.getSize(), line);
    if (!m_socket.sendBytes(line.getString(), static_cast<uint32_t>(line.getSize()), m_chunkSize,
                            ioFor(log, nullptr))) {
        log.LogError("exchangePackage: failed to send package on socket");
        return false;
    }
    // This call has no progress monitor to pass on, so the read runs with a null one and only the
    // heartbeat interval is set.
    SocketReadParams rp(m_heartbeatMs, nullptr);
    if (!readSingleLine(334, line, log, rp)) {
        log.LogError("exchangePackage: failed to get success response");
        return false;
    }
    decodeChallenge(line, received);
    return true;
}

// The last round of a package login. It differs from exchangePackage in expecting 235, the success
// code, and in having nothing to hand back to the package.
bool SmtpConnImpl::sendFinal(const DataBuffer& toSend, LogBase& log) {
    StringBuffer line;
    base64Line(toSend.getData(), toSend.getSize(), line);
    if (!m_socket.sendBytes(line.getString(), static_cast<uint32_t>(line.getSize()), m_chunkSize,
                            ioFor(log, nullptr))) {
        log.LogError("sendFinal: failed to send package on socket");
        return false;
    }
    SocketReadParams rp(m_heartbeatMs, nullptr);
    if (readSingleLine(235, line, log, rp)) return true;
    log.LogData("response", line.getString());
    log.LogError(kLogonDenied);
    return false;
}

} // namespace tessaro
