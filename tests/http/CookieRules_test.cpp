// Where a received cookie goes next, against curl's cookie engine (with the
// public suffix list) as the oracle: cookies set by host names, subdomains
// and IPv4 addresses, with and without Domain (itself, parent, sibling,
// child, public suffix, part of an address), Path and Secure over plain
// HTTP, set from the top or from a page below it (the default path), each
// asked for by every host and path of the table. curl talks to
// the python3 cookie server on 127.0.0.1 whatever the URL's host says
// (--connect-to), so its cookie rules see the names of the table.

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "tests/http/CookieTestServer.h"
#include "tests/http/HttpTestFiles.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::httptest::CookieServer;
using tessaro::httptest::readWholeFile;
using tessaro::httptest::runCommand;
using tessaro::httptest::urlEscape;

namespace {

struct Setter {
    const char* host;
    std::vector<std::string> domains; // Domain attribute values tried
};

// The Set-Cookie lines of one answer: a row's text holds them one a line.
std::vector<std::string> setLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    out.push_back(text.substr(start));
    return out;
}

// A Cookie field value with its pairs in byte order: the table asks which
// cookies go where and with which values, not in what order.
std::string sortedPairs(const std::string& value) {
    std::vector<std::string> pairs;
    size_t start = 0;
    for (size_t at; (at = value.find("; ", start)) != std::string::npos; start = at + 2)
        pairs.push_back(value.substr(start, at - start));
    pairs.push_back(value.substr(start));
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const std::string& p : pairs)
        out += (out.empty() ? "" : "; ") + p;
    return out;
}

// What our store sends to each asker after one answer from host with the
// Set-Cookie lines of setCookie.
std::vector<std::string> ourAnswers(const std::string& dir, const std::string& host,
                                    const std::string& from, const std::string& setCookie,
                                    const std::vector<std::string>& askers) {
    HttpControl c;
    c.CookieDir.setString(dir.c_str());
    HttpClient client;
    HttpResult r;
    LogNull log;
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const std::string& line : setLines(setCookie))
        head += "Set-Cookie: " + line + "\r\n";
    r.header.parse((head + "\r\n").c_str(), log);
    (void)client.saveResponseCookies(c, host.c_str(), from.c_str(), false, r, log, nullptr);
    std::vector<std::string> out;
    for (const std::string& a : askers) {
        const size_t slash = a.find('/');
        StringBuffer line;
        client.addCookieHeader(c, a.substr(0, slash).c_str(), a.substr(slash).c_str(), false, line,
                               log, nullptr);
        std::string v = line.getString();
        if (v.rfind("Cookie: ", 0) == 0) v = v.substr(8);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        out.push_back(v.empty() ? "(none)" : v);
    }
    return out;
}

// The shell commands that leave in caseDir/curl.out what curl sends to each
// asker (one line each) after the same Set-Cookie.
std::string curlCommands(const std::string& caseDir, int port, const std::string& host,
                         const std::string& from, const std::string& setCookie,
                         const std::vector<std::string>& askers) {
    const std::string p = std::to_string(port);
    const std::string jar = caseDir + "/curl.jar";
    const std::string common = "curl -s --max-time 60 --connect-to ::127.0.0.1:" + p + " ";
    std::string query;
    for (const std::string& line : setLines(setCookie))
        query += (query.empty() ? "?h=" : "&h=") + urlEscape(line);
    std::string cmd = common + "-c '" + jar + "' -o '" + caseDir + "/set.out' 'http://" + host +
                      ":" + p + from + query + "' && " + common + "-b '" + jar + "' -w '\\n'";
    for (const std::string& a : askers) {
        const size_t slash = a.find('/');
        cmd += " 'http://" + a.substr(0, slash) + ":" + p + a.substr(slash) + "'";
    }
    return cmd + " > '" + caseDir + "/curl.out'";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

struct Row {
    std::string host;
    std::string from; // the path of the request the cookie answers
    std::string set;  // its Set-Cookie lines, one a line
    std::string dir;
};

std::vector<std::string> askersOf(const std::vector<const char*>& hosts,
                                  const std::vector<const char*>& paths) {
    std::vector<std::string> askers;
    for (const char* h : hosts)
        for (const char* path : paths)
            askers.push_back(std::string(h) + path);
    return askers;
}

// curl's rows side by side (each with its own jar), a few at a time so the
// server's short listen queue is never overrun on a busy machine.
void runSideBySide(const std::vector<std::string>& commands, const std::string& dir) {
    std::string script;
    for (size_t i = 0; i < commands.size(); ++i) {
        script += "(" + commands[i] + ") &\n";
        if (i % 16 == 15) script += "wait\n";
    }
    std::ofstream(dir + "/oracle.sh") << script << "wait\n";
    runCommand("sh '" + dir + "/oracle.sh'");
}

// Runs every row through curl and through our store and compares what each
// asker gets. A host in suffixHosts is a public suffix itself: a cookie it
// sets with its own name as Domain stays with it, as browsers keep it,
// where curl 7.88 sends it to every site under that suffix.
void expectCurlsCookies(const CookieServer& server, const std::vector<Row>& rows,
                        const std::vector<std::string>& askers, const std::string& dir,
                        const std::vector<std::string>& suffixHosts = {}) {
    std::vector<std::string> commands;
    for (const Row& r : rows) {
        ASSERT_EQ(::mkdir(r.dir.c_str(), 0700), 0);
        commands.push_back(curlCommands(r.dir, server.port, r.host, r.from, r.set, askers));
    }
    runSideBySide(commands, dir);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.host + r.from + " sets [" + r.set + "]");
        const std::vector<std::string> expected = linesOf(readWholeFile(r.dir + "/curl.out"));
        ASSERT_EQ(expected.size(), askers.size());
        const std::vector<std::string> ours = ourAnswers(r.dir, r.host, r.from, r.set, askers);
        for (size_t i = 0; i < askers.size(); ++i) {
            // curl counts a loopback address as a secure origin even
            // over plain HTTP; a Secure cookie goes over TLS only.
            const bool secureOverHttp = r.set.find("; Secure") != std::string::npos;
            const bool suffixElsewhere =
                std::find(suffixHosts.begin(), suffixHosts.end(), r.host) != suffixHosts.end() &&
                askers[i].compare(0, r.host.size() + 1, r.host + "/") != 0;
            EXPECT_EQ(sortedPairs(ours[i]), secureOverHttp || suffixElsewhere
                                                ? std::string("(none)")
                                                : sortedPairs(expected[i]))
                << "asked by " << askers[i] << ", curl sends " << expected[i];
        }
    }
}

} // namespace

TEST(HttpCookieRules, EachCookieGoesWhereCurlSendsIt) {
    if (runCommand("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    CookieServer server;
    ASSERT_TRUE(server.ready);
    const std::string dir = makePeerDir("cookierules");
    const std::vector<Setter> setters = {
        {"a.x.test", {"a.x.test", "x.test", ".x.test", "b.x.test", "c.a.x.test", "test", ".test"}},
        {"x.test", {"x.test", ".x.test", "a.x.test", "test"}},
        {"b.a.x.test", {"a.x.test", ".a.x.test", "x.test", "c.a.x.test"}},
        {"a.b.co.uk", {"b.co.uk", ".b.co.uk", "co.uk", ".co.uk", "uk", "c.b.co.uk"}},
        {"127.0.0.1", {"127.0.0.1", ".127.0.0.1", "0.0.1", ".0.0.1", "0.1", "1", "127.0.0.2"}},
        {"127.1.0.1", {"0.1", "1.0.1", "127.1.0.1"}},
    };
    // 10.0.0.1 is only ever a name in the table: curl never dials it.
    const std::vector<std::string> askers =
        askersOf({"a.x.test", "b.x.test", "x.test", "c.a.x.test", "b.a.x.test", "a.b.co.uk",
                  "c.b.co.uk", "127.0.0.1", "127.0.0.2", "127.1.0.1", "10.0.0.1"},
                 {"/", "/p/x", "/px", "/p", "/p/x/y"});
    std::vector<Row> rows;
    for (const Setter& s : setters) {
        std::vector<std::string> sets = {"n=v", "n=v; Path=/p", "n=v; Secure", "n=v; Domain=",
                                         "n=v; Path=/p; Domain=" + std::string(s.domains[0])};
        for (const std::string& d : s.domains)
            sets.push_back("n=v; Domain=" + d);
        for (const std::string& set : sets)
            rows.push_back({s.host, "/raw", set, dir + "/" + std::to_string(rows.size())});
        // Set by a page below the top: without a (usable) Path the cookie
        // is kept for that page's folder.
        for (const std::string& set :
             {std::string("n=v"), std::string("n=v; Path=p"), std::string("n=v; Path=/"),
              "n=v; Domain=" + std::string(s.domains[0])})
            for (const char* from : {"/p/raw", "/p/x/raw", "/p/"})
                rows.push_back({s.host, from, set, dir + "/" + std::to_string(rows.size())});
    }
    expectCurlsCookies(server, rows, askers, dir);
    removePeerDir(dir);
}

// The same against the Public Suffix List (curl reads it through libpsl):
// hosts under ICANN suffixes (co.uk, ac.uk, ne.jp, com.au, k12.ma.us, the
// wildcard *.kawasaki.jp and its exception city.kawasaki.jp) and private
// ones (github.io, blogspot.com, s3.amazonaws.com, herokuapp.com), a host
// that is a suffix itself, cookies for a parent host, and on one host the
// attribute words, names that differ in case and values with "," '"' "="
// and blanks.
TEST(HttpCookieRules, PublicSuffixesNamesAndValuesAsCurl) {
    if (runCommand("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    CookieServer server;
    ASSERT_TRUE(server.ready);
    const std::string dir = makePeerDir("cookiepsl");
    const std::vector<Setter> setters = {
        {"a.foo.blogspot.com",
         {"foo.blogspot.com", "blogspot.com", ".blogspot.com", "com", "a.foo.blogspot.com"}},
        {"foo.github.io", {"github.io", ".github.io", "foo.github.io", "io"}},
        {"github.io", {"github.io"}},
        {"www.ox.ac.uk", {"ox.ac.uk", "ac.uk", "uk"}},
        {"x.ne.jp", {"ne.jp", "x.ne.jp", "jp"}},
        {"www.shop.example.co.uk", {"example.co.uk", "shop.example.co.uk", "co.uk"}},
        {"www.example.com.au", {"example.com.au", "com.au"}},
        {"b.s3.amazonaws.com", {"s3.amazonaws.com", "amazonaws.com"}},
        {"app.herokuapp.com", {"herokuapp.com", "app.herokuapp.com"}},
        {"www.city.kawasaki.jp", {"city.kawasaki.jp", "kawasaki.jp"}},
        {"a.foo.kawasaki.jp", {"foo.kawasaki.jp", "a.foo.kawasaki.jp", "kawasaki.jp"}},
        {"x.k12.ma.us", {"k12.ma.us", "ma.us", "x.k12.ma.us"}},
    };
    const std::vector<std::string> askers = askersOf({"a.foo.blogspot.com",
                                                      "b.foo.blogspot.com",
                                                      "foo.blogspot.com",
                                                      "bar.blogspot.com",
                                                      "blogspot.com",
                                                      "foo.github.io",
                                                      "bar.github.io",
                                                      "github.io",
                                                      "www.ox.ac.uk",
                                                      "ox.ac.uk",
                                                      "www.cam.ac.uk",
                                                      "x.ne.jp",
                                                      "y.ne.jp",
                                                      "www.shop.example.co.uk",
                                                      "shop.example.co.uk",
                                                      "example.co.uk",
                                                      "other.co.uk",
                                                      "www.example.com.au",
                                                      "other.com.au",
                                                      "b.s3.amazonaws.com",
                                                      "c.s3.amazonaws.com",
                                                      "app.herokuapp.com",
                                                      "other.herokuapp.com",
                                                      "www.city.kawasaki.jp",
                                                      "city.kawasaki.jp",
                                                      "a.foo.kawasaki.jp",
                                                      "b.foo.kawasaki.jp",
                                                      "foo.kawasaki.jp",
                                                      "x.k12.ma.us",
                                                      "y.k12.ma.us"},
                                                     {"/"});
    std::vector<Row> rows;
    std::vector<Row> shapeRows;
    auto add = [&](const std::string& host, const std::string& set) {
        const size_t n = rows.size() + shapeRows.size();
        rows.push_back({host, "/raw", set, dir + "/" + std::to_string(n)});
    };
    for (const Setter& s : setters) {
        add(s.host, "n=v");
        for (const std::string& d : s.domains)
            add(s.host, "n=v; Domain=" + d);
        // A cookie of the host's own beside one for its parent.
        add(s.host, "h=1\np=2; Domain=" + s.domains[0]);
    }
    const char* shapes[] = {
        // Attribute words, with and without values, known and unknown:
        // none of them is a cookie.
        "d=1; HttpOnly; SameSite=Lax",
        "d=1; SameSite=None; Priority=High; Partitioned",
        "d=1; Path=/; e=2; f",
        "d=1; httponly; Comment=x; CommentURL=y; Port=\"80\"; Version=1",
        "d=1; Max-Age=abc; Expires=Sat, 01 Jan 2099 00:00:00 GMT; HTTPONLY",
        "d=1; Path=/; Max-Age=3600; samesite=strict",
        "d=1; Max-Age=0",
        "d=1\nd=2; Max-Age=-1",
        "d=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
        // A name set again: the later value holds.
        "k=1\nk=2",
        // Values as given, cut where the first ";" ends them.
        "k=a,b",
        "k=\"a,b\"",
        "a=x\"; sid=EVIL; Path=/",
        "k=\"a;b\"; Path=/",
        "k=a=b=c",
        "k= v w ",
        "k=\"b c\"",
        "k=",
        "k=\"\"",
        "k=a\"b\"c",
        "na me=1",
        " k = v ; Path = /p ",
        // The first pair is the cookie, whatever its name.
        "path=/x",
        "Secure=1",
        "domain=foo; Path=/",
        "expires=1",
        "HttpOnly=1; HttpOnly",
        "n=v; Domain=FOO.Blogspot.COM",
        // Cookies of one name at other paths or domains: every one goes.
        "sid=1; Path=/\nsid=2; Path=/p",
        "s=1; Path=/p/x\ns=2; Path=/p\ns=3; Path=/",
        "sid=h\nsid=d; Domain=foo.blogspot.com",
        "sid=d; Domain=foo.blogspot.com\nsid=h",
        // A Domain naming a port covers no host.
        "n=v; Domain=foo.blogspot.com:80",
        // No cookie at all.
        "foo",
        "=foo",
        "n=v\tw",
    };
    for (const char* shape : shapes) {
        const size_t n = rows.size() + shapeRows.size();
        shapeRows.push_back({"a.foo.blogspot.com", "/raw", shape, dir + "/" + std::to_string(n)});
    }
    expectCurlsCookies(server, rows, askers, dir, {"github.io"});
    // The shapes asked for by the hosts around their setter, above and
    // below the path they may name.
    expectCurlsCookies(server, shapeRows,
                       askersOf({"a.foo.blogspot.com", "b.foo.blogspot.com", "foo.blogspot.com",
                                 "bar.blogspot.com"},
                                {"/", "/p/x"}),
                       dir);
    removePeerDir(dir);
}

namespace {

// What python3's http.cookiejar sends to each asker (one line each, row
// after row) after the Set-Cookie lines of each row from a.x.test/raw.
std::vector<std::string> cookiejarAnswers(const std::string& dir,
                                          const std::vector<std::string>& sets,
                                          const std::vector<std::string>& askers) {
    std::string script = "import email.message, http.cookiejar, urllib.request\n"
                         "class Answer:\n"
                         "    def __init__(self, lines):\n"
                         "        self.m = email.message.Message()\n"
                         "        for line in lines: self.m['Set-Cookie'] = line\n"
                         "    def info(self): return self.m\n"
                         "for lines in [";
    for (const std::string& set : sets) {
        script += "[";
        for (const std::string& line : setLines(set))
            script += "'" + line + "',";
        script += "],";
    }
    script +=
        "]:\n"
        "    jar = http.cookiejar.CookieJar()\n"
        "    jar.extract_cookies(Answer(lines), urllib.request.Request('http://a.x.test/raw'))\n"
        "    for asker in [";
    for (const std::string& a : askers)
        script += "'" + a + "',";
    script += "]:\n"
              "        r = urllib.request.Request('http://' + asker)\n"
              "        jar.add_cookie_header(r)\n"
              "        print(r.get_header('Cookie') or '(none)')\n";
    std::ofstream(dir + "/oracle.py") << script;
    return linesOf(runCommand("python3 '" + dir + "/oracle.py'"));
}

} // namespace

// Names that differ in case are different cookies (curl 7.88 takes them
// for one, browsers and python3's http.cookiejar do not): the cookiejar is
// the oracle, fed the same Set-Cookie lines as our store.
TEST(HttpCookieRules, NamesDifferingInCaseAsPythonsCookiejar) {
    const std::string dir = makePeerDir("cookiecase");
    const std::vector<std::string> askers = askersOf({"a.x.test", "b.x.test"}, {"/", "/p/x"});
    const char* sets[] = {
        "k=1\nK=2",
        "Sid=1\nsid=2\nSID=3; Path=/p",
        "k=1\nK=2\nk=3",
        "ID=a; Path=/\nid=b; Path=/p\nId=c; Max-Age=0",
    };
    const std::vector<std::string> expected =
        cookiejarAnswers(dir, std::vector<std::string>(std::begin(sets), std::end(sets)), askers);
    ASSERT_EQ(expected.size(), std::size(sets) * askers.size());
    for (size_t row = 0; row < std::size(sets); ++row) {
        SCOPED_TRACE(sets[row]);
        const std::string caseDir = dir + "/" + std::to_string(row);
        ASSERT_EQ(::mkdir(caseDir.c_str(), 0700), 0);
        const std::vector<std::string> ours =
            ourAnswers(caseDir, "a.x.test", "/raw", sets[row], askers);
        for (size_t i = 0; i < askers.size(); ++i)
            EXPECT_EQ(sortedPairs(ours[i]), sortedPairs(expected[row * askers.size() + i]))
                << "asked by " << askers[i];
    }
    removePeerDir(dir);
}

// The whole road over loopback addresses: a cookie 127.0.0.1 set without
// Domain goes back to 127.0.0.1 only, never to 127.1.0.1 or 127.0.0.2,
// and a Domain that names part of the address is not taken.
TEST(HttpCookieRules, AnAddressKeepsItsCookiesToItself) {
    CookieServer server;
    ASSERT_TRUE(server.ready);
    const std::string dir = makePeerDir("cookieaddr");
    ClsHttp http;
    http.options().CookieDir.setString(dir.c_str());
    http.options().ConnectTimeoutSec = 5;
    http.options().ReadTimeoutSec = 5;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    auto get = [&](const std::string& url) {
        XString u;
        u.setFromUtf8(url.c_str());
        StringBuffer out;
        EXPECT_TRUE(http.QuickGetStr(u, out, nullptr)) << url;
        return std::string(out.getString());
    };
    get(base + "/raw?h=" + urlEscape("sid=SECRET1; Path=/"));
    get(base + "/raw?h=" + urlEscape("part=P; Domain=.1"));
    get(base + "/raw?h=" + urlEscape("semi=\"a;b\""));
    const std::string back = get(base + "/echo");
    EXPECT_NE(back.find("sid=SECRET1"), std::string::npos) << back;
    EXPECT_EQ(back.find("part="), std::string::npos) << back;
    // The first ";" ends the value, quotes or not: what follows it is an
    // attribute, never part of the value nor a cookie of its own.
    EXPECT_NE(back.find("semi=\"a"), std::string::npos) << back;
    EXPECT_EQ(back.find("b\""), std::string::npos) << back;
    // What the store would send to the other addresses.
    HttpClient client;
    LogNull log;
    for (const char* other : {"127.1.0.1", "127.0.0.2", "10.0.0.1"}) {
        StringBuffer line;
        client.addCookieHeader(http.options(), other, "/", false, line, log, nullptr);
        EXPECT_EQ(line.getSize(), 0) << other << ": " << line.getString();
    }
    removePeerDir(dir);
}

// A cookie file written before host-only cookies were kept apart holds one
// set without Domain under the base domain (no hostOnly attribute). The
// same host setting or ending that cookie again replaces the old pair: the
// fresh value is what goes out, and a logout leaves nothing behind. A
// cookie with a Domain is no such old pair and stays beside a host-only one.
TEST(HttpCookieRules, AnOlderFilesPairGivesWayToTheSameCookie) {
    const std::string dir = makePeerDir("cookielegacy");
    HttpControl c;
    c.CookieDir.setString(dir.c_str());
    HttpClient client;
    LogNull log;
    auto set = [&](const char* host, const char* path, const std::string& setCookie) {
        HttpResult r;
        const std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: " + setCookie + "\r\n\r\n";
        r.header.parse(head.c_str(), log);
        (void)client.saveResponseCookies(c, host, path, false, r, log, nullptr);
    };
    auto sent = [&](const char* host, const char* path) {
        StringBuffer line;
        client.addCookieHeader(c, host, path, false, line, log, nullptr);
        std::string v = line.getString();
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        return v;
    };
    struct {
        const char* key;  // the old element's key
        const char* path; // of the page setting the new cookie
    } olds[] = {{".x.test,/", "/"}, {".x.test,", "/a"}};
    for (const auto& old : olds) {
        SCOPED_TRACE(old.key);
        std::ofstream(dir + "/x_test.xml")
            << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<cookies><cookie key=\"" << old.key
            << "\" v=\"0\"><sid expire=\"\" secure=\"no\">OLD</sid>"
               "<other expire=\"\" secure=\"no\">KEEP</other></cookie></cookies>\n";
        ASSERT_EQ(sent("a.x.test", "/"), "Cookie: sid=OLD; other=KEEP");
        set("a.x.test", old.path, "sid=NEW; Path=/");
        const std::string fresh = sent("a.x.test", "/");
        EXPECT_NE(fresh.find("sid=NEW"), std::string::npos) << fresh;
        EXPECT_EQ(fresh.find("OLD"), std::string::npos) << fresh;
        EXPECT_NE(fresh.find("other=KEEP"), std::string::npos) << fresh;
        set("a.x.test", old.path, "sid=gone; Path=/; Max-Age=0");
        EXPECT_EQ(sent("a.x.test", "/"), "Cookie: other=KEEP");
    }
    // A Domain cookie (as curl keeps it) is not taken for an old pair.
    std::remove((dir + "/x_test.xml").c_str());
    set("a.x.test", "/", "sid=DOM; Domain=x.test; Path=/");
    set("a.x.test", "/", "sid=HOST; Path=/");
    EXPECT_EQ(sent("b.x.test", "/"), "Cookie: sid=DOM") << readWholeFile(dir + "/x_test.xml");
    EXPECT_NE(readWholeFile(dir + "/x_test.xml").find(">HOST<"), std::string::npos);
    removePeerDir(dir);
}

// A cookie an older file keeps for an address under its last two labels
// (".0.1", shared by 127.0.0.1, 127.1.0.1, 10.0.0.1...) does not record
// which address set it: it goes to none of them, and gives way when the
// address sets that cookie again.
TEST(HttpCookieRules, AnOlderFilesAddressPairGoesNowhere) {
    const std::string dir = makePeerDir("cookielegacyip");
    HttpControl c;
    c.CookieDir.setString(dir.c_str());
    HttpClient client;
    LogNull log;
    std::ofstream(dir + "/0_1.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<cookies><cookie key=\".0.1,/\" "
           "v=\"0\"><sid expire=\"\" secure=\"no\">OLD</sid></cookie></cookies>\n";
    auto sent = [&](const char* host) {
        StringBuffer line;
        client.addCookieHeader(c, host, "/", false, line, log, nullptr);
        return std::string(line.getString());
    };
    for (const char* host : {"127.0.0.1", "127.1.0.1", "10.0.0.1"})
        EXPECT_EQ(sent(host), "") << host;
    HttpResult r;
    r.header.parse("HTTP/1.1 200 OK\r\nSet-Cookie: sid=NEW; Path=/\r\n\r\n", log);
    (void)client.saveResponseCookies(c, "127.0.0.1", "/", false, r, log, nullptr);
    EXPECT_EQ(sent("127.0.0.1"), "Cookie: sid=NEW\r\n");
    EXPECT_EQ(sent("127.1.0.1"), "");
    EXPECT_EQ(readWholeFile(dir + "/0_1.xml").find("OLD"), std::string::npos);
    removePeerDir(dir);
}

// Every cookie of a name that applies goes, longer paths first, as RFC
// 6265 orders them and python3's http.cookiejar sends them (the rows give
// the cookies of one request paths of different lengths).
TEST(HttpCookieRules, SameNamesGoLongestPathFirstAsPythonsCookiejar) {
    const std::string dir = makePeerDir("cookieorder");
    const std::vector<std::string> askers =
        askersOf({"a.x.test"}, {"/", "/p", "/p/", "/p/x", "/p/x/y", "/q"});
    const std::vector<std::string> sets = {
        "s=1; Path=/\ns=2; Path=/p\ns=3; Path=/p/x",
        "s=3; Path=/p/x\ns=2; Path=/p\ns=1; Path=/",
        "a=1; Path=/p\nb=2\nc=3; Path=/p/x/y",
        "sid=new; Path=/p/x\nsid=old; Path=/q\nsid=top",
    };
    const std::vector<std::string> expected = cookiejarAnswers(dir, sets, askers);
    ASSERT_EQ(expected.size(), sets.size() * askers.size());
    for (size_t row = 0; row < sets.size(); ++row) {
        SCOPED_TRACE(sets[row]);
        const std::string caseDir = dir + "/" + std::to_string(row);
        ASSERT_EQ(::mkdir(caseDir.c_str(), 0700), 0);
        const std::vector<std::string> ours =
            ourAnswers(caseDir, "a.x.test", "/raw", sets[row], askers);
        for (size_t i = 0; i < askers.size(); ++i)
            EXPECT_EQ(ours[i], expected[row * askers.size() + i]) << "asked by " << askers[i];
    }
    removePeerDir(dir);
}

// A cookie an older build let a site keep for a domain it may not name
// now (a public suffix, or one above its registrable domain, as
// ".amazonaws.com" from a.b.s3.amazonaws.com) goes to a host only where a
// fresh cookie with that Domain from the host itself would: curl (with
// the public suffix list) is the oracle, asked whether the host keeps and
// sends such a cookie. The older files hold it in the document named
// after the domain, with and without the hostOnly attribute of later
// builds.
TEST(HttpCookieRules, AnOlderFilesCookieGoesOnlyWhereItCouldBeSetNow) {
    if (runCommand("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    CookieServer server;
    ASSERT_TRUE(server.ready);
    const std::string dir = makePeerDir("cookieolddomain");
    const std::vector<std::string> domains = {"amazonaws.com",
                                              "s3.amazonaws.com",
                                              "b.s3.amazonaws.com",
                                              "github.io",
                                              "foo.github.io",
                                              "co.uk",
                                              "example.co.uk",
                                              "blogspot.com",
                                              "foo.blogspot.com",
                                              "ne.jp",
                                              "x.ne.jp",
                                              "kawasaki.jp",
                                              "foo.kawasaki.jp",
                                              "x.test"};
    const std::vector<std::string> hosts = {"a.b.s3.amazonaws.com",
                                            "b.s3.amazonaws.com",
                                            "victim.s3.amazonaws.com",
                                            "foo.github.io",
                                            "bar.github.io",
                                            "www.example.co.uk",
                                            "other.co.uk",
                                            "a.foo.blogspot.com",
                                            "bar.blogspot.com",
                                            "x.ne.jp",
                                            "y.ne.jp",
                                            "a.foo.kawasaki.jp",
                                            "b.foo.kawasaki.jp",
                                            "www.x.test"};
    auto under = [](const std::string& host, const std::string& domain) {
        return host == domain ||
               (host.size() > domain.size() &&
                host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                host[host.size() - domain.size() - 1] == '.');
    };
    // curl's rows: each host given a cookie for each domain above it.
    std::vector<std::string> commands;
    std::vector<std::pair<size_t, size_t>> pairs; // (host, domain)
    for (size_t h = 0; h < hosts.size(); ++h) {
        for (size_t d = 0; d < domains.size(); ++d) {
            if (!under(hosts[h], domains[d])) continue;
            const std::string caseDir = dir + "/c" + std::to_string(pairs.size());
            ASSERT_EQ(::mkdir(caseDir.c_str(), 0700), 0);
            commands.push_back(curlCommands(caseDir, server.port, hosts[h], "/raw",
                                            "n1=v; Domain=" + domains[d], {hosts[h] + "/"}));
            pairs.emplace_back(h, d);
        }
    }
    runSideBySide(commands, dir);
    for (size_t d = 0; d < domains.size(); ++d) {
        SCOPED_TRACE("an older file's cookie for " + domains[d]);
        const std::string caseDir = dir + "/d" + std::to_string(d);
        ASSERT_EQ(::mkdir(caseDir.c_str(), 0700), 0);
        std::string file = domains[d];
        std::replace(file.begin(), file.end(), '.', '_');
        std::ofstream(caseDir + "/" + file + ".xml")
            << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<cookies><cookie key=\"." << domains[d]
            << ",/\" v=\"0\"><n1>v</n1></cookie><cookie key=\"." << domains[d]
            << ",/\" v=\"0\" hostOnly=\"no\"><n2>v</n2></cookie></cookies>\n";
        HttpControl c;
        c.CookieDir.setString(caseDir.c_str());
        HttpClient client;
        LogNull log;
        for (size_t h = 0; h < hosts.size(); ++h) {
            std::string expected = "(none)";
            for (size_t i = 0; i < pairs.size(); ++i) {
                if (pairs[i] != std::make_pair(h, d)) continue;
                const std::string curl =
                    readWholeFile(dir + "/c" + std::to_string(i) + "/curl.out");
                if (curl == "n1=v\n")
                    expected = "n1=v; n2=v";
                else
                    EXPECT_EQ(curl, "(none)\n");
            }
            StringBuffer line;
            client.addCookieHeader(c, hosts[h].c_str(), "/", false, line, log, nullptr);
            std::string sent = line.getString();
            sent = sent.empty() ? "(none)" : sent.substr(8, sent.size() - 10);
            EXPECT_EQ(sortedPairs(sent), expected) << "asked by " << hosts[h];
        }
    }
    removePeerDir(dir);
}

namespace {

// Whether a plain answer's cookie is taken beside a Secure one, where curl
// and the rule browsers follow differ: curl leaves a Secure cookie alone
// only against a cookie of the very same domain, and tells paths apart by
// their first part as a prefix ("/apple" counts as under "/app"); a
// browser leaves it alone against a cookie whose domain applies to its
// own or its own to the other's, and goes by whole path segments. Where
// they differ, curl still gives the answer: the store as without the
// plain answer (Ignored), or as with the same line sent over TLS (Taken).
enum class SecureRule : uint8_t { AsCurl, Ignored, Taken };

struct SecureRow {
    std::string host; // the plain answer's
    std::string set;
    SecureRule rule;
};

// The Set-Cookie lines of a row as the cookie server's query.
std::string setQuery(const std::string& set) {
    std::string query;
    for (const std::string& line : setLines(set))
        query += (query.empty() ? "?h=" : "&h=") + urlEscape(line);
    return query;
}

// Stores one answer as the engine does, over TLS or not.
void storeAnswer(HttpControl& c, const std::string& host, const std::string& set, bool tls) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const std::string& line : setLines(set))
        head += "Set-Cookie: " + line + "\r\n";
    HttpClient client;
    HttpResult r;
    LogNull log;
    r.header.parse((head + "\r\n").c_str(), log);
    (void)client.saveResponseCookies(c, host.c_str(), "/raw", tls, r, log, nullptr);
}

} // namespace

// A plain-HTTP answer neither sets a Secure cookie nor replaces or ends one
// (a forged plain answer would otherwise fix or log out a session): a
// site's Secure cookies, set over TLS, then a plain answer from the site,
// a sibling or a subdomain setting the same names with other paths and
// domains, and every host asking over TLS and in plain. curl is the
// oracle, over a TLS and a plain server; where its rule is looser or
// stricter than the browsers', see SecureRule.
TEST(HttpCookieRules, APlainAnswerLeavesSecureCookiesAlone) {
    if (runCommand("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    const std::string dir = makePeerDir("cookiesecure");
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-subj /CN=localhost -days 2 -keyout '" +
                           key + "' -out '" + cert + "' 2>'" + dir + "/openssl.err'")
                              .c_str()),
              0);
    CookieServer plain;
    CookieServer tls(cert, key);
    ASSERT_TRUE(plain.ready && tls.ready);
    const std::string secure = "sid=SEC; Secure; Path=/\napp=SEC; Secure; Path=/app\n"
                               "dom=SEC; Secure; Domain=x.test; Path=/\nplain=P; Path=/";
    const std::vector<SecureRow> rows = {
        {"a.x.test", "sid=EVIL; Path=/", SecureRule::AsCurl},
        {"a.x.test", "sid=EVIL", SecureRule::AsCurl},
        {"a.x.test", "sid=; Path=/; Max-Age=0", SecureRule::AsCurl},
        {"a.x.test", "sid=EVIL; Path=/sub", SecureRule::AsCurl},
        {"a.x.test", "sid=EVIL; Secure; Path=/", SecureRule::AsCurl},
        {"a.x.test", "app=EVIL; Path=/", SecureRule::AsCurl},
        {"a.x.test", "app=EVIL; Path=/app/x", SecureRule::AsCurl},
        {"a.x.test", "app=EVIL; Path=/apple", SecureRule::Taken},
        {"a.x.test", "dom=EVIL; Domain=x.test; Path=/", SecureRule::AsCurl},
        {"a.x.test", "plain=EVIL; Path=/", SecureRule::AsCurl},
        {"a.x.test", "new=1; Secure; Path=/", SecureRule::AsCurl},
        {"a.x.test", "other=1; Path=/\nsid=EVIL; Path=/", SecureRule::AsCurl},
        {"b.x.test", "sid=EVIL; Path=/", SecureRule::AsCurl},
        {"b.x.test", "sid=EVIL; Domain=x.test; Path=/", SecureRule::Ignored},
        {"b.x.test", "dom=EVIL; Path=/", SecureRule::Ignored},
        {"c.a.x.test", "sid=EVIL; Domain=a.x.test; Path=/", SecureRule::AsCurl},
        {"c.a.x.test", "sid=EVIL; Path=/", SecureRule::AsCurl},
    };
    const std::vector<std::string> askers = {
        "https://a.x.test/",    "https://a.x.test/app/x", "https://a.x.test/apple",
        "https://a.x.test/sub", "https://b.x.test/",      "https://c.a.x.test/",
        "http://a.x.test/",     "http://b.x.test/",       "http://c.a.x.test/"};
    const std::string curl =
        "curl -sk --max-time 60 --connect-to :443:127.0.0.1:" + std::to_string(tls.port) +
        " --connect-to :80:127.0.0.1:" + std::to_string(plain.port) + " ";
    std::vector<std::string> commands;
    for (size_t i = 0; i < rows.size(); ++i) {
        const SecureRow& r = rows[i];
        const std::string caseDir = dir + "/" + std::to_string(i);
        ASSERT_EQ(::mkdir(caseDir.c_str(), 0700), 0);
        const std::string jar = "-c '" + caseDir + "/jar' -b '" + caseDir + "/jar' ";
        std::string cmd =
            curl + jar + "-o '" + caseDir + "/set1' 'https://a.x.test/raw" + setQuery(secure) + "'";
        if (r.rule != SecureRule::Ignored)
            cmd += " && " + curl + jar + "-o '" + caseDir + "/set2' '" +
                   (r.rule == SecureRule::Taken ? "https" : "http") + "://" + r.host + "/raw" +
                   setQuery(r.set) + "'";
        cmd += " && " + curl + "-b '" + caseDir + "/jar' -w '\\n'";
        for (const std::string& a : askers)
            cmd += " '" + a + "'";
        commands.push_back(cmd + " > '" + caseDir + "/curl.out'");
    }
    runSideBySide(commands, dir);
    for (size_t i = 0; i < rows.size(); ++i) {
        const SecureRow& r = rows[i];
        SCOPED_TRACE(r.host + " sets [" + r.set + "] in plain");
        const std::string caseDir = dir + "/" + std::to_string(i);
        const std::vector<std::string> expected = linesOf(readWholeFile(caseDir + "/curl.out"));
        ASSERT_EQ(expected.size(), askers.size());
        HttpControl c;
        c.CookieDir.setString((caseDir + "/ours").c_str());
        storeAnswer(c, "a.x.test", secure, true);
        storeAnswer(c, r.host, r.set, false);
        for (size_t k = 0; k < askers.size(); ++k) {
            const bool overTls = askers[k].rfind("https://", 0) == 0;
            const std::string rest = askers[k].substr(overTls ? 8 : 7);
            const size_t slash = rest.find('/');
            HttpClient client;
            LogNull log;
            StringBuffer line;
            client.addCookieHeader(c, rest.substr(0, slash).c_str(), rest.substr(slash).c_str(),
                                   overTls, line, log, nullptr);
            std::string sent = line.getString();
            sent = sent.empty() ? "(none)" : sent.substr(8, sent.size() - 10);
            EXPECT_EQ(sortedPairs(sent), sortedPairs(expected[k])) << "asked by " << askers[k];
        }
    }
    removePeerDir(dir);
}
