#include "charset/CodePageEncoder.h"

#include "charset/CodePageTables.h"
#include "charset/HashConvert.h"

#include <map>
#include <memory>
#include <mutex>

namespace tessaro {

bool CodePageEncoder::build(int32_t codePage) {
    const HashConvert* table = CodePageTables::encodeTable(codePage);
    if (table == nullptr) return false;
    bool ascii = table->isAsciiCompatible();
    uint8_t value[HashConvert::kMaxValueLength];
    uint32_t len = 0;
    for (uint32_t u = 0; u < 65536; ++u) {
        if (ascii && u < 0x80) {
            m_entries[u] = 1u << 16 | u;
            continue;
        }
        uint8_t key[2] = {uint8_t(u), uint8_t(u >> 8)};
        table->lookup(key, 2, value, len);
        if (len == 0) {
            // U+0000 without a mapping of its own still writes a zero byte.
            if (u == 0) m_entries[u] = 1u << 16;
            continue;
        }
        if (len > 2) return false; // not of the array's shape: stay with the hash table
        m_entries[u] = len << 16 | value[0] | (len == 2 ? uint32_t(value[1]) << 8 : 0);
    }
    if (codePage == 28596 || codePage == 1256) {
        for (uint32_t d = 0; d < 10; ++d) {
            m_entries[0x0660 + d] = m_entries[0x30 + d];
            m_entries[0x06F0 + d] = m_entries[0x30 + d];
        }
    }
    return true;
}

const CodePageEncoder* CodePageEncoder::forCodePage(int32_t codePage) {
    if (!CodePageTables::hasTables(codePage)) return nullptr;
    // One slot per code page; a slot's once-flag makes its encoder complete
    // before any thread can read it.
    struct Slot {
        std::once_flag once;
        std::unique_ptr<CodePageEncoder> encoder;
    };
    static std::mutex mapLock;
    static std::map<int32_t, std::unique_ptr<Slot>> slots;
    Slot* slot;
    {
        std::lock_guard<std::mutex> guard(mapLock);
        std::unique_ptr<Slot>& s = slots[codePage];
        if (!s) s.reset(new Slot());
        slot = s.get();
    }
    std::call_once(slot->once, [&] {
        std::unique_ptr<CodePageEncoder> e(new CodePageEncoder());
        if (e->build(codePage)) slot->encoder = std::move(e);
    });
    return slot->encoder.get();
}

} // namespace tessaro
