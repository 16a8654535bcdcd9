#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Our reader of the block structure of RAR archives of versions 1.5 to 4.x:
// the marker, the main header, the file headers (type 0x74) and the end
// block (0x7B). It reads headers only and skips every block's data, so
// listing costs one small read per block whatever the archive's size.
//
// Trust rules: every size is checked against the file's length before it is
// used, every header of a known layout (and the end block) has its CRC
// checked, and a bad block ends the walk with what was listed before it (a
// damaged archive still lists its good part) and marks the walk damaged: a
// header that fails its CRC, a block type these versions do not have, a
// header or its data cut off, bytes after the last block too few for one.
namespace tessaro {

class LogBase;

// Random access to the archive's bytes.
class RarByteSource {
public:
    virtual ~RarByteSource() = default;
    virtual uint64_t size() const = 0;
    // Exactly n bytes at offset, or false.
    [[nodiscard]] virtual bool readAt(uint64_t offset, void* buf, uint32_t n) = 0;
};

// Header flags of a file block.
constexpr uint16_t kRarFileSplitBefore = 0x0001;
constexpr uint16_t kRarFileSplitAfter = 0x0002;
constexpr uint16_t kRarFileEncrypted = 0x0004;
constexpr uint16_t kRarFileComment = 0x0008;
constexpr uint16_t kRarFileSolid = 0x0010;
constexpr uint16_t kRarFileDictMask = 0x00E0;
constexpr uint16_t kRarFileDirectory = 0x00E0;
constexpr uint16_t kRarFileLarge = 0x0100;
constexpr uint16_t kRarFileUnicode = 0x0200;
constexpr uint16_t kRarFileSalt = 0x0400;
constexpr uint16_t kRarFileExtTime = 0x1000;

// Flags of the end block.
constexpr uint16_t kRarEndNextVolume = 0x0001;

// Flags of the main header.
constexpr uint16_t kRarMainVolume = 0x0001;
constexpr uint16_t kRarMainComment = 0x0002;
constexpr uint16_t kRarMainSolid = 0x0008;
constexpr uint16_t kRarMainNewNumbering = 0x0010;
constexpr uint16_t kRarMainHeadersEncrypted = 0x0080;
constexpr uint16_t kRarMainEncryptVersion = 0x0200;

// Host systems a file header names.
constexpr uint8_t kRarHostMsdos = 0;
constexpr uint8_t kRarHostOs2 = 1;
constexpr uint8_t kRarHostWin32 = 2;
constexpr uint8_t kRarHostUnix = 3;
constexpr uint8_t kRarHostMacOs = 4;
constexpr uint8_t kRarHostBeos = 5;

// How far into a file the marker is looked for (self-extracting archives put
// a program in front of it).
constexpr uint64_t kRarMaxSfxSize = 0x200000;
// Longest name a file header may carry.
constexpr uint32_t kRarMaxNameSize = 0x10000;

// One file header as stored.
struct RarFileHeader {
    uint64_t headerOffset = 0; // where the block starts in the file
    uint64_t dataOffset = 0;   // where its packed data starts
    uint16_t flags = 0;
    uint64_t packSize = 0;
    uint64_t unpSize = 0;
    uint8_t hostOs = 0;
    uint32_t fileCrc = 0;
    uint32_t dosTime = 0;
    uint8_t unpVersion = 0;
    uint8_t method = 0;
    uint32_t attributes = 0;
    std::string rawName;  // the name bytes up to a NUL
    std::string nameUtf8; // the decoded name
    uint32_t parts = 1;   // headers merged into this one (a file across volumes)

    bool isDirectory() const;
    bool isReadOnly() const;
    bool isSymlink() const;
    bool isEncrypted() const { return (flags & kRarFileEncrypted) != 0; }
    bool isSplit() const { return (flags & (kRarFileSplitBefore | kRarFileSplitAfter)) != 0; }
};

enum class RarWalkStatus {
    Ok,               // walked to the end block, the end of the file or a bad block
    ReadFailed,       // the file could not be read at all
    NotRar,           // no marker, a RAR 5 marker or no main header after it
    HeadersEncrypted, // block headers need a password
};

struct RarArchiveInfo {
    uint64_t markerOffset = 0;
    uint16_t mainFlags = 0;
    bool damaged = false; // the walk stopped at a bad block
    bool sawEnd = false;  // an end block closed the walk
    uint16_t endFlags = 0;
};

// Walks the blocks, appending each file header to out. With a log, the
// reasons for refusing the archive or for stopping early are written to it.
[[nodiscard]] RarWalkStatus walkRarBlocks(RarByteSource& src, std::vector<RarFileHeader>& out,
                                          RarArchiveInfo* info, LogBase* log);

// The encoded Unicode form of a name: the narrow name, and the bytes that
// follow its NUL in the name field. Gives UTF-16 units.
std::u16string decodeRarUnicodeName(const std::string& narrow, const uint8_t* enc, size_t encSize);

// The CRC of a header block as stored: the low 16 bits of the CRC-32 over the
// bytes from the type byte on.
uint16_t rarHeaderCrc(const uint8_t* block, size_t size);

} // namespace tessaro
