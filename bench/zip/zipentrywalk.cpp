// Walking an archive of 200,000 entries the way a script does: the first
// entry, then NextEntry after NextEntry through the entry wrapper, reading
// each entry's FileName and Crc. Compared with zipinfo -1 listing the same
// file, both timed from opening the archive, in the same run; a lookup that
// grows with the archive would show at once.
// Rerun: tools/bench.sh zipentrywalk
#include "bench/Ratio.h"
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "glue/TsString.h"
#include "glue/TsZipEntry.h"
#include "zip/handles/ZipDn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
    const std::string make = "python3 -c \"import zipfile\n"
                             "with zipfile.ZipFile('" +
                             path +
                             "', 'w') as z:\n"
                             "    for i in range(" +
                             std::to_string(kEntries) +
                             "):\n"
                             "        z.writestr('dir%03d/file%06d.txt' % (i % 500, i), "
                             "b'x' * (i % 7))\"";
    if (std::system(make.c_str()) != 0) {
        std::printf("could not make the archive\n");
        return 1;
    }
    double ours = 1e9, walkOnly = 1e9;
    uint64_t check = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        ZipDn dn;
        XString p;
        p.setFromUtf8(path.c_str());
        if (!dn.OpenZip(p, nullptr)) {
            std::printf("OpenZip failed\n");
            return 1;
        }
        auto t1 = std::chrono::steady_clock::now();
        int walked = 0;
        std::unique_ptr<TsZipEntry> e(new TsZipEntry(dn.FirstEntry()));
        while (e) {
            TsString name;
            if (!e->get_FileName(name)) break;
            check += std::string(name.text(true)).size() + static_cast<uint32_t>(e->get_Crc());
            ++walked;
            e.reset(e->NextEntry());
        }
        walkOnly = std::min(walkOnly, bench::seconds(t1));
        ours = std::min(ours, bench::seconds(t0));
        if (walked != kEntries) {
            std::printf("walked %d entries\n", walked);
            return 1;
        }
    }
    const double zipinfo = bestOf("zipinfo -1 " + path + " > /dev/null");
    std::printf("open and walk %d entries with NextEntry: ours %.1f ms (walk alone %.1f ms), "
                "zipinfo -1 %.1f ms (checksum %llu)\n",
                kEntries, ours * 1000, walkOnly * 1000, zipinfo * 1000,
                static_cast<unsigned long long>(check));
    bench::printRatio("open + NextEntry walk, 200k entries", "zipinfo -1", ours, zipinfo);
    std::remove(path.c_str());
    return 0;
}
