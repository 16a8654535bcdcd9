#pragma once
// A real OpenSSH sshd for the SSH tests: its own directory under /tmp with
// fresh host keys made by ssh-keygen (RSA 2048, ECDSA P-256 and P-384,
// Ed25519, DSA), a private config that leaves every algorithm list at the
// distribution's default and offers the RSA, ECDSA P-256 and Ed25519 keys
// (the set Debian's sshd makes), listening on 127.0.0.1 on a free port.
// Extra "-o" options narrow what it offers; `legacy` adds the retired
// algorithms and the DSA key, for the tests about old servers only.
// Stopped (by its process id) and removed when the object goes.
#include "tests/peers/ChildProcess.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessaro::testpeer {

inline bool runQuiet(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

class SshdPeer {
public:
    // A directory with host keys; reused by restarts so the keys stay.
    explicit SshdPeer(const std::vector<std::string>& options = {}, bool start = true) {
        char tmpl[] = "/tmp/ts_sshd_XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir = tmpl;
        makeKeys();
        if (start) this->start(options);
    }
    ~SshdPeer() {
        stop();
        if (!dir.empty()) runQuiet("rm -rf '" + dir + "'");
    }
    SshdPeer(const SshdPeer&) = delete;
    SshdPeer& operator=(const SshdPeer&) = delete;

    bool makeKeys() {
        runQuiet("rm -f '" + dir + "'/hk_*");
        return runQuiet("ssh-keygen -q -t rsa -b 2048 -N '' -f '" + dir + "/hk_rsa'") &&
               runQuiet("ssh-keygen -q -t ecdsa -b 256 -N '' -f '" + dir + "/hk_ecdsa'") &&
               runQuiet("ssh-keygen -q -t ecdsa -b 384 -N '' -f '" + dir + "/hk_ecdsa384'") &&
               runQuiet("ssh-keygen -q -t ed25519 -N '' -f '" + dir + "/hk_ed25519'") &&
               runQuiet("ssh-keygen -q -t dsa -N '' -f '" + dir + "/hk_dsa'");
    }

    // keepPort restarts on the port of the last start.
    bool start(const std::vector<std::string>& options = {}, bool keepPort = false) {
        stop();
        ::mkdir("/run/sshd", 0755); // privilege-separation directory sshd insists on
        if (!keepPort || port == 0) port = freeLoopbackPort();
        std::ofstream conf(dir + "/sshd_config");
        conf << "ListenAddress 127.0.0.1\nPort " << port << "\n";
        std::vector<std::string> keys = hostKeys;
        if (legacy) keys.push_back("dsa");
        for (const std::string& k : keys)
            conf << "HostKey " << dir << "/hk_" << k << "\n";
        conf << "PidFile none\nStrictModes no\nUsePAM no\nLoginGraceTime 20\n";
        if (legacy)
            conf << "KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
                    "diffie-hellman-group-exchange-sha1\n"
                 << "Ciphers +aes256-cbc,aes128-cbc,3des-cbc\nMACs +hmac-md5\n"
                 << "HostKeyAlgorithms +ssh-rsa,ssh-dss\n";
        conf.close();
        std::vector<std::string> argv = {"/usr/sbin/sshd",     "-D", "-f",
                                         dir + "/sshd_config", "-E", dir + "/sshd.log"};
        for (const std::string& o : options) {
            argv.push_back("-o");
            argv.push_back(o);
        }
        proc = std::make_unique<ChildProcess>(argv);
        return waitForPort(port);
    }
    void stop() { proc.reset(); }

    // The public half of a host key: "rsa", "ecdsa", "ecdsa384", "ed25519", "dsa".
    std::string pub(const std::string& kind) const { return dir + "/hk_" + kind + ".pub"; }
    std::string rsaPub() const { return pub("rsa"); }
    std::string dsaPub() const { return pub("dsa"); }

    // The host keys the next start offers (files hk_<name> in dir).
    std::vector<std::string> hostKeys = {"rsa", "ecdsa", "ed25519"};
    // Adds the retired algorithms and the DSA key to the next start.
    bool legacy = false;
    std::string dir;
    int port = 0;
    std::unique_ptr<ChildProcess> proc;
};

} // namespace tessaro::testpeer
