#pragma once

// Proxy tunnels. SOCKS 5 follows RFC 1928 with RFC 1929 (user name and
// password); SOCKS 4 and 4a have no RFC and follow their original protocol
// notes; HTTP tunnels use CONNECT as RFC 9110 section 9.3.6 defines it.

#include "core/text/StringBuffer.h"
#include "net/socket/IoContext.h"

#include <cstdint>
#include <functional>

namespace tessaro {

class ClsHttpProxyClient;
class ClsSocksClient;
struct HttpProxyHop;
struct SocksHop;
class TessaroSocket;

// Tunnel set-up through the proxy the settings name, on a TessaroSocket:
// each opens the route to host:port through that one proxy (net/conn's
// dialer) and leaves the socket carrying the client's own protocol.
// failReasonOut receives the route's connect-fail reason; clientBindIp may
// be null. The context's heartbeat and connect time-out apply to every
// step.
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

// A SOCKS request for host:port, checked before the proxy is contacted (a
// destination it cannot carry is refused without traffic). SOCKS 4 carries
// an address, so a name is resolved here.
struct SocksRequest {
    int32_t version = 0;
    StringBuffer host;
    int32_t port = 0;
    // The destination goes as an IPv4 address (always for SOCKS 4).
    bool asAddress = false;
    uint8_t ip[4] = {0, 0, 0, 0};
};
[[nodiscard]] bool socksPrepare(const SocksHop& hop, const char* host, int32_t port,
                                TessaroSocket& socket, const IoContext& io, SocksRequest& out);
// Over a socket connected to the SOCKS proxy: the request and its answers.
// A failed SOCKS 5 handshake closes the socket.
[[nodiscard]] bool socksHandshake(TessaroSocket& socket, const SocksHop& hop,
                                  const SocksRequest& request, const IoContext& io);

// CONNECT to host:port through the HTTP proxy, with the proxy logins it
// asks for. openProxy (re)connects the socket to the proxy: for the first
// request, and for the logins that need a fresh connection. Each of the
// proxy's answers must arrive within the context's idle time-out, counted
// from the request.
[[nodiscard]] bool httpProxyHandshake(TessaroSocket& socket, const char* host, int32_t port,
                                      const HttpProxyHop& hop,
                                      const std::function<bool()>& openProxy, const IoContext& io);

} // namespace tessaro
