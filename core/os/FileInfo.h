#pragma once

#include "core/TessaroObject.h"
#include "core/os/FileTime64.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class LogBase;
class XString;

// The facts about one path: whether it exists and could be opened, whether
// it is a directory, its size, attributes and times (local time).
class FileInfo : public TessaroObject {
public:
    FileInfo() = default;
    ~FileInfo() override;

    // Fills the facts for a UTF-8 path; false for a null path.
    [[nodiscard]] bool loadFileInfo(const char* pathUtf8, LogBase* log);
    // Fills the facts: false when the path does not exist (m_notFound set),
    // cannot be opened (m_accessDenied set when access was denied) or its
    // times cannot be read. A FIFO, socket or device is never opened (an open
    // could wait for ever, or read without end): false with m_notRegular set.
    [[nodiscard]] bool loadFileInfoX(const XString& path, LogBase* log);
    void clear();

    // Whether a Unix mode (type and permission bits) names something other
    // than a regular file or a directory: a FIFO, socket or device, which is
    // no file to read. A mode without type bits (0) is not.
    static bool isSpecialMode(uint32_t unixMode) {
        const uint32_t type = unixMode & 0170000u;
        return type != 0 && type != 0100000u && type != 0040000u;
    }

    // Whether the loaded path is still what a caller took it for earlier: a
    // directory, or else a regular file. False (logged with the path) when
    // it is the other kind.
    [[nodiscard]] bool isStillKind(bool directory, LogBase& log) const;

    uint8_t m_notFound = 0;
    uint8_t m_accessDenied = 0;
    uint8_t m_notRegular = 0; // neither a regular file nor a directory
    StringBuffer m_path;      // UTF-8
    uint8_t m_isDirectory = 0;
    uint8_t m_isLink = 0; // never set by a load; listings set it
    // The size as 32 bits: 0xFFFFFFFF for files of 4 GiB - 1 and more, which it
    // cannot hold (m_size64 has the true size).
    uint32_t m_size32 = 0;
    int64_t m_size64 = 0;
    uint32_t m_attributes = 0;
    // The Unix type and permission bits, 0 where the system has none.
    uint32_t m_unixMode = 0;
    FileTime64 m_lastWrite;
    FileTime64 m_creation;
    FileTime64 m_lastAccess;
    uint32_t m_isFile = 0; // known to be a file (listings); 0 after a load
};

} // namespace tessaro
