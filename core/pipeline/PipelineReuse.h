#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class ZeeStream;

// While one of these lives on a thread, the pipeline stages run on that
// thread pass their memory on to the next stage instead of freeing it: the
// blocks of their ring, input and output, and the compressor of a deflate
// stage (started afresh for each stream, so nothing of one entry's data or
// settings reaches the next). A writer of many small entries holds one
// across the entries: the heap then neither shrinks back to the system nor
// grows again for every entry. What is kept is freed when it goes.
class PipelineReuse {
public:
    PipelineReuse();
    ~PipelineReuse();

    PipelineReuse(const PipelineReuse&) = delete;
    PipelineReuse& operator=(const PipelineReuse&) = delete;

    // The innermost one alive on this thread, or null.
    static PipelineReuse* current();

    // A kept block of exactly n bytes, or null when there is none.
    std::unique_ptr<unsigned char[]> takeBlock(uint32_t n);
    // Keeps a block of n bytes for a later stage; a few of each size are
    // kept, the rest freed.
    void keepBlock(std::unique_ptr<unsigned char[]> block, uint32_t n);
    // The kept compressor, started afresh at the level, or null.
    std::unique_ptr<ZeeStream> takeCompressor(int32_t level, bool adlerFlag);
    void keepCompressor(std::unique_ptr<ZeeStream> stream);

private:
    struct Kept {
        uint32_t size;
        std::unique_ptr<unsigned char[]> block;
    };

    PipelineReuse* m_outer;
    std::vector<Kept> m_blocks;
    std::unique_ptr<ZeeStream> m_compressor;
};

// A block of n bytes: a kept one while a PipelineReuse is alive, else a new
// one; null when memory runs out.
std::unique_ptr<unsigned char[]> takePipelineBlock(uint32_t n);
// Hands a block of n bytes back: kept while a PipelineReuse is alive, else
// freed.
void returnPipelineBlock(std::unique_ptr<unsigned char[]> block, uint32_t n);

} // namespace tessaro
