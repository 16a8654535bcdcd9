#pragma once

// Shared by the archive-codec benchmarks: test data and trees written to
// files in pieces (so the benchmark process never holds them whole), and
// our peak memory.

#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/output/Output.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Our extraction of an archive's files into base/ours (a selfCommand line
// whose process prints its peak memory in MiB, then the count of files it
// extracted) against unzip -q -o of the same files from the zip into
// base/peer; each directory removed before each run, the median of three.
// Prints the row; false when a side failed, the trees differ or the count
// is not `files` (not checked when negative).
inline bool compareExtraction(const char* what, const std::string& ourCmd, const std::string& zip,
                              const std::string& base, int files) {
    double peak = 0, got[2] = {0, 0};
    const Medians m = alternate(
        {.run =
             [&] {
                 if (!commandValues(ourCmd, got, 2)) return false;
                 peak = std::max(peak, got[0]);
                 return true;
             },
         .prepare = [&] { runCommand("rm -rf " + base + "/ours"); }},
        {.run = [&] { return runCommand("unzip -q -o " + zip + " -d " + base + "/peer"); },
         .prepare = [&] { runCommand("rm -rf " + base + "/peer"); }},
        {.runs = 3});
    const bool same = m.ok && runCommand("diff -rq " + base + "/ours " + base + "/peer");
    std::printf("extracted %.0f files, trees %s, peak RSS %.0f MiB\n", got[1],
                same ? "identical" : "DIFFER", peak);
    if (m.ok) printMedians(what, "unzip -q -o", m, 1.0);
    return same && (files < 0 || static_cast<int>(got[1]) == files);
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

// Files of text-like and random bytes, sizes log-uniform in [32, 128 KiB]
// (so most are small, as in /usr/share), ten to a directory, three directory
// levels, below root (emptied first) until `total` bytes are written.
// Returns the count, -1 on failure.
inline int makeSmallFileTree(const std::string& root, uint64_t total) {
    if (std::system(("rm -rf " + root + " && mkdir -p " + root).c_str()) != 0) return -1;
    uint64_t x = 1234567, written = 0;
    auto next = [&] {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return x >> 11;
    };
    static const char* words[] = {"archive ", "entry ",  "member ", "header ", "the ",
                                  "data ",    "block\n", "of ",     "file ",   "tree "};
    std::string body;
    int files = 0;
    std::string dir;
    while (written < total) {
        if (files % 10 == 0) {
            dir = root + "/a" + std::to_string(files / 10000) + "/b" +
                  std::to_string(files / 1000 % 10) + "/c" + std::to_string(files / 10 % 100);
            if (std::system(("mkdir -p " + dir).c_str()) != 0) return -1;
        }
        const double u = static_cast<double>(next() % 1000000) / 1000000.0;
        uint64_t size = static_cast<uint64_t>(32.0 * std::pow(4096.0, u));
        if (size > total - written) size = total - written;
        body.clear();
        if (next() % 4 == 0) {
            while (body.size() < size)
                body.push_back(static_cast<char>(next()));
        } else {
            while (body.size() < size)
                body += words[next() % 10];
        }
        body.resize(size);
        FILE* f = std::fopen((dir + "/f" + std::to_string(files) + ".dat").c_str(), "wb");
        if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size()) {
            if (f != nullptr) std::fclose(f);
            return -1;
        }
        std::fclose(f);
        written += size;
        ++files;
    }
    return files;
}

} // namespace tessaro::bench
