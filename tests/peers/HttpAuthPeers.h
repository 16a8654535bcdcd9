#pragma once

// Peers for the HTTP authentication and redirect tests, each on 127.0.0.1
// with its own temporary folder and stopped by its own process id:
// tests/peers/http_auth_server.py (redirect chains, Basic, Digest without
// qop and MD5-sess, NTLM checked with python3-ntlm-auth), lighttpd with
// Digest logins from an htdigest file, and squid asking for NTLM (checked by
// a helper of ours with python3-ntlm-auth).

#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpPeers.h"
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::testpeer {

// An OpenSSL configuration with the legacy provider loaded (MD4 for NTLM).
inline std::string legacyProviderConf(const std::string& dir) {
    const std::string path = dir + "/openssl.cnf";
    std::ofstream(path) << "openssl_conf = init\n[init]\nproviders = p\n[p]\ndefault = d\n"
                           "legacy = l\n[d]\nactivate = 1\n[l]\nactivate = 1\n";
    return path;
}

// tests/peers/http_auth_server.py: pages behind Basic, Digest and NTLM logins.
class AuthTestServer : public RecordingPythonServer {
public:
    AuthTestServer(const std::string& user, const std::string& password, const std::string& domain)
        : RecordingPythonServer("httpauth", "http_auth_server.py", {user, password, domain},
                                [](const std::string& dir) {
                                    return std::vector<std::string>{"OPENSSL_CONF=" +
                                                                    legacyProviderConf(dir)};
                                }) {}
};

// lighttpd with Digest logins under /md5/ (the user given, realm "tsrealm");
// the caller puts files below www().
class LighttpdDigest {
public:
    LighttpdDigest(const std::string& user, const std::string& password) {
        dir = makePeerDir("lighttpd");
        port = freeLoopbackPort();
        std::system(("mkdir -p " + dir + "/www/md5 && chmod -R 755 " + dir).c_str());
        std::system(("printf '%s' '" + user + ":tsrealm:" + password + "' | md5sum | " +
                     "sed 's/^\\([0-9a-f]*\\).*/" + user + ":tsrealm:\\1/' > " + dir + "/htdigest")
                        .c_str());
        std::ofstream(dir + "/lighttpd.conf")
            << "server.document-root = \"" << dir << "/www\"\nserver.port = " << port
            << "\nserver.bind = \"127.0.0.1\"\nserver.errorlog = \"" << dir << "/error.log\"\n"
            << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
            << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir
            << "/htdigest\"\nauth.require = ( \"/md5/\" => (\"method\" => \"digest\", "
            << "\"realm\" => \"tsrealm\", \"require\" => \"valid-user\") )\n";
    }
    bool start() {
        m_child = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", dir + "/lighttpd.conf"});
        return waitForPort(port);
    }
    ~LighttpdDigest() {
        m_child.reset();
        removePeerDir(dir);
    }
    std::string www() const { return dir + "/www/"; }
    std::string dir;
    int port = 0;

private:
    std::unique_ptr<ChildProcess> m_child;
};

// squid as an HTTP proxy that lets through only clients logged in by the
// auth_param lines given ("@DIR@" in them stands for its folder), with its
// access log. The environment goes to squid and its helpers. `ready` once
// squid's own log says it accepts connections on `port` and, when
// helperReady is given, that many of its helpers have written that line
// (squid puts their standard error into its log): a client's first login
// then does not race the helpers' start. The files in copyIn are copied into
// its folder first: squid and its helpers run as squid's own user, which may
// not reach the checkout (a clone in a private folder).
class SquidProxy {
public:
    SquidProxy(const char* name, const std::string& authLines,
               const std::function<std::vector<std::string>(const std::string&)>& env,
               const std::string& helperReady = "", int helpers = 0,
               const std::vector<std::string>& copyIn = {}) {
        dir = makePeerDir(name);
        std::system(("chmod 777 " + dir).c_str());
        for (const std::string& file : copyIn)
            if (std::system(("cp '" + file + "' " + dir + "/ && chmod a+r " + dir + "/" +
                             file.substr(file.rfind('/') + 1))
                                .c_str()) != 0)
                return;
        std::string auth = authLines;
        for (size_t at; (at = auth.find("@DIR@")) != std::string::npos;)
            auth.replace(at, 5, dir);
        // A service name of its own: squid names its shared memory after
        // it, and squids of tests running at once must not share that.
        const std::string service = "ts" + dir.substr(dir.rfind('-') + 1);
        // The port was only free a moment ago: another program may take it
        // first, and squid then ends ("Unable to open HTTP Socket"). Another
        // port is tried then; a listener that is not this squid never counts.
        for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
            m_child.reset();
            std::remove((dir + "/cache.log").c_str());
            port = freeLoopbackPort();
            std::ofstream(dir + "/squid.conf")
                << "http_port 127.0.0.1:" << port << "\n"
                << auth << "acl authed proxy_auth REQUIRED\n"
                << "http_access allow authed\nhttp_access deny all\ncache deny all\n"
                << "pid_filename " << dir << "/squid.pid\ncache_log " << dir << "/cache.log\n"
                << "access_log " << dir << "/access.log\ncoredump_dir " << dir << "\n"
                << "netdb_filename none\nshutdown_lifetime 0 seconds\n";
            m_child = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/sbin/squid", "-n", service, "-N", "-f",
                                         dir + "/squid.conf"},
                env(dir));
            const std::string listening = "local=127.0.0.1:" + std::to_string(port) + " ";
            bool ended = false;
            testhelp::waitUntil(
                [&] {
                    const std::string log = fileText(dir + "/cache.log");
                    ready = log.find(listening) != std::string::npos &&
                            (helpers == 0 || countLines(log, helperReady) >= helpers);
                    ended = !ready && m_child->exited();
                    return ready || ended;
                },
                std::chrono::seconds(120));
        }
    }
    ~SquidProxy() {
        m_child.reset();
        removePeerDir(dir);
    }
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;
    std::string accessLog() const { return fileText(dir + "/access.log"); }
    // squid's own log (helper starts, errors): for failure messages.
    std::string cacheLog() const { return "\nsquid cache.log:\n" + fileText(dir + "/cache.log"); }
    std::string dir;
    int port = 0;
    bool ready = false;

private:
    static std::string fileText(const std::string& path) {
        std::ifstream f(path);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    static int countLines(const std::string& text, const std::string& line) {
        int n = 0;
        for (size_t at = text.find(line + "\n"); at != std::string::npos;
             at = text.find(line + "\n", at + 1))
            ++n;
        return n;
    }
    std::unique_ptr<ChildProcess> m_child;
};

// squid letting through only NTLM-authenticated clients;
// tests/peers/squid_ntlm_helper.py (run from squid's folder) checks the
// NTLMv2 answer for the user, password and domain given.
class SquidNtlm : public SquidProxy {
public:
    SquidNtlm(const std::string& user, const std::string& password, const std::string& domain)
        : SquidProxy("squid",
                     "auth_param ntlm program /usr/bin/python3 @DIR@/squid_ntlm_helper.py " + user +
                         " " + password + " " + domain + "\nauth_param ntlm children 2 startup=2\n",
                     [](const std::string& d) {
                         return std::vector<std::string>{"OPENSSL_CONF=" + legacyProviderConf(d)};
                     },
                     "squid_ntlm_helper ready", 2,
                     {std::string(TS_SOURCE_DIR) + "/tests/peers/squid_ntlm_helper.py"}) {}
};

} // namespace tessaro::testpeer
