// 200 GETs, each over a new TLS 1.2 connection with a full handshake, from
// openssl s_server -www on 127.0.0.1 (it answers with its status page and
// closes the connection): our HTTP client (ClsHttp::QuickGetStr, 200 calls
// in one process) against one curl process fetching the 200 URLs without
// session reuse. Both sides are whole processes taking turns; the median of
// five. What a connection costs here is the handshake and its round trips:
// a flight held back by a delayed acknowledgement shows at once.
// The server certificate is checked against the test CA in the store folder
// and, on our side, the system CA bundle is read as well, as it is by
// default. Prints our time / curl's time (aim: at most 1.25).
// Usage: bench_tlshandshakes [connections]   (default 200)

#include "bench/HttpCalls.h"
#include "bench/Timing.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "platform/certstore.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/OpensslServer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace tessaro;

namespace {

// Our side as a process of its own: "--gets url count pki"; each GET must
// bring s_server's page.
int ourGets(const char* url, int count, const char* pki) {
    platform::setCertStoreRoot(std::string(pki) + "/store");
    ClsHttp http;
    XString u;
    u.setFromUtf8(url);
    return bench::repeatHttpCalls(http, count, "GET", [&](ClsHttp& h) {
        StringBuffer page;
        return h.QuickGetStr(u, page, nullptr) && page.contains("s_server");
    });
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--gets") == 0)
        return ourGets(argv[2], std::atoi(argv[3]), argv[4]);
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    testpeer::TestPki pki;
    if (!pki.make()) {
        std::puts("openssl could not make the test certificates");
        return 1;
    }
    const int port = testpeer::freeLoopbackPort();
    // One suite for both sides, so that both do the same work per handshake.
    testpeer::ChildProcess server(std::vector<std::string>{
        "/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept",
        "127.0.0.1:" + std::to_string(port), "-cert", pki.dir + "/server.pem", "-key",
        pki.dir + "/server.key", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
    if (!testpeer::waitForPort(port)) {
        std::puts("s_server did not start");
        return 1;
    }
    const std::string url = "https://localhost:" + std::to_string(port) + "/";
    const std::string curl = "curl -s -S --fail --no-sessionid --tlsv1.2 --tls-max 1.2 --cacert " +
                             pki.dir + "/ca.pem '" + url + "[1-" + std::to_string(count) +
                             "]' >/dev/null";
    const std::string ours = bench::selfCommand({"--gets", url, std::to_string(count), pki.dir});
    const bench::Medians m = bench::alternate({.run = [&] { return bench::runCommand(ours); }},
                                              {.run = [&] { return bench::runCommand(curl); }},
                                              {.runs = 5, .sync = false});
    if (!m.ok) {
        std::puts("a run failed");
        return 1;
    }
    std::printf("%d GETs over new TLS 1.2 connections: ours %.3f s (%.2f ms each), curl %.3f s "
                "(%.2f ms each)\n",
                count, m.ours, 1000 * m.ours / count, m.peer, 1000 * m.peer / count);
    const std::string what =
        std::to_string(count) + " GETs, new TLS 1.2 connection each (s_server)";
    bench::printRatio(what.c_str(), "curl", m.ours, m.peer, 1.25);
    return 0;
}
