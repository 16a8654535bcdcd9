// SSH channel throughput against a local sshd: 1 GiB read from an exec
// channel through readChannelData with chacha20-poly1305 and with aes128-gcm;
// then with aes128-cbc and hmac-sha1, with the client object's receive window
// and with the transport's default, and 1 GiB sent into 'cat > /dev/null'.
// Each against OpenSSH's ssh client with the same algorithms on the same
// server. Both sides are whole processes (this program runs itself again
// for ours: connect, exchange keys, log in, transfer), taking turns, the
// median of three. Prints our time / peer time (below 1 = we are faster).
#include "ssh/SshChannel.h"

#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "platform/sshsettings.h"
#include "ssh/SshTransport.h"
#include "ssh/client/ClsSsh.h"
#include "tests/peers/SshTestAccount.h"
#include "tests/peers/SshdPeer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

constexpr uint64_t kBytes = 1ull << 30;

struct Login {
    SshTransport t;
    LogNull log;
    IoOutcome status;
    bool disc = false;

    bool start(int port, const std::string& name, const std::string& password) {
        t.setHostname("127.0.0.1");
        t.setPort(port);
        t.setSocketTimeouts(30000, 5000);
        t.setKeepSessionLog(false);
        if (!t.connectAndKex(nullptr, nullptr, nullptr, log, status, false)) return false;
        XString user, pw;
        user.setFromUtf8(name.c_str());
        pw.setFromUtf8(password.c_str());
        bool change = false;
        return t.authenticatePassword(user, pw, nullptr, log, status, false, change);
    }
    bool exec(SshChannel& ch, const char* command) {
        ch.channelType.setString("session");
        uint32_t type = 0, code = 0;
        StringBuffer why;
        XString cmd;
        cmd.setFromUtf8(command);
        return t.openChannel(ch, type, code, why, nullptr, log, disc, status, false) &&
               t.sendReqExec(ch, cmd, nullptr, log, disc, status, false);
    }
};

// The download; false on failure (a cipher other than `cipher` negotiated
// too).
bool oursDown(int port, const std::string& name, const std::string& password, uint32_t window,
              int32_t cipher) {
    Login l;
    if (!l.start(port, name, password) || l.t.negotiated().cipherSC != cipher) return false;
    SshChannel ch;
    ch.initialWindowSize = window;
    if (!l.exec(ch, "head -c 1073741824 /dev/zero")) return false;
    uint64_t got = 0;
    DataBuffer out;
    while (!ch.closeReceived) {
        SshEnds ends;
        out.clear();
        if (!l.t.readChannelData(ch, SshChannelRead{.site = 1}, out, ends,
                                 IoContext{.log = l.log, .idleTimeoutMs = 30000}, l.status))
            return false;
        got += out.getSize();
    }
    return got == kBytes;
}

bool oursUp(int port, const std::string& name, const std::string& password) {
    Login l;
    if (!l.start(port, name, password)) return false;
    SshChannel ch;
    std::vector<unsigned char> chunk(1 << 20, 0);
    if (!l.exec(ch, "cat > /dev/null")) return false;
    for (uint64_t sent = 0; sent < kBytes; sent += chunk.size())
        if (!l.t.sendChannelData(ch, chunk.data(), static_cast<uint32_t>(chunk.size()), 32768,
                                 nullptr, l.log, false))
            return false;
    if (!l.t.sendChannelEof(ch.serverChannelNum, nullptr, l.log, false)) return false;
    DataBuffer out;
    while (!ch.closeReceived) {
        SshEnds ends;
        if (!l.t.readChannelData(ch, SshChannelRead{.site = 2}, out, ends,
                                 IoContext{.log = l.log, .idleTimeoutMs = 30000}, l.status))
            return false;
    }
    return true;
}

// Our side as a process of its own: "--down port user known-hosts window
// cipher" or "--up port user known-hosts"; the password comes in
// TS_BENCH_SSH_PASSWORD, never on a command line.
int ourSide(int argc, char** argv) {
    const char* pw = std::getenv("TS_BENCH_SSH_PASSWORD");
    if (pw == nullptr) return 2;
    platform::setSshKnownHostsPath(argv[4]);
    const int port = std::atoi(argv[2]);
    if (std::string(argv[1]) == "--down" && argc == 7)
        return oursDown(port, argv[3], pw, static_cast<uint32_t>(std::atol(argv[5])),
                        std::atoi(argv[6]))
                   ? 0
                   : 1;
    if (std::string(argv[1]) == "--up" && argc == 5) return oursUp(port, argv[3], pw) ? 0 : 1;
    return 2;
}

// One server configuration, measured against the ssh client with the same
// algorithms.
struct Setup {
    const char* label;
    std::vector<std::string> sshdOptions;
    std::string sshAlgorithms;
    int32_t cipher;
    // The retired set also measures the upload and the transport's default
    // window.
    bool full;
};

// Prints the ratios for one setup; false when a run failed.
bool measure(const Setup& s, const testpeer::SshTestAccount& account, const std::string& key) {
    testpeer::SshdPeer sshd(s.sshdOptions);
    if (sshd.port == 0) return false;
    platform::setSshKnownHostsPath(sshd.dir + "/known_hosts");
    const std::string ssh = "ssh -q -o BatchMode=yes " + s.sshAlgorithms +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                            "-o IdentitiesOnly=yes -i '" +
                            key + "' -p " + std::to_string(sshd.port) + " " + account.name +
                            "@127.0.0.1 ";
    const std::string sshDown = ssh + "'head -c 1073741824 /dev/zero' > /dev/null";
    const std::string sshUp = "head -c 1073741824 /dev/zero | " + ssh + "'cat > /dev/null'";

    // Downloads with the client object's window (2 MiB, as the ssh client's
    // own) and, for reference, with the transport's smaller default, which
    // re-opens only when 32 KiB are left so the server waits a round trip
    // each time.
    const std::string port = std::to_string(sshd.port), hosts = sshd.dir + "/known_hosts";
    auto command = [](const std::string& cmd) {
        return bench::Side{.run = [cmd] { return bench::runCommand(cmd); }};
    };
    auto down = [&](uint32_t window) {
        return command(bench::selfCommand({"--down", port, account.name, hosts,
                                           std::to_string(window), std::to_string(s.cipher)}));
    };
    const bench::Schedule schedule{.runs = 3, .sync = false};
    const bench::Side big = down(ClsSsh::kChannelWindowSize),
                      small = down(SshChannel::kInitialWindowSize);
    const bench::Side peerDown = command(sshDown);
    const std::vector<double> d = s.full ? bench::takeTurns({&big, &peerDown, &small}, schedule)
                                         : bench::takeTurns({&big, &peerDown}, schedule);
    if (d.empty()) return false;
    double ours[3] = {d[0], 0, s.full ? d[2] : 0}, peer[2] = {d[1], 0};
    std::printf("%s: download ours %.2f s, ssh %.2f s", s.label, ours[0], peer[0]);
    if (s.full) {
        const bench::Medians m =
            bench::alternate(command(bench::selfCommand({"--up", port, account.name, hosts})),
                             command(sshUp), schedule);
        if (!m.ok) return false;
        ours[1] = m.ours;
        peer[1] = m.peer;
        std::printf(" (0x50000 window %.2f s); upload ours %.2f s, ssh %.2f s", ours[2], ours[1],
                    peer[1]);
    }
    std::printf(" (medians)\n");
    const std::string what = std::string("ssh exec 1 GiB download (") + s.label + ")";
    bench::printRatio(what.c_str(), "ssh client", ours[0], peer[0], s.full ? 1.3 : 1.2);
    if (s.full) {
        bench::printRatio("ssh exec 1 GiB download, 0x50000 window", "ssh client", ours[2], peer[0],
                          1.3);
        const std::string up = std::string("ssh exec 1 GiB upload (") + s.label + ")";
        bench::printRatio(up.c_str(), "ssh client", ours[1], peer[1], 1.3);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) return ourSide(argc, argv);
    testpeer::SshTestAccount account;
    if (!account.ok) {
        std::printf("needs root to make a local account\n");
        return 1;
    }
    // Our processes read the password from the environment.
    ::setenv("TS_BENCH_SSH_PASSWORD", account.password.c_str(), 1);
    // The ssh client logs in with a key of its own.
    const std::string key = account.home + "/bench_client_key";
    testpeer::runQuiet("ssh-keygen -q -t ed25519 -N '' -f '" + key + "'");
    testpeer::runQuiet("mkdir -p '" + account.home + "/.ssh' && cp '" + key + ".pub' '" +
                       account.home + "/.ssh/authorized_keys' && chown -R " + account.name + " '" +
                       account.home + "'");
    // The AEAD ciphers against a server at its defaults (chacha20-poly1305 is
    // both sides' first choice) and one that allows only AES-GCM; then the
    // retired set this benchmark measured first.
    const Setup setups[] = {
        {"chacha20-poly1305",
         {"PasswordAuthentication=yes"},
         "-c chacha20-poly1305@openssh.com",
         SshTransport::kChaCha20Poly1305,
         false},
        {"aes128-gcm",
         {"Ciphers=aes128-gcm@openssh.com", "PasswordAuthentication=yes"},
         "-c aes128-gcm@openssh.com",
         SshTransport::kAes128Gcm,
         false},
        {"aes128-cbc, hmac-sha1",
         {"KexAlgorithms=diffie-hellman-group14-sha1", "HostKeyAlgorithms=ssh-rsa",
          "Ciphers=aes128-cbc", "MACs=hmac-sha1", "PasswordAuthentication=yes"},
         "-o KexAlgorithms=diffie-hellman-group14-sha1 -o HostKeyAlgorithms=ssh-rsa -c aes128-cbc "
         "-m hmac-sha1",
         SshTransport::kAes128,
         true},
    };
    for (const Setup& s : setups)
        if (!measure(s, account, key)) return 1;
    return 0;
}
