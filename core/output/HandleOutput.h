#pragma once

#include "core/os/TessaroHandle.h"
#include "core/output/Output.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// An output into a file handle that a path policy opened; the handle is
// owned and closed with the output.
class HandleOutput : public Output {
public:
    HandleOutput() = default;
    ~HandleOutput() override = default;

    TessaroHandle& handle() { return m_handle; }
    const TessaroHandle& handle() const { return m_handle; }

    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor*,
                   LogBase& log) override {
        uint64_t n = uint64_t(itemSize) * count;
        if (n == 0) return count;
        m_written = true;
        uint64_t written = 0;
        if (!m_handle.write(data, n, &written, &log) || written != n) {
            // The system's reason, for callers that report it (a full disk).
            if (!m_failed) m_writeError.appendLastWindowsError();
            m_failed = true;
            return 0;
        }
        m_position += n;
        return count;
    }
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override {
        const uint64_t n = itemSize * count;
        if (n == 0) return count;
        if (n > 0xFFFFFFFFull || (count != 0 && n / count != itemSize)) {
            m_failed = true;
            return 0;
        }
        return write(data, static_cast<uint32_t>(n), 1, monitor, log) == 1 ? count : 0;
    }
    // Writes after a seek go where it points (a header filled in once the
    // data behind it are out).
    bool seekAbsolute(int64_t position, LogBase& log) override {
        if (position < 0 || !m_handle.seekAbsolute(position, &log)) return false;
        m_position = static_cast<uint64_t>(position);
        return true;
    }
    [[nodiscard]] bool seekToEnd(LogBase& log) override {
        const int64_t end = m_handle.seekToEnd(&log) ? m_handle.getPosition(&log) : -1;
        if (end < 0) return false;
        m_position = static_cast<uint64_t>(end);
        return true;
    }
    int64_t getPosition() override { return static_cast<int64_t>(m_position); }
    // Starts again with nothing written: a file is cut back to empty (a
    // body answered anew after a login or a redirect). Nothing written yet
    // needs no seek, so a pipe can start too.
    [[nodiscard]] bool reset(LogBase& log) override {
        if (!m_written) return true;
        if (!m_handle.seekAbsolute(0, &log) || !m_handle.setEndOfFile(&log)) return false;
        m_position = 0;
        m_written = false;
        m_failed = false;
        m_writeError.clear();
        return true;
    }
    bool writeFailed() override { return m_failed; }
    void getWriteError(StringBuffer& out) override { out.append(m_writeError.getString()); }

private:
    TessaroHandle m_handle;
    uint64_t m_position = 0;
    bool m_written = false;
    bool m_failed = false;
    StringBuffer m_writeError;
};

} // namespace tessaro
