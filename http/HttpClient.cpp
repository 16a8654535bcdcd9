#include "http/HttpClient.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "http/HttpControl.h"
#include "net/proxy/ProxyConnect.h"
#include "net/tls/SChannel.h"
#include "net/tls/SChannelTessaro.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

namespace {

// Keeps received bytes out of the percentage while a connect runs.
class NoCountingScope {
public:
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

bool proxyBasic(const HttpControl& c) {
    return c.ProxyAuthMethod.getSize() == 0 || c.ProxyAuthMethod.equalsIgnoreCase("basic");
}

} // namespace

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() {
    m_host.clear();
}

void HttpClient::presetRoute(const char* host, int32_t port, bool tls, const char* proxyHost,
                             int32_t proxyPort) {
    cleanHost(host, m_host);
    m_port = port;
    m_tls = tls;
    m_proxyHost.setString(proxyHost != nullptr ? proxyHost : "");
    m_proxyPort = proxyPort;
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
    t->setConnectTimeoutSecs(static_cast<uint32_t>(control.ConnectTimeoutSec));
    t->setIdleTimeoutMs(secondsToMs(control.ReadTimeoutSec));
    if (control.bindAddress.getSize() > 0) t->setBindAddress(control.bindAddress.getString(), 0);
}

bool HttpClient::httpConnect(HttpControl& control, const char* host, int32_t port, bool tls,
                             LogBase& log, ProgressMonitor* monitor, bool& newConnection) {
    newConnection = false;
    LogContextExitor ctx(log, "httpConnect");
    log.LogData("hostname", host != nullptr ? host : "");
    log.LogDataLong("port", port);
    log.LogDataLong("ssl", tls ? 1 : 0);
    if (tls && port == 80)
        log.LogError("SSL on port 80 is probably incorrect!  Normally HTTP on port 80 is non-SSL "
                     "and port 443 is for SSL.");
    if (!tls && port == 443)
        log.LogError("No SSL on port 443 is probably incorrect!  Normally HTTP on port 80 is "
                     "non-SSL and port 443 is for SSL.");
    cleanHost(host, m_host);
    m_port = port;

    if (!m_socket.isConnected(tls, log)) {
        TessaroSocket& plain = m_socket.socket();
        SChannel& channel = m_socket.channel();
        if (tls) {
            LogNull quiet;
            closeTls(channel, control, monitor, quiet);
            applyTlsOptions(channel, control);
        } else {
            plain.close(log);
            plain.setConnectTimeoutSecs(static_cast<uint32_t>(control.ConnectTimeoutSec));
            plain.setIdleTimeoutMs(secondsToMs(control.ReadTimeoutSec));
        }
        m_socket.pending().clear();
        StringBuffer proxyHost;
        int32_t proxyPort = 80;
        control.getProxy(tls ? "https://" : "http://", proxyHost, proxyPort, log, 0);
        m_tls = tls;
        m_proxyHost.setSb(proxyHost);
        m_proxyPort = proxyHost.getSize() > 0 ? proxyPort : 0;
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
            if (tls) {
                LogNull quiet;
                channel.forceClose(quiet);
            } else {
                log.LogDataLong("connectTimeoutSec",
                                static_cast<int32_t>(plain.getConnectTimeoutSecs()));
                log.LogDataLong("idleTimeoutMs", static_cast<int32_t>(plain.getIdleTimeoutMs()));
                plain.close(log);
            }
            log.LogError("Failed to connect.");
            return false;
        }
        newConnection = true;
    }
    if (m_socket.isConnected(tls, log)) {
        log.LogInfo("Connected");
        return true;
    }
    log.LogError("Socket not connected for HTTP request");
    return false;
}

bool HttpClient::connectSocket(TessaroSocket& socket, const char* host, int32_t port,
                               HttpControl& control, LogBase& log, ProgressMonitor* monitor) {
    NoCountingScope scope(monitor);
    const uint32_t connectMs = secondsToMs(control.ConnectTimeoutSec);
    const uint32_t heartbeat = static_cast<uint32_t>(control.HeartbeatMs.load());
    const IoContext io{
        .log = log, .monitor = monitor, .heartbeatMs = heartbeat, .connectTimeoutMs = connectMs};
    socket.setConnectTimeoutMs(connectMs);
    if (control.bindAddress.getSize() > 0) socket.setClientBindIp(control.bindAddress.getString());
    bool dnsFailed = false;
    int32_t failReason = 0;
    bool ok;
    const char* bind =
        control.bindAddress.getSize() > 0 ? control.bindAddress.getString() : nullptr;
    if (control.socksVersion() == 4)
        ok = socks4Connect(socket, host, port, bind, io, dnsFailed, failReason, control);
    else if (control.socksVersion() == 5)
        ok = socks5Connect(socket, host, port, bind, io, dnsFailed, failReason, control);
    else
        ok = socket.connect(host, port, 0, heartbeat, log, dnsFailed, monitor);
    if (dnsFailed) log.LogError("Domain name lookup failed..");
    m_lastDnsFailed = dnsFailed;
    return ok;
}

bool HttpClient::connectSChannel(SChannel& channel, const char* host, int32_t port,
                                 HttpControl& control, LogBase& log, ProgressMonitor* monitor) {
    NoCountingScope scope(monitor);
    SChannelTessaro* t = channel.channel();
    if (t == nullptr) return false;
    const uint32_t connectMs = secondsToMs(control.ConnectTimeoutSec);
    const uint32_t heartbeat = static_cast<uint32_t>(control.HeartbeatMs.load());
    const IoContext io{
        .log = log, .monitor = monitor, .heartbeatMs = heartbeat, .connectTimeoutMs = connectMs};
    t->setHttpProxy("", 0);
    bool dnsFailed = false;
    bool ok;
    if (control.socksVersion() == 4 || control.socksVersion() == 5) {
        LogNull quiet;
        t->forceClose(quiet);
        TessaroSocket tunnel;
        int32_t failReason = 0;
        const char* bind =
            control.bindAddress.getSize() > 0 ? control.bindAddress.getString() : nullptr;
        ok = control.socksVersion() == 4
                 ? socks4Connect(tunnel, host, port, bind, io, dnsFailed, failReason, control)
                 : socks5Connect(tunnel, host, port, bind, io, dnsFailed, failReason, control);
        if (ok) {
            t->setHostName(host);
            t->setPort(port);
            ok = t->handshakeOnSocket(tunnel, connectMs, heartbeat, log, monitor,
                                      control.clientCerts(), false);
        }
    } else {
        ok = t->connect(host, port, connectMs, 0, heartbeat, log, dnsFailed, monitor,
                        control.clientCerts(), false);
    }
    if (dnsFailed) log.LogError("Domain name lookup failed.");
    m_lastDnsFailed = dnsFailed;
    return ok;
}

bool HttpClient::openProxyTunnel(LoggedSocket2& connection, const char* proxyHost,
                                 int32_t proxyPort, const char* host, int32_t port,
                                 HttpControl& control, bool basic, const char* connectFailure,
                                 ProgressMonitor* monitor, LogBase& log) {
    connection.close(log);
    TessaroSocket& plain = connection.socket();
    plain.setConnectTimeoutSecs(static_cast<uint32_t>(control.ConnectTimeoutSec));
    plain.setIdleTimeoutMs(secondsToMs(control.ReadTimeoutSec));
    if (!connectSocket(plain, proxyHost, proxyPort, control, log, monitor)) {
        log.LogError(connectFailure);
        return false;
    }
    HttpTunnel t;
    t.proxyHost = proxyHost;
    t.proxyPort = proxyPort;
    t.host = host;
    t.port = port;
    t.login = control.ProxyLogin.getUtf8();
    t.password = control.ProxyPassword.getUtf8();
    t.basic = basic;
    t.heartbeatMs = static_cast<uint32_t>(control.HeartbeatMs.load());
    t.connectTimeoutMs = secondsToMs(control.ConnectTimeoutSec);
    if (!httpTunnelConnect(plain, t, log, monitor)) {
        plain.close(log);
        return false;
    }
    return true;
}

bool HttpClient::proxySslConnect(const char* proxyHost, int32_t proxyPort, const char* host,
                                 int32_t port, LoggedSocket2* connection, HttpControl& control,
                                 ProgressMonitor* monitor, LogBase& log) {
    if (connection == nullptr) return false;
    if (!openProxyTunnel(*connection, proxyHost, proxyPort, host, port, control,
                         proxyBasic(control), "Failed to connect to proxy server", monitor, log))
        return false;
    TessaroSocket& plain = connection->socket();
    SChannelTessaro* tls = connection->channel().channel();
    if (tls == nullptr) return false;
    applyTlsOptions(connection->channel(), control);
    tls->setHostName(host);
    tls->setPort(port);
    log.LogInfo("Establishing SSL tunnel through proxy...");
    return tls->handshakeOnSocket(plain, secondsToMs(control.ConnectTimeoutSec),
                                  static_cast<uint32_t>(control.HeartbeatMs.load()), log, monitor,
                                  control.clientCerts(), false);
}

void HttpClient::closeConnection(LogBase& log) {
    log.LogInfo("Closing connection to HTTP server. (1)");
    m_socket.close(log);
    m_host.clear();
}

void HttpClient::closeTls(SChannel& channel, HttpControl& control, ProgressMonitor* monitor,
                          LogBase& log) {
    if (!channel.isConnected(log, false)) {
        channel.forceClose(log);
        return;
    }
    // The connection is dropped either way; a failed close exchange only
    // means the peer did not hear the goodbye.
    (void)channel.shutdown(true, static_cast<uint32_t>(control.HeartbeatMs.load()),
                           secondsToMs(control.ReadTimeoutSec), log, monitor);
    channel.forceClose(log);
}

void HttpClient::closeAll(HttpControl& control, ProgressMonitor* monitor, LogBase& log) {
    log.LogInfo("Closing connection to HTTP server. (2)");
    closeTls(m_socket.channel(), control, monitor, log);
    m_socket.socket().close(log);
    m_socket.pending().clear();
    m_host.clear();
}

void HttpClient::setStream(bool tls, int32_t heartbeatMs, int32_t readTimeoutSec,
                           int32_t chunkSize) {
    m_streamTls = tls;
    m_streamHeartbeatMs = heartbeatMs;
    m_streamReadTimeoutSec = readTimeoutSec;
    if (chunkSize > 0) m_sendChunkSize = chunkSize;
    m_streamSmallSends = kStreamSmallSends;
}

uint32_t HttpClient::write(const void* data, uint32_t itemSize, uint32_t count,
                           ProgressMonitor* monitor, LogBase& log) {
    uint64_t total = uint64_t(itemSize) * count;
    if (total > 0xFFFFFFFFull) return 0;
    const uint32_t n = static_cast<uint32_t>(total);
    const uint32_t idle = secondsToMs(m_streamReadTimeoutSec);
    const uint32_t heartbeat = static_cast<uint32_t>(m_streamHeartbeatMs);
    bool ok;
    if (m_streamTls) {
        ok = m_socket.send(true, data, n, heartbeat, idle, log, monitor);
    } else {
        m_socket.socket().setIdleTimeoutMs(idle);
        // The small first sends open the request, not every piece of a body
        // that arrives in many writes. After them a write larger than
        // sendChunkSize is offered to the socket whole: the socket does not
        // block, so it takes what fits and the rest waits for room as before,
        // and the receiver is woken once per write instead of once per
        // 64 KiB piece.
        const uint32_t small = m_streamSmallSends;
        const uint32_t piece = std::max(n, static_cast<uint32_t>(m_sendChunkSize));
        ok = m_socket.sendAccumulating(data, n, piece, heartbeat, log, monitor, small);
        const uint32_t used = std::min<uint32_t>(small, n / 800 + (n % 800 != 0));
        m_streamSmallSends = small - used;
    }
    return ok ? count : 0;
}

uint32_t HttpClient::write64(const void* data, uint64_t itemSize, uint32_t count,
                             ProgressMonitor* monitor, LogBase& log) {
    if (itemSize > 0xFFFFFFFFull) return 0;
    return write(data, static_cast<uint32_t>(itemSize), count, monitor, log);
}

} // namespace tessaro
