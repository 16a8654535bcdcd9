/*
 * Reads a file through a TessaroHandle that is either borrowed (attachHandle) or owned
 * (adoptHandle). A null m_handle stands for a closed source: a read that yields no bytes releases
 * the handle, and later reads then succeed with 0 bytes. readChunk is the path that feeds the CRC,
 * the delivered count and the monitor; peekChunk and scanForSignature use the handle directly and
 * leave all three untouched. The stored file name serves to reopen an owned file after a backward
 * seek.
 */
#include "core/stream/FileDataSource.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/TessaroHandle.h"
#include "core/text/XString.h"

#include <cstring>
#include <memory>
#include <new>

namespace tessaro {

FileDataSource::~FileDataSource() {
    releaseHandle();
}

void FileDataSource::releaseHandle() {
    // A borrowed handle is only forgotten; its owner still has to close it.
    if (m_handle && m_ownsHandle) delete m_handle;
    m_handle = nullptr;
}

void FileDataSource::attachHandle(TessaroHandle* handle) {
    // Passing the handle already held must not delete it; only the ownership changes.
    if (m_handle != handle) releaseHandle();
    m_handle = handle;
    m_ownsHandle = false;
}

void FileDataSource::adoptHandle(TessaroHandle* handle, const char* pathUtf8) {
    if (m_handle != handle) releaseHandle();
    m_handle = handle;
    m_ownsHandle = true;
    m_fileName.setString(pathUtf8 ? pathUtf8 : "");
}

// The caller owns the returned source, which in turn owns the handle. A null result means that the
// file could not be opened.
FileDataSource* openFileDataSource(const char* pathUtf8, LogBase& log) {
    XString path;
    path.setFromUtf8(pathUtf8 ? pathUtf8 : "");
    TessaroHandle* h = openFileForReadX(path, nullptr, &log);
    if (!h) return nullptr;
    auto* source = new FileDataSource();
    source->adoptHandle(h, pathUtf8);
    return source;
}

int64_t FileDataSource::fileSize() {
    return m_handle ? m_handle->getFileSize64(nullptr) : -1;
}

bool FileDataSource::readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                               LogBase& log) {
    if (bytesRead) *bytesRead = 0;
    // A zero-size request is refused because its 0 bytes would look like the end of the file
    // below.
    if (maxBytes == 0) {
        log.LogError("zero-size buffer passed to get-next-chunk.");
        return false;
    }
    if (!buffer) {
        log.LogError("NULL buffer passed to get-next-chunk.");
        return false;
    }
    if (!m_handle) return true;
    uint32_t n = 0;
    bool eof = false;
    bool ok = m_handle->read(buffer, maxBytes, n, eof, &log);
    // No bytes means the end or a failure; the handle goes either way, and ok tells the two apart.
    if (n == 0) {
        releaseHandle();
        return ok;
    }
    // The CRC and the count are updated before reportChunk, so they include the chunk even when an
    // abort makes this call return false.
    if (m_computeCrc) m_crc.moreData(buffer, n);
    if (bytesRead) *bytesRead = n;
    m_delivered += n;
    // Bytes arrived, so a read error reported alongside them is ignored.
    return reportChunk(n, log);
}

bool FileDataSource::peekChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                               LogBase& log) {
    if (bytesRead) *bytesRead = 0;
    if (maxBytes == 0 || !buffer) return false;
    if (!m_handle) return true;
    int64_t saved = m_handle->getPosition(&log);
    if (saved < 0) return false;
    uint32_t n = 0;
    bool eof = false;
    const bool readOk = m_handle->read(buffer, maxBytes, n, eof, &log);
    // Not back where it was, the next read would skip the peeked bytes.
    if (!m_handle->seekAbsolute(saved, &log)) return false;
    // Tested only after the seek back, so a failed read also leaves the file where it was.
    if (!readOk) return false;
    if (n == 0) {
        releaseHandle();
        return false;
    }
    if (bytesRead) *bytesRead = n;
    return true;
}

bool FileDataSource::seekAbsolute(int64_t position, LogBase& log) {
    if (!m_handle) return true;
    return m_handle->seekAbsolute(position, &log);
}

bool FileDataSource::seekRelative(int64_t delta, LogBase& log) {
    // Going back is reserved for owned handles; a borrowed one can only be moved forward here.
    if (delta < 0 && m_handle && !m_ownsHandle) {
        log.LogError("Cannot seek relative on non-owned file handle");
        return false;
    }
    if (!m_handle) {
        log.LogError("Cannot fseek relative, file already closed.");
        return false;
    }
    if (!m_handle->seekRelative(delta, &log)) {
        log.LogError("Failed to seek to relative offset in file");
        return false;
    }
    // Must be taken before the handle is released. From position 500, a delta of -200 gives 300,
    // and the fresh handle is then moved to 300.
    int64_t position = m_handle->getPosition(&log);
    if (position < 0) return false;
    if (delta < 0 && m_ownsHandle && m_fileName.getSize() > 0) {
        // A backward seek on a file we opened ourselves reopens it by name
        // and positions the fresh handle.
        releaseHandle();
        XString path;
        path.setFromUtf8(m_fileName.getString());
        TessaroHandle* h = openFileForReadX(path, nullptr, &log);
        // The old handle is already gone, so after a failed reopen the source stays closed.
        if (!h) return false;
        m_handle = h;
        m_ownsHandle = true;
        return m_handle->seekAbsolute(position, &log);
    }
    return true;
}

int64_t FileDataSource::getPosition() {
    // Gives -1 once the end has been met too, since the handle is released there.
    return m_handle ? m_handle->getPosition(nullptr) : -1;
}

// Moves only the handle: the running CRC and m_delivered carry on, and a source already closed
// stays closed.
void FileDataSource::rewind() {
    // Sources are opened on regular files, which always seek.
    if (m_handle) (void)m_handle->seekAbsolute(0, nullptr);
}

bool FileDataSource::scanForSignature(uint32_t value, uint64_t& skipped, LogBase& log) {
    skipped = 0;
    if (!m_handle) return false;
    // Lowest byte first: 0x11223344 is searched as 44 33 22 11.
    const unsigned char sig[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kChunkSize]);
    if (!block) return false;
    uint32_t valid = 0;
    bool eof = false;
    if (!m_handle->read(block.get(), kChunkSize, valid, eof, &log) || valid < 4) return false;
    // Bytes read from the file so far; the match position is measured
    // against it to put the file just past the signature.
    uint64_t readSoFar = valid;
    uint32_t offset = 0;
    for (;;) {
        while (offset + 4 <= valid) {
            if (std::memcmp(block.get() + offset, sig, 4) == 0) {
                // The file stands at the end of the block, so the way back is negative: a match at
                // offset 100 of a first block of 20,000 gives 104 - 20,000 = -19,896.
                int64_t back = static_cast<int64_t>(skipped + 4) - static_cast<int64_t>(readSoFar);
                // Goes to the handle itself, so the ban on moving a borrowed handle back does not
                // apply.
                return m_handle->seekRelative(back, &log);
            }
            ++offset;
            ++skipped;
        }
        // Fewer than 4 bytes left: keep them at the front and refill.
        uint32_t keep = valid - offset;
        // The inner loop stops with 3 bytes untested, and keeping them finds a signature split
        // across two reads. After a full block, offset is 19,997; even a 1-byte refill then makes
        // the 4 bytes a comparison needs.
        std::memmove(block.get(), block.get() + offset, keep);
        uint32_t got = 0;
        if (!m_handle->read(block.get() + keep, kChunkSize - keep, got, eof, &log) || got == 0)
            return false;
        readSoFar += got;
        valid = keep + got;
        offset = 0;
    }
}

} // namespace tessaro
