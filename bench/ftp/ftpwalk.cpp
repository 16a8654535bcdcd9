// The tree walks over a distant link: DirTreeXml and DownloadTree of a tree
// of 200 folders and 2,000 files (20 folders of 10 sub folders, 10 files
// of 1 to 4 KiB in each sub folder) from proftpd, through a SOCKS5 relay
// that delays every byte 20 ms each way (tests/peers/delay_socks5.py), plain
// and over AUTH TLS. Ours (tshost and the TsFtp2 plug-in of this build)
// against an older build named by the setting TS_BENCH_FTP_BASELINE: a
// build folder whose bin/ holds its tshost and plug-ins, made from the code
// before the walks held each folder's listing against NLST (without the
// setting those comparisons are skipped and our times shown alone). Each
// run is a whole tshost process (connect, the walk, disconnect); the two
// sides run side by side, plain and TLS together (the time goes in waiting
// on the link, not on a processor), the side started first changing each
// round, and the median of the rounds counts. Aims: DownloadTree at most
// 1.2 x and DirTreeXml at most 1.6 x the older build's time (each folder
// is listed once more, by NLST).
// Then NumFilesAndDirs of a folder of 20,000 sub folders against a folder
// of 20,000 files, ours alone and straight to proftpd, in our processor
// time (the elapsed time, with the server's share, is shown beside it): the
// check of a listing against NLST costs no more per folder than per file
// (aim: at most 1.5 x).
// Arguments: rounds (1: a round takes some 20 minutes, its times bound by
// the link, not by chance; 0 runs the counts only), folders (200), files
// per folder (10), delay in ms
// (20), entries of the counted folders (20000).
#include "bench/FtpLogin.h"
#include "bench/Timing.h"
#include "core/text/XString.h"
#include "ftp/ClsFtp2.h"
#include "platform/certstore.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tessaro;

namespace {

// One tshost run of a walk: its build, the relay it goes through, TLS or
// not, and the call ("DirTreeXml" or "DownloadTree").
struct Job {
    std::string tshost;
    int relayPort;
    bool tls;
    std::string call;
    std::string localDir{}; // DownloadTree's target
    std::string remoteDir = "tree";
    double seconds = -1;
    std::string output{};
};

struct Setup {
    int serverPort;
    std::string storeDir; // the test PKI's certificate store
    std::string workDir;
};

// The script and the command of one run.
std::string jobCommand(const Setup& s, const Job& j, const std::string& name) {
    const std::string script = s.workDir + "/" + name + ".tss";
    std::ofstream out(script);
    out << "f = new TsFtp2\nf.Hostname = \"localhost\"\nf.Port = " << s.serverPort
        << "\nf.Username = \"user\"\nf.Password = \"secret\"\nf.Passive = 1\nf.AuthTls = "
        << (j.tls ? 1 : 0)
        << "\nf.SocksVersion = 5\nf.SocksHostname = \"127.0.0.1\"\nf.SocksPort = " << j.relayPort
        << "\nprint \"connect\", f.Connect()\nprint \"cd\", f.ChangeRemoteDir(\"" << j.remoteDir
        << "\")\n";
    if (j.call == "DownloadTree")
        out << "print \"walk\", f.DownloadTree(\"" << j.localDir << "\")\n";
    else if (j.call == "DirTreeXml")
        out << "print f.DirTreeXml\n";
    else
        out << "print \"count\", f.NumFilesAndDirs\n";
    out << "f.Disconnect()\n";
    return "TS_CERTSTORE_ROOT=" + bench::shellQuoted(s.storeDir) + " " +
           bench::shellQuoted(j.tshost) + " " + bench::shellQuoted(script);
}

// Runs the jobs side by side; false when one failed.
bool runTogether(const Setup& s, std::vector<Job>& jobs) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::string cmd = jobCommand(s, jobs[i], "job" + std::to_string(i));
        if (!jobs[i].localDir.empty())
            bench::runCommand("rm -rf " + bench::shellQuoted(jobs[i].localDir));
        threads.emplace_back([&jobs, i, cmd] {
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = bench::commandOutput(cmd, jobs[i].output);
            jobs[i].seconds = ok ? bench::seconds(t0) : -1;
        });
    }
    for (std::thread& t : threads)
        t.join();
    bool ok = true;
    for (const Job& j : jobs) {
        const bool connected = j.output.find("connect 1") != std::string::npos &&
                               j.output.find("cd 1") != std::string::npos;
        const bool done = j.call == "DownloadTree" ? j.output.find("walk 1") != std::string::npos
                          : j.call == "DirTreeXml"
                              ? j.output.find("</dirTree>") != std::string::npos
                              : j.output.find("count ") != std::string::npos;
        if (j.seconds < 0 || !connected || !done) {
            std::fprintf(stderr, "%s (%s, %s) failed:\n%.2000s\n", j.call.c_str(),
                         j.tls ? "TLS" : "plain", j.tshost.c_str(), j.output.c_str());
            ok = false;
        }
    }
    return ok;
}

int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// NumFilesAndDirs of a folder, in this process: the medians of five
// counts, each of a listing fetched afresh, in elapsed time and in this
// process's processor time (the server's share left out); false when a
// count is wrong.
bool countSeconds(ClsFtp2& ftp, const char* dir, int32_t want, double& wall, double& cpu) {
    XString d;
    d.setFromUtf8(dir);
    if (!ftp.ChangeRemoteDir(d, nullptr)) return false;
    std::vector<double> walls, cpus;
    for (int i = 0; i < 5; ++i) {
        ftp.ClearDirCache();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = bench::processorSeconds();
        const int32_t n = ftp.NumFilesAndDirs(nullptr);
        cpus.push_back(bench::processorSeconds() - c0);
        walls.push_back(bench::seconds(t0));
        if (n != want) {
            std::fprintf(stderr, "NumFilesAndDirs of %s gave %d, not %d\n", dir, n, want);
            return false;
        }
    }
    d.setFromUtf8("/");
    wall = bench::median(walls);
    cpu = bench::median(cpus);
    return ftp.ChangeRemoteDir(d, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    // A line at a time: a round takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
    const int folders = argc > 2 ? std::atoi(argv[2]) : 200;
    const int perFolder = argc > 3 ? std::atoi(argv[3]) : 10;
    const int delayMs = argc > 4 ? std::atoi(argv[4]) : 20;
    const int counted = argc > 5 ? std::atoi(argv[5]) : 20000;
    const char* baselineDir = std::getenv("TS_BENCH_FTP_BASELINE");
    const std::string baseline =
        baselineDir != nullptr && *baselineDir ? std::string(baselineDir) + "/bin/tshost" : "";
    if (!baseline.empty() && !bench::runCommand("test -x " + bench::shellQuoted(baseline))) {
        std::fprintf(stderr, "TS_BENCH_FTP_BASELINE has no bin/tshost\n");
        return 1;
    }

    testpeer::TestPki pki;
    testpeer::TempDir root, work;
    if (!pki.make() || root.path.empty() || work.path.empty()) return 1;
    // The tree: folders d1..dN/10 each with sub folders s1..s10 of the
    // files; and the two counted folders.
    const int tops = folders / 10 > 0 ? folders / 10 : 1;
    const std::string make =
        "python3 -c 'import os, sys\n"
        "root, tops, subs, files, counted = sys.argv[1], *map(int, sys.argv[2:])\n"
        "for t in range(tops):\n"
        "    for s in range(subs):\n"
        "        d = os.path.join(root, \"tree\", \"d%d\" % t, \"s%d\" % s)\n"
        "        os.makedirs(d)\n"
        "        for f in range(files):\n"
        "            size = 1024 + (t * 7 + s * 3 + f) * 97 % 3072\n"
        "            open(os.path.join(d, \"f%d.bin\" % f), \"wb\").write(os.urandom(size))\n"
        "os.makedirs(os.path.join(root, \"files\"))\n"
        "for i in range(counted):\n"
        "    os.makedirs(os.path.join(root, \"dirs\", \"d%05d\" % i))\n"
        "    open(os.path.join(root, \"files\", \"f%05d\" % i), \"wb\").close()\n"
        "' " +
        bench::shellQuoted(root.path) + " " + std::to_string(tops) + " " +
        std::to_string(folders / tops) + " " + std::to_string(perFolder) + " " +
        std::to_string(counted);
    if (!bench::runCommand(make)) return 1;
    testpeer::ProftpdServer server(root.path, pki.dir + "/server.pem", pki.dir + "/server.key");
    if (!server.ready) return 1;
    const Setup setup{server.port, pki.dir + "/store", work.path};

    // A relay per job of a round.
    std::vector<std::unique_ptr<testpeer::ChildProcess>> relays;
    std::vector<int> relayPorts;
    for (int i = 0; i < 4; ++i) {
        relays.push_back(std::make_unique<testpeer::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/delay_socks5.py",
            std::to_string(delayMs)}));
        relayPorts.push_back(std::atoi(relays.back()->readLine().c_str()));
        if (relayPorts.back() <= 0 || !testpeer::waitForPort(relayPorts.back())) return 1;
    }

    const std::string treeDir = root.path + "/tree";
    std::printf("%d folders, %d files, a link of %d ms each way, %d rounds; %s\n", folders,
                folders / tops * tops * perFolder, delayMs, rounds,
                baseline.empty() ? "no baseline (TS_BENCH_FTP_BASELINE unset): our times alone"
                                 : ("baseline " + baseline).c_str());
    for (const char* call : {"DirTreeXml", "DownloadTree"}) {
        if (rounds <= 0) break;
        // times[side][tls]
        std::vector<double> times[2][2];
        for (int round = 0; round < rounds; ++round) {
            std::vector<Job> jobs;
            for (int k = 0; k < 2; ++k) {
                // The side started first changes each round.
                const int side = (round + k) % 2;
                if (side == 1 && baseline.empty()) continue;
                for (bool tls : {false, true}) {
                    Job j{side == 0 ? std::string(TS_TSHOST) : baseline,
                          relayPorts[static_cast<size_t>(side * 2 + (tls ? 1 : 0))], tls, call};
                    if (std::string(call) == "DownloadTree")
                        j.localDir = work.path + "/down" + std::to_string(side) + (tls ? "t" : "p");
                    jobs.push_back(j);
                }
            }
            if (!runTogether(setup, jobs)) return 1;
            for (const Job& j : jobs) {
                const int side = j.tshost == TS_TSHOST ? 0 : 1;
                times[side][j.tls ? 1 : 0].push_back(j.seconds);
                if (j.call == "DownloadTree" &&
                    !bench::runCommand("diff -r -q " + bench::shellQuoted(treeDir) + " " +
                                       bench::shellQuoted(j.localDir) + " >&2")) {
                    std::fprintf(stderr, "the mirrored tree differs\n");
                    return 1;
                }
                if (j.call == "DirTreeXml" &&
                    count(j.output, "<file>") != folders / tops * tops * perFolder) {
                    std::fprintf(stderr, "the tree's XML lists %d files\n",
                                 count(j.output, "<file>"));
                    return 1;
                }
            }
        }
        for (bool tls : {false, true}) {
            const double ours = bench::median(times[0][tls ? 1 : 0]);
            const std::string what = std::string(call) + ", " + std::to_string(folders) +
                                     " folders, " + std::to_string(delayMs) + " ms" +
                                     (tls ? ", TLS" : ", plain");
            if (baseline.empty()) {
                std::printf("%s: ours %.2f s (median)\n", what.c_str(), ours);
                continue;
            }
            const double base = bench::median(times[1][tls ? 1 : 0]);
            std::printf("%s: ours %.2f s, baseline %.2f s (medians)\n", what.c_str(), ours, base);
            bench::printRatio(what.c_str(), "baseline", ours, base,
                              std::string(call) == "DownloadTree" ? 1.2 : 1.6);
        }
    }
    relays.clear();

    // The counts, ours, straight to the server.
    ClsFtp2 ftp;
    if (!bench::ftpLogin(ftp, server.port)) return 1;
    double dirsWall = 0, dirsCpu = 0, filesWall = 0, filesCpu = 0;
    const bool counts = countSeconds(ftp, "dirs", counted, dirsWall, dirsCpu) &&
                        countSeconds(ftp, "files", counted, filesWall, filesCpu);
    ftp.Disconnect(nullptr);
    if (!counts) return 1;
    std::printf("NumFilesAndDirs of %d sub folders %.3f s (processor %.3f s), of %d files %.3f s "
                "(processor %.3f s); medians of 5\n",
                counted, dirsWall, dirsCpu, counted, filesWall, filesCpu);
    // Ours is the processor time; the elapsed time holds the server's.
    std::string what =
        "NumFilesAndDirs, " + std::to_string(counted) + " folders against files, processor";
    bench::printRatio(what.c_str(), "files", dirsCpu, filesCpu, 1.5);
    what = "NumFilesAndDirs, " + std::to_string(counted) + " folders against files, elapsed";
    bench::printInfoRatio(what.c_str(), "files", dirsWall, filesWall);
    return 0;
}
