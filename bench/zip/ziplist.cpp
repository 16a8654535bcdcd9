// Opening and listing an archive of 200,000 small entries: our reader
// (OpenZip, then every entry's name and sizes, then the archive freed)
// against zipinfo -1 and python3's zipfile on the same file. All three run
// as whole processes (this program runs itself again for our side), taking
// turns, the median of five each. The entries carry the extra fields
// Info-ZIP's zip writes on Unix (a UT time stamp and a ux owner), and the
// names listed must equal zipinfo's.
// Rerun: tools/bench.sh ziplist
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "bench/core/ArchiveBench.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipDn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessaro;

namespace {

constexpr int kEntries = 200000;

// Lists the archive as zipinfo -1 does (the names, one a line) and sums the
// name lengths and sizes; false when it cannot be opened.
bool listArchive(const char* path, std::string& names, uint64_t& total) {
    ZipDn dn;
    XString p;
    p.setFromUtf8(path);
    if (!dn.OpenZip(p, nullptr)) return false;
    ClsZip2& z = *dn.zip();
    StringBuffer name;
    for (int32_t k = 0; k < z.get_NumEntries(); ++k) {
        ClsZipEntry2* e = z.entryAt(k);
        e->getFileName(name);
        total += static_cast<uint64_t>(name.getSize()) + e->getUncompressedSize();
        names.append(name.getString(), name.getSize()).push_back('\n');
    }
    return z.get_NumEntries() == kEntries;
}

} // namespace

int main(int argc, char** argv) {
    // Our side as a process of its own: "--list archive".
    if (argc == 3 && std::strcmp(argv[1], "--list") == 0) {
        std::string names;
        uint64_t total = 0;
        if (!listArchive(argv[2], names, total)) return 1;
        std::fwrite(names.data(), 1, names.size(), stdout);
        return 0;
    }
    const std::string path = "/tmp/ts_bench_ziplist.zip";
    if (!bench::makeManyEntryArchive(path, kEntries)) {
        std::printf("could not make the archive\n");
        return 1;
    }
    std::string ourNames, peerNames;
    if (!bench::commandOutput(bench::selfCommand({"--list", path}), ourNames) ||
        !bench::commandOutput("zipinfo -1 " + path, peerNames) || ourNames != peerNames) {
        std::printf("the names differ from zipinfo -1's\n");
        return 1;
    }
    const bench::Side ours{.run = [&] {
        return bench::runCommand(bench::selfCommand({"--list", path}) + " > /dev/null");
    }};
    const bench::Side zipinfo{
        .run = [&] { return bench::runCommand("zipinfo -1 " + path + " > /dev/null"); }};
    const bench::Side python{.run = [&] {
        return bench::runCommand("python3 -c \"import zipfile\nfor i in zipfile.ZipFile('" + path +
                                 "').infolist(): i.filename, i.file_size\"");
    }};
    const std::vector<double> m = bench::takeTurns({&ours, &zipinfo, &python}, {});
    std::string names;
    uint64_t total = 0;
    if (m.size() != 3 || !listArchive(path.c_str(), names, total)) return 1;
    std::printf("open and list %d entries, whole processes: ours %.1f ms, zipinfo -1 %.1f ms, "
                "python3 zipfile %.1f ms (medians); in this process peak %.0f MiB (checksum "
                "%llu)\n",
                kEntries, m[0] * 1000, m[1] * 1000, m[2] * 1000, bench::peakMemoryMiB(),
                static_cast<unsigned long long>(total));
    bench::printRatio("open + list, 200k entries (processes)", "zipinfo -1", m[0], m[1]);
    bench::printRatio("open + list, 200k entries (processes)", "python3 zipfile", m[0], m[2]);
    std::remove(path.c_str());
    return 0;
}
