#pragma once
// A local login for the sshd session tests: made with useradd for this
// process only (name carries the pid), a random password held in memory,
// its home in a private directory; removed again when the object goes,
// with every process still running under it. Accounts left by test
// processes that were killed are removed first. Needs root; `ok` tells
// whether it could be made and `why` says what failed.
#include "tests/peers/SshdPeer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tessaro::testpeer {

class SshTestAccount {
public:
    static constexpr const char* kPrefix = "tsssh";

    SshTestAccount() {
        if (::geteuid() != 0) {
            why = "making a local account needs root";
            return;
        }
        removeStale();
        name = kPrefix + std::to_string(::getpid());
        char tmpl[] = "/tmp/ts_sshhome_XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why = "cannot make a home directory under /tmp";
            return;
        }
        home = tmpl;
        std::random_device rd;
        static const char* chars = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        for (int i = 0; i < 20; ++i)
            password += chars[rd() % 56];
        remove(name);
        // Another test process may hold the account files' lock: useradd
        // and chpasswd wait for it (they fail at once while it is held).
        std::string out;
        for (int i = 0; i < 100 && !created; ++i) {
            created = run("useradd -M -d '" + home + "' -s /bin/sh " + name, out);
            if (!created) ::usleep(100000);
        }
        if (!created) {
            why = "useradd failed: " + out;
            return;
        }
        run("chown " + name + " '" + home + "'", out);
        // The password goes through a pipe, never a command line.
        for (int i = 0; i < 100 && !ok; ++i) {
            FILE* p = ::popen("chpasswd 2>/dev/null", "w");
            if (!p) break;
            std::fprintf(p, "%s:%s\n", name.c_str(), password.c_str());
            ok = ::pclose(p) == 0;
            if (!ok) ::usleep(100000);
        }
        if (!ok) why = "chpasswd failed";
    }
    ~SshTestAccount() {
        if (created) remove(name);
        if (!home.empty()) runQuiet("rm -rf '" + home + "'");
    }
    SshTestAccount(const SshTestAccount&) = delete;
    SshTestAccount& operator=(const SshTestAccount&) = delete;

    // A new Ed25519 key pair at keyPath (no passphrase) whose public half
    // the account accepts: for the ssh client as a peer.
    bool authorizeNewKey(const std::string& keyPath) const {
        return runQuiet("ssh-keygen -q -t ed25519 -N '' -f '" + keyPath + "'") &&
               runQuiet("mkdir -p '" + home + "/.ssh' && cp '" + keyPath + ".pub' '" + home +
                        "/.ssh/authorized_keys' && chown -R " + name + " '" + home + "'");
    }

    bool ok = false;
    bool created = false;
    std::string name, password, home, why;

private:
    static bool run(const std::string& cmd, std::string& out) {
        out.clear();
        FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
        if (!p) return false;
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        return ::pclose(p) == 0;
    }
    // userdel refuses while the user runs a process (a command sshd
    // started and a test left behind): end those first.
    static void remove(const std::string& user) {
        std::string out;
        for (int i = 0; i < 100; ++i) {
            runQuiet("pkill -KILL -u " + user);
            if (run("userdel " + user, out) || out.find("does not exist") != std::string::npos)
                return;
            ::usleep(100000);
        }
    }
    // Accounts of test processes that no longer run, with their homes.
    static void removeStale() {
        std::ifstream passwd("/etc/passwd");
        std::string line;
        std::vector<std::pair<std::string, std::string>> stale;
        while (std::getline(passwd, line)) {
            std::vector<std::string> f;
            std::stringstream ss(line);
            for (std::string part; std::getline(ss, part, ':');)
                f.push_back(part);
            if (f.size() < 6 || f[0].rfind(kPrefix, 0) != 0) continue;
            const std::string digits = f[0].substr(std::string(kPrefix).size());
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const pid_t pid = static_cast<pid_t>(std::stol(digits));
            if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
            stale.emplace_back(f[0], f[5]);
        }
        for (const auto& [user, dir] : stale) {
            remove(user);
            if (dir.rfind("/tmp/ts_sshhome_", 0) == 0) runQuiet("rm -rf '" + dir + "'");
        }
    }
};

} // namespace tessaro::testpeer
