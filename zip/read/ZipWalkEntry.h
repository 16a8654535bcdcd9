#pragma once

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "zip/format/TSZ_DirectoryEntry2.h"
#include "zip/format/ZipDataDescriptor.h"
#include "zip/format/ZipLocalHeader.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tessaro {

class ZipNameStore;

// One entry the reader found: its central record, its name (raw and UTF-8,
// from that record), the local header read where the record says, the data
// position, a data descriptor and the traditional encryption header. An
// archive holds
// many of these, so the record is kept small: the names live in a store
// the archive's entries share, and the extra fields are read where they
// lie and not kept.
class ZipWalkEntry {
public:
    ZipWalkEntry() = default;
    // The names are kept in the given store (a new one when null).
    explicit ZipWalkEntry(std::shared_ptr<ZipNameStore> names) : m_names(std::move(names)) {}
    ~ZipWalkEntry();
    ZipWalkEntry(const ZipWalkEntry&) = delete;
    ZipWalkEntry& operator=(const ZipWalkEntry&) = delete;

    // The descriptor's values when one was read, else the local header's.
    uint64_t getUncompressedSize64() const;
    uint64_t getCompressedSize64() const;
    uint32_t getCrc() const;
    // The central record's values (what every reader goes by, and what a
    // copy of the entry declares): the entry is what its central record
    // says it is. Every entry is made from one.
    uint64_t listedUncompressedSize() const { return m_central.m_uncompressedSize; }
    uint64_t listedCompressedSize() const { return m_central.m_compressedSize; }
    uint32_t listedCrc() const { return m_central.m_crc; }
    uint16_t listedMethod() const { return m_central.m_method; }
    uint16_t listedFlags() const { return m_central.m_flags; }
    uint16_t listedDosTime() const { return m_central.m_dosTime; }
    uint16_t listedDosDate() const { return m_central.m_dosDate; }
    uint16_t listedVersionNeeded() const { return m_central.m_versionNeeded; }
    // Traditional encryption by the listed flags and method.
    bool usesTraditionalEncryption() const;
    // Where the local header or a data descriptor gives other sizes or
    // another CRC than the central record: which of the two the stored
    // bytes fit is unknown.
    bool sizesDiffer() const;
    // Where the local header would decode the bytes otherwise than the
    // central record (another method, encryption or imploding flag): the
    // bytes must be shown to be what the central record lists before they
    // are passed on.
    bool recordsDiffer() const;
    // Why no copy or extraction may go by either record (null when none):
    // the two name different entries, or disagree on WinZip AES, whose
    // vendor version 2 keeps no CRC that would tell which one is right, or
    // the local header is not where the central record says, or the
    // central record names strong encryption.
    const char* unreadableDisagreement() const;
    bool hasUnicodeName() const { return m_unicodeName; }

    // The name's bytes as the central record stores them (NUL after them).
    std::string_view rawName() const { return {m_rawName, m_rawNameLength}; }
    const char* rawNameText() const { return m_rawName; }
    // The UTF-8 name ("/" separators unless flag 11 kept the bytes as
    // stored), NUL after it; it may hold a NUL of its own before the end.
    const char* name() const { return m_nameText; }
    uint32_t nameLength() const { return m_nameLength; }
    void setRawName(const void* bytes, uint32_t n);
    // The UTF-8 name from bytes (a copy is kept).
    void setName(const void* bytes, uint32_t n);
    // The UTF-8 name is the raw name itself.
    void useRawAsName();
    // The UTF-8 name is the raw name with every "\" made "/".
    void useRawWithSlashesAsName();

    ZipLocalHeader m_local;
    TSZ_DirectoryEntry2 m_central;
    uint64_t m_dataOffset = 0;
    int32_t m_encryption = 0;
    int32_t m_keyLength = 0;
    uint16_t m_aesMethod = 0;
    bool m_unicodeName = false;
    // Set by the walk as it reads the local header (kNameDiffers,
    // kAesDiffers, kUnplaced).
    uint8_t m_disagreement = 0;
    static constexpr uint8_t kNameDiffers = 1;
    static constexpr uint8_t kAesDiffers = 2;
    static constexpr uint8_t kUnplaced = 4;
    std::unique_ptr<ZipDataDescriptor> m_descriptor;
    std::unique_ptr<StringBuffer> m_comment;
    std::unique_ptr<DataBuffer> m_encryptionHeader;

private:
    ZipNameStore& names();

    std::shared_ptr<ZipNameStore> m_names;
    const char* m_rawName = "";
    const char* m_nameText = "";
    uint32_t m_rawNameLength = 0;
    uint32_t m_nameLength = 0;
};

} // namespace tessaro
