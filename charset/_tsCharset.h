#pragma once

#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// A charset as the pair (canonical name, code page). Set from a name or from a
// code page; the stored name is always the canonical name of the code page
// (never the alias that was given), or empty when the code page has none.
// Code page 0 means no charset.
class _tsCharset {
public:
    _tsCharset() = default;
    virtual ~_tsCharset() = default;

    void copyFrom(const _tsCharset& other);
    const char* getName() const { return m_name.getString(); }
    int32_t getCodePage() const { return m_codePage; }
    void clear();

    // Code page and canonical name; a code page without a canonical name
    // leaves the object empty.
    void setByCodePage(int32_t codePage);
    // Takes any name from the name table, or "ansi" / "oem" (any case) for
    // the system's ANSI / OEM code page as it is when called.
    // "default" and "x-user-defined" (exactly so) clear the object; a null name
    // changes nothing; an unknown name clears the object.
    void setByName(const char* name);

private:
    StringBuffer m_name;
    int32_t m_codePage = 0;
};

// The code page of a charset name or alias, 0 when the name is null or not a
// charset. The name is trimmed, lower-cased and '_' read as '-'; "ansi" gives
// the system ANSI code page.
int32_t charsetNameToCodePage(const char* name);

// Empties out and appends the canonical name of the code page; false (out left
// empty) when the code page has none.
bool codePageToCharsetName(int32_t codePage, StringBuffer& out);

// The canonical name as a constant text, null when the code page has none.
const char* canonicalCharsetName(int32_t codePage);

// True when charsetNameToCodePage gives a code page.
bool isKnownCharsetName(const char* name);

} // namespace tessaro
