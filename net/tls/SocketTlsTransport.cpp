/*
 * Moves TLS record bytes between the engine and a TCP socket, with an optional store of bytes
 * received ahead of need. With a store, a read first tops it up through fill and then copies out
 * of it, and peeks, held counts and waits look there before the socket. Without one, reads go
 * straight to the socket. Socket reads, waits and sends write to one shared outcome, which the
 * status getters report afterwards.
 */
#include "net/tls/SocketTlsTransport.h"

#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "net/socket/TessaroSocket.h"

namespace tessaro {

SocketTlsTransport::~SocketTlsTransport() = default;

bool SocketTlsTransport::fill(uint32_t count, LogBase& log) {
    if (m_ahead->available() >= count) return true;
    // Dropping the consumed front before receiving keeps the buffer from growing by bytes already
    // handed out.
    m_ahead->compact();
    while (m_ahead->available() < count) {
        // The abort check runs before each receive, so a record arriving in many pieces can be
        // cancelled between them. The flag is set here because the socket is not called on this
        // path.
        ProgressMonitor* monitor = m_io.monitor;
        if (monitor != nullptr) {
            monitor->abortCheck(m_io.heartbeatMs);
            if (monitor->abortRequested()) {
                m_outcome.aborted = true;
                return false;
            }
        }
        // With 2 bytes held and 5 needed, 3 are missing but 65536 are asked for; with 70000
        // missing, 70000 are asked for.
        const uint32_t missing = count - m_ahead->available();
        const uint32_t want = missing > kReadAheadChunk ? missing : kReadAheadChunk;
        if (!m_socket.receiveAppend(m_ahead->bytes, want, m_io.withLog(log), m_outcome))
            return false;
    }
    return true;
}

bool SocketTlsTransport::readExact(uint32_t count, DataBuffer& out, LogBase& log) {
    if (m_ahead == nullptr) {
        // The caller's buffer may already hold data, so only its growth is compared with count.
        const uint32_t before = out.getSize();
        return m_socket.ReadN(count, out, m_io.withLog(log), m_outcome) &&
               out.getSize() - before == count;
    }
    if (count == 0) return true;
    // What arrived before a failure stays held; the engine treats the short
    // read as the end of the connection either way.
    if (!fill(count, log)) return false;
    if (!out.append(m_ahead->front(), count)) {
        log.LogError("Failed to allocate buffer for a TLS record.");
        return false;
    }
    // Bytes are taken only after the append succeeded, so a failed allocation leaves them held.
    // Clearing a drained store resets its offset to 0.
    m_ahead->take(count);
    if (m_ahead->available() == 0) m_ahead->clear();
    return true;
}

uint32_t SocketTlsTransport::heldBytes() const {
    return m_ahead != nullptr ? m_ahead->available() : 0;
}

const uint8_t* SocketTlsTransport::peekHeld(uint32_t count) const {
    if (m_ahead == nullptr || m_ahead->available() < count) return nullptr;
    // The pointer goes into the store itself, so it holds only until the store is next filled,
    // compacted or cleared.
    return m_ahead->front();
}

bool SocketTlsTransport::sendAll(const DataBuffer& bytes, LogBase& log) {
    // A whole record (at most 16 KiB of data plus its MAC, padding and
    // header) goes out in one send, and so does a handshake flight of
    // several records, however long its certificates make it.
    if (m_collect)
        return m_socket.sendBytesAccumulating(bytes.getData(), bytes.getSize(), kSendChunk, 0,
                                              kSendChunk, m_io.withLog(log), m_ahead->bytes,
                                              m_outcome);
    // The chunk is never smaller than the data: 5000 bytes go with a chunk of 20000, and 30000
    // bytes with one of 30000.
    const uint32_t chunk = bytes.getSize() > kSendChunk ? bytes.getSize() : kSendChunk;
    return m_socket.sendDataBuffer(bytes, chunk, m_io.withLog(log), m_outcome);
}

bool SocketTlsTransport::waitReadable(LogBase& log) {
    // Held bytes have already left the socket, so waiting on it could stall while a record is
    // ready here.
    if (heldBytes() != 0) return true;
    return m_socket.waitReadable(m_io.withLog(log), m_outcome);
}

bool SocketTlsTransport::isConnected() {
    return m_socket.isConnected();
}

void SocketTlsTransport::closeConnection(LogBase& log) {
    // Bytes of the closed connection must not be read as the start of the next one.
    if (m_ahead != nullptr) m_ahead->clear();
    m_socket.close(log);
}

bool SocketTlsTransport::timedOut() const {
    return m_outcome.timedOut;
}

bool SocketTlsTransport::aborted() const {
    return m_outcome.aborted;
}

bool SocketTlsTransport::fatalError() const {
    return m_outcome.fatal;
}

uint32_t SocketTlsTransport::idleTimeoutMs() const {
    return m_socket.idleTimeoutFor(m_io);
}

} // namespace tessaro
