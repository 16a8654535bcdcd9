// A large GET from nginx to a file and into memory, and over TLS 1.2 from
// openssl s_server at its defaults, ours against curl from the same server
// in the same run. Both sides are whole processes (this program runs itself
// again for ours), taking turns, each after the file it writes is removed
// and the disks flushed; the median of three. Prints our time / curl's time
// (aim: at least 0.8 of curl's throughput, a ratio of at most 1.25) and the
// peak resident memory of our file downloads (aim: under 64 MiB). The GET
// into memory is compared with curl's body read into memory as well.
// Usage: bench_httpget [MiB]   (default 1024; TLS uses at most 256)
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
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
#include <cstring>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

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
// the block comes from malloc and so takes the memory policy of the
// benchmarks. -1 on failure.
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

// Our side as a process of its own: "--download url file [pki]" or "--get
// url bytes"; prints the process's peak memory in MiB.
int ourSide(int argc, char** argv) {
    const std::string op = argv[1];
    if (op == "--download" && argc == 5) {
        platform::setCertStoreRoot(std::string(argv[4]) + "/store");
        platform::setSystemCaBundle("");
    }
    ClsHttp http;
    bool ok = false;
    if (op == "--download") {
        XString url, file;
        url.setFromUtf8(argv[2]);
        file.setFromUtf8(argv[3]);
        ok = http.Download(url, file, nullptr);
    } else {
        DataBuffer body;
        ok = http.QuickGet(argv[2], body, nullptr) &&
             body.getSize() == static_cast<uint32_t>(std::atoll(argv[3]));
    }
    std::printf("%.1f\n", bench::peakMemoryMiB());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strncmp(argv[1], "--", 2) == 0) return ourSide(argc, argv);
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

    double filePeak = 0;
    // Our download as a process; its peak memory kept.
    auto ours = [&](std::initializer_list<std::string> args) {
        return bench::runReportingPeak(bench::selfCommand(args), filePeak);
    };
    auto removing = [](const std::string& path) { return [path] { std::remove(path.c_str()); }; };
    const bench::Schedule schedule{.runs = 3};
    const bench::Medians file = bench::alternate(
        {.run =
             [&] {
                 return ours({"--download", url, mine});
             },
         .prepare = removing(mine)},
        {.run = [&] { return curl("-o " + theirs + " " + url); }, .prepare = removing(theirs)},
        schedule);
    if (!file.ok || std::system(("cmp -s " + big + " " + mine).c_str()) != 0) {
        std::fprintf(stderr, "a download failed or its bytes differ\n");
        return 1;
    }
    std::remove(theirs.c_str());

    const std::string bytes = std::to_string(static_cast<long long>(mib) << 20);
    double memPeak = 0;
    const bench::Side curlNull{.run = [&] { return curl("-o /dev/null " + url); }};
    const bench::Side oursMem{.run = [&] {
        return bench::runReportingPeak(bench::selfCommand({"--get", url, bytes}), memPeak);
    }};
    const bench::Side curlMem{
        .measure = [&] { return curlIntoMemory(url, static_cast<size_t>(mib) << 20); }};
    const std::vector<double> mem = bench::takeTurns({&oursMem, &curlMem, &curlNull}, schedule);
    if (mem.size() != 3) {
        std::fprintf(stderr, "a GET into memory failed\n");
        return 1;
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
    const bench::Medians tls =
        bench::alternate({.run =
                              [&] {
                                  return ours({"--download", tlsUrl, mine, pki.dir});
                              },
                          .prepare = removing(mine)},
                         {.run =
                              [&] {
                                  return curl("--tlsv1.2 --tls-max 1.2 --cacert " + pki.dir +
                                              "/ca.pem -o " + theirs + " " + tlsUrl);
                              },
                          .prepare = removing(theirs)},
                         schedule);
    if (!tls.ok) {
        std::fprintf(stderr, "a TLS download failed\n");
        return 1;
    }
    if (std::system(("cmp -s " + tlsDir + "/part.bin " + mine).c_str()) != 0) {
        std::fprintf(stderr, "TLS bytes differ\n");
        return 1;
    }

    const double m = static_cast<double>(mib), t = static_cast<double>(tlsMib);
    std::printf("to file: ours %.0f MiB/s curl %.0f MiB/s; into memory: ours %.0f MiB/s curl "
                "%.0f MiB/s (to /dev/null %.0f MiB/s); TLS 1.2: ours %.0f MiB/s curl %.0f "
                "MiB/s\n",
                m / file.ours, m / file.peer, m / mem[0], m / mem[1], m / mem[2], t / tls.ours,
                t / tls.peer);
    std::string what = std::to_string(mib) + " MiB GET from nginx to a file";
    bench::printRatio(what.c_str(), "curl", file.ours, file.peer, 1.25);
    what = std::to_string(mib) + " MiB GET from nginx into memory";
    bench::printRatio(what.c_str(), "curl in memory", mem[0], mem[1], 1.25);
    std::printf("(into memory against curl to /dev/null, which keeps nothing: %.2f; both "
                "in-memory blocks are malloc'd under the same memory policy)\n",
                mem[0] / mem[2]);
    what = std::to_string(tlsMib) + " MiB GET over TLS 1.2 from s_server";
    bench::printRatio(what.c_str(), "curl", tls.ours, tls.peer, 1.25);
    std::printf("peak RSS of our file downloads: %.1f MiB (aim < 64 MiB); of our GET into "
                "memory: %.1f MiB\n",
                filePeak, memPeak);
    return 0;
}
