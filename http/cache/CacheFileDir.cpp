#include "http/cache/CacheFileDir.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"

namespace tessaro {

namespace {

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

bool CacheFileDir::loadFromData(const DataBuffer& file, LogBase& log) {
    m_count = 0;
    if (file.getSize() < kSize) {
        log.LogError("Cache bucket file is too short.");
        return false;
    }
    const unsigned char* p = file.getData();
    const uint32_t capacity = le32(p);
    const uint32_t count = le32(p + 4);
    if (capacity != kCapacity || count > kCapacity) {
        log.LogError("Cache bucket directory is not valid.");
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = le32(p + 8 + 8 * i);
        if (offset < kSize || offset >= file.getSize()) {
            log.LogError("Cache bucket slot points outside its file.");
            return false;
        }
        m_offset[i] = offset;
        m_hash[i] = le32(p + 12 + 8 * i);
    }
    m_count = count;
    return true;
}

} // namespace tessaro
