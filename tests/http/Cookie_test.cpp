// Cookies: the Set-Cookie parser, base domains and file names, matching
// (python3's http.cookiejar as the oracle for ordinary cases), the store in
// files and in memory (xmllint checks the files), and the round trip with a
// python3 server that sets cookies with http.cookies and echoes what it got.
#include "core/containers/HashMap.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/cookies/Cookie.h"
#include "http/cookies/CookieJar.h"
#include "http/cookies/CookieMgr.h"
#include "http/request/ClsHttpRequest.h"
#include "platform/certstore.h"
#include "tests/http/CookieTestServer.h"
#include "tests/http/HttpTestFiles.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/OpensslServer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::httptest::readWholeFile;
using tessaro::httptest::runCommand;
using tessaro::nettest::RecordingLog;

using tessaro::httptest::CookieServer;
using tessaro::httptest::urlEscape;

namespace {

std::string ckPairs(const Cookie& c) {
    std::string out;
    StringBuffer n, v;
    for (int32_t i = 0; i < c.numPairs(); ++i) {
        c.getNameAt(i, n);
        c.getValueAt(i, v);
        out += std::string(i ? "|" : "") + n.getString() + "=" + v.getString();
    }
    return out;
}

std::unique_ptr<Cookie> ckParse(const char* text, const char* defaultDomain = ".example.com") {
    auto c = std::make_unique<Cookie>();
    c->parseSetCookieValue(text);
    if (c->domain().getSize() == 0) c->setDomain(defaultDomain);
    return c;
}

std::string ckGet(ClsHttp& h, const std::string& url) {
    XString u;
    u.setFromUtf8(url.c_str());
    StringBuffer out;
    EXPECT_TRUE(h.QuickGetStr(u, out, nullptr)) << url;
    return out.getString();
}

} // namespace

TEST(HttpCookieParse, FieldValues) {
    struct {
        const char* field;
        const char* pairs;
        const char* path;
        int32_t version;
        bool secure;
    } cases[] = {
        // Attribute words are never cookies, whatever their case.
        {"sid=abc; path=/; HttpOnly", "sid=abc", "/", 0, false},
        {"d=1; HttpOnly; SameSite=Lax; Priority=High; Partitioned; e=2", "d=1", "", 0, false},
        {"a=1; b=2; A=3; Path=/p; c", "a=1", "/p", 0, false},
        {"a=1; version=2", "a=1", "", 0, false},
        {"a=1; Version=1; Max-Age=-5", "a=1", "", 1, false},
        // The value as sent, quotes included, up to the first ";".
        {"q=\"b c\"; Path=/", "q=\"b c\"", "/", 0, false},
        {"x=\"semi;colon\"; path=/p", "x=\"semi", "/p", 0, false},
        {"a=x\"; sid=EVIL; Path=/", "a=x\"", "/", 0, false},
        {" n = v w ;path= /a ", "n=v w", "/a", 0, false},
        {"k=a,b=c", "k=a,b=c", "", 0, false},
        {"Sid=", "Sid=", "", 0, false},
        {"a=1; SECURE; port=80; comment=x; commentUrl=y", "a=1", "", 0, true},
        // No name and value: no cookie.
        {"foo; Path=/", "", "", 0, false},
        {"=foo", "", "", 0, false},
        {"  ;; ", "", "", 0, false},
        {"", "", "", 0, false},
    };
    for (const auto& c : cases) {
        Cookie k;
        k.parseSetCookieValue(c.field);
        EXPECT_EQ(ckPairs(k), c.pairs) << c.field;
        EXPECT_STREQ(k.path().getString(), c.path) << c.field;
        EXPECT_EQ(k.version(), c.version) << c.field;
        EXPECT_EQ(k.secure(), c.secure) << c.field;
    }
    Cookie k;
    k.parseSetCookieValue("a=1; Max-Age=-5; discard; domain=.ex.com:80; "
                          "expires=Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(k.maxAge(), -5);
    EXPECT_TRUE(k.hasMaxAge());
    EXPECT_TRUE(k.discard());
    // A Domain with a port is kept as given (it covers no host).
    EXPECT_STREQ(k.domain().getString(), ".ex.com:80");
    EXPECT_STREQ(k.expires().getString(), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_TRUE(k.isExpired(nowUtcOleDate()));
    // A parse starts from nothing.
    k.parseSetCookieValue("b=2");
    EXPECT_EQ(ckPairs(k), "b=2");
    EXPECT_FALSE(k.hasMaxAge());
    EXPECT_EQ(k.domain().getSize(), 0);
}

TEST(HttpCookieParse, ExpiryForms) {
    const double now = nowUtcOleDate();
    struct {
        const char* field;
        bool expired;
    } cases[] = {
        {"a=1; Max-Age=0", true},
        {"a=1; Max-Age=-1", true},
        {"a=1; Max-Age=3600", false},
        {"a=1; expires=Wed, 21-Oct-2015 07:28:00 GMT", true},
        {"a=1; expires=Wed, 21 Oct 2015 07:28:00 GMT", true},
        {"a=1; expires=Fri, 01-Jan-49 00:00:00 GMT", false},
        {"a=1; expires=Sat, 01 Jan 2099 00:00:00 GMT", false},
        // max-age wins over expires.
        {"a=1; expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60", false},
        {"a=1; expires=garbage", false},
        {"a=1", false},
    };
    for (const auto& c : cases) {
        Cookie k;
        k.parseSetCookieValue(c.field);
        EXPECT_EQ(k.isExpired(now), c.expired) << c.field;
    }
}

TEST(HttpCookieDomains, BaseDomainsAndFileNames) {
    struct {
        const char* host;
        const char* base;
    } cases[] = {
        {"www.example.com", "example.com"},
        {"www.example.com:8080", "example.com"},
        {"a.b.example.com", "example.com"},
        {"example.com", "example.com"},
        {"foo.blogspot.com", "foo.blogspot.com"},
        {"bar.herokuapp.com", "bar.herokuapp.com"},
        {"a.foo.blogspot.com", "foo.blogspot.com"},
        {"x.y.foo.github.io", "foo.github.io"},
        {"github.io", "github.io"},
        {"www.ox.ac.uk", "ox.ac.uk"},
        {"b.s3.amazonaws.com", "b.s3.amazonaws.com"},
        {"a.www.city.kawasaki.jp", "city.kawasaki.jp"},
        {"a.b.foo.kawasaki.jp", "b.foo.kawasaki.jp"},
        {"mysite.azurewebsites.net", "mysite.azurewebsites.net"},
        {"www.shop.example.co.uk", "example.co.uk"},
        {"www.example.co.jp", "example.co.jp"},
        {"www.dept.gov.uk", "dept.gov.uk"},
        {"www.example.de", "example.de"},
        {"www.city.ny.us", "city.ny.us"},
        {"city.ny.us", "city.ny.us"},
        {"example.us", "example.us"},
        {"www.example.us", "example.us"},
        {"localhost", "localhost"},
        {"127.0.0.1", "127.0.0.1"},
        {" www.example.org?x=1 ", "example.org"},
        {"Example.COM", "example.com"},
    };
    for (const auto& c : cases) {
        StringBuffer out;
        getBaseDomain(c.host, out);
        EXPECT_STREQ(out.getString(), c.base) << c.host;
    }
    StringBuffer name;
    ASSERT_TRUE(cookieFileName("www.Example.com", name));
    EXPECT_STREQ(name.getString(), "example_com.xml");
    ASSERT_TRUE(cookieFileName(".shop.example.co.uk", name));
    EXPECT_STREQ(name.getString(), "example_co_uk.xml");
    EXPECT_FALSE(cookieFileName(" . ", name));
    EXPECT_FALSE(cookieFileName("", name));
    StringBuffer path;
    ASSERT_TRUE(cookieFilePath("c:\\cookies\\", "www.example.com", path));
    EXPECT_STREQ(path.getString(), "c:\\cookies\\example_com.xml");
    path.clear();
    ASSERT_TRUE(cookieFilePath("/tmp/c", "www.example.com", path));
    EXPECT_STREQ(path.getString(), "/tmp/c/example_com.xml");
}

// Domain and path matching against python3's http.cookiejar in ordinary
// cases; a domain without a leading dot matches on a label boundary only.
TEST(HttpCookieDomains, MatchingAgreesWithPythonCookiejar) {
    struct {
        const char* domain;
        const char* path;
        const char* host;
        const char* reqPath;
    } cases[] = {
        {".example.com", "/", "www.example.com", "/"},
        {".example.com", "/", "example.com", "/x"},
        {"example.com", "/", "www.example.com", "/"},
        {"example.com", "/", "badexample.com", "/"},
        {".example.com", "/", "badexample.com", "/"},
        {"example.com", "/docs", "www.example.com", "/docs/a"},
        {"example.com", "/docs", "www.example.com", "/other"},
        {"www.example.com", "/", "example.com", "/"},
        {"www.example.com", "/", "WWW.Example.com", "/"},
        {".a.example.com", "/", "b.example.com", "/"},
        {"example.com", "/docs/", "example.com", "/docs/"},
    };
    std::string script = "import http.cookiejar, urllib.request\ncases = [";
    for (const auto& c : cases)
        script += std::string("('") + c.domain + "','" + c.path + "','" + c.host + "','" +
                  c.reqPath + "'),";
    script += "]\nfor d, p, h, rp in cases:\n"
              "    j = http.cookiejar.CookieJar()\n"
              "    j.set_cookie(http.cookiejar.Cookie(0, 'n', 'v', None, False, d, True,"
              " d.startswith('.'), p, True, False, None, False, None, None, {}))\n"
              "    r = urllib.request.Request('http://' + h + rp)\n"
              "    j.add_cookie_header(r)\n"
              "    print('1' if r.get_header('Cookie') else '0', end='')\n";
    // A file of this process's own: two test programs may run this at once.
    const std::string checker = "/tmp/ts-cookiejar-check-" + std::to_string(::getpid()) + ".py";
    std::ofstream(checker) << script;
    const std::string expected = runCommand("python3 " + checker);
    std::remove(checker.c_str());
    ASSERT_EQ(expected.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        Cookie c;
        c.setDomain(cases[i].domain);
        c.setPath(cases[i].path);
        EXPECT_EQ(c.matches(cases[i].host, cases[i].reqPath), expected[i] == '1')
            << cases[i].domain << " " << cases[i].path << " " << cases[i].host << cases[i].reqPath;
    }
}

TEST(HttpCookieJar, HeaderValueRules) {
    CookieJar jar;
    jar.addCookie(ckParse("a=1; path=/; HttpOnly").release());
    jar.addCookie(ckParse("a=2").release());
    jar.addCookie(ckParse("b=x y").release());
    jar.addCookie(ckParse("c=\"u,v\"").release());
    jar.addCookie(ckParse("A=3").release());
    jar.addCookie(ckParse("s=secret; secure").release());
    jar.addCookie(ckParse("d=deep; path=/deep").release());
    jar.addCookie(ckParse("o=other", "other.org").release());
    RecordingLog log;
    StringBuffer v;
    jar.getCookieHeaderValue("www.example.com", "/", false, v, log);
    // Every cookie goes, two of one name too (names differ in case),
    // values go out exactly as set, secure cookies stay off a plain
    // connection; a longer path goes first.
    EXPECT_STREQ(v.getString(), "a=1; a=2; b=x y; c=\"u,v\"; A=3");
    jar.getCookieHeaderValue("www.example.com", "/deep/x", true, v, log);
    EXPECT_STREQ(v.getString(), "d=deep; a=1; a=2; b=x y; c=\"u,v\"; A=3; s=secret");
    jar.getCookieHeaderValue("nowhere.net", "/", true, v, log);
    EXPECT_STREQ(v.getString(), "");
    // The field stops short of the size servers take: the cookies that
    // would overflow it stay home, smaller ones after them still go.
    CookieJar big;
    const std::string large(3000, 'x');
    for (const char* n : {"l1", "l2", "l3", "l4"})
        big.addCookie(ckParse((std::string(n) + "=" + large).c_str()).release());
    big.addCookie(ckParse("small=1").release());
    big.getCookieHeaderValue("www.example.com", "/", false, v, log);
    EXPECT_LE(v.getSize(), CookieJar::kMaxFieldSize);
    EXPECT_EQ(std::string(v.getString()).rfind("l1=", 0), 0u);
    EXPECT_NE(std::string(v.getString()).find("; small=1"), std::string::npos);
    EXPECT_EQ(std::string(v.getString()).find("l3="), std::string::npos);
    EXPECT_TRUE(log.has("Cookie field full"));
}

class HttpCookieStore : public ::testing::Test {
protected:
    void SetUp() override { dir = makePeerDir("cookies"); }
    void TearDown() override { removePeerDir(dir); }

    bool save(const char* host, const char* field, HashMap* map = nullptr,
              const char* where = nullptr) {
        StringBuffer base;
        getBaseDomain(host, base);
        std::string def = "." + std::string(base.getString());
        auto c = ckParse(field, def.c_str());
        CookieMgr mgr;
        return mgr.SaveCookie(where ? where : dir.c_str(), map, host, *c, log, nullptr);
    }
    std::string header(const char* host, const char* path, bool tls = false, HashMap* map = nullptr,
                       const char* where = nullptr) {
        CookieMgr mgr;
        std::unique_ptr<CookieJar> jar(
            mgr.LoadCookieJar(where ? where : dir.c_str(), map, host, path, tls, log));
        if (!jar) return "(none)";
        StringBuffer v;
        jar->getCookieHeaderValue(host, path, tls, v, log);
        return v.getString();
    }
    int xmllint(const std::string& file) {
        int status = 0;
        runCommand("xmllint --noout '" + file + "' 2>&1", &status);
        return status;
    }

    std::string dir;
    RecordingLog log;
};

TEST_F(HttpCookieStore, FileMergeRulesAndWellFormedXml) {
    ASSERT_TRUE(save("www.example.com", "sid=abc; path=/; secure"));
    ASSERT_TRUE(save("shop.example.com", "sid=def; path=/"));
    ASSERT_TRUE(save("www.example.com", "lang=en; path=/docs"));
    const std::string file = dir + "/example_com.xml";
    const std::string xml = readWholeFile(file);
    // One element per domain and path; a later cookie of the same key
    // updates it and keeps "secure".
    EXPECT_NE(xml.find("<?xml version=\"1.0\" encoding=\"utf-8\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("key=\".example.com,/\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("key=\".example.com,/docs\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("secure=\"yes\""), std::string::npos) << xml;
    EXPECT_EQ(xml.find("abc"), std::string::npos) << xml;
    EXPECT_EQ(xmllint(file), 0) << xml;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "cookie file readable by others";
    EXPECT_EQ(header("www.example.com", "/docs/a", true), "lang=en; sid=def");
    // The newest setting of sid was not secure: it goes over a plain
    // connection, though the shared element keeps its "secure" attribute.
    EXPECT_EQ(header("www.example.com", "/", false), "sid=def");
    EXPECT_EQ(header("other.com", "/"), "(none)");
}

TEST_F(HttpCookieStore, EscapedNamesAndBadBytes) {
    ASSERT_TRUE(save("example.com", "1st=one"));
    ASSERT_TRUE(save("example.com", "a<b>&\"c=two"));
    ASSERT_TRUE(save("example.com", "na me=three"));
    ASSERT_TRUE(save("example.com", "\xC3\xA9t\xC3\xA9=four"));
    ASSERT_TRUE(save("example.com", "v=a&b<c>\"d'"));
    EXPECT_FALSE(save("example.com", "ctl=a\x01z"));
    EXPECT_FALSE(save("example.com", "bad=\xFF\xFE"));
    const std::string file = dir + "/example_com.xml";
    EXPECT_EQ(xmllint(file), 0) << readWholeFile(file);
    EXPECT_EQ(header("example.com", "/"),
              "1st=one; a<b>&\"c=two; na me=three; \xC3\xA9t\xC3\xA9=four; v=a&b<c>\"d'");
}

TEST_F(HttpCookieStore, ExpiredCookiesLeaveTheStore) {
    ASSERT_TRUE(save("example.com", "a=1; path=/"));
    ASSERT_TRUE(save("example.com", "b=2; path=/; max-age=3600"));
    ASSERT_TRUE(save("example.com", "c=3; path=/; expires=Sat, 01 Jan 2099 00:00:00 GMT"));
    EXPECT_EQ(header("example.com", "/"), "a=1; b=2; c=3");
    ASSERT_TRUE(save("example.com", "b=gone; path=/; max-age=0"));
    ASSERT_TRUE(save("example.com", "c=gone; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT"));
    EXPECT_EQ(header("example.com", "/"), "a=1");
    ASSERT_TRUE(save("example.com", "a=gone; path=/; max-age=-1"));
    EXPECT_EQ(header("example.com", "/"), "(none)");
    // A document left without cookies leaves no file.
    EXPECT_EQ(runCommand("ls '" + dir + "'"), "cookies.count\n");
    // A stored expiry that has passed is not sent, whatever the file says.
    std::ofstream(dir + "/old_org.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies><cookie key=\".old.org,/\" "
           "v=\"0\">"
           "<x expire=\"Thu, 01 Jan 1970 00:00:00 GMT\">1</x><y expire=\"\">2</y></cookie>"
           "<cookie key=\".old.org,/p\" v=\"0\" expire=\"Thu, 01 Jan 1970 00:00:00 GMT\"><z>3</z>"
           "</cookie></cookies>";
    EXPECT_EQ(header("www.old.org", "/p"), "y=2");
}

TEST_F(HttpCookieStore, MemoryModeAndDirectoryForms) {
    HashMap map(400);
    ASSERT_TRUE(save("www.example.com", "m=1; path=/", &map, "MEMORY"));
    ASSERT_TRUE(save("www.example.com", "n=2; path=/", &map, "memory"));
    // The document and the store's count.
    EXPECT_EQ(map.countEntries(), 2u);
    StringBuffer text;
    ASSERT_TRUE(map.hashLookupString("example_com.xml", text));
    EXPECT_TRUE(text.beginsWith("<?xml")) << text.getString();
    EXPECT_EQ(header("example.com", "/", false, &map, "Memory"), "m=1; n=2");
    CookieMgr mgr;
    StringBuffer xml;
    EXPECT_FALSE(mgr.GetDomainCookiesXml("memory", &map, "other.net", xml, log));
    EXPECT_TRUE(log.has("No cookies exist yet."));
    // Nothing went to the directory; a directory given with a trailing
    // separator gets none added.
    EXPECT_EQ(runCommand("ls '" + dir + "'"), "");
    const std::string slashed = dir + "/";
    ASSERT_TRUE(save("www.example.com", "f=1", nullptr, slashed.c_str()));
    EXPECT_EQ(runCommand("ls '" + dir + "'"), "cookies.count\nexample_com.xml\n");
    // A broken file is replaced by a fresh document holding the new cookie.
    std::ofstream(dir + "/example_com.xml") << "<<< not xml";
    ASSERT_TRUE(save("www.example.com", "g=1"));
    EXPECT_EQ(header("www.example.com", "/"), "g=1");
    EXPECT_EQ(xmllint(dir + "/example_com.xml"), 0);
}

// The whole road with a server that sets cookies through python3's
// http.cookies and answers with the Cookie header it received.
TEST(HttpCookieServer, RoundTripInFileAndMemoryModes) {
    CookieServer server;
    ASSERT_TRUE(server.ready);
    for (const char* mode : {"file", "memory"}) {
        SCOPED_TRACE(mode);
        const std::string dir = makePeerDir("cookiejar");
        ClsHttp h;
        h.options().CookieDir.setString(std::string(mode) == "file" ? dir.c_str() : "memory");
        const std::string list =
            R"([{"name":"sid","value":"s3cr3t","attrs":{"path":"/"}},)"
            R"({"name":"q","value":"b c","attrs":{"path":"/"}},)"
            R"({"name":"deep","value":"1","attrs":{"path":"/deep"}},)"
            R"({"name":"sec","value":"1","attrs":{"path":"/","secure":true}},)"
            R"({"name":"old","value":"1","attrs":{"path":"/","expires":"Thu, 01 Jan 1970 00:00:00 GMT"}},)"
            R"({"name":"life","value":"1","attrs":{"path":"/","max-age":3600}}])";
        EXPECT_EQ(ckGet(h, server.url("/set?c=" + urlEscape(list))), "(none)");
        EXPECT_EQ(ckGet(h, server.url("/echo")), "sid=s3cr3t; q=\"b c\"; life=1");
        EXPECT_EQ(ckGet(h, server.url("/deep/x")), "deep=1; sid=s3cr3t; q=\"b c\"; life=1");
        // The server ends one cookie; a redirect answer's cookies count too.
        const std::string drop = R"([{"name":"life","value":"","attrs":{"path":"/","max-age":0}}])";
        const std::string add = R"([{"name":"hop","value":"2","attrs":{"path":"/"}}])";
        ckGet(h, server.url("/set?c=" + urlEscape(drop)));
        EXPECT_EQ(ckGet(h, server.url("/redirect?to=/after&c=" + urlEscape(add))),
                  "sid=s3cr3t; q=\"b c\"; hop=2");
        // The values never reach the log.
        StringBuffer logText;
        h.log().getText(logText);
        EXPECT_EQ(std::string(logText.getString()).find("s3cr3t"), std::string::npos);
        if (std::string(mode) == "file") {
            int status = 0;
            runCommand("xmllint --noout '" + dir + "/127_0_0_1.xml' 2>&1", &status);
            EXPECT_EQ(status, 0) << readWholeFile(dir + "/127_0_0_1.xml");
        } else {
            // The address's document and the store's count.
            EXPECT_EQ(h.options().cookieMap.countEntries(), 2u);
        }
        removePeerDir(dir);
    }
}

TEST(HttpCookieServer, NothingWithoutCookieDirOrWithSwitchesOff) {
    CookieServer server;
    ASSERT_TRUE(server.ready);
    const std::string list = R"([{"name":"a","value":"1","attrs":{"path":"/"}}])";
    ClsHttp plain;
    ckGet(plain, server.url("/set?c=" + urlEscape(list)));
    EXPECT_EQ(ckGet(plain, server.url("/echo")), "(none)");
    StringBuffer logText;
    plain.log().getText(logText);
    EXPECT_NE(std::string(logText.getString()).find("Not auto-adding cookies."), std::string::npos);

    ClsHttp h;
    h.options().CookieDir.setString("memory");
    h.options().SaveCookies = false;
    ckGet(h, server.url("/set?c=" + urlEscape(list)));
    EXPECT_EQ(h.options().cookieMap.countEntries(), 0u);
    h.options().SaveCookies = true;
    ckGet(h, server.url("/set?c=" + urlEscape(list)));
    h.options().SendCookies = false;
    EXPECT_EQ(ckGet(h, server.url("/echo")), "(none)");
    h.options().SendCookies = true;
    EXPECT_EQ(ckGet(h, server.url("/echo")), "a=1");
}

// Requests sent as request objects carry and store cookies too.
TEST(HttpCookieServer, RequestObjectsSendAndStoreCookies) {
    CookieServer server;
    ASSERT_TRUE(server.ready);
    ClsHttp h;
    h.options().CookieDir.setString("memory");
    const std::string list = R"([{"name":"p","value":"1","attrs":{"path":"/"}}])";
    ckGet(h, server.url("/set?c=" + urlEscape(list)));
    XString url, xml, charset;
    url.setFromUtf8(server.url("/echo").c_str());
    xml.setFromUtf8("<a>1</a>");
    charset.setFromUtf8("utf-8");
    std::unique_ptr<ClsHttpResponse> r(h.PostXml(url, xml, charset, nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->body().getData()), r->body().getSize()),
              "p=1");
    // An answer to a prepared request stores what it sets.
    const std::string more = R"([{"name":"q","value":"2","attrs":{"path":"/"}}])";
    ClsHttpRequest request;
    XString target, domain;
    target.setFromUtf8(server.url("/set?c=" + urlEscape(more)).c_str());
    ASSERT_TRUE(request.SetFromUrl(target, true));
    domain.setFromUtf8("127.0.0.1");
    r.reset(h.SynchronousRequest(domain, server.port, false, request, nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(ckGet(h, server.url("/echo")), "p=1; q=2");
}

namespace {

// Stores the Set-Cookie lines of one answer from host as the engine does.
void ckAnswer(HttpControl& c, const char* host, const std::vector<std::string>& lines) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (const std::string& line : lines)
        head += "Set-Cookie: " + line + "\r\n";
    HttpClient client;
    HttpResult r;
    LogNull log;
    r.header.parse((head + "\r\n").c_str(), log);
    (void)client.saveResponseCookies(c, host, "/", false, r, log, nullptr);
}

std::string ckSent(HttpControl& c, const char* host, const char* path = "/") {
    HttpClient client;
    LogNull log;
    StringBuffer line;
    client.addCookieHeader(c, host, path, false, line, log, nullptr);
    std::string v = line.getString();
    if (v.rfind("Cookie: ", 0) == 0) v = v.substr(8);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

// Returns once the system clock has moved to its next millisecond, so that
// what is set next is told apart from what was set before by its time.
void ckNextMillisecond() {
    using namespace std::chrono;
    const auto ms = [] {
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    const auto start = ms();
    while (ms() == start) {
    }
}

// The names in a Cookie field value.
std::vector<std::string> ckNames(const std::string& value) {
    std::vector<std::string> out;
    std::stringstream in(value);
    std::string pair;
    while (std::getline(in, pair, ';')) {
        if (!pair.empty() && pair[0] == ' ') pair.erase(0, 1);
        out.push_back(pair.substr(0, pair.find('=')));
    }
    return out;
}

} // namespace

// Several processes saving into one cookie folder at once keep every
// cookie each of them set: a save merges, under the file's lock, with
// what the others wrote.
TEST(HttpCookieLocking, ProcessesSavingAtOnceLoseNothing) {
    const std::string dir = makePeerDir("cookielock");
    constexpr int kProcesses = 4;
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HttpControl c;
            c.CookieDir.setString(dir.c_str());
            // One answer a cookie, as a client fetching page after page.
            for (int i = 0; i < kEach; ++i)
                ckAnswer(c, ("h" + std::to_string(p) + ".example.com").c_str(),
                         {"p" + std::to_string(p) + "c" + std::to_string(i) +
                          "=v; Domain=example.com; Path=/"});
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HttpControl c;
    c.CookieDir.setString(dir.c_str());
    const std::vector<std::string> names = ckNames(ckSent(c, "www.example.com"));
    EXPECT_EQ(names.size(), static_cast<size_t>(kProcesses * kEach))
        << readWholeFile(dir + "/example_com.xml").substr(0, 2000);
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kEach; ++i) {
            const std::string n = "p" + std::to_string(p) + "c" + std::to_string(i);
            EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
        }
    EXPECT_EQ(runCommand("ls '" + dir + "'"), "cookies.count\nexample_com.xml\n");
    removePeerDir(dir);
}

// One answer setting far more cookies than a site may keep: the store
// keeps the newest per domain, and the next request's field stays within
// what servers take. In memory and in files alike.
TEST(HttpCookieBounds, AnAnswerFloodingCookiesKeepsTheNewest) {
    const std::string dir = makePeerDir("cookieflood");
    for (const std::string& where : {dir, std::string("memory")}) {
        SCOPED_TRACE(where);
        HttpControl c;
        c.CookieDir.setString(where.c_str());
        ckAnswer(c, "www.example.com", {"first=1; Path=/"});
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i)
            lines.push_back("c" + std::to_string(i) + "=" + std::string(20, 'v') + "; Path=/");
        ckAnswer(c, "www.example.com", lines);
        CookieMgr mgr;
        LogNull log;
        std::unique_ptr<CookieJar> jar(
            mgr.LoadCookieJar(where.c_str(), &c.cookieMap, "www.example.com", "/", false, log));
        ASSERT_TRUE(jar);
        int32_t kept = 0;
        for (int32_t i = 0; i < jar->numCookies(); ++i)
            kept += jar->cookieAt(i)->numPairs();
        EXPECT_EQ(kept, CookieMgr::kMaxPerDomain);
        const std::string sent = ckSent(c, "www.example.com");
        EXPECT_LE(sent.size(), static_cast<size_t>(CookieJar::kMaxFieldSize));
        const std::vector<std::string> names = ckNames(sent);
        // The oldest went first: the earlier answer's cookie and the first
        // of the flood; the last one set is there.
        EXPECT_EQ(std::find(names.begin(), names.end(), "first"), names.end());
        EXPECT_EQ(std::find(names.begin(), names.end(), "c0"), names.end());
        EXPECT_EQ(names.front(), "c" + std::to_string(1000 - CookieMgr::kMaxPerDomain));
    }
    removePeerDir(dir);
}

// Over many sites the whole store stays within its bound: once it grows
// past it (by the slack that spares a count on every answer) the least
// recently used cookies leave until kMaxCookies are left. A site whose
// cookies were set again meanwhile keeps them though it came first.
TEST(HttpCookieBounds, TheWholeStoreKeepsItsBound) {
    const std::string dir = makePeerDir("cookieall");
    constexpr int kEach = 160;
    // The sites set when the store first passes its bound, and how many
    // cookies leave it then: all of sites 1 and 2 and 40 of site 3's.
    constexpr int kCrossing = (CookieMgr::kMaxCookies + CookieMgr::kStoreSlack) / kEach + 1;
    constexpr int kDropped = kCrossing * kEach - CookieMgr::kMaxCookies;
    static_assert(kDropped / kEach == 2 && kDropped % kEach == 40);
    constexpr int kSites = kCrossing + 1;
    for (const std::string& where : {dir, std::string("memory")}) {
        SCOPED_TRACE(where);
        HttpControl c;
        c.CookieDir.setString(where.c_str());
        auto setSite = [&](int s, const char* value) {
            std::vector<std::string> lines;
            for (int i = 0; i < kEach; ++i)
                lines.push_back("c" + std::to_string(i) + "=" + value + "; Path=/");
            ckAnswer(c, ("site" + std::to_string(s) + ".com").c_str(), lines);
            ckNextMillisecond();
        };
        for (int s = 0; s < kSites; ++s) {
            setSite(s, "1");
            if (s == kSites / 2) setSite(0, "2");
        }
        size_t total = 0;
        for (int s = 0; s < kSites; ++s)
            total += ckNames(ckSent(c, ("site" + std::to_string(s) + ".com").c_str())).size();
        EXPECT_EQ(total, static_cast<size_t>(CookieMgr::kMaxCookies + kEach));
        EXPECT_EQ(ckNames(ckSent(c, "site0.com")).size(), static_cast<size_t>(kEach));
        EXPECT_EQ(ckSent(c, "site1.com"), "");
        EXPECT_EQ(ckSent(c, "site2.com"), "");
        EXPECT_EQ(ckNames(ckSent(c, "site3.com")).size(), static_cast<size_t>(kEach - 40));
        EXPECT_EQ(ckNames(ckSent(c, ("site" + std::to_string(kSites - 1) + ".com").c_str())).size(),
                  static_cast<size_t>(kEach));
        // The documents of the sites emptied are gone with their cookies.
        if (where == dir) {
            for (const char* gone : {"/site1_com.xml", "/site2_com.xml"})
                EXPECT_NE(::access((dir + gone).c_str(), F_OK), 0) << gone;
        }
    }
    removePeerDir(dir);
}

// Files an older build wrote: a parent host's cookie kept in the file of
// another base domain is found and sent, and gives way when set again;
// a cookie an older build let name a public suffix goes nowhere; values
// kept without their quotes go out as that build sent them, or not at all
// when they cannot be sent whole.
TEST_F(HttpCookieStore, OlderFilesAreReadAsTheyWereMeant) {
    std::ofstream(dir + "/blogspot_com.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<cookies>"
           "<cookie key=\".foo.blogspot.com,/\" v=\"0\" hostOnly=\"no\">"
           "<sid expire=\"\" secure=\"no\">OLD</sid><keep expire=\"\" secure=\"no\">K</keep>"
           "</cookie></cookies>\n";
    std::ofstream(dir + "/github_io.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<cookies>"
           "<cookie key=\".github.io,/\" v=\"0\" hostOnly=\"no\"><wide>1</wide></cookie>"
           "<cookie key=\"github.io,/\" v=\"0\" hostOnly=\"yes\"><own>1</own></cookie>"
           "</cookies>\n";
    std::ofstream(dir + "/old_org.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<cookies>"
           "<cookie key=\".old.org,/\" v=\"0\"><q>b c</q><s>a;b</s><t>x\"y</t>"
           "<u>x\";y</u><w>a,b</w></cookie></cookies>\n";
    HttpControl c;
    c.CookieDir.setString(dir.c_str());
    EXPECT_EQ(ckSent(c, "foo.blogspot.com"), "sid=OLD; keep=K");
    EXPECT_EQ(ckSent(c, "a.foo.blogspot.com"), "sid=OLD; keep=K");
    EXPECT_EQ(ckSent(c, "bar.blogspot.com"), "");
    ckAnswer(c, "a.foo.blogspot.com", {"sid=NEW; Domain=foo.blogspot.com; Path=/"});
    // The older cookie goes first.
    EXPECT_EQ(ckSent(c, "foo.blogspot.com"), "keep=K; sid=NEW");
    EXPECT_EQ(readWholeFile(dir + "/blogspot_com.xml").find("OLD"), std::string::npos);
    ckAnswer(c, "a.foo.blogspot.com", {"keep=; Domain=foo.blogspot.com; Path=/; Max-Age=0"});
    EXPECT_EQ(ckSent(c, "foo.blogspot.com"), "sid=NEW");
    EXPECT_EQ(ckSent(c, "bar.github.io"), "");
    EXPECT_EQ(ckSent(c, "github.io"), "own=1");
    EXPECT_EQ(ckSent(c, "www.old.org"), "q=\"b c\"; s=\"a;b\"; t=x\"y; w=a,b");
    // Values set now keep their quotes, or their lack of them, exactly.
    ckAnswer(c, "www.old.org", {"q=b c; Path=/", "s=\"x y\"; Path=/", "v=\"\"; Path=/"});
    EXPECT_EQ(ckSent(c, "www.old.org"), "t=x\"y; w=a,b; q=b c; s=\"x y\"; v=\"\"");
}

// The same flood through the whole road: a real answer with 2,000
// Set-Cookie lines is stored, and the next request carries a field the
// server reads whole, of the newest cookies only.
TEST(HttpCookieServer, AFloodOfCookiesInOneAnswer) {
    CookieServer server;
    ASSERT_TRUE(server.ready);
    const std::string dir = makePeerDir("cookieflood2");
    ClsHttp h;
    h.options().CookieDir.setString(dir.c_str());
    ckGet(h, server.url("/many?n=2000"));
    const std::string back = ckGet(h, server.url("/echo"));
    EXPECT_LE(back.size(), static_cast<size_t>(CookieJar::kMaxFieldSize));
    const std::vector<std::string> names = ckNames(back);
    ASSERT_FALSE(names.empty()) << back;
    EXPECT_EQ(std::find(names.begin(), names.end(), "c0"), names.end()) << back;
    EXPECT_NE(std::find(names.begin(), names.end(), "c1999"), names.end()) << back;
    EXPECT_LE(names.size(), static_cast<size_t>(CookieMgr::kMaxPerDomain));
    removePeerDir(dir);
}

// A link planted where a cookie file would be made, leading nowhere: the
// save makes no file at the link's end (the lock's open follows no link
// into being).
TEST_F(HttpCookieStore, ADanglingLinkMakesNoFileElsewhere) {
    const std::string elsewhere = dir + "/elsewhere";
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir + "/example_com.xml").c_str()), 0);
    (void)save("www.example.com", "a=1; Path=/");
    struct stat st {};
    EXPECT_NE(::lstat(elsewhere.c_str(), &st), 0) << "a file was made through the link";
}

namespace {

// Runs fn in a child process, waiting at most a minute for it to end: false
// when it did not (it is then killed) or did not end well.
bool ckEndsInChild(const std::function<bool()>& fn) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(fn() ? 0 : 1);
    int status = 0;
    for (int i = 0; i < 600; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ::usleep(100 * 1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// The type of what stands at path, a link not followed, and a link's text.
std::string ckNodeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) {
        char target[512] = {};
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISDIR(st.st_mode)) return "folder";
    if (S_ISCHR(st.st_mode)) return "device";
    return "file of " + std::to_string(st.st_size) + " bytes";
}

} // namespace

// Something other than a regular file at a name the store uses (the
// site's document, one an older build chose for the host, the store's
// count): a FIFO, a device, a folder, a link to a cookie file elsewhere or
// to nothing. The answer and the next request end at once, the node is
// left as it was (a link's file neither read nor written), and the rest
// of the store works: a cookie whose own document is blocked is not kept,
// and the log says why.
TEST_F(HttpCookieStore, NodesAtCookieFileNamesAreSkipped) {
    const std::string planted = dir + "/planted.xml";
    const std::string plantedText =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<cookies><cookie key=\".example.com,/\" "
        "v=\"0\" hostOnly=\"no\"><planted>1</planted></cookie></cookies>\n";
    struct Kind {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    const Kind kinds[] = {
        {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
        {"device",
         [](const std::string& p) {
             // The numbers of the null device, made in our own folder.
             return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         }},
        {"folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
        {"link to a file",
         [&](const std::string& p) { return ::symlink(planted.c_str(), p.c_str()) == 0; }},
        {"link to nothing",
         [&](const std::string& p) { return ::symlink((dir + "/none").c_str(), p.c_str()) == 0; }},
    };
    const struct {
        const char* name;
        bool blocksTheSite; // the cookie set cannot be kept
    } names[] = {
        {"example_com.xml", true},
        {"www_example_com.xml", false},
        {"cookies.count", false},
    };
    for (const Kind& kind : kinds) {
        for (const auto& at : names) {
            SCOPED_TRACE(std::string(kind.name) + " at " + at.name);
            runCommand("rm -rf '" + dir + "'/*");
            std::ofstream(planted) << plantedText;
            const std::string node = dir + "/" + at.name;
            if (!kind.make(node)) {
                EXPECT_EQ(std::string(kind.name), "device") << "cannot make the node";
                continue; // a device node needs the right to make one
            }
            const std::string before = ckNodeOf(node);
            const std::string result = dir + "/result.txt";
            const bool ended = ckEndsInChild([&] {
                HttpControl c;
                c.CookieDir.setString(dir.c_str());
                HttpClient client;
                HttpResult r;
                RecordingLog childLog;
                r.header.parse("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\n\r\n", childLog);
                (void)client.saveResponseCookies(c, "www.example.com", "/", false, r, childLog,
                                                 nullptr);
                StringBuffer line;
                client.addCookieHeader(c, "www.example.com", "/", false, line, childLog, nullptr);
                std::ofstream(result)
                    << line.getString() << "|"
                    << (childLog.has("Not a regular file; cookie file skipped.") ? "logged" : "");
                return true;
            });
            ASSERT_TRUE(ended) << "the answer or the request did not end";
            const std::string got = readWholeFile(result);
            EXPECT_NE(got.find("|logged"), std::string::npos) << got;
            EXPECT_EQ(got.substr(0, got.find('|')), at.blocksTheSite ? "" : "Cookie: a=1\r\n");
            EXPECT_EQ(ckNodeOf(node), before);
            EXPECT_EQ(readWholeFile(planted), plantedText);
            EXPECT_EQ(ckNodeOf(dir + "/none"), "missing");
        }
    }
}

// A save that cannot be written (a write cut short by a file size limit,
// as on a full disk) leaves no empty document and no staged file behind,
// and keeps an existing document as it was.
TEST_F(HttpCookieStore, AFailedSaveLeavesNoFileBehind) {
    const std::string doc = dir + "/example_com.xml";
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "a document was there" : "no document yet");
        runCommand("rm -rf '" + dir + "'/*");
        if (existing) {
            ASSERT_TRUE(save("www.example.com", "old=1; Path=/"));
        }
        const std::string before = existing ? readWholeFile(doc) : "";
        const bool ended = ckEndsInChild([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit small = {64, 64};
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return false;
            // Far larger than the limit.
            const std::string big = "big=" + std::string(2000, 'v') + "; Path=/";
            return !save("www.example.com", big.c_str());
        });
        EXPECT_TRUE(ended) << "the save did not fail";
        if (existing)
            EXPECT_EQ(readWholeFile(doc), before);
        else
            EXPECT_EQ(ckNodeOf(doc), "missing");
        for (const auto& e : std::filesystem::directory_iterator(dir))
            EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
}

// The bounds drop what RFC 6265 (5.3) drops first: expired cookies, then
// those least recently set or sent; an address is a domain of its own.
TEST(HttpCookieBounds, TheLeastRecentlyUsedLeaveFirst) {
    const std::string dir = makePeerDir("cookielru");
    auto fresh = [&](HttpControl& c, const char* name) {
        const std::string where = dir + "/" + name;
        c.CookieDir.setString(where.c_str());
        return where;
    };
    // A document of www.shop.test with the cookies p0..p178 last used long
    // ago (p0 first) and one more element's cookie.
    auto oldDoc = [&](const std::string& where, const std::string& more) {
        ASSERT_EQ(::mkdir(where.c_str(), 0700), 0);
        std::ofstream doc(where + "/shop_test.xml");
        doc << "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<cookies>"
               "<cookie key=\"www.shop.test,/\" v=\"0\" hostOnly=\"yes\">";
        for (int i = 0; i < CookieMgr::kMaxPerDomain - 1; ++i)
            doc << "<p" << i << " expire=\"\" secure=\"no\" created=\"1000\" used=\"" << 2000 + i
                << "\">v</p" << i << ">";
        doc << "</cookie>" << more << "</cookies>\n";
    };
    auto has = [](const std::string& sent, const std::string& name) {
        const std::vector<std::string> names = ckNames(sent);
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    {
        SCOPED_TRACE("a login cookie set again on every answer");
        HttpControl c;
        fresh(c, "login");
        ckAnswer(c, "www.shop.test", {"sid=LOGIN; Max-Age=3600"});
        for (int i = 0; i < 200; ++i)
            ckAnswer(c, "www.shop.test",
                     {"t" + std::to_string(i) + "=1; Path=/", "sid=LOGIN; Max-Age=3600"});
        const std::string sent = ckSent(c, "www.shop.test");
        EXPECT_TRUE(has(sent, "sid")) << sent;
        EXPECT_FALSE(has(sent, "t20")) << sent;
        EXPECT_TRUE(has(sent, "t21")) << sent;
        EXPECT_EQ(ckNames(sent).size(), static_cast<size_t>(CookieMgr::kMaxPerDomain));
    }
    {
        SCOPED_TRACE("a cookie sent lately, though set first");
        HttpControl c;
        const std::string where = fresh(c, "sent");
        oldDoc(where, "<cookie key=\"www.shop.test,/keep\" v=\"0\" hostOnly=\"yes\">"
                      "<k expire=\"\" secure=\"no\" created=\"500\" used=\"500\">v</k></cookie>");
        EXPECT_TRUE(has(ckSent(c, "www.shop.test", "/keep"), "k"));
        ckAnswer(c, "www.shop.test", {"n=1; Path=/"});
        const std::string sent = ckSent(c, "www.shop.test", "/keep");
        EXPECT_TRUE(has(sent, "k")) << sent;
        EXPECT_FALSE(has(sent, "p0")) << sent;
        EXPECT_TRUE(has(sent, "p1")) << sent;
        EXPECT_TRUE(has(sent, "n")) << sent;
    }
    {
        SCOPED_TRACE("an expired cookie, though used last");
        HttpControl c;
        const std::string where = fresh(c, "expired");
        oldDoc(where, "<cookie key=\"www.shop.test,/\" v=\"0\" hostOnly=\"yes\">"
                      "<e expire=\"Thu, 01 Jan 1970 00:00:00 GMT\" secure=\"no\" "
                      "created=\"9000000000000\" used=\"9000000000000\">v</e></cookie>");
        ckAnswer(c, "www.shop.test", {"n=1; Path=/"});
        const std::string sent = ckSent(c, "www.shop.test");
        EXPECT_TRUE(has(sent, "p0")) << sent;
        EXPECT_TRUE(has(sent, "n")) << sent;
        EXPECT_EQ(readWholeFile(where + "/shop_test.xml").find("<e "), std::string::npos);
    }
    for (const char* mode : {"files", "memory"}) {
        SCOPED_TRACE(std::string("an address's cookies beside another's, in ") + mode);
        HttpControl c;
        const std::string where = fresh(c, mode);
        if (std::string(mode) == "memory") c.CookieDir.setString("memory");
        ckAnswer(c, "10.0.0.1", {"router=session"});
        std::vector<std::string> flood;
        for (int i = 0; i < CookieMgr::kMaxPerDomain; ++i)
            flood.push_back("f" + std::to_string(i) + "=1");
        ckAnswer(c, "45.33.0.1", flood);
        EXPECT_EQ(ckSent(c, "10.0.0.1"), "router=session");
        EXPECT_EQ(ckNames(ckSent(c, "45.33.0.1")).size(),
                  static_cast<size_t>(CookieMgr::kMaxPerDomain));
        EXPECT_EQ(ckSent(c, "127.0.0.1"), "");
        if (std::string(mode) == "files") {
            EXPECT_EQ(runCommand("ls '" + where + "'"),
                      "10_0_0_1.xml\n45_33_0_1.xml\ncookies.count\n");
        }
    }
    removePeerDir(dir);
}

// An answer that adds cookies counts them into the store's count and looks
// at no other site's document while that count stays within the bound;
// a count past it (or none, as in a folder an older build filled) has the
// store counted and cut back to kMaxCookies.
TEST(HttpCookieBounds, TheStoreIsCountedOnlyPastItsBound) {
    const std::string dir = makePeerDir("cookiecount");
    constexpr int kEach = 160;
    constexpr int kSites = 20; // 3,200: within the bound and its slack
    static_assert(kSites * kEach > CookieMgr::kMaxCookies &&
                  (kSites + 3) * kEach > CookieMgr::kMaxCookies + CookieMgr::kStoreSlack);
    for (const std::string& where : {dir, std::string("memory")}) {
        SCOPED_TRACE(where);
        HttpControl c;
        c.CookieDir.setString(where.c_str());
        auto setCount = [&](const std::string& text) {
            if (where == dir)
                std::ofstream(dir + "/cookies.count") << text;
            else
                c.cookieMap.hashInsertString("cookies.count", text.c_str());
        };
        auto count = [&] {
            if (where == dir) return readWholeFile(dir + "/cookies.count");
            StringBuffer text;
            c.cookieMap.hashLookupString("cookies.count", text);
            return std::string(text.getString());
        };
        auto setSite = [&](int s) {
            std::vector<std::string> lines;
            for (int i = 0; i < kEach; ++i)
                lines.push_back("c" + std::to_string(i) + "=1; Path=/");
            ckAnswer(c, ("site" + std::to_string(s) + ".com").c_str(), lines);
            ckNextMillisecond();
        };
        auto total = [&](int sites) {
            size_t n = 0;
            for (int s = 0; s < sites; ++s)
                n += ckNames(ckSent(c, ("site" + std::to_string(s) + ".com").c_str())).size();
            return n;
        };
        for (int s = 0; s < kSites; ++s)
            setSite(s);
        EXPECT_EQ(count(), std::to_string(kSites * kEach));
        // A count that says little: the answers count on it, and the store
        // is not cut though it now holds more than its bound.
        setCount("10");
        for (int s = kSites; s < kSites + 3; ++s)
            setSite(s);
        EXPECT_EQ(count(), std::to_string(10 + 3 * kEach));
        EXPECT_EQ(total(kSites + 3), static_cast<size_t>((kSites + 3) * kEach));
        // A count past the bound: the next cookie added has the store cut.
        setCount(std::to_string(CookieMgr::kMaxCookies + CookieMgr::kStoreSlack));
        ckAnswer(c, "site0.com", {"one=1; Path=/"});
        EXPECT_EQ(total(kSites + 3), static_cast<size_t>(CookieMgr::kMaxCookies));
        EXPECT_EQ(count(), std::to_string(CookieMgr::kMaxCookies));
        // No count (a folder of an older build's): counted afresh.
        if (where == dir)
            std::remove((dir + "/cookies.count").c_str());
        else
            c.cookieMap.hashDelete("cookies.count");
        ckAnswer(c, "site1.com", {"two=1; Path=/"});
        EXPECT_EQ(count(), std::to_string(CookieMgr::kMaxCookies));
        EXPECT_EQ(total(kSites + 3), static_cast<size_t>(CookieMgr::kMaxCookies));
    }
    removePeerDir(dir);
}

// The whole road over TLS and plain HTTP, directly and through a proxy
// (its CONNECT tunnel for TLS, forwarding for plain requests): a Secure
// cookie set over TLS is sent over TLS only, and a plain answer can
// neither replace it, end it, nor set a Secure cookie of its own.
TEST(HttpCookieServer, APlainAnswerLeavesSecureCookiesAlone) {
    TestPki pki;
    ASSERT_TRUE(pki.make());
    CookieServer plain;
    CookieServer tls(pki.dir + "/server.pem", pki.dir + "/server.key");
    ASSERT_TRUE(plain.ready && tls.ready);
    Tinyproxy proxy(tls.port);
    ASSERT_TRUE(proxy.ready);
    const std::string root = platform::certStoreRoot();
    const std::string bundle = platform::systemCaBundle();
    platform::setCertStoreRoot(pki.dir + "/store");
    platform::setSystemCaBundle("");
    const std::string https = "https://localhost:" + std::to_string(tls.port);
    const std::string http = "http://localhost:" + std::to_string(plain.port);
    for (const bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "through the proxy" : "direct");
        ClsHttp h;
        h.options().CookieDir.setString("memory");
        h.options().ConnectTimeoutSec = 10;
        h.options().ReadTimeoutSec = 10;
        if (viaProxy) {
            XString proxyHost;
            proxyHost.setFromUtf8("127.0.0.1");
            h.put_ProxyDomain(proxyHost);
            h.put_ProxyPort(proxy.port);
        }
        auto raw = [&](const std::string& base, const std::string& set) {
            return ckGet(h, base + "/raw?h=" + urlEscape(set));
        };
        raw(https, "sid=SEC; Secure; Path=/");
        raw(https, "lang=en; Path=/");
        EXPECT_EQ(ckGet(h, https + "/echo"), "sid=SEC; lang=en");
        EXPECT_EQ(ckGet(h, http + "/echo"), "lang=en");
        raw(http, "sid=EVIL; Path=/");
        raw(http, "sid=; Path=/; Max-Age=0");
        raw(http, "forged=1; Secure; Path=/");
        raw(http, "lang=fr; Path=/");
        EXPECT_EQ(ckGet(h, https + "/echo"), "sid=SEC; lang=fr");
        EXPECT_EQ(ckGet(h, http + "/echo"), "lang=fr");
        // Over TLS the site may end its cookie.
        raw(https, "sid=; Path=/; Max-Age=0");
        EXPECT_EQ(ckGet(h, https + "/echo"), "lang=fr");
    }
    platform::setCertStoreRoot(root);
    platform::setSystemCaBundle(bundle);
}

// Another program's XML in the cookie folder is no cookie document: it is
// neither counted nor cut when the store is bounded, whatever its elements
// carry, and a site whose document name it holds stores nothing there.
TEST(HttpCookieBounds, OtherProgramsXmlIsLeftAlone) {
    const std::string dir = makePeerDir("cookieforeign");
    const auto doc = [](const char* root, bool keyed) {
        std::string text = "<?xml version=\"1.0\"?><" + std::string(root) + ">";
        for (int g = 0; g < 100; ++g) {
            text += keyed ? "<rec key=\"r" + std::to_string(g) + "\">"
                          : "<group" + std::to_string(g) + ">";
            for (int i = 0; i < 40; ++i)
                text += "<f" + std::to_string(i) + ">value</f" + std::to_string(i) + ">";
            text += keyed ? "</rec>" : "</group" + std::to_string(g) + ">";
        }
        return text + "</" + root + ">";
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"records.xml", doc("data", true)},
        {"appdata.xml", doc("settings", false)},
        // Named as a site's document, shaped as another program's.
        {"foreign_test.xml", doc("cookies", true)},
    };
    for (const auto& f : files)
        std::ofstream(dir + "/" + f.first) << f.second;
    HttpControl c;
    c.CookieDir.setString(dir.c_str());
    for (int s = 0; s < 5; ++s)
        ckAnswer(c, ("www.site" + std::to_string(s) + ".com").c_str(), {"sid=1; Path=/"});
    EXPECT_EQ(readWholeFile(dir + "/cookies.count"), "5");
    // A count past the bound has the whole store counted: the other
    // files are not cookies of it.
    std::ofstream(dir + "/cookies.count")
        << std::to_string(CookieMgr::kMaxCookies + CookieMgr::kStoreSlack);
    ckAnswer(c, "www.site9.com", {"sid=1; Path=/"});
    ckAnswer(c, "www.foreign.test", {"sid=1; Path=/"});
    EXPECT_EQ(ckSent(c, "www.foreign.test"), "");
    EXPECT_EQ(readWholeFile(dir + "/cookies.count"), "6");
    for (const auto& f : files)
        EXPECT_TRUE(readWholeFile(dir + "/" + f.first) == f.second) << f.first << " changed";
    EXPECT_EQ(ckSent(c, "www.site0.com"), "sid=1");
    removePeerDir(dir);
}

// Processes adding cookies to one folder at once, past the store's bound:
// the count stays the number of cookies the documents hold (it is changed
// under its lock only, a counting of the store included), so the bound
// still holds when they are done.
TEST(HttpCookieBounds, ProcessesAtOnceKeepTheCountRight) {
    const std::string dir = makePeerDir("cookieconc");
    constexpr int kProcesses = 6;
    constexpr int kSites = 1000;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HttpControl c;
            c.CookieDir.setString(dir.c_str());
            for (int s = 0; s < kSites; ++s)
                ckAnswer(c,
                         ("www.p" + std::to_string(p) + "s" + std::to_string(s) + ".test").c_str(),
                         {"a=1; Path=/", "b=2; Path=/", "c=3; Path=/"});
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string onDisk = runCommand("cat '" + dir + "'/*.xml | grep -o 'created=\"' | wc -l");
    const int64_t stored = std::stoll(onDisk);
    EXPECT_EQ(readWholeFile(dir + "/cookies.count"), std::to_string(stored));
    EXPECT_LE(stored, CookieMgr::kMaxCookies + CookieMgr::kStoreSlack);
    EXPECT_GE(stored, CookieMgr::kMaxCookies);
    removePeerDir(dir);
}

// A node standing at the count's name (here a directory) leaves the
// process a count of its own: the store is counted and cut only once it
// passes its bound and slack, not on every answer.
TEST(HttpCookieBounds, ACountThatCannotBeLockedIsKeptInTheProcess) {
    const std::string dir = makePeerDir("cookienocount");
    ASSERT_EQ(::mkdir((dir + "/cookies.count").c_str(), 0700), 0);
    constexpr int kEach = 150;
    constexpr int kSites = CookieMgr::kMaxCookies / kEach;
    HttpControl c;
    c.CookieDir.setString(dir.c_str());
    for (int s = 0; s < kSites + 10; ++s) {
        std::vector<std::string> lines;
        for (int i = 0; i < (s < kSites ? kEach : 3); ++i)
            lines.push_back("c" + std::to_string(i) + "=1; Path=/");
        ckAnswer(c, ("site" + std::to_string(s) + ".com").c_str(), lines);
    }
    size_t total = 0;
    for (int s = 0; s < kSites + 10; ++s)
        total += ckNames(ckSent(c, ("site" + std::to_string(s) + ".com").c_str())).size();
    EXPECT_EQ(total, static_cast<size_t>(CookieMgr::kMaxCookies + 30));
    ASSERT_EQ(::rmdir((dir + "/cookies.count").c_str()), 0);
    removePeerDir(dir);
}
