#pragma once

// Shared by the archive-codec benchmarks: test data written to a file in
// pieces (so the benchmark process never holds it whole), timing of our
// code and of a peer command in the same run, and our peak memory.

#include "bench/Ratio.h"
#include "core/output/Output.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

namespace tessaro::bench {

// Takes everything and keeps only the count.
class CountingOutput : public Output {
public:
    uint32_t write(const void*, uint32_t itemSize, uint32_t count, ProgressMonitor*,
                   LogBase&) override {
        total += uint64_t(itemSize) * count;
        return count;
    }
    uint64_t total = 0;
};

inline double secondsOf(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Wall time of a shell command; negative when it failed.
inline double timeCommand(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double s = secondsOf(t0);
    return rc == 0 ? s : -1.0;
}

// A whole file's bytes (empty when it cannot be read); for checking a peer's
// output against ours after the timing.
inline std::string readFile(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

inline long peakRssMiB() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

// Mixed text-like, binary and run data, n bytes, into the file.
inline bool writeMixedData(const std::string& path, uint64_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    static const char* words[] = {"archive ", "member ", "header ",       "the ", "block\n",
                                  "data ",    "0123 ",   "path/to/file ", "tar ", "compress "};
    std::string chunk;
    uint64_t x = 2026;
    uint64_t done = 0;
    while (done < n) {
        chunk.clear();
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        switch ((x >> 60) % 4) {
        case 0:
        case 1:
            while (chunk.size() < 60000) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                chunk += words[(x >> 33) % 10];
            }
            break;
        case 2:
            chunk.assign(5000 + (x >> 40) % 20000, static_cast<char>(x >> 24));
            break;
        default:
            for (int i = 0; i < 20000; ++i) {
                x = x * 6364136223846793005ull + 1442695040888963407ull;
                chunk += static_cast<char>(x >> 56);
            }
            break;
        }
        size_t k = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - done));
        if (std::fwrite(chunk.data(), 1, k, f) != k) {
            std::fclose(f);
            return false;
        }
        done += k;
    }
    return std::fclose(f) == 0;
}

// An archive of `entries` small entries ("dirNNN/fileNNNNNN.txt", 0 to 6
// bytes, stored) made by python3's zipfile, each with the extra fields
// Info-ZIP's zip writes on Unix (a UT time stamp and a ux owner).
inline bool makeManyEntryArchive(const std::string& path, int entries) {
    const std::string make = "python3 -c \"import struct, zipfile\n"
                             "with zipfile.ZipFile('" +
                             path + "', 'w') as z:\n    for i in range(" + std::to_string(entries) +
                             "):\n"
                             "        zi = zipfile.ZipInfo('dir%03d/file%06d.txt' % (i % 500, i), "
                             "(2024, 5, 17, 12, 30, 0))\n"
                             "        t = 1715949000 + i\n"
                             "        zi.extra = struct.pack('<HHBII', 0x5455, 9, 3, t, t) + "
                             "struct.pack('<HHBBIBI', 0x7875, 11, 1, 4, 1000, 4, 1000)\n"
                             "        z.writestr(zi, b'x' * (i % 7))\"";
    return std::system(make.c_str()) == 0;
}

// The two times, then the comparison line.
inline void compareTimes(const char* what, const char* peer, double ours, double theirs,
                         double aim) {
    std::printf("%s: ours %.2f s, %s %.2f s\n", what, ours, peer, theirs);
    printRatio(what, peer, ours, theirs, aim);
}

// A tree of `files` files in 40 folders below root (emptied first), sizes
// from 1 KiB to a few hundred KiB with a 24 MiB file every 200, `total` bytes
// in all; the zip and self-extractor benchmarks extract the same tree.
inline bool makeMixedTree(const std::string& root, int files, uint64_t total) {
    if (std::system(("rm -rf " + root + " && mkdir -p " + root).c_str()) != 0) return false;
    uint64_t x = 77, left = total;
    for (int i = 0; i < files && left > 0; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t size = i % 200 == 0 ? 24u << 20 : 1024 + (x >> 33) % (700u << 10);
        if (i == files - 1 || size > left) size = left;
        const std::string dir = root + "/d" + std::to_string(i % 40);
        if (i < 40 && std::system(("mkdir -p " + dir).c_str()) != 0) return false;
        if (!writeMixedData(dir + "/f" + std::to_string(i) + ".dat", size)) return false;
        left -= size;
    }
    return true;
}

} // namespace tessaro::bench
