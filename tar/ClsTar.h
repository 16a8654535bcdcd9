#pragma once

#include "core/ClsBase.h"
#include "core/output/Output.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "crypto/digest/ZipCRC.h"
#include "platform/files.h"
#include "tar/TarHeader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace tessaro {

class ClsDirTree;
class DataSource;
class ExtractDir;
class TessaroHandle;
class StagedFile;
class FileInfo;
class ProgressEvent;
class ProgressMonitor;
class TessaroCompress;

// TAR archives: writing local directory trees as an archive (plain, gzip,
// bzip2), extracting plain archives from a seekable file, listing them as
// XML, and extracting compressed ones while they are decompressed. For the
// last, the object is itself the decompressor's output: every chunk written
// to it drives the streaming extraction.
class ClsTar : public ClsBase, public Output, public TessaroCritSec {
public:
    // Extension records larger than this are refused.
    static constexpr uint64_t kMaxExtensionRecord = 100000;

    ClsTar();
    ~ClsTar() override;

    // ---- Settings ----
    XString m_charset;
    XString m_userName;
    XString m_groupName;
    int32_t m_userId = 1000;
    int32_t m_groupId = 1000;
    int32_t m_fileMode = 0644;
    int32_t m_dirMode = 0755;
    int32_t m_scriptFileMode = 0755;
    int32_t m_heartbeatMs = 0;
    bool m_verboseLogging = false;
    XString m_untarFromDir;
    XString m_untarMatchPattern;
    bool m_untarCaseSensitive = false;
    bool m_untarDiscardPaths = false;
    bool m_noAbsolutePaths = true;
    bool m_untarDebugLog = false;
    int32_t m_untarMaxCount = 0;

    // "posix" reads as "pax", "star" as "ustar"; anything unknown as "gnu".
    void put_WriteFormat(const XString& format);
    void get_WriteFormat(XString& out) const { out.setFromUtf8(m_writeFormat.c_str()); }
    // Trailing "/" removed.
    void put_DirPrefix(const XString& prefix);
    void get_DirPrefix(XString& out) const { out.copyFromX(m_dirPrefix); }

    // ---- Writing ----
    [[nodiscard]] bool AddDirRoot(const XString& dirPath);
    bool GetDirRoot(int32_t index, XString& out);
    int32_t NumDirRoots();
    [[nodiscard]] bool WriteTar(const XString& tarPath, ProgressEvent* event);
    [[nodiscard]] bool WriteTarGz(const XString& outPath, ProgressEvent* event);
    [[nodiscard]] bool WriteTarBz2(const XString& outPath, ProgressEvent* event);
    [[nodiscard]] bool WriteTarZ(const XString& outPath, ProgressEvent* event);

    // ---- Reading ----
    // The number of members extracted, -1 on failure.
    [[nodiscard]] int32_t Untar(const XString& tarPath, ProgressEvent* event);
    [[nodiscard]] bool UntarGz(const XString& path, ProgressEvent* event);
    [[nodiscard]] bool UntarBz2(const XString& path, ProgressEvent* event);
    [[nodiscard]] bool UntarZ(const XString& path, ProgressEvent* event);
    [[nodiscard]] bool ListXml(const XString& tarPath, XString& out, ProgressEvent* event);

    // ---- The decompressors' output ----
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override;

    // One chunk of decompressed archive bytes and the steps it enables
    // (used by write; public for tests that drive the extraction).
    void resetStreamingUntar();
    // A destination must be open (beginStreamingUntar) before feeding.
    [[nodiscard]] bool beginStreamingUntar(LogBase& log);
    [[nodiscard]] bool feedStreamingUntar(const unsigned char* data, uint32_t length, bool& end,
                                          LogBase& log);
    [[nodiscard]] bool finishStreamingUntar(LogBase& log);

private:
    enum class Dialect { Gnu, Pax, Ustar };
    // The times of an extracted member's file (logged with VerboseLogging).
    void setMemberTimes(TessaroHandle& file, const TarHeader& h, LogBase& lg);
    struct MemberPath {
        std::string rel; // relative path, "/"-separated, UTF-8
        std::string out; // the destination path as shown to callers and logs
    };

    // Writer.
    [[nodiscard]] bool writeArchive(const char* opName, const XString& outPath, int32_t algorithm,
                                    ProgressEvent* event);
    [[nodiscard]] bool writeAllRoots(ProgressMonitor* monitor, LogBase& log, ProgressEvent* event);
    // The entry's facts come from the walk that found it.
    // pathInTar has its backslashes turned into "/" here.
    [[nodiscard]] bool addFileToTar(const std::string& fullPath, const std::string& relPath,
                                    std::string& pathInTar, const ClsDirTree& entry,
                                    ProgressMonitor* monitor, LogBase& log, ProgressEvent* event);
    // True (logged) when the walk passed over a name it cannot carry.
    static bool leftOut(const ClsDirTree& tree, LogBase& lg);
    // A walked path in the long form callers and logs are shown.
    static std::string longPathOf(const std::string& path);
    // unixMode: the file's type and permission bits (0 where the system
    // has none: the FileMode, DirMode and ScriptFileMode settings apply).
    [[nodiscard]] bool writeEntryHeader(const char* pathInTar, bool isDir, uint64_t size,
                                        int64_t mtime, uint32_t unixMode, ProgressMonitor* monitor,
                                        LogBase& log);
    [[nodiscard]] bool writeLongLinkHeader(const std::string& path, ProgressMonitor* monitor,
                                           LogBase& log);
    // An extended header holding the long path (when longPath) and the
    // time (when it does not fit the octal field).
    [[nodiscard]] bool writePaxHeader(const std::string& path, bool longPath, bool isDirectory,
                                      int64_t mtime, ProgressMonitor* monitor, LogBase& log);
    void fillCommonFields(unsigned char* block, bool gnuMagic);
    [[nodiscard]] bool writeFileData(DataSource& source, uint64_t size, ProgressMonitor* monitor,
                                     LogBase& log);
    [[nodiscard]] bool writeOutput(const void* data, uint32_t length, ProgressMonitor* monitor,
                                   LogBase& log);
    [[nodiscard]] bool writeZeros(uint32_t count, ProgressMonitor* monitor, LogBase& log);
    // Collects small writes for the output file (one system call per block
    // of headers and padding would dominate a tree of small files).
    [[nodiscard]] bool emit(const void* data, uint32_t length, LogBase& log);
    [[nodiscard]] bool flushOutput(LogBase& log);
    bool heartbeatAborted(ProgressMonitor* monitor);

    // Reader.
    // The permission bits a member's file or directory gets (0: none, the
    // defaults of a new file stay): only regular files and directories take
    // them.
    static uint32_t memberPermissions(const TarHeader& h);
    // Type flags whose member becomes a file holding the member's data.
    static bool extractsAsFile(char typeflag);
    // True (logged) for a member that is no file, directory or link: its
    // data are not a file's content.
    static bool refuseMemberKind(const TarHeader& h, const MemberPath& mp, LogBase& lg);
    // A volume label ('V'): logged, to be passed over with its data.
    static bool skipVolumeLabel(const TarHeader& h, LogBase& lg);
    // The next header of a plain archive with what belongs to it ahead of
    // the data (an old GNU sparse map's extension blocks); position moves
    // past all of it. The one walk Untar and ListXml share.
    [[nodiscard]] static bool readMemberHeader(DataSource& source, TarHeader& h, unsigned char* raw,
                                               bool& end, int64_t& position, LogBase& lg);
    // Checks a sparse member's map before its file is made; true for every
    // other member. False (logged) when the map is refused.
    static bool beginSparse(const TarHeader& h, const MemberPath& mp, LogBase& lg);
    // Member data into the file: in order, or where a sparse map puts them.
    [[nodiscard]] static bool placeData(StagedFile& out, TarSparseMap* sparse,
                                        const unsigned char* data, uint32_t n, std::string& why,
                                        LogBase& lg);
    // All of a sparse member's data placed; the file takes its real size.
    [[nodiscard]] static bool endSparse(StagedFile& out, const TarSparseMap& sparse, LogBase& lg);
    [[nodiscard]] int32_t untarFromSource(DataSource& source, LogBase& log,
                                          ProgressMonitor* monitor, ProgressEvent* event);
    // The steps of untarFromSource, sharing one record of the run.
    struct UntarRun;
    enum class UntarStep { Next, End, Fail };
    enum class MemberResult { Made, Failed, Stop };
    [[nodiscard]] bool readExtensionRecord(UntarRun& u, std::unique_ptr<TarHeader>& h);
    [[nodiscard]] UntarStep untarMember(UntarRun& u, std::unique_ptr<TarHeader> h);
    [[nodiscard]] MemberResult extractFileMember(UntarRun& u, const TarHeader& h,
                                                 const MemberPath& mp);
    // A member's path (or a link's target) as the destination takes it.
    [[nodiscard]] bool memberPath(const std::string& path, bool isDirectory, MemberPath& out,
                                  LogBase& log);
    // A hard-link member: the file its target names, when this run made
    // that file, under the member's name as well. False (logged) otherwise.
    [[nodiscard]] bool linkMember(ExtractDir& dest, const TarHeader& h, const MemberPath& mp,
                                  LogBase& log);
    // The files this run has made, by a hash of their relative paths: the
    // only targets a hard link may name.
    void rememberMadeFile(const std::string& rel, bool made);
    [[nodiscard]] bool createOutputFile(DataSource& source, const char* outPath, const TarHeader& h,
                                        LogBase& log, ProgressMonitor* monitor);

    // Streaming.
    [[nodiscard]] bool handleStreamHeader(const unsigned char* block, LogBase& log);
    // A member's header completed by its records: its file, directory or
    // link made, its data then written or passed over.
    void startStreamMember(std::unique_ptr<TarHeader> h, LogBase& log);
    // A member whose mode cannot be set is a failure of the whole run
    // (m_streamOk), not of the stream: the next members still come out.
    void endStreamMember(LogBase& log);
    // Closes the file being written and removes it (its data are not all
    // there).
    void dropStreamFile();
    [[nodiscard]] bool failStream(const char* error, LogBase& log);
    [[nodiscard]] bool inflateGzipMembers(DataSource& source, ProgressMonitor* monitor,
                                          LogBase& log);
    [[nodiscard]] bool readGzipHeader(DataSource& source, LogBase& log);
    [[nodiscard]] bool runStreamingUntar(const char* opName, const XString& path, int kind,
                                         ProgressEvent* event);

    // Writer state.
    std::vector<std::string> m_roots;
    std::string m_writeFormat = "gnu";
    Dialect m_dialect = Dialect::Gnu;
    XString m_dirPrefix;
    Output* m_out = nullptr;
    bool m_compressing = false;
    bool m_firstChunk = false;
    bool m_lastChunk = false;
    bool m_computeCrc = false;
    uint64_t m_inputCount = 0;
    ZipCRC m_crc;
    std::unique_ptr<TessaroCompress> m_compress;
    DataBuffer m_compressed;
    // Output collected for the file (m_outUsed bytes of it), and the block
    // file data pass through on their way to the compressor; both live for
    // one archive.
    std::unique_ptr<unsigned char[]> m_outBuffer;
    uint32_t m_outUsed = 0;
    std::unique_ptr<unsigned char[]> m_copyBuffer;
    // The user and group name fields of every header.
    std::string m_userField;
    std::string m_groupField;

    // Streaming state.
    bool m_streamFinished = false;
    bool m_streamOk = true;
    DataBuffer m_streamInput;             // a header being collected
    std::string m_record;                 // data of an extension record
    char m_recordKind = 0;                // 'x', 'L', 'K', 'g' while one is read
    std::unique_ptr<TarHeader> m_pending; // header completed by records
    char m_pendingKind = 0;
    std::unique_ptr<StagedFile> m_streamFile;
    std::unique_ptr<TarSparseMap> m_streamSparse; // the map of the member being written
    std::unique_ptr<TarHeader> m_sparseHead;      // an 'S' header waiting for its map blocks
    std::unique_ptr<ExtractDir> m_extractDir;
    int64_t m_streamMtime = 0;
    uint32_t m_streamMode = 0;
    std::string m_streamMember; // the file being written, for the log
    int32_t m_streamRefused = 0;
    int32_t m_streamFailed = 0;        // members that could not be made
    bool m_streamArchiveFault = false; // the archive itself is damaged or cut
    std::string m_longLink;            // a GNU long link name for the next member
    bool m_haveLongLink = false;

    // Both readers.
    std::unordered_set<uint64_t> m_madeFiles;
    bool m_discardData = false;
    uint64_t m_remaining = 0;
    uint64_t m_written = 0;
    uint32_t m_fill = 0;
    ProgressMonitor* m_streamMonitor = nullptr;
};

} // namespace tessaro
