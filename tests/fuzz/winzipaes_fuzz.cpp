// libFuzzer target for WinZip AES (AE-2) decryption of stored entry data: the
// first byte picks the strength, the rest is the entry data, decrypted in
// memory and from a source; the two must agree on the outcome. The password
// is fixed, so inputs made with it (the seeds) reach the data and the code.
// Build and run with tools/fuzz.sh winzipaes <seconds>.
#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "zip/crypt/WinZipAes.h"

#include <cstdint>
#include <cstdlib>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (64u << 10)) return 0;
    const int32_t strength = 1 + data[0] % 3;
    const uint8_t* entry = data + 1;
    const uint32_t n = static_cast<uint32_t>(size - 1);
    LogNull log;
    bool badPw = false, badCode = false;
    DataBuffer plain;
    const bool okMem =
        WinZipAes::decryptBytes(entry, n, "fuzz", strength, plain, log, badPw, badCode);
    DataBuffer streamed;
    OutputDataBuffer out(&streamed);
    MemoryDataSource src;
    src.setData(entry, n, false);
    bool badPw2 = false, badCode2 = false;
    const bool okSrc =
        WinZipAes::decryptSourceToOutput(src, "fuzz", strength, out, log, badPw2, badCode2);
    if (n > 0 && okMem != okSrc) std::abort();
    if (okMem && n > 0 && !(plain.getSize() == streamed.getSize())) std::abort();
    // Only its reads of the header matter here, not the verdict.
    (void)WinZipAes::checkPassword(entry, n, "fuzz", strength, log, badPw);
    return 0;
}
