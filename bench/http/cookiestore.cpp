// Storing the cookies of one site: an answer carrying 10,000 Set-Cookie
// lines taken into a cookie folder (one update of the jar file, the
// per-site bound keeping the newest), then the next request's Cookie
// field, against curl's cookie engine taking in the same 10,000 cookies
// from a jar file and writing its jar. Then one answer's cookie stored
// into a folder already holding the cookies of 1,000 sites (just under the
// whole store's bound), against curl reading and writing a jar of as many
// cookies: an answer's cost must not grow with the sites stored. Each run
// on both sides is a process of its own (this program runs itself again
// for ours). Prints our time / curl's (below 1 = we are faster).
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

constexpr int kSites = 1000;
constexpr int kPerSite = 3;

// One answer of site number `site` setting its cookies, as the engine
// stores it into dir.
void storeSite(HttpControl& c, int site, const char* name) {
    HttpClient client;
    HttpResult r;
    LogNull log;
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < kPerSite; ++i)
        head += "Set-Cookie: " + std::string(name) + std::to_string(i) + "=" + valueOf(i) +
                "; Path=/\r\n";
    r.header.parse((head + "\r\n").c_str(), log);
    const std::string host = "www.site" + std::to_string(site) + ".example";
    (void)client.saveResponseCookies(c, host.c_str(), "/", false, r, log, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--store")
        return storeAnswer(argv[2], argv[3]) ? 0 : 1;
    if (argc == 4 && std::string(argv[1]) == "--fill") {
        HttpControl c;
        c.CookieDir.setString(argv[2]);
        for (int s = 0; s < kSites; ++s)
            storeSite(c, s, "c");
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--one") {
        HttpControl c;
        c.CookieDir.setString(argv[2]);
        storeSite(c, std::atoi(argv[3]), "n");
        return 0;
    }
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

    // The folder of 1,000 sites, filled once; each run of ours stores one
    // more answer of a site of its own (the store stays within its bound
    // for every run). curl's jar holds as many cookies.
    const std::string store = dir + "/store";
    const std::string many = dir + "/curl-many.txt";
    bool filled = bench::runCommand(bench::selfCommand({"--fill", store, "0"}));
    {
        std::ofstream n(many);
        for (int s = 0; s < kSites; ++s)
            for (int i = 0; i < kPerSite; ++i)
                n << ".site" << s << ".example\tTRUE\t/\tFALSE\t0\tc" << i << "\t" << valueOf(i)
                  << "\n";
    }
    int run = 0;
    const bench::Side oursOne{.run = [&] {
        return bench::runCommand(
            bench::selfCommand({"--one", store, std::to_string(kSites + run++)}));
    }};
    const bench::Side curlOne{.run = [&] {
        return bench::runCommand("curl -s -b " + bench::shellQuoted(many) + " -c " +
                                 bench::shellQuoted(dir + "/curl-many-out.txt") + " " +
                                 bench::shellQuoted("file://" + dir + "/empty.txt"));
    }};
    const bench::Medians one =
        filled ? bench::alternate(oursOne, curlOne, {.runs = 5}) : bench::Medians{};
    bench::runCommand("rm -rf " + bench::shellQuoted(dir));
    if (!m.ok || !one.ok) {
        std::printf("cookiestore: a run failed\n");
        return 1;
    }
    bench::printMedians("storing 10,000 cookies of one site", "curl", m, 1.0);
    bench::printMedians("one answer into a store of 1,000 sites", "curl", one, 1.0);
    return 0;
}
