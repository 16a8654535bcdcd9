// A 1 GiB file downloaded over TLS 1.0 AES128-SHA from `openssl s_server
// -WWW` on 127.0.0.1: our TLS channel against curl on the same server and
// suite, in one run. Prints our time / curl time (below 1 = we are faster);
// the aim is at least 0.8 of curl's throughput. TS_BENCH_MIB sets the size.

#include "bench/Ratio.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "net/tls/SChannelTessaro.h"
#include "platform/certstore.h"
#include "tests/peers/OpensslServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

using bench::seconds;

// Downloads /big.bin with our channel; the bytes received (headers and body).
uint64_t ourDownload(int port) {
    SChannelTessaro ch;
    ch.setSslProtocol("TLS 1.0");
    LogNull log;
    bool dns = false;
    if (!ch.connect("localhost", port, 10000, 0, 0, log, dns, nullptr, nullptr, false)) return 0;
    const char req[] = "GET /big.bin HTTP/1.0\r\n\r\n";
    if (!ch.sendBytes(req, sizeof req - 1, 0, 10000, log, nullptr)) return 0;
    uint64_t total = 0;
    DataBuffer buf;
    for (;;) {
        buf.clear();
        bool to = false, ab = false, fa = false, eos = false, closed = false;
        const bool ok = ch.receiveBytes(buf, 0, 10000, log, nullptr, to, ab, fa, eos, closed, 1);
        total += buf.getSize();
        if (!ok || closed || eos) break;
    }
    return total;
}

} // namespace

int main() {
    const uint64_t mib = std::getenv("TS_BENCH_MIB") ? std::strtoull(std::getenv("TS_BENCH_MIB"), nullptr, 10) : 1024;
    TestPki pki;
    if (!pki.make()) {
        std::puts("openssl could not make the test certificates");
        return 1;
    }
    platform::setCertStoreRoot(pki.dir + "/store");
    platform::setSystemCaBundle("");
    const std::string file = pki.dir + "/big.bin";
    if (std::system(("head -c " + std::to_string(mib) + "M /dev/zero > " + file).c_str()) != 0)
        return 1;

    // s_server -WWW serves files relative to its working directory.
    const int port = freeLoopbackPort();
    ChildProcess server({"/bin/sh", "-c",
                         "cd " + pki.dir + " && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                             std::to_string(port) + " -cert server.pem -key server.key -tls1 " +
                             "-cipher AES128-SHA:@SECLEVEL=0 2>/dev/null"});
    if (!waitForPort(port)) return 1;

    auto t0 = std::chrono::steady_clock::now();
    const uint64_t got = ourDownload(port);
    const double ours = seconds(t0);

    t0 = std::chrono::steady_clock::now();
    const std::string curl = "curl -s --cacert " + pki.dir + "/ca.pem --tlsv1.0 --tls-max 1.0 " +
                             "--resolve localhost:" + std::to_string(port) + ":127.0.0.1 --ciphers AES128-SHA:@SECLEVEL=0 -o /dev/null -w '%{size_download}' " +
                             "https://localhost:" + std::to_string(port) + "/big.bin";
    FILE* p = popen(curl.c_str(), "r");
    char out[64] = {0};
    if (p == nullptr || std::fgets(out, sizeof out, p) == nullptr) return 1;
    pclose(p);
    const double peer = seconds(t0);

    const uint64_t body = mib << 20;
    std::printf("%llu MiB: ours %.2f s (%llu bytes with headers), curl %.2f s (%s bytes)\n",
                (unsigned long long)mib, ours, (unsigned long long)got, peer, out);
    if (got < body || std::strtoull(out, nullptr, 10) < body) {
        std::puts("a download came back short");
        return 1;
    }
    bench::printRatio("TLS 1.0 AES128-SHA download from s_server", "curl", ours, peer, 1.25);
    std::system(("rm -f " + file).c_str());
    return 0;
}
