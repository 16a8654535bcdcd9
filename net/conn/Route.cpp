/*
 * Fills a Route's proxy hops from the settings objects of a connecting class and builds the name
 * under which TLS sessions know the server. useProxySettings picks the hop, and useSocks or
 * useHttpProxy copies its values into the route's own fields.
 */
#include "net/conn/Route.h"

#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"

namespace tessaro {

// Sets one hop at most and clears none: a hop filled earlier stays in the route, and a SOCKS
// version other than 4 or 5 falls through to the HTTP proxy.
void Route::useProxySettings(const ClsSocksClient* socksSettings,
                             const ClsHttpProxyClient* proxySettings) {
    const int32_t version = socksSettings != nullptr ? socksSettings->socksVersion() : 0;
    if (version == 4 || version == 5)
        useSocks(*socksSettings, version);
    else if (proxySettings != nullptr && proxySettings->hasHttpProxy())
        useHttpProxy(*proxySettings);
}

void Route::tlsPeer(StringBuffer& out) const {
    if (tls.sessionPeer.getSize() != 0) {
        out.setSb(tls.sessionPeer);
        return;
    }
    out.setSb(host);
    out.appendChar(':');
    out.appendInt(port);
}

void Route::useSocks(const ClsSocksClient& settings, int32_t version) {
    socks.version = version;
    socks.port = settings.socksPort();
    settings.getSocksHostname(socks.host);
    settings.getSocksUsername(socks.user);
    socks.password.blankAndClear();
    settings.getSocksPassword(socks.password);
}

void Route::useHttpProxy(const ClsHttpProxyClient& settings) {
    // A local that hides Route::host; the proxy's name passes through it because httpProxy.host
    // holds plain UTF-8 text.
    XString host;
    settings.getHttpProxyHostname(host);
    httpProxy.host.setString(host.getUtf8());
    httpProxy.port = settings.getHttpProxyPort();
    settings.getHttpProxyAuthMethod(httpProxy.authMethod);
    settings.getHttpProxyUsername(httpProxy.user);
    httpProxy.password.secureClear();
    settings.getHttpProxyPassword(httpProxy.password);
    settings.getHttpProxyDomain(httpProxy.domain);
}

} // namespace tessaro
