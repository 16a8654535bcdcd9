#pragma once

#include "core/text/DataBuffer.h"
#include "net/IoOutcome.h"
#include "net/socket/IoContext.h"
#include "net/tls/TlsTransport.h"

namespace tessaro {

class TessaroSocket;

// Received bytes a TLS channel holds between its calls: one recv may bring
// several records, and those the engine has not taken yet wait here (only
// records, never plaintext). The channel clears it whenever its connection
// closes or starts over.
class TlsReadAhead {
public:
    uint32_t available() const { return bytes.getSize() - taken; }
    const uint8_t* front() const { return bytes.getData() + taken; }
    void take(uint32_t n) { taken += n; }
    void clear() {
        bytes.clear();
        taken = 0;
    }
    // Moves what is held to the front, so the free space behind it grows.
    void compact() {
        bytes.discardFront(taken);
        taken = 0;
    }

    DataBuffer bytes;
    uint32_t taken = 0;
};

// The TLS engine's connection over a TCP socket: reads, waits and sends
// under the context of one channel operation, and reports why a read
// stopped in that operation's outcome; each record, and each flight of
// records the engine hands over at once, goes out in one piece.
// Given a read-ahead store, each recv asks for up to a whole chunk and
// keeps what the engine did not ask for; without one, it reads exactly what
// is asked.
class SocketTlsTransport : public TlsTransport {
public:
    // collect (with a read-ahead store): while records go out, what the
    // peer sends meanwhile is taken into the store, so a peer that answers
    // early and stops reading neither blocks the send nor loses its answer.
    SocketTlsTransport(TessaroSocket& socket, const IoContext& io, IoOutcome& outcome,
                       TlsReadAhead* ahead = nullptr, bool collect = false)
        : m_socket(socket), m_io(io), m_outcome(outcome), m_ahead(ahead),
          m_collect(collect && ahead != nullptr) {}
    ~SocketTlsTransport() override;

    [[nodiscard]] bool readExact(uint32_t count, DataBuffer& out, LogBase& log) override;
    bool sendAll(const DataBuffer& bytes, LogBase& log) override;
    [[nodiscard]] bool waitReadable(LogBase& log) override;
    bool isConnected() override;
    void closeConnection(LogBase& log) override;
    bool timedOut() const override;
    bool aborted() const override;
    bool fatalError() const override;
    uint32_t idleTimeoutMs() const override;
    uint32_t heldBytes() const override;
    const uint8_t* peekHeld(uint32_t count) const override;

    // What one recv asks for while filling the read-ahead store.
    static constexpr uint32_t kReadAheadChunk = 65536;
    // What one send carries at least: more than the largest record.
    static constexpr uint32_t kSendChunk = 20000;

private:
    [[nodiscard]] bool fill(uint32_t count, LogBase& log);

    TessaroSocket& m_socket;
    const IoContext& m_io;
    IoOutcome& m_outcome;
    TlsReadAhead* m_ahead;
    bool m_collect;
};

} // namespace tessaro
