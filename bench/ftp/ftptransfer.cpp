// A 1 GiB download and upload, passive, plain and under AUTH TLS with
// PROT P (TLS 1.2, ECDHE-RSA-AES128-GCM on both sides, proftpd at its TLS
// defaults), ours against curl on the same
// proftpd, alternately in one run. Prints our time / curl's time (aim: at
// least 0.8 of curl's throughput, i.e. a ratio of at most 1.25) and our peak
// resident memory (aim: under 64 MiB).
#include "bench/Ratio.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "ftp/Ftp2.h"
#include "platform/certstore.h"
#include "tests/peers/FtpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

using namespace tessaro;

namespace {

using bench::seconds;

bool curl(const std::string& args) {
    return std::system(("curl -s -S --fail " + args).c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    testpeer::TestPki pki;
    testpeer::TempDir root, local;
    if (!pki.make() || root.path.empty() || local.path.empty()) return 1;
    platform::setCertStoreRoot(pki.dir + "/store");
    platform::setSystemCaBundle("");
    const std::string big = root.path + "/big.bin";
    if (std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > " + big).c_str()) != 0)
        return 1;
    testpeer::ProftpdServer server(root.path, pki.dir + "/server.pem", pki.dir + "/server.key");
    if (!server.ready) return 1;
    const std::string url = "ftp://user:secret@localhost:" + std::to_string(server.port) + "/";
    const std::string tlsArgs = "--ssl-reqd --tlsv1.2 --tls-max 1.2 --ciphers "
                                "ECDHE-RSA-AES128-GCM-SHA256 --cacert " +
                                pki.dir + "/ca.pem ";

    for (bool tls : {false, true}) {
        Ftp2 ftp;
        LogNull log;
        ftp.setHostname("localhost");
        ftp.m_port = server.port;
        ftp.m_passive = true;
        ftp.m_authTls = tls;
        ftp.setUsername("user");
        ftp.setPassword("secret");
        if (!ftp.connectDirect(nullptr, log, nullptr, false) || !ftp.loginWithOtp(log, nullptr)) {
            std::fprintf(stderr, "login failed\n");
            return 1;
        }
        const std::string mine = local.path + "/mine.bin", theirs = local.path + "/curl.bin";
        int64_t size = 0;
        bool r521 = false;
        // Alternate: ours, curl, ours, curl; the better of two each.
        double oursDown = 1e9, curlDown = 1e9, oursUp = 1e9, curlUp = 1e9;
        for (int round = 0; round < 2; ++round) {
            auto t0 = std::chrono::steady_clock::now();
            if (!ftp.downloadToFile("big.bin", nullptr, nullptr, false, mine.c_str(), log, size,
                                    r521, true))
                return 1;
            oursDown = std::min(oursDown, seconds(t0));
            t0 = std::chrono::steady_clock::now();
            if (!curl((tls ? tlsArgs : std::string()) + "-o " + theirs + " " + url + "big.bin"))
                return 1;
            curlDown = std::min(curlDown, seconds(t0));
            t0 = std::chrono::steady_clock::now();
            if (!ftp.putFile("up-mine.bin", mine.c_str(), nullptr, nullptr, log)) return 1;
            oursUp = std::min(oursUp, seconds(t0));
            t0 = std::chrono::steady_clock::now();
            if (!curl((tls ? tlsArgs : std::string()) + "-T " + theirs + " " + url + "up-curl.bin"))
                return 1;
            curlUp = std::min(curlUp, seconds(t0));
        }
        if (std::system(("cmp -s " + big + " " + mine + " && cmp -s " + big + " " + root.path +
                         "/up-mine.bin")
                            .c_str()) != 0) {
            std::fprintf(stderr, "transferred bytes differ\n");
            return 1;
        }
        ftp.quit(log, nullptr);
        const double mb = static_cast<double>(mib);
        const char* kind = tls ? "AUTH TLS + PROT P" : "plain";
        std::printf("%s: download ours %.0f MiB/s curl %.0f MiB/s; upload ours %.0f MiB/s curl "
                    "%.0f MiB/s\n",
                    kind, mb / oursDown, mb / curlDown, mb / oursUp, mb / curlUp);
        std::string what = std::to_string(mib) + " MiB download, passive, " + kind;
        bench::printRatio(what.c_str(), "curl", oursDown, curlDown, 1.25);
        what = std::to_string(mib) + " MiB upload, passive, " + kind;
        bench::printRatio(what.c_str(), "curl", oursUp, curlUp, 1.25);
        std::remove(mine.c_str());
        std::remove(theirs.c_str());
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS of our process: %.1f MiB (aim < 64 MiB)\n", ru.ru_maxrss / 1024.0);
    return 0;
}
