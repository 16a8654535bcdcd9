/*
 * Opens, reuses and closes the single connection a client object holds, and streams request bodies
 * over it. httpConnect first asks whether the open connection can carry the request; if not, it
 * closes it, looks up the proxy and takes one of three ways: a plain dial, a TLS dial, or a tunnel
 * through the proxy with TLS inside. These share routeFor for the path and ioFor for the
 * time-outs, and leave the route in m_host, m_port, m_proxyHost, m_tls and m_tunnel. For a
 * streamed body the connection must be open and setStream called before write, which takes its
 * settings from there.
 */
#include "http/HttpClient.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "http/HttpControl.h"
#include "net/conn/Dialer.h"
#include "net/tls/SChannel.h"
#include "net/tls/SChannelTessaro.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

namespace {

// Keeps received bytes out of the percentage while a connect runs.
class NoCountingScope {
public:
    // A null monitor is allowed and makes the scope do nothing. The earlier setting is saved and
    // put back instead of being reset to false, so scopes can nest.
    explicit NoCountingScope(ProgressMonitor* m) : m_monitor(m) {
        if (m_monitor) {
            m_previous = m_monitor->noCounting();
            m_monitor->setNoCounting(true);
        }
    }
    ~NoCountingScope() {
        if (m_monitor) m_monitor->setNoCounting(m_previous);
    }

private:
    ProgressMonitor* m_monitor;
    bool m_previous = false;
};

// An empty ProxyAuthMethod counts as Basic, so a proxy login needs no method named to be sent that
// way.
bool proxyBasic(const HttpControl& c) {
    return c.ProxyAuthMethod.getSize() == 0 || c.ProxyAuthMethod.equalsIgnoreCase("basic");
}

} // namespace

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() {
    m_host.clear();
}

// Opens nothing. The host goes through the same cleaning as in httpConnect, so both store the same
// spelling, and the tunnel flag stays off because only a successful openProxyTunnel may set it.
void HttpClient::presetRoute(const char* host, int32_t port, bool tls, const char* proxyHost,
                             int32_t proxyPort) {
    cleanHost(host, m_host);
    m_port = port;
    m_tls = tls;
    m_proxyHost.setString(proxyHost != nullptr ? proxyHost : "");
    m_proxyPort = proxyPort;
    m_tunnel = false;
}

void HttpClient::cleanHost(const char* in, StringBuffer& out) {
    out.setString(in != nullptr ? in : "");
    for (int32_t i = 0; i < out.getSize(); ++i) {
        char* c = out.pCharAt(i);
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
    }
    out.replaceAllOccurrences("http://", "");
    out.replaceAllOccurrences("https://", "");
    out.removeChar('/');
    out.chopAtChar(':');
    out.trimWhitespace();
}

void HttpClient::applyTlsOptions(SChannel& channel, HttpControl& control) {
    SChannelTessaro* t = channel.channel();
    if (t == nullptr) return;
    t->setSslProtocol(control.SslProtocol.getString());
    t->setRequireServerCertVerify(control.verifyServerCerts);
}

// Both time-outs are given in seconds and go through secondsToMs, so 30 becomes 30000 and zero or
// less becomes 0. The read time-out also passes through idleSetting, the connect time-out does
// not.
IoContext HttpClient::ioFor(const HttpControl& control, LogBase& log, ProgressMonitor* monitor) {
    return IoContext{.log = log,
                     .monitor = monitor,
                     .heartbeatMs = static_cast<uint32_t>(control.HeartbeatMs.load()),
                     .idleTimeoutMs =
                         TessaroSocket::idleSetting(secondsToMs(control.ReadTimeoutSec)),
                     .connectTimeoutMs = secondsToMs(control.ConnectTimeoutSec),
                     .idleTimeoutName = "ReadTimeout",
                     .connectTimeoutName = "ConnectTimeout"};
}

// The host here is the dial's target, which for a plain request through an HTTP proxy is the proxy
// itself; a SOCKS setting then applies to the way to that proxy. Versions other than 4 and 5 leave
// the route without SOCKS, and an empty bind address leaves the route's own default.
void HttpClient::routeFor(HttpControl& control, const char* host, int32_t port, Route& route) {
    route.host.setString(host != nullptr ? host : "");
    route.port = port;
    if (control.bindAddress.getSize() > 0) route.bindIp.setSb(control.bindAddress);
    const int32_t socks = control.socksVersion();
    if (socks == 4 || socks == 5) route.useSocks(control, socks);
}

bool HttpClient::httpConnect(HttpControl& control, const char* host, int32_t port, bool tls,
                             LogBase& log, ProgressMonitor* monitor, bool& newConnection) {
    newConnection = false;
    LogContextExitor ctx(log, "httpConnect");
    log.LogData("hostname", host != nullptr ? host : "");
    log.LogDataLong("port", port);
    log.LogDataLong("ssl", tls ? 1 : 0);
    // The two port checks only log; the connect goes on, since a server may really be set up that
    // way.
    if (tls && port == 80)
        log.LogError("SSL on port 80 is probably incorrect!  Normally HTTP on port 80 is non-SSL "
                     "and port 443 is for SSL.");
    if (!tls && port == 443)
        log.LogError("No SSL on port 443 is probably incorrect!  Normally HTTP on port 80 is "
                     "non-SSL and port 443 is for SSL.");
    // Host and port are overwritten before the kept connection is looked at, and that check does
    // not compare them. The caller must therefore pick a client whose open connection already
    // leads to this server by the same proxy.
    cleanHost(host, m_host);
    m_port = port;

    if (!keptConnectionUsable(tls, log)) {
        TessaroSocket& plain = m_socket.socket();
        SChannel& channel = m_socket.channel();
        if (tls) {
            // The old connection's closing messages go to a null log, so they do not mix with the
            // log of the new connect.
            LogNull quiet;
            closeTls(channel, control, monitor, quiet);
            applyTlsOptions(channel, control);
        } else {
            plain.close(log);
        }
        // Bytes left over from the old connection would otherwise be read as the start of the
        // first answer on the new one.
        m_socket.pending().clear();
        StringBuffer proxyHost;
        int32_t proxyPort = 80;
        control.getProxy(tls ? "https://" : "http://", proxyHost, proxyPort, log, 0);
        m_tls = tls;
        m_proxyHost.setSb(proxyHost);
        // A direct connection stores port 0, not the 80 that proxyPort starts with, so its stored
        // route matches the members' initial state.
        m_proxyPort = proxyHost.getSize() > 0 ? proxyPort : 0;
        // Cleared for every new connection; on the proxy TLS path openProxyTunnel sets it again
        // once the tunnel stands.
        m_tunnel = false;
        bool ok;
        if (proxyHost.getSize() > 0) {
            log.LogData("proxyDomain", proxyHost.getString());
            log.LogDataLong("proxyPort", proxyPort);
            if (tls)
                ok = proxySslConnect(proxyHost.getString(), proxyPort, m_host.getString(), port,
                                     &m_socket, control, monitor, log);
            else
                ok = connectSocket(plain, proxyHost.getString(), proxyPort, control, log, monitor);
        } else if (tls) {
            ok = connectSChannel(channel, m_host.getString(), port, control, log, monitor);
        } else {
            ok = connectSocket(plain, m_host.getString(), port, control, log, monitor);
        }
        if (!ok) {
            // A failed attempt is closed here so that a half-open connection is not taken for a
            // kept one by the next call.
            if (tls) {
                LogNull quiet;
                channel.forceClose(quiet);
            } else {
                const IoContext io = ioFor(control, log, monitor);
                log.LogDataLong("connectTimeoutSec",
                                static_cast<int32_t>(io.connectTimeoutMs / 1000));
                log.LogDataLong("idleTimeoutMs", static_cast<int32_t>(io.idleTimeoutMs));
                plain.close(log);
            }
            log.LogError("Failed to connect.");
            return false;
        }
        newConnection = true;
    }
    // Reached for kept and new connections alike, so success is reported only after the
    // connection's state has been asked once more.
    if (m_socket.isConnected(tls, log)) {
        log.LogInfo("Connected");
        return true;
    }
    log.LogError("Socket not connected for HTTP request");
    return false;
}

bool HttpClient::keptConnectionUsable(bool tls, LogBase& log) {
    // A client with nothing open returns here without a message; the line below is logged only
    // when an open connection is given up.
    if (!m_socket.isConnected(tls, log)) return false;
    if (m_socket.idleConnectionUsable(tls, log)) return true;
    log.LogInfo("The kept connection cannot carry the request; opening a new one.");
    return false;
}

bool HttpClient::unaskedBytesWaiting(bool tls, LogBase& log) {
    const Unread found = m_socket.unreadWaiting(tls, log);
    // Bytes followed by a close count too, because they could still be read as an answer. Any
    // other finding returns false and leaves the connection alone. After true the caller has no
    // connection left to send on.
    if (found != Unread::Bytes && found != Unread::BytesThenEnded) return false;
    log.LogError("The connection holds bytes no request asked for; it is not used again.");
    closeConnection(log);
    return true;
}

bool HttpClient::connectSocket(TessaroSocket& socket, const char* host, int32_t port,
                               HttpControl& control, LogBase& log, ProgressMonitor* monitor) {
    // Covers the whole dial, so bytes received while connecting do not move the caller's
    // percentage; the setting returns on leaving the function, whether the dial worked or not.
    NoCountingScope scope(monitor);
    Route route;
    routeFor(control, host, port, route);
    DialResult result;
    const bool ok = dialTcp(route, socket, ioFor(control, log, monitor), result);
    if (result.dnsFailed) log.LogError("Domain name lookup failed..");
    // Stored after success as well, so an earlier lookup failure does not linger.
    m_lastDnsFailed = result.dnsFailed;
    return ok;
}

bool HttpClient::connectSChannel(SChannel& channel, const char* host, int32_t port,
                                 HttpControl& control, LogBase& log, ProgressMonitor* monitor) {
    NoCountingScope scope(monitor);
    Route route;
    routeFor(control, host, port, route);
    // Must be set before the dial, which reads from the route whether to go on to TLS and which
    // client certificates to offer.
    route.tls.on = true;
    route.tls.clientCerts = control.clientCerts();
    // The route starts on the connection's TCP socket; the channel takes it
    // over for TLS.
    DialResult result;
    const bool ok = dial(route, m_socket.socket(), &channel, ioFor(control, log, monitor), result);
    if (result.dnsFailed) log.LogError("Domain name lookup failed.");
    m_lastDnsFailed = result.dnsFailed;
    return ok;
}

// Fills in only the proxy part of the route; target, SOCKS and TLS must already be set by the
// caller. The old connection is closed first, since a tunnel needs a fresh one. connectFailure is
// left out of the log when the proxy refused or TLS failed, because in those cases the proxy had
// been reached.
bool HttpClient::openProxyTunnel(LoggedSocket2& connection, Route& route, const char* proxyHost,
                                 int32_t proxyPort, HttpControl& control, const char* scheme,
                                 const char* connectFailure, ProgressMonitor* monitor,
                                 LogBase& log) {
    connection.close(log);
    route.httpProxy.host.setString(proxyHost != nullptr ? proxyHost : "");
    route.httpProxy.port = proxyPort;
    route.httpProxy.authMethod.setFromUtf8(scheme != nullptr ? scheme : "");
    route.httpProxy.user.copyFromX(control.ProxyLogin);
    route.httpProxy.password.copyFromX(control.ProxyPassword);
    NoCountingScope scope(monitor);
    DialResult result;
    const bool ok = dial(route, connection.socket(), &connection.channel(),
                         ioFor(control, log, monitor), result);
    m_lastDnsFailed = result.dnsFailed;
    // Follows the result both ways, so a failed attempt also clears the flag of a former tunnel.
    m_tunnel = ok;
    if (ok) return true;
    // The proxy itself could not be reached.
    if (!result.tlsFailed && result.failReason != kConnectOk &&
        result.failReason != kConnectProxyRefused)
        log.LogError(connectFailure);
    connection.socket().close(log);
    return false;
}

bool HttpClient::proxySslConnect(const char* proxyHost, int32_t proxyPort, const char* host,
                                 int32_t port, LoggedSocket2* connection, HttpControl& control,
                                 ProgressMonitor* monitor, LogBase& log) {
    if (connection == nullptr) return false;
    // Protocol and certificate checking are set on the channel before the dial, because the
    // handshake takes place inside it.
    applyTlsOptions(connection->channel(), control);
    Route route;
    routeFor(control, host, port, route);
    route.tls.on = true;
    route.tls.clientCerts = control.clientCerts();
    log.LogInfo("Establishing SSL tunnel through proxy...");
    return openProxyTunnel(*connection, route, proxyHost, proxyPort, control,
                           proxyBasic(control) ? "Basic" : control.ProxyAuthMethod.getString(),
                           "Failed to connect to proxy server", monitor, log);
}

// Clears the host but keeps port, proxy and TLS flag. Unlike closeAll it has no options or monitor
// to run a timed TLS shutdown with.
void HttpClient::closeConnection(LogBase& log) {
    log.LogInfo("Closing connection to HTTP server. (1)");
    m_socket.close(log);
    m_host.clear();
}

void HttpClient::closeTls(SChannel& channel, HttpControl& control, ProgressMonitor* monitor,
                          LogBase& log) {
    // Without a live TLS session there is nobody to say goodbye to, so the channel is just
    // released.
    if (!channel.isConnected(log, false)) {
        channel.forceClose(log);
        return;
    }
    // The connection is dropped either way; a failed close exchange only
    // means the peer did not hear the goodbye.
    (void)channel.shutdown(true, ioFor(control, log, monitor));
    channel.forceClose(log);
}

void HttpClient::closeAll(HttpControl& control, ProgressMonitor* monitor, LogBase& log) {
    log.LogInfo("Closing connection to HTTP server. (2)");
    // Channel and plain socket are both closed, whichever was in use, so m_tls need not be
    // consulted. The channel goes first because its goodbye still needs the connection.
    closeTls(m_socket.channel(), control, monitor, log);
    m_socket.socket().close(log);
    m_socket.pending().clear();
    m_host.clear();
}

// Call before each streamed body: it renews the allowance of small sends and clears the last
// outcome. A chunk size of zero or less keeps the one set before.
void HttpClient::setStream(bool tls, int32_t heartbeatMs, int32_t readTimeoutSec,
                           int32_t chunkSize) {
    m_streamTls = tls;
    m_streamHeartbeatMs = heartbeatMs;
    m_streamReadTimeoutSec = readTimeoutSec;
    if (chunkSize > 0) m_sendChunkSize = chunkSize;
    m_streamSmallSends = kStreamSmallSends;
    m_streamOutcome.clearFlags();
}

// A time-out is only logged here; the return value speaks of the close alone, so false does not
// mean that the send worked.
bool HttpClient::sendFoundClose(const IoOutcome& outcome, LogBase& log) {
    if (outcome.timedOut)
        log.LogError("The server took no more of the request within ReadTimeout; the request is "
                     "not sent again.");
    return outcome.closed;
}

// Null or empty counts as GET, and case is ignored. Only the decision is made here: the caller
// reconnects and resends, and must itself keep to one repeat, as no count is held.
bool HttpClient::mayResendAfterClose(const char* method, LogBase& log) {
    StringBuffer name(method != nullptr && *method != '\0' ? method : "GET");
    bool repeatable = false;
    for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"})
        repeatable = repeatable || name.equalsIgnoreCase(m);
    StringBuffer line;
    if (repeatable) {
        line.setString("The server closed the kept connection without answering: re-opening "
                       "connection with HTTP server and sending the ");
        line.appendSb(name);
        line.append(" once more.");
        log.LogInfo(line.getString());
        return true;
    }
    line.setString("The server closed the connection without answering the ");
    line.appendSb(name);
    line.append(" request; it is not sent again, since the server may have acted on it.");
    log.LogError(line.getString());
    return false;
}

uint32_t HttpClient::write(const void* data, uint32_t itemSize, uint32_t count,
                           ProgressMonitor* monitor, LogBase& log) {
    // Multiplied in 64 bits so that the limit check sees the true size: 65536 items of 65536 bytes
    // would wrap to 0 in 32 bits. The result is all or nothing, count or 0, even if part of the
    // data went out before a failure.
    uint64_t total = uint64_t(itemSize) * count;
    if (total > 0xFFFFFFFFull) return 0;
    const uint32_t n = static_cast<uint32_t>(total);
    const IoContext io{.log = log,
                       .monitor = monitor,
                       .heartbeatMs = static_cast<uint32_t>(m_streamHeartbeatMs),
                       .idleTimeoutMs =
                           TessaroSocket::idleSetting(secondsToMs(m_streamReadTimeoutSec)),
                       .idleTimeoutName = "ReadTimeout"};
    bool ok;
    if (m_streamTls) {
        ok = m_socket.sendAccumulating(true, data, n, 0, io, m_streamOutcome);
    } else {
        // The small first sends open the request, not every piece of a body
        // that arrives in many writes. After them a write larger than
        // sendChunkSize is offered to the socket whole: the socket does not
        // block, so it takes what fits and the rest waits for room as before,
        // and the receiver is woken once per write instead of once per
        // 64 KiB piece.
        const uint32_t small = m_streamSmallSends;
        const uint32_t piece = std::max(n, static_cast<uint32_t>(m_sendChunkSize));
        ok = m_socket.sendAccumulating(false, data, n, piece, io, m_streamOutcome, small);
        // Pieces of 800 bytes, rounded up: 2000 bytes use 3 (two full, one of 400), taking a fresh
        // allowance of 30 to 27. The remainder test replaces adding 799 first, which could wrap
        // for n near the 32-bit limit.
        const uint32_t used = std::min<uint32_t>(small, n / 800 + (n % 800 != 0));
        m_streamSmallSends = small - used;
    }
    return ok ? count : 0;
}

uint32_t HttpClient::write64(const void* data, uint64_t itemSize, uint32_t count,
                             ProgressMonitor* monitor, LogBase& log) {
    // Checked before the cast, which would cut a larger size down to its low 32 bits. The product
    // with count is checked in write.
    if (itemSize > 0xFFFFFFFFull) return 0;
    return write(data, static_cast<uint32_t>(itemSize), count, monitor, log);
}

} // namespace tessaro
