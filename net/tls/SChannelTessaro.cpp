#include "net/tls/SChannelTessaro.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "net/proxy/ProxyConnect.h"
#include "net/tls/SocketTlsTransport.h"
#include "net/tls/TlsServerCertCheck.h"
#include "pki/Certificate.h"
#include "pki/x509/CertProfile.h"

#include <optional>
#include <vector>

namespace tessaro {

SChannelTessaro::SChannelTessaro() = default;

SChannelTessaro::~SChannelTessaro() {
    // The socket closes itself without a close-notify; the engine wipes
    // its secrets.
    m_serverCert.reset();
    m_proxyPassword.blankAndClear();
}

void SChannelTessaro::setBindAddress(const char* ipText, int32_t port) {
    StringBuffer ip(ipText != nullptr ? ipText : "");
    ip.trimWhitespace();
    ip.replaceFirstOccurrence("http://", "");
    ip.removeChar('/');
    m_socket.setClientBindIp(ip.getString());
    m_socket.setBindPort(port);
}

void SChannelTessaro::setSslProtocol(const char* name) {
    StringBuffer n(name != nullptr ? name : "");
    n.trimWhitespace();
    n.toLowerCase();
    n.removeChar(' ');
    n.removeChar('.');
    m_protocolRefused = n.equals("ssl20");
    if (m_protocolRefused) return;
    // A named older version is the highest one offered; anything else
    // offers TLS 1.2, and the server may still choose TLS 1.0 or 1.1.
    if (n.equals("ssl30"))
        m_protocol.setOfferedVersion(3, 0);
    else if (n.equals("tls10") || n.equals("tls1"))
        m_protocol.setOfferedVersion(3, 1);
    else if (n.equals("tls11"))
        m_protocol.setOfferedVersion(3, 2);
    else
        m_protocol.setOfferedVersion(3, 3);
}

void SChannelTessaro::setReadTimeoutSecs(uint32_t seconds) {
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
    m_socket.setIdleTimeoutMs(ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms));
}

void SChannelTessaro::forceClose(LogBase& log) {
    m_readAhead.clear();
    m_socket.close(log);
    m_protocol.resetProtocol(true);
}

bool SChannelTessaro::isConnected(LogBase&, bool) {
    return m_socket.isConnected();
}

bool SChannelTessaro::getLocalHostname(StringBuffer& out, LogBase& log) {
    return TessaroSocket::getLocalHostname(out, log);
}

void SChannelTessaro::beginOp(SocketReadParams& params, uint32_t heartbeatMs,
                              ProgressMonitor* monitor, uint32_t idleTimeoutMs,
                              uint32_t& savedIdle) {
    params.heartbeatMs = heartbeatMs;
    params.monitor = monitor;
    params.clearFlags();
    savedIdle = m_socket.getIdleTimeoutMs();
    m_socket.setIdleTimeoutMs(idleTimeoutMs);
}

void SChannelTessaro::endOp(SocketReadParams& params, uint32_t savedIdle) {
    m_socket.setIdleTimeoutMs(savedIdle);
    params.heartbeatMs = 0;
    params.monitor = nullptr;
    params.clearFlags();
}

bool SChannelTessaro::connect(const char* host, int32_t port, uint32_t timeoutMs, uint32_t,
                              uint32_t heartbeatMs, LogBase& log, bool& dnsFailedOut,
                              ProgressMonitor* monitor, const ExtPtrArray* clientCerts,
                              bool verbose) {
    uint32_t saved;
    beginOp(m_opParams, heartbeatMs, monitor, timeoutMs, saved);
    // The connect time-out also bounds every wait of the handshake.
    m_socket.setConnectTimeoutMs(timeoutMs);
    m_hostName.setString(host != nullptr ? host : "");
    m_port = port;
    m_verboseLogging = verbose || m_verboseSetting;
    std::optional<LogContextExitor> ctx;
    if (m_verboseLogging) ctx.emplace(log, "EstablishChannel");
    const bool ok = connectAndHandshake(log, dnsFailedOut, clientCerts);
    endOp(m_opParams, saved);
    return ok;
}

bool SChannelTessaro::handshakeOnSocket(TessaroSocket& plainSocket, uint32_t idleTimeoutMs,
                                        uint32_t heartbeatMs, LogBase& log,
                                        ProgressMonitor* monitor, const ExtPtrArray* clientCerts,
                                        bool verbose) {
    uint32_t saved;
    beginOp(m_opParams, heartbeatMs, monitor, idleTimeoutMs, saved);
    m_verboseLogging = verbose || m_verboseSetting;
    std::optional<LogContextExitor> ctx;
    if (m_verboseLogging) ctx.emplace(log, "EstablishChannel2");
    const bool ok = handshakeInner(plainSocket, log, clientCerts);
    endOp(m_opParams, saved);
    return ok;
}

bool SChannelTessaro::connectAndHandshake(LogBase& log, bool& dnsFailedOut,
                                          const ExtPtrArray* clientCerts) {
    m_serverCert.reset();
    m_failReason = 0;
    m_serverCertVerified = false;
    dnsFailedOut = false;
    m_readAhead.clear();
    m_socket.close(log);
    m_protocol.resetProtocol(true);
    if (!checkProtocol(log)) return false;
    if (m_proxyHost.getSize() > 0) {
        ProgressMonitor* monitor = m_opParams.monitor;
        if (monitor != nullptr) {
            StringBuffer where(m_proxyHost);
            where.appendChar(':');
            where.appendInt(m_proxyPort);
            monitor->progressInfo("HttpProxyConnect", where.getString());
        }
        if (!m_socket.connect(m_proxyHost.getString(), m_proxyPort, 0, m_opParams.heartbeatMs, log,
                              dnsFailedOut, m_opParams.monitor)) {
            m_failReason = m_socket.connectFailReason();
            return false;
        }
        if (!proxyConnect(log)) {
            m_failReason = kFailProxyConnect;
            m_socket.close(log);
            return false;
        }
    } else if (!m_socket.connect(m_hostName.getString(), m_port, 0, m_opParams.heartbeatMs, log,
                                 dnsFailedOut, m_opParams.monitor)) {
        m_failReason = m_socket.connectFailReason();
        return false;
    }
    return handshakeAndVerify(log, clientCerts);
}

bool SChannelTessaro::checkProtocol(LogBase& log) {
    if (!m_protocolRefused) return true;
    log.LogError("SSL 2.0 is not supported: choose SSL 3.0, TLS 1.0, TLS 1.1 or TLS 1.2.");
    return false;
}

void SChannelTessaro::setHttpProxy(const char* host, int32_t port) {
    m_proxyHost.setString(host != nullptr ? host : "");
    m_proxyHost.trimWhitespace();
    m_proxyHost.replaceAllOccurrences("http://", "");
    m_proxyHost.removeChar('/');
    m_proxyPort = port;
}

void SChannelTessaro::setHttpProxyLogin(const char* login, const char* password, bool basic) {
    m_proxyLogin.setString(login != nullptr ? login : "");
    m_proxyPassword.blankAndClear();
    m_proxyPassword.setString(password != nullptr ? password : "");
    m_proxyBasic = basic;
}

bool SChannelTessaro::proxyConnect(LogBase& log) {
    HttpTunnel t;
    t.proxyHost = m_proxyHost.getString();
    t.proxyPort = m_proxyPort;
    t.host = m_hostName.getString();
    t.port = m_port;
    t.login = m_proxyLogin.getString();
    t.password = m_proxyPassword.getString();
    t.basic = m_proxyBasic;
    t.heartbeatMs = m_opParams.heartbeatMs;
    t.connectTimeoutMs = m_socket.getConnectTimeoutMs();
    return httpTunnelConnect(m_socket, t, log, m_opParams.monitor);
}

bool SChannelTessaro::handshakeInner(TessaroSocket& plainSocket, LogBase& log,
                                     const ExtPtrArray* clientCerts) {
    m_serverCert.reset();
    m_failReason = 0;
    m_serverCertVerified = false;
    if (!checkProtocol(log)) return false;
    m_readAhead.clear();
    m_socket.close(log);
    m_protocol.resetProtocol(true);
    // The handshake runs under this channel's idle time-out, not the one
    // the plain socket brings along.
    const uint32_t idle = m_socket.getIdleTimeoutMs();
    m_socket.takeOver(plainSocket);
    m_socket.setIdleTimeoutMs(idle);
    return handshakeAndVerify(log, clientCerts);
}

bool SChannelTessaro::handshakeAndVerify(LogBase& log, const ExtPtrArray* clientCerts) {
    ProgressMonitor* monitor = m_opParams.monitor;
    if (monitor != nullptr) monitor->progressInfo("SslHandshake", "Starting");
    m_protocol.setServerName(m_hostName.getString());
    m_certRefused = false;
    // The certificate is judged inside the handshake, before the key
    // exchange: a refused server never sees a pre-master secret, and a
    // fatal alert tells it why. The check stays for the renegotiations the
    // server asks for later on this connection.
    m_protocol.setServerCertCheck([this](LogBase& l) {
        keepServerCert(l);
        if (!m_requireServerCertVerify) return int32_t(0);
        const int32_t alert = checkServerCert(l);
        m_certRefused = alert != 0;
        return alert;
    });
    SocketTlsTransport transport(m_socket, m_opParams, &m_readAhead);
    const bool ok =
        m_protocol.handshakeWithClientCerts(transport, clientCerts, log, m_verboseLogging);
    if (!ok || (m_requireServerCertVerify && !m_serverCertVerified)) {
        if (m_certRefused || (ok && !m_serverCertVerified)) {
            log.LogError("Server certificate verification failed.");
            m_failReason = kFailServerCert;
        } else {
            log.LogError("Client handshake failed.");
        }
        m_socket.close(log);
        return false;
    }
    if (monitor != nullptr) monitor->progressInfo("SslHandshake", "Finished");
    log.LogInfo("Secure Channel Established.");
    return true;
}

void SChannelTessaro::keepServerCert(LogBase& log) {
    m_serverCert.reset();
    m_serverCertVerified = false;
    if (m_protocol.getServerCertCount() > 0) {
        DataBuffer der;
        m_protocol.getServerCertDer(0, der);
        m_serverCert = Certificate::createFromDer(der, false, log);
    }
}

int32_t SChannelTessaro::checkServerCert(LogBase& log) {
    m_serverCertVerified = false;
    if (!m_serverCert) {
        log.LogError("No server certificate is available.");
        return 42; // bad_certificate
    }
    LogContextExitor ctx(log, "verifyServerCert");
    log.LogInfo("Verifying server certificate...");
    // The server's other certificates may supply the intermediates.
    LogNull quiet;
    std::vector<std::unique_ptr<Certificate>> presented;
    for (int32_t i = 1; i < m_protocol.getServerCertCount(); ++i) {
        DataBuffer der;
        m_protocol.getServerCertDer(i, der);
        if (auto c = Certificate::createFromDer(der, false, quiet))
            presented.push_back(std::move(c));
    }
    // With RSA key transport the server's key encrypts the pre-master
    // secret; the ephemeral exchanges sign with it.
    const uint32_t leafUsage = m_protocol.serverKeyUsageNeeded();
    const CertPathError e =
        tlscert::chainIsTrusted(*m_serverCert, presented, leafUsage, log, m_verboseLogging);
    if (e != CertPathError::None) {
        log.LogError(e == CertPathError::UntrustedRoot
                         ? "Server certificate is not issued by a trusted certificate authority."
                     : e == CertPathError::Expired ? "Server certificate is expired."
                                                   : "Server certificate chain is refused.");
        return tlscert::alertForCertError(e);
    }
    if (!tlscert::hostNameMatches(m_serverCert->x509(), m_hostName.getString(), log)) {
        log.LogError("Server certificate does not match the host name.");
        return 42; // bad_certificate
    }
    log.LogInfo("Server certificate signature is verified.");
    log.LogInfo("Server certificate is verified.");
    m_serverCertVerified = true;
    return 0;
}

bool SChannelTessaro::verifyServerCert(LogBase& log) {
    if (!m_requireServerCertVerify) return true;
    const bool ok = checkServerCert(log) == 0;
    if (!ok) {
        m_failReason = kFailServerCert;
        m_socket.close(log);
    }
    return ok;
}

bool SChannelTessaro::sendBytes(const void* data, uint32_t length, uint32_t heartbeatMs,
                                uint32_t idleTimeoutMs, LogBase& log, ProgressMonitor* monitor) {
    if (data == nullptr || length == 0) return true;
    uint32_t saved;
    beginOp(m_opParams, heartbeatMs, monitor, idleTimeoutMs, saved);
    SocketTlsTransport transport(m_socket, m_opParams, &m_readAhead);
    const bool ok =
        m_protocol.writeApplicationData(static_cast<const uint8_t*>(data), length, transport, log);
    endOp(m_opParams, saved);
    return ok;
}

bool SChannelTessaro::receiveBytes(DataBuffer& buffer, uint32_t heartbeatMs, uint32_t idleTimeoutMs,
                                   LogBase& log, ProgressMonitor* monitor, IoOutcome& outcome,
                                   bool& endOfSessionOut, int32_t calledFrom) {
    uint32_t saved;
    beginOp(m_receiveParams, heartbeatMs, monitor, idleTimeoutMs, saved);
    if (m_verboseLogging) {
        log.LogInfo("s2_ReceiveBytes...");
        log.LogDataLong("calledFrom", calledFrom);
    }
    endOfSessionOut = false;
    outcome.closed = false;
    buffer.clear();
    SocketTlsTransport transport(m_socket, m_receiveParams, &m_readAhead);
    const bool ok =
        m_protocol.readApplicationData(transport, buffer, nullptr, log, m_verboseLogging);
    outcome.closed = !m_socket.isConnected();
    endOfSessionOut = m_protocol.closeNotifyReceived();
    if (m_verboseLogging) {
        log.LogDataLong("s2_ReceiveBytes.RecvSecure.b", ok ? 1 : 0);
        log.LogDataLong("s2_ReceiveBytes.RecvSecure.bConnectionClosed", outcome.closed);
        log.LogDataLong("s2_ReceiveBytes.RecvSecure.bEndOfSession", endOfSessionOut);
        log.LogDataLong("receivedNumBytes", int32_t(buffer.getSize()));
    }
    outcome.timedOut = m_receiveParams.timedOut;
    outcome.aborted = m_receiveParams.aborted;
    outcome.fatal = m_receiveParams.fatal;
    endOp(m_receiveParams, saved);
    return ok;
}

bool SChannelTessaro::shutdown(bool closeSocket, uint32_t heartbeatMs, uint32_t idleTimeoutMs,
                               LogBase& log, ProgressMonitor* monitor) {
    uint32_t saved;
    beginOp(m_opParams, heartbeatMs, monitor, idleTimeoutMs, saved);
    const bool ok = shutdownChannel(closeSocket, log);
    endOp(m_opParams, saved);
    return ok;
}

bool SChannelTessaro::shutdownChannel(bool closeSocket, LogBase& log) {
    if (m_socket.isSocketInvalid()) return true;
    SocketTlsTransport transport(m_socket, m_opParams, &m_readAhead);
    const bool ok = m_protocol.sendCloseNotify(transport, log);
    if (closeSocket) {
        log.LogInfo("socket shutdown..");
        m_readAhead.clear();
        m_socket.close(log);
        m_protocol.resetProtocol(true);
    }
    return ok;
}

void SChannelTessaro::takeHeldBytes(DataBuffer& out) {
    if (m_readAhead.available() != 0) out.append(m_readAhead.front(), m_readAhead.available());
    m_readAhead.clear();
}

} // namespace tessaro
