#include "tar/ClsDirTree.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"

#include <cstring>

namespace tessaro {

namespace {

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

ClsDirTree::~ClsDirTree() = default;

void ClsDirTree::setBaseDir(const XString& path) {
    fullPathWindowsForm(path, m_baseDir);
}

bool ClsDirTree::isDotName(const StringBuffer& name) {
    return name.equals(".") || name.equals("..");
}

void ClsDirTree::queueIfDirectory() {
    if (!m_recurse || !m_find.isDirectory() || m_find.isLink()) return;
    if (isDotName(m_find.name())) return;
    std::string sub = m_currentDir;
    if (sub.empty() || sub.back() != '\\') sub += '\\';
    sub += m_find.name().getString();
    m_queue.push_back(std::move(sub));
}

bool ClsDirTree::startWalk(LogBase& log) {
    m_done = true;
    if (m_baseDir.getSizeUtf8() == 0) {
        XString dot;
        dot.setFromUtf8(".");
        fullPathWindowsForm(dot, m_baseDir);
    }
    m_queue.clear();
    m_failed = false;
    m_queue.emplace_back(m_baseDir.getUtf8());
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

bool ClsDirTree::openNextDirectory(LogBase& log) {
    m_find.close();
    while (!m_queue.empty() && !m_failed) {
        m_currentDir = std::move(m_queue.front());
        m_queue.pop_front();
        std::string pattern = m_currentDir;
        if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
        pattern += "*.*";
        XString search;
        search.setFromUtf8(pattern.c_str());
        // A folder listed earlier that cannot be searched now ends the walk
        // as failed (the search has logged which one): passing it over
        // would leave its files out unseen. An empty one searches fine.
        if (!m_find.findFirst(search, false, log)) {
            // The root too: one gone since it was named fails the write.
            log.LogError("A folder listed in the tree can no longer be searched.");
            log.LogData("folder", m_currentDir.c_str());
            m_failed = true;
            break;
        }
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
