#pragma once

// Walks the members of a TAR archive held in memory with TarHeader, joining
// long-name records and pax headers to the member that follows them, and
// renders each member as one line in the form the python oracle prints.

#include "core/log/Logger.h"
#include "tar/TarHeader.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace tessaro::tartest {

inline std::string hexOf(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string memberLine(const TarHeader& h) {
    std::string path = h.path.getString();
    while (h.isDirectory && path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string type;
    if (h.isDirectory)
        type = "d";
    else if (h.typeflag == '0' || h.typeflag == 0 || h.typeflag == '7')
        type = "f";
    else if (h.typeflag == '2')
        type = "l";
    else if (h.typeflag == '1')
        type = "h";
    else
        type = std::string(1, h.typeflag);
    char nums[160];
    std::snprintf(nums, sizeof nums, "%llu %lld %o %d %d",
                  static_cast<unsigned long long>(h.isDirectory ? 0 : h.size),
                  static_cast<long long>(h.mtime), h.mode & 07777, h.uid, h.gid);
    return hexOf(path) + " " + type + " " + nums + " " +
           hexOf(h.uname ? h.uname->getString() : "") + " " +
           hexOf(h.gname ? h.gname->getString() : "") + " " +
           hexOf(h.linkname ? h.linkname->getString() : "") + "\n";
}

// One line per member; the data of the last member may lie beyond the held
// bytes (single headers). Stops at the end block. False on a parse failure.
inline bool listMembers(const std::string& tar, std::string& out, Logger& log) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(tar.data());
    size_t pos = 0;
    auto padded = [](uint64_t n) { return (n + 511) / 512 * 512; };
    std::string longLink; // from a 'K' record, for the member that follows
    while (pos + 512 <= tar.size()) {
        TarHeader h;
        bool end = false;
        if (!h.parse(p + pos, end, log)) return false;
        if (end) return true;
        pos += 512;
        if (h.typeflag == 'g' || h.typeflag == 'K') {
            if (h.typeflag == 'K' && pos + h.size <= tar.size())
                longLink = tar.substr(pos, h.size).c_str();
            pos += padded(h.size);
            continue;
        }
        if (h.typeflag == 'x' || h.typeflag == 'L') {
            if (pos + h.size > tar.size()) return false;
            std::string data = tar.substr(pos, h.size);
            pos += padded(h.size);
            if (h.typeflag == 'x') {
                TarHeader::parsePaxRecords(data.data(), static_cast<uint32_t>(data.size()), h,
                                           false, log);
            } else {
                h.path.setString(data.c_str());
            }
            // A 'K' record may stand between the extension and the member.
            TarHeader next;
            for (;;) {
                if (pos + 512 > tar.size() || !next.parse(p + pos, end, log) || end) return false;
                pos += 512;
                if (next.typeflag != 'K') break;
                if (pos + next.size <= tar.size()) longLink = tar.substr(pos, next.size).c_str();
                pos += padded(next.size);
            }
            if (h.typeflag == 'x')
                h.mergeAfterPax(next);
            else
                h.mergeAfterLongName(next);
        }
        if (!longLink.empty()) {
            h.linkname = std::make_unique<StringBuffer>(longLink.c_str());
            longLink.clear();
        }
        out += memberLine(h);
        if (!h.isDirectory) pos += padded(h.size);
    }
    return true;
}

// The python side of the same rendering, for tarfile.TarInfo objects.
inline const char* kPyMemberLine = R"PY(
def line(t):
    h = lambda s: s.encode('utf-8', 'surrogateescape').hex()
    if t.isdir(): ty = 'd'
    elif t.isreg(): ty = 'f'
    elif t.issym(): ty = 'l'
    elif t.islnk(): ty = 'h'
    else: ty = t.type.decode('latin-1')
    size = 0 if t.isdir() else t.size
    name = t.name.rstrip('/') if t.isdir() else t.name
    return '%s %s %d %d %o %d %d %s %s %s' % (h(name), ty, size, int(t.mtime) & 0xffffffff,
        t.mode & 0o7777, t.uid, t.gid, h(t.uname), h(t.gname),
        h(t.linkname) if (t.issym() or t.islnk()) else '')
)PY";

} // namespace tessaro::tartest
