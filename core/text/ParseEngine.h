#pragma once

#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;

// Scanner over its own copy of a text (skip, seek, capture), shared by the
// MIME, header, address and XML readers.
//
// The current character is the byte under the cursor; the first NUL is the
// end and the cursor never goes beyond it. A capture copies the bytes before
// a stop character into the output and stops on that character (or at the
// end if it never comes).
// Not synchronised.
class ParseEngine {
public:
    ParseEngine();
    // A copy of the buffer's bytes (up to its first NUL).
    explicit ParseEngine(const DataBuffer& data);
    virtual ~ParseEngine();

    ParseEngine(const ParseEngine&) = delete;
    ParseEngine& operator=(const ParseEngine&) = delete;

    // Replaces the text (null gives an empty text); cursor 0.
    void setString(const char* s);
    // Appends to the text (null ignored); the cursor stays.
    void appendText(const char* s);

    const StringBuffer& getText() const { return m_text; }
    int32_t getPosition() const { return m_pos; }
    // Moves the cursor, clamped to the start and the end of the text.
    void setPosition(int32_t pos);
    // The text from the cursor on.
    const char* current() const { return m_text.getString() + m_pos; }
    char currentChar() const { return *current(); }

    bool atEnd() const { return currentChar() == '\0'; }

    // Advances past every character that belongs to the set.
    void skipChars(const char* set);
    // Advances past characters equal to any of the four (all non-zero).
    void skipAnyOf4(char a, char b, char c, char d);
    // Advances to the next occurrence of c (the current one included), or to
    // the end.
    void seekChar(char c);
    // Looks for c: true when c (or the end) is reached, false when stop is
    // met first, in which case the cursor rests on stop.
    [[nodiscard]] bool seekCharUnless(char c, char stop);
    // Moves to the next occurrence of s, ASCII case ignored; false, cursor
    // unchanged, when there is none.
    [[nodiscard]] bool seekIgnoreCase(const char* s);
    // Moves behind the next exact occurrence of s; false, cursor unchanged,
    // when there is none.
    [[nodiscard]] bool skipPast(const char* s);

    // Captures up to the character; returns the number of bytes captured.
    int32_t captureToChar(char c, StringBuffer& out);
    // Captures up to any character of the set; 0 and no output when the set
    // is null or empty.
    int32_t captureUntilAnyOf(const char* set, StringBuffer& out);
    // Fixed-size forms: set has exactly 2, 4, 5 or 7 characters, and any of
    // them stops the capture.
    int32_t captureUntilAny2(const char* set, StringBuffer& out);
    int32_t captureUntilAny4(const char* set, StringBuffer& out);
    int32_t captureUntilAny5(const char* set, StringBuffer& out);
    int32_t captureUntilAny7(const char* set, StringBuffer& out);
    // Captures up to the first set character whose preceding byte is not a
    // backslash; escaping backslashes are kept in the capture. A null or
    // empty set captures nothing.
    int32_t captureUntilUnescaped(const char* set, StringBuffer& out);
    // Captures up to the first c outside single- or double-quoted runs (a run
    // is closed only by its own quote character). When the text ends first,
    // captures up to the first c regardless of quotes instead.
    int32_t captureUntilOutsideQuotes(char c, StringBuffer& out);
    // When s occurs ahead (ASCII case ignored), captures through the end of
    // it and moves behind it; false, nothing captured, otherwise.
    [[nodiscard]] bool captureThroughIgnoreCase(const char* s, StringBuffer& out);
    // Copies characters while tracking nesting from the given depth (normally
    // 1, after the opening character was consumed): close lowers it, open
    // raises it (close is tested first). Stops behind the close that brings
    // the depth to 0 (true) or at the end (false).
    [[nodiscard]] bool captureBalanced(char open, char close, int32_t depth, StringBuffer& out);

    // Removes every occurrence of c from the cursor to the end of the text.
    void removeCharAhead(char c);

private:
    // Appends n bytes at the cursor to out and advances; returns n.
    int32_t captureN(int32_t n, StringBuffer& out);
    int32_t captureUntilAnyN(const char* set, int n, StringBuffer& out);

    StringBuffer m_text;
    int32_t m_pos = 0;
};

} // namespace tessaro
