// libFuzzer target for the bzip2 stream decoder. Build and run with
// tools/fuzz.sh bzip2 <seconds>.
//
// Every input is decoded from one block and from small reads; both must
// agree. Where libbzip2's own one-shot decoder accepts a single stream, the
// bytes must match it.
#include "core/flate/TessaroBzip2.h"
#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"

#include <bzlib.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tessaro;

namespace {

constexpr uint32_t kOutputCap = 4u << 20;

class CappedOutput : public OutputDataBuffer {
public:
    explicit CappedOutput(DataBuffer* b) : OutputDataBuffer(b) {}
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* m,
                   LogBase& log) override {
        if (heldBuffer()->getSize() + itemSize * count > kOutputCap) return 0;
        return OutputDataBuffer::write(data, itemSize, count, m, log);
    }
};

class Trickle : public MemoryDataSource {
public:
    explicit Trickle(uint32_t piece) : m_piece(piece) {}
    bool readChunk(unsigned char* b, uint32_t n, uint32_t* got, LogBase& log) override {
        return MemoryDataSource::readChunk(b, n < m_piece ? n : m_piece, got, log);
    }
    uint32_t m_piece;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (256u << 10)) return 0;
    LogNull log;
    TessaroBzip2 bz;
    MemoryDataSource whole;
    whole.setData(data, static_cast<uint32_t>(size), false);
    DataBuffer a;
    CappedOutput outA(&a);
    bool okA = bz.decompressStream(whole, outA, log);

    Trickle small(size > 4 ? 1 + data[4] % 61 : 1);
    small.setData(data, static_cast<uint32_t>(size), false);
    DataBuffer b;
    CappedOutput outB(&b);
    bool okB = bz.decompressStream(small, outB, log);
    if (okA != okB) std::abort();
    if (okA && (a.getSize() != b.getSize() || std::memcmp(a.getData(), b.getData(), a.getSize()) != 0))
        std::abort();

    std::vector<char> ref(kOutputCap);
    unsigned int refLen = kOutputCap;
    int rc = BZ2_bzBuffToBuffDecompress(ref.data(), &refLen,
                                        const_cast<char*>(reinterpret_cast<const char*>(data)),
                                        static_cast<unsigned>(size), 0, 0);
    if (rc == BZ_OK) {
        if (!okA) std::abort();
        if (a.getSize() < refLen || std::memcmp(a.getData(), ref.data(), refLen) != 0) std::abort();
    }
    return 0;
}
