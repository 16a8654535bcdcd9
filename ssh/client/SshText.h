#pragma once

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class XString;

// What the SSH client does with the bytes a channel received and with the
// text a script sends: charset conversions and the pattern wait.
namespace sshtext {

// Appends received bytes to out as text in the named charset ("utf-8" when
// empty, "ansi", or any charset name). A NUL character reads as a blank, so
// the bytes after it are not lost from the text; bytes that do not decode
// read as U+FFFD. False for an unknown name.
[[nodiscard]] bool appendReceived(const unsigned char* data, uint32_t n, const char* charset,
                                  XString& out);

// The bytes of text to send in the named charset: the UTF-8 bytes for an
// empty or unknown name; ISO-8859-1 is sent as Windows-1252. False when the
// conversion lost a character.
[[nodiscard]] bool bytesToSend(const XString& text, const char* charset, DataBuffer& out);

// The same bytes without a copy where the text already holds them in that
// form: data and size point into the text (which must not change while
// they are used) or into `converted`.
struct SendBytes {
    const unsigned char* data = nullptr;
    uint32_t size = 0;
    DataBuffer converted;
};
[[nodiscard]] bool viewBytesToSend(const XString& text, const char* charset, SendBytes& out);

// A wait for a pattern in received data: the pattern's bytes in the charset
// with "*" added at both ends unless there, matched against the buffered
// bytes as they grow.
class MatchWait {
public:
    // charset as given by the script: trimmed and lower-cased, empty is
    // "ansi", "unicode" is "utf-8".
    MatchWait(const XString& pattern, const XString& charset, bool caseSensitive);

    const StringBuffer& pattern() const { return m_pattern; }
    const StringBuffer& charset() const { return m_charset; }
    // Whether the pattern matches the buffered bytes, of which the first
    // `before` were there already when the last read started. A pattern
    // without an inner "*" is tested on the tail that a newly completed
    // match can touch; one with an inner "*" on all the bytes, since its
    // parts may have arrived far apart.
    bool test(const DataBuffer& buffered, uint32_t before) const;

private:
    StringBuffer m_pattern;
    StringBuffer m_charset;
    bool m_caseSensitive;
    bool m_innerStar = false;
    // Pattern length without its "*"s, at least 1.
    uint32_t m_literalLength = 1;
};

} // namespace sshtext
} // namespace tessaro
