#pragma once

#include <cstdint>

namespace tessaro {

class NamedObject;
class TS_ListItem;

// Doubly linked list of named objects (one bucket of the hash map). Following
// next links walks from the newest item to the oldest; additions go in front
// of the newest. The list owns everything in it.
// Not synchronised.
class TS_List {
public:
    TS_List() = default;
    // Deletes every item and with it every NamedObject.
    virtual ~TS_List();

    TS_List(const TS_List&) = delete;
    TS_List& operator=(const TS_List&) = delete;

    int32_t getCount() const { return m_count; }
    TS_ListItem* getNewest() const { return m_newest; }
    TS_ListItem* getOldest() const { return m_oldest; }

    // Takes ownership of obj and links it in, wrapped in a new item, as the
    // newest entry. Null is ignored.
    void addNamedObject(NamedObject* obj);

    // Unlinks the item and deletes it together with its NamedObject. False,
    // with nothing changed, for null or an item of another list.
    bool removeItem(TS_ListItem* item);
    // Deletes every item with its NamedObject; the list is then empty.
    void removeAll();
    // Empties the list without deleting anything: its getCount() items go to
    // out, newest first, and now belong to the caller.
    void detachAll(TS_ListItem** out);

private:
    int32_t m_count = 0;
    TS_ListItem* m_newest = nullptr;
    TS_ListItem* m_oldest = nullptr;
};

} // namespace tessaro
