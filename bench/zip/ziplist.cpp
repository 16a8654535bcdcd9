// Opening and listing an archive of 200,000 small entries: our reader
// (OpenZip, then every entry's name and sizes) against zipinfo -1 and
// python3's zipfile on the same file, each timed in the same run.
// Rerun: tools/bench.sh ziplist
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

double seconds(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double timeCommand(const std::string& cmd) {
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) return -1;
        best = std::min(best, seconds(t0));
    }
    return best;
}

} // namespace

int main() {
    const std::string path = "/tmp/ts_bench_ziplist.zip";
    const std::string make =
        "python3 -c \"import zipfile\n"
        "with zipfile.ZipFile('" +
        path +
        "', 'w') as z:\n"
        "    for i in range(" +
        std::to_string(kEntries) +
        "):\n"
        "        z.writestr('dir%03d/file%06d.txt' % (i % 500, i), b'x' * (i % 7))\"";
    if (std::system(make.c_str()) != 0) {
        std::printf("could not make the archive\n");
        return 1;
    }
    double ours = 1e9;
    uint64_t total = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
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
        }
        if (z.get_NumEntries() != kEntries) {
            std::printf("listed %d entries\n", z.get_NumEntries());
            return 1;
        }
        ours = std::min(ours, seconds(t0));
    }
    const double zipinfo = timeCommand("zipinfo -1 " + path + " > /dev/null");
    const double python = timeCommand("python3 -c \"import zipfile\nfor i in zipfile.ZipFile('" +
                                      path + "').infolist(): i.filename, i.file_size\"");
    std::printf("open and list %d entries: ours %.1f ms, zipinfo -1 %.1f ms, python3 zipfile "
                "%.1f ms (checksum %llu)\n",
                kEntries, ours * 1000, zipinfo * 1000, python * 1000,
                static_cast<unsigned long long>(total));
    std::printf("ratio ours/zipinfo -1: %.2f (aim: 1.00 or below)\n", ours / zipinfo);
    std::printf("ratio ours/python3 zipfile: %.2f\n", ours / python);
    std::remove(path.c_str());
    return 0;
}
