/*
 * Scans the text once and copies unescaped runs whole, putting the replacement between them.
 */
#include "core/xml/XmlEscape.h"

#include "core/text/StringBuffer.h"

namespace tessaro {

void appendXmlText(const char* text, int32_t n, bool attribute, StringBuffer& out) {
    int32_t start = 0;
    for (int32_t i = 0; i < n; ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '"':
            rep = attribute ? "&quot;" : nullptr;
            break;
        case '\'':
            rep = attribute ? "&apos;" : nullptr;
            break;
        default:
            break;
        }
        if (rep == nullptr) continue;
        // Flushes the run before the special character: "a<b" gives "a", then "&lt;", and start
        // moves to 2, so the final append adds "b".
        out.appendN(text + start, i - start);
        out.append(rep);
        start = i + 1;
    }
    out.appendN(text + start, n - start);
}

} // namespace tessaro
