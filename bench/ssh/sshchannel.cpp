// SSH channel throughput against a local sshd: 1 GiB read from an exec
// channel through readChannelData with chacha20-poly1305 and with aes128-gcm;
// then with aes128-cbc and hmac-sha1, with the client object's receive window
// and with the transport's default, and 1 GiB sent into 'cat > /dev/null'.
// Each against OpenSSH's ssh client with the same algorithms on the same
// server, run alternately. Prints our time / peer
// time (below 1 = we are faster).
#include "ssh/SshChannel.h"

#include "bench/Ratio.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "platform/sshsettings.h"
#include "ssh/SshTransport.h"
#include "ssh/client/ClsSsh.h"
#include "tests/peers/SshTestAccount.h"
#include "tests/peers/SshdPeer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

constexpr uint64_t kBytes = 1ull << 30;

using bench::seconds;

struct Login {
    SshTransport t;
    LogNull log;
    IoOutcome status;
    bool disc = false;

    bool start(int port, const testpeer::SshTestAccount& account) {
        t.setHostname("127.0.0.1");
        t.setPort(port);
        t.setSocketTimeouts(30000, 5000);
        t.setKeepSessionLog(false);
        if (!t.connectAndKex(nullptr, nullptr, nullptr, log, status, false)) return false;
        XString user, pw;
        user.setFromUtf8(account.name.c_str());
        pw.setFromUtf8(account.password.c_str());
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

// Seconds for the download, or a negative number on failure (a cipher other
// than `cipher` negotiated too).
double oursDown(int port, const testpeer::SshTestAccount& account, uint32_t window,
                int32_t cipher) {
    Login l;
    if (!l.start(port, account) || l.t.negotiated().cipherSC != cipher) return -1;
    SshChannel ch;
    ch.initialWindowSize = window;
    auto start = std::chrono::steady_clock::now();
    if (!l.exec(ch, "head -c 1073741824 /dev/zero")) return -1;
    uint64_t got = 0;
    DataBuffer out;
    while (!ch.closeReceived) {
        SshEnds ends;
        out.clear();
        if (!l.t.readChannelData(ch, SshChannelRead{.site = 1}, out, ends,
                                 IoContext{.log = l.log, .idleTimeoutMs = 30000}, l.status))
            return -1;
        got += out.getSize();
    }
    return got == kBytes ? seconds(start) : -1;
}

double oursUp(int port, const testpeer::SshTestAccount& account) {
    Login l;
    if (!l.start(port, account)) return -1;
    SshChannel ch;
    std::vector<unsigned char> chunk(1 << 20, 0);
    auto start = std::chrono::steady_clock::now();
    if (!l.exec(ch, "cat > /dev/null")) return -1;
    for (uint64_t sent = 0; sent < kBytes; sent += chunk.size())
        if (!l.t.sendChannelData(ch, chunk.data(), static_cast<uint32_t>(chunk.size()), 32768,
                                 nullptr, l.log, false))
            return -1;
    if (!l.t.sendChannelEof(ch.serverChannelNum, nullptr, l.log, false)) return -1;
    DataBuffer out;
    while (!ch.closeReceived) {
        SshEnds ends;
        if (!l.t.readChannelData(ch, SshChannelRead{.site = 2}, out, ends,
                                 IoContext{.log = l.log, .idleTimeoutMs = 30000}, l.status))
            return -1;
    }
    return seconds(start);
}

double timed(const std::string& cmd) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds(start);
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
    double ours[3] = {1e9, 1e9, 1e9}, peer[2] = {1e9, 1e9};
    for (int round = 0; round < 2; ++round) {
        double a = oursDown(sshd.port, account, ClsSsh::kChannelWindowSize, s.cipher),
               b = timed(sshDown);
        std::printf("%s round %d: download ours %.2f s, ssh %.2f s", s.label, round + 1, a, b);
        if (a < 0 || b < 0) return false;
        ours[0] = std::min(ours[0], a);
        peer[0] = std::min(peer[0], b);
        if (s.full) {
            double c = oursUp(sshd.port, account), d = timed(sshUp);
            double e = oursDown(sshd.port, account, SshChannel::kInitialWindowSize, s.cipher);
            std::printf(" (0x50000 window %.2f s); upload ours %.2f s, ssh %.2f s", e, c, d);
            if (c < 0 || d < 0 || e < 0) return false;
            ours[1] = std::min(ours[1], c);
            peer[1] = std::min(peer[1], d);
            ours[2] = std::min(ours[2], e);
        }
        std::printf("\n");
    }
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

int main() {
    testpeer::SshTestAccount account;
    if (!account.ok) {
        std::printf("needs root to make a local account\n");
        return 1;
    }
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
