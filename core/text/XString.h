#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class _tsCharset;

// The text type of the library's public surface: arguments and results of the
// implementation classes, file paths, settings.
//
// The same text is kept in up to three forms: UTF-16LE (a DataBuffer of code
// units followed by a two-byte zero terminator), ANSI in the system code page
// of the moment, and UTF-8. Each form is either current (holds the whole text)
// or stale (its content is garbage and gets rebuilt before use). Operations
// work on one form: they bring it up to date, change it, and flag every other
// form as stale. Converting is lazy, done only when someone reads a stale
// form, and the result is cached until the next change.
//
// Stale forms are rebuilt in a fixed order of preference:
//   UTF-16 from UTF-8, else from ANSI;
//   ANSI   from UTF-8, else from UTF-16;
//   UTF-8  from ANSI,  else from UTF-16 (and from UTF-16 first when the
//          ANSI form is known to be lossy).
//
// The ANSI state remembers whether the system code page can represent the
// text: 0 not known, 1 exact, 2 lossy. A lossy ANSI form may be
// handed out (getAnsi), but the text itself never passes through it: an
// operation that would rebuild the other forms from a lossy ANSI form works on
// UTF-8 instead, and operations that may bring in characters outside the code
// page forget a cached "exact".
//
// No byte-order mark is ever stored: UTF-8 inputs lose a leading EF BB BF.
// Getters succeed even when characters are lost in conversion.
//
// Not synchronised: one thread uses a string at a time. The getters are const
// (they only fill caches) but still must not race with each other.
class XString : public TessaroObject {
public:
    static constexpr int32_t kAnsiUnknown = 0;
    static constexpr int32_t kAnsiExact = 1;
    static constexpr int32_t kAnsiLossy = 2;

    // The empty string: all three forms current, ANSI state 0.
    XString();
    ~XString() override;

    XString(const XString&) = delete;
    XString& operator=(const XString&) = delete;

    // ---- Setting ---------------------------------------------------------
    // Back to the state of a new string; both 8-bit forms shrunk to fit.
    void clear();
    // Like clear, but first overwrites what the forms hold (UTF-16 with
    // zeros, ANSI and UTF-8 with blanks): for passwords and other secrets.
    void secureClear();
    // Each setter makes its form the only current one; null or empty input
    // gives the empty string (through clear). setFromAnsi records the text as
    // ANSI-exact; the others leave the ANSI state unknown.
    bool setFromAnsi(const char* s);
    bool setFromUtf8(const char* s);
    // n bytes (NULs kept); a leading mark is skipped when n >= 3.
    bool setFromUtf8N(const char* s, int32_t n);
    bool setFromUtf8OrAnsi(const char* s, bool utf8);
    // setFromUtf8N of the whole text of sb, taking its block where it can
    // (a large text is not copied); sb ends empty.
    bool takeUtf8(StringBuffer& sb);
    // NUL-terminated UTF-16.
    bool setFromUtf16(const char16_t* s);
    // count units; a null text, count <= 0 or a first unit of 0 gives empty.
    bool setFromUtf16Count(const char16_t* s, int32_t count);
    // All three forms, the current flags and the ANSI state.
    void copyFromX(const XString& other);

    // ---- Getting -----------------------------------------------------------
    // NUL-terminated UTF-16 in host (little-endian) order; valid until the
    // next change of the string.
    const char16_t* getUtf16() const;
    const char16_t* getWide() const { return getUtf16(); }
    // The ANSI form, lossy when the text has characters the code page lacks.
    const char* getAnsi() const;
    const char* getUtf8() const;
    // Whether the ANSI code page can hold the text without losing characters.
    // A result found by converting is cached; if characters would be lost,
    // the ANSI form is cleared and marked not current.
    bool isAnsiExact() const;
    int32_t getAnsiState() const { return m_ansiState; }

    // Byte lengths of the forms (each made current first); UTF-16 without
    // the terminator.
    int32_t getSizeAnsi() const;
    int32_t getSizeUtf8() const;
    uint32_t getSizeUtf16() const;
    // Bytes of the ANSI form if that form is current, otherwise the count of
    // UTF-16 code units.
    int32_t getNumChars() const;

    // The member forms as they are, without any conversion: callers make the
    // form current first.
    const StringBuffer& getUtf8Sb() const { return m_utf8; }
    const DataBuffer& getUtf16Buffer() const { return m_utf16; }
    // The UTF-8 form, made current first.
    const StringBuffer& getCurrentUtf8Sb() const;

    // Which forms are current (diagnostics and tests).
    bool isUtf16Current() const { return m_utf16Current; }
    bool isAnsiCurrent() const { return m_ansiCurrent; }
    bool isUtf8Current() const { return m_utf8Current; }

    // ---- Appending ---------------------------------------------------------
    // Each append makes its form current, appends, and marks the other two
    // forms stale. Null text or a count of 0 appends nothing.
    bool appendAnsi(const char* s);
    bool appendAnsiN(const char* s, int32_t n);
    // A leading mark of the argument is skipped (for appendUtf8N when n >= 3).
    bool appendUtf8(const char* s);
    bool appendUtf8N(const char* s, int32_t n);
    bool appendUtf16(const char16_t* s);
    bool appendUtf16N(const char16_t* s, int32_t n);
    // Appends the other string in the form it holds: UTF-8 when current, else
    // UTF-16 when current, else ANSI.
    bool appendX(const XString& other);
    // The decimal digits of a signed number appended to the UTF-8 form.
    bool appendInt(int32_t v);
    bool appendInt64(int64_t v);
    // Inserts UTF-8 text (minus any leading BOM) at the start of the UTF-8
    // form; the other forms go stale.
    bool prependUtf8(const char* s);
    // Puts "0" in front of the UTF-8 form (leaving only that form current)
    // if getNumChars is odd. Always returns false; the result means nothing.
    bool prependZeroIfOddLength();

    // ---- Changing ----------------------------------------------------------
    // Space, tab, CR and LF at both ends, on the UTF-8 form.
    void trim();
    // Every code unit through the simple UTF-16 case mapping.
    void toLowerCase();
    void toUpperCase();
    // a and b are ANSI characters; every UTF-16 unit equal to a's becomes b's
    // (nothing when either has no unit).
    void replaceChar(char a, char b);
    // Cuts the text at the first UTF-16 unit equal to the ANSI character c.
    void chopAtChar(char c);
    // Removes every occurrence of the ANSI character c.
    void removeChar(char c);
    // Replaces in the UTF-8 form; the count / whether one was replaced.
    int32_t replaceAllUtf8(const char* find, const char* replacement);
    bool replaceFirstUtf8(const char* find, const char* replacement);
    // Replaces in the ANSI form (on the UTF-8 form when the ANSI form would
    // lose characters); the count.
    int32_t replaceAllAnsi(const char* find, const char* replacement);
    // Every CR LF of the UTF-8 form becomes LF; the count.
    int32_t toLfUtf8();
    // True for null and empty text; else whether the UTF-8 form ends with it
    // (bytes compared as given).
    bool endsWithText(const char* s) const;
    // Keeps the current form (UTF-8 first, then ANSI, then UTF-16) and frees
    // the others.
    void keepOneForm();
    // Removes the last n UTF-16 code units; n at least the count empties the
    // string; n <= 0 changes nothing.
    void removeLastChars(int32_t n);

    // ---- Comparing and searching -------------------------------------------
    // Exact comparison, in the form the other string holds: UTF-8 when the
    // other's UTF-8 form is current, ANSI when its UTF-16 form is stale, else
    // UTF-16.
    bool equalsX(const XString& other) const;
    // Exact, with the UTF-8 form; null equals the empty string.
    bool equalsUtf8(const char* s) const;
    // ASCII letters folded, on the UTF-16 forms; null equals the empty string.
    bool equalsIgnoreCaseUtf8(const char* s) const;
    // On the ANSI form; null equals the empty string. A text that the code
    // page cannot hold equals no ANSI text.
    bool equalsAnsi(const char* s) const;
    bool equalsIgnoreCaseAnsi(const char* s) const;
    // On the UTF-8 form; a null argument gives false.
    bool beginsWithUtf8(const char* s) const;
    bool endsWithUtf8(const char* s) const;
    bool containsSubstringUtf8(const char* s) const;
    // ASCII letters folded (stristr); false for null or empty s.
    bool containsIgnoreCaseAnsi(const char* s) const;
    // On the ANSI form, ASCII letters folded. A lossy ANSI form made for the
    // test is dropped again so that later reads convert afresh.
    bool beginsWithIgnoreCaseAnsi(const char* s) const;
    // The same with bytes compared exactly.
    bool beginsWithAnsi(const char* s) const;
    // Index of the first occurrence in UTF-16 code units; -1 for null s or
    // when absent.
    int32_t indexOfUtf8(const char* s) const;

    // ---- Conversion --------------------------------------------------------
    // Appends the text in the charset's code page to out (UTF-8 for an empty
    // charset); the engine's success flag (false when a character was
    // dropped).
    bool getConverted(const _tsCharset& charset, DataBuffer& out) const;
    // getConverted to the charset of that name; false for an unknown name.
    bool getConvertedByName(const char* charsetName, DataBuffer& out) const;
    // Appends n bytes given in a named charset: "utf-8" (also for a null or
    // empty name) as UTF-8, "ansi" as ANSI text, any other name converted
    // to UTF-8 first. What does not decode in the charset (UTF-8 included)
    // becomes U+FFFD, and the result is then false; false too when the name
    // is unknown.
    bool appendFromCharset(const char* bytes, int32_t n, const char* charsetName);

    // Restores a scrambled stored literal in place: the UTF-8 bytes are
    // unscrambled (StringBuffer::unscramble) and base64-decoded, and the
    // result becomes the string (XString_conv.cpp).
    void unscrambleText();

private:
    // Each makes its form current from another current form (see the order
    // above); with no form current at all the string becomes empty.
    void makeUtf16Current() const;
    void makeAnsiCurrent() const;
    void makeUtf8Current() const;
    // True when some form is current; otherwise turns the string empty.
    bool ensureSomeForm() const;
    // The only-current form after an operation on it.
    void onlyUtf16() const;
    void onlyAnsi() const;
    void onlyUtf8() const;
    // The UTF-8 form was just set: the others are dropped, the ANSI state unknown.
    void utf8Set();
    // An exact ANSI answer may no longer hold after a change that can bring
    // in characters outside the code page.
    void forgetExact() const;
    uint32_t utf16Units() const { return m_utf16.getSize() >= 2 ? (m_utf16.getSize() - 2) / 2 : 0; }
    void resetUtf16ToEmpty() const;
    // The state of a new string.
    void resetEmpty() const;
    // Appends UTF-8 bytes (already without a mark) and marks the rest stale.
    bool appendUtf8Bytes(const char* s, int32_t n);
    bool appendUtf16Units(const char16_t* s, uint32_t n);
    // The beginning of the ANSI form; a lossy ANSI form made for the test is
    // dropped again.
    bool beginsAnsi(const char* s, bool ignoreCase) const;

    mutable int32_t m_ansiState;
    mutable bool m_utf16Current;
    mutable bool m_ansiCurrent;
    mutable bool m_utf8Current;
    mutable DataBuffer m_utf16;
    mutable StringBuffer m_ansi;
    mutable StringBuffer m_utf8;
};

} // namespace tessaro
