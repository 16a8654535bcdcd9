// The bandwidth throttle and the rate monitor on a clock the test moves.
#include "core/progress/ProgressMonitor.h"
#include "net/socket/BandwidthThrottle.h"
#include "net/socket/PerformanceMon.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tessaro;

namespace {

class FakeThrottle : public BandwidthThrottle {
public:
    FakeThrottle() { restartWindow(); }
    uint32_t now = 1000;
    std::vector<uint32_t> sleeps;

protected:
    uint32_t currentTick() const override { return now; }
    void sleepFor(uint32_t ms) override {
        sleeps.push_back(ms);
        now += ms;
    }
};

class FakeRate : public PerformanceMon {
public:
    FakeRate() { restartClock(); }
    uint32_t now = 5000;

protected:
    uint32_t currentTick() const override { return now; }
};

// Counts heartbeats and asks to stop at the given one.
class CountingEvent : public ProgressEvent {
public:
    explicit CountingEvent(int stopAt) : m_stopAt(stopAt) {}
    void HeartBeat(int32_t, bool& abort) override {
        if (++beats >= m_stopAt) abort = true;
    }
    void SendRate(uint32_t total, uint32_t rate) override { reports.push_back({total, rate}); }
    int beats = 0;
    std::vector<std::pair<uint32_t, uint32_t>> reports;

private:
    int m_stopAt;
};

// A monitor whose heartbeat clock follows the throttle's fake clock.
class FollowingMonitor : public ProgressMonitor {
public:
    FollowingMonitor(ProgressEvent* ev, const uint32_t& clock)
        : ProgressMonitor(ev, 0), m_clock(clock) {
        restartClock();
    }

protected:
    uint32_t currentTick() const override { return m_clock; }

private:
    const uint32_t& m_clock;
};

} // namespace

TEST(BandwidthThrottle, SleepsUntilTheAverageMeetsTheLimit) {
    struct Case {
        uint32_t bytes;
        uint32_t at;
        std::vector<uint32_t> sleeps;
    } cases[] = {
        {5000, 1000, {4000}},   // 5000 B in 1 s at 1000 B/s: 4 s more
        {50000, 1000, {20000}}, // capped at 20 s
        {999, 1000, {}},        // under the limit
        {100000, 150, {}},      // inside the first 200 ms nothing happens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        FakeThrottle t;
        t.setLimit(1000);
        t.now += 1; // the first count is after the window start
        t.addBytes(0);
        t.now += c.at - 1;
        t.addBytes(c.bytes);
        bool aborted = true;
        t.throttle(0, nullptr, aborted);
        EXPECT_FALSE(aborted);
        EXPECT_EQ(t.sleeps, c.sleeps);
    }

    // Off: nothing counted, nothing slept.
    FakeThrottle off;
    off.now += 1000;
    off.addBytes(1 << 30);
    bool aborted = false;
    off.throttle(0, nullptr, aborted);
    EXPECT_TRUE(off.sleeps.empty());
    EXPECT_EQ(off.byteCount(), 0u);
}

TEST(BandwidthThrottle, SleepIsSlicedByTheHeartbeatAndAbortable) {
    FakeThrottle t;
    t.setLimit(1000);
    t.now += 1000;
    t.addBytes(5000);
    CountingEvent ev(3);
    FollowingMonitor pm(&ev, t.now);
    bool aborted = false;
    t.throttle(100, &pm, aborted);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(ev.beats, 3);
    EXPECT_EQ(t.sleeps, (std::vector<uint32_t>{100, 100, 100}));

    // Without an abort the whole 4000 ms pass in 40 pieces.
    FakeThrottle t2;
    t2.setLimit(1000);
    t2.now += 1000;
    t2.addBytes(5000);
    CountingEvent never(1000);
    FollowingMonitor pm2(&never, t2.now);
    t2.throttle(100, &pm2, aborted);
    EXPECT_FALSE(aborted);
    EXPECT_EQ(t2.sleeps.size(), 40u);
}

TEST(PerformanceMon, ReportsAtMostEveryIntervalAndOnlyChanges) {
    FakeRate r;
    r.setDirection(PerformanceMon::kDirectionSend);
    CountingEvent ev(1000);
    r.now += 100;
    r.addBytes(1000, nullptr); // no monitor, no report
    ProgressMonitor pm(&ev, 0);
    r.addBytes(1000, &pm);
    ASSERT_EQ(ev.reports.size(), 1u);
    EXPECT_EQ(ev.reports[0], std::make_pair(2000u, 20000u)); // 2000 B in 100 ms
    r.now += 50;
    r.addBytes(1000, &pm); // too soon
    EXPECT_EQ(ev.reports.size(), 1u);
    r.now += 50;
    r.addBytes(1000, &pm);
    ASSERT_EQ(ev.reports.size(), 2u);
    EXPECT_EQ(ev.reports[1], std::make_pair(4000u, 20000u));
    // Unchanged figures are not reported again.
    r.now += 100;
    r.report(false, &ev);
    r.report(true, &ev);
    EXPECT_EQ(ev.reports.size(), 3u);
    r.reset();
    EXPECT_EQ(r.byteCount(), 0u);
}

TEST(PerformanceMon, WindowsLeaveThePausesBetweenThemOut) {
    FakeRate r;
    r.setDirection(PerformanceMon::kDirectionSend);
    CountingEvent ev(1000);
    ProgressMonitor pm(&ev, 0);
    r.startWindow();
    r.now += 100;
    r.addBytes(1000, &pm);
    r.now += 100;
    r.finish(&pm); // one more report at the window's end
    ASSERT_EQ(ev.reports.size(), 2u);
    EXPECT_EQ(ev.reports[1], std::make_pair(1000u, 5000u)); // 1000 B in 200 ms

    r.now += 3800; // a pause between transfers
    r.startWindow();
    r.now += 200;
    r.addBytes(1000, &pm);
    ASSERT_EQ(ev.reports.size(), 3u);
    EXPECT_EQ(ev.reports[2], std::make_pair(2000u, 5000u)); // 2000 B in 400 ms measured
    EXPECT_EQ(r.bytesPerSecond(), 5000u);
    r.finish(nullptr); // no event: nothing reported, the window still counts
    EXPECT_EQ(ev.reports.size(), 3u);
    r.now += 400;
    EXPECT_EQ(r.bytesPerSecond(), 2500u); // the open window's idle time counts

    // A clock that ran backwards restarts everything.
    r.startWindow();
    r.addBytes(500, nullptr);
    r.now -= 1000;
    r.finish(&pm);
    EXPECT_EQ(r.byteCount(), 0u);
    r.now += 1000;
    EXPECT_EQ(r.bytesPerSecond(), 0u);
}

// A transfer that starts and ends within one tick still reports its rate once
// at the end, and bytes in the first tick do not use up the report interval.
TEST(PerformanceMon, TransferWithinOneTickReportsAtItsEnd) {
    FakeRate r;
    r.setDirection(PerformanceMon::kDirectionSend);
    CountingEvent ev(1000);
    ProgressMonitor pm(&ev, 0);
    r.addBytes(700, &pm);
    EXPECT_TRUE(ev.reports.empty());
    r.finish(&pm);
    ASSERT_EQ(ev.reports.size(), 1u);
    EXPECT_EQ(ev.reports[0], std::make_pair(700u, 700000u)); // counted as 1 ms

    FakeRate slow;
    slow.setDirection(PerformanceMon::kDirectionSend);
    CountingEvent ev2(1000);
    ProgressMonitor pm2(&ev2, 0);
    slow.addBytes(100, &pm2); // same tick as the start: nothing to measure yet
    slow.now += 1;
    slow.addBytes(100, &pm2); // the interval was not spent on the first bytes
    ASSERT_EQ(ev2.reports.size(), 1u);
    EXPECT_EQ(ev2.reports[0], std::make_pair(200u, 200000u));
}
