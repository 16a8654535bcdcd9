/*
 * Runs one TLS client connection at a time over a socket, from dialling to close-notify. connect
 * dials, directly or through an HTTP proxy, while handshakeOnSocket adopts a socket that is
 * already open; both then meet in handshakeAndVerify, where the engine calls back to judge the
 * server's certificate. Sends and reads wrap the socket in a short-lived SocketTlsTransport, and
 * the read-ahead buffer carries received bytes from one such transport to the next. Socket,
 * read-ahead and engine therefore belong to the same connection and are cleared together when a
 * new one starts.
 */
#include "net/tls/SChannelTessaro.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "net/conn/Dialer.h"
#include "net/tls/SocketTlsTransport.h"
#include "net/tls/TlsServerCertCheck.h"
#include "pki/Certificate.h"
#include "pki/x509/CertProfile.h"
#include "platform/clock.h"

#include <optional>
#include <vector>

namespace tessaro {

SChannelTessaro::SChannelTessaro() = default;

SChannelTessaro::~SChannelTessaro() {
    // The socket closes itself without a close-notify; the engine wipes
    // its secrets.
    m_serverCert.reset();
    m_proxyPassword.secureClear();
}

// Accepts an address written like a URL and keeps the bare part. The values rest in the socket
// until connectAndHandshake copies them into the route, so they take effect at the next connect.
void SChannelTessaro::setBindAddress(const char* ipText, int32_t port) {
    StringBuffer ip(ipText != nullptr ? ipText : "");
    ip.trimWhitespace();
    ip.replaceFirstOccurrence("http://", "");
    ip.removeChar('/');
    m_socket.setClientBindIp(ip.getString());
    m_socket.setBindPort(port);
}

// Reduces the name to bare lower-case letters and digits before comparing: " TLS 1.1 " becomes
// "tls11" and offers 3,2, the protocol's own number for TLS 1.1. Null becomes the empty name and
// so offers TLS 1.2.
void SChannelTessaro::setSslProtocol(const char* name) {
    StringBuffer n(name != nullptr ? name : "");
    n.trimWhitespace();
    n.toLowerCase();
    n.removeChar(' ');
    n.removeChar('.');
    // Assigned on every call, so a later call with another name lifts the refusal. While refused,
    // the version offered before stays in the engine unused, because checkProtocol stops both ways
    // in.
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
    // Multiplied in 64 bits and then capped: 4294968 seconds are 4294968000 ms, just above
    // UINT32_MAX, and would wrap to a time-out of 704 ms in 32 bits.
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
    m_socket.setIdleTimeoutMs(ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms));
}

// Drops the connection without a close-notify. The read-ahead goes too, or bytes of the old
// connection would be taken for the first records of the next one.
void SChannelTessaro::forceClose(LogBase& log) {
    m_readAhead.clear();
    m_socket.close(log);
    m_protocol.resetProtocol(true);
}

// Asks the socket only: a close-notify from the server does not count as disconnected here.
bool SChannelTessaro::isConnected(LogBase&, bool) {
    return m_socket.isConnected();
}

bool SChannelTessaro::getLocalHostname(StringBuffer& out, LogBase& log) {
    return TessaroSocket::getLocalHostname(out, log);
}

// Verbose is on when either the call or the channel asks for it. The work is done on a copy, so
// the caller's context keeps its own setting.
IoContext SChannelTessaro::opContext(const IoContext& io) const {
    IoContext c(io);
    c.verbose = io.verbose || m_verboseSetting;
    return c;
}

bool SChannelTessaro::connect(const char* host, int32_t port, const IoContext& io,
                              bool& dnsFailedOut, const ExtPtrArray* clientCerts) {
    // Stored, not just passed on: the same name is dialled, sent as the server name, matched
    // against the certificate and compared with the session on offer.
    m_hostName.setString(host != nullptr ? host : "");
    m_port = port;
    const IoContext op = opContext(io);
    std::optional<LogContextExitor> ctx;
    if (op.verbose) ctx.emplace(io.log, "EstablishChannel");
    return connectAndHandshake(op, dnsFailedOut, clientCerts);
}

bool SChannelTessaro::handshakeOnSocket(TessaroSocket& plainSocket, const IoContext& io,
                                        const ExtPtrArray* clientCerts) {
    const IoContext op = opContext(io);
    std::optional<LogContextExitor> ctx;
    if (op.verbose) ctx.emplace(io.log, "EstablishChannel2");
    m_serverCert.reset();
    m_failReason = 0;
    m_serverCertVerified = false;
    // Tested before the old socket is closed and before takeOver, so on a refusal plainSocket
    // still belongs to the caller.
    if (!checkProtocol(io.log)) return false;
    m_readAhead.clear();
    m_socket.close(io.log);
    m_protocol.resetProtocol(true);
    // The handshake runs under this channel's idle time-out, not the one
    // the plain socket brings along.
    const uint32_t idle = m_socket.getIdleTimeoutMs();
    m_socket.takeOver(plainSocket);
    m_socket.setIdleTimeoutMs(idle);
    return handshakeAndVerify(op, clientCerts);
}

// Forgets the last connection, builds the route, dials and hands over to the handshake.
// dnsFailedOut becomes true only if the dial itself reports it; a failed handshake leaves it
// false.
bool SChannelTessaro::connectAndHandshake(const IoContext& io, bool& dnsFailedOut,
                                          const ExtPtrArray* clientCerts) {
    m_serverCert.reset();
    m_failReason = 0;
    m_serverCertVerified = false;
    dnsFailedOut = false;
    m_readAhead.clear();
    m_socket.close(io.log);
    m_protocol.resetProtocol(true);
    if (!checkProtocol(io.log)) return false;
    Route route;
    route.host.setSb(m_hostName);
    route.port = m_port;
    route.bindIp.setSb(m_socket.clientBindIp());
    route.bindPort = m_socket.bindPort();
    // An empty proxy host means a direct connection, and the stored login is then not used. With
    // one set, the route still names the final host, which the proxy is asked to reach.
    if (m_proxyHost.getSize() > 0) {
        route.httpProxy.host.setSb(m_proxyHost);
        route.httpProxy.port = m_proxyPort;
        route.httpProxy.user.copyFromX(m_proxyLogin);
        route.httpProxy.password.copyFromX(m_proxyPassword);
        if (m_proxyBasic) route.httpProxy.authMethod.setFromUtf8("Basic");
        if (io.monitor != nullptr) {
            StringBuffer where(m_proxyHost);
            where.appendChar(':');
            where.appendInt(m_proxyPort);
            io.monitor->progressInfo("HttpProxyConnect", where.getString());
        }
    }
    DialResult result;
    if (!dialTcp(route, m_socket, io, result)) {
        dnsFailedOut = result.dnsFailed;
        m_failReason = result.failReason;
        return false;
    }
    // The connect time-out also bounds the handshake, from its start.
    return handshakeAndVerify(io.withIdle(io.connectTimeoutMs).withConnectBudget(), clientCerts);
}

// Logs the refusal but sets no fail reason: both callers have just reset it to 0, and it stays so.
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
    m_proxyLogin.setFromUtf8(login != nullptr ? login : "");
    // Wipes the old password before the new one takes its place.
    m_proxyPassword.secureClear();
    m_proxyPassword.setFromUtf8(password != nullptr ? password : "");
    m_proxyBasic = basic;
}

// Prepares the engine, runs the handshake and decides whether the connection may be used. A false
// result always leaves the socket closed.
bool SChannelTessaro::handshakeAndVerify(const IoContext& io, const ExtPtrArray* clientCerts) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    // Kept beyond this call: reads and the certificate checks of later renegotiations log by it.
    m_verboseLogging = io.verbose;
    if (monitor != nullptr) monitor->progressInfo("SslHandshake", "Starting");
    m_protocol.setServerName(m_hostName.getString());
    // Cleared for each handshake, or an earlier refusal would be reported as the cause of an
    // unrelated failure.
    m_certRefused = false;
    // The certificate is judged inside the handshake, before the key
    // exchange: a refused server never sees a pre-master secret, and a
    // fatal alert tells it why. The check stays for the renegotiations the
    // server asks for later on this connection.
    m_protocol.setServerCertCheck([this](LogBase& l) {
        // The certificate is kept even when nobody asks for a check, so that serverCert can show
        // it; 0 lets the handshake go on. Capturing this is sound because the engine is a member
        // and does not outlive the channel.
        keepServerCert(l);
        if (!m_requireServerCertVerify) return int32_t(0);
        const int32_t alert = checkServerCert(l);
        m_certRefused = alert != 0;
        return alert;
    });
    m_session.reset();
    m_sessionResumed = false;
    const std::shared_ptr<const TlsSession> offer = sessionToOffer(log);
    m_protocol.setResumption(offer, m_keepSession);
    IoOutcome outcome;
    SocketTlsTransport transport(m_socket, io, outcome, &m_readAhead);
    const bool ok =
        m_protocol.handshakeWithClientCerts(transport, clientCerts, log, m_verboseLogging);
    // Must come before the verdict is tested: a resumed session brings its verdict with it here,
    // and tested earlier m_serverCertVerified would still be false and every resumption refused.
    if (ok) takeSessionResult(offer, log);
    if (!ok || (m_requireServerCertVerify && !m_serverCertVerified)) {
        // Two ways lead to the certificate reason: the callback refused it, or the handshake
        // finished without a positive verdict. Other failures leave the fail reason as it was.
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

// Only stores the values; the next handshake reads them. The offer stays for further handshakes
// until another call replaces it.
void SChannelTessaro::setResumption(std::shared_ptr<const TlsSession> offer,
                                    const StringBuffer& peer, bool keepSession) {
    m_offer = std::move(offer);
    m_peer.setSb(peer);
    m_keepSession = keepSession;
}

// An unsuitable session is no error: null is returned and the handshake runs in full. The verify
// setting is part of the test, so a session made without a check is not offered once a check is
// required.
std::shared_ptr<const TlsSession> SChannelTessaro::sessionToOffer(LogBase& log) const {
    if (!m_offer) return nullptr;
    if (m_offer->usableFor(m_peer, m_hostName, m_requireServerCertVerify, m_protocol.offeredMinor(),
                           int64_t(platform::currentUnixTime())))
        return m_offer;
    log.LogInfo("The TLS session is not offered: it belongs to another server or name, its "
                "certificate was not verified, or it has expired.");
    return nullptr;
}

void SChannelTessaro::takeSessionResult(const std::shared_ptr<const TlsSession>& offered,
                                        LogBase& log) {
    // The server decides whether to resume, so an offer alone proves nothing; the engine must
    // confirm it.
    if (m_protocol.resumed() && offered) {
        // The abbreviated handshake shows no certificate: the session's
        // certificate and its verdict stand for the server.
        m_serverCert.reset();
        if (auto* der = static_cast<const DataBuffer*>(offered->serverCerts.elementAt(0)))
            m_serverCert = Certificate::createFromDer(*der, false, log);
        // No chain or host name is checked on this path: the verdict is the one reached when the
        // session was made.
        m_serverCertVerified = offered->certVerified;
        m_session = offered;
        m_sessionResumed = true;
        log.LogInfo("Resumed the TLS session.");
        return;
    }
    std::unique_ptr<TlsSession> made = m_protocol.takeNewSession();
    if (!made) return;
    made->peer.setSb(m_peer);
    made->serverName.setSb(m_hostName);
    // Stored in the server's order, because a later resumption takes element 0 as the server's own
    // certificate. release passes each buffer to the list; one that could not be read is freed by
    // its unique_ptr.
    for (int32_t i = 0; i < m_protocol.getServerCertCount(); ++i) {
        auto der = std::make_unique<DataBuffer>();
        if (m_protocol.getServerCertDer(i, *der)) made->serverCerts.appendPtr(der.release());
    }
    made->certVerified = m_serverCertVerified;
    m_session = std::move(made);
}

// Clears the old certificate and verdict first, so a renegotiation cannot inherit them. If the new
// one does not parse, none is kept and checkServerCert refuses.
void SChannelTessaro::keepServerCert(LogBase& log) {
    m_serverCert.reset();
    m_serverCertVerified = false;
    if (m_protocol.getServerCertCount() > 0) {
        DataBuffer der;
        m_protocol.getServerCertDer(0, der);
        m_serverCert = Certificate::createFromDer(der, false, log);
    }
}

// Checks in turn that there is a certificate, that its chain is trusted and that it names the
// host. The verdict starts false and turns true only at the end, so each early return leaves it
// false.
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
    // Starts at 1 because 0 is the server's own certificate: of three presented, 1 and 2 are
    // collected. One that does not parse is skipped quietly, and the chain check decides whether
    // it was needed.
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

// Repeats the check on the kept certificate outside a handshake. The alert number only serves as
// yes or no here: a refusal closes the socket without sending it.
bool SChannelTessaro::verifyServerCert(LogBase& log) {
    if (!m_requireServerCertVerify) return true;
    const bool ok = checkServerCert(log) == 0;
    if (!ok) {
        m_failReason = kFailServerCert;
        m_socket.close(log);
    }
    return ok;
}

bool SChannelTessaro::sendBytes(const void* data, uint32_t length, const IoContext& io,
                                IoOutcome& outcome) {
    return sendRecords(data, length, io, outcome, false);
}

bool SChannelTessaro::sendBytesCollecting(const void* data, uint32_t length, const IoContext& io,
                                          IoOutcome& outcome) {
    return sendRecords(data, length, io, outcome, true);
}

bool SChannelTessaro::sendRecords(const void* data, uint32_t length, const IoContext& io,
                                  IoOutcome& outcome, bool collect) {
    outcome.clearFlags();
    // An empty send succeeds without writing a record, even on a closed connection.
    if (data == nullptr || length == 0) return true;
    SocketTlsTransport transport(m_socket, io, outcome, &m_readAhead, collect);
    const bool ok = m_protocol.writeApplicationData(static_cast<const uint8_t*>(data), length,
                                                    transport, io.log);
    // A failure the socket gave no reason for is the engine's own.
    if (!ok && !outcome.any()) outcome.fatal = true;
    return ok;
}

bool SChannelTessaro::receiveBytes(DataBuffer& buffer, const IoContext& io, IoOutcome& outcome,
                                   bool& endOfSessionOut, int32_t calledFrom) {
    LogBase& log = io.log;
    if (m_verboseLogging) {
        log.LogInfo("s2_ReceiveBytes...");
        log.LogDataLong("calledFrom", calledFrom);
    }
    endOfSessionOut = false;
    buffer.clear();
    IoOutcome read;
    SocketTlsTransport transport(m_socket, io, read, &m_readAhead);
    const bool ok =
        m_protocol.readApplicationData(transport, buffer, nullptr, log, m_verboseLogging);
    // Taken from the socket's state after the read, not from the transport's flags, and set
    // whether or not the read succeeded.
    outcome.closed = !m_socket.isConnected();
    endOfSessionOut = m_protocol.closeNotifyReceived();
    if (m_verboseLogging) {
        log.LogDataLong("s2_ReceiveBytes.RecvSecure.b", ok ? 1 : 0);
        log.LogDataLong("s2_ReceiveBytes.RecvSecure.bConnectionClosed", outcome.closed);
        log.LogDataLong("s2_ReceiveBytes.RecvSecure.bEndOfSession", endOfSessionOut);
        log.LogDataLong("receivedNumBytes", int32_t(buffer.getSize()));
    }
    outcome.timedOut = read.timedOut;
    outcome.aborted = read.aborted;
    outcome.fatal = read.fatal;
    return ok;
}

bool SChannelTessaro::shutdown(bool closeSocket, const IoContext& io) {
    return shutdownChannel(closeSocket, io);
}

// With closeSocket false only the close-notify goes out; socket and read-ahead stay, so
// takeHeldBytes can follow and the connection go on in plain TCP. With it true the socket is
// closed even if the close-notify failed, and the result still reports that failure.
bool SChannelTessaro::shutdownChannel(bool closeSocket, const IoContext& io) {
    LogBase& log = io.log;
    if (m_socket.isSocketInvalid()) return true;
    IoOutcome outcome;
    SocketTlsTransport transport(m_socket, io, outcome, &m_readAhead);
    const bool ok = m_protocol.sendCloseNotify(transport, log);
    if (closeSocket) {
        log.LogInfo("socket shutdown..");
        m_readAhead.clear();
        m_socket.close(log);
        m_protocol.resetProtocol(true);
    }
    return ok;
}

// Appends to out rather than replacing it. Data the engine has already decrypted is not included,
// though holdsReceived counts it.
void SChannelTessaro::takeHeldBytes(DataBuffer& out) {
    if (m_readAhead.available() != 0) out.append(m_readAhead.front(), m_readAhead.available());
    m_readAhead.clear();
}

} // namespace tessaro
