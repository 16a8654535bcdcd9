#pragma once

#include <cstdint>

namespace tessaro {

// Hash table from byte-string keys (1 to 4 bytes) to byte-string values (up to
// 255 bytes), the storage of every code-page conversion table.
//
// Each bucket is one heap block holding a chain of entries
//   keyLength(1) key valueLength(1) value
// and a 0 in place of a key length marks the end of the chain. Duplicate keys
// are allowed and the oldest wins a lookup; tables use that to add a second
// encoding for a byte whose code unit is already listed.
//
// Byte conventions shared by all tables: a UTF-16 code unit is 2 bytes, low
// byte first; a single-byte code is 1 byte; a double-byte code is 2 bytes,
// lead byte first.
class HashConvert {
public:
    // Longest key and value the table accepts. Callers of lookup() pass a value
    // buffer of at least kMaxValueLength bytes.
    static constexpr uint32_t kMaxKeyLength = 4;
    static constexpr uint32_t kMaxValueLength = 255;

    HashConvert() = default;
    virtual ~HashConvert();

    HashConvert(const HashConvert&) = delete;
    HashConvert& operator=(const HashConvert&) = delete;

    // Frees what the table held, then allocates numBuckets empty buckets.
    void init(uint32_t numBuckets);
    // Frees every bucket and the array; the bucket count becomes 0.
    void clear();

    // Appends one entry at the end of its bucket. Ignored when the table has no
    // buckets, the key is not 1 to 4 bytes, or the value is longer than 255.
    void add(const uint8_t* key, uint32_t keyLen, const uint8_t* value, uint32_t valueLen);
    // Removes every entry with exactly this key.
    void remove(const uint8_t* key, uint32_t keyLen);
    // Copies the value of the first entry with this key into value (which must
    // hold kMaxValueLength bytes) and sets valueLen; valueLen 0 when none.
    void lookup(const uint8_t* key, uint32_t keyLen, uint8_t* value, uint32_t& valueLen) const;
    // The same search without the copy: the value of the first entry with this
    // key inside the table (valid while the table is unchanged) and its
    // length, or null and 0. The converters' hot path, hence inline.
    const uint8_t* find(const uint8_t* key, uint32_t keyLen, uint32_t& valueLen) const {
        valueLen = 0;
        if (m_numBuckets == 0 || keyLen == 0 || keyLen > kMaxKeyLength) return nullptr;
        const uint8_t* p = m_buckets[bucketOf(key, keyLen)];
        if (!p) return nullptr;
        for (uint32_t kl; (kl = p[0]) != 0; p += 2 + kl + p[1 + kl]) {
            if (kl != keyLen || p[1] != key[0]) continue;
            if (kl > 1 && (p[2] != key[1] || (kl > 2 && !sameTail(p + 3, key + 2, kl - 2))))
                continue;
            valueLen = p[1 + kl];
            return p + 2 + kl;
        }
        return nullptr;
    }

    // Adds every entry of this table to other with key and value exchanged,
    // buckets in index order and entries in chain order; other takes this
    // table's ASCII-compatible flag.
    void addInverseTo(HashConvert& other) const;

    // Size of a bucket's block, terminating 0 byte included. 0 when the bucket
    // has no block or index >= bucketCount().
    uint32_t bucketSize(uint32_t index) const;

    uint32_t bucketCount() const { return m_numBuckets; }

    // False when no key of 2 or more bytes was ever added that starts with b,
    // so a caller may skip its longer lookups for that byte. Removing entries
    // does not clear the mark (it stays a safe over-estimate).
    bool mayStartLongerKey(uint8_t b) const { return (m_leadBits[b >> 5] >> (b & 31)) & 1u; }

    // Set for tables whose ASCII half maps to itself: those 128 values are
    // translated directly and never stored.
    bool isAsciiCompatible() const { return m_asciiCompatible; }
    void setAsciiCompatible(bool b) { m_asciiCompatible = b; }

private:
    uint32_t bucketOf(const uint8_t* key, uint32_t keyLen) const {
        // The key bytes packed first byte lowest: a UTF-16 unit hashes as its
        // value, a double-byte code as lead + 256 * trail. The remainder by
        // the bucket count comes from a multiplication by its inverse (exact
        // for every 32-bit value), not from a division per character.
        uint32_t h = 0;
        for (uint32_t i = 0; i < keyLen && i < kMaxKeyLength; ++i)
            h |= static_cast<uint32_t>(key[i]) << (8 * i);
        const uint64_t low = m_modInverse * h;
        return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * m_numBuckets) >> 64);
    }
    static bool sameTail(const uint8_t* a, const uint8_t* b, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    bool m_asciiCompatible = false;
    uint32_t m_numBuckets = 0;
    uint64_t m_modInverse = 0;
    uint8_t** m_buckets = nullptr;
    uint32_t m_leadBits[8] = {};
};

} // namespace tessaro
