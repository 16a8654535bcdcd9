/*
 * Stores, searches and inverts a hash table whose buckets are packed byte blocks instead of linked
 * nodes. Insertion and removal never edit a block in place: they build a replacement and free the
 * old one, so a pointer obtained from find() dies with it. init() must run with a nonzero count
 * first, since add() has no effect on a table without buckets.
 */
#include "charset/HashConvert.h"

#include <cstring>

namespace tessaro {

namespace {

// Walks one bucket block. Each entry is keyLen key valueLen value; a key length
// of 0 closes the chain.
struct EntryView {
    const uint8_t* key;
    uint32_t keyLen;
    const uint8_t* value;
    uint32_t valueLen;
    uint32_t size; // bytes of the whole entry
};

// p must not be at the closing 0. For the bytes 02 81 40 01 41 the key starts at p + 1, the value
// at p + 4, and size is 5, the step to the next entry.
inline EntryView entryAt(const uint8_t* p) {
    EntryView e;
    e.keyLen = p[0];
    e.key = p + 1;
    e.valueLen = p[1 + e.keyLen];
    e.value = p + 2 + e.keyLen;
    e.size = 2 + e.keyLen + e.valueLen;
    return e;
}

inline uint8_t* writeEntry(uint8_t* p, const uint8_t* key, uint32_t keyLen, const uint8_t* value,
                           uint32_t valueLen) {
    *p++ = static_cast<uint8_t>(keyLen);
    std::memcpy(p, key, keyLen);
    p += keyLen;
    *p++ = static_cast<uint8_t>(valueLen);
    if (valueLen) std::memcpy(p, value, valueLen);
    return p + valueLen;
}

inline bool sameKey(const EntryView& e, const uint8_t* key, uint32_t keyLen) {
    return e.keyLen == keyLen && std::memcmp(e.key, key, keyLen) == 0;
}

} // namespace

HashConvert::~HashConvert() {
    clear();
}

void HashConvert::init(uint32_t numBuckets) {
    clear();
    if (numBuckets == 0) return;
    m_buckets = new uint8_t*[numBuckets]();
    m_numBuckets = numBuckets;
    // 2^64 / numBuckets rounded up, the factor bucketOf() uses. With one bucket the sum wraps to
    // 0, which still yields the only index, 0.
    m_modInverse = UINT64_MAX / numBuckets + 1;
}

void HashConvert::clear() {
    if (m_buckets) {
        for (uint32_t i = 0; i < m_numBuckets; ++i)
            delete[] m_buckets[i];
        delete[] m_buckets;
    }
    m_buckets = nullptr;
    m_numBuckets = 0;
    m_modInverse = 0;
    for (uint32_t& w : m_leadBits)
        w = 0;
}

uint32_t HashConvert::bucketSize(uint32_t index) const {
    if (index >= m_numBuckets || !m_buckets[index]) return 0;
    const uint8_t* block = m_buckets[index];
    uint32_t pos = 0;
    while (block[pos] != 0)
        pos += entryAt(block + pos).size;
    return pos + 1;
}

void HashConvert::add(const uint8_t* key, uint32_t keyLen, const uint8_t* value,
                      uint32_t valueLen) {
    if (m_numBuckets == 0 || !key || keyLen == 0 || keyLen > kMaxKeyLength ||
        valueLen > kMaxValueLength || (valueLen && !value))
        return;
    uint32_t b = bucketOf(key, keyLen);
    uint32_t oldSize = bucketSize(b);
    uint32_t entrySize = 2 + keyLen + valueLen;
    // New entries always go last, after a copy of the old chain without its
    // closing 0.
    uint32_t keep = oldSize ? oldSize - 1 : 0;
    uint8_t* block = new uint8_t[keep + entrySize + 1];
    if (keep) std::memcpy(block, m_buckets[b], keep);
    uint8_t* end = writeEntry(block + keep, key, keyLen, value, valueLen);
    *end = 0;
    // Freed only after the copying, so key and value may themselves point into the old chain.
    delete[] m_buckets[b];
    m_buckets[b] = block;
    // One bit per lead byte: 0x81 sets bit 1 of word 4.
    if (keyLen >= 2) m_leadBits[key[0] >> 5] |= 1u << (key[0] & 31);
}

void HashConvert::remove(const uint8_t* key, uint32_t keyLen) {
    if (m_numBuckets == 0 || !key || keyLen == 0 || keyLen > kMaxKeyLength) return;
    uint32_t b = bucketOf(key, keyLen);
    uint32_t size = bucketSize(b);
    if (size == 0) return;
    const uint8_t* old = m_buckets[b];
    // The old size is enough for any outcome. Spare bytes after the new closing 0 are never
    // counted, because bucketSize() walks the chain.
    uint8_t* block = new uint8_t[size];
    uint32_t out = 0;
    for (uint32_t pos = 0; old[pos] != 0;) {
        EntryView e = entryAt(old + pos);
        if (!sameKey(e, key, keyLen)) {
            std::memcpy(block + out, old + pos, e.size);
            out += e.size;
        }
        pos += e.size;
    }
    delete[] m_buckets[b];
    if (out == 0) {
        delete[] block;
        m_buckets[b] = nullptr;
        return;
    }
    block[out] = 0;
    m_buckets[b] = block;
}

void HashConvert::lookup(const uint8_t* key, uint32_t keyLen, uint8_t* value,
                         uint32_t& valueLen) const {
    valueLen = 0;
    if (!key) return;
    uint32_t vl = 0;
    const uint8_t* v = find(key, keyLen, vl);
    if (v == nullptr) return;
    // A stored empty value reports length 0 just like a missing key; only find() tells them apart,
    // by its pointer.
    if (vl && value) std::memcpy(value, v, vl);
    valueLen = vl;
}

void HashConvert::addInverseTo(HashConvert& other) const {
    other.setAsciiCompatible(m_asciiCompatible);
    for (uint32_t i = 0; i < m_numBuckets; ++i) {
        const uint8_t* block = m_buckets[i];
        if (!block) continue;
        for (uint32_t pos = 0; block[pos] != 0;) {
            EntryView e = entryAt(block + pos);
            // add() drops entries whose value is empty or longer than 4 bytes, as those cannot be
            // keys. Of several keys sharing one value, the first visited ends up first in the
            // chain.
            other.add(e.value, e.valueLen, e.key, e.keyLen);
            pos += e.size;
        }
    }
}

} // namespace tessaro
