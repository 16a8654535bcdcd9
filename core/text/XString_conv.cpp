// The XString operations that rest on the codecs and the digests.

#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

namespace tessaro {

void XString::unscrambleText() {
    const StringBuffer& utf8 = getCurrentUtf8Sb();
    if (utf8.getSize() == 0) return;
    StringBuffer plain(utf8);
    plain.unscramble();
    uint32_t n = 0;
    unsigned char* decoded =
        base64DecodeAlloc(plain.getString(), static_cast<uint32_t>(plain.getSize()), n);
    if (n > INT32_MAX) n = 0;
    setFromUtf8N(reinterpret_cast<const char*>(decoded), static_cast<int32_t>(n));
    freeContentBlock(decoded);
}

} // namespace tessaro
