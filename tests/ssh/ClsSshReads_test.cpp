// Reading commands' output through the SSH client object against a real
// sshd at its defaults: over slow and distant links (a relay of our own on
// 127.0.0.1, with OpenSSH's ssh over the same relay as the reference for
// what must complete), with every reading member and short and default
// time-outs; and many busy channels on one connection, stdout and stderr
// interleaved, read in every order and all at once.
#include "core/text/XString.h"
#include "ssh/SshTransport.h"
#include "ssh/client/ClsSsh.h"
#include "tests/peers/ChildProcess.h"
#include "tests/peers/SshTestAccount.h"
#include "tests/ssh/SshTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {
namespace {

using testpeer::SshdPeer;
using testpeer::SshTestAccount;
using Clock = std::chrono::steady_clock;

struct readXs {
    explicit readXs(const std::string& s) { x.setFromUtf8(s.c_str()); }
    operator const XString&() const { return x; }
    XString x;
};

std::string lastError(ClsSsh& s) {
    XString x;
    s.LastErrorText(x, false);
    return x.getUtf8();
}

// The bytes buffered for the channel, taken as a script takes them; empty
// once the channel is gone.
std::string takeText(ClsSsh& s, int32_t ch) {
    XString out;
    if (!s.GetReceivedText(ch, readXs("utf-8"), out)) return {};
    return out.getUtf8();
}

// sshd's MaxStartups drops some of the connections that are still logging
// in once ten are: the rows log in a few at a time.
class LoginGate {
public:
    explicit LoginGate(int slots) : m_free(slots) {}
    void enter() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_free > 0; });
        --m_free;
    }
    void leave() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_free;
        }
        m_cv.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_free;
};

// The slow link: tests/peers/slow_link_relay.py in front of the sshd.
struct Relay {
    Relay(int target, uint32_t rate, uint32_t latencyMs, uint32_t pauseAfter = 0,
          uint32_t pauseMs = 0) {
        std::vector<std::string> argv = {
            "/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/slow_link_relay.py",
            std::to_string(target), std::to_string(rate), std::to_string(latencyMs)};
        if (pauseMs != 0) {
            argv.push_back(std::to_string(pauseAfter));
            argv.push_back(std::to_string(pauseMs));
        }
        proc = std::make_unique<testpeer::ChildProcess>(argv, std::vector<std::string>{}, true);
        port = std::atoi(proc->readLine().c_str());
    }
    std::unique_ptr<testpeer::ChildProcess> proc;
    int port = 0;
};

struct Link {
    const char* name;
    uint32_t rate;      // bytes a second from the server
    uint32_t latencyMs; // each way
    uint32_t pauseAfter, pauseMs;
    uint32_t lines; // the command's output: seq 1 lines
};

enum class Member {
    kRead,
    kPoll,
    kReadAndPoll,
    kReadAndPoll2,
    kReceiveToClose,
    kReceiveUntilMatch
};

const char* memberName(Member m) {
    switch (m) {
    case Member::kRead:
        return "ChannelRead";
    case Member::kPoll:
        return "ChannelPoll";
    case Member::kReadAndPoll:
        return "ChannelReadAndPoll";
    case Member::kReadAndPoll2:
        return "ChannelReadAndPoll2";
    case Member::kReceiveToClose:
        return "ChannelReceiveToClose";
    case Member::kReceiveUntilMatch:
        return "ChannelReceiveUntilMatch";
    }
    return "";
}

// The commands' output ends with this line.
const char* const kMarker = "END-OF-OUTPUT";

// What one call of a reading member answered: the count (the reads that
// count), or the boolean (the receive loops), and whether a match ended it.
struct ReadAnswer {
    int32_t n = 0;
    bool ok = true;
    bool matched = false;
    // Nothing new within a poll's wait is a poll's ordinary answer.
    bool polled = false;
};

ReadAnswer readWith(ClsSsh& s, int32_t ch, Member member, int32_t pollMs) {
    ReadAnswer a;
    a.polled = member == Member::kPoll || member == Member::kReadAndPoll ||
               member == Member::kReadAndPoll2;
    switch (member) {
    case Member::kRead:
        a.n = s.ChannelRead(ch, nullptr);
        break;
    case Member::kPoll:
        a.n = s.ChannelPoll(ch, pollMs, nullptr);
        break;
    case Member::kReadAndPoll:
        a.n = s.ChannelReadAndPoll(ch, pollMs, nullptr);
        break;
    case Member::kReadAndPoll2:
        a.n = s.ChannelReadAndPoll2(ch, pollMs, 8192, nullptr);
        break;
    case Member::kReceiveToClose:
        a.ok = s.ChannelReceiveToClose(ch, nullptr);
        break;
    case Member::kReceiveUntilMatch:
        a.ok = a.matched =
            s.ChannelReceiveUntilMatch(ch, readXs(kMarker), readXs("utf-8"), true, nullptr);
        break;
    }
    return a;
}

struct Timeouts {
    const char* name;
    int32_t idleMs;  // IdleTimeoutMs
    int32_t readMs;  // ReadTimeoutMs
    int32_t pollMs;  // the polls' argument
    bool mayTimeOut; // a call may end by a time-out (and must say so)
};

std::string seqCommand(uint32_t lines) {
    return "seq 1 " + std::to_string(lines) + "; echo " + kMarker;
}

std::string seqOutput(uint32_t lines) {
    std::string out;
    for (uint32_t i = 1; i <= lines; ++i)
        out += std::to_string(i) + "\n";
    return out + kMarker + "\n";
}

bool saysTimedOut(const std::string& log) {
    return log.find("Timeout") != std::string::npos || log.find("timed out") != std::string::npos ||
           log.find("ReadTimeoutMs") != std::string::npos;
}

struct RowResult {
    std::string loginFailure;
    std::string text;
    int calls = 0, timeouts = 0;
    std::vector<std::string> wrongCalls; // failures not said to be time-outs
    bool dropped = false;                // the connection went away
    bool finished = false;
    bool aliveAfter = false; // a channel opened on the connection afterwards
    double seconds = 0;
};

struct ReadRow {
    int port;
    Member member;
    Timeouts timeouts;
    std::string command;
};

// Logs in (a few rows at a time), runs the command, then reads it with one
// member under the row's time-outs until the channel closes (or the marker
// is matched), taking the text after every call as a script does.
RowResult runReadRow(const ReadRow& row, const SshTestAccount& account, LoginGate& gate) {
    RowResult r;
    const auto start = Clock::now();
    ClsSsh s;
    gate.enter();
    int32_t ch = -1;
    if (!s.Connect(readXs("127.0.0.1"), row.port, nullptr) ||
        !s.AuthenticatePw(readXs(account.name), readXs(account.password), nullptr) ||
        (ch = s.OpenSessionChannel(nullptr)) < 0 ||
        !s.SendReqExec(ch, readXs(row.command), nullptr))
        r.loginFailure = lastError(s);
    gate.leave();
    if (!r.loginFailure.empty()) return r;

    const Timeouts& t = row.timeouts;
    s.put_IdleTimeoutMs(t.idleMs);
    s.put_ReadTimeoutMs(t.readMs);
    const auto end = start + std::chrono::seconds(240);
    while (!r.finished && Clock::now() < end) {
        ++r.calls;
        const ReadAnswer a = readWith(s, ch, row.member, t.pollMs);
        const int32_t n = a.n;
        const bool ok = a.ok, polled = a.polled;
        const std::string log = lastError(s);
        if (n == -1 || (!ok && !saysTimedOut(log))) {
            r.wrongCalls.push_back(std::string(memberName(row.member)) + " answered " +
                                   std::to_string(ok ? n : 0) + ": " + log);
        } else if (n == -2 || !ok) {
            ++r.timeouts;
            if (!t.mayTimeOut && !(polled && n == -2))
                r.wrongCalls.push_back(std::string("timed out under the default time-outs: ") +
                                       log);
        }
        r.text += takeText(s, ch);
        if (!s.get_IsConnected()) {
            r.dropped = true;
            break;
        }
        // Closed and emptied, the channel leaves the table.
        r.finished = a.matched || !s.ChannelIsOpen(ch);
        if (r.wrongCalls.size() >= 3) break;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r.dropped) return r;
    // The connection still carries a request and its answer.
    s.put_IdleTimeoutMs(30000);
    s.put_ReadTimeoutMs(0);
    r.aliveAfter = s.OpenSessionChannel(nullptr) >= 0;
    return r;
}

// The account's key for OpenSSH's ssh, and a run of it: its output and
// exit status.
struct SshClient {
    explicit SshClient(const SshTestAccount& account) : user(account.name) {
        char tmpl[] = "/tmp/ts_sshref_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        std::ofstream(dir + "/config") << "";
        ready = account.authorizeNewKey(dir + "/key");
    }
    ~SshClient() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // The command's output through ssh on that port, and whether it ended
    // with status 0.
    bool run(int port, const std::string& command, const std::string& name,
             std::string& out) const {
        const std::string outFile = dir + "/" + name + ".out";
        const std::string cmd =
            "ssh -n -F '" + dir + "/config' -o BatchMode=yes -o LogLevel=ERROR" +
            " -o StrictHostKeyChecking=no -o UserKnownHostsFile='" + dir + "/known_hosts_" + name +
            "' -i '" + dir + "/key' -p " + std::to_string(port) + " " + user + "@127.0.0.1 '" +
            command + "' >'" + outFile + "' 2>'" + dir + "/" + name + ".err'";
        const bool ok = std::system(cmd.c_str()) == 0;
        std::ifstream in(outFile, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out = ss.str();
        return ok;
    }

    std::string user, dir;
    bool ready = false;
};

class ClsSshSlowLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!account.ok) GTEST_SKIP() << "no local test account: " << account.why;
        if (testhelp::runCommand("command -v ssh").empty())
            GTEST_SKIP() << "OpenSSH's ssh is not installed";
    }
    sshtest::KnownHostsFile known;
    SshTestAccount account;
};

// Every reading member, over links of 5, 50 and 500 KB/s, near and 200 ms
// away, and one that stops for 3 s in the middle of a packet; under the
// default time-outs and short ones. A call delivers the output in order or
// says it timed out; the connection stays up while bytes keep coming, and
// under the default time-outs nothing times out where ssh, over the same
// link, reads the whole output. The data per row is what the link carries
// in a few seconds; the rows run side by side.
TEST_F(ClsSshSlowLinks, EveryReadDeliversInOrderOrSaysItTimedOut) {
    // The rows log in over three servers a few at a time, ssh over a fourth.
    SshdPeer sshds[3];
    SshdPeer refSshd;
    for (const SshdPeer& p : sshds)
        ASSERT_GT(p.port, 0);
    ASSERT_GT(refSshd.port, 0);
    SshClient ssh(account);
    ASSERT_TRUE(ssh.ready);
    const Link links[] = {
        {"5 KB/s", 5000, 0, 0, 0, 8000},
        {"5 KB/s, 200 ms", 5000, 200, 0, 0, 8000},
        {"50 KB/s", 50000, 0, 0, 0, 20000},
        {"50 KB/s, 200 ms", 50000, 200, 0, 0, 20000},
        {"500 KB/s", 500000, 0, 0, 0, 120000},
        {"500 KB/s, 200 ms", 500000, 200, 0, 0, 120000},
        {"500 KB/s, 3 s pause", 500000, 0, 200000, 3000, 100000},
    };
    const Timeouts timeouts[] = {
        {"default time-outs", 30000, 0, 100, false},
        {"short time-outs", 1000, 2500, 20, true},
    };
    const Member members[] = {Member::kRead,           Member::kPoll,
                              Member::kReadAndPoll,    Member::kReadAndPoll2,
                              Member::kReceiveToClose, Member::kReceiveUntilMatch};
    struct Row {
        const Link* link;
        ReadRow read;
        RowResult result;
    };
    std::vector<std::unique_ptr<Relay>> relays, refRelays;
    std::vector<Row> rows;
    size_t at = 0;
    for (const Link& link : links) {
        for (const SshdPeer& p : sshds)
            relays.push_back(std::make_unique<Relay>(p.port, link.rate, link.latencyMs,
                                                     link.pauseAfter, link.pauseMs));
        refRelays.push_back(std::make_unique<Relay>(refSshd.port, link.rate, link.latencyMs,
                                                    link.pauseAfter, link.pauseMs));
        ASSERT_GT(refRelays.back()->port, 0);
        const std::string command = seqCommand(link.lines);
        for (const Timeouts& t : timeouts)
            for (Member m : members) {
                const Relay& relay =
                    *relays[relays.size() - std::size(sshds) + at++ % std::size(sshds)];
                ASSERT_GT(relay.port, 0);
                rows.push_back({&link, {relay.port, m, t, command}, {}});
            }
    }
    LoginGate gates[std::size(sshds)] = {LoginGate(8), LoginGate(8), LoginGate(8)};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rows.size(); ++i)
        threads.emplace_back([&, i] {
            rows[i].result = runReadRow(rows[i].read, account, gates[i % std::size(sshds)]);
        });
    struct Reference {
        bool ok = false;
        std::string out;
    };
    std::vector<Reference> refs(std::size(links));
    for (size_t i = 0; i < std::size(links); ++i)
        threads.emplace_back([&, i] {
            const std::string command =
                "seq 1 " + std::to_string(links[i].lines) + "; echo " + kMarker;
            refs[i].ok =
                ssh.run(refRelays[i]->port, command, "link" + std::to_string(i), refs[i].out);
        });
    for (std::thread& th : threads)
        th.join();

    for (size_t i = 0; i < std::size(links); ++i) {
        SCOPED_TRACE(std::string("ssh over ") + links[i].name);
        EXPECT_TRUE(refs[i].ok);
        EXPECT_TRUE(refs[i].out == seqOutput(links[i].lines));
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.link->name) + ", " + memberName(row.read.member) + ", " +
                     row.read.timeouts.name);
        const RowResult& r = row.result;
        ASSERT_EQ(r.loginFailure, "");
        EXPECT_FALSE(r.dropped);
        EXPECT_TRUE(r.finished) << r.calls << " calls in " << r.seconds << " s";
        EXPECT_TRUE(r.text == seqOutput(row.link->lines))
            << r.text.size() << " bytes of " << seqOutput(row.link->lines).size();
        for (const std::string& wrong : r.wrongCalls)
            ADD_FAILURE() << wrong;
        EXPECT_TRUE(r.aliveAfter);
    }
}

// A packet that a short read leaves half received is finished by the next
// read under every shape of packet protection: the length decrypted in
// place with the first block (CTR and CBC with a MAC over the plain
// packet), the length in the clear (a MAC over the encrypted packet,
// AES-GCM) and the length under its own key (chacha20-poly1305, the
// default, in the table above). At 5 KB/s every 32 KiB packet spans
// several reads.
TEST_F(ClsSshSlowLinks, APacketHalfReadIsFinishedByTheNextReadUnderEveryCipher) {
    const std::vector<std::string> shapes[] = {
        {"Ciphers aes128-ctr", "MACs hmac-sha2-256"},
        {"Ciphers aes128-cbc", "MACs hmac-sha1"},
        {"Ciphers aes256-ctr", "MACs hmac-sha2-512-etm@openssh.com"},
        {"Ciphers aes256-gcm@openssh.com"},
    };
    const Timeouts shortReads = {"short time-outs", 1000, 1500, 20, true};
    const uint32_t lines = 8000;
    const std::string command = seqCommand(lines);
    struct Row {
        std::string name;
        ReadRow read;
        RowResult result;
    };
    std::vector<std::unique_ptr<SshdPeer>> servers;
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<Row> rows;
    for (const auto& shape : shapes) {
        servers.push_back(std::make_unique<SshdPeer>(shape));
        ASSERT_GT(servers.back()->port, 0);
        relays.push_back(std::make_unique<Relay>(servers.back()->port, 5000, 0));
        ASSERT_GT(relays.back()->port, 0);
        for (Member m : {Member::kRead, Member::kPoll})
            rows.push_back({shape[0] + ", " + memberName(m),
                            {relays.back()->port, m, shortReads, command},
                            {}});
    }
    LoginGate gate(8);
    std::vector<std::thread> threads;
    for (Row& row : rows)
        threads.emplace_back([&] { row.result = runReadRow(row.read, account, gate); });
    for (std::thread& th : threads)
        th.join();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RowResult& r = row.result;
        ASSERT_EQ(r.loginFailure, "");
        EXPECT_FALSE(r.dropped);
        EXPECT_TRUE(r.finished);
        EXPECT_TRUE(r.text == seqOutput(lines)) << r.text.size() << " bytes";
        for (const std::string& wrong : r.wrongCalls)
            ADD_FAILURE() << wrong;
        // The reads did stop inside packets.
        EXPECT_GT(r.timeouts, 0);
        EXPECT_TRUE(r.aliveAfter);
    }
}

// A request whose answer comes behind another channel's output on a slow
// link: the answer waits behind up to a window (2 MiB) of data that keeps
// coming, longer than IdleTimeoutMs. Data arriving is the server at work,
// so the wait goes on and the connection stays; the other channel's output
// still arrives whole.
TEST_F(ClsSshSlowLinks, ARequestAnsweredBehindAnotherChannelsOutputWaitsForIt) {
    SshdPeer sshd;
    ASSERT_GT(sshd.port, 0);
    enum class Request { kOpen, kExec, kPty, kEnv, kReKey };
    const struct {
        const char* name;
        Request request;
    } requests[] = {{"OpenSessionChannel", Request::kOpen},
                    {"SendReqExec", Request::kExec},
                    {"SendReqPty", Request::kPty},
                    {"SendReqSetEnv", Request::kEnv},
                    {"ReKey", Request::kReKey}};
    const Link links[] = {{"500 KB/s", 500000, 0, 0, 0, 400000},
                          {"500 KB/s, 200 ms", 500000, 200, 0, 0, 400000}};
    struct Row {
        std::string name;
        Request request = Request::kOpen;
        const Link* link = nullptr;
        int port = 0;
        std::string failure;
        bool answered = false, connected = false;
        std::string text;
    };
    std::vector<std::unique_ptr<Relay>> relays;
    std::vector<Row> rows;
    for (const Link& link : links) {
        relays.push_back(std::make_unique<Relay>(sshd.port, link.rate, link.latencyMs));
        ASSERT_GT(relays.back()->port, 0);
        for (const auto& r : requests) {
            Row row;
            row.name = std::string(link.name) + ", " + r.name;
            row.request = r.request;
            row.link = &link;
            row.port = relays.back()->port;
            rows.push_back(row);
        }
    }
    LoginGate gate(8);
    auto run = [&](Row& row) {
        ClsSsh s;
        gate.enter();
        const bool in = s.Connect(readXs("127.0.0.1"), row.port, nullptr) &&
                        s.AuthenticatePw(readXs(account.name), readXs(account.password), nullptr);
        const int32_t other = in ? s.OpenSessionChannel(nullptr) : -1;
        const int32_t busy = other >= 0 ? s.OpenSessionChannel(nullptr) : -1;
        gate.leave();
        if (busy < 0 || !s.SendReqExec(busy, readXs(seqCommand(row.link->lines)), nullptr) ||
            s.ChannelRead(busy, nullptr) < 0) {
            row.failure = lastError(s);
            return;
        }
        // The output now fills the link; its window holds more than the link
        // carries within IdleTimeoutMs.
        s.put_IdleTimeoutMs(2000);
        switch (row.request) {
        case Request::kOpen:
            row.answered = s.OpenSessionChannel(nullptr) >= 0;
            break;
        case Request::kExec:
            row.answered = s.SendReqExec(other, readXs("true"), nullptr);
            break;
        case Request::kPty:
            row.answered = s.SendReqPty(other, readXs("xterm"), 80, 24, 0, 0, nullptr);
            break;
        case Request::kEnv:
            // sshd refuses the variable: its answer is a FAILURE.
            row.answered =
                !s.SendReqSetEnv(other, readXs("TS_NOT_ACCEPTED"), readXs("x"), nullptr) &&
                lastError(s).find("Received FAILURE response to env request.") != std::string::npos;
            break;
        case Request::kReKey:
            row.answered = s.ReKey(nullptr);
            break;
        }
        if (!row.answered) row.failure = lastError(s);
        row.connected = s.get_IsConnected();
        s.put_IdleTimeoutMs(30000);
        if (row.connected && s.ChannelReceiveToClose(busy, nullptr)) row.text = takeText(s, busy);
    };
    std::vector<std::thread> threads;
    for (Row& row : rows)
        threads.emplace_back(run, std::ref(row));
    for (std::thread& th : threads)
        th.join();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.answered) << row.failure;
        EXPECT_TRUE(row.connected);
        EXPECT_TRUE(row.text == seqOutput(row.link->lines)) << row.text.size() << " bytes";
    }
}

// ---- Many channels on one connection ----------------------------------------

// The byte at `at` of what tests/peers/ssh_mix_output.py writes on one
// stream: 8-byte groups of the tag and the group's number in hex written
// with the letters a to p (upper case on stderr).
char mixByte(char tag, uint64_t at, bool upper) {
    const uint64_t group = at / 8;
    const int digit = static_cast<int>(at % 8);
    const char c = digit == 0 ? tag : static_cast<char>('a' + ((group >> (4 * (7 - digit))) & 15));
    return upper ? static_cast<char>(c - 'a' + 'A') : c;
}

// Follows the text a channel receives, piece by piece: its lower case
// bytes must be all of stdout in order, its upper case ones all of stderr.
struct MixCheck {
    char tag = 'a';
    uint64_t outBytes = 0, errBytes = 0;
    uint64_t out = 0, err = 0, seen = 0;
    std::string wrong;

    void add(const std::string& piece) {
        for (size_t i = 0; i < piece.size() && wrong.empty(); ++i, ++seen) {
            const char c = piece[i];
            const bool upper = c >= 'A' && c <= 'Z';
            uint64_t& at = upper ? err : out;
            if (at >= (upper ? errBytes : outBytes) || c != mixByte(tag, at, upper))
                wrong = "byte " + std::to_string(seen) + " is not byte " + std::to_string(at) +
                        " of " + (upper ? "stderr" : "stdout");
            ++at;
        }
    }
    std::string verdict() const {
        if (!wrong.empty()) return wrong;
        if (out == outBytes && err == errBytes) return "";
        return std::to_string(out) + " of " + std::to_string(outBytes) + " stdout bytes and " +
               std::to_string(err) + " of " + std::to_string(errBytes) + " stderr bytes";
    }
};

enum class Order { kInTurn, kReversed, kShuffled, kAllAtOnce };

struct MixChannel {
    int32_t number = -1;
    char tag = 'a';
    uint32_t outBytes = 0, errBytes = 0;
    MixCheck check;
    int32_t exitStatus = -1;
    bool done = false;
};

struct MixResult {
    std::string failure;
    std::vector<MixChannel> channels;
    std::vector<std::string> wrongCalls;
    bool connectedAtEnd = false;
};

// One read of the channel with the member the order uses; the text taken
// after it; done once the channel has closed and its text is taken.
void readOnce(ClsSsh& s, MixChannel& c, Order order, MixResult& r) {
    const Member member = order == Order::kInTurn     ? Member::kReceiveToClose
                          : order == Order::kReversed ? Member::kReadAndPoll
                          : order == Order::kShuffled ? Member::kRead
                                                      : Member::kPoll;
    const ReadAnswer a = readWith(s, c.number, member, order == Order::kReversed ? 50 : 10);
    if (!a.ok || a.n == -1 || (a.n == -2 && !a.polled))
        r.wrongCalls.push_back(std::string(memberName(member)) + " on channel " +
                               std::to_string(c.number) + ": " + lastError(s));
    if (s.ChannelReceivedExitStatus(c.number)) c.exitStatus = s.GetChannelExitStatus(c.number);
    c.check.add(takeText(s, c.number));
    c.done = !s.ChannelIsOpen(c.number);
}

// Opens a channel per size (KiB, split 3 to 2 between stdout and stderr),
// runs the generator on each, then reads them in the order given (the
// channel indexes), one channel to its end before the next, or all at once.
MixResult runMix(int port, const SshTestAccount& account, const std::string& generator,
                 const std::vector<uint32_t>& sizesKiB, Order order,
                 const std::vector<size_t>& sequence) {
    MixResult r;
    ClsSsh s;
    if (!s.Connect(readXs("127.0.0.1"), port, nullptr) ||
        !s.AuthenticatePw(readXs(account.name), readXs(account.password), nullptr)) {
        r.failure = lastError(s);
        return r;
    }
    for (size_t i = 0; i < sizesKiB.size(); ++i) {
        MixChannel c;
        c.tag = static_cast<char>('a' + i % 26);
        const uint32_t total = sizesKiB[i] * 1024;
        c.outBytes = total / 5 * 3;
        c.errBytes = total - c.outBytes;
        c.check.tag = c.tag;
        c.check.outBytes = c.outBytes;
        c.check.errBytes = c.errBytes;
        c.number = s.OpenSessionChannel(nullptr);
        if (c.number < 0 ||
            !s.SendReqExec(c.number,
                           readXs("/usr/bin/python3 " + generator + " " + c.tag + " " +
                                  std::to_string(c.outBytes) + " " + std::to_string(c.errBytes)),
                           nullptr)) {
            r.failure = lastError(s);
            return r;
        }
        r.channels.push_back(c);
    }
    const auto end = Clock::now() + std::chrono::seconds(240);
    auto allDone = [&] {
        return std::all_of(r.channels.begin(), r.channels.end(),
                           [](const MixChannel& c) { return c.done; });
    };
    while (!allDone() && r.wrongCalls.size() < 3 && s.get_IsConnected() && Clock::now() < end) {
        if (order == Order::kAllAtOnce) {
            for (MixChannel& c : r.channels)
                if (!c.done) readOnce(s, c, order, r);
            continue;
        }
        for (size_t i : sequence) {
            MixChannel& c = r.channels[i];
            if (c.done) continue;
            readOnce(s, c, order, r);
            break;
        }
    }
    r.connectedAtEnd = s.get_IsConnected();
    return r;
}

class ClsSshChannelMixes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!account.ok) GTEST_SKIP() << "no local test account: " << account.why;
        // The generator, where the account can run it.
        generator = account.home + "/ssh_mix_output.py";
        std::filesystem::copy_file(TS_SOURCE_DIR "/tests/peers/ssh_mix_output.py", generator);
        std::filesystem::permissions(generator, std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::others_read);
    }
    sshtest::KnownHostsFile known;
    SshTestAccount account;
    std::string generator;
};

// 1 to 12 busy channels of 1 to 20 MiB on one connection, stdout and stderr
// interleaved, read one after another in every order (each permutation of
// the small mixes, in turn, reversed and shuffled for the large) and all at
// once: every byte of both streams of every channel arrives, in place, with
// the exit status, and the connection stays up. Ten or twelve channels
// hold more window together than one connection keeps room for.
TEST_F(ClsSshChannelMixes, EveryByteOfEveryStreamArrivesInAnyReadingOrder) {
    // Twelve sessions on one connection are two more than sshd allows by
    // default.
    SshdPeer sshd({"MaxSessions 12"});
    ASSERT_GT(sshd.port, 0);
    // Small mixes are read in every order; large ones in turn (each channel
    // read to its end while the others wait), in another order, and all at
    // once.
    struct Mix {
        const char* name;
        std::vector<uint32_t> sizesKiB;
        std::vector<Order> orders; // empty: every permutation, then all at once
    };
    const Mix mixes[] = {
        {"one channel of 20 MiB", {20 * 1024}, {Order::kInTurn}},
        {"two channels", {1024, 4 * 1024}, {}},
        {"three channels", {1536, 1024, 2 * 1024}, {}},
        {"eight channels",
         std::vector<uint32_t>(8, 1024),
         {Order::kInTurn, Order::kReversed, Order::kShuffled, Order::kAllAtOnce}},
        {"ten channels", std::vector<uint32_t>(10, 2150), {Order::kInTurn, Order::kAllAtOnce}},
        {"twelve channels",
         {1024, 2300, 1024, 2300, 1024, 2300, 1024, 2300, 1024, 2300, 1024, 2300},
         {Order::kShuffled, Order::kReversed, Order::kAllAtOnce}},
    };
    struct Run {
        const Mix* mix;
        Order order;
        std::vector<size_t> sequence;
        std::string name;
        MixResult result;
    };
    std::vector<Run> runs;
    std::mt19937 shuffle(12);
    for (const Mix& mix : mixes) {
        std::vector<size_t> seq(mix.sizesKiB.size());
        std::iota(seq.begin(), seq.end(), 0);
        auto add = [&](Order order, const std::vector<size_t>& sequence, const std::string& how) {
            runs.push_back({&mix, order, sequence, std::string(mix.name) + ", " + how, {}});
        };
        auto seqText = [](const std::vector<size_t>& q) {
            std::string t;
            for (size_t i : q)
                t += std::to_string(i);
            return t;
        };
        if (mix.orders.empty()) {
            do
                add(Order::kInTurn, seq, "in the order " + seqText(seq));
            while (std::next_permutation(seq.begin(), seq.end()));
            add(Order::kAllAtOnce, seq, "all at once");
        }
        for (Order order : mix.orders) {
            std::vector<size_t> q = seq;
            if (order == Order::kReversed) std::reverse(q.begin(), q.end());
            if (order == Order::kShuffled) std::shuffle(q.begin(), q.end(), shuffle);
            add(order, q,
                order == Order::kInTurn     ? "in turn"
                : order == Order::kReversed ? "reversed"
                : order == Order::kShuffled ? "shuffled " + seqText(q)
                                            : "all at once");
        }
    }
    // A few connections at a time: the work is the bytes, not waiting.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < runs.size();)
                runs[i].result = runMix(sshd.port, account, generator, runs[i].mix->sizesKiB,
                                        runs[i].order, runs[i].sequence);
        });
    for (std::thread& th : threads)
        th.join();

    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        const MixResult& r = run.result;
        ASSERT_EQ(r.failure, "");
        for (const std::string& wrong : r.wrongCalls)
            ADD_FAILURE() << wrong;
        EXPECT_TRUE(r.connectedAtEnd);
        for (const MixChannel& c : r.channels) {
            SCOPED_TRACE(std::string("channel ") + c.tag);
            EXPECT_TRUE(c.done);
            // A poll that reads the CLOSE with nothing buffered drops the
            // channel, and its exit status, at once: only the reads to the
            // close always show it.
            if (run.order == Order::kInTurn || c.exitStatus != -1) {
                EXPECT_EQ(c.exitStatus, 0);
            }
            EXPECT_EQ(c.check.verdict(), "");
        }
    }
}

// A busy channel beside channels that are open and quiet: the quiet ones'
// windows hold no data, so the busy one still gets its whole window at
// the open and back as it is read (a few adjustments for 8 MB, not one
// every few dozen KiB), and its output arrives whole.
TEST_F(ClsSshChannelMixes, IdleChannelsLeaveTheBusyOneItsWholeWindow) {
    SshdPeer sshd;
    ASSERT_GT(sshd.port, 0);
    ClsSsh s;
    s.put_KeepSessionLog(true);
    ASSERT_TRUE(s.Connect(readXs("127.0.0.1"), sshd.port, nullptr));
    ASSERT_TRUE(s.AuthenticatePw(readXs(account.name), readXs(account.password), nullptr));
    // sshd's default MaxSessions (10) holds nine quiet ones and the busy one.
    for (int i = 0; i < 9; ++i)
        ASSERT_GE(s.OpenSessionChannel(nullptr), 0) << lastError(s);
    const int32_t busy = s.OpenSessionChannel(nullptr);
    ASSERT_GE(busy, 0) << lastError(s);
    const std::string opened = lastError(s);
    EXPECT_NE(opened.find("initialWindowSize: 2097152"), std::string::npos) << opened;
    const uint32_t lines = 1100000;
    ASSERT_TRUE(s.SendReqExec(busy, readXs(seqCommand(lines)), nullptr));
    ASSERT_TRUE(s.ChannelReceiveToClose(busy, nullptr)) << lastError(s);
    const std::string text = takeText(s, busy);
    EXPECT_TRUE(text == seqOutput(lines)) << text.size() << " bytes";
    XString log;
    s.get_SessionLog(log);
    const std::string sessionLog = log.getUtf8();
    size_t adjusts = 0;
    for (size_t at = 0; (at = sessionLog.find("WINDOW_ADJUST", at)) != std::string::npos; ++at)
        ++adjusts;
    EXPECT_LT(adjusts, 40u);
    EXPECT_TRUE(s.get_IsConnected());
}

// Channels read until their output shows and then closed by the client:
// the server's exit status, EOF and CLOSE for each come while other waits
// run. None of them stays queued, nor the channel's state, so a long-lived
// connection does not fill up with channels it is done with; a read of such
// a channel still finds it closed.
TEST_F(ClsSshChannelMixes, ChannelsClosedEarlyLeaveNothingQueued) {
    SshdPeer sshd;
    ASSERT_GT(sshd.port, 0);
    ClsSsh s;
    ASSERT_TRUE(s.Connect(readXs("127.0.0.1"), sshd.port, nullptr));
    ASSERT_TRUE(s.AuthenticatePw(readXs(account.name), readXs(account.password), nullptr));
    // Closed before its command answers, whose end comes while another
    // channel is read: a read of it later finds it closed.
    const int32_t first = s.OpenSessionChannel(nullptr);
    ASSERT_GE(first, 0) << lastError(s);
    ASSERT_TRUE(s.SendReqExec(first, readXs("sleep 0.5; echo first"), nullptr));
    ASSERT_TRUE(s.ChannelSendClose(first, nullptr));
    const int32_t second = s.OpenSessionChannel(nullptr);
    ASSERT_GE(second, 0) << lastError(s);
    ASSERT_TRUE(s.SendReqExec(second, readXs("sleep 2; echo second"), nullptr));
    ASSERT_TRUE(s.ChannelReceiveToClose(second, nullptr)) << lastError(s);
    EXPECT_EQ(takeText(s, second), "second\n");
    s.put_IdleTimeoutMs(5000);
    EXPECT_TRUE(s.ChannelReceiveToClose(first, nullptr)) << lastError(s);
    s.put_IdleTimeoutMs(30000);
    for (int i = 0; i < 40; ++i) {
        const std::string word = "word" + std::to_string(i);
        const int32_t ch = s.OpenSessionChannel(nullptr);
        ASSERT_GE(ch, 0) << lastError(s);
        ASSERT_TRUE(s.SendReqExec(ch, readXs("echo " + word), nullptr));
        ASSERT_TRUE(s.ChannelReceiveUntilMatch(ch, readXs(word), readXs("utf-8"), true, nullptr))
            << lastError(s);
        ASSERT_TRUE(s.ChannelSendClose(ch, nullptr));
    }
    // The last channel ends well after the others' answers have come.
    const int32_t last = s.OpenSessionChannel(nullptr);
    ASSERT_GE(last, 0) << lastError(s);
    ASSERT_TRUE(s.SendReqExec(last, readXs("sleep 1; echo last"), nullptr));
    ASSERT_TRUE(s.ChannelReceiveToClose(last, nullptr)) << lastError(s);
    EXPECT_EQ(takeText(s, last), "last\n");
    ASSERT_NE(s.transport(), nullptr);
    EXPECT_EQ(s.transport()->queuedMessages(), 0u);
    EXPECT_EQ(s.transport()->channelsKept(), 0u);
    EXPECT_TRUE(s.get_IsConnected());
}

} // namespace
} // namespace tessaro
