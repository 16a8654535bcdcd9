/*
 * Runs ready-made transfers between files, memory, sources and outputs: deflating, copying with a
 * CRC, zip storing and decoding, and inflating. All but the inflating methods set up a source, a
 * sink and one stage, and let runStage() drive them through a DataPipeline; results are read from
 * the stage afterwards. Inflating bypasses the pipeline: InflateState2 pulls from a source or
 * buffer and pushes into a FileDataSink through small adapters. Since a sink can record a write
 * failure of its own, methods writing to an Output also check writeFailed() before reporting
 * success.
 */
#include "core/pipeline/PipelineHelp.h"

#include "core/flate/InflateState2.h"
#include "core/log/LogBase.h"
#include "core/os/TessaroHandle.h"
#include "core/output/DataBufferSink.h"
#include "core/output/FileDataSink.h"
#include "core/output/NullDataSink.h"
#include "core/pipeline/CrcProcessor.h"
#include "core/pipeline/DataPipeline.h"
#include "core/pipeline/DeflateProcessor.h"
#include "core/pipeline/ZipCrcProcessor.h"
#include "core/pipeline/ZipDecodeProcessor.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"

#include <memory>
#include <new>

namespace tessaro {

namespace {

// The inflater's view of a FileDataSink.
class SinkForInflate : public InflateState2::Sink {
public:
    // Holds a reference only, so the FileDataSink must outlive the adapter and the inflater using
    // it.
    explicit SinkForInflate(FileDataSink& sink) : m_sink(sink) {}
    bool getCapacity(uint32_t& n) override { return m_sink.getCapacity(n); }
    bool write(const unsigned char* data, uint32_t n) override { return m_sink.write(data, n); }
    // Passes the sink's abort state on, which gives the inflater a way to stop while data is still
    // flowing.
    bool isAborted() override { return m_sink.isAborted(); }

private:
    FileDataSink& m_sink;
};

// The inflater's view of a DataSource.
class SourceForInflate : public InflateState2::Source {
public:
    // Also just a reference; the source keeps its own position, so whatever the inflater reads is
    // consumed from the caller's source.
    explicit SourceForInflate(DataSource& source) : m_source(source) {}
    bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                   LogBase& log) override {
        return m_source.readChunk(buffer, maxBytes, bytesRead, log);
    }

private:
    DataSource& m_source;
};

// Accepts null, so callers can test a handle without checking the pointer first.
bool handleOpen(TessaroHandle* handle) {
    return handle && handle->isOpen();
}

} // namespace

PipelineHelp::~PipelineHelp() = default;

// Runs one stage from source to sink. ownBlock: the caller's input block of
// kInputBlockSize bytes, or null for a block of the stage's own.
static bool runStage(PipelineHelp& help, DataProcessor& stage, DataSource& source, DataSink& sink,
                     ProgressMonitor* monitor, unsigned char* ownBlock, LogBase& log) {
    // Comes before the setters, so nothing copied from help can replace the sink, source and input
    // block chosen for this run.
    stage.copyFrom(help);
    stage.setSink(&sink);
    stage.setSource(&source);
    if (ownBlock) {
        // The stage is given the block by pointer, so the caller has to keep it alive until the
        // run is over.
        stage.setInput(ownBlock, PipelineHelp::kInputBlockSize);
    } else if (!stage.allocInput(PipelineHelp::kInputBlockSize)) {
        log.LogError("Failed to allocate pipeline input block.");
        return false;
    }
    DataPipeline pipeline;
    // The pipeline refers to the caller's stage, which therefore still holds its checksums and
    // counts after this function returns.
    pipeline.addProcessor(&stage);
    return pipeline.run(monitor, log);
}

// A file source over an open handle, reporting to the monitor.
static void readFrom(FileDataSource& source, TessaroHandle* handle, ProgressMonitor* monitor) {
    source.attachHandle(handle);
    // The checksums wanted here come from the stage or the sink, so the source need not compute
    // one as well.
    source.setComputeCrc(false);
    source.setProgressMonitor(monitor);
}

// A sink writing to the output, failures logged.
static void writeTo(FileDataSink& sink, Output* output, LogBase& log) {
    sink.setOutput(output);
    sink.setLog(&log);
}

namespace {
// Where a deflate stage reports its counts; adler may be null when not wanted.
struct DeflateCounts {
    // References to the caller's own variables: runDeflate() writes the results straight into
    // them.
    uint32_t& crc;
    uint32_t* adler;
    uint64_t& compressedSize;
    uint64_t& uncompressedSize;
};
} // namespace

// One deflate stage from source to sink; the counts come back, all zero
// after a failure.
static bool runDeflate(PipelineHelp& help, DataSource& source, DataSink& sink,
                       ProgressMonitor* monitor, int32_t level, bool wantCrc,
                       const DeflateCounts& counts, LogBase& log) {
    // A non-null adler pointer is what turns the Adler-32 on; there is no separate flag.
    DeflateProcessor stage(level, wantCrc, counts.adler != nullptr);
    if (!runStage(help, stage, source, sink, monitor, nullptr, log)) {
        counts.crc = 0;
        if (counts.adler) *counts.adler = 0;
        counts.compressedSize = counts.uncompressedSize = 0;
        return false;
    }
    // Read only after the run, when the stage has seen all the data. If the stage encrypts,
    // getCrc() gives the check value instead of the CRC-32.
    counts.crc = wantCrc ? stage.getCrc() : 0;
    if (counts.adler) *counts.adler = stage.getAdler();
    counts.compressedSize = stage.getBytesOut();
    counts.uncompressedSize = stage.getBytesIn();
    return true;
}

// The sink is asked only after the pipeline reported success. If it then turns out that a write
// failed, false is returned but the counts are not reset, so they mean something only together
// with true.
bool PipelineHelp::deflateFileToOutput(TessaroHandle* handle, Output* output, bool wantCrc,
                                       uint32_t& crc, uint64_t& compressedSize,
                                       uint64_t& uncompressedSize, int32_t level, LogBase& log) {
    if (!handleOpen(handle) || !output) return false;
    FileDataSource source;
    readFrom(source, handle, m_monitor);
    FileDataSink sink;
    writeTo(sink, output, log);
    return runDeflate(*this, source, sink, m_monitor, level, wantCrc,
                      {crc, nullptr, compressedSize, uncompressedSize}, log) &&
           !sink.writeFailed();
}

bool PipelineHelp::deflateMemToOutput(const unsigned char* data, uint32_t length, Output* output,
                                      bool wantCrc, uint32_t& crc, uint64_t& compressedSize,
                                      uint64_t& uncompressedSize, int32_t level, LogBase& log) {
    // Null data is refused whatever the length; an empty input needs a valid pointer and length 0.
    if (!data || !output) return false;
    MemoryDataSource source;
    source.setData(data, length, false);
    source.setProgressMonitor(m_monitor);
    FileDataSink sink;
    writeTo(sink, output, log);
    return runDeflate(*this, source, sink, m_monitor, level, wantCrc,
                      {crc, nullptr, compressedSize, uncompressedSize}, log) &&
           !sink.writeFailed();
}

bool PipelineHelp::deflateSourceToOutput(DataSource* source, Output* output, bool wantCrc,
                                         uint32_t& crc, bool wantAdler, uint32_t& adler,
                                         uint64_t& compressedSize, uint64_t& uncompressedSize,
                                         int32_t level, LogBase& log) {
    if (!source || !output) return false;
    // The caller's source is changed: it keeps this monitor after the call, so the monitor must
    // live as long as the source may report to it.
    source->setProgressMonitor(m_monitor);
    FileDataSink sink;
    writeTo(sink, output, log);
    bool ok =
        runDeflate(*this, *source, sink, m_monitor, level, wantCrc,
                   {crc, wantAdler ? &adler : nullptr, compressedSize, uncompressedSize}, log);
    // runDeflate() resets the Adler-32 only when it was asked for; this covers the other case.
    // After success without wantAdler, adler keeps the value the caller had in it.
    if (!ok) adler = 0;
    return ok && !sink.writeFailed();
}

// Compresses into a DataBuffer through its own kind of sink, so the result is that of the pipeline
// alone, with no Output involved.
bool PipelineHelp::deflateFileToBuffer(TessaroHandle* handle, DataBuffer* buffer, bool wantCrc,
                                       uint32_t& crc, uint64_t& compressedSize,
                                       uint64_t& uncompressedSize, int32_t level, LogBase& log) {
    if (!handleOpen(handle) || !buffer) return false;
    FileDataSource source;
    readFrom(source, handle, m_monitor);
    DataBufferSink sink;
    sink.setBuffer(buffer);
    return runDeflate(*this, source, sink, m_monitor, level, wantCrc,
                      {crc, nullptr, compressedSize, uncompressedSize}, log);
}

// The bytes go to a sink that discards them; the stage picks up the CRC-32 on the way. The data is
// read through a block allocated here, which the stage borrows and which is freed on every return
// path.
bool PipelineHelp::crcOfMemory(const unsigned char* data, uint32_t length, uint32_t& crc,
                               LogBase& log) {
    if (!data) {
        log.LogError("Cannot scan to find CRC, data is NULL.");
        return false;
    }
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kInputBlockSize + 4]);
    if (!block) return false;
    MemoryDataSource source;
    source.setData(data, length, false);
    NullDataSink sink;
    CrcProcessor stage;
    // The monitor goes to the pipeline only; unlike in the deflate and copy methods, the source is
    // not given one.
    if (!runStage(*this, stage, source, sink, m_monitor, block.get(), log)) {
        crc = 0;
        return false;
    }
    crc = stage.getCrc();
    return true;
}

// Reads the source to its end, so afterwards the caller cannot read the same data from it without
// repositioning it.
bool PipelineHelp::crcOfSource(DataSource* source, uint32_t& crc, LogBase& log) {
    if (!source) return false;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kInputBlockSize + 4]);
    if (!block) return false;
    NullDataSink sink;
    CrcProcessor stage;
    if (!runStage(*this, stage, *source, sink, m_monitor, block.get(), log)) {
        crc = 0;
        return false;
    }
    crc = stage.getCrc();
    return true;
}

bool PipelineHelp::crcOfFile(TessaroHandle* handle, uint32_t& crc, LogBase& log) {
    if (!handleOpen(handle)) {
        log.LogError("Failed to scan for CRC, file handle is not open.");
        return false;
    }
    FileDataSource source;
    source.attachHandle(handle);
    source.setComputeCrc(false);
    NullDataSink sink;
    CrcProcessor stage;
    // Passing null makes runStage() let the stage allocate its own input block, so an allocation
    // failure is logged there rather than here.
    if (!runStage(*this, stage, source, sink, m_monitor, nullptr, log)) {
        log.LogError("Data pipeline did not complete!");
        crc = 0;
        return false;
    }
    crc = stage.getCrc();
    return true;
}

// Copies the file to the output while taking the CRC-32 in the same pass, so the file need not be
// read twice.
bool PipelineHelp::copyFileWithCrc(TessaroHandle* handle, Output* output, uint32_t& crc,
                                   uint64_t& bytesOut, LogBase& log) {
    if (!handleOpen(handle) || !output) return false;
    FileDataSource source;
    readFrom(source, handle, m_monitor);
    FileDataSink sink;
    writeTo(sink, output, log);
    CrcProcessor stage;
    if (!runStage(*this, stage, source, sink, m_monitor, nullptr, log)) {
        crc = 0;
        bytesOut = 0;
        return false;
    }
    crc = stage.getCrc();
    bytesOut = stage.getBytesOut();
    // crc and bytesOut describe what the stage passed on; only this check tells whether the output
    // took it.
    return !sink.writeFailed();
}

// The in-memory counterpart of copyFileWithCrc(). It reports no byte count, as the caller already
// knows the length.
bool PipelineHelp::copyMemWithCrc(const unsigned char* data, uint32_t length, Output* output,
                                  uint32_t& crc, LogBase& log) {
    if (!data || !output) return false;
    MemoryDataSource source;
    source.setData(data, length, false);
    source.setProgressMonitor(m_monitor);
    FileDataSink sink;
    writeTo(sink, output, log);
    CrcProcessor stage;
    if (!runStage(*this, stage, source, sink, m_monitor, nullptr, log)) {
        crc = 0;
        return false;
    }
    crc = stage.getCrc();
    return !sink.writeFailed();
}

bool PipelineHelp::storeFileToOutput(TessaroHandle* handle, Output* output, uint64_t& bytesOut,
                                     uint64_t& bytesIn, uint32_t& crc, LogBase& log) {
    if (!handleOpen(handle) || !output) return false;
    FileDataSource source;
    readFrom(source, handle, m_monitor);
    // The source is a local object, which is fine because storeSourceToOutput() finishes the whole
    // transfer before returning. That method also resets the results on failure.
    return storeSourceToOutput(&source, output, bytesOut, bytesIn, crc, log);
}

// Stores without compressing, through the zip stage. Both byte counts are reported, since they are
// counted separately on the way in and on the way out. The source's monitor is left as the caller
// set it.
bool PipelineHelp::storeSourceToOutput(DataSource* source, Output* output, uint64_t& bytesOut,
                                       uint64_t& bytesIn, uint32_t& crc, LogBase& log) {
    if (!source || !output) return false;
    FileDataSink sink;
    writeTo(sink, output, log);
    ZipCrcProcessor stage;
    if (!runStage(*this, stage, *source, sink, m_monitor, nullptr, log)) {
        crc = 0;
        bytesOut = bytesIn = 0;
        return false;
    }
    crc = stage.getCrc();
    bytesOut = stage.getBytesOut();
    bytesIn = stage.getBytesIn();
    return !sink.writeFailed();
}

// The decoder belongs to the caller and must stay alive for the call. Traditional zip encryption
// derives its key state from the bytes already decoded, so the source has to deliver the data in
// order and from the right starting point.
bool PipelineHelp::decodeSourceToOutput(DataSource* source, Output* output, PwdProtect* decoder,
                                        LogBase& log) {
    if (!source || !output) return false;
    FileDataSink sink;
    writeTo(sink, output, log);
    ZipDecodeProcessor stage;
    stage.setDecoder(decoder);
    if (!runStage(*this, stage, *source, sink, m_monitor, nullptr, log)) return false;
    return !sink.writeFailed();
}

bool PipelineHelp::decodeMemToOutput(const unsigned char* data, uint32_t length, Output* output,
                                     PwdProtect* decoder, LogBase& log) {
    if (!data || !output) return false;
    MemoryDataSource source;
    source.setData(data, length, false);
    source.setProgressMonitor(m_monitor);
    FileDataSink sink;
    writeTo(sink, output, log);
    ZipDecodeProcessor stage;
    stage.setDecoder(decoder);
    if (!runStage(*this, stage, source, sink, m_monitor, nullptr, log)) return false;
    return !sink.writeFailed();
}

bool PipelineHelp::inflateMemToOutput(const unsigned char* data, uint32_t length, Output* output,
                                      uint32_t& crc, LogBase& log, bool verbose) {
    // Cleared first, so that every failing return leaves 0.
    crc = 0;
    if (!data) {
        log.LogError("No input data");
        return false;
    }
    if (!output) return false;
    FileDataSink sink;
    writeTo(sink, output, log);
    // The sink computes the CRC-32 of the decoded bytes as they are written. Nothing here compares
    // it with an expected value; that is left to the caller.
    sink.setComputeCrc(true);
    sink.setProgressMonitor(m_monitor);
    SinkForInflate adapter(sink);
    InflateState2 inflater;
    inflater.setSink(&adapter);
    bool ok = inflater.inflateData(data, length, log, verbose);
    // Tested before the inflater's own result, so that a failed write is logged as the cause
    // instead of ending in the silent return below.
    if (sink.writeFailed()) {
        log.LogError("Sink write failed.");
        return false;
    }
    // A corrupt or truncated stream is a failure, whatever reached the output.
    if (!ok) return false;
    crc = sink.getCrc();
    return true;
}

// Inflates straight from a source. overrun is set by inflator() and handed to the caller as it is,
// even when the call fails after that point. logCrc controls both the logged CRC and the general
// failure message.
bool PipelineHelp::inflateSourceToOutput(DataSource* source, Output* output, LogBase& log,
                                         uint32_t& overrun, uint32_t& crc, bool logCrc) {
    crc = 0;
    overrun = 0;
    if (!source || !output) return false;
    FileDataSink sink;
    writeTo(sink, output, log);
    sink.setComputeCrc(true);
    sink.setProgressMonitor(m_monitor);
    SinkForInflate sinkAdapter(sink);
    SourceForInflate sourceAdapter(*source);
    InflateState2 inflater;
    inflater.setSink(&sinkAdapter);
    bool ok = inflater.inflator(&sourceAdapter, overrun, log, false);
    // There is no DataPipeline here to watch the monitor, so the abort request is looked up after
    // the run. It turns even a finished inflate into a failure.
    if (m_monitor && m_monitor->abortRequested()) {
        log.LogError("Inflate aborted by application..");
        ok = false;
    }
    if (sink.writeFailed()) {
        log.LogError("Failed to inflate from data source because sink write failed.");
        return false;
    }
    if (!ok) {
        if (logCrc) log.LogError("Inflate failed.");
        return false;
    }
    crc = sink.getCrc();
    if (logCrc) log.LogHex("inflatorOutputCrc", crc);
    return true;
}

// Picks one of two ways by file size: up to kInflateInMemoryLimit the file is loaded completely,
// while a larger one, or one whose size is reported as negative, is streamed. Both ways share the
// sink, and so the CRC-32 and the checks at the end.
bool PipelineHelp::inflateFileToOutput(const char* pathUtf8, Output* output, uint32_t& crc,
                                       LogBase& log, bool verbose) {
    crc = 0;
    if (!pathUtf8 || !*pathUtf8) {
        log.LogError("Inflate failed: no input filename");
        return false;
    }
    if (!output) return false;
    std::unique_ptr<FileDataSource> source(openFileDataSource(pathUtf8, log));
    if (!source) return false;
    // The CRC returned is that of the decoded bytes, taken by the sink, so a checksum of the
    // compressed file would be wasted work.
    source->setComputeCrc(false);

    FileDataSink sink;
    writeTo(sink, output, log);
    sink.setComputeCrc(true);
    sink.setProgressMonitor(m_monitor);
    SinkForInflate sinkAdapter(sink);
    InflateState2 inflater;
    inflater.setSink(&sinkAdapter);

    bool ok;
    int64_t size = source->fileSize();
    if (size >= 0 && size <= kInflateInMemoryLimit) {
        // Small files are read whole and inflated in one pass.
        DataBuffer whole;
        // A size of 0 skips the reservation; the loop below then decides by endOfStream() whether
        // there is anything to read.
        if (size > 0 && !whole.ensureBuffer(static_cast<uint32_t>(size))) {
            log.LogError("Failed to allocate memory for the file.");
            return false;
        }
        std::unique_ptr<unsigned char[]> block(
            new (std::nothrow) unsigned char[DataSource::kChunkSize]);
        if (!block) return false;
        // Runs to the real end of the source instead of trusting the size, which serves only to
        // choose the way and to reserve memory.
        while (!source->endOfStream()) {
            uint32_t n = 0;
            if (!source->readChunk(block.get(), DataSource::kChunkSize, &n, log)) return false;
            if (!whole.append(block.get(), n)) return false;
        }
        ok = inflater.inflateData(whole.getData(), whole.getSize(), log, verbose);
    } else {
        SourceForInflate sourceAdapter(*source);
        uint32_t overrun = 0;
        ok = inflater.inflator(&sourceAdapter, overrun, log, verbose);
        // Asked only on the streaming way, right after the inflater returns, so that a stopped run
        // is logged as an abort.
        if (m_monitor && m_monitor->abortRequested()) {
            log.LogError("Inflate aborted by application.");
            ok = false;
        }
    }
    if (sink.writeFailed()) {
        log.LogError("Inflate failed to write to output file");
        return false;
    }
    if (!ok) return false;
    // Reached only when the inflate succeeded and no write failed, so a nonzero crc always belongs
    // to complete output.
    crc = sink.getCrc();
    return true;
}

} // namespace tessaro
