#pragma once

#include "platform/files.h"

#include <cstdint>
#include <string>

// Files and directories reached below a base directory by a relative path
// whose text came from outside (an archive entry name, an attachment name).
// The walk goes one component at a time from an open handle of the base and
// never follows a symbolic link, so nothing it creates, replaces or removes
// can end up outside the base, whatever links already stand inside it.
//
// Relative paths use "/" between components; an empty component, "." and ".."
// are refused (kErrorInvalidName). Callers clean names first (core/os
// PathPolicy); the refusal here is the last line, not the policy.
namespace tessaro::platform {

// Opens a directory named by the caller (a path the caller trusts, so links
// in it are followed), creating it and its missing parents when asked.
// The handle is for the calls below and for closeHandle.
FileHandle openBaseDirectory(const char* path, bool create);

// Opens (creating it and its missing parents when create is set) the
// directory at relPath below dir, for reading; its handle can take times.
FileHandle openDirectoryBeneath(FileHandle dir, const char* relPath, bool create);

// Removes the file (or link) at relPath below dir; a name that is not there
// counts as removed.
[[nodiscard]] bool removeFileBeneath(FileHandle dir, const char* relPath);

// Opens the regular file at relPath below dir for reading; a link at the
// name (or on the way) is refused.
FileHandle openFileBeneath(FileHandle dir, const char* relPath);

// Gives the regular file at fromRel the second name toRel (a hard link),
// both below dir; the missing directories of toRel are made and whatever
// non-directory stands at toRel is replaced in one step (a failure leaves
// it). A toRel that already names the same file is left. False with the
// last error set (kErrorNotSupported where the file system has no hard
// links).
[[nodiscard]] bool linkBeneath(FileHandle dir, const char* fromRel, const char* toRel);

// Creates a new, empty file with a name of its own in the directory that
// holds relPath (made when missing), for writing; its name (relative to dir)
// goes to tempRel. Nothing at relPath is touched; a directory there fails
// (kErrorAccessDenied), since nothing could take its place. With atFreeName,
// a name nothing stands at is taken at once (tempRel is then relPath, and
// tookName is set; it is cleared otherwise): there is nothing to keep, and
// no rename to pay for. The file is made owner-only (0600), so that no other
// user reads its bytes while they arrive: the caller gives it its own mode.
FileHandle createTempFileBeside(FileHandle dir, const char* relPath, std::string& tempRel,
                                bool atFreeName, bool& tookName);

// Renames fromRel to toRel below dir in one step, replacing a file or link at
// toRel (never a directory).
[[nodiscard]] bool renameBeneath(FileHandle dir, const char* fromRel, const char* toRel);

// Renames fromRel to toRel below dir in one step only while nothing stands
// at toRel: a file, link or directory there is left, and the call fails
// with kErrorFileExists (fromRel then keeps its name).
[[nodiscard]] bool renameNoReplaceBeneath(FileHandle dir, const char* fromRel, const char* toRel);

// The st_mode (type and permission bits) of the regular file at relPath
// below dir, reached without following a link; 0 when there is none.
uint32_t regularFileModeBeneath(FileHandle dir, const char* relPath);

// Whether relPath below dir, reached without following a link, is the very
// file h is open on (same device and inode).
bool namesFileBeneath(FileHandle dir, const char* relPath, FileHandle h);

// Gives the open file h the owner and group of the regular file at relPath
// below dir (reached without following a link), as far as the process may:
// a change it is not allowed (another user's file, for one not root) is
// left out, and so is a name with no regular file. False only when h
// cannot be changed for another reason.
[[nodiscard]] bool takeOwnerBeneath(FileHandle dir, const char* relPath, FileHandle h);

// Where dir has a default ACL, gives the open file h what a new file made
// in dir with mode 0666 gets there (its permission bits and the ACL it
// inherits, the umask playing no part), learnt from an empty file made and
// removed for the purpose; inherited tells whether it did. Without a
// default ACL, or on a file system without ACLs, h is left as it is.
[[nodiscard]] bool takeNewFileRightsBeneath(FileHandle dir, FileHandle h, bool& inherited);

// A second handle of an open directory, closed on its own (for a caller
// whose work outlives the first).
FileHandle duplicateDirectoryHandle(FileHandle dir);

// SetFileTime on an open handle (file or directory); a null time is left as
// it is. UTC FILETIMEs.
[[nodiscard]] bool setFileTimeByHandle(FileHandle h, const uint64_t* lastAccess,
                                       const uint64_t* lastWrite);

// The read-only attribute on an open handle: the write permissions are taken
// away, or the owner's given back.
[[nodiscard]] bool setReadOnlyByHandle(FileHandle h, bool readOnly);

// Unix permissions on an open handle: the read, write and execute bits of
// mode (never set-user-ID, set-group-ID or sticky), less what the umask
// keeps out of new files (read once with processUmask by a caller that sets
// many files' permissions).
[[nodiscard]] bool setPermissionsByHandle(FileHandle h, uint32_t mode, uint32_t umask);

} // namespace tessaro::platform
