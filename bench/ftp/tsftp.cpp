// GetFile and PutFile of 1 GiB through tshost and the TsFtp2 plug-in (one
// tshost run per transfer: start, connect, transfer, disconnect) against
// curl doing the same on the same proftpd, passive, plain FTP, alternately
// in one run, the best of three each. Prints our time / curl's time with the
// aim (at most 1.0). Both sides start a process per transfer.
// Both uploads send the same local file (in the page cache). Before each
// timed transfer the file it writes is removed and the disk caches are
// flushed (sync, not timed), and the side that goes first alternates:
// otherwise a transfer that follows others, or that replaces a file (the
// file system writes a replaced file out when it is closed), waits for the
// disk on behalf of the transfers before it.
#include "bench/Ratio.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

using namespace tessaro;

namespace {

using bench::seconds;

bool runTshost(const std::string& dir, int port, const std::string& action) {
    const std::string script = dir + "/bench.tss";
    std::ofstream(script) << "f = new TsFtp2\nf.Hostname = \"127.0.0.1\"\nf.Port = " << port
                          << "\nf.Username = \"user\"\nf.Password = \"secret\"\nf.Passive = 1\n"
                             "ok = f.Connect()\nprint "
                          << action << "\nf.Disconnect()\n";
    std::FILE* p = ::popen((std::string(TS_TSHOST) + " " + script).c_str(), "r");
    if (p == nullptr) return false;
    char buf[64] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    return n > 0 && buf[0] == '1';
}

bool curl(const std::string& args) {
    return std::system(("curl -s -S --fail " + args).c_str()) == 0;
}

// Removes the file a transfer is about to write and flushes what the
// earlier transfers left to be written.
void settleBefore(const std::string& path) {
    std::remove(path.c_str());
    if (std::system("sync") != 0) std::fprintf(stderr, "sync failed\n");
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    testpeer::TestPki pki;
    testpeer::TempDir root, local;
    if (!pki.make() || root.path.empty() || local.path.empty()) return 1;
    const std::string big = root.path + "/big.bin";
    if (std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > " + big).c_str()) != 0)
        return 1;
    testpeer::ProftpdServer server(root.path, pki.dir + "/server.pem", pki.dir + "/server.key");
    if (!server.ready) return 1;
    const std::string url = "ftp://user:secret@127.0.0.1:" + std::to_string(server.port) + "/";
    const std::string mine = local.path + "/mine.bin", theirs = local.path + "/curl.bin";

    double oursDown = 1e9, curlDown = 1e9, oursUp = 1e9, curlUp = 1e9;
    // One timed transfer each, the side going first alternating by round,
    // each after its target is removed and the disks settled; false when
    // either side failed.
    auto timedPair = [](int round, const std::string& ourTarget, const std::string& peerTarget,
                        const std::function<bool()>& ours, const std::function<bool()>& peer,
                        double& ourBest, double& peerBest) {
        for (int side = 0; side < 2; ++side) {
            const bool oursNow = (side + round) % 2 == 0;
            settleBefore(oursNow ? ourTarget : peerTarget);
            const auto t0 = std::chrono::steady_clock::now();
            if (!(oursNow ? ours() : peer())) return false;
            double& best = oursNow ? ourBest : peerBest;
            best = std::min(best, seconds(t0));
        }
        return true;
    };
    for (int round = 0; round < 3; ++round) {
        if (!timedPair(
                round, mine, theirs,
                [&] {
                    return runTshost(local.path, server.port,
                                     "f.GetFile(\"big.bin\", \"" + mine + "\")");
                },
                [&] { return curl("-o " + theirs + " " + url + "big.bin"); }, oursDown, curlDown)) {
            std::fprintf(stderr, "a download failed\n");
            return 1;
        }
        if (!timedPair(
                round, root.path + "/up-mine.bin", root.path + "/up-curl.bin",
                [&] {
                    return runTshost(local.path, server.port,
                                     "f.PutFile(\"" + big + "\", \"up-mine.bin\")");
                },
                [&] { return curl("-T " + big + " " + url + "up-curl.bin"); }, oursUp, curlUp)) {
            std::fprintf(stderr, "an upload failed\n");
            return 1;
        }
    }
    if (std::system(
            ("cmp -s " + big + " " + mine + " && cmp -s " + big + " " + root.path + "/up-mine.bin")
                .c_str()) != 0) {
        std::fprintf(stderr, "transferred bytes differ\n");
        return 1;
    }
    const double mb = static_cast<double>(mib);
    std::printf("tshost: GetFile %.0f MiB/s, PutFile %.0f MiB/s; curl: download %.0f MiB/s, "
                "upload %.0f MiB/s\n",
                mb / oursDown, mb / oursUp, mb / curlDown, mb / curlUp);
    std::printf("before each transfer the file it writes is removed and sync runs (not timed); "
                "the side going first alternates\n");
    std::string what = std::to_string(mib) + " MiB TsFtp2.GetFile via tshost, passive";
    bench::printRatio(what.c_str(), "curl", oursDown, curlDown, 1.0);
    what = std::to_string(mib) + " MiB TsFtp2.PutFile via tshost, passive";
    bench::printRatio(what.c_str(), "curl", oursUp, curlUp, 1.0);
    return 0;
}
