#pragma once

#include "core/text/XString.h"
#include "glue/TsObject.h"

#include <cstddef>
#include <memory>

namespace tessaro {

class StringBuffer;

// A string result on its way to the script: the implementation writes the
// XString, the glue reads it back as a C string in UTF-8 or ANSI by the Utf8
// flag.
class TsString : public TsObject {
public:
    TsString();
    ~TsString() override;

    // Whoever may change the text also ends what takeWellFormedUtf8 knew.
    XString& xstr() {
        m_wellFormed = false;
        return m_text;
    }
    const XString& xstr() const { return m_text; }
    // Sets the text from UTF-8 bytes.
    void setFromUtf8(const char* text);
    // Takes the block of sb, text the library has already checked to be
    // well-formed UTF-8 without NULs; sb ends empty. A result as large as a
    // web page is then handed to the script without being checked again.
    void takeWellFormedUtf8(StringBuffer& sb);
    // UTF-8 when Utf8 is set, else the ANSI form with '?' for each character
    // the code page lacks; valid until the string changes.
    const char* text() const { return text(m_utf8); }
    const char* text(bool utf8) const;
    // text(utf8), with in `checkedLength` its byte length when it is the
    // checked text of takeWellFormedUtf8, else SIZE_MAX.
    const char* text(bool utf8, size_t& checkedLength) const;

private:
    // Held in place, not behind a pointer: one allocation fewer for every
    // string result.
    XString m_text;
    // Set by takeWellFormedUtf8 and kept until the text may change.
    bool m_wellFormed = false;
    // The ANSI form with '?' marks, made on first need: most results are
    // read as UTF-8 or as exact ANSI.
    mutable std::unique_ptr<StringBuffer> m_work;
};

} // namespace tessaro
