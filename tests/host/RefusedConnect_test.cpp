// A port where nothing listens, reached through every plug-in that opens a
// connection, with the plug-ins' own connect time-outs: the refusal is the
// answer, so each call fails at once and says why where the plug-in shows
// its log.
#include "platform/ticks.h"
#include "tests/peers/ChildProcess.h"
#include "tests/support/HostTestSupport.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

using namespace tessaro::hosttest;

class RefusedConnect : public HostFixture {
protected:
    void SetUp() override { loadPlugins({"TsHttp", "TsMailMan", "TsFtp2", "TsSsh"}); }
};

TEST_F(RefusedConnect, EveryProtocolFailsAtOnceWithTheReason) {
    const int port = tessaro::testpeer::freeLoopbackPort();
    const std::string where = "127.0.0.1";
    struct Case {
        const char* className;
        std::function<std::string(MoaValue&)> run; // the failed call's result
        std::string failed;
        std::function<std::string(MoaValue&)> why; // the object's log, or its reason code
        const char* reason = "WSAECONNREFUSED";
    };
    auto lastError = [&](MoaValue& o) { return show(get(o, "LastErrorText")); };
    auto savedError = [&](MoaValue& o) {
        char path[] = "/tmp/refused-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return std::string();
        close(fd);
        show(call(o, "SaveLastError", {str(path)}));
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(path);
        return text;
    };
    // The FTP plug-in shows no log: its failure code says "connect failed"
    // rather than a time-out (6) or a name-lookup failure (2, 3).
    auto failReason = [&](MoaValue& o) { return "code " + show(get(o, "ConnectFailReason")); };
    Case cases[] = {
        {"TsHttp",
         [&](MoaValue& o) {
             return show(
                 call(o, "QuickGetStr",
                      {str(("http://" + where + ":" + std::to_string(port) + "/").c_str())}));
         },
         "\"\"", lastError},
        {"TsMailMan",
         [&](MoaValue& o) {
             set(o, "SmtpHost", str(where.c_str()));
             set(o, "SmtpPort", num(port));
             return show(call(o, "OpenSmtpConnection", {}));
         },
         "0", savedError},
        {"TsMailMan",
         [&](MoaValue& o) {
             set(o, "MailHost", str(where.c_str()));
             set(o, "MailPort", num(port));
             return show(call(o, "CheckMail", {}));
         },
         "-1", savedError},
        {"TsFtp2",
         [&](MoaValue& o) {
             set(o, "Hostname", str(where.c_str()));
             set(o, "Port", num(port));
             return show(call(o, "Connect", {}));
         },
         "0", failReason, "code 7"},
        {"TsSsh",
         [&](MoaValue& o) {
             return show(call(o, "Connect", {str(where.c_str()), num(port)}));
         },
         "0", lastError},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.className);
        MoaValue o = host.newObject(c.className);
        ASSERT_NE(o.bits, 0u);
        const uint32_t start = tessaro::platform::tickCountMs();
        EXPECT_EQ(c.run(o), c.failed);
        EXPECT_LT(tessaro::platform::tickCountMs() - start, 1000u);
        const std::string log = c.why(o);
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        host.values().release(o);
    }
    expectAllReleased();
}

} // namespace
