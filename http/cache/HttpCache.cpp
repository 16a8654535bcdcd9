/*
 * Keeps web responses and host marks in bucket files spread over one or more root folders.
 * HttpCache turns a key into a path, has the folders checked or made, and passes the path to
 * CacheFile, which finds, appends or replaces the entry inside the bucket. Lookups end in
 * readEntry and stores in writeEntry, with CacheEntry giving the record's bytes. A root must be
 * added first: without one no key has a path, so lookups find nothing and stores fail.
 */
#include "http/cache/HttpCache.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/ByteOrder.h"
#include "crypto/digest/Md5.h"
#include "crypto/digest/ZipCRC.h"
#include "http/cache/CacheEntry.h"
#include "http/cache/CacheFileDir.h"
#include "http/cache/ExclusiveFile.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace tessaro {

namespace {

// Largest bucket file loaded: ten entries at their limits.
constexpr uint32_t kMaxBucketFile = 10 * (CacheEntry::kMaxBody + CacheEntry::kMaxHead) + 4096;

// The CRC that writeEntry puts in a slot and the one findRecord looks for both come from here; a
// change to it would make entries already on disk unfindable.
uint32_t keyCrc(std::string_view key) {
    return crc32WithTextCheck(key.data(), static_cast<uint32_t>(key.size()), nullptr);
}

bool loadBucket(const char* path, DataBuffer& file, LogBase& log) {
    (void)log;
    // Only a regular file is a bucket: a link planted at its name leads
    // nowhere, a FIFO holds nothing up.
    bool missing = false;
    return loadRegularFile(path, kMaxBucketFile, file, missing);
}

// Writes n bytes at offset.
bool writeAt(platform::FileHandle f, int64_t offset, const void* data, uint32_t n) {
    uint32_t written = 0;
    return platform::setFilePointerEx(f, offset, platform::kFileBegin, nullptr) &&
           platform::writeFile(f, data, n, &written) && written == n;
}

void hostKey(const char* host, StringBuffer& key) {
    key.setString("dns://");
    StringBuffer h(host);
    h.toLowerCase();
    key.appendSb(h);
}

} // namespace

// Walks the used slots in order and returns the first match, so an older entry hides a later one
// with the same key; markHostInvalid therefore has to replace an entry it found instead of
// appending. The lengths are compared before memcmp, which keeps it inside the stored key.
bool CacheFile::findRecord(const DataBuffer& file, std::string_view key, uint32_t& offset,
                           LogBase& log) {
    offset = 0;
    CacheFileDir dir;
    if (!dir.loadFromData(file, log)) return false;
    const uint32_t crc = keyCrc(key);
    StringBuffer stored;
    for (uint32_t i = 0; i < dir.count(); ++i) {
        if (dir.hashAt(i) != crc) continue;
        // Same CRC is not the same key: another URL's page is never served.
        // A stored key may hold a NUL, so no C-string comparison.
        if (CacheEntry::readKey(file, dir.offsetAt(i), stored) &&
            static_cast<size_t>(stored.getSize()) == key.size() &&
            std::memcmp(stored.getString(), key.data(), key.size()) == 0) {
            offset = dir.offsetAt(i);
            return true;
        }
    }
    return false;
}

// Three outcomes reach the caller: found false and null for no usable entry, found and negative
// true with null for a negative entry, found true with an entry that the caller must delete.
CacheEntry* CacheFile::readEntry(const char* path, const char* key, bool& found, bool& negative,
                                 LogBase& log) {
    found = false;
    negative = false;
    DataBuffer file;
    if (!loadBucket(path, file, log)) return nullptr;
    uint32_t offset = 0;
    if (!findRecord(file, key, offset, log)) return nullptr;
    found = true;
    if (CacheEntry::isNegativeAt(file, offset)) {
        negative = true;
        return nullptr;
    }
    auto entry = std::make_unique<CacheEntry>();
    if (!entry->read(file, offset, log)) {
        // An entry that cannot be read counts as absent.
        found = false;
        return nullptr;
    }
    return entry.release();
}

bool CacheFile::writeEntry(const char* path, const char* key, const DataBuffer& entry,
                           LogBase& log) {
    const uint32_t crc = keyCrc(key);
    // The bucket is written only as the regular file it is, never through
    // a link or into a FIFO planted at its name; a new one is created
    // where nothing is.
    platform::FileHandle f = platform::openRegularFile(path, true);
    // kErrorCantAccessFile rules out creation and lets the call fail below; after other errors the
    // folders are made and a new file is tried.
    if (f == platform::kInvalidFileHandle &&
        platform::getLastError() != platform::kErrorCantAccessFile) {
        StringBuffer dir;
        // A folder that cannot be made fails the creation just below, which says so.
        (void)createDirForFile(path, dir, &log);
        // Created new, never one that appeared meanwhile (or a link planted
        // in its place) taken over, and for its owner alone: cached pages may
        // be one user's.
        f = platform::createFile(path, platform::kGenericRead | platform::kGenericWrite, 0,
                                 platform::kCreateNew,
                                 platform::kFileAttributeNormal | platform::kFileFlagOwnerOnly);
    }
    if (f == platform::kInvalidFileHandle) {
        log.LogError("Failed to create cache bucket file.");
        log.LogData("path", path);
        return false;
    }
    bool ok = true;
    int64_t size = 0;
    if (!platform::getFileSizeEx(f, &size)) size = 0;
    unsigned char head[8] = {};
    uint32_t count = 0;
    bool append = false;
    uint32_t got = 0;
    // A file shorter than a full directory, or one whose size cannot be read, leaves append false
    // and is started over.
    if (size >= static_cast<int64_t>(CacheFileDir::kSize) &&
        platform::setFilePointerEx(f, 0, platform::kFileBegin, nullptr) &&
        platform::readFile(f, head, 8, &got) && got == 8) {
        const uint32_t capacity = bytes::load32le(head);
        count = bytes::load32le(head + 4);
        // Appending needs the expected capacity, a free slot, and an end within 32 bits, as a slot
        // stores the entry's offset in four bytes.
        append = capacity == CacheFileDir::kCapacity && count < CacheFileDir::kCapacity &&
                 size + entry.getSize() <= 0xFFFFFFFFll;
    }
    if (append) {
        unsigned char slot[8];
        bytes::store32le(slot, static_cast<uint32_t>(size));
        bytes::store32le(slot + 4, crc);
        unsigned char newCount[4];
        bytes::store32le(newCount, count + 1);
        // The entry goes first, its slot next and the count last, so a write that breaks off early
        // leaves the old count, which does not cover the new entry. With count 3 the slot lands at
        // 8 + 8 * 3 = 32, and the count at byte 4 becomes 4.
        ok = writeAt(f, size, entry.getData(), entry.getSize()) &&
             writeAt(f, 8 + 8 * static_cast<int64_t>(count), slot, 8) && writeAt(f, 4, newCount, 4);
    } else {
        // New or full: the file starts over with this entry.
        unsigned char dir[CacheFileDir::kSize] = {};
        // Capacity, a count of 1, then the first slot: the entry's offset, just behind the
        // directory, and its CRC. The remaining slots stay zero.
        bytes::store32le(dir, CacheFileDir::kCapacity);
        bytes::store32le(dir + 4, 1);
        bytes::store32le(dir + 8, CacheFileDir::kSize);
        bytes::store32le(dir + 12, crc);
        ok = writeAt(f, 0, dir, sizeof dir) &&
             writeAt(f, sizeof dir, entry.getData(), entry.getSize());
    }
    ok = platform::closeHandle(f) && ok;
    if (!ok) {
        log.LogError("Failed to write cache bucket file.");
        log.LogData("path", path);
    }
    return ok;
}

bool CacheFile::replaceEntry(const char* path, const char* key, const DataBuffer& entry,
                             LogBase& log) {
    // Entries of other keys that share the bucket go with the file; later lookups for them find
    // nothing.
    platform::deleteFile(path);
    return writeEntry(path, key, entry, log);
}

HttpCache::HttpCache() {
    m_roots.setOwnsItems(true);
}

HttpCache::~HttpCache() = default;

void HttpCache::addRoot(const char* dir) {
    auto* root = new StringBuffer(dir);
    if (!root->endsWith("/") && !root->endsWith("\\")) root->appendChar('/');
    m_roots.appendPtr(root);
}

// Copies the strings themselves, as both arrays own their items; shared pointers would be freed
// twice.
void HttpCache::copyRoots(const HttpCache& other) {
    // Copying from itself would empty the list before it is read.
    if (&other == this) return;
    m_roots.removeAllObjects();
    for (int32_t i = 0; i < other.m_roots.getSize(); ++i)
        m_roots.appendPtr(
            new StringBuffer(*static_cast<StringBuffer*>(other.m_roots.elementAt(i))));
}

// The MD5 of the key picks the parts of the path. With three roots and a digest starting 7, 18,
// 52, 210, 4, 0, 0, the root is number 7 % 3 = 1, the folders are 18 and 52, and the file is (210
// + 4 * 256) % 1000 = 234, so "18/52/234.caf" follows the root. The number and order of the roots
// take part, so changing them can send a key to another path, where its earlier entry is not
// found.
bool HttpCache::getBucketPath(const char* key, StringBuffer& out, size_t* rootLength) const {
    out.clear();
    const int32_t n = m_roots.getSize();
    if (n == 0 || key == nullptr) return false;
    uint8_t d[16];
    Md5 md5;
    md5.digestBytes(key, static_cast<uint32_t>(std::strlen(key)), d);
    out.appendSb(*static_cast<StringBuffer*>(m_roots.elementAt(d[0] % n)));
    if (rootLength != nullptr) *rootLength = out.getSize();
    const uint32_t file = bytes::load32le(d + 3) % kFileCount;
    char part[48];
    std::snprintf(part, sizeof part, "%u/%u/%u.caf", d[1], d[2], file);
    out.append(part);
    return true;
}

bool HttpCache::bucketPath(const char* key, StringBuffer& path, bool create, LogBase& log) const {
    size_t rootLength = 0;
    if (!getBucketPath(key, path, &rootLength)) return false;
    // root is cut from the path just built, so the prefix test in realFoldersBelow holds.
    const std::string root(path.getString(), rootLength);
    if (realFoldersBelow(root.c_str(), path.getString(), create)) return true;
    log.LogError("A cache folder is missing or is not a real folder (a link?).");
    log.LogData("path", path.getString());
    return false;
}

CacheEntry* HttpCache::getEntry(const char* key, bool& negative, LogBase& log) {
    negative = false;
    StringBuffer path;
    // Without create, a missing folder passes this check, and readEntry then reports no entry.
    if (!bucketPath(key, path, false, log)) return nullptr;
    bool found = false;
    return CacheFile::readEntry(path.getString(), key, found, negative, log);
}

// The common part of appendEntry and replaceEntry. The entry is turned into bytes before the
// bucket is touched, so one that cannot be serialized leaves the bucket as it was.
bool HttpCache::store(bool replace, const char* key, const char* headerText, const DataBuffer& body,
                      bool negative, uint8_t caller1, uint8_t caller2, uint8_t flags,
                      const char* variant, LogBase& log) {
    StringBuffer path;
    if (!bucketPath(key, path, true, log)) return false;
    CacheEntry e;
    e.setKey(key);
    e.setHeaderText(headerText);
    e.setBody(body.getData(), body.getSize());
    e.setVariant(variant);
    e.setCallerBytes(caller1, caller2);
    e.setFlags(flags);
    e.stampDates(negative);
    DataBuffer bytes;
    if (!e.write(bytes, log)) return false;
    return replace ? CacheFile::replaceEntry(path.getString(), key, bytes, log)
                   : CacheFile::writeEntry(path.getString(), key, bytes, log);
}

bool HttpCache::appendEntry(const char* key, const char* headerText, const DataBuffer& body,
                            bool negative, uint8_t caller1, uint8_t caller2, uint8_t flags,
                            const char* variant, LogBase& log) {
    return store(false, key, headerText, body, negative, caller1, caller2, flags, variant, log);
}

bool HttpCache::replaceEntry(const char* key, const char* headerText, const DataBuffer& body,
                             bool negative, uint8_t caller1, uint8_t caller2, uint8_t flags,
                             const char* variant, LogBase& log) {
    return store(true, key, headerText, body, negative, caller1, caller2, flags, variant, log);
}

// True for a positive entry as well as a negative one; invalid tells which. The entry itself is
// not needed and goes with the unique_ptr.
bool HttpCache::isHostMarked(const char* host, bool& invalid, LogBase& log) {
    invalid = false;
    StringBuffer key, path;
    hostKey(host, key);
    if (!bucketPath(key.getString(), path, false, log)) return false;
    bool found = false;
    std::unique_ptr<CacheEntry> e(
        CacheFile::readEntry(path.getString(), key.getString(), found, invalid, log));
    return found;
}

// A host with a positive entry is left alone. A negative one is written again by replacement, and
// a host without an entry gets one appended.
void HttpCache::markHostInvalid(const char* host, LogBase& log) {
    bool invalid = false;
    const bool found = isHostMarked(host, invalid, log);
    if (found && !invalid) return;
    StringBuffer key;
    hostKey(host, key);
    DataBuffer none;
    (void)store(found, key.getString(), "", none, true, 0, 0, 0, "", log); // a hint; logged
}

// Acts only on a negative entry, which a positive one with empty header and body replaces;
// isHostMarked then still returns true, but with invalid false.
void HttpCache::clearHostMark(const char* host, LogBase& log) {
    bool invalid = false;
    if (!isHostMarked(host, invalid, log) || !invalid) return;
    StringBuffer key;
    hostKey(host, key);
    DataBuffer none;
    (void)store(true, key.getString(), "", none, false, 0, 0, 0, "", log); // a hint; logged
}

} // namespace tessaro
