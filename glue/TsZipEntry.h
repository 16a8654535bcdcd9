#pragma once

#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsZipEntry2;
class ZipEntryDn;

// The wrapper of one zip entry, shared by the TsZip plug-in (which makes
// them) and the TsZipEntry plug-in (whose instances own them). It holds only
// an entry handle and finds its entry again on every call; once the entry is
// gone every read gives 0 or empty text and every change does nothing.
class TsZipEntry : public TsObject {
public:
    TsZipEntry();
    // Takes the handle (may be null).
    explicit TsZipEntry(ZipEntryDn* handle);
    ~TsZipEntry() override;

    // Keeps the handle in place of the held one; null changes nothing.
    void setEntryHandle(ZipEntryDn* handle);
    ZipEntryDn* entryHandle() const { return m_handle.get(); }
    // The entry, or null when there is none.
    ClsZipEntry2* resolve() const;

    // Texts come back through out (false when there is no entry); C strings
    // in are read by the Utf8 flag.
    bool get_FileName(TsString& out);
    void put_FileName(const char* s);
    bool get_Comment(TsString& out);
    void put_Comment(const char* s);

    int32_t get_CompressionLevel();
    void put_CompressionLevel(int32_t level);
    int32_t get_CompressionMethod();
    void put_CompressionMethod(int32_t method);
    int32_t get_UncompressedLength();
    int32_t get_CompressedLength();
    int32_t get_EntryType();
    int32_t get_EntryID();
    // The CRC-32 as a 32-bit script integer.
    int32_t get_Crc();
    bool get_IsDirectory();

    // The date as a SYSTEMTIME: eight uint16 fields in SYSTEMTIME order. All
    // zero when there is no entry.
    void get_FileDateTime(uint16_t fields[8]);
    void put_FileDateTime(const uint16_t fields[8]);

    bool Extract(const char* dir);
    bool ExtractInto(const char* dir);
    // The next entry of the archive that is not skipped, as a new wrapper;
    // null at the end or when the entry is gone.
    TsZipEntry* NextEntry();

private:
    bool extract(const char* dir, bool discardPath);

    std::unique_ptr<ZipEntryDn> m_handle;
};

} // namespace tessaro
