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

    [[nodiscard]] bool NewZip(const XString& fileName);
    void CloseZip();
    [[nodiscard]] bool OpenZip(const XString& path, ProgressEvent* progress);
    [[nodiscard]] bool openZipFile(const XString& path, ProgressEvent* progress, LogBase& log);
    [[nodiscard]] bool OpenFromWeb(const XString& url, WebFetcher& fetcher,
                                   ProgressEvent* progress);
    [[nodiscard]] bool WriteZip(ProgressEvent* progress);
    [[nodiscard]] bool WriteZipAndClose(ProgressEvent* progress);
    [[nodiscard]] bool WriteExe(const XString& path, ProgressEvent* progress);
    [[nodiscard]] bool AppendFiles(const XString& spec, bool recurse, ProgressEvent* progress);
    [[nodiscard]] bool AppendZip(const XString& path);
    [[nodiscard]] bool QuickAppend(const XString& path);
    [[nodiscard]] bool AppendOneFileOrDir(const XString& path, bool saveExtraPath);
    void SetCompressionLevel(int32_t level);
    void SetPassword(const XString& password);
    [[nodiscard]] bool VerifyPassword();

    // The extraction family: the count of files, or -1 on failure.
    [[nodiscard]] int32_t Unzip(const XString& dir, ProgressEvent* progress);
    [[nodiscard]] int32_t UnzipNewer(const XString& dir, ProgressEvent* progress);
    [[nodiscard]] int32_t UnzipInto(const XString& dir, ProgressEvent* progress);
    [[nodiscard]] int32_t UnzipMatching(const XString& dir, const XString& pattern, bool verbose,
                                        ProgressEvent* progress);
    [[nodiscard]] int32_t UnzipMatchingInto(const XString& dir, const XString& pattern,
                                            bool verbose, ProgressEvent* progress);
    [[nodiscard]] bool Extract(const XString& dir, ProgressEvent* progress);
    [[nodiscard]] bool ExtractNewer(const XString& dir, ProgressEvent* progress);
    [[nodiscard]] bool ExtractMatching(const XString& dir, const XString& pattern,
                                       ProgressEvent* progress);

    [[nodiscard]] ZipEntryDn* FirstEntry();
    [[nodiscard]] ZipEntryDn* AppendNew(const XString& name);
    [[nodiscard]] ZipEntryDn* AppendNewDir(const XString& name);
    [[nodiscard]] ZipEntryDn* FirstMatchingEntry(const XString& pattern);
    [[nodiscard]] ZipEntryDn* InsertNew(const XString& name, int32_t beforeIndex);
    [[nodiscard]] ZipEntryDn* GetEntryByID(int32_t id);
    [[nodiscard]] ZipEntryDn* GetEntryByIndex(int32_t index);
    [[nodiscard]] ZipEntryDn* GetEntryByName(const XString& name);
    [[nodiscard]] ZipEntryDn* appendCompressed(const XString& name, const DataBuffer& deflated,
                                               LogBase& log);
    // Removes the entry the handle stands for; false when the handle finds
    // nothing or the entry is not in this archive.
    [[nodiscard]] bool DeleteEntry(const ZipEntryDn* entry);

private:
    template <class R, class F> R locked(R failure, F f);
    // listPos: where the archive's list holds the entry, when known.
    [[nodiscard]] ZipEntryDn* handleFor(ClsZipEntry2* entry, int32_t listPos = 0);

    ZipSystem* m_system;
};

} // namespace tessaro
