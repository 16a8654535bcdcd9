// libFuzzer target for response cache files as read back from disk: the
// header (length, magic, expiry, e-tag) and the stored data behind it with
// its own head offset. Build and run with
//   tools/fuzz.sh cachefile 60
// Checked: no crash or leak; an accepted file's e-tag and data lie inside
// the input.
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/HttpResponseHeader.h"
#include "http/cache/ClsCache2.h"

#include <cstdint>
#include <cstdlib>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200000) return 0;
    LogNull log;
    StringBuffer etag;
    double expiry = 0;
    uint32_t offset = 0;
    if (!ClsCache2::parseCacheFile(data, static_cast<uint32_t>(size), etag, expiry, offset, log))
        return 0;
    if (offset > size || static_cast<uint32_t>(etag.getSize()) + 20 > offset) std::abort();
    // The stored data: a 4-byte head offset, the head, the body.
    const uint8_t* p = data + offset;
    const uint32_t n = static_cast<uint32_t>(size - offset);
    if (n < 4) return 0;
    const uint32_t b =
        uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (b < 4 || b > n) return 0;
    HttpResponseHeader h;
    h.parseN(reinterpret_cast<const char*>(p + 4), b - 4, log);
    return 0;
}
