#pragma once

// The one loop behind every digest of a data source. Internal to crypto/:
// the digest classes' digestSource operations and the SHA-2 source functions
// call it with their own absorb step and abort message.

#include "core/log/LogBase.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/DataSource.h"
#include "core/text/DataBuffer.h"

#include <cstdint>
#include <memory>
#include <new>

namespace tessaro::digestloop {

// Reads the rest of the source in chunks of at most DataSource::kChunkSize
// bytes and hands each chunk to absorb(const uint8_t*, uint32_t), after
// appending it to the copy buffer when one is given. Each chunk is reported
// to the monitor; an abort request there logs abortMessage as an error and
// ends the loop.
//
// True only when the source was read to its end: a read that fails before
// the end makes the digest fail too, since the digest of part of the data
// would pass for the digest of all of it. The caller writes its digest only
// on true. Memory stays constant whatever the source's size: one read
// buffer.
template <class Absorb>
[[nodiscard]] bool run(DataSource& source, ProgressMonitor* monitor, LogBase& log, DataBuffer* copy,
                       const char* abortMessage, Absorb&& absorb) {
    const uint32_t chunkSize = DataSource::kChunkSize;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[chunkSize]);
    if (!block) return false;

    while (!source.endOfStream()) {
        uint32_t n = 0;
        if (!source.readChunk(block.get(), chunkSize, &n, log)) {
            log.LogError("Failed to read the data source to its end.");
            return false;
        }
        if (n == 0) continue;
        if (copy != nullptr && !copy->append(block.get(), n)) {
            log.LogError("Failed to copy the digested bytes.");
            return false;
        }
        absorb(static_cast<const uint8_t*>(block.get()), n);
        if (monitor != nullptr) {
            bool aborted = false;
            monitor->consumeBytes(n, aborted);
            if (aborted) {
                log.LogError(abortMessage);
                return false;
            }
        }
    }
    return true;
}

} // namespace tessaro::digestloop
