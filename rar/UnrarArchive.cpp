#include "rar/UnrarArchive.h"

#include <cstring>

// The library's header declares its Unix types as macros; they are dropped
// again right after it so that they reach no other code.
#define _UNIX
#include <unrar/dll.hpp>
#undef _UNIX
#undef CALLBACK
#undef PASCAL
#undef LONG
#undef HANDLE
#undef LPARAM
#undef UINT

namespace tessaro {

namespace {

int unrarCallback(unsigned int msg, long userData, long p1, long p2) {
    auto* events = reinterpret_cast<UnrarEvents*>(userData);
    switch (msg) {
    case UCM_PROCESSDATA:
        return events->onData(reinterpret_cast<const uint8_t*>(p1), static_cast<size_t>(p2)) ? 1
                                                                                             : -1;
    case UCM_CHANGEVOLUMEW:
        // The library asks with the wide name first and, for a volume it
        // opened, tells the narrow one afterwards: the wide call decides.
        events->onVolume(p2 == RAR_VOL_NOTIFY);
        return p2 == RAR_VOL_NOTIFY ? 1 : -1;
    case UCM_CHANGEVOLUME:
        return p2 == RAR_VOL_NOTIFY ? 1 : -1;
    case UCM_NEEDPASSWORDW:
        events->onPasswordWanted();
        return -1;
    default:
        // The narrow password request and anything newer: refused.
        return -1;
    }
}

} // namespace

UnrarArchive::UnrarArchive(UnrarEvents& events)
    : m_events(events), m_header(std::make_unique<RARHeaderDataEx>()) {}

UnrarArchive::~UnrarArchive() {
    if (m_handle) RARCloseArchive(m_handle);
}

int UnrarArchive::open(const std::string& nativePath) {
    if (m_handle) {
        RARCloseArchive(m_handle);
        m_handle = nullptr;
    }
    // The narrow name is the path's bytes; the library turns them into its
    // wide form and back unchanged whatever the locale, which a wide name
    // would not survive outside a UTF-8 locale.
    std::string name = nativePath;
    RAROpenArchiveDataEx data;
    std::memset(&data, 0, sizeof data);
    data.ArcName = name.data();
    data.OpenMode = RAR_OM_EXTRACT;
    data.Callback = unrarCallback;
    data.UserData = reinterpret_cast<long>(&m_events);
    m_handle = RAROpenArchiveEx(&data);
    if (m_handle == nullptr)
        return data.OpenResult != 0 ? static_cast<int>(data.OpenResult) : ERAR_EOPEN;
    return kUnrarOk;
}

int UnrarArchive::readHeader(UnrarFileInfo& out) {
    if (m_handle == nullptr) return ERAR_BAD_ARCHIVE;
    RARHeaderDataEx& h = *m_header;
    std::memset(&h, 0, sizeof h);
    int rc = RARReadHeaderEx(m_handle, &h);
    if (rc != kUnrarOk) return rc;
    out.flags = h.Flags;
    out.packSize = static_cast<uint64_t>(h.PackSizeHigh) << 32 | h.PackSize;
    out.unpSize = static_cast<uint64_t>(h.UnpSizeHigh) << 32 | h.UnpSize;
    out.hostOs = h.HostOS;
    out.fileCrc = h.FileCRC;
    out.dosTime = h.FileTime;
    out.attributes = h.FileAttr;
    return kUnrarOk;
}

int UnrarArchive::skip() {
    return m_handle ? RARProcessFile(m_handle, RAR_SKIP, nullptr, nullptr) : ERAR_BAD_ARCHIVE;
}

int UnrarArchive::test() {
    return m_handle ? RARProcessFile(m_handle, RAR_TEST, nullptr, nullptr) : ERAR_BAD_ARCHIVE;
}

const char* UnrarArchive::codeText(int code) {
    switch (code) {
    case ERAR_SUCCESS:
        return "success";
    case ERAR_END_ARCHIVE:
        return "end of archive";
    case ERAR_NO_MEMORY:
        return "out of memory";
    case ERAR_BAD_DATA:
        return "damaged data or header (CRC)";
    case ERAR_BAD_ARCHIVE:
        return "not a valid RAR archive";
    case ERAR_UNKNOWN_FORMAT:
        return "unknown archive format";
    case ERAR_EOPEN:
        return "cannot open the archive or a volume";
    case ERAR_ECREATE:
        return "cannot create a file";
    case ERAR_ECLOSE:
        return "cannot close a file";
    case ERAR_EREAD:
        return "read error";
    case ERAR_EWRITE:
        return "write error";
    case ERAR_SMALL_BUF:
        return "buffer too small";
    case ERAR_MISSING_PASSWORD:
        return "password needed";
    case ERAR_EREFERENCE:
        return "reference to a file that cannot be extracted";
    case ERAR_BAD_PASSWORD:
        return "wrong password";
    case ERAR_UNKNOWN:
    default:
        return "stopped by an unknown error";
    }
}

} // namespace tessaro
