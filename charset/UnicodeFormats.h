#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;

// UTF-8 (RFC 3629), UTF-32 and UTF-7 (RFC 2152) codecs used by the conversion
// engine for code pages 65000, 65005 and 65006. All of them append; a failing
// call keeps the part it had already written.

// True when the n bytes (n = 1 to 4) form one well-formed UTF-8 sequence:
// no overlong forms, no stray continuation bytes, nothing above U+10FFFF. The
// three-byte encodings of U+D800..U+DFFF (surrogates) are accepted.
bool isLegalUtf8(const uint8_t* s, int32_t n);

// Length of the UTF-8 sequence that starts at s: 0 for null or nothing
// available, the available count when the lead byte announces more, the
// announced length when it is well-formed, else 1.
int32_t utf8SequenceLength(const uint8_t* s, int32_t available);

// UTF-8 to UTF-32 (4 bytes per character, little- or big-endian). False at the
// first ill-formed or incomplete sequence (the three-byte form of a surrogate
// is one); the characters before it are kept.
bool utf8ToUtf32LE(const DataBuffer& in, DataBuffer& out);
bool utf8ToUtf32BE(const DataBuffer& in, DataBuffer& out);

// UTF-32 little-endian to UTF-8. A unit that is no Unicode scalar value
// (above 0x10FFFF, or a surrogate) becomes U+FFFD and makes the result false,
// as does an input shorter than one 4-byte unit (but not empty); a trailing
// partial unit is ignored.
bool utf32ToUtf8(const DataBuffer& in, DataBuffer& out);

// UTF-16LE to UTF-7. A leading byte-order mark is dropped; every base64 run is
// closed with '-'; only letters, digits, '(),-./:? and space, tab, CR and LF are
// written directly. Always true.
bool utf16ToUtf7(const DataBuffer& in, DataBuffer& out);

// UTF-7 to UTF-16LE. Decodes the whole input; false when it was not well-formed
// (a byte of 0x80 or more, a run that yields no code unit other than "+-", or
// non-zero bits left over at the end of a run).
bool utf7ToUtf16(const DataBuffer& in, DataBuffer& out);

} // namespace tessaro
