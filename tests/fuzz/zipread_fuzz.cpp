// libFuzzer target for the zip reader. Build and run with
// tools/fuzz.sh zipread <seconds>.
//
// The input is opened as an archive held in memory: the search for the first
// signature, local headers with their names and extra fields, data
// descriptors, the central directory, Zip64 records and the end record. The
// entries found are then listed. The backward search for the end record
// that the appending operations use runs over the input's last bytes too.
// Nothing may read outside the input.
#include "core/text/StringBuffer.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/format/ZipEndOfDir.h"
#include "zip/handles/ZipDn.h"

#include <cstddef>
#include <cstdint>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        const size_t span = 65536 + ZipEndOfDir::kSize;
        const uint8_t* tail = size > span ? data + size - span : data;
        const size_t n = size > span ? span : size;
        uint64_t at = 0;
        if (ZipEndOfDir::locate(tail, n, at)) {
            ZipEndOfDir end;
            end.parse(tail + at);
            if (at + ZipEndOfDir::kSize + end.m_commentLength > n) __builtin_trap();
        }
    }
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    // The first byte picks the code page for names without the UTF-8 flag.
    if (size > 0) z.m_oemCodePage = (data[0] & 1) ? 850 : 437;
    if (!z.openFromBytes(data, size, z.log())) return 0;
    StringBuffer name;
    uint64_t total = 0;
    for (int32_t i = 0; i < z.get_NumEntries(); ++i) {
        ClsZipEntry2* e = z.entryAt(i);
        e->getFileName(name);
        total += e->getUncompressedSize() + e->getCompressedSize() + e->isDirectory();
    }
    return total == 1 ? 0 : 0;
}
