#pragma once

#include "platform/files.h"
#include "platform/filestate.h"

#include <cstdint>
#include <string>

// Opening a file that a walk listed, again below the folder the caller
// named: one folder at a time from an open handle of that folder, so that a
// folder swapped for a link after the listing cannot lead the read outside,
// and without waiting, so that a FIFO or device put at the name is refused
// at once rather than read.
namespace tessaro::platform {

// As a listed size: the look just before the open is the listing, and the
// size it sees counts as the listed one.
constexpr int64_t kListedByThisLook = -2;

enum class ListedOpen : uint8_t {
    Opened,
    Missing,    // the name (or a folder on its way) is gone
    Folder,     // a folder stands at the name
    NotRegular, // a FIFO, device or socket stands at the name
    LinkOnWay,  // a link stands where a folder or file was listed
    RootMoved,  // the named folder's path now leads to another folder
    SizeUntrue, // says it is empty but reads bytes (the kernel's own files)
    Failed,     // anything else; the last error says what
};

// Which folder a listing began at, to tell it from one put at its path
// since (renamed over it, or a link to elsewhere); unknown when not taken.
struct FolderId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;
};

// The folder a path leads to now (links followed: the caller named it);
// unknown when it leads to no folder.
FolderId folderIdOfPath(const char* path);

// Whether the open folder h is the one id names (true when id is unknown).
bool isListedFolder(FileHandle h, const FolderId& id);

// An open source file and the folder holding it (kept so that the name can
// be looked at again without a walk by path).
struct ListedFile {
    FileHandle file = kInvalidFileHandle;
    FileHandle folder = kInvalidFileHandle;
    bool ownsFolder = true; // false: the caller's root handle
    std::string leaf;
};

// Opens root (links in it followed: the caller named it), then each folder
// of relPath ("/" or "\" between the parts; no "." or "..") without
// following a link, then the file at its end for reading, following a link
// there only when finalMayBeLink (it was one when listed). Only a regular
// file opens; it takes a shared lock as a read open of createFile does (a
// file held exclusively gives ERROR_SHARING_VIOLATION). state gets the
// open file's state. A caller reading many files below one root may hand
// in a handle of root it opened once (openBaseDirectory); it is not taken.
// rootId: the folder the listing began at; a root opened here that is now
// another folder fails with RootMoved before anything below it is opened
// (a rootHandle is taken as that folder: its holder checks it).
// listedSize: the size the listing saw, or -1 when not known. A file held
// exclusively opens anyway only when it was listed empty and is empty now.
ListedOpen openListedFile(const char* root, const char* relPath, bool finalMayBeLink,
                          ListedFile& out, FileState& state,
                          FileHandle rootHandle = kInvalidFileHandle, int64_t listedSize = -1,
                          const FolderId& rootId = {});
void closeListedFile(ListedFile& f);

// Looks at the node a listing named, reached as openListedFile reaches it,
// without opening it: Opened for a regular file, Folder for a folder,
// NotRegular for anything else; state gets what the look saw.
ListedOpen lookListedNode(const char* root, const char* relPath, bool finalMayBeLink,
                          FileState& state, FileHandle rootHandle = kInvalidFileHandle,
                          const FolderId& rootId = {});

// The state of an open file.
[[nodiscard]] bool fileStateOfHandle(FileHandle h, FileState& out);

// The state of whatever the listed name, looked at in its open folder,
// leads to now; false when it leads to nothing.
[[nodiscard]] bool listedNameState(const ListedFile& f, bool finalMayBeLink, FileState& out);

// A second handle of an open file, at its start, closed on its own. The two
// share one position: for one reader after another, never at once.
FileHandle duplicateFromStart(FileHandle h);

} // namespace tessaro::platform
