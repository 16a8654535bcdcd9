/*
 * Holds two optional texts, allocating a buffer for a side when the constructor gets non-empty
 * text or a caller asks to write to it.
 */
#include "core/containers/StringPair.h"

#include "core/text/StringBuffer.h"

namespace tessaro {

StringPair::StringPair(const char* name, const char* value) {
    if (name && *name) m_name = std::make_unique<StringBuffer>(name);
    if (value && *value) m_value = std::make_unique<StringBuffer>(value);
}

StringPair::~StringPair() = default;

const char* StringPair::getName() const {
    return m_name ? m_name->getString() : "";
}
const char* StringPair::getValue() const {
    return m_value ? m_value->getString() : "";
}

// The pair keeps owning the buffer, and later calls return the same one.
StringBuffer* StringPair::getNameSb() {
    if (!m_name) m_name = std::make_unique<StringBuffer>(50);
    return m_name.get();
}
StringBuffer* StringPair::getValueSb() {
    if (!m_value) m_value = std::make_unique<StringBuffer>(100);
    return m_value.get();
}

} // namespace tessaro
