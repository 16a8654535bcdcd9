#pragma once

#include "core/TessaroObject.h"

#include <memory>

namespace tessaro {

class StringBuffer;

// An optional name and an optional value (for example a pattern and its
// replacement). Each side is kept only for a non-empty text.
class StringPair : public TessaroObject {
public:
    StringPair(const char* name, const char* value);
    ~StringPair() override;

    StringPair(const StringPair&) = delete;
    StringPair& operator=(const StringPair&) = delete;

    // Never null: "" stands in for a missing name or value.
    const char* getName() const;
    const char* getValue() const;
    // The buffers; null when that side is absent.
    const StringBuffer* peekNameSb() const { return m_name.get(); }
    const StringBuffer* peekValueSb() const { return m_value.get(); }
    // The buffers for writing: an absent side gets an empty one first, so a
    // pair can hold an empty value.
    StringBuffer* getNameSb();
    StringBuffer* getValueSb();

private:
    std::unique_ptr<StringBuffer> m_name;
    std::unique_ptr<StringBuffer> m_value;
};

} // namespace tessaro
