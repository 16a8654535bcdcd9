#pragma once

#include "rar/RarBlockWalker.h"

#include <memory>
#include <vector>

namespace tessaro {

class LogBase;
class TessaroHandle;
class XString;

// The archive file as a byte source for the block walker. Reads go through a
// window of kWindow bytes, so walking many small headers that lie close
// together costs few system calls.
class RarFileSource : public RarByteSource {
public:
    RarFileSource();
    ~RarFileSource() override;

    [[nodiscard]] bool open(const XString& path, LogBase* log);
    uint64_t size() const override { return m_size; }
    [[nodiscard]] bool readAt(uint64_t offset, void* buf, uint32_t n) override;

    static constexpr uint32_t kWindow = 65536;

private:
    std::unique_ptr<TessaroHandle> m_file;
    uint64_t m_size = 0;
    std::vector<uint8_t> m_window;
    uint64_t m_windowStart = 0;
    uint32_t m_windowLen = 0;
};

// Bytes in memory as a byte source (tests and the fuzzer).
class RarMemorySource : public RarByteSource {
public:
    RarMemorySource(const void* data, size_t n)
        : m_data(static_cast<const uint8_t*>(data)), m_size(n) {}
    uint64_t size() const override { return m_size; }
    [[nodiscard]] bool readAt(uint64_t offset, void* buf, uint32_t n) override;

private:
    const uint8_t* m_data;
    size_t m_size;
};

} // namespace tessaro
