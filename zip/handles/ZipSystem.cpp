/*
 * Keeps an archive together with its registered entries and counts the handles that share them.
 * The registry methods take the object's lock, while the reference count is atomic and works
 * without it.
 */
#include "zip/handles/ZipSystem.h"

#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"

namespace tessaro {

ZipSystem::ZipSystem() {
    m_entries.setOwnsItems(true);
}

ZipSystem::~ZipSystem() {
    CritSecExitor lock(*this);
    // The archive goes first: it forgets its entry list, which points into
    // the registry.
    m_zip.reset();
    m_entries.removeAllObjects();
    m_refCount.store(0);
}

void ZipSystem::addRef() {
    m_refCount.fetch_add(1);
}

int32_t ZipSystem::release(bool& last) {
    last = false;
    int32_t count = m_refCount.load();
    do {
        // A failed exchange reloads count, so this test sees the fresh value and the count cannot
        // fall below zero.
        if (count <= 0) return 0;
    } while (!m_refCount.compare_exchange_weak(count, count - 1));
    last = count == 1;
    return count - 1;
}

int32_t ZipSystem::refCount() {
    return m_refCount.load();
}

void ZipSystem::setZip(ClsZip2* zip) {
    // Resetting to the pointer already held would delete the archive and keep the dangling
    // pointer.
    if (zip == m_zip.get()) return;
    m_zip.reset(zip);
}

int32_t ZipSystem::registerEntry(ClsZipEntry2* entry) {
    CritSecExitor lock(*this);
    m_entries.appendPtr(entry);
    return m_entries.getSize() - 1;
}

void ZipSystem::clearEntries() {
    CritSecExitor lock(*this);
    m_entries.removeAllObjects();
}

ClsZipEntry2* ZipSystem::getEntryById(int32_t id, int32_t& hint) {
    CritSecExitor lock(*this);
    auto* at = static_cast<ClsZipEntry2*>(m_entries.elementAt(hint));
    // The position is only a guess, so the id must match before the scan is skipped.
    if (at != nullptr && at->getId() == id) return at;
    const int32_t n = m_entries.getSize();
    for (int32_t i = 0; i < n; ++i) {
        auto* e = static_cast<ClsZipEntry2*>(m_entries.elementAt(i));
        if (e != nullptr && e->getId() == id) {
            hint = i;
            return e;
        }
    }
    return nullptr;
}

int32_t ZipSystem::numRegistered() {
    CritSecExitor lock(*this);
    return m_entries.getSize();
}

} // namespace tessaro
