// Where the lines of a response head end, as curl and python's urllib read
// them: a redirect is followed only when a field line the peers see names
// it. Each head is sent raw by a scripted loopback server; the same head
// goes to curl -L, to urllib and to our GET.

#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "http/ClsHttp.h"
#include "http/HttpControl.h"
#include "http/HttpResponseHeader.h"
#include "tests/http/HttpTestFiles.h"
#include "tests/peers/HttpPeers.h"
#include "tests/support/HexBytes.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;
using tessaro::httptest::runCommand;

namespace {

std::string hexOf(const std::string& s) {
    return tessaro::testhelp::hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string shown(const std::string& s) {
    std::string out;
    for (char c : s)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// What urllib reads of each head the server sends: one line a head, the
// body's bytes in hex ("" when the GET fails).
std::vector<std::string> urllibBodies(const ScriptedHttpServer& server,
                                      const std::vector<std::string>& heads) {
    std::string program = "import urllib.request\nfor h in [";
    for (const std::string& h : heads)
        program += "'" + hexOf(h) + "',";
    program += "]:\n"
               "    try:\n"
               "        body = urllib.request.urlopen('" +
               server.url("/head/") +
               "' + h, timeout=20).read().hex()\n"
               "    except Exception:\n"
               "        body = ''\n"
               "    print(body)\n";
    const std::string script = server.dir + "/read_heads.py";
    std::ofstream(script) << program;
    std::vector<std::string> out;
    std::istringstream lines(runCommand("python3 '" + script + "'"));
    for (std::string line; std::getline(lines, line);)
        out.push_back(line);
    return out;
}

struct HeadRow {
    std::string head;
    bool curl = false;
    bool python = false;
};

// Every way the status line or a field line may end, before the line that
// names the redirect; in a CRLF head, after another field, and in an LF head.
std::vector<HeadRow> redirectHeads() {
    const char* ends[] = {"\r\n",   "\n",     "\r",         "\r\r",  "\r\r\n", "\n\r",
                          "\r\n\r", "\n\r\n", "\r\n\r\r\n", "\r\n ", "\n\t",   "\r\r\r\n"};
    const std::string status = "HTTP/1.1 302 Found";
    const std::string field = "Location: /followed";
    std::vector<HeadRow> rows;
    for (const char* e : ends) {
        rows.push_back({status + e + field + "\r\nContent-Length: 0\r\n\r\n"});
        rows.push_back({status + "\r\nX-A: a" + e + field + "\r\nContent-Length: 0\r\n\r\n"});
        rows.push_back({status + e + field + "\nContent-Length: 0\n\n"});
        rows.push_back({status + "\nX-A: a" + e + field + "\nContent-Length: 0\n\n"});
    }
    // A line that is no field before the redirect: curl refuses the answer
    // and python ends the head there.
    for (const char* line : {"X-A", "\fX-A: a", "X A: a", ": a", "X-\xC3\xA9: a"}) {
        rows.push_back({status + "\r\n" + line + "\r\n" + field + "\r\nContent-Length: 0\r\n\r\n"});
        rows.push_back({status + "\nX-B: b\n" + line + "\n" + field + "\nContent-Length: 0\n\n"});
    }
    // A blank before the colon: curl keeps the field under another name.
    rows.push_back({status + "\r\nLocation : /followed\r\nContent-Length: 0\r\n\r\n"});
    rows.push_back({status + "\nLocation\t: /followed\nContent-Length: 0\n\n"});
    // Last, with no field after it, such a line leaves every field as the
    // peers read them; an interim answer's fields are not read at all.
    for (const char* line : {"X-A", "\fX-A: a", "X A: a", "X-\xC3\xA9: a"}) {
        rows.push_back({status + "\r\nContent-Length: 0\r\n" + field + "\r\n" + line + "\r\n\r\n"});
        rows.push_back({std::string("HTTP/1.1 100 Continue\r\n") + line + "\r\n\r\n" + status +
                        "\r\n" + field + "\r\nContent-Length: 0\r\n\r\n"});
    }
    return rows;
}

} // namespace

TEST(HttpHeadLines, RedirectFollowedOnlyWhereThePeersSeeIt) {
    if (runCommand("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    ScriptedHttpServer server;
    ASSERT_TRUE(server.ready);
    std::vector<HeadRow> rows = redirectHeads();

    // urllib follows a 302 that carries a Location its reader found.
    std::vector<std::string> heads;
    for (const HeadRow& r : rows)
        heads.push_back(r.head);
    const std::vector<std::string> py = urllibBodies(server, heads);
    ASSERT_EQ(py.size(), rows.size());

    for (size_t i = 0; i < rows.size(); ++i) {
        HeadRow& r = rows[i];
        r.python = py[i] == hexOf("FOLLOWED");
        r.curl = runCommand("curl -s -L --max-time 20 '" + server.url("/head/" + hexOf(r.head)) +
                            "'") == "FOLLOWED";
        SCOPED_TRACE(shown(r.head));

        ClsHttp http;
        http.options().ConnectTimeoutSec = 5;
        http.options().ReadTimeoutSec = 20;
        DataBuffer body;
        (void)http.QuickGet(server.url("/head/" + hexOf(r.head)).c_str(), body, nullptr);
        const bool ours = std::string(reinterpret_cast<const char*>(body.getData()),
                                      body.getSize()) == "FOLLOWED";
        // Where the two peers differ, either reading is one a user meets
        // elsewhere; where they agree, ours is theirs.
        if (r.curl == r.python) {
            EXPECT_EQ(ours, r.curl) << "curl and urllib " << (r.curl ? "follow" : "stay");
        }

        // The parsed head names the redirect exactly when the GET took it;
        // a head with a line that is no field is refused whole.
        if (r.head.rfind("HTTP/1.1 100", 0) == 0) continue;
        HttpResponseHeader h;
        LogNull quiet;
        h.parseN(r.head.data(), static_cast<uint32_t>(r.head.size()), quiet);
        StringBuffer where;
        EXPECT_EQ(h.getField("Location", where) && where.equals("/followed") &&
                      !h.hasLineThatIsNoField(),
                  ours);
    }
}

// A field whose name our field reader would rewrite ("Content Length",
// "Transfer<Encoding") is no framing field to the peers: the body is what
// curl and urllib read, never cut or unchunked by it.
TEST(HttpHeadLines, OddNamesNeverFrameTheBody) {
    if (runCommand("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    ScriptedHttpServer server;
    ASSERT_TRUE(server.ready);
    const std::string chunkedBody = "2\r\nok\r\n0\r\n\r\n";
    std::vector<std::string> heads;
    for (const char* name : {"Content Length", "Content'Length", "Content<Length",
                             "Content\"Length", "Content>Length"})
        for (const char* at : {"last", "first"})
            heads.push_back(std::string("HTTP/1.1 200 OK\r\n") +
                            (std::string(at) == "first"
                                 ? std::string(name) + ": 2\r\nX-A: a\r\n"
                                 : "X-A: a\r\n" + std::string(name) + ": 2\r\n") +
                            "\r\nokEXTRA");
    for (const char* name : {"Transfer Encoding", "Transfer<Encoding", "Transfer'Encoding"})
        heads.push_back("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(chunkedBody.size()) +
                        "\r\n" + std::string(name) + ": chunked\r\n\r\n" + chunkedBody);
    // A blank before the colon: curl keeps the field under another name.
    heads.push_back("HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nokEXTRA");
    heads.push_back("HTTP/1.1 200 OK\r\nContent-Length\t: 2\r\nX-A: a\r\n\r\nokEXTRA");
    heads.push_back("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(chunkedBody.size()) +
                    "\r\nTransfer-Encoding : chunked\r\n\r\n" + chunkedBody);
    const std::vector<std::string> python = urllibBodies(server, heads);
    ASSERT_EQ(python.size(), heads.size());

    for (size_t i = 0; i < heads.size(); ++i) {
        SCOPED_TRACE(shown(heads[i]));
        const std::string url = server.url("/head/" + hexOf(heads[i]));
        const std::string curl = runCommand("curl -s --max-time 20 '" + url + "'");
        ClsHttp http;
        http.options().ConnectTimeoutSec = 5;
        http.options().ReadTimeoutSec = 20;
        DataBuffer body;
        const bool ok = http.QuickGet(url.c_str(), body, nullptr);
        const std::string ours(reinterpret_cast<const char*>(body.getData()), body.getSize());
        if (hexOf(curl) == python[i]) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(hexOf(ours), python[i]) << "curl and urllib read " << curl;
        }
    }
}
