#pragma once

#include <memory>

namespace tessaro {

class NamedObject;

// One node of a TS_List; carries (and owns) a NamedObject.
class TS_ListItem {
public:
    explicit TS_ListItem(NamedObject* value);
    virtual ~TS_ListItem();

    TS_ListItem(const TS_ListItem&) = delete;
    TS_ListItem& operator=(const TS_ListItem&) = delete;

    // True when the other item carries the same NamedObject.
    virtual bool sameValue(const TS_ListItem* other) const;

    // Towards the oldest item; null at the end.
    TS_ListItem* getNext() const { return m_next; }
    // Towards the newest item; null at the newest.
    TS_ListItem* getPrev() const { return m_prev; }
    // Borrowed; the item keeps owning it.
    NamedObject* getValue() const { return m_value.get(); }

private:
    friend class TS_List;

    std::unique_ptr<NamedObject> m_value;
    TS_ListItem* m_next = nullptr;
    TS_ListItem* m_prev = nullptr;
};

} // namespace tessaro
