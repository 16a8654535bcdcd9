// Opening an archive of 65,535 entries whose central records are in
// reverse order against the same archive in order: the time to match each
// record with its local header must not depend on the order. Ours in
// reverse order is compared with ours in order and with zipinfo -1 and
// python3's zipfile on the reversed archive, in the same run.
// Rerun: tools/bench.sh zipreversed
#include "bench/Ratio.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tessaro;

namespace {

constexpr int kEntries = 65535;
constexpr int kRounds = 3;

double openTime(const std::string& path) {
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ZipDn dn;
        XString p;
        p.setFromUtf8(path.c_str());
        if (!dn.OpenZip(p, nullptr) || dn.zip()->get_NumEntries() != kEntries ||
            dn.zip()->m_hasZipFormatErrors)
            return -1;
        best = std::min(best, bench::seconds(t0));
    }
    return best;
}

double commandTime(const std::string& cmd) {
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) return -1;
        best = std::min(best, bench::seconds(t0));
    }
    return best;
}

} // namespace

int main() {
    const std::string inOrder = "/tmp/ts_bench_zipreversed_in.zip";
    const std::string reversed = "/tmp/ts_bench_zipreversed_rev.zip";
    const std::string make =
        "python3 -c \"import zipfile, struct\n"
        "with zipfile.ZipFile('" +
        inOrder +
        "', 'w') as z:\n"
        "    for i in range(" +
        std::to_string(kEntries) +
        "):\n"
        "        z.writestr('d%03d/f%06d.txt' % (i % 300, i), b'x' * (i % 5))\n"
        "z = zipfile.ZipFile('" +
        inOrder +
        "')\n"
        "data = open('" +
        inOrder +
        "', 'rb').read()\n"
        "at, recs = z.start_dir, []\n"
        "for _ in z.infolist():\n"
        "    n, m, k = struct.unpack('<HHH', data[at + 28:at + 34])\n"
        "    recs.append(data[at:at + 46 + n + m + k])\n"
        "    at += 46 + n + m + k\n"
        "open('" +
        reversed +
        "', 'wb').write(data[:z.start_dir] + "
        "b''.join(recs[::-1]) + data[at:])\"";
    if (std::system(make.c_str()) != 0) {
        std::printf("could not make the archives\n");
        return 1;
    }
    const double ordered = openTime(inOrder);
    const double rev = openTime(reversed);
    const double zipinfo = commandTime("zipinfo -1 " + reversed + " > /dev/null");
    const double python = commandTime("python3 -c \"import zipfile\nzipfile.ZipFile('" + reversed +
                                      "').infolist()\"");
    std::remove(inOrder.c_str());
    std::remove(reversed.c_str());
    if (ordered < 0 || rev < 0 || zipinfo < 0 || python < 0) {
        std::printf("an open failed\n");
        return 1;
    }
    std::printf("open %d entries: in order %.1f ms, reversed %.1f ms; reversed: zipinfo -1 "
                "%.1f ms, python3 zipfile %.1f ms\n",
                kEntries, ordered * 1000, rev * 1000, zipinfo * 1000, python * 1000);
    bench::printRatio("open 65,535 reversed records", "ours in order", rev, ordered, 1.5);
    bench::printRatio("open 65,535 reversed records", "zipinfo -1", rev, zipinfo);
    bench::printRatio("open 65,535 reversed records", "python3 zipfile", rev, python);
    return 0;
}
