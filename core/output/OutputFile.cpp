/*
 * Writes bytes to a file through an owned handle while keeping its own position and high-water
 * size, so both can be reported without asking the system. The create and open methods close the
 * current handle and zero that state before trying the new file. Writes all go through write64,
 * which tells the monitor first, then writes, then advances the counts. A failed write sets a flag
 * and stores the system's error text; both stay until the next create, open or reset, but do not
 * stop later writes.
 */
#include "core/output/OutputFile.h"

#include "core/TessaroObject.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/TessaroHandle.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/XString.h"
#include "platform/files.h"

namespace tessaro {

// The handle exists from construction on, open or not, so the methods use it without a null test.
OutputFile::OutputFile() : m_handle(std::make_unique<TessaroHandle>()) {}

OutputFile::~OutputFile() = default;

// Position, size and name are kept, so sizeWritten and describe still answer after the close.
void OutputFile::close() {
    m_handle->close();
}

bool OutputFile::setLastModTime(const FileTime64& t, LogBase& log) {
    FileTime64 creation, access, write;
    if (!m_handle->getFileTimes(creation, access, write, nullptr)) {
        log.LogError("No open file to set the time of.");
        return false;
    }
    // Creation and access times go back as they were just read, so only the write time changes.
    return setFileTimes(creation, access, t, log);
}

bool OutputFile::setFileTimes(const FileTime64& creation, const FileTime64& lastAccess,
                              const FileTime64& lastWrite, LogBase& log) {
    if (m_handle->setFileTimes(creation, lastAccess, lastWrite)) return true;
    log.LogError("Failed to set the file times.");
    log.LogData("filename", m_fileName.getString());
    return false;
}

bool OutputFile::truncateHere(LogBase& log) {
    if (!m_handle->setEndOfFile(&log)) return false;
    // The size may go down here: with 100 bytes written and the position moved back to 40, it
    // becomes 40, and a later seekToEnd lands there.
    m_size = m_position;
    return true;
}

bool OutputFile::createFile(const XString& path, LogBase& log) {
    m_handle->close();
    m_fileName.setString(path.getUtf8());
    m_position = m_size = 0;
    m_failed = false;
    m_writeError.clear();
    // Opened where it is and emptied, never removed first: a file keeps its
    // permissions, owner and the links to it, and a device or a FIFO stays
    // what it is and takes the bytes.
    if (!openFileForUpdate(*m_handle, path, false, nullptr, &log)) return false;
    // Only a regular file has a length to cut; truncating a device or a FIFO would fail and turn a
    // usable target into an error.
    if (platform::nodeKind(path.getUtf8()) == platform::NodeKind::Regular &&
        !m_handle->setEndOfFile(&log)) {
        m_handle->close();
        return false;
    }
    return true;
}

bool OutputFile::createTempFile(const char* prefix, const char* dirUtf8, XString& pathOut,
                                LogBase& log, bool ownerOnly) {
    m_handle->close();
    m_position = m_size = 0;
    m_failed = false;
    m_writeError.clear();
    // Held locally until it is known to exist: on failure m_handle stays the closed but valid one.
    // The tessaro:: prefix is needed because this method hides the free function of the same name.
    std::unique_ptr<TessaroHandle> h(
        dirUtf8 && *dirUtf8 ? createTempFileIn(prefix, dirUtf8, pathOut, &log, ownerOnly)
                            : tessaro::createTempFile(prefix, pathOut, &log));
    if (!h) return false;
    m_handle = std::move(h);
    m_fileName.setString(pathOut.getUtf8());
    return true;
}

bool OutputFile::openForAppend(const XString& path, LogBase& log) {
    m_handle->close();
    m_fileName.setString(path.getUtf8());
    m_position = m_size = 0;
    m_failed = false;
    m_writeError.clear();
    if (!openFileForUpdate(*m_handle, path, false, nullptr, &log)) return false;
    // The existing length seeds m_size, from which seekToEnd takes the position. A 500-byte file
    // starts at 500, and a 20-byte write brings both to 520, so sizeWritten includes the old
    // bytes.
    int64_t size = m_handle->getFileSize64(&log);
    if (size < 0) return false;
    m_size = static_cast<uint64_t>(size);
    return seekToEnd(log);
}

bool OutputFile::createFileUtf8(const char* pathUtf8, LogBase& log) {
    XString path;
    path.setFromUtf8(pathUtf8 ? pathUtf8 : "");
    return createFile(path, log);
}

std::unique_ptr<OutputFile> OutputFile::openNew(const XString& path, LogBase& log) {
    auto out = std::make_unique<OutputFile>();
    if (!out->createFile(path, log)) return nullptr;
    return out;
}

uint32_t OutputFile::write(const void* data, uint32_t itemSize, uint32_t count,
                           ProgressMonitor* monitor, LogBase& log) {
    breadcrumbs::set(Breadcrumb::OutputGCP, 110);
    return write64(data, itemSize, count, monitor, log);
}

// All or nothing for the caller: returns count or 0. The monitor argument is ignored in favour of
// the output's own m_monitor.
uint32_t OutputFile::write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor*,
                             LogBase& log) {
    if (!data || itemSize == 0 || count == 0) return 0;
    // Item size times count must fit in 64 bits (and in a file position).
    if (itemSize > static_cast<uint64_t>(INT64_MAX) / count) {
        log.LogError("Write size out of range.");
        return 0;
    }
    uint64_t total = itemSize * count;
    if (m_monitor) {
        bool aborted = false;
        // Reported before the bytes are written, so an abort leaves the file and both counts
        // unchanged, and writeFailed does not report it.
        m_monitor->consumeBytes64(static_cast<int64_t>(total), aborted);
        if (aborted) {
            log.LogInfo("Aborted by application.");
            return 0;
        }
    }
    if (!m_handle->write(data, total, nullptr, &log)) {
        // Only the first failure's text is kept; later ones would be appended to it.
        if (!m_failed) m_writeError.appendLastWindowsError();
        m_failed = true;
        return 0;
    }
    m_position += total;
    // Overwriting after a seek back does not raise the size: at position 40 of 100, 30 bytes leave
    // it at 100, while 80 bytes make it 120.
    if (m_position > m_size) m_size = m_position;
    return count;
}

bool OutputFile::seekToEnd(LogBase& log) {
    m_position = m_size;
    return m_handle->seekToEnd(&log);
}

bool OutputFile::seekAbsolute(int64_t position, LogBase& log) {
    if (!m_handle->seekAbsolute(position, &log)) return false;
    // Set only after the handle has moved. m_size stays, so a seek past the end counts only once
    // something is written there.
    m_position = static_cast<uint64_t>(position);
    return true;
}

bool OutputFile::reset(LogBase& log) {
    if (m_position == 0) return true;
    XString path;
    path.setFromUtf8(m_fileName.getString());
    bool ok = createFile(path, log);
    m_position = m_size = 0;
    m_failed = false;
    m_writeError.clear();
    return ok;
}

void OutputFile::describe(StringBuffer& out) {
    out.append("file");
    if (m_fileName.getSize() > 0) {
        out.append(": ");
        out.appendSb(m_fileName);
    }
}

} // namespace tessaro
