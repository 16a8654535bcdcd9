#pragma once

// The listing's name -> entry index map. A listing can hold a million names
// (and a hostile server chooses them), so the map is one open-addressed
// table of small slots: no allocation per name, and a keyed hash so that
// crafted names cannot pile up in one probe run. The names themselves stay
// with their owner (the listing's entries), read through a key source; a
// map made without one keeps its own copies.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessaro::ftplisting {

class ListingNameMap {
public:
    // The name stored under an index (0 or more).
    using KeyOf = std::string_view (*)(const void* owner, int32_t index);

    ListingNameMap();
    ListingNameMap(KeyOf keyOf, const void* owner);

    void clear();
    // Room for n names without growing.
    void reserve(uint32_t n);
    // Stores the index (0 or more) under the name; a name already there takes
    // the new index. With a key source, keyOf(index) must give the name.
    void put(std::string_view name, int32_t index);
    // The index stored under the name, or -1.
    int32_t find(std::string_view name) const;
    uint32_t size() const { return m_count; }

private:
    struct Slot {
        uint32_t tag;  // high bits of the name's hash
        int32_t index; // -1: empty slot
    };

    uint64_t hashOf(std::string_view name) const;
    std::string_view keyAt(size_t slot) const;
    // The slot holding the name, or the empty slot where it would go.
    size_t locate(std::string_view name, uint64_t h) const;
    void rehash(size_t slotCount);

    std::vector<Slot> m_slots; // a power of two in size, or empty
    KeyOf m_keyOf = nullptr;
    const void* m_owner = nullptr;
    // Without a key source: where each slot's copy of its name starts in
    // m_keys (4 length bytes, then the name), kept in step with m_slots.
    std::vector<uint32_t> m_keyRefs;
    std::vector<char> m_keys;
    uint32_t m_count = 0;
    uint64_t m_k0;
    uint64_t m_k1;
};

} // namespace tessaro::ftplisting
