// Repairs and reshapes of path texts; nothing here touches the file system.
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

#include <cstring>

namespace tessaro {

namespace {

// Replaces every occurrence of c, logging the message and the name before
// the change; false when c does not occur.
bool repairChar(StringBuffer& name, char c, const char* message, LogBase* log) {
    if (!name.containsChar(c)) return false;
    if (log) {
        log->LogInfo(message);
        log->LogData("filename", name.getString());
    }
    name.replaceChar(c, '_');
    return true;
}

// Position after the run of backslashes starting at i.
int32_t skipBackslashes(const char* s, int32_t i) {
    while (s[i] == '\\')
        ++i;
    return i;
}

} // namespace

// Colons are judged by where the first one sits. In "C:\a" it is at index 1 and in "\\?\C:\a" at
// 5, so up to 7 it is taken for the drive colon, while from 8 on every colon becomes '_'. All
// repairs are made on a copy, and path is written once at the end, when something changed.
void fixWindowsFilename(XString& path, LogBase* log) {
    StringBuffer name(path.getUtf8());
    bool changed = false;
    const int32_t i = path.indexOfUtf8(":");
    if (i > 7) {
        if (log) {
            log->LogInfo("The : character is not allowed in Windows filenames.");
            log->LogData("filename", name.getString());
        }
        name.replaceChar(':', '_');
        if (log) log->LogData("modifiedFilename", name.getString());
        changed = true;
    } else if (i > 0) {
        // A drive colon (possibly behind "\\?\") stays; any later one goes.
        StringBuffer work(name);
        // Hides the first colon behind a marker so that the test and the replacement below meet
        // just the later ones: "C:\a:b" becomes "C_COLON_\a:b", then "C_COLON_\a_b", then
        // "C:\a_b". With a single colon the work copy is dropped.
        work.replaceFirstOccurrence(":", "_COLON_");
        if (work.containsChar(':')) {
            if (log) {
                log->LogInfo("The : character is not allowed in Windows filenames..");
                log->LogData("filename", name.getString());
            }
            work.replaceChar(':', '_');
            work.replaceFirstOccurrence("_COLON_", ":");
            name.setSb(work);
            if (log) log->LogData("modifiedFilename", name.getString());
            changed = true;
        }
    }
    // The |= operator runs its right side even when changed is already true, so a name with
    // several kinds of bad characters has them all repaired; a short-circuiting || would stop
    // after the first.
    changed |= repairChar(name, '|', "The | character is not allowed in Windows filenames.", log);
    changed |=
        repairChar(name, '*', "The asterisk character is not allowed in Windows filenames.", log);
    changed |= repairChar(
        name, '<', "The open-angle-bracket character is not allowed in Windows filenames.", log);
    changed |= repairChar(
        name, '>', "The close-angle-bracket character is not allowed in Windows filenames.", log);
    changed |= repairChar(name, '"',
                          "The double-quote character is not allowed in Windows filenames.", log);
    if (changed) path.setFromUtf8(name.getString());
}

// Tests without changing anything, in the order of the table: for "a|b<c" the '<' message is
// logged, and '|' goes unreported. A null name is refused without a log line. Colons and
// separators are not tested.
bool checkWindowsFilename(const char* name, LogBase* log) {
    if (name == nullptr) return false;
    static const struct {
        char c;
        const char* message;
    } kForbidden[] = {
        {'<', "Filename cannot contain a '<'"},
        {'>', "Filename cannot contain a '>'"},
        {'"', "Filename cannot contain a double-quote character"},
        {'?', "Filename cannot contain a question-mark character"},
        {'*', "Filename cannot contain a * character"},
        {'|', "Filename cannot contain a | character"},
    };
    for (const auto& f : kForbidden) {
        if (std::strchr(name, f.c) != nullptr) {
            if (log) log->LogError(f.message);
            return false;
        }
    }
    return true;
}

void stripPathRoot(XString& path) {
    StringBuffer p(path.getUtf8());
    p.replaceChar('/', '\\');
    // The UNC form must be tested first, since it also begins with "\\?\". Taking the shorter
    // prefix off it would leave "UNC\srv\share\x", which reads as a relative path.
    if (p.beginsWith("\\\\?\\UNC\\"))
        p.replaceFirstOccurrence("\\\\?\\UNC\\", "\\\\");
    else if (p.beginsWith("\\\\?\\"))
        p.replaceFirstOccurrence("\\\\?\\", "");
    const char* s = p.getString();
    int32_t start = 0;
    if (s[0] == '\\' && s[1] == '\\') {
        // \\server\share\rest: keep only rest.
        const char* server = std::strchr(s + 2, '\\');
        const char* share = server ? std::strchr(server + 1, '\\') : nullptr;
        // Without a separator after the share name, as in "\\srv\share", nothing lies below the
        // root, so the result is empty.
        if (share == nullptr) {
            path.clear();
            return;
        }
        start = skipBackslashes(s, static_cast<int32_t>(share - s));
    } else if (s[0] != '\0' && s[1] == ':') {
        start = skipBackslashes(s, 2);
    } else if (s[0] == '\\') {
        start = skipBackslashes(s, 0);
    }
    path.setFromUtf8(s + start);
}

bool isAbsolutePath(const char* path) {
    if (path == nullptr) return false;
    StringBuffer p(path);
    p.trimWhitespace();
    if (p.getSize() == 0) return false;
    const char* s = p.getString();
    // The text holds at least one character here, so s[1] is at worst the closing NUL. "C:f"
    // counts as absolute too.
    return s[0] == '/' || s[0] == '\\' || (s[1] == ':');
}

// An absolute name is put below dir rather than replacing it: "C:/out" and "D:\x\f.txt" give
// "C:\out\x\f.txt". With a blank dir the name keeps its root.
void combineDirAndFilename(const XString& dir, const XString& name, XString& out) {
    StringBuffer d(dir.getUtf8());
    d.trimWhitespace();
    d.replaceChar('/', '\\');
    if (d.getSize() == 0) {
        StringBuffer n(name.getUtf8());
        n.replaceChar('/', '\\');
        out.setFromUtf8(n.getString());
        return;
    }
    if (d.lastChar() != '\\') d.appendChar('\\');
    XString rel;
    rel.copyFromX(name);
    stripPathRoot(rel);
    d.append(rel.getUtf8());
    out.setFromUtf8(d.getString());
}

} // namespace tessaro
