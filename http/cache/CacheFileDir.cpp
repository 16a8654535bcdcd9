/*
 * Loads the slot table of a bucket file. The count is zeroed first and set only once the used
 * slots have passed, so after a failed load hashAt and offsetAt return 0.
 */
#include "http/cache/CacheFileDir.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "crypto/ByteOrder.h"

namespace tessaro {

namespace {} // namespace

bool CacheFileDir::loadFromData(const DataBuffer& file, LogBase& log) {
    m_count = 0;
    if (file.getSize() < kSize) {
        log.LogError("Cache bucket file is too short.");
        return false;
    }
    const unsigned char* p = file.getData();
    const uint32_t capacity = bytes::load32le(p);
    const uint32_t count = bytes::load32le(p + 4);
    if (capacity != kCapacity || count > kCapacity) {
        log.LogError("Cache bucket directory is not valid.");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Slots are 8 bytes each after an 8-byte start: slot 2 has its offset at 24 and its hash
        // at 28.
        const uint32_t offset = bytes::load32le(p + 8 + 8 * i);
        if (offset < kSize || offset >= file.getSize()) {
            log.LogError("Cache bucket slot points outside its file.");
            return false;
        }
        m_offset[i] = offset;
        m_hash[i] = bytes::load32le(p + 12 + 8 * i);
    }
    m_count = count;
    return true;
}

} // namespace tessaro
