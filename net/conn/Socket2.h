#pragma once

#include "core/TessaroObject.h"
#include "core/output/Output.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "net/conn/UnreadWaiting.h"
#include "net/socket/IoContext.h"
#include "net/socket/TessaroSocket.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsHttpProxyClient;
class ClsSocksClient;
class LogBase;
class ProgressMonitor;
class SslClientCerts;
class DataSource;
class PerformanceMon;
class TlsChannel;
class TlsSession;
struct Route;

// The connection object of the line-oriented protocol clients (SMTP, POP3,
// FTP): plain TCP or TLS, reached directly or through a SOCKS or HTTP proxy.
// The clients connect, send, read replies up to a terminator
// (receiveUntilMatch) and close; one object serves consecutive connections.
//
// It is an Output only by type: data goes out through sendBytes, and the
// Output write operations refuse.
//
// One thread at a time; no lock.
class Socket2 : public Output, public TessaroObject {
public:
    // Largest read of receiveUntilMatch.
    static constexpr uint32_t kMatchReadSize = 2048;
    // Most text receiveUntilMatch collects while looking for its terminator.
    static constexpr uint32_t kMaxMatchText = 256u << 20;

    Socket2();
    ~Socket2() override;

    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override;
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override;

    // Opens a connection to host:port (through the dialer), TLS from the
    // first byte when tls is set, through the SOCKS or HTTP proxy of the
    // settings when they name one. failReasonOut: the failing layer's code
    // (0 on success). The context gives the log, monitor, heartbeat,
    // time-outs with their names, and verbosity.
    [[nodiscard]] bool connect(const char* host, int32_t port, bool tls, const IoContext& io,
                               bool& dnsFailedOut, int32_t& failReasonOut,
                               SslClientCerts* clientCerts, ClsSocksClient* socksSettings,
                               ClsHttpProxyClient* proxySettings);
    // Switches the open plain connection to TLS (after STARTTLS or STLS),
    // within the context's step bound when it has one.
    [[nodiscard]] bool convertToTls(const IoContext& io, SslClientCerts* clientCerts,
                                    bool& ignoredOut);

    // outcome: why the send failed (a time-out, the peer's close or reset,
    // an abort, anything else), as TessaroSocket::sendBytes tells it.
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, uint32_t chunkSize,
                                 const IoContext& io, IoOutcome& outcome);
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, uint32_t chunkSize,
                                 const IoContext& io) {
        IoOutcome ignored;
        return sendBytes(data, length, chunkSize, io, ignored);
    }
    // One receive, appended to out (maxBytes applies to plain TCP only).
    [[nodiscard]] bool receiveBytes(DataBuffer& out, uint32_t maxBytes, const IoContext& io,
                                    IoOutcome& outcome);
    // Reads until the match text arrives. outText receives everything up to
    // and including the first match; what came after it is kept for the next
    // call. NUL bytes arrive as blanks unless keepNul.
    // maxText bounds what is collected while the match has not come.
    [[nodiscard]] bool receiveUntilMatch(const char* match, StringBuffer& outText,
                                         const IoContext& io, IoOutcome& outcome,
                                         uint32_t maxText = kMaxMatchText, bool keepNul = false);
    // As receiveUntilMatch with the match text in a charset (null = "ansi");
    // what arrived is appended to outText decoded from that charset to
    // UTF-8 ("ansi": kept as it is).
    [[nodiscard]] bool receiveUntilMatchInCharset(const char* match, StringBuffer& outText,
                                                  const char* charset, const IoContext& io,
                                                  IoOutcome& outcome,
                                                  uint32_t maxText = kMaxMatchText);

    // ---- Data channels (FTP) ---------------------------------------------
    // Listening sockets are always plain: false at once while TLS is active.
    [[nodiscard]] bool listenAnyPort(LogBase& log);
    bool listenOnPort(int32_t port, LogBase& log);
    [[nodiscard]] bool listenOnPortRange(int32_t first, int32_t last, LogBase& log);
    bool getLocalIpAndPort(StringBuffer& ipOut, int32_t& portOut, LogBase& log);
    // A new plain connection owned by the caller, or null.
    [[nodiscard]] std::unique_ptr<Socket2> acceptNextConnection(uint32_t maxWaitMs,
                                                                const IoContext& io, bool& aborted);
    // An orderly close whose log lines go nowhere (the context's log is not
    // written).
    void closeQuietly(const IoContext& io);
    [[nodiscard]] bool sendString(const StringBuffer& text, const IoContext& io);
    // Sends the source to its end in chunks (0 = 65535; clamped to
    // 4000..2000000). tail, when given, receives the last 16 bytes sent.
    [[nodiscard]] bool SendOnSocketFromSource(DataSource& source, uint32_t chunkSize,
                                              const IoContext& io, PerformanceMon* perf,
                                              bool report, uint64_t& rateOut, uint64_t& totalInOut,
                                              DataBuffer* tail);
    // Reads until the peer ends the data (TCP close, or a close-notify under
    // TLS), writing to the output. Under TLS an end without the close-notify
    // answers false with the fatal flag.
    [[nodiscard]] bool readToOutput(Output& out, uint32_t chunkSize, const IoContext& io,
                                    PerformanceMon* perf, IoOutcome& outcome, uint64_t& rateOut,
                                    uint64_t& bytesInOut, uint64_t& totalInOut);
    // After CCC: close-notify exchanged by the caller, the TCP connection
    // under the TLS channel becomes this object's plain socket.
    [[nodiscard]] bool dropTlsAfterCcc(LogBase& log);
    // Sends our close-notify and reads until the peer's has arrived, keeping
    // the TCP connection open (the step before dropTlsAfterCcc).
    [[nodiscard]] bool exchangeCloseNotify(const IoContext& io);
    [[nodiscard]] bool setKeepAlive(bool on, LogBase& log);
    void setDownloadRateLimit(uint64_t bytesPerSec);
    void setUploadRateLimit(uint64_t bytesPerSec);
    uint64_t getReceiveBytesPerSec();
    uint32_t getActiveIdleTimeoutMs();
    // The peer's address recorded at connect time.
    const char* getConnectedIp();
    bool getRequireSslCertVerify();
    void setRequireSslCertVerify(bool on);
    bool serverCertVerified();
    // The host name TLS checks the certificate against.
    void setTlsHostName(const char* host) { m_hostName.setString(host); }
    // TLS session resumption. With keepTlsSession a full handshake keeps its
    // session for other connections to offer. offerTlsSession names a session for the following
    // handshakes to offer as to the server `peer` ("host:port" as the session records it), for a
    // connection the caller knows to reach that server (FTP data connections offer the control
    // connection's session); null stops it.
    void setKeepTlsSession(bool on) { m_keepTlsSession = on; }
    void offerTlsSession(std::shared_ptr<const TlsSession> session, const StringBuffer& peer);
    // The session of the last TLS handshake when kept (null otherwise), and
    // whether that handshake resumed one.
    std::shared_ptr<const TlsSession> tlsSession() const { return m_lastSession; }
    bool tlsSessionResumed() const { return m_sessionResumed; }
    // The socket that carries the bytes now (the channel's under TLS).
    TessaroSocket& activeSocket();

    // Whether the connection, unused since its last exchange, still serves:
    // false (the reason logged) when the peer closed or reset it meanwhile,
    // or sent bytes nobody asked for; the caller then closes it. Nothing is
    // read and nothing waited for.
    [[nodiscard]] bool idleConnectionUsable(LogBase& log);
    // What waits between two exchanges (tessaro::unreadWaiting, the rule the
    // HTTP client's kept connections follow too), with its reason logged.
    // Bytes found are read and dropped: the caller closes the connection
    // whatever it finds. With `seen` the first kMaxSeenUnreadBytes of them are
    // kept there for the caller to judge (and their being unasked is the
    // caller's to log).
    using Unread = tessaro::Unread;
    [[nodiscard]] Unread unreadWaiting(LogBase& log, DataBuffer* seen = nullptr);

    // TLS: a close-notify first; then closes.
    void close(bool closeSocket, const IoContext& io);
    // Closes at once, without a close-notify.
    void forceCloseAll(LogBase& log);
    bool isConnected(LogBase& log, bool verbose);

    void setIdleTimeoutMs(uint32_t ms);
    void setConnectTimeoutSecs(uint32_t seconds);
    void setSslProtocol(const char* name);
    void logConnectionType(LogBase& log);
    bool getLocalHostname(StringBuffer& out, LogBase& log);

    // TCP_NODELAY on the connections this object opens or accepts (on by
    // default, as the dialer has it).
    void setTcpNoDelay(bool on) { m_tcpNoDelay = on; }
    void setClientBindIp(const char* ip) { m_clientBindIp.setString(ip); }
    bool isTls() const { return m_tls; }
    bool endOfSession() const { return m_endOfSession; }
    uint64_t receivedTotal() const { return m_receivedTotal; }
    uint32_t getIdleTimeoutMs() const { return m_idleTimeoutMs; }
    // Bytes received beyond the last match, waiting for the next call.
    const DataBuffer& readAhead() const { return m_readAhead; }
    // The plain socket (throttles, rate monitoring, buffer sizes).
    TessaroSocket& socket() { return m_socket; }

private:
    TlsChannel* channel();
    // The route's resumption settings, and what the handshake left.
    void resumptionFor(Route& route) const;
    void afterHandshake(bool ok);

    DataBuffer m_readAhead;
    bool m_tls = false;
    std::unique_ptr<TlsChannel> m_channel;
    bool m_channelMade = false;
    TessaroSocket m_socket;
    bool m_tcpNoDelay = true;
    uint64_t m_receivedTotal = 0;
    StringBuffer m_hostName;
    int32_t m_port = 0;
    StringBuffer m_clientBindIp;
    bool m_keepTlsSession = false;
    std::shared_ptr<const TlsSession> m_lastSession;
    bool m_sessionResumed = false;
    std::shared_ptr<const TlsSession> m_offeredSession;
    StringBuffer m_offeredPeer;
    int32_t m_bindPort = 0;
    bool m_endOfSession = false;
    uint32_t m_idleTimeoutMs = TessaroSocket::kDefaultIdleTimeoutMs;
};

} // namespace tessaro
