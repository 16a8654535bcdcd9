#pragma once

// What an extraction left on disk, and unar's extraction of the same archive
// to compare it with. Shared by the library's and the plug-in's RAR tests.

#include "tests/support/OsTestHelpers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

namespace tessaro::rartest {

// A file by its size and CRC-32 (zlib's), so large entries are not held.
struct FileSum {
    uint64_t size = 0;
    uint32_t crc = 0;
    bool operator==(const FileSum& o) const { return size == o.size && crc == o.crc; }
};

struct Tree {
    std::map<std::string, FileSum> files;
    std::map<std::string, time_t> mtimes;
    std::vector<std::string> dirs;
    std::vector<std::string> links;
};

inline FileSum sumOf(const std::string& path) {
    FileSum s;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    uLong crc = crc32(0, nullptr, 0);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = in.gcount();
        if (n <= 0) break;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
        s.size += static_cast<uint64_t>(n);
    }
    s.crc = static_cast<uint32_t>(crc);
    return s;
}

inline Tree treeOf(const std::string& root) {
    namespace fs = std::filesystem;
    Tree t;
    std::error_code ec;
    if (!fs::exists(root, ec)) return t;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string rel = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink()) {
            t.links.push_back(rel);
        } else if (it->is_directory()) {
            t.dirs.push_back(rel);
        } else {
            t.files[rel] = sumOf(it->path().string());
            struct stat st {};
            ::stat(it->path().c_str(), &st);
            t.mtimes[rel] = st.st_mtime;
        }
    }
    std::sort(t.dirs.begin(), t.dirs.end());
    return t;
}

// Names with sizes and CRCs, one a line: what a failed comparison shows.
inline std::string describe(const Tree& t) {
    std::string s;
    char line[64];
    for (const auto& [n, f] : t.files) {
        std::snprintf(line, sizeof line, " (%llu, %08x)\n", (unsigned long long)f.size, f.crc);
        s += n + line;
    }
    for (const std::string& d : t.dirs)
        s += d + "/\n";
    return s;
}

// unar's extraction of the archive into dir; its exit status.
inline int unarInto(const std::string& archive, const std::string& dir) {
    std::string out = testhelp::runCommand("unar -q -f -D -o '" + dir + "' '" + archive +
                                           "' </dev/null >/dev/null 2>&1; echo $?");
    return std::atoi(out.c_str());
}

// The samples every extraction test runs over: each RAR 1.5-4.x archive
// among them that unar extracts without a password (a volume set by its first
// volume). unarNeedsTail: unar is given the archive from its marker on, as it
// does not recognise the program in front of it.
struct ExtractSample {
    const char* name;
    bool unarNeedsTail = false;
};

inline const std::vector<ExtractSample>& extractSamples() {
    static const std::vector<ExtractSample> samples = {
        {"la-rar.rar"},
        {"la-rar3_lowdist_reset.rar"},
        {"la-rar_binary_data.rar"},
        {"la-rar_compress_best.rar"},
        {"la-rar_compress_normal.rar"},
        {"la-rar_filter.rar"},
        {"la-rar_multi_lzss_blocks.rar"},
        {"la-rar_multivolume.part0001.rar"},
        {"la-rar_noeof.rar"},
        {"la-rar_ppmd_lzss_conversion.rar"},
        {"la-rar_sfx.exe"},
        {"la-rar_subblock.rar"},
        {"la-rar_unicode.rar"},
        {"la-rar_windows.rar"},
        {"rf-ctime0.rar"},
        {"rf-ctime4.rar"},
        {"rf-rar15-comment.rar"},
        {"rf-rar15-comment-lock.rar"},
        {"rf-rar2-unix-owner.rar"},
        {"rf-rar202-comment-nopsw.rar"},
        {"rf-rar3-comment-plain.rar"},
        {"rf-rar3-comment-psw.rar"},
        {"rf-rar3-readonly-win.rar"},
        {"rf-rar3-seektest.sfx", true},
        {"rf-rar3-solid.rar"},
        {"rf-rar3-subdirs.rar"},
        {"rf-rar3-versions.rar"},
        {"rf-rar3-vols.part1.rar"},
        {"rf-seektest.rar"},
        {"rf-unicode.rar"},
        {"rf-unicode2.rar"},
        {"gen-names.rar"},
    };
    return samples;
}

// Whether lsar's listing (rar_oracle.py lines) gives the file with this size
// and CRC.
inline bool lsarLists(const std::string& listing, const std::string& name, const FileSum& sum) {
    char tail[64];
    std::snprintf(tail, sizeof tail, "|%llu|", (unsigned long long)sum.size);
    const std::string head = name + tail;
    std::snprintf(tail, sizeof tail, "|%08x|", sum.crc);
    for (size_t at = 0; at < listing.size();) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string row = listing.substr(at, end - at);
        if (row.rfind(head, 0) == 0 && row.find(tail, head.size() - 1) != std::string::npos)
            return true;
        at = end + 1;
    }
    return false;
}

// How our extraction differs from unar's (empty: it does not). Every file
// unar wrote must be ours byte for byte, the directories must agree, and we
// create no links. Where unar failed (status non-zero) a file of ours that
// it did not write or wrote otherwise is accepted when lsar's listing gives
// the file with our size and CRC.
inline std::string differences(const Tree& ours, const Tree& unar, int unarStatus,
                               const std::string& lsarListing) {
    std::string out;
    for (const auto& [name, sum] : ours.files) {
        auto it = unar.files.find(name);
        if (it != unar.files.end() && it->second == sum) continue;
        if (unarStatus != 0 && lsarLists(lsarListing, name, sum)) continue;
        out += (it == unar.files.end() ? "only ours: " : "bytes differ: ") + name + "\n";
    }
    for (const auto& [name, sum] : unar.files) {
        if (!ours.files.count(name)) out += "missing: " + name + "\n";
    }
    if (ours.dirs != unar.dirs) out += "directories differ\n";
    if (!ours.links.empty()) out += "links created\n";
    return out;
}

// The archive from its marker on, for the reader that does not look past a
// program in front of it.
inline std::string archiveTail(const std::string& bytes) {
    const size_t marker = bytes.find(std::string("Rar!\x1a\x07\x00", 7));
    return marker == std::string::npos ? std::string() : bytes.substr(marker);
}

} // namespace tessaro::rartest
