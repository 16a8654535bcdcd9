/*
 * Runs one protocol connection over either a plain socket or a TLS channel, with m_tls deciding
 * which of the two carries the bytes. connect describes the target in a Route and hands it to
 * dial, while convertToTls hands a smaller Route to startTls on the socket that is already open;
 * after a TLS attempt both record the session through afterHandshake. receiveUntilMatch collects
 * replies by calling receiveBytes repeatedly and parks whatever follows the match in m_readAhead
 * for the next call. Both connecting paths empty that buffer first, so bytes do not pass from one
 * connection, or from plain text, into the next stage.
 */
#include "net/conn/Socket2.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/SslClientCerts.h"
#include "core/progress/ProgressMonitor.h"
#include "net/conn/Dialer.h"
#include "net/conn/TlsChannel.h"
#include "net/conn/UnreadWaiting.h"
#include "net/tls/TlsSession.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tessaro {

Socket2::Socket2() = default;

Socket2::~Socket2() {
    LogNull log;
    // No caller's context exists here, so one is built on the spot: messages go to the LogNull,
    // and m_idleTimeoutMs is the time-out a TLS shutdown gets.
    close(true, IoContext{.log = log, .idleTimeoutMs = m_idleTimeoutMs});
}

uint32_t Socket2::write(const void*, uint32_t, uint32_t, ProgressMonitor*, LogBase&) {
    return 0;
}

uint32_t Socket2::write64(const void* data, uint64_t itemSize, uint32_t count,
                          ProgressMonitor* monitor, LogBase& log) {
    return write(data, static_cast<uint32_t>(itemSize), count, monitor, log);
}

TlsChannel* Socket2::channel() {
    // m_channelMade records the attempt, not its success: when createTlsChannel gives null, later
    // calls return null again without retrying. The channel outlives single connections, so a
    // protocol or verification setting made before connect sits on the same object that dial
    // receives.
    if (!m_channelMade) {
        m_channel = createTlsChannel();
        m_channelMade = true;
    }
    return m_channel.get();
}

void Socket2::offerTlsSession(std::shared_ptr<const TlsSession> session, const StringBuffer& peer) {
    m_offeredSession = std::move(session);
    m_offeredPeer.setSb(peer);
}

void Socket2::resumptionFor(Route& route) const {
    // A connection of its own (FTP control) starts a new session: servers
    // tie their data connections to the control connection's own session,
    // which one resumed from an earlier connection need not be.
    route.tls.keepSession = m_keepTlsSession;
    // The peer name goes along only with a session, so a name left over after a null offer has no
    // effect.
    if (m_offeredSession) {
        route.tls.session = m_offeredSession;
        route.tls.sessionPeer.setSb(m_offeredPeer);
    }
}

void Socket2::afterHandshake(bool ok) {
    // A failed handshake is treated like a missing channel, which clears the resumed flag and,
    // when sessions are kept, the last session too.
    TlsChannel* ch = ok ? m_channel.get() : nullptr;
    m_sessionResumed = ch != nullptr && ch->sessionResumed();
    // A handshake that kept nothing leaves nothing to offer: an older
    // session may belong to a server this object no longer talks to.
    if (m_keepTlsSession) m_lastSession = ch != nullptr ? ch->session() : nullptr;
}

bool Socket2::connect(const char* host, int32_t port, bool tls, const IoContext& io,
                      bool& dnsFailedOut, int32_t& failReasonOut, SslClientCerts* clientCerts,
                      ClsSocksClient* socksSettings, ClsHttpProxyClient* proxySettings) {
    LogBase& log = io.log;
    // Nothing read on an earlier connection may be taken for this one's data.
    m_readAhead.clear();
    dnsFailedOut = false;
    failReasonOut = 0;
    m_hostName.setString(host);
    m_hostName.trimWhitespace();
    m_port = port;
    // A connection left open from before goes first.
    if (m_channel) m_channel->forceClose(log);
    m_socket.close(log);
    // From here until a handshake succeeds the object counts as plain, so after a failed TLS
    // connect isConnected asks m_socket and not the channel.
    m_tls = false;

    Route route;
    route.host.setSb(m_hostName);
    route.port = port;
    route.bindIp.setSb(m_clientBindIp);
    route.bindPort = m_bindPort;
    route.useProxySettings(socksSettings, proxySettings);
    route.tls.on = tls;
    route.tls.clientCerts = clientCerts != nullptr ? clientCerts->clientCerts() : nullptr;
    route.tcpNoDelay = m_tcpNoDelay;
    resumptionFor(route);
    DialResult result;
    const bool ok = dial(route, m_socket, tls ? channel() : nullptr, io, result);
    dnsFailedOut = result.dnsFailed;
    failReasonOut = result.failReason;
    if (tls) afterHandshake(ok);
    if (ok && tls) {
        m_tls = true;
        // An earlier session's close-notify may have left this true, and exchangeCloseNotify would
        // then return without waiting for the new peer's.
        m_endOfSession = false;
    }
    if (!ok && result.tlsFailed && route.socks.version == 4)
        log.LogError("Failed to establish SSL/TLS channel after SOCKS4 connection.");
    return ok;
}

bool Socket2::convertToTls(const IoContext& io, SslClientCerts* clientCerts, bool& ignoredOut) {
    ignoredOut = false;
    // Plain text that arrived before the switch must not be read as if it
    // came through TLS.
    m_readAhead.clear();
    Route route;
    // Host and port are those stored by connect, unless setTlsHostName has replaced the host
    // since. Proxy and bind settings are left out because the TCP connection already exists.
    route.host.setSb(m_hostName);
    route.port = m_port;
    route.tls.on = true;
    route.tls.clientCerts = clientCerts != nullptr ? clientCerts->clientCerts() : nullptr;
    resumptionFor(route);
    DialResult result;
    // m_tls takes the result itself, so after a failed handshake sends and reads are directed at
    // m_socket and not at the channel.
    m_tls = startTls(route, m_socket, channel(), io, result);
    afterHandshake(m_tls);
    if (m_tls) m_endOfSession = false;
    return m_tls;
}

bool Socket2::sendBytes(const void* data, uint32_t length, uint32_t chunkSize, const IoContext& io,
                        IoOutcome& outcome) {
    bool ok;
    if (m_tls && m_channel)
        ok = m_channel->sendBytes(data, length, io, outcome);
    else
        ok = m_socket.sendBytes(data, length, chunkSize, io, outcome);
    // The abort check comes after a successful send, so false with outcome.aborted does not mean
    // that nothing went out: the bytes have already been handed over.
    if (ok && io.monitor && io.monitor->checkAbortAtInterval(io.heartbeatMs)) {
        io.log.LogError("Socket SendBytes2 aborted by application.");
        outcome.aborted = true;
        return false;
    }
    return ok;
}

bool Socket2::idleConnectionUsable(LogBase& log) {
    if (!isConnected(log, false)) return false;
    // Bytes read past the last reply, or under TLS held by the channel (a
    // record that came with the reply, not opened yet), are there as surely
    // as bytes on the socket.
    if (m_readAhead.getSize() != 0 || (m_tls && m_channel && m_channel->holdsReceived())) {
        log.LogInfo("The peer sent bytes nobody asked for while the connection was unused.");
        return false;
    }
    // Asked last, because the socket cannot know of bytes already lifted off it into m_readAhead
    // or the channel.
    return activeSocket().idleConnectionUsable(log);
}

Socket2::Unread Socket2::unreadWaiting(LogBase& log, DataBuffer* seen) {
    LogNull quiet;
    if (seen != nullptr) seen->clear();
    if (!isConnected(quiet, false)) return Unread::Ended;
    // The qualified name is needed: a plain unreadWaiting would find this method instead of the
    // free function. It gets the quiet log, as the outcome is reported by the switch below.
    const Unread found = tessaro::unreadWaiting(activeSocket(), m_tls ? m_channel.get() : nullptr,
                                                m_readAhead, m_endOfSession, quiet, seen);
    switch (found) {
    case Unread::Nothing:
        break;
    case Unread::Bytes:
        if (seen == nullptr) log.LogError("The server sent bytes no command asked for.");
        break;
    case Unread::Ended:
        log.LogInfo("The peer closed or reset the connection between two exchanges.");
        break;
    case Unread::BytesThenEnded:
        log.LogInfo("The peer sent bytes nobody asked for, then closed the connection.");
        break;
    }
    return found;
}

bool Socket2::receiveBytes(DataBuffer& out, uint32_t maxBytes, const IoContext& io,
                           IoOutcome& outcome) {
    // A separate buffer gives the exact count for m_receivedTotal even when out already holds
    // data. Bytes that arrive with a failing receive are still counted and appended.
    DataBuffer got;
    bool ok;
    if (m_tls && m_channel)
        ok = m_channel->receiveBytes(got, io, outcome, m_endOfSession, 300);
    else
        ok = m_socket.receiveAppend(got, maxBytes, io, outcome);
    m_receivedTotal += got.getSize();
    if (got.getSize() != 0) out.appendDb(got);
    if (ok && io.monitor && io.monitor->checkAbortAtInterval(io.heartbeatMs)) {
        io.log.LogError("Socket ReceiveBytes aborted by application.");
        return false;
    }
    return ok;
}

bool Socket2::receiveUntilMatch(const char* match, StringBuffer& outText, const IoContext& io,
                                IoOutcome& outcome, uint32_t maxText, bool keepNul) {
    LogBase& log = io.log;
    outcome.timedOut = outcome.aborted = outcome.fatal = false;
    outText.clear();
    // An empty match would be found at position 0 of any text, so it is refused; outText has been
    // emptied by then.
    if (match == nullptr || *match == '\0') return false;
    const std::string_view m(match);
    // Only what is handed out loses its NULs: bytes read ahead stay as they
    // came for a next call that keeps them.
    struct Blanks {
        StringBuffer& text;
        bool on;
        // Runs on every return, failures included, and after finish has moved the surplus away.
        // The search therefore sees the NULs as they came, and so does m_readAhead.
        ~Blanks() {
            if (on && text.getSize() != 0)
                std::replace(text.pCharAt(0), text.pCharAt(0) + text.getSize(), '\0', ' ');
        }
    } blanks{outText, !keepNul};

    // Finish: keep the text up to the match, put the rest back.
    auto finish = [&](size_t pos) {
        // With the match "\r\n" and the text "250 OK\r\n220", pos is 6, end is 8 and total is 11:
        // the 3 bytes "220" go to m_readAhead and are cut from outText. m_readAhead is empty at
        // this point, so appending keeps the order of arrival.
        size_t end = pos + m.size();
        size_t total = static_cast<size_t>(outText.getSize());
        if (end < total) {
            m_readAhead.append(outText.getString() + end, static_cast<uint32_t>(total - end));
            outText.shorten(static_cast<int32_t>(total - end));
        }
        return true;
    };

    // Text left from the previous call is searched before the connection is looked at, so a reply
    // that came together with the last one is delivered even if the peer has closed since.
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
        // The match may be split between two reads, so the search steps back by its length. With a
        // 5-byte match and 100 bytes held it starts at 95, while a split match can begin at 96 at
        // the earliest.
        size_t searchStart = before > m.size() ? before - m.size() : 0;
        chunk.clear();
        bool ok = receiveBytes(chunk, kMatchReadSize, io, outcome);
        if (chunk.getSize() != 0) {
            // Checked before appending, so the chunk that would pass the limit is dropped: with
            // maxText 100 and 90 bytes held, 10 more are accepted and 11 are fatal. Under TLS a
            // chunk may exceed kMatchReadSize, as receiveBytes does not apply it there.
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
        // Tested only after the search, so a receive that failed but still delivered the
        // terminator counts as a success.
        if (!ok) return false;
    }
}

void Socket2::close(bool closeSocket, const IoContext& io) {
    LogBase& log = io.log;
    // m_tls stays set after closing, so isConnected goes on asking the channel until the next
    // connect. closeSocket only reaches the shutdown call; the connection is closed either way.
    if (m_tls && m_channel) {
        if (!m_channel->shutdown(closeSocket, io))
            log.LogInfo("No clean TLS shutdown; closing the connection anyway.");
        m_channel->forceClose(log);
    } else {
        m_socket.close(log);
    }
}

void Socket2::forceCloseAll(LogBase& log) {
    // Unlike close, this does not go by m_tls: both the channel and the plain socket are closed.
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
