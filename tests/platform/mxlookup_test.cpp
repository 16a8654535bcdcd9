// MX queries through libresolv against dnsmasq on 127.0.0.1.
#include "platform/mxlookup.h"
#include "tests/peers/DnsmasqServer.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

// Points the queries at the test's server for the length of one test.
struct NameServerScope {
    explicit NameServerScope(int port) {
        platform::setMxNameServer("127.0.0.1", static_cast<uint16_t>(port));
    }
    ~NameServerScope() { platform::setMxNameServer(nullptr, 0); }
};

} // namespace

TEST(MxLookup, AnswersAndFailuresFromARealNameServer) {
    DnsmasqServer dns({{"two.test", "mx-b.two.test", 20},
                       {"two.test", "mx-a.two.test", 10},
                       {"one.test", "mail.elsewhere.test", 5}},
                      {"plain.test"});
    ASSERT_TRUE(dns.ready);
    NameServerScope scope(dns.port);

    std::vector<platform::MxRecord> mx;
    ASSERT_EQ(platform::lookupMx("two.test", mx), platform::kDnsOk);
    ASSERT_EQ(mx.size(), 2u);
    std::sort(mx.begin(), mx.end(),
              [](const auto& a, const auto& b) { return a.preference < b.preference; });
    EXPECT_EQ(mx[0].host, "mx-a.two.test");
    EXPECT_EQ(mx[0].preference, 10);
    EXPECT_EQ(mx[1].host, "mx-b.two.test");
    EXPECT_EQ(mx[1].preference, 20);

    struct Case {
        const char* domain;
        int32_t status;
        size_t records;
    } cases[] = {
        {"one.test", platform::kDnsOk, 1},
        {"missing.test", platform::kDnsNameError, 0},
        {"plain.test", platform::kDnsNoRecords, 0},
        {"", platform::kDnsNameError, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        std::vector<platform::MxRecord> got;
        EXPECT_EQ(platform::lookupMx(c.domain, got), c.status);
        EXPECT_EQ(got.size(), c.records);
    }
}

TEST(MxLookup, NoServerOnThePortIsAFailure) {
    // Nothing listens on the port: the query fails instead of answering.
    int port = freeLoopbackPort();
    NameServerScope scope(port);
    std::vector<platform::MxRecord> mx;
    int32_t status = platform::lookupMx("two.test", mx);
    EXPECT_NE(status, platform::kDnsOk);
    EXPECT_TRUE(mx.empty());
}
