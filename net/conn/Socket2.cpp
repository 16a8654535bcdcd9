#include "net/conn/Socket2.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "net/conn/TlsChannel.h"
#include "net/proxy/ClsHttpProxyClient.h"
#include "net/proxy/ClsSocksClient.h"
#include "net/proxy/ProxyConnect.h"

#include <cstring>
#include <string_view>

namespace tessaro {

namespace {

const char kNoTls[] = "TLS is not available in this build.";

} // namespace

Socket2::Socket2() = default;

Socket2::~Socket2() {
    LogNull log;
    close(true, 0, m_idleTimeoutMs, log, nullptr);
}

uint32_t Socket2::write(const void*, uint32_t, uint32_t, ProgressMonitor*, LogBase&) {
    return 0;
}

uint32_t Socket2::write64(const void* data, uint64_t itemSize, uint32_t count,
                          ProgressMonitor* monitor, LogBase& log) {
    return write(data, static_cast<uint32_t>(itemSize), count, monitor, log);
}

TlsChannel* Socket2::channel() {
    if (!m_channelMade) {
        m_channel = createTlsChannel();
        m_channelMade = true;
    }
    return m_channel.get();
}

void Socket2::applyNoDelay(LogBase& log) {
    if (!m_tcpNoDelay) return;
    log.LogInfo("Setting TCP_NODELAY");
    if (m_tls && m_channel)
        m_channel->setTcpNoDelay(true);
    else
        m_socket.setTcpNoDelay(true);
}

bool Socket2::connect(const char* host, int32_t port, bool tls, const IoContext& io,
                      uint32_t preWaitMs, bool& dnsFailedOut, int32_t& failReasonOut,
                      SslClientCerts* clientCerts, ClsSocksClient* socksSettings,
                      ClsHttpProxyClient* proxySettings) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    const uint32_t connectTimeoutMs = io.connectTimeoutMs;
    // Nothing read on an earlier connection may be taken for this one's data.
    m_readAhead.clear();
    dnsFailedOut = false;
    failReasonOut = 0;
    m_hostName.setString(host);
    m_hostName.trimWhitespace();

    int32_t socksVersion = socksSettings ? socksSettings->socksVersion() : 0;
    bool viaHttpProxy = socksVersion != 4 && socksVersion != 5 && proxySettings != nullptr &&
                        proxySettings->hasHttpProxy();
    if (socksVersion != 4 && socksVersion != 5 && !viaHttpProxy)
        return connectDirect(host, port, tls, io, preWaitMs, dnsFailedOut, failReasonOut,
                             clientCerts);

    // Through a proxy: the tunnel runs on the plain socket; TLS, when asked
    // for, is set up over it afterwards.
    if (m_tls && m_channel) m_channel->forceClose(log);
    m_tls = false;
    bool ok;
    if (socksVersion == 4)
        ok = socks4Connect(m_socket, host, port, m_clientBindIp.getString(), io, dnsFailedOut,
                           failReasonOut, *socksSettings);
    else if (socksVersion == 5)
        ok = socks5Connect(m_socket, host, port, m_clientBindIp.getString(), io, dnsFailedOut,
                           failReasonOut, *socksSettings);
    else
        ok = HttpProxyConnect(m_socket, host, port, m_clientBindIp.getString(), io, dnsFailedOut,
                              failReasonOut, *proxySettings);
    if (!ok) return false;
    applyNoDelay(log);
    if (!tls) return true;
    if (tlsOverPlainSocket(connectTimeoutMs, heartbeatMs, log, monitor, clientCerts, false))
        return true;
    if (socksVersion == 4)
        log.LogError("Failed to establish SSL/TLS channel after SOCKS4 connection.");
    else if (socksVersion == 5)
        m_socket.close(log);
    return false;
}

bool Socket2::tlsOverPlainSocket(uint32_t idleTimeoutMs, uint32_t heartbeatMs, LogBase& log,
                                 ProgressMonitor* monitor, SslClientCerts* clientCerts,
                                 bool verbose) {
    TlsChannel* ch = channel();
    if (ch == nullptr) {
        log.LogError(kNoTls);
        m_tls = false;
        return false;
    }
    ch->setHostName(m_hostName);
    m_tls = ch->handshakeOnSocket(m_socket, idleTimeoutMs, heartbeatMs, log, monitor, clientCerts,
                                  verbose);
    if (m_tls) m_endOfSession = false;
    return m_tls;
}

bool Socket2::connectDirect(const char* host, int32_t port, bool tls, const IoContext& io,
                            uint32_t preWaitMs, bool& dnsFailedOut, int32_t& failReasonOut,
                            SslClientCerts* clientCerts) {
    LogBase& log = io.log;
    failReasonOut = 0;
    m_tls = tls;
    if (tls) {
        // A plain connection left open from before goes first.
        m_socket.close(log);
        TlsChannel* ch = channel();
        if (ch == nullptr) {
            log.LogError(kNoTls);
            m_tls = false;
            return false;
        }
        ch->setBindAddress(m_clientBindIp.getString(), m_bindPort);
        bool ok = ch->connect(host, port, io.connectTimeoutMs, preWaitMs, io.heartbeatMs, log,
                              dnsFailedOut, io.monitor, clientCerts, io.verbose);
        if (ok) {
            applyNoDelay(log);
            m_endOfSession = false;
        }
        failReasonOut = ch->getFailReason();
        return ok;
    }
    if (m_channel) m_channel->forceClose(log);
    m_socket.setClientBindIp(m_clientBindIp.getString());
    m_socket.setConnectTimeoutMs(io.connectTimeoutMs);
    bool ok =
        m_socket.connect(host, port, preWaitMs, io.heartbeatMs, log, dnsFailedOut, io.monitor);
    if (ok) applyNoDelay(log);
    failReasonOut = m_socket.connectFailReason();
    return ok;
}

bool Socket2::convertToTls(uint32_t heartbeatMs, uint32_t idleTimeoutMs, LogBase& log,
                           ProgressMonitor* monitor, SslClientCerts* clientCerts, bool& ignoredOut,
                           bool verbose) {
    ignoredOut = false;
    // Plain text that arrived before the switch must not be read as if it
    // came through TLS.
    m_readAhead.clear();
    return tlsOverPlainSocket(idleTimeoutMs, heartbeatMs, log, monitor, clientCerts, verbose);
}

bool Socket2::sendBytes(const void* data, uint32_t length, uint32_t chunkSize, uint32_t heartbeatMs,
                        uint32_t idleTimeoutMs, LogBase& log, ProgressMonitor* monitor) {
    bool ok;
    if (m_tls && m_channel) {
        ok = m_channel->sendBytes(data, length, heartbeatMs, idleTimeoutMs, log, monitor);
    } else {
        m_socket.setIdleTimeoutMs(idleTimeoutMs);
        ok = m_socket.sendBytes(data, length, chunkSize, heartbeatMs, log, monitor);
    }
    if (ok && monitor && monitor->checkAbortAtInterval(heartbeatMs)) {
        log.LogError("Socket SendBytes2 aborted by application.");
        return false;
    }
    return ok;
}

bool Socket2::receiveBytes(DataBuffer& out, uint32_t maxBytes, uint32_t heartbeatMs,
                           uint32_t idleTimeoutMs, LogBase& log, ProgressMonitor* monitor,
                           IoOutcome& outcome) {
    DataBuffer got;
    bool ok;
    if (m_tls && m_channel) {
        ok = m_channel->receiveBytes(got, heartbeatMs, idleTimeoutMs, log, monitor, outcome,
                                     m_endOfSession, 300);
    } else {
        m_socket.setIdleTimeoutMs(idleTimeoutMs);
        ok = m_socket.receiveAppend(got, maxBytes, heartbeatMs, log, monitor, outcome);
    }
    m_receivedTotal += got.getSize();
    if (got.getSize() != 0) out.appendDb(got);
    if (ok && monitor && monitor->checkAbortAtInterval(heartbeatMs)) {
        log.LogError("Socket ReceiveBytes aborted by application.");
        return false;
    }
    return ok;
}

bool Socket2::receiveUntilMatch(const char* match, StringBuffer& outText, uint32_t heartbeatMs,
                                uint32_t idleTimeoutMs, LogBase& log, ProgressMonitor* monitor,
                                IoOutcome& outcome, uint32_t maxText) {
    outcome.timedOut = outcome.aborted = outcome.fatal = false;
    outText.clear();
    if (match == nullptr || *match == '\0') return false;
    const std::string_view m(match);

    // Finish: keep the text up to the match, put the rest back.
    auto finish = [&](size_t pos) {
        size_t end = pos + m.size();
        size_t total = static_cast<size_t>(outText.getSize());
        if (end < total) {
            m_readAhead.append(outText.getString() + end, static_cast<uint32_t>(total - end));
            outText.shorten(static_cast<int32_t>(total - end));
        }
        return true;
    };

    if (m_readAhead.getSize() != 0) {
        outText.appendN(m_readAhead.getData(), static_cast<int32_t>(m_readAhead.getSize()));
        m_readAhead.clear();
        std::string_view have(outText.getString(), static_cast<size_t>(outText.getSize()));
        size_t pos = have.find(m);
        if (pos != std::string_view::npos) return finish(pos);
    }

    DataBuffer chunk;
    for (;;) {
        bool up =
            (m_tls && m_channel) ? m_channel->isConnected(log, false) : m_socket.isConnected();
        if (!up) return false;
        size_t before = static_cast<size_t>(outText.getSize());
        size_t searchStart = before > m.size() ? before - m.size() : 0;
        chunk.clear();
        bool ok =
            receiveBytes(chunk, kMatchReadSize, heartbeatMs, idleTimeoutMs, log, monitor, outcome);
        if (chunk.getSize() != 0) {
            chunk.replaceByte(0, ' ');
            if (before + chunk.getSize() > maxText) {
                log.LogError("Too much data received before the expected terminator.");
                log.LogDataLong("maxBytes", static_cast<int32_t>(maxText));
                outcome.fatal = true;
                return false;
            }
            outText.appendN(chunk.getData(), static_cast<int32_t>(chunk.getSize()));
        }
        if (outcome.aborted || outcome.fatal) return false;
        std::string_view have(outText.getString(), static_cast<size_t>(outText.getSize()));
        size_t pos = have.find(m, searchStart);
        if (pos != std::string_view::npos) return finish(pos);
        if (!ok) return false;
    }
}

void Socket2::close(bool closeSocket, uint32_t heartbeatMs, uint32_t idleTimeoutMs, LogBase& log,
                    ProgressMonitor* monitor) {
    if (m_tls && m_channel) {
        if (!m_channel->shutdown(closeSocket, heartbeatMs, idleTimeoutMs, log, monitor))
            log.LogInfo("No clean TLS shutdown; closing the connection anyway.");
        m_channel->forceClose(log);
    } else {
        m_socket.close(log);
    }
}

void Socket2::forceCloseAll(LogBase& log) {
    if (m_channel) m_channel->forceClose(log);
    m_socket.close(log);
}

bool Socket2::isConnected(LogBase& log, bool verbose) {
    if (m_tls) {
        if (verbose) log.LogInfo("Checking SSL connection...");
        return m_channel && m_channel->isConnected(log, verbose);
    }
    if (verbose) log.LogInfo("Checking non-SSL connection...");
    return m_socket.isConnected();
}

void Socket2::setIdleTimeoutMs(uint32_t ms) {
    if (m_channel) m_channel->setIdleTimeoutMs(ms);
    m_socket.setIdleTimeoutMs(ms);
    m_idleTimeoutMs = ms;
}

void Socket2::setConnectTimeoutSecs(uint32_t seconds) {
    if (m_tls && m_channel)
        m_channel->setConnectTimeoutSecs(seconds);
    else
        m_socket.setConnectTimeoutSecs(seconds);
}

void Socket2::setSslProtocol(const char* name) {
    if (TlsChannel* ch = channel()) ch->setSslProtocol(name);
}

void Socket2::logConnectionType(LogBase& log) {
    log.LogData("ConnectionType", m_tls ? "SSL/TLS" : "Unencrypted TCP/IP");
}

bool Socket2::getLocalHostname(StringBuffer& out, LogBase& log) {
    if (m_tls && m_channel) return m_channel->getLocalHostname(out, log);
    return TessaroSocket::getLocalHostname(out, log);
}

} // namespace tessaro
