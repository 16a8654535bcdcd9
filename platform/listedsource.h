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

enum class ListedOpen : uint8_t {
    Opened,
    Missing,    // the name (or a folder on its way) is gone
    Folder,     // a folder stands at the name
    NotRegular, // a FIFO, device or socket stands at the name
    LinkOnWay,  // a link stands where a folder or file was listed
    SizeUntrue, // says it is empty but reads bytes (the kernel's own files)
    Failed,     // anything else; the last error says what
};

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
// listedSize: the size the listing saw, or -1 when not known. A file held
// exclusively opens anyway only when it was listed empty and is empty now.
// seenRegular: the caller has just looked at this name, reached the same
// way, and saw a regular file, with nothing of its own run since (a walk
// handing on the entry it stepped to). A second look before the open could
// tell no more, so it is left out; the open file's own kind still decides.
ListedOpen openListedFile(const char* root, const char* relPath, bool finalMayBeLink,
                          ListedFile& out, FileState& state,
                          FileHandle rootHandle = kInvalidFileHandle, int64_t listedSize = -1,
                          bool seenRegular = false);
void closeListedFile(ListedFile& f);

// Looks at the node a listing named, reached as openListedFile reaches it,
// without opening it: Opened for a regular file, Folder for a folder,
// NotRegular for anything else; state gets what the look saw.
ListedOpen lookListedNode(const char* root, const char* relPath, bool finalMayBeLink,
                          FileState& state, FileHandle rootHandle = kInvalidFileHandle);

// The state of an open file.
[[nodiscard]] bool fileStateOfHandle(FileHandle h, FileState& out);

// The state of whatever the listed name, looked at in its open folder,
// leads to now; false when it leads to nothing.
[[nodiscard]] bool listedNameState(const ListedFile& f, bool finalMayBeLink, FileState& out);

// A second handle of an open file, at its start, closed on its own. The two
// share one position: for one reader after another, never at once.
FileHandle duplicateFromStart(FileHandle h);

} // namespace tessaro::platform
