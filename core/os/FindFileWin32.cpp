/*
 * Runs one directory search at a time and keeps the fields of the current result in the object. A
 * search starts from a path or from an open folder handle, and both ways first close the old
 * search and reset the pattern and the vanished name. Later results come through one stepping
 * loop, which passes over names holding a backslash and counts them. The counters are not reset
 * between searches, so they add up over the object's life.
 */
#include "core/os/FindFileWin32.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/text/TextSearch.h"
#include "core/text/XString.h"
#include "platform/dirs.h"

#include <cstring>

namespace tessaro {

namespace {

// True for a plain ASCII pattern with at least one '*' and no separator, colon or '?'. "*.txt"
// qualifies; "dir\*.txt" and "a?.*" do not, and are then left to the system's own matching.
bool isBarePattern(const char* p) {
    bool star = false;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(p); *s != 0; ++s) {
        if (*s >= 0x80 || *s == '/' || *s == '?' || *s == '\\' || *s == ':') return false;
        if (*s == '*') star = true;
    }
    return star;
}

} // namespace

FindFileWin32::~FindFileWin32() {
    close();
}

void FindFileWin32::close() {
    if (m_handle != platform::kInvalidFindHandle) platform::findClose(m_handle);
    m_handle = platform::kInvalidFindHandle;
}

void FindFileWin32::take(const platform::FindData& d) {
    m_name.setString(d.name.c_str());
    m_unixMode = d.unixMode;
    m_attributes = d.attributes;
    m_size = d.size;
    m_creation.set64(d.creation);
    m_lastWrite.set64(d.lastWrite);
}

intptr_t FindFileWin32::folderHandle() const {
    return platform::findFolderHandle(m_handle);
}

void FindFileWin32::getName(XString& out) const {
    out.setFromUtf8(m_name.getString());
}

// Overwrites m_handle without closing it, so the callers must have called close() before. After a
// failure the object counts as not open.
bool FindFileWin32::openSearch(const char* path, LogBase& log) {
    platform::FindData d;
    m_handle = platform::findFirstFile(path, d);
    if (m_handle == platform::kInvalidFindHandle) return false;
    take(d);
    return true;
}

void FindFileWin32::passOver(const char* name, uint32_t attributes, LogBase& log) {
    log.LogData("skippedNameWithBackslash", name);
    if (attributes & platform::kFileAttributeDirectory)
        ++m_skippedDirectories;
    else
        ++m_skippedFiles;
}

// Steps over results whose names cannot be carried as Windows-form paths.
bool FindFileWin32::takeNext(LogBase& log) {
    platform::FindData d;
    for (;;) {
        if (!platform::findNextFile(m_handle, d)) {
            // A name listed and gone before it was examined: noted for a
            // walker that must not pass over it, and the search goes on.
            if (platform::getLastError() != platform::kErrorFileNotFound || d.name.empty())
                return false;
            if (m_vanished.empty()) m_vanished = d.name;
            continue;
        }
        if (d.name.find('\\') != std::string::npos) {
            passOver(d.name.c_str(), d.attributes, log);
            continue;
        }
        take(d);
        return true;
    }
}

bool FindFileWin32::findFirst(const XString& path, bool verbose, LogBase& log) {
    close();
    m_vanished.clear();
    m_verifyPattern.clear();
    const char* p = path.getUtf8();
    if (m_patternFilter && isBarePattern(p)) {
        m_verifyPattern.setString(p);
        m_verifyPattern.toLowerCase();
    }
    XString longForm;
    toLongPathForm(path, longForm);
    if (verbose) log.LogData("FindFirstFileW", longForm.getUtf8());
    if (!openSearch(longForm.getUtf8(), log)) {
        log.LogData("filePath", longForm.getUtf8());
        // The path as given is a second try just for the case that the long form carries the
        // prefix. "filePath" is logged even if this second try succeeds.
        if (!longForm.beginsWithUtf8("\\\\?\\") || !openSearch(p, log)) {
            log.LogData("filePath2", p);
            return false;
        }
    }
    // The first result bypasses takeNext, so the backslash rule is applied here as well. When no
    // usable name follows, the search is closed and reported as empty, and the skip counters are
    // what tells the two cases apart.
    if (std::strchr(m_name.getString(), '\\') != nullptr) {
        passOver(m_name.getString(), m_attributes, log);
        if (!takeNext(log)) {
            close();
            return false;
        }
    }
    return true;
}

bool FindFileWin32::findFirstIn(intptr_t folder, LogBase& log) {
    close();
    m_vanished.clear();
    // With no pattern to verify, findNext reports each result of this search as a match.
    m_verifyPattern.clear();
    platform::FindData d;
    m_handle = platform::findFirstFileIn(folder, d);
    if (m_handle == platform::kInvalidFindHandle) {
        log.LogError("The open folder could not be read.");
        log.LogLastWindowsError();
        return false;
    }
    take(d);
    if (std::strchr(m_name.getString(), '\\') != nullptr) {
        passOver(m_name.getString(), m_attributes, log);
        if (!takeNext(log)) {
            close();
            return false;
        }
    }
    return true;
}

bool FindFileWin32::findNext(bool& matches, bool verbose, LogBase& log) {
    matches = false;
    if (m_handle == platform::kInvalidFindHandle) {
        log.LogError("Directory handle not yet open.");
        return false;
    }
    if (!takeNext(log)) return false;
    if (verbose && !m_name.equals("..")) log.LogData("FindNextFile", m_name.getString());
    matches = true;
    if (m_verifyPattern.getSize() > 0) {
        StringBuffer lower(m_name.getString());
        lower.toLowerCase();
        if (!wildcardMatch(lower.getString(), m_verifyPattern.getString(), true)) {
            // A mismatch does not end the search: the result is still returned as true, and the
            // caller has to look at matches and go on.
            matches = false;
            if (verbose) {
                log.LogInfo("Not a match.");
                log.LogData("matchString", lower.getString());
                log.LogData("verifyPattern", m_verifyPattern.getString());
            }
        }
    }
    return true;
}

} // namespace tessaro
