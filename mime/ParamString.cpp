#include "mime/ParamString.h"

#include <cstring>

namespace tessaro {

namespace {

// Index just past the comment opening at `open`; comments nest, and a
// backslash takes the next byte. An open comment runs to the end.
size_t skipComment(const char* text, size_t n, size_t open) {
    int depth = 0;
    size_t i = open;
    while (i < n) {
        const char c = text[i++];
        if (c == '\\' && i < n) {
            ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            break;
        }
    }
    return i;
}

} // namespace

ParamString::ParamString() {
    m_params.setOwnsItems(true);
    m_kept.setOwnsItems(true);
}
ParamString::~ParamString() = default;

const char* ParamString::getParam(int32_t index) const {
    auto* sb = static_cast<StringBuffer*>(m_params.elementAt(index));
    return sb ? sb->getString() : "";
}

const char* ParamString::getParamKeepingBackslashes(int32_t index) const {
    auto* sb = static_cast<StringBuffer*>(m_kept.elementAt(index));
    return sb ? sb->getString() : "";
}

void ParamString::setString(const char* text, bool escapes) {
    m_text.clear();
    m_params.removeAllObjects();
    m_kept.removeAllObjects();
    if (text == nullptr || *text == 0) return;
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(kMaxText)) return;
    StringBuffer quoted, kept;
    bool inQuotes = false;
    // Inside a parameter's value once it has begun, a '(' is part of the
    // value ("Scan (2).pdf", written unquoted by some mailers), not a comment.
    bool afterEquals = false, valueBegun = false;
    size_t i = 0;
    while (i < n) {
        if (!inQuotes) {
            // Up to the next quote (or comment) in one piece.
            size_t end = i;
            while (end < n && text[end] != '"' &&
                   !(escapes && text[end] == '(' && !(afterEquals && valueBegun))) {
                const char c = text[end];
                if (c == ';')
                    afterEquals = valueBegun = false;
                else if (c == '=') {
                    afterEquals = true;
                    valueBegun = false;
                } else if (afterEquals && c != ' ' && c != '\t')
                    valueBegun = true;
                ++end;
            }
            m_text.appendN(text + i, static_cast<int32_t>(end - i));
            if (end == n) break;
            if (text[end] == '(') {
                // A comment is a blank to other readers: a parameter inside it
                // must not count.
                i = skipComment(text, n, end);
                m_text.appendChar(' ');
                continue;
            }
            inQuotes = true;
            quoted.clear();
            kept.clear();
            m_text.append("<[[");
            i = end + 1;
            continue;
        }
        size_t end = i;
        while (end < n && text[end] != '"' && text[end] != '\r' && text[end] != '\n' &&
               !(escapes && text[end] == '\\'))
            ++end;
        quoted.appendN(text + i, static_cast<int32_t>(end - i));
        kept.appendN(text + i, static_cast<int32_t>(end - i));
        i = end;
        if (i == n) break;
        if (text[i] == '\\') {
            if (i + 1 >= n) break;
            // The backslash only says the next byte is taken as it is.
            quoted.appendChar(text[i + 1]);
            if (text[i + 1] != '"' && text[i + 1] != '\\') kept.appendChar('\\');
            kept.appendChar(text[i + 1]);
            i += 2;
            continue;
        }
        // A quote, or a line end, closes the quoted text.
        m_text.appendInt(m_params.getSize());
        m_text.append("]]>");
        m_params.appendPtr(new StringBuffer(quoted));
        m_kept.appendPtr(new StringBuffer(kept));
        inQuotes = false;
        ++i;
    }
    // A quote left open at the end of the value closes there, as it would at
    // a line end, so an unterminated file name is not lost.
    if (inQuotes) {
        m_text.appendInt(m_params.getSize());
        m_text.append("]]>");
        m_params.appendPtr(new StringBuffer(quoted));
        m_kept.appendPtr(new StringBuffer(kept));
    }
}

} // namespace tessaro
