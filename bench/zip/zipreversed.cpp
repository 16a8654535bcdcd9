// Opening an archive of 65,535 entries whose central records are in
// reverse order against the same archive in order: the time to match each
// record with its local header must not depend on the order. Ours in
// reverse order is compared with ours in order and with zipinfo -1 and
// python3's zipfile on the reversed archive. All four are whole processes
// (this program runs itself again for ours), taking turns, the median of
// five each.
// Rerun: tools/bench.sh zipreversed
#include "bench/Timing.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

constexpr int kEntries = 65535;

// Our side as a process of its own: opens the archive; false when that
// fails or finds format errors.
bool openArchive(const char* path) {
    ZipDn dn;
    XString p;
    p.setFromUtf8(path);
    return dn.OpenZip(p, nullptr) && dn.zip()->get_NumEntries() == kEntries &&
           !dn.zip()->m_hasZipFormatErrors;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0) return openArchive(argv[2]) ? 0 : 1;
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
    auto command = [](const std::string& cmd) {
        return bench::Side{.run = [cmd] { return bench::runCommand(cmd); }};
    };
    const bench::Side ordered = command(bench::selfCommand({"--open", inOrder}));
    const bench::Side rev = command(bench::selfCommand({"--open", reversed}));
    const bench::Side zipinfo = command("zipinfo -1 " + reversed + " > /dev/null");
    const bench::Side python =
        command("python3 -c \"import zipfile\nzipfile.ZipFile('" + reversed + "').infolist()\"");
    const std::vector<double> m = bench::takeTurns({&ordered, &rev, &zipinfo, &python}, {});
    std::remove(inOrder.c_str());
    std::remove(reversed.c_str());
    if (m.size() != 4) {
        std::printf("an open failed\n");
        return 1;
    }
    std::printf("open %d entries, whole processes: in order %.1f ms, reversed %.1f ms; reversed: "
                "zipinfo -1 %.1f ms, python3 zipfile %.1f ms (medians)\n",
                kEntries, m[0] * 1000, m[1] * 1000, m[2] * 1000, m[3] * 1000);
    bench::printRatio("open 65,535 reversed records (processes)", "ours in order", m[1], m[0], 1.5);
    bench::printRatio("open 65,535 reversed records (processes)", "zipinfo -1", m[1], m[2]);
    bench::printRatio("open 65,535 reversed records (processes)", "python3 zipfile", m[1], m[3]);
    return 0;
}
