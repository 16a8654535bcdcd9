// The FTP client object: settings that need a conversion, the operation
// frame and the connection operations.

#include "ftp/ClsFtp2.h"

#include "core/log/LogBase.h"

namespace tessaro {

// Wraps one Ftp2 protocol object in public operations that log, report progress and return a plain
// result. An operation opens a log context with enterContext, does its work through Ftp2 and
// closes the context again, so an early return must call leaveContext itself. Connecting runs
// through connectOnce, which applies the port rule, opens the connection, logs in and then queries
// the server. Connect decides on a second attempt from the failure reason left in
// m_connectFailReason.
ClsFtp2::ClsFtp2() : m_ftp(std::make_unique<Ftp2>()) {}

ClsFtp2::~ClsFtp2() = default;

// DetermineProxyMethod and DetermineSettings clear m_logOnEntry while they call public operations
// such as Connect. Those calls then open a nested context in the running log instead of beginning
// an operation of their own.
void ClsFtp2::enterContext(const char* name) {
    if (m_logOnEntry) {
        beginOperation(name);
        return;
    }
    log().EnterContext(name, true);
}

void ClsFtp2::put_Hostname(const XString& host) {
    // Lower case by characters, not by the bytes of their UTF-8 form.
    XString lower;
    lower.copyFromX(host);
    lower.toLowerCase();
    StringBuffer h(lower.getUtf8());
    h.trimWhitespace();
    h.removeChar('/');
    if (h.beginsWith("ftp:")) h.replaceAllOccurrences("ftp:", "");
    m_ftp->setHostname(h.getString());
}

void ClsFtp2::get_Hostname(XString& out) const {
    out.setFromUtf8(m_ftp->hostname().getString());
}

void ClsFtp2::put_ProxyHostname(const XString& host) {
    XString h;
    h.copyFromX(host);
    h.toLowerCase();
    h.replaceAllUtf8("http://", "");
    h.replaceAllUtf8("https://", "");
    h.removeChar('/');
    m_proxyHostname.copyFromX(h);
}

void ClsFtp2::get_SessionLog(XString& out) const {
    out.setFromUtf8(m_ftp->getSessionLog().getString());
}

void ClsFtp2::get_AsyncLog(XString& out) {
    StringBuffer text;
    m_asyncLog.getText(text);
    text.toCRLF();
    out.setFromUtf8(text.getString());
}

// Port 990 forces implicit TLS and switches off both AUTH variants, which would start TLS a second
// time. Port 21 only turns implicit TLS off and leaves the AUTH flags as set. Any other port keeps
// the caller's flags.
void ClsFtp2::applyPortTlsRule() {
    Ftp2& f = *m_ftp;
    if (f.m_port == 990) {
        f.m_ssl = true;
        f.m_authTls = false;
        f.m_authSsl = false;
    } else if (f.m_port == 21) {
        f.m_ssl = false;
    }
}

bool ClsFtp2::connectOnce(ProgressMonitor* pm) {
    LogBase& lg = log();
    Ftp2& f = *m_ftp;
    LogContextExitor ctx(lg, "Connect");
    if (m_portRule) applyPortTlsRule();
    // Cleared for each attempt, so that a reason from an earlier try cannot steer
    // socketErrorBeforeGreeting or DetermineProxyMethod.
    m_connectFailReason = 0;
    if (f.m_ssl) lg.LogInfo("Using Implicit SSL");
    lg.LogDataLong("ImplicitSsl", f.m_ssl ? 1 : 0);
    lg.LogDataLong("AuthTls", f.m_authTls ? 1 : 0);
    lg.LogDataLong("AuthSsl", f.m_authSsl ? 1 : 0);
    f.m_clientIpAddress.setSb(m_clientIpAddress);

    bool ok;
    if (m_proxyMethod != 0) {
        ok = f.connectViaProxy(this, m_proxyHostname.getUtf8(), m_proxyPort, lg, pm);
        if (!ok) lg.LogError("Failed to connect to FTP proxy.");
    } else {
        ok = f.connectDirect(this, lg, pm, false);
        if (!ok) lg.LogError("Failed to connect to FTP server.");
    }
    if (!ok) {
        m_connectFailReason = f.m_connectFailReason;
        return false;
    }

    StringBuffer user(f.username().getUtf8());
    user.toLowerCase();
    user.trimWhitespace();
    // This user name asks for a SITE AUTH command in place of a login. The method returns right
    // after the reply, so the proxy login, SYST and FEAT do not run.
    if (user.equalsIgnoreCase("site-auth")) {
        lg.LogInfo("Sending SITE AUTH ");
        int32_t code = 0;
        StringBuffer reply;
        // code starts at 0, so a call that sets no reply code fails the test; 230 would pass and
        // 530 would not.
        ok = f.sendRawCommand("SITE AUTH", code, reply, lg, pm) && code > 0 && code < 400;
        lg.LogData("Response", reply.getString());
        return ok;
    }
    if (m_proxyMethod != 0) {
        lg.LogDataLong("ProxyMethod", m_proxyMethod);
        lg.LogData("ProxyUsername", m_proxyUsername.getUtf8());
        if (!f.proxyLogin(m_proxyMethod, m_proxyUsername.getUtf8(), m_proxyPassword.getUtf8(), lg,
                          pm)) {
            // 301 marks a failed login. DetermineProxyMethod reads it to move on to the next
            // scheme, and Connect does not retry on it.
            m_connectFailReason = 301;
            return false;
        }
    } else if (user.getSize() != 0) {
        lg.LogInfo("Logging in...");
        if (!f.loginWithOtp(lg, pm)) {
            m_connectFailReason = 301;
            f.quit(lg, pm);
            return false;
        }
    } else {
        lg.LogInfo("Skipping authentication, no username");
    }
    lg.LogInfo("Login successful.");

    if (f.m_autoSyst) {
        StringBuffer reply;
        if (f.syst(reply, lg, pm)) {
            lg.LogData("Syst", reply.getString());
            // SYST has to come before FEAT because this reply turns the FEAT query off. Neither
            // query can fail the connect: an error is only logged.
            if (reply.contains("MVS z/OS")) f.m_autoFeat = false;
        } else {
            lg.LogError("SYST command failed");
        }
    }
    if (f.m_autoFeat) {
        StringBuffer reply;
        if (f.feat(m_proxyMethod != 0, reply, lg, pm))
            lg.LogData("Features", reply.getString());
        else
            lg.LogError("FEAT command failed");
    }
    lg.LogInfo("Connect successful");
    return true;
}

// A failed TCP connection (no greeting came): the case worth one more
// attempt. A refusal is final (nothing listens there); timeouts, name-lookup
// failures, bad greetings, TLS and login failures are not repeated either.
bool ClsFtp2::socketErrorBeforeGreeting() const {
    return !m_ftp->m_connectVerified && !m_ftp->m_connectRefused &&
           (m_connectFailReason == 5 || m_connectFailReason == 7);
}

bool ClsFtp2::Connect(ProgressEvent* event) {
    enterContext("Connect");
    FtpOpMonitor pmp(event, 0);
    bool ok = connectOnce(pmp.get());
    if (!ok && socketErrorBeforeGreeting()) {
        log().LogInfo("Retrying connect after a socket error...");
        Ftp2::sleepMs(500);
        // The second attempt runs the whole of connectOnce again, and its result stands: there is
        // no third.
        ok = connectOnce(pmp.get());
    }
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::Disconnect(ProgressEvent* event) {
    enterContext("Disconnect");
    FtpOpMonitor pmp(event, 0);
    m_ftp->quit(log(), pmp.get());
    leaveContext();
    return true;
}

bool ClsFtp2::Noop(ProgressEvent* event) {
    enterContext("Noop");
    FtpOpMonitor pmp(event, 0);
    bool ok = m_ftp->noop(log(), pmp.get());
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::ConvertToTls(ProgressEvent* event) {
    enterContext("ConvertToTls");
    FtpOpMonitor pmp(event, 0);
    bool ok = m_ftp->authTls(log(), pmp.get(), false);
    if (ok)
        log().LogInfo("Convert to TLS successful.");
    else
        log().LogError("Convert to TLS failed.");
    leaveContext();
    return ok;
}

bool ClsFtp2::ClearControlChannel(ProgressEvent* event) {
    enterContext("ClearControlChannel");
    FtpOpMonitor pmp(event, 0);
    bool ok = m_ftp->clearCommandChannel(log(), pmp.get());
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::IsConnected() {
    enterContext("IsConnected");
    bool ok = m_ftp->checkConnected(false, nullptr, log(), m_verboseListing);
    if (ok)
        log().LogInfo("Connected");
    else
        log().LogInfo("Not connected.");
    leaveContext();
    return ok;
}

// Runs the given member function between enterContext and leaveContext, so a query passed in must
// not open a context itself. It fills reply and returns success, and the three queries below all
// have this signature.
bool ClsFtp2::replyQuery(const char* context, XString& out, ProgressEvent* event,
                         bool (ClsFtp2::*query)(StringBuffer&, ProgressMonitor*)) {
    enterContext(context);
    FtpOpMonitor pmp(event, 0);
    StringBuffer reply;
    bool ok = (this->*query)(reply, pmp.get());
    // The reply text, also what was read of a failed one.
    out.setFromAnsi(reply.getString());
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

bool ClsFtp2::systQuery(StringBuffer& reply, ProgressMonitor* pm) {
    return m_ftp->syst(reply, log(), pm);
}

bool ClsFtp2::featQuery(StringBuffer& reply, ProgressMonitor* pm) {
    return m_ftp->feat(m_proxyMethod != 0, reply, log(), pm);
}

bool ClsFtp2::statQuery(StringBuffer& reply, ProgressMonitor* pm) {
    return m_ftp->stat(reply, log(), pm);
}

bool ClsFtp2::Syst(XString& out, ProgressEvent* event) {
    return replyQuery("Syst", out, event, &ClsFtp2::systQuery);
}

bool ClsFtp2::Feat(XString& out, ProgressEvent* event) {
    return replyQuery("Feat", out, event, &ClsFtp2::featQuery);
}

bool ClsFtp2::Stat(XString& out, ProgressEvent* event) {
    return replyQuery("Stat", out, event, &ClsFtp2::statQuery);
}

} // namespace tessaro
