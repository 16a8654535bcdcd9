#include "core/stream/MemoryData.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/TessaroHandle.h"
#include "core/text/XString.h"

#include <cstring>
#include <new>

namespace tessaro {

MemoryData::MemoryData() = default;

MemoryData::~MemoryData() = default;

void MemoryData::setMemory(const unsigned char* data, uint64_t size) {
    m_file.reset();
    m_bufferValid = false;
    m_data = data;
    m_size = data ? size : 0;
}

bool MemoryData::openFile(const char* pathUtf8, LogBase& log) {
    m_data = nullptr;
    m_size = 0;
    m_bufferValid = false;
    XString path;
    path.setFromUtf8(pathUtf8 ? pathUtf8 : "");
    m_file.reset(openFileForReadX(path, nullptr, &log));
    m_filePos = 0;
    return m_file != nullptr;
}

uint64_t MemoryData::size() {
    if (!m_file) return m_data ? m_size : 0;
    const int64_t n = m_file->getFileSize64(nullptr);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

const unsigned char* MemoryData::getBytesAt(uint64_t offset, uint32_t maxBytes,
                                            uint32_t& available) {
    available = 0;
    if (!m_file) {
        if (!m_data || offset >= m_size) return nullptr;
        uint64_t left = m_size - offset;
        available = left < maxBytes ? static_cast<uint32_t>(left) : maxBytes;
        return m_data + offset;
    }
    if (maxBytes == 0) return nullptr;
    // One read is bounded; callers ask for small records and chunks.
    if (maxBytes > kMaxFileRead) maxBytes = kMaxFileRead;
    // Small requests are served from one read-ahead window, so walking many
    // small records costs one read per window rather than one per record.
    if (m_bufferValid && offset >= m_bufferOffset && offset - m_bufferOffset < m_bufferHeld) {
        const uint32_t at = static_cast<uint32_t>(offset - m_bufferOffset);
        const uint32_t left = m_bufferHeld - at;
        if (left >= maxBytes || m_bufferAtEnd) {
            available = left < maxBytes ? left : maxBytes;
            return m_buffer.get() + at;
        }
    }
    const uint32_t want = maxBytes < kReadAhead ? kReadAhead : maxBytes;
    // A request that starts inside the window and runs past it keeps the
    // bytes it already has and reads on from where the last read ended: no
    // seek back, and nothing read twice.
    uint32_t kept = 0;
    if (m_bufferValid && offset >= m_bufferOffset && offset - m_bufferOffset < m_bufferHeld &&
        m_bufferCapacity >= want) {
        const uint32_t at = static_cast<uint32_t>(offset - m_bufferOffset);
        kept = m_bufferHeld - at;
        std::memmove(m_buffer.get(), m_buffer.get() + at, kept);
    } else if (m_bufferCapacity < want) {
        m_buffer.reset(new (std::nothrow) unsigned char[want]);
        m_bufferCapacity = m_buffer ? want : 0;
        if (!m_buffer) {
            m_bufferValid = false;
            return nullptr;
        }
    }
    m_bufferValid = false;
    const uint64_t readFrom = offset + kept;
    if (readFrom != m_filePos) {
        m_filePos = kUnknownPos;
        if (readFrom > static_cast<uint64_t>(INT64_MAX) ||
            !m_file->seekAbsolute(static_cast<int64_t>(readFrom), nullptr))
            return nullptr;
        m_filePos = readFrom;
    }
    uint32_t got = kept;
    bool eof = false;
    // Fill the window completely unless the file ends first.
    while (got < want) {
        uint32_t n = 0;
        if (!m_file->read(m_buffer.get() + got, want - got, n, eof, nullptr)) {
            m_filePos = kUnknownPos;
            break;
        }
        if (n == 0) break;
        got += n;
        m_filePos += n;
    }
    if (got == 0) return nullptr;
    m_bufferOffset = offset;
    m_bufferHeld = got;
    m_bufferAtEnd = got < want;
    m_bufferValid = true;
    available = got < maxBytes ? got : maxBytes;
    return m_buffer.get();
}

} // namespace tessaro
