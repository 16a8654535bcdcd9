/*
 * Copies a window of a MemoryData store out in sequential chunks. init sets the window and has to
 * come before the first read. Each successful readChunk raises m_offset and lowers m_remaining by
 * the same count, so their sum stays at the window's end; rewind restores both but leaves
 * m_delivered running on.
 */
#include "core/stream/MemDataObjSource.h"

#include "core/stream/MemoryData.h"

#include <cstring>

namespace tessaro {

MemDataObjSource::~MemDataObjSource() = default;

void MemDataObjSource::init(MemoryData* memoryData, uint64_t start, uint64_t length) {
    m_memoryData = memoryData;
    m_start = start;
    m_length = length;
    m_offset = static_cast<int64_t>(start);
    m_remaining = static_cast<int64_t>(length);
}

void MemDataObjSource::rewind() {
    m_offset = static_cast<int64_t>(m_start);
    m_remaining = static_cast<int64_t>(m_length);
}

bool MemDataObjSource::readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                                 LogBase& log) {
    if (bytesRead) *bytesRead = 0;
    if (!buffer || !m_memoryData || m_remaining <= 0) return false;
    uint32_t n = m_remaining < maxBytes ? static_cast<uint32_t>(m_remaining) : maxBytes;
    uint32_t available = 0;
    const unsigned char* p =
        m_memoryData->getBytesAt(static_cast<uint64_t>(m_offset), n, available);
    if (!p || available == 0) return false;
    // The store may hand back fewer than n bytes, so the counters below move by what was really
    // copied.
    if (available > n) available = n;
    std::memcpy(buffer, p, available);
    m_offset += available;
    m_remaining -= available;
    m_delivered += available;
    if (bytesRead) *bytesRead = available;
    return reportChunk(available, log);
}

} // namespace tessaro
