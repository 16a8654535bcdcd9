#pragma once

#include "core/text/StringBuffer.h"
#include "net/socket/BandwidthThrottle.h"
#include "net/socket/IoOutcome.h"
#include "net/socket/ParseBuffer.h"
#include "net/socket/PerformanceMon.h"
#include "platform/sockets.h"

#include <cstdint>

namespace tessaro {

class Output;
class PerformanceMon;

// Where a connection's record of received bytes goes (the HTTP session
// log); the socket hands it the bytes it passes on.
class SessionLogSink {
public:
    virtual ~SessionLogSink() = default;
    virtual void logRaw(const void* data, uint32_t length) = 0;
};

class DataBuffer;
class LogBase;
class Output;
class ProgressMonitor;
class SocketReadParams;

// One IPv4 TCP client connection with blocking-looking operations: connect
// with a time-out, send, receive, wait, close. Every wait is cut into
// heartbeat slices so that the application's heartbeat keeps running and its
// abort request (through the ProgressMonitor) and the time-outs can end it.
// Results are booleans; the reason goes to the log, and the out-flags tell a
// time-out, an abort, a fatal error and a close by the peer apart.
//
// One thread at a time; no lock.
class TessaroSocket {
public:
    // Why the last connect failed (connectFailReason).
    enum ConnectFail : int32_t {
        kConnectOk = 0,
        kConnectNoHost = 1,
        kConnectDnsFailed = 2,
        kConnectDnsTimeout = 3,
        kConnectAborted = 4,
        kConnectNoSocket = 5,
        kConnectTimeout = 6,
        kConnectFailed = 7,
    };

    // An idle time-out of 0 stands for this (6 hours).
    static constexpr uint32_t kNoIdleTimeoutMs = 21600000;
    static constexpr uint32_t kDefaultIdleTimeoutMs = 30000;
    static constexpr uint32_t kDefaultConnectTimeoutMs = 7000;
    // Send chunk bounds.
    static constexpr uint32_t kDefaultChunk = 32767;
    static constexpr uint32_t kMinChunk = 1000;
    static constexpr uint32_t kMaxChunk = 2000000;
    // Largest single receive block, and ReadN's work block.
    static constexpr uint32_t kMaxReceiveBlock = 1000000;
    static constexpr uint32_t kReadNBlock = 2200000;

    TessaroSocket();
    virtual ~TessaroSocket();

    TessaroSocket(const TessaroSocket&) = delete;
    TessaroSocket& operator=(const TessaroSocket&) = delete;

    // ---- Settings --------------------------------------------------------
    void setIdleTimeoutMs(uint32_t ms) { m_idleTimeoutMs = ms == 0 ? kNoIdleTimeoutMs : ms; }
    uint32_t getIdleTimeoutMs() const { return m_idleTimeoutMs; }
    // 0 = no bound on resolution and a blocking connect.
    void setConnectTimeoutMs(uint32_t ms) { m_connectTimeoutMs = ms; }
    void setConnectTimeoutSecs(uint32_t s) { m_connectTimeoutMs = s * 1000; }
    uint32_t getConnectTimeoutMs() const { return m_connectTimeoutMs; }
    // Applied to each new socket when 1000 <= n < 2000000.
    void setSendBufferSize(uint32_t n) { m_sendBufferSize = n; }
    void setReceiveBufferSize(uint32_t n) { m_receiveBufferSize = n; }
    // Local address (and port) to bind before connecting; empty = any.
    void setClientBindIp(const char* ip) { m_clientBindIp.setString(ip); }
    const StringBuffer& clientBindIp() const { return m_clientBindIp; }
    void setBindPort(int32_t port) { m_bindPort = port; }
    void setRateMonitoring(bool on) { m_rateMonitoring = on; }
    BandwidthThrottle& uploadThrottle() { return m_uploadThrottle; }
    BandwidthThrottle& downloadThrottle() { return m_downloadThrottle; }
    PerformanceMon& sendRate() { return m_sendRate; }
    PerformanceMon& receiveRate() { return m_receiveRate; }

    // ---- State -----------------------------------------------------------
    bool isConnected();
    bool isSocketInvalid() const { return m_handle == platform::kInvalidSocket; }
    int32_t connectFailReason() const { return m_connectFailReason; }
    // The last connect was refused by the peer (nothing listens there).
    bool connectRefused() const { return m_connectRefused; }
    const StringBuffer& remoteIp() const { return m_remoteIp; }
    uint32_t lastSendError() const { return m_lastSendError; }
    uint32_t serial() const { return m_serial; }

    void setTcpNoDelay(bool on);
    [[nodiscard]] bool setNonBlocking();
    bool setBlocking();
    void applyBufferSizes();
    bool getLocalIpAndPort(StringBuffer& ipOut, int32_t& portOut, LogBase& log);
    // Takes a stream socket that is already connected (one end of a socket
    // pair, an accepted connection); the object owns it from now on.
    void adoptConnectedHandle(platform::SocketHandle handle);
    // Takes the other socket's connection (handle, state, time-outs); the
    // other is left closed.
    void takeOver(TessaroSocket& other);

    // ---- Connecting ------------------------------------------------------
    // Connects to host:port. With a heartbeat and a monitor the waits are
    // sliced and abortable; otherwise they are plain waits bounded by the
    // connect time-out. dnsFailedOut tells that the name did not resolve.
    [[nodiscard]] bool connect(const char* host, int32_t port, uint32_t preWaitMs,
                               uint32_t heartbeatMs, LogBase& log, bool& dnsFailedOut,
                               ProgressMonitor* monitor);
    void close(LogBase& log);

    // ---- Listening (active-mode data connections) -------------------------
    // Each closes what is open and listens anew with a backlog of 1.
    [[nodiscard]] bool listenAnyPort(LogBase& log);
    bool listenOnPort(int32_t port, LogBase& log);
    // A free port of first..last, starting after the port the last range
    // listen of the process took (random the first time), wrapping around.
    [[nodiscard]] bool listenOnPortRange(int32_t first, int32_t last, LogBase& log);
    bool bindToPort(int32_t port, LogBase& log);
    // Moves the next pending connection into `into` (closed before). A wait
    // of 0 waits without limit.
    bool acceptNextConnection(TessaroSocket& into, uint32_t heartbeatMs, uint32_t maxWaitMs,
                              ProgressMonitor* monitor, bool& aborted, LogBase& log);
    [[nodiscard]] bool setKeepAlive(bool on, LogBase& log);
    // The process-wide port the next range listen starts after (tests).
    static int32_t nextActivePort();
    static void setNextActivePort(int32_t port);

    // ---- Sending ---------------------------------------------------------
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, uint32_t chunkSize,
                                 uint32_t heartbeatMs, LogBase& log, ProgressMonitor* monitor);
    [[nodiscard]] bool sendString(const StringBuffer& text, uint32_t chunkSize,
                                  uint32_t heartbeatMs, LogBase& log, ProgressMonitor* monitor);
    // False for an empty buffer.
    [[nodiscard]] bool sendDataBuffer(const DataBuffer& data, uint32_t chunkSize,
                                      uint32_t heartbeatMs, LogBase& log, ProgressMonitor* monitor);

    // ---- Receiving -------------------------------------------------------
    // One read of at most *sizeInOut bytes after waiting for data.
    [[nodiscard]] bool receiveBytes(void* buffer, uint32_t& sizeInOut, uint32_t heartbeatMs,
                                    LogBase& log, ProgressMonitor* monitor, IoOutcome& outcome);
    // One read of at most maxBytes (0 reads one byte; capped at 1000000),
    // appended to out.
    [[nodiscard]] bool receiveAppend(DataBuffer& out, uint32_t maxBytes, uint32_t heartbeatMs,
                                     LogBase& log, ProgressMonitor* monitor, IoOutcome& outcome);
    // Reads exactly size bytes; countOut tells how many arrived.
    [[nodiscard]] bool receiveExact(void* buffer, uint32_t size, uint32_t heartbeatMs, LogBase& log,
                                    ProgressMonitor* monitor, uint32_t& countOut,
                                    IoOutcome& outcome);
    // Appends exactly count bytes, read in blocks of at most 2200000.
    [[nodiscard]] bool ReadN(uint32_t count, DataBuffer& out, SocketReadParams& params,
                             LogBase& log);
    bool readNBytes(uint32_t count, DataBuffer& out, uint32_t heartbeatMs, LogBase& log,
                    ProgressMonitor* monitor, IoOutcome& outcome);
    // Byte by byte until an empty line (CR does not count as content).
    [[nodiscard]] bool receiveUntilBlankLine(DataBuffer& out, uint32_t heartbeatMs, LogBase& log,
                                             ProgressMonitor* monitor);
    // Byte by byte until the end of one line.
    [[nodiscard]] bool receiveLine(DataBuffer& out, uint32_t heartbeatMs, LogBase& log,
                                   ProgressMonitor* monitor);
    // One line, byte by byte, until a line feed; with crBeforeLf a bare LF
    // is stored as CR LF. More than maxLength bytes (0 = no bound) fail the
    // read with the bytes so far in `line`.
    [[nodiscard]] bool receiveThrottled(DataBuffer& line, uint32_t heartbeatMs, LogBase& log,
                                        ProgressMonitor* monitor, bool crBeforeLf,
                                        uint32_t maxLength = 0);
    // Reads until the peer closes (or a receive fails), writing each chunk to
    // the output. True when anything was written; otherwise the last
    // receive's result. bytesInOut/totalInOut grow by what arrived.
    [[nodiscard]] bool readToOutput(Output& out, uint32_t chunkSize, uint32_t heartbeatMs,
                                    LogBase& log, ProgressMonitor* monitor, PerformanceMon* perf,
                                    IoOutcome& outcome, uint64_t& rateOut, uint64_t& bytesInOut,
                                    uint64_t& totalInOut);
    // Everything that arrives until the peer stays quiet for the idle time-out
    // or closes.
    [[nodiscard]] bool receiveUntilQuiet(DataBuffer& out, LogBase& log, ProgressMonitor* monitor,
                                         bool& closed);

    // ---- Waiting ---------------------------------------------------------
    // ---- Streaming a request body and receiving bodies into outputs -------
    // (TessaroSocketStream.cpp)
    uint32_t getConnectTimeoutSecs() const { return m_connectTimeoutMs / 1000; }
    void resetRateMonitors();
    // Writable within the seconds (0: practically forever)?
    [[nodiscard]] bool waitWritableSecs(uint32_t seconds, LogBase& log);
    // Appends what the peer already sent, without waiting for more than a
    // short quiet spell; false when the peer closed or the read failed.
    [[nodiscard]] bool accumulateAvailable(DataBuffer& out, LogBase& log, ProgressMonitor* monitor);
    // Sent bytes into the throttle, rate monitor and progress; false when
    // the application aborted.
    [[nodiscard]] bool countSent(uint32_t sent, LogBase& log, ProgressMonitor* monitor);
    // Sends all bytes: firstChunk-sized pieces for the first firstPasses
    // passes, then laterChunk; what the peer answers meanwhile is drained
    // into received, so a peer that answers early cannot stall the send.
    [[nodiscard]] bool sendBytesAccumulating(const void* data, uint32_t length, uint32_t firstChunk,
                                             uint32_t firstPasses, uint32_t laterChunk,
                                             uint32_t heartbeatMs, LogBase& log,
                                             ProgressMonitor* monitor, DataBuffer& received);
    // Receives until the peer closes (or a read fails) into the output.
    // True when the output grew.
    [[nodiscard]] bool receiveToOutput(uint32_t chunkSize, uint32_t idleTimeoutMs,
                                       PerformanceMon* rate, Output& out, LogBase& log,
                                       SessionLogSink* session, ProgressMonitor* monitor,
                                       SocketReadParams& flags);
    // Receives exactly count bytes into the output (a count of 0 fails).
    [[nodiscard]] bool receiveCountToOutput(uint32_t count, Output& out, uint32_t heartbeatMs,
                                            LogBase& log, SessionLogSink* session,
                                            ProgressMonitor* monitor, SocketReadParams& flags);
    // The same for 64-bit counts (0 succeeds at once).
    [[nodiscard]] bool receiveCountToOutput64(uint64_t count, Output& out, uint32_t heartbeatMs,
                                              LogBase& log, SessionLogSink* session,
                                              ProgressMonitor* monitor, SocketReadParams& flags);

    [[nodiscard]] bool waitReadable(uint32_t heartbeatMs, uint32_t timeoutMs,
                                    ProgressMonitor* monitor, IoOutcome& outcome, LogBase& log);
    [[nodiscard]] bool waitWritable(uint32_t heartbeatMs, uint32_t preWaitMs, uint32_t timeoutMs,
                                    bool forConnect, LogBase& log, ProgressMonitor* monitor,
                                    bool& connectError, IoOutcome& outcome);
    [[nodiscard]] bool selectWritable(uint32_t timeoutMs, bool forConnect, LogBase& log,
                                      bool& connectError, IoOutcome& outcome);
    [[nodiscard]] bool waitForData(uint32_t timeoutMs, LogBase& log, ProgressMonitor* monitor);
    bool selectReadable(uint32_t timeoutMs, LogBase& log, ProgressMonitor* monitor);

    // ---- Names -----------------------------------------------------------
    // A host name to an IPv4 address; refuses address literals.
    [[nodiscard]] bool dnsLookup(const char* host, uint32_t heartbeatMs, uint32_t preWaitMs,
                                 uint32_t timeoutMs, LogBase& log, ProgressMonitor* monitor,
                                 StringBuffer& ipTextOut, uint32_t& ipOut, IoOutcome& outcome);
    // The local machine's name (official name when the resolver knows one).
    static bool getLocalHostname(StringBuffer& out, LogBase& log);
    // Logs a WinSock code under "SocketError".
    static void reportSocketError(uint32_t code, LogBase& log);

    // The raw handle, for the layers that hand the connection on.
    platform::SocketHandle handle() const { return m_handle; }

private:
    [[nodiscard]] bool createSocket(LogBase& log);
    void closeHandle();
    [[nodiscard]] bool connectInner(const char* host, int32_t port, uint32_t preWaitMs,
                                    uint32_t heartbeatMs, LogBase& log, bool& dnsFailedOut,
                                    ProgressMonitor* monitor, bool heartbeatForm);
    void connectSucceeded(LogBase& log, bool logLocal, const char* message);
    bool checkAbort(ProgressMonitor* monitor, uint32_t heartbeatMs);
    // One recv after the wait, shared by the receive operations.
    [[nodiscard]] bool recvStep(void* buffer, uint32_t& sizeInOut, uint32_t heartbeatMs,
                                LogBase& log, ProgressMonitor* monitor, IoOutcome& outcome);
    [[nodiscard]] bool receiveLineLike(DataBuffer& out, uint32_t heartbeatMs, LogBase& log,
                                       ProgressMonitor* monitor, bool crEndsContent);

    uint32_t m_sendBufferSize = 0;
    uint32_t m_receiveBufferSize = 0;
    PerformanceMon m_receiveRate;
    PerformanceMon m_sendRate;
    bool m_connected = false;
    platform::SocketHandle m_handle = platform::kInvalidSocket;
    bool m_nonBlocking = false;
    uint32_t m_serial;
    ParseBuffer m_readAhead;
    BandwidthThrottle m_uploadThrottle;
    BandwidthThrottle m_downloadThrottle;
    uint32_t m_idleTimeoutMs = kDefaultIdleTimeoutMs;
    uint32_t m_connectTimeoutMs = kDefaultConnectTimeoutMs;
    uint32_t m_lastSendError = 0;
    StringBuffer m_remoteIp;
    int32_t m_connectFailReason = kConnectOk;
    bool m_connectRefused = false;
    StringBuffer m_clientBindIp;
    int32_t m_bindPort = 0;
    bool m_rateMonitoring = false;
    // The error a wait found on a connect that did not complete.
    uint32_t m_connectError = 0;
};

} // namespace tessaro
