#pragma once

#include "core/TessaroObject.h"

#include <memory>

namespace tessaro {

class StringBuffer;

// A named value: the entry type of the hash map's buckets. Owns both its
// name and its value.
class NamedObject : public TessaroObject {
public:
    // A null name leaves the object without one; the value (may be null)
    // passes to the new object.
    NamedObject(const char* name, TessaroObject* value);
    ~NamedObject() override;

    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // The name, or an empty string when there is none.
    const char* getName() const;
    // The name as a buffer; null when there is none.
    const StringBuffer* getNameSb() const { return m_name.get(); }

    // Borrowed; the object keeps owning it.
    TessaroObject* getValue() const { return m_value.get(); }
    // Takes the new value and deletes the previous one, unless both are the
    // same object.
    void setValue(TessaroObject* value);

private:
    std::unique_ptr<StringBuffer> m_name;
    std::unique_ptr<TessaroObject> m_value;
};

} // namespace tessaro
