/*
 * Moves bytes over a plain socket or a TLS channel, as the overTls argument selects, and can keep
 * a masked transcript in a file. Received bytes gather in m_pending, which lives on between calls:
 * receiveSome and sendAccumulating add to it, and the two body readers draw on it before they read
 * the connection. Bytes for the transcript pass through logBytes, which writes a direction marker,
 * masks the text and appends it up to a size limit.
 */
#include "http/LoggedSocket2.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileSys.h"
#include "core/output/Output.h"
#include "core/text/StringBuffer.h"
#include "net/tls/SChannelTessaro.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace tessaro {

namespace {

constexpr const char* kSendMarker = "\r\n---- Sending ----\r\n";
constexpr const char* kReceiveMarker = "\r\n---- Received ----\r\n";
constexpr uint32_t kReceivePiece = 65536;

// The length test comes first because the line is not NUL-terminated and must not be compared past
// its end.
bool lineStartsWith(const char* line, const char* end, const char* name) {
    size_t n = std::strlen(name);
    return static_cast<size_t>(end - line) >= n && strncasecmp(line, name, n) == 0;
}

} // namespace

// Login and cookie headers lose their value; other lines lose only passwords inside URLs. A last
// piece without an LF is handled as a line of its own.
void maskSessionText(const char* data, uint32_t length, StringBuffer& out) {
    const char* p = data;
    const char* end = data + length;
    while (p < end) {
        const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* lineEnd = eol ? eol + 1 : end;
        const char* secret = nullptr;
        for (const char* name : {"Authorization:", "Proxy-Authorization:", "Cookie:"}) {
            if (lineStartsWith(p, lineEnd, name)) secret = p + std::strlen(name);
        }
        if (secret != nullptr) {
            out.appendN(p, static_cast<int32_t>(secret - p));
            // Keep the scheme word ("Basic", "NTLM"), hide the rest.
            const char* v = secret;
            while (v < lineEnd && *v == ' ')
                ++v;
            const char* w = v;
            while (w < lineEnd && *w != ' ' && *w != '\r' && *w != '\n')
                ++w;
            // For "Authorization: Basic abc" w stops at the blank after Basic, giving
            // "Authorization: Basic ***"; a value without a blank becomes just "***". Cookie is
            // excluded because its first word is already a value: "Cookie: a=1; b=2" would
            // otherwise show a=1.
            bool schemeWord = w < lineEnd && *w == ' ' && !lineStartsWith(p, lineEnd, "Cookie:");
            if (schemeWord)
                out.appendN(secret, static_cast<int32_t>(w + 1 - secret));
            else
                out.appendChar(' ');
            out.append("***");
            const char* tail = lineEnd;
            while (tail > p && (tail[-1] == '\r' || tail[-1] == '\n'))
                --tail;
            out.appendN(tail, static_cast<int32_t>(lineEnd - tail));
        } else {
            // user:password@ after "://" loses its password.
            const char* q = p;
            while (q < lineEnd) {
                const char* s = static_cast<const char*>(std::memchr(q, ':', lineEnd - q));
                // The length check must precede s[1] and s[2], which could lie past the line. An
                // ordinary colon, as in "Host: a", is copied and the search goes on.
                if (s == nullptr || s + 3 > lineEnd || s[1] != '/' || s[2] != '/') {
                    if (s == nullptr) break;
                    out.appendN(q, static_cast<int32_t>(s + 1 - q));
                    q = s + 1;
                    continue;
                }
                const char* auth = s + 3;
                const char* stop = auth;
                while (stop < lineEnd && *stop != '/' && *stop != ' ' && *stop != '\r' &&
                       *stop != '\n' && *stop != '@')
                    ++stop;
                const char* colon = static_cast<const char*>(std::memchr(auth, ':', stop - auth));
                if (stop < lineEnd && *stop == '@' && colon != nullptr) {
                    out.appendN(q, static_cast<int32_t>(colon + 1 - q));
                    out.append("***");
                    q = stop;
                } else {
                    out.appendN(q, static_cast<int32_t>(auth - q));
                    q = auth;
                }
            }
            out.appendN(q, static_cast<int32_t>(lineEnd - q));
        }
        p = lineEnd;
    }
}

// A null or empty path turns the log off. The count restarts at 0, so the limit covers what is
// written from here on, not what the file already holds.
void LoggedSocket2::setSessionLogFile(const char* path) {
    m_sessionLogPath.setFromUtf8(path != nullptr ? path : "");
    m_logToFile = m_sessionLogPath.getSizeUtf8() > 0;
    m_logged = 0;
    m_logFull = false;
}

void LoggedSocket2::appendToLog(const void* data, uint32_t length) {
    if (!m_logToFile || length == 0 || m_logFull) return;
    // With 10 bytes of room and 25 to log, 10 are written, then the note, and m_logFull stops
    // further writes. The note is not counted in m_logged. A failed append leaves the count
    // unchanged, and a later call tries again.
    uint64_t room = kMaxSessionLogBytes - m_logged;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(room, length));
    if (!appendToFile(m_sessionLogPath, data, n, nullptr)) return;
    m_logged += n;
    if (n < length) {
        static const char kNote[] = "\r\n---- Session log full ----\r\n";
        (void)appendToFile(m_sessionLogPath, kNote, sizeof kNote - 1, nullptr); // a note only
        m_logFull = true;
    }
}

// Several writes in one direction share one marker; 1 means sent, and the callers pass 2 for
// received.
void LoggedSocket2::marker(int32_t direction) {
    if (m_lastDirection == direction) return;
    const char* text = direction == 1 ? kSendMarker : kReceiveMarker;
    appendToLog(text, static_cast<uint32_t>(std::strlen(text)));
    m_lastDirection = direction;
}

void LoggedSocket2::logBytes(int32_t direction, const void* data, uint32_t length) {
    if (!m_logToFile || length == 0) return;
    marker(direction);
    StringBuffer masked;
    maskSessionText(static_cast<const char*>(data), length, masked);
    appendToLog(masked.getString(), static_cast<uint32_t>(masked.getSize()));
}

void LoggedSocket2::logRaw(const void* data, uint32_t length) {
    logBytes(2, data, length);
}

bool LoggedSocket2::isConnected(bool overTls, LogBase& log) {
    return overTls ? m_channel.isConnected(log, false) : m_socket.isConnected();
}

// Closes both transports, whichever was in use. Leftover bytes must go too, or they would pass for
// the next connection's answer.
void LoggedSocket2::close(LogBase& log) {
    m_socket.close(log);
    m_channel.forceClose(log);
    m_pending.clear();
    m_peerEnded = false;
}

void LoggedSocket2::shutdownTls(const IoContext& io) {
    // The connection is closed either way; a failed close-notify is logged.
    (void)m_channel.shutdown(true, io);
    m_pending.clear();
}

bool LoggedSocket2::send(bool overTls, const void* data, uint32_t length, const IoContext& io,
                         IoOutcome& outcome) {
    const bool ok = overTls ? m_channel.sendBytes(data, length, io, outcome)
                            : m_socket.sendBytes(data, length, 0, io, outcome);
    // Logged only after success, so the transcript does not show the data of a failed send.
    if (ok) logBytes(1, data, length);
    m_lastDirection = 1;
    return ok;
}

bool LoggedSocket2::sendText(bool overTls, const StringBuffer& text, const IoContext& io,
                             IoOutcome& outcome) {
    return send(overTls, text.getString(), static_cast<uint32_t>(text.getSize()), io, outcome);
}

Unread LoggedSocket2::unreadWaiting(bool overTls, LogBase& log) {
    // Bytes already read past the last answer are no answer to the next
    // request.
    if (m_pending.getSize() > 0) {
        log.LogInfo("Bytes were left unread after the last response.");
        log.LogDataInt64("leftOver", static_cast<int64_t>(m_pending.getSize()));
    }
    bool endOfSession = false;
    const Unread found =
        tessaro::unreadWaiting(overTls ? m_channel.tcpSocket() : m_socket,
                               overTls ? &m_channel : nullptr, m_pending, endOfSession, log);
    if (found == Unread::Bytes || found == Unread::BytesThenEnded)
        log.LogInfo("The server sent bytes no request asked for.");
    return found;
}

// Only Unread::Nothing keeps the connection. On false it is already closed and m_pending is empty,
// so the caller has to connect anew.
bool LoggedSocket2::idleConnectionUsable(bool overTls, LogBase& log) {
    if (unreadWaiting(overTls, log) == Unread::Nothing) return true;
    close(log);
    return false;
}

// What the server sends while the request is still going out is kept, so an early answer can be
// read even after a failed send. laterChunk and firstPasses matter only on the plain path.
bool LoggedSocket2::sendAccumulating(bool overTls, const void* data, uint32_t length,
                                     uint32_t laterChunk, const IoContext& io, IoOutcome& outcome,
                                     uint32_t firstPasses) {
    if (overTls) {
        const bool sent = m_channel.sendBytesCollecting(data, length, io, outcome);
        if (sent) logBytes(1, data, length);
        m_lastDirection = 1;
        if (!sent) {
            // The connection is done for. Its socket goes first, so that the
            // reads below take only what came already and wait for nothing.
            LogNull quiet;
            m_channel.tcpSocket().close(quiet);
            const IoContext drain = io.withLog(quiet);
            bool closed = false;
            // The body is empty because receiveSome itself fills m_pending; the first read that
            // brings nothing ends the loop.
            while (receiveSome(true, drain, closed)) {
            }
        }
        return sent;
    }
    if (m_logToFile) marker(1);
    uint32_t before = m_pending.getSize();
    bool ok = m_socket.sendBytesAccumulating(data, length, 800, firstPasses, laterChunk, io,
                                             m_pending, outcome);
    if (ok) logBytes(1, data, length);
    m_lastDirection = 1;
    // m_pending may have held bytes before the send. If it grew from 10 to 74, only the 64 from
    // offset 10 are logged.
    if (m_pending.getSize() > before)
        logBytes(2, m_pending.getData() + before, m_pending.getSize() - before);
    return ok;
}

// Makes at most one read and returns true when it added bytes to m_pending, even if closed or
// reset is set as well. Callers therefore have to use the new bytes before acting on closed.
bool LoggedSocket2::receiveSome(bool overTls, const IoContext& io, bool& closed, bool* reset) {
    closed = false;
    bool broken = false;
    if (reset != nullptr) *reset = false;
    // The peer's orderly close, seen by an earlier read, still stands: the
    // socket is gone, and that is no reset.
    TessaroSocket& tcp = overTls ? m_channel.tcpSocket() : m_socket;
    if (m_peerEnded && !tcp.isConnected()) {
        closed = true;
        return false;
    }
    uint32_t before = m_pending.getSize();
    bool ok;
    IoOutcome outcome;
    if (overTls) {
        // The piece buffer is kept from read to read: a fresh one of this
        // size would come from the system and be faulted in every time.
        bool endOfSession = false;
        ok = m_channel.receiveBytes(m_tlsPiece, io, outcome, endOfSession, 0);
        closed = outcome.closed || endOfSession;
        // The transport failed under the session (a reset, say): not the
        // peer's close_notify nor its orderly close.
        broken = outcome.fatal && !endOfSession;
        // Appended whatever ok says, so bytes that arrived before a failure are not lost.
        if (m_tlsPiece.getSize() > 0) m_pending.append(m_tlsPiece.getData(), m_tlsPiece.getSize());
        m_tlsPiece.clear();
    } else {
        ok = m_socket.receiveAppend(m_pending, kReceivePiece, io, outcome);
        // A reset ends the connection as surely as an orderly close, but
        // only the orderly close says the peer sent all it meant to.
        broken = !outcome.closed && !outcome.timedOut && !outcome.aborted &&
                 (outcome.fatal || !m_socket.isConnected());
        closed = outcome.closed || broken;
    }
    if (reset != nullptr) *reset = broken;
    uint32_t got = m_pending.getSize() - before;
    if (got > 0) {
        logBytes(2, m_pending.getData() + before, got);
        m_lastDirection = 2;
        return true;
    }
    if (ok && !closed) closed = true;
    // Only an orderly end is remembered for the check at the top. A read that brought bytes has
    // returned before this point and leaves the flag alone.
    m_peerEnded = closed && !broken;
    return false;
}

// Delivers exactly count bytes to out, the pending ones first: with count 1000 and 300 pending,
// those 300 are written and 700 are still to be read. Bytes leave m_pending only after out has
// taken them.
bool LoggedSocket2::receiveCount(bool overTls, uint64_t count, Output& out, const IoContext& io) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    uint64_t fromPending = std::min<uint64_t>(count, m_pending.getSize());
    if (fromPending > 0) {
        if (out.writeBytesPM(m_pending.getData(), static_cast<uint32_t>(fromPending), 1, monitor,
                             log) != 1)
            return false;
        m_pending.removeChunk(0, static_cast<uint32_t>(fromPending));
        count -= fromPending;
    }
    // A body that was wholly pending must not wait for more from the peer.
    if (count == 0) return true;
    if (!overTls) {
        IoOutcome outcome;
        m_lastDirection = 2;
        if (m_logToFile) marker(2);
        return m_socket.receiveCountToOutput64(count, out, this, io, outcome);
    }
    while (count > 0) {
        bool closed = false;
        if (!receiveSome(true, io, closed)) {
            log.LogError("Connection ended before the whole body arrived.");
            return false;
        }
        // A read may bring more than is wanted: of 900 bytes with 700 missing, 200 stay in
        // m_pending for the next reader.
        uint64_t n = std::min<uint64_t>(count, m_pending.getSize());
        if (out.writeBytesPM(m_pending.getData(), static_cast<uint32_t>(n), 1, monitor, log) != 1)
            return false;
        m_pending.removeChunk(0, static_cast<uint32_t>(n));
        count -= n;
    }
    return true;
}

// Returns true when body bytes were written, and pending bytes alone are enough for that. False
// stands for an empty body as well as for a failed write.
bool LoggedSocket2::receiveUntilClose(bool overTls, Output& out, const IoContext& io) {
    LogBase& log = io.log;
    ProgressMonitor* monitor = io.monitor;
    bool grew = false;
    if (m_pending.getSize() > 0) {
        if (out.writeBytesPM(m_pending.getData(), m_pending.getSize(), 1, monitor, log) != 1)
            return false;
        m_pending.clear();
        grew = true;
    }
    if (!overTls) {
        IoOutcome outcome;
        m_lastDirection = 2;
        if (m_logToFile) marker(2);
        bool more = m_socket.receiveToOutput(kReceivePiece, nullptr, out, this, io, outcome);
        return grew || more;
    }
    for (;;) {
        bool closed = false;
        // Here the end of the connection is the normal end of the body, so it leaves the loop
        // without an error.
        if (!receiveSome(true, io, closed)) break;
        if (out.writeBytesPM(m_pending.getData(), m_pending.getSize(), 1, monitor, log) != 1)
            return false;
        m_pending.clear();
        grew = true;
    }
    return grew;
}

} // namespace tessaro
