// The TsHttp plug-in as a script reaches it through the stand-in host: the
// member list, registration and printed form, every property fresh, written,
// defaulted and refused, the ring of text results, and the example script.
#include "glue/Moa.h"
#include "host/Host.h"
#include "http/ClsHttp.h"
#include "plugins/TsHttp/TsHttp.h"
#include "tests/peers/HttpAuthPeers.h"
#include "tests/peers/HttpPeers.h"
#include "tests/support/HostTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tessaro::host;
using namespace tessaro::moa;

namespace {

class HttpMembers : public tessaro::hosttest::OneObjectFixture {
protected:
    HttpMembers() : OneObjectFixture({"TsHttp"}, "TsHttp") {}
    // Another name for the object of the base fixture, so the tests below read like a script that
    // holds an http object.
    MoaValue& http = obj;
};

// The expected list as one text, compared byte for byte: a member that is added, renamed or moved
// in the plug-in has to be changed here too. The leading bytes are separate literals, since the c
// of "common" would otherwise be read as part of the hex escape.
const char kMembers[] =
    "\xA1\xE1"
    "common\r-Interface:STRING\r+DirectorCode:STRING\r-Pointer:LONG_PTR\r-PPointer:LONG_PTR\r"
    "\xA1\xE1"
    "TsHttp\rQuickGetStr(url:STRING):STRING\r+Utf8:BOOL\r-Version:STRING\r"
    "+MaxConnections:INT\r+Login:STRING\r+Password:STRING\r-LastHeader:STRING\r"
    "-CookieDir:STRING\r-LastErrorText:STRING\r-LastErrorXml:STRING\r-LastErrorHtml:STRING\r"
    "+ProxyPort:INT\r+NtlmAuth:BOOL\r+ProxyDomain:STRING\r+ProxyLogin:STRING\r"
    "+ProxyPassword:STRING\r+HeartbeatMs:INT\r+UserAgent:STRING\r+Referer:STRING\r"
    "+Accept:STRING\r+AcceptCharset:STRING\r+AcceptLanguage:STRING\r+Connection:STRING\r"
    "+MaxUrlLen:INT\r+MaxResponseSize:INT\r-LastContentType:STRING\r"
    "-LastResponseHeader:STRING\r-LastModDate:STRING\r-LastStatus:INT\r"
    "-FinalRedirectUrl:STRING\r-WasRedirected:BOOL\r+SocksPassword:STRING\r"
    "+SocksUsername:STRING\r+SocksHostname:STRING\r+LoginDomain:STRING\r+SslProtocol:STRING\r"
    "+RequiredContentType:STRING\r";

} // namespace

TEST_F(HttpMembers, MemberListRegistrationAndPrintedForm) {
    EXPECT_EQ(set(http, "DirectorCode", str("ISO-8859-1")), kMoaOk);
    // The property is read under a lower-case name, the method below is called under its listed
    // one, and both have to give the same text.
    EXPECT_EQ(read("interface"), "\"" + std::string(kMembers) + "\"");
    EXPECT_EQ(show(call(http, "Interface", {})), "\"" + std::string(kMembers) + "\"");

    ASSERT_EQ(host.registrations().size(), 1u);
    const Registration& r = host.registrations()[0];
    EXPECT_EQ(r.key, "msgTable");
    EXPECT_EQ(r.type, 9);
    EXPECT_EQ(r.text, "xtra TsHttp\nnew object me\n");
    EXPECT_TRUE(sameId(r.classId, CLSID_TsHttp));

    IMoaMmXValue* obj = objectOf(http);
    MoaValue display{0};
    EXPECT_EQ(obj->DisplayText(&display), kMoaOk);
    // Gives back the reference from objectOf; the display value is shown afterwards and does not
    // need it.
    obj->Release();
    std::string shown = show(display);
    EXPECT_EQ(shown.rfind("\"< TsHttp ", 0), 0u) << shown;
    // Beginning and end are checked and the part between them is left open. The last character is
    // the quote added by show.
    EXPECT_EQ(shown.substr(shown.size() - 2), ">\"");
}

// One row per property: the fresh value, what a "Put_" without argument
// stores, a written value and how it reads back. Read-only rows have no
// write and must refuse one.
TEST_F(HttpMembers, EveryPropertyFreshDefaultedWrittenAndRefused) {
    // Strings hold the printed form, with quotes for texts and without for numbers.
    struct Row {
        const char* name;
        std::string fresh;
        const char* putDefault; // null: read-only
        MoaLong number;         // written when text is null
        const char* text;
        std::string readBack;
    };
    // Has its own variable only for its length. The quotes are part of it, as in the other text
    // rows.
    const std::string agent = "\"Tessaro/1.0.0 (+https://tessaro.dev/http-client)\"";
    const Row rows[] = {
        {"Utf8", "0", "1", 0, nullptr, "0"},
        {"Version", "\"2.7.2\"", nullptr, 0, nullptr, ""},
        {"MaxConnections", "10", "2", 4, nullptr, "4"},
        {"Login", "\"\"", "\"\"", 0, "joe", "\"joe\""},
        {"Password", "\"\"", "\"\"", 0, "s3cret", "\"s3cret\""},
        {"LastHeader", "\"\"", nullptr, 0, nullptr, ""},
        {"CookieDir", "\"\"", nullptr, 0, nullptr, ""},
        {"ProxyPort", "80", "0", 3128, nullptr, "3128"},
        {"NtlmAuth", "0", "1", 0, nullptr, "0"},
        {"ProxyDomain", "\"\"", "\"\"", 0, "HTTP://Proxy:8080/", "\"proxy:8080\""},
        {"ProxyLogin", "\"\"", "\"\"", 0, "pl", "\"pl\""},
        {"ProxyPassword", "\"\"", "\"\"", 0, "pp", "\"pp\""},
        {"HeartbeatMs", "0", "0", 250, nullptr, "250"},
        {"UserAgent", agent, "\"\"", 0, "agent/2", "\"agent/2\""},
        {"Referer", "\"\"", "\"\"", 0, "http://a/", "\"http://a/\""},
        {"Accept", "\"*/*\"", "\"\"", 0, "text/html", "\"text/html\""},
        {"AcceptCharset", "\"ISO-8859-1,utf-8;q=0.7,*;q=0.7\"", "\"\"", 0, "utf-8", "\"utf-8\""},
        {"AcceptLanguage", "\"en-us,en;q=0.5\"", "\"\"", 0, "de", "\"de\""},
        {"Connection", "\"Keep-Alive\"", "\"\"", 0, "close", "\"close\""},
        {"MaxUrlLen", "2000", "0", 100, nullptr, "100"},
        {"MaxResponseSize", "0", "0", -1, nullptr, "-1"},
        {"LastContentType", "\"\"", nullptr, 0, nullptr, ""},
        {"LastResponseHeader", "\"\"", nullptr, 0, nullptr, ""},
        {"LastModDate", "\"\"", nullptr, 0, nullptr, ""},
        {"LastStatus", "0", nullptr, 0, nullptr, ""},
        {"FinalRedirectUrl", "\"\"", nullptr, 0, nullptr, ""},
        {"WasRedirected", "0", nullptr, 0, nullptr, ""},
        {"SocksPassword", "\"\"", "\"\"", 0, "sp", "\"sp\""},
        {"SocksUsername", "\"\"", "\"\"", 0, "su", "\"su\""},
        {"SocksHostname", "\"\"", "\"\"", 0, "socks.example", "\"socks.example\""},
        {"LoginDomain", "\"\"", "\"\"", 0, "DOM", "\"DOM\""},
        {"SslProtocol", "\"default\"", "\"\"", 0, "TLS 1.0", "\"TLS 1.0\""},
        {"RequiredContentType", "\"\"", "\"\"", 0, "text/plain", "\"text/plain\""},
    };
    // One object serves all rows, so each property is left at its default while the later rows
    // run.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MoaError err = 1;
        EXPECT_EQ(read(row.name, &err), row.fresh);
        EXPECT_EQ(err, kMoaOk);
        const std::string put = std::string("Put_") + row.name;
        if (row.putDefault == nullptr) {
            EXPECT_EQ(set(http, row.name, num(1)), kMoaErrNoProperty);
            // A text is refused just like a number, so the refusal does not depend on the kind of
            // the value.
            EXPECT_EQ(set(http, row.name, str("x")), kMoaErrNoProperty);
            call(http, put.c_str(), {num(1)}, &err);
            EXPECT_EQ(err, kMoaErrNoMethod);
            // Besides giving an error, the refused writes must have left the value as it was.
            EXPECT_EQ(read(row.name), row.fresh);
            continue;
        }
        EXPECT_EQ(set(http, row.name, row.text ? str(row.text) : num(row.number)), kMoaOk);
        EXPECT_EQ(read(row.name), row.readBack);
        // Succeeds without an argument and returns nothing; the read after it shows what was
        // stored.
        EXPECT_EQ(show(call(http, put.c_str(), {}, &err)), "void");
        EXPECT_EQ(err, kMoaOk);
        EXPECT_EQ(read(row.name), row.putDefault);
        // An argument of the wrong kind counts as none.
        call(http, put.c_str(), {row.text ? num(7) : str("7")});
        // The property held its default before the call. The check therefore fails only if the 7
        // was stored, and no row has 7 as its default.
        EXPECT_EQ(read(row.name), row.putDefault);
    }
    // Every "Get_" form is absent.
    MoaError err = 0;
    call(http, "Get_Login", {}, &err);
    EXPECT_EQ(err, kMoaErrNoMethod);
    read("NoSuchMember", &err);
    EXPECT_EQ(err, kMoaErrNoProperty);
}

// A script integer is cut to its low 32 bits, while the option behind it is 64 bits wide. -1 is
// stored as 0xFFFFFFFF, that is 4294967295 and not the largest 64-bit value, and reads back as a
// signed 32-bit number, -1 again. 0x1234567890 loses its leading 0x12 and leaves 0x34567890.
TEST_F(HttpMembers, MaxResponseSizeKeepsTheLowBitsInTheOptions) {
    EXPECT_EQ(set(http, "MaxResponseSize", num(-1)), kMoaOk);
    // read gives the address as decimal text, which is turned back into a pointer. This works
    // because the plug-in is loaded into the test's own process, and only while the object lives.
    auto* wrapper =
        reinterpret_cast<tessaro::TsHttp*>(static_cast<intptr_t>(std::stoll(read("Pointer"))));
    EXPECT_EQ(wrapper->impl().options().MaxResponseSize.load(), 4294967295ull);
    EXPECT_EQ(read("MaxResponseSize"), "-1");
    EXPECT_EQ(set(http, "MaxResponseSize", num(0x1234567890LL)), kMoaOk);
    EXPECT_EQ(wrapper->impl().options().MaxResponseSize.load(), 0x34567890ull);
}

TEST_F(HttpMembers, QuickGetStrReachesTheFacadeAndFailsWithALogLine) {
    // Nothing listens on port 1: the connect is refused at once.
    MoaError err = 1;
    // A failed request is not a script error: the call answers with an empty text and the OK code.
    // The script has to look at the log or the status to learn of the failure.
    EXPECT_EQ(show(call(http, "QuickGetStr", {str("http://127.0.0.1:1/")}, &err)), "\"\"");
    EXPECT_EQ(err, kMoaOk);
    const std::string log = read("LastErrorText");
    EXPECT_NE(log.find("QuickGetStr"), std::string::npos) << log;
    EXPECT_NE(log.find("http://127.0.0.1:1/"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to connect"), std::string::npos) << log;
    // In the XML form of the log the method name is an element, in the HTML form it is only looked
    // for as text.
    EXPECT_NE(read("LastErrorXml").find("<QuickGetStr>"), std::string::npos);
    EXPECT_NE(read("LastErrorHtml").find("QuickGetStr"), std::string::npos);
    // Without an argument the URL is the empty text.
    EXPECT_EQ(show(call(http, "QuickGetStr", {}, &err)), "\"\"");
    EXPECT_EQ(err, kMoaOk);
    // No response was received in either call, so there is no status to report.
    EXPECT_EQ(read("LastStatus"), "0");
}

TEST_F(HttpMembers, Utf8SwitchesTheCharsetOfTextsBothWays) {
    // The script speaks UTF-8; "é" is C3 A9 there.
    EXPECT_EQ(set(http, "DirectorCode", str("UTF-8")), kMoaOk);
    // Login is held as characters, not as the bytes given. That is why it reads the same before
    // and after Utf8 is switched on.
    EXPECT_EQ(set(http, "Login", str("Jos\xC3\xA9")), kMoaOk);
    EXPECT_EQ(read("Login"), "\"Jos\xC3\xA9\"");
    EXPECT_EQ(set(http, "Utf8", num(1)), kMoaOk);
    EXPECT_EQ(read("Login"), "\"Jos\xC3\xA9\"");
    // Raw-byte settings keep the bytes given: with Utf8 set these are the
    // UTF-8 bytes, read back as ANSI (each byte one character).
    EXPECT_EQ(set(http, "Referer", str("http://h/\xC3\xA9")), kMoaOk);
    EXPECT_EQ(set(http, "Utf8", num(0)), kMoaOk);
    auto* wrapper =
        reinterpret_cast<tessaro::TsHttp*>(static_cast<intptr_t>(std::stoll(read("Pointer"))));
    // Looks at the stored bytes directly, since reading the property already converts them.
    EXPECT_STREQ(wrapper->impl().options().Referer.getString(), "http://h/\xC3\xA9");
    // With Utf8 off, the stored C3 and A9 count as two ANSI characters. The script gets each in
    // UTF-8: C3 becomes C3 83 and A9 becomes C2 A9.
    EXPECT_EQ(read("Referer"), "\"http://h/\xC3\x83\xC2\xA9\"");
}

// The wrapper's text results live in a ring of ten.
TEST(TsHttpWrapper, ATextStaysValidThroughNineMoreResults) {
    using tessaro::ClsHttp;
    // Needs no host, as the ring belongs to the C++ wrapper. Login is the text that is set and
    // watched; Accept is a second getter whose results go through the same ring.
    tessaro::hosttest::expectRingOfTen<tessaro::TsHttp, &ClsHttp::get_Login, &ClsHttp::put_Login,
                                       &ClsHttp::get_Accept>("first", "other");
}

TEST(TsHttpWrapper, ProgressTargetGetsTheForwardedEvents) {
    // Overrides only some of the events. The others keep the behaviour of the base class, so they
    // leave no trace in seen.
    struct Recorder : tessaro::TsHttpProgress {
        std::string seen;
        void AbortCheck(bool& abort) override {
            seen += "A";
            // The flag is a reference passed through the adapter, so setting it here must reach
            // the variable of the caller.
            abort = true;
        }
        void HttpRedirect(const char* a, const char* b, bool&) override {
            seen += std::string("R") + a + ">" + b;
        }
        void HttpEndReceive(bool ok) override { seen += ok ? "E1" : "E0"; }
        void ReceiveRate(uint32_t n, uint32_t r) override {
            seen += "r" + std::to_string(n) + "/" + std::to_string(r);
        }
    } rec;
    tessaro::TsHttpCb cb(&rec);
    bool abort = false;
    // The heartbeat arrives at the target as AbortCheck, which is how a progress object gets its
    // chance to stop a transfer.
    cb.HeartBeat(100, abort);
    EXPECT_TRUE(abort);
    cb.HttpRedirect("u1", "u2", abort);
    cb.HttpEndReceive(true);
    cb.ReceiveRate(10, 5);
    cb.SendRate(1, 1);
    // In order: A from the heartbeat, Ru1>u2 from the redirect, E1 from the end with true, r10/5
    // from the receive rate. SendRate is not overridden and adds nothing.
    EXPECT_EQ(rec.seen, "ARu1>u2E1r10/5");
    // An adapter without a target has to accept every event and leave the abort flag as it is.
    tessaro::TsHttpCb none(nullptr);
    abort = false;
    none.AbortCheck(abort);
    none.HttpChunked();
    EXPECT_FALSE(abort);
}

TEST(TsHttpExample, GetScriptPrintsAPageFromNginx) {
    tessaro::testpeer::NginxServer nginx(" types { text/html html; }\n");
    // The page is in ISO-8859-1 and says so only in its meta tag: \xfc and \xdf are one byte each.
    // The script output is expected in UTF-8 below, so the text must have been converted on the
    // way.
    const std::string page =
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"
        "</head><body>Gr\xfc\xdf dich</body></html>";
    std::ofstream(nginx.www() + "page.html", std::ios::binary) << page;
    ASSERT_TRUE(nginx.start());
    // The example names port 8080; the test's server has its own port.
    const std::string script = nginx.dir + "/http-get.tss";
    // Works on a copy in the server's directory, so the example itself stays unchanged. A failed
    // sed stops the test here and not later with a misleading connection error.
    ASSERT_EQ(std::system(("sed 's/127.0.0.1:8080/127.0.0.1:" + std::to_string(nginx.port) + "/' " +
                           TS_SOURCE_DIR + "/examples/http-get.tss > " + script)
                              .c_str()),
              0);
    std::string out =
        tessaro::testhelp::runCommand(std::string(TS_TSHOST) + " " + script + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find("<body>Gr\xc3\xbc\xc3\x9f dich</body>"), std::string::npos) << out;
    EXPECT_NE(out.find("LastStatus 200"), std::string::npos) << out;
    EXPECT_NE(out.find("LastContentType text/html"), std::string::npos) << out;
    // LastHeader is the header of the request that was sent, so it begins with the GET line and
    // not with a status line.
    EXPECT_NE(out.find("LastHeader GET /page.html HTTP/1.1"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

TEST(TsHttpExample, SettingsScriptPrintsWhatItSet) {
    std::string out = tessaro::testhelp::runCommand(std::string(TS_TSHOST) + " " + TS_SOURCE_DIR +
                                                    "/examples/http-settings.tss 2>&1; echo rc=$?");
    EXPECT_NE(out.find("Version 2.7.2"), std::string::npos) << out;
    // Shows through a script that the port stays part of the proxy name.
    EXPECT_NE(out.find("ProxyDomain proxy.example:3128"), std::string::npos) << out;
    EXPECT_NE(out.find("Accept text/html"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

TEST(TsZipExample, FromWebScriptListsAServedArchive) {
    tessaro::testpeer::NginxServer nginx;
    // The archive is made by the zip tool and not by the library. The order of its arguments is
    // the order of the entries, so first.txt is entry 0 and second.txt entry 1.
    ASSERT_EQ(std::system(("cd " + nginx.www() +
                           " && printf 'first' > first.txt && printf 'second' > second.txt && "
                           "zip -q a.zip first.txt second.txt")
                              .c_str()),
              0);
    ASSERT_TRUE(nginx.start());
    const std::string script = nginx.dir + "/zip-from-web.tss";
    ASSERT_EQ(std::system(("sed 's/127.0.0.1:8080/127.0.0.1:" + std::to_string(nginx.port) + "/' " +
                           TS_SOURCE_DIR + "/examples/zip-from-web.tss > " + script)
                              .c_str()),
              0);
    std::string out =
        tessaro::testhelp::runCommand(std::string(TS_TSHOST) + " " + script + " 2>&1; echo rc=$?");
    // 1 means that the archive was fetched and opened; the lines after it come from its directory.
    EXPECT_NE(out.find("OpenFromWeb: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("NumEntries: 2"), std::string::npos) << out;
    EXPECT_NE(out.find("Entry 0: first.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("Entry 1: second.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// The web examples as tools/run-example.sh runs them, beside the server
// their runner starts; with nothing listening, the example stops with its
// reason and a non-zero exit.
TEST(TsZipExample, WebExamplesRunBesideTheServerTheirRunnerStarts) {
    const std::string src = TS_SOURCE_DIR;
    // Each expected line is searched for on its own, so other output may stand between them. The
    // GET lines come from the web server and show that it was really asked. One text is split in
    // two literals, because the e after \x9f would otherwise count as a hex digit.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
    } cases[] = {
        {"zip-from-web",
         {"OpenFromWeb: 1\n", "NumEntries: 2\n", "Entry 0: first.txt\n", "Entry 1: second.txt\n",
          "GET /a.zip HTTP/1.1 200\n"}},
        {"http-get",
         {"<p>Gr\xc3\xbc\xc3\x9f"
          "e from the loopback web server.</p>",
          "LastStatus 200\n", "GET /page.html HTTP/1.1 200\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The command changes into the source directory, since the tool and the examples are given
        // as relative paths.
        const std::string out = tessaro::testhelp::runCommand(
            "cd " + src + " && /usr/bin/python3 tools/loopback-web.py " + TS_TSHOST + " examples/" +
            c.name + ".tss 2>&1; echo rc=$?");
        for (const std::string& line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        // One request for each example, so neither a retry nor a second fetch goes unnoticed.
        EXPECT_NE(out.find("The web server answered 1 request(s).\n"), std::string::npos) << out;
        EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    }

    tessaro::testhelp::TempDir dir;
    // A port on which nothing listens, so the connect fails at once and no timeout has to pass.
    const std::string port = std::to_string(tessaro::testpeer::freeLoopbackPort());
    const std::string script = dir.path() + "/zip-from-web.tss";
    ASSERT_EQ(std::system(("sed 's/127.0.0.1:8080/127.0.0.1:" + port + "/' " + src +
                           "/examples/zip-from-web.tss > " + script)
                              .c_str()),
              0);
    const std::string out =
        tessaro::testhelp::runCommand(std::string(TS_TSHOST) + " " + script + " 2>&1; echo rc=$?");
    // The failure is seen first as a return value of 0. The script then ends itself with a message
    // that names its own line and the address, and tshost passes that on as exit status 1.
    EXPECT_NE(out.find("OpenFromWeb: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("zip-from-web.tss:10: could not fetch or read http://127.0.0.1:" + port +
                       "/a.zip\nrc=1"),
              std::string::npos)
        << out;
    // The script must have stopped before it reached the entries.
    EXPECT_EQ(out.find("NumEntries"), std::string::npos) << out;
}

namespace {

// Runs tshost on a script with its output in outPath; the exit status and
// the process's peak resident size in KiB (from wait4).
long tshostPeakKb(const std::string& script, const std::string& outPath, int& status) {
    // The child is started by hand because wait4 reports the usage of exactly this process. The
    // figure for all children together would keep the highest peak of any earlier one. A failed
    // exec ends with 127 through _exit, which skips the exit handlers and buffers copied from the
    // test process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(TS_TSHOST, TS_TSHOST, script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct rusage usage {};
    // Not a normal exit by the WIFEXITED test, so a failed fork cannot look like success to the
    // caller.
    status = -1;
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
    // Linux gives this value in KiB, the unit used in the comparison below.
    return usage.ru_maxrss;
}

} // namespace

// A gzip bomb (1 MB that decodes to 1 GiB) with MaxResponseSize 10 MB: the
// decoding stops at the limit, so the process's peak memory stays within
// 100 MB of the same script fetching a small gzip page.
TEST(TsHttpScript, GzipBombStopsAtMaxResponseSize) {
    tessaro::testpeer::ScriptedHttpServer server;
    ASSERT_TRUE(server.ready);
    const std::string dir = tessaro::testpeer::makePeerDir("gzbomb");
    long peak[2] = {0, 0};
    std::string out[2];
    // The small page goes first and gives the base value: tshost, the plug-in and the script are
    // the same in both runs. What is left in the difference of the peaks is the cost of the large
    // body.
    const char* paths[2] = {"/gzip-small", "/gzip-bomb"};
    for (int i = 0; i < 2; ++i) {
        const std::string script = dir + "/get.tss";
        // The stream is a temporary and closes with the statement, so the script is complete
        // before tshost opens it. Each round overwrites the file of the round before.
        std::ofstream(script) << "h = new TsHttp\n"
                                 "h.MaxResponseSize = 10000000\n"
                                 "print \"body\", h.QuickGetStr(\""
                              << server.url(paths[i])
                              << "\")\n"
                                 "print h.LastErrorText\n";
        int status = 0;
        peak[i] = tshostPeakKb(script, dir + "/out.txt", status);
        out[i] = tessaro::testhelp::runCommand("cat '" + dir + "/out.txt'");
        // The script ends normally even when the download is refused, so a non-zero status would
        // mean that tshost itself failed or never started.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out[i];
    }
    tessaro::testpeer::removePeerDir(dir);
    EXPECT_NE(out[0].find("body The quick brown fox"), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("Content length more than the maximum allowed"), std::string::npos)
        << out[1];
    // The helper gives -1 on failure. Without this check such a base value would go into the
    // subtraction as if it were a measurement.
    ASSERT_GT(peak[0], 0);
    // 100 * 1024 KiB are 100 MiB. The whole decoded body would take 1048576 KiB, about ten times
    // as much, so the limit leaves room for normal variation and still catches a body that was
    // decoded in full.
    EXPECT_LT(peak[1] - peak[0], 100 * 1024) << peak[0] << " KiB, then " << peak[1] << " KiB";
}

// A script logs in with Basic, Digest (no member switches it on: the
// challenge is answered) and NTLM, and follows a redirect.
TEST(TsHttpScript, LoginsAndRedirects) {
    tessaro::testpeer::AuthTestServer server("alice", "Wonder-Land1", "TSDOM");
    ASSERT_TRUE(server.ready);
    const std::string script = server.dir + "/auth.tss";
    // One object makes all the requests, so the login set at the top holds for each of them.
    // NtlmAuth is switched on for one request and off again before the redirect, which then runs
    // under the ordinary settings.
    std::ofstream(script) << "h = new TsHttp\n"
                             "h.Login = \"alice\"\n"
                             "h.Password = \"Wonder-Land1\"\n"
                             "print \"basic:\", h.QuickGetStr(\""
                          << server.url("/basic") << "\")\nprint \"digest:\", h.QuickGetStr(\""
                          << server.url("/digest-sess")
                          << "\")\nh.NtlmAuth = 1\nh.LoginDomain = \"TSDOM\"\n"
                             "print \"ntlm:\", h.QuickGetStr(\""
                          << server.url("/ntlm") << "\")\nh.NtlmAuth = 0\n"
                          << "print \"moved:\", h.QuickGetStr(\"" << server.url("/moved")
                          << "\")\nprint \"WasRedirected\", h.WasRedirected\n"
                             "print \"FinalRedirectUrl\", h.FinalRedirectUrl\n";
    std::string out =
        tessaro::testhelp::runCommand(std::string(TS_TSHOST) + " " + script + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find("basic: basic ok"), std::string::npos) << out;
    EXPECT_NE(out.find("digest: sess ok"), std::string::npos) << out;
    EXPECT_NE(out.find("ntlm: ntlm ok alice"), std::string::npos) << out;
    EXPECT_NE(out.find("moved: final"), std::string::npos) << out;
    EXPECT_NE(out.find("WasRedirected 1"), std::string::npos) << out;
    // The full address with host and port, so a relative target in the redirect would have to be
    // resolved before it is reported.
    EXPECT_NE(out.find("FinalRedirectUrl " + server.url("/final")), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// A download cut by a reset, whose content coding does not decode, or whose
// coding the client has no decoder for fails through the scripts:
// QuickGetStr gives no text (before, the cut page or the still-coded bytes
// came back as success) and OpenFromWeb keeps the archive the object held
// (before, the cut download, or a br-coded one, was opened and emptied it).
// An archive coded twice with gzip opens.
TEST(TsHttpScript, CutOrUndecodableDownloadsFailAndKeepTheHeldArchive) {
    tessaro::testpeer::ScriptedHttpServer server;
    ASSERT_TRUE(server.ready);
    const std::string script = server.dir + "/cut.tss";
    std::string text = "z = new TsZip\n";
    // The intact archive has to come first, because it is what the three failing downloads must
    // leave in z. path + 5 cuts off "/zip-", so "/zip-gzip-cut" is labelled "gzip-cut". NumEntries
    // is printed after each attempt.
    for (const char* path : {"/zip-whole", "/zip-reset", "/zip-gzip-cut", "/zip-br"})
        text += std::string("print \"") + (path + 5) + ":\", z.OpenFromWeb(\"" + server.url(path) +
                "\"), z.NumEntries\n";
    // Reading an entry shows that the held archive can still be used and not only counted. The
    // archive coded twice goes into a new object, as a 2 from z could be left over from the first
    // download.
    text += "print \"first:\", z.GetEntryByIndex(0).FileName\nz2 = new TsZip\n"
            "print \"gzip-gzip:\", z2.OpenFromWeb(\"" +
            server.url("/zip-gzip-gzip") + "\"), z2.NumEntries\nh = new TsHttp\n";
    // The brackets make an empty text visible in the output. The status is printed beside it
    // because the header of each response did arrive.
    for (const char* path :
         {"/reset-no-length", "/coded-gzip-cut-trailer", "/te-identity", "/coded-br"})
        text += "print \"[\" + h.QuickGetStr(\"" + server.url(path) + "\") + \"]\", h.LastStatus\n";
    std::ofstream(script) << text;
    const std::string out =
        tessaro::testhelp::runCommand(std::string(TS_TSHOST) + " " + script + " 2>&1; echo rc=$?");
    // Searched for as one block, so the order and the counts must match exactly: 1 for the intact
    // archive, 0 for the next three, and 2 entries throughout.
    EXPECT_NE(out.find("whole: 1 2\nreset: 0 2\ngzip-cut: 0 2\nbr: 0 2\nfirst: first.txt\n"
                       "gzip-gzip: 1 2\n"),
              std::string::npos)
        << out;
    // Status 200 with an empty text: the status alone does not tell a script that the body was
    // good. The exit status stays 0, since none of these failures stops the script.
    EXPECT_NE(out.find("[] 200\n[] 200\n[] 200\n[] 200\nrc=0"), std::string::npos) << out;
}
