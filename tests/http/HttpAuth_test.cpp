// Authentication and redirects of the GET flow against real peers on
// 127.0.0.1: lighttpd checking Digest logins, a python3 server checking
// Basic, Digest without qop and MD5-sess, and NTLM (python3-ntlm-auth's
// NTOWFv2 is the oracle for our Type 3 answer), redirect chains, and
// squid asking for NTLM as a proxy. Also the Digest vector of RFC 2617,
// the challenge parser and Location resolution.
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/auth/HttpDigestAuth.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/HttpAuthPeers.h"
#include "tests/support/ScopedCodePages.h"
#include "tests/support/WaitUntil.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::nettest::RecordingLog;

namespace {

struct AuthArg {
    explicit AuthArg(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

std::string logText(ClsHttp& h) {
    StringBuffer t;
    h.log().getText(t);
    return t.getString();
}

std::string get(ClsHttp& h, const std::string& url, bool* ok = nullptr) {
    StringBuffer text;
    const bool r = h.QuickGetStr(AuthArg(url), text, nullptr);
    if (ok) *ok = r;
    return text.getString();
}

size_t countOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

// RFC 2617 section 3.5, with its client nonce.
TEST(HttpDigest, Rfc2617Example) {
    RecordingLog log;
    StringBuffer line;
    ASSERT_TRUE(HttpDigestAuthWithNonce(
        "Mufasa", "Circle Of Life", "GET", "/dir/index.html",
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        "0a4f113b", line, log));
    const std::string s = line.getString();
    // The log shows the line without the response hash.
    EXPECT_TRUE(log.has("AuthorizationHdr: Authorization: Digest username=\"Mufasa\""));
    EXPECT_FALSE(log.has("6629fae49393a05397450978507c4ef1"));
    EXPECT_EQ(s.rfind("Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\"", 0),
              0u);
    EXPECT_NE(s.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos);
    EXPECT_NE(s.find(", qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\""), std::string::npos);
    EXPECT_NE(s.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
    EXPECT_NE(s.find("algorithm=\"MD5\""), std::string::npos);
}

TEST(HttpDigest, RefusedChallenges) {
    struct Case {
        const char* challenge;
        const char* error;
    } cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
         "Unsupported qop for HTTP digest authentication."},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "Unsupported algorithm"},
        {"Basic realm=\"r\"", "Not a readable Digest challenge."},
        {"Digest realm=\"r, nonce=\"n", "Not a readable Digest challenge."},
    };
    for (const Case& c : cases) {
        RecordingLog log;
        StringBuffer line;
        EXPECT_FALSE(HttpDigestAuth("u", "p", "GET", "/", c.challenge, line, log)) << c.challenge;
        EXPECT_TRUE(log.has(c.error)) << c.challenge;
        EXPECT_EQ(line.getSize(), 0);
    }
}

TEST(HttpDigest, ChallengeParser) {
    AuthChallenge c;
    ASSERT_TRUE(c.parse("Digest realm=\"a \\\"b\\\", c\", nonce=abc,qop=\"auth\" , stale=FALSE"));
    EXPECT_EQ(c.scheme, "Digest");
    ASSERT_NE(c.param("realm"), nullptr);
    EXPECT_EQ(*c.param("realm"), "a \"b\", c");
    EXPECT_EQ(*c.param("NONCE"), "abc");
    EXPECT_EQ(*c.param("qop"), "auth");
    EXPECT_EQ(*c.param("stale"), "FALSE");
    ASSERT_TRUE(c.parse("NTLM TlRMTVNTUAACAAAA=="));
    EXPECT_EQ(c.scheme, "NTLM");
    EXPECT_EQ(c.token, "TlRMTVNTUAACAAAA==");
    ASSERT_TRUE(c.parse("Negotiate"));
    EXPECT_TRUE(c.token.empty());
    EXPECT_TRUE(c.params.empty());
    // A second challenge after ours ends the parameters.
    ASSERT_TRUE(c.parse("Digest realm=\"x\", Basic realm=\"y\""));
    EXPECT_EQ(c.params.size(), 1u);
    EXPECT_FALSE(c.parse(""));
    EXPECT_FALSE(c.parse("  =x"));
    EXPECT_FALSE(c.parse(std::string(AuthChallenge::kMaxLength + 1, 'a').c_str()));
}

TEST(HttpRedirect, ResolveLocation) {
    struct Case {
        const char* base;
        const char* location;
        const char* expected;
    } cases[] = {
        {"http://h/a/x", "/b", "http://h/b"},
        {"http://h", "/b", "http://h/b"},
        {"https://h:8443/a/x?q=1", "/b?c", "https://h:8443/b?c"},
        {"http://h/a/x", "HTTPS://other/p", "HTTPS://other/p"},
        {"http://h/a/x", "page.html", "http://h/a/page.html"},
        {"http://h/a/x", "../up.html", "http://h/up.html"},
        // Only a real scheme makes a Location absolute.
        {"http://h/a/x", "httpdocs/p", "http://h/a/httpdocs/p"},
        {"https://h/a/x", "//other:81/p", "https://other:81/p"},
        {"nohost", "/b", ""},
    };
    for (const Case& c : cases) {
        StringBuffer out;
        HttpClient::resolveLocation(c.base, c.location, out);
        EXPECT_STREQ(out.getString(), c.expected) << c.base << " + " << c.location;
    }
}

class HttpAuthPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new AuthTestServer("alice", "Wonder-Land1", "TSDOM");
        other = new AuthTestServer("alice", "Wonder-Land1", "TSDOM");
    }
    static void TearDownTestSuite() {
        delete server;
        delete other;
        server = other = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->ready && other->ready);
        http.options().ConnectTimeoutSec = 5;
        http.options().ReadTimeoutSec = 10;
        server->takeRequests();
        other->takeRequests();
    }
    void login(const char* user = "alice", const char* password = "Wonder-Land1") {
        http.put_Login(AuthArg(user));
        http.put_Password(AuthArg(password));
    }
    static AuthTestServer* server;
    static AuthTestServer* other;
    ClsHttp http;
};

AuthTestServer* HttpAuthPeers::server = nullptr;
AuthTestServer* HttpAuthPeers::other = nullptr;

TEST_F(HttpAuthPeers, RedirectTable) {
    struct Case {
        std::string path;
        bool ok;
        std::string body;
        std::string finalPath;
    } cases[] = {
        {"/chain/0/8", true, "chain end 8", "/chain/8/8"},
        {"/moved", true, "final", "/final"},
        {"/dir/rel", true, "page in dir", "/dir/page.html"},
        {"/httpdocs", true, "relative http name", "/httpdocs-page"},
        {"/blank", true, "blank ok", "/with%20blank"},
    };
    for (const Case& c : cases) {
        ClsHttp h;
        bool ok = false;
        EXPECT_EQ(get(h, server->url(c.path), &ok), c.body) << c.path;
        EXPECT_EQ(ok, c.ok) << c.path;
        EXPECT_TRUE(h.lastResult().wasRedirected.load()) << c.path;
        StringBuffer final;
        h.get_FinalRedirectUrl(final);
        EXPECT_EQ(std::string(final.getString()), server->url(c.finalPath)) << c.path;
    }
    // The chain of 8 went out as 9 requests; one more redirect is refused.
    const std::string heads = server->takeRequests();
    EXPECT_EQ(countOf(heads, "GET /chain/"), 9u);
    bool ok = true;
    get(http, server->url("/chain/0/9"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(logText(http).find("Aborted to avoid infinite redirects."), std::string::npos);
    EXPECT_EQ(countOf(server->takeRequests(), "GET /chain/"), 9u);

    // 303 is not followed; a 302 without Location fails.
    ClsHttp h303;
    get(h303, server->url("/see-other"), &ok);
    EXPECT_EQ(h303.lastResult().header.statusCode(), 303);
    EXPECT_FALSE(h303.lastResult().wasRedirected.load());
    ClsHttp none;
    get(none, server->url("/nolocation"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(logText(none).find("Got 301/302 redirect, but no new location."), std::string::npos);

    // Not following: the 302 is the answer, the target is still reported.
    ClsHttp still;
    still.options().FollowRedirects = false;
    get(still, server->url("/dir/rel"), &ok);
    EXPECT_EQ(still.lastResult().header.statusCode(), 302);
    EXPECT_TRUE(still.lastResult().wasRedirected.load());
    StringBuffer final;
    still.get_FinalRedirectUrl(final);
    EXPECT_EQ(std::string(final.getString()), server->url("/dir/page.html"));
}

TEST_F(HttpAuthPeers, CredentialsStayWithTheirServer) {
    login();
    // Same server: Basic goes along on every hop.
    const std::string same = server->url("/cross?to=" + server->url("/record"));
    EXPECT_EQ(get(http, same).rfind("auth:Basic ", 0), 0u);
    // Another server (another port) sees no Authorization at all, and the
    // settings are back for later requests.
    const std::string away = server->url("/cross?to=" + other->url("/record"));
    EXPECT_EQ(get(http, away), "auth:none");
    EXPECT_EQ(other->takeRequests().find("Authorization"), std::string::npos);
    EXPECT_EQ(get(http, server->url("/basic")), "basic ok");
}

// The NTLM answer of a login that ends in a redirect is not carried to the
// other server, nor is a login started there.
TEST_F(HttpAuthPeers, AnNtlmLoginEndingInARedirectStaysWithItsServer) {
    login("TSDOM\\alice");
    http.options().NTLMAuth = true;
    bool ok = false;
    EXPECT_EQ(get(http, server->url("/ntlm-moved?to=" + other->url("/record")), &ok), "auth:none")
        << logText(http);
    EXPECT_TRUE(ok);
    const std::string seen = other->takeRequests();
    EXPECT_NE(seen.find("GET /record"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
    // The first server did see the whole login.
    EXPECT_EQ(countOf(server->takeRequests(), "Authorization: NTLM "), 2u);
    // The settings are back: the next login works as before.
    EXPECT_EQ(get(http, server->url("/ntlm")), "ntlm ok alice");
}

TEST_F(HttpAuthPeers, BasicAndDigestWithoutQop) {
    bool ok = false;
    get(http, server->url("/basic"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(http.lastResult().header.statusCode(), 401);
    EXPECT_NE(logText(http).find("Cannot authenticate.  Login and/or password not provided."),
              std::string::npos);
    login();
    EXPECT_EQ(get(http, server->url("/basic"), &ok), "basic ok");
    EXPECT_TRUE(ok);
    login("alice", "wrong");
    get(http, server->url("/basic"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(logText(http).find("Try Basic authentication?"), std::string::npos);

    login();
    http.options().DigestAuth = true;
    server->takeRequests();
    EXPECT_EQ(get(http, server->url("/digest-noqop"), &ok), "digest ok");
    EXPECT_TRUE(ok);
    EXPECT_EQ(get(http, server->url("/digest-sess"), &ok), "sess ok");
    EXPECT_TRUE(ok);
    const std::string heads = server->takeRequests();
    EXPECT_NE(heads.find("algorithm=\"MD5-sess\""), std::string::npos);
    // Digest mode sends no Basic line up front.
    EXPECT_EQ(heads.find("Authorization: Basic"), std::string::npos);
}

// A challenge whose body is in a coding the client cannot undo is still a
// challenge: the login goes on (GET and a request with a body, Digest and
// NTLM), and a challenge that stays the answer still fails the call.
TEST_F(HttpAuthPeers, AChallengeWhoseBodyDoesNotDecodeStillLeadsToTheLogin) {
    login();
    http.options().DigestAuth = true;
    bool ok = false;
    EXPECT_EQ(get(http, server->url("/digest-noqop?coded"), &ok), "digest ok") << logText(http);
    EXPECT_TRUE(ok);
    DataBuffer bytes, answer;
    bytes.append("posted", 6);
    XString out;
    EXPECT_TRUE(http.PostBinary(AuthArg(server->url("/digest-noqop?coded")), bytes,
                                AuthArg("application/octet-stream"), false, false, out, nullptr))
        << logText(http);
    EXPECT_EQ(std::string(out.getUtf8()), "digest ok");

    http.options().DigestAuth = false;
    login("TSDOM\\alice");
    http.options().NTLMAuth = true;
    EXPECT_EQ(get(http, server->url("/ntlm?coded"), &ok), "ntlm ok alice") << logText(http);
    EXPECT_TRUE(ok);
    http.options().NTLMAuth = false;

    login("alice", "wrong");
    EXPECT_EQ(get(http, server->url("/basic?coded"), &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(http.lastResult().header.statusCode(), 401);

    // A challenge no login answers is the answer, read like any other: a
    // body that does not decode fails the call (before, the requests with
    // a body came back true with status 401 and an empty text).
    const std::string refused = server->url("/basic?coded");
    EXPECT_FALSE(http.PostBinary(AuthArg(refused), bytes, AuthArg("application/octet-stream"),
                                 false, false, out, nullptr));
    EXPECT_EQ(http.lastResult().header.statusCode(), 401);
    EXPECT_NE(logText(http).find("its body does not decode"), std::string::npos) << logText(http);
    // (PutText sends no query.)
    EXPECT_FALSE(http.PutText(AuthArg(server->url("/basic/coded")), AuthArg("text"),
                              AuthArg("utf-8"), AuthArg("text/plain"), false, false, out, nullptr));
    EXPECT_EQ(http.lastResult().header.statusCode(), 401);
    // Without any login to offer, the same.
    login("", "");
    EXPECT_FALSE(http.PostBinary(AuthArg(refused), bytes, AuthArg("application/octet-stream"),
                                 false, false, out, nullptr));
    // The same challenge with a body that decodes stays a successful call.
    EXPECT_TRUE(http.PostBinary(AuthArg(server->url("/basic")), bytes,
                                AuthArg("application/octet-stream"), false, false, out, nullptr));
    EXPECT_EQ(http.lastResult().header.statusCode(), 401);
    EXPECT_EQ(std::string(out.getUtf8()), "no");
}

// Logins go as UTF-8 (RFC 7617, and what Digest servers hash) even where the
// ANSI code page is windows-1252 and lacks some of the characters.
TEST(HttpAuthUtf8, BasicAndDigestLoginsAreUtf8WhateverTheCodePage) {
    testhelp::ScopedCodePages western(1252);
    const std::string user = "j\xC3\xBCrgen",
                      password = "P\xC3\xA4ss-\xE2\x82\xAC-\xE6\x97\xA5\xF0\x9F\x98\x80";
    AuthTestServer server(user, password, "TSDOM");
    ASSERT_TRUE(server.ready);
    for (bool digest : {false, true}) {
        SCOPED_TRACE(digest ? "digest" : "basic");
        ClsHttp http;
        http.options().ConnectTimeoutSec = 5;
        http.options().ReadTimeoutSec = 10;
        http.options().DigestAuth = digest;
        http.put_Login(AuthArg(user));
        http.put_Password(AuthArg(password));
        bool ok = false;
        EXPECT_EQ(get(http, server.url(digest ? "/digest-noqop" : "/basic"), &ok),
                  digest ? "digest ok" : "basic ok")
            << logText(http);
        EXPECT_TRUE(ok);
    }
}

TEST_F(HttpAuthPeers, Ntlm) {
    http.options().NTLMAuth = true;
    bool ok = true;
    // No login: no logged-on user to fall back on.
    get(http, server->url("/ntlm"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(logText(http).find("NTLM authentication needs a Login and Password."),
              std::string::npos);

    login("TSDOM\\alice");
    EXPECT_EQ(get(http, server->url("/ntlm"), &ok), "ntlm ok alice");
    EXPECT_TRUE(ok);
    const std::string heads = server->takeRequests();
    EXPECT_EQ(countOf(heads, "Authorization: NTLM "), 2u);
    EXPECT_EQ(http.lastResult().header.statusCode(), 200);

    // The domain from LoginDomain, the user alone in Login.
    login("alice");
    http.put_LoginDomain(AuthArg("TSDOM"));
    EXPECT_EQ(get(http, server->url("/ntlm"), &ok), "ntlm ok alice");

    login("alice", "wrong");
    get(http, server->url("/ntlm"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(http.lastResult().header.statusCode(), 401);

    // Negotiate alone goes to the Negotiate package, which has no
    // credentials here (no Kerberos ticket): a clean refusal.
    login();
    get(http, server->url("/negotiate-only"), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(http.lastResult().header.statusCode(), 401);
    EXPECT_NE(logText(http).find("Using Negotiate Authentication..."), std::string::npos);
}

TEST(HttpAuthLighttpd, DigestMd5) {
    LighttpdDigest server("bob", "Pass-W0rd");
    std::ofstream(server.www() + "md5/a.txt") << "digest protected\n";
    ASSERT_TRUE(server.start());
    ClsHttp http;
    http.options().ConnectTimeoutSec = 5;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/md5/a.txt";
    bool ok = true;
    get(http, url, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(http.lastResult().header.statusCode(), 401);
    http.put_Login(AuthArg("bob"));
    http.put_Password(AuthArg("Pass-W0rd"));
    // Without DigestAuth (scripts cannot set it) Basic goes first, is
    // refused, and the Digest challenge is answered.
    EXPECT_EQ(get(http, url, &ok), "digest protected\n");
    EXPECT_TRUE(ok);
    http.options().DigestAuth = true;
    EXPECT_EQ(get(http, url, &ok), "digest protected\n");
    EXPECT_TRUE(ok);
    http.put_Password(AuthArg("wrong"));
    get(http, url, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(http.lastResult().header.statusCode(), 401);
}

// squid lets only NTLM-authenticated clients through: the 407 is answered by
// a tunnel opened with an NTLM login, and the GET goes again through it.
TEST(HttpAuthSquid, ProxyNtlm) {
    SquidNtlm squid("carol", "Proxy-Pass1", "TSDOM");
    ASSERT_TRUE(squid.ready);
    // The server behind the tunnel records which proxy login reached it.
    NginxServer nginx("log_format creds '$request_uri proxy=[$http_proxy_authorization]';\n"
                      " access_log @DIR@/creds.log creds;\n");
    std::ofstream(nginx.www() + "page.txt") << "through the proxy\n";
    ASSERT_TRUE(nginx.start());
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/page.txt";

    {
        ClsHttp http;
        http.options().ConnectTimeoutSec = 5;
        http.put_ProxyDomain(AuthArg("127.0.0.1"));
        http.put_ProxyPort(squid.port);
        bool ok = true;
        get(http, url, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(http.lastResult().header.statusCode(), 407);
        EXPECT_NE(logText(http).find("ProxyLogin and ProxyPassword are not set"),
                  std::string::npos);

        http.put_ProxyLogin(AuthArg("carol"));
        http.put_ProxyPassword(AuthArg("Proxy-Pass1"));
        EXPECT_EQ(get(http, url, &ok), "through the proxy\n") << logText(http) << squid.cacheLog();
        EXPECT_TRUE(ok);
        EXPECT_NE(logText(http).find("Retrying after proxy authentication..."), std::string::npos);
        // Kept: the next GET goes through the same tunnel without a new login.
        EXPECT_EQ(get(http, url, &ok), "through the proxy\n") << logText(http) << squid.cacheLog();
        EXPECT_EQ(logText(http).find("Retrying after proxy authentication..."), std::string::npos);
    }
    // Both GETs reached nginx through the tunnel without the proxy's login.
    std::string creds;
    testhelp::waitUntil([&] {
        std::ifstream f(nginx.dir + "/creds.log");
        creds.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return countOf(creds, "/page.txt") >= 2;
    });
    EXPECT_EQ(countOf(creds, "/page.txt proxy=[-]"), 2u) << creds;
    // The proxy logs the tunnel, under the NTLM user, once it is closed.
    std::string access;
    testhelp::waitUntil([&] {
        access = squid.accessLog();
        return access.find(" carol ") != std::string::npos;
    });
    EXPECT_NE(access.find("TCP_TUNNEL/200"), std::string::npos) << access << squid.cacheLog();
    EXPECT_NE(access.find(" carol "), std::string::npos) << access;

    // A wrong password is refused by the proxy.
    ClsHttp wrong;
    wrong.options().ConnectTimeoutSec = 5;
    wrong.put_ProxyDomain(AuthArg("127.0.0.1"));
    wrong.put_ProxyPort(squid.port);
    wrong.put_ProxyLogin(AuthArg("carol"));
    wrong.put_ProxyPassword(AuthArg("nope"));
    bool ok = true;
    get(wrong, url, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(logText(wrong).find("Proxy NTLM authentication failed."), std::string::npos);
}
