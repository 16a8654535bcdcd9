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
    // The port is narrowed to 16 bits, so it has to lie within 0 to 65535.
    explicit NameServerScope(int port) {
        platform::setMxNameServer("127.0.0.1", static_cast<uint16_t>(port));
    }
    // Runs also when a failed ASSERT leaves the test early, so a later test does not inherit this
    // test's port.
    ~NameServerScope() { platform::setMxNameServer(nullptr, 0); }
};

} // namespace

TEST(MxLookup, AnswersAndFailuresFromARealNameServer) {
    // The record with preference 20 is listed before the one with 10 on purpose of
    // order-independence: see the sort below. The name plain.test is passed apart from the MX
    // records, and the table below expects it to exist without any, unlike missing.test.
    DnsmasqServer dns({{"two.test", "mx-b.two.test", 20},
                       {"two.test", "mx-a.two.test", 10},
                       {"one.test", "mail.elsewhere.test", 5}},
                      {"plain.test"});
    ASSERT_TRUE(dns.ready);
    // Declared after dns and so destroyed before it: the queries stop pointing at the port while
    // the server object still exists.
    NameServerScope scope(dns.port);

    std::vector<platform::MxRecord> mx;
    ASSERT_EQ(platform::lookupMx("two.test", mx), platform::kDnsOk);
    ASSERT_EQ(mx.size(), 2u);
    // The order of records in a DNS answer carries no meaning, so the test sorts by preference
    // before it compares by index.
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
        // A fresh vector for each case, so the size checked below comes from this lookup alone.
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
    // Only success is ruled out, since the exact failure code is not what this test settles.
    EXPECT_NE(status, platform::kDnsOk);
    EXPECT_TRUE(mx.empty());
}

namespace {

// A DNS answer to an MX query for example.test with the given records.
std::vector<unsigned char> answer(int rcode, const std::vector<std::vector<unsigned char>>& rdata) {
    // The 12-byte header: ID 1, the response flags with rcode in the low four bits (rcode 3 gives
    // 0x83), one question, and the answer count. That count is written as one byte, so at most 255
    // records fit, and rcode must stay within 0 to 15.
    std::vector<unsigned char> m = {0, 1, 0x81, static_cast<unsigned char>(0x80 | rcode),
                                    0, 1, 0,    static_cast<unsigned char>(rdata.size()),
                                    0, 0, 0,    0};
    const unsigned char q[] = {7,   'e', 'x', 'a', 'm', 'p', 'l', 'e', 4,
                               't', 'e', 's', 't', 0,   0,   15,  0,   1};
    m.insert(m.end(), q, q + sizeof q);
    for (const auto& rd : rdata) {
        // The owner name is a compression pointer to offset 12, where the question's name starts
        // right after the header. Type 15 is MX, class 1 is IN, and 0x012c is a TTL of 300
        // seconds. The data length also gets one byte, so each rdata is limited to 255 bytes.
        const unsigned char rr[] = {0xc0, 0x0c, 0, 15,   0, 1,
                                    0,    0,    1, 0x2c, 0, static_cast<unsigned char>(rd.size())};
        m.insert(m.end(), rr, rr + sizeof rr);
        m.insert(m.end(), rd.begin(), rd.end());
    }
    return m;
}

} // namespace

// Feeds hand-built bytes straight to the parser, which reaches malformed answers that a real
// server would not send on request.
TEST(MxLookup, AnswerMessagesAsServersMaySendThem) {
    // Preference 10, the label "mx1", then a pointer to offset 12, where "example.test" stands in
    // the question. The name therefore expands to mx1.example.test.
    const std::vector<unsigned char> mx1 = {0, 10, 3, 'm', 'x', '1', 0xc0, 0x0c};
    struct Case {
        const char* what;
        std::vector<unsigned char> message;
        int32_t status;
        // Null for the cases that must leave the output empty, which includes a well-formed answer
        // without records.
        const char* firstHost;
    } cases[] = {
        {"a compressed exchange name", answer(0, {mx1}), platform::kDnsOk, "mx1.example.test"},
        // A null MX (the domain takes no mail) names the root.
        {"the root as exchange", answer(0, {{0, 0, 0}}), platform::kDnsOk, "."},
        {"no records", answer(0, {}), platform::kDnsNoRecords, nullptr},
        {"no such domain", answer(3, {}), platform::kDnsNameError, nullptr},
        {"refused", answer(5, {}), platform::kDnsRefused, nullptr},
        {"server failure", answer(2, {}), platform::kDnsServerFailure, nullptr},
        {"record data too short", answer(0, {{0, 10}}), platform::kDnsBadPacket, nullptr},
        {"a pointer out of the message", answer(0, {{0, 10, 0xc0, 0xff}}), platform::kDnsBadPacket,
         nullptr},
        {"a pointer to itself", answer(0, {{0, 10, 0xc0, 0x2e}}), platform::kDnsBadPacket, nullptr},
        {"a label past the end", answer(0, {{0, 10, 9, 'a'}}), platform::kDnsBadPacket, nullptr},
        {"cut in the header", {0, 1, 0x81}, platform::kDnsBadPacket, nullptr},
        {"empty", {}, platform::kDnsBadPacket, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<platform::MxRecord> out;
        // For the empty message data() may be null, and the length passed with it is 0.
        EXPECT_EQ(
            platform::parseMxAnswer(c.message.data(), static_cast<int>(c.message.size()), out),
            c.status);
        if (c.firstHost == nullptr) {
            EXPECT_TRUE(out.empty());
        } else {
            // An ASSERT, because out[0] below must not be read from an empty vector.
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].host, c.firstHost);
        }
    }
    // Two records, the second one broken: nothing is taken.
    std::vector<platform::MxRecord> out;
    // The message is 66 bytes long (30 up to the first record, then 20 and 16), so the second
    // record's pointer to offset 255 leads outside it. The good first record must not be left in
    // the output.
    auto broken = answer(0, {mx1, {0, 20, 0xc0, 0xff}});
    EXPECT_EQ(platform::parseMxAnswer(broken.data(), static_cast<int>(broken.size()), out),
              platform::kDnsBadPacket);
    EXPECT_TRUE(out.empty());
}
