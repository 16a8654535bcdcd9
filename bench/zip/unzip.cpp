// Extracting an archive of about 2,000 files (1 GiB of mixed data, made by
// Info-ZIP zip -6): our Unzip against unzip -q -o on the same archive, each
// into a fresh directory, in the same run; and our peak memory.
// Rerun: tools/bench.sh unzip
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "zip/handles/ZipDn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tessaro;
using namespace tessaro::bench;

namespace {

constexpr int kFiles = 2000;
constexpr uint64_t kTotal = 1ull << 30;
constexpr int kRounds = 2;

} // namespace

int main() {
    const std::string base = "/tmp/ts_bench_unzip";
    const std::string zip = base + "/a.zip";
    if (!makeMixedTree(base + "/src", kFiles, kTotal) ||
        std::system(("cd " + base + "/src && zip -q -r -6 ../a.zip .").c_str()) != 0) {
        std::printf("could not make the archive\n");
        return 1;
    }
    double ours = 1e9, peer = 1e9;
    int32_t count = 0;
    for (int r = 0; r < kRounds; ++r) {
        std::system(("rm -rf " + base + "/ours " + base + "/peer").c_str());
        auto t0 = std::chrono::steady_clock::now();
        {
            ZipDn dn;
            XString p, out;
            p.setFromUtf8(zip.c_str());
            out.setFromUtf8((base + "/ours").c_str());
            if (!dn.OpenZip(p, nullptr)) {
                std::printf("OpenZip failed\n");
                return 1;
            }
            count = dn.Unzip(out, nullptr);
        }
        ours = std::min(ours, secondsOf(t0));
        const double t = timeCommand("unzip -q -o " + zip + " -d " + base + "/peer");
        if (t < 0) {
            std::printf("unzip failed\n");
            return 1;
        }
        peer = std::min(peer, t);
    }
    const bool same = std::system(("diff -rq " + base + "/ours " + base + "/peer").c_str()) == 0;
    std::printf("extracted %d files, trees %s, peak RSS %ld MiB\n", count,
                same ? "identical" : "DIFFER", peakRssMiB());
    std::printf("ours %.2f s, unzip %.2f s\n", ours, peer);
    printRatio("Unzip 1 GiB, 2000 files", "unzip -q -o", ours, peer, 1.0);
    std::system(("rm -rf " + base).c_str());
    return same && count == kFiles ? 0 : 1;
}
