// An answer is read only by its own framing: bytes a server sends past it
// (after a counted body, after the last chunk, after a bodiless answer that
// names a length, as a HEAD answer's body; with the answer, while the
// connection waits, or once the next request went out) are never taken for
// the answer to the next request on the kept connection.

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/HttpControl.h"
#include "http/request/ClsHttpRequest.h"
#include "tests/peers/HttpPeers.h"
#include "tests/support/WaitUntil.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

class SurplusServer : public RecordingPythonServer {
public:
    SurplusServer() : RecordingPythonServer("httpsurplus", "http_surplus_server.py") {}
    // Surplus bytes sent while the connection was idle, so far.
    int lateSent() const {
        std::ifstream f(dir + "/requests.bin.late");
        int n = 0;
        for (std::string line; std::getline(f, line);)
            ++n;
        return n;
    }
};

std::string bodyOf(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

std::string logOf(ClsHttp& http) {
    StringBuffer t;
    http.log().getText(t);
    return t.getString();
}

} // namespace

TEST(HttpFraming, SurplusBytesAreNeverTheNextAnswer) {
    SurplusServer server;
    ASSERT_TRUE(server.ready);
    const char* cases[] = {"length", "chunked", "chunked-trailer", "both", "both-short",
                           "204",    "304",     "204-chunked",     "100",  "head"};
    const char* whens[] = {"now", "idle", "after"};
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
                ClsHttp http;
                http.options().ConnectTimeoutSec = 5;
                http.options().ReadTimeoutSec = 5;
                const int lateBefore = server.lateSent();
                const std::string first = server.url(std::string("/c/") + kase + "/" + when);
                XString u;
                u.setFromUtf8(first.c_str());
                if (std::string(kase) == "head") {
                    std::unique_ptr<ClsHttpResponse> r(http.GetHead(u, nullptr));
                } else {
                    StringBuffer ignored;
                    (void)http.QuickGetStr(u, ignored, nullptr);
                }
                if (std::string(when) == "idle") {
                    ASSERT_TRUE(testhelp::waitUntil([&] { return server.lateSent() > lateBefore; }))
                        << label;
                }
                // Two more requests: each gets its own answer, or fails.
                for (int k = 0; k < 2; ++k) {
                    const std::string n = std::to_string(++serial);
                    const std::string target = "/next?n=" + n;
                    std::string got;
                    bool ok = false;
                    if (std::string(next) == "get") {
                        DataBuffer body;
                        ok = http.QuickGet(server.url(target).c_str(), body, nullptr);
                        got = bodyOf(body);
                    } else {
                        ClsHttpRequest req;
                        XString ru;
                        ru.setFromUtf8(server.url(target).c_str());
                        ASSERT_TRUE(req.SetFromUrl(ru, true));
                        XString domain;
                        domain.setFromUtf8("127.0.0.1");
                        std::unique_ptr<ClsHttpResponse> r(
                            http.SynchronousRequest(domain, server.port, false, req, nullptr));
                        ok = r != nullptr && r->result().header.statusCode() == 200;
                        if (r) got = bodyOf(r->body());
                    }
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
TEST(HttpFraming, HeadsReadOneWayOrRefused) {
    SurplusServer server;
    ASSERT_TRUE(server.ready);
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
        ClsHttp http;
        http.options().ConnectTimeoutSec = 5;
        http.options().ReadTimeoutSec = 5;
        DataBuffer body;
        EXPECT_EQ(http.QuickGet(server.url(std::string("/h/") + k.name).c_str(), body, nullptr),
                  k.ok)
            << logOf(http);
        if (k.ok) {
            EXPECT_EQ(bodyOf(body), "hello");
        }
        const std::string n = std::to_string(++serial);
        DataBuffer next;
        EXPECT_TRUE(http.QuickGet(server.url("/next?n=" + n).c_str(), next, nullptr))
            << logOf(http);
        EXPECT_EQ(bodyOf(next), "REAL-" + n);
    }
}
