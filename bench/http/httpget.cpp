// A large GET from nginx to a file and into memory, and over TLS 1.2 from
// openssl s_server at its defaults, ours against curl from the same server
// in the same run
// (alternately, the better of two each). Prints our time / curl's time (aim:
// at least 0.8 of curl's throughput, a ratio of at most 1.25) and our peak
// resident memory after the file downloads (aim: under 64 MiB). The GET into
// memory is compared with curl's body read into memory as well.
// Usage: bench_httpget [MiB]   (default 1024; TLS uses at most 256)
#include "bench/Ratio.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "platform/certstore.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace tessaro;

namespace {

using bench::seconds;

bool curl(const std::string& args) {
    return std::system(("curl -s -S --fail " + args).c_str()) == 0;
}

// curl's body read from its standard output into a block of the body's size,
// allocated for the round as our buffer is: the peer keeps the body in fresh
// memory too, so both pay for first touching a gigabyte (on this kind of VM
// that alone costs several times curl's transfer to /dev/null). Like ours,
// the block gets no large-page advice: with it, whichever side ran first
// after a pause refaulted memory the host had taken back and ran two to three
// times slower, so the order decided the ratio. -1 on failure.
double curlIntoMemory(const std::string& url, size_t size) {
    auto t0 = std::chrono::steady_clock::now();
    char* block = static_cast<char*>(std::malloc(size + 1));
    FILE* p = block ? ::popen(("curl -s -S --fail -o - " + url).c_str(), "r") : nullptr;
    if (p == nullptr) {
        std::free(block);
        return -1;
    }
    size_t have = 0;
    for (;;) {
        // One byte of room past the size shows a longer body.
        const ssize_t n = ::read(::fileno(p), block + have, size + 1 - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (have == size + 1) break;
    }
    const int rc = ::pclose(p);
    const double s = seconds(t0);
    std::free(block);
    return rc == 0 && have == size ? s : -1;
}

double peakRssMiB() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const long tlsMib = std::min(mib, 256L);
    testpeer::NginxServer nginx(" sendfile on;\n");
    const std::string big = nginx.www() + "big.bin";
    if (std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > " + big).c_str()) != 0 ||
        !nginx.start())
        return 1;
    const std::string out = nginx.dir + "/out";
    if (std::system(("mkdir -p " + out).c_str()) != 0) return 1;
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/big.bin";
    const std::string mine = out + "/mine.bin", theirs = out + "/curl.bin";

    ClsHttp http;
    XString xurl, xmine;
    xurl.setFromUtf8(url.c_str());
    xmine.setFromUtf8(mine.c_str());
    double oursFile = 1e9, curlFile = 1e9;
    for (int round = 0; round < 2; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        if (!http.Download(xurl, xmine, nullptr)) {
            std::fprintf(stderr, "download failed\n");
            return 1;
        }
        oursFile = std::min(oursFile, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        if (!curl("-o " + theirs + " " + url)) return 1;
        curlFile = std::min(curlFile, seconds(t0));
    }
    if (std::system(("cmp -s " + big + " " + mine).c_str()) != 0) {
        std::fprintf(stderr, "downloaded bytes differ\n");
        return 1;
    }
    std::remove(theirs.c_str());
    const double rssAfterFiles = peakRssMiB();

    double oursMem = 1e9, curlMem = 1e9, curlNull = 1e9;
    for (int round = 0; round < 2; ++round) {
        DataBuffer body;
        auto t0 = std::chrono::steady_clock::now();
        if (!http.QuickGet(url.c_str(), body, nullptr) ||
            body.getSize() != static_cast<uint32_t>(mib) * 1048576u) {
            std::fprintf(stderr, "GET into memory failed\n");
            return 1;
        }
        oursMem = std::min(oursMem, seconds(t0));
        body.freeData();
        const double peer = curlIntoMemory(url, static_cast<size_t>(mib) << 20);
        if (peer < 0) {
            std::fprintf(stderr, "curl into memory failed\n");
            return 1;
        }
        curlMem = std::min(curlMem, peer);
        t0 = std::chrono::steady_clock::now();
        if (!curl("-o /dev/null " + url)) return 1;
        curlNull = std::min(curlNull, seconds(t0));
    }

    // TLS 1.2 from s_server (HTTP/1.0, the body ends with the connection).
    testpeer::TestPki pki;
    if (!pki.make()) return 1;
    platform::setCertStoreRoot(pki.dir + "/store");
    platform::setSystemCaBundle("");
    const std::string tlsDir = nginx.dir + "/tls";
    if (std::system(("mkdir -p " + tlsDir + " && head -c " + std::to_string(tlsMib) + "M " + big +
                     " > " + tlsDir + "/part.bin")
                        .c_str()) != 0)
        return 1;
    testpeer::TlsFileServer server(pki.dir, "server.pem", tlsDir, {});
    if (!server.ready) return 1;
    const std::string tlsUrl = "https://localhost:" + std::to_string(server.port) + "/part.bin";
    XString xtls;
    xtls.setFromUtf8(tlsUrl.c_str());
    double oursTls = 1e9, curlTls = 1e9;
    for (int round = 0; round < 2; ++round) {
        // Both sides write a fresh file: replacing the 1 GiB one left by the
        // plain rounds would charge its truncation to whoever comes first.
        std::remove(mine.c_str());
        std::remove(theirs.c_str());
        auto t0 = std::chrono::steady_clock::now();
        if (!http.Download(xtls, xmine, nullptr)) {
            std::fprintf(stderr, "TLS download failed\n");
            return 1;
        }
        oursTls = std::min(oursTls, seconds(t0));
        t0 = std::chrono::steady_clock::now();
        if (!curl("--tlsv1.2 --tls-max 1.2 --cacert " + pki.dir + "/ca.pem -o " + theirs + " " +
                  tlsUrl))
            return 1;
        curlTls = std::min(curlTls, seconds(t0));
    }
    if (std::system(("cmp -s " + tlsDir + "/part.bin " + mine).c_str()) != 0) {
        std::fprintf(stderr, "TLS bytes differ\n");
        return 1;
    }

    const double m = static_cast<double>(mib), t = static_cast<double>(tlsMib);
    std::printf("to file: ours %.0f MiB/s curl %.0f MiB/s; into memory: ours %.0f MiB/s curl "
                "%.0f MiB/s (to /dev/null %.0f MiB/s); TLS 1.2: ours %.0f MiB/s curl %.0f "
                "MiB/s\n",
                m / oursFile, m / curlFile, m / oursMem, m / curlMem, m / curlNull, t / oursTls,
                t / curlTls);
    std::string what = std::to_string(mib) + " MiB GET from nginx to a file";
    bench::printRatio(what.c_str(), "curl", oursFile, curlFile, 1.25);
    what = std::to_string(mib) + " MiB GET from nginx into memory";
    bench::printRatio(what.c_str(), "curl in memory", oursMem, curlMem, 1.25);
    std::printf("(into memory against curl to /dev/null, which keeps nothing: %.2f; neither "
                "in-memory block is advised for large pages)\n",
                oursMem / curlNull);
    what = std::to_string(tlsMib) + " MiB GET over TLS 1.2 from s_server";
    bench::printRatio(what.c_str(), "curl", oursTls, curlTls, 1.25);
    std::printf("peak RSS after the file downloads: %.1f MiB (aim < 64 MiB)\n", rssAfterFiles);
    return 0;
}
