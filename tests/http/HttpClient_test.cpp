// HTTP connections against real peers on 127.0.0.1: nginx directly and
// through SOCKS4 (dante) and SOCKS5 (microsocks, with and without a login),
// openssl s_server over TLS 1.0 and 1.1, directly and through tinyproxy's
// CONNECT tunnel with and without Basic; refused certificates and proxies;
// kept connections, a connect time-out, nginx's early 413 drained while a
// body is still going out, and the session log.
#include "core/output/OutputDataBuffer.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/HttpClient.h"
#include "http/HttpControl.h"
#include "http/HttpResponseHeader.h"
#include "http/HttpResult.h"
#include "net/tls/SChannelTessaro.h"
#include "platform/certstore.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/OpensslServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::nettest::RecordingLog;

namespace {

const std::string kHello = "Hello from the test server.\n";

struct Reply {
    bool ok = false;
    int status = 0;
    std::string body;
    bool newConnection = false;
    // TCP_NODELAY on the connection as it stood once opened.
    bool noDelay = false;
};

// One request over the client's connection: connect (or reuse), send, read
// the head, then the body by its Content-Length or until the close.
Reply exchange(HttpClient& c, HttpControl& ctl, const char* host, int port, bool tls,
               const std::string& request, RecordingLog& log) {
    Reply r;
    if (!c.httpConnect(ctl, host, port, tls, log, nullptr, r.newConnection)) return r;
    r.noDelay = (tls ? c.connection().channel().tcpSocket() : c.connection().socket()).tcpNoDelay();
    StringBuffer req(request.c_str());
    IoOutcome sent;
    if (!c.connection().sendText(tls, req, IoContext{.log = log, .idleTimeoutMs = 5000}, sent))
        return r;
    HttpResult result;
    bool noStatusLine = false, ended = false;
    if (!c.readResponseHead(tls, ctl, result, noStatusLine, ended, log, nullptr) || noStatusLine)
        return r;
    HttpResponseHeader& h = result.header;
    r.status = h.statusCode();
    DataBuffer body;
    OutputDataBuffer out(&body);
    if (h.hasContentLength())
        r.ok = h.getContentLength() == 0 ||
               c.connection().receiveCount(tls, h.getContentLength(), out,
                                           IoContext{.log = log, .idleTimeoutMs = 5000});
    else
        r.ok = c.connection().receiveUntilClose(tls, out,
                                                IoContext{.log = log, .idleTimeoutMs = 5000});
    r.body.assign(reinterpret_cast<const char*>(body.getData()), body.getSize());
    return r;
}

std::string get(const std::string& path, int port, const char* connection = "keep-alive") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: " + connection + "\r\n\r\n";
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class HttpTransport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki();
        pkiOk = pki->make();
        const std::string d = pki->dir + "/";
        pkiOk = pkiOk &&
                std::system(("printf 'subjectAltName=DNS:elsewhere.example\\n' > " + d +
                             "other.ext && openssl x509 -req -in " + d + "server.csr -CA " + d +
                             "ca.pem -CAkey " + d + "ca.key -set_serial 21 -days 20 -extfile " + d +
                             "other.ext -out " + d + "wronghost.pem 2>/dev/null")
                                .c_str()) == 0;
        writeFile(d + "hello.txt", kHello);
        platform::setCertStoreRoot(pki->dir + "/store");
        platform::setSystemCaBundle("");
        nginx = new NginxServer();
        writeFile(nginx->www() + "hello.txt", kHello);
        std::string big(5000000, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
        writeFile(nginx->www() + "big.bin", big);
        nginxOk = nginx->start();
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete pki;
    }
    void SetUp() override {
        ASSERT_TRUE(pkiOk);
        ASSERT_TRUE(nginxOk);
        ctl.ConnectTimeoutSec = 5;
        ctl.ReadTimeoutSec = 5;
    }

    static TestPki* pki;
    static bool pkiOk;
    static NginxServer* nginx;
    static bool nginxOk;
    HttpControl ctl;
};
TestPki* HttpTransport::pki = nullptr;
bool HttpTransport::pkiOk = false;
NginxServer* HttpTransport::nginx = nullptr;
bool HttpTransport::nginxOk = false;

} // namespace

TEST_F(HttpTransport, DirectKeepsTheConnectionAndReopensAClosedOne) {
    HttpClient c;
    RecordingLog log;
    Reply a = exchange(c, ctl, "HTTP://127.0.0.1:99/", nginx->port, false,
                       get("/hello.txt", nginx->port), log);
    EXPECT_TRUE(a.ok) << log.text;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kHello);
    EXPECT_TRUE(a.newConnection);
    EXPECT_TRUE(a.noDelay);
    EXPECT_STREQ(c.getHost().getString(), "127.0.0.1");
    EXPECT_EQ(c.getPort(), nginx->port);

    Reply b = exchange(c, ctl, "127.0.0.1", nginx->port, false, get("/none", nginx->port), log);
    EXPECT_TRUE(b.ok);
    EXPECT_EQ(b.status, 404);
    EXPECT_FALSE(b.newConnection);

    // A counted 5,000,000-byte body arrives whole into the output.
    Reply big =
        exchange(c, ctl, "127.0.0.1", nginx->port, false, get("/big.bin", nginx->port), log);
    EXPECT_TRUE(big.ok) << log.text;
    EXPECT_FALSE(big.newConnection);
    EXPECT_EQ(big.body, readFile(nginx->www() + "big.bin"));

    // The server closes after this answer; the kept connection is dead. Once
    // its close has arrived, the next request finds it so before writing
    // anything and goes on a new connection.
    Reply last = exchange(c, ctl, "127.0.0.1", nginx->port, false,
                          get("/hello.txt", nginx->port, "close"), log);
    EXPECT_EQ(last.status, 200);
    pollfd closing{c.connection().socket().handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&closing, 1, 30000), 1);
    RecordingLog dead;
    Reply reopened =
        exchange(c, ctl, "127.0.0.1", nginx->port, false, get("/hello.txt", nginx->port), dead);
    EXPECT_TRUE(reopened.ok) << dead.text;
    EXPECT_TRUE(reopened.newConnection);
    EXPECT_EQ(reopened.body, kHello);
    EXPECT_TRUE(dead.has("The peer closed the connection while it was unused.")) << dead.text;
    // A closed connection opens afresh too.
    c.closeConnection(log);
    EXPECT_STREQ(c.getHost().getString(), "");
    Reply again =
        exchange(c, ctl, "127.0.0.1", nginx->port, false, get("/hello.txt", nginx->port), log);
    EXPECT_TRUE(again.ok) << log.text;
    EXPECT_TRUE(again.newConnection);
    EXPECT_EQ(again.body, kHello);
}

TEST_F(HttpTransport, ThroughSocksProxies) {
    DanteSocks4 dante;
    MicroSocks open;
    MicroSocks locked("sockuser", "sockpass");
    ASSERT_TRUE(dante.ready && open.ready && locked.ready);
    struct Case {
        const char* name;
        int version;
        int port;
        const char* user;
        const char* pass;
        bool works;
    } cases[] = {
        {"SOCKS4 dante", 4, dante.port, "", "", true},
        {"SOCKS5 microsocks", 5, open.port, "", "", true},
        {"SOCKS5 with login", 5, locked.port, "sockuser", "sockpass", true},
        {"SOCKS5 wrong login", 5, locked.port, "sockuser", "nope", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HttpControl socks;
        socks.ConnectTimeoutSec = 5;
        socks.setSocksVersion(k.version);
        socks.setSocksPort(k.port);
        socks.socksHostname().setFromUtf8("127.0.0.1");
        socks.socksUsername().setFromUtf8(k.user);
        socks.socksPassword().setFromUtf8(k.pass);
        HttpClient c;
        RecordingLog log;
        Reply r = exchange(c, socks, "127.0.0.1", nginx->port, false,
                           get("/hello.txt", nginx->port), log);
        EXPECT_EQ(r.ok, k.works) << log.text;
        // The proxy, not the server, is what the socket reached first.
        EXPECT_TRUE(log.has("socksPort: " + std::to_string(k.port))) << log.text;
        if (k.works) {
            EXPECT_EQ(r.body, kHello);
            // Nagle's algorithm holds back no part of a request.
            EXPECT_TRUE(r.noDelay);
        } else
            EXPECT_TRUE(log.has("Failed to connect.")) << log.text;
    }
}

TEST_F(HttpTransport, TlsDirectAndThroughTheConnectTunnel) {
    struct Case {
        const char* name;
        const char* protocol;
        bool viaProxy;
        bool basic;
    } cases[] = {
        {"direct", "default", false, false},
        {"direct, TLS 1.2 named", "TLS 1.2", false, false},
        {"through CONNECT", "default", true, false},
        {"through CONNECT with Basic", "", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TlsFileServer server(pki->dir, "server.pem", pki->dir, {});
        ASSERT_TRUE(server.ready);
        std::unique_ptr<Tinyproxy> proxy;
        HttpControl tls;
        tls.ConnectTimeoutSec = 5;
        tls.ReadTimeoutSec = 5;
        tls.SslProtocol.setString(k.protocol);
        if (k.viaProxy) {
            proxy = k.basic ? std::make_unique<Tinyproxy>(server.port, "carol", "pa55word")
                            : std::make_unique<Tinyproxy>(server.port);
            ASSERT_TRUE(proxy->ready);
            tls.setProxyDomain("127.0.0.1");
            tls.setProxyPort(proxy->port);
            if (k.basic) {
                tls.ProxyLogin.setFromUtf8("carol");
                tls.ProxyPassword.setFromUtf8("pa55word");
            }
        }
        HttpClient c;
        RecordingLog log;
        Reply r = exchange(c, tls, "localhost", server.port, true,
                           "GET /hello.txt HTTP/1.0\r\n\r\n", log);
        EXPECT_TRUE(r.ok) << log.text;
        EXPECT_EQ(r.status, 200) << log.text;
        EXPECT_EQ(r.body, kHello);
        // Nagle's algorithm holds back no part of a handshake flight or a
        // request.
        EXPECT_TRUE(r.noDelay);
        if (k.viaProxy) {
            EXPECT_TRUE(log.has("Establishing SSL tunnel through proxy...")) << log.text;
        }
        // The Basic credentials never reach the log.
        EXPECT_FALSE(log.has("pa55word"));
        EXPECT_FALSE(log.has("Y2Fyb2w6cGE1NXdvcmQ="));
    }
}

TEST_F(HttpTransport, RefusedCertificatesAndProxies) {
    struct Case {
        const char* name;
        const char* cert;
        const char* host;
        const char* error;
    } certs[] = {
        {"unknown CA", "unknown.pem", "localhost",
         "Server certificate is not issued by a trusted certificate authority."},
        {"wrong host", "wronghost.pem", "localhost",
         "Server certificate does not match the host name."},
        {"expired", "expired.pem", "localhost", "Server certificate is expired."},
    };
    for (const Case& k : certs) {
        SCOPED_TRACE(k.name);
        TlsFileServer server(pki->dir, k.cert, pki->dir, {});
        ASSERT_TRUE(server.ready);
        HttpClient c;
        RecordingLog log;
        Reply r =
            exchange(c, ctl, k.host, server.port, true, "GET /hello.txt HTTP/1.0\r\n\r\n", log);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(log.has(k.error)) << log.text;
        EXPECT_TRUE(log.has("Failed to connect.")) << log.text;
        // The library-level switch lets the same server through.
        HttpControl lax;
        lax.verifyServerCerts = false;
        HttpClient d;
        RecordingLog laxLog;
        EXPECT_TRUE(
            exchange(d, lax, k.host, server.port, true, "GET /hello.txt HTTP/1.0\r\n\r\n", laxLog)
                .ok)
            << laxLog.text;
    }

    TlsFileServer server(pki->dir, "server.pem", pki->dir, {});
    ASSERT_TRUE(server.ready);
    Tinyproxy guarded(server.port, "carol", "pa55word");
    Tinyproxy elsewhere(server.port + 1);
    ASSERT_TRUE(guarded.ready && elsewhere.ready);
    struct Refusal {
        const char* name;
        int proxyPort;
        const char* status;
    } refusals[] = {
        {"407 without credentials", guarded.port, "407"},
        {"403 for a port the proxy does not allow", elsewhere.port, "403"},
    };
    for (const Refusal& k : refusals) {
        SCOPED_TRACE(k.name);
        HttpControl p;
        p.setProxyDomain("127.0.0.1");
        p.setProxyPort(k.proxyPort);
        HttpClient c;
        RecordingLog log;
        EXPECT_FALSE(
            exchange(c, p, "localhost", server.port, true, "GET / HTTP/1.0\r\n\r\n", log).ok);
        EXPECT_TRUE(log.has("Error response from CONNECT request.")) << log.text;
        EXPECT_TRUE(log.has(std::string("ConnectResponse: HTTP/1."))) << log.text;
        EXPECT_TRUE(log.has(k.status)) << log.text;

        // The TLS channel's own proxy step fails the same way, with 102.
        SChannelTessaro ch;
        ch.setHttpProxy("http://127.0.0.1/", k.proxyPort);
        RecordingLog chLog;
        bool dns = false;
        EXPECT_FALSE(ch.connect("localhost", server.port,
                                IoContext{.log = chLog, .connectTimeoutMs = 5000}, dns, nullptr));
        EXPECT_EQ(ch.getFailReason(), SChannelTessaro::kFailProxyConnect);
    }

    // SSL 2.0 is refused before anything is sent.
    HttpControl old;
    old.SslProtocol.setString("SSL 2.0");
    HttpClient c;
    RecordingLog log;
    EXPECT_FALSE(
        exchange(c, old, "localhost", server.port, true, "GET / HTTP/1.0\r\n\r\n", log).ok);
    EXPECT_TRUE(log.has("SSL 2.0 is not supported")) << log.text;
}

TEST_F(HttpTransport, ConnectTimeOut) {
    // A listener that never accepts, its queue filled: connects hang.
    LoopbackPeer peer([](int) {}, 0, false);
    testpeer::FullBacklog full(peer.port());
    ASSERT_TRUE(full.ready);
    ctl.ConnectTimeoutSec = 1;
    HttpClient c;
    RecordingLog log;
    bool fresh = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.httpConnect(ctl, "127.0.0.1", peer.port(), false, log, nullptr, fresh));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_FALSE(fresh);
    EXPECT_TRUE(log.has("Failed to connect.")) << log.text;
    EXPECT_TRUE(log.has("connectTimeoutSec: 1")) << log.text;
}

TEST_F(HttpTransport, EarlyAnswerIsDrainedWhileTheBodyGoesOut) {
    HttpClient c;
    RecordingLog log;
    bool fresh = false;
    ASSERT_TRUE(c.httpConnect(ctl, "127.0.0.1", nginx->port, false, log, nullptr, fresh));
    const uint32_t size = 3000000;
    StringBuffer head(("POST /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n")
                          .c_str());
    IoOutcome sent;
    ASSERT_TRUE(
        c.connection().sendText(false, head, IoContext{.log = log, .idleTimeoutMs = 5000}, sent));
    // nginx answers 413 after the head and reads the rest away. Wait for
    // that answer, so that it is there while the body goes out whatever the
    // scheduling; the body still goes out whole and the answer is kept.
    IoOutcome wait;
    ASSERT_TRUE(
        c.connection().socket().waitReadable(IoContext{.log = log, .idleTimeoutMs = 30000}, wait))
        << log.text;
    std::string body(size, 'x');
    c.setStream(false, 0, 5, 65535);
    EXPECT_EQ(c.write(body.data(), 1, size, nullptr, log), size) << log.text;
    std::string early(reinterpret_cast<const char*>(c.earlyResponse().getData()),
                      c.earlyResponse().getSize());
    // The answer came while the body was still being sent.
    EXPECT_NE(early.find("413"), std::string::npos) << early.size();
    HttpResult answer;
    bool noStatusLine = false, ended = false;
    ASSERT_TRUE(c.readResponseHead(false, ctl, answer, noStatusLine, ended, log, nullptr))
        << log.text;
    EXPECT_FALSE(noStatusLine);
    EXPECT_EQ(answer.header.statusCode(), 413);
}

TEST_F(HttpTransport, CloseDelimitedBodyAndTheSessionLog) {
    // A crafted server: HTTP/1.0 without Content-Length, body until close.
    const std::string body(100000, 'b');
    LoopbackPeer peer([&](int fd) {
        recvUntil(fd, "\r\n\r\n");
        sendText(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
    });
    char path[] = "/tmp/ts-session-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    HttpClient c;
    c.setSessionLogFile(path);
    RecordingLog log;
    Reply r = exchange(c, ctl, "127.0.0.1", peer.port(), false,
                       "GET http://joe:s3cretpw@127.0.0.1/x HTTP/1.0\r\nAuthorization: Basic "
                       "am9lOnMzY3JldHB3\r\nCookie: session=abc123\r\n\r\n",
                       log);
    EXPECT_TRUE(r.ok) << log.text;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    const std::string session = readFile(path);
    std::remove(path);
    EXPECT_EQ(session.rfind("\r\n---- Sending ----\r\nGET http://joe:***@127.0.0.1/x", 0), 0u)
        << session.substr(0, 200);
    EXPECT_NE(session.find("Authorization: Basic ***\r\n"), std::string::npos);
    EXPECT_NE(session.find("Cookie: ***\r\n"), std::string::npos);
    EXPECT_EQ(session.find("s3cretpw"), std::string::npos);
    EXPECT_EQ(session.find("am9lOnMzY3JldHB3"), std::string::npos);
    EXPECT_EQ(session.find("abc123"), std::string::npos);
    // One marker per change of direction.
    size_t received = session.find("\r\n---- Received ----\r\nHTTP/1.0 200 OK");
    EXPECT_NE(received, std::string::npos);
    EXPECT_EQ(session.find("---- Received ----", received + 5), std::string::npos);
    EXPECT_NE(session.find(body), std::string::npos);
}
