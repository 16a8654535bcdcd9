#pragma once

#include <atomic>
#include <cstdint>

namespace tessaro {

// An object shared between threads that deletes itself when the last
// reference is dropped. Made on the heap with a count of 0; each holder
// takes a reference and drops it when done.
class RefCountedObject {
public:
    RefCountedObject() = default;

    RefCountedObject(const RefCountedObject&) = delete;
    RefCountedObject& operator=(const RefCountedObject&) = delete;

    void incRefCount() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference and returns the count left. Deletes the object when
    // that was the last one; a count already at 0 stays there and nothing is
    // deleted.
    virtual int32_t decRefCount();
    int32_t refCount() const { return m_refCount.load(std::memory_order_acquire); }

protected:
    virtual ~RefCountedObject();

private:
    std::atomic<int32_t> m_refCount{0};
};

} // namespace tessaro
