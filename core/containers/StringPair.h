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

    // The text, or an empty string when that side is absent.
    const char* getName() const;
    const char* getValue() const;
    // The buffers; null when that side is absent.
    const StringBuffer* getNameSb() const { return m_name.get(); }
    const StringBuffer* getValueSb() const { return m_value.get(); }

private:
    std::unique_ptr<StringBuffer> m_name;
    std::unique_ptr<StringBuffer> m_value;
};

} // namespace tessaro
