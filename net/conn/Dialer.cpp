/*
 * Turns a Route into a connected socket, hop by hop: TCP to the first hop, then the SOCKS tunnel
 * if one is set, an HTTP proxy's tunnel on top of that, and TLS last. dial runs dialTcp and then
 * startTls, and both can also be called on their own. The steps share one DialResult, which
 * dialTcp resets at its start and startTls only adds to.
 */
#include "net/conn/Dialer.h"

#include "core/log/LogBase.h"
#include "net/conn/TlsChannel.h"
#include "net/proxy/ProxyConnect.h"
#include "net/socket/TessaroSocket.h"

namespace tessaro {

namespace {

// The TCP connect of the first hop. TCP_NODELAY comes at once: the proxies'
// handshakes on the way wait for answers too.
bool tcpConnect(const Route& route, TessaroSocket& socket, const char* host, int32_t port,
                const IoContext& io, DialResult& result) {
    // Bind address, bind port and time-out belong to the socket, so they have to be set before
    // connect uses them.
    socket.setClientBindIp(route.bindIp.getString());
    socket.setBindPort(route.bindPort);
    socket.setConnectTimeoutMs(io.connectTimeoutMs);
    bool dnsFailed = false;
    const bool ok = socket.connect(host, port, io, dnsFailed);
    result.dnsFailed = dnsFailed;
    result.failReason = socket.connectFailReason();
    if (ok) useTcpNoDelay(socket, route.tcpNoDelay, io.log);
    return ok;
}

// The first hop, and through a SOCKS proxy the tunnel on to host:port.
bool reach(const Route& route, TessaroSocket& socket, const char* host, int32_t port,
           const IoContext& io, DialResult& result) {
    if (!route.viaSocks()) return tcpConnect(route, socket, host, port, io, result);
    LogBase& log = io.log;
    const bool v4 = route.socks.version == 4;
    SocksRequest request;
    // The request for host:port is prepared before the proxy is dialled, so one that cannot be
    // built ends here without a connection to the proxy.
    if (!socksPrepare(route.socks, host, port, socket, io, request)) return false;
    if (!tcpConnect(route, socket, route.socks.host.getString(), route.socks.port, io, result)) {
        log.LogError(v4 ? "Failed to connect to SOCKS4 server."
                        : "Failed to connect to SOCKS5 server.");
        log.LogData("socksHostname", route.socks.host.getString());
        log.LogDataLong("socksPort", route.socks.port);
        return false;
    }
    // The proxy's answers come within the connect time-out, counted from
    // the request.
    const IoContext answers = io.withIdle(io.connectTimeoutMs).withConnectBudget();
    if (socksHandshake(socket, route.socks, request, answers)) return true;
    // The TCP connect to the proxy worked, so the reason tcpConnect stored does not describe this
    // failure and is replaced.
    result.failReason = kConnectProxyRefused;
    return false;
}

} // namespace

void useTcpNoDelay(TessaroSocket& socket, bool on, LogBase& log) {
    if (!on) return;
    log.LogInfo("Setting TCP_NODELAY");
    socket.setTcpNoDelay(true);
}

bool dialTcp(const Route& route, TessaroSocket& socket, const IoContext& io, DialResult& result) {
    result = DialResult();
    bool ok;
    if (route.viaHttpProxy()) {
        // Opening the proxy goes through reach, so both proxies can be chained. With SOCKS on port
        // 1080, an HTTP proxy on 8080 and a server on 443, TCP goes to 1080, SOCKS is asked for
        // the HTTP proxy's 8080, and the tunnel request then names 443.
        const auto openProxy = [&] {
            return reach(route, socket, route.httpProxy.host.getString(), route.httpProxy.port, io,
                         result);
        };
        ok = httpProxyHandshake(socket, route.host.getString(), route.port, route.httpProxy,
                                openProxy, io);
        // A reason stored by a lower step, such as a failed connect, is kept; with none stored,
        // the failure is counted as the proxy's.
        if (!ok && result.failReason == kConnectOk) result.failReason = kConnectProxyRefused;
    } else {
        ok = reach(route, socket, route.host.getString(), route.port, io, result);
    }
    return ok;
}

bool startTls(const Route& route, TessaroSocket& socket, TlsChannel* tls, const IoContext& io,
              DialResult& result) {
    if (tls == nullptr) {
        io.log.LogError("TLS is not available in this build.");
        result.tlsFailed = true;
        return false;
    }
    tls->setHostName(route.tls.serverName.getSize() != 0 ? route.tls.serverName : route.host);
    StringBuffer peer;
    // The session's peer is independent of the certificate name above: setting serverName alone
    // does not change which server a session belongs to.
    route.tlsPeer(peer);
    tls->setResumption(route.tls.session, peer, route.tls.keepSession);
    if (tls->handshakeOnSocket(socket, io, route.tls.clientCerts)) return true;
    result.failReason = tls->getFailReason();
    result.tlsFailed = true;
    return false;
}

bool dial(const Route& route, TessaroSocket& socket, TlsChannel* tls, const IoContext& io,
          DialResult& result) {
    // TLS starts only when the whole tunnel stands, so the handshake is with the server and not
    // with a proxy. A route without TLS returns before `tls` is looked at, so it may be null
    // there.
    if (!dialTcp(route, socket, io, result)) return false;
    if (!route.tls.on) return true;
    // The handshake within the connect time-out, counted from its start.
    return startTls(route, socket, tls, io.withIdle(io.connectTimeoutMs).withConnectBudget(),
                    result);
}

} // namespace tessaro
