/*
 * Keeps opened files by path for reuse, reached through a thread-local pointer that the outermost
 * Scope sets and clears.
 */
#include "zip/read/MemoryDataPool.h"

#include "core/log/LogBase.h"

namespace tessaro {

namespace {
thread_local MemoryDataPool* t_currentPool = nullptr;
} // namespace

MemoryDataPool::MemoryDataPool() = default;
MemoryDataPool::~MemoryDataPool() = default;

MemoryData* MemoryDataPool::getOrOpen(const char* pathUtf8, LogBase& log) {
    if (pathUtf8 == nullptr || *pathUtf8 == '\0') return nullptr;
    for (View& v : m_views)
        if (v.path == pathUtf8) return v.data.get();
    auto data = std::make_unique<MemoryData>();
    if (!data->openFile(pathUtf8, log)) return nullptr;
    // Growing the vector moves only the owning pointers, so views handed out earlier stay valid.
    m_views.push_back({pathUtf8, std::move(data)});
    return m_views.back().data.get();
}

MemoryDataPool* MemoryDataPool::current() {
    return t_currentPool;
}

MemoryDataPool::Scope::Scope() {
    if (t_currentPool != nullptr) return;
    m_own = std::make_unique<MemoryDataPool>();
    t_currentPool = m_own.get();
}

MemoryDataPool::Scope::~Scope() {
    // Empty in an inner Scope; the pointer is cleared before m_own, destroyed after this body,
    // frees the pool.
    if (m_own) t_currentPool = nullptr;
}

} // namespace tessaro
