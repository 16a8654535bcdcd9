/*
 * Stores and retrieves cached responses on disk, turning a resource name into a path and a
 * response into a header followed by its bytes. Saving, fetching, re-dating and deleting share one
 * path routine, so they agree on the file only while the roots, their order and the folder levels
 * stay the same. Each of these takes the object's lock first, then, when file locks are on, an
 * entry for the path in a table shared by the process. A successful fetch also leaves its tag and
 * expiry in the object, and the queries about the last fetch answer from there without touching
 * the disk.
 */
#include "http/cache/ClsCache2.h"

#include "core/log/LogBase.h"
#include "core/os/DateParser.h"
#include "core/os/FileSys.h"
#include "core/os/OsHelpers.h"
#include "core/os/SysTimeRec.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "crypto/ByteOrder.h"
#include "crypto/digest/Md5.h"
#include "http/cache/ExclusiveFile.h"
#include "http/cookies/Cookie.h"
#include "platform/files.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace tessaro {

namespace {

// The locked paths, guarded by their own mutex; both live as long as the
// process.
struct LockTable {
    // Guards paths only; it is held for a single insert or erase, not while a cache file is read
    // or written.
    std::mutex mutex;
    std::set<std::string> paths;
};

LockTable& lockTable() {
    static LockTable* table = new LockTable;
    return *table;
}

// An IEEE 754 double as eight little-endian bytes, and back.
void putDoubleLe(unsigned char* p, double v) {
    // memcpy moves the bit pattern without breaking the aliasing rules, and the store fixes the
    // byte order whatever the host uses.
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    bytes::store64le(p, bits);
}

double getDoubleLe(const unsigned char* p) {
    const uint64_t bits = bytes::load64le(p);
    double v = 0;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Unlocks on every way out.
class PathLock {
public:
    PathLock(bool use, const char* path, LogBase& log) : m_use(use), m_path(path), m_log(log) {
        m_ok = !m_use || lockCacheFile(path, log);
    }
    ~PathLock() {
        // A failed lock must not be undone here: the path in the table then belongs to another
        // holder, and erasing it would let a third one in.
        if (m_use && m_ok) unlockCacheFile(m_path.c_str(), m_log);
    }
    bool ok() const { return m_ok; }

private:
    bool m_use;
    std::string m_path;
    LogBase& m_log;
    bool m_ok = false;
};

} // namespace

// Presence in the set is the lock, so a successful insert takes it. There is no owner or count: a
// thread that locks the same path twice waits for itself until the retries run out. With the
// defaults there are 101 attempts and 100 sleeps of 50 ms, about five seconds before failure.
// Paths are compared as text, so two spellings of one file do not exclude each other.
bool lockCacheFile(const char* path, LogBase& log, int32_t retries, uint32_t waitMs) {
    LockTable& t = lockTable();
    for (int32_t attempt = 0;; ++attempt) {
        {
            // The guard's scope ends before the sleep; otherwise the holder could not get the
            // mutex to unlock its path.
            std::lock_guard<std::mutex> guard(t.mutex);
            if (t.paths.insert(path ? path : "").second) return true;
        }
        if (attempt >= retries) break;
        sleepMs(waitMs);
    }
    log.LogError("Cache file locked.");
    log.LogData("cacheFilePath", path);
    return false;
}

bool unlockCacheFile(const char* path, LogBase& log) {
    (void)log;
    LockTable& t = lockTable();
    std::lock_guard<std::mutex> guard(t.mutex);
    return t.paths.erase(path ? path : "") > 0;
}

// Year 0 becomes 0, the value the rest of the class treats as "no expiry".
double utcRecordToOle(const SysTimeRec& t) {
    if (t.m_year == 0) return 0;
    return DateParser::sysTimeToOleDate(t);
}

ClsCache2::ClsCache2() {
    // The array frees the buffers that AddRoot and copySettings allocate with new.
    m_roots.setOwnsItems(true);
}

ClsCache2::~ClsCache2() = default;

void ClsCache2::copySettings(ClsCache2& other) {
    // Copying from itself would empty the roots before they could be read.
    if (&other == this) return;
    CritSecExitor lockThis(*this);
    CritSecExitor lockOther(other);
    m_levels = other.m_levels;
    m_roots.removeAllObjects();
    for (int32_t i = 0; i < other.m_roots.getSize(); ++i) {
        auto* root = static_cast<StringBuffer*>(other.m_roots.elementAt(i));
        // Each object owns its strings, so the text is copied rather than the pointer.
        if (root != nullptr) m_roots.appendPtr(new StringBuffer(*root));
    }
}

void ClsCache2::AddRoot(const char* dir) {
    CritSecExitor lock(*this);
    m_roots.appendPtr(new StringBuffer(dir));
}

int32_t ClsCache2::numRoots() {
    CritSecExitor lock(*this);
    return m_roots.getSize();
}

// Builds root, level folders and file name from one digest of the name's exact bytes, so names
// differing only in case get different files. The caller must hold the object's lock and pass a
// non-null name; log may be null for a silent try. When the folder check fails, out still holds
// the path that was tried.
bool ClsCache2::pathFor(const char* resourceName, StringBuffer& out, LogBase* log,
                        bool makeFolders) {
    out.clear();
    const int32_t n = m_roots.getSize();
    if (n == 0) {
        if (log) log->LogError(kNoRoots);
        return false;
    }
    uint8_t d[16];
    Md5 md5;
    md5.digestBytes(resourceName, static_cast<uint32_t>(std::strlen(resourceName)), d);
    // The first digest byte picks the root: 200 with three roots gives index 2. Adding or
    // reordering roots therefore sends many names elsewhere, and their earlier files are no longer
    // found.
    const int32_t index = d[0] % n;
    auto* root = static_cast<StringBuffer*>(m_roots.elementAt(index));
    if (root == nullptr) {
        if (log) {
            log->LogError("Failed to get root at index");
            log->LogDataLong("index", index);
        }
        return false;
    }
    out.appendSb(*root);
    out.replaceChar('/', '\\');
    if (!out.endsWith("\\")) out.appendChar('\\');
    // Keeps the root's text apart, since out grows below and the folder check must know where the
    // root ends.
    const std::string rootText(out.getString());
    char part[16];
    if (m_levels >= 1) {
        std::snprintf(part, sizeof part, "%u\\", d[1]);
        out.append(part);
    }
    if (m_levels >= 2) {
        std::snprintf(part, sizeof part, "%u\\", d[2]);
        out.append(part);
    }
    // Folders are named in decimal, the file in hex, and the file name holds all 16 bytes,
    // including those already used. With two levels, a digest starting 0A FF 10 gives
    // root\255\16\0AFF10 and so on.
    for (uint8_t b : d) {
        std::snprintf(part, sizeof part, "%02X", b);
        out.append(part);
    }
    out.append(".dat");
    // The level folders are real ones: a link planted at one would lead
    // reads and writes outside the root.
    if (realFoldersBelow(rootText.c_str(), out.getString(), makeFolders)) return true;
    if (log) {
        log->LogError("A cache folder is missing or is not a real folder (a link?).");
        log->LogData("path", out.getString());
    }
    return false;
}

bool ClsCache2::GetFilename(const char* resourceName, StringBuffer& out, LogBase& log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "GetFilename");
    return pathFor(resourceName, out, &log);
}

bool ClsCache2::getFilenameQuiet(const char* resourceName, StringBuffer& out) {
    CritSecExitor lock(*this);
    return pathFor(resourceName, out, nullptr);
}

// The layout must match parseCacheFile: total header length at 0, magic at 6, expiry at 10, tag
// length at 18, tag from 20. All numbers are little-endian. The longest tag that fits is 7980
// bytes, as 20 + 7980 = 8000.
bool ClsCache2::buildHeader(double expiry, const StringBuffer& etag, DataBuffer& out) {
    out.clear();
    if (etag.getSize() > 0xFFFF || uint32_t(etag.getSize()) + 20 > kMaxHeader) return false;
    const uint32_t h = 20 + static_cast<uint32_t>(etag.getSize());
    unsigned char head[20] = {};
    // The length counts the tag: a 5-byte tag gives 25, stored as 19 00 00 00.
    for (int i = 0; i < 4; ++i)
        head[i] = static_cast<unsigned char>(h >> (8 * i));
    head[4] = 1;
    // Low byte first, so that the reader puts the two together as kMagic, 0x9AFE.
    head[6] = 0xFE;
    head[7] = 0x9A;
    putDoubleLe(head + 10, expiry);
    head[18] = static_cast<unsigned char>(etag.getSize() & 0xFF);
    head[19] = static_cast<unsigned char>(etag.getSize() >> 8);
    out.append(head, 20);
    out.append(etag.getString(), static_cast<uint32_t>(etag.getSize()));
    return true;
}

bool ClsCache2::parseCacheFile(const unsigned char* p, uint32_t n, StringBuffer& etag,
                               double& expiry, uint32_t& dataOffset, LogBase& log) {
    etag.clear();
    expiry = 0;
    dataOffset = 0;
    if (p == nullptr || n < 20) {
        log.LogError("Failed to load cache file");
        return false;
    }
    const uint32_t h = bytes::load32le(p);
    // Keeps the data offset inside the file, so the caller's size minus offset cannot wrap. A
    // length equal to the file size is valid and means empty data.
    if (h < 20 || h > kMaxHeader || h > n) {
        log.LogError("Failed to load cache file");
        return false;
    }
    const uint16_t magic = static_cast<uint16_t>(p[6] | p[7] << 8);
    const uint32_t e = static_cast<uint32_t>(p[18] | p[19] << 8);
    // The tag must end within the declared header, or the read at 20 could run into the data or
    // past the buffer.
    if (magic != kMagic || 20 + e > h) {
        log.LogError("Not a valid cache file.");
        return false;
    }
    expiry = getDoubleLe(p + 10);
    // A value that is no date at all counts as "no expiry".
    if (!(expiry >= DateParser::kMinOleDate && expiry <= DateParser::kMaxOleDate)) expiry = 0;
    etag.appendN(reinterpret_cast<const char*>(p + 20), static_cast<int32_t>(e));
    // Data starts at the declared length, not right after the tag: with a length of 30 and a
    // 5-byte tag, bytes 25 to 29 are skipped.
    dataOffset = h;
    return true;
}

bool ClsCache2::SaveToCache2(const XString& resourceName, const SysTimeRec& expiry,
                             const XString& etag, const DataBuffer& data, LogBase& log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "SaveToCache2");
    if (m_roots.getSize() == 0) {
        log.LogError(kNoRoots);
        return false;
    }
    log.LogData("ResourceName", resourceName.getUtf8());
    StringBuffer path;
    if (!pathFor(resourceName.getUtf8(), path, &log, true)) {
        log.LogError("Failed to convert resource name to filename");
        return false;
    }
    log.LogData("CacheFilename", path.getString());
    DataBuffer head;
    if (!buildHeader(utcRecordToOle(expiry), etag.getUtf8Sb(), head)) {
        log.LogError("The entity tag is too long.");
        return false;
    }
    PathLock locked(m_useFileLocks, path.getString(), ClsBase::log());
    if (!locked.ok()) return false;
    // A cached page may be one user's: the file is its owner's alone.
    return writeFileReplacing(path.getString(), head.getData(), head.getSize(), data.getData(),
                              data.getSize(), true, log);
}

bool ClsCache2::isCached(const char* resourceName) {
    CritSecExitor lock(*this);
    StringBuffer path;
    if (!pathFor(resourceName, path, nullptr)) return false;
    return fileExistsUtf8(path.getString(), nullptr);
}

bool ClsCache2::fetchFromCache(const char* resourceName, DataBuffer& out, LogBase& log) {
    CritSecExitor lock(*this);
    if (m_roots.getSize() == 0) {
        log.LogError(kNoRoots);
        return false;
    }
    // Forgets the previous fetch first, so that a miss or a bad file does not leave its tag and
    // expiry to be taken for this resource's.
    m_lastEtag.clear();
    m_lastResourceName.clear();
    m_lastExpiration = 0;
    StringBuffer path;
    if (!pathFor(resourceName, path, &log)) {
        log.LogError("Failed to convert resource name to filename");
        return false;
    }
    log.LogData("CacheFilename", path.getString());
    // A plain miss returns false without an error in the log, and out keeps its old content.
    if (!fileExistsUtf8(path.getString(), nullptr)) return false;
    out.clear();
    DataBuffer file;
    {
        PathLock locked(m_useFileLocks, path.getString(), ClsBase::log());
        if (!locked.ok()) return false;
        // Only a regular file of that name is read: a link planted there
        // leads nowhere, a FIFO holds nothing up.
        bool missing = false;
        // The file may vanish after the check above; that counts as a miss, not an error.
        if (!loadRegularFile(path.getString(), 0xFFFFFFF0u, file, missing)) {
            if (!missing) log.LogError("Failed to load cache file");
            return false;
        }
    }
    StringBuffer etag;
    double expiry = 0;
    uint32_t offset = 0;
    if (!parseCacheFile(file.getData(), file.getSize(), etag, expiry, offset, log)) return false;
    out.append(file.getData() + offset, file.getSize() - offset);
    log.LogDataLong("etagLen", etag.getSize());
    m_lastEtag.setSb(etag);
    // The name is set only after a successful parse; the queries below take an empty one to mean
    // that there is no last fetch.
    m_lastResourceName.setString(resourceName);
    m_lastExpiration = expiry;
    if (expiry != 0) {
        StringBuffer shown;
        formatHttpDate(expiry, shown);
        log.LogData("Expiration", shown.getString());
    }
    return true;
}

bool ClsCache2::isLastExpired() {
    CritSecExitor lock(*this);
    if (m_lastExpiration == 0 || m_lastResourceName.getSize() == 0) return false;
    // An entry counts as expired from the very instant of its expiry.
    return nowUtcOleDate() >= m_lastExpiration;
}

// True with a cleared record means that the last fetch had no expiry; false means there is no
// fetch to report on.
bool ClsCache2::getLastExpiration(SysTimeRec& out) {
    CritSecExitor lock(*this);
    if (m_lastResourceName.getSize() == 0) return false;
    out.clear();
    if (m_lastExpiration != 0) DateParser::oleDateToSysTime(m_lastExpiration, out);
    return true;
}

bool ClsCache2::getLastEtag(StringBuffer& out) {
    CritSecExitor lock(*this);
    if (m_lastResourceName.getSize() == 0) return false;
    out.setSb(m_lastEtag);
    return true;
}

// Overwrites just the eight expiry bytes in place, leaving tag and data as they are. The
// remembered values of the last fetch do not change, even for the same resource.
bool ClsCache2::updateExpiration(const XString& resourceName, const SysTimeRec& expiry,
                                 LogBase& log) {
    CritSecExitor lock(*this);
    if (m_roots.getSize() == 0) {
        log.LogError(kNoRoots);
        return false;
    }
    StringBuffer path;
    if (!pathFor(resourceName.getUtf8(), path, &log)) {
        log.LogError("Failed to convert resource name to filename");
        return false;
    }
    PathLock locked(m_useFileLocks, path.getString(), ClsBase::log());
    if (!locked.ok()) return false;
    // Never written through a link or into a FIFO planted at the name.
    const platform::FileHandle f = platform::openRegularFile(path.getString(), true);
    if (f == platform::kInvalidFileHandle) {
        log.LogError("Failed to open file");
        log.LogData("filename", path.getString());
        return false;
    }
    // Offset 10 is where buildHeader puts the expiry; the two must change together.
    if (!platform::setFilePointerEx(f, 10, platform::kFileBegin, nullptr)) {
        (void)platform::closeHandle(f); // failing already
        log.LogError("Failed to seek to position in cache file.");
        log.LogData("filename", path.getString());
        return false;
    }
    unsigned char value[8];
    putDoubleLe(value, DateParser::sysTimeToOleDate(expiry));
    uint32_t written = 0;
    const bool wrote = platform::writeFile(f, value, 8, &written) && written == 8;
    // Closed before either result is tested, so the handle is released on both outcomes; a failed
    // close counts as a failed update.
    const bool closed = platform::closeHandle(f);
    if (!wrote || !closed) {
        log.LogError("Failed to update cache file.");
        log.LogData("filename", path.getString());
        return false;
    }
    return true;
}

bool ClsCache2::removeEntry(const char* resourceName, LogBase& log) {
    CritSecExitor lock(*this);
    StringBuffer path;
    if (!pathFor(resourceName, path, &log)) return false;
    PathLock locked(m_useFileLocks, path.getString(), ClsBase::log());
    if (!locked.ok()) return false;
    // Checked under the path lock, so another holder in this process cannot save or remove the
    // file between the check and the delete.
    if (!fileExistsUtf8(path.getString(), nullptr)) return true;
    if (platform::deleteFile(path.getString())) return true;
    log.LogError("Failed to delete cache file.");
    log.LogData("filename", path.getString());
    return false;
}

} // namespace tessaro
