#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

// What the TLS engine needs of the connection its records travel on: exact
// reads, whole sends, a bounded wait for data, and the outcome flags of the
// last wait or read. The TCP socket of the channel is one such connection;
// tests put the engine on others (memory, a socket pair). The heartbeat,
// progress monitor and time-outs belong to the connection side, so the engine
// itself never sleeps or polls.
class TlsTransport {
public:
    virtual ~TlsTransport();

    // Appends exactly `count` bytes; false when fewer arrived.
    [[nodiscard]] virtual bool readExact(uint32_t count, DataBuffer& out, LogBase& log) = 0;
    // Sends every byte; false on failure.
    [[nodiscard]] virtual bool sendAll(const DataBuffer& bytes, LogBase& log) = 0;
    // Waits until data can be read, within the idle time-out; false on time-out,
    // abort or error (see the flags).
    [[nodiscard]] virtual bool waitReadable(LogBase& log) = 0;
    virtual bool isConnected() = 0;
    virtual void closeConnection(LogBase& log) = 0;

    virtual bool timedOut() const = 0;
    virtual bool aborted() const = 0;
    virtual bool fatalError() const = 0;
    virtual uint32_t idleTimeoutMs() const = 0;

    // Bytes received already and not yet read, so that reading them needs
    // no wait; a transport that reads only what is asked holds none.
    virtual uint32_t heldBytes() const;
    // The first `count` held bytes, left in place; null when fewer are held.
    virtual const uint8_t* peekHeld(uint32_t count) const;
};

} // namespace tessaro
