#pragma once

// Sources and outputs shared by the codec fuzz targets: an output that
// refuses writes past a cap (decoders can expand input a thousandfold) and a
// source that hands out a few bytes per read.

#include "core/output/OutputDataBuffer.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"

#include <cstdint>

namespace tessaro::fuzz {

class CappedOutput : public OutputDataBuffer {
public:
    CappedOutput(DataBuffer* b, uint32_t cap) : OutputDataBuffer(b), m_cap(cap) {}
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* m,
                   LogBase& log) override {
        if (heldBuffer()->getSize() + uint64_t(itemSize) * count > m_cap) return 0;
        return OutputDataBuffer::write(data, itemSize, count, m, log);
    }

private:
    uint32_t m_cap;
};

class Trickle : public MemoryDataSource {
public:
    explicit Trickle(uint32_t piece) : m_piece(piece) {}
    bool readChunk(unsigned char* b, uint32_t n, uint32_t* got, LogBase& log) override {
        return MemoryDataSource::readChunk(b, n < m_piece ? n : m_piece, got, log);
    }

private:
    uint32_t m_piece;
};

} // namespace tessaro::fuzz
