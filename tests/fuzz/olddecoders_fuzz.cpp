// libFuzzer target for the implode (method 6) and unshrink (method 1)
// decoders: the first byte picks the decoder and the implode flags, the rest
// is the compressed entry. Build and run with tools/fuzz.sh olddecoders <s>.
#include "core/text/DataBuffer.h"
#include "zip/decode/Implode.h"

#include <cstdint>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (64u << 10)) return 0;
    const uint8_t mode = data[0];
    DataBuffer out;
    // A bound on the output keeps hugely expanding inputs quick.
    constexpr uint64_t kCap = 4u << 20;
    // Most inputs are damaged streams: failing is fine, passing the cap is not.
    if (mode & 1) {
        Unshrink u;
        (void)u.unshrink(data + 1, static_cast<uint32_t>(size - 1), out, kCap);
    } else {
        Implode im;
        im.setInput(data + 1, static_cast<uint32_t>(size - 1));
        (void)im.explode(mode & 2, mode & 4, out, kCap);
    }
    if (out.getSize() > kCap) __builtin_trap();
    return 0;
}
