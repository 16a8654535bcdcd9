/*
 * Serves reads at any offset from an archive file or from a memory block, on one rule: a read
 * delivers all the bytes asked for or returns false. The file source fixes its size in open,
 * checks ranges against it and copies out of a window that is refilled wherever the wanted offset
 * falls outside it.
 */
#include "rar/RarFileSource.h"

#include "core/os/FileSys.h"
#include "core/os/TessaroHandle.h"
#include "core/text/XString.h"

#include <cstring>

namespace tessaro {

RarFileSource::RarFileSource() = default;
RarFileSource::~RarFileSource() = default;

bool RarFileSource::open(const XString& path, LogBase* log) {
    m_file.reset(openFileForReadX(path, nullptr, log));
    m_windowLen = 0;
    if (!m_file) return false;
    int64_t n = m_file->getFileSize64(log);
    if (n < 0) {
        m_file.reset();
        return false;
    }
    m_size = static_cast<uint64_t>(n);
    return true;
}

bool RarFileSource::readAt(uint64_t offset, void* buf, uint32_t n) {
    // The offset is tested first so that the subtraction cannot wrap, and no sum offset + n is
    // formed that could overflow.
    if (!m_file || offset > m_size || n > m_size - offset) return false;
    auto* dst = static_cast<uint8_t*>(buf);
    while (n > 0) {
        if (offset >= m_windowStart && offset < m_windowStart + m_windowLen) {
            uint64_t skip = offset - m_windowStart;
            // With the window at 0, 100 bytes wanted at 65500 take 36 here and the other 64 after
            // a refill at 65536.
            uint32_t take = static_cast<uint32_t>(m_windowLen - skip);
            if (take > n) take = n;
            std::memcpy(dst, m_window.data() + skip, take);
            dst += take;
            offset += take;
            n -= take;
            continue;
        }
        // Refill the window at the offset wanted.
        m_window.resize(kWindow);
        uint64_t want = m_size - offset;
        if (want > kWindow) want = kWindow;
        // Emptied before the seek, so a refill that fails midway leaves no range claiming
        // overwritten bytes.
        m_windowLen = 0;
        if (!m_file->seekAbsolute(static_cast<int64_t>(offset), nullptr)) return false;
        uint32_t got = 0;
        while (got < want) {
            uint32_t r = 0;
            bool eof = false;
            if (!m_file->read(m_window.data() + got, static_cast<uint32_t>(want - got), r, eof,
                              nullptr))
                return false;
            got += r;
            if (eof || r == 0) break;
        }
        if (got == 0) return false;
        m_windowStart = offset;
        m_windowLen = got;
    }
    return true;
}

bool RarMemorySource::readAt(uint64_t offset, void* buf, uint32_t n) {
    if (offset > m_size || n > m_size - offset) return false;
    std::memcpy(buf, m_data + offset, n);
    return true;
}

} // namespace tessaro
