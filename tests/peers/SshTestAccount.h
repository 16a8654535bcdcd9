#pragma once
// A local login for the sshd session tests: made with useradd for this
// process only (name carries the pid), a random password held in memory,
// its home in a private directory; removed again when the object goes.
// Needs root; `ok` tells whether it could be made.
#include "tests/peers/SshdPeer.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace tessaro::testpeer {

class SshTestAccount {
public:
    SshTestAccount() {
        if (::geteuid() != 0) return;
        name = "tsssh" + std::to_string(::getpid());
        char tmpl[] = "/tmp/ts_sshhome_XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        home = tmpl;
        std::random_device rd;
        static const char* chars = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
        for (int i = 0; i < 20; ++i) password += chars[rd() % 56];
        runQuiet("userdel " + name);
        // Another test process may hold the account files' lock for a moment.
        bool added = false;
        for (int i = 0; i < 20 && !added; ++i) {
            added = runQuiet("useradd -M -d '" + home + "' -s /bin/sh " + name);
            if (!added) ::usleep(100000);
        }
        if (!added) return;
        created = true;
        runQuiet("chown " + name + " '" + home + "'");
        // The password goes through a pipe, never a command line.
        for (int i = 0; i < 20 && !ok; ++i) {
            FILE* p = ::popen("chpasswd 2>/dev/null", "w");
            if (!p) return;
            std::fprintf(p, "%s:%s\n", name.c_str(), password.c_str());
            ok = ::pclose(p) == 0;
            if (!ok) ::usleep(100000);
        }
    }
    ~SshTestAccount() {
        for (int i = 0; i < 20 && created && !runQuiet("userdel " + name); ++i)
            ::usleep(100000);
        if (!home.empty()) runQuiet("rm -rf '" + home + "'");
    }
    SshTestAccount(const SshTestAccount&) = delete;
    SshTestAccount& operator=(const SshTestAccount&) = delete;

    bool ok = false;
    bool created = false;
    std::string name, password, home;
};

} // namespace tessaro::testpeer
