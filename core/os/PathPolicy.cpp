#include "core/os/PathPolicy.h"

#include "core/log/LogBase.h"
#include "core/os/TessaroHandle.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/beneath.h"
#include "platform/errors.h"

#include <algorithm>

namespace tessaro {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void logOsError(LogBase* log) {
    if (log == nullptr) return;
    uint32_t code = platform::getLastError();
    StringBuffer text;
    text.appendWindowsErrorText(code);
    log->LogData("osErrorInfo", text.getString());
    platform::setLastError(code);
}

} // namespace

const char* entryNameFaultText(EntryNameFault fault) {
    switch (fault) {
    case EntryNameFault::None:
        return "ok";
    case EntryNameFault::Empty:
        return "empty name";
    case EntryNameFault::Absolute:
        return "absolute path";
    case EntryNameFault::DriveLetter:
        return "drive letter";
    case EntryNameFault::ParentRef:
        return "parent directory reference";
    case EntryNameFault::NulByte:
        return "NUL byte in name";
    }
    return "refused";
}

EntryNameFault cleanEntryName(std::string_view name, std::string& out, bool* isDirectory) {
    out.clear();
    if (isDirectory) *isDirectory = false;
    if (name.find('\0') != std::string_view::npos) return EntryNameFault::NulByte;
    if (!name.empty() && isSeparator(name[0])) return EntryNameFault::Absolute;

    std::string rel;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !isSeparator(name[end]))
            ++end;
        std::string_view part = name.substr(start, end - start);
        if (part == "..") return EntryNameFault::ParentRef;
        if (!part.empty() && part != ".") {
            if (!rel.empty()) rel += '/';
            rel.append(part);
        }
        start = end + 1;
    }
    if (rel.empty()) return EntryNameFault::Empty;
    // Checked on the cleaned text: "./c:x" must not become "c:x".
    if (rel.size() >= 2 && isAsciiLetter(rel[0]) && rel[1] == ':')
        return EntryNameFault::DriveLetter;
    if (isDirectory) *isDirectory = isSeparator(name.back());
    out = std::move(rel);
    return EntryNameFault::None;
}

ExtractDir::~ExtractDir() {
    close();
}

void ExtractDir::close() {
    // A directory handle has nothing unwritten to lose on close.
    if (m_dir != platform::kInvalidFileHandle) (void)platform::closeHandle(m_dir);
    m_dir = platform::kInvalidFileHandle;
    m_dirModes.clear();
}

bool ExtractDir::open(const XString& dir, bool create, LogBase* log) {
    close();
    m_dir = platform::openBaseDirectory(dir.getUtf8(), create);
    if (m_dir == platform::kInvalidFileHandle) {
        if (log) {
            log->LogError("Failed to open the destination directory");
            log->LogData("dir", dir.getUtf8());
        }
        logOsError(log);
        return false;
    }
    return true;
}

bool ExtractDir::cleanOrLog(std::string_view name, std::string& rel, LogBase* log) {
    EntryNameFault fault = cleanEntryName(name, rel);
    if (fault != EntryNameFault::None) {
        if (log) {
            log->LogError("Refused entry name");
            log->LogData("name", std::string(name.substr(0, name.find('\0'))).c_str());
            log->LogData("reason", entryNameFaultText(fault));
        }
        return false;
    }
    if (!isOpen()) {
        if (log) log->LogError("No destination directory");
        return false;
    }
    return true;
}

namespace {

// The handle made below the base, or false with the reason logged.
bool adoptOrLog(platform::FileHandle h, TessaroHandle* out, const char* failure,
                const std::string& rel, LogBase* log) {
    if (h == platform::kInvalidFileHandle) {
        if (log) {
            log->LogError(failure);
            log->LogData("name", rel.c_str());
        }
        logOsError(log);
        return false;
    }
    if (out)
        out->adoptHandle(h);
    else
        (void)platform::closeHandle(h); // only probed, nothing written
    return true;
}

} // namespace

bool ExtractDir::createFile(std::string_view name, TessaroHandle& out, LogBase* log) {
    out.close();
    std::string rel;
    if (!cleanOrLog(name, rel, log)) return false;
    return adoptOrLog(platform::createFileBeneath(m_dir, rel.c_str(), true), &out,
                      "Failed to create output file", rel, log);
}

bool ExtractDir::createDirectory(std::string_view name, TessaroHandle* out, LogBase* log) {
    if (out) out->close();
    std::string rel;
    if (!cleanOrLog(name, rel, log)) return false;
    return adoptOrLog(platform::openDirectoryBeneath(m_dir, rel.c_str(), true), out,
                      "Failed to create directory", rel, log);
}

bool ExtractDir::removeFile(std::string_view name, LogBase* log) {
    std::string rel;
    if (!cleanOrLog(name, rel, log)) return false;
    if (platform::removeFileBeneath(m_dir, rel.c_str())) return true;
    if (log) {
        log->LogError("Failed to remove file");
        log->LogData("name", rel.c_str());
    }
    logOsError(log);
    return false;
}

bool ExtractDir::setLastWriteTime(TessaroHandle& h, uint64_t fileTimeUtc, LogBase* log) {
    if (platform::setFileTimeByHandle(h.handle(), &fileTimeUtc, &fileTimeUtc)) return true;
    if (log) log->LogError("Failed to set the file time");
    logOsError(log);
    return false;
}

bool ExtractDir::setPermissions(TessaroHandle& h, uint32_t mode, LogBase* log) {
    if (platform::setPermissionsByHandle(h.handle(), mode)) return true;
    if (log) log->LogError("Failed to set the file's permissions");
    logOsError(log);
    return false;
}

void ExtractDir::deferDirectoryMode(std::string_view name, uint32_t mode) {
    std::string rel;
    if (cleanEntryName(name, rel) == EntryNameFault::None) m_dirModes.emplace_back(rel, mode);
}

bool ExtractDir::applyDirectoryModes(LogBase* log) {
    // Deeper first: a parent that loses its owner's permissions must not
    // stand in the way of its children.
    std::stable_sort(m_dirModes.begin(), m_dirModes.end(), [](const auto& a, const auto& b) {
        return std::count(a.first.begin(), a.first.end(), '/') >
               std::count(b.first.begin(), b.first.end(), '/');
    });
    bool ok = true;
    for (const auto& [rel, mode] : m_dirModes) {
        TessaroHandle h;
        if (!adoptOrLog(platform::openDirectoryBeneath(m_dir, rel.c_str(), false), &h,
                        "Failed to open directory", rel, log) ||
            !setPermissions(h, mode, log))
            ok = false;
    }
    m_dirModes.clear();
    return ok;
}

bool ExtractDir::setReadOnly(TessaroHandle& h, LogBase* log) {
    if (platform::setReadOnlyByHandle(h.handle(), true)) return true;
    if (log) log->LogError("Failed to make the file read-only");
    logOsError(log);
    return false;
}

} // namespace tessaro
