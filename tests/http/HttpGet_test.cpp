// The GET flow against real peers on 127.0.0.1: a crafted python3 server
// (raw request heads recorded; chunk extensions, trailers, interim answers,
// bodies without length, bad chunk sizes, 503 series, bare HTML, charsets,
// PUT and DELETE), nginx (pages, gzip, 404, Range, keep-alive counted in its
// access log), openssl s_server over TLS; curl and python3 as the oracles
// for bodies and text. Also the chunked decoder in every split, the content
// type table and the pool's choice and eviction.
#include "charset/EncodingConvert.h"
#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/HttpClient.h"
#include "http/HttpConnPool.h"
#include "http/HttpControl.h"
#include "http/HttpResult.h"
#include "http/get/ChunkedDecoder.h"
#include "http/request/ClsHttpRequest.h"
#include "http/request/HttpRequest.h"
#include "mime/ContentTypes.h"
#include "platform/certstore.h"
#include "platform/codepage.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::nettest::RecordingLog;

namespace {

void writeTextFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string readTextFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Standard output of a shell command.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A UTF-8 text as the facade's argument.
struct X {
    explicit X(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

std::string str(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

std::string httpLog(ClsHttp& h) {
    StringBuffer log;
    h.log().getText(log);
    return std::string(log.getString());
}

long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// A QuickGet, PostBinary of the bytes and a small MIME post to the URL, the
// answer's body in body.
bool quickGetTo(ClsHttp& h, const std::string& url, std::string& body) {
    DataBuffer b;
    const bool ok = h.QuickGet(url.c_str(), b, nullptr);
    body = str(b);
    return ok;
}

bool postBinaryTo(ClsHttp& h, const std::string& url, const DataBuffer& bytes, std::string& body) {
    XString out;
    const bool ok =
        h.PostBinary(X(url), bytes, X("application/octet-stream"), false, false, out, nullptr);
    body = out.getUtf8();
    return ok;
}

bool postMimeTo(ClsHttp& h, const std::string& url, std::string& body) {
    std::unique_ptr<ClsHttpResponse> r(
        h.PostMime(X(url), X("Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi"), nullptr));
    body = r ? str(r->body()) : "";
    return r != nullptr;
}

// A client whose connection to the scripted server is kept after a first
// answer from /method to the request (whose body is checked).
template <class Request>
void keepConnection(ClsHttp& h, int readTimeoutSecs, const Request& request, const char* method,
                    const std::string& url) {
    h.options().ConnectTimeoutSec = 5;
    h.options().ReadTimeoutSec = readTimeoutSecs;
    std::string body;
    ASSERT_TRUE(request(h, url, body)) << httpLog(h);
    EXPECT_EQ(body, method);
}

// A multipart upload of one file to the path, its answer's body in body
// (and its status in status, when given).
bool multipartUpload(ClsHttp& h, int port, const std::string& path, const std::string& file,
                     std::string& body, int* status = nullptr,
                     const std::string& host = "127.0.0.1", bool tls = false) {
    ClsHttpRequest r;
    r.setPath(path.c_str());
    r.request().setPostVerb();
    r.request().postType = HttpRequest::kMultipart;
    r.request().params.addStreamedFile("f", file.c_str(), nullptr);
    std::unique_ptr<ClsHttpResponse> resp(h.SynchronousRequest(X(host), port, tls, r, nullptr));
    body = resp ? str(resp->body()) : "";
    if (status != nullptr) *status = resp ? resp->result().header.statusCode() : 0;
    return resp != nullptr;
}

// ---- Content types --------------------------------------------------------

TEST(HttpContentTypes, TableByExtensionAndFileName) {
    struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"photo.JPG", "image/jpeg"},
        {"a.Z", "application/x-compress"},
        {"a.z", "application/x-compress"},
        {"a.hqx", "application/mac-binhex40"},
        {"name.", "application/octet-stream"},
        {"archive.tar.gz", "application/x-gzip"},
        {"noextension", "application/octet-stream"},
        {"page.HTM", "text/html"},
        {"x.wmlscriptc", "application/vnd.wap.wmlscriptc"},
        {"x.unknown", "application/octet-stream"},
        {"x.csv", "text/csv"},
        {"x.t", "application/x-troff"},
        // The attachment table of e-mails says audio/x-aiff and
        // application/x-javascript: uploads do not consult it.
        {"x.aif", "audio/aiff"},
        {"x.js", "text/javascript"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(generalContentTypeForFileName(c.name), c.type) << c.name;
    EXPECT_STREQ(generalContentTypeForFileName(nullptr), "application/octet-stream");
    EXPECT_STREQ(generalContentType("XML"), "text/xml");
    EXPECT_STREQ(generalContentType(""), "application/octet-stream");
}

// ---- Chunked decoder ------------------------------------------------------

class StringSink : public ChunkSink {
public:
    bool chunkData(const unsigned char* d, uint32_t n) override {
        body.append(reinterpret_cast<const char*>(d), n);
        return true;
    }
    std::string body;
};

TEST(HttpChunkedDecoder, EveryCaseInEverySplit) {
    struct Case {
        const char* name;
        std::string wire;
        bool ok;
        std::string body;
        std::string trailer;
    } cases[] = {
        {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, "hello world", ""},
        {"extensions", "5;a=b;c=\"d\"\r\nhello\r\n0;last\r\n\r\n", true, "hello", ""},
        {"trailer", "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", true, "abc",
         "X-A: 1\r\nX-B: 2\r\n"},
        {"upper hex, leading zeros", "000A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789", ""},
        {"bare LF", "2\nab\n0\n\n", true, "ab", ""},
        {"only the end", "0\r\n\r\n", true, "", ""},
        {"bad size", "zz\r\nabc\r\n0\r\n\r\n", false, "", ""},
        {"empty size line", "\r\nabc\r\n", false, "", ""},
        {"size overflow", "10000000000000000\r\nabc", false, "", ""},
        {"garbage after size", "3 x\r\nabc\r\n0\r\n\r\n", false, "", ""},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", false, "abc", ""},
        {"NUL in size line", std::string("3\0\r\nabc\r\n0\r\n\r\n", 14), false, "", ""},
    };
    for (const Case& c : cases) {
        for (size_t split = 1; split <= c.wire.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + " split " + std::to_string(split));
            ChunkedDecoder d;
            StringSink sink;
            size_t at = 0;
            while (at < c.wire.size() && !d.done() && !d.failed()) {
                size_t n = std::min(split, c.wire.size() - at);
                uint32_t used = d.feed(reinterpret_cast<const unsigned char*>(c.wire.data() + at),
                                       static_cast<uint32_t>(n), sink);
                at += used;
                if (used < n) break;
            }
            EXPECT_EQ(d.done(), c.ok);
            EXPECT_EQ(d.failed(), !c.ok);
            if (c.ok) {
                EXPECT_EQ(sink.body, c.body);
                EXPECT_EQ(std::string(d.trailer().getString()), c.trailer);
                EXPECT_EQ(at, c.wire.size());
            }
        }
    }
}

TEST(HttpChunkedDecoder, BytesAfterTheBodyStayUnconsumed) {
    const std::string wire = "2\r\nok\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n";
    ChunkedDecoder d;
    StringSink sink;
    uint32_t used = d.feed(reinterpret_cast<const unsigned char*>(wire.data()),
                           static_cast<uint32_t>(wire.size()), sink);
    EXPECT_TRUE(d.done());
    EXPECT_EQ(wire.substr(used), "HTTP/1.1 200 OK\r\n");
}

TEST(HttpChunkedDecoder, LongSizeLineRefused) {
    std::string wire = "5;" + std::string(ChunkedDecoder::kMaxLine, 'e') + "\r\nhello\r\n";
    ChunkedDecoder d;
    StringSink sink;
    d.feed(reinterpret_cast<const unsigned char*>(wire.data()), static_cast<uint32_t>(wire.size()),
           sink);
    EXPECT_TRUE(d.failed());
}

// ---- Pool choice ----------------------------------------------------------

TEST(HttpPool, LeastRecentlyUsedEvictionAndProxySharing) {
    LogNull log;
    HttpControl ctl;
    std::vector<std::string> hosts;
    auto order = [&](HttpConnPool& pool) {
        std::string s;
        for (int32_t i = 0; i < pool.size(); ++i)
            s += pool.at(i)->getHost().getString();
        return s;
    };
    {
        HttpConnPool pool;
        pool.MaxConnections = 2;
        // Connections are told apart by serial number: an evicted one's
        // address may be handed out again.
        const uint64_t a = pool.getConnection("a", 80, false, ctl, log)->serialNumber();
        pool.getConnection("B", 80, false, ctl, log);
        EXPECT_EQ(pool.getConnection("A", 80, false, ctl, log)->serialNumber(), a);
        pool.getConnection("c", 80, false, ctl, log);
        EXPECT_EQ(order(pool), "ac");
        // Another port is another connection.
        HttpClient* a81 = pool.getConnection("a", 81, false, ctl, log);
        EXPECT_NE(a81->serialNumber(), a);
        EXPECT_EQ(a81->getPort(), 81);
    }
    {
        HttpConnPool pool;
        pool.MaxConnections = 0;
        for (const char* h : {"a", "b", "a", "c", "d"})
            pool.getConnection(h, 80, false, ctl, log);
        EXPECT_EQ(order(pool), "abcd");
    }
    {
        HttpConnPool pool;
        HttpControl viaProxy;
        viaProxy.setProxyDomain("proxy.local");
        viaProxy.setProxyPort(3128);
        auto serial = [&](const char* host, int32_t port, bool tls) {
            return pool.getConnection(host, port, tls, viaProxy, log)->serialNumber();
        };
        const uint64_t first = serial("one", 80, false);
        EXPECT_EQ(serial("two", 80, false), first);
        // A TLS tunnel is kept for its own target only.
        const uint64_t t1 = serial("one", 443, true);
        EXPECT_NE(serial("two", 443, true), t1);
        EXPECT_EQ(serial("one", 443, true), t1);
    }
}

// ---- Request heads --------------------------------------------------------

TEST(HttpRequestHead, HostValueAndProxyRequestLine) {
    LogNull log;
    HttpClient c;
    HttpControl ctl;
    HttpResult r;
    StringBuffer out;
    struct {
        int port;
        const char* host;
    } cases[] = {{80, "Host: example.com\r\n"},
                 {443, "Host: example.com\r\n"},
                 {8080, "Host: example.com:8080\r\n"}};
    for (const auto& k : cases) {
        ASSERT_TRUE(c.BuildGetRequest({"http://Example.COM/x", "Example.COM", k.port, "/x", ""},
                                      ctl, nullptr, r, out, log, nullptr));
        EXPECT_NE(std::string(out.getString()).find(k.host), std::string::npos) << k.port;
    }
    ctl.setProxyDomain("proxy.local");
    ASSERT_TRUE(c.BuildGetRequest({"http://example.com/x?q=1", "example.com", 80, "/x", "q=1"}, ctl,
                                  nullptr, r, out, log, nullptr));
    EXPECT_TRUE(
        std::string(out.getString()).rfind("GET http://example.com/x?q=1 HTTP/1.1\r\n", 0) == 0);
    ctl.ProxyPartialUrl = true;
    ASSERT_TRUE(c.BuildGetRequest({"http://example.com/x?q=1", "example.com", 80, "/x", "q=1"}, ctl,
                                  nullptr, r, out, log, nullptr));
    EXPECT_TRUE(std::string(out.getString()).rfind("GET /x?q=1 HTTP/1.1\r\n", 0) == 0);
}

class HttpGetFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        script = new ScriptedHttpServer();
        pki = new TestPki();
        pkiOk = pki->make();
        // The same crafted answers over TLS, with the test CA's certificate.
        tlsScript = new ScriptedHttpServer(pki->dir + "/server.pem", pki->dir + "/server.key");
        tlsPort = freeLoopbackPort();
        // A second server on the same files over TLS, at nginx's default
        // protocols and suites, with the test CA's certificate.
        nginx = new NginxServer(
            "log_format conn '$connection $status $request';\n"
            " access_log @DIR@/access.log conn;\n"
            // Which credentials reached the server, request by request.
            " log_format creds '$request_uri proxy=[$http_proxy_authorization] "
            "auth=[$http_authorization]';\n"
            " access_log @DIR@/creds.log creds;\n"
            " types { text/html html; text/plain txt; application/octet-stream bin; }\n"
            " gzip on; gzip_types text/plain; gzip_min_length 10; gzip_http_version 1.0;\n"
            " server {\n  listen 127.0.0.1:" +
            std::to_string(tlsPort) +
            " ssl;\n"
            "  root @DIR@/www;\n  ssl_certificate " +
            pki->dir +
            "/server.pem;\n"
            "  ssl_certificate_key " +
            pki->dir +
            "/server.key;\n"
            " }\n");
        std::string text;
        for (int i = 0; i < 6000; ++i)
            text += "line " + std::to_string(i) + " of the text\n";
        writeTextFile(nginx->www() + "text.txt", text);
        writeTextFile(
            nginx->www() + "page.html",
            "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
            "<title>t</title></head><body>caf\xc3\xa9</body></html>\n");
        std::string big(3000000, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
        writeTextFile(nginx->www() + "big.bin", big);
        nginxOk = nginx->start();
    }
    static void TearDownTestSuite() {
        delete nginx;
        delete script;
        delete tlsScript;
        delete pki;
    }
    void SetUp() override {
        ASSERT_TRUE(script->ready);
        ASSERT_TRUE(nginxOk);
        ASSERT_TRUE(pkiOk);
        platform::setCertStoreRoot(pki->dir + "/store");
        platform::setSystemCaBundle("");
        http.options().ConnectTimeoutSec = 5;
        http.options().ReadTimeoutSec = 5;
        script->takeRequests();
    }
    std::string nurl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port) + path;
    }
    std::string tempDir() {
        if (m_tmp.empty()) m_tmp = makePeerDir("httpget");
        return m_tmp;
    }
    void TearDown() override { removePeerDir(m_tmp); }

    static ScriptedHttpServer* script;
    static ScriptedHttpServer* tlsScript;
    static NginxServer* nginx;
    static bool nginxOk;
    static TestPki* pki;
    static bool pkiOk;
    static int tlsPort;
    ClsHttp http;
    std::string m_tmp;
};
ScriptedHttpServer* HttpGetFlow::script = nullptr;
ScriptedHttpServer* HttpGetFlow::tlsScript = nullptr;
NginxServer* HttpGetFlow::nginx = nullptr;
bool HttpGetFlow::nginxOk = false;
TestPki* HttpGetFlow::pki = nullptr;
bool HttpGetFlow::pkiOk = false;
int HttpGetFlow::tlsPort = 0;

TEST_F(HttpGetFlow, ThreeHeaderStylesByteForByte) {
    const std::string hostLine = "Host: 127.0.0.1:" + std::to_string(script->port) + "\r\n";
    const std::string ua = http.options().UserAgent.getString();
    struct Case {
        const char* name;
        std::function<void(HttpControl&)> set;
        std::string expected;
    } cases[] = {
        {"default", [](HttpControl&) {},
         "GET /echo HTTP/1.1\r\nAccept: */"
         "*\r\nAccept-Encoding: gzip\r\n"
         "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\nAccept-Language: en-us,en;q=0.5\r\n"
         "User-Agent: " +
             ua + "\r\n" + hostLine + "Connection: Keep-Alive\r\n\r\n"},
        {"no gzip, range, referer, basic",
         [](HttpControl& c) {
             c.AllowGzip = false;
             c.ResumePoint = 1000;
             c.Referer.setString("http://from.example/");
             c.Login.setFromUtf8("u");
             c.Password.setFromUtf8("p");
         },
         "GET /echo HTTP/1.1\r\nRange: bytes=1000-\r\nAccept: */"
         "*\r\nAccept-Encoding: \r\n"
         "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\nAccept-Language: en-us,en;q=0.5\r\n"
         "Referer: http://from.example/\r\nUser-Agent: " +
             ua + "\r\nAuthorization: Basic dTpw\r\n" + hostLine +
             "Connection: Keep-Alive\r\n\r\n"},
        {"own Accept-Encoding field",
         [](HttpControl& c) { c.extraHeader.replaceField("Accept-Encoding", "br"); },
         "GET /echo HTTP/1.1\r\nAccept-Encoding: br\r\nAccept: */"
         "*\r\n"
         "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\nAccept-Language: en-us,en;q=0.5\r\n"
         "User-Agent: " +
             ua + "\r\n" + hostLine + "Connection: Keep-Alive\r\n\r\n"},
        {"IE", [](HttpControl& c) { c.MimicIE = true; },
         "GET /echo HTTP/1.1\r\nAccept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
         "application/vnd.ms-excel, application/msword, application/x-shockwave-flash, */"
         "*\r\n"
         "Accept-Language: en-us,en;q=0.5\r\nAccept-Encoding: gzip\r\nUser-Agent: Mozilla/4.0 "
         "(compatible; MSIE 7.0; Windows NT 5.1; Trident/4.0; .NET CLR 1.1.4322; .NET CLR "
         "1.0.3705; .NET CLR 2.0.50727; .NET CLR 3.0.04506.648; .NET CLR 3.5.21022; .NET CLR "
         "3.0.4506.2152; .NET CLR 3.5.30729)\r\nConnection: Keep-Alive\r\n" +
             hostLine + "\r\n"},
        {"Firefox", [](HttpControl& c) { c.MimicFirefox = true; },
         "GET /echo HTTP/1.1\r\n" + hostLine +
             "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.9.1.3) "
             "Gecko/20090824 Firefox/3.5.3 (.NET CLR 3.5.30729)\r\nAccept: text/xml,application/"
             "xml,application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png,*/"
             "*;q=0.5\r\n"
             "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\nAccept-Encoding: gzip\r\n"
             "Accept-Language: en-us,en;q=0.5\r\nKeep-Alive: 300\r\nConnection: "
             "keep-alive\r\n\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ClsHttp h;
        k.set(h.options());
        DataBuffer body;
        ASSERT_TRUE(h.QuickGet(script->url("/echo").c_str(), body, nullptr));
        EXPECT_EQ(script->takeRequests(), k.expected);
        EXPECT_EQ(str(body), k.expected);
        XString last;
        h.get_LastHeader(last);
        EXPECT_EQ(std::string(last.getUtf8()) + "\r\n", k.expected);
    }
}

// An HTTP head is read by no mail reader: a field whose text looks like an
// encoded word goes to the server as it stands.
TEST_F(HttpGetFlow, FieldsThatLookLikeEncodedWordsGoAsTheyStand) {
    const std::pair<const char*, const char*> fields[] = {
        {"X-Token", "=?utf-8?Q?x?="},
        {"If-None-Match", "\"=?utf-8?B?eA==?=\""},
        {"Cookie", "a==?utf-8?Q?b?=; c=d"},
    };
    for (const auto& [name, value] : fields)
        http.options().extraHeader.replaceField(name, value);
    DataBuffer body;
    ASSERT_TRUE(http.QuickGet(script->url("/echo").c_str(), body, nullptr));
    http.options().extraHeader.clear();
    const std::string sent = script->takeRequests();
    for (const auto& [name, value] : fields)
        EXPECT_NE(sent.find(std::string("\r\n") + name + ": " + value + "\r\n"), std::string::npos)
            << sent;
}

TEST_F(HttpGetFlow, HeaderInjectionAndUrlCredentials) {
    DataBuffer body;
    http.options().UserAgent.setString("agent\r\nX-Evil: 1");
    EXPECT_FALSE(http.QuickGet(script->url("/echo").c_str(), body, nullptr));
    http.options().UserAgent.setString("agent");
    http.options().extraHeader.replaceField("X-Note", "a\nX-Evil: 1");
    EXPECT_FALSE(http.QuickGet(script->url("/echo").c_str(), body, nullptr));
    http.options().extraHeader.clear();
    EXPECT_EQ(script->takeRequests().find("X-Evil"), std::string::npos);

    // Credentials in a URL serve that request only.
    const std::string withLogin = "http://u:p@127.0.0.1:" + std::to_string(script->port) + "/echo";
    ASSERT_TRUE(http.QuickGet(withLogin.c_str(), body, nullptr));
    StringBuffer firstLog;
    http.log().getText(firstLog);
    EXPECT_EQ(std::string(firstLog.getString()).find(":p@"), std::string::npos);
    std::string sent = script->takeRequests();
    EXPECT_NE(sent.find("Authorization: Basic dTpw\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("u:p"), std::string::npos);
    EXPECT_EQ(http.options().Login.getSizeUtf8(), 0);
    ASSERT_TRUE(http.QuickGet(script->url("/echo").c_str(), body, nullptr));
    EXPECT_EQ(script->takeRequests().find("Authorization"), std::string::npos);
    // The log shows neither the password nor the encoded pair.
    StringBuffer logText;
    http.log().getText(logText);
    EXPECT_EQ(std::string(logText.getString()).find("dTpw"), std::string::npos);
}

TEST_F(HttpGetFlow, BodyFormsFromTheCraftedServer) {
    struct Case {
        const char* path;
        bool ok;
        int status;
        std::string body;
        uint64_t maxSize;
    } cases[] = {
        {"/chunk-ext", true, 200, "The quick brown fox jumps over the lazy dog.", 0},
        {"/chunk-trailer", true, 200, "The quick brown fox jumps over the lazy dog.", 0},
        {"/continue", true, 200, "after continue", 0},
        {"/no-length", true, 200, "The quick brown fox jumps over the lazy dog.", 0},
        {"/404-no-length", false, 404, "missing", 0},
        {"/no-content", true, 204, "", 0},
        {"/html-no-status", true, 200, "<html><body>bare page</body></html>", 0},
        {"/garbage", false, 0, "", 0},
        {"/chunk-bad", false, 200, "", 0},
        {"/chunk-huge", false, 200, "", 0},
        {"/chunk-1500", false, 200, "", 1000},
        {"/close-1500", false, 200, "", 1000},
        {"/counted-1500", false, 200, "", 1000},
        {"/chunk-1500", true, 200, std::string(1500, 'x'), 2000},
        {"/close-1500", true, 200, std::string(1500, 'y'), 2000},
        // MaxResponseSize counts decoded bytes: 1 MB of gzip that stands
        // for 1 GiB stops at the limit.
        {"/gzip-small", true, 200, "The quick brown fox jumps over the lazy dog.", 70},
        {"/gzip-bomb", false, 200, "", 10000000},
        // A length that is no number, or two that disagree, leave the end of
        // the body unknown; the same length twice is one length.
        {"/length-minus", false, 200, "", 0},
        {"/length-abc", false, 200, "", 0},
        {"/length-two", false, 200, "", 0},
        {"/length-same-twice", true, 200, "The quick brown fox jumps over the lazy dog.", 0},
        // A body without a length ends only at the server's orderly close:
        // a reset may have cut it anywhere.
        {"/reset-no-length", false, 200, "", 0},
        // A content coding that does not decode gives no page, nor does a
        // transfer coding other than chunked alone.
        {"/coded-gzip-cut-trailer", false, 200, "", 0},
        {"/coded-gzip-bad-crc", false, 200, "", 0},
        {"/coded-gzip-garbage", false, 200, "", 0},
        {"/coded-gzip-not-gzip", false, 200, "", 0},
        {"/coded-deflate-cut", false, 200, "", 0},
        {"/te-identity", false, 200, "", 0},
        {"/te-gzip-chunked", false, 200, "", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        http.options().MaxResponseSize = k.maxSize;
        DataBuffer body;
        bool ok = http.QuickGet(script->url(k.path).c_str(), body, nullptr);
        EXPECT_EQ(ok, k.ok);
        if (ok != k.ok) {
            StringBuffer t;
            http.log().getText(t);
            ADD_FAILURE() << t.getString();
        }
        EXPECT_EQ(http.lastResult().header.statusCode(), k.status);
        if (k.ok || k.status == 404) {
            EXPECT_EQ(str(body), k.body);
        }
        // The same kept connection (or a new one) serves the next request.
        DataBuffer after;
        http.options().MaxResponseSize = 0;
        ASSERT_TRUE(http.QuickGet(script->url("/method").c_str(), after, nullptr));
        EXPECT_EQ(str(after), "GET");
    }
}

// A head over the 1 MiB limit fails the response: cut short, it would lose
// its Transfer-Encoding and hand the chunk framing over as the body.
TEST_F(HttpGetFlow, AHeadOverTheLimitFailsTheResponse) {
    StringBuffer out;
    XString url;
    url.setFromUtf8(script->url("/head-over-limit").c_str());
    EXPECT_FALSE(http.QuickGetStr(url, out, nullptr));
    StringBuffer t;
    http.log().getText(t);
    EXPECT_TRUE(t.containsIgnoreCase("response header too large")) << t.getString();
    EXPECT_EQ(out.getSize(), 0) << out.getString();
}

// A redirect leads to http or https only: any other scheme fails with a log
// line, and nothing more is asked of the server (not even that scheme's path
// on the same host).
TEST_F(HttpGetFlow, RedirectsToOtherSchemesAreRefused) {
    http.options().FollowRedirects = true;
    for (const char* kind : {"file", "ftp", "javascript", "mixed-case"}) {
        SCOPED_TRACE(kind);
        script->takeRequests();
        DataBuffer body;
        EXPECT_FALSE(
            http.QuickGet(script->url(std::string("/to-scheme-") + kind).c_str(), body, nullptr));
        StringBuffer t;
        http.log().getText(t);
        EXPECT_TRUE(t.contains("Redirect to a scheme other than http or https refused."))
            << t.getString();
        const std::string asked = script->takeRequests();
        EXPECT_EQ(asked.find("GET /to-scheme-"), 0u) << asked;
        EXPECT_EQ(asked.find("GET /", 1), std::string::npos) << asked;
    }
}

// Without MaxResponseSize a body held in memory stops at the memory
// buffer's own limit (set low here), however the server frames it: endless
// chunks, endless bytes up to a close that never comes, gzip and deflate
// bombs. The buffer never grows past the limit and the log says why.
TEST_F(HttpGetFlow, MemoryBodiesStopAtTheBufferLimit) {
    const uint32_t limit = 4u << 20;
    for (const char* path : {"/endless-chunked", "/endless-close", "/gzip-bomb", "/deflate-bomb"}) {
        SCOPED_TRACE(path);
        HttpClient client;
        HttpControl c;
        c.ConnectTimeoutSec = 5;
        c.ReadTimeoutSec = 5;
        HttpResult result;
        RecordingLog log;
        DataBuffer body;
        OutputDataBuffer out(&body);
        out.setSizeLimit(limit);
        EXPECT_FALSE(client.simpleHttpRequest(script->url(path).c_str(), 0, c, false, nullptr, out,
                                              result, log, nullptr, false));
        EXPECT_LE(body.getSize(), limit);
        EXPECT_LE(body.getCapacity(), limit + 8);
        EXPECT_TRUE(log.has("does not fit in memory")) << log.text.substr(0, 3000);
    }
    // A Content-Length beyond the limit is refused before any body byte.
    HttpClient client;
    HttpControl c;
    HttpResult result;
    RecordingLog log;
    DataBuffer body;
    OutputDataBuffer out(&body);
    out.setSizeLimit(1000);
    EXPECT_FALSE(client.simpleHttpRequest(script->url("/counted-1500").c_str(), 0, c, false,
                                          nullptr, out, result, log, nullptr, false));
    EXPECT_EQ(body.getSize(), 0u);
    EXPECT_LT(body.getCapacity(), 1500u);
    EXPECT_TRUE(log.has("does not fit in memory")) << log.text;
}

// A sent request reads its answer within the same bounds as a GET.
TEST_F(HttpGetFlow, SentRequestsReadTheirAnswersWithinTheSameBounds) {
    auto post = [&](const char* path) {
        XString url, xml, charset;
        url.setFromUtf8(script->url(path).c_str());
        xml.setFromUtf8("<a/>");
        charset.setFromUtf8("utf-8");
        return std::unique_ptr<ClsHttpResponse>(http.PostXml(url, xml, charset, nullptr));
    };
    http.options().MaxResponseSize = 10000000;
    std::unique_ptr<ClsHttpResponse> r = post("/gzip-small");
    ASSERT_TRUE(r);
    EXPECT_EQ(str(r->body()), "The quick brown fox jumps over the lazy dog.");
    EXPECT_FALSE(post("/gzip-bomb"));
    StringBuffer t;
    http.log().getText(t);
    EXPECT_NE(std::string(t.getString()).find("Content length more than the maximum allowed"),
              std::string::npos)
        << t.getString();
    EXPECT_FALSE(post("/length-two"));
    http.log().getText(t);
    EXPECT_NE(std::string(t.getString()).find("invalid or conflicting Content-Length"),
              std::string::npos)
        << t.getString();
    http.options().MaxResponseSize = 0;
}

TEST_F(HttpGetFlow, UnavailableRetriesCountAndWait) {
    http.options().UnavailableRetryCount = 2;
    http.options().UnavailableRetryWaitMs = 150;
    DataBuffer body;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(http.QuickGet(script->url("/503-2").c_str(), body, nullptr));
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_EQ(str(body), "finally");
    EXPECT_GE(ms, 300);
    std::string sent = script->takeRequests();
    size_t n = 0;
    for (size_t at = 0; (at = sent.find("GET /503-2", at)) != std::string::npos; ++at)
        ++n;
    EXPECT_EQ(n, 3u);
    http.options().UnavailableRetryCount = 1;
    http.options().UnavailableRetryWaitMs = 0;
    EXPECT_FALSE(http.QuickGet(script->url("/503-5").c_str(), body, nullptr));
    EXPECT_EQ(http.lastResult().header.statusCode(), 503);
}

// A read time-out of more seconds than fit in 32 bits of milliseconds is
// a long one, not what is left after wrapping round (4294968 s came out as
// 704 ms): an answer that comes after a second is still taken.
TEST_F(HttpGetFlow, AHugeReadTimeOutDoesNotWrapRound) {
    for (const int32_t secs : {4294968, 8589935, INT32_MAX}) {
        SCOPED_TRACE(secs);
        ClsHttp h;
        h.options().ReadTimeoutSec = secs;
        std::string body;
        EXPECT_TRUE(quickGetTo(h, script->url("/late-1500"), body)) << httpLog(h);
        EXPECT_EQ(body, "late answer");
    }
}

// A kept connection whose answer comes after ReadTimeout is closed and the
// request is not sent again: the late answer must not pass for another
// request's, and a slow server is not asked twice. A kept connection the
// server had already closed is another matter: the request goes once more,
// on a new connection.
TEST_F(HttpGetFlow, KeptConnectionsRetryOnlyWhenTheServerClosedThem) {
    using Request = std::function<bool(ClsHttp&, const std::string& url, std::string& body)>;
    struct Kind {
        const char* name;
        const char* method;
        Request request;
    } kinds[] = {
        {"GET", "GET", quickGetTo},
        {"prepared request", "POST",
         [](ClsHttp& h, const std::string& url, std::string& body) {
             std::unique_ptr<ClsHttpResponse> r(h.PostXml(X(url), X("<a/>"), X("utf-8"), nullptr));
             body = r ? str(r->body()) : "";
             return r != nullptr;
         }},
        {"MIME post", "POST", postMimeTo},
    };
    constexpr int kTimeoutSecs = 2;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        ClsHttp h;
        ASSERT_NO_FATAL_FAILURE(
            keepConnection(h, kTimeoutSecs, k.request, k.method, script->url("/method")));
        script->takeRequests();
        std::string body;

        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(k.request(h, script->url("/late-3500"), body));
        const long ms = msSince(start);
        const std::string text = httpLog(h);
        EXPECT_EQ(occurrences(script->takeRequests(), " /late-3500 "), 1u) << text;
        EXPECT_EQ(text.find("re-opening connection"), std::string::npos) << text;
        EXPECT_NE(text.find("Timeout"), std::string::npos) << text;
        // One time-out, not two (a generous margin for a busy machine).
        EXPECT_LT(ms, 1800 * kTimeoutSecs) << text;
        // The next request is answered on a new connection by its own answer.
        ASSERT_TRUE(k.request(h, script->url("/method"), body));
        EXPECT_EQ(body, k.method);

        // The server closes the kept connection without saying so. Once its
        // close has arrived, the next request finds the connection closed
        // before writing anything on it and goes once, on a new connection:
        // a POST too (before, it went on the dead connection, found it
        // closed and went again).
        const int closes = script->closes();
        ASSERT_TRUE(k.request(h, script->url("/quiet-close"), body));
        EXPECT_EQ(body, "closed after this");
        ASSERT_TRUE(testhelp::waitUntil([&] { return script->closes() > closes; }));
        script->takeRequests();
        EXPECT_TRUE(k.request(h, script->url("/method"), body)) << httpLog(h);
        EXPECT_EQ(body, k.method);
        EXPECT_EQ(occurrences(script->takeRequests(), " /method "), 1u);
        const std::string reopened = httpLog(h);
        EXPECT_NE(reopened.find("The peer closed the connection while it was unused."),
                  std::string::npos)
            << reopened;
        EXPECT_EQ(reopened.find("re-opening connection"), std::string::npos) << reopened;
    }
}

// An upload the server stops reading ends after one ReadTimeout, which the
// log names, and is not sent again: a send that times out is no lost
// connection (before, it was taken for one: a second connection, a second
// upload and a second time-out).
TEST_F(HttpGetFlow, AnUploadTheServerStopsReadingEndsAfterOneTimeoutAndGoesOnce) {
    // More than the buffers of both ends hold, so the send has to wait.
    constexpr size_t kBig = 24u << 20;
    const std::string bigFile = tempDir() + "/big.bin";
    const std::string smallFile = tempDir() + "/small.txt";
    writeTextFile(bigFile, std::string(kBig, 'u'));
    writeTextFile(smallFile, "small");
    DataBuffer bigBytes, smallBytes;
    ASSERT_TRUE(bigBytes.append(std::string(kBig, 'u').data(), static_cast<uint32_t>(kBig)));
    smallBytes.append("small", 5);
    using Upload = std::function<bool(ClsHttp&, const std::string& path, std::string& body)>;
    struct Kind {
        const char* name;
        Upload upload;
    } kinds[] = {
        {"PostBinary",
         [&](ClsHttp& h, const std::string& path, std::string& body) {
             return postBinaryTo(h, script->url(path), path == "/method" ? smallBytes : bigBytes,
                                 body);
         }},
        {"multipart upload",
         [&](ClsHttp& h, const std::string& path, std::string& body) {
             return multipartUpload(h, script->port, path, path == "/method" ? smallFile : bigFile,
                                    body);
         }},
    };
    constexpr int kTimeoutSecs = 2;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        ClsHttp h;
        ASSERT_NO_FATAL_FAILURE(keepConnection(h, kTimeoutSecs, k.upload, "POST", "/method"));
        script->takeRequests();
        std::string body;

        EXPECT_FALSE(k.upload(h, "/stall-upload", body));
        const std::string text = httpLog(h);
        EXPECT_EQ(occurrences(script->takeRequests(), " /stall-upload "), 1u) << text;
        EXPECT_NE(text.find("ReadTimeout (2000 ms) ran out while the peer took no more of the "
                            "data sent."),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("the request is not sent again"), std::string::npos) << text;
        EXPECT_EQ(text.find("re-opening connection"), std::string::npos) << text;
        // One time-out, not two. Counted in the log rather than timed: on a
        // busy machine filling the socket buffers before the stall can take
        // as long as the time-out itself.
        EXPECT_EQ(occurrences(text, "Socket send idle timeout"), 1u) << text;
    }
}

// A request on a kept connection that the server reads whole and then
// closes the connection on, without a word of answer: the client cannot
// tell whether the server acted on it. A POST is therefore not sent again
// and fails naming the close (before, it went twice and the call reported
// success); a GET or a PUT, which may be repeated, goes once more on a new
// connection, and the log says so.
TEST_F(HttpGetFlow, AfterACloseWithoutAnswerOnlyARepeatableRequestGoesAgain) {
    const std::string file = tempDir() + "/form.txt";
    writeTextFile(file, std::string(200, 'f'));
    DataBuffer bytes;
    bytes.append(std::string(200, 'p').data(), 200);
    using Request = std::function<bool(ClsHttp&, const std::string& path, std::string& body)>;
    struct Kind {
        const char* name;
        const char* method;
        bool repeatable;
        Request request;
    } kinds[] = {
        {"GET", "GET", true,
         [&](ClsHttp& h, const std::string& path, std::string& body) {
             return quickGetTo(h, script->url(path), body);
         }},
        {"PUT", "PUT", true,
         [&](ClsHttp& h, const std::string& path, std::string& body) {
             XString out;
             const bool ok = h.PutText(X(script->url(path)), X("put text"), X("utf-8"),
                                       X("text/plain"), false, false, out, nullptr);
             body = out.getUtf8();
             return ok;
         }},
        {"PostBinary", "POST", false,
         [&](ClsHttp& h, const std::string& path, std::string& body) {
             return postBinaryTo(h, script->url(path), bytes, body);
         }},
        {"multipart upload", "POST", false,
         [&](ClsHttp& h, const std::string& path, std::string& body) {
             return multipartUpload(h, script->port, path, file, body);
         }},
        {"MIME post", "POST", false,
         [&](ClsHttp& h, const std::string& path, std::string& body) {
             return postMimeTo(h, script->url(path), body);
         }},
    };
    // The server drops only the first request of each path: a path of this
    // run's own for each kind.
    static int run = 0;
    ++run;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        ClsHttp h;
        ASSERT_NO_FATAL_FAILURE(keepConnection(h, 5, k.request, k.method, "/method"));
        script->takeRequests();
        std::string body;

        std::string path = std::string("/drop-first-") + k.name + "-" + std::to_string(::getpid()) +
                           "-" + std::to_string(run);
        for (char& c : path)
            if (c == ' ') c = '-';
        const bool ok = k.request(h, path, body);
        const std::string text = httpLog(h);
        const size_t sent = occurrences(script->takeRequests(), " " + path + " ");
        if (k.repeatable) {
            EXPECT_TRUE(ok) << text;
            EXPECT_EQ(body, k.method);
            EXPECT_EQ(sent, 2u) << text;
            EXPECT_NE(text.find(std::string("sending the ") + k.method + " once more."),
                      std::string::npos)
                << text;
        } else {
            EXPECT_FALSE(ok) << text;
            EXPECT_EQ(sent, 1u) << text;
            EXPECT_NE(text.find("The server closed the connection without answering the POST "
                                "request; it is not sent again"),
                      std::string::npos)
                << text;
        }
    }
}

// What a server sends while an upload is still going out is its answer
// only when it came whole, head and body by the body's own framing, over TLS
// as over TCP: a 100 Continue, a head cut short, a body cut short (by a
// reset or a close), a body that would end at the close, or a switch of
// protocols nobody asked for fails the call (before, a cut body gave
// success with an empty body, a 101 gave success, and over TLS even a whole
// 413 was lost); a whole 413 that closes the connection is the answer.
TEST_F(HttpGetFlow, AnEarlyAnswerToAnUploadStandsOnlyWhenItCameWhole) {
    ASSERT_TRUE(tlsScript->ready);
    constexpr size_t kBig = 24u << 20;
    const std::string bigFile = tempDir() + "/big.bin";
    writeTextFile(bigFile, std::string(kBig, 'u'));
    DataBuffer bigBytes;
    ASSERT_TRUE(bigBytes.append(std::string(kBig, 'u').data(), static_cast<uint32_t>(kBig)));
    XString bigMime;
    bigMime.setFromUtf8(("Content-Type: text/plain\r\nContent-Length: " + std::to_string(kBig) +
                         "\r\n\r\n" + std::string(kBig, 'u'))
                            .c_str());
    // Each upload gives its result and the status it ended with.
    using Upload = std::function<bool(ClsHttp&, const ScriptedHttpServer& server,
                                      const std::string& path, int& status)>;
    const auto binary = [&](bool put) {
        return [&, put](ClsHttp& h, const ScriptedHttpServer& server, const std::string& path,
                        int& status) {
            XString out;
            const X url(server.url(path));
            const X type("application/octet-stream");
            const bool ok = put ? h.PutBinary(url, bigBytes, type, false, false, out, nullptr)
                                : h.PostBinary(url, bigBytes, type, false, false, out, nullptr);
            status = h.lastResult().header.statusCode();
            return ok;
        };
    };
    struct Kind {
        const char* name;
        Upload upload;
    } kinds[] = {
        {"PostBinary", binary(false)},
        {"PutBinary", binary(true)},
        {"multipart upload",
         [&](ClsHttp& h, const ScriptedHttpServer& server, const std::string& path, int& status) {
             std::string body;
             return multipartUpload(h, server.port, path, bigFile, body, &status, server.host(),
                                    server.tls);
         }},
        {"MIME post",
         [&](ClsHttp& h, const ScriptedHttpServer& server, const std::string& path, int& status) {
             std::unique_ptr<ClsHttpResponse> r(h.PostMime(X(server.url(path)), bigMime, nullptr));
             status = r ? r->result().header.statusCode() : 0;
             return r != nullptr;
         }},
    };
    struct Answer {
        const char* path;
        bool ok;
        int status;
        const char* logLine;
    } answers[] = {
        {"/early-continue-reset", false, 0, "before its answer was complete"},
        {"/early-cut-reset", false, 0, "before its answer was complete"},
        {"/early-413", true, 413, "responseStatus: 413"},
        {"/early-200-cut-reset", false, 0, "before its answer's body was complete"},
        {"/early-200-cut-close", false, 0, "before its answer's body was complete"},
        {"/early-413-no-length", false, 0, "before its answer's body was complete"},
        {"/early-101-reset", false, 0, "switched protocols (101)"},
    };
    for (const ScriptedHttpServer* server : {script, tlsScript}) {
        for (const Kind& k : kinds) {
            for (const Answer& a : answers) {
                SCOPED_TRACE(std::string(server->tls ? "TLS " : "TCP ") + k.name + " " + a.path);
                ClsHttp h;
                h.options().ConnectTimeoutSec = 5;
                h.options().ReadTimeoutSec = 10;
                int status = -1;
                EXPECT_EQ(k.upload(h, *server, a.path, status), a.ok) << httpLog(h);
                EXPECT_EQ(status, a.status) << httpLog(h);
                EXPECT_NE(httpLog(h).find(a.logLine), std::string::npos) << httpLog(h);
                // Sent once: an upload the server answered is not sent again.
                EXPECT_EQ(occurrences(const_cast<ScriptedHttpServer*>(server)->takeRequests(),
                                      std::string(" ") + a.path + " "),
                          1u);
            }
        }
    }
}

// A 101 answers only a request that asked to switch protocols: a GET or a
// request object without an Upgrade field fails on it (before, the 101 came
// back as the answer, with no body); one with the field gets its 101.
TEST_F(HttpGetFlow, ASwitchOfProtocolsNobodyAskedForFails) {
    for (const ScriptedHttpServer* server : {script, tlsScript}) {
        SCOPED_TRACE(server->tls ? "TLS" : "TCP");
        ClsHttp h;
        h.options().ConnectTimeoutSec = 5;
        h.options().ReadTimeoutSec = 5;
        DataBuffer body;
        EXPECT_FALSE(h.QuickGet(server->url("/switch").c_str(), body, nullptr));
        EXPECT_NE(httpLog(h).find("switched protocols (101)"), std::string::npos) << httpLog(h);
        for (const bool asked : {false, true}) {
            ClsHttpRequest r;
            r.setPath("/switch");
            if (asked) r.request().header.addField("Upgrade", "h2c");
            std::unique_ptr<ClsHttpResponse> resp(
                h.SynchronousRequest(X(server->host()), server->port, server->tls, r, nullptr));
            EXPECT_EQ(resp != nullptr, asked) << httpLog(h);
            if (resp) {
                EXPECT_EQ(resp->result().header.statusCode(), 101);
            }
        }
    }
}

// Every content coding the client has a decoder for is undone, in the
// order listed, the same way for a body taken into memory and one written
// to a file (appended or not); any other coding, and coded data that does
// not decode whole, fails the call and no coded byte is taken for the page
// (before, br, zstd, compress, unknown codings and the second layer of
// "gzip, gzip" came back still coded as success, a file kept deflate and
// x-gzip bodies coded, and two gzip members failed in memory).
TEST_F(HttpGetFlow, EveryContentCodingDecodesAlikeInMemoryAndInFilesOrFails) {
    std::string page;
    for (int i = 0; i < 200; ++i)
        page += "The quick brown fox jumps over the lazy dog.";
    struct Row {
        const char* name;
        bool ok;
        const char* logLine;
    } rows[] = {
        {"gzip", true, ""},
        {"x-gzip", true, ""},
        {"gzip-gzip", true, ""},
        {"gzip-members", true, ""},
        {"deflate", true, ""},
        {"deflate-raw", true, ""},
        {"deflate-gzip", true, ""},
        {"gzip-deflate", true, ""},
        {"gzip-two-fields", true, ""},
        {"identity", true, ""},
        {"identity-gzip", true, ""},
        {"compress", true, ""},
        {"x-compress", true, ""},
        {"br", false, "contentEncoding: br"},
        {"zstd", false, "contentEncoding: zstd"},
        {"unknown", false, "contentEncoding: x-unknown-coding"},
        {"gzip-unknown", false, "contentEncoding: x-unknown-coding"},
        {"gzip-trailing", false, "Data follows the last gzip member."},
        {"gzip-zero-padding", false, "Data follows the last gzip member."},
        {"deflate-bad-adler", false, "Adler-32 does not match"},
        {"gzip-cut-trailer", false, "Failed to ungzip response data."},
        {"gzip-not-gzip", false, "Failed to ungzip response data."},
    };
    const std::string dir = tempDir() + "/";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string url = script->url(std::string("/coded-") + r.name);
        DataBuffer body;
        EXPECT_EQ(http.QuickGet(url.c_str(), body, nullptr), r.ok) << httpLog(http);
        EXPECT_EQ(str(body), r.ok ? page : "");
        EXPECT_NE(httpLog(http).find(r.logLine), std::string::npos) << httpLog(http);

        // A new file: the page, or no file at all.
        const std::string file = dir + r.name + ".txt";
        EXPECT_EQ(http.Download(X(url), X(file), nullptr), r.ok) << httpLog(http);
        EXPECT_NE(httpLog(http).find(r.logLine), std::string::npos) << httpLog(http);
        if (r.ok) {
            EXPECT_EQ(readTextFile(file), page);
        } else {
            EXPECT_FALSE(exists(file));
        }
        // An existing file: replaced by the page, or kept as it was.
        writeTextFile(file, "old content");
        EXPECT_EQ(http.Download(X(url), X(file), nullptr), r.ok);
        EXPECT_EQ(readTextFile(file), r.ok ? page : "old content");
        // Appended to: the page after what the file held, or the file as it
        // was.
        writeTextFile(file, "first part\n");
        EXPECT_EQ(http.DownloadAppend(X(url), X(file), nullptr), r.ok) << httpLog(http);
        EXPECT_EQ(readTextFile(file), r.ok ? "first part\n" + page : "first part\n");
    }
    // Nothing is left beside the files.
    std::string listed = run("ls " + dir);
    EXPECT_EQ(listed.find("tsd"), std::string::npos) << listed;
    // A file named as a gzip file keeps the gzip coding applied first, once
    // it is known to decode whole; the codings applied after it are undone,
    // and a body whose first coding is another is decoded whole.
    struct Named {
        const char* name;
        bool staysGzip;
    } named[] = {
        {"gzip", true}, {"gzip-gzip", true}, {"deflate-gzip", false}, {"gzip-deflate", true}};
    for (const Named& n : named) {
        SCOPED_TRACE(n.name);
        const std::string file = dir + n.name + ".gz";
        ASSERT_TRUE(
            http.Download(X(script->url(std::string("/coded-") + n.name)), X(file), nullptr))
            << httpLog(http);
        EXPECT_EQ(n.staysGzip ? run("gzip -dc " + file) : readTextFile(file), page);
    }
    // The gzip stream the server made, byte for byte, under the deflate
    // applied after it (before, the check ran the deflate layer again over
    // the gzip stream and failed the download).
    writeTextFile(dir + "page.txt", page);
    EXPECT_EQ(hex(readTextFile(dir + "gzip-deflate.gz")),
              hex(run("python3 -c \"import gzip, sys; sys.stdout.buffer.write(gzip.compress("
                      "open(sys.argv[1], 'rb').read(), mtime=0))\" " +
                      dir + "page.txt")));
    EXPECT_FALSE(http.Download(X(script->url("/coded-gzip-trailing")), X(dir + "bad.gz"), nullptr));
    EXPECT_FALSE(exists(dir + "bad.gz"));
    // The body of a redirect that is followed is dropped, whatever its coding.
    DataBuffer body;
    ASSERT_TRUE(http.QuickGet(script->url("/redirect-br").c_str(), body, nullptr)) << httpLog(http);
    EXPECT_EQ(str(body), "GET");
}

// An append writes into the file it appends to, whatever its length: an
// empty file reached through a link gets the decoded page, and the link
// stays a link (a coded body used to be renamed over the path).
TEST_F(HttpGetFlow, ACodedAppendToAnEmptyFileWritesThroughItsLink) {
    std::string page;
    for (int i = 0; i < 200; ++i)
        page += "The quick brown fox jumps over the lazy dog.";
    const std::string dir = tempDir() + "/";
    for (const char* coding : {"gzip", "deflate", "gzip-gzip"}) {
        SCOPED_TRACE(coding);
        const std::string real = dir + coding + ".real";
        const std::string link = dir + coding + ".link";
        writeTextFile(real, "");
        ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
        ASSERT_TRUE(
            http.DownloadAppend(X(script->url(std::string("/coded-") + coding)), X(link), nullptr))
            << httpLog(http);
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(readTextFile(real), page);
    }
}

// Every download fetches with GET, whatever upload ran before on the same
// object (before, it sent the upload's method, with an empty body, and wrote
// that answer to the file).
TEST_F(HttpGetFlow, DownloadsAfterAnUploadSendGet) {
    DataBuffer bytes;
    bytes.append("payload", 7);
    using Fetch = std::function<bool(ClsHttp&, const XString& url, const XString& path)>;
    struct Op {
        const char* name;
        Fetch fetch;
    } ops[] = {
        {"Download",
         [](ClsHttp& h, const XString& u, const XString& p) { return h.Download(u, p, nullptr); }},
        {"DownloadAppend", [](ClsHttp& h, const XString& u,
                              const XString& p) { return h.DownloadAppend(u, p, nullptr); }},
        {"ResumeDownload", [](ClsHttp& h, const XString& u,
                              const XString& p) { return h.ResumeDownload(u, p, nullptr); }},
    };
    int n = 0;
    for (const bool put : {true, false}) {
        for (const Op& op : ops) {
            SCOPED_TRACE(std::string(put ? "PutBinary, " : "PostBinary, ") + op.name);
            ClsHttp h;
            h.options().ConnectTimeoutSec = 5;
            h.options().ReadTimeoutSec = 5;
            XString out;
            const X url(script->url("/method"));
            const X type("application/octet-stream");
            ASSERT_TRUE(put ? h.PutBinary(url, bytes, type, false, false, out, nullptr)
                            : h.PostBinary(url, bytes, type, false, false, out, nullptr))
                << httpLog(h);
            EXPECT_STREQ(out.getUtf8(), put ? "PUT" : "POST");
            const std::string file = tempDir() + "/got" + std::to_string(++n) + ".txt";
            script->takeRequests();
            ASSERT_TRUE(op.fetch(h, url, X(file))) << httpLog(h);
            EXPECT_EQ(readTextFile(file), "GET");
            const std::string sent = script->takeRequests();
            EXPECT_EQ(sent.rfind("GET /method HTTP/1.1\r\n", 0), 0u) << sent;
            EXPECT_EQ(occurrences(sent, " /method "), 1u) << sent;
        }
    }
}

// A script can set the SOCKS host and login but not the SOCKS version, so
// they route nothing: the request goes direct, and the log says so.
TEST_F(HttpGetFlow, SocksTextsWithoutAVersionAreNotUsedAndTheLogSaysSo) {
    const char* kNotUsed = "SocksHostname, SocksUsername and SocksPassword are not used";
    auto logText = [&] {
        StringBuffer t;
        http.log().getText(t);
        return std::string(t.getString());
    };
    DataBuffer body;
    ASSERT_TRUE(http.QuickGet(script->url("/method").c_str(), body, nullptr));
    EXPECT_EQ(logText().find(kNotUsed), std::string::npos) << logText();
    struct Setting {
        const char* name;
        void (ClsHttp::*put)(const XString&);
    } settings[] = {{"SocksHostname", &ClsHttp::put_SocksHostname},
                    {"SocksUsername", &ClsHttp::put_SocksUsername},
                    {"SocksPassword", &ClsHttp::put_SocksPassword}};
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        (http.*s.put)(X("127.0.0.1"));
        ASSERT_TRUE(http.QuickGet(script->url("/method").c_str(), body, nullptr)) << logText();
        EXPECT_EQ(str(body), "GET");
        EXPECT_NE(logText().find(std::string(kNotUsed) + " (no SOCKS version is set): the "
                                                         "request goes direct."),
                  std::string::npos)
            << logText();
        (http.*s.put)(X(""));
    }
}

TEST_F(HttpGetFlow, MaxUrlLength) {
    std::string base = script->url("/echo?");
    std::string atLimit = base + std::string(2000 - base.size(), 'q');
    DataBuffer body;
    EXPECT_TRUE(http.QuickGet(atLimit.c_str(), body, nullptr));
    EXPECT_FALSE(http.QuickGet((atLimit + "q").c_str(), body, nullptr));
    std::string sent = script->takeRequests();
    EXPECT_EQ(sent.find(std::string(2000 - base.size() + 1, 'q')), std::string::npos);
    EXPECT_NE(sent.find(std::string(2000 - base.size(), 'q')), std::string::npos);
}

// QuickGetStr's text is the page as python3 decodes the bytes the server
// sent, with the charset a browser would choose: a byte-order mark first,
// then the head's charset, then the META tag.
TEST_F(HttpGetFlow, TextCharsetsAgainstPython) {
    struct Case {
        const char* name;
        const char* charset;
    } cases[] = {
        {"header", "iso-8859-2"},
        {"meta", "koi8-r"},
        {"meta-ascii", "ascii"},
        {"meta-not-html", "windows-1252"},
        {"meta5", "utf-8"},
        // Bytes that do not decode show as U+FFFD; the rest of the page stays.
        {"broken", "utf-8"},
        {"bom", "utf-8"},
        {"default", "windows-1252"},
        {"nul", "utf-8"},
        // Every byte shows: a NUL as a blank in any charset, a last UTF-16
        // unit cut short as U+FFFD.
        {"nul-latin1", "iso-8859-1"},
        {"utf16-odd", "utf-16-le"},
        // A META naming UTF-16 or UTF-32 in a page read as ASCII means UTF-8.
        {"meta-utf16", "utf-8"},
        {"meta-utf32", "utf-8"},
        // UTF-32 in either order, a NUL in it a blank (before, every
        // character read as U+FFFD).
        {"utf32be", "utf-32-be"},
        {"utf32", "utf-32-le"},
        // A byte-order mark decides over a head or META that names another
        // charset, or over none (before, the page read as windows-1252).
        {"utf32-bom", "utf-32"},
        {"utf32be-bom", "utf-32"},
        {"utf16le-bom", "utf-16"},
        {"utf16be-bom-meta", "utf-16"},
        {"utf16le-bom-header", "utf-16"},
    };
    // python3 decodes the bytes the server sent for every case in one run, a
    // line of hex each.
    std::string program = "import sys\nfor h, c in [";
    for (const Case& k : cases) {
        DataBuffer raw;
        ASSERT_TRUE(
            http.QuickGet(script->url(std::string("/text-") + k.name).c_str(), raw, nullptr))
            << k.name;
        ASSERT_GT(raw.getSize(), 0u) << k.name;
        program += "('" + hex(str(raw)) + "', '" + k.charset + "'),";
    }
    program +=
        "]:\n print(bytes.fromhex(h).decode(c, 'replace').replace('\\x00', ' ').encode().hex())\n";
    writeTextFile(tempDir() + "/decode.py", program);
    std::istringstream expected(run("python3 " + tempDir() + "/decode.py"));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string line;
        ASSERT_TRUE(std::getline(expected, line));
        StringBuffer text;
        ASSERT_TRUE(
            http.QuickGetStr(X(script->url(std::string("/text-") + k.name)), text, nullptr));
        EXPECT_EQ(hex(std::string(text.getString(), static_cast<size_t>(text.getSize()))), line);
    }
}

namespace {

// Code units as bytes of the given width and order.
std::string units(std::initializer_list<uint32_t> list, int width, bool bigEndian) {
    std::string out;
    for (uint32_t u : list)
        for (int k = 0; k < width; ++k)
            out += static_cast<char>(u >> (8 * (bigEndian ? width - 1 - k : k)) & 0xFF);
    return out;
}
std::string u32le(std::initializer_list<uint32_t> l) {
    return units(l, 4, false);
}
std::string u32be(std::initializer_list<uint32_t> l) {
    return units(l, 4, true);
}
std::string u16le(std::initializer_list<uint32_t> l) {
    return units(l, 2, false);
}
std::string u16be(std::initializer_list<uint32_t> l) {
    return units(l, 2, true);
}

} // namespace

// Every text answer is UTF-8 and reads as python3 reads the bytes
// (errors='replace', a NUL as a blank) in the charset a browser chooses: a
// byte-order mark first, where FF FE 00 00 is a UTF-32 mark only when the
// head names no UTF-16, then the head's charset by every name of UTF-16 and
// UTF-32; the same through QuickGetStr, QuickGetObj, PostBinary, PutBinary
// and PutText. (Before,
// units that are no character came back as bytes that are no UTF-8,
// "utf-32le" and "ucs-4" read as windows-1252 or were cut at the first NUL,
// a page of only FF FE came back as those bytes, and a utf-16le page that
// begins with U+0000 after its mark read as UTF-32.)
TEST_F(HttpGetFlow, TextOfEveryUnicodeFormAndMarkAgainstPython) {
    const std::string ffFe0000 = std::string("\xFF\xFE\0\0", 4);
    const std::string be32Mark = std::string("\0\0\xFE\xFF", 4);
    const std::string hello = u16le({'h', 0xE9, 'l', 'l', 'o'});
    struct Row {
        const char* charset; // "" for none
        std::string body;
        const char* python; // the codec python3 reads the bytes with
    } rows[] = {
        // Units that are no scalar value, in either order, among characters.
        {"utf-32be", u32be({'h', 0x110000, 0xD800, 'i'}), "utf-32-be"},
        {"utf-32le", u32le({'h', 0xD83D, 0xDE00, 0x1F600, 0xFFFFFFFF, 0, 'i'}), "utf-32-le"},
        {"utf-32", u32le({'a', 'b'}) + std::string("c\0", 2), "utf-32"},
        {"utf-16le", u16le({'a', 0xD800, 'b', 0xDC00, 0xD83D, 0xDE00, 0, 'c', 0xD83D}),
         "utf-16-le"},
        {"utf-16be", u16be({'a', 0xD83D, 'b'}) + "\x01", "utf-16-be"},
        {"utf-16", u16le({'a', 0xD83D}) + "A", "utf-16"},
        {"utf-16le", u16le({'a'}) + "b", "utf-16-le"},
        // Every name of UTF-32 and UTF-16.
        {"utf-32le", u32le({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', 0}),
         "utf-32-le"},
        {"UTF-32LE", u32le({'h', 0xE9}), "utf-32-le"},
        {"ucs-4", u32be({'h', 0xE9, 0x1F600}), "utf-32-be"},
        {"ucs-4le", u32le({'h', 0xE9}), "utf-32-le"},
        {"ucs-4be", u32be({'h', 0xE9}), "utf-32-be"},
        {"utf32", u32le({'h', 0xE9}), "utf-32"},
        {"ucs-2", u16le({'h', 0xE9}), "utf-16-le"},
        {"utf-16-be", u16be({'h', 0xE9}), "utf-16-be"},
        // Marks under a head naming UTF-16, another charset or none.
        {"", "\xFF\xFE", "utf-16"},
        {"utf-16le", ffFe0000 + hello, "utf-16"},
        {"utf-16", ffFe0000 + hello, "utf-16"},
        {"utf-16be", ffFe0000 + hello, "utf-16"},
        {"", ffFe0000 + hello, "utf-32"},
        {"iso-8859-1", ffFe0000 + hello, "utf-32"},
        {"utf-32le", ffFe0000 + u32le({'h', 0xE9}), "utf-32"},
        {"", be32Mark + u32be({'h', 0xE9, 0x110000}), "utf-32"},
        {"utf-32be", be32Mark, "utf-32"},
        {"utf-16le", be32Mark + hello, "utf-16-le"},
        {"utf-16le", "\xFE\xFF" + u16be({'h', 0xE9}), "utf-16"},
        {"utf-32be", "\xFF\xFE" + u16le({'h', 0xD800}), "utf-16"},
        {"utf-16le", "\xEF\xBB\xBFh\xC3\xA9", "utf-8"},
        // No mark and no charset: windows-1252 (ANSI for PostBinary and
        // PutText, set to it here).
        {"", u32le({'h', 'i'}), "cp1252"},
        // A charset this library has no decoder for counts as none (before,
        // the bytes came back as they were, no UTF-8).
        {"euc-tw", "caf\xE9 \x80 ok", "cp1252"},
        // UTF-8 that does not decode, U+FFFD as often as python3 writes it.
        {"utf-8",
         "a\xED\xA0\x80"
         "b\xE0\x80\x80"
         "c\xF4\x90\x80\x80"
         "d\xF0\x9F\x98",
         "utf-8"},
    };
    std::string program = "for h, c in [";
    for (const Row& r : rows)
        program += "('" + hex(r.body) + "', '" + r.python + "'),";
    program +=
        "]:\n print(bytes.fromhex(h).decode(c, 'replace').replace('\\x00', ' ').encode().hex())\n";
    writeTextFile(tempDir() + "/units.py", program);
    std::istringstream expected(run("python3 " + tempDir() + "/units.py"));
    const int32_t ansi = platform::ansiCodePage();
    platform::setAnsiCodePage(1252);
    DataBuffer upload;
    upload.append("x", 1);
    for (const Row& r : rows) {
        const std::string type =
            std::string("text/plain") + (*r.charset ? "; charset=" : "") + r.charset;
        SCOPED_TRACE(type + " " + hex(r.body));
        std::string want;
        ASSERT_TRUE(std::getline(expected, want));
        const std::string url = script->url("/raw/" + hex(type) + "/" + hex(r.body));
        StringBuffer text;
        ASSERT_TRUE(http.QuickGetStr(X(url), text, nullptr)) << httpLog(http);
        const std::string got(text.getString(), static_cast<size_t>(text.getSize()));
        EXPECT_EQ(hex(got), want);
        EXPECT_TRUE(isWellFormedUtf8(reinterpret_cast<const uint8_t*>(got.data()),
                                     static_cast<uint32_t>(got.size())));
        std::unique_ptr<ClsHttpResponse> response(http.QuickGetObj(X(url), nullptr));
        ASSERT_TRUE(response) << httpLog(http);
        EXPECT_EQ(hex(str(response->body())), want) << "QuickGetObj";
        // A text object holds no UTF-8 mark at its start.
        if (want.rfind("efbbbf", 0) == 0) want.erase(0, 6);
        XString out;
        ASSERT_TRUE(http.PostBinary(X(url), upload, X("application/octet-stream"), false, false,
                                    out, nullptr))
            << httpLog(http);
        EXPECT_EQ(hex(out.getUtf8()), want) << "PostBinary";
        ASSERT_TRUE(http.PutBinary(X(url), upload, X("application/octet-stream"), false, false, out,
                                   nullptr))
            << httpLog(http);
        EXPECT_EQ(hex(out.getUtf8()), want) << "PutBinary";
        ASSERT_TRUE(
            http.PutText(X(url), X("x"), X("utf-8"), X("text/plain"), false, false, out, nullptr))
            << httpLog(http);
        EXPECT_EQ(hex(out.getUtf8()), want) << "PutText";
    }
    platform::setAnsiCodePage(ansi);
}

TEST_F(HttpGetFlow, PutAndDeleteWithoutBody) {
    XString out;
    ASSERT_TRUE(http.QuickPutStr(X(script->url("/method")), out, nullptr));
    EXPECT_STREQ(out.getUtf8(), "PUT");
    ASSERT_TRUE(http.QuickDeleteStr(X(script->url("/method")), out, nullptr));
    EXPECT_STREQ(out.getUtf8(), "DELETE");
    EXPECT_EQ(http.options().HttpMethod.getSize(), 0);
    std::string sent = script->takeRequests();
    EXPECT_NE(sent.find("PUT /method HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(sent.find("DELETE /method HTTP/1.1\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("Content-Length"), std::string::npos);
}

TEST_F(HttpGetFlow, PostMimeSendsTheDocumentAsHeadAndBody) {
    const std::string mime = "Host: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                             "Content-Length: 11\r\n\r\nhello world";
    http.options().Login.setFromUtf8("u");
    http.options().Password.setFromUtf8("p");
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<ClsHttpResponse> r(
            http.PostMime(X(script->url("/echo?x=1")), X(mime), nullptr));
        ASSERT_TRUE(r);
        const std::string expected =
            "POST /echo?x=1 HTTP/1.1\r\nAuthorization: Basic dTpw\r\n" + mime;
        EXPECT_EQ(str(r->body()), expected);
        EXPECT_EQ(r->result().header.statusCode(), 200);
        EXPECT_EQ(script->takeRequests(), expected);
    }
    // A 404 still gives an answer object.
    std::unique_ptr<ClsHttpResponse> missing(
        http.PostMime(X(script->url("/nowhere")), X(mime), nullptr));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->result().header.statusCode(), 404);
    EXPECT_EQ(str(missing->body()), "no such page");
}

TEST_F(HttpGetFlow, NginxPagesStatusAndFacts) {
    StringBuffer text;
    ASSERT_TRUE(http.QuickGetStr(X(nurl("/page.html")), text, nullptr));
    EXPECT_EQ(std::string(text.getString()), readTextFile(nginx->www() + "page.html"));
    EXPECT_EQ(http.lastResult().header.statusCode(), 200);
    StringBuffer type, date;
    http.get_LastContentType(type);
    EXPECT_STREQ(type.getString(), "text/html");
    http.get_LastModDate(date);
    EXPECT_EQ(date.getSize(), 10);
    XString last;
    http.get_LastHeader(last);
    EXPECT_EQ(std::string(last.getUtf8()).rfind("GET /page.html HTTP/1.1\r\n", 0), 0u);

    // A 404 gives its body and its status, and fails.
    EXPECT_FALSE(http.QuickGetStr(X(nurl("/missing.html")), text, nullptr));
    EXPECT_EQ(http.lastResult().header.statusCode(), 404);
    EXPECT_NE(std::string(text.getString()).find("404 Not Found"), std::string::npos);
    StringBuffer logText;
    http.log().getText(logText);
    EXPECT_NE(std::string(logText.getString()).find("Failed."), std::string::npos);

    // The answer object keeps its 404; the facade's status is cleared.
    std::unique_ptr<ClsHttpResponse> obj(http.QuickGetObj(X(nurl("/missing.html")), nullptr));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->result().header.statusCode(), 404);
    EXPECT_EQ(http.lastResult().header.statusCode(), 0);
    StringBuffer server;
    EXPECT_TRUE(obj->getHeaderField("Server", server));
    EXPECT_NE(std::string(server.getString()).find("nginx"), std::string::npos);

    StringBuffer fields;
    http.LastResponseHeader(fields);
    EXPECT_EQ(fields.getSize(), 0);
    ASSERT_TRUE(http.QuickGetStr(X(nurl("/page.html")), text, nullptr));
    http.LastResponseHeader(fields);
    EXPECT_EQ(std::string(fields.getString()).rfind("Server: nginx", 0), 0u);
    EXPECT_EQ(std::string(fields.getString()).find("HTTP/1.1"), std::string::npos);
}

TEST_F(HttpGetFlow, BodiesEqualCurlsAndKeepAliveReusesOneConnection) {
    for (const char* path : {"/text.txt", "/big.bin"}) {
        SCOPED_TRACE(path);
        DataBuffer body;
        ASSERT_TRUE(http.QuickGet(nurl(path).c_str(), body, nullptr));
        const std::string curl = run("curl -s --compressed '" + nurl(path) + "'");
        EXPECT_EQ(str(body), curl);
        EXPECT_EQ(str(body), readTextFile(nginx->www() + path));
    }
    // The text came gzip-coded and chunked.
    StringBuffer coding, te;
    DataBuffer again;
    ASSERT_TRUE(http.QuickGet(nurl("/text.txt").c_str(), again, nullptr));
    http.lastResult().header.getField("Content-Encoding", coding);
    http.lastResult().header.getField("Transfer-Encoding", te);
    EXPECT_STREQ(coding.getString(), "gzip");
    EXPECT_STREQ(te.getString(), "chunked");

    // Two GETs on one connection, as nginx's log shows.
    ClsHttp fresh;
    DataBuffer body;
    ASSERT_TRUE(fresh.QuickGet(nurl("/page.html?first").c_str(), body, nullptr));
    ASSERT_TRUE(fresh.QuickGet(nurl("/page.html?second").c_str(), body, nullptr));
    std::string logText;
    testhelp::waitUntil([&] {
        logText = readTextFile(nginx->dir + "/access.log");
        return logText.find("second") != std::string::npos;
    });
    auto connectionOf = [&](const std::string& marker) {
        size_t at = logText.find(marker);
        if (at == std::string::npos) return std::string("?");
        size_t lineStart = logText.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        return logText.substr(lineStart, logText.find(' ', lineStart) - lineStart);
    };
    EXPECT_EQ(connectionOf("?first"), connectionOf("?second"));
}

TEST_F(HttpGetFlow, DownloadsNeverLoseAFile) {
    const std::string dir = tempDir() + "/";
    const std::string big = readTextFile(nginx->www() + "big.bin");

    // A plain download replaces the file and leaves nothing beside it.
    writeTextFile(dir + "big.bin", "old content");
    ASSERT_TRUE(http.Download(X(nurl("/big.bin")), X(dir + "big.bin"), nullptr));
    EXPECT_EQ(readTextFile(dir + "big.bin"), big);
    EXPECT_EQ(run("ls " + dir), "big.bin\n");

    // A 404: false, the old file untouched, no temporary file.
    EXPECT_FALSE(http.Download(X(nurl("/missing.bin")), X(dir + "big.bin"), nullptr));
    EXPECT_EQ(readTextFile(dir + "big.bin"), big);
    EXPECT_FALSE(http.Download(X(nurl("/missing.bin")), X(dir + "new.bin"), nullptr));
    EXPECT_FALSE(exists(dir + "new.bin"));
    EXPECT_EQ(run("ls " + dir), "big.bin\n");

    // Appending: a 404 keeps the old file as it was.
    writeTextFile(dir + "log.txt", "first part\n");
    EXPECT_FALSE(http.DownloadAppend(X(nurl("/missing.txt")), X(dir + "log.txt"), nullptr));
    EXPECT_EQ(readTextFile(dir + "log.txt"), "first part\n");
    ASSERT_TRUE(http.DownloadAppend(X(nurl("/page.html")), X(dir + "log.txt"), nullptr));
    EXPECT_EQ(readTextFile(dir + "log.txt"),
              "first part\n" + readTextFile(nginx->www() + "page.html"));

    // Resuming from 1,000,000 bytes gives the whole file, as curl's range.
    writeTextFile(dir + "part.bin", big.substr(0, 1000000));
    ASSERT_TRUE(http.ResumeDownload(X(nurl("/big.bin")), X(dir + "part.bin"), nullptr));
    EXPECT_EQ(http.lastResult().header.statusCode(), 206);
    EXPECT_EQ(readTextFile(dir + "part.bin"), big);
    EXPECT_EQ(run("curl -s -r 1000000- '" + nurl("/big.bin") + "'"), big.substr(1000000));
    EXPECT_EQ(http.options().ResumePoint, 0u);
    // A resume past the end (416) keeps the file.
    EXPECT_FALSE(http.ResumeDownload(X(nurl("/big.bin")), X(dir + "part.bin"), nullptr));
    EXPECT_EQ(http.lastResult().header.statusCode(), 416);
    EXPECT_EQ(readTextFile(dir + "part.bin"), big);

    // A gzip-coded download is decoded, unless the name says .gz.
    ASSERT_TRUE(http.Download(X(nurl("/text.txt")), X(dir + "text.txt"), nullptr));
    EXPECT_EQ(readTextFile(dir + "text.txt"), readTextFile(nginx->www() + "text.txt"));
    ASSERT_TRUE(http.Download(X(nurl("/text.txt")), X(dir + "text.txt.gz"), nullptr));
    EXPECT_EQ(run("gzip -dc " + dir + "text.txt.gz"), readTextFile(nginx->www() + "text.txt"));
}

// The proxy's login is for the proxy alone: a request the proxy forwards
// carries it (tinyproxy answers 407 without), while a server reached
// directly or through the proxy's CONNECT tunnel never sees it, in every
// header style and for request objects alike.
TEST_F(HttpGetFlow, ProxyCredentialsReachOnlyTheProxy) {
    Tinyproxy proxy(tlsPort, "carol", "pa55word");
    ASSERT_TRUE(proxy.ready);
    const std::string tlsBase = "https://localhost:" + std::to_string(tlsPort);
    // nginx's line for a request whose query is the mark (a request object
    // sends it as a parameter, "mark="), once written.
    auto credsOf = [&](const std::string& mark) {
        std::string line;
        testhelp::waitUntil([&] {
            std::istringstream all(readTextFile(nginx->dir + "/creds.log"));
            for (std::string l; std::getline(all, l);)
                if (l.find("?" + mark + " ") != std::string::npos ||
                    l.find("?" + mark + "= ") != std::string::npos)
                    line = l;
            return !line.empty();
        });
        return line;
    };
    struct Style {
        const char* name;
        bool ie, firefox;
    } styles[] = {{"default", false, false}, {"IE", true, false}, {"Firefox", false, true}};
    for (const Style& st : styles) {
        SCOPED_TRACE(st.name);
        auto client = [&](bool viaProxy) {
            auto h = std::make_unique<ClsHttp>();
            h->options().ConnectTimeoutSec = 5;
            h->options().ReadTimeoutSec = 5;
            h->options().MimicIE = st.ie;
            h->options().MimicFirefox = st.firefox;
            h->put_ProxyLogin(X("carol"));
            h->put_ProxyPassword(X("pa55word"));
            if (viaProxy) {
                h->put_ProxyDomain(X("127.0.0.1"));
                h->put_ProxyPort(proxy.port);
            }
            return h;
        };
        // No proxy at all: the server gets no proxy login.
        std::unique_ptr<ClsHttp> direct = client(false);
        DataBuffer body;
        ASSERT_TRUE(direct->QuickGet(script->url("/echo").c_str(), body, nullptr));
        std::unique_ptr<ClsHttpResponse> head(direct->GetHead(X(script->url("/echo")), nullptr));
        ASSERT_TRUE(head);
        const std::string sent = script->takeRequests();
        EXPECT_NE(sent.find("HEAD /echo"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos) << sent;

        // Through the proxy over plain HTTP the proxy itself takes the
        // request, and lets it through only with the login.
        std::unique_ptr<ClsHttp> forwarded = client(true);
        StringBuffer text;
        const std::string fwd = std::string("fwd") + st.name;
        EXPECT_TRUE(forwarded->QuickGetStr(X(nurl("/page.html?" + fwd)), text, nullptr))
            << forwarded->lastResult().header.statusCode();
        EXPECT_EQ(forwarded->lastResult().header.statusCode(), 200);
        head.reset(forwarded->GetHead(X(nurl("/page.html?head" + fwd)), nullptr));
        ASSERT_TRUE(head);
        EXPECT_EQ(head->result().header.statusCode(), 200);

        // Through the proxy's tunnel to the TLS server: the CONNECT carried
        // the login, the requests inside it do not.
        std::unique_ptr<ClsHttp> tunneled = client(true);
        const std::string tun = std::string("tun") + st.name;
        EXPECT_TRUE(tunneled->QuickGetStr(X(tlsBase + "/page.html?" + tun), text, nullptr));
        EXPECT_EQ(tunneled->lastResult().header.statusCode(), 200);
        head.reset(tunneled->GetHead(X(tlsBase + "/page.html?head" + tun), nullptr));
        ASSERT_TRUE(head);
        EXPECT_EQ(head->result().header.statusCode(), 200);
        for (const std::string& mark : {tun, "head" + tun})
            EXPECT_NE(credsOf(mark).find("proxy=[-]"), std::string::npos)
                << readTextFile(nginx->dir + "/creds.log");
    }
}

TEST_F(HttpGetFlow, TlsBodiesFromNginxAndOpensslServer) {
    // nginx: chunked gzip and counted bodies, kept connection, a 404.
    const std::string base = "https://localhost:" + std::to_string(tlsPort);
    for (const char* path : {"/text.txt", "/big.bin", "/text.txt"}) {
        SCOPED_TRACE(path);
        DataBuffer got;
        ASSERT_TRUE(http.QuickGet((base + path).c_str(), got, nullptr));
        EXPECT_EQ(str(got), readTextFile(nginx->www() + path));
        EXPECT_EQ(str(got), run("curl -s --compressed --tlsv1.2 --tls-max 1.2 --cacert " +
                                pki->dir + "/ca.pem '" + base + path + "'"));
    }
    StringBuffer te;
    http.lastResult().header.getField("Transfer-Encoding", te);
    EXPECT_STREQ(te.getString(), "chunked");
    DataBuffer missing;
    EXPECT_FALSE(http.QuickGet((base + "/missing").c_str(), missing, nullptr));
    EXPECT_EQ(http.lastResult().header.statusCode(), 404);

    // s_server: HTTP/1.0, the body ends when the connection closes.
    std::string body;
    for (int i = 0; i < 20000; ++i)
        body += "secure line " + std::to_string(i) + "\n";
    writeTextFile(pki->dir + "/file.txt", body);
    TlsFileServer server(pki->dir, "server.pem", pki->dir, {});
    ASSERT_TRUE(server.ready);
    DataBuffer got;
    const std::string url = "https://localhost:" + std::to_string(server.port) + "/file.txt";
    ASSERT_TRUE(http.QuickGet(url.c_str(), got, nullptr));
    EXPECT_EQ(str(got), body);
}

} // namespace
