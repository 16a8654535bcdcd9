// A 1 GiB GET over TLS 1.2 ECDHE-RSA-AES128-GCM-SHA256 from nginx on
// 127.0.0.1 into a file: our HTTP client (ClsHttp::Download) against curl
// on the same server and suite, in one run. Both sides are whole processes
// (this program runs itself again for ours), taking turns, each after the
// file it writes is removed and the disks flushed; the median of three.
// Prints our time / curl's time (aim: at most 1.10) and how far our resident
// memory rose over a download (aim: flat, under 16 MiB).
// TS_BENCH_MIB sets the size.

#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "platform/certstore.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

bool sameFile(const std::string& a, const std::string& b) {
    return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

// Our side as a process of its own: "--download url file pki"; prints how
// far the process's resident memory rose over the download, in MiB.
int ourDownload(const char* url, const char* file, const std::string& pki) {
    platform::setCertStoreRoot(pki + "/store");
    platform::setSystemCaBundle("");
    ClsHttp http;
    XString xurl, xfile;
    xurl.setFromUtf8(url);
    xfile.setFromUtf8(file);
    bench::resetPeakMemory();
    const double start = bench::currentMemoryMiB();
    if (!http.Download(xurl, xfile, nullptr)) {
        std::puts("our download failed");
        return 1;
    }
    std::printf("%.1f\n", bench::peakMemoryMiB() - start);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--download")
        return ourDownload(argv[2], argv[3], argv[4]);
    const uint64_t mib = std::getenv("TS_BENCH_MIB")
                             ? std::strtoull(std::getenv("TS_BENCH_MIB"), nullptr, 10)
                             : 1024;
    TestPki pki;
    if (!pki.make()) {
        std::puts("openssl could not make the test certificates");
        return 1;
    }
    platform::setCertStoreRoot(pki.dir + "/store");
    platform::setSystemCaBundle("");

    const int port = freeLoopbackPort();
    NginxServer nginx(" server {\n  listen 127.0.0.1:" + std::to_string(port) +
                      " ssl;\n  root @DIR@/www;\n  ssl_certificate " + pki.dir +
                      "/server.pem;\n  ssl_certificate_key " + pki.dir +
                      "/server.key;\n  ssl_protocols TLSv1.2;\n"
                      "  ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256;\n }\n");
    const std::string big = nginx.www() + "big.bin";
    if (std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > " + big).c_str()) != 0 ||
        !nginx.start())
        return 1;
    const std::string url = "https://localhost:" + std::to_string(port) + "/big.bin";
    const std::string mine = nginx.dir + "/mine.bin", theirs = nginx.dir + "/curl.bin";
    const std::string curl = "curl -s -S --fail --cacert " + pki.dir +
                             "/ca.pem --tlsv1.2 --tls-max 1.2 -o '" + theirs + "' " + url;

    double rise = 0;
    const bench::Medians m =
        bench::alternate({.run =
                              [&] {
                                  return bench::runReportingPeak(
                                      bench::selfCommand({"--download", url, mine, pki.dir}), rise);
                              },
                          .prepare = [&] { std::remove(mine.c_str()); }},
                         {.run = [&] { return bench::runCommand(curl); },
                          .prepare = [&] { std::remove(theirs.c_str()); }},
                         {.runs = 3});
    if (!m.ok) {
        std::puts("a download failed");
        return 1;
    }
    const double ours = m.ours, peer = m.peer;
    if (!sameFile(big, mine) || !sameFile(big, theirs)) {
        std::puts("a downloaded file differs from the served one");
        return 1;
    }
    std::printf("%llu MiB: ours %.2f s (%.0f MiB/s), curl %.2f s (%.0f MiB/s)\n",
                (unsigned long long)mib, ours, double(mib) / ours, peer, double(mib) / peer);
    const std::string what = std::to_string(mib) + " MiB GET over TLS 1.2 ECDHE-RSA-AES128-GCM";
    bench::printRatio(what.c_str(), "curl", ours, peer, 1.10);
    std::printf("our memory rose %.1f MiB over a download (aim: flat, < 16 MiB)\n", rise);
    return 0;
}
