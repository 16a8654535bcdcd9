// Opening and listing an archive of 200,000 small entries: our reader
// (OpenZip, then every entry's name and sizes, then the archive freed)
// against zipinfo -1 and python3's zipfile on the same file, each timed in
// the same run (the peers' times include their process start and end). The
// entries carry the extra fields Info-ZIP's zip writes on Unix (a UT time
// stamp and a ux owner), and the names listed must equal zipinfo's.
// Rerun: tools/bench.sh ziplist
#include "bench/PeakMemory.h"
#include "bench/Ratio.h"
#include "bench/core/ArchiveBench.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tessaro;

namespace {

constexpr int kEntries = 200000;
constexpr int kRounds = 3;

double timeCommand(const std::string& cmd) {
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const double s = bench::timeCommand(cmd);
        if (s < 0) return -1;
        best = std::min(best, s);
    }
    return best;
}

} // namespace

int main() {
    const std::string path = "/tmp/ts_bench_ziplist.zip";
    if (!bench::makeManyEntryArchive(path, kEntries)) {
        std::printf("could not make the archive\n");
        return 1;
    }
    double ours = 1e9;
    uint64_t total = 0;
    std::string names;
    for (int i = 0; i < kRounds; ++i) {
        names.clear();
        auto t0 = std::chrono::steady_clock::now();
        {
            ZipDn dn;
            XString p;
            p.setFromUtf8(path.c_str());
            if (!dn.OpenZip(p, nullptr)) {
                std::printf("OpenZip failed\n");
                return 1;
            }
            ClsZip2& z = *dn.zip();
            StringBuffer name;
            for (int32_t k = 0; k < z.get_NumEntries(); ++k) {
                ClsZipEntry2* e = z.entryAt(k);
                e->getFileName(name);
                total += static_cast<uint64_t>(name.getSize()) + e->getUncompressedSize();
                names.append(name.getString(), name.getSize()).push_back('\n');
            }
            if (z.get_NumEntries() != kEntries) {
                std::printf("listed %d entries\n", z.get_NumEntries());
                return 1;
            }
        }
        ours = std::min(ours, bench::seconds(t0));
    }
    if (std::system(("zipinfo -1 " + path + " > " + path + ".names").c_str()) != 0 ||
        bench::readFile(path + ".names") != names) {
        std::printf("the names differ from zipinfo -1's\n");
        return 1;
    }
    std::remove((path + ".names").c_str());
    const double zipinfo = timeCommand("zipinfo -1 " + path + " > /dev/null");
    const double python = timeCommand("python3 -c \"import zipfile\nfor i in zipfile.ZipFile('" +
                                      path + "').infolist(): i.filename, i.file_size\"");
    std::printf("open and list %d entries: ours %.1f ms (peak %.0f MiB), zipinfo -1 %.1f ms, "
                "python3 zipfile %.1f ms (checksum %llu)\n",
                kEntries, ours * 1000, bench::peakMemoryMiB(), zipinfo * 1000, python * 1000,
                static_cast<unsigned long long>(total));
    bench::printRatio("open + list, 200k entries", "zipinfo -1", ours, zipinfo);
    bench::printRatio("open + list, 200k entries", "python3 zipfile", ours, python);
    std::remove(path.c_str());
    return 0;
}
