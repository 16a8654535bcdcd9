/*
 * Holds the copying and logging of the settings that steer an HTTP request, and the choice of
 * proxy for a URL. A configured ProxyDomain wins; otherwise, with UseIeProxy set, getProxy asks
 * getIeProxy, which reads the current user's Internet Settings from the registry, and cuts the
 * answer into host and port. Client certificates sit in a list that is created on first use and
 * owns its items, so copying the settings clones them instead of sharing pointers.
 */
#include "http/HttpControl.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/RegistryKeys.h"
#include "pki/Certificate.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

constexpr const char* kInternetSettings =
    "/Software/Microsoft/Windows/CurrentVersion/Internet Settings";

// Appends clones to the target, which must already own its items, since each released pointer has
// no other owner. Items that are not a Certificate, or whose clone fails, are passed over, so the
// target can end up shorter than the source.
void copyCerts(const ExtPtrArray& from, ExtPtrArray& to) {
    for (int32_t i = 0; i < from.getSize(); ++i) {
        auto* cert = dynamic_cast<Certificate*>(from.elementAt(i));
        if (cert == nullptr) continue;
        std::unique_ptr<Certificate> copy = cert->clone();
        if (copy) to.appendPtr(copy.release());
    }
}

// "host:port" into its parts; 80 when no number follows the colon.
void splitHostPort(const StringBuffer& text, StringBuffer& host, int32_t& port) {
    const char* s = text.getString();
    const char* colon = std::strchr(s, ':');
    if (colon == nullptr) {
        host.setString(s);
        port = 80;
        return;
    }
    host.clear();
    // For "proxy1:3128" the colon is at offset 6, so the host gets the 6 characters before it and
    // the port is parsed from "3128".
    host.appendN(s, static_cast<int32_t>(colon - s));
    char* end = nullptr;
    long n = std::strtol(colon + 1, &end, 10);
    // strtol leaves end at its starting point when it finds no digits, so "proxy1:" gives 80,
    // while an explicit "proxy1:0" stays 0.
    port = (end == colon + 1) ? 80 : static_cast<int32_t>(n);
}

} // namespace

HttpControl::HttpControl() {
    UserAgent.append("Tessaro/1.0.0 (+");
    UserAgent.append(kInfoUrl);
    UserAgent.append(")");
}

HttpControl::~HttpControl() = default;

// Takes ownership of the pointer: the list deletes it, so the caller must neither free it nor add
// it twice. Objects other than a Certificate are accepted here but do not survive copySettings.
void HttpControl::addClientCert(TessaroObject* cert) {
    if (cert == nullptr) return;
    if (!m_clientCerts) {
        m_clientCerts = std::make_unique<ExtPtrArray>();
        m_clientCerts->setOwnsItems(true);
    }
    m_clientCerts->appendPtr(cert);
}

// Copies field by field, so a new setting carries over only if it gets a line here. The atomic
// ones are loaded one at a time; with another thread writing, the copy is not a single snapshot.
void HttpControl::copySettings(const HttpControl& o) {
    // Without this check a self-copy would destroy the certificate list below before reading from
    // it.
    if (&o == this) return;
    UseIeProxy = o.UseIeProxy;
    ProxyPort = o.ProxyPort.load();
    ProxyDomain.setSb(o.ProxyDomain);
    cacheControl.copyFrom(o.cacheControl);
    cache.copySettings(const_cast<ClsCache2&>(o.cache));
    entryStore.copyRoots(o.entryStore);
    useEntryStore = o.useEntryStore;
    // The old list goes first, so the result holds the source's certificates alone, or no list
    // when the source has none.
    m_clientCerts.reset();
    if (o.m_clientCerts) {
        m_clientCerts = std::make_unique<ExtPtrArray>();
        m_clientCerts->setOwnsItems(true);
        copyCerts(*o.m_clientCerts, *m_clientCerts);
    }
    UnavailableRetryCount = o.UnavailableRetryCount;
    UnavailableRetryWaitMs = o.UnavailableRetryWaitMs;
    AddHostHeader = o.AddHostHeader;
    UserAgent.setSb(o.UserAgent);
    Referer.setSb(o.Referer);
    Accept.setSb(o.Accept);
    ConnectionHeader.setSb(o.ConnectionHeader);
    AcceptCharset.setSb(o.AcceptCharset);
    AcceptLanguage.setSb(o.AcceptLanguage);
    pendingAuthorization.setSb(o.pendingAuthorization);
    ResumePoint = o.ResumePoint;
    MimicIE = o.MimicIE;
    MimicFirefox = o.MimicFirefox;
    AllowGzip = o.AllowGzip;
    Login.copyFromX(o.Login);
    Password.copyFromX(o.Password);
    ProxyLogin.copyFromX(o.ProxyLogin);
    ProxyPassword.copyFromX(o.ProxyPassword);
    NTLMAuth = o.NTLMAuth.load();
    CookieDir.setSb(o.CookieDir);
    SendCookies = o.SendCookies;
    SaveCookies = o.SaveCookies;
    MaxUrlLen = o.MaxUrlLen.load();
    MaxResponseSize = o.MaxResponseSize.load();
    ConnectTimeoutSec = o.ConnectTimeoutSec;
    ReadTimeoutSec = o.ReadTimeoutSec;
    HeartbeatMs = o.HeartbeatMs.load();
    FollowRedirects = o.FollowRedirects;
    credentialsAway = o.credentialsAway;
}

// Passwords are logged as lengths only, though login names appear in full; keep to that when
// adding a secret setting.
void HttpControl::logHttpOptions(LogBase& log) {
    LogContextExitor ctx(log, "HttpOptions");
    log.LogData("Accept", Accept.getString());
    log.LogData("AcceptCharset", AcceptCharset.getString());
    log.LogData("AcceptLanguage", AcceptLanguage.getString());
    log.LogDataLong("AddHostHeader", AddHostHeader);
    log.LogDataLong("AllowCookieResponseCaching", AllowCookieResponseCaching);
    log.LogDataLong("AllowGzip", AllowGzip);
    log.LogData("ConnectionHeader", ConnectionHeader.getString());
    log.LogDataLong("ConnectTimeoutSec", ConnectTimeoutSec);
    log.LogData("CookieDir", CookieDir.getString());
    log.LogDataLong("DigestAuth", DigestAuth);
    log.LogDataLong("FollowRedirects", FollowRedirects);
    log.LogDataLong("HeartbeatMs", HeartbeatMs);
    log.LogData("HttpMethod", HttpMethod.getString());
    log.LogData("Login", Login.getUtf8());
    log.LogData("LoginDomain", LoginDomain.getUtf8());
    log.LogDataInt64("MaxResponseSize", static_cast<int64_t>(MaxResponseSize.load()));
    log.LogDataLong("MaxUrlLen", MaxUrlLen);
    log.LogDataLong("MimicFirefox", MimicFirefox);
    log.LogDataLong("MimicIE", MimicIE);
    log.LogDataLong("NegotiateAuth", NegotiateAuth);
    log.LogDataLong("NTLMAuth", NTLMAuth.load());
    log.LogDataLong("PasswordLen", Password.getSizeUtf8());
    log.LogData("ProxyDomain", ProxyDomain.getString());
    log.LogData("ProxyLogin", ProxyLogin.getUtf8());
    log.LogDataLong("ProxyPartialUrl", ProxyPartialUrl);
    log.LogDataLong("ProxyPasswordLen", ProxyPassword.getSizeUtf8());
    log.LogDataLong("ProxyPort", ProxyPort);
    log.LogDataLong("ReadTimeoutSec", ReadTimeoutSec);
    log.LogData("Referer", Referer.getString());
    log.LogData("RequiredContentType", RequiredContentType.getString());
    log.LogDataInt64("ResumePoint", static_cast<int64_t>(ResumePoint));
    log.LogDataLong("SaveCookies", SaveCookies);
    log.LogDataLong("SendBufferSize", SendBufferSize);
    log.LogDataLong("SendCookies", SendCookies);
    log.LogData("SslProtocol", SslProtocol.getString());
    log.LogDataLong("UnavailableRetryCount", UnavailableRetryCount);
    log.LogDataLong("UnavailableRetryWaitMs", UnavailableRetryWaitMs);
    log.LogData("UserAgent", UserAgent.getString());
}

// Answers through host and port. When neither source yields a proxy, host ends up empty while port
// still takes the value of ProxyPort.
void HttpControl::getProxy(const char* url, StringBuffer& host, int32_t& port, LogBase& log,
                           int32_t logFlag) {
    if (ProxyDomain.getSize() > 0) {
        host.setSb(ProxyDomain);
        port = ProxyPort;
        return;
    }
    const char* scheme = (url != nullptr && strncasecmp(url, "https", 5) == 0) ? "https" : "http";
    if (UseIeProxy) {
        StringBuffer proxy;
        bool enabled = false;
        // The result can be ignored because a failed read leaves enabled false and proxy empty,
        // which leads to the fallback at the end.
        getIeProxy(scheme, proxy, enabled, log);
        // A logFlag of 100 keeps these two values out of the log; errors logged by getIeProxy
        // still appear.
        if (proxy.getSize() > 0 && logFlag != 100) {
            log.LogData("IE_Proxy", proxy.getString());
            log.LogDataLong("IE_ProxyEnabled", enabled ? 1 : 0);
        }
        // The registry can still name a server while the proxy is switched off, so both conditions
        // must hold.
        if (enabled && proxy.getSize() > 0) {
            splitHostPort(proxy, host, port);
            return;
        }
    }
    host.setSb(ProxyDomain);
    port = ProxyPort;
}

// True means that both registry values were read, not that a proxy applies: callers must also
// check enabled and whether proxy is empty.
bool getIeProxy(const char* scheme, StringBuffer& proxy, bool& enabled, LogBase& log) {
    proxy.clear();
    enabled = false;
    StringBuffer server;
    if (!readCurrentUserRegistryValue(kInternetSettings, "ProxyServer", server, &log)) {
        log.LogError("Failed to read registry: CURRENT_USER/Software/Microsoft/Windows/"
                     "CurrentVersion/Internet Settings/ProxyServer");
        return false;
    }
    StringBuffer enable;
    if (!readCurrentUserRegistryValue(kInternetSettings, "ProxyEnable", enable, &log)) {
        log.LogError("Failed to read registry: CURRENT_USER/Software/Microsoft/Windows/"
                     "CurrentVersion/Internet Settings/ProxyEnable");
        return false;
    }
    enabled = enable.equals("1");
    // With no '=' the value is one server for all schemes; otherwise it is a list of scheme=server
    // entries separated by semicolons.
    if (!server.containsChar('=')) {
        proxy.setSb(server);
        return true;
    }
    StringBuffer name(scheme != nullptr ? scheme : "");
    name.trimWhitespace();
    // The '=' keeps "http" from matching an "https=" entry. In "http=a:80;https=b:443", "http="
    // yields "a:80" up to the semicolon, and "https=" yields "b:443" up to the end of the string.
    name.appendChar('=');
    const char* at = std::strstr(server.getString(), name.getString());
    if (at != nullptr) {
        const char* start = at + name.getSize();
        const char* end = std::strchr(start, ';');
        proxy.appendN(start, end ? static_cast<int32_t>(end - start)
                                 : static_cast<int32_t>(std::strlen(start)));
    }
    return true;
}

// A null log is allowed; messages then go to a LogNull.
bool readCurrentUserRegistryValue(const char* keyPath, const char* valueName, StringBuffer& out,
                                  LogBase* log) {
    if (keyPath == nullptr || valueName == nullptr) return false;
    LogNull discard;
    LogBase& l = log != nullptr ? *log : discard;
    platform::RegKey key = openHkcuKey(keyPath, false, nullptr);
    if (key == 0) {
        l.LogError("Failed to open CURRENT USER key");
        l.LogData("path", keyPath);
        return false;
    }
    // The query gets the discarding log, so a failure is reported just once, by the lines below.
    bool ok = queryRegistryValue(key, valueName, out, discard);
    if (!ok) {
        l.LogError("Failed to get key value");
        l.LogData("valueName", valueName);
    }
    // Reached whether or not the query succeeded; a return added between opening and this point
    // would leak the key.
    closeRegKey(key);
    return ok;
}

} // namespace tessaro
