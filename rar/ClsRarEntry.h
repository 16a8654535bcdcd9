#pragma once

#include "core/ClsBase.h"
#include "rar/TessaroRarEntry.h"

#include <cstdint>

namespace tessaro {

class XString;

// One listed entry of a RAR archive with the archive's path, able to extract
// itself. A copy: it never refers back to the archive object.
class ClsRarEntry : public ClsBase {
public:
    ClsRarEntry() = default;
    ~ClsRarEntry() override = default;

    // Copies the record and keeps the archive path (UTF-8).
    void setFrom(const TessaroRarEntry& rec, const char* archivePathUtf8);

    [[nodiscard]] bool Unrar(const XString& dir);

    void get_Filename(XString& out) const;
    uint32_t get_UncompressedSize() const { return static_cast<uint32_t>(m_entry.m_unpSize); }
    uint32_t get_CompressedSize() const { return static_cast<uint32_t>(m_entry.m_packSize); }
    uint32_t get_Crc() const { return m_entry.m_crc; }
    uint32_t get_Attributes() const { return m_entry.m_attributes; }
    bool get_IsDirectory() const { return m_entry.m_isDirectory; }
    bool get_IsReadOnly() const { return m_entry.m_isReadOnly; }
    // The date in the SYSTEMTIME order (year first, milliseconds last).
    void get_LastModified(uint16_t out[8]) const;

    const TessaroRarEntry& record() const { return m_entry; }

private:
    TessaroRarEntry m_entry;
};

} // namespace tessaro
