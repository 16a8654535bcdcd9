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

class LogBase;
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
// The temporary directory, ending in "\"; empty and false when unknown.
bool getTempPath(XString& out);
// The name as openFileX uses it: "/" to "\", a stray ":" and the characters
// | * < > " to "_" (a drive colon at character index 1 to 7 is kept).
void cleanFileName(const XString& path, XString& out);

// ---- Opening files -------------------------------------------------------

// Opens a file: read only opens an existing file; write only creates or
// truncates; both open or create. Sharing is granted to others only when
// reading and not exclusive. A sharing violation is retried. An open for
// writing that fails on a read-only file clears the read-only attribute and
// tries once more. With append, the position starts at the end. Null on
// failure (caller owns the result).
TessaroHandle* openFileX(const XString& path, bool read, bool write, bool exclusive, bool hidden,
                         bool append, int32_t* errorClass, LogBase* log);
TessaroHandle* openFileForReadX(const XString& path, int32_t* errorClass, LogBase* log);
bool openFileForRead(TessaroHandle& h, const XString& path, int32_t* errorClass, LogBase* log);
// Reading and writing, created when missing.
bool openFileForUpdate(TessaroHandle& h, const XString& path, bool exclusive, int32_t* errorClass,
                       LogBase* log);
// An existing file or directory, for reading (directories open too).
TessaroHandle* openExistingForRead(const XString& path, int32_t* errorClass, LogBase* log);
bool openExistingForReadInto(TessaroHandle& h, const XString& path, int32_t* errorClass,
                             LogBase* log);
// A C stream on a UTF-8 path; closing ignores null.
std::FILE* openFileStream(const char* pathUtf8, const char* mode, LogBase* log);
void closeFileStream(std::FILE* f);

// ---- Facts and changes ---------------------------------------------------

// The attributes; on failure false with the Windows error in *windowsError.
bool GetAttributes(const XString& path, uint32_t* attributes, uint32_t* windowsError, LogBase* log);
bool setFileAttributesX(const XString& path, uint32_t attributes, LogBase* log);
// False for an empty name and for a name that is not there (errors 2, 3, 21,
// logged); any other failure to look counts as existing.
bool fileExistsUtf8(const char* pathUtf8, LogBase* log);
bool fileExistsAnsi(const char* pathAnsi, LogBase* log);
// True when the file is gone afterwards (a missing file counts).
bool deleteFileX(const XString& path, LogBase* log);
bool deleteFileUtf8(const char* pathUtf8, LogBase* log);
bool deleteFileAnsi(const char* pathAnsi, LogBase* log);
// The size; 0 with *ok false when the file cannot be opened or measured.
int64_t getFileSizeX(const XString& path, bool* ok, LogBase* log);
int64_t getFileSizeByName(const char* pathUtf8, bool* ok, LogBase* log);
// Creates or truncates the file and writes all bytes (none: an empty file).
bool writeWholeFile(const XString& path, const void* data, uint64_t length, LogBase* log);
bool writeWholeFileUtf8(const char* pathUtf8, const void* data, uint64_t length, LogBase* log);
bool writeWholeFileAnsi(const char* pathAnsi, const void* data, uint64_t length, LogBase* log);

// ---- Temporary files -----------------------------------------------------

// A free name in the directory (UTF-8): the prefix up to its last ".", "_",
// four random upper-case letters or digits, and the prefix's extension
// (".tmp" when it has none; prefix "x" when empty). Only a name: another
// process may take it before the caller does, so callers that create the file
// use createTempFileIn instead.
bool getTempFileNameIn(const char* prefix, const char* dirUtf8, XString& out, LogBase* log);
// The same in the temporary directory.
bool getTempFileName(const char* prefix, XString& out, LogBase* log);
// Names as above, but the file is created at once, exclusively (a name that
// exists is drawn again) and readable and writable by its owner only. The
// open handle is returned (caller owns it) and its path put in out.
TessaroHandle* createTempFileIn(const char* prefix, const char* dirUtf8, XString& out,
                                LogBase* log);
TessaroHandle* createTempFile(const char* prefix, XString& out, LogBase* log);

} // namespace tessaro
