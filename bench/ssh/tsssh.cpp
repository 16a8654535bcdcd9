// The TsSsh plug-in end to end in tshost against a local sshd (aes128-cbc,
// hmac-sha1): a 256 MiB file read with `cat` through ChannelReadAndPoll2 and
// GetReceivedText a megabyte at a time, and 256 MiB sent with
// ChannelSendString (a megabyte a call) into
// 'cat > /dev/null', each against OpenSSH's ssh client on the same server.
// Both sides are whole processes, taking turns, the median of three. Prints
// our time / peer time (below 1 = we are faster).
#include "bench/Timing.h"
#include "tests/peers/SshTestAccount.h"
#include "tests/peers/SshdPeer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using namespace tessaro;

namespace {

constexpr uint64_t kBytes = 256ull << 20;
constexpr uint64_t kPiece = 1u << 20;

// Runs the command; its output must hold `want`. With `sum`, the numbers
// after "n " lines (the pieces read) must add up to kBytes.
bool runScript(const std::string& cmd, const std::string& want, bool sum = false) {
    std::string out;
    const bool ran = bench::commandOutput(cmd, out);
    uint64_t total = 0;
    for (size_t at = out.find("\nn "); at != std::string::npos; at = out.find("\nn ", at + 1)) {
        const long long v = std::atoll(out.c_str() + at + 3);
        if (v > 0) total += static_cast<uint64_t>(v);
    }
    if (!ran || out.find(want) == std::string::npos || (sum && total != kBytes)) {
        std::printf("unexpected output (%llu bytes read): %s\n",
                    static_cast<unsigned long long>(total), out.substr(0, 2000).c_str());
        return false;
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
    testpeer::SshdPeer sshd({"KexAlgorithms=diffie-hellman-group14-sha1",
                             "HostKeyAlgorithms=ssh-rsa", "Ciphers=aes128-cbc", "MACs=hmac-sha1",
                             "PasswordAuthentication=yes"});
    if (sshd.port == 0) return 1;
    const std::string dir = sshd.dir;
    // The file the server reads: printable, so the text is the bytes.
    const std::string data = dir + "/data.txt";
    testpeer::runQuiet("head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' 'x' > '" +
                       data + "' && chmod 644 '" + data + "' && chmod 755 '" + dir + "'");

    const std::string login = "s = new TsSsh\nprint \"c\", s.Connect(\"127.0.0.1\", " +
                              std::to_string(sshd.port) + ")\nprint \"a\", s.AuthenticatePw(\"" +
                              account.name + "\", \"" + account.password + "\")\n";
    {
        // Read in pieces of a megabyte or so, each taken as text; once the
        // channel has closed and is empty it is dropped, and the reads left
        // answer -1 at once.
        std::ofstream down(dir + "/down.tss");
        down << login << "c = s.OpenSessionChannel()\nprint \"e\", s.SendReqExec(c, \"cat '" << data
             << "'\")\n";
        for (uint64_t i = 0; i < kBytes / kPiece + 8; ++i)
            down << "print \"n\", s.ChannelReadAndPoll2(c, 5000, " << kPiece
                 << ")\nt = s.GetReceivedText(c, \"ansi\")\nopen = s.ChannelIsOpen[c]\n";
    }
    {
        std::ofstream up(dir + "/up.tss");
        up << login
           << "c = s.OpenSessionChannel()\nprint \"e\", s.SendReqExec(c, \"cat > "
              "/dev/null\")\nx = \""
           << std::string(kPiece, 'x') << "\"\n";
        for (uint64_t i = 0; i < kBytes / kPiece; ++i)
            up << "ok = s.ChannelSendString(c, x, \"ansi\")\n";
        up << "print \"last\", ok, s.ChannelSendEof(c), s.ChannelReceiveToClose(c)\n";
    }
    const std::string env = "TS_SSH_KNOWN_HOSTS='" + dir + "/known_hosts' ";
    const std::string ourDown = env + TS_TSHOST " '" + dir + "/down.tss'";
    const std::string ourUp = env + TS_TSHOST " '" + dir + "/up.tss'";
    const std::string wantDown = "c 1\na 1\ne 1\nn ";

    // The ssh client logs in with a key of its own.
    const std::string key = dir + "/client_key";
    account.authorizeNewKey(key);
    const std::string ssh = "ssh -q -o BatchMode=yes -o KexAlgorithms=diffie-hellman-group14-sha1 "
                            "-o HostKeyAlgorithms=ssh-rsa -c aes128-cbc -m hmac-sha1 "
                            "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                            "-o IdentitiesOnly=yes -i '" +
                            key + "' -p " + std::to_string(sshd.port) + " " + account.name +
                            "@127.0.0.1 ";
    const std::string sshDown = ssh + "\"cat '" + data + "'\" > /dev/null";
    const std::string sshUp = "cat '" + data + "' | " + ssh + "'cat > /dev/null'";

    const bench::Schedule schedule{.runs = 3, .sync = false};
    const bench::Medians down =
        bench::alternate({.run = [&] { return runScript(ourDown, wantDown, true); }},
                         {.run = [&] { return bench::runCommand(sshDown); }}, schedule);
    const bench::Medians up =
        bench::alternate({.run = [&] { return runScript(ourUp, "last 1 1 1\n"); }},
                         {.run = [&] { return bench::runCommand(sshUp); }}, schedule);
    if (!down.ok || !up.ok) return 1;
    std::printf("download tshost %.2f s, ssh %.2f s; upload tshost %.2f s, ssh %.2f s (medians)\n",
                down.ours, down.peer, up.ours, up.peer);
    const double ours[2] = {down.ours, up.ours}, peer[2] = {down.peer, up.peer};
    bench::printRatio("TsSsh cat 256 MiB, ChannelReadAndPoll2 + text", "ssh client", ours[0],
                      peer[0], 1.5);
    bench::printRatio("TsSsh 256 MiB ChannelSendString into cat", "ssh client", ours[1], peer[1],
                      1.0);
    return 0;
}
