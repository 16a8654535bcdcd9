#pragma once

// The listing's name -> entry index map. A listing can hold a million names
// (and a hostile server chooses them), so the map is one open-addressed
// table plus one block of key bytes: no allocation per name, and a keyed
// hash so that crafted names cannot pile up in one probe run.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tessaro::ftplisting {

class ListingNameMap {
public:
    ListingNameMap();

    void clear();
    // Room for n names without growing.
    void reserve(uint32_t n);
    // Stores the index (0 or more) under the name; a name already there takes
    // the new index.
    void put(std::string_view name, int32_t index);
    // The index stored under the name, or -1.
    int32_t find(std::string_view name) const;
    uint32_t size() const { return m_count; }

private:
    struct Slot {
        const char* key;  // in m_blocks: 4 length bytes, then the name
        uint32_t hash;    // high bits of the name's hash
        int32_t index;    // -1: empty slot
    };

    uint64_t hashOf(std::string_view name) const;
    // The slot holding the name, or the empty slot where it would go.
    size_t locate(std::string_view name, uint64_t h) const;
    void rehash(size_t slotCount);
    // A stored copy of the name; blocks never move, so slots keep pointers.
    const char* storeKey(std::string_view name);

    std::vector<Slot> m_slots;  // a power of two in size, or empty
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_blockUsed = 0;
    size_t m_blockSize = 0;
    uint32_t m_count = 0;
    uint64_t m_k0;
    uint64_t m_k1;
};

} // namespace tessaro::ftplisting
