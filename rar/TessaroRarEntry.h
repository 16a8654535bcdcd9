#pragma once

#include "core/TessaroObject.h"
#include "core/os/SysTimeRec.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

struct RarFileHeader;

// One listed file header of a RAR archive. In a listing the extra text is
// empty; the copy an entry object holds keeps the archive path (UTF-8) there.
class TessaroRarEntry : public TessaroObject {
public:
    TessaroRarEntry() = default;
    ~TessaroRarEntry() override = default;

    // Every field of a stored header, the name as UTF-8 and the DOS time
    // broken down.
    void setFromHeader(const RarFileHeader& h);
    // Copies every field of another record.
    void copyFrom(const TessaroRarEntry& other);

    // The DOS date and time t broken down as stored, without range checks
    // (day of week, milliseconds and the flag 0).
    static void dosTimeToSysTime(uint32_t t, SysTimeRec& out);

    StringBuffer m_extra;
    uint64_t m_packSize = 0;
    uint64_t m_unpSize = 0;
    StringBuffer m_name;
    uint32_t m_crc = 0;
    SysTimeRec m_lastModified;
    uint32_t m_attributes = 0;
    // Directory and read-only as the host system that made the archive
    // encodes them (DOS attributes or a Unix mode).
    bool m_isDirectory = false;
    bool m_isReadOnly = false;
};

} // namespace tessaro
