#pragma once

namespace tessaro {

class TessaroObject;

// One link of a _tsQueue.
class QueuedObject {
public:
    explicit QueuedObject(TessaroObject* obj) : m_obj(obj) {}
    virtual ~QueuedObject();

    TessaroObject* m_obj;
    QueuedObject* m_next = nullptr;
};

// First-in, first-out list of object pointers (breadth-first searches of the
// XML tree). The queue never owns the objects; its destructor frees only the
// links still queued. Not synchronised.
class _tsQueue {
public:
    _tsQueue() = default;
    virtual ~_tsQueue();

    _tsQueue(const _tsQueue&) = delete;
    _tsQueue& operator=(const _tsQueue&) = delete;

    // Appends at the tail; a null object is queued like any other.
    void push(TessaroObject* obj);
    // The head object, or null when the queue is empty.
    TessaroObject* pop();
    bool isEmpty() const { return m_head == nullptr; }

private:
    QueuedObject* m_head = nullptr;
    QueuedObject* m_tail = nullptr;
};

} // namespace tessaro
