#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

// The entry names of one opened archive, packed into a few large blocks
// instead of one allocation per name: an archive of many small entries
// otherwise spends more on its names' allocations than on reading them. The
// entries share the store and it goes with the last of them.
class ZipNameStore {
public:
    ZipNameStore() = default;
    ZipNameStore(const ZipNameStore&) = delete;
    ZipNameStore& operator=(const ZipNameStore&) = delete;

    // A copy of the n bytes with a NUL after them, valid for the store's
    // life; writable so that a name can be adjusted in place once copied.
    char* add(const void* bytes, uint32_t n);

private:
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_free = nullptr;
    size_t m_left = 0;
};

} // namespace tessaro
