/*
 * Implements a list node that owns its NamedObject; sameValue compares the pointers held, not
 * names or contents.
 */
#include "core/containers/TS_ListItem.h"

#include "core/containers/NamedObject.h"

namespace tessaro {

TS_ListItem::TS_ListItem(NamedObject* value) : m_value(value) {}

TS_ListItem::~TS_ListItem() = default;

bool TS_ListItem::sameValue(const TS_ListItem* other) const {
    return other && other->m_value.get() == m_value.get();
}

} // namespace tessaro
