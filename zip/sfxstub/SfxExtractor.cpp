/*
 * Takes records from the reader one at a time and recreates them through the file-system
 * interface. extractAll drives the loop and stops at the first error; extractOne handles one
 * directory or file and, if asked, notes what it created in the undo list. A failure does not undo
 * anything by itself: the caller decides whether to run processUndo.
 */
#include "zip/sfxstub/SfxExtractor.h"

#include "zip/sfxstub/SfxFormat.h"
#include "zip/sfxstub/SfxSettings.h"

namespace tessaro::sfx {

std::string SfxExtractor::fullPath(const std::string& rel) const {
    if (m_base.empty()) return rel;
    std::string p = m_base;
    if (p.back() != '/' && p.back() != '\\') p += m_fs.separator();
    return p + rel;
}

bool SfxExtractor::extractAll(std::string& err) {
    for (;;) {
        SfxRecord rec;
        if (!m_reader.nextRecord(rec, err)) return false;
        if (rec.type == kRecordEnd) {
            log("Found end of archive.\r\n");
            return true;
        }
        if (!extractOne(rec, err)) {
            // Recognised by the wording of the file system's message, so a message phrased
            // otherwise reaches the user unchanged.
            if (err.find("used by another process") != std::string::npos)
                err = "Cannot overwrite " + rec.name + " because it is currently in use";
            return false;
        }
    }
}

bool SfxExtractor::extractOne(const SfxRecord& rec, std::string& err) {
    std::string rel;
    if (!safeRelativePath(rec.name, m_fs.separator(), rel)) {
        err = "Refused unsafe entry name: " + rec.name;
        return false;
    }
    const std::string path = fullPath(rel);
    if (m_verbose || m_debug) log((rec.type == kRecordDir ? "(dir) " : "(file) ") + path + "\r\n");
    std::vector<std::string> created;
    if (rec.type == kRecordDir) {
        ++m_dirs;
        // In debug mode entries are counted and logged, but nothing on disk is touched.
        if (m_debug) return true;
        if (!m_fs.makeDirs(path, created, err)) {
            err = "Failed to ensure directory exists.";
            return false;
        }
        for (const auto& d : created)
            if (m_collectUndo) m_undo.push_back("D" + d);
        m_fs.setDirTime(path, rec.fileTime);
        return true;
    }
    int handle = -1;
    bool skipped = false;
    const size_t sep = rel.find_last_of(m_fs.separator());
    const std::string leaf = sep == std::string::npos ? rel : rel.substr(sep + 1);
    if (!m_debug) {
        size_t slash = path.find_last_of("/\\");
        // A separator right after the base means the file lies directly in it, and no directory is
        // made. With base "/tmp/x", "/tmp/x/a.txt" has its last separator at 6, which is not above
        // 6; "/tmp/x/d/a.txt" has it at 8, so "/tmp/x/d" is ensured.
        if (slash != std::string::npos && slash > m_base.size()) {
            if (!m_fs.makeDirs(path.substr(0, slash), created, err)) {
                err = "Failed to ensure file can be created. filename: " + rec.name;
                return false;
            }
            for (const auto& d : created)
                if (m_collectUndo) m_undo.push_back("D" + d);
        }
        std::string openErr;
        handle = m_fs.createFile(path, (rec.attributes & 2) != 0, openErr);
        if (handle < 0) {
            if (leaf != "Thumbs.db") {
                err = openErr.empty() ? "Failed to open file." : "Failed to open file. " + openErr;
                return false;
            }
            skipped = true;
            log("(skipped)");
        }
    }
    bool ok = true;
    for (;;) {
        bool done = false;
        // Chunks are read to the end even when there is no open file, in debug mode or for a
        // skipped entry, so damage is still reported and the reader moves past this record's data.
        if (!m_reader.nextChunk(m_chunk, done, err)) {
            ok = false;
            break;
        }
        if (m_progress) m_progress(m_reader.bytesRead());
        if (done) break;
        if (handle >= 0 && !m_chunk.empty() &&
            !m_fs.writeFile(handle, m_chunk.data(), m_chunk.size())) {
            err = "Failed to write file.";
            ok = false;
            break;
        }
    }
    if (handle >= 0) {
        // The file takes its name only when whole: a damaged chunk leaves
        // what stood there. Exactly "archive only" keeps what the system
        // gives a new file.
        std::string closeErr;
        // Called after a failed read or write too, with ok false, so that the partial file is
        // removed. A close error then goes unreported and err keeps the first cause.
        if (!m_fs.closeFile(handle, rec.fileTime, rec.attributes, rec.attributes == 32, ok,
                            closeErr) &&
            ok) {
            if (leaf == "Thumbs.db") {
                // In use by the shell: passed over, as when it cannot be opened.
                skipped = true;
                log("(skipped)");
            } else {
                err = closeErr.empty() ? "Failed to write file."
                                       : "Failed to write file. " + closeErr;
                ok = false;
            }
        }
        if (ok && !skipped && m_collectUndo) m_undo.push_back("F" + path);
    }
    if (ok && !skipped) ++m_files;
    return ok;
}

// Walks backwards because a directory is listed before what was put in it: after "D/tmp/x/d" and
// "F/tmp/x/d/a", the file goes first and leaves the directory empty for removal. An entry that
// cannot be deleted is logged and the walk goes on; the list is emptied either way.
void SfxExtractor::processUndo() {
    log("processing undo list...\r\n");
    for (auto it = m_undo.rbegin(); it != m_undo.rend(); ++it) {
        const std::string p = it->substr(1);
        const bool ok = (*it)[0] == 'F' ? m_fs.removeFile(p) : m_fs.removeDir(p);
        if (m_verbose) log(((*it)[0] == 'F' ? "(file) " : "(dir) ") + p + "\r\n");
        if (!ok) log("(failedToDelete) " + p + "\r\n");
    }
    m_undo.clear();
}

} // namespace tessaro::sfx
