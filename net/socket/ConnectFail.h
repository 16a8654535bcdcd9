#pragma once

#include <cstdint>

namespace tessaro {

// Why opening a connection failed, whichever layer of the route failed: the
// TCP connect, the proxy's handshake or the TLS channel. 0 when nothing
// failed. The values are what scripts read as a connect-fail reason.
enum ConnectFail : int32_t {
    kConnectOk = 0,
    kConnectNoHost = 1,
    kConnectDnsFailed = 2,
    kConnectDnsTimeout = 3,
    kConnectAborted = 4,
    kConnectNoSocket = 5,
    kConnectTimeout = 6,
    kConnectFailed = 7,
    // The proxy refused the tunnel, or its handshake failed.
    kConnectProxyRefused = 102,
    // The server's certificate was refused.
    kConnectServerCert = 105,
};

} // namespace tessaro
