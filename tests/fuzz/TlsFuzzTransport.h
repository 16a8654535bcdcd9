#pragma once

// The TLS fuzz targets' connection: reads come from the fuzz input, sends go
// nowhere; running out of input is a time-out, as a quiet peer would be.

#include "core/text/DataBuffer.h"
#include "net/tls/TlsTransport.h"

#include <cstddef>
#include <cstdint>

namespace tessaro::fuzz {

class FuzzTransport : public TlsTransport {
public:
    FuzzTransport(const uint8_t* d, size_t n) : m_data(d), m_size(n) {}
    bool readExact(uint32_t count, DataBuffer& out, LogBase&) override {
        if (m_size - m_pos < count) {
            m_timedOut = true;
            return false;
        }
        out.append(m_data + m_pos, count);
        m_pos += count;
        return true;
    }
    bool sendAll(const DataBuffer&, LogBase&) override { return true; }
    bool waitReadable(LogBase&) override { return m_pos < m_size; }
    bool isConnected() override { return m_connected; }
    void closeConnection(LogBase&) override { m_connected = false; }
    bool timedOut() const override { return m_timedOut; }
    bool aborted() const override { return false; }
    bool fatalError() const override { return false; }
    uint32_t idleTimeoutMs() const override { return 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_connected = true;
    bool m_timedOut = false;
};

} // namespace tessaro::fuzz
