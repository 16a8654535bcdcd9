// libFuzzer target for the gzip member reader of core/flate: header fields,
// the deflate data, trailers and later members, in memory and streamed; the
// two must agree. Build and run with tools/fuzz.sh gzipmember <seconds>.
#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/pipeline/Gzip.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (256u << 10)) return 0;
    LogNull log;
    Gzip gz;
    DataBuffer in, whole;
    in.append(data, static_cast<uint32_t>(size));
    const bool okWhole = gz.uncompressMemory(in, whole, log);

    DataBuffer streamed;
    OutputDataBuffer out(&streamed);
    MemoryDataSource src;
    src.setData(data, static_cast<uint32_t>(size), false);
    const bool okStream = gz.readHeaderAndInflate(src, out, log);
    // A single member the in-memory reader accepts is what the streamed
    // reader decodes first.
    if (okWhole && okStream && whole.getSize() > 0 && streamed.getSize() >= whole.getSize() &&
        std::memcmp(streamed.getData(), whole.getData(), whole.getSize()) != 0)
        std::abort();
    return 0;
}
