#include "core/containers/NamedObject.h"

#include "core/text/StringBuffer.h"

namespace tessaro {

NamedObject::NamedObject(const char* name, TessaroObject* value) : m_value(value) {
    if (name) {
        m_name = std::make_unique<StringBuffer>(name);
        // Maps hold many entries for a long time; keep the name compact.
        m_name->shrinkToFit();
    }
}

NamedObject::~NamedObject() = default;

const char* NamedObject::getName() const {
    return m_name ? m_name->getString() : "";
}

void NamedObject::setValue(TessaroObject* value) {
    if (value == m_value.get()) return;
    m_value.reset(value);
}

} // namespace tessaro
