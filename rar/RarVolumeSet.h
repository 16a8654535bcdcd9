#pragma once

#include "rar/RarBlockWalker.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

class LogBase;
class XString;

// The most volumes one walk follows.
constexpr uint32_t kRarMaxVolumes = 10000;

// The name of the volume that follows path (UTF-8). Under the new numbering
// the last digits before the extension count up ("a.part09.rar" gives
// "a.part10.rar"); under the old one the extension does ("a.rar", "a.r00" ...
// "a.r99", "a.s00"). A first volume that is a program (".exe", ".sfx") is
// followed by ".rar" files of the same numbering.
std::string nextRarVolumeName(const std::string& path, bool newNumbering);

enum class RarSetStatus {
    Ok,               // walked (see damaged and missingVolume)
    OpenFailed,       // the first file cannot be opened or read
    NotRar,           // not a RAR 1.5-4.x archive (RAR 5 included)
    HeadersEncrypted, // block headers need a password
};

// An archive walked from the file it was opened at through the volumes that
// follow it, the parts of a file that spans volumes merged into one header:
// the first part's fields, the packed sizes added up, the CRC of the last
// part (the whole file's), and the split flags of the set's ends.
struct RarVolumeSet {
    std::vector<RarFileHeader> entries;
    std::vector<std::string> volumes; // the files walked (UTF-8), in order
    RarArchiveInfo first;             // of the first file
    bool damaged = false;             // a bad block, or parts that do not continue each other
    std::string missingVolume;        // the volume that should come next and was not found

    bool complete() const { return !damaged && missingVolume.empty(); }
};

// Walks the set; with a log, the reasons for refusing the first file or for
// stopping early are written to it.
[[nodiscard]] RarSetStatus walkRarVolumeSet(const XString& path, RarVolumeSet& set, LogBase* log);

} // namespace tessaro
