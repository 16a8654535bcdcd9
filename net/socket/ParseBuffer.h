#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

// The socket's own text buffer. Nothing fills it yet; the socket empties it
// on every connect and close so that no text of an earlier connection can be
// read on a later one.
class ParseBuffer {
public:
    static constexpr uint32_t kInitialCapacity = 32000;
    static constexpr uint32_t kLimit = 100000;

    ParseBuffer();
    virtual ~ParseBuffer();

    ParseBuffer(const ParseBuffer&) = delete;
    ParseBuffer& operator=(const ParseBuffer&) = delete;

    void clear();
    uint32_t length() const { return m_length; }
    uint32_t capacity() const { return m_capacity; }
    const char* data() const { return m_data.get(); }

private:
    std::unique_ptr<char[]> m_data;
    uint32_t m_length = 0;
    uint32_t m_capacity = 0;
};

} // namespace tessaro
