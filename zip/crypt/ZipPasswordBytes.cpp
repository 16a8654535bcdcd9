/*
 * Converts a password from UTF-8 to the charset its encryption kind calls for, and fails rather
 * than substitute characters.
 */
#include "zip/crypt/ZipPasswordBytes.h"

#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/codepage.h"

namespace tessaro {

bool zipPasswordBytes(const XString& password, int32_t kind, int32_t codePage, StringBuffer& out,
                      LogBase* log) {
    out.blankAndClear();
    const StringBuffer& utf8 = password.getCurrentUtf8Sb();
    const int32_t target = kind == 4 ? 65001 : kind == 0 ? codePage : platform::ansiCodePage();
    // ASCII characters have the same bytes in UTF-8 and the usual code pages, so such a password
    // needs no conversion.
    if (target == 65001 || utf8.is7bit(0)) return out.appendSb(utf8);
    DataBuffer bytes;
    const bool exact =
        EncodingConvert().convert(65001, target, reinterpret_cast<const uint8_t*>(utf8.getString()),
                                  static_cast<uint32_t>(utf8.getSize()), bytes);
    if (exact)
        out.appendN(reinterpret_cast<const char*>(bytes.getData()),
                    static_cast<int32_t>(bytes.getSize()));
    // These bytes are the password itself, so they are cleared whether or not the conversion was
    // exact.
    bytes.secureClear();
    if (!exact && log) {
        log->LogError("The password has a character the code page of its encryption lacks.");
        log->LogDataLong("codePage", target);
    }
    return exact;
}

} // namespace tessaro
