// The TsSsh plug-in in tshost taking a large command output as one text:
// `cat` of a 100 MiB text file on a local sshd (its defaults), received to
// the channel's close and then taken with GetReceivedText. The peak
// resident memory of the tshost process is compared with the text (aim at
// most 3x: the received bytes, the text the script holds and room for one
// more copy while one becomes the other); its time is shown beside the ssh
// client's for the same output, for information. Both sides are whole
// processes, taking turns, the median of three.
#include "bench/Timing.h"
#include "tests/peers/SshTestAccount.h"
#include "tests/peers/SshdPeer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace tessaro;

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 100;
    testpeer::SshTestAccount account;
    if (!account.ok) {
        std::printf("needs root to make a local account\n");
        return 1;
    }
    testpeer::SshdPeer sshd({"PasswordAuthentication=yes"});
    if (sshd.port == 0) return 1;
    const std::string dir = sshd.dir;
    const std::string data = dir + "/data.txt";
    // Printable lines, so that the text is the bytes.
    testpeer::runQuiet("yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c " +
                       std::to_string(mib) + "M > '" + data + "' && chmod 644 '" + data +
                       "' && chmod 755 '" + dir + "'");
    std::ofstream(dir + "/text.tss")
        << "s = new TsSsh\nprint \"c\", s.Connect(\"127.0.0.1\", " << sshd.port
        << ")\nprint \"a\", s.AuthenticatePw(\"" << account.name << "\", \"" << account.password
        << "\")\nc = s.OpenSessionChannel()\nprint \"e\", s.SendReqExec(c, \"cat '" << data
        << "'\")\nprint \"r\", s.ChannelReceiveToClose(c)\nt = s.GetReceivedText(c, "
           "\"utf-8\")\nprint \"n\", s.GetReceivedNumBytes(c)\n";
    const std::string ours =
        "env TS_SSH_KNOWN_HOSTS='" + dir + "/known_hosts' " TS_TSHOST " '" + dir + "/text.tss'";

    const std::string key = dir + "/client_key";
    account.authorizeNewKey(key);
    const std::string ssh = "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no "
                            "-o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i '" +
                            key + "' -p " + std::to_string(sshd.port) + " " + account.name +
                            "@127.0.0.1 \"cat '" + data + "'\" > /dev/null";

    double peak = 0;
    const bench::Side our{.run = [&] {
        std::string out;
        const bool ok = bench::commandOutputAndPeak(ours, out, peak);
        if (!ok || out != "c 1\na 1\ne 1\nr 1\nn 0\n")
            std::printf("unexpected output: %s\n", out.substr(0, 500).c_str());
        return ok && out == "c 1\na 1\ne 1\nr 1\nn 0\n";
    }};
    const bench::Medians m = bench::alternate(our, {.run = [&] { return bench::runCommand(ssh); }},
                                              {.runs = 3, .sync = false});
    if (!m.ok) return 1;
    std::printf("%ld MiB as one text: tshost %.2f s, peak %.0f MiB; ssh client %.2f s (medians)\n",
                mib, m.ours, peak, m.peer);
    const std::string what = "TsSsh cat " + std::to_string(mib) + " MiB, GetReceivedText";
    bench::printInfoRatio(what.c_str(), "ssh client", m.ours, m.peer);
    char detail[48];
    std::snprintf(detail, sizeof detail, " (%ld MiB text)", mib);
    bench::printMemoryTimes((what + ", peak").c_str(), peak / static_cast<double>(mib), 3.0,
                            detail);
    return 0;
}
