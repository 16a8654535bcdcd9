#include "core/containers/HashMap.h"

#include "core/containers/ExtPtrArray.h"
#include "core/containers/NamedObject.h"
#include "core/containers/TS_List.h"
#include "core/containers/TS_ListItem.h"
#include "core/text/StringBuffer.h"
#include "crypto/digest/Md5.h"
#include "crypto/digest/ZipCRC.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

namespace tessaro {

namespace {

// Every entry the map makes. Besides the name (the key as a C string) it
// keeps the key's full CRC, so that a walk along a long bucket rejects almost
// every other entry without following the name's pointers, and, for a key
// holding a NUL byte, the whole key: the C-string name alone would cut such a
// key short and it could never be found again.
class HashEntry final : public NamedObject {
public:
    HashEntry(const char* key, uint32_t n, uint32_t crc, bool binary, TessaroObject* value)
        : NamedObject(key, value), m_crc(crc),
          m_binaryKey(binary ? std::make_unique<StringBuffer>(key, static_cast<int32_t>(n), 0)
                             : nullptr) {}

    // True when the entry's key is exactly the n bytes at key.
    bool matches(const char* key, uint32_t n, uint32_t crc) const {
        if (crc != m_crc) return false;
        const StringBuffer* k = m_binaryKey ? m_binaryKey.get() : getNameSb();
        uint32_t len = k ? static_cast<uint32_t>(k->getSize()) : 0;
        return len == n && (n == 0 || std::memcmp(k->getString(), key, n) == 0);
    }

private:
    uint32_t m_crc;
    std::unique_ptr<StringBuffer> m_binaryKey;
};

uint32_t keyLength(const char* key) {
    return static_cast<uint32_t>(std::strlen(key));
}

uint32_t keyCrc(const void* key, uint32_t n) {
    uint8_t digest[Md5::kDigestLength];
    Md5().digestBytes(key, n, digest);
    ZipCRC crc;
    crc.moreData(digest, sizeof digest);
    return crc.endStream();
}

} // namespace

HashMap::HashMap(uint32_t bucketCount)
    : m_bucketCount(bucketCount ? bucketCount : kDefaultBuckets),
      m_buckets(new TS_List[m_bucketCount]) {}

HashMap::~HashMap() {
    clear();
}

void HashMap::clear() {
    // With many buckets the entries are spread one or two to a list, so
    // bucket order is random memory order, and freeing the large bucket
    // array makes the allocator merge every block freed before it at once,
    // one cache miss per block. Such a map is deleted in address order
    // instead: the blocks go back in the order they were carved out and the
    // merge sweeps through memory. (With few buckets, the long lists are
    // better freed list by list, as their blocks are reused that way.)
    const uint32_t total = m_bucketCount >= kSortedClearMin ? countEntries() : 0;
    std::unique_ptr<TS_ListItem*[]> items(
        total >= kSortedClearMin ? new (std::nothrow) TS_ListItem*[total] : nullptr);
    if (!items) {
        for (uint32_t i = 0; i < m_bucketCount; ++i)
            m_buckets[i].removeAll();
        return;
    }
    constexpr uint32_t kAhead = 8;
    uint32_t taken = 0;
    for (uint32_t i = 0; i < m_bucketCount; ++i) {
        if (i + kAhead < m_bucketCount && m_buckets[i + kAhead].getCount() > 1)
            __builtin_prefetch(m_buckets[i + kAhead].getNewest());
        TS_List& bucket = m_buckets[i];
        const auto n = static_cast<uint32_t>(bucket.getCount());
        bucket.detachAll(items.get() + taken);
        taken += n;
    }
    std::sort(items.get(), items.get() + taken, std::less<TS_ListItem*>());
    for (uint32_t i = 0; i < taken; ++i)
        delete items[i];
}

uint32_t HashMap::bucketOfBytes(const void* key, uint32_t n) const {
    return keyCrc(key, n) % m_bucketCount;
}

uint32_t HashMap::bucketOf(const StringBuffer& key) const {
    return bucketOfBytes(key.getString(), static_cast<uint32_t>(key.getSize()));
}

TS_ListItem* HashMap::findItem(const char* key, uint32_t n, uint32_t& bucket) const {
    uint32_t crc = 0;
    return findItem(key, n, crc, bucket);
}

TS_ListItem* HashMap::findItem(const char* key, uint32_t n, uint32_t& crc, uint32_t& bucket) const {
    crc = keyCrc(key, n);
    bucket = crc % m_bucketCount;
    return findInBucket(m_buckets[bucket], key, n, crc);
}

TS_ListItem* HashMap::findInBucket(const TS_List& list, const char* key, uint32_t n, uint32_t crc) {
    // Only HashEntry objects ever enter the buckets (insert makes them all).
    for (TS_ListItem* item = list.getNewest(); item; item = item->getNext())
        if (static_cast<const HashEntry*>(item->getValue())->matches(key, n, crc)) return item;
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
    const uint32_t crc = keyCrc(key, n);
    const uint32_t bucket = crc % m_bucketCount;
    // A new key is the usual case (callers look up first): its entry is
    // built while the bucket, likely not in the cache, is on its way.
    TS_List& list = m_buckets[bucket];
    __builtin_prefetch(&list);
    auto fresh =
        std::make_unique<HashEntry>(key, n, crc, std::memchr(key, 0, n) != nullptr, nullptr);
    if (TS_ListItem* item = findInBucket(list, key, n, crc)) {
        item->getValue()->setValue(value);
        return true;
    }
    fresh->setValue(value);
    list.addNamedObject(fresh.release());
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
    if (auto* text = dynamic_cast<const StringBuffer*>(entry->getValue())) out.appendSb(*text);
    return true;
}

void HashMap::remove(const char* key, uint32_t n) {
    uint32_t bucket;
    if (TS_ListItem* item = findItem(key, n, bucket)) (void)m_buckets[bucket].removeItem(item);
}

void HashMap::hashDelete(const StringBuffer& key) {
    remove(key.getString(), static_cast<uint32_t>(key.getSize()));
}

void HashMap::hashDelete(const char* key) {
    if (key) remove(key, keyLength(key));
}

void HashMap::getAllValues(ExtPtrArray& out) const {
    for (uint32_t b = 0; b < m_bucketCount; ++b)
        for (TS_ListItem* item = m_buckets[b].getNewest(); item; item = item->getNext())
            out.appendPtr(item->getValue()->getValue());
}

void HashMap::getAllEntries(ExtPtrArray& out) const {
    for (uint32_t b = 0; b < m_bucketCount; ++b)
        for (TS_ListItem* item = m_buckets[b].getNewest(); item; item = item->getNext())
            out.appendPtr(item->getValue());
}

uint32_t HashMap::countEntries() const {
    uint32_t n = 0;
    for (uint32_t b = 0; b < m_bucketCount; ++b)
        n += static_cast<uint32_t>(m_buckets[b].getCount());
    return n;
}

bool HashMap::insertKey(const char* key) {
    if (key == nullptr) return false;
    return hashInsertObject(key, new TessaroObject());
}

void HashMap::deleteKey(const char* key) {
    if (key != nullptr) hashDelete(key);
}

} // namespace tessaro
