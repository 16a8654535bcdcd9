/*
 * Lifts quoted values out of a parameter text: a="b;c";d becomes a=<[[0]]>;d, with b;c kept as
 * entry 0. Each setString rebuilds text and list together, so marker numbers hold only until the
 * next call. getParam turns such a number back into its value.
 */
#include "mail/mime/ParamString.h"

#include <cstring>

namespace tessaro {

ParamString::ParamString() { m_params.setOwnsItems(true); }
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
    // An overlong text leaves text and list empty, just as null does.
    if (n > static_cast<size_t>(kMaxText)) return;
    StringBuffer quoted;
    bool inQuotes = false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (!inQuotes) {
            if (c == '"') {
                inQuotes = true;
                quoted.clear();
                m_text.append("<[[");
            } else {
                m_text.appendChar(c);
            }
            continue;
        }
        if (escapes && c == '\\') {
            if (i + 1 >= n) break;
            char next = text[++i];
            if (next != '"') quoted.appendChar('\\');
            quoted.appendChar(next);
            continue;
        }
        if (c == '"' || c == '\r' || c == '\n') {
            // The size before the append is the new entry's index, so the marker is written first.
            m_text.appendInt(m_params.getSize());
            m_text.append("]]>");
            m_params.appendPtr(new StringBuffer(quoted));
            inQuotes = false;
            continue;
        }
        quoted.appendChar(c);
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
