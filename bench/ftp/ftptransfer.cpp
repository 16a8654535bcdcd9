// A 1 GiB download and upload, passive, plain and under AUTH TLS with
// PROT P (TLS 1.2, ECDHE-RSA-AES128-GCM on both sides, proftpd at its TLS
// defaults), ours against curl on the same proftpd. Both sides are whole
// processes (this program runs itself again for ours: connect, log in,
// transfer, quit), taking turns, each after the file it writes is removed
// and the disks are flushed (untimed); the median of three each. Prints our
// time / curl's time (aim: at least 0.8 of curl's throughput, i.e. a ratio
// of at most 1.25) and our process's peak resident memory (aim: under 64
// MiB).
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "ftp/Ftp2.h"
#include "platform/certstore.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tessaro;

namespace {

// Our side, a process of its own: "--get|--put port tls pki remote local".
// Prints the process's peak resident memory in MiB.
int ourTransfer(char** argv) {
    const bool get = std::strcmp(argv[1], "--get") == 0;
    platform::setCertStoreRoot(std::string(argv[4]) + "/store");
    platform::setSystemCaBundle("");
    Ftp2 ftp;
    LogNull log;
    ftp.setHostname("localhost");
    ftp.m_port = std::atoi(argv[2]);
    ftp.m_passive = true;
    ftp.m_authTls = std::strcmp(argv[3], "1") == 0;
    ftp.setUsername("user");
    ftp.setPassword("secret");
    if (!ftp.connectDirect(nullptr, log, nullptr, false) || !ftp.loginWithOtp(log, nullptr))
        return 1;
    int64_t size = 0;
    bool r521 = false;
    const bool ok =
        get ? ftp.downloadToFile(argv[5], nullptr, nullptr, false, argv[6], log, size, r521)
            : ftp.putFile(argv[5], argv[6], nullptr, nullptr, log);
    ftp.quit(log, nullptr);
    std::printf("%.1f\n", bench::peakMemoryMiB());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 7) return ourTransfer(argv);
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    testpeer::TestPki pki;
    testpeer::TempDir root, local;
    if (!pki.make() || root.path.empty() || local.path.empty()) return 1;
    const std::string big = root.path + "/big.bin";
    if (std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > " + big).c_str()) != 0)
        return 1;
    testpeer::ProftpdServer server(root.path, pki.dir + "/server.pem", pki.dir + "/server.key");
    if (!server.ready) return 1;
    const std::string port = std::to_string(server.port);
    const std::string url = "ftp://user:secret@localhost:" + port + "/";
    const std::string tlsArgs = "--ssl-reqd --tlsv1.2 --tls-max 1.2 --ciphers "
                                "ECDHE-RSA-AES128-GCM-SHA256 --cacert " +
                                pki.dir + "/ca.pem ";
    const std::string mine = local.path + "/mine.bin", theirs = local.path + "/curl.bin";
    const std::string upMine = root.path + "/up-mine.bin", upTheirs = root.path + "/up-curl.bin";
    double ourPeak = 0;
    // Our transfer as a process; its peak memory kept.
    auto ours = [&](const std::string& cmd) { return bench::runReportingPeak(cmd, ourPeak); };
    auto curl = [](const std::string& args) {
        return bench::runCommand("curl -s -S --fail " + args);
    };
    auto removing = [](const std::string& path) { return [path] { std::remove(path.c_str()); }; };
    const bench::Schedule schedule{.runs = 3};

    for (bool tls : {false, true}) {
        const std::string t = tls ? "1" : "0";
        const std::string curlTls = tls ? tlsArgs : std::string();
        const bench::Medians down = bench::alternate(
            {.run =
                 [&] {
                     return ours(bench::selfCommand({"--get", port, t, pki.dir, "big.bin", mine}));
                 },
             .prepare = removing(mine)},
            {.run = [&] { return curl(curlTls + "-o " + theirs + " " + url + "big.bin"); },
             .prepare = removing(theirs)},
            schedule);
        // Both uploads send the same local file, in the page cache.
        const bench::Medians up = bench::alternate(
            {.run =
                 [&] {
                     return ours(
                         bench::selfCommand({"--put", port, t, pki.dir, "up-mine.bin", big}));
                 },
             .prepare = removing(upMine)},
            {.run = [&] { return curl(curlTls + "-T " + big + " " + url + "up-curl.bin"); },
             .prepare = removing(upTheirs)},
            schedule);
        if (!down.ok || !up.ok) {
            std::fprintf(stderr, "a transfer failed\n");
            return 1;
        }
        if (std::system(
                ("cmp -s " + big + " " + mine + " && cmp -s " + big + " " + upMine).c_str()) != 0) {
            std::fprintf(stderr, "transferred bytes differ\n");
            return 1;
        }
        const double mb = static_cast<double>(mib);
        const char* kind = tls ? "AUTH TLS + PROT P" : "plain";
        std::printf("%s: download ours %.0f MiB/s curl %.0f MiB/s; upload ours %.0f MiB/s curl "
                    "%.0f MiB/s (medians, whole processes)\n",
                    kind, mb / down.ours, mb / down.peer, mb / up.ours, mb / up.peer);
        std::string what = std::to_string(mib) + " MiB download, passive, " + kind;
        bench::printRatio(what.c_str(), "curl", down.ours, down.peer, 1.25);
        what = std::to_string(mib) + " MiB upload, passive, " + kind;
        bench::printRatio(what.c_str(), "curl", up.ours, up.peer, 1.25);
        std::remove(mine.c_str());
        std::remove(theirs.c_str());
    }
    std::printf("peak RSS of our transfer processes: %.1f MiB (aim < 64 MiB)\n", ourPeak);
    return 0;
}
