#include "ftp/listing/ListingNameMap.h"

#include "platform/random.h"

#include <cstring>

namespace tessaro::ftplisting {

namespace {

// At most three of four slots in use.
constexpr size_t kMinSlots = 16;
constexpr size_t kKeyBlock = 64 * 1024;

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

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

uint64_t load64le(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// SipHash-1-3: cheap enough per name, and without its key nobody can aim
// many names at one probe run.
uint64_t sipHash13(uint64_t k0, uint64_t k1, const unsigned char* p, size_t n) {
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    const size_t whole = n & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = load64le(p + i);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t i = 0; i < (n & 7); ++i) last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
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

uint32_t keyLength(const char* key) {
    uint32_t n;
    std::memcpy(&n, key, sizeof n);
    return n;
}

} // namespace

ListingNameMap::ListingNameMap() { processKey(m_k0, m_k1); }

void ListingNameMap::clear() {
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_blockUsed = m_blockSize = 0;
    m_count = 0;
}

uint64_t ListingNameMap::hashOf(std::string_view name) const {
    return sipHash13(m_k0, m_k1, reinterpret_cast<const unsigned char*>(name.data()), name.size());
}

size_t ListingNameMap::locate(std::string_view name, uint64_t h) const {
    const size_t mask = m_slots.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
        const Slot& s = m_slots[i];
        if (s.index < 0) return i;
        if (s.hash != tag) continue;
        if (keyLength(s.key) == name.size() &&
            (name.empty() || std::memcmp(s.key + 4, name.data(), name.size()) == 0))
            return i;
    }
}

void ListingNameMap::rehash(size_t slotCount) {
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.assign(slotCount, Slot{nullptr, 0, -1});
    const size_t mask = slotCount - 1;
    for (const Slot& s : old) {
        if (s.index < 0) continue;
        const uint64_t h = hashOf(std::string_view(s.key + 4, keyLength(s.key)));
        size_t i = static_cast<size_t>(h) & mask;
        while (m_slots[i].index >= 0) i = (i + 1) & mask;
        m_slots[i] = s;
    }
}

void ListingNameMap::reserve(uint32_t n) {
    size_t want = kMinSlots;
    while (want / 4 * 3 < n) want *= 2;
    if (want > m_slots.size()) rehash(want);
}

void ListingNameMap::put(std::string_view name, int32_t index) {
    if (index < 0) return;
    if (m_slots.empty() || m_count + 1 > m_slots.size() / 4 * 3)
        rehash(m_slots.empty() ? kMinSlots : m_slots.size() * 2);
    const uint64_t h = hashOf(name);
    Slot& s = m_slots[locate(name, h)];
    if (s.index < 0) {
        s.key = storeKey(name);
        s.hash = static_cast<uint32_t>(h >> 32);
        ++m_count;
    }
    s.index = index;
}

const char* ListingNameMap::storeKey(std::string_view name) {
    const size_t need = 4 + name.size();
    if (m_blocks.empty() || m_blockSize - m_blockUsed < need) {
        m_blockSize = need > kKeyBlock ? need : kKeyBlock;
        m_blocks.push_back(std::unique_ptr<char[]>(new char[m_blockSize]));
        m_blockUsed = 0;
    }
    char* key = m_blocks.back().get() + m_blockUsed;
    const uint32_t n = static_cast<uint32_t>(name.size());
    std::memcpy(key, &n, sizeof n);
    if (!name.empty()) std::memcpy(key + 4, name.data(), name.size());
    m_blockUsed += need;
    return key;
}

int32_t ListingNameMap::find(std::string_view name) const {
    if (m_slots.empty()) return -1;
    const Slot& s = m_slots[locate(name, hashOf(name))];
    return s.index;
}

} // namespace tessaro::ftplisting
