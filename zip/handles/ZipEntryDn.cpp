#include "zip/handles/ZipEntryDn.h"

#include "core/text/XString.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipSystem.h"

namespace tessaro {

ZipEntryDn::ZipEntryDn(ZipSystem* system, int32_t entryId, int32_t hint)
    : m_entryId(entryId), m_hint(hint), m_system(system) {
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
    int32_t hint = m_hint;
    return m_system->getEntryById(m_entryId, hint);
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
