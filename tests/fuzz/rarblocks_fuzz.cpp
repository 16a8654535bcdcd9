// libFuzzer target for the RAR block walker (listing) and the decoding of
// stored Unicode names. Built and run by tools/fuzz.sh rarblocks; seeded with
// the sample archives of tests/data/rar/.
//
// Besides crashes, it checks what the walker promises: every listed header
// lies inside the input, and a header's data never starts past its end.
#include "core/log/LogNull.h"
#include "rar/RarBlockWalker.h"
#include "rar/RarFileSource.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    RarMemorySource src(data, size);
    std::vector<RarFileHeader> headers;
    RarArchiveInfo info;
    LogNull log;
    // Headers read before a damaged block must be sound as well.
    (void)walkRarBlocks(src, headers, &info, &log);
    for (const RarFileHeader& h : headers) {
        if (h.headerOffset >= size || h.dataOffset > size || h.dataOffset <= h.headerOffset)
            abort();
        (void)h.isDirectory();
        (void)h.isReadOnly();
    }
    // The name decoder on its own: the first byte splits narrow and encoded.
    if (size > 1) {
        size_t split = data[0] % size;
        std::string narrow(reinterpret_cast<const char*>(data + 1), split > 0 ? split - 1 : 0);
        std::u16string w = decodeRarUnicodeName(narrow, data + split, size - split);
        if (w.size() > kRarMaxNameSize) abort();
    }
    return 0;
}
