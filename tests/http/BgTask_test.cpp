// The facade's background task: QuickGetStr on a worker, a second start
// refused while one is pending, every task code reaching its operation (or
// failing when it has none), and a facade destroyed while its worker runs
// (ASan watches for use after free).
#include "core/log/Logger.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/ClsHttpResponse.h"
#include "tests/peers/HttpPeers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

// Copies the text out of the local buffer into a std::string, so callers can search it with find
// after the buffer is gone.
std::string bgLogText(Logger& log) {
    StringBuffer t;
    log.getText(t);
    return t.getString();
}

// A UTF-8 text as an argument.
struct BgText {
    // The conversion below hands out a reference to the member, so it is good for as long as the
    // BgText lives. For a temporary made by bgX that is the end of the full expression, which a
    // background call may well outlast.
    explicit BgText(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

BgText bgX(const std::string& s) {
    return BgText(s);
}

// True for whatever stat can reach, a directory or an empty file included; it says nothing about
// the contents.
bool bgExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

class HttpBgTask : public ::testing::Test {
protected:
    void SetUp() override {
        // The unnamed stream is closed at the end of this statement, so the page is completely
        // written before nginx starts.
        std::ofstream(nginx.www() + "page.html") << "<html>background page</html>";
        ASSERT_TRUE(nginx.start());
        base = "http://127.0.0.1:" + std::to_string(nginx.port);
    }
    NginxServer nginx;
    std::string base;
};

} // namespace

TEST_F(HttpBgTask, QuickGetStrInForegroundAndBackground) {
    ClsHttp h;
    StringBuffer out;
    ASSERT_TRUE(h.QuickGetStr(bgX(base + "/page.html"), out, nullptr));
    EXPECT_STREQ(out.getString(), "<html>background page</html>");
    EXPECT_EQ(bgLogText(h.log()).find("Task started"), std::string::npos);

    h.setRunInBackground(true);
    // In background mode a true return means the task was started, not that the page arrived. The
    // blanks around the URL must not keep the task from fetching it.
    ASSERT_TRUE(h.QuickGetStr(bgX(" " + base + "/page.html "), out, nullptr));
    // The buffer still held the page from the foreground call; the start leaves it empty, and the
    // text is fetched with getTaskText once the task has ended.
    EXPECT_EQ(out.getSize(), 0);
    EXPECT_NE(bgLogText(h.log()).find("Task started in background thread."), std::string::npos);
    h.waitForTask();
    EXPECT_FALSE(h.bgRunning());
    EXPECT_TRUE(h.bgFinished());
    EXPECT_TRUE(h.bgResult());
    XString text;
    h.getTaskText(text);
    EXPECT_STREQ(text.getUtf8(), "<html>background page</html>");
    // The task's work is in the task log, not in the object's own log.
    EXPECT_NE(bgLogText(h.taskLog()).find("QuickGetStr"), std::string::npos);
    EXPECT_EQ(bgLogText(h.log()).find("NumUtf8Bytes"), std::string::npos);
    // A failing task leaves a false result.
    ASSERT_TRUE(h.QuickGetStr(bgX(base + "/missing.html"), out, nullptr));
    // The start succeeded although the page does not exist, so the failure can be read from
    // bgResult after the wait.
    h.waitForTask();
    EXPECT_FALSE(h.bgResult());
}

TEST_F(HttpBgTask, SecondStartRefusedWhileOneIsPending) {
    ClsHttp h;
    h.setRunInBackground(true);
    StringBuffer out;
    {
        // While this thread holds the lock the worker cannot begin.
        CritSecExitor lock(h);
        ASSERT_TRUE(h.QuickGetStr(bgX(base + "/page.html"), out, nullptr));
        EXPECT_TRUE(h.bgRunning());
        EXPECT_FALSE(h.bgFinished());
        EXPECT_FALSE(h.QuickGetStr(bgX(base + "/page.html"), out, nullptr));
        EXPECT_NE(bgLogText(h.log()).find("Cannot do this while background HTTP task on this "
                                          "object instance is running."),
                  std::string::npos);
        // The direct start is refused as well, not just the one that goes through QuickGetStr.
        EXPECT_FALSE(h.StartTask(11));
    }
    // This wait has to stay outside the block above: with the lock still held here, the worker
    // could not begin and the wait would not end. The text checked afterwards is the first task's,
    // untouched by the refused starts.
    h.waitForTask();
    XString text;
    h.getTaskText(text);
    EXPECT_STREQ(text.getUtf8(), "<html>background page</html>");
}

TEST_F(HttpBgTask, EveryTaskCodeReachesItsOperation) {
    const std::string dir = makePeerDir("bgtask");
    ClsHttp h;
    // The args are added in the order the operation takes them. The context is a text expected in
    // the task log, with "" meaning no check, and result is the expected bgResult, not the return
    // value of StartTask.
    struct Case {
        int32_t code;
        std::vector<std::string> args;
        const char* context;
        bool result;
    } cases[] = {
        {1, {base + "/page.html", dir + "/a.html"}, "Download", true},
        {2, {base + "/page.html"}, "QuickGetStr", true},
        {3, {base + "/page.html", dir + "/a.html"}, "DownloadAppend", true},
        {10, {base + "/page.html", ""}, "QuickDeleteStr", false},
        {11, {base + "/page.html"}, "QuickGet", true},
        {12, {base + "/page.html"}, "QuickGetObj", true},
        {13, {base + "/page.html", ""}, "QuickPutStr", false},
        {14, {base + "/page.html", dir + "/b.html"}, "ResumeDownload", true},
        {18, {base + "/page.html", "Content-Type: text/plain\r\n\r\nhi"}, "PostMime", true},
        {4, {base + "/page.html"}, "GetHead", true},
        {7, {base + "/page.html", "<a>1</a>", "utf-8"}, "PostXml", true},
        // nginx answers these with 405; the operations report the exchange.
        {9, {base + "/page.html", "text", "utf-8", "text/plain"}, "PutText", true},
        {16, {base + "/page.html", "<methodCall/>"}, "XmlRpc", true},
        {17, {base + "/page.html", "<methodCall/>"}, "XmlRpcPut", true},
        {6, {base + "/page.html", "<req><path>/page.html</path></req>"}, "PostUrlEncoded", true},
        {15, {"127.0.0.1"}, "SynchronousRequest", false},
        {0, {base + "/page.html"}, "Unknown background task code.", false},
        {19, {base + "/page.html"}, "Unknown background task code.", false},
        // Missing arguments: nothing runs.
        {1, {base + "/page.html"}, "", false},
        {11, {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // One object serves all rows, so arguments left from the row before would come first: the
        // second row would otherwise start with the page URL and a.html ahead of its own URL.
        h.clearArgs();
        for (const std::string& a : c.args)
            h.addTextArg(bgX(a));
        // Starting succeeds even for an unknown code or with arguments missing; such rows fail in
        // bgResult.
        ASSERT_TRUE(h.StartTask(c.code));
        h.waitForTask();
        EXPECT_EQ(h.bgResult(), c.result) << bgLogText(h.taskLog());
        if (*c.context) {
            EXPECT_NE(bgLogText(h.taskLog()).find(c.context), std::string::npos);
        }
        // Code 11 appears twice in the table; the row without a URL expects a false result and has
        // no bytes to compare.
        if (c.code == 11 && c.result) {
            DataBuffer bytes;
            h.getTaskBytes(bytes);
            // The page is 28 bytes long: 6 for the opening tag, 15 for "background page" and 7 for
            // the closing tag.
            EXPECT_EQ(bytes.getSize(), 28u);
        }
        if (c.code == 12) {
            ASSERT_NE(h.lastResponse(), nullptr);
        }
        if (c.code == 18) {
            // Code 12 ran earlier on this object and kept a response for a page that was served.
            // The status check below therefore also shows that the answer is the post's own and
            // not that older one.
            ASSERT_NE(h.lastResponse(), nullptr);
            // nginx refuses the post; the answer object is kept all the same.
            EXPECT_GE(h.lastResponse()->result().header.statusCode(), 400);
        }
    }
    EXPECT_TRUE(bgExists(dir + "/a.html"));
    EXPECT_TRUE(bgExists(dir + "/b.html"));
    // A response-keeping code without its URL drops the kept response.
    h.clearArgs();
    ASSERT_TRUE(h.StartTask(12));
    h.waitForTask();
    EXPECT_EQ(h.lastResponse(), nullptr);
    removePeerDir(dir);
}

TEST(HttpBgTaskLifetime, DestroyedWhileTheWorkerRuns) {
    ScriptedHttpServer server;
    ASSERT_TRUE(server.ready);
    for (int round = 0; round < 2; ++round) {
        // Held by pointer so that reset can destroy the object at a chosen point, while the
        // server, the URL and the output buffer are still alive. The loop checks nothing after the
        // reset: it passes if destruction returns and the sanitizer stays quiet.
        auto h = std::make_unique<ClsHttp>();
        h->setRunInBackground(true);
        StringBuffer out;
        XString url;
        url.setFromUtf8(server.url("/slow").c_str());
        ASSERT_TRUE(h->QuickGetStr(url, out, nullptr));
        // Gone at once (round 0: the worker may not even hold the lock yet).
        h.reset();
    }
    // The same request, this time waited for, shows that the slow URL does deliver its answer when
    // the object is left alive.
    auto h = std::make_unique<ClsHttp>();
    h->setRunInBackground(true);
    StringBuffer out;
    XString url;
    url.setFromUtf8(server.url("/slow").c_str());
    ASSERT_TRUE(h->QuickGetStr(url, out, nullptr));
    h->waitForTask();
    XString text;
    h->getTaskText(text);
    EXPECT_STREQ(text.getUtf8(), "slow answer");
}
