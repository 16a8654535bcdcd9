// A request goes where its URL points: the host dialled and the request line
// are those curl uses for the same URL (and python3's urllib.parse finds),
// or the URL is refused and nothing is sent. Servers on 127.0.0.1 and
// 127.0.0.2 record which of them got which request line.

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/ClsHttp.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/TessaroUrl.h"
#include "tests/http/HttpTestFiles.h"
#include "tests/peers/HttpPeers.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::httptest::runCommand;

namespace {

class WhereServer : public RecordingPythonServer {
public:
    WhereServer() : RecordingPythonServer("httpwhere", "http_where_server.py") {}
    // The request lines recorded so far, without the readiness probe's
    // empty one (which may be recorded late).
    std::string takeLanded() {
        const std::string all = takeRequests();
        std::string out;
        size_t start = 0;
        for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string line = all.substr(start, nl + 1 - start);
            if (line.size() > 2 && line[line.size() - 2] != ' ') out += line;
        }
        return out;
    }
};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// python3's reading of the URL: "<host> <target>" or "refused".
std::string pythonReading(const std::string& url) {
    const std::string script = "import sys, urllib.parse\n"
                               "u = urllib.parse.urlsplit(sys.argv[1])\n"
                               "try:\n"
                               "    u.port\n"
                               "    t = (u.path or '/') + ('?' + u.query if u.query else '')\n"
                               "    print(u.hostname, t, end='')\n"
                               "except ValueError:\n"
                               "    print('refused', end='')\n";
    std::string quoted = "'" + replaceAll(url, "'", "'\\''") + "'";
    return runCommand("python3 -c '" + replaceAll(script, "'", "'\\''") + "' " + quoted);
}

} // namespace

TEST(HttpUrlTarget, TheHostAndRequestLineAreTheOraclesOrTheUrlIsRefused) {
    if (runCommand("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    WhereServer server;
    ASSERT_TRUE(server.ready);
    const std::string p = std::to_string(server.port);
    const std::string wrapped = std::to_string(server.port + 65536);
    const std::vector<std::string> urls = {
        "http://127.0.0.2:{P}?@127.0.0.1:{P}/landed",
        "http://127.0.0.2:{P}#@127.0.0.1:{P}/landed",
        "http://127.0.0.2:{P}/?@127.0.0.1:{P}/landed",
        "http://u:pw@127.0.0.1:{P}/a",
        "http://u@127.0.0.2:pw@127.0.0.1:{P}/a",
        "http://u:p:w@127.0.0.1:{P}/a",
        "http://u:p@w@127.0.0.2:{P}/a?x=1",
        "http://u:pw@127.0.0.2:{P}",
        "http://127.0.0.2:{P}@127.0.0.1:{P}",
        "http://127.0.0.2:{P}\\@127.0.0.1:{P}/x",
        "http://u\\:p@127.0.0.2:{P}/x",
        "http://user:pa/ss@127.0.0.1:{P}/",
        "http://user:pa?ss@127.0.0.1:{P}/",
        "http://user:pa#ss@127.0.0.1:{P}/",
        "http://127.0.0.1:{P}/a#frag",
        "http://127.0.0.1:{P}/a?q=1#frag?x=2",
        "http://127.0.0.1:{P}/a#f?q=1",
        "http://127.0.0.1:{P}#frag",
        "http://127.0.0.1:{P}?q=1",
        "http://127.0.0.1:{P}/p?a@127.0.0.2",
        "HTTP://127.0.0.2:{P}/Case",
        "http://127.0.0.1:0{P}/lead",
        "http://127.0.0.1:0/",
        "http://127.0.0.1:65535/",
        "http://127.0.0.1:{W}/wrapped",
        "http://127.0.0.1:99999/",
        "http://127.0.0.1:{P}:{P}/",
        "http://127.0.0.1:-1/",
        "http://127.0.0.1: {P}/",
        "http://[::1]:{P}/",
        "http://[127.0.0.1]:{P}/",
        // Characters no host holds: the whole name is the host, never a
        // prefix of it.
        "http://127.0.0.1&.a.test:{P}/amp",
        "http://127.0.0.1%26.a.test:{P}/pct",
        "http://127.0.0.1=.a.test:{P}/eq",
        "http://127.0.0.1 .a.test:{P}/blank",
        "http://u@127.0.0.1&.a.test:{P}/amp",
    };
    for (const std::string& pattern : urls) {
        const std::string url = replaceAll(replaceAll(pattern, "{W}", wrapped), "{P}", p);
        SCOPED_TRACE(url);
        // curl first: where its request landed, if anywhere.
        server.takeLanded();
        std::string quoted = "'" + replaceAll(url, "'", "'\\''") + "'";
        runCommand("curl -s --max-time 10 -o '" + server.dir + "/curl.out' " + quoted);
        const std::string theirs = server.takeLanded();
        // Then ours.
        ClsHttp http;
        http.options().ConnectTimeoutSec = 5;
        http.options().ReadTimeoutSec = 5;
        DataBuffer body;
        (void)http.QuickGet(url.c_str(), body, nullptr);
        const std::string ours = server.takeLanded();
        if (ours.empty()) continue; // refused (or not reachable): nothing went anywhere
        // curl refuses some URLs python3 reads (a second '@' in the user
        // information); where curl sends, it sends the same.
        if (!theirs.empty()) {
            EXPECT_EQ(ours, theirs);
        }
        // python3 agrees on host and target where it reads the URL.
        const std::string py = pythonReading(url);
        EXPECT_NE(py, "refused");
        if (py != "refused") {
            const size_t sp = py.find(' ');
            const std::string host = py.substr(0, sp);
            const std::string target = py.substr(sp + 1);
            EXPECT_EQ(ours, host + " GET " + target + " HTTP/1.1\n") << py;
        }
    }
}

// The parts of a URL as the parser gives them, where the old reading went
// elsewhere: the authority ends at '?' and '#', the user information at the
// last '@', the fragment stays out of path and query, and a port outside
// 1-65535 or not all digits refuses the URL.
TEST(HttpUrlTarget, ParserParts) {
    struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* login;
        const char* path;
        const char* query;
        const char* fragment;
    } cases[] = {
        {"http://a.test:81?@b.test:82/x", true, "a.test", 81, "", "/", "@b.test:82/x", ""},
        {"http://a.test#@b.test/x", true, "a.test", 80, "", "/", "", "@b.test/x"},
        {"http://u@v:pw@b.test/x", true, "b.test", 80, "u@v", "/x", "", ""},
        {"http://u:pw@b.test", true, "b.test", 80, "u", "/", "", ""},
        {"http://b.test/a#f?q", true, "b.test", 80, "", "/a", "", "f?q"},
        {"https://b.test:65535/", true, "b.test", 65535, "", "/", "", ""},
        {"http://b.test:65536/", false, "", 0, "", "", "", ""},
        {"http://b.test:99999/", false, "", 0, "", "", "", ""},
        {"http://b.test:0/", false, "", 0, "", "", "", ""},
        {"http://b.test:8x/", false, "", 0, "", "", "", ""},
        {"http://[::1]:80/", false, "", 0, "", "", "", ""},
        // Found by the URL fuzz target: a stray bracket in the host.
        {"\n\xd0O[", false, "", 0, "", "", "", ""},
        {"http://a.test\\@b.test/", false, "", 0, "", "", "", ""},
        {"http://b.test&.a.test/", false, "", 0, "", "", "", ""},
        {"http://b.test%2e/", false, "", 0, "", "", "", ""},
        {"http://ho st/", false, "", 0, "", "", "", ""},
        {"http://a&b=c/", false, "", 0, "", "", "", ""},
        {"http://b_c.test/", true, "b_c.test", 80, "", "/", "", ""},
        {"http:\\\\b.test\\a\\c.html", true, "b.test", 80, "", "/a/c.html", "", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.url);
        StringBuffer host, login, password, path, query, fragment;
        int32_t port = 0;
        const bool ok =
            TessaroUrl::parseUrl(k.url, host, port, login, password, path, query, fragment);
        EXPECT_EQ(ok && host.getSize() > 0, k.ok);
        if (!k.ok) continue;
        EXPECT_STREQ(host.getString(), k.host);
        EXPECT_EQ(port, k.port);
        EXPECT_STREQ(login.getString(), k.login);
        EXPECT_STREQ(path.getString(), k.path);
        EXPECT_STREQ(query.getString(), k.query);
        EXPECT_STREQ(fragment.getString(), k.fragment);
    }
}

// The caller's own Cookie and Authorization fields go to the host the call
// names; a redirect to another host (or port) leaves them out there and
// keeps them for the next call.
TEST(HttpUrlTarget, OwnCookieAndAuthorizationStayWithTheirHost) {
    WhereServer server;
    ASSERT_TRUE(server.ready);
    const std::string p = std::to_string(server.port);
    std::remove((server.dir + "/requests.bin.fields").c_str());
    ClsHttp http;
    http.options().ConnectTimeoutSec = 5;
    http.options().ReadTimeoutSec = 5;
    http.options().extraHeader.replaceField("Cookie", "manual=M");
    http.options().extraHeader.replaceField("Authorization", "Bearer T0K");
    DataBuffer body;
    EXPECT_TRUE(
        http.QuickGet(("http://127.0.0.1:" + p + "/to/http://127.0.0.2:" + p + "/landed").c_str(),
                      body, nullptr));
    EXPECT_EQ(server.takeLanded(), "127.0.0.1 GET /to/http://127.0.0.2:" + p +
                                       "/landed HTTP/1.1\n127.0.0.2 GET /landed HTTP/1.1\n");
    std::ifstream f(server.dir + "/requests.bin.fields");
    const std::string fields((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(fields.find("127.0.0.1 Cookie: manual=M\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("127.0.0.1 Authorization: Bearer T0K\n"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("127.0.0.2"), std::string::npos) << fields;
    StringBuffer kept;
    EXPECT_TRUE(http.options().extraHeader.getFieldValue("Cookie", kept));
    EXPECT_STREQ(kept.getString(), "manual=M");
}

// Where a redirect's Location leads from the URL that answered it: the same
// URL python3's urllib.parse.urljoin makes. A '/' in the query or fragment
// of the base is not where its path starts.
TEST(HttpUrlTarget, RedirectTargetsAreUrljoins) {
    const char* cases[][2] = {
        {"http://h:81?go=/a/b", "/landed"},
        {"http://h:81#f/a/b", "/landed"},
        {"http://h?x=//evil.test/p", "/b?c"},
        {"https://h:8443/a/x?q=/y/z", "/b"},
        {"http://u:p@h/a/x#/frag", "/b"},
        {"http://h:81?go=/a/b", "//o.test/p"},
        {"http://h/a/x", "/b"},
        {"http://h", "/b"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k[0]) + " + " + k[1]);
        const std::string expected =
            runCommand(std::string("python3 -c 'import sys, urllib.parse; "
                                   "print(urllib.parse.urljoin(sys.argv[1], sys.argv[2]), "
                                   "end=\"\")' '") +
                       k[0] + "' '" + k[1] + "'");
        ASSERT_FALSE(expected.empty());
        StringBuffer out;
        HttpClient::resolveLocation(k[0], k[1], out);
        EXPECT_EQ(std::string(out.getString()), expected);
    }
}

// Through an HTTP proxy the request line names the URL without its user
// information and fragment, as curl sends it; the proxy (the recording
// server on 127.0.0.1) sees that line and nothing more of the URL.
TEST(HttpUrlTarget, ProxyRequestLinesAreCurls) {
    if (runCommand("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    WhereServer server;
    ASSERT_TRUE(server.ready);
    const std::string p = std::to_string(server.port);
    const std::vector<std::string> urls = {
        "http://127.0.0.2:{P}/p#frag",    "http://u@127.0.0.2:{P}/p",
        "http://u:@127.0.0.2:{P}/p?q=1",  "http://u:pw@127.0.0.2:{P}/p#f",
        "http://127.0.0.2:{P}/a?q=1#f?x", "http://127.0.0.2:{P}?q=1",
        "http://127.0.0.2:{P}/plain",
    };
    for (const std::string& pattern : urls) {
        const std::string url = replaceAll(pattern, "{P}", p);
        SCOPED_TRACE(url);
        server.takeLanded();
        runCommand("curl -s --max-time 10 -o '" + server.dir +
                   "/curl.out' -x http://127.0.0.1:" + p + " '" + url + "'");
        const std::string theirs = server.takeLanded();
        ASSERT_FALSE(theirs.empty());
        ClsHttp http;
        http.options().ConnectTimeoutSec = 5;
        http.options().ReadTimeoutSec = 5;
        http.options().setProxyDomain("127.0.0.1");
        http.options().setProxyPort(server.port);
        DataBuffer body;
        EXPECT_TRUE(http.QuickGet(url.c_str(), body, nullptr));
        EXPECT_EQ(server.takeLanded(), theirs);
    }
}
