/*
 * Gives access to an archive entry through its id instead of a pointer. Each operation on the
 * entry first resolves the id through the shared ZipSystem and gives its failure value when
 * nothing is found.
 */
#include "zip/handles/ZipEntryDn.h"

#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipSystem.h"

namespace tessaro {

ZipEntryDn::ZipEntryDn(ZipSystem* system, int32_t entryId, int32_t hint, int32_t listPos)
    : m_entryId(entryId), m_hint(hint), m_listPos(listPos), m_system(system) {
    // The matching release is in the destructor, which deletes the system when this was the last
    // reference.
    if (m_system) m_system->addRef();
}

ZipEntryDn::~ZipEntryDn() {
    if (m_system == nullptr) return;
    bool last = false;
    m_system->release(last);
    if (last) delete m_system;
    m_system = nullptr;
}

ClsZipEntry2* ZipEntryDn::resolve() const {
    if (m_system == nullptr) return nullptr;
    return m_system->getEntryById(m_entryId, m_hint);
}

ZipEntryDn* ZipEntryDn::nextEntry() const {
    ClsZipEntry2* e = resolve();
    if (e == nullptr || e->getZip() == nullptr) return nullptr;
    // The call works on a local copy, so this handle's own list position stays as it was.
    int32_t pos = m_listPos;
    ClsZipEntry2* next = e->getZip()->nextEntry(e->getId(), pos);
    if (next == nullptr) return nullptr;
    return new ZipEntryDn(m_system, next->getId(), next->registryIndex(), pos);
}

void ZipEntryDn::getFileName(XString& out) const {
    ClsZipEntry2* e = resolve();
    if (e != nullptr) e->getFileNameX(out);
}

bool ZipEntryDn::inflateToBuffer(DataBuffer& out, LogBase& log) const {
    ClsZipEntry2* e = resolve();
    return e != nullptr && e->inflateToBuffer(out, log);
}

bool ZipEntryDn::copyCompressed(DataBuffer& out, LogBase& log) const {
    ClsZipEntry2* e = resolve();
    return e != nullptr && e->copyCompressed(out, log);
}

} // namespace tessaro
