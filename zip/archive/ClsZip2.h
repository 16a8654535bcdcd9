#pragma once

#include "core/ClsBase.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/HashMap.h"
#include "core/pipeline/PipelineHelp.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::platform {
struct FolderId;
} // namespace tessaro::platform

namespace tessaro {

class ClsZipEntry2;
class DataBuffer;
class Output;
class TessaroHandle;
class ProgressEvent;
class WebFetcher;
class SfxConfig;
class ZipEndOfDir;
class ZipSystem;
class ZipWalkEntry;

// The zip archive object behind one TsZip: its settings, its ordered list of
// entries (owned by the ZipSystem's registry, not by the list) and the
// operations on that list. Every public operation clears the log, opens a
// context named after itself and reports failure by its result.
class ClsZip2 : public ClsBase {
public:
    explicit ClsZip2(ZipSystem* system);
    ~ClsZip2() override;

    // ---- Archive life ----
    [[nodiscard]] bool NewZip(const XString& fileName);
    void CloseZip();
    // Empties the archive: entries, end record, opened path, archive data;
    // the registered entry objects are deleted.
    void clearArchive();

    // ---- Entries ----
    ClsZipEntry2* FirstEntry();
    ClsZipEntry2* GetEntryByName(const XString& name);
    ClsZipEntry2* findEntryByName(const char* nameUtf8);
    ClsZipEntry2* FirstMatchingEntry(const XString& pattern);
    ClsZipEntry2* entryAt(int32_t index);
    ClsZipEntry2* entryById(int32_t id);
    // Position of the entry in the list, -1 when absent.
    int32_t indexOfEntry(const ClsZipEntry2* entry) const;
    // The first entry after the one with this id that is not skipped (kind
    // 3). pos is where the list last held that entry (tried first, else the
    // list is searched from the start); it becomes the next entry's position.
    // Null at the end or when the list no longer holds the entry.
    ClsZipEntry2* nextEntry(int32_t id, int32_t& pos);
    // Removes the entry from the list (it stays registered until the archive
    // is cleared); false when the list does not hold it.
    [[nodiscard]] bool DeleteEntry(ClsZipEntry2* entry);
    ClsZipEntry2* AppendNew(const XString& name);
    ClsZipEntry2* AppendNewDir(const XString& name);
    // A new empty data entry placed before the given position (clamped to the
    // list); none for an empty name.
    ClsZipEntry2* InsertNew(const XString& name, int32_t beforeIndex);
    // A data entry holding the inflated form of raw deflate bytes.
    ClsZipEntry2* appendCompressedBuffer(const XString& name, const DataBuffer& deflated,
                                         LogBase& log);
    void SetCompressionLevel(int32_t level);
    [[nodiscard]] bool VerifyPassword();
    // True unless the comment is an own-scheme comment whose check field the
    // DecryptPassword does not pass; ownScheme tells whether it is one.
    [[nodiscard]] bool checkCommentPassword(bool& ownScheme, LogBase& log);

    // ---- Opening ----
    [[nodiscard]] bool OpenZip(const XString& path, ProgressEvent* progress);
    // The body of OpenZip, logging into log.
    [[nodiscard]] bool openZipFile(const XString& path, ProgressEvent* progress, LogBase& log);
    // Walks the file named by FileName.
    [[nodiscard]] bool openFromFile(ProgressEvent* progress, LogBase& log);
    // Takes the block (allocated with new[]) and walks it in place.
    [[nodiscard]] bool openFromMemory(unsigned char* block, uint64_t length, LogBase& log);
    // A copy of the bytes, opened as an archive in memory. No bytes at all
    // fail before anything is discarded.
    [[nodiscard]] bool openFromBytes(const unsigned char* bytes, uint64_t length, LogBase& log);
    // The end record of the opened archive.
    const ZipEndOfDir& endRecord() const { return *m_endRecord; }

    // ---- Writing, appending and opening from the web ----
    [[nodiscard]] bool WriteZip(ProgressEvent* progress);
    [[nodiscard]] bool WriteZipAndClose(ProgressEvent* progress);
    [[nodiscard]] bool OpenFromWeb(const XString& url, WebFetcher& fetcher,
                                   ProgressEvent* progress);
    [[nodiscard]] bool AppendZip(const XString& path);
    [[nodiscard]] bool QuickAppend(const XString& path);
    [[nodiscard]] bool AppendFiles(const XString& spec, bool recurse, ProgressEvent* progress);
    [[nodiscard]] bool AppendOneFileOrDir(const XString& path, bool saveExtraPath);

    // ---- Self-extracting executables ----
    // The stub image and the payload of every entry; a partly written file
    // is removed.
    [[nodiscard]] bool WriteExe(const XString& path, ProgressEvent* progress);
    [[nodiscard]] bool writeExeHousing(Output& out, ProgressEvent* progress, LogBase& log);
    [[nodiscard]] bool writeSfxPayload(const DataBuffer& stub, Output& out, bool encrypt,
                                       int keyBits, const char* passwordUtf8,
                                       ProgressEvent* progress, LogBase& log);
    // The settings the stub receives (created on first use).
    SfxConfig& sfxConfig();

    // ---- Extraction (the count is of extracted entries) ----
    [[nodiscard]] bool Unzip(const XString& dir, ProgressEvent* progress, int32_t& count);
    [[nodiscard]] bool UnzipNewer(const XString& dir, ProgressEvent* progress, int32_t& count);
    [[nodiscard]] bool UnzipInto(const XString& dir, ProgressEvent* progress, int32_t& count);
    [[nodiscard]] bool UnzipMatching(const XString& dir, const XString& pattern, bool verbose,
                                     ProgressEvent* progress, int32_t& count);
    [[nodiscard]] bool UnzipMatchingInto(const XString& dir, const XString& pattern, bool verbose,
                                         ProgressEvent* progress, int32_t& count);
    [[nodiscard]] bool Extract(const XString& dir, ProgressEvent* progress);
    [[nodiscard]] bool ExtractNewer(const XString& dir, ProgressEvent* progress);
    [[nodiscard]] bool ExtractMatching(const XString& dir, const XString& pattern,
                                       ProgressEvent* progress);

    // ---- Adding from the file system ----
    [[nodiscard]] bool AppendFilesEx(const XString& spec, bool recurse, bool saveExtraPath,
                                     bool archiveOnly, bool includeHidden, bool includeSystem,
                                     ProgressEvent* progress, int32_t& count);
    bool isExcluded(const char* path, LogBase& log) const;
    void logExclusions(LogBase& log) const;
    const XString& appendFromDir() const { return m_appendFromDir; }
    void put_AppendFromDir(const XString& s) { m_appendFromDir.copyFromX(s); }

    // ---- Counts ----
    int32_t get_NumEntries() const { return m_entries.getSize(); }
    int32_t get_FileCount() const;

    // ---- Settings ----
    int32_t m_oemCodePage;
    bool m_caseSensitive = false;
    bool m_overwriteExisting = true;
    bool m_ignoreAccessDenied = true;
    bool m_passwordProtect = false;
    int32_t m_encryption = 0;
    int32_t m_encryptKeyLength = 128;
    bool m_clearArchiveAttribute = false;
    bool m_clearReadOnlyAttr = false;
    bool m_verboseLogging = false;
    bool m_discardPaths = false;
    bool m_textFlag = false;
    bool m_hasZipFormatErrors = false;
    // Records of the opened archive were so damaged that an entry may be
    // missing or incomplete: extraction cannot answer success, nor can a
    // write of the archive.
    bool m_damaged = false;
    // The last open failed: the object stands for no archive until NewZip,
    // CloseZip or an open that succeeds, and operations on the archive fail.
    bool m_openFailed = false;
    // How long QuickAppend waits for another process's append to the same
    // archive to end before it gives up: a holder that hangs must not hold
    // the caller for ever.
    static constexpr uint32_t kAppendLockWaitMs = 30000;
    uint32_t m_appendLockWaitMs = kAppendLockWaitMs;
    int32_t compressionLevel() const { return m_compressionLevel; }

    // Texts (UTF-8 unless said otherwise).
    void get_Comment(XString& out) const { out.copyFromX(m_comment); }
    void put_Comment(const XString& s) { m_comment.copyFromX(s); }
    void get_FileName(XString& out) const { out.copyFromX(m_fileName); }
    void put_FileName(const XString& s) { m_fileName.copyFromX(s); }
    void get_PathPrefix(XString& out) const { out.copyFromX(m_pathPrefix); }
    void put_PathPrefix(const XString& s) { m_pathPrefix.copyFromX(s); }
    // Passwords are kept in the ANSI form, as the archive formats use them.
    void get_DecryptPassword(XString& out) const;
    void put_DecryptPassword(const XString& s);
    void get_EncryptPassword(XString& out) const;
    void put_EncryptPassword(const XString& s);
    // Both passwords; the pipeline settings keep theirs.
    void SetPassword(const XString& s);

    const XString& tempDir() const { return m_tempDir; }
    // The opened archive's bytes when it was opened from memory (else null),
    // and the path of the opened file.
    const unsigned char* archiveBytes() const { return m_archiveData.get(); }
    uint64_t archiveLength() const { return m_archiveLength; }
    const XString& openedPath() const { return m_openedPath; }
    const XString& pathPrefix() const { return m_pathPrefix; }
    bool isStoredExtension(const char* ext) const;
    PipelineHelp& pipelineSettings() { return m_pipeline; }
    ZipSystem* zipSystem() const { return m_system; }

    // While a write runs, each folder the listed files were found below is
    // held open from the write's start, and every source is reached from
    // that handle: a folder swapped for a link between two entries cannot
    // lead the rest outside. heldRoot gives -1 (no handle) outside a write,
    // for a folder not held, and for one that is not the folder listed
    // (rootId): that entry then opens it by path and fails, naming it.
    class HoldRoots {
    public:
        explicit HoldRoots(ClsZip2& zip);
        ~HoldRoots();
        HoldRoots(const HoldRoots&) = delete;
        HoldRoots& operator=(const HoldRoots&) = delete;

    private:
        ClsZip2& m_zip;
        bool m_outer;
    };
    intptr_t heldRoot(const std::string& root, const platform::FolderId& rootId) const;

private:
    // The write core and the append paths; their records are in
    // ClsZip2Write.h, which only the archive's own files include.
    struct WriteStats;
    struct KeptDirectory;
    struct AppendPaths;
    static constexpr int32_t kWriteOk = 0;
    static constexpr int32_t kWriteFailed = -1;
    // The write core: every entry's local header and data from the output's
    // position on (offset is that position), the central directory, the Zip64
    // end records when needed and the end record. Entries of `leading` (from
    // another archive object, unchanged) go first. kWriteOk or kWriteFailed.
    [[nodiscard]] int32_t writeZipToOutput(Output& out, uint64_t offset, ProgressEvent* progress,
                                           const ExtPtrArray* leading, const KeptDirectory* kept,
                                           WriteStats& stats, LogBase& log);
    // Writes the archive to a new file beside the target and renames it over
    // the target in one step (the archive is cleared just before, with
    // clearBeforeReplace). A failure leaves the target as it was.
    [[nodiscard]] bool writeArchiveFile(const XString& target, ProgressEvent* progress,
                                        const ExtPtrArray* leading, const KeptDirectory* kept,
                                        bool clearBeforeReplace, WriteStats& stats, LogBase& log);
    // writeArchiveFile to FileName; with reopen the result is opened again.
    // True when written (and reopened) and every entry counted as written.
    [[nodiscard]] bool writeZipFile(bool reopen, ProgressEvent* progress, LogBase& log);
    // The end record found backwards from the end of the open file within
    // the last 64 KiB and 22 bytes: its offset and the bytes from there to
    // the end. False when there is none.
    [[nodiscard]] static bool findEndOfDir(TessaroHandle& file, DataBuffer& record, int64_t& offset,
                                           LogBase& log);
    void resolveAppendPaths(const XString& spec, bool saveExtraPath, AppendPaths& out);
    // Appends and registers a new entry.
    ClsZipEntry2* addEntry(ClsZipEntry2* entry, int32_t position);
    // The bodies of QuickAppend: in place after the 32-bit end record, or a
    // full rewrite for an archive with Zip64 end records.
    [[nodiscard]] bool quickAppendInPlace(const XString& path, LogBase& log);
    [[nodiscard]] bool rewriteWithEntries(const XString& path, LogBase& log);
    [[nodiscard]] bool appendFileEntry(const XString& inZipName, const XString& fullPath,
                                       LogBase& log);
    // The body of every extraction method; pattern null for all entries.
    [[nodiscard]] bool unzipCommon(const XString& dir, const XString* pattern, bool newerOnly,
                                   bool flatten, ProgressEvent* progress, const char* method,
                                   int32_t& count);
    [[nodiscard]] bool unzipEntries(const XString& dir, bool flatten, const XString* pattern,
                                    bool newerOnly, ProgressEvent* progress, int32_t& count,
                                    LogBase& lg);
    // Mapped entries for the walked records (the list gives them up), and
    // the encryption settings the archive uses.
    void addWalkedEntries(std::vector<std::unique_ptr<ZipWalkEntry>>& walked);
    void copyCryptToPipeline();
    // After a walk: an own-scheme comment with a check field must pass the
    // DecryptPassword, else the archive is closed with the given message.
    [[nodiscard]] bool checkOpenedComment(const char* invalid, LogBase& lg);
    // The last steps of opening a file or a block in memory: the encryption
    // the archive uses, the password checks, then the entries are added.
    // False (archive closed) when the password does not fit.
    // firstEncrypted: what the walk found (ZipWalk::Output).
    [[nodiscard]] bool checkOpenedFileEncryption(std::vector<std::unique_ptr<ZipWalkEntry>>& walked,
                                                 const ZipWalkEntry* firstEncrypted, LogBase& lg);
    [[nodiscard]] bool
    checkOpenedMemoryEncryption(std::vector<std::unique_ptr<ZipWalkEntry>>& walked,
                                const ZipWalkEntry* firstEncrypted, LogBase& lg);
    static void normaliseExtension(const char* ext, StringBuffer& out);
    // False, with a log line, after a failed open.
    [[nodiscard]] bool refuseAfterFailedOpen(LogBase& lg) const;
    // True, with a log line, when the opened archive's records were damaged:
    // written again it would lose what they held while answering success.
    [[nodiscard]] bool refuseDamagedWrite(LogBase& lg) const;

    ZipSystem* m_system;
    int32_t m_compressionLevel = 6;
    HashMap m_storedExtensions;
    ExtPtrArray m_entries;
    // Folder path -> open handle and which folder it is, while a write
    // runs (HoldRoots).
    struct HeldRoot {
        std::string path;
        intptr_t handle;
        uint64_t device;
        uint64_t inode;
    };
    std::vector<HeldRoot> m_heldRoots;
    bool m_holdingRoots = false;
    XString m_comment;
    XString m_fileName;
    XString m_openedPath;
    XString m_pathPrefix;
    XString m_decryptPassword;
    XString m_encryptPassword;
    XString m_tempDir;
    XString m_appendFromDir;
    PipelineHelp m_pipeline;
    std::unique_ptr<ZipEndOfDir> m_endRecord;
    std::unique_ptr<SfxConfig> m_sfxConfig;
    // The bytes of an archive opened from memory.
    std::unique_ptr<unsigned char[]> m_archiveData;
    uint64_t m_archiveLength = 0;
};

} // namespace tessaro
