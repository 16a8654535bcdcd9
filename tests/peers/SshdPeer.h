#pragma once
// A real OpenSSH sshd for the SSH tests: its own directory under /tmp with
// fresh RSA 2048 and DSA host keys made by ssh-keygen, a private config that
// adds the older algorithms, listening on 127.0.0.1 on a free port. Extra
// "-o" options narrow what it offers. Stopped (by its process id) and
// removed when the object goes.
#include "tests/peers/ChildProcess.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessaro::testpeer {

inline bool runQuiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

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
               runQuiet("ssh-keygen -q -t dsa -N '' -f '" + dir + "/hk_dsa'");
    }

    // keepPort restarts on the port of the last start.
    bool start(const std::vector<std::string>& options = {}, bool keepPort = false) {
        stop();
        ::mkdir("/run/sshd", 0755); // privilege-separation directory sshd insists on
        if (!keepPort || port == 0) port = freeLoopbackPort();
        std::ofstream(dir + "/sshd_config")
            << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << dir
            << "/hk_rsa\nHostKey " << dir << "/hk_dsa\nPidFile none\nStrictModes no\nUsePAM no\n"
            << "KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,"
               "diffie-hellman-group-exchange-sha1\n"
            << "Ciphers +aes256-cbc,aes128-cbc,3des-cbc\nMACs +hmac-md5\n"
            << "HostKeyAlgorithms +ssh-rsa,ssh-dss\nLoginGraceTime 20\n";
        std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-f", dir + "/sshd_config",
                                         "-E", dir + "/sshd.log"};
        for (const std::string& o : options) {
            argv.push_back("-o");
            argv.push_back(o);
        }
        proc = std::make_unique<ChildProcess>(argv);
        return waitForPort(port);
    }
    void stop() { proc.reset(); }

    std::string rsaPub() const { return dir + "/hk_rsa.pub"; }
    std::string dsaPub() const { return dir + "/hk_dsa.pub"; }

    std::string dir;
    int port = 0;
    std::unique_ptr<ChildProcess> proc;
};

} // namespace tessaro::testpeer
