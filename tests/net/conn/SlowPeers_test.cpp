// Peers on 127.0.0.1 that answer one byte a second: every step that waits for
// one whole message of the peer (the TLS handshake, an HTTP response head,
// an HTTP proxy's answer with its body, the SSH identification, the SMTP,
// POP3 and FTP greetings) ends within its time-out counted from the step's
// start, with a log line naming that time-out, however long the peer would
// go on. A body that keeps moving is bound by the idle time-out only and
// arrives whole.
#include "core/text/XString.h"
#include "ftp/ClsFtp2.h"
#include "ftp/Ftp2.h"
#include "http/ClsHttp.h"
#include "http/HttpControl.h"
#include "mail/ClsMailMan.h"
#include "ssh/client/ClsSsh.h"
#include "tests/peers/TricklePeer.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using tessaro::testpeer::PacedPeer;
using tessaro::testpeer::TricklePeer;

namespace {

struct slowX {
    explicit slowX(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};

std::string slowLog(ClsBase& obj) {
    XString x;
    obj.LastErrorText(x, false);
    return x.getUtf8();
}

std::string localUrl(const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/slow";
}

// Every time-out of the cases; a peer that trickles for a minute outlasts it
// many times over.
constexpr int kTimeoutSec = 2;

struct SlowCase {
    const char* name;
    std::string head; // sent at once
    std::string tail; // then one byte a second
    const char* timeout;
    // Runs the client against the port; its result, its log and how long
    // the call took (the object's destructor is not counted).
    std::function<bool(int port, std::string& log, long& tookMs)> run;
};

// The milliseconds a call takes, and its result.
template <class Call> bool timed(long& tookMs, Call call) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    tookMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
    return ok;
}

const SlowCase kSlowCases[] = {
    {"http_response_head", "HTTP/1.1 200 OK\r\n", "X-Slow: yes\r\n", "ReadTimeout",
     [](int port, std::string& log, long& took) {
         ClsHttp h;
         h.options().ConnectTimeoutSec = 10;
         h.options().ReadTimeoutSec = kTimeoutSec;
         StringBuffer body;
         const bool ok = timed(
             took, [&] { return h.QuickGetStr(slowX(localUrl("http", port)), body, nullptr); });
         log = slowLog(h);
         return ok;
     }},
    // A proxy's 407 whose chunk-size line never ends: its body is read within
    // the same step as its head.
    {"http_proxy_407_body",
     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
     "Transfer-Encoding: chunked\r\n\r\n",
     "1", "ReadTimeout",
     [](int port, std::string& log, long& took) {
         ClsHttp h;
         h.options().ConnectTimeoutSec = 10;
         h.options().ReadTimeoutSec = kTimeoutSec;
         h.put_ProxyDomain(slowX("127.0.0.1"));
         h.put_ProxyPort(port);
         StringBuffer body;
         const bool ok = timed(
             took, [&] { return h.QuickGetStr(slowX("https://127.0.0.1:9/x"), body, nullptr); });
         log = slowLog(h);
         return ok;
     }},
    // A record header that promises 16 KiB, whose body never completes.
    {"tls_handshake", std::string("\x16\x03\x03\x40\x00", 5), "\x02", "ConnectTimeout",
     [](int port, std::string& log, long& took) {
         ClsHttp h;
         h.options().ConnectTimeoutSec = kTimeoutSec;
         h.options().ReadTimeoutSec = 30;
         StringBuffer body;
         const bool ok = timed(
             took, [&] { return h.QuickGetStr(slowX(localUrl("https", port)), body, nullptr); });
         log = slowLog(h);
         return ok;
     }},
    {"ssh_identification", "", "SSH-2.0-trickle", "IdleTimeoutMs",
     [](int port, std::string& log, long& took) {
         ClsSsh s;
         s.put_IdleTimeoutMs(kTimeoutSec * 1000);
         s.put_ConnectTimeoutMs(10000);
         const bool ok = timed(took, [&] { return s.Connect(slowX("127.0.0.1"), port, nullptr); });
         log = slowLog(s);
         return ok;
     }},
    {"smtp_greeting", "", "220 slow mail service ", "ReadTimeout",
     [](int port, std::string& log, long& took) {
         ClsMailMan m;
         m.put_SmtpHost(slowX("127.0.0.1"));
         m.put_SmtpPort(port);
         m.put_ConnectTimeout(10);
         m.put_ReadTimeout(kTimeoutSec);
         const bool ok = timed(took, [&] { return m.OpenSmtpConnection(nullptr); });
         log = slowLog(m);
         return ok;
     }},
    {"pop3_greeting", "", "+OK slow mailbox ", "ReadTimeout",
     [](int port, std::string& log, long& took) {
         ClsMailMan m;
         m.put_MailHost(slowX("127.0.0.1"));
         m.put_MailPort(port);
         m.put_ConnectTimeout(10);
         m.put_ReadTimeout(kTimeoutSec);
         const bool ok = timed(took, [&] { return m.GetMailboxCount(nullptr) >= 0; });
         log = slowLog(m);
         return ok;
     }},
    {"ftp_greeting", "", "220 slow file service ", "IdleTimeoutMs",
     [](int port, std::string& log, long& took) {
         ClsFtp2 f;
         f.put_Hostname(slowX("127.0.0.1"));
         f.engine().m_port = port;
         f.engine().m_connectTimeoutSecs = 10;
         f.engine().m_idleTimeoutMs = kTimeoutSec * 1000;
         const bool ok = timed(took, [&] { return f.Connect(nullptr); });
         log = slowLog(f);
         return ok;
     }},
};

// The case by its name in test lists.
void PrintTo(const SlowCase& c, std::ostream* os) {
    *os << c.name;
}

class SlowPeer : public ::testing::TestWithParam<SlowCase> {};

} // namespace

TEST_P(SlowPeer, TheStepEndsWithinItsTimeout) {
    const SlowCase& c = GetParam();
    TricklePeer peer(c.head, c.tail);
    std::string log;
    long took = 0;
    EXPECT_FALSE(c.run(peer.port(), log, took));
    // Counted from the step's start, not from the last byte (which comes
    // every second, well within the time-out); generous above for a busy
    // machine, far below the minute the peer would go on.
    EXPECT_GE(took, kTimeoutSec * 1000 - 100) << log;
    EXPECT_LT(took, kTimeoutSec * 1000 + 6000) << log;
    const std::string line = std::string(c.timeout) + " (" + std::to_string(kTimeoutSec * 1000) +
                             " ms) ran out before the peer's message was complete.";
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Steps, SlowPeer, ::testing::ValuesIn(kSlowCases),
                         [](const ::testing::TestParamInfo<SlowCase>& info) {
                             return std::string(info.param.name);
                         });

// 64 KiB a second for 20 s, four times the connect and read time-outs: the
// body keeps moving, so it is bound by the idle time-out only and arrives
// whole.
TEST(SlowBody, ASlowDownloadThatKeepsMovingSucceeds) {
    const size_t rate = 64 * 1024;
    const size_t total = rate * 20;
    PacedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) +
                       "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n",
                   total, rate);
    ClsHttp h;
    h.options().ConnectTimeoutSec = 5;
    h.options().ReadTimeoutSec = 5;
    StringBuffer body;
    EXPECT_TRUE(h.QuickGetStr(slowX(localUrl("http", peer.port())), body, nullptr)) << slowLog(h);
    EXPECT_EQ(static_cast<size_t>(body.getSize()), total);
}
