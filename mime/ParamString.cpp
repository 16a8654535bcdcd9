#include "mime/ParamString.h"

#include <cstring>
#include <string>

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

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isNameParam(const char* text, size_t from, size_t to) {
    while (from < to && (text[from] == ' ' || text[from] == '\t'))
        ++from;
    size_t e = from;
    while (e < to && text[e] != '*' && text[e] != '=' && text[e] != ' ' && text[e] != '\t')
        ++e;
    std::string base(text + from, e - from);
    for (char& c : base)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return base == "name" || base == "filename";
}

// A file name sent unquoted as "stem (2).ext", the way copies are numbered:
// the parentheses belong to the name. Anything else in parentheses is a
// comment. On success valueEnd is just past the extension.
bool copyNumberedName(const char* text, size_t n, size_t paramStart, size_t valueStart, size_t open,
                      size_t& valueEnd) {
    if (!isNameParam(text, paramStart, valueStart)) return false;
    for (size_t k = valueStart; k < open; ++k)
        if (text[k] == '.') return false;
    size_t k = open + 1;
    while (k < n && text[k] != ')') {
        const auto c = static_cast<unsigned char>(text[k]);
        if (!(isAsciiAlnum(c) || c == ' ' || c == '-' || c == '_' || c >= 0x80)) return false;
        ++k;
    }
    if (k >= n || k == open + 1) return false;
    ++k;
    if (k >= n || text[k] != '.') return false;
    const size_t extStart = ++k;
    while (k < n && isAsciiAlnum(static_cast<unsigned char>(text[k])))
        ++k;
    if (k == extStart) return false;
    valueEnd = k;
    while (k < n && (text[k] == ' ' || text[k] == '\t'))
        ++k;
    return k == n || text[k] == ';' || text[k] == '\r' || text[k] == '\n';
}

} // namespace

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
    bool afterEquals = false, valueBegun = false;
    size_t paramStart = 0, valueStart = 0;
    int32_t valueStartOut = 0;
    size_t i = 0;
    while (i < n) {
        if (!inQuotes) {
            // Up to the next quote (or comment) in one piece.
            size_t end = i;
            while (end < n && text[end] != '"' && !(escapes && text[end] == '(')) {
                const char c = text[end];
                if (c == ';') {
                    afterEquals = valueBegun = false;
                    paramStart = end + 1;
                } else if (c == '=' && !afterEquals) {
                    afterEquals = true;
                    valueBegun = false;
                } else if (afterEquals && !valueBegun && c != ' ' && c != '\t') {
                    valueBegun = true;
                    valueStart = end;
                    valueStartOut = m_text.getSize() + static_cast<int32_t>(end - i);
                }
                ++end;
            }
            m_text.appendN(text + i, static_cast<int32_t>(end - i));
            if (end == n) break;
            if (text[end] == '(') {
                const bool begun = afterEquals && valueBegun;
                size_t valueEnd = 0;
                if (begun && copyNumberedName(text, n, paramStart, valueStart, end, valueEnd)) {
                    // "Scan (2).pdf" sent unquoted: the whole value, blanks
                    // and all, as if it had been quoted.
                    m_text.shorten(m_text.getSize() - valueStartOut);
                    m_text.append("<[[");
                    m_text.appendInt(m_params.getSize());
                    m_text.append("]]>");
                    m_params.appendPtr(new StringBuffer());
                    static_cast<StringBuffer*>(m_params.lastElement())
                        ->appendN(text + valueStart, static_cast<int32_t>(valueEnd - valueStart));
                    afterEquals = valueBegun = false;
                    i = valueEnd;
                    continue;
                }
                // A comment is a blank to other readers: a parameter inside it
                // must not count. Other readers end a begun value there, so
                // what follows up to the next ';' is dropped.
                i = skipComment(text, n, end);
                if (begun) {
                    while (i < n && text[i] != ';' && text[i] != '"')
                        ++i;
                }
                m_text.appendChar(' ');
                continue;
            }
            afterEquals = false;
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
            // The backslash only says the next byte is taken as it is.
            quoted.appendChar(text[i + 1]);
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
