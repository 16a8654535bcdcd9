/*
 * Maps names to entry indexes by open addressing with linear probing. put and find hash the name
 * with the process-wide key, and locate takes the low bits of the hash as the first slot to try
 * and the high 32 bits as a tag compared before the name itself. Names come from the owner's
 * callback or from length-prefixed copies in m_keys. put grows the table before it probes, so an
 * empty slot is left to end each search. Single names are not removed; clear drops them all at
 * once.
 */
#include "ftp/listing/ListingNameMap.h"

#include "crypto/ByteOrder.h"
#include "platform/random.h"

#include <cstring>

namespace tessaro::ftplisting {

namespace {

// At most three of four slots in use.
constexpr size_t kMinSlots = 16;

uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// SipHash-1-3: cheap enough per name, and without its key nobody can aim
// many names at one probe run.
uint64_t sipHash13(uint64_t k0, uint64_t k1, const unsigned char* p, size_t n) {
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    // Rounds down to whole 8-byte words: for 21 bytes this is 16, and the last 5 go into the final
    // word.
    const size_t whole = n & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = bytes::load64le(p + i);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // With the length in the top byte, "a" and "a" followed by a zero byte give different final
    // words.
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t i = 0; i < (n & 7); ++i)
        last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// One random key per process. Should the random source fail, the address
// of the key still differs between runs, which is all the map needs.
void processKey(uint64_t& k0, uint64_t& k1) {
    // Built once, on the first call, even if threads race; later maps get the same key.
    static const struct Key {
        uint64_t a = 0, b = 0;
        Key() {
            uint64_t r[2] = {0, 0};
            if (!platform::randomBytes(r, sizeof r)) {
                r[0] = reinterpret_cast<uintptr_t>(this) * 0x9e3779b97f4a7c15ull;
                r[1] = reinterpret_cast<uintptr_t>(&r) ^ 0x2545f4914f6cdd1dull;
            }
            a = r[0];
            b = r[1];
        }
    } key;
    k0 = key.a;
    k1 = key.b;
}

} // namespace

ListingNameMap::ListingNameMap() {
    processKey(m_k0, m_k1);
}

ListingNameMap::ListingNameMap(KeyOf keyOf, const void* owner) : m_keyOf(keyOf), m_owner(owner) {
    processKey(m_k0, m_k1);
}

void ListingNameMap::clear() {
    // Clearing a vector keeps its capacity, hence the shrink requests. The hash key and key source
    // stay, so the map can be refilled.
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_keyRefs.clear();
    m_keyRefs.shrink_to_fit();
    m_keys.clear();
    m_keys.shrink_to_fit();
    m_count = 0;
}

uint64_t ListingNameMap::hashOf(std::string_view name) const {
    return sipHash13(m_k0, m_k1, reinterpret_cast<const unsigned char*>(name.data()), name.size());
}

std::string_view ListingNameMap::keyAt(size_t slot) const {
    if (m_keyOf != nullptr) return m_keyOf(m_owner, m_slots[slot].index);
    const char* key = m_keys.data() + m_keyRefs[slot];
    uint32_t n;
    // Copied out because a length can start at an unaligned offset in m_keys.
    std::memcpy(&n, key, sizeof n);
    return std::string_view(key + 4, n);
}

size_t ListingNameMap::locate(std::string_view name, uint64_t h) const {
    // Needs a non-empty table, which both callers ensure. With 16 slots the mask is 15, so a probe
    // at slot 15 goes on at 0.
    const size_t mask = m_slots.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
        const Slot& s = m_slots[i];
        if (s.index < 0) return i;
        if (s.tag == tag && keyAt(i) == name) return i;
    }
}

// slotCount must be a power of two above m_count. Copied names stay where they are in m_keys; only
// their offsets move.
void ListingNameMap::rehash(size_t slotCount) {
    std::vector<Slot> old;
    old.swap(m_slots);
    std::vector<uint32_t> oldRefs;
    oldRefs.swap(m_keyRefs);
    m_slots.assign(slotCount, Slot{0, -1});
    if (m_keyOf == nullptr) m_keyRefs.assign(slotCount, 0);
    const size_t mask = slotCount - 1;
    for (size_t k = 0; k < old.size(); ++k) {
        if (old[k].index < 0) continue;
        std::string_view key;
        if (m_keyOf != nullptr) {
            key = m_keyOf(m_owner, old[k].index);
        } else {
            uint32_t n;
            std::memcpy(&n, m_keys.data() + oldRefs[k], sizeof n);
            key = std::string_view(m_keys.data() + oldRefs[k] + 4, n);
        }
        size_t i = static_cast<size_t>(hashOf(key)) & mask;
        // The old names are all distinct, so the first empty slot will do without comparing.
        while (m_slots[i].index >= 0)
            i = (i + 1) & mask;
        m_slots[i] = old[k];
        if (m_keyOf == nullptr) m_keyRefs[i] = oldRefs[k];
    }
}

void ListingNameMap::reserve(uint32_t n) {
    size_t want = kMinSlots;
    // For n = 100, 128 slots allow only 96 names, so the table gets 256.
    while (want / 4 * 3 < n)
        want *= 2;
    if (want > m_slots.size()) rehash(want);
}

void ListingNameMap::put(std::string_view name, int32_t index) {
    // A negative index would make the slot read as empty.
    if (index < 0) return;
    // Own copies are addressed with 32 bits.
    if (m_keyOf == nullptr && m_keys.size() + 4 + name.size() > UINT32_MAX) return;
    // Sixteen slots take 12 names; the next put doubles them. This precedes locate because
    // rehashing moves slots.
    if (m_slots.empty() || m_count + 1 > m_slots.size() / 4 * 3)
        rehash(m_slots.empty() ? kMinSlots : m_slots.size() * 2);
    const uint64_t h = hashOf(name);
    const size_t at = locate(name, h);
    Slot& s = m_slots[at];
    if (s.index < 0) {
        s.tag = static_cast<uint32_t>(h >> 32);
        ++m_count;
        if (m_keyOf == nullptr) {
            m_keyRefs[at] = static_cast<uint32_t>(m_keys.size());
            const uint32_t n = static_cast<uint32_t>(name.size());
            const char* len = reinterpret_cast<const char*>(&n);
            m_keys.insert(m_keys.end(), len, len + sizeof n);
            m_keys.insert(m_keys.end(), name.begin(), name.end());
        }
    }
    s.index = index;
}

int32_t ListingNameMap::find(std::string_view name) const {
    if (m_slots.empty()) return -1;
    // A missing name lands on an empty slot, whose index is already -1.
    return m_slots[locate(name, hashOf(name))].index;
}

} // namespace tessaro::ftplisting
