#pragma once

#include "net/conn/Route.h"
#include "net/socket/ConnectFail.h"
#include "net/socket/IoContext.h"

#include <cstdint>

namespace tessaro {

class LogBase;
class TessaroSocket;
class TlsChannel;

// What opening a route left to know besides success: the failing layer's
// reason (one list, ConnectFail), whether a name did not resolve, and
// whether it was the TLS step that failed.
struct DialResult {
    int32_t failReason = kConnectOk;
    bool dnsFailed = false;
    bool tlsFailed = false;
};

// The one place connections are opened. dialTcp makes the first hop (the
// SOCKS proxy, the HTTP proxy or the server itself) within the context's
// connect time-out, runs the proxies' handshakes and leaves `socket`
// connected to the server. SOCKS answers are bounded by the connect
// time-out, an HTTP proxy's answers by the idle time-out, each counted from
// its request; the context's time-out names go into the log line of a
// step they end.
[[nodiscard]] bool dialTcp(const Route& route, TessaroSocket& socket, const IoContext& io,
                           DialResult& result);

// TCP_NODELAY on a connection that stands, dialled or accepted (nothing when
// `on` is false). Every protocol here writes a request, a command or a TLS
// flight and then waits for the answer: Nagle's algorithm would hold the
// last small segment of it until the peer's delayed acknowledgement.
void useTcpNoDelay(TessaroSocket& socket, bool on, LogBase& log);

// TLS over the connected socket by `tls`, which takes the connection over,
// within the context as given (STARTTLS: the caller's bound). The server's
// certificate must name the route's TLS server name (empty: its host). The
// route's TLS session is offered when it belongs to the route's server.
[[nodiscard]] bool startTls(const Route& route, TessaroSocket& socket, TlsChannel* tls,
                            const IoContext& io, DialResult& result);

// dialTcp, then, when the route asks for TLS, the handshake over the result
// by `tls`, which takes the connection over (the socket is left closed).
// The handshake is bounded by the connect time-out, counted from its start.
[[nodiscard]] bool dial(const Route& route, TessaroSocket& socket, TlsChannel* tls,
                        const IoContext& io, DialResult& result);

} // namespace tessaro
