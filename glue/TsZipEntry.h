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

    bool get_FileName(TsString& out);
    void put_FileName(const char* s);
    int32_t get_EntryID();
    bool get_IsDirectory();
    // The next entry of the archive that is not skipped, as a new wrapper;
    // null at the end or when the entry is gone.
    TsZipEntry* NextEntry();

    bool m_utf8 = false;

private:
    TsString m_result;
    std::unique_ptr<ZipEntryDn> m_handle;
};

} // namespace tessaro
