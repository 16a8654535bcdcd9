// Walking an archive of 200,000 entries the way a script does: the first
// entry, then NextEntry after NextEntry through the entry wrapper, reading
// each entry's FileName and Crc. Compared with zipinfo -1 listing the same
// file, both as whole processes (this program runs itself again for our
// side: start, open, walk, archive freed, exit), taking turns, the median of
// five; a lookup that grows with the archive would show at once. Where our
// process's time goes is printed beside it. The entries carry the extra
// fields Info-ZIP's zip writes on Unix (a UT time stamp and a ux owner).
// Rerun: tools/bench.sh zipentrywalk
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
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

// Where one walk's time went.
struct Round {
    double open = 0, walk = 0, close = 0, total = 0;
};

// Walks the archive and, when names is given, lists the names the way
// zipinfo -1 does; false when the walk fails.
bool walkArchive(const std::string& path, Round& r, std::string* names) {
    const auto t0 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point t1, t2;
    int walked = 0;
    uint64_t check = 0;
    {
        ZipDn dn;
        XString p;
        p.setFromUtf8(path.c_str());
        if (!dn.OpenZip(p, nullptr)) {
            std::fprintf(stderr, "OpenZip failed\n");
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
    if (walked != kEntries || check == 0) {
        std::fprintf(stderr, "walked %d entries\n", walked);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Our side as a process of its own: "--walk archive" lists the names
    // as zipinfo -1 does.
    if (argc == 3 && std::strcmp(argv[1], "--walk") == 0) {
        Round r;
        std::string names;
        if (!walkArchive(argv[2], r, &names)) return 1;
        std::fwrite(names.data(), 1, names.size(), stdout);
        return 0;
    }
    const std::string path = "/tmp/ts_bench_zipentrywalk.zip";
    if (!bench::makeManyEntryArchive(path, kEntries)) {
        std::printf("could not make the archive\n");
        return 1;
    }
    // Both sides must list the same names.
    std::string ourNames, peerNames;
    if (!bench::commandOutput(bench::selfCommand({"--walk", path}), ourNames) ||
        !bench::commandOutput("zipinfo -1 " + path, peerNames) || ourNames != peerNames) {
        std::printf("the names differ from zipinfo -1's\n");
        return 1;
    }
    const bench::Medians m = bench::alternate(
        {.run =
             [&] {
                 return bench::runCommand(bench::selfCommand({"--walk", path}) + " > /dev/null");
             }},
        {.run = [&] { return bench::runCommand("zipinfo -1 " + path + " > /dev/null"); }});
    Round r;
    if (!m.ok || !walkArchive(path, r, nullptr)) return 1;
    std::printf(
        "open and walk %d entries with NextEntry, whole processes: ours %.1f ms, zipinfo -1 "
        "%.1f ms (medians); inside our process: open %.1f, walk %.1f, close %.1f ms; "
        "peak %.0f MiB\n",
        kEntries, m.ours * 1000, m.peer * 1000, r.open * 1000, r.walk * 1000, r.close * 1000,
        bench::peakMemoryMiB());
    bench::printRatio("open + NextEntry walk, 200k entries (processes)", "zipinfo -1", m.ours,
                      m.peer);
    std::remove(path.c_str());
    return 0;
}
