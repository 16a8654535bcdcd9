#include "zip/read/ZipNameStore.h"

#include <cstring>

namespace tessaro {

namespace {

constexpr size_t kNameBlock = 64 * 1024;

} // namespace

char* ZipNameStore::add(const void* bytes, uint32_t n) {
    const size_t need = static_cast<size_t>(n) + 1;
    char* at = nullptr;
    if (need > kNameBlock / 4) {
        // A long name gets a block of its own; the open block stays open.
        m_blocks.emplace_back(new char[need]);
        at = m_blocks.back().get();
    } else {
        if (need > m_left) {
            m_blocks.emplace_back(new char[kNameBlock]);
            m_free = m_blocks.back().get();
            m_left = kNameBlock;
        }
        at = m_free;
        m_free += need;
        m_left -= need;
    }
    if (n > 0) std::memcpy(at, bytes, n);
    at[n] = 0;
    return at;
}

} // namespace tessaro
