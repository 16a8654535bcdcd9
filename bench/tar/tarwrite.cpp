// ClsTar on a tree of 7,000 small and medium files: WriteTar and Untar
// against tar -cf and tar -xf, WriteTarGz and UntarGz against tar -czf and
// tar -xzf; our peak memory beside it. Both sides are whole processes (this
// program runs itself again for ours), taking turns, each after what it
// writes is removed and the disks flushed; the median of five.
// Rerun: tools/bench.sh tarwrite
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"

#include <algorithm>
#include <string>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::bench;

namespace {

bool makeTree(const std::string& root) {
    uint64_t x = 7;
    for (int i = 0; i < 7000; ++i) {
        std::string dir = root + "/d" + std::to_string(i % 70) + "/e" + std::to_string(i % 7);
        if (i < 490) std::system(("mkdir -p " + dir).c_str());
        std::string path = dir + "/file" + std::to_string(i) + ".txt";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        size_t n = 200 + (x >> 40) % 12000;
        std::string text;
        while (text.size() < n)
            text += "line of archive test data " + std::to_string(text.size()) + "\n";
        std::fwrite(text.data(), 1, n, f);
        std::fclose(f);
    }
    return true;
}

// Our side as a process of its own: "--tar|--tgz root archive" writes,
// "--untar|--untgz archive dir" extracts; prints the process's peak memory
// in MiB.
int ourSide(const std::string& op, const char* from, const char* to) {
    bool ok = false;
    {
        ClsTar t;
        XString a, b;
        a.setFromUtf8(from);
        b.setFromUtf8(to);
        if (op == "--tar" || op == "--tgz") {
            ok = t.AddDirRoot(a) &&
                 (op == "--tar" ? t.WriteTar(b, nullptr) : t.WriteTarGz(b, nullptr));
        } else {
            t.m_untarFromDir.setFromUtf8(to);
            ok = op == "--untar" ? t.Untar(a, nullptr) == 7140 : t.UntarGz(a, nullptr);
        }
    }
    std::printf("%.1f\n", peakMemoryMiB());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4) return ourSide(argv[1], argv[2], argv[3]);
    std::string dir = "/tmp/ts_bench_tarwrite_" + std::to_string(getpid());
    std::system(("rm -rf " + dir + " && mkdir -p " + dir + "/src").c_str());
    if (!makeTree(dir + "/src")) return 1;
    double peak = 0;
    // Our operation as a process, and the peer's command, each after what
    // it writes is removed.
    auto ours = [&](const char* op, const std::string& from, const std::string& to,
                    const std::string& clear) {
        return Side{.run =
                        [&peak, op, from, to] {
                            return runReportingPeak(selfCommand({op, from, to}), peak);
                        },
                    .prepare = [clear] { runCommand(clear); }};
    };
    auto peer = [](const std::string& cmd, const std::string& clear) {
        return Side{.run = [cmd] { return runCommand(cmd); },
                    .prepare = [clear] { runCommand(clear); }};
    };
    const std::string src = dir + "/src";
    struct Pair {
        const char* what;
        const char* peerName;
        Side ours, peer;
    } pairs[] = {
        {"WriteTar 7,000 files", "tar -cf",
         ours("--tar", src, dir + "/o.tar", "rm -f " + dir + "/o.tar"),
         peer("tar -cf " + dir + "/p.tar -C " + src + " .", "rm -f " + dir + "/p.tar")},
        {"Untar 7,000 files", "tar -xf",
         ours("--untar", dir + "/o.tar", dir + "/xo", "rm -rf " + dir + "/xo"),
         peer("mkdir -p " + dir + "/xp && tar -xf " + dir + "/p.tar -C " + dir + "/xp",
              "rm -rf " + dir + "/xp")},
        {"WriteTarGz 7,000 files", "tar -czf",
         ours("--tgz", src, dir + "/o.tgz", "rm -f " + dir + "/o.tgz"),
         peer("tar -czf " + dir + "/p.tgz -C " + src + " .", "rm -f " + dir + "/p.tgz")},
        {"UntarGz 7,000 files", "tar -xzf",
         ours("--untgz", dir + "/o.tgz", dir + "/xoz", "rm -rf " + dir + "/xoz"),
         peer("mkdir -p " + dir + "/xpz && tar -xzf " + dir + "/p.tgz -C " + dir + "/xpz",
              "rm -rf " + dir + "/xpz")},
    };
    bool ok = true;
    Medians m[4];
    for (int i = 0; i < 4 && ok; ++i) {
        m[i] = alternate(pairs[i].ours, pairs[i].peer);
        ok = m[i].ok;
    }
    ok = ok && std::system(("diff -r " + dir + "/src " + dir + "/xoz").c_str()) == 0;
    std::system(("rm -rf " + dir).c_str());
    if (!ok) {
        std::printf("tar benchmark run failed\n");
        return 1;
    }
    for (int i = 0; i < 4; ++i)
        printMedians(pairs[i].what, pairs[i].peerName, m[i], 1.2);
    std::printf("peak RSS %.0f MiB (aim < 64)\n", peak);
    return 0;
}
