#pragma once

#include <cstdint>

namespace tessaro {

class _tsCharset;

// Counts the UTF-16 units of a text by script, to suggest the charset a new
// e-mail should carry: one legacy page when the text fits a single script,
// utf-8 when scripts mix.
class UnicodeInfo {
public:
    UnicodeInfo() = default;
    virtual ~UnicodeInfo() = default;

    // Replaces the counts with those of units[0..count).
    void countScripts(const char16_t* units, int32_t count);
    // Counts a UTF-8 text (converted to UTF-16 first).
    void countUtf8(const char* text);
    // Code page 0 and no name when the text is empty or plain ASCII.
    void SuggestCharset(_tsCharset& out) const;
    int32_t suggestCodePage() const;

    int32_t total = 0;
    int32_t ascii = 0;
    int32_t latin1 = 0;
    int32_t centralEuropean = 0;
    int32_t greek = 0;
    int32_t cyrillic = 0;
    int32_t hebrew = 0;
    int32_t arabic = 0;
    int32_t thai = 0;
    int32_t korean = 0;
    int32_t chinese = 0;
    int32_t japanese = 0;
    int32_t unknown = 0;
};

} // namespace tessaro
