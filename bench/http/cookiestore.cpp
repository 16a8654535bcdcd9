// Storing the cookies of one site: an answer carrying 10,000 Set-Cookie
// lines taken into a cookie folder (one update of the jar file, the
// per-site bound keeping the newest), then the next request's Cookie
// field, against curl's cookie engine taking in the same 10,000 cookies
// from a jar file and writing its jar. Each run on both sides is a process
// of its own (this program runs itself again for ours). Prints our time /
// curl's (below 1 = we are faster).
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace tessaro;

namespace {

constexpr int kCookies = 10000;

std::string valueOf(int i) {
    std::string v = "v";
    v += std::to_string(i * 7919);
    v += "abcdefghij";
    return v;
}

// Our side: the answer's head from the file, stored into dir.
bool storeAnswer(const std::string& headFile, const std::string& dir) {
    std::ifstream in(headFile);
    const std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HttpControl c;
    c.CookieDir.setString(dir.c_str());
    HttpClient client;
    HttpResult r;
    LogNull log;
    r.header.parse(head.c_str(), log);
    if (!client.saveResponseCookies(c, "www.bench.example", "/", false, r, log, nullptr))
        return false;
    StringBuffer line;
    client.addCookieHeader(c, "www.bench.example", "/", false, line, log, nullptr);
    return line.getSize() > 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--store")
        return storeAnswer(argv[2], argv[3]) ? 0 : 1;
    if (!bench::runCommand("command -v curl >/dev/null")) {
        std::printf("cookiestore: curl is not installed; skipped\n");
        return 0;
    }
    char tmpl[] = "/tmp/ts-bench-cookies-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) return 1;
    const std::string dir = made;
    const std::string head = dir + "/answer.txt";
    const std::string netscape = dir + "/curl-in.txt";
    {
        std::ofstream h(head);
        std::ofstream n(netscape);
        h << "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < kCookies; ++i) {
            h << "Set-Cookie: c" << i << "=" << valueOf(i) << "; Domain=bench.example; Path=/\r\n";
            n << ".bench.example\tTRUE\t/\tFALSE\t0\tc" << i << "\t" << valueOf(i) << "\n";
        }
        h << "\r\n";
        std::ofstream(dir + "/empty.txt");
    }
    const std::string jars = dir + "/jar";
    const bench::Side ours{
        .run =
            [&] {
                return bench::runCommand(bench::selfCommand({"--store", head, jars}));
            },
        .prepare = [&] { bench::runCommand("rm -rf " + bench::shellQuoted(jars)); }};
    const bench::Side curl{.run = [&] {
        return bench::runCommand("curl -s -b " + bench::shellQuoted(netscape) + " -c " +
                                 bench::shellQuoted(dir + "/curl-out.txt") + " " +
                                 bench::shellQuoted("file://" + dir + "/empty.txt"));
    }};
    const bench::Medians m = bench::alternate(ours, curl, {.runs = 3});
    bench::runCommand("rm -rf " + bench::shellQuoted(dir));
    if (!m.ok) {
        std::printf("cookiestore: a run failed\n");
        return 1;
    }
    bench::printMedians("storing 10,000 cookies of one site", "curl", m, 1.0);
    return 0;
}
