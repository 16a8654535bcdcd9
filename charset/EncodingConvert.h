#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;

// Converts byte strings between Windows code pages through UTF-16LE (1200).
// UTF-8, UTF-16 (both orders), UTF-7, UTF-32 (both orders), ISO-2022-JP and
// ISO-2022-KR have their own codecs; every other code page goes through the
// built-in tables. Output is always appended; nothing is logged.
//
// True means every character of the source reached the output. False means a
// character was dropped (no mapping in the target, an undecodable source
// sequence), a code page has no converter, or the source was malformed; what
// could be converted is still in the output unless stated otherwise.
//
// The object has no state: construct one around each conversion, or keep one;
// objects on different threads convert independently.
class EncodingConvert {
public:
    EncodingConvert() = default;
    virtual ~EncodingConvert() = default;

    // The main conversion. A target of 0 means the source; a source of 0
    // copies the bytes unchanged. A source equal to the target copies the
    // bytes unchanged too (byte-order mark included) and is checked as any
    // conversion checks it: false when some of it does not decode.
    [[nodiscard]] bool convert(int32_t fromCodePage, int32_t toCodePage, const uint8_t* bytes,
                               uint32_t n, DataBuffer& out);
    // From or to the system ANSI code page of the moment.
    [[nodiscard]] bool convertFromAnsi(int32_t toCodePage, const uint8_t* bytes, uint32_t n,
                                       DataBuffer& out);
    [[nodiscard]] bool convertToAnsi(int32_t fromCodePage, const uint8_t* bytes, uint32_t n,
                                     DataBuffer& out);
    // convert() with the target's byte-order mark written first (UTF-8,
    // UTF-16LE and UTF-16BE have one; other code pages none).
    [[nodiscard]] bool convertWithBom(int32_t fromCodePage, int32_t toCodePage,
                                      const uint8_t* bytes, uint32_t n, DataBuffer& out);
    // By charset names (see charsetNameToCodePage); an unknown name gives false
    // with nothing written.
    [[nodiscard]] bool convertByNames(const char* fromName, const char* toName,
                                      const uint8_t* bytes, uint32_t n, DataBuffer& out);
    [[nodiscard]] bool convertFromName(const char* fromName, int32_t toCodePage,
                                       const uint8_t* bytes, uint32_t n, DataBuffer& out);
    [[nodiscard]] bool convertToCharsetName(int32_t fromCodePage, const char* toName,
                                            const uint8_t* bytes, uint32_t n, DataBuffer& out);

    // convert() for text that must arrive whole: a source sequence that does
    // not decode becomes U+FFFD and a character the target lacks becomes '?'
    // (both written in the target's encoding), instead of being dropped. A
    // UTF-8 source is checked even when the target is UTF-8 too. True when
    // nothing had to be replaced.
    [[nodiscard]] bool convertReplacing(int32_t fromCodePage, int32_t toCodePage,
                                        const uint8_t* bytes, uint32_t n, DataBuffer& out);

    // The same-code-page case of convert().
    [[nodiscard]] bool copyChecked(int32_t codePage, const uint8_t* bytes, uint32_t n,
                                   DataBuffer& out);

    // Drops a leading byte-order mark and normalises UTF-16BE, UTF-32 and
    // UTF-7 input first; the rest goes through UTF-16LE in one or two steps.
    [[nodiscard]] bool convertViaUtf16(int32_t fromCodePage, int32_t toCodePage,
                                       const uint8_t* bytes, uint32_t n, DataBuffer& out);

    // UTF-8 to UTF-16LE. Characters beyond U+FFFF become surrogate pairs.
    // Invalid or incomplete sequences (the three-byte form of a surrogate
    // among them) are skipped a byte at a time and make the result false.
    [[nodiscard]] bool utf8ToUtf16(const uint8_t* bytes, uint32_t n, DataBuffer& out);
    // UTF-16LE to UTF-8. A valid surrogate pair becomes one four-byte
    // sequence; a lone surrogate becomes U+FFFD and makes the result false.
    // U+0000 produces nothing. An odd length drops the last byte and gives
    // false.
    [[nodiscard]] bool utf16ToUtf8(const uint8_t* bytes, uint32_t n, DataBuffer& out);

    // The table converters (code page to UTF-16LE and back).
    [[nodiscard]] bool toUtf16(int32_t codePage, const uint8_t* bytes, uint32_t n, DataBuffer& out);
    [[nodiscard]] bool fromUtf16(int32_t codePage, const uint8_t* bytes, uint32_t n,
                                 DataBuffer& out);

    // Whether text in the code page can be read at all: one of the codecs
    // above, or a code page with tables.
    static bool hasDecoder(int32_t codePage);

    // Fast paths (direct arrays built from the tables) are on by default; tests
    // and benchmarks switch them off to compare with the table lookups.
    static void setFastPaths(bool enabled);
    static bool fastPaths();
};

// Decodes one UTF-8 sequence at bytes (available bytes there). Returns its
// length 1 to 4 with the code point in codePoint, -1 for an invalid sequence,
// -2 when the lead byte needs more bytes than are available.
int32_t decodeUtf8Char(const uint8_t* bytes, uint32_t available, uint32_t& codePoint);

// The length of the ill-formed piece of UTF-8 at bytes that one U+FFFD
// stands for: its lead byte with the continuation bytes that could still
// have made a character of it (the "maximal subpart"), at least 1. Only for
// bytes that do not begin a well-formed sequence.
uint32_t utf8BadSequenceLength(const uint8_t* bytes, uint32_t available);

// The bytes of one code unit of the code page: 2 for UTF-16, 4 for UTF-32
// (either byte order), 1 for every other.
uint32_t codeUnitWidth(int32_t codePage);

// Turns every NUL character of text in the code page (a code unit of
// zeros: one byte, or two or four for UTF-16 and UTF-32) into a blank, so
// that the text does not end there.
void blankNulCharacters(int32_t codePage, uint8_t* bytes, uint32_t n);
// Whether the text holds such a NUL character at all.
bool hasNulCharacter(int32_t codePage, const uint8_t* bytes, uint32_t n);

// True when the n bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool isWellFormedUtf8(const uint8_t* bytes, uint32_t n);

// The replacing conversion (convertReplacing) in one pass where the tables
// allow it: a single-byte table code page to UTF-8 (65001) or UTF-16LE
// (1200), and UTF-8 of 64 KiB or more to a table code page. False, with
// nothing written, for any other case (or with the fast paths off);
// otherwise clean says whether nothing had to be replaced.
bool convertReplacingInOnePass(int32_t fromCodePage, int32_t toCodePage, const uint8_t* bytes,
                               uint32_t n, DataBuffer& out, bool& clean);

// True for the code pages in which the bytes 1 to 127 are the ASCII
// characters both ways (UTF-8, the Windows and the ISO-8859 pages): text of
// such bytes alone needs no conversion between them.
bool keepsAscii(int32_t codePage);

} // namespace tessaro
