#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;
class TessaroHandle;

// The zip reader's random-access byte store over a memory block (not owned)
// or a file (owned handle). getBytesAt hands out a pointer that stays valid
// until the next call on the same object.
class MemoryData {
public:
    // Largest read from a file in one call.
    static constexpr uint32_t kMaxFileRead = 64 * 1024 * 1024;
    // Bytes read from a file at a time for small requests.
    static constexpr uint32_t kReadAhead = 64 * 1024;

    MemoryData();
    ~MemoryData();

    MemoryData(const MemoryData&) = delete;
    MemoryData& operator=(const MemoryData&) = delete;

    void setMemory(const unsigned char* data, uint64_t size);
    // Opens the file for reading; false (logged) when it cannot be opened.
    [[nodiscard]] bool openFile(const char* pathUtf8, LogBase& log);

    // At most maxBytes from the offset: a pointer into the block, or into
    // the object's own buffer for a file; null with available 0 at or past
    // the end or on a failed read.
    const unsigned char* getBytesAt(uint64_t offset, uint32_t maxBytes, uint32_t& available);
    // The length of the block or of the file (0 when neither is open).
    uint64_t size();

private:
    const unsigned char* m_data = nullptr;
    uint64_t m_size = 0;
    std::unique_ptr<TessaroHandle> m_file;
    std::unique_ptr<unsigned char[]> m_buffer;
    uint32_t m_bufferCapacity = 0;
    uint32_t m_bufferHeld = 0;
    uint64_t m_bufferOffset = 0;
    bool m_bufferValid = false;
    bool m_bufferAtEnd = false;
    // Where the file's own position stands, so that reading on needs no seek.
    static constexpr uint64_t kUnknownPos = UINT64_MAX;
    uint64_t m_filePos = kUnknownPos;
};

} // namespace tessaro
