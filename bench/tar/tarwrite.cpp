// ClsTar on a tree of 7,000 small and medium files: WriteTar and Untar
// against tar -cf and tar -xf, WriteTarGz and UntarGz against tar -czf and
// tar -xzf, taking turns in one run; our peak memory beside it.
// Rerun: tools/bench.sh tarwrite
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"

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

XString X(const std::string& s) = delete;

} // namespace

int main() {
    std::string dir = "/tmp/ts_bench_tarwrite_" + std::to_string(getpid());
    std::system(("rm -rf " + dir + " && mkdir -p " + dir + "/src").c_str());
    if (!makeTree(dir + "/src")) return 1;
    double best[4] = {1e30, 1e30, 1e30, 1e30}, peer[4] = {1e30, 1e30, 1e30, 1e30};
    bool ok = true;
    for (int round = 0; round < 3; ++round) {
        std::system(("rm -rf " + dir + "/o* " + dir + "/x*").c_str());
        peer[0] = std::min(peer[0], timeCommand("tar -cf " + dir + "/p.tar -C " + dir + "/src ."));
        peer[2] = std::min(peer[2], timeCommand("tar -czf " + dir + "/p.tgz -C " + dir + "/src ."));
        std::system(("mkdir -p " + dir + "/xp " + dir + "/xpz").c_str());
        peer[1] = std::min(peer[1], timeCommand("tar -xf " + dir + "/p.tar -C " + dir + "/xp"));
        peer[3] = std::min(peer[3], timeCommand("tar -xzf " + dir + "/p.tgz -C " + dir + "/xpz"));

        ClsTar t;
        XString root, out, gz;
        root.setFromUtf8((dir + "/src").c_str());
        out.setFromUtf8((dir + "/o.tar").c_str());
        gz.setFromUtf8((dir + "/o.tgz").c_str());
        ok = ok && t.AddDirRoot(root);
        auto t0 = std::chrono::steady_clock::now();
        ok = ok && t.WriteTar(out, nullptr);
        best[0] = std::min(best[0], secondsOf(t0));
        t0 = std::chrono::steady_clock::now();
        ok = ok && t.WriteTarGz(gz, nullptr);
        best[2] = std::min(best[2], secondsOf(t0));

        ClsTar u;
        u.m_untarFromDir.setFromUtf8((dir + "/xo").c_str());
        t0 = std::chrono::steady_clock::now();
        ok = ok && u.Untar(out, nullptr) == 7140;
        best[1] = std::min(best[1], secondsOf(t0));
        u.m_untarFromDir.setFromUtf8((dir + "/xoz").c_str());
        t0 = std::chrono::steady_clock::now();
        ok = ok && u.UntarGz(gz, nullptr);
        best[3] = std::min(best[3], secondsOf(t0));
    }
    ok = ok && std::system(("diff -r " + dir + "/src " + dir + "/xoz").c_str()) == 0;
    std::system(("rm -rf " + dir).c_str());
    if (!ok) {
        std::printf("tar benchmark run failed\n");
        return 1;
    }
    compareTimes("WriteTar 7,000 files", "tar -cf", best[0], peer[0], 1.2);
    compareTimes("Untar 7,000 files", "tar -xf", best[1], peer[1], 1.2);
    compareTimes("WriteTarGz 7,000 files", "tar -czf", best[2], peer[2], 1.2);
    compareTimes("UntarGz 7,000 files", "tar -xzf", best[3], peer[3], 1.2);
    std::printf("peak RSS %ld MiB (aim < 64)\n", peakRssMiB());
    return 0;
}
