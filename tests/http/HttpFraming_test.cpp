// An answer is read only by its own framing: bytes a server sends past it
// (after a counted body, after the last chunk, after a bodiless answer that
// names a length, as a HEAD answer's body; with the answer, in a write or
// TLS record of their own right behind it, while the connection waits, or
// once the next request went out) are never taken for the answer to the
// next request on the kept connection: over plain TCP, over TLS, and over
// TLS through an HTTP proxy's CONNECT tunnel (tinyproxy).

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/HttpClient.h"
#include "http/HttpConnPool.h"
#include "http/HttpControl.h"
#include "http/request/ClsHttpRequest.h"
#include "platform/certstore.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/WaitUntil.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

using SurplusServer = SurplusHttpServer;

std::string bodyOf(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

std::string logOf(ClsHttp& http) {
    StringBuffer t;
    http.log().getText(t);
    return t.getString();
}

// Whether what the server sent with or after the first answer has come to
// the client (on its socket, or taken in already), or the connection is
// gone: a client can act only on bytes that came, and through a relay they
// may still be on their way when the call returns.
bool surplusCame(ClsHttp& http) {
    HttpConnPool& pool = http.pool();
    for (int32_t i = 0; i < pool.size(); ++i) {
        HttpClient* c = pool.at(i);
        if (c == nullptr) continue;
        LoggedSocket2& s = c->connection();
        TessaroSocket& tcp = c->isTls() ? s.channel().tcpSocket() : s.socket();
        if (!tcp.isConnected() || s.pending().getSize() != 0 ||
            (c->isTls() && s.channel().holdsReceived()))
            continue;
        pollfd p{tcp.handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
    }
    return true;
}

// One request for the target: through the GET flow, or as a request
// object. True for a 200; got receives the body.
bool ask(ClsHttp& http, const SurplusHttpServer& srv, const std::string& target, bool request,
         std::string& got) {
    got.clear();
    if (!request) {
        DataBuffer body;
        const bool ok = http.QuickGet(srv.url(target).c_str(), body, nullptr);
        got = bodyOf(body);
        return ok && http.lastResult().header.statusCode() == 200;
    }
    ClsHttpRequest req;
    XString ru;
    ru.setFromUtf8(srv.url(target).c_str());
    if (!req.SetFromUrl(ru, true)) {
        ADD_FAILURE() << "SetFromUrl " << target;
        return false;
    }
    XString domain;
    domain.setFromUtf8(srv.host().c_str());
    std::unique_ptr<ClsHttpResponse> r(
        http.SynchronousRequest(domain, srv.port, srv.tls, req, nullptr));
    if (r) got = bodyOf(r->body());
    return r != nullptr && r->result().header.statusCode() == 200;
}

enum class Transport { Plain, Tls, TlsTunnel };

const char* transportName(Transport t) {
    return t == Transport::Plain ? "plain" : t == Transport::Tls ? "tls" : "tlsTunnel";
}

// One server per transport for the whole suite: plain, TLS with the test
// CA's certificate, and tinyproxy in front of the TLS one.
class SurplusFraming : public ::testing::TestWithParam<Transport> {
protected:
    static void SetUpTestSuite() {
        plain = new SurplusServer();
        pki = new TestPki();
        pkiOk = pki->make();
        tlsServer = new SurplusServer(pki->dir + "/server.pem", pki->dir + "/server.key");
        proxy = new Tinyproxy(tlsServer->port);
    }
    static void TearDownTestSuite() {
        delete proxy;
        delete tlsServer;
        delete plain;
        delete pki;
    }
    void SetUp() override {
        ASSERT_TRUE(pkiOk);
        ASSERT_TRUE(plain->ready);
        ASSERT_TRUE(tlsServer->ready);
        ASSERT_TRUE(proxy->ready);
        platform::setCertStoreRoot(pki->dir + "/store");
        platform::setSystemCaBundle("");
    }
    static SurplusServer& server() { return GetParam() == Transport::Plain ? *plain : *tlsServer; }
    // A client with short time-outs, through the proxy for the tunnel.
    static std::unique_ptr<ClsHttp> client() {
        auto http = std::make_unique<ClsHttp>();
        http->options().ConnectTimeoutSec = 5;
        http->options().ReadTimeoutSec = 5;
        if (GetParam() == Transport::TlsTunnel) {
            XString d;
            d.setFromUtf8("127.0.0.1");
            http->put_ProxyDomain(d);
            http->put_ProxyPort(proxy->port);
        }
        return http;
    }

    static SurplusServer* plain;
    static SurplusServer* tlsServer;
    static Tinyproxy* proxy;
    static TestPki* pki;
    static bool pkiOk;
};

SurplusServer* SurplusFraming::plain = nullptr;
SurplusServer* SurplusFraming::tlsServer = nullptr;
Tinyproxy* SurplusFraming::proxy = nullptr;
TestPki* SurplusFraming::pki = nullptr;
bool SurplusFraming::pkiOk = false;

} // namespace

TEST_P(SurplusFraming, SurplusBytesAreNeverTheNextAnswer) {
    SurplusServer& srv = server();
    const char* cases[] = {"length", "chunked", "chunked-trailer", "both", "both-short",
                           "204",    "304",     "204-chunked",     "100",  "head"};
    const char* whens[] = {"now", "next", "split", "idle", "after"};
    // The next request: through the GET flow, or as a request object.
    const char* nexts[] = {"get", "request"};
    int serial = 0;
    for (const char* kase : cases) {
        for (const char* when : whens) {
            // Bytes that come only after the next request went out are
            // that request's answer for all a client can tell, unless the
            // first answer's own framing said the connection was done for.
            const std::string k(kase);
            if (std::string(when) == "after" && k != "both" && k != "both-short" && k != "204" &&
                k != "304" && k != "204-chunked")
                continue;
            for (const char* next : nexts) {
                const std::string label = std::string(kase) + "/" + when + "/" + next;
                SCOPED_TRACE(label);
                std::unique_ptr<ClsHttp> client = SurplusFraming::client();
                ClsHttp& http = *client;
                const int lateBefore = srv.lateSent();
                const std::string first = srv.url(std::string("/c/") + kase + "/" + when);
                XString u;
                u.setFromUtf8(first.c_str());
                if (std::string(kase) == "head") {
                    std::unique_ptr<ClsHttpResponse> r(http.GetHead(u, nullptr));
                } else {
                    StringBuffer ignored;
                    (void)http.QuickGetStr(u, ignored, nullptr);
                }
                if (std::string(when) == "idle") {
                    ASSERT_TRUE(testhelp::waitUntil([&] { return srv.lateSent() > lateBefore; }))
                        << label;
                }
                if (std::string(when) != "after") {
                    ASSERT_TRUE(testhelp::waitUntil([&] { return surplusCame(http); })) << label;
                }
                // Two more requests: each gets its own answer, or fails.
                for (int k = 0; k < 2; ++k) {
                    const std::string n = std::to_string(++serial);
                    const std::string target = "/next?n=" + n;
                    std::string got;
                    const bool ok = ask(http, srv, target, std::string(next) == "request", got);
                    if (ok) {
                        EXPECT_EQ(got, "REAL-" + n) << logOf(http);
                    }
                    EXPECT_EQ(got.find("SPOOF"), std::string::npos) << logOf(http);
                }
            }
        }
    }
}

// A head two readers could take two ways fails, or is read one way by all:
// a NUL inside a field (which would hide the Content-Length after it), a
// status code outside 100-599; a blank before the colon of Content-Length
// gives the length the field reader sees. The forged answer after each is
// never what the next request gets.
TEST_P(SurplusFraming, HeadsReadOneWayOrRefused) {
    SurplusServer& srv = server();
    struct {
        const char* name;
        bool ok;
    } cases[] = {{"nul", false},
                 // curl keeps "Content-Length : 5" under another name: no length.
                 {"blank-colon", false},
                 {"no-colon", false},
                 {"600", false},
                 {"099", false},
                 // curl fails it too: chunked, then gzip in a second field.
                 {"te-split", false}};
    int serial = 1000;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<ClsHttp> client = SurplusFraming::client();
        ClsHttp& http = *client;
        DataBuffer body;
        EXPECT_EQ(http.QuickGet(srv.url(std::string("/h/") + k.name).c_str(), body, nullptr), k.ok)
            << logOf(http);
        if (k.ok) {
            EXPECT_EQ(bodyOf(body), "hello");
        }
        const std::string n = std::to_string(++serial);
        DataBuffer next;
        EXPECT_TRUE(http.QuickGet(srv.url("/next?n=" + n).c_str(), next, nullptr)) << logOf(http);
        EXPECT_EQ(bodyOf(next), "REAL-" + n);
    }
}

// The legs of an NTLM login go on one connection: bytes the server sends
// past its challenge (with it, in a record of their own, in a record cut in
// two whose rest comes just before the next answer) are never read as the
// answer to the leg that follows. A GET, and a request object.
TEST_P(SurplusFraming, ALoginExchangeReadsItsOwnAnswers) {
    SurplusServer& srv = server();
    int serial = 2000;
    for (const char* when : {"now", "next", "split"}) {
        for (const bool request : {false, true}) {
            const std::string label = std::string(when) + (request ? "/request" : "/get");
            SCOPED_TRACE(label);
            std::unique_ptr<ClsHttp> client = SurplusFraming::client();
            ClsHttp& http = *client;
            XString login, password;
            login.setFromUtf8("alice");
            password.setFromUtf8("secret");
            http.put_Login(login);
            http.put_Password(password);
            http.options().NTLMAuth = true;
            const std::string n = std::to_string(++serial);
            const std::string target = std::string("/c/ntlm/") + when + "?n=" + n;
            std::string got;
            const bool ok = ask(http, srv, target, request, got);
            if (ok) {
                EXPECT_EQ(got, "REAL-" + n) << logOf(http);
            }
            EXPECT_EQ(got.find("SPOOF"), std::string::npos) << logOf(http);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(HttpFraming, SurplusFraming,
                         ::testing::Values(Transport::Plain, Transport::Tls, Transport::TlsTunnel),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                             return std::string(transportName(i.param));
                         });
