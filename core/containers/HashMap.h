#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

class ExtPtrArray;
class NamedObject;
class StringBuffer;
class TessaroObject;
class TS_List;
class TS_ListItem;

// Map from strings to objects over a bucket count fixed at construction;
// every bucket chains NamedObject entries (key in the name, object in the
// value) in a TS_List. Entries and values belong to the map; lookups only
// lend them.
//
// A key's bucket is the CRC-32 of the MD5 digest of its bytes, modulo the
// bucket count. Keys are compared exactly (case-sensitive, every byte, NULs
// included); the empty key is a valid key. Lookups and stores with a null
// C-string key do nothing, and a value passed with such a key stays the
// caller's.
//
// Not synchronised.
class HashMap {
public:
    static constexpr uint32_t kDefaultBuckets = 100;

    // 0 buckets gives kDefaultBuckets.
    explicit HashMap(uint32_t bucketCount = 0);
    // Deletes every bucket with its entries and their values.
    virtual ~HashMap();

    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;

    uint32_t getBucketCount() const { return m_bucketCount; }
    // The bucket a key lands in.
    uint32_t bucketOf(const StringBuffer& key) const;
    uint32_t bucketOfBytes(const void* key, uint32_t n) const;

    // The stored value, or null (also for an entry stored with a null value).
    TessaroObject* hashLookupSb(const StringBuffer& key) const;
    TessaroObject* hashLookupObject(const char* key) const;
    bool containsKey(const char* key) const;
    // The entry or null; bucket is set in both cases (0 for a null key).
    NamedObject* findEntry(const StringBuffer& key, uint32_t& bucket) const;
    NamedObject* findEntry(const char* key, uint32_t& bucket) const;

    // Stores the value (ownership passes) under the key. An existing entry
    // keeps its place and gets the new value; the old value is deleted
    // (nothing happens when it is the same object). False only for a null
    // key, which leaves the value with the caller.
    bool hashInsertSb(const StringBuffer& key, TessaroObject* value);
    bool hashInsertObject(const char* key, TessaroObject* value);
    // Stores a new StringBuffer holding a copy of value (null: empty).
    bool hashInsertString(const char* key, const char* value);
    // Empties out; when the key has an entry, copies its text into out (when
    // the value is a StringBuffer) and returns true.
    bool hashLookupString(const char* key, StringBuffer& out) const;

    // Uses the map as a set of strings: the key with an empty value, and its
    // removal. A null key does nothing.
    bool insertKey(const char* key);
    void deleteKey(const char* key);

    // Removes the entry and deletes it with its value; nothing when absent.
    void hashDelete(const StringBuffer& key);
    void hashDelete(const char* key);

    // Appends pointers to all values: bucket 0 first, newest entry first in
    // each bucket. The map keeps ownership.
    void getAllValues(ExtPtrArray& out) const;
    // The same order for the entries themselves (NamedObjects: the key in
    // the name, the value in the value), for a caller that needs both.
    void getAllEntries(ExtPtrArray& out) const;

    // Number of entries (walks the buckets).
    uint32_t countEntries() const;
    // Deletes every entry and its value; the bucket count stays.
    void clear();

private:
    // Buckets and entries from which clear() deletes in address order.
    static constexpr uint32_t kSortedClearMin = 4096;

    TS_ListItem* findItem(const char* key, uint32_t n, uint32_t& bucket) const;
    TS_ListItem* findItem(const char* key, uint32_t n, uint32_t& crc, uint32_t& bucket) const;
    static TS_ListItem* findInBucket(const TS_List& list, const char* key, uint32_t n,
                                     uint32_t crc);
    bool insert(const char* key, uint32_t n, TessaroObject* value);
    void remove(const char* key, uint32_t n);

    uint32_t m_bucketCount;
    std::unique_ptr<TS_List[]> m_buckets;
};

} // namespace tessaro
