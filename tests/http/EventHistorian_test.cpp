// The facade's event sink: forwarding, its own abort answer, and the
// history it keeps only while recording; and the facade's operations relaying
// their progress through it (against nginx).
#include "core/progress/ProgressMonitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ClsHttp.h"
#include "http/EventHistorian.h"
#include "tests/peers/HttpPeers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace tessaro;

namespace {

struct Target : ProgressEvent {
    std::string seen;
    void PercentDone(int32_t p, bool& abort) override {
        seen += "P" + std::to_string(p);
        abort = p >= 50;
    }
    void ProgressInfo(const char* n, const char* v) override {
        seen += std::string("I") + n + "=" + v;
    }
    void HttpRedirect(const char* a, const char* b, bool& abort) override {
        seen += std::string("R") + a + ">" + b;
        abort = true;
    }
    void TarEntry(const char* path, uint32_t, uint32_t, bool, bool& skip) override {
        seen += std::string("T") + path;
        skip = true;
    }
};

std::string historyText(EventHistory& h) {
    std::string out;
    for (int32_t i = 0; i < h.count(); ++i) {
        StringBuffer n, v;
        h.getEvent(i, n, v);
        out += std::string(n.getString()) + "=" + v.getString() + ";";
    }
    return out;
}

} // namespace

TEST(EventHistorian, ForwardsAndRecordsOnlyWhenAsked) {
    EventHistorian eh;
    Target t;
    eh.setTarget(&t);
    bool abort = false;
    eh.PercentDone(10, abort);
    EXPECT_FALSE(abort);
    eh.ProgressInfo("a", "1");
    EXPECT_EQ(eh.history().count(), 0);
    eh.setRecording(true);
    eh.PercentDone(60, abort);
    EXPECT_TRUE(abort);
    eh.ProgressInfo("HttpInfo", "x");
    eh.HttpRedirect("u1", "u2", abort);
    bool skip = false;
    eh.TarEntry("e", 1, 0, false, skip);
    EXPECT_TRUE(skip);
    EXPECT_EQ(t.seen, "P10Ia=1P60IHttpInfo=xRu1>u2Te");
    EXPECT_EQ(historyText(eh.history()), "PercentDone=60;HttpInfo=x;");

    // Without a target the abort answer is the historian's own.
    eh.setTarget(nullptr);
    abort = true;
    eh.PercentDone(70, abort);
    EXPECT_FALSE(abort);
    eh.setAbortAnswer(true);
    eh.AbortCheck(abort);
    EXPECT_TRUE(abort);
    EXPECT_FALSE(eh.ComponentQuery());
    eh.history().clear();
    EXPECT_EQ(eh.history().count(), 0);

    // A monitor reports numbers as text through it.
    eh.setAbortAnswer(false);
    ProgressMonitor m(&eh, 100);
    m.progressInfoInt("n", -5);
    m.progressInfoInt64("big", 5000000000LL);
    EXPECT_EQ(historyText(eh.history()), "n=-5;big=5000000000;");
}

TEST(EventHistorian, HistoryTakesEventsFromAnotherThread) {
    EventHistory h;
    std::thread adder([&] {
        for (int i = 0; i < 2000; ++i)
            h.addEvent("e", "v");
    });
    for (int i = 0; i < 50; ++i)
        h.count();
    adder.join();
    EXPECT_EQ(h.count(), 2000);
}

namespace {

// A caller's event that keeps what reached it and can ask to abort.
struct FacadeEvent : ProgressEvent {
    std::string info;
    int percent = -1;
    bool abortAll = false;
    void PercentDone(int32_t p, bool& abort) override {
        percent = p;
        abort = abortAll;
    }
    void AbortCheck(bool& abort) override { abort = abortAll; }
    void ProgressInfo(const char* n, const char* v) override {
        info += std::string(n) + "=" + v + ";";
    }
};

} // namespace

// The facade relays every operation's progress through its historian: the
// caller's event sees it all, the history keeps it while recording, each
// operation starts a fresh history, and the event is not held afterwards.
TEST(EventHistorianInFacade, OperationsRelayThroughTheHistorian) {
    testpeer::NginxServer nginx;
    std::ofstream(nginx.www() + "a.txt") << "relayed\n";
    ASSERT_TRUE(nginx.start());
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/a.txt";
    XString u;
    u.setFromUtf8(url.c_str());

    ClsHttp http;
    EventHistory& history = http.eventHistorian().history();
    FacadeEvent ev;
    StringBuffer text;
    // Recording off: events reach the caller only.
    ASSERT_TRUE(http.QuickGetStr(u, text, &ev));
    EXPECT_NE(ev.info.find("HttpStatusCode=200;"), std::string::npos) << ev.info;
    EXPECT_EQ(ev.percent, 100);
    EXPECT_EQ(history.count(), 0);

    http.eventHistorian().setRecording(true);
    FacadeEvent ev2;
    text.clear();
    ASSERT_TRUE(http.QuickGetStr(u, text, &ev2));
    EXPECT_EQ(text.getString(), std::string("relayed\n"));
    const std::string recorded = historyText(history);
    EXPECT_NE(recorded.find("HttpStatusCode=200;"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("PercentDone=100;"), std::string::npos) << recorded;
    // The caller saw the same information events, in the same order.
    std::string infoOnly;
    for (size_t at = 0; at < recorded.size();) {
        const size_t end = recorded.find(';', at) + 1;
        const std::string one = recorded.substr(at, end - at);
        if (one.rfind("PercentDone=", 0) != 0) infoOnly += one;
        at = end;
    }
    EXPECT_EQ(ev2.info, infoOnly);

    // A download without an event is still recorded, and starts afresh.
    const std::string target = nginx.dir + "/copy.txt";
    XString path;
    path.setFromUtf8(target.c_str());
    ASSERT_TRUE(http.Download(u, path, nullptr));
    const std::string second = historyText(history);
    EXPECT_NE(second.find("HttpStatusCode=200;"), std::string::npos) << second;
    EXPECT_EQ(second.find("HttpStatusCode=200;"), second.rfind("HttpStatusCode=200;"));

    // The caller's abort reaches the operation through the historian.
    FacadeEvent stop;
    stop.abortAll = true;
    text.clear();
    EXPECT_FALSE(http.QuickGetStr(u, text, &stop));
}
