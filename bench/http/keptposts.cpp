// 1,000 POSTs of a 4 KiB body on one kept connection to a server on
// 127.0.0.1: our HTTP client (ClsHttp::PostBinary, 1,000 calls in one
// process) against one curl process posting the same body to 1,000 URLs,
// which it sends over its one kept connection. Two servers: nginx answering
// each POST at once (return 200), and python3's http.server reading each
// body before it answers in one write (HTTP/1.1, keep-alive). Both sides are whole
// processes taking turns; the median of five. A request is small, so what
// it costs is its round trip: a last piece held back by a delayed
// acknowledgement shows at once. Prints our time / curl's time for each
// server (aim: at most 1.25).
// Usage: bench_keptposts [requests]   (default 1000)

#include "bench/HttpCalls.h"
#include "bench/Timing.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using namespace tessaro;

namespace {

constexpr uint32_t kBodySize = 4096;

// The same 4 KiB for both sides: printable, so either sends it unchanged.
std::string body() {
    std::string b;
    for (uint32_t i = 0; i < kBodySize; ++i)
        b += char('a' + i % 26);
    return b;
}

// Our side as a process of its own: "--posts url count"; each POST must be
// answered with 200.
int ourPosts(const char* url, int count) {
    ClsHttp http;
    XString u, type, answer;
    u.setFromUtf8(url);
    type.setFromUtf8("application/octet-stream");
    const std::string b = body();
    DataBuffer bytes;
    bytes.append(b.data(), static_cast<uint32_t>(b.size()));
    return bench::repeatHttpCalls(http, count, "POST", [&](ClsHttp& h) {
        return h.PostBinary(u, bytes, type, false, false, answer, nullptr) &&
               h.lastResult().header.statusCode() == 200;
    });
}

// python3's http.server answering each POST once its body is read, keeping
// the connection.
const char kPythonServer[] = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        # The answer in one write: the server's own small writes must not
        # wait for the client's delayed acknowledgement.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

bool compare(const char* server, const std::string& url, int count, const std::string& bodyFile) {
    const std::string curl = "curl -s -S --fail -H 'Content-Type: application/octet-stream' "
                             "--data-binary @" +
                             bodyFile + " '" + url + "?[1-" + std::to_string(count) +
                             "]' >/dev/null";
    const std::string ours = bench::selfCommand({"--posts", url, std::to_string(count)});
    const bench::Medians m = bench::alternate({.run = [&] { return bench::runCommand(ours); }},
                                              {.run = [&] { return bench::runCommand(curl); }},
                                              {.runs = 5, .sync = false});
    if (!m.ok) {
        std::printf("a run against %s failed\n", server);
        return false;
    }
    std::printf("%d POSTs of 4 KiB on one connection to %s: ours %.3f s (%.3f ms each), curl "
                "%.3f s (%.3f ms each)\n",
                count, server, m.ours, 1000 * m.ours / count, m.peer, 1000 * m.peer / count);
    const std::string what =
        std::to_string(count) + " POSTs of 4 KiB, one kept connection (" + server + ")";
    bench::printRatio(what.c_str(), "curl", m.ours, m.peer, 1.25);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--posts") == 0)
        return ourPosts(argv[2], std::atoi(argv[3]));
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;

    const int port = testpeer::freeLoopbackPort();
    testpeer::NginxServer nginx(" server {\n  listen 127.0.0.1:" + std::to_string(port) +
                                ";\n  keepalive_requests 100000;\n"
                                "  client_max_body_size 1m;\n"
                                "  location = /post { return 200 \"ok\\n\"; }\n }\n");
    if (!nginx.start() || !testpeer::waitForPort(port)) {
        std::puts("nginx did not start");
        return 1;
    }
    const std::string bodyFile = nginx.dir + "/body.bin";
    std::ofstream(bodyFile, std::ios::binary) << body();

    const int pyPort = testpeer::freeLoopbackPort();
    testpeer::ChildProcess python(
        std::vector<std::string>{"/usr/bin/python3", "-c", kPythonServer, std::to_string(pyPort)});
    if (!testpeer::waitForPort(pyPort)) {
        std::puts("python3's http.server did not start");
        return 1;
    }

    bool ok =
        compare("nginx", "http://127.0.0.1:" + std::to_string(port) + "/post", count, bodyFile);
    ok = compare("python3 http.server", "http://127.0.0.1:" + std::to_string(pyPort) + "/post",
                 count, bodyFile) &&
         ok;
    return ok ? 0 : 1;
}
