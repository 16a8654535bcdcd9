// The extraction methods: one loop that selects entries (pattern, newer-only,
// overwrite rule, the application's skip), sizes the progress and extracts
// each selected entry below one held-open directory.
#include "core/containers/HashMap.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/progress/ZipCallback.h"
#include "zip/read/MemoryDataPool.h"
#include "zip/read/ZipWalkEntry.h"

#include <cstring>
#include <string>

namespace tessaro {

namespace {

// The events carry 32-bit sizes. A larger size is capped, so 5 GiB is reported as 0xFFFFFFFF
// instead of wrapping round to 1 GiB.
uint32_t size32(uint64_t n) {
    return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// The name the application sees: "\" separators, no wildcard characters.
void nameForEvents(ClsZipEntry2& e, StringBuffer& out) {
    // "docs/a?.txt" comes out as "docs\a.txt". Patterns are matched against this form too, in both
    // passes of unzipEntries, so a change here also changes which entries are selected.
    StringBuffer name;
    e.getFileName(name);
    out.clear();
    for (const char* p = name.getString(); *p; ++p) {
        if (std::strchr("*<>?|", *p)) continue;
        out.appendChar(*p == '/' ? '\\' : *p);
    }
}

// The entry's time as a UTC file time; false when it has none.
bool entryTime(const ClsZipEntry2& e, FileTime64& out) {
    // DOS stamps hold local time in steps of two seconds, so the value is converted before it can
    // be compared with a time from the disk. A failed conversion also counts as having no time.
    uint16_t date = 0, time = 0;
    if (e.walkEntry() == nullptr || !e.dosStamp(date, time)) return false;
    FileTime64 local;
    local.setFromDosDateTime(date, time);
    return local.localToUtc(out);
}

// Without a callback there is no one to ask, and the extraction goes on.
bool abortCheck(ZipCallback* cb, LogBase& log) {
    if (cb == nullptr) return false;
    bool abort = false;
    cb->ZipAbortCheck(&abort);
    if (abort) log.LogError("Unzip aborted by application");
    return abort;
}

} // namespace

// Every public extraction method ends here and differs only in its pattern and two flags. Once
// UnzipStart is sent, each path runs on to UnzipFinish, so a refusal must set ok and not return
// early.
bool ClsZip2::unzipCommon(const XString& dirIn, const XString* pattern, bool newerOnly,
                          bool flatten, ProgressEvent* progress, const char* method,
                          int32_t& count) {
    count = 0;
    ClsOperation op(*this, method);
    LogBase& lg = log();
    auto* cb = dynamic_cast<ZipCallback*>(progress);
    if (cb) cb->UnzipStart();
    XString dir;
    dir.copyFromX(dirIn);
    dir.trim();
    // An empty or blank directory means the current one.
    if (dir.getSizeUtf8() == 0) dir.setFromUtf8(".");
    lg.LogDataLong("VerboseLogging", m_verboseLogging ? 1 : 0);
    lg.LogData("UnzipDir", dir.getUtf8());
    if (pattern) lg.LogData("MatchPattern", pattern->getUtf8());
    lg.LogDataLong("onlyNewer", newerOnly ? 1 : 0);
    lg.LogDataLong("ignoreZipDirs", flatten ? 1 : 0);
    bool ok;
    bool ownScheme = false;
    // The order matters: after a failed open the password is not checked at all. Either refusal
    // leaves count at 0 and the disk untouched by this method.
    if (refuseAfterFailedOpen(lg) || !checkCommentPassword(ownScheme, lg)) {
        ok = false;
    } else {
        ok = unzipEntries(dir, flatten, pattern, newerOnly, progress, count, lg);
        lg.LogDataLong("NumUnzipped", count);
        // What the damaged records held is not among what was written.
        if (m_damaged) {
            lg.LogError("The archive's records are damaged: entries may be missing or "
                        "incomplete.");
            // What could be extracted stays on disk and in count; only the result turns to false.
            ok = false;
        }
        if (!ok) lg.LogError("Not all files extracted successfully.");
    }
    if (cb) cb->UnzipFinish();
    return op.finish(ok);
}

// Works in two passes over the entries. The first marks those to leave out and adds up the data of
// the rest, because the progress monitor needs its total before any extraction starts; the second
// extracts what is still unmarked and matches.
bool ClsZip2::unzipEntries(const XString& dirPath, bool flatten, const XString* pattern,
                           bool newerOnly, ProgressEvent* progress, int32_t& count, LogBase& lg) {
    count = 0;
    auto* cb = dynamic_cast<ZipCallback*>(progress);
    // Asked before the directory is opened, so a call aborted at once does not create it.
    if (abortCheck(cb, lg)) return false;
    if (m_verboseLogging) lg.LogDataLong("numEntries", m_entries.getSize());
    // Every entry reads through one opened view of the archive file.
    MemoryDataPool::Scope pool;
    ExtractDir dir;
    if (!dir.open(dirPath, true, &lg)) {
        lg.LogError("Failed to open or create the extraction directory.");
        return false;
    }
    // Each entry's name comes cleaned by the rules of the system it was
    // made on (extractPath).
    dir.setBackslashSeparates(false);
    // Names are matched with "\" separators; a pattern may use either.
    StringBuffer patText(pattern ? pattern->getUtf8() : "");
    patText.replaceCharUtf8('/', '\\');
    // Points into patText, which therefore has to stay unchanged while matches is in use. Null
    // means that no pattern was given and every name matches.
    const char* pat = pattern ? patText.getString() : nullptr;
    auto matches = [&](const StringBuffer& name) {
        return pat == nullptr || wildcardMatch(name.getString(), pat, false);
    };

    // Which entries go, and how much data that is.
    int64_t total = 0;
    StringBuffer name;
    std::string rel;
    const int32_t n = m_entries.getSize();
    for (int32_t i = 0; i < n; ++i) {
        ClsZipEntry2* e = entryAt(i);
        if (e == nullptr || e->isSkippedKind()) continue;
        nameForEvents(*e, name);
        // Asks at indexes 0, 50, 100 and so on, which keeps the calls few in a large archive. No
        // entry has been extracted yet at this point.
        if (i % 50 == 0 && abortCheck(cb, lg)) return false;
        // The mark lives in the entry and outlasts the call, so one left by an earlier extraction
        // must be cleared first.
        e->setSkip(false);
        const bool isDir = e->isDirectory();
        // What is already on disk at the target, for the newer-only and
        // overwrite rules (a refused name is left for the extraction pass
        // to report).
        if (!isDir && (newerOnly || !m_overwriteExisting) &&
            e->extractPath(flatten, rel, nullptr)) {
            XString target;
            StringBuffer full(dirPath.getUtf8());
            full.appendChar('/');
            full.append(rel.c_str());
            target.setFromUtf8(full.getString());
            FileTime64 onDisk, inZip;
            const bool exists = getLastWriteTimeByPath(target, onDisk, nullptr);
            // An entry with the same time as the file on disk is skipped; it has to be strictly
            // newer. An entry without a time can't be compared and goes on to the overwrite rule.
            if (exists && newerOnly && entryTime(*e, inZip) &&
                compareFileTimes(inZip, onDisk) <= 0) {
                e->setSkip(true);
                continue;
            }
            // Applies to newer-only calls as well: with overwriting off, even a newer entry does
            // not replace an existing file.
            if (exists && !m_overwriteExisting) {
                if (m_verboseLogging) lg.LogData("skippingExisting", rel.c_str());
                e->setSkip(true);
                continue;
            }
        }
        // An entry that does not match is passed over without a mark, which is why the second pass
        // has to match again.
        if (!matches(name)) continue;
        if (cb) {
            bool skip = false;
            cb->BeforeUnzipEntry(name.getString(), size32(e->getCompressedSize()),
                                 size32(e->getUncompressedSize()), isDir, skip);
            if (skip) e->setSkip(true);
        }
        // Directories and skipped entries add nothing, so the total covers just the data the
        // second pass is to write.
        if (!isDir && !e->isSkipped()) total += static_cast<int64_t>(e->getUncompressedSize());
    }

    // The same callback type serves writeExeHousing, which sets this flag to true.
    if (cb) cb->m_writePhase = false;
    ProgressMonitor monitor(progress, 0);
    monitor.reset(total);
    HashMap failedDirs(400);
    bool ok = true;
    for (int32_t i = 0; i < n; ++i) {
        ClsZipEntry2* e = entryAt(i);
        if (e == nullptr || e->isSkippedKind() || e->isSkipped()) continue;
        nameForEvents(*e, name);
        if (!matches(name)) continue;
        // A failed entry makes the result false but does not end the loop; the remaining entries
        // are still tried. The application hears only of entries that succeeded.
        if (!e->inflateEntry(dir, flatten, m_clearReadOnlyAttr, m_verboseLogging, lg,
                             progress ? &monitor : nullptr, &failedDirs, count)) {
            ok = false;
        } else if (cb) {
            bool abort = false;
            cb->AfterUnzipEntry(name.getString(), size32(e->getCompressedSize()),
                                size32(e->getUncompressedSize()), e->isDirectory(), abort);
            // The entry just reported stays on disk, and ok keeps the value it had.
            if (abort) break;
        }
        if (monitor.abortRequested()) break;
    }
    if (!monitor.abortRequested() && progress) {
        bool aborted = false;
        // Entries that failed or came up short would leave the progress below its total, so it is
        // moved to the end here unless the monitor was aborted.
        monitor.setDone64(total, aborted);
    }
    // Comes after all the entries, since a directory made read-only earlier could refuse the files
    // still to be put in it. It runs after an abort in the second pass too.
    if (!dir.applyDirectoryModes(&lg)) ok = false;
    return ok;
}

bool ClsZip2::Unzip(const XString& dir, ProgressEvent* progress, int32_t& count) {
    return unzipCommon(dir, nullptr, false, false, progress, "Unzip", count);
}

// Sets only the newer-only flag, so files missing on disk are extracted as well.
bool ClsZip2::UnzipNewer(const XString& dir, ProgressEvent* progress, int32_t& count) {
    return unzipCommon(dir, nullptr, true, false, progress, "UnzipNewer", count);
}

// Sets only flatten, which unzipEntries hands to extractPath and inflateEntry so that both work
// out the same target.
bool ClsZip2::UnzipInto(const XString& dir, ProgressEvent* progress, int32_t& count) {
    return unzipCommon(dir, nullptr, false, true, progress, "UnzipInto", count);
}

namespace {

// The verbose argument of the matching forms adds detailed logging for the
// one call; VerboseLogging itself is left as it was.
class VerboseForCall {
public:
    VerboseForCall(bool& setting, bool verbose) : m_setting(setting), m_saved(setting) {
        // Can only switch logging on: passing false leaves a setting that was already true as it
        // is.
        m_setting = m_setting || verbose;
    }
    // Restores the value on every way out of the call. The setting is held by reference, so the
    // archive object must outlive this guard.
    ~VerboseForCall() { m_setting = m_saved; }
    VerboseForCall(const VerboseForCall&) = delete;
    VerboseForCall& operator=(const VerboseForCall&) = delete;

private:
    bool& m_setting;
    bool m_saved;
};

} // namespace

bool ClsZip2::UnzipMatching(const XString& dir, const XString& pattern, bool verbose,
                            ProgressEvent* progress, int32_t& count) {
    // Must be set up before unzipCommon, which logs and reads the setting, and stay in scope until
    // it returns.
    VerboseForCall v(m_verboseLogging, verbose);
    return unzipCommon(dir, &pattern, false, false, progress, "UnzipMatching", count);
}

bool ClsZip2::UnzipMatchingInto(const XString& dir, const XString& pattern, bool verbose,
                                ProgressEvent* progress, int32_t& count) {
    VerboseForCall v(m_verboseLogging, verbose);
    return unzipCommon(dir, &pattern, false, true, progress, "UnzipMatchingInto", count);
}

// Does the same as Unzip for callers that need no count; the name passed on keeps the two apart
// when the operation is opened.
bool ClsZip2::Extract(const XString& dir, ProgressEvent* progress) {
    int32_t count = 0;
    return unzipCommon(dir, nullptr, false, false, progress, "Extract", count);
}

bool ClsZip2::ExtractNewer(const XString& dir, ProgressEvent* progress) {
    int32_t count = 0;
    return unzipCommon(dir, nullptr, true, false, progress, "ExtractNewer", count);
}

// Has no verbose argument, so the object's own logging setting applies.
bool ClsZip2::ExtractMatching(const XString& dir, const XString& pattern, ProgressEvent* progress) {
    int32_t count = 0;
    return unzipCommon(dir, &pattern, false, false, progress, "ExtractMatching", count);
}

} // namespace tessaro
