#pragma once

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
// the proxy; clientBindIp may be null.
bool socks4Connect(TessaroSocket& socket, const char* host, int32_t port, const char* clientBindIp,
                   uint32_t heartbeatMs, uint32_t connectTimeoutMs, LogBase& log,
                   bool& dnsFailedOut, ProgressMonitor* monitor, int32_t& failReasonOut,
                   ClsSocksClient& settings);
bool socks5Connect(TessaroSocket& socket, const char* host, int32_t port, const char* clientBindIp,
                   uint32_t heartbeatMs, uint32_t connectTimeoutMs, LogBase& log,
                   bool& dnsFailedOut, ProgressMonitor* monitor, int32_t& failReasonOut,
                   ClsSocksClient& settings);
bool HttpProxyConnect(TessaroSocket& socket, const char* host, int32_t port,
                      const char* clientBindIp, uint32_t heartbeatMs, uint32_t connectTimeoutMs,
                      LogBase& log, bool& dnsFailedOut, ProgressMonitor* monitor,
                      int32_t& failReasonOut, ClsHttpProxyClient& settings);

} // namespace tessaro
