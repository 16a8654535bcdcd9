#include "rar/TessaroUnrar.h"

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/os/TessaroHandle.h"
#include "core/text/XString.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "rar/RarVolumeSet.h"
#include "rar/TessaroRarEntry.h"
#include "rar/UnrarArchive.h"

#include <string>
#include <utility>
#include <vector>

namespace tessaro {

namespace {

// Walks the archive and its volumes; false (logged) when it is not a RAR
// archive we can read.
bool walkArchive(const XString& archive, RarVolumeSet& set, LogBase& log) {
    switch (walkRarVolumeSet(archive, set, &log)) {
    case RarSetStatus::Ok:
        return true;
    case RarSetStatus::OpenFailed:
        log.LogError("Failed to open RAR archive");
        return false;
    case RarSetStatus::NotRar:
    case RarSetStatus::HeadersEncrypted:
        log.LogError("Not a RAR archive");
        return false;
    }
    return false;
}

// The stored DOS time as a UTC FILETIME; false for a time that is no date.
bool dosTimeToUtc(uint32_t dosTime, uint64_t& utc) {
    SysTimeRec st;
    TessaroRarEntry::dosTimeToSysTime(dosTime, st);
    FileTime64 local;
    if (st.m_month < 1 || st.m_month > 12 || st.m_day < 1 || st.m_hour > 23 || st.m_minute > 59 ||
        st.m_second > 59 || !st.toFileTime(local))
        return false;
    return platform::localFileTimeToFileTime(local.get64(), utc);
}

void logEntry(LogBase& log, const char* error, const RarFileHeader& h) {
    log.LogError(error);
    log.LogData("filename", h.nameUtf8.c_str());
}

bool isValidDosTime(uint32_t dosTime) {
    SysTimeRec st;
    TessaroRarEntry::dosTimeToSysTime(dosTime, st);
    return st.m_month >= 1 && st.m_month <= 12 && st.m_day >= 1 && st.m_hour <= 23 &&
           st.m_minute <= 59 && st.m_second <= 59;
}

// Whether the library's header is the one our walk listed at this place. The
// library reports DOS and OS/2 archives as Windows ones, and a time that is
// no date as another one.
bool sameEntry(const UnrarFileInfo& lib, const RarFileHeader& h) {
    const uint32_t host = h.hostOs <= kRarHostWin32 ? kRarHostWin32 : h.hostOs;
    const bool timeAgrees = !isValidDosTime(h.dosTime) || lib.dosTime == h.dosTime;
    return lib.unpSize == h.unpSize && lib.attributes == h.attributes && lib.hostOs == host &&
           timeAgrees && ((lib.flags & kUnrarEncrypted) != 0) == h.isEncrypted();
}

// Takes the library's reports during one extraction: the decoded bytes of
// the entry being tested go to its file, never more than its header declares.
class ExtractEvents : public UnrarEvents {
public:
    explicit ExtractEvents(LogBase& log) : m_log(log) {}

    void begin(TessaroHandle& out, uint64_t size) {
        m_out = &out;
        m_size = size;
        m_written = 0;
        m_tooLong = false;
        m_writeFailed = false;
        m_volumeMissing = false;
    }
    void end() { m_out = nullptr; }

    bool onData(const uint8_t* data, size_t n) override {
        // Bytes while nothing is tested are dropped.
        if (m_out == nullptr) return true;
        if (n > m_size - m_written) {
            m_tooLong = true;
            return false;
        }
        if (!m_out->write(data, n, nullptr, &m_log)) {
            m_writeFailed = true;
            return false;
        }
        m_written += n;
        return true;
    }
    void onVolume(bool found) override {
        if (!found) m_volumeMissing = true;
    }
    void onPasswordWanted() override {}

    // Logs why the entry's bytes are not what its header promised; true when
    // they are.
    bool check(int rc, const RarFileHeader& h) {
        if (rc == kUnrarOk && !m_tooLong && !m_writeFailed && m_written == m_size) return true;
        logEntry(m_log, "Failed to extract entry", h);
        if (m_writeFailed)
            m_log.LogError("Failed to write extracted data");
        else if (m_tooLong)
            m_log.LogError("The entry decodes to more than its header declares");
        else if (m_volumeMissing)
            m_log.LogError("A volume the entry continues into was not found");
        else if (rc != kUnrarOk)
            m_log.LogData("reason", UnrarArchive::codeText(rc));
        else
            m_log.LogError("The entry decodes to less than its header declares");
        return false;
    }

private:
    LogBase& m_log;
    TessaroHandle* m_out = nullptr;
    uint64_t m_size = 0;
    uint64_t m_written = 0;
    bool m_tooLong = false;
    bool m_writeFailed = false;
    bool m_volumeMissing = false;
};

// The Unix mode an entry made on Unix (or another system with Unix modes)
// brings, 0 for an entry made on DOS or Windows or for a mode that is not a
// file's or directory's.
uint32_t unixPermissions(const RarFileHeader& h) {
    if (h.hostOs <= kRarHostWin32) return 0;
    return ExtractDir::storedPermissions(h.attributes, h.isDirectory());
}

struct DirTime {
    std::string name;
    uint64_t time;
};

// Produces one listed entry at the library's current header.
bool extractEntry(UnrarArchive& lib, ExtractEvents& events, ExtractDir& out, const RarFileHeader& h,
                  std::vector<DirTime>& dirTimes, LogBase& log) {
    std::string clean;
    const EntryNameFault fault = cleanEntryName(h.nameUtf8, clean);
    if (fault != EntryNameFault::None) {
        logEntry(log, "Refused entry name", h);
        log.LogData("reason", entryNameFaultText(fault));
        lib.skip();
        return false;
    }
    if (h.isDirectory()) {
        lib.skip();
        if (!out.createDirectory(h.nameUtf8, nullptr, &log)) return false;
        uint64_t t = 0;
        if (dosTimeToUtc(h.dosTime, t)) dirTimes.push_back({h.nameUtf8, t});
        if (const uint32_t mode = unixPermissions(h)) out.deferDirectoryMode(h.nameUtf8, mode);
        return true;
    }
    if (h.flags & kRarFileSplitBefore) {
        logEntry(log, "Entry begins in an earlier volume; open the set at its first volume", h);
        lib.skip();
        return false;
    }
    if (h.isSymlink()) {
        logEntry(log, "Symbolic link not created", h);
        lib.skip();
        return true;
    }
    const bool emptyEncrypted = h.isEncrypted() && h.unpSize == 0;
    if (h.isEncrypted() && !emptyEncrypted) {
        logEntry(log, "Entry is encrypted; passwords are not supported", h);
        lib.skip();
        return false;
    }
    if (emptyEncrypted) lib.skip(); // nothing to decrypt: the file is empty

    // Written beside its name, which it takes once complete: an entry that
    // fails leaves what stood there.
    StagedFile file;
    if (!file.begin(out, h.nameUtf8, &log, true)) {
        if (!emptyEncrypted) lib.skip();
        return false;
    }
    if (!emptyEncrypted) {
        events.begin(file.handle(), h.unpSize);
        const int rc = lib.test();
        events.end();
        if (!events.check(rc, h)) return false;
    }
    uint64_t t = 0;
    // Time stamps are kept where the file system allows; the failure is logged.
    if (dosTimeToUtc(h.dosTime, t)) (void)ExtractDir::setLastWriteTime(file.handle(), t, &log);
    if (const uint32_t mode = unixPermissions(h))
        file.setPermissions(mode);
    else if (h.isReadOnly())
        file.setReadOnly(true);
    if (!file.commit(&log)) {
        logEntry(log, "Failed to put the extracted file in place", h);
        return false;
    }
    return true;
}

} // namespace

bool TessaroUnrar::listFileHeaders(const XString& archive, ExtPtrArray& entries, LogBase& log) {
    RarVolumeSet set;
    if (!walkArchive(archive, set, log)) return false;
    for (const RarFileHeader& h : set.entries) {
        auto* e = new TessaroRarEntry();
        e->setFromHeader(h);
        entries.appendPtr(e);
    }
    if (!set.complete()) {
        log.LogError("The listing is incomplete");
        return false;
    }
    return true;
}

bool TessaroUnrar::extractAll(const XString& archive, const XString& dest, LogBase& log) {
    bool ok = extract(archive, nullptr, dest, log);
    if (ok)
        log.LogInfo("Success.");
    else
        log.LogError("Failed.");
    return ok;
}

bool TessaroUnrar::extractFile(const XString& archive, const char* nameUtf8, const XString& dest,
                               LogBase& log) {
    bool ok = extract(archive, nameUtf8 ? nameUtf8 : "", dest, log);
    if (ok)
        log.LogInfo("Success.");
    else
        log.LogError("Failed.");
    return ok;
}

bool TessaroUnrar::extract(const XString& archive, const char* onlyName, const XString& dest,
                           LogBase& log) {
    if (dest.getSizeUtf8() == 0) {
        // Nothing is written relative to the current directory.
        log.LogError("No destination directory given");
        return false;
    }
    // Our walk first: it refuses what is no RAR 1.5-4.x archive, gives the
    // names, and finds damage the library might pass over.
    RarVolumeSet set;
    if (!walkArchive(archive, set, log)) return false;
    bool allOk = set.complete();

    std::vector<bool> wanted(set.entries.size(), false);
    bool anyWanted = false;
    for (size_t i = 0; i < set.entries.size(); ++i) {
        wanted[i] = onlyName == nullptr || set.entries[i].nameUtf8 == onlyName;
        anyWanted = anyWanted || wanted[i];
    }
    if (onlyName != nullptr && !anyWanted) {
        log.LogError("No entry of that name in the archive");
        log.LogData("filename", onlyName);
        return false;
    }

    ExtractDir out;
    if (!out.open(dest, true, &log)) return false;

    ExtractEvents events(log);
    UnrarArchive lib(events);
    int rc = lib.open(platform::nativePath(archive.getUtf8()));
    if (rc != kUnrarOk) {
        log.LogError("The UnRAR library cannot open the archive");
        log.LogData("reason", UnrarArchive::codeText(rc));
        return false;
    }

    // The library's headers come in the order of our walk; the parts of a
    // file spanning volumes come one by one after a skip.
    std::vector<bool> reached(set.entries.size(), false);
    std::vector<DirTime> dirTimes;
    size_t next = 0;
    uint32_t partsLeft = 0;
    int stop = kUnrarEndOfArchive;
    UnrarFileInfo info;
    while ((rc = lib.readHeader(info)) == kUnrarOk) {
        if ((info.flags & kUnrarSplitBefore) && partsLeft > 0) {
            --partsLeft;
            lib.skip();
            continue;
        }
        if (next >= set.entries.size()) {
            log.LogError("The archive holds an entry its listing does not show");
            allOk = false;
            break;
        }
        const RarFileHeader& h = set.entries[next];
        if (!sameEntry(info, h)) {
            logEntry(log, "The UnRAR library reads another entry than the listing at this place",
                     h);
            allOk = false;
            break;
        }
        const size_t index = next++;
        partsLeft = h.parts - 1;
        if (!wanted[index]) {
            const int skipped = lib.skip();
            if (skipped != kUnrarOk) {
                // Only the entries that depend on it (solid archives) suffer.
                log.LogInfo("Failed to pass over an entry");
                log.LogData("filename", h.nameUtf8.c_str());
                log.LogData("reason", UnrarArchive::codeText(skipped));
            }
            continue;
        }
        reached[index] = true;
        if (!extractEntry(lib, events, out, h, dirTimes, log)) allOk = false;
    }
    if (rc != kUnrarOk) stop = rc;

    bool missed = false;
    for (size_t i = 0; i < set.entries.size(); ++i) {
        if (wanted[i] && !reached[i]) {
            logEntry(log, "Entry not extracted: the archive ends or breaks before it",
                     set.entries[i]);
            missed = true;
        }
    }
    if (missed) allOk = false;
    if (stop != kUnrarEndOfArchive) {
        if (!missed && next == set.entries.size()) {
            // Every entry our walk checked has come; old writers leave blocks
            // after them that the library does not accept.
            log.LogInfo("The UnRAR library stopped after the last entry");
            log.LogData("reason", UnrarArchive::codeText(stop));
        } else {
            log.LogError("The UnRAR library stopped reading the archive");
            log.LogData("reason", UnrarArchive::codeText(stop));
            allOk = false;
        }
    }

    // Directory permissions once nothing more goes into them (deepest
    // first), and their times last: writing into a directory changes its
    // time, a change of permissions does not.
    if (!out.applyDirectoryModes(&log)) allOk = false;
    for (const DirTime& d : dirTimes) {
        TessaroHandle dh;
        if (out.createDirectory(d.name, &dh, nullptr))
            (void)ExtractDir::setLastWriteTime(dh, d.time, &log); // as for files: logged only
    }
    return allOk;
}

} // namespace tessaro
