/*
 * Maps byte-string keys to object pointers through a fixed array of bucket lists. Insert, lookup
 * and delete all go through findItem, which hashes the key to a bucket and walks that list with
 * sameKey, so a key has at most one entry. Keys come either as C strings, measured up to their
 * NUL, or as a StringBuffer, whose full size counts and which may hold NUL bytes. The bucket
 * number found by a search is reused by the insert or removal that follows it.
 */
#include "core/HashMap.h"

#include "core/ExtPtrArray.h"
#include "core/NamedObject.h"
#include "core/StringBuffer.h"
#include "core/TS_List.h"
#include "core/TS_ListItem.h"
#include "crypto/Md5.h"
#include "crypto/ZipCRC.h"

#include <cstring>

namespace tessaro {

namespace {

// An entry whose key holds a NUL byte. A NamedObject keeps its name as a C
// string, which would cut such a key short; this entry keeps the whole key
// beside it so that the key can still be found and told apart from its
// prefix.
class BinaryKeyEntry final : public NamedObject {
public:
    // The base class reads key as a C string, which is sound because insert makes this entry only
    // for a key that contains a NUL.
    BinaryKeyEntry(const char* key, uint32_t n, TessaroObject* value)
        : NamedObject(key, value), m_key(key, static_cast<int32_t>(n), 0) {}
    const StringBuffer& key() const { return m_key; }

private:
    StringBuffer m_key;
};

uint32_t keyLength(const char* key) {
    return static_cast<uint32_t>(std::strlen(key));
}

// True when the entry's key is exactly the n bytes at key.
bool sameKey(const NamedObject* entry, const char* key, uint32_t n) {
    // For the 4-byte key "ab\0c" the prefix is 2, so only entries named "ab" pass the first two
    // tests; a key without a NUL has prefix n.
    const StringBuffer* name = entry->getNameSb();
    const char* nul = static_cast<const char*>(std::memchr(key, 0, n));
    uint32_t prefix = nul ? static_cast<uint32_t>(nul - key) : n;
    // The stored name is the key up to its first NUL; compare that first,
    // it settles almost every entry.
    uint32_t nameLen = name ? static_cast<uint32_t>(name->getSize()) : 0;
    if (nameLen != prefix) return false;
    if (prefix && std::memcmp(name->getString(), key, prefix) != 0) return false;
    // Entries "ab" and "ab\0c" share the name "ab". The full size and bytes decide for the second,
    // so looking up "ab" (n 2) does not match its size of 4.
    if (auto* binary = dynamic_cast<const BinaryKeyEntry*>(entry))
        return static_cast<uint32_t>(binary->key().getSize()) == n &&
               std::memcmp(binary->key().getString(), key, n) == 0;
    // A plain entry holds no NUL, so it matches only a key that has none: with "ab\0c", prefix 2
    // differs from n 4.
    return prefix == n;
}

} // namespace

// A count of 0 selects the default, which keeps the modulo in bucketOfBytes valid. The array size
// reads m_bucketCount, so that member must be declared before m_buckets.
HashMap::HashMap(uint32_t bucketCount)
    : m_bucketCount(bucketCount ? bucketCount : kDefaultBuckets),
      m_buckets(new TS_List[m_bucketCount]) {}

HashMap::~HashMap() = default;

// The bucket is the CRC of the key's MD5 digest, modulo the bucket count. It depends on the key's
// bytes and length alone, so both key forms reach the same entry.
uint32_t HashMap::bucketOfBytes(const void* key, uint32_t n) const {
    uint8_t digest[Md5::kDigestLength];
    Md5().digestBytes(key, n, digest);
    ZipCRC crc;
    crc.moreData(digest, sizeof digest);
    return crc.endStream() % m_bucketCount;
}

uint32_t HashMap::bucketOf(const StringBuffer& key) const {
    return bucketOfBytes(key.getString(), static_cast<uint32_t>(key.getSize()));
}

TS_ListItem* HashMap::findItem(const char* key, uint32_t n, uint32_t& bucket) const {
    bucket = bucketOfBytes(key, n);
    for (TS_ListItem* item = m_buckets[bucket].getNewest(); item; item = item->getNext())
        if (sameKey(item->getValue(), key, n)) return item;
    return nullptr;
}

NamedObject* HashMap::findEntry(const StringBuffer& key, uint32_t& bucket) const {
    TS_ListItem* item = findItem(key.getString(), static_cast<uint32_t>(key.getSize()), bucket);
    return item ? item->getValue() : nullptr;
}

NamedObject* HashMap::findEntry(const char* key, uint32_t& bucket) const {
    bucket = 0;
    if (!key) return nullptr;
    TS_ListItem* item = findItem(key, keyLength(key), bucket);
    return item ? item->getValue() : nullptr;
}

// Null means either no entry or an entry whose value is null; containsKey tells the two apart for
// C string keys.
TessaroObject* HashMap::hashLookupSb(const StringBuffer& key) const {
    uint32_t bucket;
    NamedObject* entry = findEntry(key, bucket);
    return entry ? entry->getValue() : nullptr;
}

TessaroObject* HashMap::hashLookupObject(const char* key) const {
    uint32_t bucket;
    NamedObject* entry = findEntry(key, bucket);
    return entry ? entry->getValue() : nullptr;
}

bool HashMap::containsKey(const char* key) const {
    uint32_t bucket;
    return findEntry(key, bucket) != nullptr;
}

bool HashMap::insert(const char* key, uint32_t n, TessaroObject* value) {
    uint32_t bucket;
    // A key already present keeps its entry and its place in the list; only the value changes.
    if (TS_ListItem* item = findItem(key, n, bucket)) {
        item->getValue()->setValue(value);
        return true;
    }
    // findItem has set bucket even though it found nothing. A plain NamedObject gets no length, so
    // the key must end in a NUL right after its n bytes.
    NamedObject* entry =
        std::memchr(key, 0, n) ? new BinaryKeyEntry(key, n, value) : new NamedObject(key, value);
    m_buckets[bucket].addNamedObject(entry);
    return true;
}

bool HashMap::hashInsertSb(const StringBuffer& key, TessaroObject* value) {
    return insert(key.getString(), static_cast<uint32_t>(key.getSize()), value);
}

bool HashMap::hashInsertObject(const char* key, TessaroObject* value) {
    if (!key) return false;
    return insert(key, keyLength(key), value);
}

bool HashMap::hashInsertString(const char* key, const char* value) {
    if (!key) return false;
    return insert(key, keyLength(key), new StringBuffer(value));
}

bool HashMap::hashLookupString(const char* key, StringBuffer& out) const {
    out.clear();
    uint32_t bucket;
    NamedObject* entry = findEntry(key, bucket);
    if (!entry) return false;
    // An entry whose value is not a StringBuffer still returns true, with out left empty.
    if (auto* text = dynamic_cast<const StringBuffer*>(entry->getValue())) out.appendSb(*text);
    return true;
}

void HashMap::remove(const char* key, uint32_t n) {
    uint32_t bucket;
    if (TS_ListItem* item = findItem(key, n, bucket)) m_buckets[bucket].removeItem(item);
}

void HashMap::hashDelete(const StringBuffer& key) {
    remove(key.getString(), static_cast<uint32_t>(key.getSize()));
}

void HashMap::hashDelete(const char* key) {
    if (key) remove(key, keyLength(key));
}

// Values are added after whatever out already holds, in bucket order rather than insertion order.
// The pointers are those the map holds, null values included.
void HashMap::getAllValues(ExtPtrArray& out) const {
    for (uint32_t b = 0; b < m_bucketCount; ++b)
        for (TS_ListItem* item = m_buckets[b].getNewest(); item; item = item->getNext())
            out.appendPtr(item->getValue()->getValue());
}

uint32_t HashMap::countEntries() const {
    uint32_t n = 0;
    for (uint32_t b = 0; b < m_bucketCount; ++b)
        n += static_cast<uint32_t>(m_buckets[b].getCount());
    return n;
}

} // namespace tessaro
