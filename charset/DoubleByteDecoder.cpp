/*
 * Turns the published hash table of a double-byte code page into two directly indexed arrays. A
 * page number selects a slot, whose first use runs the build under a once flag; later calls return
 * the stored pointer. A page outside the list, or one whose build fails, yields null, and callers
 * then use the hash lookups.
 */
#include "charset/DoubleByteDecoder.h"

#include "charset/CodePageTables.h"
#include "charset/HashConvert.h"

#include <memory>
#include <mutex>

namespace tessaro {
namespace {

constexpr int32_t kDoubleBytePages[] = {932, 936, 949, 950, 1361, 10001, 51932, 51936, 51949};
constexpr int kPageCount = sizeof kDoubleBytePages / sizeof kDoubleBytePages[0];

int slotOf(int32_t codePage) {
    for (int i = 0; i < kPageCount; ++i)
        if (kDoubleBytePages[i] == codePage) return i;
    return -1;
}

// The decoder stays null after a failed build, and the spent flag means it is not tried again.
struct Slot {
    std::once_flag once;
    std::unique_ptr<DoubleByteDecoder> decoder;
};

Slot* slots() {
    static Slot s[kPageCount];
    return s;
}

} // namespace

bool DoubleByteDecoder::build(int32_t codePage) {
    const HashConvert* table = CodePageTables::hashDecodeTable(codePage);
    if (table == nullptr) return false;
    bool ascii = table->isAsciiCompatible();
    uint8_t value[HashConvert::kMaxValueLength];
    uint32_t len = 0;
    // Every entry of a decoding table is a one- or two-byte code with a
    // two-byte code unit; anything else means the table is not of that shape
    // and the caller stays with the hash lookups.
    for (uint32_t b = 1; b < 256; ++b) {
        if (ascii && b < 0x80) {
            // Bit 16 marks a mapping, so U+0000 differs from no mapping: 0x41 is stored as
            // 0x10041.
            m_singles[b] = 0x10000 | b;
            continue;
        }
        uint8_t key = uint8_t(b);
        table->lookup(&key, 1, value, len);
        if (len == 0) continue;
        if (len != 2) return false;
        // The value is little-endian: bytes 42 30 give 0x3042, stored as 0x13042.
        m_singles[b] = 0x10000 | uint32_t(value[0] | value[1] << 8);
    }
    m_singles[0] = 0x10000;
    // The lead byte is the high half, matching the index that pair() computes.
    for (uint32_t code = 0; code < 65536; ++code) {
        uint8_t key[2] = {uint8_t(code >> 8), uint8_t(code)};
        table->lookup(key, 2, value, len);
        if (len == 0) continue;
        if (len != 2) return false;
        m_pairs[code] = 0x10000 | uint32_t(value[0] | value[1] << 8);
        // One such code is enough to stop callers decoding bytes below 0x80 without looking at the
        // next byte.
        if (key[0] < 0x80) m_asciiLeadsAreSingle = false;
    }
    return true;
}

const DoubleByteDecoder* DoubleByteDecoder::forCodePage(int32_t codePage) {
    int i = slotOf(codePage);
    if (i < 0) return nullptr;
    Slot& slot = slots()[i];
    std::call_once(slot.once, [&] {
        std::unique_ptr<DoubleByteDecoder> d(new DoubleByteDecoder());
        // Stored only when complete; a half-filled decoder is destroyed here.
        if (d->build(codePage)) slot.decoder = std::move(d);
    });
    return slot.decoder.get();
}

} // namespace tessaro
