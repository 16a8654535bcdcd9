#pragma once

// FTP peers for the FTP engine's tests: a scripted control-channel server on
// 127.0.0.1 (greetings, odd replies, one-time-password challenges, an FTP
// proxy that records what it gets), and a real pyftpdlib server.

#include "tests/peers/ChildProcess.h"
#include "tests/peers/LoopbackPeer.h"
#include "tests/peers/PeerProgram.h"

#include <cstdlib>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tessaro::testpeer {

// Answers each command line with the reply its function gives ("" closes
// the connection, kNoReply sends nothing for now: a server that answers
// late puts the answer before a later reply). The greeting goes out first;
// each connection the peer accepts gets the next greeting of the list (the
// last one repeats).
class ScriptedFtpPeer {
public:
    using Responder = std::function<std::string(const std::string& command)>;
    static constexpr const char* kNoReply = "\x01(no reply)";

    ScriptedFtpPeer(std::vector<std::string> greetings, Responder responder)
        : m_greetings(std::move(greetings)), m_responder(std::move(responder)),
          m_peer([this](int fd) { serve(fd); }) {}

    int port() const { return m_peer.port(); }
    // Every command line received, without CRLF, across connections.
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    int connections() const { return m_peer.accepted(); }

private:
    void serve(int fd) {
        std::string greeting;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            size_t i = m_served < m_greetings.size() ? m_served : m_greetings.size() - 1;
            greeting = m_greetings[i];
            ++m_served;
        }
        if (!sendText(fd, greeting)) return;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            std::string line = recvUntil(fd, "\r\n");
            if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) return;
            line.resize(line.size() - 2);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_commands.push_back(line);
            }
            std::string reply = m_responder(line);
            if (reply == kNoReply) continue;
            if (reply.empty() || !sendText(fd, reply)) return;
            if (line == "QUIT") return;
        }
    }

    std::vector<std::string> m_greetings;
    Responder m_responder;
    std::mutex m_mutex;
    std::vector<std::string> m_commands;
    size_t m_served = 0;
    LoopbackPeer m_peer;
};

// pyftpdlib serving a folder (tests/peers/ftp_server.py): user "user",
// password "secret", and anonymous.
class PyFtpServer {
public:
    explicit PyFtpServer(const std::string& root, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         TS_SOURCE_DIR "/tests/peers/ftp_server.py", root};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_child = std::make_unique<ChildProcess>(argv);
        port = std::atoi(m_child->readLine().c_str());
        ready = port > 0 && waitForPort(port);
    }
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> m_child;
};

// What a server wrote to a file of its folder so far ("" when nothing).
inline std::string peerFileText(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// A fresh temporary folder, removed with its content.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/tsftpXXXXXX";
        if (::mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
};

// proftpd on a free 127.0.0.1 port, run unprivileged from a temporary
// folder: user "user" with password "secret" whose home is `root`, mod_tls
// with the given certificate at its TLS defaults (data connections must
// resume the control connection's TLS session), mod_digest for XCRC. With implicit set the server
// speaks TLS from the first byte. A fixed port (21, 990: root only) replaces the free one; an empty
// certificate leaves TLS off (plain FTP only). Another password (UTF-8, no single quote) may
// replace "secret"; extraConf is added to the configuration. The installed proftpd runs, or else
// the copy tools/install-deps.sh unpacked where installing it would have removed another FTP
// server; with neither, ready stays false and the reason goes to standard error.
class ProftpdServer {
public:
    ProftpdServer(const std::string& root, const std::string& certPem, const std::string& keyPem,
                  bool implicit = false, const std::string& address = "127.0.0.1",
                  int fixedPort = 0, const std::string& password = "secret",
                  const std::string& extraConf = "") {
        const std::string d = m_dir.path;
        if (d.empty()) return;
        const PeerProgram proftpd = findPeerProgram("proftpd-core", "proftpd", "/usr/sbin/proftpd");
        if (proftpd.path.empty()) {
            std::fprintf(stderr, "%s\n", proftpd.why.c_str());
            return;
        }
        port = fixedPort != 0 ? fixedPort : freeLoopbackPort();
        const bool tls = !certPem.empty();
        const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
        auto run = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
        if (tls && !run("cp '" + certPem + "' " + d + "/cert.pem && cp '" + keyPem + "' " + d +
                        "/key.pem && chmod 600 " + d + "/key.pem"))
            return;
        if (!run("chmod 700 " + d)) return;
        // The password file holds a SHA-512 crypt hash made by openssl.
        if (!run("printf 'user:%s:" + uid + ":" + gid + "::" + root +
                 ":/bin/sh\\n' "
                 "\"$(openssl passwd -6 '" +
                 password + "')\" > " + d + "/passwd && printf 'grp:x:" + gid + ":\\n' > " + d +
                 "/group && chmod 600 " + d + "/passwd " + d + "/group"))
            return;
        std::string conf = "ServerName \"Tessaro test\"\nServerType standalone\n"
                           "Port " +
                           std::to_string(port) + "\nDefaultAddress " + address +
                           "\n"
                           "SocketBindTight on\nUseIPv6 off\n"
                           "User " +
                           userName() + "\nGroup " + groupName() +
                           "\nRootLogin on\n"
                           "PidFile " +
                           d + "/proftpd.pid\nScoreboardFile " + d +
                           "/scoreboard\n"
                           "DelayTable none\nWtmpLog off\nRequireValidShell off\n"
                           "<IfModule mod_delay.c>\nDelayEngine off\n</IfModule>\n"
                           "AuthOrder mod_auth_file.c\nAuthUserFile " +
                           d +
                           "/passwd\n"
                           "AuthGroupFile " +
                           d +
                           "/group\nDefaultRoot ~\nUseReverseDNS off\n"
                           "SystemLog " +
                           d +
                           "/system.log\nTransferLog none\n"
                           "MaxInstances 50\nAllowOverwrite on\nAllowRetrieveRestart on\n"
                           "AllowStoreRestart on\nModulePath " +
                           proftpd.root +
                           "/usr/lib/proftpd\n"
                           "LoadModule mod_tls.c\nLoadModule mod_digest.c\n"
                           "<IfModule mod_digest.c>\nDigestEngine on\n</IfModule>\n";
        if (tls)
            conf += "<IfModule mod_tls.c>\nTLSEngine on\nTLSLog " + d +
                    "/tls.log\n"
                    "TLSRSACertificateFile " +
                    d +
                    "/cert.pem\n"
                    "TLSRSACertificateKeyFile " +
                    d + "/key.pem\n" + std::string(implicit ? "TLSOptions UseImplicitSSL\n" : "") +
                    "TLSVerifyClient off\nTLSRequired off\n</IfModule>\n";
        conf += extraConf;
        {
            FILE* f = std::fopen((d + "/proftpd.conf").c_str(), "w");
            if (!f) return;
            std::fputs(conf.c_str(), f);
            std::fclose(f);
        }
        m_child = std::make_unique<ChildProcess>(
            std::vector<std::string>{proftpd.path, "-n", "-q", "-c", d + "/proftpd.conf"});
        ready = waitForPort(port, address.c_str());
    }
    // mod_tls's log so far.
    std::string tlsLog() const { return peerFileText(m_dir.path + "/tls.log"); }
    int port = 0;
    bool ready = false;

private:
    static std::string userName() {
        passwd* pw = ::getpwuid(::getuid());
        return pw ? pw->pw_name : "root";
    }
    static std::string groupName() {
        group* gr = ::getgrgid(::getgid());
        return gr ? gr->gr_name : "root";
    }
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_child;
};

// vsftpd (unpacked by tools/install-deps.sh, or installed) on a free 127.0.0.1 port with
// TLS at its defaults, data connections that must resume the control
// connection's TLS session among them. The login is anonymous (vsftpd's
// local logins need a PAM service of the system), chrooted to `root`; its
// sub-folder "pub" takes uploads, new folders, renames and deletions.
// debug_ssl puts each TLS session's state ("reused", "not reused") in the
// log; extraConf is added to the configuration. ready stays false, with
// `why` set, where it cannot run.
class VsftpdServer {
public:
    VsftpdServer(const std::string& root, const std::string& certPem, const std::string& keyPem,
                 const std::string& extraConf = "") {
        const std::string d = m_dir.path;
        passwd* ftpUser = ::getpwnam("ftp");
        const PeerProgram vsftpd = findPeerProgram("vsftpd", "vsftpd", "/usr/sbin/vsftpd");
        if (vsftpd.path.empty()) {
            why = vsftpd.why;
            return;
        }
        if (ftpUser == nullptr || ::getuid() != 0) {
            why = "vsftpd's anonymous login needs root and the system user \"ftp\"";
            return;
        }
        if (d.empty()) return;
        port = freeLoopbackPort();
        const std::string owner = std::to_string(ftpUser->pw_uid);
        auto run = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
        // The anonymous user reads the served tree and writes in pub only:
        // vsftpd refuses a chroot folder its user may write to.
        if (!run("chmod 755 '" + root + "' " + d + " && mkdir -p '" + root + "/pub' " + d +
                 "/empty && chown " + owner + " '" + root + "/pub' && cp '" + certPem + "' " + d +
                 "/cert.pem && cp '" + keyPem + "' " + d + "/key.pem && chmod 600 " + d +
                 "/key.pem"))
            return;
        const std::string conf =
            "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
            std::to_string(port) +
            "\nbackground=NO\n"
            "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\nanon_root=" +
            root +
            "\nftp_username=ftp\nwrite_enable=YES\nanon_upload_enable=YES\n"
            "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
            "secure_chroot_dir=" +
            d +
            "/empty\n"
            "ssl_enable=YES\nallow_anon_ssl=YES\nrsa_cert_file=" +
            d + "/cert.pem\nrsa_private_key_file=" + d +
            "/key.pem\n"
            "vsftpd_log_file=" +
            d + "/vsftpd.log\nxferlog_enable=YES\ndual_log_enable=YES\nlog_ftp_protocol=YES\n" +
            "debug_ssl=YES\n" + extraConf;
        {
            FILE* f = std::fopen((d + "/vsftpd.conf").c_str(), "w");
            if (!f) return;
            std::fputs(conf.c_str(), f);
            std::fclose(f);
        }
        m_child = std::make_unique<ChildProcess>(
            std::vector<std::string>{vsftpd.path, d + "/vsftpd.conf"});
        ready = waitForPort(port);
    }
    // The server's log so far.
    std::string log() const { return peerFileText(m_dir.path + "/vsftpd.log"); }
    int port = 0;
    bool ready = false;
    std::string why;

private:
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_child;
};

// The scripted listing server (tests/peers/ftp_listing_server.py) with the
// given JSON spec; commands() gives every command line it received.
class ListingFtpServer {
public:
    explicit ListingFtpServer(const std::string& specJson) {
        if (m_dir.path.empty()) return;
        {
            FILE* f = std::fopen((m_dir.path + "/spec.json").c_str(), "w");
            if (!f) return;
            std::fputs(specJson.c_str(), f);
            std::fclose(f);
        }
        m_child = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", TS_SOURCE_DIR "/tests/peers/ftp_listing_server.py",
            m_dir.path + "/spec.json", m_dir.path + "/commands.log"});
        port = std::atoi(m_child->readLine().c_str());
        ready = port > 0 && waitForPort(port);
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        FILE* f = std::fopen((m_dir.path + "/commands.log").c_str(), "rb");
        if (!f) return out;
        std::string line;
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        std::fclose(f);
        return out;
    }
    int port = 0;
    bool ready = false;

private:
    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_child;
};

} // namespace tessaro::testpeer
