#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;

// Translation between ISO-2022-KR (RFC 1557, 7-bit with SO/SI) and EUC-KR, the
// 8-bit form the conversion tables know. Byte-level: the KS X 1001 pairs only
// lose or gain their high bits. Nothing fails; incomplete input at the end is
// dropped. Output is appended.
class Korean {
public:
    Korean() = default;
    virtual ~Korean() = default;

    void iso2022krToEuckr(const uint8_t* bytes, uint32_t n, DataBuffer& out);
    // Always starts with the designator ESC $ ) C; a text that ends with a
    // Korean character ends shifted, without SI.
    void euckrToIso2022kr(const uint8_t* bytes, uint32_t n, DataBuffer& out);
};

} // namespace tessaro
