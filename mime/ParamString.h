#pragma once

#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// A field value with its double-quoted strings lifted out and replaced by
// the placeholders "<[[0]]>", "<[[1]]>" ..., so that the value can be split at
// ';', '=' and blanks without cutting a quoted parameter apart.
class ParamString {
public:
    static constexpr int32_t kMaxText = 100000000;

    ParamString();
    virtual ~ParamString();

    // With escapes, a backslash takes the next byte into the quoted string
    // (the backslash itself is dropped), and comments in parentheses outside
    // quotes become a blank.
    void setString(const char* text, bool escapes);
    const char* getString() const { return m_text.getString(); }
    const StringBuffer& text() const { return m_text; }
    int32_t numParams() const { return m_params.getSize(); }
    // The quoted string of that number; empty when there is none.
    const char* getParam(int32_t index) const;
    // The same, where a backslash stays unless a quote or a backslash follows
    // it: file names written unescaped hold Windows paths.
    const char* getParamKeepingBackslashes(int32_t index) const;

private:
    StringBuffer m_text;
    ExtPtrArray m_params;
    ExtPtrArray m_kept;
};

} // namespace tessaro
