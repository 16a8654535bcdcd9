// The request model, form data and the facade's request-object operations.
// The oracle is python3 on the other end (tests/peers/http_form_server.py
// parses each request with parse_qsl, the email package, gzip, hashlib and
// the XML-RPC dispatcher and answers with what it saw), curl -F for the
// multipart comparison, nginx for a real early 413, lighttpd for a Digest
// protected POST and the NTLM test server (python3-ntlm-auth).
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/xml/ClsXml.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "http/HttpControl.h"
#include "http/request/ClsHttpRequest.h"
#include "http/request/HttpRequest.h"
#include "http/request/UserAgent.h"
#include "platform/certstore.h"
#include "tests/net/NetTestSupport.h"
#include "tests/peers/HttpAuthPeers.h"
#include "tests/peers/HttpFormPeer.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/OpensslServer.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::nettest::RecordingLog;

namespace {

struct ReqtArg {
    explicit ReqtArg(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

ReqtArg reqtX(const std::string& s) {
    return ReqtArg(s);
}

std::string reqtLog(ClsBase& obj) {
    StringBuffer t;
    obj.log().getText(t);
    return t.getString();
}

std::string reqtHex(const std::string& s) {
    if (s.empty()) return "-";
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string reqtBody(ClsHttpResponse& r) {
    return std::string(reinterpret_cast<const char*>(r.body().getData()), r.body().getSize());
}

// The lines of the echo answer that begin with the tag (tag and blank cut).
std::vector<std::string> reqtLines(const std::string& answer, const std::string& tag) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < answer.size()) {
        size_t end = answer.find('\n', at);
        if (end == std::string::npos) end = answer.size();
        const std::string line = answer.substr(at, end - at);
        if (line.rfind(tag + " ", 0) == 0) out.push_back(line.substr(tag.size() + 1));
        at = end + 1;
    }
    return out;
}

std::string reqtFirst(const std::string& answer, const std::string& tag) {
    auto v = reqtLines(answer, tag);
    return v.empty() ? std::string() : v.front();
}

std::string reqtHeader(const std::string& answer, const std::string& name) {
    for (const std::string& h : reqtLines(answer, "H"))
        if (h.rfind(name + " ", 0) == 0) return h.substr(name.size() + 1);
    return std::string();
}

std::string reqtRun(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string reqtGenerate(HttpRequest& r, const char* auth = nullptr) {
    DataBuffer out;
    StringBuffer head;
    LogNull quiet;
    if (!r.generateRequestText(out, head, nullptr, nullptr, auth, quiet)) return "<refused>";
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

class ReqtFormServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new FormEchoServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->ready);
        http.options().ConnectTimeoutSec = 5;
        http.options().ReadTimeoutSec = 10;
    }
    // A prepared request sent to the echo server; the answer's text.
    std::string send(ClsHttpRequest& r, bool* ok = nullptr) {
        std::unique_ptr<ClsHttpResponse> resp(
            http.SynchronousRequest(reqtX("127.0.0.1"), server->port, false, r, nullptr));
        if (ok) *ok = resp != nullptr;
        return resp ? reqtBody(*resp) : std::string();
    }
    static FormEchoServer* server;
    ClsHttp http;
};

FormEchoServer* ReqtFormServer::server = nullptr;

} // namespace

// ---- The request model -------------------------------------------------------

TEST(HttpRequestModel, RequestTextAndParameters) {
    HttpRequest fresh;
    EXPECT_EQ(reqtGenerate(fresh), "GET / HTTP/1.1\r\n\r\n");

    HttpRequest r;
    r.setFromUrl("http://h/p/q.cgi?a=1&b=x+y&c", true);
    EXPECT_EQ(std::string(r.getPath().getString()), "/p/q.cgi");
    ASSERT_EQ(r.params.count(), 3);
    EXPECT_STREQ(r.params.itemAt(1)->name.getUtf8(), "b");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.params.itemAt(1)->data.getData()),
                          r.params.itemAt(1)->data.getSize()),
              "x y");
    EXPECT_EQ(r.params.itemAt(2)->data.getSize(), 0u);
    StringBuffer pq;
    r.getPathWithQuery(pq);
    EXPECT_STREQ(pq.getString(), "/p/q.cgi?a=1&b=x+y&c=");

    r.setPath("\\dir\\file.txt");
    EXPECT_STREQ(r.getPath().getString(), "/dir/file.txt");
    r.setPath("  ");
    EXPECT_STREQ(r.getPath().getString(), "/");

    // Replacing and appending parameters; the encoder's own vector.
    HttpRequestData d;
    d.addParam("a b", "1&2", false);
    d.addParam("c", "\xC3\xA9", false);
    d.addParam("c", "\xC3\xA9", false);
    EXPECT_EQ(d.count(), 2);
    StringBuffer enc;
    d.encodeUrlForm(enc, "utf-8");
    EXPECT_STREQ(enc.getString(), "a+b=1%262&c=%C3%A9");
    d.encodeUrlForm(enc, "windows-1252");
    EXPECT_STREQ(enc.getString(), "a+b=1%262&c=%E9");
    d.addParam("c", "2", true);
    EXPECT_EQ(d.count(), 3);
}

TEST(HttpRequestModel, BodiesByPostType) {
    HttpRequest form;
    form.setPostVerb();
    form.setUrlEncodedForm();
    form.charset.setString("windows-1252");
    form.sendCharset = true;
    form.params.addParam("x", "\xC3\xA9", true);
    std::string text = reqtGenerate(form);
    EXPECT_NE(
        text.find("Content-Type: application/x-www-form-urlencoded; charset=windows-1252\r\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Content-Length: 5\r\n\r\nx=%E9"), std::string::npos) << text;

    HttpRequest put;
    put.setPutVerb();
    put.setXmlBody();
    put.setBodyFromText("<a/>");
    text = reqtGenerate(put);
    EXPECT_EQ(text.rfind("PUT / HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(text.find("Content-Length: 4\r\n\r\n<a/>"), std::string::npos) << text;
    // The first legs of an NTLM exchange carry no data.
    text = reqtGenerate(put, "NTLM abc");
    EXPECT_NE(text.find("Content-Length: 0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: NTLM abc\r\n\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("<a/>"), std::string::npos);

    // A request without fields: the authorization line stays in the head
    // (found by the httprequest fuzz target).
    HttpRequest bare;
    text = reqtGenerate(bare, "NTLM abc");
    EXPECT_EQ(text, "GET / HTTP/1.1\r\nAuthorization: NTLM abc\r\n\r\n");

    // A HEAD carries no Content-Type nor body.
    HttpRequest head;
    head.addHeader("Content-Type", "text/plain");
    head.setHeadVerb();
    text = reqtGenerate(head);
    EXPECT_EQ(text, "HEAD / HTTP/1.1\r\n\r\n");
}

// CR, LF and NUL in a path, a header name or value would end a line of the
// request early (header injection): the request is refused with a log line.
TEST(HttpRequestModel, LineBreaksRefused) {
    struct Case {
        const char* path;
        const char* name;
        const char* value;
    } cases[] = {
        {"/ok", "X-A", "1\r\nX-Injected: 1"},
        {"/ok", "X-A\nX-B", "1"},
        {"/a\r\nX-Injected: 1", "X-A", "1"},
        {"/ok", "X-A", "only\rcr"},
    };
    for (const Case& c : cases) {
        HttpRequest r;
        r.setPath(c.path);
        r.addHeader(c.name, c.value);
        RecordingLog log;
        DataBuffer out;
        StringBuffer head;
        EXPECT_FALSE(r.generateRequestText(out, head, nullptr, nullptr, nullptr, log)) << c.value;
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_NE(log.text.find("CR, LF or NUL"), std::string::npos);
    }
}

TEST(HttpRequestModel, XmlFormAndDisplayMultipart) {
    const std::string dir = makePeerDir("reqxml");
    std::ofstream(dir + "/up.txt") << "file body";
    // Text children quoted-printable, byte children base64.
    const std::string xml =
        "<req><path>/up=2Fload</path><reqType>1</reqType><postType>1</postType>"
        "<charset>utf-8</charset><httpVersion>1.1</httpVersion>"
        "<mimeHeader>X-Extra: yes</mimeHeader>"
        "<reqData><item><name>f</name><filename>" +
        dir +
        "/up.txt</filename><stream>true</stream></item>"
        "<item><name>t</name><data>aGVsbG8=</data><strUtf8>true</strUtf8></item></reqData></req>";
    ClsHttpRequest cr;
    ASSERT_TRUE(cr.loadFromXmlText(xml.c_str()));
    HttpRequest& r = cr.request();
    EXPECT_STREQ(r.getPath().getString(), "/up/load");
    EXPECT_TRUE(r.isMultipartPost());
    ASSERT_EQ(r.params.count(), 2);
    const std::string text = reqtGenerate(r);
    EXPECT_EQ(text.rfind("POST /up/load HTTP/1.1\r\nHost: HOSTNAME\r\nX-Extra: yes\r\n", 0), 0u)
        << text;
    const size_t bodyAt = text.find("\r\n\r\n") + 4;
    const std::string length = text.substr(text.find("Content-Length: ") + 16);
    EXPECT_EQ(std::stoul(length), text.size() - bodyAt);
    EXPECT_NE(text.find("filename=\"up.txt\"\r\nContent-Type: text/plain\r\n\r\nfile body\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("name=\"t\"\r\n\r\nhello\r\n"), std::string::npos);
    removePeerDir(dir);
}

// A lone CR in the header text of the XML form starts no field of its own:
// the request is refused as one with a CR in a value.
TEST(HttpRequestModel, XmlHeaderLoneCrStartsNoField) {
    ClsHttpRequest cr;
    ASSERT_TRUE(cr.loadFromXmlText("<req><path>/p</path><reqType>0</reqType><httpVersion>1.1"
                                   "</httpVersion><mimeHeader>X-A: a=0DAuthorization: Basic "
                                   "ZXZpbDpldmls</mimeHeader></req>"));
    EXPECT_EQ(reqtGenerate(cr.request()), "<refused>");
    // A line that starts with a lone CR ends the fields: nothing after it is sent.
    ClsHttpRequest after;
    ASSERT_TRUE(after.loadFromXmlText("<req><path>/p</path><reqType>0</reqType><httpVersion>1.1"
                                      "</httpVersion><mimeHeader>X-A: a=0D=0A=0DAuthorization: "
                                      "Basic ZXZpbDpldmls</mimeHeader></req>"));
    EXPECT_EQ(reqtGenerate(after.request()).find("Authorization"), std::string::npos);
}

// The announced length is computed in 64 bits: a 5 GiB file (sparse, nothing
// sent) is counted whole.
TEST(HttpRequestModel, LengthOfFiveGibFile) {
    const std::string dir = makePeerDir("reqbig");
    const std::string path = dir + "/big.bin";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const uint64_t size = 5ull << 30;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    HttpRequestData d;
    d.addStreamedFile("f", path.c_str(), nullptr);
    LogNull quiet;
    const std::string boundary = "------------012345678901234567890123";
    const std::string head =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"f\"; "
        "filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    EXPECT_EQ(d.computeMultipartLength(boundary.c_str(), "utf-8", quiet),
              head.size() + size + 2 + boundary.size() + 6);
    // A missing file gives no length.
    HttpRequestData missing;
    missing.addStreamedFile("f", (dir + "/none").c_str(), nullptr);
    EXPECT_EQ(missing.computeMultipartLength(boundary.c_str(), "utf-8", quiet), 0u);
    removePeerDir(dir);
}

// ---- Forms against python3 -------------------------------------------------------

// Names with blanks and reserved characters, values with every byte class,
// empty values and non-ASCII text in several charsets: python3's parse_qsl
// (decoding with the same charset) finds the same fields.
TEST_F(ReqtFormServer, UrlEncodedFieldsParseAlike) {
    std::string everyByte;
    for (int c = 1; c < 128; ++c)
        everyByte += static_cast<char>(c);
    struct Field {
        std::string name;
        std::string value;
    };
    const std::vector<Field> fields = {
        {"plain", "value"}, {"with blank", "a b  c"}, {"a&b=c+d%e", "1&2=3+4%5"},
        {"empty", ""},      {"ascii", everyByte},
    };
    struct Charset {
        const char* name;
        std::string extra; // text this charset can hold
    } charsets[] = {
        {"utf-8", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"windows-1252", "caf\xC3\xA9 \xC3\xBC\xC3\x9F \xE2\x82\xAC \xC5\x93"},
        {"iso-8859-2", "\xC5\x82\xC3\xB3"
                       "d\xC5\xBA \xC3\xBC"},
        {"shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    };
    for (const Charset& cs : charsets) {
        ClsHttpRequest r;
        r.setPath((std::string("/echo-form?cs=") + cs.name).c_str());
        r.usePostUrlEncoded();
        r.request().charset.setString(cs.name);
        for (const Field& f : fields)
            r.request().params.addParam(f.name.c_str(), f.value.c_str(), true);
        r.request().params.addParam("extra", cs.extra.c_str(), true);
        bool ok = false;
        const std::string answer = send(r, &ok);
        ASSERT_TRUE(ok) << reqtLog(http);
        std::vector<std::string> want;
        for (const Field& f : fields)
            want.push_back(reqtHex(f.name) + " " + reqtHex(f.value));
        want.push_back(reqtHex("extra") + " " + reqtHex(cs.extra));
        EXPECT_EQ(reqtLines(answer, "F"), want) << cs.name << "\n" << answer;
    }
}

// Files of several extensions carry the content types of the extension
// table; the announced length equals the bytes the server counted; curl -F
// with the same fields gives the same parts.
TEST_F(ReqtFormServer, MultipartMatchesCurl) {
    const std::string dir = makePeerDir("reqform");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"notes.txt", "text/plain"},
        {"pic.PNG", "image/png"},
        {"doc.pdf", "application/pdf"},
        {"data.zip", "application/zip"},
        {"noext", "application/octet-stream"},
        {"page.html", "text/html"},
        {"large.bin", "application/octet-stream"},
    };
    std::string bytes;
    for (int i = 0; i < 70000; ++i)
        bytes += static_cast<char>((i * 7) & 0xFF);
    for (const auto& f : files)
        std::ofstream(dir + "/" + f.first, std::ios::binary) << bytes << f.first;
    // A file that the sender reads and sends in several pieces, the last one
    // short.
    std::string large;
    for (int i = 0; i < 600001; ++i)
        large += static_cast<char>((i * 13 + i / 251) & 0xFF);
    std::ofstream(dir + "/large.bin", std::ios::binary) << large;

    ClsHttpRequest r;
    r.setPath("/echo-upload");
    r.request().setPostVerb();
    r.request().postType = HttpRequest::kMultipart;
    r.request().params.addParam("title", "caf\xC3\xA9 & co", true);
    r.request().params.addParam("empty", "", true);
    for (const auto& f : files)
        r.request().params.addStreamedFile(("file-" + f.first).c_str(),
                                           (dir + "/" + f.first).c_str(), nullptr);
    r.request().params.addStreamedFile("typed", (dir + "/notes.txt").c_str(), "text/x-custom");
    http.setVerboseLogging(true);
    bool ok = false;
    const std::string answer = send(r, &ok);
    ASSERT_TRUE(ok) << reqtLog(http);
    const std::string log = reqtLog(http);
    const auto parts = reqtLines(answer, "P");
    ASSERT_EQ(parts.size(), files.size() + 3) << answer;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& part = parts[i + 2];
        EXPECT_NE(part.find(" " + reqtHex(files[i].first) + " " + files[i].second + " "),
                  std::string::npos)
            << part;
    }
    EXPECT_NE(parts.back().find(" text/x-custom "), std::string::npos) << parts.back();
    // Bytes the server counted = announced length = bytes we counted.
    const std::string counted = reqtFirst(answer, "L");
    EXPECT_EQ(reqtHeader(answer, "content-length"), counted);
    EXPECT_NE(log.find("calculatedContentLength: " + counted), std::string::npos) << log;
    EXPECT_NE(log.find("actualContentLength: " + counted), std::string::npos);

    // curl -F with the same fields: same names, file names, sizes and digests.
    std::string cmd = "curl -s -F 'title=caf\xC3\xA9 & co' -F 'empty=' ";
    for (const auto& f : files)
        cmd += "-F 'file-" + f.first + "=@" + dir + "/" + f.first + "' ";
    cmd += "-F 'typed=@" + dir + "/notes.txt;type=text/x-custom' " + server->url("/echo-upload");
    const auto curlParts = reqtLines(reqtRun(cmd), "P");
    ASSERT_EQ(curlParts.size(), parts.size());
    auto withoutType = [](const std::string& p) {
        // name filename type length sha256 -> name filename length sha256
        const size_t a = p.find(' '), b = p.find(' ', a + 1), c = p.find(' ', b + 1);
        return p.substr(0, b) + p.substr(c);
    };
    for (size_t i = 0; i < parts.size(); ++i)
        EXPECT_EQ(withoutType(parts[i]), withoutType(curlParts[i]));
    EXPECT_EQ(reqtLines(answer, "V"), reqtLines(reqtRun(cmd), "V"));
    removePeerDir(dir);
}

// ---- The facade's operations ---------------------------------------------------

TEST_F(ReqtFormServer, XmlTextAndBinaryBodies) {
    // PostXml sends the path without the query; PostBinary keeps it.
    std::unique_ptr<ClsHttpResponse> resp(http.PostXml(
        reqtX(server->url("/echo-xml?q=1")), reqtX("<a><b>x</b></a>"), reqtX("utf-8"), nullptr));
    ASSERT_TRUE(resp) << reqtLog(http);
    std::string answer = reqtBody(*resp);
    EXPECT_EQ(reqtFirst(answer, "T"), "/echo-xml");
    EXPECT_EQ(reqtHeader(answer, "content-type"), "text/xml");
    EXPECT_EQ(resp->result().header.statusCode(), 200);

    DataBuffer bin;
    for (int i = 0; i < 100000; ++i)
        bin.appendByte(static_cast<unsigned char>(i * 31));
    XString out;
    struct Case {
        bool put, md5, gzip;
    } cases[] = {
        {false, false, false}, {false, true, true}, {true, true, false}, {true, true, true}};
    for (const Case& c : cases) {
        const ReqtArg url = reqtX(server->url("/echo-bin?q=1"));
        const bool ok = c.put ? http.PutBinary(url, bin, reqtX("application/x-test"), c.md5, c.gzip,
                                               out, nullptr)
                              : http.PostBinary(url, bin, reqtX("application/x-test"), c.md5,
                                                c.gzip, out, nullptr);
        ASSERT_TRUE(ok) << reqtLog(http);
        answer = out.getUtf8();
        EXPECT_EQ(reqtFirst(answer, "M"), c.put ? "PUT" : "POST");
        EXPECT_EQ(reqtFirst(answer, "T"), "/echo-bin?q=1");
        EXPECT_EQ(reqtFirst(answer, "D"), c.md5 ? "ok" : "none") << answer;
        if (c.gzip)
            EXPECT_EQ(reqtFirst(answer, "Z"), "ok");
        else
            EXPECT_EQ(reqtFirst(answer, "L"), "100000");
        EXPECT_EQ(http.lastResult().header.statusCode(), 200);
    }

    // PutText: a charset body, gzip with Content-MD5 over the plain bytes,
    // and an empty text with gzip (no body, no Content-Encoding).
    ASSERT_TRUE(http.PutText(reqtX(server->url("/echo-text")), reqtX("caf\xC3\xA9"),
                             reqtX("iso-8859-1"), reqtX("text/plain"), false, false, out, nullptr));
    EXPECT_EQ(reqtFirst(out.getUtf8(), "L"), "4");
    ASSERT_TRUE(http.PutText(reqtX(server->url("/echo-text")), reqtX("caf\xC3\xA9 gzip"),
                             reqtX("utf-8"), reqtX("text/plain"), true, true, out, nullptr));
    EXPECT_EQ(reqtFirst(out.getUtf8(), "Z"), "ok");
    EXPECT_EQ(reqtFirst(out.getUtf8(), "D"), "ok");
    ASSERT_TRUE(http.PutText(reqtX(server->url("/echo-text")), reqtX(""), reqtX("utf-8"),
                             reqtX("text/plain"), false, true, out, nullptr));
    EXPECT_EQ(reqtFirst(out.getUtf8(), "L"), "0");
    EXPECT_EQ(reqtHeader(out.getUtf8(), "content-encoding"), "");
    // The answer's charset is honoured.
    ASSERT_TRUE(http.PutText(reqtX(server->url("/latin1")), reqtX("x"), reqtX("utf-8"),
                             reqtX("text/plain"), false, false, out, nullptr));
    EXPECT_STREQ(out.getUtf8(), "caf\xC3\xA9");
}

TEST_F(ReqtFormServer, XmlRpcRoundTrips) {
    const std::string call = "<?xml version=\"1.0\"?><methodCall><methodName>add</methodName>"
                             "<params><param><value><int>2</int></value></param>"
                             "<param><value><int>40</int></value></param></params></methodCall>";
    XString out;
    ASSERT_TRUE(http.XmlRpc(reqtX(server->url("/RPC2")), reqtX(call), out, nullptr))
        << reqtLog(http);
    EXPECT_NE(std::string(out.getUtf8()).find("<int>42</int>"), std::string::npos) << out.getUtf8();
    const std::string echo = "<methodCall><methodName>echo</methodName><params><param><value>"
                             "<string>gr\xC3\xBC\xC3\x9F &amp; &lt;tag&gt;</string></value>"
                             "</param></params></methodCall>";
    ASSERT_TRUE(http.XmlRpcPut(reqtX(server->url("/RPC2")), reqtX(echo), out, nullptr));
    EXPECT_NE(std::string(out.getUtf8()).find("gr\xC3\xBC\xC3\x9F &amp; &lt;tag&gt;"),
              std::string::npos)
        << out.getUtf8();
    // An answer that is no XML gives false and nothing.
    EXPECT_FALSE(http.XmlRpc(reqtX(server->url("/notxml")), reqtX(call), out, nullptr));
    EXPECT_EQ(out.getSizeUtf8(), 0);
}

TEST_F(ReqtFormServer, HeadRedirectsAndCredentials) {
    std::unique_ptr<ClsHttpResponse> head(http.GetHead(reqtX(server->url("/head?x=1")), nullptr));
    ASSERT_TRUE(head) << reqtLog(http);
    EXPECT_EQ(head->result().header.statusCode(), 200);
    EXPECT_EQ(head->body().getSize(), 0u);
    StringBuffer v;
    EXPECT_TRUE(head->getHeaderField("X-Head-Target", v));
    EXPECT_STREQ(v.getString(), "/head?x=1");
    // The same connection still serves the next request (no body was
    // expected after the HEAD).
    std::unique_ptr<ClsHttpResponse> resp(
        http.PostXml(reqtX(server->url("/redirect302")), reqtX("<a/>"), reqtX("utf-8"), nullptr));
    ASSERT_TRUE(resp) << reqtLog(http);
    EXPECT_EQ(reqtFirst(reqtBody(*resp), "M"), "GET");
    EXPECT_EQ(reqtFirst(reqtBody(*resp), "T"), "/echo-after-redirect");
    http.options().FollowRedirects = false;
    resp.reset(
        http.PostXml(reqtX(server->url("/redirect302")), reqtX("<a/>"), reqtX("utf-8"), nullptr));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->result().header.statusCode(), 302);
    http.options().FollowRedirects = true;
    resp.reset(
        http.PostXml(reqtX(server->url("/moved301")), reqtX("<a/>"), reqtX("utf-8"), nullptr));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->result().header.statusCode(), 301);

    // URL credentials serve the request and are not kept; they are masked
    // in the log.
    ClsHttpRequest form;
    form.request().params.addParam("k", "v", false);
    const std::string withLogin =
        "http://user:s3cret@127.0.0.1:" + std::to_string(server->port) + "/echo-login?a=1";
    resp.reset(http.PostUrlEncoded(reqtX(withLogin), form, nullptr));
    ASSERT_TRUE(resp) << reqtLog(http);
    EXPECT_EQ(reqtHeader(reqtBody(*resp), "authorization"), "Basic dXNlcjpzM2NyZXQ=");
    EXPECT_EQ(reqtLines(reqtBody(*resp), "F").size(), 2u);
    EXPECT_EQ(http.options().Login.getSizeUtf8(), 0);
    EXPECT_EQ(reqtLog(http).find("s3cret"), std::string::npos);
    http.setVerboseLogging(true);
    XString out;
    ASSERT_TRUE(http.PostBinary(reqtX(server->url("/echo-after")), DataBuffer(), reqtX("a/b"),
                                false, false, out, nullptr));
    EXPECT_EQ(reqtHeader(out.getUtf8(), "authorization"), "");
    EXPECT_EQ(reqtLog(http).find("dXNlcjpzM2NyZXQ"), std::string::npos);

    // A POST redirected to another server: the login goes to the first one
    // only.
    FormEchoServer other;
    ASSERT_TRUE(other.ready);
    http.put_Login(reqtX("user"));
    http.put_Password(reqtX("s3cret"));
    ASSERT_TRUE(http.PostBinary(reqtX(server->url("/cross302?to=") + other.url("/echo-other")),
                                DataBuffer(), reqtX("a/b"), false, false, out, nullptr));
    EXPECT_EQ(reqtFirst(out.getUtf8(), "T"), "/echo-other");
    EXPECT_EQ(reqtHeader(out.getUtf8(), "authorization"), "") << out.getUtf8();
    EXPECT_STREQ(http.options().Login.getUtf8(), "user");
    ASSERT_TRUE(http.PostBinary(reqtX(server->url("/redirect302")), DataBuffer(), reqtX("a/b"),
                                false, false, out, nullptr));
    EXPECT_EQ(reqtHeader(out.getUtf8(), "authorization"), "Basic dXNlcjpzM2NyZXQ=");
}

// Header injection through the request object or the options' extra
// header: refused with a log line, nothing sent.
TEST_F(ReqtFormServer, InjectionRefused) {
    ClsHttpRequest r;
    r.setPath("/echo");
    r.AddHeader(reqtX("X-A"), reqtX("1\r\nX-Injected: yes"));
    bool ok = true;
    send(r, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(reqtLog(http).find("CR, LF or NUL"), std::string::npos);

    http.options().extraHeader.addField("X-B", "2\nX-Injected: yes");
    std::unique_ptr<ClsHttpResponse> resp(
        http.PostXml(reqtX(server->url("/echo")), reqtX("<a/>"), reqtX("utf-8"), nullptr));
    EXPECT_FALSE(resp);
    EXPECT_NE(reqtLog(http).find("CR, LF or NUL"), std::string::npos);
}

// nginx refuses a body over client_max_body_size (1 KiB here) with 413,
// which becomes the answer of a streamed upload, a plain POST and a MIME
// post, over TCP and over TLS alike, as curl reads it too.
TEST(HttpRequestNginx, EarlyAnswerBecomesResponse) {
    TestPki pki;
    ASSERT_TRUE(pki.make());
    platform::setCertStoreRoot(pki.dir + "/store");
    platform::setSystemCaBundle("");
    const int tlsPort = freeLoopbackPort();
    NginxServer nginx(" server {\n  listen 127.0.0.1:" + std::to_string(tlsPort) +
                      " ssl;\n  root @DIR@/www;\n  client_max_body_size 1k;\n"
                      "  ssl_certificate " +
                      pki.dir + "/server.pem;\n  ssl_certificate_key " + pki.dir +
                      "/server.key;\n }\n");
    ASSERT_TRUE(nginx.start());
    ASSERT_TRUE(waitForPort(tlsPort));
    const std::string dir = makePeerDir("req413");
    std::ofstream(dir + "/big.bin", std::ios::binary) << std::string(3 << 20, 'x');
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        const int port = tls ? tlsPort : nginx.port;
        const std::string base =
            std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port);
        // curl's reading of the same upload.
        EXPECT_EQ(testhelp::runCommand("curl -s --tlsv1.2 --tls-max 1.2 --cacert " + pki.dir +
                                       "/ca.pem -o /dev/null -w '%{http_code}' --data-binary @" +
                                       dir + "/big.bin " + base + "/p"),
                  "413");
        ClsHttp http;
        http.options().ConnectTimeoutSec = 5;
        ClsHttpRequest r;
        r.setPath("/upload");
        r.request().setPostVerb();
        r.request().postType = HttpRequest::kMultipart;
        r.request().params.addStreamedFile("f", (dir + "/big.bin").c_str(), nullptr);
        std::unique_ptr<ClsHttpResponse> resp(
            http.SynchronousRequest(reqtX(tls ? "localhost" : "127.0.0.1"), port, tls, r, nullptr));
        ASSERT_TRUE(resp) << reqtLog(http);
        EXPECT_EQ(resp->result().header.statusCode(), 413);

        DataBuffer bytes;
        bytes.append(std::string(2 << 20, 'y').data(), 2 << 20);
        XString out;
        EXPECT_TRUE(http.PostBinary(reqtX(base + "/p"), bytes, reqtX("application/octet-stream"),
                                    false, false, out, nullptr))
            << reqtLog(http);
        EXPECT_EQ(http.lastResult().header.statusCode(), 413);

        const std::string mime = "Host: localhost\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: " +
                                 std::to_string(2 << 20) + "\r\n\r\n" + std::string(2 << 20, 'm');
        std::unique_ptr<ClsHttpResponse> posted(
            http.PostMime(reqtX(base + "/m"), reqtX(mime), nullptr));
        ASSERT_TRUE(posted) << reqtLog(http);
        EXPECT_EQ(posted->result().header.statusCode(), 413);
    }
    removePeerDir(dir);
}

// A Digest-protected POST: the first answer is 401, the second attempt
// carries the credentials; a wrong password ends with the second 401.
TEST(HttpRequestAuth, DigestPostOnLighttpd) {
    LighttpdDigest server("carol", "Dig-3st");
    std::ofstream(server.www() + "md5/post.txt") << "posted";
    ASSERT_TRUE(server.start());
    ClsHttp http;
    http.options().ConnectTimeoutSec = 5;
    http.put_Login(reqtX("carol"));
    http.put_Password(reqtX("Dig-3st"));
    const ReqtArg url = reqtX("http://127.0.0.1:" + std::to_string(server.port) + "/md5/post.txt");
    XString out;
    ASSERT_TRUE(http.PutText(url, reqtX("body"), reqtX("utf-8"), reqtX("text/plain"), false, false,
                             out, nullptr))
        << reqtLog(http);
    EXPECT_NE(http.lastResult().header.statusCode(), 401);
    EXPECT_NE(reqtLog(http).find("Re-sending request with Authorization header."),
              std::string::npos);
    std::unique_ptr<ClsHttpResponse> head(http.GetHead(url, nullptr));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result().header.statusCode(), 200);

    // A MIME post is answered likewise.
    ClsHttp mimeHttp;
    mimeHttp.options().ConnectTimeoutSec = 5;
    mimeHttp.put_Login(reqtX("carol"));
    mimeHttp.put_Password(reqtX("Dig-3st"));
    const std::string mime = "Host: 127.0.0.1:" + std::to_string(server.port) +
                             "\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nbody";
    std::unique_ptr<ClsHttpResponse> posted(mimeHttp.PostMime(url, reqtX(mime), nullptr));
    ASSERT_TRUE(posted) << reqtLog(mimeHttp);
    EXPECT_NE(posted->result().header.statusCode(), 401);
    EXPECT_NE(reqtLog(mimeHttp).find("Re-sending request with Authorization header."),
              std::string::npos);

    ClsHttp wrong;
    wrong.options().ConnectTimeoutSec = 5;
    wrong.put_Login(reqtX("carol"));
    wrong.put_Password(reqtX("nope"));
    EXPECT_FALSE(wrong.PutText(url, reqtX("body"), reqtX("utf-8"), reqtX("text/plain"), false,
                               false, out, nullptr));
    EXPECT_EQ(wrong.lastResult().header.statusCode(), 401);
}

// NTLM for a POST: the 401 offering NTLM starts the exchange, whose legs go
// without a body; the test server checks our NTLMv2 answer.
TEST(HttpRequestAuth, NtlmPost) {
    AuthTestServer server("ann", "Ntlm-Pw1", "DOM");
    ASSERT_TRUE(server.ready);
    ClsHttp http;
    http.options().ConnectTimeoutSec = 5;
    http.put_Login(reqtX("DOM\\ann"));
    http.put_Password(reqtX("Ntlm-Pw1"));
    DataBuffer body;
    body.append("payload bytes", 13);
    XString out;
    ASSERT_TRUE(http.PostBinary(reqtX(server.url("/ntlm")), body, reqtX("text/plain"), false, false,
                                out, nullptr))
        << reqtLog(http);
    EXPECT_EQ(http.lastResult().header.statusCode(), 200);
    EXPECT_STREQ(out.getUtf8(), "ntlm ok ann");
    const std::string heads = server.takeRequests();
    size_t posts = 0;
    for (size_t at = heads.find("POST /ntlm"); at != std::string::npos;
         at = heads.find("POST /ntlm", at + 1))
        ++posts;
    EXPECT_EQ(posts, 3u) << heads;
    EXPECT_FALSE(http.options().NTLMAuth.load());
}

// squid lets only NTLM-authenticated clients through: a prepared request
// answered with 407 goes again through a tunnel opened with an NTLM login,
// a streamed upload too.
TEST(HttpRequestAuth, ProxyNtlmForRequests) {
    SquidNtlm squid("dora", "Proxy-Pass2", "TSDOM");
    ASSERT_TRUE(squid.ready);
    FormEchoServer server;
    ASSERT_TRUE(server.ready);
    ClsHttp http;
    http.options().ConnectTimeoutSec = 5;
    http.put_ProxyDomain(reqtX("127.0.0.1"));
    http.put_ProxyPort(squid.port);
    http.put_ProxyLogin(reqtX("dora"));
    http.put_ProxyPassword(reqtX("Proxy-Pass2"));
    std::unique_ptr<ClsHttpResponse> resp(
        http.PostXml(reqtX(server.url("/echo-proxy")), reqtX("<a>1</a>"), reqtX("utf-8"), nullptr));
    ASSERT_TRUE(resp) << reqtLog(http) << squid.cacheLog();
    EXPECT_EQ(resp->result().header.statusCode(), 200);
    EXPECT_EQ(reqtFirst(reqtBody(*resp), "M"), "POST");
    EXPECT_NE(reqtLog(http).find("Retrying SynchronousRequest after proxy authentication..."),
              std::string::npos);

    const std::string dir = makePeerDir("reqproxy");
    std::ofstream(dir + "/f.txt") << std::string(200000, 'p');
    ClsHttpRequest up;
    up.setPath("/echo-proxy-upload");
    up.request().setPostVerb();
    up.request().postType = HttpRequest::kMultipart;
    up.request().params.addStreamedFile("f", (dir + "/f.txt").c_str(), nullptr);
    resp.reset(http.SynchronousRequest(reqtX("127.0.0.1"), server.port, false, up, nullptr));
    ASSERT_TRUE(resp) << reqtLog(http) << squid.cacheLog();
    const auto parts = reqtLines(reqtBody(*resp), "P");
    ASSERT_EQ(parts.size(), 1u) << reqtBody(*resp);
    EXPECT_NE(parts[0].find(" text/plain 200000 "), std::string::npos);
    removePeerDir(dir);
}

TEST(UserAgentRecord, BrowserIdentityDefaults) {
    UserAgent ua;
    EXPECT_STREQ(ua.fullText.getString(), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
    // The full text starts with product/version.
    const std::string head = std::string(ua.product.getString()) + "/" + ua.version.getString();
    EXPECT_EQ(std::string(ua.fullText.getString()).rfind(head, 0), 0u);
    EXPECT_EQ(ua.comment.getSize(), 0);
    EXPECT_EQ(ua.extra.getSize(), 0);
}
