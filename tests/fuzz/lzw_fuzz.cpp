// libFuzzer target for the Unix compress (.Z) decoder. Build and run with
// tools/fuzz.sh lzw <seconds>.
//
// Every input is decoded twice, from one block and from reads of a few
// bytes; both must give the same result and the same bytes. The output is
// capped (a refused write ends the decoding), as a .Z stream can expand a
// thousandfold.
#include "core/flate/TessaroLzw.h"
#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "tests/fuzz/FuzzStreams.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tessaro;
using tessaro::fuzz::CappedOutput;
using tessaro::fuzz::Trickle;

namespace {

constexpr uint32_t kOutputCap = 4u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (64u << 10)) return 0;
    LogNull log;
    TessaroLzw lzw;
    MemoryDataSource whole;
    whole.setData(data, static_cast<uint32_t>(size), false);
    DataBuffer a;
    CappedOutput outA(&a, kOutputCap);
    int rcA = lzw.decompress(whole, outA, true, log);

    Trickle small(size > 3 ? 1 + data[3] % 13 : 1);
    small.setData(data, static_cast<uint32_t>(size), false);
    DataBuffer b;
    CappedOutput outB(&b, kOutputCap);
    int rcB = lzw.decompress(small, outB, true, log);
    // A capped run may stop at a different point; only full runs compare.
    if (a.getSize() < kOutputCap - 65536 && b.getSize() < kOutputCap - 65536) {
        if (rcA != rcB) std::abort();
        if (rcA == 0 &&
            (a.getSize() != b.getSize() ||
             (a.getSize() > 0 && std::memcmp(a.getData(), b.getData(), a.getSize()) != 0)))
            std::abort();
    }
    return 0;
}
