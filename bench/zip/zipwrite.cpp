// Zipping at level 6 with AppendFiles and WriteZipAndClose against
// `zip -r -6 -q`: a 1 GiB tree (512 files of mixed text, runs and random
// bytes in 32 directories) and trees of 10 MB and 100 MB of small files
// (32 bytes to 128 KiB, as in /usr/share), where what each file costs beside
// its bytes shows. Both sides are whole processes, taking turns, each after
// the archive it writes is removed and the disks flushed; the median of
// three (1 GiB, 100 MB) and of five (10 MB). Ours runs twice per tree: as
// this program run again (it prints its peak memory), and as a TsZip script
// in tshost, the way a user runs it (host start and plug-in load included).
// Rerun: tools/bench.sh zipwrite
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace tessaro;

namespace {

// Our side as a process of its own: "--zip archive pattern"; prints the
// process's peak resident memory in MiB.
int ourZip(const char* archive, const char* pattern) {
    bool ok = false;
    {
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        XString name, spec;
        name.setFromUtf8(archive);
        spec.setFromUtf8(pattern);
        ok = z.NewZip(name) && z.AppendFiles(spec, true, nullptr) && z.WriteZipAndClose(nullptr);
    }
    std::printf("%.1f\n", bench::peakMemoryMiB());
    return ok ? 0 : 1;
}

// The same work as ourZip, as a script for tshost; it prints 1 when all
// three calls succeeded (require stops it otherwise).
std::string writeZipScript(const std::string& dir) {
    const std::string script = dir + "/zip.tss";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
        std::fprintf(f,
                     "z = new TsZip\nrequire z.NewZip(\"%s/o.zip\"), \"NewZip\"\n"
                     "require z.AppendFiles(\"%s/src/*\", 1), \"AppendFiles\"\n"
                     "print z.WriteZipAndClose()\n",
                     dir.c_str(), dir.c_str());
        std::fclose(f);
    }
    return script;
}

bool runTshostZip(const std::string& script, double& peak) {
    std::string out;
    return bench::commandOutputAndPeak(std::string(TS_TSHOST) + " " + script, out, peak) &&
           out.rfind("1", 0) == 0;
}

// Zips dir/src both ways; false when a side failed or our archive does not
// test clean. viaHost runs our side as a tshost script.
bool compare(const std::string& dir, const std::string& what, int runs, bool viaHost) {
    double peak = 0;
    const std::string script = viaHost ? writeZipScript(dir) : std::string();
    const bench::Medians m = bench::alternate(
        {.run =
             [&] {
                 if (viaHost) return runTshostZip(script, peak);
                 return bench::runReportingPeak(
                     bench::selfCommand({"--zip", dir + "/o.zip", dir + "/src/*"}), peak);
             },
         .prepare = [&] { std::remove((dir + "/o.zip").c_str()); }},
        {.run = [&] { return bench::runCommand("cd " + dir + " && zip -r -6 -q p.zip src"); },
         .prepare = [&] { std::remove((dir + "/p.zip").c_str()); }},
        {.runs = runs});
    if (!m.ok || std::system(("unzip -tq " + dir + "/o.zip >/dev/null").c_str()) != 0) {
        std::printf("%s: zip write benchmark failed\n", what.c_str());
        return false;
    }
    std::system(("ls -l " + dir + "/p.zip " + dir + "/o.zip").c_str());
    bench::printRatio(what.c_str(), "zip -r -6 -q", m.ours, m.peer, 1.0);
    std::printf("ours %.2f s, zip %.2f s (medians); our peak RSS %.0f MiB (aim < 64)\n", m.ours,
                m.peer, peak);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--zip") == 0) return ourZip(argv[2], argv[3]);
    const std::string dir = "/tmp/ts_bench_zipwrite_" + std::to_string(getpid());
    std::system(("rm -rf " + dir + " && mkdir -p " + dir + "/src").c_str());
    bool ok = true;
    for (int i = 0; i < 512 && ok; ++i) {
        const std::string sub = dir + "/src/d" + std::to_string(i % 32);
        if (i < 32) std::system(("mkdir -p " + sub).c_str());
        ok = bench::writeMixedData(sub + "/f" + std::to_string(i) + ".dat", 2u << 20);
    }
    ok = ok && compare(dir, "zip a 1 GiB tree at level 6", 3, false) &&
         compare(dir, "zip a 1 GiB tree at level 6, TsZip via tshost", 3, true);
    for (const uint64_t mb : {10, 100}) {
        const int files = ok ? bench::makeSmallFileTree(dir + "/src", mb * 1000000) : -1;
        ok = ok && files > 0;
        const std::string what =
            "zip a " + std::to_string(mb) + " MB tree of " + std::to_string(files) + " small files";
        const int runs = mb == 10 ? 5 : 3;
        ok = ok && compare(dir, what, runs, false) &&
             compare(dir, what + ", TsZip via tshost", runs, true);
    }
    std::system(("rm -rf " + dir).c_str());
    return ok ? 0 : 1;
}
