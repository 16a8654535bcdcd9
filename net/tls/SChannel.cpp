/*
 * Passes the calls of a TLS channel on to one SChannelTessaro, which holds the socket, the engine
 * and the settings. That object is made with the SChannel and no method replaces it, so settings
 * survive from one connection to the next. A caller makes its settings, enters by connect or
 * handshakeOnSocket, sends and receives, and ends with shutdown or forceClose.
 */
#include "net/tls/SChannel.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "net/tls/SChannelTessaro.h"

namespace tessaro {

SChannel::SChannel() : m_channel(std::make_unique<SChannelTessaro>()) {}
// Defined here, where SChannelTessaro is a complete type: the header only declares it, and the
// deleter of unique_ptr does not compile against an incomplete type.
SChannel::~SChannel() = default;

int32_t SChannel::getFailReason() {
    // 0 also covers failures that set no reason, such as a refused protocol, so the result of
    // connect tells success from failure, not this number.
    return m_channel ? m_channel->getFailReason() : 0;
}

void SChannel::setBindAddress(const char* ip, int32_t port) {
    if (m_channel) m_channel->setBindAddress(ip, port);
}

void SChannel::setIdleTimeoutMs(uint32_t ms) {
    if (m_channel) m_channel->setIdleTimeoutMs(ms);
}

void SChannel::setConnectTimeoutSecs(uint32_t seconds) {
    if (m_channel) m_channel->setConnectTimeoutSecs(seconds);
}

void SChannel::setSslProtocol(const char* name) {
    if (m_channel) m_channel->setSslProtocol(name);
}

void SChannel::setHostName(const StringBuffer& host) {
    if (m_channel) m_channel->setHostName(host.getString());
}

void SChannel::setTcpNoDelay(bool on) {
    if (m_channel) m_channel->setTcpNoDelay(on);
}

bool SChannel::isConnected(LogBase& log, bool verbose) {
    if (!m_channel) {
        if (verbose) log.LogInfo("Not connected because there is no channel.");
        return false;
    }
    return m_channel->isConnected(log, verbose);
}

bool SChannel::getLocalHostname(StringBuffer& out, LogBase& log) {
    return m_channel && m_channel->getLocalHostname(out, log);
}

bool SChannel::connect(const char* host, int32_t port, const IoContext& io, bool& dnsFailedOut,
                       const ExtPtrArray* clientCerts) {
    return m_channel && m_channel->connect(host, port, io, dnsFailedOut, clientCerts);
}

// No host is passed here: the server name and the certificate check use the one from setHostName
// or the last connect, so set it first.
bool SChannel::handshakeOnSocket(TessaroSocket& plainSocket, const IoContext& io,
                                 const ExtPtrArray* clientCerts) {
    return m_channel && m_channel->handshakeOnSocket(plainSocket, io, clientCerts);
}

bool SChannel::sendBytes(const void* data, uint32_t length, const IoContext& io,
                         IoOutcome& outcome) {
    if (m_channel) return m_channel->sendBytes(data, length, io, outcome);
    // The caller may pass an outcome left from an earlier send; clearing it first leaves fatal as
    // the only reason reported.
    outcome.clearFlags();
    outcome.fatal = true;
    return false;
}

bool SChannel::sendBytesCollecting(const void* data, uint32_t length, const IoContext& io,
                                   IoOutcome& outcome) {
    if (m_channel) return m_channel->sendBytesCollecting(data, length, io, outcome);
    outcome.clearFlags();
    outcome.fatal = true;
    return false;
}

bool SChannel::receiveBytes(DataBuffer& out, const IoContext& io, IoOutcome& outcome,
                            bool& endOfSession, int32_t calledFrom) {
    return m_channel && m_channel->receiveBytes(out, io, outcome, endOfSession, calledFrom);
}

bool SChannel::shutdown(bool closeSocket, const IoContext& io) {
    return m_channel && m_channel->shutdown(closeSocket, io);
}

void SChannel::forceClose(LogBase& log) {
    if (m_channel) m_channel->forceClose(log);
}

void SChannel::setVerbose(bool on) {
    if (m_channel) m_channel->setVerbose(on);
}

void SChannel::setRateMonitoring(bool on) {
    if (m_channel) m_channel->setRateMonitoring(on);
}

void SChannel::resetRateMonitors() {
    if (m_channel) m_channel->resetRateMonitors();
}

void SChannel::setReadTimeoutSecs(uint32_t seconds) {
    if (m_channel) m_channel->setReadTimeoutSecs(seconds);
}

void SChannel::setPort(int32_t port) {
    if (m_channel) m_channel->setPort(port);
}

void SChannel::setHttpProxy(const char* host, int32_t port) {
    if (m_channel) m_channel->setHttpProxy(host, port);
}

TessaroSocket& SChannel::tcpSocket() {
    return m_channel->socket();
}

void SChannel::takeHeldBytes(DataBuffer& out) {
    if (m_channel) m_channel->takeHeldBytes(out);
}

bool SChannel::holdsReceived() {
    return m_channel && m_channel->holdsReceived();
}

// The verdict is reached only while verification is required: a full handshake with it switched
// off leaves this false, however good the certificate.
bool SChannel::serverCertVerified() {
    return m_channel->serverCertVerified();
}

// The setting is read when the server's certificate arrives, so a change also counts for a
// renegotiation on the present connection.
void SChannel::setRequireSslCertVerify(bool on) {
    m_channel->setRequireServerCertVerify(on);
}

void SChannel::setResumption(std::shared_ptr<const TlsSession> offer, const StringBuffer& peer,
                             bool keepSession) {
    if (m_channel) m_channel->setResumption(std::move(offer), peer, keepSession);
}

// Null before the first handshake and after one that yielded no session.
std::shared_ptr<const TlsSession> SChannel::session() {
    return m_channel ? m_channel->session() : nullptr;
}

bool SChannel::sessionResumed() {
    return m_channel && m_channel->sessionResumed();
}

bool SChannel::getRequireSslCertVerify() {
    return m_channel->requireServerCertVerify();
}

} // namespace tessaro
