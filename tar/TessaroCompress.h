#pragma once

#include "core/flate/TessaroBzip2.h"
#include "core/flate/TessaroDeflate.h"
#include "core/flate/TessaroLzw.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class ProgressMonitor;

// Compresses the byte stream of an archive while it is written: the first
// chunk goes through begin, every later one through more, and end flushes the
// rest. Output is appended to the caller's buffer, which the caller writes
// out and empties between calls. The algorithm: 0 copies, 1 raw deflate (a
// gzip member's body), 2 bzip2, 3 Unix compress (not available for writing).
class TessaroCompress {
public:
    static constexpr int32_t kCopy = 0;
    static constexpr int32_t kDeflate = 1;
    static constexpr int32_t kBzip2 = 2;
    static constexpr int32_t kLzw = 3;

    TessaroCompress() = default;
    virtual ~TessaroCompress();

    TessaroCompress(const TessaroCompress&) = delete;
    TessaroCompress& operator=(const TessaroCompress&) = delete;

    void setAlgorithm(int32_t algorithm) { m_algorithm = algorithm; }
    int32_t algorithm() const { return m_algorithm; }

    [[nodiscard]] bool begin(const unsigned char* data, uint32_t length, DataBuffer& out,
                             LogBase& log, ProgressMonitor* monitor);
    [[nodiscard]] bool more(const unsigned char* data, uint32_t length, DataBuffer& out,
                            LogBase& log, ProgressMonitor* monitor);
    [[nodiscard]] bool end(DataBuffer& out, LogBase& log, ProgressMonitor* monitor);

    TessaroLzw& lzw() { return m_lzw; }

private:
    [[nodiscard]] bool deflateRun(const unsigned char* data, uint32_t length, bool finish,
                                  DataBuffer& out, LogBase& log, ProgressMonitor* monitor,
                                  const char* abortText);
    [[nodiscard]] bool bzip2Step(bool first, const unsigned char* data, uint32_t length,
                                 DataBuffer& out, LogBase& log, ProgressMonitor* monitor);

    // Nothing is selected until the writer sets an algorithm.
    int32_t m_algorithm = 4;
    TessaroDeflate m_deflate;
    TessaroBzip2 m_bzip2;
    TessaroLzw m_lzw;
};

} // namespace tessaro
