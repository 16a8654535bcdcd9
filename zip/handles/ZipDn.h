#pragma once

#include "core/TessaroObject.h"

#include <cstdint>

namespace tessaro {

class ClsZip2;
class ClsZipEntry2;
class DataBuffer;
class LogBase;
class ProgressEvent;
class WebFetcher;
class XString;
class ZipEntryDn;
class ZipSystem;

// The archive handle a TsZip holds: one reference on a ZipSystem with its
// archive, and a lock that serialises the archive operations issued through
// it. Entry results come back as new entry handles (the caller owns them).
// Without an archive every operation gives its failure value.
class ZipDn : public TessaroCritSec {
public:
    ZipDn();
    ~ZipDn() override;

    // The archive for unlocked reads and writes of settings; may be null.
    ClsZip2* zip() const;
    ZipSystem* zipSystem() const { return m_system; }

    bool NewZip(const XString& fileName);
    void CloseZip();
    bool OpenZip(const XString& path, ProgressEvent* progress);
    bool openZipFile(const XString& path, ProgressEvent* progress, LogBase& log);
    bool OpenFromWeb(const XString& url, WebFetcher& fetcher, ProgressEvent* progress);
    bool WriteZip(ProgressEvent* progress);
    bool WriteZipAndClose(ProgressEvent* progress);
    bool WriteExe(const XString& path, ProgressEvent* progress);
    bool AppendFiles(const XString& spec, bool recurse, ProgressEvent* progress);
    bool AppendZip(const XString& path);
    bool QuickAppend(const XString& path);
    bool AppendOneFileOrDir(const XString& path, bool saveExtraPath);
    void SetCompressionLevel(int32_t level);
    void SetPassword(const XString& password);
    bool VerifyPassword();

    // The extraction family: the count of files, or -1 on failure.
    int32_t Unzip(const XString& dir, ProgressEvent* progress);
    int32_t UnzipNewer(const XString& dir, ProgressEvent* progress);
    int32_t UnzipInto(const XString& dir, ProgressEvent* progress);
    int32_t UnzipMatching(const XString& dir, const XString& pattern, bool verbose,
                          ProgressEvent* progress);
    int32_t UnzipMatchingInto(const XString& dir, const XString& pattern, bool verbose,
                              ProgressEvent* progress);
    bool Extract(const XString& dir, ProgressEvent* progress);
    bool ExtractNewer(const XString& dir, ProgressEvent* progress);
    bool ExtractMatching(const XString& dir, const XString& pattern, ProgressEvent* progress);

    ZipEntryDn* FirstEntry();
    ZipEntryDn* AppendNew(const XString& name);
    ZipEntryDn* AppendNewDir(const XString& name);
    ZipEntryDn* FirstMatchingEntry(const XString& pattern);
    ZipEntryDn* InsertNew(const XString& name, int32_t beforeIndex);
    ZipEntryDn* GetEntryByID(int32_t id);
    ZipEntryDn* GetEntryByIndex(int32_t index);
    ZipEntryDn* GetEntryByName(const XString& name);
    ZipEntryDn* appendCompressed(const XString& name, const DataBuffer& deflated, LogBase& log);
    // Removes the entry the handle stands for; false when the handle finds
    // nothing or the entry is not in this archive.
    bool DeleteEntry(const ZipEntryDn* entry);

private:
    template <class R, class F> R locked(R failure, F f);
    // listPos: where the archive's list holds the entry, when known.
    ZipEntryDn* handleFor(ClsZipEntry2* entry, int32_t listPos = 0);

    ZipSystem* m_system;
};

} // namespace tessaro
