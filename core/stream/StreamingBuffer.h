#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

// A fixed-capacity ring of bytes between two pipeline stages. It never
// grows: a write takes only what fits, and the reader sees the held bytes as
// at most two contiguous pieces.
class StreamingBuffer {
public:
    StreamingBuffer() = default;
    ~StreamingBuffer();

    StreamingBuffer(const StreamingBuffer&) = delete;
    StreamingBuffer& operator=(const StreamingBuffer&) = delete;

    // Gives the old block back and, if n > 0, takes an n-byte one; the ring
    // starts out empty. False when no block was to be had (no room then).
    [[nodiscard]] bool init(uint32_t n);
    // Copies in as many bytes as fit (at most n); returns the count taken.
    uint32_t write(const unsigned char* data, uint32_t n);
    // The held bytes: the piece from the read offset and, when they wrap,
    // the piece at the start of the block. Lengths 0 when empty.
    void peek(const unsigned char*& first, uint32_t& firstLen, const unsigned char*& second,
              uint32_t& secondLen) const;
    // Drops up to n bytes from the read side.
    void consume(uint32_t n);

    uint32_t capacity() const { return m_capacity; }
    uint32_t freeSpace() const { return m_free; }
    uint32_t held() const { return m_count; }
    uint32_t readOffset() const { return m_readOffset; }
    uint32_t writeOffset() const { return m_writeOffset; }

private:
    std::unique_ptr<unsigned char[]> m_block;
    uint32_t m_capacity = 0;
    uint32_t m_free = 0;
    uint32_t m_writeOffset = 0;
    uint32_t m_count = 0;
    uint32_t m_readOffset = 0;
};

} // namespace tessaro
