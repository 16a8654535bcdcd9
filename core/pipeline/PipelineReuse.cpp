/*
 * Recycles pipeline memory between stages of one thread. Constructing an instance makes it the
 * thread's current one and destroying it restores the one before, so instances must end in reverse
 * order of creation, on the thread that made them. The free functions at the end use the current
 * instance and otherwise fall back to the heap.
 */
#include "core/pipeline/PipelineReuse.h"

#include "core/flate/ZeeStream.h"

#include <new>

namespace tessaro {

namespace {

// Blocks kept of one size: a stage holds up to three (ring, input, output)
// and one stage follows another.
constexpr size_t kKeptPerSize = 4;

thread_local PipelineReuse* t_pipelineReuse = nullptr;

} // namespace

PipelineReuse::PipelineReuse() : m_outer(t_pipelineReuse) {
    t_pipelineReuse = this;
}

PipelineReuse::~PipelineReuse() {
    t_pipelineReuse = m_outer;
}

PipelineReuse* PipelineReuse::current() {
    return t_pipelineReuse;
}

std::unique_ptr<unsigned char[]> PipelineReuse::takeBlock(uint32_t n) {
    // Searches from the newest block back: with sizes 60000, 100, 60000 a request for 60000 takes
    // index 2.
    for (size_t i = m_blocks.size(); i-- > 0;) {
        if (m_blocks[i].size != n) continue;
        std::unique_ptr<unsigned char[]> block = std::move(m_blocks[i].block);
        m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(i));
        return block;
    }
    return nullptr;
}

void PipelineReuse::keepBlock(std::unique_ptr<unsigned char[]> block, uint32_t n) {
    if (!block) return;
    size_t same = 0;
    for (const Kept& k : m_blocks)
        same += k.size == n ? 1 : 0;
    // A fifth block of one size is not stored and is freed with the parameter.
    if (same < kKeptPerSize) m_blocks.push_back({n, std::move(block)});
}

std::unique_ptr<ZeeStream> PipelineReuse::takeCompressor(int32_t level, bool adlerFlag) {
    // A compressor that cannot restart is dropped, and the caller gets null as if none was kept.
    if (m_compressor && !m_compressor->restart(level, adlerFlag)) m_compressor.reset();
    return std::move(m_compressor);
}

void PipelineReuse::keepCompressor(std::unique_ptr<ZeeStream> stream) {
    if (stream && !stream->failed()) m_compressor = std::move(stream);
}

std::unique_ptr<unsigned char[]> takePipelineBlock(uint32_t n) {
    if (PipelineReuse* r = PipelineReuse::current())
        if (auto block = r->takeBlock(n)) return block;
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[n]);
}

void returnPipelineBlock(std::unique_ptr<unsigned char[]> block, uint32_t n) {
    if (PipelineReuse* r = PipelineReuse::current()) r->keepBlock(std::move(block), n);
}

} // namespace tessaro
