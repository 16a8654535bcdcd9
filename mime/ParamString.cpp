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

// True when the parentheses opening at `open` close and hold only plain
// text (no ';', '=', quote, backslash or nested parenthesis), so they can
// belong to a value; `close` is then the index of ')'.
bool plainParentheses(const char* text, size_t n, size_t open, size_t& close) {
    for (size_t k = open + 1; k < n; ++k) {
        const char c = text[k];
        if (c == ')') {
            close = k;
            return true;
        }
        if (c == ';' || c == '=' || c == '"' || c == '\\' || c == '(' || c == '\r' || c == '\n')
            return false;
    }
    return false;
}

// Parentheses inside a begun value are part of it when glued to it
// ("abc(1)") or, in a file name, when plain ("Scan (2).pdf", sent unquoted
// by some mailers); otherwise they are a comment, which ends the value.
bool parenthesesInValue(const char* text, size_t n, size_t valueStart, size_t open, bool nameParam,
                        size_t& close) {
    if (!plainParentheses(text, n, open, close)) return false;
    const bool glued = open > valueStart && text[open - 1] != ' ' && text[open - 1] != '\t';
    return glued || nameParam;
}

// Index of the next ';' outside quotes and comments (or the end): what
// follows a value's end up to there belongs to no parameter.
size_t skipToSemicolon(const char* text, size_t n, size_t i) {
    while (i < n && text[i] != ';') {
        if (text[i] == '(') {
            i = skipComment(text, n, i);
        } else if (text[i] == '"') {
            ++i;
            while (i < n && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < n) ++i;
                ++i;
            }
            if (i < n) ++i;
        } else {
            ++i;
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
    bool afterEquals = false, valueBegun = false;
    size_t paramStart = 0, valueStart = 0;
    int32_t valueStartOut = 0;
    size_t i = 0;
    while (i < n) {
        if (!inQuotes) {
            // Up to the next quote, comment or look-alike placeholder in one
            // piece.
            size_t end = i;
            bool lookAlike = false;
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
                if (c == '<' && afterEquals && valueBegun && end + 2 < n && text[end + 1] == '[' &&
                    text[end + 2] == '[') {
                    lookAlike = true;
                    break;
                }
                ++end;
            }
            m_text.appendN(text + i, static_cast<int32_t>(end - i));
            if (end == n) break;
            const bool begun = afterEquals && valueBegun;
            if (begun) {
                const bool nameParam = isNameParam(text, paramStart, valueStart);
                size_t close = 0;
                if (lookAlike || (text[end] == '(' &&
                                  parenthesesInValue(text, n, valueStart, end, nameParam, close))) {
                    // The value as it stands, blanks and parentheses kept, as if
                    // it had been quoted; a value spelling a placeholder is
                    // taken as text too, never as another parameter's value.
                    size_t k = valueStart;
                    while (k < n && text[k] != ';' && text[k] != '"' && text[k] != '\r' &&
                           text[k] != '\n') {
                        if (text[k] == '(') {
                            if (!parenthesesInValue(text, n, valueStart, k, nameParam, close))
                                break;
                            k = close;
                        }
                        ++k;
                    }
                    size_t valueEnd = k;
                    while (valueEnd > valueStart &&
                           (text[valueEnd - 1] == ' ' || text[valueEnd - 1] == '\t'))
                        --valueEnd;
                    m_text.shorten(m_text.getSize() - valueStartOut);
                    m_text.append("<[[");
                    m_text.appendInt(m_params.getSize());
                    m_text.append("]]>");
                    auto* value = new StringBuffer();
                    value->appendN(text + valueStart, static_cast<int32_t>(valueEnd - valueStart));
                    m_kept.appendPtr(new StringBuffer(*value));
                    m_params.appendPtr(value);
                    afterEquals = valueBegun = false;
                    i = (k < n && (text[k] == '(' || text[k] == '"')) ? skipToSemicolon(text, n, k)
                                                                      : k;
                    continue;
                }
            }
            if (text[end] == '(') {
                // A comment is a blank to other readers: a parameter inside it
                // must not count. Other readers end a begun value there, so
                // what follows up to the next ';' is dropped.
                i = skipComment(text, n, end);
                if (begun) i = skipToSemicolon(text, n, i);
                m_text.appendChar(' ');
                continue;
            }
            afterEquals = false;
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
