// Temporary: the code-page tables are built on their own branch. Until they
// are merged, no code page has a table here; only the JIS extension table is
// given, since the ISO-2022-JP decoder needs it.
#include "charset/CodePageTables.h"
#include "charset/HashConvert.h"
#include "charset/UnicodeLookup.h"
#include "core/DataBuffer.h"

namespace tessaro {

// Empty or null input counts as success; for anything else the answer is false and out stays
// untouched.
bool CodePageTables::toUtf16(int32_t, const uint8_t* bytes, uint32_t n, DataBuffer&) {
    return bytes == nullptr || n == 0;
}
bool CodePageTables::fromUtf16(int32_t, const uint8_t* bytes, uint32_t n, DataBuffer&) {
    return bytes == nullptr || n == 0;
}
bool CodePageTables::hasTables(int32_t) {
    return false;
}
bool CodePageTables::isSingleByte(int32_t) {
    return false;
}
const HashConvert* CodePageTables::encodeTable(int32_t) {
    return nullptr;
}
const UnicodeLookup* CodePageTables::byteDecodeTable(int32_t) {
    return nullptr;
}
const HashConvert* CodePageTables::hashDecodeTable(int32_t) {
    return nullptr;
}
// A length of 0 is how callers recognise a missing mapping, so it is set while value stays
// unwritten.
void HashConvert::lookup(const uint8_t*, uint32_t, uint8_t*, uint32_t& valueLen) const {
    valueLen = 0;
}

const uint8_t* getJisExtensionTable() {
    // Constructed once, even under concurrent first calls, so every caller gets the same block.
    static const struct Table {
        uint8_t bytes[752];
        Table() : bytes{} {
            uint32_t i = 0;
            auto put = [&](uint16_t code) {
                bytes[2 * i] = uint8_t(code >> 8);
                bytes[2 * i + 1] = uint8_t(code);
                ++i;
            };
            // Position decides the row and cell, so the order of the runs must not change. The
            // runs step over trail byte 0x7F and stop at 0xFC: this one fills entries 0 to 34, and
            // 0xFA80 follows as entry 35.
            for (uint16_t c = 0xFA5C; c <= 0xFA7E; ++c)
                put(c);
            for (uint16_t c = 0xFA80; c <= 0xFAFC; ++c)
                put(c);
            for (uint16_t c = 0xFB40; c <= 0xFB7E; ++c)
                put(c);
            for (uint16_t c = 0xFB80; c <= 0xFBFC; ++c)
                put(c);
            for (uint16_t c = 0xFC40; c <= 0xFC4B; ++c)
                put(c);
            // Entries 360 and 361 hold the same code, so two cells share one character.
            put(0x8145);
            put(0x8145);
            for (uint16_t c = 0xFA40; c <= 0xFA49; ++c)
                put(c);
            put(0x81CA);
            // These three bring the count to 376, filling the 752 bytes exactly; put does no
            // bounds check.
            for (uint16_t c = 0xFA55; c <= 0xFA57; ++c)
                put(c);
        }
    } table;
    return table.bytes;
}

} // namespace tessaro
