// The message loop, login and channels against a scripted paramiko server
// (tests/peers/ssh_loop_server.py) for what sshd will not do on demand:
// DISCONNECT in each kind of wait, IGNORE floods, keep-alive and global
// requests, a message of an unknown type, messages for a second channel,
// window adjustments that arrive while another channel is read, a server
// KEXINIT with data (and too much data) behind it, and a host key changed at
// a re-exchange.
#include "core/text/XString.h"
#include "platform/ticks.h"
#include "ssh/SshChannel.h"
#include "tests/peers/ChildProcess.h"
#include "tests/ssh/SshTestSupport.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

using sshtest::RecordingLog;
using testpeer::ChildProcess;

struct LoopServer {
    explicit LoopServer(const std::string& scenario) {
        proc = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/ssh_loop_server.py", scenario,
            sshtest::keys().dir + "/rsa"});
        port = std::atoi(proc->readLine().c_str());
    }
    std::unique_ptr<ChildProcess> proc;
    int port = 0;
};

struct xs {
    explicit xs(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};

std::string text(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

struct Client {
    explicit Client(const std::string& scenario) : server(scenario) {}
    LoopServer server;
    sshtest::KnownHostsFile known;
    SshTransport t;
    RecordingLog log;
    IoOutcome status;
    bool disc = false;

    bool login(const std::string& pw = "secret", bool* change = nullptr) {
        sshtest::prepare(t, server.port);
        t.setKeepSessionLog(true);
        bool flag = false;
        if (!sshtest::connect(t, log)) return false;
        bool ok = t.authenticatePassword(xs("tester"), xs(pw), nullptr, log, status, true, flag);
        if (change) *change = flag;
        return ok;
    }
    bool openExec(SshChannel& ch, uint32_t number) {
        ch.channelType.setString("session");
        ch.clientChannelNum = number;
        uint32_t type = 0, code = 0;
        StringBuffer why;
        return t.openChannel(ch, type, code, why, nullptr, log, disc, status, false) &&
               t.sendReqExec(ch, xs("run"), nullptr, log, disc, status, false);
    }
    bool read(SshChannel& ch, DataBuffer& out, uint32_t totalMs = 10000) {
        SshEnds ends;
        return t.readChannelData(ch, SshChannelRead{.totalTimeoutMs = totalMs, .site = 1}, out,
                                 ends, IoContext{.log = log, .idleTimeoutMs = 10000}, status);
    }
    bool readToClose(SshChannel& ch, DataBuffer& out) {
        for (int i = 0; i < 1000 && !ch.closeReceived; ++i)
            if (!read(ch, out)) return false;
        return true;
    }
    // Logs in, runs "exec" on channel 0 and reads it up to its close.
    bool execToClose(SshChannel& ch, DataBuffer& out) {
        return login() && openExec(ch, 0) && readToClose(ch, out);
    }
    bool send(SshChannel& ch, uint32_t n) {
        std::vector<unsigned char> data(n, 'd');
        return t.sendChannelData(ch, data.data(), n, 32768, nullptr, log, false);
    }
    std::string session() const { return t.sessionLog().getString(); }
};

TEST(SshLoginScripted, MethodsPromptsAndTheChangeForm) {
    struct Case {
        const char* scenario;
        const char* password;
        bool ok;
        const char* logged;
        bool changeFlag;
    } cases[] = {
        {"none", "unused", true, "No authentication is necessary...", false},
        {"methods:publickey,password", "secret", true, "Password authentication successful.",
         false},
        {"methods:publickey,password", "wrong", false, "AuthList: publickey,password", false},
        {"methods:publickey,keyboard-interactive", "secret", true,
         "keyboard-interactive authentication successful.", false},
        {"methods:publickey", "secret", false, "No valid authentication methods found.", false},
        {"kbd1", "secret", true, "Sending password...", false},
        {"kbd1", "wrong", false, "keyboard-interactive authentication failure", false},
        // Two prompts get no answers; the follow-up single prompt the password.
        {"kbd2", "secret", true, "keyboard-interactive authentication successful.", false},
        {"kbdchange", "|oldpw|newpw|", true, "Sending NEW password...", true},
        // Two bars only: not the change form, sent whole (and refused).
        {"kbdchange", "|oldpw|newpw", false, "Sending password...", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + c.password);
        Client cl(c.scenario);
        ASSERT_GT(cl.server.port, 0);
        bool change = false;
        EXPECT_EQ(cl.login(c.password, &change), c.ok) << cl.log.text;
        EXPECT_TRUE(cl.log.has(c.logged)) << cl.log.text;
        EXPECT_EQ(change, c.changeFlag);
        if (std::string(c.scenario) != "none") {
            EXPECT_TRUE(cl.t.banner.equals("Scripted banner for the tests\r\n"));
        }
        for (const char* secret : {"secret", "oldpw", "newpw"}) {
            if (!std::strstr(c.password, secret)) continue;
            EXPECT_EQ(cl.log.text.find(secret), std::string::npos);
            EXPECT_EQ(cl.session().find(secret), std::string::npos);
        }
    }
}

TEST(SshLoopScripted, DisconnectInEachKindOfWait) {
    for (const char* scenario : {"disconnect-auth", "disconnect-open", "disconnect-request",
                                 "disconnect-read", "disconnect-window"}) {
        SCOPED_TRACE(scenario);
        Client cl(scenario);
        bool ok = cl.login();
        SshChannel ch;
        if (ok) ok = cl.openExec(ch, 0);
        if (ok) {
            DataBuffer out;
            ok = std::string(scenario) == "disconnect-window" ? cl.send(ch, 200000)
                                                              : cl.read(ch, out);
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(cl.t.disconnectReceived()) << cl.log.text;
        EXPECT_TRUE(cl.status.closed || cl.t.disconnectReceived());
        EXPECT_TRUE(cl.t.disconnectReason.equals("scripted disconnect")) << cl.log.text;
        EXPECT_EQ(cl.t.disconnectCode, 11);
    }
}

TEST(SshLoopScripted, IgnoreFloodEndsAtTheTotalTimeout) {
    Client cl("ignore");
    ASSERT_TRUE(cl.login());
    SshChannel ch;
    ASSERT_TRUE(cl.openExec(ch, 0));
    DataBuffer out;
    uint32_t start = platform::tickCountMs();
    EXPECT_FALSE(cl.read(ch, out, 2000));
    uint32_t elapsed = platform::tickCountMs() - start;
    EXPECT_TRUE(cl.status.timedOut);
    EXPECT_TRUE(cl.log.has("ReadTimeoutMs exceeded.")) << cl.log.text;
    EXPECT_GE(elapsed, 1900u);
    EXPECT_LT(elapsed, 4000u);
}

TEST(SshLoopScripted, KeepAliveAndGlobalRequestsAreAnswered) {
    {
        Client cl("keepalive");
        SshChannel ch;
        DataBuffer out;
        ASSERT_TRUE(cl.execToClose(ch, out)) << cl.log.text;
        EXPECT_EQ(text(out), "answered");
        std::string s = cl.session();
        EXPECT_NE(s.find("TRAN> IGNORE"), std::string::npos);
        EXPECT_NE(s.find("TRAN> CHANNEL_FAILURE"), std::string::npos);
    }
    {
        Client cl("global");
        SshChannel ch;
        DataBuffer out;
        ASSERT_TRUE(cl.execToClose(ch, out)) << cl.log.text;
        EXPECT_EQ(text(out), "refused");
        std::string s = cl.session();
        size_t first = s.find("SSH2_MSG_REQUEST_FAILURE");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(s.find("SSH2_MSG_REQUEST_FAILURE", first + 1), std::string::npos);
    }
}

TEST(SshLoopScripted, UnknownMessageIsAnsweredAndTheReadGoesOn) {
    // The server sends a type no one assigned while the client waits for
    // channel data; the read must carry on, and the server must get
    // UNIMPLEMENTED with the number of the packet it sent.
    Client cl("unknown");
    SshChannel ch;
    DataBuffer out;
    ASSERT_TRUE(cl.execToClose(ch, out)) << cl.log.text;
    EXPECT_EQ(text(out), "unimplemented-ok");
    EXPECT_NE(cl.session().find("TRAN> UNIMPLEMENTED"), std::string::npos);
}

TEST(SshLoopScripted, MessagesForTheOtherChannelWaitForIt) {
    Client cl("chan2");
    ASSERT_TRUE(cl.login());
    SshChannel one, two;
    ASSERT_TRUE(cl.openExec(one, 0));
    ASSERT_TRUE(cl.openExec(two, 1));
    DataBuffer out;
    ASSERT_TRUE(cl.readToClose(one, out)) << cl.log.text;
    EXPECT_EQ(text(out), "for-one");
    // Channel two's data, exit status and EOF were kept while one was read.
    out.clear();
    ASSERT_TRUE(cl.readToClose(two, out)) << cl.log.text;
    EXPECT_EQ(text(out), "for-two");
    EXPECT_TRUE(two.exitStatusReceived);
    EXPECT_EQ(two.exitStatus, 5u);
    EXPECT_TRUE(two.eofReceived);
    EXPECT_TRUE(two.closeSent);
}

TEST(SshLoopScripted, WindowAdjustForTheOtherChannelIsNotLost) {
    Client cl("adjust2");
    ASSERT_TRUE(cl.login());
    SshChannel one, two;
    ASSERT_TRUE(cl.openExec(one, 0));
    ASSERT_TRUE(cl.openExec(two, 1));
    EXPECT_EQ(two.sendWindow, 40000u);
    EXPECT_EQ(two.serverMaxPacketSize, 5000u);
    ASSERT_TRUE(cl.send(two, 40000));
    EXPECT_EQ(two.sendWindow, 0u);
    DataBuffer out;
    ASSERT_TRUE(cl.read(one, out));
    EXPECT_EQ(text(out), "on-one");
    uint32_t start = platform::tickCountMs();
    ASSERT_TRUE(cl.send(two, 40000)) << cl.log.text;
    EXPECT_LT(platform::tickCountMs() - start, 3000u);
    out.clear();
    ASSERT_TRUE(cl.readToClose(two, out)) << cl.log.text;
    EXPECT_EQ(text(out), "two-got-80000");
    EXPECT_FALSE(cl.session().find("TRAN> CHANNEL_DATA") == std::string::npos);
}

TEST(SshLoopScripted, DataPastTheGrantedWindowEndsTheConnection) {
    Client cl("flood2");
    ASSERT_TRUE(cl.login());
    SshChannel one, two;
    ASSERT_TRUE(cl.openExec(one, 0));
    ASSERT_TRUE(cl.openExec(two, 1));
    DataBuffer out;
    EXPECT_FALSE(cl.read(one, out));
    EXPECT_TRUE(cl.log.has("The server sent more channel data than the window allows."))
        << cl.log.text;
    EXPECT_TRUE(cl.status.closed);
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(SshLoopScripted, CloseWhileWaitingForWindowEndsTheSend) {
    Client cl("close-window");
    ASSERT_TRUE(cl.login());
    SshChannel ch;
    ASSERT_TRUE(cl.openExec(ch, 0));
    uint32_t start = platform::tickCountMs();
    EXPECT_FALSE(cl.send(ch, 100000));
    EXPECT_LT(platform::tickCountMs() - start, 10000u);
    EXPECT_TRUE(ch.closeReceived);
    EXPECT_TRUE(ch.closeSent);
    EXPECT_TRUE(cl.log.has("Failed to read WINDOW_ADJUST...")) << cl.log.text;
}

// A server that never opens its window again, silent or keeping the line
// alive: the send ends within the idle time-out, counted from the start of
// the wait.
TEST(SshLoopScripted, ShutWindowEndsTheSendWithinTheIdleTimeout) {
    for (const char* scenario : {"shut-window", "shut-window-ignore"}) {
        SCOPED_TRACE(scenario);
        Client cl(scenario);
        ASSERT_TRUE(cl.login());
        SshChannel ch;
        ASSERT_TRUE(cl.openExec(ch, 0));
        cl.t.setSocketTimeouts(2000, 5000);
        const uint32_t start = platform::tickCountMs();
        EXPECT_FALSE(cl.send(ch, 100000));
        const uint32_t took = platform::tickCountMs() - start;
        EXPECT_GE(took, 1900u);
        EXPECT_LT(took, 12000u);
        EXPECT_TRUE(cl.log.has("Failed to read WINDOW_ADJUST...")) << cl.log.text;
    }
}

// A data packet the server sends a byte a second: the read ends within
// the idle time-out of the packet's first byte, not a byte at a time.
TEST(SshLoopScripted, ATrickledPacketEndsTheReadWithinTheIdleTimeout) {
    Client cl("trickle-data");
    ASSERT_TRUE(cl.login());
    SshChannel ch;
    ASSERT_TRUE(cl.openExec(ch, 0));
    cl.t.setSocketTimeouts(3000, 5000);
    DataBuffer out;
    SshEnds ends;
    const uint32_t start = platform::tickCountMs();
    EXPECT_FALSE(cl.t.readChannelData(ch, SshChannelRead{.totalTimeoutMs = 2000, .site = 1}, out,
                                      ends, IoContext{.log = cl.log}, cl.status));
    EXPECT_LT(platform::tickCountMs() - start, 15000u);
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(SshLoopScripted, ServerKexInitWithDataBehindIt) {
    Client cl("kexdata");
    ASSERT_TRUE(cl.login());
    SshChannel ch;
    ASSERT_TRUE(cl.openExec(ch, 0));
    DataBuffer out;
    ASSERT_TRUE(cl.read(ch, out)) << cl.log.text;
    EXPECT_EQ(text(out), "during-kex");
    EXPECT_TRUE(cl.log.has("Return condition previously satisfied, got the REKEY we were "
                           "waiting for..."))
        << cl.log.text;
}

// A read the server ends by breaking the rules: the connection is closed and
// said to be, with the reason logged and no read tried after it. kexflood:
// the read is met by the first message behind a KEXINIT, and the data after
// it, queued until the exchange ends, passes the window. overwindow and
// bigpacket: the message the read waits for is itself past the window or
// over the maximum packet size.
TEST(SshLoopScripted, BrokenRulesEndTheReadAndTheConnection) {
    const struct {
        const char* scenario;
        const char* error;
        uint32_t window; // 0: the default
    } cases[] = {
        {"kexflood", "The server sent more channel data than the window allows.", 0},
        {"hostkey", "The server presented a different host key in a key re-exchange.", 0},
        {"overwindow", "The server sent more channel data than the window allows.", 16384},
        {"bigpacket", "The server sent a channel data packet larger than the maximum packet size.",
         0},
    };
    // Flow-control breaches are answered with DISCONNECT (protocol error).
    auto flowControl = [](const char* scenario) { return std::string(scenario) != "hostkey"; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        Client cl(c.scenario);
        ASSERT_TRUE(cl.login());
        SshChannel ch;
        if (c.window != 0) ch.initialWindowSize = ch.receiveWindow = c.window;
        ASSERT_TRUE(cl.openExec(ch, 0));
        DataBuffer out;
        EXPECT_FALSE(cl.read(ch, out));
        EXPECT_TRUE(cl.log.has(c.error)) << cl.log.text;
        EXPECT_TRUE(cl.status.closed);
        EXPECT_FALSE(cl.log.has("Failed to read packet from SSH server.")) << cl.log.text;
        EXPECT_EQ(cl.session().find("TRAN> DISCONNECT") != std::string::npos,
                  flowControl(c.scenario))
            << cl.session();
        EXPECT_TRUE(cl.t.connectionLost());
    }
}

} // namespace
} // namespace tessaro
