#include "core/text/StringParse.h"

#include "core/containers/ExtPtrArray.h"

#include <cstring>

namespace tessaro {

namespace {
bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void appendPiece(ExtPtrArray& out, const char* start, size_t len) {
    char* piece = new char[len + 1];
    std::memcpy(piece, start, len);
    piece[len] = '\0';
    out.appendBlock(piece);
}
} // namespace

void StringParse::splitToWidth(const char* text, int32_t width, ExtPtrArray* out) {
    if (!text || !out || width <= 0) return;
    const size_t w = static_cast<size_t>(width);
    const char* s = text;
    for (;;) {
        // Length of the rest, looking no further than the window.
        const void* nul = std::memchr(s, '\0', w);
        const size_t rest = nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : w;
        // An empty rest always ends the list; with a width of 1 the window
        // rule alone would keep cutting empty pieces at the NUL forever.
        if (rest + 1 < w || rest == 0) {
            appendPiece(*out, s, rest);
            return;
        }
        size_t cut = 0;
        for (size_t j = w - 1; j >= 1; --j) {
            if (j < rest && isWhite(s[j])) {
                cut = j + 1;
                break;
            }
        }
        if (cut == 0) cut = rest < w ? rest : w;
        appendPiece(*out, s, cut);
        s += cut;
    }
}

} // namespace tessaro
