// Extracting an archive of about 2,000 files (1 GiB of mixed data, made by
// Info-ZIP zip -6): our Unzip against unzip -q -o on the same archive, each
// into a fresh directory, and our peak memory. Both sides are whole
// processes (this program runs itself again for ours), taking turns, each
// after its directory is removed and the disks flushed; the median of three.
// Rerun: tools/bench.sh unzip
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "zip/handles/ZipDn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessaro;
using namespace tessaro::bench;

namespace {

constexpr int kFiles = 2000;
constexpr uint64_t kTotal = 1ull << 30;

// Our side as a process of its own: "--unzip archive dir"; prints the
// process's peak memory in MiB and the files extracted.
int ourUnzip(const char* archive, const char* dir) {
    int32_t count = -1;
    {
        ZipDn dn;
        XString p, out;
        p.setFromUtf8(archive);
        out.setFromUtf8(dir);
        if (dn.OpenZip(p, nullptr)) count = dn.Unzip(out, nullptr);
    }
    std::printf("%.1f %d\n", peakMemoryMiB(), count);
    return count == kFiles ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--unzip") == 0) return ourUnzip(argv[2], argv[3]);
    const std::string base = "/tmp/ts_bench_unzip";
    const std::string zip = base + "/a.zip";
    if (!makeMixedTree(base + "/src", kFiles, kTotal) ||
        std::system(("cd " + base + "/src && zip -q -r -6 ../a.zip .").c_str()) != 0) {
        std::printf("could not make the archive\n");
        return 1;
    }
    const bool ok =
        compareExtraction("Unzip 1 GiB, 2000 files", selfCommand({"--unzip", zip, base + "/ours"}),
                          zip, base, kFiles);
    std::system(("rm -rf " + base).c_str());
    return ok ? 0 : 1;
}
