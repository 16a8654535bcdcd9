#include "http/cache/ClsCache2.h"

namespace tessaro {

ClsCache2::ClsCache2() {
    m_roots.setOwnsItems(true);
}

ClsCache2::~ClsCache2() = default;

void ClsCache2::copySettings(ClsCache2& other) {
    if (&other == this) return;
    CritSecExitor lockThis(*this);
    CritSecExitor lockOther(other);
    m_useFileLocks = other.m_useFileLocks;
    m_levels = other.m_levels;
    m_roots.removeAllObjects();
    for (int32_t i = 0; i < other.m_roots.getSize(); ++i) {
        auto* root = static_cast<StringBuffer*>(other.m_roots.elementAt(i));
        if (root != nullptr) m_roots.appendPtr(new StringBuffer(*root));
    }
}

int32_t ClsCache2::numRoots() {
    CritSecExitor lock(*this);
    return m_roots.getSize();
}

} // namespace tessaro
