/*
 * Wraps deflate coding for two uses: a zlib stream compressed or decoded block by block, and one
 * complete raw stream decoded in a single call. Compression runs from beginCompress through
 * repeated moreCompress calls, collecting each step's output in the work buffer before appending
 * it. Decompression keeps its decoder between calls, so later blocks can refer back to earlier
 * data. The two directions hold separate state, whereas a caller-driven raw stream and a zlib
 * compression share one slot and replace each other.
 */
#include "core/flate/TessaroDeflate.h"

#include "core/flate/InflateState2.h"
#include "core/flate/ZeeStream.h"
#include "core/log/LogBase.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"

#include <algorithm>
#include <new>

namespace tessaro {

namespace {

// The chunk-fed inflater writes through this into an Output.
class RawOutputOf : public InflateState2::RawOutput {
public:
    explicit RawOutputOf(Output& out) : m_out(out) {}
    uint32_t writeRaw(const unsigned char* data, uint32_t itemSize, uint32_t count,
                      LogBase& log) override {
        return m_out.writeRaw(data, itemSize, count, log);
    }

private:
    Output& m_out;
};

} // namespace

// A failed allocation leaves a null buffer with size 0 instead of throwing, and moreCompress
// checks for it. The size relies on m_workBuffer being initialized first, which follows from the
// member order in the class.
TessaroDeflate::TessaroDeflate()
    : m_workBuffer(new (std::nothrow) unsigned char[kWorkBufferSize]),
      m_workBufferSize(m_workBuffer ? kWorkBufferSize : 0) {}

// Defined here, where the stream types are complete, because the unique_ptr members need that to
// delete them.
TessaroDeflate::~TessaroDeflate() = default;

bool TessaroDeflate::beginCompress(DataBuffer& output, LogBase& log) {
    // The old stream goes first, so a failed append leaves no stream and moreCompress refuses to
    // run.
    m_deflate.reset();
    static const unsigned char kHeader[2] = {0x78, 0x9C};
    if (!output.append(kHeader, 2)) return false;
    m_deflate = std::make_unique<ZeeStream>(m_level, false);
    m_deflate->setLevel(m_level);
    return true;
}

// The holder keeps ownership; the returned pointer is invalid after the next startRawStream or
// beginCompress.
ZeeStream* TessaroDeflate::startRawStream() {
    m_deflate = std::make_unique<ZeeStream>(m_level, false);
    return m_deflate.get();
}

bool TessaroDeflate::moreCompress(const DataBuffer& input, DataBuffer& output, LogBase& log,
                                  ProgressMonitor* monitor) {
    if (!m_deflate) {
        log.LogError("Deflate not initialized.");
        return false;
    }
    if (input.getSize() == 0) return true;
    if (!m_workBuffer) return false;
    ZeeStream& z = *m_deflate;
    z.nextIn = input.getData();
    z.availIn = input.getSize();
    // The block is done only when all input went in and the flush is
    // complete; an output that fills the work buffer is passed on and the
    // same flush continues.
    while (z.availIn > 0 || z.flushIncomplete()) {
        // Each pass starts with an empty work buffer: 130,000 bytes of output would leave as
        // 60,000, 60,000 and 10,000.
        z.nextOut = m_workBuffer.get();
        z.availOut = m_workBufferSize;
        bool ok = z.fullFlushStep(log);
        uint32_t produced = m_workBufferSize - z.availOut;
        if (!ok) return false;
        if (produced && !output.append(m_workBuffer.get(), produced)) {
            log.LogError("Failed to append compressed data.");
            return false;
        }
        if (monitor && monitor->heartbeatPeriod() != 0 && monitor->checkHeartbeat()) {
            log.LogInfo("Deflate aborted by application (2)");
            return false;
        }
    }
    z.nextIn = nullptr;
    return true;
}

bool TessaroDeflate::inflateInto(const unsigned char* data, uint32_t length, DataBuffer& output,
                                 LogBase& log) {
    OutputDataBuffer out(&output);
    RawOutputOf raw(out);
    bool finished = false;
    int32_t status = 0;
    // Not final, so running out of input counts as success and the decoder waits for the next
    // block. The status code is dropped here.
    return m_inflate->inflateToOutput(data, length, false, &raw, finished, log, status, 0);
}

bool TessaroDeflate::beginDecompress(const DataBuffer& input, DataBuffer& output, LogBase& log) {
    uint32_t size = input.getSize();
    if (size < 2) {
        log.LogError("Not enough data for beginning Zlib decompression.");
        return false;
    }
    m_inflate = std::make_unique<InflateState2>();
    m_inflate->reset(32768);
    const unsigned char* p = input.getData();
    uint32_t skip = 2;
    // Bit 0x20 of the second header byte announces a four-byte dictionary id: 78 9C skips 2 bytes,
    // 78 BB skips 6.
    if (p[1] & 0x20) {
        if (size < 6) {
            log.LogError("Not enough data for beginning Zlib decompression with dict.");
            return false;
        }
        skip = 6;
    }
    return inflateInto(p + skip, size - skip, output, log);
}

bool TessaroDeflate::moreDecompress(const DataBuffer& input, DataBuffer& output, LogBase& log) {
    // Without beginDecompress a decoder is made here, and the input is read as raw deflate from
    // its first byte with no header skipped.
    if (!m_inflate) {
        m_inflate = std::make_unique<InflateState2>();
        m_inflate->reset(32768);
    }
    if (input.getSize() == 0) return true;
    return inflateInto(input.getData(), input.getSize(), output, log);
}

bool TessaroDeflate::inflateWhole(const DataBuffer& input, DataBuffer& output, LogBase& log,
                                  uint32_t sizeLimit, bool* tooLarge) {
    if (tooLarge) *tooLarge = false;
    InflateState2 inflater;
    inflater.reset(32768);
    OutputDataBuffer out(&output);
    out.setSizeLimit(sizeLimit);
    auto failed = [&]() {
        if (tooLarge) *tooLarge = out.limitReached();
        return false;
    };
    RawOutputOf raw(out);
    constexpr uint32_t kChunk = 4096;
    const unsigned char* p = input.getData();
    const uint32_t size = input.getSize();
    bool finished = false;
    int32_t status = 0;
    // Every chunk as more to come, so that running out of input reads as
    // data that ended early; then once more as final for the last bits.
    for (uint32_t pos = 0; pos < size && !finished; pos += kChunk) {
        // An input of 10,000 bytes goes in as 4,096, 4,096 and 1,808. The loop stops once finished
        // is set, so chunks after the final block are not passed on.
        const uint32_t n = std::min(kChunk, size - pos);
        if (!inflater.inflateToOutput(p + pos, n, false, &raw, finished, log, status, 0)) {
            log.LogDataLong("deflateError", status);
            return failed();
        }
    }
    if (!finished && (!inflater.inflateToOutput(nullptr, 0, true, &raw, finished, log, status, 0) ||
                      !finished)) {
        log.LogError("Deflated data ended prematurely.");
        return failed();
    }
    return true;
}

} // namespace tessaro
