#pragma once

#include "core/text/DataBuffer.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace tessaro {

// The bytes held by a DataBuffer, for the converters that read one.
inline const uint8_t* bufferBytes(const DataBuffer& b) {
    return b.getData();
}
inline uint32_t bufferSize(const DataBuffer& b) {
    return b.getSize();
}

// A source that lies in the output's own block would move when the output
// grows; such a source is copied first and the copy converted.
inline const uint8_t* ownSource(const uint8_t* bytes, uint32_t n, const DataBuffer& out,
                                DataBuffer& copy) {
    const uint8_t* base = out.getData();
    if (bytes == nullptr || n == 0 || base == nullptr) return bytes;
    uintptr_t s = reinterpret_cast<uintptr_t>(bytes), b = reinterpret_cast<uintptr_t>(base);
    if (s >= b + out.getCapacity() || s + n <= b) return bytes;
    copy.append(bytes, n);
    return copy.getSize() == n ? copy.getData() : nullptr;
}

// Writes converter output straight into the spare capacity of a DataBuffer,
// growing it geometrically, and sets the buffer's length when done (at the
// latest when the sink goes out of scope). Converters ask for room for a
// chunk, write into it and commit what they wrote.
//
// The output must not be touched by anyone else while the sink is alive.
// When the output cannot grow, further output is written to a scratch area and
// lost: the output ends shorter, as with any append that fails.
class ByteSink {
public:
    explicit ByteSink(DataBuffer& out) : m_out(out) { attach(); }
    ~ByteSink() { flush(); }
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    // A pointer to at least n writable bytes.
    uint8_t* room(uint32_t n) {
        if (uint32_t(m_end - m_cur) < n) grow(n);
        return m_cur;
    }
    void commit(uint32_t n) { m_cur += n; }

    void put(uint8_t b) {
        *room(1) = b;
        ++m_cur;
    }
    void put(uint8_t a, uint8_t b) {
        uint8_t* o = room(2);
        o[0] = a;
        o[1] = b;
        m_cur += 2;
    }
    void put(const uint8_t* p, uint32_t n) {
        if (n == 0) return;
        std::memcpy(room(n), p, n);
        m_cur += n;
    }

    // Records what was written as the output's length.
    void flush() {
        if (!m_failed && m_base != nullptr) m_out.setDataSize(uint32_t(m_cur - m_base));
    }
    bool failed() const { return m_failed; }

private:
    void attach() {
        // A borrowed block is never written in place: the first growth moves it.
        if (m_out.isBorrowed() || m_out.getData() == nullptr) {
            m_base = m_cur = m_end = nullptr;
            m_size0 = m_out.getSize();
            return;
        }
        m_base = m_out.getData();
        m_cur = m_base + m_out.getSize();
        m_end = m_base + m_out.getCapacity();
    }

    void grow(uint32_t n) {
        if (m_failed) {
            useScratch(n);
            return;
        }
        uint64_t used = m_base ? uint64_t(m_cur - m_base) : m_size0;
        uint64_t cap = m_out.getCapacity();
        uint64_t want = used + n;
        uint64_t next = cap + cap / 2;
        if (next < want) next = want;
        if (next < 4096) next = 4096;
        if (next > 0xFFFFFFFFull) next = want;
        if (want > 0xFFFFFFFFull) {
            fail(n);
            return;
        }
        if (m_base) m_out.setDataSize(uint32_t(used));
        if (!m_out.reallocate(uint32_t(next)) || m_out.getData() == nullptr ||
            m_out.getSize() != used) {
            fail(n);
            return;
        }
        m_base = m_out.getData();
        m_cur = m_base + used;
        m_end = m_base + m_out.getCapacity();
    }

    void fail(uint32_t n) {
        m_failed = true;
        useScratch(n);
    }

    void useScratch(uint32_t n) {
        if (m_scratchSize < n) {
            m_scratch.reset(new uint8_t[n]);
            m_scratchSize = n;
        }
        m_base = nullptr;
        m_cur = m_scratch.get();
        m_end = m_cur + m_scratchSize;
    }

    DataBuffer& m_out;
    uint8_t* m_base = nullptr;
    uint8_t* m_cur = nullptr;
    uint8_t* m_end = nullptr;
    uint32_t m_size0 = 0;
    bool m_failed = false;
    std::unique_ptr<uint8_t[]> m_scratch;
    uint32_t m_scratchSize = 0;
};

} // namespace tessaro
