/*
 * Scans a text with a cursor: m_text holds the characters and m_pos the index of the next unread
 * one. Skips and seeks only move the cursor, while captures measure a run from it and let captureN
 * append the run to the caller's buffer and advance. Scans stop at the first NUL. A capture that
 * runs up to a delimiter leaves it unread, so the caller must step over it before capturing the
 * next field.
 */
#include "core/text/ParseEngine.h"

#include "core/text/DataBuffer.h"
#include "core/text/TextSearch.h"

#include <cstring>

namespace tessaro {

namespace {
// True when c is one of the n characters of set; the text's NUL never is.
inline bool inSetN(char c, const char* set, int n) {
    if (c == '\0') return false;
    for (int i = 0; i < n; ++i)
        if (set[i] == c) return true;
    return false;
}

// True when c belongs to the C-string set (never for the NUL).
inline bool inSet(char c, const char* set) {
    // strchr also finds the set's own terminator, so without the NUL test skipChars would run past
    // the end of the text.
    return c != '\0' && std::strchr(set, c) != nullptr;
}
} // namespace

ParseEngine::ParseEngine() = default;

ParseEngine::ParseEngine(const DataBuffer& data) {
    const uint32_t n = data.getSize();
    // Positions are int32_t, so data longer than that can index is not taken and the text stays
    // empty.
    if (n > 0 && n <= static_cast<uint32_t>(INT32_MAX))
        m_text.appendN(data.getData(), static_cast<int32_t>(n));
}

ParseEngine::~ParseEngine() = default;

void ParseEngine::setString(const char* s) {
    m_text.setString(s ? s : "");
    // An index into the old text could lie beyond the end of the new one.
    m_pos = 0;
}

void ParseEngine::appendText(const char* s) {
    if (s) m_text.append(s);
}

void ParseEngine::setPosition(int32_t pos) {
    if (pos < 0) pos = 0;
    // The end is the first NUL, which may lie before the buffer's length.
    const int32_t end = static_cast<int32_t>(std::strlen(m_text.getString()));
    m_pos = pos > end ? end : pos;
}

void ParseEngine::skipChars(const char* set) {
    if (!set || !*set) return;
    while (inSet(currentChar(), set))
        ++m_pos;
}

void ParseEngine::skipAnyOf4(char a, char b, char c, char d) {
    for (;;) {
        const char ch = currentChar();
        // The NUL test comes first, so a caller with fewer than four characters may repeat one or
        // pass NUL for the rest.
        if (ch == '\0' || (ch != a && ch != b && ch != c && ch != d)) return;
        ++m_pos;
    }
}

void ParseEngine::seekChar(char c) {
    const char* p = current();
    while (*p && *p != c)
        ++p;
    m_pos += static_cast<int32_t>(p - current());
}

// c is tested before stop, so c wins if they are equal. Reaching the end counts as true; on false
// the cursor rests on the stop character.
bool ParseEngine::seekCharUnless(char c, char stop) {
    for (;;) {
        const char ch = currentChar();
        if (ch == '\0' || ch == c) return true;
        if (ch == stop) return false;
        ++m_pos;
    }
}

bool ParseEngine::seekIgnoreCase(const char* s) {
    const char* found = stristr(current(), s);
    if (!found) return false;
    m_pos += static_cast<int32_t>(found - current());
    return true;
}

bool ParseEngine::skipPast(const char* s) {
    if (!s) return false;
    const char* found = std::strstr(current(), s);
    if (!found) return false;
    m_pos += static_cast<int32_t>(found - current()) + static_cast<int32_t>(std::strlen(s));
    return true;
}

// n must not exceed what is left of the text; it is not checked here. The captures in this class
// get it by scanning no further than the NUL.
int32_t ParseEngine::captureN(int32_t n, StringBuffer& out) {
    if (n > 0) out.appendN(current(), n);
    m_pos += n;
    return n;
}

int32_t ParseEngine::captureToChar(char c, StringBuffer& out) {
    const char* start = current();
    const char* p = start;
    while (*p && *p != c)
        ++p;
    return captureN(static_cast<int32_t>(p - start), out);
}

int32_t ParseEngine::captureUntilAnyOf(const char* set, StringBuffer& out) {
    // An empty set captures nothing; strcspn alone would run to the end of the text.
    if (!set || !*set) return 0;
    return captureN(static_cast<int32_t>(std::strcspn(current(), set)), out);
}

// set must have n readable characters, because inSetN compares by count and does not stop at a
// terminator.
int32_t ParseEngine::captureUntilAnyN(const char* set, int n, StringBuffer& out) {
    if (!set) return 0;
    const char* start = current();
    const char* p = start;
    while (*p && !inSetN(*p, set, n))
        ++p;
    return captureN(static_cast<int32_t>(p - start), out);
}

int32_t ParseEngine::captureUntilAny2(const char* set, StringBuffer& out) {
    return captureUntilAnyN(set, 2, out);
}
int32_t ParseEngine::captureUntilAny4(const char* set, StringBuffer& out) {
    return captureUntilAnyN(set, 4, out);
}
int32_t ParseEngine::captureUntilAny5(const char* set, StringBuffer& out) {
    return captureUntilAnyN(set, 5, out);
}
int32_t ParseEngine::captureUntilAny7(const char* set, StringBuffer& out) {
    return captureUntilAnyN(set, 7, out);
}

// The backslashes stay in the output. For the text a\"b"c and a set holding only the double quote,
// the first quote is passed over and a\"b is captured, 4 characters.
int32_t ParseEngine::captureUntilUnescaped(const char* set, StringBuffer& out) {
    if (!set || !*set) return 0;
    const char* text = m_text.getString();
    int32_t i = m_pos;
    for (; text[i]; ++i) {
        // "Preceded" means the byte before it in the text, whatever came
        // before that backslash.
        if (inSet(text[i], set) && !(i > 0 && text[i - 1] == '\\')) break;
    }
    return captureN(i - m_pos, out);
}

int32_t ParseEngine::captureUntilOutsideQuotes(char c, StringBuffer& out) {
    const char* start = current();
    char quote = '\0';
    for (const char* p = start; *p; ++p) {
        if (quote) {
            // Only the kind of quote that opened the run closes it, so an apostrophe within double
            // quotes is plain text. With a comma as c, a="x,y",b yields a="x,y".
            if (*p == quote) quote = '\0';
        } else if (*p == c) {
            return captureN(static_cast<int32_t>(p - start), out);
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        }
    }
    // An unclosed quote: take the first c after all.
    return captureToChar(c, out);
}

bool ParseEngine::captureThroughIgnoreCase(const char* s, StringBuffer& out) {
    const char* found = stristr(current(), s);
    if (!found) return false;
    captureN(static_cast<int32_t>(found - current()) + static_cast<int32_t>(std::strlen(s)), out);
    return true;
}

// depth counts the openers the caller has already passed. After one "(", the text a(b)c)d with
// depth 1 goes to 2, 1 and 0 and yields a(b)c) with the final closer included. If the text ends
// first, everything left is captured and the result is false.
bool ParseEngine::captureBalanced(char open, char close, int32_t depth, StringBuffer& out) {
    if (depth <= 0) return true; // nothing left open
    const char* start = current();
    const char* p = start;
    bool closed = false;
    while (*p) {
        const char ch = *p++;
        if (ch == close) {
            if (--depth == 0) {
                closed = true;
                break;
            }
        } else if (ch == open) {
            ++depth;
        }
    }
    captureN(static_cast<int32_t>(p - start), out);
    return closed;
}

void ParseEngine::removeCharAhead(char c) {
    if (c == '\0') return;
    // Starts at the cursor so that the text already read, and with it m_pos, stays in place.
    m_text.removeCharFrom(c, m_pos);
}

} // namespace tessaro
