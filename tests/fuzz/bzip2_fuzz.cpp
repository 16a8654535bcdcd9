// libFuzzer target for the bzip2 stream decoder. Build and run with
// tools/fuzz.sh bzip2 <seconds>.
//
// Every input is decoded from one block and from small reads; both must
// agree. Where both ours and libbzip2's one-shot decoder succeed, ours begins
// with the one-shot decoder's bytes.
#include "core/flate/TessaroBzip2.h"
#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "tests/fuzz/FuzzStreams.h"

#include <bzlib.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tessaro;
using tessaro::fuzz::CappedOutput;
using tessaro::fuzz::Trickle;

namespace {

constexpr uint32_t kOutputCap = 4u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (256u << 10)) return 0;
    LogNull log;
    TessaroBzip2 bz;
    MemoryDataSource whole;
    whole.setData(data, static_cast<uint32_t>(size), false);
    DataBuffer a;
    CappedOutput outA(&a, kOutputCap);
    bool okA = bz.decompressStream(whole, outA, log);

    Trickle small(size > 4 ? 1 + data[4] % 61 : 1);
    small.setData(data, static_cast<uint32_t>(size), false);
    DataBuffer b;
    CappedOutput outB(&b, kOutputCap);
    bool okB = bz.decompressStream(small, outB, log);
    if (okA != okB) std::abort();
    if (okA && (a.getSize() != b.getSize() ||
                (a.getSize() > 0 && std::memcmp(a.getData(), b.getData(), a.getSize()) != 0)))
        std::abort();

    std::vector<char> ref(kOutputCap);
    unsigned int refLen = kOutputCap;
    int rc = BZ2_bzBuffToBuffDecompress(ref.data(), &refLen,
                                        const_cast<char*>(reinterpret_cast<const char*>(data)),
                                        static_cast<unsigned>(size), 0, 0);
    // The one-shot decoder stops after the first stream; a later stream cut
    // short makes ours fail where it succeeds, so only a success compares.
    if (rc == BZ_OK && okA) {
        if (a.getSize() < refLen ||
            (refLen > 0 && std::memcmp(a.getData(), ref.data(), refLen) != 0))
            std::abort();
    }
    return 0;
}
