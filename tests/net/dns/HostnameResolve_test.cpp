// Host-name resolution through the worker thread, its time-out and abort,
// the retry rules and the process-wide cache. A fake resolver stands in for
// the system's, so nothing leaves the machine.
#include "core/progress/ProgressMonitor.h"
#include "net/dns/DnsCache.h"
#include "net/dns/HostnameResolve.h"
#include "platform/namelookup.h"
#include "tests/net/NetTestSupport.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tessaro;
using tessaro::nettest::AbortingEvent;
using tessaro::nettest::RecordingLog;

namespace {

// The fake resolver: names under "slow." answer only once the test lets
// them (g_release), so a wait that ends has ended on its own; "a.test",
// "b.test" and every "www." name resolve; everything else fails. Every
// question is recorded.
std::mutex g_askedLock;
std::vector<std::string> g_asked;
std::atomic<bool> g_release{false};
std::atomic<int> g_running{0};

bool fakeResolver(const char* name, uint32_t& addr) {
    ++g_running;
    {
        std::lock_guard<std::mutex> hold(g_askedLock);
        g_asked.emplace_back(name);
    }
    std::string n(name);
    bool ok = false;
    if (n.rfind("slow.", 0) == 0) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!g_release && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ok = true;
    } else {
        ok = n == "a.test" || n == "b.test" || n.rfind("www.", 0) == 0 || n == "badname.test";
    }
    if (ok) {
        unsigned char b[4] = {10, 9, 8, static_cast<unsigned char>(n.size())};
        std::memcpy(&addr, b, 4);
    }
    --g_running;
    return ok;
}

class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_release = false;
        platform::setNameLookupHook(&fakeResolver);
        dnsCacheReset();
        std::lock_guard<std::mutex> hold(g_askedLock);
        g_asked.clear();
    }
    void TearDown() override {
        // Let workers that a test gave up on finish before the hook goes.
        g_release = true;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (g_running.load() != 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(g_running.load(), 0);
        platform::setNameLookupHook(nullptr);
    }
    static std::vector<std::string> asked() {
        std::lock_guard<std::mutex> hold(g_askedLock);
        return g_asked;
    }
    struct Result {
        bool ok = false;
        std::string ip;
        uint32_t addr = 0;
        IoOutcome outcome;
    };
    Result resolve(const char* name, uint32_t timeoutMs, uint32_t heartbeatMs, ProgressMonitor* pm,
                   RecordingLog& log) {
        Result r;
        StringBuffer ip;
        r.ok = resolveHostnameWithRetry(name, 1, 0,
                                        IoContext{.log = log,
                                                  .monitor = pm,
                                                  .heartbeatMs = heartbeatMs,
                                                  .connectTimeoutMs = timeoutMs},
                                        ip, r.addr, r.outcome);
        r.ip = ip.getString();
        return r;
    }
};

} // namespace

TEST_F(ResolveTest, WorkerAnswersAndTheCacheAnswersTheSecondTime) {
    AbortingEvent ev;
    ProgressMonitor pm(&ev, 0);
    RecordingLog log;
    Result r = resolve("https://a.test:8443/path", 5000, 50, &pm, log);
    ASSERT_TRUE(r.ok) << log.text;
    EXPECT_EQ(r.ip, "10.9.8.6");
    const unsigned char want[4] = {10, 9, 8, 6};
    EXPECT_EQ(std::memcmp(&r.addr, want, 4), 0);
    EXPECT_NE(ev.info.find("ResolvedToIp=10.9.8.6"), std::string::npos);
    EXPECT_EQ(asked(), std::vector<std::string>{"a.test"});

    RecordingLog log2;
    Result again = resolve("a.test", 5000, 50, &pm, log2);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.ip, "10.9.8.6");
    EXPECT_TRUE(log2.has("dnsCacheHit: 10.9.8.6"));
    EXPECT_EQ(asked().size(), 1u); // no second question

    // Without a heartbeat the lookup blocks and the cache is not used.
    RecordingLog log3;
    Result blocking = resolve("a.test", 5000, 0, nullptr, log3);
    EXPECT_TRUE(blocking.ok);
    EXPECT_TRUE(log3.has("gethostbyname_blocking2: a.test"));
    EXPECT_EQ(asked().size(), 2u);
}

TEST_F(ResolveTest, TimeOutAndAbortEndTheWaitWhileTheWorkerRuns) {
    AbortingEvent ev;
    ProgressMonitor pm(&ev, 0);
    RecordingLog log;
    auto t0 = std::chrono::steady_clock::now();
    Result r = resolve("slow.test", 150, 20, &pm, log);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.outcome.timedOut);
    EXPECT_FALSE(r.outcome.aborted);
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(r.ip.empty());

    AbortingEvent stopper(2);
    ProgressMonitor pm2(&stopper, 0);
    RecordingLog log2;
    t0 = std::chrono::steady_clock::now();
    Result a = resolve("slow.other", 0, 20, &pm2, log2); // no time-out: only the abort ends it
    took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.outcome.aborted);
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_TRUE(log2.has("DNS lookup aborted by application callback"));
    // The abandoned workers finish on their own (TearDown waits; the
    // sanitizer reports any object they fail to free).
}

TEST_F(ResolveTest, RetryRulesCleanTheNameAndTryWww) {
    struct Case {
        const char* given;
        bool ok;
        std::vector<std::string> asked;
    } cases[] = {
        // A stray '@' is removed on the retry, and the retry is logged.
        {"bad@name.test", true, {"bad@name.test", "badname.test"}},
        // One dot and no answer: "www." in front.
        {"c.test", true, {"c.test", "www.c.test"}},
        // No dot: no "www." retry.
        {"nodots", false, {"nodots"}},
        // Quotes and upper case: cleaned, still unknown, then with "www.".
        {"\"D.test\"", true, {"\"D.test\"", "d.test", "www.d.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        {
            std::lock_guard<std::mutex> hold(g_askedLock);
            g_asked.clear();
        }
        RecordingLog log;
        Result r = resolve(c.given, 5000, 0, nullptr, log);
        EXPECT_EQ(r.ok, c.ok) << log.text;
        EXPECT_EQ(asked(), c.asked);
        if (c.asked.size() > 1) {
            EXPECT_TRUE(log.has("retryHostname: " + c.asked[1]));
        }
    }

    RecordingLog log;
    Result empty = resolve("http:///", 5000, 0, nullptr, log);
    EXPECT_FALSE(empty.ok);
    EXPECT_TRUE(log.has("Invalid hostname for resolving hostname to IP address."));
}

TEST(DnsCache, GenerationsSwapEvery800Inserts) {
    dnsCacheReset();
    auto name = [](int i) { return "host" + std::to_string(i) + ".test"; };
    for (int i = 0; i < kDnsCacheGeneration; ++i)
        dnsCacheInsert(name(i).c_str(), "1.2.3.4");
    StringBuffer ip;
    EXPECT_TRUE(dnsCacheLookup(name(0).c_str(), ip));
    EXPECT_STREQ(ip.getString(), "1.2.3.4");
    // The 801st insert starts a new generation; the first one is still read.
    dnsCacheInsert(name(800).c_str(), "5.6.7.8");
    EXPECT_TRUE(dnsCacheLookup(name(0).c_str(), ip));
    EXPECT_TRUE(dnsCacheLookup(name(800).c_str(), ip));
    EXPECT_STREQ(ip.getString(), "5.6.7.8");
    // 800 more inserts: the 1601st swaps again and the first generation goes.
    for (int i = 801; i <= 1600; ++i)
        dnsCacheInsert(name(i).c_str(), "9.9.9.9");
    EXPECT_FALSE(dnsCacheLookup(name(0).c_str(), ip));
    EXPECT_TRUE(ip.getSize() == 0);
    EXPECT_TRUE(dnsCacheLookup(name(800).c_str(), ip));

    // Address literals answer themselves; the all-ones address is not one.
    EXPECT_TRUE(dnsCacheLookup("192.168.1.7", ip));
    EXPECT_STREQ(ip.getString(), "192.168.1.7");
    EXPECT_FALSE(isDottedQuad("255.255.255.255"));
    EXPECT_TRUE(isDottedQuad("10.1.2.3"));
    EXPECT_FALSE(isDottedQuad("example.com"));
    dnsCacheReset();
}

TEST(DnsCache, ConcurrentInsertsAndLookups) {
    dnsCacheReset();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            StringBuffer ip;
            // 600 inserts in all: fewer than one generation, so all stay.
            for (int i = 0; i < 150; ++i) {
                std::string n = "t" + std::to_string(t) + "-" + std::to_string(i);
                dnsCacheInsert(n.c_str(), "1.1.1.1");
                EXPECT_TRUE(dnsCacheLookup(n.c_str(), ip));
            }
        });
    for (auto& th : threads)
        th.join();
    StringBuffer ip;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 150; ++i)
            EXPECT_TRUE(
                dnsCacheLookup(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str(), ip));
    dnsCacheReset();
}
