/*
 * Serves reads, peeks, seeks and signature scans from one memory block through a single cursor,
 * m_position. setData comes first and resets the cursor; readChunk copies from it and moves it on,
 * while peekChunk leaves it where it was. Both seeks end in seekAbsolute, whose clamp keeps the
 * cursor within the block.
 */
#include "core/stream/MemoryDataSource.h"

#include <cstring>

namespace tessaro {

MemoryDataSource::~MemoryDataSource() = default;

void MemoryDataSource::setData(const unsigned char* data, uint32_t length, bool crcWholeBlock) {
    m_data = data;
    m_size = data ? length : 0;
    m_position = 0;
    if (crcWholeBlock && m_data) m_crc.moreData(m_data, length);
}

bool MemoryDataSource::readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                                 LogBase& log) {
    if (bytesRead) *bytesRead = 0;
    if (buffer && buffer == m_data && maxBytes == m_size) {
        // The caller holds our own block: hand all of it over without a copy.
        if (m_position != 0) return false;
        uint32_t size = static_cast<uint32_t>(m_size);
        if (bytesRead) *bytesRead = size;
        m_delivered += size;
        m_position = static_cast<int64_t>(m_size);
        return reportChunk(size, log);
    }
    if (!buffer || endOfStream()) return false;
    uint64_t left = m_size - static_cast<uint64_t>(m_position);
    // With 10 bytes, the cursor at 7 and maxBytes 8, left is 3 and so n is 3. The cast cannot
    // truncate, since it is taken only when left is below a 32-bit limit.
    uint32_t n = left < maxBytes ? static_cast<uint32_t>(left) : maxBytes;
    if (bytesRead) *bytesRead = n;
    if (n == 0) return false;
    std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    m_delivered += n;
    return reportChunk(n, log);
}

bool MemoryDataSource::peekChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                                 LogBase&) {
    if (bytesRead) *bytesRead = 0;
    if (buffer && buffer == m_data && maxBytes == m_size) {
        // The handover needs an unread block. The cursor stays at 0 here, so a following readChunk
        // can still take the whole block.
        if (m_position != 0) return false;
        if (bytesRead) *bytesRead = static_cast<uint32_t>(m_size);
        return true;
    }
    if (!buffer || endOfStream()) return false;
    uint64_t left = m_size - static_cast<uint64_t>(m_position);
    uint32_t n = left < maxBytes ? static_cast<uint32_t>(left) : maxBytes;
    if (n == 0) return false;
    std::memcpy(buffer, m_data + m_position, n);
    if (bytesRead) *bytesRead = n;
    return true;
}

bool MemoryDataSource::seekAbsolute(int64_t position, LogBase&) {
    if (position < 0) position = 0;
    if (position > static_cast<int64_t>(m_size)) position = static_cast<int64_t>(m_size);
    m_position = position;
    return true;
}

bool MemoryDataSource::seekRelative(int64_t delta, LogBase& log) {
    int64_t target = m_position + delta;
    if (delta < 0 && target > m_position) target = 0; // wrapped below zero
    // At position 4 a delta of -6 gives -2, which the clamp turns into 0.
    return seekAbsolute(target, log);
}

// Looks for value in little-endian byte order, lowest byte first. A hit leaves the cursor just
// past the four bytes, with skipped counting those stepped over before them. A miss leaves it
// three bytes before the end: scanning 10 bytes from 0 ends with cursor and skipped both at 7.
// With fewer than four bytes left at the start, the cursor does not move.
bool MemoryDataSource::scanForSignature(uint32_t value, uint64_t& skipped, LogBase&) {
    skipped = 0;
    if (!m_data) return false;
    const unsigned char sig[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    int64_t size = static_cast<int64_t>(m_size);
    if (size - m_position < 4) return false;
    while (size - m_position >= 4) {
        if (std::memcmp(m_data + m_position, sig, 4) == 0) {
            m_position += 4;
            return true;
        }
        ++m_position;
        ++skipped;
    }
    return false;
}

} // namespace tessaro
