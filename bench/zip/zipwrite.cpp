// Zipping a 1 GiB tree (512 files of mixed text, runs and random bytes in 32
// directories) at level 6: AppendFiles and WriteZipAndClose against
// `zip -r -6 -q`, taking turns in one run; our peak memory beside it.
// Rerun: tools/bench.sh zipwrite
#include "bench/Ratio.h"
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <algorithm>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::bench;

int main() {
    const std::string dir = "/tmp/ts_bench_zipwrite_" + std::to_string(getpid());
    std::system(("rm -rf " + dir + " && mkdir -p " + dir + "/src").c_str());
    bool ok = true;
    for (int i = 0; i < 512 && ok; ++i) {
        const std::string sub = dir + "/src/d" + std::to_string(i % 32);
        if (i < 32) std::system(("mkdir -p " + sub).c_str());
        ok = writeMixedData(sub + "/f" + std::to_string(i) + ".dat", 2u << 20);
    }
    double ours = 1e30, peer = 1e30;
    for (int round = 0; ok && round < 2; ++round) {
        std::system(("rm -f " + dir + "/p.zip " + dir + "/o.zip").c_str());
        const double p = timeCommand("cd " + dir + " && zip -r -6 -q p.zip src");
        ok = p >= 0;
        peer = std::min(peer, p);
        auto t0 = std::chrono::steady_clock::now();
        {
            ZipDn dn;
            ClsZip2& z = *dn.zip();
            XString name, spec;
            name.setFromUtf8((dir + "/o.zip").c_str());
            spec.setFromUtf8((dir + "/src/*").c_str());
            ok = ok && z.NewZip(name) && z.AppendFiles(spec, true, nullptr) &&
                 z.WriteZipAndClose(nullptr);
        }
        ours = std::min(ours, secondsOf(t0));
    }
    ok = ok && std::system(("unzip -tq " + dir + "/o.zip >/dev/null").c_str()) == 0;
    std::system(("ls -l " + dir + "/p.zip " + dir + "/o.zip").c_str());
    std::system(("rm -rf " + dir).c_str());
    if (!ok) {
        std::printf("zip write benchmark failed\n");
        return 1;
    }
    printRatio("zip a 1 GiB tree at level 6", "zip -r -6 -q", ours, peer, 1.0);
    std::printf("ours %.2f s, zip %.2f s; peak RSS %ld MiB (aim < 64)\n", ours, peer, peakRssMiB());
    return 0;
}
