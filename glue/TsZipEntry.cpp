#include "glue/TsZipEntry.h"

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipEntryDn.h"

namespace tessaro {

TsZipEntry::TsZipEntry() = default;

TsZipEntry::TsZipEntry(ZipEntryDn* handle) : m_handle(handle) {}

TsZipEntry::~TsZipEntry() = default;

void TsZipEntry::setEntryHandle(ZipEntryDn* handle) {
    if (handle == nullptr) return;
    m_handle.reset(handle);
}

ClsZipEntry2* TsZipEntry::resolve() const {
    return m_handle ? m_handle->resolve() : nullptr;
}

bool TsZipEntry::get_FileName(TsString& out) {
    ClsZipEntry2* e = resolve();
    if (e == nullptr) return false;
    e->getFileNameX(out.xstr());
    return true;
}

void TsZipEntry::put_FileName(const char* s) {
    ClsZipEntry2* e = resolve();
    if (e == nullptr) return;
    XString x;
    x.setFromUtf8OrAnsi(s, m_utf8);
    e->setFileName(x.getUtf8());
}

int32_t TsZipEntry::get_EntryID() {
    ClsZipEntry2* e = resolve();
    return e ? e->getId() : 0;
}

bool TsZipEntry::get_IsDirectory() {
    ClsZipEntry2* e = resolve();
    return e != nullptr && e->isDirectory();
}

TsZipEntry* TsZipEntry::NextEntry() {
    ClsZipEntry2* e = resolve();
    if (e == nullptr || e->getZip() == nullptr) return nullptr;
    ClsZip2& zip = *e->getZip();
    const int32_t n = zip.get_NumEntries();
    int32_t i = zip.indexOfEntry(e);
    if (i < 0) return nullptr;
    for (++i; i < n; ++i) {
        ClsZipEntry2* next = zip.entryAt(i);
        if (next != nullptr && !next->isSkippedKind())
            return new TsZipEntry(new ZipEntryDn(m_handle->zipSystem(), next->getId(), 0));
    }
    return nullptr;
}

} // namespace tessaro
