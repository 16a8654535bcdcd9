#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "zip/format/TSZ_DirectoryEntry2.h"
#include "zip/format/ZipDataDescriptor.h"
#include "zip/format/ZipLocalHeader.h"

#include <cstdint>
#include <memory>

namespace tessaro {

// One local header found by the reader, with what belongs to it: its name
// (raw and UTF-8), extra fields, the central record matched to it, the data
// position, a data descriptor and the traditional encryption header.
class ZipWalkEntry : public TessaroObject {
public:
    ZipWalkEntry() = default;
    ~ZipWalkEntry() override = default;

    // The descriptor's values when one was read, else the local header's.
    uint64_t getUncompressedSize64() const;
    uint64_t getCompressedSize64() const;
    uint32_t getCrc() const;
    bool usesTraditionalEncryption() const;
    bool hasUnicodeName() const { return m_unicodeName; }

    uint64_t m_localHeaderOffset = 0;
    ZipLocalHeader m_local;
    uint64_t m_centralOffset = 0;
    bool m_matched = false;
    TSZ_DirectoryEntry2 m_central;
    StringBuffer m_rawName;
    StringBuffer m_name;
    bool m_unicodeName = false;
    // The extra fields as stored (empty when the header has none); held in
    // place, as every entry of an archive made on Unix carries both.
    DataBuffer m_localExtra;
    DataBuffer m_centralExtra;
    int32_t m_encryption = 0;
    int32_t m_keyLength = 0;
    uint16_t m_aesMethod = 0;
    uint64_t m_dataOffset = 0;
    std::unique_ptr<ZipDataDescriptor> m_descriptor;
    std::unique_ptr<StringBuffer> m_comment;
    std::unique_ptr<DataBuffer> m_encryptionHeader;
};

} // namespace tessaro
