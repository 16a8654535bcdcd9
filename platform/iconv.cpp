/*
 * Wraps the system's iconv behind an untyped handle in which null means there is no converter.
 * iconvOpen sends both names through iconvName, so "char" is settled when the converter is opened
 * and a later change of code page does not affect it. iconvConvert and iconvStep make the same
 * call; iconvStep also turns errno into a reason.
 */
#include "platform/iconv.h"

#include "platform/codepage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <strings.h>

namespace tessaro::platform {

void iconvName(const char* name, char* out, size_t outSize) {
    // Without room for even the terminator, nothing can be written.
    if (outSize == 0) return;
    if (name == nullptr) name = "";
    if (strcasecmp(name, "char") != 0) {
        std::snprintf(out, outSize, "%s", name);
        return;
    }
    int32_t cp = ansiCodePage();
    switch (cp) {
    case 65001:
        std::snprintf(out, outSize, "UTF-8");
        break;
    case 1200:
        std::snprintf(out, outSize, "UTF-16LE");
        break;
    case 1201:
        std::snprintf(out, outSize, "UTF-16BE");
        break;
    case 28591:
        std::snprintf(out, outSize, "ISO-8859-1");
        break;
    default:
        std::snprintf(out, outSize, "CP%d", static_cast<int>(cp));
        break;
    }
}

IconvHandle iconvOpen(const char* toCode, const char* fromCode) {
    char to[300];
    char from[300];
    iconvName(toCode, to, sizeof to);
    iconvName(fromCode, from, sizeof from);
    iconv_t cd = iconv_open(to, from);
    // iconv_open reports failure as -1, not null.
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return cd;
}

size_t iconvConvert(IconvHandle h, const char** in, size_t* inLeft, char** out, size_t* outLeft) {
    if (h == nullptr) return static_cast<size_t>(-1);
    return iconv(static_cast<iconv_t>(h), const_cast<char**>(in), inLeft, out, outLeft);
}

IconvStop iconvStep(IconvHandle h, const char** in, size_t* inLeft, char** out, size_t* outLeft) {
    if (h == nullptr) return IconvStop::Failed;
    // Cleared so that an older error is not taken for this call's.
    errno = 0;
    // The pointers and counts move past what was converted even when the call stops early, so
    // after Full the caller can empty the output and go on.
    if (iconv(static_cast<iconv_t>(h), const_cast<char**>(in), inLeft, out, outLeft) !=
        static_cast<size_t>(-1))
        return IconvStop::Done;
    switch (errno) {
    case EILSEQ:
        return IconvStop::Invalid;
    case EINVAL:
        return IconvStop::Incomplete;
    case E2BIG:
        return IconvStop::Full;
    default:
        return IconvStop::Failed;
    }
}

void iconvClose(IconvHandle h) {
    if (h != nullptr) iconv_close(static_cast<iconv_t>(h));
}

} // namespace tessaro::platform
