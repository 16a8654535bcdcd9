#pragma once

#include <cstdint>
#include <zlib.h>

namespace tessaro {

// The deflate compressor behind ZeeStream: zlib's deflate set up for raw
// output with a 32 KB window (15 window bits) and memory level 8, which
// gives 15 hash bits, a 16,384-symbol literal buffer and a 64 KB pending
// buffer.
class ZeeDeflateState {
public:
    explicit ZeeDeflateState(int32_t level);
    ~ZeeDeflateState();

    ZeeDeflateState(const ZeeDeflateState&) = delete;
    ZeeDeflateState& operator=(const ZeeDeflateState&) = delete;

    bool ok() const { return m_ok; }
    // Levels below 0 or above 9 become 6. Must be called with no input
    // announced (zlib would otherwise compress it at the old level).
    bool setLevel(int32_t level);
    int32_t level() const { return m_level; }
    uint32_t pending() const;

    z_stream strm{};

private:
    bool m_ok = false;
    int32_t m_level = 6;
};

} // namespace tessaro
