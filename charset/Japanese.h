#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;

// Translation between ISO-2022-JP (7-bit, escape sequences) and Shift_JIS, the
// 8-bit form the conversion tables know. JIS X 0208 codes are converted
// arithmetically, the IBM extension rows 0x79-0x7C through the JIS extension
// table. Nothing fails; incomplete input at the end is dropped. Output is
// appended.
class Japanese {
public:
    Japanese() = default;
    virtual ~Japanese() = default;

    void iso2022jpToShiftJis(const uint8_t* bytes, uint32_t n, DataBuffer& out);
    // Every run of double-byte characters is opened with ESC $ B and closed
    // with ESC ( B before ASCII, before CR and LF and at the end; half-width
    // katakana are written as their full-width forms.
    void shiftJisToIso2022jp(const uint8_t* bytes, uint32_t n, DataBuffer& out);

    // The full-width Shift_JIS code of the half-width katakana byte in lead
    // (0xA1-0xDF), combining a following voiced (0xDE) or semi-voiced (0xDF)
    // mark where one applies. next/count are the bytes after the katakana.
    // Returns how many of them were consumed (0 or 1); lead and trail receive
    // the code.
    static int32_t halfwidthKanaToFullwidth(const uint8_t* next, uint32_t count, uint8_t& lead,
                                            uint8_t& trail);
};

} // namespace tessaro
