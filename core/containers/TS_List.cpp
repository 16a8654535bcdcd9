#include "core/containers/TS_List.h"

#include "core/containers/NamedObject.h"
#include "core/containers/TS_ListItem.h"

namespace tessaro {

TS_List::~TS_List() {
    removeAll();
}

void TS_List::removeAll() {
    TS_ListItem* item = m_newest;
    while (item) {
        TS_ListItem* next = item->m_next;
        delete item;
        item = next;
    }
    m_newest = nullptr;
    m_oldest = nullptr;
    m_count = 0;
}

void TS_List::detachAll(TS_ListItem** out) {
    TS_ListItem* item = m_newest;
    for (int32_t i = 0; i < m_count; ++i) {
        out[i] = item;
        // The oldest item's link is null anyway; skipping the read spares a
        // cache miss per single-item list.
        if (i + 1 < m_count) item = item->m_next;
    }
    m_newest = nullptr;
    m_oldest = nullptr;
    m_count = 0;
}

void TS_List::addNamedObject(NamedObject* obj) {
    if (!obj) return;
    auto* item = new TS_ListItem(obj);
    item->m_next = m_newest;
    if (m_newest) m_newest->m_prev = item;
    m_newest = item;
    if (!m_oldest) m_oldest = item;
    ++m_count;
}

bool TS_List::removeItem(TS_ListItem* item) {
    if (!item) return false;
    // Unlinking an item that is not ours would corrupt both lists, so make
    // sure it is here first (buckets are short).
    TS_ListItem* p = m_newest;
    while (p && p != item)
        p = p->m_next;
    if (!p) return false;

    if (m_count == 1) {
        m_newest = m_oldest = nullptr;
    } else if (item == m_newest) {
        m_newest = item->m_next;
        m_newest->m_prev = nullptr;
    } else if (item == m_oldest) {
        m_oldest = item->m_prev;
        m_oldest->m_next = nullptr;
    } else {
        item->m_prev->m_next = item->m_next;
        item->m_next->m_prev = item->m_prev;
    }
    --m_count;
    delete item;
    return true;
}

} // namespace tessaro
