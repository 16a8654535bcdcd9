/*
 * Compresses a byte stream piece by piece through begin, more and end, appending output to the
 * caller's buffer. m_algorithm picks the path in all three: plain copy, raw deflate through
 * deflateRun, or bzip2 through bzip2Step and endCompressStream. Deflate and bzip2 keep their state
 * in members between calls, so begin has to come first and end last to get the final bytes out.
 * LZW and unknown algorithms log an error and fail.
 */
#include "tar/TessaroCompress.h"

#include "core/flate/ZeeStream.h"
#include "core/log/LogBase.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"

namespace tessaro {

namespace {

const char* const kLzwNotAvailable = "LZW begin/more/end not implemented yet.";
const char* const kNoSuchAlgorithm = "PPMD not available for TAR.";

bool aborted(ProgressMonitor* monitor) {
    // A heartbeat period of 0 turns polling off, so checkHeartbeat is not called then.
    return monitor != nullptr && monitor->heartbeatPeriod() != 0 && monitor->checkHeartbeat();
}

} // namespace

TessaroCompress::~TessaroCompress() = default;

// Feeds the input to the deflate stream (finishing it if asked). Each step
// writes into the fixed work buffer, which is then appended to out, so no
// scratch space sized to the chunk is needed.
bool TessaroCompress::deflateRun(const unsigned char* data, uint32_t length, bool finish,
                                 DataBuffer& out, LogBase& log, ProgressMonitor* monitor,
                                 const char* abortText) {
    ZeeStream* z = m_deflate.rawStream();
    if (z == nullptr) {
        log.LogError("Deflate not initialized.");
        return false;
    }
    // Comes after the stream test, so an empty chunk still fails when no stream was started.
    if (length == 0 && !finish) return true;
    unsigned char* work = m_deflate.workBuffer();
    const uint32_t workSize = m_deflate.workBufferSize();
    if (work == nullptr) return false;
    z->nextIn = data;
    z->availIn = length;
    for (;;) {
        z->nextOut = work;
        z->availOut = workSize;
        bool streamEnd = false;
        bool stepped = z->deflateStep(finish, streamEnd);
        uint32_t produced = workSize - z->availOut;
        // A step that reports no success but did write output is not yet an error; that output is
        // kept and the loop goes on.
        if (z->failed() || (!stepped && produced == 0)) {
            log.LogError("Deflate failed.");
            return false;
        }
        if (produced != 0 && !out.append(work, produced)) return false;
        // When finishing, used-up input is not enough, because output may still be pending over
        // several steps. Otherwise the call ends once the input is taken, and the compressor may
        // hold back output until a later call.
        if (finish ? streamEnd : z->availIn == 0) break;
        // Polled after the exit test, so a call whose last step is done is not aborted. Output
        // appended before an abort stays in out.
        if (aborted(monitor)) {
            log.LogInfo(abortText);
            return false;
        }
    }
    // The input belongs to the caller, so the stream must not keep a pointer to it between calls.
    z->nextIn = nullptr;
    return true;
}

// Wraps the chunk and the buffer as source and sink for this one call; what must survive between
// chunks lives in m_bzip2. The monitor goes to the source instead of being polled here.
bool TessaroCompress::bzip2Step(bool first, const unsigned char* data, uint32_t length,
                                DataBuffer& out, LogBase& log, ProgressMonitor* monitor) {
    MemoryDataSource source;
    source.setData(data, length, false);
    if (monitor != nullptr) source.setProgressMonitor(monitor);
    OutputDataBuffer sink(&out);
    return first ? m_bzip2.beginCompressStream(source, sink, log)
                 : m_bzip2.moreCompressStream(source, sink, log);
}

bool TessaroCompress::begin(const unsigned char* data, uint32_t length, DataBuffer& out,
                            LogBase& log, ProgressMonitor* monitor) {
    switch (m_algorithm) {
    case kCopy:
        return length == 0 || out.append(data, length);
    case kDeflate:
        // The level is set before the stream is started. The data given to begin are then
        // compressed at once, not just noted.
        m_deflate.setLevel(6);
        m_deflate.startRawStream();
        return deflateRun(data, length, false, out, log, monitor,
                          "Deflate aborted by application (1)");
    case kBzip2:
        return bzip2Step(true, data, length, out, log, monitor);
    case kLzw:
        log.LogError(kLzwNotAvailable);
        return false;
    default:
        log.LogError(kNoSuchAlgorithm);
        return false;
    }
}

// Starts nothing itself: it continues the stream begin set up, and the number in the abort text
// tells which of the three calls was stopped.
bool TessaroCompress::more(const unsigned char* data, uint32_t length, DataBuffer& out,
                           LogBase& log, ProgressMonitor* monitor) {
    switch (m_algorithm) {
    case kCopy:
        return length == 0 || out.append(data, length);
    case kDeflate:
        return deflateRun(data, length, false, out, log, monitor,
                          "Deflate aborted by application (2)");
    case kBzip2:
        return bzip2Step(false, data, length, out, log, monitor);
    case kLzw:
        log.LogError(kLzwNotAvailable);
        return false;
    default:
        log.LogError(kNoSuchAlgorithm);
        return false;
    }
}

bool TessaroCompress::end(DataBuffer& out, LogBase& log, ProgressMonitor* monitor) {
    switch (m_algorithm) {
    case kCopy:
        return true;
    case kDeflate:
        // No input is passed, only the request to finish, which drains what the compressor still
        // holds.
        return deflateRun(nullptr, 0, true, out, log, monitor,
                          "Deflate aborted by application (3)");
    case kBzip2: {
        OutputDataBuffer sink(&out);
        return m_bzip2.endCompressStream(sink, log);
    }
    case kLzw:
        log.LogError(kLzwNotAvailable);
        return false;
    default:
        // Nothing was started with an unknown algorithm, so nothing is left.
        log.LogError(kNoSuchAlgorithm);
        return false;
    }
}

} // namespace tessaro
