// AppendZip of a large entry, then WriteZipAndClose: the entry goes over
// as it is stored (or is decoded and encrypted anew as a stream when the
// new archive asks for a password), so the peak memory stays far below the
// entry's size. Each run is a process of its own, measured with its peak
// resident memory, beside Info-ZIP's copy mode (zip -U --out) on the same
// archive.
// Rerun: tools/bench.sh zipappend
#include "bench/PeakMemory.h"
#include "bench/Ratio.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// Runs cmd, which prints "<anything> <peak>"; secs is the whole run's wall
// time, process start included, for ours and the peer alike.
bool run(const std::string& cmd, double& secs, double& peak) {
    const auto t0 = std::chrono::steady_clock::now();
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    double ignored = 0;
    const int got = std::fscanf(p, "%lf %lf", &ignored, &peak);
    const bool ok = pclose(p) == 0 && got == 2;
    secs = bench::seconds(t0);
    return ok;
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
        double ours = 1e9, ourPeak = 0, peer = 1e9, peerPeak = 0;
        bool ok = true;
        // Best of three each, the side going first alternating, with the
        // written-back state settled before each (sync, not timed): a run
        // right after another's 256 MiB of writes waits for its write-back.
        for (int round = 0; round < 3 && ok; ++round) {
            for (int side = 0; side < 2 && ok; ++side) {
                const bool oursNow = (round + side) % 2 == 0;
                if (!oursNow && c.encrypt) continue;
                if (std::system("sync") != 0) std::printf("sync failed\n");
                double secs = 0, peak = 0;
                if (oursNow) {
                    ok = run(std::string(argv[0]) + " --append " + src + " " + kDir + "/ours.zip " +
                                 (c.encrypt ? "1" : "0"),
                             secs, peak);
                    std::remove((kDir + "/ours.zip").c_str());
                    ours = std::min(ours, secs);
                    ourPeak = std::max(ourPeak, peak);
                } else {
                    // /usr/bin/time reports the peer's peak in KiB.
                    ok = run("cd " + kDir + " && /usr/bin/time -f '%e %M' zip -q -U " + c.source +
                                 " '*' --out peer.zip 2>&1 >/dev/null",
                             secs, peak);
                    std::remove((kDir + "/peer.zip").c_str());
                    peer = std::min(peer, secs);
                    peerPeak = std::max(peerPeak, peak);
                }
            }
        }
        if (!ok) {
            std::printf("%s: failed\n", c.what);
            failed = 1;
            continue;
        }
        if (ourPeak > kPeakAimMiB) failed = 1;
        if (c.encrypt) {
            // Info-ZIP has no scriptable counterpart (zipcloak asks a
            // terminal): the peak against the entry's size is the measure.
            std::printf("%s: ours %.2f s, peak %.1f MiB (entry %.0f MiB, aim <= %.0f MiB%s)\n",
                        c.what, ours, ourPeak, c.entryMiB, kPeakAimMiB,
                        ourPeak <= kPeakAimMiB ? "" : ", over the aim");
            continue;
        }
        peerPeak /= 1024;
        std::printf("%s: ours %.2f s, peak %.1f MiB (entry %.0f MiB, aim <= %.0f MiB%s); "
                    "zip -U %.2f s, peak %.1f MiB\n",
                    c.what, ours, ourPeak, c.entryMiB, kPeakAimMiB,
                    ourPeak <= kPeakAimMiB ? "" : ", over the aim", peer, peerPeak);
        bench::printRatio(c.what, "zip -U --out", ours, peer);
    }
    std::system(("rm -rf " + kDir).c_str());
    return failed;
}
