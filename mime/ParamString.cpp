#include "mime/ParamString.h"

#include <cstring>

namespace tessaro {

ParamString::ParamString() {
    m_params.setOwnsItems(true);
}
ParamString::~ParamString() = default;

const char* ParamString::getParam(int32_t index) const {
    auto* sb = static_cast<StringBuffer*>(m_params.elementAt(index));
    return sb ? sb->getString() : "";
}

void ParamString::setString(const char* text, bool escapes) {
    m_text.clear();
    m_params.removeAllObjects();
    if (text == nullptr || *text == 0) return;
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(kMaxText)) return;
    StringBuffer quoted;
    bool inQuotes = false;
    size_t i = 0;
    while (i < n) {
        if (!inQuotes) {
            // Up to the next quote in one piece.
            const void* q = std::memchr(text + i, '"', n - i);
            const size_t end = q ? static_cast<size_t>(static_cast<const char*>(q) - text) : n;
            m_text.appendN(text + i, static_cast<int32_t>(end - i));
            if (end == n) break;
            inQuotes = true;
            quoted.clear();
            m_text.append("<[[");
            i = end + 1;
            continue;
        }
        size_t end = i;
        while (end < n && text[end] != '"' && text[end] != '\r' && text[end] != '\n' &&
               !(escapes && text[end] == '\\'))
            ++end;
        quoted.appendN(text + i, static_cast<int32_t>(end - i));
        i = end;
        if (i == n) break;
        if (text[i] == '\\') {
            if (i + 1 >= n) break;
            const char next = text[i + 1];
            if (next != '"') quoted.appendChar('\\');
            quoted.appendChar(next);
            i += 2;
            continue;
        }
        // A quote, or a line end, closes the quoted text.
        m_text.appendInt(m_params.getSize());
        m_text.append("]]>");
        m_params.appendPtr(new StringBuffer(quoted));
        inQuotes = false;
        ++i;
    }
    // A quote left open at the end of the value closes there, as it would at
    // a line end, so an unterminated file name is not lost.
    if (inQuotes) {
        m_text.appendInt(m_params.getSize());
        m_text.append("]]>");
        m_params.appendPtr(new StringBuffer(quoted));
    }
}

} // namespace tessaro
