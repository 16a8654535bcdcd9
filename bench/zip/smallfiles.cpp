// Writing 10,000 small files (100 folders of 100 files of 100 to 2,000
// bytes): WriteTar against tar -cf and WriteZip (stored, so the cost of
// finding, opening and checking each file shows) against zip -0 -qr. Each
// source is opened below the named folder and its state taken from the open
// file: this must cost no more per file than reading it by its path did.
// Both sides are whole processes, taking turns; the median of five.
// TS_BENCH_BEFORE may name this program built from older code (its ours
// side must take the same arguments): it then takes its turns in the same
// rounds as a third side, and each row also gives ours / before.
// Rerun: tools/bench.sh smallfiles
#include "bench/core/ArchiveBench.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::bench;

namespace {

bool makeSmallTree(const std::string& root) {
    uint64_t x = 11;
    for (int d = 0; d < 100; ++d) {
        const std::string dir = root + "/d" + std::to_string(d);
        std::system(("mkdir -p " + dir).c_str());
        for (int i = 0; i < 100; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            const size_t n = 100 + (x >> 40) % 1900;
            std::string text;
            while (text.size() < n)
                text += "small file line " + std::to_string(text.size()) + "\n";
            FILE* f = std::fopen((dir + "/f" + std::to_string(i) + ".txt").c_str(), "wb");
            if (f == nullptr) return false;
            std::fwrite(text.data(), 1, n, f);
            std::fclose(f);
        }
    }
    return true;
}

int ourSide(const std::string& op, const char* from, const char* to) {
    XString a, b;
    a.setFromUtf8(from);
    b.setFromUtf8(to);
    bool ok = false;
    if (op == "--tar") {
        ClsTar t;
        ok = t.AddDirRoot(a) && t.WriteTar(b, nullptr);
    } else {
        ZipDn dn;
        ClsZip2& z = *dn.zip();
        XString spec;
        spec.setFromUtf8((std::string(from) + "/*").c_str());
        z.put_FileName(b);
        ok = z.NewZip(b);
        z.SetCompressionLevel(0);
        ok = ok && z.AppendFiles(spec, true, nullptr) && z.WriteZip(nullptr);
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4) return ourSide(argv[1], argv[2], argv[3]);
    const std::string dir = "/tmp/ts_bench_smallfiles_" + std::to_string(getpid());
    std::system(("rm -rf " + dir + " && mkdir -p " + dir + "/src").c_str());
    if (!makeSmallTree(dir + "/src")) return 1;
    const std::string src = dir + "/src";
    auto ours = [&](const char* op, const std::string& to) {
        return Side{.run =
                        [op, src, to] {
                            return runCommand(selfCommand({op, src, to}));
                        },
                    .prepare = [to] { runCommand("rm -f " + to); }};
    };
    auto peer = [](const std::string& cmd, const std::string& to) {
        return Side{.run = [cmd] { return runCommand(cmd); },
                    .prepare = [to] { runCommand("rm -f " + to); }};
    };
    // The same program built from older code, if named: a third side.
    const char* beforeProgram = std::getenv("TS_BENCH_BEFORE");
    auto before = [&](const char* op, const std::string& to) {
        const std::string cmd =
            shellQuoted(beforeProgram ? beforeProgram : "") + " " + op + " " + src + " " + to;
        return Side{.run = [cmd] { return runCommand(cmd); },
                    .prepare = [to] { runCommand("rm -f " + to); }};
    };
    struct Row {
        const char* what;
        const char* peerName;
        Side ours, peer, before;
    } rows[] = {
        {"WriteTar 10,000 small files", "tar -cf", ours("--tar", dir + "/o.tar"),
         peer("tar -cf " + dir + "/p.tar -C " + src + " .", dir + "/p.tar"),
         before("--tar", dir + "/b.tar")},
        {"WriteZip 10,000 small files (stored)", "zip -0 -qr", ours("--zip", dir + "/o.zip"),
         peer("cd " + src + " && zip -0 -qr " + dir + "/p.zip .", dir + "/p.zip"),
         before("--zip", dir + "/b.zip")},
    };
    bool ok = true;
    std::vector<double> m[2];
    for (int i = 0; i < 2 && ok; ++i) {
        std::vector<const Side*> sides = {&rows[i].ours, &rows[i].peer};
        if (beforeProgram != nullptr) sides.push_back(&rows[i].before);
        m[i] = takeTurns(sides, {});
        ok = m[i].size() == sides.size();
    }
    std::system(("rm -rf " + dir).c_str());
    if (!ok) {
        std::printf("small-files benchmark run failed\n");
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        printMedians(rows[i].what, rows[i].peerName, Medians{true, m[i][0], m[i][1]}, 1.5);
        if (beforeProgram != nullptr) {
            std::printf("%s: ours %.4f s, the older build %.4f s (medians)\n", rows[i].what,
                        m[i][0], m[i][2]);
            printRatio(rows[i].what, "older build", m[i][0], m[i][2], 1.0);
        }
    }
    return 0;
}
