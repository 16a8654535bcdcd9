#pragma once

// dovecot (POP3) on 127.0.0.1 for the POP3 client tests: a configuration of
// its own in a temporary folder, one user with a password, a Maildir the test
// seeds, plain POP3 on a free port and, when a certificate is given, STLS
// there and POP3 over TLS from the first byte on a second port.
// Runs in the foreground and is stopped by its process id. Where
// dovecot-pop3d is missing (tools/install-deps.sh leaves it out beside
// another POP3 server), `why` says so and nothing is set up.

#include "tests/peers/ChildProcess.h"
#include "tests/peers/PeerProgram.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace tessaro::testpeer {

class DovecotServer {
public:
    // certFile/keyFile: PEM files for STLS (empty: no TLS). clientCaFile:
    // logins over TLS then need a client certificate issued by that CA.
    // plainPort: the POP3 port to listen on (0: a free one).
    DovecotServer(const std::string& user, const std::string& password,
                  const std::string& certFile = "", const std::string& keyFile = "",
                  const std::string& clientCaFile = "", int plainPort = 0) {
        // dovecot-pop3d's own program: dovecot itself may be there without it.
        const PeerProgram pop3 = findPeerProgram("dovecot-pop3d", "", "/usr/lib/dovecot/pop3");
        if (pop3.path.empty()) {
            why = pop3.why;
            return;
        }
        char tmpl[] = "/tmp/ts-dovecot-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        maildir = dir + "/home/" + user + "/Maildir";
        std::system(("chmod 755 " + dir + " && mkdir -p " + maildir + "/cur " + maildir + "/new " +
                     maildir + "/tmp " + dir + "/run")
                        .c_str());
        std::ofstream(dir + "/passwd") << user << ":{PLAIN}" << password << "\n";
        port = plainPort != 0 ? plainPort : freeLoopbackPort();
        if (!certFile.empty()) sslPort = freeLoopbackPort();

        // As root the mail processes run as the package's own user; as
        // anyone else, as that user.
        const bool root = ::geteuid() == 0;
        std::string me = "dovecot";
        if (!root) {
            passwd* pw = ::getpwuid(::geteuid());
            me = pw ? pw->pw_name : "nobody";
        }
        m_mailUser = me;
        m_user = user;
        std::ofstream conf(dir + "/dovecot.conf");
        conf
            << "base_dir = " << dir << "/run\n"
            << "state_dir = " << dir << "/state\n"
            << "log_path = " << dir << "/dovecot.log\n"
            << "protocols = pop3\nlisten = 127.0.0.1\n"
            << "disable_plaintext_auth = no\nauth_mechanisms = plain login\n"
            // A refused login answers at once rather than after two seconds.
            << "auth_failure_delay = 0\n"
            << "first_valid_uid = 1\nfirst_valid_gid = 1\n"
            << "pop3_uidl_format = %08Xu%08Xv\n"
            << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << dir << "/passwd\n}\n"
            << "userdb {\n  driver = static\n  args = uid=" << me << " gid=" << me
            << " home=" << dir << "/home/%u\n}\n"
            << "mail_location = maildir:~/Maildir\n"
            << "service anvil {\n  chroot =\n}\n"
            << "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = 127.0.0.1\n"
            << "    port = " << port << "\n  }\n  inet_listener pop3s {\n    address = 127.0.0.1\n"
            << "    port = " << sslPort << "\n  }\n}\n";
        if (!root)
            conf << "default_internal_user = " << me << "\ndefault_login_user = " << me
                 << "\ndefault_internal_group = " << me << "\n";
        if (certFile.empty()) {
            conf << "ssl = no\n";
        } else {
            conf << "ssl = yes\nssl_cert = <" << certFile << "\nssl_key = <" << keyFile << "\n";
            if (!clientCaFile.empty())
                conf << "ssl_ca = <" << clientCaFile << "\nssl_verify_client_cert = yes\n"
                     << "auth_ssl_require_client_cert = yes\nssl_require_crl = no\n";
        }
    }
    ~DovecotServer() {
        m_child.reset();
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    // Stores a message file (written as given) in the Maildir.
    void addMessage(const std::string& name, const std::string& text) {
        std::ofstream(maildir + "/cur/" + name + ":2,S", std::ios::binary) << text;
    }

    // Stops the server as a restart does: each session says "-ERR [SYS/TEMP]
    // Server shutting down." and closes (at once: left to the stopping
    // master, a session lingers for half a minute). start() brings it back
    // on the same ports.
    void stop() {
        std::system(
            ("/usr/bin/doveadm -c " + dir + "/dovecot.conf kick " + m_user + " >/dev/null 2>&1")
                .c_str());
        m_child.reset();
    }

    // Starts the server once the Maildir is seeded.
    bool start() {
        if (::geteuid() == 0)
            std::system(("chown -R " + m_mailUser + ": " + dir + "/home").c_str());
        m_child = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", dir + "/dovecot.conf"});
        return waitForPort(port) && (sslPort == 0 || waitForPort(sslPort));
    }

    std::string dir;
    std::string maildir;
    int port = 0;
    int sslPort = 0; // 0: no TLS listener
    std::string why; // why the server cannot run here ("" when it can)

private:
    std::string m_mailUser;
    std::string m_user;
    std::unique_ptr<ChildProcess> m_child;
};

} // namespace tessaro::testpeer
