/*
 * Walks a folder tree breadth-first and hands out one entry per step. startWalk opens the base as
 * m_root and puts it in m_queue; openNextDirectory takes folders from the front of the queue, and
 * stepWithinSearch moves through the open m_find, adding the subfolders it meets at the back.
 * m_currentDir and m_currentRel name the folder m_find is searching, so the path methods join them
 * with the name m_find stands on. A folder that cannot be searched or a name that vanished sets
 * m_failed and ends the walk, so a false from startWalk or nextEntry means the end only together
 * with walkFailed.
 */
#include "tar/ClsDirTree.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "platform/beneath.h"

#include <cstring>

namespace tessaro {

namespace {

// Slashes are turned both before and after the lookup, so out holds only backslashes whichever
// separators the lookup returns.
void fullPathWindowsForm(const XString& in, XString& out) {
    XString tmp;
    tmp.copyFromX(in);
    tmp.replaceChar('/', '\\');
    getFullPathName(tmp, out);
    out.replaceChar('/', '\\');
}

} // namespace

ClsDirTree::ClsDirTree() {
    XString dot;
    dot.setFromUtf8(".");
    fullPathWindowsForm(dot, m_baseDir);
    m_find.setPatternFilter(false);
}

ClsDirTree::~ClsDirTree() {
    closeRoot();
}

void ClsDirTree::closeRoot() {
    // The handle is reset after closing, so startWalk and the destructor can both call this
    // without closing it twice.
    if (m_root != platform::kInvalidFileHandle) (void)platform::closeHandle(m_root);
    m_root = platform::kInvalidFileHandle;
}

void ClsDirTree::setBaseDir(const XString& path) {
    fullPathWindowsForm(path, m_baseDir);
}

bool ClsDirTree::isDotName(const StringBuffer& name) {
    return name.equals(".") || name.equals("..");
}

// Links are left out of the queue, which is what keeps the walk finite. With the base "C:\data",
// the folder "a" gets the full path "C:\data\a" and the rel "a"; a folder "b" in it gets the rel
// "a/b".
void ClsDirTree::queueIfDirectory() {
    if (!m_recurse || !m_find.isDirectory() || m_find.isLink()) return;
    if (isDotName(m_find.name())) return;
    Queued q;
    q.full = m_currentDir;
    if (q.full.empty() || q.full.back() != '\\') q.full += '\\';
    q.full += m_find.name().getString();
    q.rel = m_currentRel.empty() ? std::string() : m_currentRel + "/";
    q.rel += m_find.name().getString();
    m_queue.push_back(std::move(q));
}

bool ClsDirTree::startWalk(LogBase& log) {
    // Stays true until openNextDirectory lands on an entry, so a failed start leaves the path
    // methods returning nothing.
    m_done = true;
    if (m_baseDir.getSizeUtf8() == 0) {
        XString dot;
        dot.setFromUtf8(".");
        fullPathWindowsForm(dot, m_baseDir);
    }
    m_queue.clear();
    m_failed = false;
    m_find.close();
    closeRoot();
    // Opened once; a folder swapped for a link later cannot move the walk.
    m_root = platform::openBaseDirectory(m_baseDir.getUtf8(), false);
    if (m_root == platform::kInvalidFileHandle) {
        log.LogError("The folder to walk cannot be opened.");
        log.LogData("folder", m_baseDir.getUtf8());
        log.LogLastWindowsError();
        m_failed = true;
        return false;
    }
    // An empty rel marks the base itself for searchQueued.
    Queued base;
    base.full = m_baseDir.getUtf8();
    m_queue.push_back(std::move(base));
    return openNextDirectory(log);
}

bool ClsDirTree::stepWithinSearch(LogBase& log) {
    bool matches = false;
    while (m_find.findNext(matches, false, log)) {
        if (isDotName(m_find.name())) continue;
        queueIfDirectory();
        return true;
    }
    m_find.close();
    if (!m_find.vanishedName().empty() && !m_failed) {
        log.LogError("A name listed in the tree was gone before it was read.");
        log.LogData("folder", m_currentDir.c_str());
        log.LogData("name", m_find.vanishedName().c_str());
        m_failed = true;
    }
    return false;
}

// Opens a queued folder from the base handle, one folder at a time and
// never through a link (one put where a folder was listed fails), and
// searches it.
bool ClsDirTree::searchQueued(const Queued& q, LogBase& log) {
    // The base is searched through a duplicate, because m_root must stay open for the folders
    // still to be opened below it.
    const platform::FileHandle h =
        q.rel.empty() ? platform::duplicateDirectoryHandle(m_root)
                      : platform::openDirectoryBeneath(m_root, q.rel.c_str(), false);
    if (h != platform::kInvalidFileHandle && m_find.findFirstIn(h, log)) return true;
    log.LogError("A folder listed in the tree can no longer be searched (gone, or a link or "
                 "file now stands on its way).");
    log.LogData("folder", q.full.c_str());
    log.LogLastWindowsError();
    return false;
}

bool ClsDirTree::openNextDirectory(LogBase& log) {
    m_find.close();
    while (!m_queue.empty() && !m_failed) {
        Queued q = std::move(m_queue.front());
        m_queue.pop_front();
        // A folder listed earlier that cannot be searched now ends the walk
        // as failed: passing it over would leave its files out unseen. An
        // empty one searches fine.
        const bool searched = searchQueued(q, log);
        // Set before any entry is looked at: queueIfDirectory builds the children's paths from
        // these two, and the failure case needs nothing more of q.
        m_currentDir = std::move(q.full);
        m_currentRel = std::move(q.rel);
        if (!searched) {
            m_failed = true;
            break;
        }
        // A successful search already stands on its first entry. stepWithinSearch queues only what
        // it moves to itself, so a first entry that is not a dot name is queued here. A folder
        // with nothing but dot names lets the loop take the next one.
        if (isDotName(m_find.name())) {
            if (!stepWithinSearch(log)) continue;
        } else {
            queueIfDirectory();
        }
        m_done = false;
        return true;
    }
    m_done = true;
    return false;
}

bool ClsDirTree::nextEntry(LogBase& log) {
    if (!m_find.isOpen()) {
        log.LogError("Already finished iterating directory tree.");
        return openNextDirectory(log);
    }
    if (stepWithinSearch(log)) return true;
    return openNextDirectory(log);
}

// With the base "C:\data", the folder "C:\data\a" and the name "f.txt", cutting the base leaves
// "\a", which becomes "a\" and then "a\f.txt". In the base itself only "f.txt" remains.
void ClsDirTree::relativeText(std::string& rest) const {
    rest = m_currentDir;
    const char* base = m_baseDir.getUtf8();
    const size_t baseLength = std::strlen(base);
    size_t at = baseLength == 0 ? std::string::npos : rest.find(base);
    if (at != std::string::npos) rest.erase(at, baseLength);
    if (!rest.empty() && rest.front() == '\\') rest.erase(0, 1);
    if (!rest.empty() && rest.back() != '\\') rest += '\\';
    rest += m_find.name().getString();
}

void ClsDirTree::plainFullPath(std::string& full) const {
    full = m_currentDir;
    if (full.empty() || full.back() != '\\') full += '\\';
    full += m_find.name().getString();
}

void ClsDirTree::entryPaths(std::string& full, std::string& relative) const {
    full.clear();
    relative.clear();
    if (m_done) return;
    plainFullPath(full);
    relativeText(relative);
}

void ClsDirTree::RelativePath(XString& out) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log(), "RelativePath");
    out.clear();
    if (m_done) return;
    std::string rest;
    relativeText(rest);
    out.setFromUtf8(rest.c_str());
}

void ClsDirTree::FullUncPath(XString& out) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log(), "FullUncPath");
    out.clear();
    if (m_done) return;
    std::string full;
    plainFullPath(full);
    XString plain;
    plain.setFromUtf8(full.c_str());
    toLongPathForm(plain, out);
}

} // namespace tessaro
