/*
 * Supplies the refusing defaults of a pull-style source and the loops that work on top of any
 * source. skipBytes, readExact and copyToOutput reach the data only through the virtual readChunk
 * and endOfStream, so a derived source gets them by overriding those two. A derived readChunk
 * passes its delivered count to reportChunk, which turns an abort into a failed read and so ends
 * these loops.
 */
#include "core/stream/DataSource.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/output/Output.h"
#include "core/progress/ProgressMonitor.h"

#include <memory>
#include <new>

namespace tessaro {

DataSource::DataSource() {
    m_crc.beginStream();
}

DataSource::~DataSource() = default;

bool DataSource::readChunk(unsigned char*, uint32_t, uint32_t* bytesRead, LogBase&) {
    if (bytesRead) *bytesRead = 0;
    return false;
}

bool DataSource::peekChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                           LogBase& log) {
    // The qualified call keeps a derived readChunk, which would move the source on, from running
    // as a peek.
    return DataSource::readChunk(buffer, maxBytes, bytesRead, log);
}

bool DataSource::endOfStream() {
    return true;
}

bool DataSource::seekAbsolute(int64_t, LogBase&) {
    return false;
}

bool DataSource::seekRelative(int64_t, LogBase&) {
    return false;
}

int64_t DataSource::getPosition() {
    return 0;
}

void DataSource::rewind() {}

bool DataSource::scanForSignature(uint32_t, uint64_t& skipped, LogBase&) {
    skipped = 0;
    return false;
}

bool DataSource::reportChunk(uint32_t n, LogBase& log) {
    if (!m_monitor) return true;
    bool aborted = false;
    m_monitor->consumeBytes(n, aborted);
    if (aborted) {
        log.LogInfo("Aborted by application");
        return false;
    }
    return true;
}

bool DataSource::skipBytes(int64_t count, LogBase& log) {
    if (count <= 0) return true;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kChunkSize + 8]);
    if (!block) return false;
    int64_t remaining = count;
    while (!endOfStream()) {
        // A count of 45,000 is read as 20,000, 20,000 and 5,000.
        uint32_t want = remaining < kChunkSize ? static_cast<uint32_t>(remaining) : kChunkSize;
        uint32_t got = 0;
        if (!readChunk(block.get(), want, &got, log)) return false;
        remaining -= got;
        if (got == want) {
            if (remaining <= 0) return true;
        } else {
            // A short chunk is accepted only as the last one; if the source has not ended, the
            // skip fails.
            return endOfStream();
        }
    }
    return true;
}

uint32_t DataSource::readExact(unsigned char* buffer, uint32_t itemSize, uint32_t itemCount,
                               LogBase& log) {
    const uint64_t want = static_cast<uint64_t>(itemSize) * itemCount;
    if (want == 0 || buffer == nullptr) return 0;
    // 65,536 items of 65,536 bytes make 2^32, one more than the limit, and are refused.
    if (want > UINT32_MAX) {
        log.LogError("Read request too large.");
        return 0;
    }
    uint32_t have = 0;
    while (have < want && !endOfStream()) {
        uint32_t got = 0;
        // A failure gives 0 even when earlier chunks are already in the buffer.
        if (!readChunk(buffer + have, static_cast<uint32_t>(want) - have, &got, log)) return 0;
        // An empty read that succeeds would otherwise repeat for as long as the source does not
        // report its end.
        if (got == 0) break;
        have += got;
    }
    return have;
}

bool DataSource::copyToOutput(Output& output, ProgressMonitor* monitor, LogBase* log) {
    LogNull nullLog;
    LogBase& lg = log ? *log : nullLog;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kChunkSize + 8]);
    if (!block) return false;
    while (!endOfStream()) {
        uint32_t n = 0;
        if (!readChunk(block.get(), kChunkSize, &n, lg)) return false;
        if (n == 0) continue;
        uint32_t written = output.writeRaw(block.get(), 1, n, lg);
        // This is the caller's monitor, separate from m_monitor. If both are the same object, a
        // source that calls reportChunk counts its bytes twice.
        if (monitor) {
            bool aborted = false;
            monitor->consumeBytes(written, aborted);
            if (aborted) {
                lg.LogError("Copy-to-output aborted in application event callback.");
                return false;
            }
        }
        if (written != n) {
            lg.LogError("Failed to write data to output.");
            return false;
        }
    }
    return true;
}

} // namespace tessaro
