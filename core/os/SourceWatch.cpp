#include "core/os/SourceWatch.h"

#include "core/log/LogBase.h"

namespace tessaro {

bool SourceWatch::begin(const char* pathUtf8, LogBase& log) {
    m_path = pathUtf8 ? pathUtf8 : "";
    if (platform::fileStateOfPath(m_path.c_str(), m_before)) return true;
    log.LogError("Failed to examine the file to be read.");
    log.LogData("filename", m_path.c_str());
    log.LogLastWindowsError();
    return false;
}

bool SourceWatch::unchanged(uint64_t bytesRead, LogBase& log) const {
    platform::FileState after;
    const bool there = platform::fileStateOfPath(m_path.c_str(), after);
    const auto before = static_cast<uint64_t>(m_before.size);
    const char* change = nullptr;
    if (!there || after.device != m_before.device || after.inode != m_before.inode)
        change = "replaced (the name now leads to another file, or to none)";
    else if (after.size < m_before.size || bytesRead < before)
        change = "shrank";
    else if (after.size > m_before.size || bytesRead > before)
        change = "grew";
    else if (after.modifiedNs != m_before.modifiedNs || after.changedNs != m_before.changedNs)
        change = "rewritten";
    if (change == nullptr) return true;
    log.LogError("The file changed while it was read.");
    log.LogData("filename", m_path.c_str());
    log.LogData("change", change);
    log.LogDataInt64("sizeWhenOpened", m_before.size);
    log.LogDataInt64("bytesRead", static_cast<int64_t>(bytesRead));
    if (there) log.LogDataInt64("sizeNow", after.size);
    return false;
}

} // namespace tessaro
