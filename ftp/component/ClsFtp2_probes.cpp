// The settings probes: which FTP-proxy login scheme works, and which port,
// data-connection mode and security combinations reach a listing.

#include "core/log/LogBase.h"
#include "ftp/ClsFtp2.h"

#include <cstdio>

namespace tessaro {

namespace {

// Finds working settings by trying them against the real server. DetermineProxyMethod walks a list
// of login schemes until one works, while DetermineSettings walks the probe table, connects with
// each row's settings, asks for a listing and writes the outcome to an XML report. Both go through
// the public Connect, so they clear m_logOnEntry after opening their own context and set it again
// before closing it. The table's order matters, since some rows run only when earlier ones failed.
enum class Security { None, Implicit, AuthTls, AuthSsl };

// When a probe runs.
enum class RunsWhen {
    Always,
    // Refers to the very first row of kProbes, found by its address in DetermineSettings.
    FirstFailed,
    Implicit990PassiveFailed,
    Implicit990ActiveFailed,
    NoneListed
};

// One row of the table: the settings to connect with, the condition for running it and the report
// element its result goes into.
struct Probe {
    const char* context;
    int32_t port;
    bool passive;
    Security security;
    // The control channel is switched back to clear text after the login, and the probe fails if
    // that does not work.
    bool ccc;
    bool useHostAddr;
    bool noEpsv;
    RunsWhen when;
    // Disconnect also after a failed connect.
    bool disconnectAfterFailure;
    // Only the opening element with its attributes; DetermineSettings appends the result word and
    // the closing element.
    const char* tag;
};

// Rows with a condition must come after the rows they depend on, because the outcomes start as
// false and a row placed too early would run regardless. The NoneListed row has to stay last, as
// it looks at all earlier results. If all ten Always rows list, the other four are skipped; if
// nothing lists, all fourteen run.
const Probe kProbes[] = {
    {"NonSecure_Passive", 21, true, Security::None, false, false, false, RunsWhen::Always, false,
     "<result port=\"21\" mode=\"passive\" connectType=\"nonsecure\">"},
    {"NonSecure_Passive_UseHostAddr", 21, true, Security::None, false, true, false,
     RunsWhen::FirstFailed, false,
     "<result port=\"21\" mode=\"passive\" connectType=\"nonsecure\" useHostAddr=\"true\">"},
    {"NonSecure_Active", 21, false, Security::None, false, false, false, RunsWhen::Always, false,
     "<result port=\"21\" mode=\"active\" connectType=\"nonsecure\">"},
    {"AuthTls_Passive", 21, true, Security::AuthTls, false, false, false, RunsWhen::Always, false,
     "<result port=\"21\" mode=\"passive\" connectType=\"auth tls\" ccc=\"false\">"},
    {"AuthTls_Active", 21, false, Security::AuthTls, false, false, false, RunsWhen::Always, false,
     "<result port=\"21\" mode=\"active\" connectType=\"auth tls\" ccc=\"false\">"},
    {"ImplicitSSL_Passive_Port990", 990, true, Security::Implicit, false, false, false,
     RunsWhen::Always, true, "<result port=\"990\" mode=\"passive\" connectType=\"implicit ssl\">"},
    {"ImplicitSSL_Active_Port990", 990, false, Security::Implicit, false, false, false,
     RunsWhen::Always, true, "<result port=\"990\" mode=\"active\" connectType=\"implicit ssl\">"},
    {"AuthSsl_Passive", 21, true, Security::AuthSsl, false, false, false, RunsWhen::Always, false,
     "<result port=\"21\" mode=\"passive\" connectType=\"auth ssl\">"},
    {"AuthSsl_Active", 21, false, Security::AuthSsl, false, false, false, RunsWhen::Always, false,
     "<result port=\"21\" mode=\"active\" connectType=\"auth ssl\">"},
    {"AuthTls_Active_CCC", 21, false, Security::AuthTls, true, false, false, RunsWhen::Always,
     false, "<result port=\"21\" mode=\"active\" connectType=\"auth tls\" ccc=\"true\">"},
    {"AuthSsl_Active_CCC", 21, false, Security::AuthSsl, true, false, false, RunsWhen::Always,
     false, "<result port=\"21\" mode=\"active\" connectType=\"auth ssl\" ccc=\"true\">"},
    {"ImplicitSSL_Passive_Port21", 21, true, Security::Implicit, false, false, false,
     RunsWhen::Implicit990PassiveFailed, false,
     "<result port=\"21\" mode=\"passive\" connectType=\"implicit ssl\">"},
    {"ImplicitSSL_Active_Port21", 21, false, Security::Implicit, false, false, false,
     RunsWhen::Implicit990ActiveFailed, false,
     "<result port=\"21\" mode=\"active\" connectType=\"implicit ssl\">"},
    {"ImplicitSSL_Passive_Port990_NoEpsv", 990, true, Security::Implicit, false, false, true,
     RunsWhen::NoneListed, true,
     "<result port=\"990\" mode=\"passive\" connectType=\"implicit ssl\" useEpsv=\"0\">"},
};

} // namespace

// The output is cleared at the start and filled only on success, so a failed listing leaves it
// empty.
bool ClsFtp2::GetTextDirListing(const XString& pattern, XString& out, ProgressEvent* event) {
    enterContext("GetTextDirListing");
    out.clear();
    FtpOpMonitor pmp(event, 0);
    StringBuffer text;
    bool ok = m_ftp->getTextDirListing(pattern.getUtf8(), text, this, log(), false, pmp.get());
    if (ok) out.setFromUtf8(text.getString());
    logSuccessFailed(ok);
    leaveContext();
    return ok;
}

// Returns the number of the first scheme that logs in, 0 when none does, or -1 when a connect
// fails for a reason other than the login. When a scheme is found, m_proxyMethod already holds it.
int32_t ClsFtp2::DetermineProxyMethod() {
    enterContext("DetermineProxyMethod");
    LogBase& lg = log();
    m_ftp->quit(lg, nullptr);
    // Cleared only after this method's own enterContext, so the search is one operation and each
    // Connect nests inside it.
    m_logOnEntry = false;
    static const int32_t kOrder[] = {3, 1, 2, 4, 5, 6, 7, 8};
    int32_t found = 0;
    for (int32_t m : kOrder) {
        // Connect reads the scheme from this member, so it has to be set before each try.
        m_proxyMethod = m;
        char context[32];
        std::snprintf(context, sizeof context, "ProxyMethod_%d", m);
        lg.EnterContext(context, true);
        if (!Connect(nullptr)) {
            // A proxy that answered but refused this scheme's login is worth
            // the next scheme; only an unreachable proxy ends the search.
            if (m_connectFailReason == 301) {
                // A failed proxy login leaves the connection to this method, and it must be closed
                // before the next scheme connects.
                m_ftp->quit(lg, nullptr);
                (void)lg.LeaveContext(); // log bookkeeping, nothing to act on
                continue;
            }
            (void)lg.LeaveContext(); // log bookkeeping, nothing to act on
            found = -1;
            break;
        }
        // Scheme 2 logs in without the proxy's credentials, scheme 6 with
        // the proxy user name only.
        const char* user = m == 2 ? "" : m_proxyUsername.getUtf8();
        const char* pass = (m == 2 || m == 6) ? "" : m_proxyPassword.getUtf8();
        bool ok = m_ftp->proxyLogin(m, user, pass, lg, nullptr);
        m_ftp->quit(lg, nullptr);
        (void)lg.LeaveContext(); // log bookkeeping, nothing to act on
        if (ok) {
            found = m;
            break;
        }
    }
    // Each way out of the loop has to pass here. A return in between would leave the flag off, and
    // later calls would no longer begin their own operation.
    m_logOnEntry = true;
    lg.LogDataLong("proxyMethod", found);
    leaveContext();
    return found;
}

// Tries the probe table and reports which combinations work. It returns true even when no probe
// succeeds, so the caller has to read the report. Skipped probes do not appear in it.
bool ClsFtp2::DetermineSettings(XString& report) {
    enterContext("DetermineSettings");
    LogBase& lg = log();
    report.clear();
    Ftp2& f = *m_ftp;
    f.quit(lg, nullptr);
    StringBuffer xml;
    xml.append("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<FtpSettingsReport>\r\n");

    const bool savedPassive = f.m_passive, savedAuthSsl = f.m_authSsl, savedAuthTls = f.m_authTls,
               savedSsl = f.m_ssl, savedHostAddr = f.m_passiveUseHostAddr,
               savedKeepLog = f.m_keepSessionLog;
    const int32_t savedPort = f.m_port, savedReadMs = f.m_readTimeoutMs,
                  savedConnectSecs = f.m_connectTimeoutSecs, savedIdleMs = f.m_idleTimeoutMs;
    // A copy, not a reference: the log is cleared next and again after each probe, and the copy is
    // put back at the end.
    const StringBuffer savedSessionLog = f.getSessionLog();

    f.clearSessionLog();
    // Keeps the session log on during the run, so that each probe's exchange can be copied into
    // the operation log before it is cleared.
    f.m_keepSessionLog = true;
    f.m_readTimeoutMs = 4000;
    f.m_connectTimeoutSecs = 4;
    f.m_idleTimeoutMs = 4000;
    f.m_passiveUseHostAddr = false;
    m_logOnEntry = false;

    bool firstOk = false, passive990Ok = false, active990Ok = false;
    int32_t listed = 0;
    // The row is taken by reference because its address is compared with the first row's further
    // down; a copy would never match.
    for (const Probe& p : kProbes) {
        bool runs = true;
        switch (p.when) {
        case RunsWhen::Always:
            break;
        case RunsWhen::FirstFailed:
            runs = !firstOk;
            break;
        case RunsWhen::Implicit990PassiveFailed:
            runs = !passive990Ok;
            break;
        case RunsWhen::Implicit990ActiveFailed:
            runs = !active990Ok;
            break;
        case RunsWhen::NoneListed:
            runs = listed == 0;
            break;
        }
        if (!runs) continue;

        lg.EnterContext(p.context, true);
        f.m_port = p.port;
        f.m_passive = p.passive;
        // At most one of the three flags is true, and Security::None clears them all, so no row
        // inherits the security of the one before.
        f.m_ssl = p.security == Security::Implicit;
        f.m_authTls = p.security == Security::AuthTls;
        f.m_authSsl = p.security == Security::AuthSsl;
        f.m_passiveUseHostAddr = p.useHostAddr;
        if (p.noEpsv) f.setUseEpsv(false);

        bool ok = false;
        if (Connect(nullptr)) {
            // Rows without ccc pass at once. With ccc a failed ClearControlChannel skips the
            // listing, and the row counts as failed.
            bool clear = !p.ccc || ClearControlChannel(nullptr);
            if (clear) {
                XString scratch, star;
                star.setFromUtf8("*");
                // Success means that a listing arrived. A connect and login alone are not enough,
                // since the data connection is part of what is tested.
                ok = GetTextDirListing(star, scratch, nullptr);
            }
            Disconnect(nullptr);
        } else if (p.disconnectAfterFailure) {
            Disconnect(nullptr);
        }
        f.m_passiveUseHostAddr = false;
        if (ok) ++listed;
        if (&p == &kProbes[0]) firstOk = ok;
        // The row without EPSV also uses port 990 in passive mode, so it is excluded to keep this
        // outcome tied to the plain probe.
        if (p.port == 990 && p.passive && !p.noEpsv) passive990Ok = ok;
        if (p.port == 990 && !p.passive) active990Ok = ok;

        xml.append(p.tag);
        xml.append(ok ? "Success" : "Failed");
        xml.append("</result>\r\n");
        lg.LogData("sessionLog", f.getSessionLog().getString());
        f.clearSessionLog();
        lg.LogData("result", ok ? "Success" : "Failed");
        (void)lg.LeaveContext(); // log bookkeeping, nothing to act on
    }
    xml.append("</FtpSettingsReport>\r\n");
    report.setFromUtf8(xml.getString());

    // The caller's settings come back only after the last probe, as each row overwrites them.
    f.m_passive = savedPassive;
    f.m_port = savedPort;
    f.m_authSsl = savedAuthSsl;
    f.m_authTls = savedAuthTls;
    f.m_ssl = savedSsl;
    f.m_passiveUseHostAddr = savedHostAddr;
    // Whole seconds, as the setting is written.
    f.m_readTimeoutMs = savedReadMs / 1000 * 1000;
    f.m_connectTimeoutSecs = savedConnectSecs;
    f.m_idleTimeoutMs = savedIdleMs;
    f.m_keepSessionLog = savedKeepLog;
    f.setSessionLog(savedSessionLog.getString());
    m_logOnEntry = true;
    leaveContext();
    return true;
}

} // namespace tessaro
