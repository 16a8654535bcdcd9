#pragma once

#include "core/text/StringBuffer.h"
#include "net/IoOutcome.h"
#include "net/socket/BandwidthThrottle.h"
#include "net/socket/ConnectFail.h"
#include "net/socket/IoContext.h"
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

// An IPv4 TCP client connection whose calls look blocking to the caller:
// connect (with time-out), send, receive, wait and close. Every wait is cut into
// heartbeat slices so that the application's heartbeat keeps running and its
// abort request (through the ProgressMonitor) and the time-outs can end it.
// Each operation runs under the IoContext of its call: its log, monitor,
// heartbeat, idle time-out (0: the socket's own setting) and, when the
// caller's step has one, the step's end, which no trickle of bytes extends.
// Results are booleans; the reason goes to the log, and the out-flags tell a
// time-out, an abort, a fatal error and a close by the peer apart.
//
// One thread at a time; no lock.
class TessaroSocket {
public:
    // Why the last connect failed (connectFailReason): the socket's part of
    // the one list of reasons.
    using enum ConnectFail;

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
    // The idle time-out of calls whose context gives none.
    void setIdleTimeoutMs(uint32_t ms) { m_idleTimeoutMs = ms == 0 ? kNoIdleTimeoutMs : ms; }
    uint32_t getIdleTimeoutMs() const { return m_idleTimeoutMs; }
    // A time-out setting as a context's idle time-out: 0 (or less) is no
    // time-out, as setIdleTimeoutMs has it.
    static uint32_t idleSetting(int64_t ms) {
        return ms <= 0 ? kNoIdleTimeoutMs : ms > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(ms);
    }
    // The idle time-out a call under this context waits with (never 0).
    uint32_t idleTimeoutFor(const IoContext& io) const {
        return io.idleTimeoutMs != 0 ? io.idleTimeoutMs : m_idleTimeoutMs;
    }
    // Kept for the owner to read back; a connect takes its bound from the
    // context of the call.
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
    int32_t bindPort() const { return m_bindPort; }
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
    // Whether TCP_NODELAY is on for the open socket (false when closed).
    bool tcpNoDelay() const;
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
    // Connects to host:port within the context's connect time-out (0: no
    // bound, a blocking connect). With a heartbeat and a monitor the waits
    // are sliced and abortable; otherwise they are plain waits.
    // dnsFailedOut tells that the name did not resolve.
    [[nodiscard]] bool connect(const char* host, int32_t port, const IoContext& io,
                               bool& dnsFailedOut);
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
    bool acceptNextConnection(TessaroSocket& into, uint32_t maxWaitMs, const IoContext& io,
                              bool& aborted);
    [[nodiscard]] bool setKeepAlive(bool on, LogBase& log);
    // The process-wide port the next range listen starts after (tests).
    static int32_t nextActivePort();
    static void setNextActivePort(int32_t port);

    // ---- Sending ---------------------------------------------------------
    // On failure the outcome tells why: the idle time-out (or the step's
    // end) ran out while the peer took nothing more (timedOut), the peer had
    // closed or reset the connection (closed), the application stopped it
    // (aborted), or anything else (fatal). The forms without an outcome are
    // for callers that need no reason.
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, uint32_t chunkSize,
                                 const IoContext& io, IoOutcome& outcome);
    [[nodiscard]] bool sendBytes(const void* data, uint32_t length, uint32_t chunkSize,
                                 const IoContext& io) {
        IoOutcome ignored;
        return sendBytes(data, length, chunkSize, io, ignored);
    }
    [[nodiscard]] bool sendString(const StringBuffer& text, uint32_t chunkSize,
                                  const IoContext& io);
    // False for an empty buffer.
    [[nodiscard]] bool sendDataBuffer(const DataBuffer& data, uint32_t chunkSize,
                                      const IoContext& io, IoOutcome& outcome);
    [[nodiscard]] bool sendDataBuffer(const DataBuffer& data, uint32_t chunkSize,
                                      const IoContext& io) {
        IoOutcome ignored;
        return sendDataBuffer(data, chunkSize, io, ignored);
    }
    // Whether a connection left unused since its last exchange still
    // serves: false (the reason logged) when the peer closed or reset it
    // meanwhile, or sent bytes nobody asked for, which leave it out of step;
    // the caller then closes it. Nothing is read and nothing waited for.
    [[nodiscard]] bool idleConnectionUsable(LogBase& log);

    // ---- Receiving -------------------------------------------------------
    // One read of at most *sizeInOut bytes after waiting for data.
    [[nodiscard]] bool receiveBytes(void* buffer, uint32_t& sizeInOut, const IoContext& io,
                                    IoOutcome& outcome);
    // One read of at most maxBytes (0 reads one byte; capped at 1000000),
    // appended to out.
    [[nodiscard]] bool receiveAppend(DataBuffer& out, uint32_t maxBytes, const IoContext& io,
                                     IoOutcome& outcome);
    // Reads exactly size bytes; countOut tells how many arrived.
    [[nodiscard]] bool receiveExact(void* buffer, uint32_t size, const IoContext& io,
                                    uint32_t& countOut, IoOutcome& outcome);
    // Appends exactly count bytes, read in blocks of at most 2200000.
    [[nodiscard]] bool ReadN(uint32_t count, DataBuffer& out, const IoContext& io,
                             IoOutcome& outcome);
    bool readNBytes(uint32_t count, DataBuffer& out, const IoContext& io, IoOutcome& outcome) {
        return ReadN(count, out, io, outcome);
    }
    // Byte by byte until an empty line (CR does not count as content). More
    // than maxBytes bytes (0 = no bound) fail the read.
    [[nodiscard]] bool receiveUntilBlankLine(DataBuffer& out, const IoContext& io,
                                             uint32_t maxBytes = 0);
    // Byte by byte until the end of one line, with the same bound.
    [[nodiscard]] bool receiveLine(DataBuffer& out, const IoContext& io, uint32_t maxBytes = 0);
    // One line, byte by byte, until a line feed; with crBeforeLf a bare LF
    // is stored as CR LF. More than maxLength bytes (0 = no bound) fail the
    // read with the bytes so far in `line`.
    [[nodiscard]] bool receiveThrottled(DataBuffer& line, const IoContext& io, bool crBeforeLf,
                                        uint32_t maxLength = 0);
    // Reads until the peer closes (or a receive fails), writing each chunk to
    // the output. True when anything was written; otherwise the last
    // receive's result. bytesInOut/totalInOut grow by what arrived.
    [[nodiscard]] bool readToOutput(Output& out, uint32_t chunkSize, const IoContext& io,
                                    PerformanceMon* perf, IoOutcome& outcome, uint64_t& rateOut,
                                    uint64_t& bytesInOut, uint64_t& totalInOut);
    // Everything that arrives until the peer stays quiet for the idle time-out
    // or closes.
    [[nodiscard]] bool receiveUntilQuiet(DataBuffer& out, const IoContext& io, bool& closed);

    // ---- Waiting ---------------------------------------------------------
    // ---- Streaming a request body and receiving bodies into outputs -------
    // (TessaroSocketStream.cpp)
    uint32_t getConnectTimeoutSecs() const { return m_connectTimeoutMs / 1000; }
    void resetRateMonitors();
    // Writable within the seconds (0: practically forever)?
    [[nodiscard]] bool waitWritableSecs(uint32_t seconds, LogBase& log);
    // Appends what the peer already sent, without waiting for more than a
    // short quiet spell; false when the peer closed (outcome.closed, a reset
    // too) or the read failed.
    [[nodiscard]] bool accumulateAvailable(DataBuffer& out, const IoContext& io,
                                           IoOutcome& outcome);
    // Sent bytes into the throttle, rate monitor and progress; false when
    // the application aborted.
    [[nodiscard]] bool countSent(uint32_t sent, const IoContext& io);
    // Sends all bytes: firstChunk-sized pieces for the first firstPasses
    // passes, then laterChunk; what the peer answers meanwhile is drained
    // into received, so a peer that answers early cannot stall the send.
    // The outcome tells why a send failed, as sendBytes's does.
    [[nodiscard]] bool sendBytesAccumulating(const void* data, uint32_t length, uint32_t firstChunk,
                                             uint32_t firstPasses, uint32_t laterChunk,
                                             const IoContext& io, DataBuffer& received,
                                             IoOutcome& outcome);
    // Receives until the peer closes (or a read fails) into the output.
    // True when the output grew.
    [[nodiscard]] bool receiveToOutput(uint32_t chunkSize, PerformanceMon* rate, Output& out,
                                       SessionLogSink* session, const IoContext& io,
                                       IoOutcome& outcome);
    // Receives exactly count bytes into the output (a count of 0 fails).
    [[nodiscard]] bool receiveCountToOutput(uint32_t count, Output& out, SessionLogSink* session,
                                            const IoContext& io, IoOutcome& outcome);
    // The same for 64-bit counts (0 succeeds at once).
    [[nodiscard]] bool receiveCountToOutput64(uint64_t count, Output& out, SessionLogSink* session,
                                              const IoContext& io, IoOutcome& outcome);

    // Waits for data within the context's idle time-out and step end.
    [[nodiscard]] bool waitReadable(const IoContext& io, IoOutcome& outcome);
    // Waits for room (or, forConnect, for the connect to complete) within
    // timeoutMs and the context's step end.
    [[nodiscard]] bool waitWritable(const IoContext& io, uint32_t timeoutMs, bool forConnect,
                                    bool& connectError, IoOutcome& outcome);
    [[nodiscard]] bool selectWritable(const IoContext& io, uint32_t timeoutMs, bool forConnect,
                                      bool& connectError, IoOutcome& outcome);
    [[nodiscard]] bool waitForData(uint32_t timeoutMs, const IoContext& io);
    bool selectReadable(uint32_t timeoutMs, const IoContext& io);

    // ---- Names -----------------------------------------------------------
    // A host name to an IPv4 address within the context's connect time-out;
    // refuses address literals.
    [[nodiscard]] bool dnsLookup(const char* host, const IoContext& io, StringBuffer& ipTextOut,
                                 uint32_t& ipOut, IoOutcome& outcome);
    // The local machine's name (official name when the resolver knows one).
    static bool getLocalHostname(StringBuffer& out, LogBase& log);
    // Logs a WinSock code under "SocketError".
    static void reportSocketError(uint32_t code, LogBase& log);

    // The raw handle, for the layers that hand the connection on.
    platform::SocketHandle handle() const { return m_handle; }

private:
    [[nodiscard]] bool createSocket(LogBase& log);
    void closeHandle();
    [[nodiscard]] bool connectInner(const char* host, int32_t port, const IoContext& io,
                                    bool& dnsFailedOut, bool heartbeatForm);
    void connectSucceeded(LogBase& log, bool logLocal, const char* message);
    static bool checkAbort(const IoContext& io);
    // A failed send call's error code into the outcome (a close or reset by
    // the peer, or another failure), logged; the socket is closed.
    void sendFailed(uint32_t err, uint32_t size, LogBase& log, IoOutcome& outcome);
    // One recv after the wait, shared by the receive operations.
    [[nodiscard]] bool recvStep(void* buffer, uint32_t& sizeInOut, const IoContext& io,
                                IoOutcome& outcome);
    [[nodiscard]] bool receiveLineLike(DataBuffer& out, const IoContext& io, bool crEndsContent,
                                       uint32_t maxBytes);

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
