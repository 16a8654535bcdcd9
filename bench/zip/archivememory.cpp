// Memory of archive creation and extraction on a tree shaped like real ones:
// 1 GiB (TS_BENCH_MB sets the size) in files from 32 bytes to 128 KiB
// (sizes spread evenly on a log scale, so most are small, as in /usr/share),
// about ten files per directory, three directory levels. Each of our
// operations runs in a child process of its own and its peak resident memory
// is set beside the peer's doing the same work in the same run:
//   zip creation (NewZip, AppendFiles, WriteZipAndClose) vs zip -r -6 -q,
//   Unzip of the archive zip made vs unzip -q,
//   TsTar's WriteTarGz vs tar -czf.
// Each result is checked: unzip -t on our archive, the extracted tree against
// the source, tar -t's count on our tar.gz. A peak is that of one run (it
// follows the work, not the order of the runs); times are printed for
// information (the speed rows are in the zipwrite, unzip and tarwrite
// benchmarks).
// Rerun: tools/bench.sh archivememory
#include "bench/Ratio.h"
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessaro;

namespace {

constexpr double kAimMiB = 64;

struct Run {
    bool ok = false;
    double seconds = 0;
    double peakMiB = 0;
};

// Our side: fn in a child process; its wall time and peak RSS.
Run inChild(const std::function<bool()>& fn) {
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.seconds = bench::seconds(t0);
    r.peakMiB = ru.ru_maxrss / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The peer's side: a shell command run as a child; its wall time and the
// peak RSS of the largest process it ran.
Run command(const std::string& cmd) {
    return inChild([&] { return execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr) == 0; });
}

bool ourZip(const std::string& src, const std::string& zip) {
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    XString name, pattern;
    name.setFromUtf8(zip.c_str());
    pattern.setFromUtf8((src + "/*").c_str());
    return z.NewZip(name) && z.AppendFiles(pattern, true, nullptr) && z.WriteZipAndClose(nullptr);
}

bool ourUnzip(const std::string& zip, const std::string& out, int expected) {
    ZipDn dn;
    XString p, o;
    p.setFromUtf8(zip.c_str());
    o.setFromUtf8(out.c_str());
    return dn.OpenZip(p, nullptr) && dn.Unzip(o, nullptr) == expected;
}

bool ourTarGz(const std::string& src, const std::string& tgz) {
    ClsTar t;
    XString root, out;
    root.setFromUtf8(src.c_str());
    out.setFromUtf8(tgz.c_str());
    return t.AddDirRoot(root) && t.WriteTarGz(out, nullptr);
}

} // namespace

int main() {
    const char* mb = std::getenv("TS_BENCH_MB");
    const uint64_t size = uint64_t(mb ? std::atoi(mb) : 1024) << 20;
    const std::string base = "/tmp/ts_bench_archivememory_" + std::to_string(getpid());
    const std::string src = base + "/src";
    const int files = bench::makeSmallFileTree(src, size);
    if (files <= 0) {
        std::printf("could not make the tree\n");
        return 1;
    }
    const std::string tree =
        std::to_string(size >> 20) + " MiB, " + std::to_string(files) + " files";
    std::printf("tree: %s\n", tree.c_str());
    bool allOk = true;
    auto report = [&](const char* what, const char* peer, const Run& ours, const Run& theirs,
                      bool checked) {
        allOk &= ours.ok && theirs.ok && checked;
        std::printf("%s: ours %.1f s, %s %.1f s%s\n", what, ours.seconds, peer, theirs.seconds,
                    ours.ok && theirs.ok && checked ? "" : "   FAILED");
        bench::printMemory((std::string(what) + ", " + tree).c_str(), peer, ours.peakMiB,
                           theirs.peakMiB, kAimMiB);
    };

    // Zip creation, then unzip -t on ours.
    Run ours = inChild([&] { return ourZip(src, base + "/ours.zip"); });
    Run theirs = command("cd " + base + " && zip -r -6 -q peer.zip src");
    report("zip creation", "zip -r -6", ours, theirs,
           std::system(("unzip -tq " + base + "/ours.zip > /dev/null").c_str()) == 0);

    // Extraction of the archive Info-ZIP made; both trees must equal the source.
    ours = inChild([&] { return ourUnzip(base + "/peer.zip", base + "/xo", files); });
    theirs = command("unzip -q -o " + base + "/peer.zip -d " + base + "/xp");
    report("Unzip", "unzip -q", ours, theirs,
           std::system(("diff -rq " + src + " " + base + "/xo/src && diff -rq " + src + " " + base +
                        "/xp/src")
                           .c_str()) == 0);
    std::system(("rm -rf " + base + "/xo " + base + "/xp " + base + "/*.zip").c_str());

    // TsTar's .tar.gz; tar must list every file of it.
    ours = inChild([&] { return ourTarGz(src, base + "/ours.tgz"); });
    theirs = command("tar -czf " + base + "/peer.tgz -C " + base + " src");
    const std::string count = "test \"$(tar -tzf " + base +
                              "/ours.tgz | grep -c 'f[0-9]*\\.dat$')\" = " + std::to_string(files);
    report("TsTar WriteTarGz", "tar -czf", ours, theirs, std::system(count.c_str()) == 0);

    std::system(("rm -rf " + base).c_str());
    return allOk ? 0 : 1;
}
