#pragma once
// The records of the archive's write core and of adding files: internal to
// zip/archive, not part of the archive object's face.
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;

// What the write core reports besides its result.
struct ClsZip2::WriteStats {
    bool allWritten = true;
    uint32_t records = 0;
    uint64_t dirOffset = 0;
    uint64_t endOffset = 0;
};

// What an in-place append keeps of the archive it extends: its central
// records, their count and its comment, written again after the new
// entries.
struct ClsZip2::KeptDirectory {
    const DataBuffer* records = nullptr;
    uint64_t count = 0;
    const DataBuffer* comment = nullptr;
};

// The directory to walk and the name parts an added path gets.
struct ClsZip2::AppendPaths {
    XString baseDir;
    XString inZipBase;
    XString fileNamePart;
    XString fullPath;
    bool isSpecificFile = false;
};

} // namespace tessaro
