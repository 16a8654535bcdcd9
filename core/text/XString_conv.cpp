// The XString operations that rest on the codecs and the digests.

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

namespace tessaro {

void XString::unscrambleText() {
    const StringBuffer& utf8 = getCurrentUtf8Sb();
    if (utf8.getSize() == 0) return;
    // The work is done on a copy, because getCurrentUtf8Sb returns the member form itself and
    // unscramble changes the buffer it is called on.
    StringBuffer plain(utf8);
    plain.unscramble();
    uint32_t n = 0;
    unsigned char* decoded =
        base64DecodeAlloc(plain.getString(), static_cast<uint32_t>(plain.getSize()), n);
    // setFromUtf8N takes a signed count, so a decoded length beyond that range is turned into 0,
    // which leaves the string empty.
    if (n > INT32_MAX) n = 0;
    setFromUtf8N(reinterpret_cast<const char*>(decoded), static_cast<int32_t>(n));
    freeContentBlock(decoded);
}

bool XString::getConvertedByName(const char* charsetName, DataBuffer& out) const {
    _tsCharset cs;
    cs.setByName(charsetName);
    // Code page 0 marks a name that was not recognised; out is then left as it was.
    if (cs.getCodePage() == 0) return false;
    return getConverted(cs, out);
}

bool XString::appendFromCharset(const char* bytes, int32_t n, const char* charsetName) {
    if (bytes == nullptr || n <= 0) return true;
    StringBuffer name(charsetName ? charsetName : "");
    name.trimWhitespace();
    if (name.equalsIgnoreCase("ansi")) return appendAnsiN(bytes, n);
    const int32_t cp = name.getSize() == 0 || name.equalsIgnoreCase("utf8")
                           ? 65001
                           : charsetNameToCodePage(name.getString());
    if (cp == 0) return false;
    // Checked in UTF-8 too: what does not decode becomes U+FFFD rather than
    // bytes that are no text, or nothing.
    DataBuffer utf8;
    const bool clean = EncodingConvert().convertReplacing(
        cp, 65001, reinterpret_cast<const uint8_t*>(bytes), static_cast<uint32_t>(n), utf8);
    // The append stands first in the condition, so text with replacement characters is still added
    // when clean is false. A false result therefore does not mean that the string is unchanged.
    return appendUtf8N(reinterpret_cast<const char*>(utf8.getData()),
                       static_cast<int32_t>(utf8.getSize())) &&
           clean;
}

} // namespace tessaro
