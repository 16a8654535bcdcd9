#pragma once

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/socket/ConnectFail.h"
#include "net/socket/IoContext.h"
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

// One TLS client connection: its socket, the TLS engine, the server's
// certificate from the last handshake and the check of that certificate.
// Every connect and handshake starts from a closed socket and a reset engine,
// so one object serves any number of consecutive connections.
class SChannelTessaro {
public:
    // The server certificate was refused.
    static constexpr int32_t kFailServerCert = kConnectServerCert;
    // The HTTP proxy refused or failed the CONNECT.
    static constexpr int32_t kFailProxyConnect = kConnectProxyRefused;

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
    // Resumption in the next handshake (see TlsChannel::setResumption).
    void setResumption(std::shared_ptr<const TlsSession> offer, const StringBuffer& peer,
                       bool keepSession);
    std::shared_ptr<const TlsSession> session() const { return m_session; }
    bool sessionResumed() const { return m_sessionResumed; }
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

    // Opens the connection to the host and port (through the HTTP proxy set
    // with setHttpProxy) within the context's connect time-out, which also
    // bounds the handshake.
    [[nodiscard]] bool connect(const char* host, int32_t port, const IoContext& io,
                               bool& dnsFailedOut, const ExtPtrArray* clientCerts);
    [[nodiscard]] bool handshakeOnSocket(TessaroSocket& plainSocket, const IoContext& io,
                                         const ExtPtrArray* clientCerts);
    // outcome: why the send failed (time-out, close or reset, abort, other).
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, const IoContext& io,
                                 IoOutcome& outcome);
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, const IoContext& io) {
        IoOutcome ignored;
        return sendBytes(data, length, io, ignored);
    }
    // sendBytes for a request body the server may answer before it has
    // read it all: what arrives meanwhile is kept for the next reads (also
    // after a failed send, as far as whole records came).
    [[nodiscard]] bool sendBytesCollecting(const void* data, uint32_t length, const IoContext& io,
                                           IoOutcome& outcome);
    [[nodiscard]] bool receiveBytes(DataBuffer& buffer, const IoContext& io, IoOutcome& outcome,
                                    bool& endOfSessionOut, int32_t calledFrom);
    [[nodiscard]] bool shutdown(bool closeSocket, const IoContext& io);

    // connect's steps for the host and port set before.
    [[nodiscard]] bool connectAndHandshake(const IoContext& io, bool& dnsFailedOut,
                                           const ExtPtrArray* clientCerts);
    bool verifyServerCert(LogBase& log);
    [[nodiscard]] bool shutdownChannel(bool closeSocket, const IoContext& io);
    // The channel has no tunnel of its own to open: a proxy in front of TLS
    // is a step of the route (net/conn's dialer).
    [[nodiscard]] bool proxyConnect(LogBase&) { return true; }
    // Later connects go to the host through this HTTP proxy's CONNECT when
    // its host is not empty ("http://" and every "/" are removed from the
    // name), with this login (Basic at once when basic is set).
    void setHttpProxy(const char* host, int32_t port);
    void setHttpProxyLogin(const char* login, const char* password, bool basic);
    void setPort(int32_t port) { m_port = port; }
    bool protocolRefused() const { return m_protocolRefused; }

    // Hands over the received bytes no record has taken yet and forgets
    // them: the connection goes on as plain TCP after CCC.
    void takeHeldBytes(DataBuffer& out);
    // Received bytes not handed out yet: records not opened, or data kept.
    bool holdsReceived() const {
        return m_readAhead.available() != 0 || m_protocol.holdsApplicationData();
    }

    TlsProtocol& protocol() { return m_protocol; }
    TessaroSocket& socket() { return m_socket; }

private:
    // Steps shared by the two ways in: handshake over the socket in place,
    // keep the certificate, check it.
    [[nodiscard]] bool handshakeAndVerify(const IoContext& io, const ExtPtrArray* clientCerts);
    // The server's first certificate from the handshake in progress.
    void keepServerCert(LogBase& log);
    // 0 when the kept certificate is accepted, else the alert to send.
    int32_t checkServerCert(LogBase& log);
    // The session to offer in the handshake about to run, or null.
    std::shared_ptr<const TlsSession> sessionToOffer(LogBase& log) const;
    // After a handshake: the certificate and verdict of a resumed session,
    // or the new session with whom it was made.
    void takeSessionResult(const std::shared_ptr<const TlsSession>& offered, LogBase& log);
    // False, with the reason logged, when the asked-for protocol is refused.
    bool checkProtocol(LogBase& log);
    [[nodiscard]] bool sendRecords(const void* data, uint32_t length, const IoContext& io,
                                   IoOutcome& outcome, bool collect);
    // The context of one operation: the channel's verbose setting added.
    IoContext opContext(const IoContext& io) const;

    TessaroSocket m_socket;
    TlsReadAhead m_readAhead;
    TlsProtocol m_protocol;
    bool m_serverCertVerified = false;
    std::unique_ptr<Certificate> m_serverCert;
    bool m_verboseLogging = false;
    bool m_verboseSetting = false;
    StringBuffer m_hostName;
    int32_t m_port = 443;
    int32_t m_failReason = 0;
    bool m_requireServerCertVerify = true;
    // Resumption: what to offer, to whom, whether to keep a session, and
    // the session of the connection.
    std::shared_ptr<const TlsSession> m_offer;
    StringBuffer m_peer;
    bool m_keepSession = false;
    std::shared_ptr<const TlsSession> m_session;
    bool m_sessionResumed = false;
    // The last handshake failed because its certificate was refused.
    bool m_certRefused = false;
    // "ssl20" was asked for: every connect fails with a clear error.
    bool m_protocolRefused = false;
    // Where connect goes through: an HTTP proxy, when one is set.
    StringBuffer m_proxyHost;
    int32_t m_proxyPort = 0;
    XString m_proxyLogin;
    XString m_proxyPassword;
    bool m_proxyBasic = true;
};

} // namespace tessaro
