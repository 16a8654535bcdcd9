// Login and channels against a real OpenSSH sshd on 127.0.0.1 with a local
// account made for the test: password and keyboard-interactive (PAM) logins,
// exec, shell with a pty, env, the sftp subsystem, signals, direct-tcpip,
// large data both ways, server re-keys and keep-alive requests.
#include "core/text/XString.h"
#include "crypto/digest/Sha2.h"
#include "ssh/SshChannel.h"
#include "ssh/SshMessages.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/SshTestAccount.h"
#include "tests/ssh/SshTestSupport.h"
#include "tests/support/ScopedCodePages.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace tessaro {
namespace {

using sshtest::RecordingLog;
using testpeer::SshdPeer;
using testpeer::SshTestAccount;

// An XString made from UTF-8 for one call.
struct sessionXs {
    // The constructor takes a C string, so text after an embedded zero byte would be lost. The
    // temporary lives until the end of the full call expression, which keeps the reference from
    // the conversion operator valid while the call runs.
    explicit sessionXs(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};

// One client connection together with the log and status that its calls write to. A test makes a
// fresh one per login, so searches in the log see only that connection's lines.
struct Session {
    SshTransport t;
    RecordingLog log;
    IoOutcome status;
    bool changeFlag = false;
    // Counts up from 0 for each connection. Numbers aren't handed out again, even after a channel
    // closes or fails to open, so a late message can't be matched to a newer channel.
    uint32_t nextChannel = 0;

    bool connectTo(int port) {
        sshtest::prepare(t, port);
        return sshtest::connect(t, log);
    }
    bool login(const std::string& user, const std::string& pw, bool verbose = false) {
        return t.authenticatePassword(sessionXs(user), sessionXs(pw), nullptr, log, status, verbose,
                                      changeFlag);
    }
    // For "direct-tcpip" the caller must fill in targetHost and targetPort first. The server's
    // reason for a refusal is dropped here, so a test that needs it calls openChannel itself.
    bool open(SshChannel& ch, const char* type = "session") {
        ch.channelType.setString(type);
        ch.clientChannelNum = nextChannel++;
        uint32_t msgType = 0, code = 0;
        StringBuffer text;
        bool disc = false;
        return t.openChannel(ch, msgType, code, text, nullptr, log, disc, status, false);
    }
    // The result covers the request only. The command's own exit status arrives later, while the
    // channel is being read.
    bool exec(SshChannel& ch, const std::string& cmd) {
        bool disc = false;
        return t.sendReqExec(ch, sessionXs(cmd), nullptr, log, disc, status, false);
    }
    // Data and extended data until the server closes the channel.
    bool readToClose(SshChannel& ch, DataBuffer& out, DataBuffer* err = nullptr) {
        // Reads on to the close rather than stopping at EOF, because an exit status may still
        // follow an EOF. The cap on passes ends the loop even if reads keep succeeding without a
        // close ever coming.
        for (int i = 0; i < 1000000 && !ch.closeReceived; ++i) {
            SshEnds ends;
            if (!t.readChannelData(ch, SshChannelRead{.totalTimeoutMs = 20000, .site = 1}, out,
                                   ends, IoContext{.log = log, .idleTimeoutMs = 10000}, status))
                return false;
        }
        // Collects extended data still queued after the close. What the reads above already placed
        // in out isn't repeated here.
        if (err) {
            SshEnds ends;
            while (t.readQueuedChannelData(ch, true, *err, ends, nullptr, log, false) &&
                   !ends.eof && !ends.close) {
            }
        }
        // False here means the passes ran out; a failed read has already returned above.
        return ch.closeReceived;
    }
    // The length comes from the string's size, so zero bytes are sent too; the binary SFTP packet
    // depends on that.
    bool send(SshChannel& ch, const std::string& s) {
        return t.sendChannelData(ch, reinterpret_cast<const unsigned char*>(s.data()),
                                 static_cast<uint32_t>(s.size()), 32768, nullptr, log, false);
    }
};

// Copies by size, so zero bytes survive and the result stays usable after the buffer is cleared.
std::string bufText(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

// Each test gets a new fixture, and so its own account and server objects. Members are destroyed
// in reverse order, so the sshd object goes before the account it lets in.
class SshdSession : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the tests can rely on the account's
    // name, password and home.
    void SetUp() override {
        if (!account.ok) GTEST_SKIP() << "no local test account: " << account.why;
    }
    void startSshd(std::vector<std::string> extra = {}) {
        // sshd keeps the first value given for an option: the test's own go first.
        std::vector<std::string> options = extra;
        // These come after the test's options and only fill gaps. With "PasswordAuthentication no"
        // from a test, the "yes" here has no effect.
        std::vector<std::string> defaults = {
            "AllowTcpForwarding yes", "AcceptEnv TS_TEST_VAR", "Subsystem sftp internal-sftp",
            "PasswordAuthentication yes", "KbdInteractiveAuthentication no"};
        options.insert(options.end(), defaults.begin(), defaults.end());
        ASSERT_TRUE(sshd.start(options));
    }
    // Needs startSshd first, as it reads the port. No login is tried when the connection fails.
    bool loggedIn(Session& s, bool verbose = false) {
        return s.connectTo(sshd.port) && s.login(account.name, account.password, verbose);
    }

    sshtest::KnownHostsFile known;
    SshTestAccount account;
    SshdPeer sshd{{}, false};
};

TEST_F(SshdSession, PasswordLoginsKeepTheSecretOutOfTheLogs) {
    startSshd();
    struct Case {
        bool right;
        bool expect;
        const char* logged;
    } cases[] = {{true, true, "Password authentication successful."},
                 {false, false, "Authentication failed or partial success. (1)"}};
    for (const Case& c : cases) {
        Session s;
        // Set before connecting, so that the session log covers the login that is searched below.
        s.t.setKeepSessionLog(true);
        ASSERT_TRUE(s.connectTo(sshd.port));
        // The wrong password is the right one plus "x", so it contains the right one. The searches
        // for account.password below therefore catch a leak of either.
        std::string pw = c.right ? account.password : account.password + "x";
        EXPECT_EQ(s.login(account.name, pw, true), c.expect) << s.log.text;
        EXPECT_TRUE(s.log.has(c.logged)) << s.log.text;
        EXPECT_TRUE(s.log.has("AuthMethods: "));
        EXPECT_EQ(s.log.text.find(account.password), std::string::npos);
        EXPECT_EQ(std::string(s.t.sessionLog().getString()).find(account.password),
                  std::string::npos);
        if (!c.expect) {
            EXPECT_TRUE(s.log.has("AuthList: "));
        }
    }
}

TEST_F(SshdSession, KeyboardInteractiveThroughPam) {
    // Turning password logins off on the server leaves authenticatePassword with
    // keyboard-interactive as its way in. The log check below confirms that this path ran in both
    // rounds.
    startSshd({"UsePAM yes", "PasswordAuthentication no", "KbdInteractiveAuthentication yes"});
    for (bool right : {true, false}) {
        Session s;
        ASSERT_TRUE(s.connectTo(sshd.port));
        EXPECT_EQ(s.login(account.name, right ? account.password : "wrong", true), right)
            << s.log.text;
        EXPECT_TRUE(s.log.has("Sent keyboard-interactive request"));
        EXPECT_EQ(s.log.text.find(account.password), std::string::npos);
    }
}

TEST_F(SshdSession, ExecGivesOutputErrorsAndExitStatus) {
    startSshd();
    Session s;
    ASSERT_TRUE(loggedIn(s));
    SshChannel ch;
    ASSERT_TRUE(s.open(ch)) << s.log.text;
    // Standard output and standard error reach sshd by separate pipes, so the pause is what makes
    // "out" arrive before "err". Status 7 can't be mistaken for a zero default.
    ASSERT_TRUE(s.exec(ch, "echo out; sleep 0.2; echo err >&2; exit 7"));
    // Reads of data that do not skip extended data take both, in order.
    DataBuffer out, err;
    ASSERT_TRUE(s.readToClose(ch, out, &err)) << s.log.text;
    EXPECT_EQ(bufText(out), "out\nerr\n");
    EXPECT_EQ(bufText(err), "");
    EXPECT_TRUE(ch.eofReceived);
    EXPECT_TRUE(ch.exitStatusReceived);
    EXPECT_EQ(ch.exitStatus, 7u);
    // The test never sends a close itself, so this shows that the client answered the server's
    // close while reading.
    EXPECT_TRUE(ch.closeSent);

    // A second channel on the same connection, after a client re-key.
    ASSERT_TRUE(s.t.reKey(nullptr, s.log, s.status, false)) << s.log.text;
    SshChannel again;
    ASSERT_TRUE(s.open(again));
    ASSERT_TRUE(s.exec(again, "echo again"));
    // Reads append to the buffer, so the first command's output has to go before the comparison.
    out.clear();
    ASSERT_TRUE(s.readToClose(again, out));
    EXPECT_EQ(bufText(out), "again\n");
    EXPECT_EQ(again.exitStatus, 0u);
}

// The command goes as UTF-8 even where the ANSI code page cannot hold it:
// the file with the non-ASCII name is the one removed, not its namesake cut
// short.
TEST_F(SshdSession, ExecCommandIsUtf8WhateverTheCodePage) {
    // Code page 1252 has no place for some characters in the name below, so a command converted
    // through it would be damaged. The setting lasts until the end of the test.
    testhelp::ScopedCodePages western(1252);
    startSshd();
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows: "\x9F" and "e" together would be read as one escape.
    const std::string odd = "victim\xE6\x97\xA5\xE6\x9C\xAC-Gr\xC3\xBC\xC3\x9F"
                            "e-\xF0\x9F\x98\x80";
    for (const std::string& name : {std::string("victim"), odd})
        std::ofstream(account.home + "/" + name) << "x";
    Session s;
    ASSERT_TRUE(loggedIn(s));
    SshChannel ch;
    ASSERT_TRUE(s.open(ch)) << s.log.text;
    // If the name were cut to "victim", rm would delete the wrong file and ls would list the odd
    // one. The && chain stops at the first failure and passes on its non-zero status. printf adds
    // no newline, so the expected text is the odd name directly followed by "victim" and a
    // newline.
    ASSERT_TRUE(s.exec(ch, "rm -- '" + odd + "' && printf '%s' '" + odd + "' && ls"));
    DataBuffer out;
    ASSERT_TRUE(s.readToClose(ch, out)) << s.log.text;
    EXPECT_EQ(bufText(out), odd + "victim\n");
    EXPECT_EQ(ch.exitStatus, 0u);
}

TEST_F(SshdSession, ShellWithPtyModesEnvAndSignals) {
    startSshd();
    Session s;
    ASSERT_TRUE(loggedIn(s));
    bool disc = false;

    SshChannel shell;
    ASSERT_TRUE(s.open(shell));
    // ERASE as ^H (8); a name outside the table is skipped.
    ASSERT_TRUE(s.t.sendReqPty(shell, sessionXs("vt100"), SshTermSize{80, 24, 0, 0},
                               {"VERASE", "NOSUCHMODE"}, {8, 1}, nullptr, s.log, disc, s.status,
                               false))
        << s.log.text;
    EXPECT_TRUE(s.t.sendReqEnv(shell, sessionXs("TS_TEST_VAR"), sessionXs("from-env"), nullptr,
                               s.log, disc, s.status, false));
    // AcceptEnv names only TS_TEST_VAR, so the server refuses this one. The channel must remain
    // usable after the refusal, since the shell is started on it next.
    EXPECT_FALSE(s.t.sendReqEnv(shell, sessionXs("TS_OTHER_VAR"), sessionXs("x"), nullptr, s.log,
                                disc, s.status, false));
    EXPECT_TRUE(s.log.has("Received FAILURE response to env request."));
    ASSERT_TRUE(s.t.sendReqShell(shell, nullptr, s.log, disc, s.status, false));
    // Sent before any input, so the shell's stty already sees the new size. stty prints rows
    // first, hence "40 132" for 132 columns by 40 rows.
    EXPECT_TRUE(s.t.sendWindowChange(shell.serverChannelNum, SshTermSize{132, 40, 0, 0}, nullptr,
                                     s.log, false));
    ASSERT_TRUE(s.send(shell, "stty -a; echo \"V=$TS_TEST_VAR\"; stty size; exit\n"));
    DataBuffer out;
    ASSERT_TRUE(s.readToClose(shell, out)) << s.log.text;
    // The terminal echoes typed input and changes line ends, so the checks search for pieces
    // instead of comparing it all. The echoed command holds "V=$TS_TEST_VAR", so "V=from-env" can
    // only come from the shell expanding it.
    std::string got = bufText(out);
    EXPECT_NE(got.find("erase = ^H"), std::string::npos) << got;
    EXPECT_NE(got.find("V=from-env"), std::string::npos) << got;
    EXPECT_NE(got.find("40 132"), std::string::npos) << got;

    // A signal ends a long command: no exit status, the channel closes.
    SshChannel sleeper;
    ASSERT_TRUE(s.open(sleeper));
    // sshd signals the command's process group, which exists only once the
    // command runs: wait for its first output before sending the signal.
    ASSERT_TRUE(s.exec(sleeper, "echo started; exec sleep 30"));
    out.clear();
    while (bufText(out).find("started") == std::string::npos) {
        SshEnds ends;
        ASSERT_TRUE(s.t.readChannelData(sleeper, SshChannelRead{.totalTimeoutMs = 20000, .site = 1},
                                        out, ends, IoContext{.log = s.log, .idleTimeoutMs = 30000},
                                        s.status))
            << s.log.text;
        ASSERT_FALSE(ends.close) << bufText(out);
    }
    EXPECT_TRUE(s.t.sendSignal(sleeper.serverChannelNum, sessionXs("KILL"), nullptr, s.log, false));
    out.clear();
    ASSERT_TRUE(s.readToClose(sleeper, out)) << s.log.text;
    // For a process killed by a signal the server reports the signal instead of an exit status.
    EXPECT_FALSE(sleeper.exitStatusReceived);
}

TEST_F(SshdSession, SftpSubsystemAnswersVersion) {
    startSshd();
    Session s;
    ASSERT_TRUE(loggedIn(s));
    SshChannel ch;
    ASSERT_TRUE(s.open(ch));
    bool disc = false;
    ASSERT_TRUE(s.t.sendReqSubsystem(ch, sessionXs("sftp"), nullptr, s.log, disc, s.status, false));
    // A channel carries only one shell, command or subsystem, so the refused name needs its own.
    // The SFTP channel must still work afterwards.
    SshChannel other;
    ASSERT_TRUE(s.open(other));
    EXPECT_FALSE(
        s.t.sendReqSubsystem(other, sessionXs("nosuch"), nullptr, s.log, disc, s.status, false));
    // SSH_FXP_INIT version 3, answered by SSH_FXP_VERSION (2).
    std::string init("\0\0\0\5\1\0\0\0\3", 9);
    // The explicit length of 9 matters, since the text begins with a zero byte. The length field
    // says 5, one type byte and four version bytes, and its own four bytes make 9.
    ASSERT_TRUE(s.send(ch, init));
    DataBuffer out;
    // The reply may arrive in pieces and may carry extensions after the version. Nine bytes cover
    // the length (0 to 3), the type (4) and the version (5 to 8).
    while (out.getSize() < 9) {
        SshEnds ends;
        ASSERT_TRUE(s.t.readChannelData(ch, SshChannelRead{.totalTimeoutMs = 10000, .site = 2}, out,
                                        ends, IoContext{.log = s.log, .idleTimeoutMs = 10000},
                                        s.status));
    }
    EXPECT_EQ(out.getData()[4], 2);
    uint32_t at = 5, version = 0;
    ASSERT_TRUE(sshwire::readUint32(out, at, version));
    EXPECT_EQ(version, 3u);
}

TEST_F(SshdSession, DirectTcpipToEchoAndToAClosedPort) {
    startSshd();
    // The handler returns when the connection ends or a send fails. The peer is declared before
    // the Session, so it outlives the tunnel that leads to it.
    testpeer::LoopbackPeer echo([](int fd) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || !testpeer::sendAll(fd, buf, static_cast<size_t>(n))) return;
        }
    });
    Session s;
    ASSERT_TRUE(loggedIn(s));
    SshChannel fwd;
    // The target is part of the channel open message, so it has to be set before open.
    fwd.targetHost.setString("127.0.0.1");
    fwd.targetPort = static_cast<uint32_t>(echo.port());
    ASSERT_TRUE(s.open(fwd, "direct-tcpip")) << s.log.text;
    ASSERT_TRUE(s.send(fwd, "through the tunnel"));
    DataBuffer out;
    bool disc = false;
    // 18 is the length of the text sent; the echo may come back in several pieces.
    while (out.getSize() < 18) {
        SshEnds ends;
        ASSERT_TRUE(s.t.readChannelData(fwd, SshChannelRead{.totalTimeoutMs = 10000, .site = 3},
                                        out, ends, IoContext{.log = s.log, .idleTimeoutMs = 10000},
                                        s.status));
    }
    EXPECT_EQ(bufText(out), "through the tunnel");

    SshChannel closed;
    closed.channelType.setString("direct-tcpip");
    // Set by hand because this open bypasses Session::open. The session has handed out only number
    // 0 so far, so 9 doesn't clash.
    closed.clientChannelNum = 9;
    closed.targetHost.setString("127.0.0.1");
    closed.targetPort = static_cast<uint32_t>(testpeer::freeLoopbackPort());
    uint32_t msgType = 0, code = 0;
    StringBuffer description;
    EXPECT_FALSE(
        s.t.openChannel(closed, msgType, code, description, nullptr, s.log, disc, s.status, false));
    // 92 is the SSH message that refuses a channel open, so the server answered and the connection
    // wasn't simply lost.
    EXPECT_EQ(msgType, 92u);
    EXPECT_EQ(code, 2u); // connect failed
    EXPECT_GT(description.getSize(), 0);
}

// Both directions of a transfer well past the windows, checked byte for byte
// through files on the server side.
void transferBothWays(SshdSession* self, Session& s, const std::string& home, uint32_t size) {
    std::vector<unsigned char> data(size);
    // Seeding with the size repeats the same bytes on every run, so a failure can be reproduced.
    // Random content makes lost, repeated or swapped blocks show up.
    std::mt19937 rng(size);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // cat opens it.
    std::ofstream(home + "/down.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), size);
    (void)self;

    SshChannel down;
    ASSERT_TRUE(s.open(down));
    ASSERT_TRUE(s.exec(down, "cat '" + home + "/down.bin'"));
    DataBuffer out;
    ASSERT_TRUE(s.readToClose(down, out)) << s.log.text;
    // Checked with ASSERT because memcmp below reads size bytes from the buffer.
    ASSERT_EQ(out.getSize(), size);
    EXPECT_EQ(std::memcmp(out.getData(), data.data(), size), 0);

    // The generator runs on, so the upload differs from the download and leftover data from the
    // first half can't pass.
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    SshChannel up;
    ASSERT_TRUE(s.open(up));
    ASSERT_TRUE(s.exec(up, "cat > '" + home + "/up.bin'"));
    ASSERT_TRUE(s.t.sendChannelData(up, data.data(), size, 32768, nullptr, s.log, false))
        << s.log.text;
    // cat copies until its input ends. Without this EOF it would keep waiting and the channel
    // would not close.
    ASSERT_TRUE(s.t.sendChannelEof(up.serverChannelNum, nullptr, s.log, false));
    DataBuffer none;
    // The close comes after cat has exited, so up.bin is complete when it is read back below.
    ASSERT_TRUE(s.readToClose(up, none)) << s.log.text;
    EXPECT_EQ(up.exitStatus, 0u);
    std::ifstream in(home + "/up.bin", std::ios::binary);
    std::vector<unsigned char> back((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    ASSERT_EQ(back.size(), size);
    EXPECT_TRUE(back == data);
}

// 8 MiB is 25 times our window: adjustments run both ways many times (the
// 1 GiB runs are the benchmark's). Under sshd's default cipher and the other
// families: thousands of packets carry on one stream, counter or nonce.
TEST_F(SshdSession, LargeDataEachWayPastTheWindows) {
    // GCM authenticates packets itself, so that entry names no MAC. The CTR entries cover both
    // encrypt-then-MAC and the older order, in which the MAC is taken over the plain packet.
    const std::vector<std::vector<std::string>> settings = {
        {},
        {"Ciphers aes128-gcm@openssh.com"},
        {"Ciphers aes256-ctr", "MACs hmac-sha2-256-etm@openssh.com"},
        {"Ciphers aes192-ctr", "MACs hmac-sha2-512"},
        // The retired CBC family still chains from packet to packet, with
        // several packets in one send and several taken from one receive.
        {"Ciphers aes128-cbc", "MACs hmac-sha1"},
        {"Ciphers aes256-cbc", "MACs hmac-md5"},
    };
    for (const auto& options : settings) {
        // Names the first option, usually the cipher, in any failure inside the helper, which
        // would otherwise look the same for every entry.
        SCOPED_TRACE(options.empty() ? "defaults" : options[0]);
        startSshd(options);
        Session s;
        ASSERT_TRUE(loggedIn(s));
        transferBothWays(this, s, account.home, 8u << 20);
    }
}

TEST_F(SshdSession, ServerReKeysAndKeepAlivesDuringTransfers) {
    startSshd({"RekeyLimit 64K", "ClientAliveInterval 1"});
    Session s;
    s.t.setKeepSessionLog(true);
    ASSERT_TRUE(loggedIn(s));
    transferBothWays(this, s, account.home, 1u << 20);
    std::string session = s.t.sessionLog().getString();
    size_t rekeys = 0;
    // Stepping one past each match start keeps the search from finding the same line again.
    for (size_t at = 0; (at = session.find("SSH Key Exchange Success.", at)) != std::string::npos;
         ++at)
        ++rekeys;
    // 1 MiB at 64 KiB per key gives about 16 exchanges in one direction alone. The lower bound
    // allows for data that still flows while an exchange is under way.
    EXPECT_GE(rekeys, 8u);

    // A quiet command outlives several keep-alive requests.
    SshChannel ch;
    ASSERT_TRUE(s.open(ch));
    // With a one-second interval, 2.5 seconds of silence leaves time for about two requests, which
    // arrive while the client is waiting for data.
    ASSERT_TRUE(s.exec(ch, "sleep 2.5; echo done"));
    DataBuffer out;
    ASSERT_TRUE(s.readToClose(ch, out)) << s.log.text;
    EXPECT_EQ(bufText(out), "done\n");
    // The session log is fetched anew, because the copy taken above ends before this command.
    EXPECT_NE(std::string(s.t.sessionLog().getString()).find("keepalive@openssh.com"),
              std::string::npos);
}

} // namespace
} // namespace tessaro
