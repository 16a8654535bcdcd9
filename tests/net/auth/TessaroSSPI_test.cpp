// The security-package token loop over a scripted library: package lookup,
// credentials, the exchange with the protocol and its failures, one-leg
// contexts and logins the server accepts early. Without a library no
// package is found.
#include "core/log/Logger.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "net/auth/TessaroSSPI.h"
#include "platform/sspi.h"
#include "tests/net/NetTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;
using tessaro::nettest::RecordingLog;

namespace {

// What the scripted library saw, shared with the test.
struct Script {
    std::vector<uint32_t> statuses; // one per context step
    bool usedDefault = false;
    std::string user;
    std::vector<std::string> inputs;
    int steps = 0;
    std::string target;
    bool emptyTokens = false;
};
// Global because the loader is a plain function without arguments and the library it makes belongs
// to the object under test. Tests assign a fresh Script before each new run, which also resets the
// step count.
Script g_script;

class ScriptedLibrary : public platform::SecurityLibrary {
public:
    // The order matters: the tests pass positions in this list to authenticate, 0 for Negotiate
    // and 1 for NTLM.
    std::vector<platform::SecurityPackage> packages() override {
        return {{"Negotiate", 100}, {"NTLM", 200}};
    }
    uint32_t acquireCredentials(const std::string&, bool useDefault, const std::string&,
                                const std::string& user, const std::string&) override {
        g_script.usedDefault = useDefault;
        g_script.user = user;
        return platform::kSecOk;
    }
    void freeCredentials() override {}
    // Records the input, then answers with the token "t<n>" and the n-th scripted status, counting
    // from 0.
    uint32_t initializeContext(const std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                               uint32_t&) override {
        g_script.inputs.emplace_back(input.begin(), input.end());
        int n = g_script.steps++;
        output.clear();
        // The token is produced whatever the status is, so even a failing step returns one unless
        // emptyTokens is set. The single digit keeps tokens readable for up to ten steps.
        if (!g_script.emptyTokens) output.assign({'t', static_cast<uint8_t>('0' + n)});
        // A step beyond the script gets an error, so a loop that runs too long fails the login
        // instead of going unnoticed.
        return n < static_cast<int>(g_script.statuses.size()) ? g_script.statuses[n]
                                                              : platform::kSecInternalError;
    }
    uint32_t completeToken(std::vector<uint8_t>&) override { return platform::kSecOk; }
    void deleteContext() override {}
    void setTargetName(const std::string& name) override { g_script.target = name; }
};

// Makes a new library for each call. The objects have no state of their own, so what they record
// meets in g_script.
std::unique_ptr<platform::SecurityLibrary> loadScripted() {
    return std::make_unique<ScriptedLibrary>();
}

// A system without any security library.
std::unique_ptr<platform::SecurityLibrary> loadNone() {
    return nullptr;
}

// The protocol side: answers each token with "c<n>", and accepts the final
// token when told to.
class Exchange : public PackageExchange {
public:
    bool exchangePackage(DataBuffer& received, const DataBuffer& toSend, LogBase&) override {
        // Recorded before the failure check, so a refused token still counts as sent. The size is
        // passed along because tokens are binary and may contain zero bytes.
        sent.emplace_back(toSend.getString(), toSend.getSize());
        if (failExchange) return false;
        // sent already includes the current token, so acceptAfter = 1 takes effect within the
        // first exchange. Nothing is added to received on this path.
        if (silentAccept && serverAccepted()) return true;
        // Numbered from 1, while the library's tokens start at 0: "t0" is answered by "c1".
        std::string answer = "c" + std::to_string(sent.size());
        // Appends and does not clear, so the test that expects exactly "c2" as the third input
        // also shows that the previous answer is gone by then.
        received.append(answer.data(), static_cast<uint32_t>(answer.size()));
        return true;
    }
    bool sendFinal(const DataBuffer& toSend, LogBase&) override {
        finalToken.assign(toSend.getString(), toSend.getSize());
        // Counted separately from finalToken, because an empty token would look the same as no
        // call at all.
        ++finals;
        return acceptFinal;
    }
    bool serverAccepted() const override { return acceptAfter > 0 && sent.size() >= acceptAfter; }
    std::vector<std::string> sent;
    int finals = 0;
    // The exchange whose answer accepts the login (0: none does); with
    // silentAccept that answer carries no token.
    size_t acceptAfter = 0;
    std::string finalToken;
    bool failExchange = false;
    bool acceptFinal = true;
    bool silentAccept = false;
};

class SspiTest : public ::testing::Test {
protected:
    // Runs before the test body, so the scripted loader is in place when the body constructs its
    // TessaroSSPI.
    void SetUp() override {
        g_script = Script();
        platform::setSecurityLibraryLoader(&loadScripted);
    }
    // The loader setting is global, so it is reset here to keep the script out of tests that do
    // not use this fixture.
    void TearDown() override { platform::setSecurityLibraryLoader(nullptr); }
};

} // namespace

TEST(TessaroSSPI, NoSecurityLibraryMeansNoPackage) {
    // The empty loader is in place just while the object is constructed, and is taken out before
    // the first check can fail.
    platform::setSecurityLibraryLoader(&loadNone);
    TessaroSSPI sspi;
    platform::setSecurityLibraryLoader(nullptr);
    EXPECT_EQ(sspi.findPackage("NTLM"), -1);
    RecordingLog log;
    Exchange ex;
    sspi.setPackageExchange(&ex);
    // With no packages even index 0 is out of range, so the login fails before a token reaches the
    // exchange.
    EXPECT_FALSE(sspi.authenticate(0, "", "u", "p", log));
    EXPECT_TRUE(ex.sent.empty());
}

TEST_F(SspiTest, PackagesAreLoggedInTheirOwnContext) {
    MsSspi sspi;
    Logger log;
    sspi.logSspiPackages(log);
    StringBuffer text;
    log.getText(text);
    // The exact text also fixes the nesting: package lines are indented by four spaces under their
    // context, and lines end in CR LF.
    EXPECT_NE(std::string(text.getString())
                  .find("sspiPackages:\r\n"
                        "    package: Negotiate\r\n"
                        "    package: NTLM\r\n"),
              std::string::npos)
        << text.getString();

    platform::setSecurityLibraryLoader(&loadNone);
    MsSspi none;
    Logger empty;
    none.logSspiPackages(empty);
    StringBuffer emptyText;
    empty.getText(emptyText);
    // The context is still opened when there is nothing to list. The search for "package:" below
    // does not hit its name, which has a capital P and an s before the colon.
    EXPECT_NE(std::string(emptyText.getString()).find("sspiPackages"), std::string::npos);
    EXPECT_EQ(std::string(emptyText.getString()).find("package:"), std::string::npos)
        << emptyText.getString();
}

TEST_F(SspiTest, TokenLoopRunsUntilTheLibraryIsDone) {
    // Three steps: "t0" is answered by "c1" and "t1" by "c2", then the step that reports kSecOk
    // yields "t2". That last token goes through sendFinal, so it is missing from ex.sent.
    g_script.statuses = {platform::kSecContinueNeeded, platform::kSecContinueNeeded,
                         platform::kSecOk};
    TessaroSSPI sspi;
    // The lookup ignores case and returns the position in the package list, or -1 for an unknown
    // name.
    EXPECT_EQ(sspi.findPackage("ntlm"), 1);
    EXPECT_EQ(sspi.findPackage("Kerberos"), -1);
    Exchange ex;
    sspi.setPackageExchange(&ex);
    RecordingLog log;
    EXPECT_TRUE(sspi.authenticate(1, "DOM", "alice", "pw", log)) << log.text;
    EXPECT_EQ(ex.sent, (std::vector<std::string>{"t0", "t1"}));
    EXPECT_EQ(ex.finalToken, "t2");
    // Each step after the first got the server's previous answer.
    EXPECT_EQ(g_script.inputs, (std::vector<std::string>{"", "c1", "c2"}));
    EXPECT_EQ(g_script.user, "alice");
    EXPECT_FALSE(g_script.usedDefault);

    // The word "default" for both names takes the logged-on user.
    g_script = Script();
    // Set after the reset above, which would otherwise wipe the list.
    g_script.statuses = {platform::kSecContinueNeeded, platform::kSecOk};
    TessaroSSPI again;
    Exchange ex2;
    again.setPackageExchange(&ex2);
    RecordingLog log2;
    // The word is recognised in any mix of case and with spaces around it.
    EXPECT_TRUE(again.authenticate(1, "", " Default ", "DEFAULT", log2));
    EXPECT_TRUE(g_script.usedDefault);
    EXPECT_TRUE(log2.has("Using default NTLM credentials."));
}

TEST_F(SspiTest, Failures) {
    // error is null where just the return value is checked, as for the rejected final token. The
    // last case needs no statuses because index 5 fails against a list of two packages before any
    // step.
    struct Case {
        const char* name;
        std::vector<uint32_t> statuses;
        bool failExchange;
        bool acceptFinal;
        int index;
        const char* error;
    } cases[] = {
        {"server refuses the first token",
         {platform::kSecContinueNeeded},
         true,
         true,
         1,
         "TessaroSSPI.authenticate: exchange failed"},
        {"library error on the second step",
         {platform::kSecContinueNeeded, platform::kSecNoCredentials},
         false,
         true,
         1,
         "TessaroSSPI.prepareOutboundPackage: SEC_E_NO_CREDENTIALS"},
        {"server rejects the final token",
         {platform::kSecContinueNeeded, platform::kSecOk},
         false,
         false,
         1,
         nullptr},
        {"package index out of range", {}, false, true, 5, "package index out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_script = Script();
        g_script.statuses = c.statuses;
        TessaroSSPI sspi;
        Exchange ex;
        ex.failExchange = c.failExchange;
        ex.acceptFinal = c.acceptFinal;
        sspi.setPackageExchange(&ex);
        RecordingLog log;
        EXPECT_FALSE(sspi.authenticate(c.index, "", "u", "p", log));
        if (c.error) {
            EXPECT_TRUE(log.has(c.error)) << log.text;
        }
    }
    // No exchange object.
    TessaroSSPI sspi;
    RecordingLog log;
    // The package and the credentials would do here; what is missing is the call to
    // setPackageExchange.
    EXPECT_FALSE(sspi.authenticate(1, "", "u", "p", log));
    EXPECT_TRUE(log.has("no package exchange object"));
}

// A context complete at its first step (Kerberos without mutual
// authentication) sends its token as the final one: there is no challenge
// to wait for. A refusal before any token leaves nothing to send.
TEST_F(SspiTest, OneLegContexts) {
    // kSecOk on the very first step means the context needs no answer from the server, so "t0"
    // goes straight to sendFinal and exchangePackage is not called.
    g_script.statuses = {platform::kSecOk};
    TessaroSSPI sspi;
    sspi.setTargetName("HTTP@www.example.com");
    Exchange ex;
    sspi.setPackageExchange(&ex);
    RecordingLog log;
    // A null domain is accepted here, as the empty string is in the other tests.
    EXPECT_TRUE(sspi.authenticate(0, nullptr, "alice", "pw", log)) << log.text;
    EXPECT_TRUE(ex.sent.empty());
    EXPECT_EQ(ex.finalToken, "t0");
    EXPECT_EQ(g_script.steps, 1);
    EXPECT_EQ(g_script.target, "HTTP@www.example.com");

    g_script = Script();
    g_script.statuses = {platform::kSecLogonDenied};
    // Needed because the scripted library otherwise hands out a token even with an error status,
    // and this case is about a refusal that brings none.
    g_script.emptyTokens = true;
    TessaroSSPI denied;
    Exchange ex2;
    denied.setPackageExchange(&ex2);
    RecordingLog log2;
    EXPECT_FALSE(denied.authenticate(0, nullptr, "alice", "bad", log2));
    EXPECT_TRUE(ex2.sent.empty());
    // Neither path to the server was used: no exchange and no final token.
    EXPECT_EQ(ex2.finals, 0);
    EXPECT_TRUE(log2.has("LOGON_DENIED"));
    EXPECT_TRUE(log2.has("failed to prepare 1st outbound package")) << log2.text;
}

// The server may accept the login with its answer to the first token
// (SPNEGO): a token beside the acceptance is still checked by one more
// step; without one the loop ends there.
TEST_F(SspiTest, ServerAcceptsEarly) {
    // With a token, "c1" comes back beside the acceptance and a second library step checks it.
    // When silent, received stays empty, the second status is never used and the step count stays
    // at 1.
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "no token with the acceptance" : "token with the acceptance");
        g_script = Script();
        g_script.statuses = {platform::kSecContinueNeeded, platform::kSecOk};
        TessaroSSPI sspi;
        Exchange ex;
        ex.acceptAfter = 1;
        ex.silentAccept = silent;
        sspi.setPackageExchange(&ex);
        RecordingLog log;
        EXPECT_TRUE(sspi.authenticate(0, nullptr, "alice", "pw", log)) << log.text;
        EXPECT_EQ(ex.sent, (std::vector<std::string>{"t0"}));
        // sendFinal is called once in both runs, so the protocol side gets its closing call even
        // when the loop ended early.
        EXPECT_EQ(ex.finals, 1);
        EXPECT_EQ(g_script.steps, silent ? 1 : 2);
        if (!silent) {
            EXPECT_EQ(g_script.inputs.back(), "c1");
        }
    }
}

// The first token alone, for protocols that send it with the request.
TEST_F(SspiTest, FirstTokenOnly) {
    // For firstToken a status of "continue" already counts as success, since the caller carries on
    // the exchange itself. No exchange object is set here either.
    g_script.statuses = {platform::kSecContinueNeeded};
    TessaroSSPI sspi;
    DataBuffer token;
    RecordingLog log;
    ASSERT_TRUE(sspi.firstToken(0, nullptr, "alice", "pw", token, log)) << log.text;
    EXPECT_EQ(std::string(token.getString(), token.getSize()), "t0");
    EXPECT_EQ(g_script.steps, 1);

    g_script = Script();
    g_script.statuses = {platform::kSecNoCredentials};
    TessaroSSPI failing;
    RecordingLog log2;
    EXPECT_FALSE(failing.firstToken(0, nullptr, "alice", "pw", token, log2));
    // token still held "t0" from the first half, and the library returned a token along with the
    // error. Size 0 shows that a failure leaves neither of them in the caller's buffer.
    EXPECT_EQ(token.getSize(), 0u);
    EXPECT_TRUE(log2.has("SEC_E_NO_CREDENTIALS"));
}
