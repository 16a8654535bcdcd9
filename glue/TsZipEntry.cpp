/*
 * Forwards property reads and writes, extraction and stepping to a zip entry that is reached only
 * through the owned handle. The entry pointer is looked up anew in each call and not kept between
 * calls, so an entry that has gone shows up as a null from resolve(), which the callers turn into
 * 0, false or no action. Incoming C strings pass through an XString, read by the Utf8 flag, before
 * the entry sees them.
 */
#include "glue/TsZipEntry.h"

#include "core/os/SysTimeRec.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipEntryDn.h"

namespace tessaro {

TsZipEntry::TsZipEntry() = default;

TsZipEntry::TsZipEntry(ZipEntryDn* handle) : m_handle(handle) {}

TsZipEntry::~TsZipEntry() = default;

void TsZipEntry::setEntryHandle(ZipEntryDn* handle) {
    if (handle == nullptr) return;
    // reset deletes the handle held until now, so the argument must be a different object that no
    // one else owns.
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

bool TsZipEntry::get_Comment(TsString& out) {
    ClsZipEntry2* e = resolve();
    if (e == nullptr) return false;
    // The comment arrives as UTF-8 bytes in a local buffer and is copied into out before the
    // buffer goes; without an entry out keeps its old text.
    StringBuffer sb;
    e->getComment(sb);
    out.setFromUtf8(sb.getString());
    return true;
}

void TsZipEntry::put_Comment(const char* s) {
    ClsZipEntry2* e = resolve();
    if (e == nullptr) return;
    XString x;
    x.setFromUtf8OrAnsi(s, m_utf8);
    e->setComment(x.getUtf8());
}

int32_t TsZipEntry::get_CompressionLevel() {
    ClsZipEntry2* e = resolve();
    return e ? e->getCompressionLevel() : 0;
}

void TsZipEntry::put_CompressionLevel(int32_t level) {
    if (ClsZipEntry2* e = resolve()) e->setCompressionLevel(level);
}

int32_t TsZipEntry::get_CompressionMethod() {
    ClsZipEntry2* e = resolve();
    return e ? e->getCompressionMethod() : 0;
}

void TsZipEntry::put_CompressionMethod(int32_t method) {
    // Only zero or non-zero counts here: 8 and 1 both turn deflate on, 0 turns it off.
    if (ClsZipEntry2* e = resolve()) e->setDeflate(method != 0);
}

int32_t TsZipEntry::get_UncompressedLength() {
    ClsZipEntry2* e = resolve();
    return e ? e->uncompressedLength32() : 0;
}

int32_t TsZipEntry::get_CompressedLength() {
    ClsZipEntry2* e = resolve();
    return e ? e->compressedLength32() : 0;
}

int32_t TsZipEntry::get_EntryType() {
    ClsZipEntry2* e = resolve();
    return e ? e->getEntryType() : 0;
}

int32_t TsZipEntry::get_EntryID() {
    ClsZipEntry2* e = resolve();
    return e ? e->getId() : 0;
}

int32_t TsZipEntry::get_Crc() {
    ClsZipEntry2* e = resolve();
    // The cast keeps the bit pattern, so a CRC of 0xFFFFFFFF reads as -1.
    return e ? static_cast<int32_t>(e->getCrc()) : 0;
}

bool TsZipEntry::get_IsDirectory() {
    ClsZipEntry2* e = resolve();
    return e != nullptr && e->isDirectory();
}

void TsZipEntry::get_FileDateTime(uint16_t fields[8]) {
    SysTimeRec t;
    if (ClsZipEntry2* e = resolve()) e->getFileDateTime(t);
    // The day of the week sits at index 2, before the day of the month at index 3;
    // put_FileDateTime reads the same order back.
    const uint16_t values[8] = {t.m_year, t.m_month,  t.m_dayOfWeek, t.m_day,
                                t.m_hour, t.m_minute, t.m_second,    t.m_milliseconds};
    for (int i = 0; i < 8; ++i)
        fields[i] = values[i];
}

void TsZipEntry::put_FileDateTime(const uint16_t fields[8]) {
    ClsZipEntry2* e = resolve();
    if (e == nullptr || fields == nullptr) return;
    SysTimeRec t;
    t.m_year = fields[0];
    t.m_month = fields[1];
    t.m_dayOfWeek = fields[2];
    t.m_day = fields[3];
    t.m_hour = fields[4];
    t.m_minute = fields[5];
    t.m_second = fields[6];
    t.m_milliseconds = fields[7];
    e->setFileDateTime(t);
}

bool TsZipEntry::extract(const char* dir, bool discardPath) {
    ClsZipEntry2* e = resolve();
    if (e == nullptr) return false;
    XString x;
    x.setFromUtf8OrAnsi(dir, m_utf8);
    return e->extractOne(x, nullptr, discardPath);
}

bool TsZipEntry::Extract(const char* dir) {
    return extract(dir, false);
}

bool TsZipEntry::ExtractInto(const char* dir) {
    return extract(dir, true);
}

TsZipEntry* TsZipEntry::NextEntry() {
    ZipEntryDn* next = m_handle ? m_handle->nextEntry() : nullptr;
    // The new wrapper takes the handle over, and the caller owns the wrapper.
    return next ? new TsZipEntry(next) : nullptr;
}

} // namespace tessaro
