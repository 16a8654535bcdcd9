/*
 * Drives one IPv4 TCP connection: resolves a host, connects within a time budget, then sends and
 * receives under time-outs, rate limits and the application's abort. Sends pass through sendBytes,
 * which waits for writability when the system takes no more. Reads pass through recvStep, which
 * waits for data before each recv, except in receiveUntilQuiet, which runs its own loop. The
 * methods share the handle, the connected flag and the blocking mode, and closeHandle resets all
 * three together. Failures are told by an IoOutcome or a connect-fail reason, with details in the
 * log.
 */
#include "net/socket/TessaroSocket.h"

#include "core/TessaroObject.h"
#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "net/dns/HostnameResolve.h"
#include "platform/errors.h"
#include "platform/namelookup.h"
#include "platform/ticks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

namespace tessaro {

namespace {

// Source of the serial each socket passes to the name lookup. The constructor adds 1 to the value
// it fetched, so the first socket gets 1 and no socket gets 0 until the counter wraps.
std::atomic<uint32_t> g_socketSerial{0};

// The slice of a wait between two heartbeats never goes below this.
constexpr uint32_t kMinHeartbeatMs = 50;
// receiveUntilQuiet's piece size and its wait when the idle time-out is 0.
constexpr uint32_t kQuietPiece = 20000;
constexpr uint32_t kQuietDefaultWaitMs = 60000;
// Longest local host name kept for later calls.
constexpr size_t kHostNameCacheMax = 200;

void crumb(int32_t step) {
    breadcrumbs::set(Breadcrumb::SocketGCP, step);
}

// 0 stays 0 because it means no heartbeat at all; 10 becomes 50, and 200 is left as it is.
uint32_t normaliseHeartbeat(uint32_t hb) {
    return (hb > 0 && hb < kMinHeartbeatMs) ? kMinHeartbeatMs : hb;
}

// 0 means unlimited to the caller, but taken literally it would make a wait end at once, so it is
// replaced by the long constant before any arithmetic on it.
uint32_t normaliseTimeout(uint32_t ms) {
    return ms == 0 ? TessaroSocket::kNoIdleTimeoutMs : ms;
}

// Purely informative: when the address cannot be read nothing is logged and the connect still
// counts as good. The 16 characters hold the longest dotted address, 15 characters and the
// terminator.
void logLocalAddress(platform::SocketHandle h, LogBase& log) {
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!platform::socketLocalAddress(h, addr, port)) return;
    char text[16];
    platform::ipv4ToText(addr, text);
    log.LogData("myIP", text);
    log.LogDataLong("myPort", port);
}

} // namespace

TessaroSocket::TessaroSocket() : m_serial(g_socketSerial.fetch_add(1) + 1) {
    m_receiveRate.setDirection(PerformanceMon::kDirectionReceive);
    m_sendRate.setDirection(PerformanceMon::kDirectionSend);
}

// The socket owns its handle. A handle given away by takeOver is already marked invalid here, so
// it is not closed a second time.
TessaroSocket::~TessaroSocket() {
    closeHandle();
}

// ---- Settings and state ------------------------------------------------

bool TessaroSocket::isConnected() {
    // Tells the last known state without asking the peer: a connection the peer has dropped still
    // counts as connected until a send, a read or a wait runs into it.
    if (m_handle == platform::kInvalidSocket) m_connected = false;
    return m_connected;
}

// The option goes straight to the open handle and is not remembered, so it has no effect before a
// connect and must be set again after a new one.
void TessaroSocket::setTcpNoDelay(bool on) {
    if (m_handle != platform::kInvalidSocket) platform::socketSetNoDelay(m_handle, on);
}

bool TessaroSocket::tcpNoDelay() const {
    bool on = false;
    return m_handle != platform::kInvalidSocket && platform::socketGetNoDelay(m_handle, on) && on;
}

bool TessaroSocket::setNonBlocking() {
    if (m_handle == platform::kInvalidSocket) return false;
    // m_nonBlocking mirrors the mode of the handle and saves the system call when nothing changes.
    // It must therefore be set to false whenever m_handle gets a new socket.
    if (m_nonBlocking) return true;
    m_nonBlocking = platform::socketSetNonBlocking(m_handle, true);
    return m_nonBlocking;
}

bool TessaroSocket::setBlocking() {
    if (m_handle == platform::kInvalidSocket) return false;
    if (!m_nonBlocking) return true;
    // On failure the flag keeps saying non-blocking, so it still matches the handle and the next
    // call tries again.
    if (!platform::socketSetNonBlocking(m_handle, false)) return false;
    m_nonBlocking = false;
    return true;
}

void TessaroSocket::applyBufferSizes() {
    if (m_handle == platform::kInvalidSocket) return;
    // A size outside 1000 to 1999999, such as 0, leaves the system's own buffer size in place. The
    // result of the call is not looked at, since a connection works with any buffer size.
    if (m_sendBufferSize >= 1000 && m_sendBufferSize < 2000000)
        platform::socketSetSendBufferSize(m_handle, m_sendBufferSize);
    if (m_receiveBufferSize >= 1000 && m_receiveBufferSize < 2000000)
        platform::socketSetReceiveBufferSize(m_handle, m_receiveBufferSize);
}

bool TessaroSocket::getLocalIpAndPort(StringBuffer& ipOut, int32_t& portOut, LogBase& log) {
    // Both results are reset first, so after a failure the caller finds an empty address and port
    // 0, not values from an earlier call.
    ipOut.clear();
    portOut = 0;
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("Cannot get socket name: INVALID_SOCKET.");
        return false;
    }
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!platform::socketLocalAddress(m_handle, addr, port)) {
        reportSocketError(platform::getLastError(), log);
        log.LogError("Failed to getsockname");
        return false;
    }
    char text[16];
    platform::ipv4ToText(addr, text);
    ipOut.setString(text);
    portOut = port;
    return true;
}

// Takes ownership of a handle that is already connected, closing the one held before. Rates and
// read-ahead start afresh, because they belonged to the earlier connection.
void TessaroSocket::adoptConnectedHandle(platform::SocketHandle handle) {
    closeHandle();
    m_handle = handle;
    // The mode of a foreign handle is not known. With the flag at false, setNonBlocking really
    // makes the system call and does not return early.
    m_nonBlocking = false;
    // Every send and read switches it again and reports a failure there.
    (void)setNonBlocking();
    m_connected = true;
    m_readAhead.clear();
    m_receiveRate.reset();
    m_sendRate.reset();
}

void TessaroSocket::takeOver(TessaroSocket& other) {
    // Without this test, taking over from itself would close the very handle that is to be kept.
    if (&other == this) return;
    closeHandle();
    m_handle = other.m_handle;
    m_nonBlocking = other.m_nonBlocking;
    m_connected = other.m_connected;
    m_lastSendError = other.m_lastSendError;
    m_idleTimeoutMs = other.m_idleTimeoutMs;
    m_connectTimeoutMs = other.m_connectTimeoutMs;
    m_remoteIp.setSb(other.m_remoteIp);
    m_connectFailReason = other.m_connectFailReason;
    // From here on only this object may close the handle. If the other kept it, its destructor
    // would end the connection under the new owner.
    other.m_handle = platform::kInvalidSocket;
    other.m_nonBlocking = false;
    other.m_connected = false;
    // The buffer sizes are this object's own settings, not copied from the other, so they are
    // applied to the handle it has just received.
    applyBufferSizes();
}

// ---- Connect -------------------------------------------------------------

void TessaroSocket::closeHandle() {
    // May be called repeatedly: without a handle only the connected flag is cleared. The error
    // paths and the destructor rely on this.
    if (m_handle != platform::kInvalidSocket) {
        platform::socketShutdownBoth(m_handle);
        platform::socketClose(m_handle);
        m_handle = platform::kInvalidSocket;
        m_nonBlocking = false;
        // Bytes read ahead belong to the connection that ends here and must not be handed out on
        // the next one.
        m_readAhead.clear();
    }
    m_connected = false;
}

void TessaroSocket::close(LogBase& log) {
    (void)log;
    closeHandle();
}

bool TessaroSocket::createSocket(LogBase& log) {
    // An earlier handle is closed first, so the retry loop in connectInner can call this for each
    // attempt without leaking sockets.
    closeHandle();
    platform::SocketHandle h = platform::socketCreateTcp4();
    if (h == platform::kInvalidSocket) {
        reportSocketError(platform::getLastError(), log);
        return false;
    }
    m_handle = h;
    m_nonBlocking = false;
    // Done before the connect, because TCP settles its window scaling in the opening handshake and
    // a receive buffer enlarged later cannot change that.
    applyBufferSizes();
    // Binding is skipped unless an address or a port is set. With only a port the address stays 0,
    // which binds to all local interfaces; with only an address port 0 lets the system choose one.
    if (m_clientBindIp.getSize() != 0 || m_bindPort != 0) {
        log.LogData("BindIpAddr", m_clientBindIp.getString());
        if (m_bindPort != 0) log.LogDataLong("BindPort", m_bindPort);
        log.LogData("ClientBindIP", m_clientBindIp.getString());
        uint32_t addr = 0;
        if (m_clientBindIp.getSize() != 0)
            addr = platform::ipv4FromText(m_clientBindIp.getString());
        if (!platform::socketBind4(m_handle, addr, static_cast<uint16_t>(m_bindPort))) {
            reportSocketError(platform::getLastError(), log);
            log.LogError("Failed to bind to local IP address");
            // A socket without the requested local address must not be used by mistake, so it is
            // closed before the failure is returned.
            closeHandle();
            return false;
        }
    }
    return true;
}

// The common end of every successful connect. The local address and the message are logged only
// when logLocal is set, which connectInner does when it runs without heartbeats.
void TessaroSocket::connectSucceeded(LogBase& log, bool logLocal, const char* message) {
    m_connected = true;
    m_readAhead.clear();
    m_receiveRate.reset();
    m_sendRate.reset();
    if (logLocal) {
        logLocalAddress(m_handle, log);
        log.LogInfo(message);
    }
}

bool TessaroSocket::connect(const char* host, int32_t port, const IoContext& io,
                            bool& dnsFailedOut) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    log.LogDataLong("ConnectTimeoutMs", static_cast<int32_t>(io.connectTimeoutMs));
    // Results of an earlier connect are cleared here, so the reason and the refused flag describe
    // this call alone.
    m_connectFailReason = kConnectOk;
    m_connectRefused = false;
    dnsFailedOut = false;
    // Used for the progress texts only. A host too long for it is cut there, while the connect
    // itself works on the full name.
    char target[600];
    std::snprintf(target, sizeof target, "%s:%d", host ? host : "", port);
    if (monitor) monitor->progressInfo("SocketConnect", target);
    bool ok;
    try {
        // The heartbeat form needs both an interval and a monitor to ask. With either missing,
        // each attempt is a single wait without abort checks.
        ok = connectInner(host, port, io, dnsFailedOut, io.heartbeatMs != 0 && monitor != nullptr);
    } catch (...) {
        // Exceptions, for example from an allocation, end here and become a plain false, so
        // callers need no handler of their own.
        ok = false;
    }
    if (ok && monitor) monitor->progressInfo("SocketConnected", target);
    return ok;
}

// Turns the host into an IPv4 address, opens a socket and tries to connect until it succeeds, the
// peer refuses, the application aborts or the budget is used up. Each failed attempt shortens the
// budget by its own duration and by the pause after it. On success the socket is back in blocking
// mode; when an attempt has failed for good the handle is closed.
bool TessaroSocket::connectInner(const char* host, int32_t port, const IoContext& io,
                                 bool& dnsFailedOut, bool heartbeatForm) {
    LogBase& log = io.log;
    const uint32_t connectTimeoutMs = io.connectTimeoutMs;
    m_remoteIp.clear();
    if (host == nullptr) {
        m_connectFailReason = kConnectNoHost;
        log.LogError("Cannot connect, hostname is NULL");
        return false;
    }
    StringBuffer name(host);
    name.trimWhitespace();
    if (name.getSize() == 0) {
        m_connectFailReason = kConnectNoHost;
        log.LogError("Cannot connect, hostname is zero length");
        return false;
    }
    // This name is mapped directly and causes no lookup, so it works on a machine without a name
    // server.
    if (name.equalsIgnoreCase("localhost")) {
        name.setString("127.0.0.1");
        m_remoteIp.setString("127.0.0.1");
    }

    // Text that is already a dotted address skips the lookup. The invalid marker means that the
    // text is a name.
    uint32_t addr = platform::ipv4FromText(name.getString());
    if (addr == platform::kInvalidIpv4) {
        uint32_t dnsStart = platform::tickCountMs();
        IoOutcome dns;
        StringBuffer ipText;
        // Without the heartbeat form the lookup is polled every 200 ms.
        IoContext lookup(io);
        lookup.heartbeatMs = heartbeatForm ? io.heartbeatMs : 200;
        bool ok =
            resolveHostnameWithRetry(name.getString(), m_serial, 0, lookup, ipText, addr, dns);
        m_remoteIp.setSb(ipText);
        if (!ok || ipText.getSize() == 0) {
            dnsFailedOut = true;
            log.LogError(heartbeatForm ? "Cannot get host by name." : "Cannot get host by name..");
            log.LogData("hostname", name.getString());
            // Abort is tested before time-out, so a lookup the application stopped is never
            // reported as a slow name server.
            m_connectFailReason = dns.aborted    ? kConnectAborted
                                  : dns.timedOut ? kConnectDnsTimeout
                                                 : kConnectDnsFailed;
            return false;
        }
        // Address 0 names no host to connect to, so it counts as a failed lookup even though the
        // resolver reported success.
        if (addr == 0) {
            m_connectFailReason = kConnectDnsFailed;
            return false;
        }
        // With a time-out of 5000 ms, a lookup that took 6000 ms ends the call here, before any
        // socket is made. The unsigned difference stays right when the tick count wraps between
        // the two readings.
        if (connectTimeoutMs != 0 && platform::tickCountMs() - dnsStart >= connectTimeoutMs) {
            m_connectFailReason = kConnectDnsTimeout;
            log.LogError("Application timeout after DNS");
            return false;
        }
    } else {
        m_remoteIp.setSb(name);
    }

    if (!createSocket(log) || m_handle == platform::kInvalidSocket) {
        m_connectFailReason = kConnectNoSocket;
        log.LogError("Cannot connect, invalid socket.");
        return false;
    }

    const uint16_t portHost = static_cast<uint16_t>(port);
    uint32_t budget = connectTimeoutMs;
    uint32_t attempt = 0;
    uint32_t lastSleep = 100;
    bool lastTry = false;
    uint32_t lastError = 0;
    for (;;) {
        crumb(1);
        uint32_t attemptStart = platform::tickCountMs();
        if (attempt > 0) {
            // The pause before this attempt is charged to the budget. With 29500 ms left and a
            // pause of 1000 ms, 28500 remain. With 150 ms left and a pause of 100 ms, 50 would
            // remain, which is raised to 100 and marked as the last try, so that even the final
            // attempt gets a usable wait.
            if (budget < lastSleep) {
                budget = 100;
                lastTry = true;
            } else {
                budget -= lastSleep;
                if (budget < 100) {
                    budget = 100;
                    lastTry = true;
                }
            }
            // The state of a socket whose connect failed is not defined on
            // every system: each attempt gets a fresh one.
            if (!createSocket(log)) {
                m_connectFailReason = kConnectNoSocket;
                log.LogError("Cannot connect, invalid socket.");
                return false;
            }
        }
        // Blocking, the connect would ignore the time-out.
        if (budget != 0 && !setNonBlocking()) {
            m_connectFailReason = kConnectNoSocket;
            log.LogError("Failed to make the socket non-blocking.");
            return false;
        }
        uint32_t err = platform::socketConnect4(m_handle, addr, portHost);
        if (err == 0) {
            // The connect finished at once, which happens mostly with local addresses. Without a
            // budget the socket was never switched, so there is nothing to restore.
            if (budget != 0) setBlocking();
            connectSucceeded(log, !heartbeatForm, "connect successful..");
            return true;
        }
        lastError = err;
        if (err != platform::kWsaWouldBlock) {
            if (err == platform::kWsaInvalidArgument) {
                log.LogData("IP_Address", m_remoteIp.getString());
                log.LogHex("ipAddr", addr);
                log.LogData("Hostname", name.getString());
                log.LogHex("SocketHandle", static_cast<uint32_t>(m_handle));
            }
            log.LogDataLong("sockError", static_cast<int32_t>(err));
        }
        // Would-block is the one answer that means the connect is under way. Any other error is
        // final and is not retried, and without a budget the blocking call has already waited as
        // long as the system allows.
        if (budget == 0 || err != platform::kWsaWouldBlock) break;

        bool connectError = false;
        IoOutcome wait;
        // A non-blocking connect reports its end by making the socket writable, whether it worked
        // or not. The wait helpers read the pending error to tell the two apart and leave it in
        // m_connectError.
        bool writable = heartbeatForm ? waitWritable(io, budget, true, connectError, wait)
                                      : selectWritable(io, budget, true, connectError, wait);
        if (writable) {
            setBlocking();
            connectSucceeded(log, !heartbeatForm, "connect successful.");
            return true;
        }
        // Replaces the would-block code with the real cause, so that the refusal test and the
        // final log line see it.
        if (connectError) lastError = m_connectError;
        // A refusal is an answer: nothing listens there, and asking again
        // within the time-out changes nothing.
        if (connectError && lastError == platform::kWsaConnectionRefused) break;
        // An abort leaves at once with its own reason and skips the failure lines after the loop,
        // since the application asked for it.
        if (wait.aborted) {
            setBlocking();
            m_connectFailReason = kConnectAborted;
            closeHandle();
            return false;
        }
        // The caller's step ended: no more attempts.
        if (io.budgetSpent()) {
            m_connectFailReason = kConnectTimeout;
            break;
        }
        if (lastTry) {
            if (heartbeatForm) {
                m_connectFailReason = kConnectTimeout;
                log.LogDataLong("ConnectTimeoutMs", static_cast<int32_t>(connectTimeoutMs));
                reportSocketError(platform::kWsaWouldBlock, log);
            }
            break;
        }
        uint32_t elapsed = platform::tickCountMs() - attemptStart;
        // An attempt too quick for the clock counts as 100 ms. The budget thus shrinks on every
        // turn and the loop is bound to end.
        if (elapsed == 0) elapsed = 100;
        if (budget <= elapsed) break;
        budget -= elapsed;
        // The pause is 1000 ms while more than 1000 ms are left and 100 ms after that, so a short
        // remainder is not slept away.
        lastSleep = budget > 1000 ? 1000 : 100;
        platform::sleepMs(lastSleep);
        ++attempt;
    }

    if (budget != 0) setBlocking();
    // A more exact reason set inside the loop, such as a time-out, is kept; only an unset one
    // becomes the general failure.
    if (m_connectFailReason == kConnectOk) m_connectFailReason = kConnectFailed;
    m_connectRefused = lastError == platform::kWsaConnectionRefused;
    if (heartbeatForm) {
        log.LogError("Connect function failed");
        if (m_connectRefused) reportSocketError(lastError, log);
    } else {
        log.LogError("Connect function failed.");
        if (lastError != 0) reportSocketError(lastError, log);
    }
    // A socket whose connect failed is of no further use.
    closeHandle();
    return false;
}

// ---- Waiting -------------------------------------------------------------

bool TessaroSocket::waitReadable(const IoContext& io, IoOutcome& outcome) {
    // Waits in slices for data, a close or the end of one of two bounds: the idle time-out,
    // counted afresh in each call, and the context's deadline, shared by all waits of the step.
    // Between slices the application is asked whether to stop. The outcome flag tells which of
    // these ended the wait.
    LogBase& log = io.log;
    const uint32_t heartbeatMs = normaliseHeartbeat(io.heartbeatMs);
    const uint32_t timeoutMs = idleTimeoutFor(io);
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("Invalid socket.");
        outcome.fatal = true;
        return false;
    }
    uint32_t elapsed = 0;
    bool first = true;
    for (;;) {
        // A step's end holds even while data keeps arriving: a peer that
        // trickles its message does not stretch the step.
        const uint32_t left = io.budgetLeftMs();
        if (left == 0) {
            io.logBudgetSpent();
            outcome.timedOut = true;
            return false;
        }
        // Cannot go below zero, because the loop is left as soon as elapsed reaches timeoutMs.
        uint32_t slice = timeoutMs - elapsed;
        if (heartbeatMs != 0 && slice > heartbeatMs) slice = heartbeatMs;
        if (first) {
            // The first slice is shorter, so that the first heartbeat comes
            // early in a long wait.
            slice = std::max<uint32_t>(slice / 2, 50);
            first = false;
        }
        // The deadline falls inside this slice, so the slice is cut to what is left of the step.
        const bool stepEnds = left <= slice;
        if (stepEnds) slice = left;
        platform::WaitResult r = platform::socketWaitReadable(m_handle, slice);
        if (r == platform::WaitResult::Ready) return true;
        if (r == platform::WaitResult::Failed) {
            log.LogError("Error waiting for socket to become ready for reading.");
            outcome.fatal = true;
            // A wait that fails means that the handle is unusable. Closing it makes later calls
            // stop at their own check for an invalid socket.
            closeHandle();
            return false;
        }
        // The step's end, not the idle time-out, cut this slice. The head of the loop then finds
        // the budget spent and logs the time-out that really ran out.
        if (stepEnds) continue;
        elapsed += slice;
        if (elapsed >= timeoutMs) {
            log.LogError("Timeout waiting to read socket or accept connection");
            log.LogDataLong("timeoutMs", static_cast<int32_t>(timeoutMs));
            outcome.timedOut = true;
            return false;
        }
        if (io.monitor && heartbeatMs != 0 && io.monitor->checkAbortAtInterval(heartbeatMs)) {
            log.LogError("socket operation aborted by application callback");
            outcome.aborted = true;
            return false;
        }
    }
}

// One uninterrupted wait, without heartbeats or abort checks. waitWritable falls back to it when
// there is no monitor or no heartbeat.
bool TessaroSocket::selectWritable(const IoContext& io, uint32_t timeoutMs, bool forConnect,
                                   bool& connectError, IoOutcome& outcome) {
    LogBase& log = io.log;
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("invalid socket, not ready for writing.");
        outcome.fatal = true;
        return false;
    }
    timeoutMs = normaliseTimeout(timeoutMs);
    const uint32_t left = io.budgetLeftMs();
    const bool stepEnds = left <= timeoutMs;
    // When the step has already ended this is 0, so the call only polls once and then reports the
    // step's time-out.
    if (stepEnds) timeoutMs = left;
    uint32_t err = 0;
    platform::WaitResult r = platform::socketWaitWritable(m_handle, timeoutMs, err);
    if (r == platform::WaitResult::Failed) {
        log.LogError("select returned a socket error");
        outcome.fatal = true;
        return false;
    }
    if (r == platform::WaitResult::TimedOut) {
        if (stepEnds)
            io.logBudgetSpent();
        else
            log.LogError(forConnect ? "timeout waiting for connect to complete"
                                    : "socket is not ready for writing");
        outcome.timedOut = true;
        return false;
    }
    // Writable with a pending error is how a failed connect shows itself. For a send the error is
    // left alone, as the next send call returns it anyway.
    if (forConnect && err != 0) {
        m_connectError = err;
        connectError = true;
        return false;
    }
    return true;
}

// The heartbeat counterpart of selectWritable: the same result, but the wait is cut into slices so
// that the application can abort. With a time-out of 2500 ms and a heartbeat of 1000 ms it waits
// 1000, 1000 and 500 ms.
bool TessaroSocket::waitWritable(const IoContext& io, uint32_t timeoutMs, bool forConnect,
                                 bool& connectError, IoOutcome& outcome) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = normaliseHeartbeat(io.heartbeatMs);
    timeoutMs = normaliseTimeout(timeoutMs);
    if (monitor == nullptr || heartbeatMs == 0)
        return selectWritable(io, timeoutMs, forConnect, connectError, outcome);
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("invalid socket, not ready for writing.");
        outcome.fatal = true;
        return false;
    }
    uint32_t elapsed = 0;
    for (;;) {
        const uint32_t left = io.budgetLeftMs();
        if (left == 0) {
            io.logBudgetSpent();
            outcome.timedOut = true;
            return false;
        }
        uint32_t slice = std::min(timeoutMs - elapsed, heartbeatMs);
        const bool stepEnds = left <= slice;
        if (stepEnds) slice = left;
        uint32_t err = 0;
        platform::WaitResult r = platform::socketWaitWritable(m_handle, slice, err);
        if (r == platform::WaitResult::Failed) {
            log.LogError("select returned a socket error");
            outcome.fatal = true;
            return false;
        }
        if (r == platform::WaitResult::Ready) {
            if (forConnect && err != 0) {
                m_connectError = err;
                connectError = true;
                return false;
            }
            return true;
        }
        // The elapsed count is left alone, because the next turn ends at the budget check and logs
        // the step's own time-out.
        if (stepEnds) continue;
        elapsed += slice;
        if (elapsed >= timeoutMs) {
            log.LogError(forConnect ? "timeout waiting for connect to complete;"
                                    : "socket is not ready for writing;");
            outcome.timedOut = true;
            return false;
        }
        if (monitor->checkAbortAtInterval(heartbeatMs)) {
            log.LogError("socket operation aborted by application callback");
            outcome.aborted = true;
            return false;
        }
    }
}

// A single wait for data. False covers a time-out, an abort and a failure alike; after a failure
// the handle is closed, which is how receiveUntilQuiet tells them apart.
bool TessaroSocket::selectReadable(uint32_t timeoutMs, const IoContext& io) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    // A time-out of 0 means a short look here, not an endless wait.
    if (timeoutMs == 0) timeoutMs = 20;
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("Wait-for-data passed invalid socket.");
        return false;
    }
    if (monitor) {
        monitor->abortCheck(0);
        if (monitor->abortRequested()) {
            log.LogError("Wait-for-data aborted by app");
            return false;
        }
    }
    platform::WaitResult r = platform::socketWaitReadable(m_handle, timeoutMs);
    if (r == platform::WaitResult::Failed) {
        log.LogError("The peer has closed the socket (TCP) connection");
        closeHandle();
        return false;
    }
    return r == platform::WaitResult::Ready;
}

// With a monitor the wait is cut into slices of 10 to 200 ms and the abort is asked for before
// each one, whatever the context's heartbeat says. The context's idle time-out and deadline play
// no part; only timeoutMs counts.
bool TessaroSocket::waitForData(uint32_t timeoutMs, const IoContext& io) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    if (monitor == nullptr) return selectReadable(timeoutMs, io);
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("Wait-for-data passed invalid socket.");
        return false;
    }
    uint32_t elapsed = 0;
    do {
        monitor->abortCheck(0);
        if (monitor->abortRequested()) {
            log.LogError("Wait-for-data aborted by app");
            return false;
        }
        // A time-out of 450 ms gives 200, 200 and 50 ms. A time-out of 205 ms gives 200 and then
        // 10, so the total may run over by a few milliseconds, and 0 still waits 10 ms once.
        uint32_t slice = std::clamp<uint32_t>(timeoutMs - elapsed, 10, 200);
        platform::WaitResult r = platform::socketWaitReadable(m_handle, slice);
        if (r == platform::WaitResult::Ready) return true;
        if (r == platform::WaitResult::Failed) {
            log.LogError("The peer has closed the socket (TCP) connection");
            closeHandle();
            return false;
        }
        elapsed += slice;
    } while (elapsed < timeoutMs);
    return false;
}

// ---- Sending -------------------------------------------------------------

namespace {

// Send errors that say the peer closed or reset the connection (a broken
// pipe is reported as an aborted connection).
bool peerEndedConnection(uint32_t err) {
    return err == platform::kWsaConnectionReset || err == platform::kWsaConnectionAborted ||
           err == platform::kWsaShutdown || err == platform::kWsaNotConnected;
}

} // namespace

// Records and logs the error, then closes the connection. An end caused by the peer sets closed
// and anything else sets fatal, so the caller can tell a dropped connection from a local fault.
void TessaroSocket::sendFailed(uint32_t err, uint32_t size, LogBase& log, IoOutcome& outcome) {
    m_lastSendError = err;
    reportSocketError(err, log);
    log.LogError("Error sending on socket");
    log.LogDataLong("send_size", static_cast<int32_t>(size));
    if (peerEndedConnection(err))
        outcome.closed = true;
    else
        outcome.fatal = true;
    closeHandle();
}

// Sends the whole buffer in pieces and returns true only when the system has taken every byte.
// That does not mean the peer has received them. After a failure part of the data may already be
// on its way, so the caller cannot simply send the buffer again on the same connection. A length
// of 0 succeeds as long as the socket is open.
bool TessaroSocket::sendBytes(const void* data, uint32_t length, uint32_t chunkSize,
                              const IoContext& io, IoOutcome& outcome) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    outcome.clearFlags();
    if (chunkSize == 0) chunkSize = kDefaultChunk;
    chunkSize = std::clamp(chunkSize, kMinChunk, kMaxChunk);
    m_lastSendError = 0;
    // Limits each single wait for the peer, not the whole send. A large buffer may take far
    // longer, as long as the peer keeps taking data.
    const uint32_t bound = idleTimeoutFor(io);
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("No socket exists for sending (2b)");
        outcome.fatal = true;
        return false;
    }
    // On a blocking socket, send could hang inside the system, where neither the time-out nor the
    // abort check can reach it.
    if (!setNonBlocking()) {
        log.LogError("Failed to make the socket non-blocking.");
        outcome.fatal = true;
        return false;
    }
    // Back to blocking on every way out while the socket is still open.
    struct Restore {
        TessaroSocket& s;
        // When sendFailed has closed the handle, setBlocking finds no socket and does nothing.
        ~Restore() { s.setBlocking(); }
    } restore{*this};

    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t remaining = length;
    while (remaining > 0) {
        uint32_t n = std::min(chunkSize, remaining);
        if (monitor && monitor->checkAbortAtInterval(heartbeatMs)) {
            log.LogError("Socket SendBytes2 aborted by application. (1a)");
            outcome.aborted = true;
            return false;
        }
        bool throttleAbort = false;
        // Runs before each piece, so the pause for earlier bytes is made before new ones are
        // added.
        m_uploadThrottle.throttle(heartbeatMs, monitor, throttleAbort);
        if (throttleAbort) {
            log.LogError("Aborted by application while upload throttling (1b)");
            outcome.aborted = true;
            return false;
        }
        crumb(10);
        uint32_t err = 0;
        int64_t k = platform::socketSend(m_handle, p, n, err);
        if (k < 0) {
            m_lastSendError = err;
            // Would-block is no failure: the system's send buffer is full. The same piece is tried
            // again once the socket is writable.
            if (err != platform::kWsaWouldBlock) {
                sendFailed(err, n, log, outcome);
                return false;
            }
            crumb(11);
            bool connectError = false;
            IoOutcome wait;
            if (!waitWritable(io, bound, false, connectError, wait)) {
                // Only a time-out, an abort or a failed wait gets here. The flags of the local
                // record are carried over one by one, so the caller sees exactly one of them set.
                if (wait.aborted) {
                    log.LogError("Socket send aborted by application");
                    outcome.aborted = true;
                } else if (wait.timedOut) {
                    log.LogDataLong("idleTimeoutMs", static_cast<int32_t>(bound));
                    log.LogError("Socket send idle timeout");
                    // A step's end was logged by the wait itself.
                    if (io.budgetLeftMs() != 0) io.logSendTimedOut(bound);
                    outcome.timedOut = true;
                } else {
                    log.LogError("Socket send failed");
                    outcome.fatal = true;
                }
                return false;
            }
            continue;
        }
        if (k == 0) {
            // Nothing was taken and no error was given. The short sleep keeps the loop from
            // spinning at full load until that changes.
            platform::sleepMs(1);
            continue;
        }
        const uint32_t sent = static_cast<uint32_t>(k);
        // These bytes are already sent, so they are counted before the abort is honoured; the
        // figures stay right even for a send that is cut off.
        if (!countSent(sent, io)) {
            outcome.aborted = true;
            return false;
        }
        // The system may take less than was offered: when 3000 of 8000 bytes went out, the next
        // piece starts at byte 3000.
        p += sent;
        remaining -= sent;
    }
    crumb(12);
    return true;
}

// Gives only success or failure; a caller that needs to know why a send ended must use the form
// with an outcome.
bool TessaroSocket::sendString(const StringBuffer& text, uint32_t chunkSize, const IoContext& io) {
    return sendBytes(text.getString(), static_cast<uint32_t>(text.getSize()), chunkSize, io);
}

bool TessaroSocket::sendDataBuffer(const DataBuffer& data, uint32_t chunkSize, const IoContext& io,
                                   IoOutcome& outcome) {
    outcome.clearFlags();
    // An empty buffer is refused here as a fatal outcome, whereas sendBytes itself accepts a
    // length of 0.
    if (data.getSize() == 0) {
        outcome.fatal = true;
        return false;
    }
    return sendBytes(data.getData(), data.getSize(), chunkSize, io, outcome);
}

// Decides whether a connection kept open between requests can carry another one. It only looks:
// after false the handle is still open and the caller has to close it.
bool TessaroSocket::idleConnectionUsable(LogBase& log) {
    if (m_handle == platform::kInvalidSocket) return false;
    uint32_t err = 0;
    switch (platform::socketIdleState(m_handle, err)) {
    case platform::IdleState::Quiet:
        return true;
    case platform::IdleState::Closed:
        log.LogInfo("The peer closed the connection while it was unused.");
        break;
    // Bytes that came without a request would be read as the start of the next answer, so such a
    // connection is given up although it still works.
    case platform::IdleState::Data:
        log.LogInfo("The peer sent bytes nobody asked for while the connection was unused.");
        break;
    case platform::IdleState::Failed:
        reportSocketError(err, log);
        log.LogInfo("The connection was reset while it was unused.");
        break;
    }
    return false;
}

// ---- Receiving -----------------------------------------------------------

bool TessaroSocket::checkAbort(const IoContext& io) {
    // Without a monitor nobody can ask for an abort, so the answer is no.
    if (io.monitor == nullptr) return false;
    io.monitor->abortCheck(io.heartbeatMs);
    return io.monitor->abortRequested();
}

// The one receive step beneath the exact, block and line readers: waits for data, applies the
// download limit, makes one recv call and updates the counters. sizeInOut carries the room in and
// the byte count out, which may be smaller than asked for. It is 0 after every failure, so callers
// can rely on it without looking at the result.
bool TessaroSocket::recvStep(void* buffer, uint32_t& sizeInOut, const IoContext& io,
                             IoOutcome& outcome) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t want = sizeInOut;
    sizeInOut = 0;
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("This socket is not connected");
        m_connected = false;
        outcome.fatal = true;
        return false;
    }
    crumb(20);
    if (!waitReadable(io, outcome)) return false;
    bool throttleAbort = false;
    // Placed between the wait and the recv, so that the data stays in the system's buffer during
    // the pause. When that buffer fills up, TCP's flow control slows the sender down.
    m_downloadThrottle.throttle(io.heartbeatMs, monitor, throttleAbort);
    if (throttleAbort) {
        log.LogError("Aborted by application while download throttling (2)");
        outcome.aborted = true;
        return false;
    }
    crumb(21);
    uint32_t err = 0;
    int64_t k = platform::socketRecv(m_handle, buffer, want, err);
    // A recv of 0 bytes means that the peer has finished sending. It is reported as closed, not
    // fatal, because for some protocols this is the regular end of a message.
    if (k == 0) {
        log.LogDataLong("numBytesRequested", static_cast<int32_t>(want));
        log.LogError("Connection closed by server.");
        closeHandle();
        outcome.closed = true;
        return false;
    }
    if (k < 0) {
        log.LogLastWindowsError();
        log.LogDataLong("numBytesRequested", static_cast<int32_t>(want));
        log.LogError("Failed to receive data on the TCP socket");
        outcome.fatal = true;
        m_connected = false;
        return false;
    }
    uint32_t got = static_cast<uint32_t>(k);
    sizeInOut = got;
    m_downloadThrottle.addBytes(got);
    if (m_rateMonitoring) m_receiveRate.addBytes(got, monitor);
    if (monitor) {
        bool stop = false;
        monitor->consumeBytes(got, stop);
        // The bytes have left the socket and must not be lost, so the step still returns true with
        // the data. Callers that care about the abort have to look at the outcome as well as the
        // result.
        if (stop) outcome.aborted = true;
    }
    return true;
}

bool TessaroSocket::receiveBytes(void* buffer, uint32_t& sizeInOut, const IoContext& io,
                                 IoOutcome& outcome) {
    return recvStep(buffer, sizeInOut, io, outcome);
}

// Appends whatever one step delivers, up to maxBytes, and does not wait for the full amount. A
// request for 0 is raised to 1, because a recv with no room could not be told from a closed
// connection.
bool TessaroSocket::receiveAppend(DataBuffer& out, uint32_t maxBytes, const IoContext& io,
                                  IoOutcome& outcome) {
    if (maxBytes == 0) maxBytes = 1;
    if (maxBytes > kMaxReceiveBlock) maxBytes = kMaxReceiveBlock;
    // Read straight into the buffer's free space.
    uint32_t before = out.getSize();
    if (!out.ensureBuffer(before + maxBytes)) {
        io.log.LogError("Packet memory allocation failed");
        outcome.fatal = true;
        return false;
    }
    uint32_t n = maxBytes;
    bool ok = recvStep(out.getData() + before, n, io, outcome);
    if (n > 0) {
        // ensureBuffer only made room. The data size grows here by what really came in, so after a
        // failed step the buffer's content is unchanged.
        out.setDataSize(before + n);
        return true;
    }
    return ok;
}

// Repeats recvStep until size bytes are there: 10 bytes that arrive as 4 and 6 take two steps.
// After a failure countOut tells how many bytes at the front of the buffer are valid.
bool TessaroSocket::receiveExact(void* buffer, uint32_t size, const IoContext& io,
                                 uint32_t& countOut, IoOutcome& outcome) {
    countOut = 0;
    if (m_handle == platform::kInvalidSocket) {
        io.log.LogError("This socket is not connected");
        m_connected = false;
        outcome.fatal = true;
        return false;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    while (countOut < size) {
        if (checkAbort(io)) {
            outcome.aborted = true;
            return false;
        }
        uint32_t n = size - countOut;
        if (!recvStep(p + countOut, n, io, outcome)) return false;
        countOut += n;
    }
    return true;
}

// Reads count bytes in blocks through a work buffer, so out grows only with data that has arrived
// and a huge count costs no memory in advance. A count of 0 succeeds without touching the socket.
bool TessaroSocket::ReadN(uint32_t count, DataBuffer& out, const IoContext& io,
                          IoOutcome& outcome) {
    if (count == 0) return true;
    uint32_t block = std::min(count, kReadNBlock);
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[block + 16]);
    if (!work) {
        io.log.LogError("Failed to allocate buffer in Socket.ReadN");
        return false;
    }
    uint32_t left = count;
    while (left > 0) {
        if (checkAbort(io)) {
            outcome.aborted = true;
            return false;
        }
        uint32_t n = std::min(left, block);
        uint32_t got = 0;
        bool ok = receiveExact(work.get(), n, io, got, outcome);
        // Done before the result is checked, so bytes that came in ahead of a failure are kept.
        // After false, out may therefore hold part of the data.
        if (got > 0 && !out.append(work.get(), got)) {
            io.log.LogError("Failed to allocate buffer in Socket.ReadN");
            return false;
        }
        if (!ok) return false;
        // Receiving succeeded, which means that all n bytes of the block were delivered.
        left -= n;
    }
    return true;
}

// Reads up to a line feed that finds lineLength at 0. Without crEndsContent that is a blank line,
// and a carriage return is simply not counted. With it, a carriage return sets the length to 0, so
// the first CR LF pair already ends the reading.
bool TessaroSocket::receiveLineLike(DataBuffer& out, const IoContext& io, bool crEndsContent,
                                    uint32_t maxBytes) {
    uint32_t lineLength = 0;
    uint32_t count = 0;
    for (;;) {
        if (checkAbort(io)) return false;
        unsigned char c = 0;
        // One byte at a time, so nothing behind the end of the line is taken from the socket and
        // the next reader finds it there.
        uint32_t n = 1;
        IoOutcome ignored;
        if (!recvStep(&c, n, io, ignored)) return false;
        // The limit covers all bytes of the call, line ends included. The byte that exceeds it has
        // been read but is not appended.
        if (maxBytes != 0 && ++count > maxBytes) {
            io.log.LogError("Line is too long.");
            io.log.LogDataLong("maxLineLength", static_cast<int32_t>(maxBytes));
            return false;
        }
        out.appendByte(c);
        if (c == '\n') {
            if (lineLength == 0) return true;
            lineLength = 0;
        } else if (c == '\r') {
            if (crEndsContent) lineLength = 0;
        } else {
            ++lineLength;
        }
    }
}

// For "a\r\n\r\n" the first line feed finds a length of 1 and resets it; the second finds 0 and
// ends the block. The blank line is part of out.
bool TessaroSocket::receiveUntilBlankLine(DataBuffer& out, const IoContext& io, uint32_t maxBytes) {
    return receiveLineLike(out, io, false, maxBytes);
}

// For "ab\r\n" the carriage return sets the length from 2 to 0, so the line feed right after it
// ends the line.
bool TessaroSocket::receiveLine(DataBuffer& out, const IoContext& io, uint32_t maxBytes) {
    return receiveLineLike(out, io, true, maxBytes);
}

// Reads one line up to its line feed and can bring its end into CR LF form: with crBeforeLf "ab\n"
// is stored as "ab\r\n", while "ab\r\n" stays as it is. maxLength counts the bytes received, not
// the added one.
bool TessaroSocket::receiveThrottled(DataBuffer& line, const IoContext& io, bool crBeforeLf,
                                     uint32_t maxLength) {
    uint32_t count = 0;
    for (;;) {
        if (checkAbort(io)) return false;
        unsigned char c = 0;
        uint32_t n = 1;
        IoOutcome ignored;
        if (!recvStep(&c, n, io, ignored)) return false;
        if (n == 0) continue;
        if (maxLength != 0 && ++count > maxLength) {
            io.log.LogError("Line is too long.");
            io.log.LogDataLong("maxLineLength", static_cast<int32_t>(maxLength));
            return false;
        }
        if (c == '\n' && crBeforeLf && line.lastByte() != '\r') line.appendByte('\r');
        line.appendByte(c);
        if (c == '\n') return true;
    }
}

// Collects data until the peer stays silent for the idle time-out, so running out of time is the
// normal end here and not a failure. closed is only ever set to true, so the caller has to
// initialise it.
bool TessaroSocket::receiveUntilQuiet(DataBuffer& out, const IoContext& io, bool& closed) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("This socket is not connected");
        m_connected = false;
        closed = true;
        return false;
    }
    const uint32_t idle = idleTimeoutFor(io);
    const uint32_t wait = idle == 0 ? kQuietDefaultWaitMs : idle;
    for (;;) {
        if (!waitForData(wait, io)) {
            // waitForData answers false in several cases. An invalid handle means that the wait
            // failed and closed the socket; otherwise it was a time-out, unless the monitor
            // reports an abort.
            if (m_handle == platform::kInvalidSocket) {
                closed = true;
            } else if (monitor == nullptr || !monitor->abortRequested()) {
                log.LogDataLong("timeoutMs2", static_cast<int32_t>(idle));
                log.LogError("WaitForData timed out.");
            }
            break;
        }
        bool throttleAbort = false;
        // With a heartbeat of 0 the pause is one unbroken sleep, so an abort is noticed only by
        // the next wait.
        m_downloadThrottle.throttle(0, monitor, throttleAbort);
        if (throttleAbort) {
            log.LogError("Aborted by application while download throttling (1)");
            break;
        }
        uint32_t before = out.getSize();
        if (!out.ensureBuffer(before + kQuietPiece)) {
            log.LogError("Packet memory allocation failed");
            break;
        }
        uint32_t err = 0;
        int64_t k = platform::socketRecv(m_handle, out.getData() + before, kQuietPiece, err);
        if (k == 0) {
            log.LogError("The peer has closed the socket (TCP) connection");
            closeHandle();
            closed = true;
            break;
        }
        if (k < 0) {
            log.LogLastWindowsError();
            log.LogError("Failed to receive on the TCP socket");
            m_connected = false;
            break;
        }
        out.setDataSize(before + static_cast<uint32_t>(k));
        m_downloadThrottle.addBytes(static_cast<uint32_t>(k));
        if (m_rateMonitoring) m_receiveRate.addBytes(static_cast<uint32_t>(k), monitor);
        if (monitor) {
            bool stop = false;
            monitor->consumeBytes(static_cast<uint32_t>(k), stop);
            if (stop) break;
        }
    }
    // Success means that out holds something, whichever way the loop ended. Bytes that were in the
    // buffer before the call count as well.
    return out.getSize() > 0;
}

// ---- Names ---------------------------------------------------------------

bool TessaroSocket::dnsLookup(const char* host, const IoContext& io, StringBuffer& ipTextOut,
                              uint32_t& ipOut, IoOutcome& outcome) {
    LogBase& log = io.log;
    ipTextOut.clear();
    outcome.aborted = false;
    outcome.timedOut = false;
    if (host == nullptr) {
        log.LogError("DNS lookup failed; hostname is NULL");
        return false;
    }
    StringBuffer name(host);
    name.trimWhitespace();
    if (name.getSize() == 0) {
        log.LogError("DNS lookup failed; hostname is empty");
        log.LogData("hostname", host);
        return false;
    }
    // As in connectInner, the name is answered without asking a server.
    if (name.equalsIgnoreCase("localhost")) {
        ipTextOut.setString("127.0.0.1");
        return true;
    }
    // Only names are accepted. An address is refused here, while connect takes it and skips the
    // lookup.
    if (isDottedQuad(name.getString())) {
        log.LogError("IP address passed to DNS lookup");
        log.LogData("hostname", name.getString());
        return false;
    }
    if (!resolveHostnameWithRetry(name.getString(), m_serial, 0, io, ipTextOut, ipOut, outcome)) {
        log.LogError("DNS lookup failed.");
        log.LogData("hostname", name.getString());
        return false;
    }
    return true;
}

// Asks the system for the machine's name and tries to find its full form in the name service. The
// result is kept for the whole process and shared by all sockets, so a later change of the name is
// not seen.
bool TessaroSocket::getLocalHostname(StringBuffer& out, LogBase& log) {
    static std::mutex cacheLock;
    static StringBuffer* cached = nullptr;
    {
        // The lock covers only the look at the cache. The lookup further down may be slow and runs
        // without it, so other threads are not held up.
        std::lock_guard<std::mutex> hold(cacheLock);
        if (cached != nullptr) {
            out.setSb(*cached);
            return true;
        }
    }
    char name[500];
    if (!platform::localHostName(name, sizeof name)) {
        log.LogError("Failed to get the local host name");
        return false;
    }
    char official[500];
    bool found = platform::lookupCanonicalName(name, official, sizeof official);
    if (!found) {
        StringBuffer cleaned(name);
        static const char kSlips[] = " \t\r\n'\"<>:/@?";
        for (const char* c = kSlips; *c; ++c)
            cleaned.removeChar(*c);
        cleaned.toLowerCase();
        if (cleaned.countChar('.') == 1) cleaned.prepend("www.");
        found = platform::lookupCanonicalName(cleaned.getString(), official, sizeof official);
    }
    // A machine whose own name does not resolve still has a name to give.
    out.setString(found ? official : name);
    // A longer name is still returned, but it is looked up again on each call.
    if (out.getSize() < static_cast<int32_t>(kHostNameCacheMax)) {
        std::lock_guard<std::mutex> hold(cacheLock);
        // Two threads may both have done the lookup. The second test keeps the first result, so
        // the cached object is never replaced while another thread copies it.
        if (cached == nullptr) cached = new StringBuffer(out);
    }
    return true;
}

// Writes a readable line for a socket error and changes nothing else, so it can be called at any
// point of a failure path. The error code has to be fetched before other system calls overwrite
// it, which is why it is passed in.
void TessaroSocket::reportSocketError(uint32_t code, LogBase& log) {
    struct Text {
        uint32_t code;
        const char* text;
    };
    static const Text kTexts[] = {
        {10093, "WSANOTINITIALISED A successful WSAStartup must occur before using this function."},
        {10035, "WSAEWOULDBLOCK The socket would block."},
        {10053, "WSAECONNABORTED An established connection was aborted by the software in your "
                "host machine."},
        {10050, "WSAENETDOWN The network subsystem or the associated service provider has failed."},
        {10047, "WSAEAFNOSUPPORT The specified address family is not supported."},
        {10036, "WSAEINPROGRESS A blocking Windows Sockets 1.1 call is in progress, or the service "
                "provider is still processing a callback function."},
        {10024, "WSAEMFILE No more socket descriptors are available."},
        {10055, "WSAENOBUFS No buffer space is available. The socket cannot be created."},
        {10043, "WSAEPROTONOSUPPORT The specified protocol is not supported."},
        {10041, "WSAEPROTOTYPE The specified protocol is the wrong type for this socket."},
        {10044, "WSAESOCKTNOSUPPORT The specified socket type is not supported in this address "
                "family."},
        {10051, "WSAENETUNREACH A socket operation was attempted to an unreachable network."},
        {10060, "WSAETIMEDOUT A connection attempt failed because the connected party did not "
                "properly respond after a period of time, or established connection failed "
                "because connected host has failed to respond."},
        {10061, "WSAECONNREFUSED No connection could be made because the target machine actively "
                "refused it."},
        {10054, "WSAECONNRESET An existing connection was forcibly closed by the remote host."},
        {10048, "WSAEADDRINUSE Only one usage of each socket address (protocol/network "
                "address/port) is normally permitted."},
        {10013, "WSAEACCES An attempt was made to access a socket in a way forbidden by its access "
                "permissions."},
        {10022, "WSAEINVAL An invalid argument was supplied."},
        {10106, "WSAEPROVIDERFAILEDINIT The requested service provider could not be loaded or "
                "initialized."},
    };
    for (const Text& t : kTexts) {
        if (t.code != code) continue;
        log.LogData("SocketError", t.text);
        if (code == 10035)
            log.LogInfo("A non-blocking operation found the socket not ready; the operation waits "
                        "and tries again.");
        else if (code == 10053 || code == 10054)
            log.LogInfo("The connection was ended outside this program (the peer, a firewall or "
                        "a filter on the way).");
        return;
    }
    char text[32];
    // A code missing from the table is logged in hexadecimal: 10049 appears as "Error 2741".
    std::snprintf(text, sizeof text, "Error %x", code);
    log.LogData("SocketError", text);
    log.LogError("Check to make sure the connection is not blocked by a firewall or anti-virus "
                 "port filtering.");
}

// Books sent bytes with the upload limit, the rate display and the monitor, in that order. False
// means that the application wants to stop, not that the bytes failed to go out. Without a monitor
// the answer is always true, but the upload limit still counts the bytes.
bool TessaroSocket::countSent(uint32_t sent, const IoContext& io) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    m_uploadThrottle.addBytes(sent);
    if (m_rateMonitoring) m_sendRate.addBytes(sent, monitor);
    if (monitor == nullptr) return true;
    bool aborted = false;
    monitor->consumeBytes(sent, aborted);
    if (aborted) log.LogError("Socket send aborted by application");
    return !aborted;
}

} // namespace tessaro
