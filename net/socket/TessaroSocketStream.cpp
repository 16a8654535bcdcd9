// The socket operations of the HTTP engine: streaming a body while draining
// an early answer, and receiving bodies into outputs.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/output/Output.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "net/socket/TessaroSocket.h"
#include "platform/errors.h"
#include "platform/ticks.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace tessaro {

namespace {

// Sends a request body while taking in whatever the peer sends back, and moves received bodies
// into an Output. sendBytesAccumulating switches the socket to non-blocking, then alternates
// between accumulateAvailable, which drains the peer's bytes into a DataBuffer, and one send; when
// the system has no room it waits in steps and keeps draining. The receiving methods go the other
// way: receiveToOutput loops over recvStep until a step fails or brings nothing, while
// receiveCountToOutput asks receiveExact for fixed pieces and receiveCountToOutput64 splits larger
// counts into calls of it. Failures travel back as false plus the flags in IoOutcome.
constexpr uint32_t kDrainPiece = 2000;
// A drain ends once nothing arrived for this long.
constexpr uint32_t kDrainQuietMs = 100;
// Counted bodies are received in pieces of at most these sizes.
constexpr uint32_t kCountPiece = 2200000;
// Has to fit in 32 bits, because receiveCountToOutput64 casts each piece to uint32_t before
// handing it on.
constexpr uint64_t kCountPiece64 = 20000000;
// What the peer may send while a body is still going out before the send
// gives up: an early answer is a head and a short page, not a download.
constexpr uint32_t kMaxEarlyAnswer = 4u * 1024 * 1024;

} // namespace

void TessaroSocket::resetRateMonitors() {
    m_sendRate.reset();
    m_receiveRate.reset();
}

// Blocks until the socket can take data, with a log line for each way it can fail. Zero seconds
// stands for a very long wait, not for a poll.
bool TessaroSocket::waitWritableSecs(uint32_t seconds, LogBase& log) {
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("invalid socket, not ready for writing.");
        return false;
    }
    // Zero becomes 2,160,000 seconds, which is 25 days or 2,160,000,000 ms and still fits in 32
    // bits. The product is built in 64 bits because 4,294,968 seconds or more would overflow;
    // those are cut to 0xFFFFFFF0 ms in the call below.
    uint64_t ms = seconds == 0 ? 2160000ull * 1000 : uint64_t(seconds) * 1000;
    uint32_t err = 0;
    platform::WaitResult r = platform::socketWaitWritable(
        m_handle, static_cast<uint32_t>(std::min<uint64_t>(ms, 0xFFFFFFF0u)), err);
    if (r == platform::WaitResult::Failed) {
        log.LogError("select returned a socket error");
        return false;
    }
    if (r == platform::WaitResult::TimedOut) {
        log.LogError("socket is not ready for writing.");
        return false;
    }
    return true;
}

// Reads until the socket has nothing more to give. True means the drain ended and the socket is
// still open; each false comes with closed, aborted or fatal set in outcome. Flags are only set
// here, not cleared, so the caller clears them first. Bytes appended before a failure stay in out.
bool TessaroSocket::accumulateAvailable(DataBuffer& out, const IoContext& io, IoOutcome& outcome) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    if (m_handle == platform::kInvalidSocket) {
        outcome.fatal = true;
        return false;
    }
    // The reads must not wait: a blocking socket is switched for the call.
    const bool wasBlocking = !m_nonBlocking;
    // Only a socket that was blocking is switched, and only that one is switched back. Called from
    // sendBytesAccumulating the socket is already non-blocking and has to stay so for the next
    // send.
    if (wasBlocking && !setNonBlocking()) {
        log.LogError("Failed to make the socket non-blocking.");
        outcome.fatal = true;
        return false;
    }
    struct Restore {
        TessaroSocket& s;
        bool on;
        ~Restore() {
            // The loop may have closed the handle by the time this runs, hence the check before
            // the mode is changed.
            if (on && !s.isSocketInvalid()) s.setBlocking();
        }
    } restore{*this, wasBlocking};
    uint32_t lastArrival = platform::tickCountMs();
    unsigned char piece[kDrainPiece];
    for (;;) {
        bool throttleAbort = false;
        m_downloadThrottle.throttle(0, monitor, throttleAbort);
        if (throttleAbort) {
            log.LogError("Aborted by application while download throttling (3)");
            outcome.aborted = true;
            return false;
        }
        uint32_t err = 0;
        int64_t k = platform::socketRecv(m_handle, piece, sizeof piece, err);
        if (k == 0) {
            // A receive of 0 bytes is the peer's orderly close, so the handle is given up at once
            // and outcome says closed rather than fatal.
            closeHandle();
            log.LogError("Socket already closed by peer.");
            outcome.closed = true;
            return false;
        }
        if (k < 0) {
            // Would-block is the normal way out: everything that had arrived is now in out.
            if (err == platform::kWsaWouldBlock) return true;
            reportSocketError(err, log);
            log.LogError("Failed to accumulate data on socket.");
            // A reset ends the connection as a close does.
            if (err == platform::kWsaConnectionReset || err == platform::kWsaConnectionAborted) {
                closeHandle();
                outcome.closed = true;
            } else {
                outcome.fatal = true;
            }
            return false;
        }
        // The limit counts what out already held, so it spans all the drains of one send and not
        // just this call. It is tested before the append: the piece that would cross 4,194,304
        // bytes is dropped and out keeps its size.
        if (out.getSize() + static_cast<uint32_t>(k) > kMaxEarlyAnswer) {
            log.LogError("The server sent too much while the request was being sent.");
            outcome.fatal = true;
            return false;
        }
        out.append(piece, static_cast<uint32_t>(k));
        m_downloadThrottle.addBytes(static_cast<uint32_t>(k));
        if (m_rateMonitoring) m_receiveRate.addBytes(static_cast<uint32_t>(k), monitor);
        uint32_t now = platform::tickCountMs();
        // Looked at only after a read that brought bytes. With pieces at ticks 1000 and 1150 the
        // gap is 150, above 100, so the drain ends after storing the second piece. The unsigned
        // subtraction stays right when the tick count wraps.
        if (now - lastArrival > kDrainQuietMs) return true;
        lastArrival = now;
    }
}

// Returns true only when all of data was handed to the system. On false a part of it may already
// have gone out, and received holds what the peer sent until then, so a caller can still look
// there for an early answer.
bool TessaroSocket::sendBytesAccumulating(const void* data, uint32_t length, uint32_t firstChunk,
                                          uint32_t firstPasses, uint32_t laterChunk,
                                          const IoContext& io, DataBuffer& received,
                                          IoOutcome& outcome) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    const uint32_t heartbeatMs = io.heartbeatMs;
    outcome.clearFlags();
    if (m_handle == platform::kInvalidSocket) {
        log.LogError("No socket exists for sending (2a)");
        outcome.fatal = true;
        return false;
    }
    const uint32_t idle = idleTimeoutFor(io);
    if (length == 0) return true;
    if (firstChunk == 0) firstChunk = 800;
    if (laterChunk == 0) laterChunk = 65535;
    if (!setNonBlocking()) {
        log.LogError("Failed to make the socket non-blocking.");
        outcome.fatal = true;
        return false;
    }
    // Every return below this point puts the socket back into blocking mode, unless the handle was
    // closed on the way.
    struct Restore {
        TessaroSocket& s;
        ~Restore() {
            if (!s.isSocketInvalid()) s.setBlocking();
        }
    } restore{*this};

    // Waits for room in steps, draining the peer's answer meanwhile.
    auto waitForRoom = [&]() {
        // Counts only the 100 ms steps that timed out, and starts at 0 for each wait, so the idle
        // limit applies to one stretch without room and not to the whole send. An idle limit of
        // 250 is reached at the third step, with waited at 300. Bytes drained from the peer do not
        // restart the count.
        uint32_t waited = 0;
        for (;;) {
            uint32_t werr = 0;
            platform::WaitResult r = platform::socketWaitWritable(m_handle, 100, werr);
            if (r == platform::WaitResult::Ready) return true;
            if (r == platform::WaitResult::Failed) {
                log.LogError("Error sending on socket");
                outcome.fatal = true;
                return false;
            }
            // Draining here prevents a standstill: a peer that is itself stuck sending its answer
            // may not read on until we take some of it.
            if (!accumulateAvailable(received, io, outcome)) return false;
            bool aborted = monitor && monitor->checkAbortAtInterval(heartbeatMs);
            waited += 100;
            if (aborted) {
                log.LogError("Socket send aborted by application");
                outcome.aborted = true;
                return false;
            }
            if (waited >= idle) {
                log.LogDataLong("idleTimeoutMs", static_cast<int32_t>(idle));
                log.LogError("Socket send idle timeout");
                io.logSendTimedOut(idle);
                outcome.timedOut = true;
                return false;
            }
        }
    };

    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t remaining = length;
    for (uint32_t pass = 1; remaining > 0; ++pass) {
        if (!accumulateAvailable(received, io, outcome)) return false;
        // The first firstPasses passes use the small chunk. With 800, 2 passes, 65535 and a length
        // of 70000 the sends are 800, 800, 65535 and 2865, if each is taken whole. A pass that
        // sent nothing counts too, since continue still runs ++pass.
        uint32_t n = std::min(pass <= firstPasses ? firstChunk : laterChunk, remaining);
        if (monitor && monitor->checkAbortAtInterval(heartbeatMs)) {
            log.LogError("Socket SendBytes2 aborted by application. (1)");
            outcome.aborted = true;
            return false;
        }
        bool throttleAbort = false;
        m_uploadThrottle.throttle(heartbeatMs, monitor, throttleAbort);
        if (throttleAbort) {
            log.LogError("Aborted by application while upload throttling (2)");
            outcome.aborted = true;
            return false;
        }
        uint32_t err = 0;
        int64_t k = platform::socketSend(m_handle, p, n, err);
        if (k < 0) {
            m_lastSendError = err;
            if (err != platform::kWsaWouldBlock) {
                // After a reset what the peer sent before it is still
                // readable: its early answer is taken before the socket goes.
                LogNull quiet;
                // A separate outcome and a silent log keep the result of this last drain apart
                // from the send error, which sendFailed then reports through the caller's outcome.
                IoOutcome drained;
                (void)accumulateAvailable(received, io.withLog(quiet), drained);
                sendFailed(err, n, log, outcome);
                return false;
            }
            if (!waitForRoom()) return false;
            // p and remaining are unchanged, so the next pass offers the same bytes again.
            continue;
        }
        if (k == 0) {
            // Nothing was taken and no error was given; the pause keeps the loop from spinning.
            platform::sleepMs(10);
            continue;
        }
        const uint32_t sent = static_cast<uint32_t>(k);
        if (!countSent(sent, io)) {
            outcome.aborted = true;
            return false;
        }
        p += sent;
        remaining -= sent;
        // A short send means the socket's buffer is full: wait until the
        // system reports room again rather than sending the rest in the
        // slivers that free up one by one (each a call, and a wake-up of the
        // receiver on this machine).
        if (sent < n && remaining > 0 && !waitForRoom()) return false;
    }
    return true;
}

bool TessaroSocket::receiveToOutput(uint32_t chunkSize, PerformanceMon* rate, Output& out,
                                    SessionLogSink* session, const IoContext& io,
                                    IoOutcome& outcome) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    // The lower bound of 1 matters: a request for 0 bytes would bring n back as 0 and end the loop
    // before anything was read.
    chunkSize = std::clamp<uint32_t>(chunkSize, 1, kMaxReceiveBlock);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[chunkSize]);
    if (!buf) {
        log.LogError("Out of memory for socket reading");
        return false;
    }
    if (rate) rate->startWindow();
    bool grew = false;
    bool ok = true;
    for (;;) {
        uint32_t n = chunkSize;
        // Cleared before each step, so that the flags the caller finds are those of the last step.
        outcome.clearFlags();
        ok = recvStep(buf.get(), n, io, outcome);
        // Tested before ok, because a step can fail and still have delivered bytes; these are
        // written before the loop ends.
        if (n > 0) {
            if (out.writeBytesPM(buf.get(), n, 1, monitor, log) != 1) {
                ok = false;
                break;
            }
            if (rate) rate->addBytes(n, monitor);
            if (session) session->logRaw(buf.get(), n);
            grew = true;
        }
        if (!ok || n == 0) break;
    }
    if (rate) rate->finish(monitor);
    // A receive step that fails after earlier blocks were written still gives true; its flags
    // remain in outcome for the caller to tell how the body ended.
    return grew || ok;
}

bool TessaroSocket::receiveCountToOutput(uint32_t count, Output& out, SessionLogSink* session,
                                         const IoContext& io, IoOutcome& outcome) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    if (count == 0) return false;
    const uint32_t pieceSize = std::min(count, kCountPiece);
    // An output that holds its bytes in memory lends room at its end, and
    // the bytes are received straight into it; others get each piece written
    // from a receive buffer of our own.
    std::unique_ptr<unsigned char[]> buf;
    uint32_t left = count;
    bool first = true;
    while (left > 0) {
        if (!first && monitor != nullptr && monitor->abortCheckNow()) {
            log.LogError("Application aborted socket receive in AbortCheck callback.");
            return false;
        }
        first = false;
        uint32_t n = std::min(left, pieceSize);
        unsigned char* into = out.appendSpace(n, log);
        // Null has two meanings: the output failed, or it lends no memory. writeFailed tells them
        // apart, and only the second goes on with our own buffer.
        if (into == nullptr) {
            if (out.writeFailed()) return false;
            // Allocated on first need and kept for the later pieces. It has pieceSize bytes, and n
            // is never larger.
            if (!buf) {
                buf.reset(new (std::nothrow) unsigned char[pieceSize]);
                if (!buf) {
                    log.LogError("Out of memory for socket reading to output");
                    return false;
                }
            }
            into = buf.get();
        }
        uint32_t got = 0;
        outcome.clearFlags();
        bool ok = receiveExact(into, n, io, got, outcome);
        // A piece that broke off early is still stored up to got before the failure is returned.
        if (got > 0) {
            if (into != buf.get())
                out.commitSpace(got);
            else if (out.writeBytesPM(buf.get(), got, 1, monitor, log) != 1)
                return false;
            if (session) session->logRaw(into, got);
        }
        if (!ok) return false;
        left -= n;
    }
    return true;
}

bool TessaroSocket::receiveCountToOutput64(uint64_t count, Output& out, SessionLogSink* session,
                                           const IoContext& io, IoOutcome& outcome) {
    // Zero is answered here, because receiveCountToOutput returns false for it.
    if (count == 0) return true;
    if (count <= 0xFFFFFFFFull)
        return receiveCountToOutput(static_cast<uint32_t>(count), out, session, io, outcome);
    // Reached only above 4,294,967,295 bytes. A count of 5,000,000,000 makes 250 calls of
    // 20,000,000, and each of these receives nine pieces of 2,200,000 and one of 200,000.
    while (count > 0) {
        uint64_t n = std::min(count, kCountPiece64);
        if (!receiveCountToOutput(static_cast<uint32_t>(n), out, session, io, outcome))
            return false;
        count -= n;
    }
    return true;
}

} // namespace tessaro
