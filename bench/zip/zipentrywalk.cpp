// Walking an archive of 200,000 entries the way a script does: the first
// entry, then NextEntry after NextEntry through the entry wrapper, reading
// each entry's FileName and Crc. Compared with zipinfo -1 listing the same
// file, both timed from opening the archive to the archive freed (zipinfo's
// time includes its process start and end), in the same run; a lookup that
// grows with the archive would show at once. The entries carry the extra
// fields Info-ZIP's zip writes on Unix (a UT time stamp and a ux owner).
// Rerun: tools/bench.sh zipentrywalk
#include "bench/PeakMemory.h"
#include "bench/Ratio.h"
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "glue/TsString.h"
#include "glue/TsZipEntry.h"
#include "zip/handles/ZipDn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace tessaro;

namespace {

constexpr int kEntries = 200000;
constexpr int kRounds = 3;

// The best of kRounds runs of a command; negative when it failed.
double bestOf(const std::string& cmd) {
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const double s = bench::timeCommand(cmd);
        if (s < 0) return s;
        best = std::min(best, s);
    }
    return best;
}

} // namespace

int main() {
    const std::string path = "/tmp/ts_bench_zipentrywalk.zip";
    if (!bench::makeManyEntryArchive(path, kEntries)) {
        std::printf("could not make the archive\n");
        return 1;
    }
    uint64_t check = 0;
    // Where one round's time went.
    struct Round {
        double open = 0, walk = 0, close = 0, total = 0;
    };
    // One round walks the archive and, when names is given, lists the names
    // the way zipinfo -1 does; false when the walk fails.
    auto walk = [&](Round& r, std::string* names) {
        const auto t0 = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point t1, t2;
        int walked = 0;
        {
            ZipDn dn;
            XString p;
            p.setFromUtf8(path.c_str());
            if (!dn.OpenZip(p, nullptr)) {
                std::printf("OpenZip failed\n");
                return false;
            }
            t1 = std::chrono::steady_clock::now();
            std::unique_ptr<TsZipEntry> e(new TsZipEntry(dn.FirstEntry()));
            while (e) {
                TsString name;
                if (!e->get_FileName(name)) break;
                const char* text = name.text(true);
                check += std::strlen(text) + static_cast<uint32_t>(e->get_Crc());
                if (names) names->append(text).push_back('\n');
                ++walked;
                e.reset(e->NextEntry());
            }
            t2 = std::chrono::steady_clock::now();
        }
        r.total = bench::seconds(t0);
        r.close = bench::seconds(t2);
        r.open = std::chrono::duration<double>(t1 - t0).count();
        r.walk = std::chrono::duration<double>(t2 - t1).count();
        if (walked != kEntries) {
            std::printf("walked %d entries\n", walked);
            return false;
        }
        return true;
    };
    Round best;
    best.total = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        Round r;
        if (!walk(r, nullptr)) return 1;
        if (r.total < best.total) best = r;
    }
    // Both sides must list the same names.
    std::string ourNames;
    Round untimed;
    if (!walk(untimed, &ourNames)) return 1;
    if (std::system(("zipinfo -1 " + path + " > " + path + ".names").c_str()) != 0 ||
        bench::readFile(path + ".names") != ourNames) {
        std::printf("the names differ from zipinfo -1's\n");
        return 1;
    }
    std::remove((path + ".names").c_str());
    const double zipinfo = bestOf("zipinfo -1 " + path + " > /dev/null");
    std::printf("open and walk %d entries with NextEntry: ours %.1f ms (open %.1f, walk %.1f, "
                "close %.1f; peak %.0f MiB), zipinfo -1 %.1f ms (checksum %llu)\n",
                kEntries, best.total * 1000, best.open * 1000, best.walk * 1000, best.close * 1000,
                bench::peakMemoryMiB(), zipinfo * 1000, static_cast<unsigned long long>(check));
    bench::printRatio("open + NextEntry walk, 200k entries", "zipinfo -1", best.total, zipinfo);
    std::remove(path.c_str());
    return 0;
}
