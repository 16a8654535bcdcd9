#pragma once

#include "core/DataBuffer.h"

#include <cstdint>
#include <cstring>

namespace tessaro {

// The bytes held by a DataBuffer, for the converters that read one.
inline const uint8_t* bufferBytes(const DataBuffer& b) {
    return b.getData();
}
inline uint32_t bufferSize(const DataBuffer& b) {
    return b.getSize();
}

// Collects converter output in a fixed staging area and appends it to the
// output buffer in pieces, so that a conversion grows the output a few times
// rather than once per character. What is staged is appended at the latest
// when the sink goes out of scope.
class ByteSink {
public:
    explicit ByteSink(DataBuffer& out) : m_out(out) {}
    ~ByteSink() { flush(); }
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    void put(uint8_t b) {
        if (m_n == kSize) flush();
        m_buf[m_n++] = b;
    }
    void put(uint8_t a, uint8_t b) {
        if (m_n + 2 > kSize) flush();
        m_buf[m_n] = a;
        m_buf[m_n + 1] = b;
        m_n += 2;
    }
    void put(const uint8_t* p, uint32_t n) {
        while (n > 0) {
            if (m_n == kSize) flush();
            uint32_t k = kSize - m_n < n ? kSize - m_n : n;
            std::memcpy(m_buf + m_n, p, k);
            m_n += k;
            p += k;
            n -= k;
        }
    }
    // Room for at least n (at most kMaxReserve) bytes written directly; the
    // caller then reports what it wrote with commit().
    uint8_t* room(uint32_t n) {
        if (m_n + n > kSize) flush();
        return m_buf + m_n;
    }
    void commit(uint32_t n) { m_n += n; }
    // Bytes that fit before the next flush.
    uint32_t space() const { return kSize - m_n; }

    void flush() {
        if (m_n > 0) {
            m_out.append(m_buf, m_n);
            m_n = 0;
        }
    }

    static constexpr uint32_t kSize = 16384;
    static constexpr uint32_t kMaxReserve = kSize;

private:
    DataBuffer& m_out;
    uint32_t m_n = 0;
    uint8_t m_buf[kSize];
};

} // namespace tessaro
