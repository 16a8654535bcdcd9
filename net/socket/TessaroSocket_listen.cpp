// Listening, accepting and reading a whole data connection: what the FTP
// client's data channels need of the socket.

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/TessaroRand.h"
#include "core/output/Output.h"
#include "core/progress/ProgressMonitor.h"
#include "net/socket/PerformanceMon.h"
#include "net/socket/TessaroSocket.h"
#include "net/socket/TransferRate.h"
#include "platform/errors.h"
#include "platform/sockets.h"
#include "platform/ticks.h"

#include <memory>
#include <new>

namespace tessaro {

namespace {

// The port the last range listen of the process took; shared by every
// listener of the process without a lock (two listeners racing for one
// port simply move on to the next one).
int32_t g_nextActivePort = 0;

} // namespace

// Gives 0 as long as no range listen has bound a port and none was set.
int32_t TessaroSocket::nextActivePort() {
    return g_nextActivePort;
}

// The next listenOnPortRange starts one above this port if it lies in its range. Setting 0 makes
// that listen begin at a random port.
void TessaroSocket::setNextActivePort(int32_t port) {
    g_nextActivePort = port;
}

// Binds the handle that is already in m_handle, on the configured address or, with address 0, on
// all interfaces. A failure leaves the handle open, which lets listenOnPortRange try the next port
// on the same socket.
bool TessaroSocket::bindToPort(int32_t port, LogBase& log) {
    uint32_t addr = 0;
    if (m_clientBindIp.getSize() != 0) addr = platform::ipv4FromText(m_clientBindIp.getString());
    if (platform::socketBind4(m_handle, addr, static_cast<uint16_t>(port))) return true;
    // The system's error is fetched before anything is logged, since a later call could overwrite
    // it.
    reportSocketError(platform::getLastError(), log);
    log.LogError("Failed to bind socket");
    log.LogDataLong("port", port);
    return false;
}

// A backlog of 1 is enough for a listener that expects one data connection. The handle is left
// open on failure; closing it is up to the caller.
static bool startListening(platform::SocketHandle h, LogBase& log) {
    if (platform::socketListen(h, 1)) return true;
    log.LogError("Failed to listen on socket.");
    return false;
}

bool TessaroSocket::listenAnyPort(LogBase& log) {
    // createSocket binds to the bind address when one is set.
    if (!createSocket(log)) return false;
    // With a bind address or bind port set, createSocket has done the bind and a second one would
    // fail. Otherwise port 0 lets the system choose a free port.
    if (m_clientBindIp.getSize() == 0 && m_bindPort == 0 && !bindToPort(0, log)) {
        closeHandle();
        return false;
    }
    if (!startListening(m_handle, log)) {
        closeHandle();
        return false;
    }
    return true;
}

// Takes the same steps as listenAnyPort, but passes the caller's port to bindToPort. A failed bind
// or listen closes the handle, so no half-prepared socket stays behind.
bool TessaroSocket::listenOnPort(int32_t port, LogBase& log) {
    if (!createSocket(log)) return false;
    // Linux refuses a second bind to a listening port without SO_REUSEADDR,
    // which is what exclusive use asks for.
    if (m_clientBindIp.getSize() == 0 && m_bindPort == 0 && !bindToPort(port, log)) {
        closeHandle();
        return false;
    }
    if (!startListening(m_handle, log)) {
        closeHandle();
        return false;
    }
    return true;
}

// Tries the ports of the range one after another, beginning just after the one last taken in this
// process, so that successive transfers do not ask for the same port again. The bounds may come in
// either order.
bool TessaroSocket::listenOnPortRange(int32_t first, int32_t last, LogBase& log) {
    if (first > last) std::swap(first, last);
    if (first < 1) first = 1;
    if (last > 65535) last = 65535;
    // True only when the whole range lies outside 1 to 65535: 70000 to 80000 becomes 70000 to
    // 65535 after the cuts above. Past this point a port fits the 16 bits that bindToPort casts it
    // to.
    if (first > last) {
        log.LogError("Failed to find usable port in range");
        return false;
    }
    closeHandle();
    // Created directly and not through createSocket, which would already bind when a bind address
    // is set and leave nothing for the loop to try.
    platform::SocketHandle h = platform::socketCreateTcp4();
    if (h == platform::kInvalidSocket) {
        reportSocketError(platform::getLastError(), log);
        return false;
    }
    m_handle = h;
    m_nonBlocking = false;
    applyBufferSizes();

    int32_t port;
    // For the range 5000 to 5010, a last port of 5004 gives 5005, and 5010 wraps to 5000. A last
    // port outside the range, or 0, leads to a random start.
    if (g_nextActivePort != 0 && g_nextActivePort >= first && g_nextActivePort <= last) {
        port = g_nextActivePort + 1;
        if (port > last) port = first;
    } else {
        TessaroRand::seedRandom(platform::tickCountMs());
        port = TessaroRand::randomInt(first, last);
    }
    // Remembers where the round began, so that each port is tried once. From 5001 in 5000 to 5002
    // the order is 5001, 5002, 5000; the next would be 5001 again and the search gives up.
    const int32_t start = port;
    for (;;) {
        // A port in use is expected here, so single failures are not logged, only that of the
        // whole range.
        LogNull quiet;
        if (bindToPort(port, quiet)) break;
        port = port >= last ? first : port + 1;
        if (port == start) {
            log.LogError("Failed to find usable port in range");
            log.LogDataLong("startingPort", first);
            log.LogDataLong("endingPort", last);
            return false;
        }
    }
    // Stored before listening starts, so that even after a failed listen the next call moves on to
    // another port.
    g_nextActivePort = port;
    log.LogDataLong("port", port);
    if (!startListening(m_handle, log)) {
        closeHandle();
        return false;
    }
    return true;
}

// Takes one connection from the listening socket into another object; the listener stays open for
// more. aborted is true only if the application ended the wait, which separates that case from a
// timeout or an error.
bool TessaroSocket::acceptNextConnection(TessaroSocket& into, uint32_t maxWaitMs,
                                         const IoContext& io, bool& aborted) {
    LogBase& log = io.log;
    aborted = false;
    const bool heartbeatForm = io.heartbeatMs != 0 && io.monitor != nullptr;
    if (m_handle == platform::kInvalidSocket) {
        log.LogError(heartbeatForm ? "No socket for accepting next connection (2)"
                                   : "No socket for accepting next connection (1)");
        return false;
    }
    // With neither a heartbeat nor a time limit there is no wait here and accept is called
    // directly. With a heartbeat and a maxWaitMs of 0 the wait has no idle limit but can still be
    // aborted.
    if (heartbeatForm || maxWaitMs != 0) {
        IoOutcome wait;
        // The wait reports into a silent log; the messages below, which speak of accepting, take
        // its place.
        LogNull quiet;
        const IoContext waitIo{.log = quiet,
                               .monitor = io.monitor,
                               .heartbeatMs = heartbeatForm ? io.heartbeatMs : 0,
                               .idleTimeoutMs = maxWaitMs == 0 ? kNoIdleTimeoutMs : maxWaitMs};
        bool ok = waitReadable(waitIo, wait);
        aborted = wait.aborted;
        if (!ok) {
            if (wait.aborted)
                log.LogError("Waiting for connection aborted by application.");
            else if (wait.timedOut)
                log.LogError(heartbeatForm ? "Timeout waiting to accept connection.."
                                           : "Timeout waiting to accept connection.");
            else
                log.LogError(heartbeatForm ? "Fatal error while waiting to accept connection.."
                                           : "Fatal error while waiting to accept connection.");
            return false;
        }
    }
    uint32_t peer = 0;
    uint16_t peerPort = 0;
    platform::SocketHandle h = platform::socketAccept4(m_handle, &peer, &peerPort);
    if (h == platform::kInvalidSocket) {
        reportSocketError(platform::getLastError(), log);
        log.LogError(heartbeatForm ? "accept WinSock function returned INVALID_SOCKET"
                                   : "accept WinSock call returned INVALID_SOCKET.");
        return false;
    }
    // The old connection of into is closed only now, so a failed wait or accept leaves it
    // untouched.
    into.closeHandle();
    into.m_handle = h;
    into.m_nonBlocking = false;
    into.m_connected = true;
    // Bytes read ahead from the former connection would otherwise be taken for the start of the
    // new one.
    into.m_readAhead.clear();
    char ip[16];
    platform::ipv4ToText(peer, ip);
    into.m_remoteIp.setString(ip);
    into.applyBufferSizes();
    into.m_receiveRate.reset();
    into.m_sendRate.reset();
    return true;
}

bool TessaroSocket::setKeepAlive(bool on, LogBase& log) {
    if (m_handle == platform::kInvalidSocket) return false;
    if (platform::socketSetKeepAlive(m_handle, on)) return true;
    reportSocketError(platform::getLastError(), log);
    return false;
}

// Reads until the connection ends and writes each block to out. bytesInOut and totalInOut are
// added to and not reset, so the caller sets their starting values; rateOut holds the figure from
// the latest block.
bool TessaroSocket::readToOutput(Output& out, uint32_t chunkSize, const IoContext& io,
                                 PerformanceMon* perf, IoOutcome& outcome, uint64_t& rateOut,
                                 uint64_t& bytesInOut, uint64_t& totalInOut) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    if (chunkSize == 0) chunkSize = 1;
    if (chunkSize > kMaxReceiveBlock) chunkSize = kMaxReceiveBlock;
    // Only the allocation is raised to 32 bytes; the reads still ask for chunkSize, which may be
    // as small as 1.
    const uint32_t bufSize = chunkSize < 32 ? 32 : chunkSize;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[bufSize]);
    if (!buf) {
        log.LogError("Socket reader memory allocation failed.");
        outcome.fatal = true;
        return false;
    }
    TransferRate rate;
    bool wrote = false;
    uint32_t lastBeat = platform::tickCountMs();
    for (;;) {
        uint32_t n = chunkSize;
        // The peer closing the connection is the normal end of the data.
        bool ok = recvStep(buf.get(), n, io, outcome);
        // An end without bytes is a success if something was written before, or if the step itself
        // succeeded. What recvStep put into outcome is left for the caller.
        if (n == 0) return wrote || ok;
        // Here the item size is 1 and the count n, so a full write returns n, unlike the single
        // item of n bytes in receiveToOutput.
        if (out.writeBytesPM(buf.get(), 1, n, nullptr, log) != n) {
            log.LogError("Failed to write received data to the output.");
            outcome.fatal = true;
            return false;
        }
        wrote = true;
        bytesInOut += n;
        totalInOut += n;
        if (perf) perf->addBytes(n, monitor);
        rateOut = rate.add(n);
        // Without a monitor or with a heartbeat of 0 no abort check is made here. The unsigned
        // difference stays right when the tick count wraps.
        if (monitor && heartbeatMs != 0 && platform::tickCountMs() - lastBeat >= heartbeatMs) {
            lastBeat = platform::tickCountMs();
            if (monitor->checkAbortAtInterval(heartbeatMs)) {
                outcome.aborted = true;
                log.LogError("socket read aborted by application callback");
                return false;
            }
        }
        // The step brought bytes and failed as well: they are already written, so the read ends as
        // a success.
        if (!ok) return true;
    }
}

} // namespace tessaro
