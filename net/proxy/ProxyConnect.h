#pragma once

// Proxy tunnels. SOCKS 5 follows RFC 1928 with RFC 1929 (user name and
// password); SOCKS 4 and 4a have no RFC and follow their original protocol
// notes; HTTP tunnels use CONNECT as RFC 9110 section 9.3.6 defines it.

#include "net/socket/IoContext.h"

#include <cstdint>

namespace tessaro {

class ClsHttpProxyClient;
class ClsSocksClient;
class LogBase;
class ProgressMonitor;
class TessaroSocket;

// Tunnel set-up through a proxy on a TessaroSocket. Each connects the socket
// to the proxy named by the settings and asks it for a connection onward to
// host:port; on success the socket carries the client's own protocol.
// failReasonOut receives the socket's connect-fail code of the connect to
// the proxy; clientBindIp may be null. The context's heartbeat and connect
// time-out apply to every step.
[[nodiscard]] bool socks4Connect(TessaroSocket& socket, const char* host, int32_t port,
                                 const char* clientBindIp, const IoContext& io, bool& dnsFailedOut,
                                 int32_t& failReasonOut, ClsSocksClient& settings);
[[nodiscard]] bool socks5Connect(TessaroSocket& socket, const char* host, int32_t port,
                                 const char* clientBindIp, const IoContext& io, bool& dnsFailedOut,
                                 int32_t& failReasonOut, ClsSocksClient& settings);
[[nodiscard]] bool HttpProxyConnect(TessaroSocket& socket, const char* host, int32_t port,
                                    const char* clientBindIp, const IoContext& io,
                                    bool& dnsFailedOut, int32_t& failReasonOut,
                                    ClsHttpProxyClient& settings);

// The tunnel an HTTP client asks a proxy for.
struct HttpTunnel {
    const char* proxyHost = nullptr;
    int32_t proxyPort = 0;
    const char* host = nullptr;
    int32_t port = 0;
    // Sent as Basic credentials when basic is set and login is not empty;
    // also the NTLM login when the proxy demands NTLM.
    const char* login = nullptr;
    const char* password = nullptr;
    bool basic = true;
    uint32_t heartbeatMs = 0;
    uint32_t connectTimeoutMs = 0;
};

// Over a socket already connected to the proxy: CONNECT to the tunnel's
// host and port. True when the proxy answered 200 (or the NTLM handshake a
// 407 asked for succeeded); the socket then carries the tunnel.
[[nodiscard]] bool httpTunnelConnect(TessaroSocket& socket, const HttpTunnel& tunnel, LogBase& log,
                                     ProgressMonitor* monitor);

} // namespace tessaro
