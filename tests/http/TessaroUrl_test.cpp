// URLs: splitting (against python3's urllib.parse for ordinary URLs, and a
// table for the lenient cases), absolute URLs and path normalisation.
#include "core/text/StringBuffer.h"
#include "http/TessaroUrl.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaro;

namespace {

struct Parts {
    std::string host, login, password, path, query, fragment;
    int32_t port = 0;
};

Parts split(const std::string& url) {
    StringBuffer host, login, password, path, query, fragment;
    Parts p;
    EXPECT_TRUE(
        TessaroUrl::parseUrl(url.c_str(), host, p.port, login, password, path, query, fragment));
    p.host = host.getString();
    p.login = login.getString();
    p.password = password.getString();
    p.path = path.getString();
    p.query = query.getString();
    p.fragment = fragment.getString();
    return p;
}

std::string show(const Parts& p) {
    return p.host + "|" + std::to_string(p.port) + "|" + p.login + "|" + p.password + "|" + p.path +
           "|" + p.query + "|" + p.fragment;
}

} // namespace

TEST(TessaroUrl, OrdinaryUrlsSplitAsPythonDoes) {
    const std::vector<std::string> urls = {
        "http://example.com/",
        "http://Example.COM:8080/a/b.html?x=1&y=2#top",
        "https://www.example.org/index.html",
        "https://HOST.example:8443/p/q?z",
        "http://user:pw@host.example/path/x",
        "http://h/p#frag",
        "http://127.0.0.1:9/a%20b/c?q=%41",
        "https://h.example/a/b/c/d/e.txt?a=b#c",
    };
    std::string program = "import urllib.parse\n";
    for (const std::string& u : urls)
        program += "u=urllib.parse.urlsplit('" + u +
                   "')\nprint('|'.join([u.hostname or '', str(u.port or (443 if u.scheme=='https' "
                   "else 80)), u.username or '', u.password or '', u.path or '/', u.query, "
                   "u.fragment]))\n";
    // A file of this process's own: two test programs may run this at once.
    std::string path = "/tmp/ts-url-oracle-" + std::to_string(::getpid()) + ".py";
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(program.c_str(), f);
    std::fclose(f);
    std::istringstream expected(testhelp::runCommand("/usr/bin/python3 " + path));
    std::remove(path.c_str());
    for (const std::string& u : urls) {
        std::string line;
        ASSERT_TRUE(std::getline(expected, line)) << u;
        EXPECT_EQ(show(split(u)), line) << u;
    }
}

TEST(TessaroUrl, LenientCases) {
    struct {
        const char* url;
        const char* parts;
    } rows[] = {
        // Back-slashes work like slashes.
        {"http:\\\\host\\a\\b?q", "host|80|||/a/b|q|"},
        {"HTTPS://MiXeD.Example", "mixed.example|443|||/||"},
        {"host:8080", "host|8080|||/||"},
        {"host?x=1", "host|80|||/|x=1|"},
        {"host:81?x=1#f", "host|81|||/|x=1|f"},
        {"www.example.com/a", "www.example.com|80|||/a||"},
        // Credentials end at the authority's last '@', with or without a
        // path after them.
        {"http://u:p@host/", "host|80|u|p|/||"},
        {"http://usr:p@host", "host|80|usr|p|/||"},
        {"http://u:p@host", "host|80|u|p|/||"},
        {"http://host/a@b/c", "host|80|||/a@b/c||"},
        {"http://user@host/", "host|80|||/||"},
        // A drive letter is no host.
        {"file:///c:/dir/file.txt", "|80|||/dir/file.txt||"},
        {"file:///C:\\dir\\x.htm", "|80|||/dir/x.htm||"},
        // A host with a character no host holds ("ho st", "host%41",
        // "a&b=c") is refused, never cut: see HttpUrlTarget.ParserParts.
        {"http://h:8080/x", "h|8080|||/x||"},
        {"ftp://files.example/pub", "files.example|80|||/pub||"},
        // The fragment starts at the first '#'.
        {"http://h/p?a#b#c", "h|80|||/p|a|b#c"},
        {"", "|80|||/||"},
    };
    for (auto& r : rows)
        EXPECT_EQ(show(split(r.url)), r.parts) << r.url;
    StringBuffer host("x"), a, b, c, d, e;
    int32_t port = 0;
    EXPECT_FALSE(TessaroUrl::parseUrl(nullptr, host, port, a, b, c, d, e));
    EXPECT_STREQ(host.getString(), "");
    EXPECT_EQ(port, 80);
    EXPECT_TRUE(TessaroUrl::getUrlHost("https://U:P@Where.Example:9/x", host));
    EXPECT_STREQ(host.getString(), "where.example");
}

TEST(TessaroUrl, AbsoluteUrls) {
    struct {
        const char* base;
        const char* target;
        const char* result;
    } rows[] = {
        {"http://hh:8080/a/b.html", "c/d.html", "http://hh:8080/a/c/d.html"},
        {"http://hh:8080/a/b.html", "../x", "http://hh:8080/x"},
        {"http://hh:8080/a/b.html", "https://other/z", "https://other/z"},
        {"http://h/a/b.html", "  /root?q=1  ", "http://h/root?q=1"},
        {"https://hh:443/a/", "b", "https://hh/a/b"},
        {"https://hh:80/a/", "b", "https://hh:80/a/b"},
        {"http://h/a/b?old=1#f", "c", "http://h/a/c"},
        {"http://h/a/b", "./c/./d", "http://h/a/c/d"},
        {"http://h/a/b", "../../../x", "http://h/x"},
        {"", "rel/x", "rel/x"},
        {"http://h/a", "", "http://h/a"},
        {"http://h/a", "HTTP://UP/x", "HTTP://UP/x"},
    };
    for (auto& r : rows) {
        StringBuffer out("junk");
        EXPECT_TRUE(TessaroUrl::makeAbsoluteUrl(r.base, r.target, out));
        EXPECT_STREQ(out.getString(), r.result) << r.base << " + " << r.target;
    }
}

TEST(TessaroUrl, NormalisationRounds) {
    struct {
        std::string in;
        const char* out;
    } rows[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/./b/./c", "/a/b/c"},
        {"/../a", "/../a"},
        {"a/../b", "b"},
        {"http://h/../x", "http://h/x"},
        // Once the scheme's "//" is reached every "/../" left becomes "/".
        {"http://h/a/../../x/../y", "http://h/x/y"},
    };
    for (auto& r : rows) {
        StringBuffer sb(r.in.c_str());
        TessaroUrl::normalizeUrlPath(sb);
        EXPECT_STREQ(sb.getString(), r.out) << r.in;
    }
    // More than 100 "/../" segments: none is left at the end.
    std::string deep = "/s";
    for (int i = 0; i < 150; ++i)
        deep += "/d" + std::to_string(i);
    for (int i = 0; i < 150; ++i)
        deep += "/..";
    deep += "/end";
    StringBuffer sb(deep.c_str());
    TessaroUrl::normalizeUrlPath(sb);
    EXPECT_EQ(std::string(sb.getString()).find("/../"), std::string::npos) << sb.getString();
    EXPECT_TRUE(sb.endsWith("/end"));

    StringBuffer joined;
    TessaroUrl::joinUrlPath("/a/b.html", "//c", joined);
    EXPECT_STREQ(joined.getString(), "/a/c");
    TessaroUrl::joinUrlPath("nofolder", "c", joined);
    EXPECT_STREQ(joined.getString(), "/c");
}
