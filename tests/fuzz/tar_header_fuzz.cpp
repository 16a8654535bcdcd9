// libFuzzer target for the TAR header parser with long-name records and pax
// extended headers. Build and run with tools/fuzz.sh tar_header <seconds>.
//
// The input is read as an archive: every block is parsed, the data of 'L'
// and 'x' members is applied to the member that follows, the rest skipped.
// Whatever the bytes, parsing must stay inside the input and the joined
// member must hold consistent texts.
#include "core/log/LogNull.h"
#include "core/stream/MemoryDataSource.h"
#include "tar/TarHeader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    LogNull log;
    // The record parser on its own, over the whole input.
    {
        TarHeader h;
        TarHeader::parsePaxRecords(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size),
                                   h, true, log);
        if (h.path.getSize() > static_cast<int32_t>(size)) std::abort();
    }
    MemoryDataSource src;
    src.setData(data, static_cast<uint32_t>(size), false);
    size_t pos = 0;
    unsigned char block[512];
    while (pos + 512 <= size) {
        TarHeader h;
        bool end = false;
        if (!h.readHeader(src, block, end, log) || end) break;
        if (std::memcmp(block, data + pos, 512) != 0) std::abort();
        pos += 512;
        uint64_t padded = (h.size + 511) / 512 * 512;
        if (h.typeflag == 'x' || h.typeflag == 'L') {
            if (h.size > size - pos) break;
            std::string text(reinterpret_cast<const char*>(data + pos), h.size);
            if (h.typeflag == 'x')
                TarHeader::parsePaxRecords(text.data(), static_cast<uint32_t>(text.size()), h,
                                           false, log);
            else
                h.path.setString(text.c_str());
            pos += padded;
            if (!src.seekAbsolute(static_cast<int64_t>(pos), log)) break;
            TarHeader next;
            if (pos + 512 > size || !next.readHeader(src, nullptr, end, log) || end) break;
            pos += 512;
            if (h.typeflag == 'x')
                h.mergeAfterPax(next);
            else
                h.mergeAfterLongName(next);
            padded = (h.size + 511) / 512 * 512;
        }
        StringBuffer dump;
        TarHeader::dumpFieldsText(block, dump);
        if (h.isDirectory) padded = 0;
        if (padded > size - pos) break;
        pos += padded;
        if (!src.seekAbsolute(static_cast<int64_t>(pos), log)) break;
    }
    return 0;
}
