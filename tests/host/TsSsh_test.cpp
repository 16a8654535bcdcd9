// The TsSsh plug-in as a script reaches it through tshost: the member list
// byte for byte, settings with their "Put_" defaults, the host's error codes
// for unknown names, and the example script and a forward against a real
// sshd with a local test account.
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/SshTestAccount.h"
#include "tests/support/ArchiveTestUtil.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

using namespace tessaro::archtest;

namespace {

// Runs a script with a private known-hosts file; the output with "rc=N".
std::string sshRunScript(const TempDir& dir, const std::string& script) {
    // Each call overwrites s.tss, but known_hosts stays in the directory. Two calls with one
    // TempDir therefore share the recorded host keys, and calls with separate TempDirs do not.
    writeFile(dir.file("s.tss"), script);
    // The 2>&1 applies to tshost alone, so its error messages land in the returned text, and $? is
    // tshost's exit status. The rc line comes last, which lets a test match "...\nrc=0" to show
    // that nothing was printed after its final line.
    std::string cmd = "TS_SSH_KNOWN_HOSTS=" + dir.file("known_hosts") + " " +
                      std::string(TS_TSHOST) + " " + dir.file("s.tss") + " 2>&1; echo \"rc=$?\"";
    return runCommand(cmd);
}

std::string sshReplaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, or the loop would find a
    // match at every step and not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The heading bytes stand in a literal of their own because a hex escape takes every hex digit
// that follows: joined to "common", \xE1 would swallow the c as well. Members are compared in this
// order, so a new member belongs at the place where the plug-in lists it.
const char kInterface[] =
    "\xA1\xE1"
    "common\r-Interface:STRING\r+DirectorCode:STRING\r-Pointer:LONG_PTR\r-PPointer:LONG_PTR\r"
    "\xA1\xE1"
    "TsSsh\r"
    "Connect(hostname:STRING,port:INT):BOOL\rDisconnect():void\rOpenSessionChannel():INT\r"
    "AuthenticatePw(login:STRING,password:STRING):BOOL\rSaveLastError(fileName:STRING):BOOL\r"
    "OpenCustomChannel(channelType:STRING):INT\rSendIgnore():BOOL\rReKey():BOOL\r"
    "ClearTtyModes():void\rOpenDirectTcpIpChannel(hostname:STRING,port:INT):INT\r"
    "SendReqShell(channelNum:INT):BOOL\rChannelRead(channelNum:INT):INT\r"
    "ChannelReceivedEof(channelNum:INT):BOOL\rChannelReceivedClose(channelNum:INT):BOOL\r"
    "ChannelSendClose(channelNum:INT):BOOL\rChannelSendEof(channelNum:INT):BOOL\r"
    "ChannelReceiveToClose(channelNum:INT):BOOL\rSetTtyMode(name:STRING,value:INT):BOOL\r"
    "SendReqExec(channelNum:INT,command:STRING):BOOL\r"
    "SendReqSubsystem(channelNum:INT,subsystemName:STRING):BOOL\r"
    "SendReqSignal(channelNum:INT,signalName:STRING):BOOL\r"
    "ChannelSendString(channelNum:INT,strData:STRING,charset:STRING):BOOL\r"
    "SendReqSetEnv(channelNum:INT,name:STRING,value:STRING):BOOL\r"
    "SendReqXonXoff(channelNum:INT,clientCanDo:BOOL):BOOL\r"
    "ChannelPoll(channelNum:INT,pollTimeoutMs:INT):INT\r"
    "ChannelReadAndPoll(channelNum:INT,pollTimeoutMs:INT):INT\r"
    "ChannelReadAndPoll2(channelNum:INT,pollTimeoutMs:INT,maxNumBytes:INT):INT\r"
    "GetReceivedTextS(channelNum:INT,substr:STRING,charset:STRING):STRING\r"
    "ChannelReceiveUntilMatch(channelNum:INT,matchPattern:STRING,charset:STRING,"
    "caseSensitive:BOOL):BOOL\r"
    "SendReqWindowChange(channelNum:INT,widthInChars:INT,heightInRows:INT,pixWidth:INT,"
    "pixHeight:INT):BOOL\r"
    "SendReqX11Forwarding(channelNum:INT,singleConnection:INT,authProt:STRING,"
    "authCookie:STRING,screenNum:INT):BOOL\r"
    "SendReqPty(channelNum:INT,xTermEnvVar:STRING,widthInChars:INT,heightInRows:INT,"
    "pixWidth:INT,pixHeight:INT):BOOL\r"
    "+Utf8:BOOL\r-LastErrorText:STRING\r-LastErrorXml:STRING\r-LastErrorHtml:STRING\r"
    "+HeartbeatMs:INT\r+VerboseLogging:BOOL\r-Version:STRING\r-SessionLog:STRING\r"
    "+KeepSessionLog:BOOL\r+IdleTimeoutMs:INT\r+ConnectTimeoutMs:INT\r"
    "-DisconnectReason:STRING\r-DisconnectCode:INT\r-ChannelOpenFailCode:INT\r"
    "-ChannelOpenFailReason:STRING\r+MaxPacketSize:INT\r-NumOpenChannels:INT\r"
    "-ChannelNumber[index:INT]:INT\r-ChannelType[index:INT]:STRING\r"
    "-PasswordChangeRequested:BOOL\r+HttpProxyPort:INT\r+HttpProxyHostname:STRING\r"
    "+HttpProxyPassword:STRING\r+HttpProxyUsername:STRING\r+HttpProxyAuthMethod:STRING\r"
    "+SocksPassword:STRING\r+SocksUsername:STRING\r+SocksHostname:STRING\r+SocksPort:INT\r"
    "+SocksVersion:INT\r-HostKeyFingerprint:STRING\r+TcpNoDelay:BOOL\r+ReadTimeoutMs:INT\r"
    "+ClientIdentifier:STRING\r-ChannelExitStatus[channelNum:INT]:INT\r"
    "-ChannelReceivedExitStatus[channelNum:INT]:BOOL\r-ReceivedNumBytes[channelNum:INT]:INT\r"
    "-IsConnected:BOOL\r-ChannelIsOpen[channelNum:INT]:BOOL\r"
    "-ReceivedText[channelNum:INT..charset:STRING]:STRING\r"
    "-PeekReceivedText[channelNum:INT..charset:STRING]:STRING\r";

} // namespace

TEST(TsSshPlugin, InterfaceByteForByte) {
    TempDir dir;
    const std::string out = sshRunScript(dir, "s = new TsSsh\nprint s.Interface()\n");
    // print shows each CR as a line end and a section's heading (the bytes
    // A1 E1 and its name) as the name in brackets.
    std::string shown = sshReplaced(kInterface, "\r", "\n");
    // This has to follow the replacement of the CRs, since the pattern ends in a line feed: A1 E1
    // "common" CR first becomes A1 E1 "common" LF, and only then "[common]" LF.
    shown = sshReplaced(shown,
                        "\xA1\xE1"
                        "common\n",
                        "[common]\n");
    shown = sshReplaced(shown,
                        "\xA1\xE1"
                        "TsSsh\n",
                        "[TsSsh]\n");
    // The list is searched for as one unbroken piece, so a member that is missing, added in
    // between, renamed or moved fails the test, not just a wrong type.
    EXPECT_NE(out.find(shown), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

TEST(TsSshPlugin, SettingsDefaultsAndUnknownNames) {
    TempDir dir;
    // One object runs through the whole script, so the order of statements matters: "init" must
    // print before the first assignment, and the "put" line shows the state left by the
    // assignments and Put_ calls before it. The first word of most printed lines is a tag that the
    // checks below search for.
    const std::string out = sshRunScript(dir, R"(s = new TsSsh
print "init", s.Version, s.IdleTimeoutMs, s.ConnectTimeoutMs, s.ReadTimeoutMs, s.MaxPacketSize, s.TcpNoDelay, s.HeartbeatMs, s.KeepSessionLog, s.Utf8
print "id", s.ClientIdentifier
s.IdleTimeoutMs = -5
s.MaxPacketSize = -5
s.SocksVersion = 3
s.HttpProxyPort = 3128
s.SocksHostname = "socks.invalid"
print "set", s.IdleTimeoutMs, s.MaxPacketSize, s.SocksVersion, s.HttpProxyPort, s.SocksHostname
s.SocksVersion = 5
s.ReadTimeoutMs = 40
s.KeepSessionLog = 0
s.TcpNoDelay = 0
s.Put_KeepSessionLog()
s.Put_TcpNoDelay()
s.Put_ReadTimeoutMs()
s.Put_VerboseLogging()
s.Put_Utf8()
print "put", s.SocksVersion, s.KeepSessionLog, s.TcpNoDelay, s.ReadTimeoutMs, s.VerboseLogging, s.Utf8
print "idx", s.ChannelNumber[5], "[", s.ChannelType[5], "]", s.ReceivedNumBytes[2], "[", s.ReceivedText[2], "]"
print "xon", s.SendReqXonXoff(0), "open", s.NumOpenChannels, s.IsConnected, s.OpenSessionChannel()
print "tty", s.SetTtyMode("erase", 8), s.SetTtyMode("bogus", 1)
s.ClearTtyModes()
s.Disconnect()
print "[", s.SessionLog, "]", s.DisconnectCode, s.ChannelOpenFailCode
)");
    EXPECT_NE(out.find("init 2.1.5 30000 30000 0 32768 1 0 0 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("id SSH-2.0-TessaroSSH_2.1.5\n"), std::string::npos);
    // Out-of-range values are treated differently by each setting: IdleTimeoutMs = -5 reads back
    // as 0, MaxPacketSize keeps -5, and SocksVersion = 3 reads back as 0. The later SocksVersion =
    // 5 is kept, as the "put" line shows.
    EXPECT_NE(out.find("set 0 -5 0 3128 socks.invalid\n"), std::string::npos) << out;
    // A Put_ call without an argument stores a fixed default and does not keep the last value:
    // KeepSessionLog and TcpNoDelay go from 0 to 1, and ReadTimeoutMs goes from 40 to 0.
    // VerboseLogging and Utf8 become 1, although Utf8 started at 0.
    EXPECT_NE(out.find("put 5 1 1 0 1 1\n"), std::string::npos) << out;
    // No channel exists yet, so the numeric lookups give -1 and the text lookups give an empty
    // string. An empty string between two separators of print shows as two spaces inside the
    // brackets.
    EXPECT_NE(out.find("idx -1 [  ] -1 [  ]\n"), std::string::npos) << out;
    // SendReqXonXoff is called here with one argument where the member list names two, and it
    // gives 0 without stopping the script. Opening a session channel without a connection gives
    // -1, not channel number 0.
    EXPECT_NE(out.find("xon 0 open 0 0 -1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tty 1 0\n"), std::string::npos) << out;
    // Disconnect on an object that was never connected leaves both codes at 0 and the log empty,
    // and the script still ends normally.
    EXPECT_NE(out.find("[  ] 0 0\nrc=0"), std::string::npos) << out;

    const std::string prop = sshRunScript(dir, "s = new TsSsh\nprint s.NoSuchThing\n");
    EXPECT_NE(prop.find("unknown property"), std::string::npos) << prop;
    // Version is listed as read-only (the "-" in kInterface). Writing to it gives the same error
    // as a name that does not exist.
    const std::string set = sshRunScript(dir, "s = new TsSsh\ns.Version = \"9\"\n");
    EXPECT_NE(set.find("unknown property"), std::string::npos) << set;
    const std::string call = sshRunScript(dir, "s = new TsSsh\nprint s.NoSuchMethod(1)\n");
    EXPECT_NE(call.find("unknown method"), std::string::npos) << call;
}

// Each text setting reads back what was written to it, not a neighbour's.
TEST(TsSshPlugin, TextSettingsReadBackWhatWasWritten) {
    TempDir dir;
    // Every setting gets a value of its own, so two settings that share storage or are crossed
    // over would show up in the printed line.
    const std::string out = sshRunScript(dir, R"(s = new TsSsh
s.HttpProxyHostname = "ph"
s.HttpProxyPassword = "pp"
s.HttpProxyUsername = "pu"
s.HttpProxyAuthMethod = "pa"
s.SocksPassword = "sp"
s.SocksUsername = "su"
s.SocksHostname = "sh"
s.ClientIdentifier = "SSH-2.0-Other"
print "text", s.HttpProxyHostname, s.HttpProxyPassword, s.HttpProxyUsername, s.HttpProxyAuthMethod, s.SocksPassword, s.SocksUsername, s.SocksHostname, s.ClientIdentifier
)");
    EXPECT_NE(out.find("text ph pp pu pa sp su sh SSH-2.0-Other\nrc=0"), std::string::npos) << out;
}

// Each test gets its own account and server, made as members before SetUp runs. Members are
// destroyed in reverse order, so the server object goes before the account it serves; keep the two
// declarations in this order.
class TsSshSshd : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests can use the
        // account's name and password without checking ok again.
        if (!account.ok) GTEST_SKIP() << "no local test account: " << account.why;
        ASSERT_TRUE(sshd.start({"AllowTcpForwarding yes", "PasswordAuthentication yes",
                                "KbdInteractiveAuthentication no"}));
    }
    // The example with this test's server and account in it.
    std::string example() {
        std::ifstream in(std::string(TS_SOURCE_DIR) + "/examples/ssh-exec.tss");
        std::stringstream ss;
        ss << in.rdbuf();
        // The port is replaced first, so a "2222" that happens to occur in the account's name or
        // password is left alone. The other two patterns include their quotation marks and so
        // match only the complete string literals in the example.
        std::string s = sshReplaced(ss.str(), "2222", std::to_string(sshd.port));
        s = sshReplaced(s, "\"tester\"", "\"" + account.name + "\"");
        return sshReplaced(s, "\"password\"", "\"" + account.password + "\"");
    }
    tessaro::testpeer::SshTestAccount account;
    tessaro::testpeer::SshdPeer sshd{{}, false};
};

TEST_F(TsSshSshd, ExampleRunsAnExecAndAShell) {
    TempDir dir;
    const std::string out = sshRunScript(dir, example());
    EXPECT_NE(out.find("Connect 1 "), std::string::npos) << out;
    EXPECT_NE(out.find("AuthenticatePw 1\n"), std::string::npos) << out;
    // The blank line comes from two line ends: the command's output already ends in one, and print
    // adds another.
    EXPECT_NE(out.find("SendReqExec 1 1\nOutput Linux\n\nExitStatus 3\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("SendReqPty 1 SendReqShell 1\nSetPrompt 1 1\nCommand 1 1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("hello from the shell"), std::string::npos) << out;
    EXPECT_NE(out.find("Exit 1 1\nIsConnected 0\nSessionLog "), std::string::npos) << out;
    EXPECT_NE(out.find("CHANNEL_OPEN"), std::string::npos) << out;
    // The output includes the session log, so this also checks that the log does not reveal the
    // password used for the login.
    EXPECT_EQ(out.find(account.password), std::string::npos);
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// sshd as Debian ships it (no algorithm settings): a password login, a
// command's output and exit status, a session log naming the modern
// algorithms; then new host keys on the same port are refused.
TEST_F(TsSshSshd, DefaultServerLoginExecAndAChangedHostKey) {
    TempDir dir;
    const std::string script =
        "s = new TsSsh\ns.KeepSessionLog = 1\nprint \"c\", s.Connect(\"127.0.0.1\", " +
        std::to_string(sshd.port) +
        ")\nprint \"f\", s.HostKeyFingerprint\nprint \"a\", s.AuthenticatePw(\"" + account.name +
        "\", \"" + account.password +
        "\")\nc = s.OpenSessionChannel()\n"
        "print \"e\", s.SendReqExec(c, \"echo hello from sshd; exit 7\"), "
        "s.ChannelReceiveToClose(c)\n"
        "print \"o\", s.GetReceivedText(c, \"utf-8\")\nprint \"x\", s.ChannelExitStatus[c]\n"
        "s.Disconnect()\nprint \"log\", s.SessionLog\n";
    const std::string out = sshRunScript(dir, script);
    // This run starts with no known-hosts file, so the unknown key is accepted and Connect gives
    // 1. The second run below depends on the record it leaves.
    EXPECT_NE(out.find("c 1\nf ssh-ed25519 256 "), std::string::npos) << out;
    EXPECT_NE(out.find("a 1\ne 1 1\no hello from sshd\n\nx 7\n"), std::string::npos) << out;
    // Including the CRLF pins the whole algorithm name: a longer name that merely starts with
    // curve25519-sha256 would not match.
    EXPECT_NE(out.find("Negotiated key exchange: curve25519-sha256\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Negotiated encryption in: chacha20-poly1305@openssh.com\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Strict key exchange: yes\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(account.password), std::string::npos);

    // The same host and port with new keys: the key on record no longer
    // matches and Connect fails before any login.
    ASSERT_TRUE(sshd.makeKeys());
    ASSERT_TRUE(sshd.start({"PasswordAuthentication yes"}, true));
    // The same TempDir is used on purpose: its known_hosts still holds the first key. With a fresh
    // directory there would be no record to differ from, and the refusal could not be seen.
    const std::string again =
        sshRunScript(dir, "s = new TsSsh\nprint \"c\", s.Connect(\"127.0.0.1\", " +
                              std::to_string(sshd.port) + ")\nprint \"err\", s.LastErrorText\n");
    EXPECT_NE(again.find("c 0\n"), std::string::npos) << again;
    EXPECT_NE(again.find("differs from the one on record"), std::string::npos) << again;
}

namespace {

bool localAccountExists(const std::string& name) {
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);)
        if (line.rfind(name + ":", 0) == 0) return true;
    return false;
}

// The account the SSH example's runner says it made ("... account NAME (").
std::string runnerAccount(const std::string& out) {
    const std::string mark = "throw-away account ";
    size_t at = out.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    // From "throw-away account tsexample1 (" this takes "tsexample1". If no space follows the
    // name, the count becomes huge and substr stops at the end of the text.
    return out.substr(at, out.find(' ', at) - at);
}

// How many processes have `text` in their command line.
int processesMentioning(const std::string& text) {
    int n = 0;
    // Entries of /proc that are not processes have no cmdline file, and a process may end before
    // its file is opened; both read as empty text and are not counted. Arguments are separated by
    // NUL bytes there, so the text must lie within a single argument.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream f(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (cmd.find(text) != std::string::npos) ++n;
    }
    return n;
}

} // namespace

// The SSH example as tools/run-example.sh runs it: its runner starts an sshd
// with a local account made for the run, and removes the account after it.
TEST(TsSshExample, RunnerMakesAndRemovesItsAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a local account needs root";
    const std::string out = runCommand(std::string("cd ") + TS_SOURCE_DIR +
                                       " && /usr/bin/python3 tools/loopback-ssh.py " + TS_TSHOST +
                                       " examples/ssh-exec.tss 2>&1; echo rc=$?");
    EXPECT_NE(out.find("Connect 1 ssh-rsa 2048 "), std::string::npos) << out;
    EXPECT_NE(out.find("AuthenticatePw 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Output Linux\n\nExitStatus 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("hello from the shell"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    const std::string account = runnerAccount(out);
    // Without this check a missing account line would give an empty name, which is not found in
    // the password file either, and the removal check would pass without testing anything.
    ASSERT_EQ(account.rfind("tsexample", 0), 0u) << out;
    EXPECT_FALSE(localAccountExists(account));
}

// Interrupted while the script runs, the runner still removes the account,
// its home and the server; the script's process ends with it.
TEST(TsSshExample, RunnerCleansUpWhenInterrupted) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a local account needs root";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        // Stands in for tshost: names the port and login the copy was given,
        // then waits to be interrupted.
        const std::string fake = dir.file("fake-tshost");
        // The port line is printed before "ready", so the reader below has it when it stops. With
        // exec, sleep takes over the shell's process, so the runner's child is the sleeping
        // process itself and not a shell with a child of its own.
        writeFile(fake, "#!/bin/sh\n"
                        "grep -o 'Connect(\"127.0.0.1\", [0-9]*)' \"$1\"\n"
                        "echo ready\n"
                        "exec sleep 600\n");
        ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
        tessaro::testpeer::ChildProcess runner(
            {"/usr/bin/python3", std::string(TS_SOURCE_DIR) + "/tools/loopback-ssh.py", fake,
             std::string(TS_SOURCE_DIR) + "/examples/ssh-exec.tss"});
        std::string account, port;
        // An empty line ends the loop too, so a runner that stops early does not keep it going;
        // the assertions after it then report what was not found.
        for (std::string line = runner.readLine(); !line.empty() && line != "ready";
             line = runner.readLine()) {
            if (account.empty()) account = runnerAccount(line);
            if (line.rfind("Connect(", 0) == 0)
                port = line.substr(line.rfind(' ') + 1, line.size() - line.rfind(' ') - 2);
        }
        ASSERT_EQ(account.rfind("tsexample", 0), 0u);
        ASSERT_FALSE(port.empty());
        // Account and home must be seen to exist before the signal is sent; otherwise their
        // absence afterwards would prove nothing.
        ASSERT_TRUE(localAccountExists(account));
        std::string home;
        {
            std::ifstream passwd("/etc/passwd");
            // The home is the first field that begins with a slash:
            // "n:x:1001:1001::/home/n:/bin/sh" gives "/home/n:/bin/sh" here, and the cut at the
            // next colon leaves "/home/n". It has to be read now, as the entry is gone after the
            // cleanup.
            for (std::string line; std::getline(passwd, line);)
                if (line.rfind(account + ":", 0) == 0) home = line.substr(line.find(":/") + 1);
            home = home.substr(0, home.find(':'));
        }
        ASSERT_EQ(::access(home.c_str(), F_OK), 0) << home;

        const pid_t runnerPid = runner.pid();
        ASSERT_EQ(::kill(runnerPid, sig), 0);
        const int status = runner.wait();
        // The runner has to catch the signal and exit by itself; being killed by it would make
        // WIFEXITED false. The exit code follows the shell's convention, for example 128 + 2 = 130
        // for SIGINT and 143 for SIGTERM.
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_FALSE(localAccountExists(account));
        EXPECT_NE(::access(home.c_str(), F_OK), 0) << home;
        // The server is gone: no process runs from the runner's folder (its
        // port may already serve another test run's runner).
        EXPECT_EQ(processesMentioning("ts-ssh-example-" + std::to_string(runnerPid) + "-"), 0);
    }
}

TEST_F(TsSshSshd, ForwardToALoopbackEchoServer) {
    // Sends back whatever arrives, in pieces of any size, until the other side closes or an error
    // occurs.
    tessaro::testpeer::LoopbackPeer echo([](int fd) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || !tessaro::testpeer::sendAll(fd, buf, static_cast<size_t>(n))) return;
        }
    });
    TempDir dir;
    // The text sent is 10 bytes long in UTF-8, as the accented letter takes two, and
    // ChannelReadAndPoll2 is given 10 as its byte limit, so the full echo fits exactly.
    const std::string out = sshRunScript(
        dir,
        "s = new TsSsh\ns.Utf8 = 1\nprint \"c\", s.Connect(\"127.0.0.1\", " +
            std::to_string(sshd.port) + ")\nprint \"a\", s.AuthenticatePw(\"" + account.name +
            "\", \"" + account.password + "\")\nf = s.OpenDirectTcpIpChannel(\"127.0.0.1\", " +
            std::to_string(echo.port()) +
            ")\nprint \"f\", f, s.ChannelType[0], s.ChannelIsOpen[f], s.NumOpenChannels\n"
            "print \"s\", s.ChannelSendString(f, \"caf\xc3\xa9 ping\", \"utf-8\"), "
            "s.ChannelReadAndPoll2(f, 2000, 10)\n"
            "print \"r\", s.PeekReceivedText[f, \"utf-8\"], s.ReceivedText[f]\n"
            "print \"x\", s.OpenDirectTcpIpChannel(\"127.0.0.1\", 1), s.ChannelOpenFailCode\n");
    // The text appears twice because PeekReceivedText leaves it in the buffer for ReceivedText.
    // The last line expects nothing to listen on port 1: the open gives -1 with code 2, SSH's
    // "connect failed", while the login itself stays usable up to that point.
    EXPECT_NE(out.find("c 1\na 1\nf 0 direct-tcpip 1 1\ns 1 10\nr caf\xc3\xa9 ping caf\xc3\xa9 "
                       "ping\nx -1 2\n"),
              std::string::npos)
        << out;
}
