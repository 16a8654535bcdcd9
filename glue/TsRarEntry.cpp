/*
 * Presents one library RAR entry to scripts, reading the target directory by the Utf8 flag and
 * narrowing sizes and the CRC to the host's 32-bit integers.
 */
#include "glue/TsRarEntry.h"

#include "core/text/XString.h"
#include "rar/ClsRarEntry.h"

namespace tessaro {

TsRarEntry::TsRarEntry() : m_impl(new ClsRarEntry()) {}

// Takes ownership of impl; null gives a new entry instead, so the methods can use m_impl
// unchecked.
TsRarEntry::TsRarEntry(ClsRarEntry* impl) : m_impl(impl ? impl : new ClsRarEntry()) {}

TsRarEntry::~TsRarEntry() {
    delete m_impl;
}

bool TsRarEntry::Unrar(const char* dir) {
    XString x;
    x.setFromUtf8OrAnsi(dir, m_utf8);
    return m_impl->Unrar(x);
}

void TsRarEntry::get_Filename(TsString& out) const {
    m_impl->get_Filename(out.xstr());
}

// The host's integers are 32-bit: sizes keep their low word and values of
// 2^31 and more read negative.
int32_t TsRarEntry::get_UncompressedSize() const {
    // A size of 5368709120 bytes (5 GiB) reads as 1073741824.
    return static_cast<int32_t>(m_impl->get_UncompressedSize());
}

int32_t TsRarEntry::get_CompressedSize() const {
    return static_cast<int32_t>(m_impl->get_CompressedSize());
}

bool TsRarEntry::get_IsDirectory() const {
    return m_impl->get_IsDirectory();
}

bool TsRarEntry::get_IsReadOnly() const {
    return m_impl->get_IsReadOnly();
}

int32_t TsRarEntry::get_Crc() const {
    // A CRC with its top bit set reads negative: 0xFFFFFFFF gives -1.
    return static_cast<int32_t>(m_impl->get_Crc());
}

void TsRarEntry::get_LastModified(uint16_t out[8]) const {
    m_impl->get_LastModified(out);
}

} // namespace tessaro
