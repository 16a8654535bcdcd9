#pragma once

#include <cstdint>
#include <cstdio>

// The library's road to the file system: path texts, opening files, file
// facts, whole-file writes and temporary file names. Paths are XString (or
// UTF-8 / ANSI C strings where the name says so) in Windows form: "/" is
// turned into "\" here, and the platform layer maps the result onto the file
// system.
//
// Opens report an error class (optional out value): 1 access denied, 2 path
// not found, 3 any other error, 0 on success. Every operation takes an
// optional log (null for none) and never throws.
namespace tessaro {

class DataBuffer;
class ExtPtrArray;
class FileTime64;
class LogBase;
class ProgressMonitor;
class StringBuffer;
class TessaroHandle;
class XString;

// Error classes of a failed open.
constexpr int32_t kOpenErrorNone = 0;
constexpr int32_t kOpenErrorAccessDenied = 1;
constexpr int32_t kOpenErrorPathNotFound = 2;
constexpr int32_t kOpenErrorOther = 3;

// Names of this many characters and more go to the wide functions in long-path
// form; shorter ones the ANSI code page represents exactly use the ANSI form.
constexpr int32_t kMaxShortPathChars = 260;
// How often an open is retried after a sharing violation, and the wait.
constexpr int kSharingRetries = 3;
constexpr uint32_t kSharingRetryMs = 50;
// How many temporary names are drawn before giving up.
constexpr int kMaxTempNameAttempts = 201;

// ---- Path texts ----------------------------------------------------------

// The full path; the input unchanged when it cannot be made.
void getFullPathName(const XString& path, XString& out);
// The final component of the full path; empty when the path ends in a
// separator.
void getFileNamePart(const XString& path, XString& out);
// Removes the final component in place, keeping the directory and its
// trailing separator ("\" or "/").
void removeFileNamePart(XString& path);
// The directory (trimmed, "/" turned into "\", a "\" added when missing)
// followed by the final component of fileName; that component alone when the
// directory is empty.
void joinDirAndFileName(const XString& dir, const XString& fileName, XString& out);
// "\\?\" + full path, "\\?\UNC\server\..." for "\\server\..." names, or the
// name itself when it already begins with "\\?\".
void toLongPathForm(const XString& path, XString& out);
bool getCurrentDirectory(XString& out);
// Changes the process's current directory (either separator works); false,
// with the system error kept, when it cannot.
[[nodiscard]] bool setCurrentDirectoryX(const XString& path);
// The temporary directory, ending in "\"; empty and false when unknown.
bool getTempPath(XString& out);
// The name as openFileX uses it: "/" to "\"; every other character is
// kept, those Windows forbids in names included.
void cleanFileName(const XString& path, XString& out);

// ---- Opening files -------------------------------------------------------

// Opens or creates a file. `read` alone needs an existing file, `write` alone
// creates or truncates, both together open or create. Others may share the
// file only when we read and `exclusive` is off. Sharing violations are
// retried; a write open that fails on a read-only file clears that attribute
// and tries again once. `append` positions at the end. Returns null on
// failure; the caller owns the handle.
[[nodiscard]] TessaroHandle* openFileX(const XString& path, bool read, bool write, bool exclusive,
                                       bool hidden, bool append, int32_t* errorClass, LogBase* log);
[[nodiscard]] TessaroHandle* openFileForReadX(const XString& path, int32_t* errorClass,
                                              LogBase* log);
[[nodiscard]] bool openFileForRead(TessaroHandle& h, const XString& path, int32_t* errorClass,
                                   LogBase* log);
// Reading and writing, created when missing.
[[nodiscard]] bool openFileForUpdate(TessaroHandle& h, const XString& path, bool exclusive,
                                     int32_t* errorClass, LogBase* log);
// An existing file or directory, for reading (directories open too).
[[nodiscard]] TessaroHandle* openExistingForRead(const XString& path, int32_t* errorClass,
                                                 LogBase* log);
[[nodiscard]] bool openExistingForReadInto(TessaroHandle& h, const XString& path,
                                           int32_t* errorClass, LogBase* log);
// A C stream on a UTF-8 path; closing ignores null.
std::FILE* openFileStream(const char* pathUtf8, const char* mode, LogBase* log);
void closeFileStream(std::FILE* f);

// ---- Facts and changes ---------------------------------------------------

// The attributes; on failure false with the Windows error in *windowsError.
[[nodiscard]] bool GetAttributes(const XString& path, uint32_t* attributes, uint32_t* windowsError,
                                 LogBase* log);
bool setFileAttributesX(const XString& path, uint32_t attributes, LogBase* log);
// False for an empty name and for a name that is not there (errors 2, 3, 21,
// logged); any other failure to look counts as existing.
bool fileExistsUtf8(const char* pathUtf8, LogBase* log);
[[nodiscard]] bool fileExistsAnsi(const char* pathAnsi, LogBase* log);
// True when the file is gone afterwards (a missing file counts).
[[nodiscard]] bool deleteFileX(const XString& path, LogBase* log);
// Sets creation, last-access and last-write time of an existing file or
// directory to one value; false when it cannot be opened.
[[nodiscard]] bool setFileTimeX(const XString& path, const FileTime64& t, LogBase& log);
bool deleteFileUtf8(const char* pathUtf8, LogBase* log);
[[nodiscard]] bool deleteFileAnsi(const char* pathAnsi, LogBase* log);
// The size; 0 with *ok false when the file cannot be opened or measured.
int64_t getFileSizeX(const XString& path, bool* ok, LogBase* log);
int64_t getFileSizeByName(const char* pathUtf8, bool* ok, LogBase* log);
// Creates or truncates the file and writes all bytes (none: an empty file).
[[nodiscard]] bool writeWholeFile(const XString& path, const void* data, uint64_t length,
                                  LogBase* log);
bool writeWholeFileUtf8(const char* pathUtf8, const void* data, uint64_t length, LogBase* log);
// Writes all bytes as the file at path the way the calls that write a path
// do: staged beside it and put in its place once whole (a failure keeps the
// old bytes; a link is followed; the mode and owner are kept); a device or a
// FIFO there is written in place.
[[nodiscard]] bool replaceWholeFile(const XString& path, const void* data, uint64_t length,
                                    LogBase* log);
[[nodiscard]] bool writeWholeFileAnsi(const char* pathAnsi, const void* data, uint64_t length,
                                      LogBase* log);

// ---- Temporary files -----------------------------------------------------

// Picks an unused name in the directory (UTF-8): the prefix without its
// extension, "_", four random characters from A-Z0-9, then the extension
// (".tmp" if the prefix has none; an empty prefix counts as "x"). Nothing is
// created, so another process may grab the name first; callers that need the
// file itself use createTempFileIn.
bool getTempFileNameIn(const char* prefix, const char* dirUtf8, XString& out, LogBase* log);
// The same in the temporary directory.
bool getTempFileName(const char* prefix, XString& out, LogBase* log);
// Names as above, but the file is created at once, exclusively (a name that
// exists is drawn again) and readable and writable by its owner only. The
// open handle is returned (caller owns it) and its path put in out. With
// ownerOnly off the file gets the permissions of any new file instead (for a
// file that is to become a user's document by a rename).
[[nodiscard]] TessaroHandle* createTempFileIn(const char* prefix, const char* dirUtf8, XString& out,
                                              LogBase* log, bool ownerOnly = true);
[[nodiscard]] TessaroHandle* createTempFile(const char* prefix, XString& out, LogBase* log);

// ---- Name repair and path texts -----------------------------------------

// Repairs a name for Windows in place: a ":" that is not a drive colon and
// the characters | * < > " become "_". Each repair logs what it did and the
// name before it.
void fixWindowsFilename(XString& path, LogBase* log);
// False (with the reason logged) when the name holds < > " ? * or |; false
// without a log line for null.
bool checkWindowsFilename(const char* name, LogBase* log);
// Makes a path relative in place: "/" to "", and the long-path prefix, a
// UNC server and share, a drive and leading backslashes taken off.
void stripPathRoot(XString& path);
// True when the trimmed text begins with "/" or "" or has ":" second.
bool isAbsolutePath(const char* path);
// dir (trimmed, "" separators) + "" + name with its root stripped; the name
// alone ("" separators) when dir is empty.
void combineDirAndFilename(const XString& dir, const XString& name, XString& out);

// ---- Directories ---------------------------------------------------------

// One directory; a failure logs "errorMsg" with the system's text.
[[nodiscard]] bool createDirectoryX(const XString& path, LogBase* log);
// Nothing to do (and true) for an empty or "." path or an existing one;
// otherwise creates it, *created telling whether it did.
[[nodiscard]] bool createDirIfMissing(const XString& path, bool* created, LogBase* log);
// Creates the directory and every missing parent, never the root parts of
// the path (long-path prefix, UNC server and share, drive). Every directory
// made is appended to the list (when given) as a new StringBuffer with "D"
// after its path.
[[nodiscard]] bool ensureDirectoryExists(const char* pathUtf8, ExtPtrArray* created, LogBase* log);
bool createDirectoryTree(const char* pathUtf8, LogBase* log);
// The directory of a file path (up to its last "", put in dirOut) and its
// parents, created when missing. A path without a directory part succeeds.
[[nodiscard]] bool createDirForFile(const char* filePathUtf8, StringBuffer& dirOut, LogBase* log);

// ---- Moving, copying, attributes, times ----------------------------------

// Renames; fails when the target exists. A failure logs the system error.
[[nodiscard]] bool moveFileX(const XString& from, const XString& to, LogBase* log);
// Renames over an existing target atomically (the old target is replaced).
[[nodiscard]] bool replaceFileX(const XString& from, const XString& to, LogBase* log);
bool copyFileX(const XString& from, const XString& to, bool failIfExists, LogBase* log);
// The attribute word; 0xFFFFFFFF when it cannot be read.
uint32_t getFileAttributesX(const XString& path);
bool isDirectoryPath(const XString& path, LogBase* log);
bool getLastWriteTimeByPath(const XString& path, FileTime64& out, LogBase* log);
// A file's last-write time converted to local time. On failure the error,
// the path and the system's reason go to the log.
bool getFileLastModifiedLocal(const XString& path, FileTime64& out, LogBase& log);
// The size as 32 bits (0 when unknown, *exists false then).
uint32_t getFileSize32(const char* pathUtf8, LogBase* log, bool* exists);
bool canOpenForRead(const XString& path, LogBase* log);

// ---- Reading and writing through handles ---------------------------------

// Up to n bytes at the handle's position into out (cleared first).
[[nodiscard]] bool readBytes(TessaroHandle& h, uint32_t n, DataBuffer& out, LogBase* log);
bool writeBytes(TessaroHandle& h, const void* data, uint64_t n, LogBase* log);
// Copies count bytes from the source's position to the destination's in
// pieces of 60,000 bytes, checking for an abort at the heartbeat interval.
// A source that ends before count bytes were copied is a failure.
[[nodiscard]] bool copyHandleData(TessaroHandle& src, TessaroHandle& dst, int64_t count,
                                  uint32_t heartbeatMs, ProgressMonitor* monitor, LogBase* log);
// The same from a byte range of a named file.
[[nodiscard]] bool copyFileRangeTo(const XString& srcPath, int64_t offset, int64_t count,
                                   TessaroHandle& dst, uint32_t heartbeatMs,
                                   ProgressMonitor* monitor, LogBase* log);
// Creates (or truncates) a file for exclusive writing into h.
[[nodiscard]] bool createFileForWrite(TessaroHandle& h, const XString& path, int32_t* errorClass,
                                      LogBase* log);
bool createHiddenFileForWrite(TessaroHandle& h, const XString& path, int32_t* errorClass,
                              LogBase* log);
// Adds the bytes at the end of the file, created when missing.
[[nodiscard]] bool appendToFile(const XString& path, const void* data, uint64_t n, LogBase* log);
// Adds one line (bytes ending in a line feed) at the end of the file,
// created when missing, in a single write (platform::appendToFileEnd):
// lines that processes add at once all stay whole, nothing before them is
// rewritten, and a last line left unfinished gets its line end first.
[[nodiscard]] bool appendLineToFile(const char* pathUtf8, const void* data, uint32_t n,
                                    LogBase* log);
// header then data into a new or truncated file.
[[nodiscard]] bool writeFileWithHeader(const XString& path, const void* header,
                                       uint64_t headerLength, const void* data, uint64_t dataLength,
                                       LogBase* log);
[[nodiscard]] bool writeFileWithHeaderUtf8(const char* pathUtf8, const void* header,
                                           uint64_t headerLength, const void* data,
                                           uint64_t dataLength, LogBase* log);
// getTempFileNameIn with the directory and prefix as XString; out cleared on
// failure.
bool getTempFileNameInX(const XString& prefix, const XString& dir, XString& out, LogBase* log);

} // namespace tessaro
