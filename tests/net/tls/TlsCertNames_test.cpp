// The server certificate's names against `openssl s_server` on 127.0.0.1: a
// DNS name or common name with a NUL in it never passes for the name before
// the NUL, and a CA's name constraints (the trusted root's, and an
// intermediate's marked critical or not) bind the server's certificate:
// directory names in any case, blanks or string type, bases that do not
// decode, "@host" mailbox bases, wildcard DNS and common names.

#include "net/tls/SChannelTessaro.h"
#include "platform/certstore.h"
#include "platform/namelookup.h"
#include "tests/net/tls/TlsTestSupport.h"
#include "tests/peers/NamePki.h"
#include "tests/peers/OpensslServer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::testpeer;
using namespace tls_test;

namespace {

class TlsCertNames : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new NamePki();
        platform::setCertStoreRoot(pki->store());
        platform::setSystemCaBundle("");
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    static inline NamePki* pki = nullptr;
};

// The test names of the table (www.evil.test, a.example.com, ...) all
// stand for 127.0.0.1, where the test's s_server listens.
bool loopbackForEveryName(const char*, uint32_t& addrNet) {
    const unsigned char loopback[4] = {127, 0, 0, 1};
    std::memcpy(&addrNet, loopback, 4);
    return true;
}

TEST_F(TlsCertNames, NamesWithANulAndNamesOutsideTheConstraintsAreRefused) {
    ASSERT_TRUE(pki->made) << pki->makeLog();
    const char* kNoMatch = "Server certificate does not match the host name.";
    const char* kChain = "Server certificate chain is refused.";
    const char* kOutside = "has a name outside the issuer's name constraints";
    struct {
        const char* cert;
        const char* chain; // the intermediate s_server sends, "" for none
        const char* host;
        const char* error;  // null: accepted
        const char* detail; // what the log says besides, or null
    } cases[] = {
        {"nuldns.pem", "", "localhost", kNoMatch, nullptr},
        {"nulcn.pem", "", "localhost", kNoMatch, nullptr},
        // The same certificate shape with a plain common name passes.
        {"plaincn.pem", "", "localhost", nullptr, nullptr},
        {"underncroot-in.pem", "underncroot.pem", "127.0.0.1", nullptr, nullptr},
        {"underncroot-host.pem", "underncroot.pem", "localhost", kChain, kOutside},
        {"nc-in.pem", "nc.pem", "127.0.0.1", nullptr, nullptr},
        {"nc-host.pem", "nc.pem", "localhost", kChain, kOutside},
        {"nccrit-in.pem", "nccrit.pem", "127.0.0.1", nullptr, nullptr},
        {"nccrit-host.pem", "nccrit.pem", "127.0.0.1", kChain, kOutside},
        {"nccrit-ip.pem", "nccrit.pem", "localhost", kChain, kOutside},
        // An excluded O=Evil (UTF8String) in capitals, as a PrintableString,
        // and O=Evil Corp with two blanks.
        {"direx-upper.pem", "direx.pem", "127.0.0.1", kChain, "subject name is excluded"},
        {"direx-printable.pem", "direx.pem", "127.0.0.1", kChain, "subject name is excluded"},
        {"direx-spaces.pem", "direx.pem", "127.0.0.1", kChain, "subject name is excluded"},
        {"direx-in.pem", "direx.pem", "127.0.0.1", nullptr, nullptr},
        // An excluded iPAddress base without its mask, for the very address.
        {"ipbare-in.pem", "ipbare.pem", "127.0.0.1", kChain,
         "name constraints cannot be applied: an iPAddress base of 4 bytes"},
        // An excluded "@example.com" and a mailbox there, and one below it.
        {"mailat-out.pem", "mailat.pem", "127.0.0.1", kChain,
         "e-mail address \"user@example.com\" is excluded"},
        {"mailat-sub.pem", "mailat.pem", "127.0.0.1", nullptr, nullptr},
        // A common name "*.evil.test" under a CA permitted allowed.test.
        {"nc-cnwild.pem", "nc.pem", "www.evil.test", kChain,
         "DNS name \"*.evil.test\" is outside the CA's permitted names"},
        {"nc-cnwildin.pem", "nc.pem", "www.allowed.test", nullptr, nullptr},
        // "*.example.com" under an excluded a.example.com.
        {"wildex-wild.pem", "wildex.pem", "a.example.com", kChain,
         "DNS name \"*.example.com\" is excluded"},
        {"wildex-b.pem", "wildex.pem", "b.example.com", nullptr, nullptr},
    };
    platform::setNameLookupHook(loopbackForEveryName);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        std::vector<std::string> flags;
        if (*c.chain) flags = {"-cert_chain", pki->file(c.chain)};
        OpensslServer server(pki->files, c.cert, flags, "leaf.key");
        ASSERT_TRUE(server.ready);
        SChannelTessaro ch;
        RecordingLog log;
        bool dns = false;
        const bool connected = ch.connect(
            c.host, server.port, IoContext{.log = log, .connectTimeoutMs = 5000}, dns, nullptr);
        if (c.error == nullptr) {
            EXPECT_TRUE(connected) << log.allErrors();
            EXPECT_TRUE(ch.serverCertVerified());
            continue;
        }
        EXPECT_FALSE(connected);
        EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
        EXPECT_EQ(ch.getFailReason(), SChannelTessaro::kFailServerCert);
        if (c.detail != nullptr) {
            EXPECT_NE(log.allErrors().find(c.detail), std::string::npos) << log.allErrors();
        }
    }
    platform::setNameLookupHook(nullptr);
}

} // namespace
