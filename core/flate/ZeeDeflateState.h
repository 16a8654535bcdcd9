#pragma once

#include <cstdint>
#include <zlib.h>

namespace tessaro {

// The deflate compressor behind ZeeStream: zlib's deflate producing a raw
// stream, window 2^15 bytes, memory level 8 (so 2^15 hash slots, room for
// 16K literals and 64 KB of pending output).
class ZeeDeflateState {
public:
    explicit ZeeDeflateState(int32_t level);
    ~ZeeDeflateState();

    ZeeDeflateState(const ZeeDeflateState&) = delete;
    ZeeDeflateState& operator=(const ZeeDeflateState&) = delete;

    bool ok() const { return m_ok; }
    // Levels below 0 or above 9 become 6. Must be called with no input
    // announced (zlib would otherwise compress it at the old level).
    [[nodiscard]] bool setLevel(int32_t level);
    int32_t level() const { return m_level; }
    // Empties the state for a new stream (zlib's reset: the window and the
    // hash chains are forgotten) and sets the level; false when zlib
    // refuses.
    [[nodiscard]] bool reset(int32_t level);
    uint32_t pending() const;

    z_stream strm{};

private:
    bool m_ok = false;
    int32_t m_level = 6;
};

} // namespace tessaro
