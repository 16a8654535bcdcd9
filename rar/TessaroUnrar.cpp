#include "rar/TessaroUnrar.h"

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/os/TessaroHandle.h"
#include "core/text/XString.h"
#include "crypto/digest/ZipCRC.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "rar/RarBlockWalker.h"
#include "rar/RarFileSource.h"
#include "rar/TessaroRarEntry.h"

#include <map>
#include <memory>
#include <string>
#include <unarr.h>
#include <vector>

namespace tessaro {

namespace {

// Lists the archive; false (logged) when it is not a RAR archive we can read.
bool walkArchive(const XString& archive, std::vector<RarFileHeader>& headers, RarArchiveInfo& info,
                 LogBase& log) {
    RarFileSource src;
    if (!src.open(archive, &log)) {
        log.LogError("Failed to open RAR archive");
        return false;
    }
    RarWalkStatus st = walkRarBlocks(src, headers, &info, &log);
    switch (st) {
    case RarWalkStatus::Ok: return true;
    case RarWalkStatus::ReadFailed: log.LogError("Failed to open RAR archive"); return false;
    case RarWalkStatus::NotRar:
    case RarWalkStatus::HeadersEncrypted: log.LogError("Not a RAR archive"); return false;
    }
    return false;
}

// The stored DOS time as a UTC FILETIME; false for a time that is no date.
bool dosTimeToUtc(uint32_t dosTime, uint64_t& utc) {
    SysTimeRec st;
    TessaroRarEntry::dosTimeToSysTime(dosTime, st);
    FileTime64 local;
    if (st.m_month < 1 || st.m_month > 12 || st.m_day < 1 || st.m_hour > 23 || st.m_minute > 59 ||
        st.m_second > 59 || !st.toFileTime(local))
        return false;
    return platform::localFileTimeToFileTime(local.get64(), utc);
}

void logEntry(LogBase& log, const char* error, const RarFileHeader& h) {
    log.LogError(error);
    log.LogData("filename", h.nameUtf8.c_str());
}

// The decompressor over the archive's bytes from the marker on.
class Decoder {
public:
    ~Decoder() {
        if (m_ar) ar_close_archive(m_ar);
        if (m_stream) ar_close(m_stream);
    }

    bool open(const XString& archive, uint64_t markerOffset, LogBase& log) {
        m_base = markerOffset;
        if (markerOffset == 0) {
            std::string native = platform::nativePath(archive.getUtf8());
            m_stream = ar_open_file(native.c_str());
        } else {
            // A program stands in front of the archive; the decompressor
            // wants the marker first, so the archive part is read into memory.
            RarFileSource src;
            if (!src.open(archive, &log)) return false;
            uint64_t n = src.size() - markerOffset;
            if (n > TessaroUnrar::kMaxSfxArchiveInMemory) {
                log.LogError("Self-extracting archive too large to decode");
                return false;
            }
            m_memory.resize(static_cast<size_t>(n));
            if (!src.readAt(markerOffset, m_memory.data(), static_cast<uint32_t>(n))) return false;
            m_stream = ar_open_memory(m_memory.data(), m_memory.size());
        }
        if (m_stream) m_ar = ar_open_rar_archive(m_stream);
        if (!m_ar) {
            log.LogError("The RAR decompressor cannot open this archive");
            return false;
        }
        return true;
    }

    // The next entry the decompressor offers, with its header's offset in the
    // file; false at the end.
    bool next(uint64_t& headerOffset) {
        if (!ar_parse_entry(m_ar)) return false;
        headerOffset = static_cast<uint64_t>(ar_entry_get_offset(m_ar)) + m_base;
        return true;
    }

    // Decompresses the current entry into the file, checking size and CRC.
    bool writeEntry(const RarFileHeader& h, TessaroHandle& out, LogBase& log) {
        const uint64_t size = ar_entry_get_size(m_ar);
        if (size != h.unpSize) {
            logEntry(log, "Decompressor size differs from the header", h);
            return false;
        }
        std::vector<uint8_t> buf(TessaroUnrar::kChunk);
        ZipCRC crc;
        for (uint64_t left = size; left > 0;) {
            uint32_t n = left < buf.size() ? static_cast<uint32_t>(left) : TessaroUnrar::kChunk;
            if (!ar_entry_uncompress(m_ar, buf.data(), n)) {
                logEntry(log, "Failed to decompress entry", h);
                log.LogDataLong("method", h.method);
                log.LogDataLong("version", h.unpVersion);
                return false;
            }
            crc.moreData(buf.data(), n);
            if (!out.write(buf.data(), n, nullptr, &log)) {
                logEntry(log, "Failed to write extracted data", h);
                return false;
            }
            left -= n;
        }
        if (crc.endStream() != h.fileCrc) {
            logEntry(log, "CRC mismatch", h);
            log.LogHex("expected", h.fileCrc);
            log.LogHex("computed", crc.endStream());
            return false;
        }
        return true;
    }

private:
    ar_stream* m_stream = nullptr;
    ar_archive* m_ar = nullptr;
    uint64_t m_base = 0;
    std::vector<uint8_t> m_memory;
};

} // namespace

bool TessaroUnrar::listFileHeaders(const XString& archive, ExtPtrArray& entries, LogBase& log) {
    std::vector<RarFileHeader> headers;
    RarArchiveInfo info;
    if (!walkArchive(archive, headers, info, log)) return false;
    if (info.damaged) log.LogInfo("Listing stopped at a damaged block");
    for (const RarFileHeader& h : headers) {
        auto* e = new TessaroRarEntry();
        e->setFromHeader(h);
        entries.appendPtr(e);
    }
    return true;
}

bool TessaroUnrar::extractAll(const XString& archive, const XString& dest, LogBase& log) {
    bool ok = extract(archive, nullptr, dest, log);
    if (ok)
        log.LogInfo("Success.");
    else
        log.LogError("Failed.");
    return ok;
}

bool TessaroUnrar::extractFile(const XString& archive, const char* nameUtf8, const XString& dest,
                               LogBase& log) {
    bool ok = extract(archive, nameUtf8 ? nameUtf8 : "", dest, log);
    if (ok)
        log.LogInfo("Success.");
    else
        log.LogError("Failed.");
    return ok;
}

bool TessaroUnrar::extract(const XString& archive, const char* onlyName, const XString& dest,
                           LogBase& log) {
    if (dest.getSizeUtf8() == 0) {
        // Nothing is written relative to the current directory.
        log.LogError("No destination directory given");
        return false;
    }
    std::vector<RarFileHeader> headers;
    RarArchiveInfo info;
    if (!walkArchive(archive, headers, info, log)) return false;

    std::vector<const RarFileHeader*> targets;
    for (const RarFileHeader& h : headers)
        if (onlyName == nullptr || h.nameUtf8 == onlyName) targets.push_back(&h);
    if (onlyName != nullptr && targets.empty()) {
        log.LogError("No entry of that name in the archive");
        log.LogData("filename", onlyName);
        return false;
    }

    ExtractDir out;
    if (!out.open(dest, true, &log)) return false;

    bool allOk = true;
    // Entries whose data the decompressor must produce, by header offset.
    std::map<uint64_t, const RarFileHeader*> pending;
    std::vector<std::pair<const RarFileHeader*, uint64_t>> dirTimes;
    for (const RarFileHeader* h : targets) {
        std::string clean;
        EntryNameFault fault = cleanEntryName(h->nameUtf8, clean);
        if (fault != EntryNameFault::None) {
            logEntry(log, "Refused entry name", *h);
            log.LogData("reason", entryNameFaultText(fault));
            allOk = false;
        } else if (h->isDirectory()) {
            if (!out.createDirectory(h->nameUtf8, nullptr, &log)) allOk = false;
            uint64_t t = 0;
            if (dosTimeToUtc(h->dosTime, t)) dirTimes.emplace_back(h, t);
        } else if (h->isEncrypted()) {
            logEntry(log, "Entry is encrypted; passwords are not supported", *h);
            allOk = false;
        } else if (h->isSplit()) {
            logEntry(log, "Entry continues in another volume; volumes are not supported", *h);
            allOk = false;
        } else if (h->isSymlink()) {
            logEntry(log, "Symbolic link not created", *h);
        } else {
            pending[h->headerOffset] = h;
        }
    }

    if (!pending.empty()) {
        Decoder dec;
        if (dec.open(archive, info.markerOffset, log)) {
            uint64_t at = 0;
            while (!pending.empty() && dec.next(at)) {
                auto it = pending.find(at);
                if (it == pending.end()) continue;
                const RarFileHeader& h = *it->second;
                pending.erase(it);
                TessaroHandle file;
                if (!out.createFile(h.nameUtf8, file, &log)) {
                    allOk = false;
                    continue;
                }
                if (!dec.writeEntry(h, file, log)) {
                    file.close();
                    out.removeFile(h.nameUtf8, &log);
                    allOk = false;
                    continue;
                }
                uint64_t t = 0;
                if (dosTimeToUtc(h.dosTime, t)) ExtractDir::setLastWriteTime(file, t, &log);
                if (h.isReadOnly()) ExtractDir::setReadOnly(file, &log);
            }
        }
        for (const auto& [offset, h] : pending) {
            logEntry(log, "Entry could not be decoded", *h);
            allOk = false;
        }
    }

    // Directory times last: writing into a directory changes its time.
    for (const auto& [h, t] : dirTimes) {
        TessaroHandle dh;
        if (out.createDirectory(h->nameUtf8, &dh, nullptr)) ExtractDir::setLastWriteTime(dh, t, &log);
    }
    return allOk;
}

} // namespace tessaro
