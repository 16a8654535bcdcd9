/*
 * Drives ProgressMonitor with hand-set ticks and a recording event, so that reports, polls and
 * aborts can be counted exactly. Consumed bytes raise the done count; a risen percent goes to
 * PercentDone, while a monitor with a zero total polls AbortCheck once its interval has passed.
 * The answer comes back through the bool reference and stays in the monitor until reset. The clock
 * stands still unless a test adds to now, so the order of clock steps and calls decides the
 * outcome.
 */
#include "core/progress/ProgressMonitor.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tessaro;

namespace {

// Records every call; answers AbortCheck / HeartBeat with `abortAnswer`.
class RecordingEvent : public ProgressEvent {
public:
    void PercentDone(int32_t percent, bool& abort) override {
        percents.push_back(percent);
        // Kept apart from abortAnswer, so a test can abort from a percent report while the polls
        // would still say no.
        abort = abortOnPercent;
    }
    void AbortCheck(bool& abort) override {
        ++abortChecks;
        abort = abortAnswer;
    }
    void HeartBeat(int32_t, bool& abort) override {
        ++heartbeats;
        abort = abortAnswer;
    }
    std::vector<int32_t> percents;
    int abortChecks = 0;
    int heartbeats = 0;
    bool abortAnswer = false;
    bool abortOnPercent = false;
};

// A monitor on a clock the test moves by hand.
class ClockedMonitor : public ProgressMonitor {
public:
    ClockedMonitor(ProgressEvent* ev, uint32_t total) : ProgressMonitor(ev, total) {
        // While the base constructor runs, now is not yet set and virtual calls do not reach this
        // class's currentTick. The clock is therefore started again here, at tick 1000, which the
        // tests count from.
        restartClock();
    }
    uint32_t now = 1000;

protected:
    uint32_t currentTick() const override { return now; }
};

} // namespace

// A total of zero or less counts as complete, and the quotient is truncated, so 999 of 1000 is 99.
// In the last case exact division would give 50; with six digits kept, 461168 x 100 / 922337 gives
// 49.
TEST(ProgressMonitor, PercentRules) {
    struct Case {
        int64_t done, total;
        int32_t percent;
    } cases[] = {
        {0, 0, 100},
        {5, -3, 100},
        {5, 1000, 0},
        {10, 1000, 1},
        {999, 1000, 99},
        {1000, 1000, 100},
        {1500000, 3000000, 50}, // 150,000 x 100 / 300,000
        {9, 10000000, 0},
        {1000000, 1000000, 100},
        {999999, 1000000, 99},
        // Large totals lose their low digits before the multiplication and
        // do not overflow.
        {INT64_C(4611686018427387904), INT64_C(9223372036854775807), 49},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressMonitor::percentOf(c.done, c.total), c.percent)
            << c.done << "/" << c.total;
}

TEST(ProgressMonitor, ReportsOnlyRisesAndCapsAtTotal) {
    RecordingEvent ev;
    ClockedMonitor m(&ev, 1000);
    // Starts as true so that the check below proves consumeBytes wrote false, although 0 percent
    // caused no report.
    bool aborted = true;
    m.consumeBytes(5, aborted);
    EXPECT_FALSE(aborted);
    EXPECT_TRUE(ev.percents.empty());
    m.consumeBytes(5, aborted);
    ASSERT_EQ(ev.percents, std::vector<int32_t>({1}));
    m.consumeBytes(3, aborted); // 13 -> still 1
    EXPECT_EQ(ev.percents.size(), 1u);
    // 13 + 5000 is capped at the total of 1000, so the percent jumps from 1 to 100 in a single
    // report.
    m.consumeBytes64(5000, aborted);
    EXPECT_EQ(ev.percents.back(), 100);
    EXPECT_EQ(m.getDone(), 1000);
    EXPECT_EQ(m.remaining(), 0u);
    m.setDone(200, aborted); // a fall is not reported
    EXPECT_EQ(ev.percents.back(), 100);
    EXPECT_EQ(ev.percents.size(), 2u);
}

TEST(ProgressMonitor, ZeroTotalAsksAbortCheckOnlyAfterTheInterval) {
    RecordingEvent ev;
    ClockedMonitor m(&ev, 0);
    bool aborted = false;
    m.consumeBytes(10, aborted);
    EXPECT_TRUE(ev.percents.empty());
    EXPECT_EQ(ev.abortChecks, 0);
    m.now += 300; // not more than 300 ms
    m.consumeBytes(10, aborted);
    EXPECT_EQ(ev.abortChecks, 0);
    m.now += 1;
    m.consumeBytes(10, aborted);
    EXPECT_EQ(ev.abortChecks, 1);
    // A set heartbeat interval replaces the 300 ms.
    m.setHeartbeatInterval(50);
    // Counted from the check at tick 1301, 51 ms is more than the new 50.
    m.now += 51;
    m.consumeBytes(10, aborted);
    EXPECT_EQ(ev.abortChecks, 2);
    m.setNoAbortCheck(true);
    m.now += 1000;
    m.consumeBytes(10, aborted);
    EXPECT_EQ(ev.abortChecks, 2);
}

TEST(ProgressMonitor, HoldTheHundredUntilFinish) {
    RecordingEvent ev;
    ClockedMonitor m(&ev, 200);
    m.setHoldTheHundred(true);
    bool aborted = false;
    m.consumeBytes(100, aborted);
    m.consumeBytes(100, aborted);
    ASSERT_FALSE(ev.percents.empty());
    EXPECT_LE(ev.percents.back(), 99);
    m.finish();
    EXPECT_EQ(ev.percents.back(), 100);
}

TEST(ProgressMonitor, AbortIsStickyUntilReset) {
    RecordingEvent ev;
    ClockedMonitor m(&ev, 0);
    ev.abortAnswer = true;
    bool aborted = false;
    // With a total of 0 the abort can only arrive by the interval poll, so the clock must first
    // pass 300 ms.
    m.now += 301;
    m.consumeBytes(1, aborted);
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(m.abortRequested());
    ev.abortAnswer = false;
    int heartbeats = ev.heartbeats;
    // Every later interval check answers at once without asking again.
    m.now += 10000;
    EXPECT_TRUE(m.checkAbortAtInterval(100));
    EXPECT_TRUE(m.checkAbortAtInterval(0));
    m.abortCheck(0);
    EXPECT_EQ(ev.heartbeats, heartbeats);
    EXPECT_EQ(ev.abortChecks, 1);
    m.reset(100);
    EXPECT_FALSE(m.abortRequested());
}

TEST(ProgressMonitor, AbortThroughPercentReport) {
    RecordingEvent ev;
    ev.abortOnPercent = true;
    ClockedMonitor m(&ev, 10);
    bool aborted = false;
    // 5 of 10 is a rise to 50 percent, and the answer to that report is both returned and
    // remembered.
    m.consumeBytes(5, aborted);
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(m.abortRequested());
    // addDone ignores the answer of a percent report.
    ClockedMonitor m2(&ev, 10);
    m2.addDone(5);
    EXPECT_FALSE(m2.abortRequested());
}

TEST(ProgressMonitor, HeartbeatAtItsPeriod) {
    RecordingEvent ev;
    ClockedMonitor m(&ev, 100);
    EXPECT_FALSE(m.checkHeartbeat()); // period 0: off
    m.setHeartbeatPeriod(100);
    EXPECT_FALSE(m.checkHeartbeat()); // the last heartbeat lies far back: one now
    m.now += 99;
    EXPECT_FALSE(m.checkHeartbeat());
    EXPECT_EQ(ev.heartbeats, 1); // 1000 - 0 >= 100 on the first call
    m.now += 101;
    EXPECT_FALSE(m.checkHeartbeat());
    EXPECT_EQ(ev.heartbeats, 2);
    ev.abortAnswer = true;
    // Exactly 100 ms is enough here, whereas the abort interval has to be exceeded. The return
    // value is the abort answer, not whether a heartbeat was sent.
    m.now += 100;
    EXPECT_TRUE(m.checkHeartbeat());
    EXPECT_TRUE(m.abortRequested());
}

TEST(ProgressMonitor, OwnEventCarriesAnOutsideAbort) {
    ClockedMonitor m(nullptr, 100);
    EXPECT_EQ(m.event(), &m.ownEvent());
    bool aborted = false;
    m.consumeBytes(50, aborted);
    EXPECT_EQ(m.ownEvent().lastPercent(), 50);
    m.ownEvent().requestAbort(true);
    // Going from 50 to 60 percent calls the own event again without any clock step, and that call
    // brings back the requested abort.
    m.consumeBytes(10, aborted);
    EXPECT_TRUE(aborted);
    ProgressMonitorPtr ptr;
    EXPECT_EQ(ptr.get(), nullptr);
    ptr.create(nullptr, 5);
    ASSERT_NE(ptr.get(), nullptr);
    EXPECT_EQ(ptr.get()->getTotal(), 5);
    ptr.release();
    EXPECT_EQ(ptr.get(), nullptr);
}
