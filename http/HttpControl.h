#pragma once

#include "core/containers/ExtPtrArray.h"
#include "core/containers/HashMap.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/cache/CacheControl.h"
#include "http/cache/ClsCache2.h"
#include "http/cache/HttpCache.h"
#include "mime/MimeHeader.h"
#include "net/proxy/ClsSocksClient.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;

// Every setting of one HTTP client object, and the few working fields a
// request writes while it runs. The SOCKS settings come from the base.
//
// Not synchronised: the facade locks around it. The numeric settings a
// script reaches without that lock (ProxyPort, NTLMAuth, HeartbeatMs,
// MaxUrlLen, MaxResponseSize) are atomics, so a request running on another
// thread reads them whole.
class HttpControl : public ClsSocksClient {
public:
    static constexpr uint32_t kCookieBuckets = 400;
    // Appended to the product token of the default User-Agent.
    static constexpr const char* kInfoUrl = "https://tessaro.dev/http-client";

    HttpControl();
    ~HttpControl() override;

    // Makes this object a copy of another for a private request; some
    // settings keep this object's own values (see the .cpp).
    void copySettings(const HttpControl& other);
    // The settings under their names, passwords by length only.
    void logHttpOptions(LogBase& log);

    // A login with its password, as the Basic and Digest answers need.
    bool hasLoginAndPassword() const {
        return Login.getSizeUtf8() > 0 && Password.getSizeUtf8() > 0;
    }

    void getProxyDomain(StringBuffer& out) const { out.setSb(ProxyDomain); }
    void setProxyDomain(const char* host) { ProxyDomain.setString(host ? host : ""); }
    void setProxyPort(int32_t port) { ProxyPort = port; }

    // The HTTP proxy for a URL: the explicit one, else (with UseIeProxy) the
    // current user's Internet Settings one; an empty host means none. A
    // logFlag of 100 keeps the proxy facts out of the log.
    void getProxy(const char* url, StringBuffer& host, int32_t& port, LogBase& log,
                  int32_t logFlag);

    // Certificates offered to TLS servers; null when there are none.
    ExtPtrArray* clientCerts() const { return m_clientCerts.get(); }
    // Takes the certificate (a Certificate).
    void addClientCert(TessaroObject* cert);

    CacheControl cacheControl;
    ClsCache2 cache;
    // The bucketed store, used instead of the file store when
    // useEntryStore is set and it has a root.
    HttpCache entryStore;
    bool useEntryStore = false;
    bool UseIeProxy = false;
    std::atomic<int32_t> ProxyPort{80};
    StringBuffer ProxyDomain;
    StringBuffer ProxyAuthMethod;
    HashMap cookieMap{kCookieBuckets};
    StringBuffer bindAddress;
    bool AllowCookieResponseCaching = false;
    int32_t UnavailableRetryCount = 0;
    int32_t UnavailableRetryWaitMs = 2000;
    bool AddHostHeader = true;
    StringBuffer UserAgent;
    StringBuffer Referer;
    StringBuffer Accept{"*/*"};
    StringBuffer ConnectionHeader{"Keep-Alive"};
    StringBuffer AcceptCharset{"ISO-8859-1,utf-8;q=0.7,*;q=0.7"};
    StringBuffer AcceptLanguage{"en-us,en;q=0.5"};
    StringBuffer pendingAuthorization;
    uint64_t ResumePoint = 0;
    StringBuffer lastRequestPath;
    StringBuffer digestAuthorization;
    // The origin (TessaroUrl::getOrigin) digestAuthorization was made for;
    // it is sent to no other.
    StringBuffer digestOrigin;
    MimeHeader extraHeader;
    bool MimicIE = false;
    bool MimicFirefox = false;
    bool AllowGzip = true;
    bool ProxyPartialUrl = false;
    StringBuffer HttpMethod;
    XString Login;
    XString LoginDomain;
    XString Password;
    XString ProxyLogin;
    XString ProxyPassword;
    std::atomic<bool> NTLMAuth{false};
    bool NegotiateAuth = false;
    bool DigestAuth = false;
    StringBuffer SslProtocol{"default"};
    StringBuffer CookieDir;
    bool SendCookies = true;
    bool SaveCookies = true;
    std::atomic<int32_t> MaxUrlLen{2000};
    std::atomic<uint64_t> MaxResponseSize{0};
    int32_t ConnectTimeoutSec = 10;
    int32_t ReadTimeoutSec = 20;
    std::atomic<int32_t> HeartbeatMs{0};
    int32_t SendBufferSize = 65535;
    bool FollowRedirects = true;
    StringBuffer RequiredContentType;
    // HTTPS servers must show a certificate that chains to a trusted root,
    // is within its validity and names the host. Library callers may turn
    // this off (a test server, say); no script member reaches it.
    bool verifyServerCerts = true;
    // Set while a redirect leads to another server: no login of any kind
    // (a ticket from the credential cache included) is offered there.
    bool credentialsAway = false;

private:
    std::unique_ptr<ExtPtrArray> m_clientCerts;
};

// The Internet Settings proxy of the current user for a scheme name: the
// ProxyServer text (the scheme's own entry of a "scheme=host:port;..." list)
// and whether ProxyEnable is "1". True when both values were read.
bool getIeProxy(const char* scheme, StringBuffer& proxy, bool& enabled, LogBase& log);

// One value under HKEY_CURRENT_USER at a "/"-separated key path, as text. A
// null log discards what would be logged.
[[nodiscard]] bool readCurrentUserRegistryValue(const char* keyPath, const char* valueName,
                                                StringBuffer& out, LogBase* log);

} // namespace tessaro
