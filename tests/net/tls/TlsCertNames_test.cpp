// The server certificate's names against `openssl s_server` on 127.0.0.1: a
// DNS name or common name with a NUL in it never passes for the name before
// the NUL, and a CA's name constraints (the trusted root's, and an
// intermediate's marked critical or not) bind the server's certificate.

#include "net/tls/SChannelTessaro.h"
#include "platform/certstore.h"
#include "tests/net/tls/TlsTestSupport.h"
#include "tests/peers/NamePki.h"
#include "tests/peers/OpensslServer.h"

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

TEST_F(TlsCertNames, NamesWithANulAndNamesOutsideTheConstraintsAreRefused) {
    ASSERT_TRUE(pki->made) << pki->makeLog();
    const char* kNoMatch = "Server certificate does not match the host name.";
    const char* kChain = "Server certificate chain is refused.";
    struct {
        const char* cert;
        const char* chain; // the intermediate s_server sends, "" for none
        const char* host;
        const char* error; // null: accepted
    } cases[] = {
        {"nuldns.pem", "", "localhost", kNoMatch},
        {"nulcn.pem", "", "localhost", kNoMatch},
        // The same certificate shape with a plain common name passes.
        {"plaincn.pem", "", "localhost", nullptr},
        {"underncroot-in.pem", "underncroot.pem", "127.0.0.1", nullptr},
        {"underncroot-host.pem", "underncroot.pem", "localhost", kChain},
        {"nc-in.pem", "nc.pem", "127.0.0.1", nullptr},
        {"nc-host.pem", "nc.pem", "localhost", kChain},
        {"nccrit-in.pem", "nccrit.pem", "127.0.0.1", nullptr},
        {"nccrit-host.pem", "nccrit.pem", "127.0.0.1", kChain},
        {"nccrit-ip.pem", "nccrit.pem", "localhost", kChain},
    };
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
        if (c.error == kChain) {
            EXPECT_NE(log.allErrors().find("has a name outside the issuer's name constraints"),
                      std::string::npos)
                << log.allErrors();
        }
    }
}

} // namespace
