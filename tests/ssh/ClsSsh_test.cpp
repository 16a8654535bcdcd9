// The SSH client object: its settings and the operations that need no
// server, then sessions against a real sshd (exec, shell with a prompt,
// forwards, charsets, reads and their time-outs) and against a scripted
// paramiko server (DISCONNECT and a dropped connection with data left,
// pieces that arrive apart in time).
#include "core/progress/ProgressEvent.h"
#include "core/text/XString.h"
#include "platform/ticks.h"
#include "ssh/SshChannel.h"
#include "ssh/SshMessages.h"
#include "ssh/client/ClsSsh.h"
#include "ssh/client/SshText.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/SshTestAccount.h"
#include "tests/ssh/SshTestSupport.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/WaitUntil.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {
namespace {

using testpeer::SshdPeer;
using testpeer::SshTestAccount;

struct sshXs {
    explicit sshXs(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};

std::string utf8(const XString& x) {
    return x.getUtf8();
}

std::string logText(ClsSsh& s) {
    XString x;
    s.LastErrorText(x, false);
    return utf8(x);
}

std::string received(ClsSsh& s, int32_t ch, const char* charset = "utf-8") {
    XString out;
    EXPECT_TRUE(s.GetReceivedText(ch, sshXs(charset), out)) << "channel " << ch;
    return utf8(out);
}

// A python3 one-liner's output, the independent oracle for the charsets.
std::string sshPython(const std::string& code) {
    std::string cmd = "/usr/bin/python3 -c '" + code + "'";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string hexOf(const void* data, size_t n) {
    std::string hex;
    char h[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(h, sizeof h, "%02x", static_cast<const unsigned char*>(data)[i]);
        hex += h;
    }
    return hex;
}

// The text (UTF-8) in a charset as python3's codecs write it, in hex.
std::string pythonEncoded(const std::string& text, const char* codec) {
    return sshPython("print(bytes.fromhex(\"" + hexOf(text.data(), text.size()) +
                     "\").decode(\"utf-8\").encode(\"" + codec + "\").hex(), end=\"\")");
}

// ---- Without a server -----------------------------------------------------------

TEST(ClsSshObject, DefaultsAndSettingsClamp) {
    ClsSsh s;
    EXPECT_EQ(s.get_IdleTimeoutMs(), 30000);
    EXPECT_EQ(s.get_ConnectTimeoutMs(), 30000);
    EXPECT_EQ(s.get_ReadTimeoutMs(), 0);
    EXPECT_EQ(s.get_MaxPacketSize(), 32768);
    EXPECT_TRUE(s.get_TcpNoDelay());
    EXPECT_EQ(s.get_HeartbeatMs(), 0);
    XString id;
    s.get_ClientIdentifier(id);
    EXPECT_EQ(utf8(id), "SSH-2.0-TessaroSSH_2.1.5");
    ASSERT_EQ(s.ttyModeNames().size(), 1u);
    EXPECT_EQ(s.ttyModeNames()[0], "ERASE");
    EXPECT_EQ(s.ttyModeValues()[0], 127u);

    s.put_IdleTimeoutMs(-5);
    s.put_ConnectTimeoutMs(-1);
    s.put_ReadTimeoutMs(-7);
    s.put_MaxPacketSize(-5);
    EXPECT_EQ(s.get_IdleTimeoutMs(), 0);
    EXPECT_EQ(s.get_ConnectTimeoutMs(), 0);
    EXPECT_EQ(s.get_ReadTimeoutMs(), 0);
    EXPECT_EQ(s.get_MaxPacketSize(), -5);
}

TEST(ClsSshObject, NothingConnectedFailsCleanly) {
    ClsSsh s;
    EXPECT_FALSE(s.get_IsConnected());
    EXPECT_NE(logText(s).find("Must first connect to the SSH server."), std::string::npos);
    EXPECT_EQ(s.OpenSessionChannel(nullptr), -1);
    EXPECT_EQ(s.ChannelRead(0, nullptr), -1);
    EXPECT_EQ(s.ChannelReadAndPoll(0, 10, nullptr), -1);
    EXPECT_FALSE(s.SendReqExec(0, sshXs("ls"), nullptr));
    EXPECT_FALSE(s.AuthenticatePw(sshXs("u"), sshXs("p"), nullptr));
    EXPECT_EQ(s.NumOpenChannels(), 0);
    EXPECT_EQ(s.GetChannelNumber(0), -1);
    XString out;
    EXPECT_FALSE(s.GetChannelType(0, out));
    EXPECT_FALSE(s.GetReceivedText(0, sshXs("utf-8"), out));
    EXPECT_NE(logText(s).find("Channel is no longer open."), std::string::npos);
    EXPECT_EQ(s.GetReceivedNumBytes(3), -1);
    s.Disconnect(); // never fails
    XString log;
    s.get_SessionLog(log);
    EXPECT_EQ(utf8(log), "");
    // No server on this port: Connect fails and keeps no transport.
    EXPECT_FALSE(s.Connect(sshXs("127.0.0.1"), testpeer::freeLoopbackPort(), nullptr));
    EXPECT_FALSE(s.get_IsConnected());
    // Port 0 (a script that gave none) fails with a log line.
    EXPECT_FALSE(s.Connect(sshXs("127.0.0.1"), 0, nullptr));
}

TEST(ClsSshObject, TerminalModes) {
    ClsSsh s;
    EXPECT_TRUE(s.SetTtyMode(sshXs("  erase \t"), 8));
    ASSERT_EQ(s.ttyModeNames().size(), 1u);
    EXPECT_EQ(s.ttyModeValues()[0], 8u);
    EXPECT_TRUE(s.SetTtyMode(sshXs("echo"), 0));
    EXPECT_FALSE(s.SetTtyMode(sshXs("NOSUCHMODE"), 1));
    EXPECT_NE(logText(s).find("Not a valid TTY mode name"), std::string::npos);
    EXPECT_EQ(s.ttyModeNames().size(), 2u);
    // ERASE is sent as the VERASE opcode (3).
    DataBuffer encoded;
    encodeTtyModes(s.ttyModeNames(), s.ttyModeValues(), encoded);
    EXPECT_EQ(hexOf(encoded.getData(), encoded.getSize()), "03000000083500000000"
                                                           "00");
    s.ClearTtyModes();
    EXPECT_TRUE(s.ttyModeNames().empty());
}

TEST(ClsSshText, SignalPrefixAndLineEnds) {
    struct Case {
        const char* in;
        bool begins;
        const char* sent;
    } cases[] = {{"SIGTERM", true, "TERM"},
                 {"TERM", false, "TERM"},
                 {"sigint", true, "sigint"},
                 {"SigHUP", true, "SigHUP"},
                 {"SIGxSIG", true, "x"}};
    for (const Case& c : cases) {
        XString x;
        x.setFromUtf8(c.in);
        EXPECT_EQ(x.beginsWithIgnoreCaseAnsi("SIG"), c.begins) << c.in;
        if (c.begins) x.replaceAllAnsi("SIG", "");
        EXPECT_EQ(utf8(x), c.sent) << c.in;
    }
    // A text the ANSI code page cannot hold keeps its characters.
    XString wide;
    wide.setFromUtf8("SIG\xe6\x97\xa5SIG");
    EXPECT_TRUE(wide.beginsWithIgnoreCaseAnsi("sig"));
    EXPECT_EQ(wide.replaceAllAnsi("SIG", "-"), 2);
    EXPECT_EQ(utf8(wide), "-\xe6\x97\xa5-");

    XString lines;
    lines.setFromUtf8("a\r\nb\rc\r\n");
    EXPECT_EQ(lines.toLfUtf8(), 2);
    EXPECT_EQ(utf8(lines), "a\nb\rc\n");
}

TEST(ClsSshText, MatchWaitWindows) {
    struct Case {
        const char* pattern;
        bool caseSensitive;
        std::string buffered;
        uint32_t before;
        bool match;
    } cases[] = {
        {"", false, "x", 0, true},                                   // empty matches any byte
        {"", false, "", 0, false},                                   // but not nothing
        {"$ ", true, "user@host:~$ ", 9, true},                      // prompt split across reads
        {"HOST", false, "user@host:~$ ", 9, true},                   // case ignored
        {"HOST", true, "user@host:~$ ", 9, false},                   // case kept
        {"done", true, "done" + std::string(50, 'x'), 54, false},    // only the tail is new
        {"A*B", true, "A" + std::string(300, 'x') + "B", 301, true}, // parts far apart
        {"a*b", true, "ab", 0, true},
        {"x\x00y", true, std::string("x\0y", 3), 0, true}, // pattern ends at its NUL: "x"
        {"b;", true, std::string("a\0b;", 4), 2, true},    // NUL in the data hides nothing
    };
    for (const Case& c : cases) {
        sshtext::MatchWait w(sshXs(c.pattern), sshXs("utf-8"), c.caseSensitive);
        DataBuffer b;
        b.append(c.buffered.data(), static_cast<uint32_t>(c.buffered.size()));
        EXPECT_EQ(w.test(b, c.before), c.match) << c.pattern;
    }
    sshtext::MatchWait w(sshXs("abc"), sshXs(" UNICODE "), true);
    EXPECT_EQ(std::string(w.charset().getString()), "utf-8");
    EXPECT_EQ(std::string(w.pattern().getString()), "*abc*");
    sshtext::MatchWait plain(sshXs("*ab"), sshXs(""), true);
    EXPECT_EQ(std::string(plain.charset().getString()), "ansi");
    EXPECT_EQ(std::string(plain.pattern().getString()), "*ab*");
}

TEST(ClsSshText, CharsetsBothWaysAgainstPythonCodecs) {
    struct Case {
        const char* ours;
        const char* python;
        const char* text;
    } cases[] = {{"shift_jis", "shift_jis", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
                 {"unicode", "utf-16-le", "\xe6\x97\xa5 caf\xc3\xa9 \xe2\x82\xac"},
                 {"utf-8", "utf-8", "\xe6\x97\xa5 caf\xc3\xa9 \xe2\x82\xac"},
                 {"iso-8859-1", "cp1252", "caf\xc3\xa9 \xe2\x82\xac"}};
    for (const Case& c : cases) {
        XString x;
        x.setFromUtf8(c.text);
        DataBuffer bytes;
        ASSERT_TRUE(sshtext::bytesToSend(x, c.ours, bytes)) << c.ours;
        EXPECT_EQ(hexOf(bytes.getData(), bytes.getSize()), pythonEncoded(c.text, c.python))
            << c.ours;
        XString back;
        ASSERT_TRUE(sshtext::appendReceived(bytes.getData(), bytes.getSize(), c.ours, back));
        EXPECT_EQ(utf8(back), c.text) << c.ours;
    }
    // NUL reads as a blank whatever the unit width, wherever it stands.
    XString t1, t2;
    ASSERT_TRUE(sshtext::appendReceived(
        reinterpret_cast<const unsigned char*>("\0ab\0cd 0123456789\0\0"), 19, "utf-8", t1));
    EXPECT_EQ(utf8(t1), " ab cd 0123456789  ");
    ASSERT_TRUE(sshtext::appendReceived(reinterpret_cast<const unsigned char*>("a\0\0\0b\0"), 6,
                                        "unicode", t2));
    EXPECT_EQ(utf8(t2), "a b");
    XString none;
    EXPECT_FALSE(sshtext::appendReceived(reinterpret_cast<const unsigned char*>("x"), 1,
                                         "no-such-charset", none));
    // Bytes that do not decode read as U+FFFD, one each, and the text goes
    // on after them (python3's 'replace' gives the same here).
    struct Broken {
        const char* charset;
        std::string bytes;
        const char* python;
    } broken[] = {{"utf-8",
                   "a\xff"
                   "b\xc3(c \xc3\xa9 end",
                   "utf-8"},
                  {"shift_jis", "x\x82\xa0y\x81 z", "shift_jis"},
                  // Long ASCII runs before and after a bad byte.
                  {"utf-8", "0123456789abcdef\xc3(0123456789abcdef\xff", "utf-8"},
                  {"", "\xe6\x97\xa5\x80\xe6\x9c\xac", "utf-8"}};
    for (const Broken& b : broken) {
        XString got;
        ASSERT_TRUE(sshtext::appendReceived(reinterpret_cast<const unsigned char*>(b.bytes.data()),
                                            static_cast<uint32_t>(b.bytes.size()), b.charset, got));
        EXPECT_EQ(hexOf(utf8(got).data(), utf8(got).size()),
                  sshPython("print(bytes.fromhex(\"" + hexOf(b.bytes.data(), b.bytes.size()) +
                            "\").decode(\"" + b.python +
                            "\", \"replace\").encode().hex(), end=\"\")"))
            << b.charset;
    }
    // A character the charset lacks fails the send conversion.
    XString jp;
    jp.setFromUtf8("\xe6\x97\xa5");
    DataBuffer lost;
    EXPECT_FALSE(sshtext::bytesToSend(jp, "iso-8859-1", lost));
}

// ---- Against sshd -----------------------------------------------------------------

class ClsSshSshd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!account.ok) GTEST_SKIP() << "no local test account: " << account.why;
        ASSERT_TRUE(sshd.start({"AllowTcpForwarding yes", "AcceptEnv TS_TEST_VAR",
                                "Subsystem sftp internal-sftp", "PasswordAuthentication yes",
                                "KbdInteractiveAuthentication no"}));
    }
    bool connect(ClsSsh& s) {
        s.put_IdleTimeoutMs(10000);
        s.put_ConnectTimeoutMs(5000);
        return s.Connect(sshXs("127.0.0.1"), sshd.port, nullptr);
    }
    bool login(ClsSsh& s) {
        return connect(s) &&
               s.AuthenticatePw(sshXs(account.name), sshXs(account.password), nullptr);
    }
    int32_t exec(ClsSsh& s, const std::string& cmd) {
        int32_t ch = s.OpenSessionChannel(nullptr);
        if (ch < 0 || !s.SendReqExec(ch, sshXs(cmd), nullptr)) return -1;
        return ch;
    }

    sshtest::KnownHostsFile known;
    SshTestAccount account;
    SshdPeer sshd{{}, false};
};

TEST_F(ClsSshSshd, ExecLoginRekeyAndSessionLog) {
    ClsSsh s;
    s.put_KeepSessionLog(true);
    ASSERT_TRUE(connect(s)) << logText(s);
    XString fp;
    s.get_HostKeyFingerprint(fp);
    EXPECT_GT(fp.getSizeUtf8(), 10);
    EXPECT_FALSE(s.AuthenticatePw(sshXs(account.name), sshXs(account.password + "x"), nullptr));
    ASSERT_TRUE(s.AuthenticatePw(sshXs(account.name), sshXs(account.password), nullptr));
    EXPECT_FALSE(s.AuthenticatePw(sshXs(account.name), sshXs(account.password), nullptr));
    EXPECT_NE(logText(s).find("Already authenticated."), std::string::npos);
    EXPECT_TRUE(s.get_IsConnected());
    EXPECT_TRUE(s.ReKey(nullptr)) << logText(s);
    EXPECT_TRUE(s.SendIgnore(nullptr));

    const int32_t ch = exec(s, "uname -s; printf 'a\\000b'; exit 3");
    ASSERT_EQ(ch, 0);
    EXPECT_FALSE(s.ChannelReceivedExitStatus(ch));
    EXPECT_EQ(s.GetChannelExitStatus(ch), 0);
    EXPECT_NE(logText(s).find("Exit status has not yet been received."), std::string::npos);
    ASSERT_TRUE(s.ChannelReceiveToClose(ch, nullptr)) << logText(s);
    EXPECT_TRUE(s.ChannelReceivedExitStatus(ch));
    EXPECT_EQ(s.GetChannelExitStatus(ch), 3);
    EXPECT_TRUE(s.ChannelReceivedEof(ch));
    EXPECT_TRUE(s.ChannelReceivedClose(ch));
    // Already closed: true at once for one, false for the other.
    EXPECT_TRUE(s.ChannelReceiveToClose(ch, nullptr));
    EXPECT_FALSE(s.ChannelReceiveUntilMatch(ch, sshXs("x"), sshXs("utf-8"), true, nullptr));
    XString peek1, peek2;
    EXPECT_TRUE(s.PeekReceivedText(ch, sshXs("utf-8"), peek1));
    EXPECT_EQ(s.GetReceivedNumBytes(ch), 9);
    EXPECT_TRUE(s.PeekReceivedText(ch, sshXs(""), peek2));
    EXPECT_EQ(utf8(peek1), utf8(peek2));
    EXPECT_EQ(s.GetReceivedNumBytes(ch), 9);
    // The NUL reads as a blank; the text goes on after it.
    EXPECT_EQ(received(s, ch), "Linux\na b");
    EXPECT_EQ(s.GetReceivedNumBytes(ch), 0);
    // Closed and emptied: dropped by the next look.
    EXPECT_FALSE(s.ChannelIsOpen(ch));

    s.Disconnect();
    EXPECT_FALSE(s.get_IsConnected());
    XString log;
    s.get_SessionLog(log);
    EXPECT_NE(utf8(log).find("CHANNEL_OPEN"), std::string::npos);
    EXPECT_EQ(utf8(log).find(account.password), std::string::npos);
}

TEST_F(ClsSshSshd, ReconnectKeepsNumberingAndTheHostPrefix) {
    ClsSsh s;
    ASSERT_TRUE(login(s));
    ASSERT_EQ(s.OpenSessionChannel(nullptr), 0);
    ASSERT_EQ(s.OpenSessionChannel(nullptr), 1);
    EXPECT_EQ(s.NumOpenChannels(), 2);
    XString type;
    EXPECT_TRUE(s.GetChannelType(1, type));
    EXPECT_EQ(utf8(type), "session");
    EXPECT_TRUE(s.SendReqSubsystem(0, sshXs("sftp"), nullptr));
    EXPECT_FALSE(s.SendReqSubsystem(1, sshXs("nosuch"), nullptr));
    // A refused custom open still uses up a number.
    EXPECT_EQ(s.OpenCustomChannel(sshXs("nosuch@tests"), nullptr), -1);
    EXPECT_GT(s.get_ChannelOpenFailCode(), 0);
    XString reason;
    s.get_ChannelOpenFailReason(reason);
    EXPECT_GT(reason.getSizeUtf8(), 0);

    ASSERT_TRUE(s.Connect(sshXs("sftp://127.0.0.1"), sshd.port, nullptr)) << logText(s);
    EXPECT_EQ(s.get_ChannelOpenFailCode(), 0);
    EXPECT_EQ(s.NumOpenChannels(), 0);
    ASSERT_TRUE(s.AuthenticatePw(sshXs(account.name), sshXs(account.password), nullptr));
    EXPECT_EQ(s.OpenSessionChannel(nullptr), 3);
    EXPECT_EQ(s.GetChannelNumber(0), 3);
    // The prefix in capitals stays part of the name that is looked up.
    EXPECT_FALSE(s.Connect(sshXs("SFTP://127.0.0.1"), sshd.port, nullptr));
    EXPECT_FALSE(s.get_IsConnected());
}

TEST_F(ClsSshSshd, ShellWithPromptSignalsAndChannelUpkeep) {
    ClsSsh s;
    ASSERT_TRUE(login(s));
    EXPECT_TRUE(s.SetTtyMode(sshXs("VERASE"), 8));
    const int32_t sh = s.OpenSessionChannel(nullptr);
    ASSERT_GE(sh, 0);
    EXPECT_TRUE(s.SendReqSetEnv(sh, sshXs("TS_TEST_VAR"), sshXs("from-env"), nullptr));
    ASSERT_TRUE(s.SendReqPty(sh, sshXs("vt100"), 80, 24, 0, 0, nullptr)) << logText(s);
    ASSERT_TRUE(s.SendReqShell(sh, nullptr));
    EXPECT_FALSE(s.SendReqXonXoff(sh, true, nullptr));
    ASSERT_TRUE(s.ChannelSendString(sh, sshXs("PS1='t''s> '\r\n"), sshXs("ansi"), nullptr));
    ASSERT_TRUE(s.ChannelReceiveUntilMatch(sh, sshXs("ts> "), sshXs("ansi"), true, nullptr))
        << logText(s);
    received(s, sh);
    ASSERT_TRUE(s.SendReqWindowChange(sh, 132, 40, 0, 0, nullptr));
    ASSERT_TRUE(s.ChannelSendString(
        sh, sshXs("stty size; stty -a | grep -o 'erase = ^H'; echo V=$TS_TEST_VAR\n"),
        sshXs("utf-8"), nullptr));
    // Patterns name text only the command's output has: the shell echoes the
    // command line and may redraw it with its prompt (the window changed).
    ASSERT_TRUE(
        s.ChannelReceiveUntilMatch(sh, sshXs("V=from-env*ts> "), sshXs("utf-8"), true, nullptr))
        << logText(s);
    const std::string out = received(s, sh);
    EXPECT_NE(out.find("40 132"), std::string::npos) << out;
    EXPECT_NE(out.find("erase = ^H"), std::string::npos) << out;
    EXPECT_NE(out.find("V=from-env"), std::string::npos) << out;

    // SIGTERM goes out as TERM and ends the command.
    // sshd signals the command's process, so wait until it runs.
    const int32_t sleeper = exec(s, "echo up; exec sleep 30");
    ASSERT_GE(sleeper, 0);
    ASSERT_TRUE(s.ChannelReceiveUntilMatch(sleeper, sshXs("up"), sshXs("utf-8"), true, nullptr))
        << logText(s);
    ASSERT_TRUE(s.SendReqSignal(sleeper, sshXs("SIGTERM"), nullptr));
    const uint32_t t0 = platform::tickCountMs();
    EXPECT_TRUE(s.ChannelReceiveToClose(sleeper, nullptr)) << logText(s);
    EXPECT_LT(platform::tickCountMs() - t0, 10000u);
    received(s, sleeper); // a closed channel stays until its data is read

    // EOF then CLOSE twice on the shell; it stays until its data is read.
    ASSERT_TRUE(s.ChannelSendString(sh, sshXs("echo b''ye\n"), sshXs(""), nullptr));
    // The next prompt means the output is buffered here: sshd may drop
    // output still on its way once our CLOSE reaches it.
    ASSERT_TRUE(s.ChannelReceiveUntilMatch(sh, sshXs("bye*ts> "), sshXs("utf-8"), true, nullptr))
        << logText(s);
    EXPECT_TRUE(s.ChannelSendEof(sh, nullptr));
    EXPECT_TRUE(s.ChannelSendClose(sh, nullptr));
    EXPECT_TRUE(s.ChannelSendClose(sh, nullptr));
    EXPECT_NE(logText(s).find("This channel is already closed."), std::string::npos);
    EXPECT_TRUE(s.ChannelReceiveToClose(sh, nullptr));
    EXPECT_TRUE(s.ChannelIsOpen(sh));
    EXPECT_EQ(s.NumOpenChannels(), 1);
    received(s, sh);
    EXPECT_EQ(s.NumOpenChannels(), 0);
    EXPECT_FALSE(s.ChannelSendEof(sh, nullptr));
    EXPECT_NE(logText(s).find("Channel not found"), std::string::npos);
}

TEST_F(ClsSshSshd, ReadsCountsAndTimeouts) {
    ClsSsh s;
    ASSERT_TRUE(login(s));
    s.put_IdleTimeoutMs(1500);
    const int32_t ch =
        exec(s, "printf one; sleep 0.4; printf two; sleep 0.4; printf three; sleep 3");
    ASSERT_GE(ch, 0);
    const int32_t first = s.ChannelRead(ch, nullptr);
    ASSERT_GT(first, 0);
    const int32_t second = s.ChannelRead(ch, nullptr);
    EXPECT_GT(second, first);                                   // totals, not the new bytes
    EXPECT_EQ(s.ChannelReadAndPoll2(ch, 1000, 1, nullptr), 11); // "onetwothree"
    // Nothing more for a while: a short poll times out with -2.
    EXPECT_EQ(s.ChannelPoll(ch, 200, nullptr), -2);
    EXPECT_EQ(received(s, ch), "onetwothree");
    const uint32_t t0 = platform::tickCountMs();
    EXPECT_EQ(s.ChannelReadAndPoll(ch, 200, nullptr), -2); // initial read idles 1.5 s
    EXPECT_GE(platform::tickCountMs() - t0, 1400u);
    s.put_ReadTimeoutMs(300);
    EXPECT_FALSE(s.ChannelReceiveUntilMatch(ch, sshXs("never"), sshXs("utf-8"), true, nullptr));
    EXPECT_NE(logText(s).find("ReadTimeoutMs"), std::string::npos);
    EXPECT_TRUE(s.get_IsConnected()); // a time-out keeps the connection
}

TEST_F(ClsSshSshd, DirectTcpIpAndRefusedOpen) {
    testpeer::LoopbackPeer echo([](int fd) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || !testpeer::sendAll(fd, buf, static_cast<size_t>(n))) return;
        }
    });
    ClsSsh s;
    ASSERT_TRUE(login(s));
    const int32_t fwd = s.OpenDirectTcpIpChannel(sshXs("127.0.0.1"), echo.port(), nullptr);
    ASSERT_GE(fwd, 0) << logText(s);
    ASSERT_TRUE(s.ChannelSendString(fwd, sshXs("through the tunnel"), sshXs("utf-8"), nullptr));
    ASSERT_TRUE(s.ChannelReceiveUntilMatch(fwd, sshXs("tunnel"), sshXs("utf-8"), true, nullptr));
    EXPECT_EQ(received(s, fwd), "through the tunnel");
    EXPECT_EQ(s.OpenDirectTcpIpChannel(sshXs("127.0.0.1"), testpeer::freeLoopbackPort(), nullptr),
              -1);
    EXPECT_EQ(s.get_ChannelOpenFailCode(), 2);
}

TEST_F(ClsSshSshd, CharsetsThroughTheServer) {
    ClsSsh s;
    ASSERT_TRUE(login(s));
    struct Case {
        const char* charset;
        const char* python;
        const char* text;
    } cases[] = {{"shift_jis", "shift_jis", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
                 {"unicode", "utf-16-le", "caf\xc3\xa9 \xe6\x97\xa5"},
                 {"utf-8", "utf-8", "caf\xc3\xa9 \xe6\x97\xa5"},
                 {"ansi", "latin-1", "plain text"}};
    for (const Case& c : cases) {
        // The server shows the bytes it got, then sends them back.
        const int32_t ch = exec(s, "od -An -tx1 -v | tr -d ' \\n'");
        ASSERT_GE(ch, 0);
        ASSERT_TRUE(s.ChannelSendString(ch, sshXs(c.text), sshXs(c.charset), nullptr)) << c.charset;
        ASSERT_TRUE(s.ChannelSendEof(ch, nullptr));
        ASSERT_TRUE(s.ChannelReceiveToClose(ch, nullptr));
        const std::string want = pythonEncoded(c.text, c.python);
        EXPECT_EQ(received(s, ch), want) << c.charset;

        const int32_t back = exec(
            s, "printf '" + [&] {
                std::string esc;
                char o[5];
                for (size_t i = 0; i + 1 < want.size(); i += 2) {
                    std::snprintf(o, sizeof o, "\\%03o", std::stoi(want.substr(i, 2), nullptr, 16));
                    esc += o;
                }
                return esc;
            }() + "'");
        ASSERT_GE(back, 0);
        ASSERT_TRUE(s.ChannelReceiveToClose(back, nullptr));
        EXPECT_EQ(received(s, back, c.charset), c.text) << c.charset;
    }
}

// ---- Against a scripted paramiko server ---------------------------------------

struct Scripted {
    explicit Scripted(const std::string& scenario) {
        proc = std::make_unique<testpeer::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/ssh_loop_server.py", scenario,
            sshtest::keys().dir + "/rsa"});
        port = std::atoi(proc->readLine().c_str());
    }
    std::unique_ptr<testpeer::ChildProcess> proc;
    int port = 0;
};

class ClsSshScripted : public ::testing::Test {
protected:
    int32_t start(ClsSsh& s, Scripted& server) {
        s.put_KeepSessionLog(true);
        s.put_IdleTimeoutMs(5000);
        if (!s.Connect(sshXs("127.0.0.1"), server.port, nullptr) ||
            !s.AuthenticatePw(sshXs("tester"), sshXs("secret"), nullptr))
            return -1;
        const int32_t ch = s.OpenSessionChannel(nullptr);
        if (ch < 0 || !s.SendReqExec(ch, sshXs("go"), nullptr)) return -1;
        return ch;
    }
    sshtest::KnownHostsFile known;
};

TEST_F(ClsSshScripted, DisconnectOrDropKeepsUnreadData) {
    for (const char* scenario : {"data-disconnect", "data-drop"}) {
        SCOPED_TRACE(scenario);
        Scripted server(scenario);
        ClsSsh s;
        const int32_t ch = start(s, server);
        ASSERT_GE(ch, 0) << logText(s);
        EXPECT_FALSE(s.ChannelReceiveToClose(ch, nullptr));
        EXPECT_FALSE(s.get_IsConnected());
        const bool disconnect = std::string(scenario) == "data-disconnect";
        EXPECT_EQ(s.get_DisconnectCode(), disconnect ? 11 : 0);
        XString reason, log;
        s.get_DisconnectReason(reason);
        EXPECT_EQ(utf8(reason), disconnect ? "scripted disconnect" : "");
        if (!disconnect) {
            EXPECT_NE(logText(s).find("Socket connection lost, all channels closed."),
                      std::string::npos);
        }
        s.get_SessionLog(log);
        EXPECT_NE(utf8(log).find("CHANNEL_OPEN"), std::string::npos);
        // A substring the charset cannot hold matches nothing (not its
        // convertible part) and takes nothing.
        XString upTo;
        EXPECT_FALSE(s.GetReceivedTextS(ch, sshXs("left\u03a9"), sshXs("iso-8859-1"), upTo));
        EXPECT_EQ(utf8(upTo), "");
        EXPECT_EQ(received(s, ch), "leftover");
        EXPECT_EQ(s.ChannelRead(ch, nullptr), -1);
    }
}

// Another channel's stdout and stderr, alternating a byte a packet while
// the first channel is read: every byte waits for its channel, in order,
// and the connection stays up; from tens of thousands of small messages to
// more than a million (a run of one kind each, all within the window).
TEST_F(ClsSshScripted, SmallInterleavedOutputOfAnotherChannelWaitsWhole) {
    const struct {
        const char* scenario;
        int pairs;
    } rows[] = {{"chatty2", 30000}, {"chatty2-many", 530000}};
    std::vector<std::unique_ptr<Scripted>> servers;
    for (const auto& row : rows)
        servers.push_back(std::make_unique<Scripted>(row.scenario));
    std::string failures[std::size(rows)];
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(rows); ++i)
        threads.emplace_back([&, i] {
            ClsSsh s;
            const int32_t one = start(s, *servers[i]);
            const int32_t two = one >= 0 ? s.OpenSessionChannel(nullptr) : -1;
            if (two < 0 || !s.SendReqExec(two, sshXs("go"), nullptr)) {
                failures[i] = "start: " + logText(s);
                return;
            }
            s.put_IdleTimeoutMs(120000);
            if (!s.ChannelReceiveToClose(one, nullptr) || received(s, one) != "one-done") {
                failures[i] = "channel one: " + logText(s);
                return;
            }
            if (!s.ChannelReceiveToClose(two, nullptr)) {
                failures[i] = "channel two: " + logText(s);
                return;
            }
            const std::string got = received(s, two);
            bool whole = got.size() == static_cast<size_t>(rows[i].pairs) * 2;
            for (size_t k = 0; whole && k < got.size(); ++k)
                whole = got[k] == (k % 2 == 0 ? 'o' : 'E');
            if (!whole)
                failures[i] = "channel two: " + std::to_string(got.size()) + " bytes";
            else if (s.GetChannelExitStatus(two) != 0)
                failures[i] = "exit status";
            else if (!s.get_IsConnected())
                failures[i] = "disconnected";
        });
    for (std::thread& th : threads)
        th.join();
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(failures[i], "") << rows[i].scenario;
}

// An abort asked for while a whole packet for another channel comes in:
// the packet is kept for its channel before the aborted call returns, and
// the call says it was aborted; every reading member alike.
TEST_F(ClsSshScripted, AnAbortKeepsThePacketThatCameWithIt) {
    // Asked every time: the first check after the quiet second, when the
    // packet's bytes are in, aborts.
    struct AbortAlways : ProgressEvent {
        void AbortCheck(bool& abort) override { abort = true; }
    };
    enum class Read { kRead, kPoll, kReadAndPoll, kToClose, kUntilMatch };
    const struct {
        const char* name;
        Read read;
    } rows[] = {{"ChannelRead", Read::kRead},
                {"ChannelPoll", Read::kPoll},
                {"ChannelReadAndPoll", Read::kReadAndPoll},
                {"ChannelReceiveToClose", Read::kToClose},
                {"ChannelReceiveUntilMatch", Read::kUntilMatch}};
    std::vector<std::unique_ptr<Scripted>> servers;
    for (size_t i = 0; i < std::size(rows); ++i)
        servers.push_back(std::make_unique<Scripted>("late2"));
    std::string failures[std::size(rows)];
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(rows); ++i)
        threads.emplace_back([&, i] {
            ClsSsh s;
            const int32_t one = start(s, *servers[i]);
            const int32_t two = one >= 0 ? s.OpenSessionChannel(nullptr) : -1;
            if (two < 0 || !s.SendReqExec(two, sshXs("go"), nullptr)) {
                failures[i] = "start: " + logText(s);
                return;
            }
            AbortAlways abort;
            bool failed = false;
            switch (rows[i].read) {
            case Read::kRead:
                failed = s.ChannelRead(one, &abort) == -1;
                break;
            case Read::kPoll:
                failed = s.ChannelPoll(one, 4000, &abort) == -1;
                break;
            case Read::kReadAndPoll:
                failed = s.ChannelReadAndPoll(one, 4000, &abort) == -1;
                break;
            case Read::kToClose:
                failed = !s.ChannelReceiveToClose(one, &abort);
                break;
            case Read::kUntilMatch:
                failed = !s.ChannelReceiveUntilMatch(one, sshXs("one-done"), sshXs("utf-8"), true,
                                                     &abort);
                break;
            }
            const std::string log = logText(s);
            if (!failed || log.find("Aborted by application") == std::string::npos)
                failures[i] = "the aborted call: " + log;
            if (!s.ChannelReceiveToClose(two, nullptr) || received(s, two) != "two-late")
                failures[i] += "channel two: " + logText(s);
            else if (!s.ChannelReceiveToClose(one, nullptr) || received(s, one) != "one-done")
                failures[i] += "channel one: " + logText(s);
            else if (!s.get_IsConnected())
                failures[i] += "disconnected";
        });
    for (std::thread& th : threads)
        th.join();
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(failures[i], "") << rows[i].name;
}

// A send that fails means the connection is gone, whichever operation
// sent: IsConnected reads 0 at once, and the next operation says there is no
// connection rather than failing on a socket that is no more.
TEST_F(ClsSshScripted, AFailedSendDropsTheConnection) {
    Scripted server("data-drop");
    ClsSsh s;
    const int32_t ch = start(s, server);
    ASSERT_GE(ch, 0) << logText(s);
    // The server goes away; once its side has refused what we sent, a send
    // fails.
    ASSERT_TRUE(testhelp::waitUntil([&] { return !s.SendIgnore(nullptr); })) << logText(s);
    EXPECT_NE(logText(s).find("Socket connection lost, all channels closed."), std::string::npos)
        << logText(s);
    EXPECT_FALSE(s.get_IsConnected());
    EXPECT_EQ(s.OpenSessionChannel(nullptr), -1);
    EXPECT_NE(logText(s).find("Must first connect to the SSH server."), std::string::npos)
        << logText(s);
    XString log;
    s.get_SessionLog(log);
    EXPECT_NE(utf8(log).find("Failed to send."), std::string::npos) << utf8(log);
}

// TcpNoDelay is on unless the caller turns it off, from the connect on (the
// key exchange included), and it can be switched on an open connection.
TEST_F(ClsSshScripted, TcpNoDelayAsTheCallerSetsIt) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        Scripted server("timed");
        ClsSsh s;
        if (!on) s.put_TcpNoDelay(false);
        s.put_IdleTimeoutMs(5000);
        ASSERT_TRUE(s.Connect(sshXs("127.0.0.1"), server.port, nullptr)) << logText(s);
        ASSERT_NE(s.transport(), nullptr);
        EXPECT_EQ(s.transport()->socket().tcpNoDelay(), on);
        s.put_TcpNoDelay(true);
        EXPECT_TRUE(s.transport()->socket().tcpNoDelay());
        s.Disconnect();
    }
}

TEST_F(ClsSshScripted, PiecesApartInTime) {
    Scripted server("timed");
    ClsSsh s;
    const int32_t ch = start(s, server);
    ASSERT_GE(ch, 0) << logText(s);
    // A poll returns with what is there: the first piece, which the server
    // follows only once it hears from us.
    EXPECT_EQ(s.ChannelReadAndPoll(ch, 50, nullptr), 4);
    EXPECT_EQ(received(s, ch), "one;");
    ASSERT_TRUE(s.ChannelSendString(ch, sshXs("go"), sshXs("ansi"), nullptr));
    // The parts of "START*END" arrive reads apart; the match still comes.
    ASSERT_TRUE(s.ChannelReceiveUntilMatch(ch, sshXs("START*END"), sshXs("utf-8"), true, nullptr))
        << logText(s);
    XString upTo;
    ASSERT_TRUE(s.GetReceivedTextS(ch, sshXs("START"), sshXs("utf-8"), upTo));
    EXPECT_EQ(utf8(upTo), "two;START");
    XString missing;
    EXPECT_TRUE(s.GetReceivedTextS(ch, sshXs("nowhere"), sshXs("utf-8"), missing));
    EXPECT_EQ(utf8(missing), "");
    // The prompt comes in its own piece after the rest.
    ASSERT_TRUE(s.ChannelReceiveUntilMatch(ch, sshXs("$ "), sshXs("ansi"), true, nullptr));
    EXPECT_EQ(received(s, ch), std::string(300, 'x') + "a b;END" + "user@host:~$ ");
    // Quiet from here on: the initial read times out.
    s.put_IdleTimeoutMs(300);
    EXPECT_EQ(s.ChannelReadAndPoll2(ch, 100, 0, nullptr), -2);
}

// Each reply waited for after Connect must come within IdleTimeoutMs of the
// wait's start, however the server keeps the line alive meanwhile: IGNORE
// twice a second, or the answer itself one byte a second. The server would
// answer only after half a minute or more; the call fails long before.
// A reply that did not come is still on its way and would answer the next
// request (a refused exec read as a success, a login read as refused or as
// still pending), so the call closes the connection there, sending nothing
// more: IsConnected reads 0 and the next call fails at once. The late-* and
// mute-* servers answer only once the client has sent more or closed, and
// say which they saw.
TEST_F(ClsSshScripted, AReplyWaitEndsAtTheIdleTimeoutAndClosesTheConnection) {
    enum Stalled { kAuth, kOpen, kExec, kPty, kReKey, kRead };
    struct Case {
        const char* scenario;
        Stalled stalled;
        const char* password = "secret";
    } cases[] = {
        {"stall-service:ignore", kAuth},
        {"stall-password:ignore", kAuth},
        {"stall-password:trickle", kAuth},
        {"stall-kbd:trickle", kAuth},
        {"stall-open:ignore", kOpen},
        {"stall-open:trickle", kOpen},
        {"stall-exec:trickle", kExec},
        {"stall-rekey:ignore", kReKey},
        // A re-exchange the server starts while a channel is read.
        {"stall-serverkex:trickle", kRead},
        // The pty's late success; the exec that follows is refused.
        {"late-pty", kPty},
        // A wrong password's late failure; the right one is answered at once.
        {"late-password", kAuth, "wrong"},
        {"mute-password", kAuth},
    };
    constexpr int32_t kTimeoutMs = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Scripted server(c.scenario);
        ASSERT_GT(server.port, 0);
        ClsSsh s;
        s.put_IdleTimeoutMs(kTimeoutMs);
        s.put_ConnectTimeoutMs(kTimeoutMs);
        // The read's own bound would end it first: the row is about the
        // step of the server's exchange.
        s.put_ReadTimeoutMs(c.stalled == kRead ? 0 : kTimeoutMs);
        ASSERT_TRUE(s.Connect(sshXs("127.0.0.1"), server.port, nullptr)) << logText(s);
        uint32_t start = platform::tickCountMs();
        bool ok = s.AuthenticatePw(sshXs("tester"), sshXs(c.password), nullptr);
        int32_t ch = -1;
        if (c.stalled != kAuth) {
            ASSERT_TRUE(ok) << logText(s);
            start = platform::tickCountMs();
            ch = s.OpenSessionChannel(nullptr);
            ok = ch >= 0;
        }
        if (c.stalled == kPty) {
            ASSERT_TRUE(ok) << logText(s);
            start = platform::tickCountMs();
            ok = s.SendReqPty(ch, sshXs("xterm"), 80, 24, 0, 0, nullptr);
        }
        if (c.stalled == kExec || c.stalled == kReKey || c.stalled == kRead) {
            ASSERT_TRUE(ok) << logText(s);
            start = platform::tickCountMs();
            ok = s.SendReqExec(ch, sshXs("go"), nullptr);
        }
        if (c.stalled == kReKey) {
            ASSERT_TRUE(ok) << logText(s);
            start = platform::tickCountMs();
            ok = s.ReKey(nullptr);
        }
        if (c.stalled == kRead) {
            ASSERT_TRUE(ok) << logText(s);
            start = platform::tickCountMs();
            ok = s.ChannelRead(ch, nullptr) >= 0;
        }
        const uint32_t elapsed = platform::tickCountMs() - start;
        EXPECT_FALSE(ok);
        EXPECT_NE(logText(s).find("IdleTimeoutMs (2000 ms) ran out"), std::string::npos)
            << logText(s);
        // Well before the server's answer, and a generous bound for a busy
        // machine.
        EXPECT_LT(elapsed, 5u * kTimeoutMs);
        // A channel read waits for no reply (the server's re-exchange would
        // go on in the next wait).
        if (c.stalled == kRead) continue;
        EXPECT_FALSE(s.get_IsConnected());
        start = platform::tickCountMs();
        if (ch >= 0) {
            EXPECT_FALSE(s.SendReqExec(ch, sshXs("go"), nullptr));
        } else {
            EXPECT_FALSE(s.AuthenticatePw(sshXs("tester"), sshXs("secret"), nullptr));
            EXPECT_EQ(s.OpenSessionChannel(nullptr), -1);
        }
        EXPECT_NE(logText(s).find("Must first connect to the SSH server."), std::string::npos)
            << logText(s);
        // At once: nothing was waited for.
        EXPECT_LT(platform::tickCountMs() - start, static_cast<uint32_t>(kTimeoutMs));
        if (!std::string(c.scenario).starts_with("stall-")) {
            EXPECT_EQ(server.proc->readLine(), "client-closed");
        }
    }
}

// A known-hosts file hashed by ssh-keygen -H holds the host under its lower
// case name; the same host reached under another spelling is still that
// host. With another key on record it is refused before any password goes
// out, and nothing is added to the file; with the server's key on record it
// is accepted as it is.
TEST(ClsSshKnownHosts, AHostOnRecordInAnyCaseAcceptsOnlyARecordedKey) {
    Scripted server("report-password");
    ASSERT_GT(server.port, 0);
    testhelp::TempDir dir;
    ASSERT_TRUE(testpeer::runQuiet("ssh-keygen -q -t rsa -b 2048 -N '' -f " + dir.file("other")));
    const auto keyOf = [](const std::string& pub) {
        const std::string line = testhelp::readAll(pub);
        return line.substr(0, line.find(' ', line.find(' ') + 1));
    };
    const std::string serverKey = keyOf(sshtest::keys().dir + "/rsa.pub");
    const std::string otherKey = keyOf(dir.file("other.pub"));
    const std::string port = std::to_string(server.port);
    struct Case {
        const char* recorded; // the host field, hashed when `hashed`
        bool hashed;
        bool serverKeyOnRecord;
        const char* connectAs;
    } cases[] = {
        {"[localhost]", true, false, "LocalHost"},  {"[localhost]", true, false, "localhost"},
        {"[LOCALHOST]", false, false, "LocalHost"}, {"[localhost]", true, true, "LOCALHOST"},
        {"[localhost]", false, true, "LocalHost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recorded) + (c.hashed ? " hashed, " : " plain, ") + c.connectAs);
        sshtest::KnownHostsFile known;
        known.write(std::string(c.recorded) + ":" + port + " " +
                    (c.serverKeyOnRecord ? serverKey : otherKey) + "\n");
        if (c.hashed) {
            ASSERT_TRUE(testpeer::runQuiet("ssh-keygen -q -H -f " + known.path));
            std::remove((known.path + ".old").c_str());
            ASSERT_EQ(known.read().find("localhost"), std::string::npos) << known.read();
        }
        const std::string before = known.read();
        ClsSsh s;
        s.put_ConnectTimeoutMs(10000);
        const bool connected = s.Connect(sshXs(c.connectAs), server.port, nullptr);
        EXPECT_EQ(connected, c.serverKeyOnRecord) << logText(s);
        if (c.serverKeyOnRecord) {
            EXPECT_TRUE(s.AuthenticatePw(sshXs("accepted"), sshXs("secret"), nullptr))
                << logText(s);
            // The only password the server has seen since the last one.
            EXPECT_EQ(server.proc->readLine(), "password-received:accepted");
        } else {
            EXPECT_NE(logText(s).find("differs from the one on record"), std::string::npos)
                << logText(s);
            EXPECT_FALSE(s.AuthenticatePw(sshXs("refused"), sshXs("secret"), nullptr));
        }
        EXPECT_EQ(known.read(), before);
    }
    // A first contact under a mixed-case name is recorded under the name
    // OpenSSH looks up, the lower-case one.
    sshtest::KnownHostsFile known;
    ClsSsh s;
    ASSERT_TRUE(s.Connect(sshXs("LocalHost"), server.port, nullptr)) << logText(s);
    EXPECT_EQ(known.read().rfind("[localhost]:" + port + " ssh-rsa ", 0), 0u) << known.read();
    EXPECT_NE(testhelp::runCommand("ssh-keygen -F '[localhost]:" + port + "' -f " + known.path)
                  .find(serverKey),
              std::string::npos);
}

} // namespace
} // namespace tessaro
