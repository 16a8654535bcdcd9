/*
 * Follows an archive from one file through its later volumes and builds a single list of entries.
 * Each turn of the walk opens a volume, has its blocks parsed, merges the headers into the set and
 * derives the next name from the current one. The split-after flag on the last entry links the
 * turns: the merge reads it to join the next part, the walk to decide whether to go on. Only a
 * first file that cannot be opened or parsed gives an error status; later trouble returns Ok with
 * damaged or missingVolume set.
 */
#include "rar/RarVolumeSet.h"

#include "core/log/LogBase.h"
#include "core/text/XString.h"
#include "rar/RarFileSource.h"

namespace tessaro {

namespace {

bool isDigitChar(char c) {
    return c >= '0' && c <= '9';
}

// Only a is folded, and only in ASCII, so b has to be passed in lower case.
bool equalsNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return i == a.size() && b[i] == 0;
}

// Adds one to the decimal digits in s[begin, end), widening on overflow.
void countUp(std::string& s, size_t begin, size_t end) {
    // Works from the last digit leftwards: "09" turns its 9 into 0 and carries into "10", while
    // "99" becomes "00" and then gains a leading 1, "100".
    size_t i = end;
    while (i > begin) {
        --i;
        if (s[i] != '9') {
            ++s[i];
            return;
        }
        s[i] = '0';
    }
    s.insert(begin, 1, '1');
}

// The result is false in every case, so a caller can log and refuse in one return statement.
bool logMisfit(LogBase* log, const char* text, const RarFileHeader& h) {
    if (log) {
        log->LogError(text);
        log->LogData("filename", h.nameUtf8.c_str());
    }
    return false;
}

// Appends one volume's headers to the set, joining the part that continues
// the file the previous volume left open. False when the parts do not fit
// together.
bool mergeVolume(RarVolumeSet& set, std::vector<RarFileHeader>& headers, bool isFirst,
                 LogBase* log) {
    // Points into set.entries, which a push_back may reallocate. It is therefore dereferenced only
    // for the first header, or after the loop when there were no headers and nothing was pushed.
    RarFileHeader* open = nullptr;
    if (!isFirst && !set.entries.empty() && (set.entries.back().flags & kRarFileSplitAfter))
        open = &set.entries.back();
    for (size_t i = 0; i < headers.size(); ++i) {
        RarFileHeader& h = headers[i];
        if ((h.flags & kRarFileSplitAfter) && i + 1 != headers.size())
            return logMisfit(log, "A file continues in the next volume before the volume ends", h);
        const bool continues = (h.flags & kRarFileSplitBefore) != 0;
        if (i == 0 && open != nullptr) {
            if (!continues || open->nameUtf8 != h.nameUtf8 || open->unpSize != h.unpSize)
                return logMisfit(
                    log, "A volume does not continue the file the previous one left open", h);
            open->packSize += h.packSize;
            open->fileCrc = h.fileCrc;
            // The newest part decides whether the entry stays open: a middle part sets the flag
            // again, the last one clears it. The split-before flag remains that of the first part.
            open->flags = static_cast<uint16_t>((open->flags & ~kRarFileSplitAfter) |
                                                (h.flags & kRarFileSplitAfter));
            ++open->parts;
            continue;
        }
        // Only the first file of the walk may begin in a volume before it.
        if (continues && !(isFirst && i == 0))
            return logMisfit(log, "A file continues one that no volume left open", h);
        set.entries.push_back(std::move(h));
    }
    // A volume that ends while a file is open and holds nothing of it.
    if (open != nullptr && headers.empty())
        return logMisfit(log, "A volume does not continue the file the previous one left open",
                         *open);
    return true;
}

} // namespace

std::string nextRarVolumeName(const std::string& path, bool newNumbering) {
    std::string name = path;
    const size_t slash = name.find_last_of('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.find_last_of('.');
    // A dot in a directory name is no extension: "/x.d/a" becomes "/x.d/a.rar" before counting
    // starts.
    if (dot == std::string::npos || dot < base) {
        name += ".rar";
        dot = name.size() - 4;
    }
    const std::string ext = name.substr(dot + 1);
    // Counting goes on after the replacement, so "a.exe" gives "a.r00" under the old scheme and
    // "a.part1.exe" gives "a.part2.rar" under the new one.
    if (ext.empty() || equalsNoCase(ext, "exe") || equalsNoCase(ext, "sfx")) {
        name.replace(dot + 1, std::string::npos, "rar");
    }
    if (newNumbering) {
        size_t end = dot;
        size_t begin = end;
        while (begin > base && isDigitChar(name[begin - 1]))
            --begin;
        if (begin < end) {
            countUp(name, begin, end);
            return name;
        }
        // No number to count: the old scheme is all that is left.
    }
    const size_t e = dot + 1;
    // Any extension that is not three characters ending in two digits, "rar" included, starts the
    // old count at "r00".
    if (name.size() - e != 3 || !isDigitChar(name[e + 1]) || !isDigitChar(name[e + 2])) {
        name.replace(e, std::string::npos, "r00");
        return name;
    }
    // "r99" is followed by "s00", "s99" by "t00" and so on.
    if (name[e + 2] != '9') {
        ++name[e + 2];
    } else if (name[e + 1] != '9') {
        ++name[e + 1];
        name[e + 2] = '0';
    } else {
        ++name[e];
        name[e + 1] = '0';
        name[e + 2] = '0';
    }
    return name;
}

RarSetStatus walkRarVolumeSet(const XString& path, RarVolumeSet& set, LogBase* log) {
    set = RarVolumeSet();
    std::string volume = path.getUtf8();
    bool newNumbering = false;
    while (true) {
        const bool isFirst = set.volumes.empty();
        XString x;
        x.setFromUtf8(volume.c_str());
        RarFileSource src;
        // A later volume that fails to open is reported below as missing, so the open itself gets
        // no log.
        if (!src.open(x, isFirst ? log : nullptr)) {
            if (isFirst) return RarSetStatus::OpenFailed;
            set.missingVolume = volume;
            if (log) {
                log->LogError("Next volume not found");
                log->LogData("volume", volume.c_str());
            }
            return RarSetStatus::Ok;
        }
        std::vector<RarFileHeader> headers;
        RarArchiveInfo info;
        const RarWalkStatus st = walkRarBlocks(src, headers, &info, log);
        if (isFirst) {
            switch (st) {
            case RarWalkStatus::Ok:
                break;
            case RarWalkStatus::ReadFailed:
                return RarSetStatus::OpenFailed;
            case RarWalkStatus::NotRar:
                return RarSetStatus::NotRar;
            case RarWalkStatus::HeadersEncrypted:
                return RarSetStatus::HeadersEncrypted;
            }
            set.first = info;
            // The first volume settles the numbering for the whole set; the flag in later volumes
            // is not consulted.
            newNumbering = (info.mainFlags & kRarMainNewNumbering) != 0;
        } else if (st != RarWalkStatus::Ok) {
            if (log) {
                log->LogError("A volume of the set cannot be read");
                log->LogData("volume", volume.c_str());
            }
            set.damaged = true;
            return RarSetStatus::Ok;
        }
        // Recorded before the merge, so a volume whose parts do not fit is still listed as walked,
        // while one that could not be parsed is not.
        set.volumes.push_back(volume);
        if (!mergeVolume(set, headers, isFirst, log)) set.damaged = true;
        if (info.damaged) set.damaged = true;
        if (set.damaged) {
            if (log) log->LogData("volume", volume.c_str());
            return RarSetStatus::Ok;
        }
        if (!(info.mainFlags & kRarMainVolume)) return RarSetStatus::Ok;
        const bool lastOpen =
            !set.entries.empty() && (set.entries.back().flags & kRarFileSplitAfter);
        // A volume can end on a whole file and leave no entry open; then only its end block tells
        // that another follows. Either sign is enough to go on.
        const bool endSaysMore = info.sawEnd && (info.endFlags & kRarEndNextVolume);
        if (!lastOpen && !endSaysMore) return RarSetStatus::Ok;
        // Bounds the loop when every volume announces another one.
        if (set.volumes.size() >= kRarMaxVolumes) {
            if (log) log->LogError("Too many volumes");
            set.damaged = true;
            return RarSetStatus::Ok;
        }
        volume = nextRarVolumeName(volume, newNumbering);
    }
}

} // namespace tessaro
