#pragma once

#include "glue/TsObject.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsZip2;
class TsString;
class TsZipEntry;
class TsZipProgress;
class XString;
class ZipDn;

// The archive wrapper behind a TsZip script object: C strings become
// XString by the Utf8 flag, a progress object is wrapped in a TsZipCb for the
// call, and entry results come back as new TsZipEntry wrappers (owned by the
// caller) or null.
class TsZip : public TsObject {
public:
    TsZip();
    ~TsZip() override;
    ClsBase* logOwner() override;

    ZipDn& handle() { return *m_handle; }
    // The archive object; null when there is none.
    ClsZip2* zip();
    // A C string argument as an XString by the Utf8 flag.
    void fromC(const char* s, XString& out) const;

    bool NewZip(const char* name);
    void CloseZip();
    bool AppendFiles(const char* spec, bool recurse, TsZipProgress* progress);
    bool AppendZip(const char* path);
    int32_t Unzip(const char* dir, TsZipProgress* progress);
    int32_t UnzipNewer(const char* dir, TsZipProgress* progress);
    int32_t UnzipInto(const char* dir, TsZipProgress* progress);
    bool QuickAppend(const char* path);
    void SetCompressionLevel(int32_t level);
    bool WriteZip(TsZipProgress* progress);
    bool WriteZipAndClose(TsZipProgress* progress);
    bool OpenZip(const char* path, TsZipProgress* progress);
    bool WriteExe(const char* path, TsZipProgress* progress);
    TsZipEntry* FirstEntry();
    TsZipEntry* AppendNew(const char* name);
    TsZipEntry* AppendNewDir(const char* name);
    TsZipEntry* FirstMatchingEntry(const char* pattern);
    bool DeleteEntry(TsZipEntry* entry);
    TsZipEntry* InsertNew(const char* name, int32_t beforeIndex);
    bool Extract(const char* dir, TsZipProgress* progress);
    bool ExtractNewer(const char* dir, TsZipProgress* progress);
    bool OpenFromWeb(const char* url, TsZipProgress* progress);
    bool ExtractMatching(const char* dir, const char* pattern, TsZipProgress* progress);
    bool AppendOneFileOrDir(const char* path, bool saveExtraPath);
    int32_t UnzipMatching(const char* dir, const char* pattern, bool verbose,
                          TsZipProgress* progress);
    int32_t UnzipMatchingInto(const char* dir, const char* pattern, bool verbose,
                              TsZipProgress* progress);
    TsZipEntry* GetEntryByID(int32_t id);
    TsZipEntry* GetEntryByIndex(int32_t index);
    TsZipEntry* GetEntryByName(const char* name);
    void SetPassword(const char* password);
    bool VerifyPassword();

private:
    std::unique_ptr<ZipDn> m_handle;
};

} // namespace tessaro
