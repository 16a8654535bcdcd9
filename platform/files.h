#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// Files in the shape of the Windows file API the library is written against:
// handles, access rights, share modes, creation dispositions, attributes,
// FILETIMEs and Windows error codes (platform/errors.h) in the calling
// thread's last error.
//
// Paths arrive as UTF-8 in Windows form and are handed to the file system
// as they are, except that the long-path prefixes "\\?\" and "\\?\UNC\" are
// taken off (the UNC one leaving "//") and every "\" becomes "/". Paths that
// this layer returns (full path, current and temporary directory) are in
// Windows form, with "\" separators, so the library's path text rules work
// on them unchanged.
//
// What is emulated beyond POSIX:
// - Share modes: an open without sharing takes an exclusive advisory lock on
//   the file, any other open a shared one; an open that meets a conflicting
//   lock fails at once with ERROR_SHARING_VIOLATION (callers retry).
// - The read-only attribute is the absence of the owner's write permission.
//   Opening such a file with write access fails with ERROR_ACCESS_DENIED,
//   whoever runs the process, as it does on Windows.
// - A directory opens only with FILE_FLAG_BACKUP_SEMANTICS.
// - A missing file gives ERROR_FILE_NOT_FOUND when its directory exists and
//   ERROR_PATH_NOT_FOUND when it does not.
namespace tessaro::platform {

using FileHandle = intptr_t;
constexpr FileHandle kInvalidFileHandle = -1;

// Access rights.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;

// Share modes.
constexpr uint32_t kFileShareRead = 0x1;
constexpr uint32_t kFileShareWrite = 0x2;
constexpr uint32_t kFileShareDelete = 0x4;

// Creation dispositions.
constexpr uint32_t kCreateNew = 1;
constexpr uint32_t kCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kTruncateExisting = 5;

// Attributes.
constexpr uint32_t kFileAttributeReadonly = 0x01;
constexpr uint32_t kFileAttributeHidden = 0x02;
constexpr uint32_t kFileAttributeSystem = 0x04;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr uint32_t kFileAttributeNormal = 0x80;
constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;

// Flags.
constexpr uint32_t kFileFlagBackupSemantics = 0x02000000u;
// This layer's own flag: a file that the open creates gets permissions for
// its owner only (0600) instead of 0666 less the umask.
constexpr uint32_t kFileFlagOwnerOnly = 0x00400000u;

// Seek origins.
constexpr uint32_t kFileBegin = 0;
constexpr uint32_t kFileCurrent = 1;
constexpr uint32_t kFileEnd = 2;

// The path as the file system gets it (see above).
std::string nativePath(const char* path);

// CreateFile: kInvalidFileHandle and the last error on failure. CREATE_ALWAYS
// and OPEN_ALWAYS set the last error to ERROR_ALREADY_EXISTS when the file
// was there, else to 0.
FileHandle createFile(const char* path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                      uint32_t flagsAndAttributes);
[[nodiscard]] bool closeHandle(FileHandle h);

// ReadFile: reads up to n bytes; fewer only at the end of the file (0 there).
[[nodiscard]] bool readFile(FileHandle h, void* buf, uint32_t n, uint32_t* got);
// WriteFile: writes all n bytes or fails; *written gets what was written.
[[nodiscard]] bool writeFile(FileHandle h, const void* buf, uint32_t n, uint32_t* written);
// writeFile for a pipe or a device: a reader that left fails the write
// (EPIPE) rather than signalling the process. However slow the reader, the
// write waits; with giveUp, it fails (ECANCELED) soon after *giveUp turns
// true, which another thread may do while this one waits for room.
[[nodiscard]] bool writeToNode(FileHandle h, const void* buf, uint32_t n, uint32_t* written,
                               const std::atomic<bool>* giveUp);
// SetFilePointerEx with kFileBegin, kFileCurrent or kFileEnd.
[[nodiscard]] bool setFilePointerEx(FileHandle h, int64_t distance, uint32_t method,
                                    int64_t* newPosition);
bool getFileSizeEx(FileHandle h, int64_t* size);
// Creation (birth time where the file system records it, else the last
// write), last access and last write, as UTC FILETIMEs; any may be null.
bool getFileTime(FileHandle h, uint64_t* creation, uint64_t* lastAccess, uint64_t* lastWrite);
[[nodiscard]] bool flushFileBuffers(FileHandle h);
// SetEndOfFile: the file ends at the current position (shrinks or grows).
[[nodiscard]] bool setEndOfFile(FileHandle h);
// For a FIFO open for reading: waits, at most maxWaitMs, until a writer
// has sent bytes or come and gone (one no writer has opened yet would read
// as empty); kErrorTimeout when none came. Any other handle: true at once.
[[nodiscard]] bool waitForWriter(FileHandle h, uint32_t maxWaitMs);

// GetFileAttributes (following symbolic links): kInvalidFileAttributes and the
// last error when the path cannot be examined. Names beginning with "." count
// as hidden.
uint32_t getFileAttributes(const char* path);
// SetFileAttributes: only the read-only bit has an effect here.
[[nodiscard]] bool setFileAttributes(const char* path, uint32_t attributes);
// The Unix mode of what the path names (a link stands for its target): the
// type and permission bits of st_mode, 0 when the path cannot be examined.
uint32_t getUnixMode(const char* path);
// What a path names, a link standing for its target: nothing (or nothing
// that can be examined), a regular file, a directory, or another node (a
// character or block device, a FIFO, a socket).
enum class NodeKind : uint8_t { Missing, Regular, Directory, Other };
NodeKind nodeKind(const char* path);
// The path a write to path reaches: a symbolic link at its final component
// is followed (and a link it leads to, at most 40), a relative link text
// read from the link's own directory; links in the directories on the way
// are left, since they lead to the same place. A link to nothing gives the
// name the file would be made under. Anything but a link comes back as it
// is. False (ERROR_CANT_RESOLVE_FILENAME) on a loop.
[[nodiscard]] bool resolveFinalLinks(const char* path, std::string& out);
// The process's file mode creation mask (the bits it keeps out of the
// permissions of what it creates), read without changing it.
uint32_t processUmask();
bool deleteFile(const char* path);
// CreateDirectory: one directory, its parent must exist; ERROR_ALREADY_EXISTS
// when something of that name is there.
[[nodiscard]] bool createDirectory(const char* path);
// MoveFile: renames a file or directory; fails when the target exists.
[[nodiscard]] bool moveFile(const char* from, const char* to);
// MoveFileEx with MOVEFILE_REPLACE_EXISTING: renames a file over an existing
// one in one step, so the target never goes missing in between.
[[nodiscard]] bool replaceFile(const char* from, const char* to);
// Waits until this process alone holds the file at path for an update, and
// answers a handle (read and write) that keeps it so until it is closed.
// Other processes waiting the same way take turns. The lock is a record
// lock on the whole file, apart from the share-mode locks above, so this
// process's own opens of the file still succeed. A file replaced (renamed
// over) while waiting is locked anew at its new contents. A holder that
// keeps the file past maxWaitMs gives an invalid handle with ERROR_TIMEOUT.
FileHandle lockFileExclusive(const char* path, uint32_t maxWaitMs);
// Opens the regular file at path for reading, or for reading and writing,
// never through a symbolic link at its final component and without
// waiting: a link, FIFO, device, socket or directory standing there is not
// opened (kErrorCantAccessFile), so that a node planted at a file's name
// cannot hold the caller or lead it elsewhere. A missing file gives
// kErrorFileNotFound or kErrorPathNotFound.
FileHandle openRegularFile(const char* path, bool write);
// lockFileExclusive for a file opened as openRegularFile opens it, with its
// errors.
FileHandle lockRegularFileExclusive(const char* path, uint32_t maxWaitMs);
// Adds the bytes at the end of the file (created when missing) in one
// write on a descriptor opened for appending, so that records added by
// several processes at once never overwrite one another and nothing before
// the end is ever rewritten. With startOnNewLine, a file whose last byte is
// not a line feed gets one in front of the bytes, in the same write. Fails
// with the last error set for anything but a file or a character device, a
// read-only file (as createFile refuses one) and a write cut short
// (kErrorDiskFull); the bytes that did arrive then stay.
[[nodiscard]] bool appendToFileEnd(const char* path, const void* data, uint32_t n,
                                   bool startOnNewLine);
// CopyFile: the content and the read-only state; with failIfExists an
// existing target gives ERROR_FILE_EXISTS.
[[nodiscard]] bool copyFile(const char* from, const char* to, bool failIfExists);
// SetFileTime: last access and last write from UTC FILETIMEs (null leaves
// one as it is). The creation time cannot be set here and is ignored.
[[nodiscard]] bool setFileTime(FileHandle h, const uint64_t* creation, const uint64_t* lastAccess,
                               const uint64_t* lastWrite);

// GetFullPathName: the path made absolute against the current directory, with
// "." and ".." components resolved as text (the file system is not asked).
// *filePart gets the offset of the final component in out, or out.size()
// when the path ends in a separator. A path beginning with "\\?\" is returned
// as it is.
bool getFullPathName(const char* path, std::string& out, size_t* filePart);
// The current directory, without a trailing separator.
bool getCurrentDirectory(std::string& out);
// SetCurrentDirectory: the process's current directory (for every thread).
[[nodiscard]] bool setCurrentDirectory(const char* path);
// The temporary directory (TMPDIR when set, else /tmp), ending in "\".
bool getTempPath(std::string& out);

// C streams on a path; mode as fopen takes it ("rb", "wb", "ab", "r+b" ...).
// Null and the last error on failure.
std::FILE* openStream(const char* path, const char* mode);
// Closes the stream (null is ignored); false when the final flush failed.
[[nodiscard]] bool closeStream(std::FILE* f);
size_t streamRead(void* buf, size_t size, size_t count, std::FILE* f);
size_t streamWrite(const void* buf, size_t size, size_t count, std::FILE* f);
bool streamError(std::FILE* f);
// 64-bit seek with kFileBegin, kFileCurrent or kFileEnd.
[[nodiscard]] bool streamSeek(std::FILE* f, int64_t offset, uint32_t origin);
// The position, -1 on failure.
int64_t streamTell(std::FILE* f);
// The length of the stream's file including its buffered writes, -1 on
// failure.
int64_t streamSize(std::FILE* f);

} // namespace tessaro::platform
