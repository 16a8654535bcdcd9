// The system's security packages through GSSAPI, against a KDC of a realm
// made for the test: which packages there are, what each first step gives
// (Kerberos completes at once, SPNEGO waits for the server), and how the
// KDC's refusals map onto the package statuses.
#include "platform/sspi.h"
#include "tests/peers/KerberosPeers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

namespace {

bool hasPackage(platform::SecurityLibrary& lib, const std::string& name) {
    for (const platform::SecurityPackage& p : lib.packages())
        if (p.name == name) return p.maxTokenSize > 0;
    return false;
}

// Credentials, target and the first step; the step's status.
uint32_t firstStep(platform::SecurityLibrary& lib, const char* package, const char* user,
                   const char* password, const char* target, std::vector<uint8_t>& token) {
    uint32_t s = lib.acquireCredentials(package, false, "", user, password);
    if (s != platform::kSecOk) return s;
    lib.setTargetName(target);
    uint32_t flags = 4;
    return lib.initializeContext({}, token, flags);
}

} // namespace

TEST(Gssapi, PackagesAndFirstSteps) {
    KerberosRealm realm("alice", "Kerb-Pass1");
    if (!realm.why.empty()) GTEST_SKIP() << realm.why;
    ASSERT_TRUE(realm.ready);
    std::unique_ptr<platform::SecurityLibrary> lib = platform::loadGssapiLibrary();
    ASSERT_NE(lib, nullptr) << "libgssapi_krb5 is not installed";
    EXPECT_TRUE(hasPackage(*lib, "Negotiate"));
    EXPECT_TRUE(hasPackage(*lib, "Kerberos"));
    EXPECT_FALSE(hasPackage(*lib, "NTLM"));

    // Kerberos: one AP-REQ (an application 0x60 token) and done.
    std::vector<uint8_t> token;
    EXPECT_EQ(firstStep(*lib, "Kerberos", "alice", "Kerb-Pass1", "HTTP@localhost", token),
              platform::kSecOk)
        << lib->lastErrorText();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token[0], 0x60);
    lib->deleteContext();

    // SPNEGO wraps it and waits for the server's answer.
    auto spnego = platform::loadGssapiLibrary();
    EXPECT_EQ(firstStep(*spnego, "negotiate", "alice", "Kerb-Pass1", "HTTP@localhost", token),
              platform::kSecContinueNeeded)
        << spnego->lastErrorText();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token[0], 0x60);
    // The ticket for the service came from this realm's KDC.
    EXPECT_NE(realm.kdcLog().find("alice@TS.TEST for HTTP/localhost@TS.TEST"), std::string::npos);
}

TEST(Gssapi, RefusalsMapToPackageStatuses) {
    KerberosRealm realm("alice", "Kerb-Pass1");
    if (!realm.why.empty()) GTEST_SKIP() << realm.why;
    ASSERT_TRUE(realm.ready);
    struct Case {
        const char* what;
        const char* package;
        const char* user;
        const char* password;
        const char* target;
        uint32_t status;
    } cases[] = {
        {"wrong password", "Kerberos", "alice", "nope", "HTTP@localhost",
         platform::kSecLogonDenied},
        // SPNEGO's own code for it is mapped through Kerberos' reason.
        {"wrong password under Negotiate", "Negotiate", "alice", "nope", "HTTP@localhost",
         platform::kSecLogonDenied},
        {"unknown user", "Kerberos", "mallory", "x", "HTTP@localhost", platform::kSecLogonDenied},
        {"unknown service", "Kerberos", "alice", "Kerb-Pass1", "HTTP@elsewhere",
         platform::kSecTargetUnknown},
        {"no target", "Negotiate", "alice", "Kerb-Pass1", "", platform::kSecTargetUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto lib = platform::loadGssapiLibrary();
        ASSERT_NE(lib, nullptr);
        std::vector<uint8_t> token;
        EXPECT_EQ(firstStep(*lib, c.package, c.user, c.password, c.target, token), c.status)
            << lib->lastErrorText();
        EXPECT_TRUE(token.empty());
        EXPECT_FALSE(lib->lastErrorText().empty());
    }
    // An unknown package, and default credentials with an empty cache.
    auto lib = platform::loadGssapiLibrary();
    EXPECT_EQ(lib->acquireCredentials("NTLM", false, "", "a", "b"), platform::kSecPackageNotFound);
    realm.kdestroy();
    EXPECT_EQ(lib->acquireCredentials("Kerberos", true, "", "", ""), platform::kSecOk);
    lib->setTargetName("HTTP@localhost");
    std::vector<uint8_t> token;
    uint32_t flags = 4;
    EXPECT_EQ(lib->initializeContext({}, token, flags), platform::kSecNoCredentials)
        << lib->lastErrorText();
    // With kinit's ticket the same default credentials work.
    ASSERT_TRUE(realm.kinit());
    auto again = platform::loadGssapiLibrary();
    EXPECT_EQ(again->acquireCredentials("Kerberos", true, "", "", ""), platform::kSecOk);
    again->setTargetName("HTTP@localhost");
    EXPECT_EQ(again->initializeContext({}, token, flags), platform::kSecOk)
        << again->lastErrorText();
}
