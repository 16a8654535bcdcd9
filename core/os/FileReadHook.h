#pragma once

#include "platform/files.h"

namespace tessaro {

// A seam for tests: a function called after each read of a file handle that
// gave bytes, with that handle, so that a test can change a file at a known
// point of a read (after its first block) instead of racing the reader.
// Nothing in the library sets it; unset, a read pays one atomic load.
using FileReadHook = void (*)(platform::FileHandle handle, void* context);

// Sets the hook (null removes it). Not for use while reads run on other
// threads.
void setFileReadHook(FileReadHook hook, void* context);
// Called by TessaroHandle::read after a read that gave bytes.
void fileBlockRead(platform::FileHandle handle);

} // namespace tessaro
