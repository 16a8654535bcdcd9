// The facade's event sink: forwarding, its own abort answer, and the
// history it keeps only while recording.
#include "core/progress/ProgressMonitor.h"
#include "core/text/StringBuffer.h"
#include "http/EventHistorian.h"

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
    void ProgressInfo(const char* n, const char* v) override { seen += std::string("I") + n + "=" + v; }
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
