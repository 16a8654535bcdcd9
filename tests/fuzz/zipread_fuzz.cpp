// libFuzzer target for the zip reader. Build and run with
// tools/fuzz.sh zipread <seconds>.
//
// The input is opened as an archive held in memory: the search for the first
// signature, local headers with their names and extra fields, data
// descriptors, the central directory, Zip64 records and the end record. The
// entries found are then listed and each one is decoded into memory (every
// method and encryption, with a password set), where the output may never
// pass the size the entry declares. The backward search for the end record
// that the appending operations use runs over the input's last bytes too.
// Nothing may read outside the input.
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/format/ZipEndOfDir.h"
#include "zip/handles/ZipDn.h"
#include "zip/read/ZipWalkEntry.h"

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
    XString pw;
    pw.setFromUtf8("pw");
    z.put_DecryptPassword(pw);
    if (!z.openFromBytes(data, size, z.log())) return 0;
    StringBuffer name;
    uint64_t total = 0;
    for (int32_t i = 0; i < z.get_NumEntries(); ++i) {
        ClsZipEntry2* e = z.entryAt(i);
        e->getFileName(name);
        total += e->getUncompressedSize() + e->getCompressedSize() + e->isDirectory();
    }
    // Decode what the entries declare, up to a size a fuzzer's memory allows.
    for (int32_t i = 0; i < z.get_NumEntries(); ++i) {
        ClsZipEntry2* e = z.entryAt(i);
        const ZipWalkEntry* w = e->walkEntry();
        const uint64_t declared = w ? w->m_central.m_uncompressedSize : e->getUncompressedSize();
        if (declared > (16u << 20)) continue;
        DataBuffer out;
        if (e->inflateToMemory(out, nullptr, z.log()) || out.getSize() > 0) total += out.getSize();
        if (out.getSize() > declared) __builtin_trap();
    }
    return total == 1 ? 0 : 0;
}
