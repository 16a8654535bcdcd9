#pragma once

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsHttpProxyClient;
class ClsSocksClient;
class ExtPtrArray;
class TlsSession;

// A SOCKS proxy in front of the next hop. The login goes out in the system
// ANSI code page, as the SOCKS settings give it.
struct SocksHop {
    SocksHop() = default;
    ~SocksHop() { password.blankAndClear(); }
    SocksHop(const SocksHop&) = delete;
    SocksHop& operator=(const SocksHop&) = delete;

    // 4 or 5; anything else: no SOCKS proxy.
    int32_t version = 0;
    StringBuffer host;
    int32_t port = 0;
    StringBuffer user;
    StringBuffer password;
};

// An HTTP proxy asked for a tunnel with CONNECT. authMethod names the login
// sent with the first request ("Basic"; "NTLM" and "Negotiate" choose that
// scheme when the proxy asks); any other scheme the proxy asks for is
// answered from the same login.
struct HttpProxyHop {
    HttpProxyHop() = default;
    ~HttpProxyHop() { password.secureClear(); }
    HttpProxyHop(const HttpProxyHop&) = delete;
    HttpProxyHop& operator=(const HttpProxyHop&) = delete;

    StringBuffer host;
    int32_t port = 0;
    XString authMethod;
    XString user;
    XString password;
    XString domain;
};

// What the TLS channel is given for a connection of the route: its
// client certificates (borrowed, may be null) and the name the server's
// certificate must carry (empty: the route's host). The channel's own
// settings (protocol choice, whether to verify) apply as they stand.
//
// Resumption: a session of an earlier handshake to offer, and the server
// this connection reaches as far as that session goes ("host:port"; empty:
// the route's host and port) — the channel offers a session only to the
// server it was made with. keepSession: a full handshake keeps its session.
struct TlsSettings {
    bool on = false;
    const ExtPtrArray* clientCerts = nullptr;
    StringBuffer serverName;
    std::shared_ptr<const TlsSession> session;
    StringBuffer sessionPeer;
    bool keepSession = false;
};

// How a connection reaches its server: the server, the local address to
// bind, the proxies on the way (SOCKS first, then an HTTP proxy's tunnel
// through it) and whether TLS runs over the result.
struct Route {
    Route() = default;
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    bool viaSocks() const { return socks.version == 4 || socks.version == 5; }
    bool viaHttpProxy() const { return httpProxy.host.getSize() != 0 && httpProxy.port != 0; }
    // The proxy settings of a connecting class; SOCKS wins when both name one.
    void useProxySettings(const ClsSocksClient* socksSettings,
                          const ClsHttpProxyClient* proxySettings);
    void useSocks(const ClsSocksClient& settings, int32_t version);
    void useHttpProxy(const ClsHttpProxyClient& settings);
    // The server as TLS sessions know it: tls.sessionPeer, else "host:port".
    void tlsPeer(StringBuffer& out) const;

    StringBuffer host;
    int32_t port = 0;
    StringBuffer bindIp;
    int32_t bindPort = 0;
    SocksHop socks;
    HttpProxyHop httpProxy;
    TlsSettings tls;
    // TCP_NODELAY on the connection from its TCP connect on (see
    // useTcpNoDelay); a caller turns it off here.
    bool tcpNoDelay = true;
};

} // namespace tessaro
