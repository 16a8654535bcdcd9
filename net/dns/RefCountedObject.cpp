#include "net/dns/RefCountedObject.h"

namespace tessaro {

RefCountedObject::~RefCountedObject() = default;

int32_t RefCountedObject::decRefCount() {
    int32_t n = m_refCount.load(std::memory_order_relaxed);
    do {
        if (n <= 0) return 0;
    } while (!m_refCount.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
    if (n == 1) {
        delete this;
        return 0;
    }
    return n - 1;
}

} // namespace tessaro
