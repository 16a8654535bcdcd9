#pragma once

#include "core/ClsBase.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class SysTimeRec;
class XString;

// The response cache's files: one file per resource under a list of root
// directories, found by the MD5 of the resource name. A file is a small
// header (expiry, entity tag) followed by the caller's data. Times are UTC
// OLE dates. Every operation holds the object's lock; a process-wide table
// of locked paths keeps two objects off one file at a time.
class ClsCache2 : public ClsBase, public TessaroCritSec {
public:
    static constexpr uint16_t kMagic = 0x9AFE;
    // Largest header a cache file may have (length field included).
    static constexpr uint32_t kMaxHeader = 8000;
    static constexpr const char* kNoRoots =
        "No cache roots have been set.  Need to call AddRoot at least once.";

    ClsCache2();
    ~ClsCache2() override;

    // Roots and levels of another cache (file locks and the last fetch stay).
    void copySettings(ClsCache2& other);

    // Library calls: no script member reaches these.
    void AddRoot(const char* dir);
    void setLevels(int32_t levels) { m_levels = levels < 0 ? 0 : levels > 2 ? 2 : levels; }
    void setUseFileLocks(bool b) { m_useFileLocks = b; }

    int32_t numRoots();
    bool useFileLocks() const { return m_useFileLocks; }
    int32_t levels() const { return m_levels; }

    [[nodiscard]] bool GetFilename(const char* resourceName, StringBuffer& out, LogBase& log);
    bool getFilenameQuiet(const char* resourceName, StringBuffer& out);
    // Expiry: a UTC time; year 0 means none.
    [[nodiscard]] bool SaveToCache2(const XString& resourceName, const SysTimeRec& expiry,
                                    const XString& etag, const DataBuffer& data, LogBase& log);
    bool isCached(const char* resourceName);
    [[nodiscard]] bool fetchFromCache(const char* resourceName, DataBuffer& out, LogBase& log);
    bool isLastExpired();
    bool getLastExpiration(SysTimeRec& out);
    bool getLastEtag(StringBuffer& out);
    [[nodiscard]] bool updateExpiration(const XString& resourceName, const SysTimeRec& expiry,
                                        LogBase& log);
    // Deletes the resource's file (true when there is none left).
    [[nodiscard]] bool removeEntry(const char* resourceName, LogBase& log);

    // Reads a whole cache file image: its e-tag, expiry and where its data
    // begins. False (with a reason in the log) for anything malformed.
    [[nodiscard]] static bool parseCacheFile(const unsigned char* bytes, uint32_t length,
                                             StringBuffer& etag, double& expiry,
                                             uint32_t& dataOffset, LogBase& log);
    // The file header for an expiry and e-tag.
    [[nodiscard]] static bool buildHeader(double expiry, const StringBuffer& etag, DataBuffer& out);

private:
    // makeFolders: the missing folders of the path are made.
    [[nodiscard]] bool pathFor(const char* resourceName, StringBuffer& out, LogBase* log,
                               bool makeFolders = false);

    bool m_useFileLocks = true;
    // Owned StringBuffers, in the order added.
    ExtPtrArray m_roots;
    int32_t m_levels = 0;
    StringBuffer m_lastResourceName;
    double m_lastExpiration = 0;
    StringBuffer m_lastEtag;
};

// The process-wide table of cache files in use. Locking waits while
// another holder has the path, retrying every waitMs up to retries times,
// then logs "Cache file locked." and fails.
[[nodiscard]] bool lockCacheFile(const char* path, LogBase& log, int32_t retries = 100,
                                 uint32_t waitMs = 50);
bool unlockCacheFile(const char* path, LogBase& log);

// A UTC OLE date as a record and back; 0 stands for "no time".
double utcRecordToOle(const SysTimeRec& t);

} // namespace tessaro
