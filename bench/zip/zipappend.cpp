// AppendZip of a large entry, then WriteZipAndClose: the entry goes over
// as it is stored (or is decoded and encrypted anew as a stream when the
// new archive asks for a password), so the peak memory stays far below the
// entry's size. Each run is a process of its own, measured with its peak
// resident memory, beside Info-ZIP's copy mode (zip -U --out) on the same
// archive. The sides take turns, each after the archive it writes is removed
// and the disks flushed; the median of three.
// Rerun: tools/bench.sh zipappend
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

const std::string kDir = "/tmp/ts_bench_zipappend";
constexpr double kPeakAimMiB = 64;

struct utf8 {
    explicit utf8(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

// Child: appends src into a new archive at out and writes it; prints
// "seconds peak-MiB".
int child(const std::string& src, const std::string& out, bool encrypt) {
    bench::resetPeakMemory();
    const auto t0 = std::chrono::steady_clock::now();
    ZipDn dn;
    ClsZip2& z = *dn.zip();
    if (!z.NewZip(utf8(out))) return 1;
    if (!z.AppendZip(utf8(src))) return 1;
    if (encrypt) {
        z.m_passwordProtect = true;
        z.put_EncryptPassword(utf8("bench"));
    }
    if (!z.WriteZipAndClose(nullptr)) return 1;
    std::printf("%f %f\n", bench::seconds(t0), bench::peakMemoryMiB());
    return 0;
}

// Runs cmd, which prints "<anything> <peak>", as a whole process; false when
// it failed. The larger peak is kept.
bool run(const std::string& cmd, double& peak) {
    std::string out;
    double ignored = 0, p = 0;
    if (!bench::commandOutput(cmd, out) || std::sscanf(out.c_str(), "%lf %lf", &ignored, &p) != 2)
        return false;
    peak = std::max(peak, p);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--append") == 0)
        return child(argv[2], argv[3], std::strcmp(argv[4], "1") == 0);
    const std::string setup = "rm -rf " + kDir + " && mkdir -p " + kDir + " && cd " + kDir +
                              " && head -c 268435456 /dev/urandom > random.bin && zip -q -0 "
                              "stored.zip random.bin && rm random.bin && truncate -s 1G zeros "
                              "&& zip -q -1 deflated.zip zeros && rm zeros";
    if (std::system(setup.c_str()) != 0) {
        std::printf("could not make the archives\n");
        return 1;
    }
    struct Case {
        const char* what;
        const char* source;
        bool encrypt;
        double entryMiB;
    } cases[] = {
        {"AppendZip stored 256 MiB entry, copied", "stored.zip", false, 256},
        {"AppendZip deflated 1 GiB entry, encrypted anew", "deflated.zip", true, 1024},
    };
    int failed = 0;
    for (const Case& c : cases) {
        const std::string src = kDir + "/" + c.source;
        double ourPeak = 0, peerPeak = 0;
        const bench::Side ours{
            .run =
                [&] {
                    return run(bench::selfCommand(
                                   {"--append", src, kDir + "/ours.zip", c.encrypt ? "1" : "0"}),
                               ourPeak);
                },
            .prepare = [] { std::remove((kDir + "/ours.zip").c_str()); }};
        // /usr/bin/time reports the peer's peak in KiB.
        const bench::Side peer{
            .run =
                [&] {
                    return run("cd " + kDir + " && /usr/bin/time -f '%e %M' zip -q -U " + c.source +
                                   " '*' --out peer.zip 2>&1 >/dev/null",
                               peerPeak);
                },
            .prepare = [] { std::remove((kDir + "/peer.zip").c_str()); }};
        const bench::Schedule schedule{.runs = 3};
        // Info-ZIP has no scriptable counterpart of the encrypting copy
        // (zipcloak asks a terminal): ours runs alone there.
        const std::vector<double> m = c.encrypt ? bench::takeTurns({&ours}, schedule)
                                                : bench::takeTurns({&ours, &peer}, schedule);
        const bool ok = !m.empty();
        const double oursTime = ok ? m[0] : 0, peerTime = m.size() > 1 ? m[1] : 0;
        std::remove((kDir + "/ours.zip").c_str());
        std::remove((kDir + "/peer.zip").c_str());
        if (!ok) {
            std::printf("%s: failed\n", c.what);
            failed = 1;
            continue;
        }
        if (ourPeak > kPeakAimMiB) failed = 1;
        if (c.encrypt) {
            // The peak against the entry's size is the measure.
            std::printf("%s: ours %.2f s, peak %.1f MiB (entry %.0f MiB, aim <= %.0f MiB%s)\n",
                        c.what, oursTime, ourPeak, c.entryMiB, kPeakAimMiB,
                        ourPeak <= kPeakAimMiB ? "" : ", over the aim");
            continue;
        }
        peerPeak /= 1024;
        std::printf("%s: ours %.2f s, peak %.1f MiB (entry %.0f MiB, aim <= %.0f MiB%s); "
                    "zip -U %.2f s, peak %.1f MiB\n",
                    c.what, oursTime, ourPeak, c.entryMiB, kPeakAimMiB,
                    ourPeak <= kPeakAimMiB ? "" : ", over the aim", peerTime, peerPeak);
        bench::printRatio(c.what, "zip -U --out", oursTime, peerTime);
    }
    std::system(("rm -rf " + kDir).c_str());
    return failed;
}
