/*
 * Passes bytes from a writer to a reader through one fixed ring block. init supplies the block,
 * write fills it, peek exposes the held bytes in place, and consume then frees them. Between calls
 * m_count + m_free equals m_capacity. Peeked pointers lead into the block itself, so they should
 * be used before consume lets a later write overwrite those bytes.
 */
#include "core/stream/StreamingBuffer.h"

#include "core/pipeline/PipelineReuse.h"

#include <cstring>
#include <new>

namespace tessaro {

StreamingBuffer::~StreamingBuffer() {
    returnPipelineBlock(std::move(m_block), m_capacity);
}

bool StreamingBuffer::init(uint32_t n) {
    returnPipelineBlock(std::move(m_block), m_capacity);
    // Zeroed before the new block is taken, so after a failure write finds no room and returns 0.
    m_capacity = m_free = m_writeOffset = m_count = m_readOffset = 0;
    if (n == 0) return true;
    m_block = takePipelineBlock(n);
    if (!m_block) return false;
    m_capacity = m_free = n;
    return true;
}

uint32_t StreamingBuffer::write(const unsigned char* data, uint32_t n) {
    if (n > m_free) n = m_free;
    if (n == 0 || !data) return 0;
    unsigned char* block = m_block.get();
    if (m_count == 0) {
        std::memcpy(block, data, n);
        m_readOffset = 0;
        m_writeOffset = n;
    } else if (m_writeOffset < m_readOffset) {
        std::memcpy(block + m_writeOffset, data, n);
        m_writeOffset += n;
    } else {
        // With capacity 8, read offset 3, write offset 6 and n 4, tail is 2: two bytes go to the
        // end, two to the start, and the write offset becomes 2.
        uint32_t tail = m_capacity - m_writeOffset;
        if (tail >= n) {
            std::memcpy(block + m_writeOffset, data, n);
            m_writeOffset += n;
        } else {
            std::memcpy(block + m_writeOffset, data, tail);
            std::memcpy(block, data + tail, n - tail);
            m_writeOffset = n - tail;
        }
    }
    if (m_writeOffset == m_capacity) m_writeOffset = 0;
    m_count += n;
    m_free -= n;
    return n;
}

void StreamingBuffer::peek(const unsigned char*& first, uint32_t& firstLen,
                           const unsigned char*& second, uint32_t& secondLen) const {
    first = second = nullptr;
    firstLen = secondLen = 0;
    if (m_count == 0) return;
    uint32_t toEnd = m_capacity - m_readOffset;
    first = m_block.get() + m_readOffset;
    if (m_count <= toEnd) {
        firstLen = m_count;
    } else {
        firstLen = toEnd;
        second = m_block.get();
        secondLen = m_count - toEnd;
    }
}

void StreamingBuffer::consume(uint32_t n) {
    if (n > m_count) n = m_count;
    m_readOffset += n;
    // One subtraction is enough, because n is at most the capacity.
    if (m_readOffset >= m_capacity) m_readOffset -= m_capacity;
    m_count -= n;
    m_free += n;
}

} // namespace tessaro
