/*
 * Links object pointers into a singly linked queue: push appends at the tail and pop takes from
 * the head.
 */
#include "core/containers/_tsQueue.h"

namespace tessaro {

QueuedObject::~QueuedObject() = default;

_tsQueue::~_tsQueue() {
    while (m_head) {
        QueuedObject* next = m_head->m_next;
        delete m_head;
        m_head = next;
    }
}

void _tsQueue::push(TessaroObject* obj) {
    auto* link = new QueuedObject(obj);
    if (m_tail)
        m_tail->m_next = link;
    else
        m_head = link;
    m_tail = link;
}

TessaroObject* _tsQueue::pop() {
    if (!m_head) return nullptr;
    QueuedObject* link = m_head;
    m_head = link->m_next;
    // The tail pointed at the link about to be deleted; left uncleared, the next push would write
    // into freed memory.
    if (!m_head) m_tail = nullptr;
    TessaroObject* obj = link->m_obj;
    delete link;
    return obj;
}

} // namespace tessaro
