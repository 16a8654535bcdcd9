/*
 * Adapts one owned ClsRar to C-string callers: paths and names are converted to XString by m_utf8,
 * the call is delegated and its result returned, and entries found come back in new TsRarEntry
 * wrappers.
 */
#include "plugins/TsRar/TsRar.h"

#include "core/text/XString.h"
#include "glue/TsRarEntry.h"
#include "rar/ClsRar.h"
#include "rar/ClsRarEntry.h"

namespace tessaro {

TsRar::TsRar() : m_impl(new ClsRar()) {}

TsRar::~TsRar() {
    delete m_impl;
}

bool TsRar::Open(const char* path) {
    XString x;
    x.setFromUtf8OrAnsi(path, m_utf8);
    return m_impl->Open(x);
}

bool TsRar::FastOpen(const char* path) {
    XString x;
    x.setFromUtf8OrAnsi(path, m_utf8);
    return m_impl->FastOpen(x);
}

bool TsRar::Close() {
    return m_impl->Close();
}

bool TsRar::Unrar(const char* dir) {
    XString x;
    x.setFromUtf8OrAnsi(dir, m_utf8);
    return m_impl->Unrar(x);
}

int32_t TsRar::get_NumEntries() const {
    return m_impl->get_NumEntries();
}

TsRarEntry* TsRar::GetEntryByName(const char* name) {
    XString x;
    x.setFromUtf8OrAnsi(name, m_utf8);
    ClsRarEntry* e = m_impl->GetEntryByName(x);
    // A name without an entry gives null and no wrapper, so callers must test the result.
    return e ? new TsRarEntry(e) : nullptr;
}

TsRarEntry* TsRar::GetEntryByIndex(int32_t index) {
    // The index goes on unchecked; the implementation decides which values yield an entry.
    ClsRarEntry* e = m_impl->GetEntryByIndex(index);
    return e ? new TsRarEntry(e) : nullptr;
}

ClsBase* TsRar::logOwner() {
    return m_impl;
}

} // namespace tessaro
