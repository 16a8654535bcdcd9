// Negotiate (SPNEGO over Kerberos) against real peers: a KDC of a realm made
// for the test, apache2 with mod_auth_gssapi accepting Negotiate logins only,
// and squid asking proxy clients for Negotiate. The servers' own logs (who
// logged in, which requests came) and the KDC's log (which tickets it
// issued) are the oracles.
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "tests/peers/KerberosPeers.h"
#include "tests/support/WaitUntil.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

struct negX {
    explicit negX(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

std::string negLog(ClsHttp& h) {
    StringBuffer t;
    h.log().getText(t);
    return t.getString();
}

std::string negGet(ClsHttp& h, const std::string& url, bool& ok) {
    StringBuffer text;
    ok = h.QuickGetStr(negX(url), text, nullptr);
    return text.getString();
}

size_t negCount(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

class HttpNegotiate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        realm = new KerberosRealm("alice", "Kerb-Pass1");
        apache = new ApacheNegotiate(*realm);
        std::ofstream(apache->www() + "page.txt") << "behind negotiate\n";
        started = realm->ready && apache->start();
    }
    static void TearDownTestSuite() {
        delete apache;
        delete realm;
        apache = nullptr;
        realm = nullptr;
    }
    void SetUp() override {
        if (!realm->why.empty()) GTEST_SKIP() << realm->why;
        ASSERT_TRUE(started) << "KDC or apache did not start";
        http = std::make_unique<ClsHttp>();
        http->options().ConnectTimeoutSec = 10;
        http->options().ReadTimeoutSec = 60;
    }
    void login(const std::string& user, const std::string& password) {
        http->put_Login(negX(user));
        http->put_Password(negX(password));
    }
    // The access-log lines of one test's requests (each test asks for a
    // path or query ending in a mark of its own), once the line awaited is
    // there: apache writes each request's line when it has answered.
    std::string accessOf(const std::string& mark, const std::string& awaited) {
        std::string mine;
        testhelp::waitUntil([&] {
            mine.clear();
            std::istringstream all(apache->accessLog());
            for (std::string line; std::getline(all, line);)
                if (line.find(mark + " ") != std::string::npos) mine += line + "\n";
            return mine.find(awaited) != std::string::npos;
        });
        return mine;
    }

    static KerberosRealm* realm;
    static ApacheNegotiate* apache;
    static bool started;
    std::unique_ptr<ClsHttp> http;
};

KerberosRealm* HttpNegotiate::realm = nullptr;
ApacheNegotiate* HttpNegotiate::apache = nullptr;
bool HttpNegotiate::started = false;

} // namespace

// A GET with a password: the ticket comes from the local KDC, apache logs the
// request under the user's principal, and one request carried the token.
TEST_F(HttpNegotiate, GetWithPasswordTicketFromLocalKdc) {
    login("alice", "Kerb-Pass1");
    bool ok = false;
    EXPECT_EQ(negGet(*http, apache->url("/page.txt?get"), ok), "behind negotiate\n")
        << negLog(*http);
    EXPECT_TRUE(ok);
    EXPECT_EQ(http->lastResult().header.statusCode(), 200);
    const std::string access = accessOf("?get", "alice@TS.TEST GET /page.txt?get 200");
    // The plain GET is refused, the one with the token served.
    EXPECT_NE(access.find("- GET /page.txt?get 401"), std::string::npos) << access;
    EXPECT_EQ(negCount(access, "GET /page.txt"), 2u) << access;
    const std::string kdc = realm->kdcLog();
    EXPECT_NE(kdc.find("AS_REQ"), std::string::npos);
    EXPECT_NE(kdc.find("alice@TS.TEST for krbtgt/TS.TEST@TS.TEST"), std::string::npos) << kdc;
    EXPECT_NE(kdc.find("alice@TS.TEST for HTTP/localhost@TS.TEST"), std::string::npos) << kdc;
    // The password never reaches the log.
    EXPECT_EQ(negLog(*http).find("Kerb-Pass1"), std::string::npos);
}

// The realm may come with the user ("DOMAIN\user", "DOMAIN/user") or from
// LoginDomain; a lower-case domain names the upper-case realm.
TEST_F(HttpNegotiate, LoginFormsNameTheRealm) {
    struct Case {
        const char* login;
        const char* domain;
    } cases[] = {
        {"TS.TEST\\alice", ""}, {"ts.test/alice", ""}, {"alice", "TS.TEST"}, {"alice@TS.TEST", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        http = std::make_unique<ClsHttp>();
        http->options().ConnectTimeoutSec = 10;
        login(c.login, "Kerb-Pass1");
        http->put_LoginDomain(negX(c.domain));
        bool ok = false;
        EXPECT_EQ(negGet(*http, apache->url("/page.txt"), ok), "behind negotiate\n")
            << negLog(*http);
        EXPECT_TRUE(ok);
    }
}

// A wrong password or an unknown user gets no ticket: nothing more than the
// first plain GET goes to the server, the 401 stays the result, and the
// KDC's refusal is in the log.
TEST_F(HttpNegotiate, RefusedLoginsSendNoToken) {
    struct Case {
        const char* user;
        const char* password;
    } cases[] = {{"alice", "wrong"}, {"mallory", "Kerb-Pass1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        http = std::make_unique<ClsHttp>();
        http->options().ConnectTimeoutSec = 10;
        login(c.user, c.password);
        bool ok = true;
        const std::string query = std::string("refused-") + c.user;
        negGet(*http, apache->url("/page.txt?" + query), ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(http->lastResult().header.statusCode(), 401);
        const std::string text = negLog(*http);
        EXPECT_NE(text.find("securityLibraryError"), std::string::npos) << text;
        EXPECT_EQ(
            negCount(accessOf("?" + query, "GET /page.txt?" + query + " 401"), "GET /page.txt"),
            1u);
    }
}

// Without Login and Password the credential cache is used (kinit's ticket);
// with an empty cache the login fails cleanly.
TEST_F(HttpNegotiate, DefaultCredentialsAreTheCredentialCache) {
    ASSERT_TRUE(realm->kinit());
    bool ok = false;
    EXPECT_EQ(negGet(*http, apache->url("/page.txt"), ok), "behind negotiate\n") << negLog(*http);
    EXPECT_TRUE(ok);
    EXPECT_NE(negLog(*http).find("NegotiateLogin: default"), std::string::npos);

    realm->kdestroy();
    http = std::make_unique<ClsHttp>();
    http->options().ConnectTimeoutSec = 10;
    negGet(*http, apache->url("/page.txt"), ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(http->lastResult().header.statusCode(), 401);
}

// A redirect to another server offers it no login: not even a ticket from
// the credential cache goes there, and its 401 stays the answer.
TEST_F(HttpNegotiate, NoTicketForAServerARedirectLedTo) {
    AuthTestServer first("alice", "unused", "TS.TEST");
    ASSERT_TRUE(first.ready);
    ASSERT_TRUE(realm->kinit());
    bool ok = true;
    negGet(*http, first.url("/cross?to=" + apache->url("/page.txt?redirected")), ok);
    realm->kdestroy();
    EXPECT_FALSE(ok);
    EXPECT_EQ(http->lastResult().header.statusCode(), 401) << negLog(*http);
    const std::string access = accessOf("?redirected", "GET /page.txt?redirected 401");
    EXPECT_EQ(negCount(access, "GET /page.txt"), 1u) << access;
    EXPECT_EQ(access.find("alice@TS.TEST"), std::string::npos) << access;
}

// A prepared request: after the 401 the request goes once more with the
// token in its own Authorization line, body and all; no bodiless copy is
// sent first (apache would have run the script for it).
TEST_F(HttpNegotiate, PostCarriesTheTokenItself) {
    login("alice", "Kerb-Pass1");
    for (bool upFront : {false, true}) {
        SCOPED_TRACE(upFront ? "NegotiateAuth set" : "after a 401");
        http->options().NegotiateAuth = upFront;
        // PostXml sends no query: the mark is extra path after the script.
        const std::string mark = upFront ? "/post-upfront" : "/post-after-401";
        std::unique_ptr<ClsHttpResponse> resp(http->PostXml(negX(apache->url("/cgi/echo" + mark)),
                                                            negX("<a>xml body</a>"), negX("utf-8"),
                                                            nullptr));
        ASSERT_NE(resp, nullptr) << negLog(*http);
        const std::string body(reinterpret_cast<const char*>(resp->body().getData()),
                               resp->body().getSize());
        EXPECT_EQ(resp->result().header.statusCode(), 200);
        EXPECT_NE(body.find("user=alice@TS.TEST method=POST"), std::string::npos) << body;
        EXPECT_NE(body.find("<a>xml body</a>"), std::string::npos) << body;
        const std::string done = "alice@TS.TEST POST /cgi/echo" + mark + " 200";
        const std::string access = accessOf(mark, done);
        EXPECT_EQ(negCount(access, done), 1u) << access;
        EXPECT_EQ(negCount(access, "POST /cgi/echo"), upFront ? 1u : 2u) << access;
    }
}

// squid lets only Negotiate-authenticated clients through: the 407 is
// answered by a tunnel opened with a Negotiate login, and squid's log names
// the user.
TEST_F(HttpNegotiate, ThroughAProxyAskingForNegotiate) {
    SquidNegotiate squid(*realm);
    ASSERT_TRUE(squid.ready);
    NginxServer nginx;
    std::ofstream(nginx.www() + "page.txt") << "through the proxy\n";
    ASSERT_TRUE(nginx.start());
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/page.txt";
    {
        ClsHttp h;
        h.options().ConnectTimeoutSec = 10;
        // The proxy's service principal is HTTP/localhost.
        h.put_ProxyDomain(negX("localhost"));
        h.put_ProxyPort(squid.port);
        h.put_ProxyLogin(negX("alice"));
        h.put_ProxyPassword(negX("Kerb-Pass1"));
        bool ok = false;
        EXPECT_EQ(negGet(h, url, ok), "through the proxy\n") << negLog(h);
        EXPECT_TRUE(ok);
        EXPECT_NE(negLog(h).find("Retrying after proxy authentication..."), std::string::npos);

        ClsHttp wrong;
        wrong.options().ConnectTimeoutSec = 10;
        wrong.put_ProxyDomain(negX("localhost"));
        wrong.put_ProxyPort(squid.port);
        wrong.put_ProxyLogin(negX("alice"));
        wrong.put_ProxyPassword(negX("nope"));
        negGet(wrong, url, ok);
        EXPECT_FALSE(ok);
        EXPECT_NE(negLog(wrong).find("Proxy Negotiate authentication failed."), std::string::npos)
            << negLog(wrong);
    }
    std::string access;
    testhelp::waitUntil([&] {
        access = squid.accessLog();
        return access.find("TCP_TUNNEL/200") != std::string::npos &&
               access.find("alice@TS.TEST") != std::string::npos;
    });
    EXPECT_NE(access.find("TCP_TUNNEL/200"), std::string::npos) << access;
    EXPECT_NE(access.find("alice@TS.TEST"), std::string::npos) << access;
}
