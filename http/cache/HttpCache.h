#pragma once

#include "core/containers/ExtPtrArray.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaro {

class CacheEntry;
class DataBuffer;
class LogBase;
class StringBuffer;

// The bucket-file operations behind the entry store: a bucket file holds
// up to ten entries behind a directory of (offset, key CRC) slots.
class CacheFile {
public:
    // The offset of the entry whose key equals key (its CRC picks the
    // candidates, the stored key decides, by length and bytes); false when
    // none.
    static bool findRecord(const DataBuffer& file, std::string_view key, uint32_t& offset,
                           LogBase& log);
    // Loads the bucket file and reads the key's entry. A negative entry is
    // reported through negative with no entry returned.
    static CacheEntry* readEntry(const char* path, const char* key, bool& found, bool& negative,
                                 LogBase& log);
    // Adds an entry: at the end while slots are free, else the file starts
    // over with this entry alone.
    [[nodiscard]] static bool writeEntry(const char* path, const char* key, const DataBuffer& entry,
                                         LogBase& log);
    // The bucket file is deleted and starts over with this entry.
    [[nodiscard]] static bool replaceEntry(const char* path, const char* key,
                                           const DataBuffer& entry, LogBase& log);
};

// The bucketed response store: a key (a URL, or "dns://" and a host name)
// maps by its MD5 to one ".caf" file under one of the roots.
class HttpCache {
public:
    static constexpr uint32_t kFileCount = 1000;

    HttpCache();
    ~HttpCache();

    HttpCache(const HttpCache&) = delete;
    HttpCache& operator=(const HttpCache&) = delete;

    // Library call: no script member reaches it. A root gets a trailing
    // separator when it has none.
    void addRoot(const char* dir);
    int32_t numRoots() const { return m_roots.getSize(); }
    void copyRoots(const HttpCache& other);

    // rootLength, when given, receives the length of the root it starts with.
    bool getBucketPath(const char* key, StringBuffer& out, size_t* rootLength = nullptr) const;
    // The key's positive entry (the caller owns it); null otherwise, with
    // negative set when the key has a negative entry.
    CacheEntry* getEntry(const char* key, bool& negative, LogBase& log);
    [[nodiscard]] bool appendEntry(const char* key, const char* headerText, const DataBuffer& body,
                                   bool negative, uint8_t caller1, uint8_t caller2, uint8_t flags,
                                   const char* variant, LogBase& log);
    [[nodiscard]] bool replaceEntry(const char* key, const char* headerText, const DataBuffer& body,
                                    bool negative, uint8_t caller1, uint8_t caller2, uint8_t flags,
                                    const char* variant, LogBase& log);

    // Host marks: "dns://" entries, negative for names that did not resolve.
    bool isHostMarked(const char* host, bool& invalid, LogBase& log);
    void markHostInvalid(const char* host, LogBase& log);
    void clearHostMark(const char* host, LogBase& log);

private:
    // The key's bucket path, its folders below the root real ones (made
    // when create is set).
    [[nodiscard]] bool bucketPath(const char* key, StringBuffer& path, bool create,
                                  LogBase& log) const;
    [[nodiscard]] bool store(bool replace, const char* key, const char* headerText,
                             const DataBuffer& body, bool negative, uint8_t caller1,
                             uint8_t caller2, uint8_t flags, const char* variant, LogBase& log);

    // Owned StringBuffers.
    ExtPtrArray m_roots;
};

} // namespace tessaro
