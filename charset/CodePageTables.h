#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class HashConvert;
class UnicodeLookup;

// Which way a table text is read into a HashConvert.
enum class TableDirection {
    Encode, // key = UTF-16 code unit, value = byte or two-byte code
    Decode  // key = byte or two-byte code, value = UTF-16 code unit
};

// The table-driven converters between the 103 table code pages and UTF-16LE,
// and the reading of the embedded table texts. Everything is static: the
// tables are process-wide, built on first use and read-only once published,
// so any number of threads may convert at once.
//
// Embedded table text: character 0 is 'x' for base64 of the plain table text,
// anything else for base64 of a compressed container (magic E1 A7 94 B3, the
// 32-bit little-endian length of the plain text, then one bzip2 stream). The
// plain text is: byte 0 'a' when ASCII-compatible, byte 1 'd' for the patch
// format or anything else (in practice 'u') for the delta format, then the body.
class CodePageTables {
public:
    // Code page bytes to UTF-16LE, appended to out. Null bytes or n = 0 give
    // true. A code page without tables gives false with nothing written. A byte
    // or code without a mapping is dropped and makes the result false.
    static bool toUtf16(int32_t codePage, const uint8_t* bytes, uint32_t n, DataBuffer& out);

    // UTF-16LE to code page bytes, appended to out. For 28596 and 1256 the
    // Arabic-Indic digits (U+0660-0669, U+06F0-06F9) are folded to ASCII first.
    // A code page without tables gives false with nothing written; a code unit
    // without a mapping is dropped and makes the result false.
    static bool fromUtf16(int32_t codePage, const uint8_t* bytes, uint32_t n, DataBuffer& out);

    // The three converters over a given table. A null table gives false.
    static bool singleByteToUtf16(const UnicodeLookup* lookup, const uint8_t* bytes, uint32_t n,
                                  DataBuffer& out);
    static bool multiByteToUtf16(const HashConvert* table, const uint8_t* bytes, uint32_t n,
                                 DataBuffer& out);
    static bool fromUtf16ByTable(const HashConvert* table, const uint8_t* bytes, uint32_t n,
                                 DataBuffer& out);

    // Decodes an embedded table text (NUL-terminated) and fills the table. A
    // text that cannot be decoded leaves the table as it was. A patch-format
    // text acts only in the encoding direction.
    static void loadTableText(const char* text, HashConvert& table, TableDirection dir);
    // Adds every mapping of a delta-format body (bounded by n).
    static void parseTableText(const uint8_t* body, uint32_t n, HashConvert& table,
                               TableDirection dir);
    // Applies a patch-format body (bounded by n) to an encoding table.
    static void parsePatchText(const uint8_t* body, uint32_t n, HashConvert& table);
    // Sets entries 1 to 255 of lookup from a decoding table.
    static void fillByteTable(const HashConvert& table, UnicodeLookup& lookup);

    // True for the 103 code pages that carry tables; singleByte tells the 94
    // single-byte ones from the 9 double-byte ones.
    static bool hasTables(int32_t codePage);
    static bool isSingleByte(int32_t codePage);

    // The published tables of a code page, built on first call; null for a
    // code page without tables. encodeTable: UTF-16 to code page.
    // byteDecodeTable: single-byte pages. hashDecodeTable: double-byte pages.
    static const HashConvert* encodeTable(int32_t codePage);
    static const UnicodeLookup* byteDecodeTable(int32_t codePage);
    static const HashConvert* hashDecodeTable(int32_t codePage);
};

// Creates and publishes a table code page's encoding table on first use (a
// no-op if it is already there or the code page has no table). Concurrent
// first calls are safe.
void loadCodePageTable(int32_t codePage);
// The same for the decoding table.
void loadCodePageDecodeTable(int32_t codePage);

// Decompresses a table container (magic, stored length, bzip2 stream) into out,
// which is cleared first. Empty input: true with out empty. Wrong magic or a
// damaged stream: false.
bool readTableContainer(const uint8_t* data, uint32_t n, DataBuffer& out);

// The 376 big-endian 16-bit Shift_JIS codes (752 bytes) of the IBM extension
// rows 0x79-0x7C of JIS X 0208: entry i is row 0x79 + i / 94, cell 0x21 + i % 94.
// The same block on every call; it lives until the process ends.
const uint8_t* getJisExtensionTable();
constexpr uint32_t kJisExtensionTableEntries = 376;

} // namespace tessaro
