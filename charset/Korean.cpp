/*
 * Converts Korean text between a 7-bit stream, where SO and SI switch double-byte mode on and off,
 * and EUC-KR, where the high bit marks double-byte characters. Each call starts unshifted and
 * keeps its mode in a local flag, so text split across calls loses its shift state.
 */
#include "charset/Korean.h"

#include "charset/ByteSink.h"

namespace tessaro {
namespace {
constexpr uint8_t kShiftEsc = 0x1B;
constexpr uint8_t kSo = 0x0E;
constexpr uint8_t kSi = 0x0F;
} // namespace

void Korean::iso2022krToEuckr(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    if (bytes == nullptr || n == 0) return;
    ByteSink sink(out);
    bool shifted = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        if (b == kShiftEsc) {
            // The length test keeps the three look-ahead reads inside the input.
            if (n - i > 3 && bytes[i + 1] == '$' && bytes[i + 2] == ')' && bytes[i + 3] == 'C') {
                i += 3;
                shifted = false;
            }
            // Any other escape loses only the ESC itself.
            continue;
        }
        if (b == kSo) {
            shifted = true;
            continue;
        }
        if (b == kSi) {
            shifted = false;
            continue;
        }
        if (shifted) {
            if (i + 1 >= n) break; // half a pair at the end
            // Setting the high bits turns 0x30 0x21 into 0xB0 0xA1.
            sink.put(uint8_t(b + 0x80), uint8_t(bytes[i + 1] + 0x80));
            ++i;
        } else {
            sink.put(b);
        }
    }
}

void Korean::euckrToIso2022kr(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    if (bytes == nullptr || n == 0) return;
    ByteSink sink(out);
    static const uint8_t designator[] = {kShiftEsc, '$', ')', 'C'};
    // Written once per call, even for pure ASCII, but not for empty input.
    sink.put(designator, sizeof designator);
    bool shifted = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        if (b < 0x80) {
            if (shifted) {
                // iso2022krToEuckr() would read a shifted ASCII byte, line ends included, as half
                // a pair, so SI must come first.
                sink.put(kSi);
                shifted = false;
            }
            sink.put(b);
            continue;
        }
        if (i + 1 >= n) break; // a lead byte without its partner
        if (!shifted) {
            sink.put(kSo);
            shifted = true;
        }
        sink.put(uint8_t(b - 0x80), uint8_t(bytes[i + 1] - 0x80));
        ++i;
    }
}

} // namespace tessaro
