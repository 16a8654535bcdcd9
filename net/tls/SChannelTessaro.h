#pragma once

#include "core/text/StringBuffer.h"
#include "net/socket/SocketReadParams.h"
#include "net/socket/TessaroSocket.h"
#include "net/tls/SocketTlsTransport.h"
#include "net/tls/TlsProtocol.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class Certificate;
class DataBuffer;
class ExtPtrArray;
class LogBase;
class ProgressMonitor;

// One TLS client connection: its socket, the TLS engine, the server's
// certificate from the last handshake and the check of that certificate.
// Every connect and handshake starts from a closed socket and a reset engine,
// so one object serves any number of consecutive connections.
class SChannelTessaro {
public:
    // The server certificate was refused.
    static constexpr int32_t kFailServerCert = 105;
    // The HTTP proxy refused or failed the CONNECT.
    static constexpr int32_t kFailProxyConnect = 102;

    SChannelTessaro();
    virtual ~SChannelTessaro();

    SChannelTessaro(const SChannelTessaro&) = delete;
    SChannelTessaro& operator=(const SChannelTessaro&) = delete;

    int32_t getFailReason() const { return m_failReason; }
    void setBindAddress(const char* ipText, int32_t port);
    void setIdleTimeoutMs(uint32_t ms) { m_socket.setIdleTimeoutMs(ms); }
    void setConnectTimeoutSecs(uint32_t seconds) { m_socket.setConnectTimeoutSecs(seconds); }
    // "ssl30", "tls10", "tls11" (blanks, points and case ignored) offer that
    // version at most, "ssl20" refuses every connect; anything else offers
    // TLS 1.2 down to TLS 1.0. The choice survives later connects.
    void setSslProtocol(const char* name);
    void setHostName(const char* name) { m_hostName.setString(name != nullptr ? name : ""); }
    // When set (the default), a handshake succeeds only with a server
    // certificate that chains to a trusted root, is within its validity
    // period and names the host.
    void setRequireServerCertVerify(bool on) { m_requireServerCertVerify = on; }
    bool requireServerCertVerify() const { return m_requireServerCertVerify; }
    bool serverCertVerified() const { return m_serverCertVerified; }
    Certificate* serverCert() const { return m_serverCert.get(); }
    void forceClose(LogBase& log);
    bool isConnected(LogBase& log, bool verbose);
    bool getLocalHostname(StringBuffer& out, LogBase& log);
    void setTcpNoDelay(bool on) { m_socket.setTcpNoDelay(on); }
    // Verbose logging for every later operation, whatever each call asks.
    void setVerbose(bool on) { m_verboseSetting = on; }
    // Transfer-rate reports of the socket to the progress event.
    void setRateMonitoring(bool on) { m_socket.setRateMonitoring(on); }
    void resetRateMonitors() { m_socket.resetRateMonitors(); }
    // The socket's idle time-out from seconds (0: none).
    void setReadTimeoutSecs(uint32_t seconds);

    [[nodiscard]] bool connect(const char* host, int32_t port, uint32_t timeoutMs,
                               uint32_t preWaitMs, uint32_t heartbeatMs, LogBase& log,
                               bool& dnsFailedOut, ProgressMonitor* monitor,
                               const ExtPtrArray* clientCerts, bool verbose);
    [[nodiscard]] bool handshakeOnSocket(TessaroSocket& plainSocket, uint32_t idleTimeoutMs,
                                         uint32_t heartbeatMs, LogBase& log,
                                         ProgressMonitor* monitor, const ExtPtrArray* clientCerts,
                                         bool verbose);
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, uint32_t heartbeatMs,
                                 uint32_t idleTimeoutMs, LogBase& log, ProgressMonitor* monitor);
    [[nodiscard]] bool receiveBytes(DataBuffer& buffer, uint32_t heartbeatMs,
                                    uint32_t idleTimeoutMs, LogBase& log, ProgressMonitor* monitor,
                                    IoOutcome& outcome, bool& endOfSessionOut, int32_t calledFrom);
    [[nodiscard]] bool shutdown(bool closeSocket, uint32_t heartbeatMs, uint32_t idleTimeoutMs,
                                LogBase& log, ProgressMonitor* monitor);

    // The inner operations, for callers that set the params themselves.
    [[nodiscard]] bool connectAndHandshake(LogBase& log, bool& dnsFailedOut,
                                           const ExtPtrArray* clientCerts);
    bool handshakeInner(TessaroSocket& plainSocket, LogBase& log, const ExtPtrArray* clientCerts);
    bool verifyServerCert(LogBase& log);
    [[nodiscard]] bool shutdownChannel(bool closeSocket, LogBase& log);
    // CONNECT through the HTTP proxy over the socket, which is connected to
    // the proxy; the tunnel leads to the channel's host and port.
    [[nodiscard]] bool proxyConnect(LogBase& log);
    // Connects go through this HTTP proxy when its host is not empty ("http://"
    // and every "/" are removed from the name).
    void setHttpProxy(const char* host, int32_t port);
    // Basic credentials for the proxy (also its NTLM login).
    void setHttpProxyLogin(const char* login, const char* password, bool basic);
    void setPort(int32_t port) { m_port = port; }
    bool protocolRefused() const { return m_protocolRefused; }

    // Hands over the received bytes no record has taken yet and forgets
    // them: the connection goes on as plain TCP after CCC.
    void takeHeldBytes(DataBuffer& out);

    TlsProtocol& protocol() { return m_protocol; }
    TessaroSocket& socket() { return m_socket; }
    SocketReadParams& opParams() { return m_opParams; }

private:
    // Steps shared by the two ways in: handshake over the socket in place,
    // keep the certificate, check it.
    [[nodiscard]] bool handshakeAndVerify(LogBase& log, const ExtPtrArray* clientCerts);
    // The server's first certificate from the handshake in progress.
    void keepServerCert(LogBase& log);
    // 0 when the kept certificate is accepted, else the alert to send.
    int32_t checkServerCert(LogBase& log);
    // False, with the reason logged, when the asked-for protocol is refused.
    bool checkProtocol(LogBase& log);
    void beginOp(SocketReadParams& params, uint32_t heartbeatMs, ProgressMonitor* monitor,
                 uint32_t idleTimeoutMs, uint32_t& savedIdle);
    void endOp(SocketReadParams& params, uint32_t savedIdle);

    TessaroSocket m_socket;
    TlsReadAhead m_readAhead;
    TlsProtocol m_protocol;
    bool m_serverCertVerified = false;
    std::unique_ptr<Certificate> m_serverCert;
    bool m_verboseLogging = false;
    bool m_verboseSetting = false;
    StringBuffer m_hostName;
    int32_t m_port = 443;
    SocketReadParams m_receiveParams;
    SocketReadParams m_opParams;
    int32_t m_failReason = 0;
    bool m_requireServerCertVerify = true;
    // The last handshake failed because its certificate was refused.
    bool m_certRefused = false;
    // "ssl20" was asked for: every connect fails with a clear error.
    bool m_protocolRefused = false;
    StringBuffer m_proxyHost;
    int32_t m_proxyPort = 0;
    StringBuffer m_proxyLogin;
    StringBuffer m_proxyPassword;
    bool m_proxyBasic = true;
};

} // namespace tessaro
