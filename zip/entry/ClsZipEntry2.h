#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessaro::platform {
enum class ListedOpen : uint8_t;
struct FileState;
struct FolderId;
} // namespace tessaro::platform

namespace tessaro {

class SourceWatch;

class ClsZip2;
class ExtractDir;
class FileTime64;
class HashMap;
class LogBase;
struct MappedData;
struct MappedOrigin;
class ZipPipeline;
class Output;
class ProgressEvent;
class ProgressMonitor;
class SimpleArchive;
class SysTimeRec;
class XString;
class ZipCryptParams;
class ZipWalkEntry;

// What the central record of an entry needs from the entry's local write
// (known only once the data was written).
struct ZipEntryCache {
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint32_t externalAttributes = 0;
    uint64_t localHeaderOffset = 0;
    uint32_t crc = 0;
    uint16_t bitFlags = 0;
    uint16_t method = 0;     // as written: 99 under WinZip AES
    uint16_t realMethod = 0; // the method of the data itself
    bool directory = false;
    uint16_t madeBy = 45; // version made by of a new entry's central record
};

// One entry of an archive: either one read from an opened archive, or
// something to add when the archive is written (a file on disk, bytes in
// memory, a new directory). Entries are owned by their archive's registry
// (ZipSystem) and found again by id; the archive's list only points at them.
class ClsZipEntry2 : public TessaroObject {
public:
    static constexpr uint8_t kValid = 0xCF;

    // Entry kinds.
    static constexpr uint8_t kMapped = 0;
    static constexpr uint8_t kFile = 1;
    static constexpr uint8_t kData = 2;
    static constexpr uint8_t kSkipped = 3;
    static constexpr uint8_t kNewDir = 4;

    // Flag bits.
    static constexpr uint8_t kFlagSkip = 0x01;
    static constexpr uint8_t kFlagWritten = 0x02;
    static constexpr uint8_t kFlagDirectory = 0x04;

    ~ClsZipEntry2() override;

    // Factories: each gives a new entry owned by the caller. Names are UTF-8;
    // every "\" in them becomes "/".
    // A file entry's source is read again, at the write, below the folder
    // the caller named: the first rootLength bytes of the path (0: the
    // folder holding it), each folder after that reached without following
    // a link, and the file itself through one only when leafIsLink (it was
    // one when listed). rootId: that folder as listed; a folder found at its
    // path later that is another one fails the read.
    [[nodiscard]] static ClsZipEntry2*
    createFileEntry(ClsZip2* zip, bool isDirectory, const char* nameUtf8,
                    const char* sourcePathUtf8, uint32_t rootLength = 0, bool leafIsLink = true,
                    int64_t listedSize = -1, const platform::FolderId* rootId = nullptr);
    // The folder a file entry's source is read below (its first rootLength
    // bytes); false for other kinds and for a source named on its own.
    bool listedRoot(std::string& out) const;
    [[nodiscard]] static ClsZipEntry2* createDataEntry(ClsZip2* zip, const char* nameUtf8,
                                                       const void* data, uint32_t length);
    [[nodiscard]] static ClsZipEntry2* createNewDirEntry(ClsZip2* zip, const char* nameUtf8);
    // An entry of an opened archive; takes the walked record. With an
    // origin the record belongs to that other archive file (AppendZip),
    // whose bytes the entry reads while zip's settings apply to writing.
    [[nodiscard]] static ClsZipEntry2*
    createMappedEntry(ClsZip2* zip, ZipWalkEntry* walked,
                      std::shared_ptr<const MappedOrigin> origin = nullptr);
    // Gives up the walked record of a mapped entry (null for other kinds);
    // the entry is left without data.
    [[nodiscard]] std::unique_ptr<ZipWalkEntry> takeWalkEntry();

    // The walked record of a mapped entry; null for the other kinds.
    const ZipWalkEntry* walkEntry() const { return isValid() ? m_walk.get() : nullptr; }

    bool isValid() const { return m_validity == kValid; }
    int32_t getId() const { return isValid() ? m_id : 0; }
    uint8_t getEntryType() const { return isValid() ? m_type : 0; }
    bool isSkippedKind() const { return isValid() && m_type == kSkipped; }
    ClsZip2* getZip() const { return isValid() ? m_zip : nullptr; }

    // The name as held (UTF-8, "/" separators); a file entry standing for a
    // directory ends in "/".
    void getFileName(StringBuffer& out) const;
    void getFileNameX(XString& out) const;
    // Sets the name from UTF-8 text, every "\" becoming "/".
    void setFileName(const char* nameUtf8);
    void getComment(StringBuffer& out) const;
    void setComment(const char* textUtf8);

    bool isDirectory() const;
    uint64_t getUncompressedSize() const;
    uint64_t getCompressedSize() const;

    uint8_t getCompressionMethod() const { return isValid() ? m_method : 0; }
    uint8_t getCompressionLevel() const { return isValid() ? m_level : 0; }
    // Method 8 when true, else 0.
    void setDeflate(bool deflate);
    // 0 to 9; anything else becomes 6.
    void setCompressionLevel(int32_t level);
    uint32_t getCrc() const { return isValid() ? m_crc : 0; }

    // The archive's settings for writing: kind, traditional flag, key length
    // and the encryption password.
    // False, with a log line, when the password cannot be had in the bytes
    // its encryption takes (zipPasswordBytes).
    bool getCryptParams(ZipCryptParams& out, LogBase& log) const;
    void setTextFlag(bool on);

    // Writes the local header and the data at the output's position, then
    // rewrites the header in place (at its full 64-bit position) with the
    // final CRC and sizes; offset grows by every byte written. codePage is
    // the code page for names (65001: UTF-8 with flag bit 11, which a name
    // the code page cannot hold gets too).
    [[nodiscard]] bool zipEntry(Output* out, uint64_t& offset, ProgressMonitor* monitor,
                                LogBase& log, uint64_t& compressedSize, uint32_t& crc,
                                int32_t codePage, bool& fileNotFound, bool& accessDenied,
                                bool verbose);
    // The central record, from what the last zipEntry cached; baseOffset is
    // added to the local-header offset.
    [[nodiscard]] bool zipDirEntry(Output* out, uint64_t& offset, LogBase& log, int32_t codePage,
                                   uint64_t baseOffset, bool verbose);
    const ZipEntryCache* cache() const { return m_cache.get(); }

    // ---- Bringing the data out ----
    // The entry's data as raw deflate bytes, ready for another archive:
    // a mapped entry's stored bytes pass unchanged when they are plain
    // deflate, anything else (stored, other methods, encrypted) is decoded
    // and deflated anew; file and data entries are deflated. A directory or
    // an empty entry gives no bytes and true. out is cleared first.
    [[nodiscard]] bool copyCompressed(DataBuffer& out, LogBase& log);
    // Deflates (or stores, for method 0 without encryption) the entry's
    // source into out with the archive's writing encryption; a directory
    // writes nothing and sets isDirectory.
    [[nodiscard]] bool compressFile(Output* out, uint64_t& compressedSize, uint32_t& crc,
                                    bool& isDirectory, LogBase& log);
    [[nodiscard]] bool compressData(Output* out, uint64_t& compressedSize, uint32_t& crc,
                                    LogBase& log);

    // The decoded bytes to an output. For a mapped entry every method and
    // encryption is undone, the output never gets more than the declared
    // size, and the CRC-32 must match (WinZip AES vendor version 2 has its
    // authentication code instead).
    [[nodiscard]] bool inflateToOutput(Output* out, ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] bool inflateToMemory(DataBuffer& out, ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] bool inflateToBuffer(DataBuffer& out, LogBase& log);
    // Adds the entry to a self-extractor payload as a file or directory
    // record.
    [[nodiscard]] bool addToSfxArchive(SimpleArchive& archive, ProgressMonitor* monitor,
                                       LogBase& log);

    // Writes the entry below the extraction directory (names are cleaned:
    // absolute names, drive letters and ".." are refused and logged). A
    // failed entry leaves no partial file. failedDirs (may be null) keeps
    // directories already reported as not creatable; extracted grows by one
    // per extracted entry.
    [[nodiscard]] bool inflateEntry(ExtractDir& dir, bool discardPaths, bool clearReadOnly,
                                    bool verbose, LogBase& log, ProgressMonitor* monitor,
                                    HashMap* failedDirs, int32_t& extracted);
    // The relative path the entry extracts to ("/" separators, "/" at the end
    // for a directory); false when the name is refused (reason logged).
    [[nodiscard]] bool extractPath(bool discardPaths, std::string& out, LogBase* log) const;

    // True when the archive's DecryptPassword opens this mapped entry;
    // notEncrypted stays true for entries without encryption.
    [[nodiscard]] bool verifyPassword(bool& notEncrypted, LogBase& log);

    // For a mapped entry: the method of the data itself (under WinZip AES
    // the one its extra field names).
    uint16_t realMethod() const;

    // ---- One entry as the entry plug-in sees it ----
    // The two sizes as a script's 32-bit integer (mapped: the central
    // record's; file: the source's current size; data: its length, no
    // compressed length); -1 for a size of 2 GiB or more, which it cannot
    // hold.
    int32_t uncompressedLength32() const;
    int32_t compressedLength32() const;
    // The entry's time by kind: a mapped entry's DOS stamp read without any
    // zone, a file's last-write time, a data entry's set time, else now.
    void entryFileTime(FileTime64& out) const;
    // The DOS stamp of a mapped or data entry: one set on it, else a mapped
    // entry's central record's; false when there is none.
    bool dosStamp(uint16_t& date, uint16_t& time) const;
    // The time as calendar fields; fields a calendar cannot hold are taken
    // from the current UTC time, an impossible day becomes 1. Logs into the
    // owning archive under "FileDateTime".
    void getFileDateTime(SysTimeRec& out);
    // Stores the time by kind (no zone applied); a record that is not a valid
    // date, or one a DOS stamp cannot hold, changes nothing.
    void setFileDateTime(const SysTimeRec& t);
    // Extracts this one entry below dir, keeping its stored path or not; the
    // same name rules as the archive's extraction. Logs into the owning
    // archive under "Extract" or "ExtractInto".
    [[nodiscard]] bool extractOne(const XString& dir, ProgressEvent* progress, bool discardPath);
    // Where the archive's registry holds the entry (-1 before registration).
    int32_t registryIndex() const { return m_registryIndex; }
    void setRegistryIndex(int32_t index) { m_registryIndex = index; }
    // The clock behind "now" in the date operations: the current UTC time as
    // a FILETIME count. Null restores the system clock.
    using UtcClock = uint64_t (*)();
    static void setUtcClock(UtcClock clock);

    void setSkip(bool skip);
    bool isSkipped() const;
    void setWritten(bool written);
    bool isWritten() const;

private:
    ClsZipEntry2(ClsZip2* zip, uint8_t type, const char* nameUtf8);

    // The name as written: converted to the code page, with the path rules
    // of the archive for mapped and data entries, "/" after directories.
    [[nodiscard]] bool nameForArchive(int32_t codePage, StringBuffer& out, bool& utf8) const;
    // The "version made by" of a central record whose name is (utf8) or is
    // not written as UTF-8.
    static uint16_t madeByForName(uint16_t madeBy, bool utf8);
    // The archive a mapped entry's bytes lie in: its origin's file, else
    // the owning archive's image.
    [[nodiscard]] bool openMappedImage(MappedData& md, LogBase& log) const;
    // The password (and the code page it is taken in) that opens this
    // mapped entry's stored bytes.
    void sourcePassword(XString& out, int32_t& codePage) const;
    // Points the pipeline at this mapped entry's stored bytes (a copy in
    // memory up to blockLimit, else a range of the image) and tells it how
    // they are encrypted.
    [[nodiscard]] bool setMappedSource(ZipPipeline& pipe, MappedData& md, uint64_t blockLimit,
                                       LogBase& log) const;
    // Runs a pipeline whose source is set: the entry's level, the archive's
    // writing encryption, deflated unless stored without encryption.
    [[nodiscard]] bool runWritePipeline(ZipPipeline& pipe, Output* out, uint64_t& compressedSize,
                                        uint32_t& crc, LogBase& log) const;
    [[nodiscard]] bool extractMapped(ExtractDir& dir, bool discardPaths, bool clearReadOnly,
                                     bool verbose, LogBase& log, ProgressMonitor* monitor,
                                     HashMap* failedDirs, int32_t& extracted);
    [[nodiscard]] bool writeLocal(Output* out, uint64_t& offset, ProgressMonitor* monitor,
                                  LogBase& log, uint64_t& compressedSize, uint32_t& crc,
                                  int32_t codePage, bool& fileNotFound, bool& accessDenied,
                                  bool verbose);
    // The steps of writeLocal, sharing one record of what the entry is and
    // where its header lies.
    struct LocalWrite;
    [[nodiscard]] std::optional<bool> describeFileSource(LocalWrite& w, bool& fileNotFound,
                                                         bool& accessDenied);
    void describeDataSource(LocalWrite& w);
    [[nodiscard]] bool describeMappedSource(LocalWrite& w);
    // A mapped entry's data decodes to its central record's size and CRC
    // (the reason logged when not).
    [[nodiscard]] bool readsAsListed(LogBase& log);
    [[nodiscard]] bool writeProvisionalHeader(LocalWrite& w);
    void cacheWritten(const LocalWrite& w, uint64_t compressedSize, uint32_t crc);
    [[nodiscard]] bool writeEntryData(LocalWrite& w);
    [[nodiscard]] bool rewriteLocalHeader(LocalWrite& w);

    // The source file's path (UTF-8), empty for the other kinds.
    const char* sourcePath() const { return m_sourcePath ? m_sourcePath->getString() : ""; }
    // Opens the source file as it was listed (see createFileEntry).
    [[nodiscard]] bool openListedSource(SourceWatch& watch, LogBase& log) const;
    // Looks at the source as openListedSource would reach it, without an
    // open: its time, size and mode come from the listed node, never from
    // whatever its full path leads to now.
    platform::ListedOpen lookListedSource(platform::FileState& st) const;
    // The listed root's identity (unknown when not taken).
    platform::FolderId listedRootId() const;

    // The small fields first, packed: an archive holds many entries.
    uint8_t m_validity = kValid;
    uint8_t m_type;
    uint8_t m_method = 8;
    uint8_t m_level = 6;
    uint8_t m_flags = 0;
    uint8_t m_textFlagSet = 0;
    uint8_t m_textFlag = 0;
    // Kind 1: whether the source is a directory, and whether its final
    // name was a link when it was listed.
    bool m_sourceIsDirectory = false;
    bool m_sourceLeafIsLink = true;
    // Kind 1: whether the root's identity below was taken at the listing.
    bool m_sourceRootKnown = false;
    int32_t m_id;
    int32_t m_registryIndex = -1;
    // Kind 1: how much of the source path is the folder the caller named.
    uint32_t m_sourceRootLength = 0;
    uint32_t m_crc = 0;
    // Kind 1: the source's size when listed (-1: not known).
    int64_t m_sourceListedSize = -1;
    // Kind 1: the listed root's device and inode.
    uint64_t m_sourceRootDevice = 0;
    uint64_t m_sourceRootInode = 0;
    // Kinds 0 and 2: a DOS time set on the entry (a mapped entry's records
    // keep the time they were read with: traditional encryption may check
    // its password against it).
    uint16_t m_dataDosDate = 0;
    uint16_t m_dataDosTime = 0;
    bool m_dataTimeSet = false;
    std::unique_ptr<StringBuffer> m_comment;
    std::unique_ptr<StringBuffer> m_name;
    ClsZip2* m_zip;
    // Kind 0: the records read from the archive, and the other archive
    // they were read from when that is not the owning one.
    std::unique_ptr<ZipWalkEntry> m_walk;
    std::shared_ptr<const MappedOrigin> m_origin;
    // Kind 1: the file on disk (its own block: an entry read from an
    // archive has none).
    std::unique_ptr<StringBuffer> m_sourcePath;
    // Kind 1: an explicitly set time as an OLE date (0: none).
    double m_fileTimeOle = 0.0;
    // Kind 2: the bytes to add.
    std::unique_ptr<DataBuffer> m_data;
    std::unique_ptr<ZipEntryCache> m_cache;
};

} // namespace tessaro
