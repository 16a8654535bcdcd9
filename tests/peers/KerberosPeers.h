#pragma once

// A Kerberos realm of its own for the Negotiate tests, and the servers that
// ask for Negotiate logins, all on 127.0.0.1 and in temporary folders that
// go with the objects:
// - KerberosRealm: MIT krb5kdc with a fresh database (kdb5_util,
//   kadmin.local), a user principal with a password and the service
//   principal HTTP/localhost in a keytab. While it lives, KRB5_CONFIG of
//   the test process points at its krb5.conf and KRB5CCNAME at a cache in
//   its folder (both restored afterwards), so the library under test finds
//   this realm and nothing else. Where MIT Kerberos' server or client
//   programs are missing (tools/install-deps.sh leaves them out beside
//   Heimdal's), `why` says so and nothing is set up.
// - ApacheNegotiate: apache2 with mod_auth_gssapi, every page behind a
//   Negotiate login checked against the realm's keytab; /cgi/echo answers
//   with the logged-in user, the method and the request body.
// - SquidNegotiate: squid letting through only clients that log in with
//   Negotiate (its negotiate_kerberos_auth helper, same keytab).

#include "tests/peers/ChildProcess.h"
#include "tests/peers/HttpAuthPeers.h"
#include "tests/peers/HttpPeers.h"
#include "tests/peers/PeerProgram.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::testpeer {

class KerberosRealm {
public:
    static constexpr const char* kRealm = "TS.TEST";

    KerberosRealm(const std::string& user, const std::string& password)
        : user(user), password(password) {
        for (const auto& [package, program] :
             {std::pair{"krb5-kdc", "/usr/sbin/krb5kdc"},
              std::pair{"krb5-admin-server", "/usr/sbin/kadmin.local"},
              std::pair{"krb5-user", "/usr/bin/kinit"}}) {
            const PeerProgram p = findPeerProgram(package, "", program);
            if (p.path.empty()) {
                why = p.why;
                return;
            }
        }
        dir = makePeerDir("krb5");
        kdcPort = freeLoopbackPort();
        const std::string d = dir + "/";
        const std::string port = std::to_string(kdcPort);
        // No DNS anywhere: the realm, its KDC and the service names are
        // exactly what is written here.
        std::ofstream(d + "krb5.conf")
            << "[libdefaults]\n default_realm = " << kRealm
            << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
            << " dns_canonicalize_hostname = false\n rdns = false\n"
            << "[realms]\n " << kRealm << " = {\n  kdc = 127.0.0.1:" << port << "\n }\n";
        std::ofstream(d + "kdc.conf")
            << "[kdcdefaults]\n kdc_listen = 127.0.0.1:" << port
            << "\n kdc_tcp_listen = 127.0.0.1:" << port << "\n[realms]\n " << kRealm
            << " = {\n  database_name = " << d << "principal\n  key_stash_file = " << d
            << "stash\n  acl_file = " << d << "kadm5.acl\n }\n[logging]\n kdc = FILE:" << d
            << "kdc.log\n";
        env = {"KRB5_CONFIG=" + d + "krb5.conf", "KRB5_KDC_PROFILE=" + d + "kdc.conf",
               "KRB5RCACHEDIR=" + d, "KRB5CCNAME=FILE:" + d + "ccache"};
        const std::string prefix = "env " + joinEnv() + " ";
        const std::string quiet = " >>" + d + "setup.log 2>&1";
        bool ok = std::system((prefix + "/usr/sbin/kdb5_util create -s -r " + kRealm +
                               " -P masterkey-" + port + quiet)
                                  .c_str()) == 0;
        ok = ok && admin("addprinc -pw " + password + " " + user);
        ok = ok && admin("addprinc -randkey HTTP/localhost");
        ok = ok && admin("ktadd -k " + d + "http.keytab HTTP/localhost");
        // The servers run as other users; the keytab is this test's only.
        std::system(("chmod 644 " + d + "http.keytab").c_str());
        if (ok) {
            m_kdc = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/sbin/krb5kdc", "-n", "-P", d + "kdc.pid"}, env);
            ok = waitForPort(kdcPort);
        }
        ready = ok;
        for (const char* name : {"KRB5_CONFIG", "KRB5CCNAME"}) {
            const char* old = std::getenv(name);
            m_saved.push_back({name, old != nullptr, old != nullptr ? old : ""});
        }
        ::setenv("KRB5_CONFIG", (d + "krb5.conf").c_str(), 1);
        ::setenv("KRB5CCNAME", ("FILE:" + d + "ccache").c_str(), 1);
    }
    ~KerberosRealm() {
        for (const Saved& s : m_saved) {
            if (s.had)
                ::setenv(s.name.c_str(), s.value.c_str(), 1);
            else
                ::unsetenv(s.name.c_str());
        }
        m_kdc.reset();
        removePeerDir(dir);
    }
    KerberosRealm(const KerberosRealm&) = delete;
    KerberosRealm& operator=(const KerberosRealm&) = delete;

    // Runs one kadmin.local query against the realm's database.
    bool admin(const std::string& query) {
        return std::system(("env " + joinEnv() + " /usr/sbin/kadmin.local -q '" + query + "' >>" +
                            dir + "/setup.log 2>&1")
                               .c_str()) == 0;
    }
    // kinit for the user into the realm's credential cache (KRB5CCNAME).
    bool kinit() {
        return std::system(("printf '%s\\n' '" + password + "' | env " + joinEnv() +
                            " /usr/bin/kinit " + user + " >>" + dir + "/setup.log 2>&1")
                               .c_str()) == 0;
    }
    void kdestroy() {
        std::system(("env " + joinEnv() + " /usr/bin/kdestroy >/dev/null 2>&1").c_str());
    }
    // What the KDC logged (AS_REQ and TGS_REQ lines name the principals).
    std::string kdcLog() const { return readText(dir + "/kdc.log"); }
    std::string keytab() const { return dir + "/http.keytab"; }
    static std::string readText(const std::string& path) {
        std::ifstream f(path);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }

    std::string dir;
    std::string user;
    std::string password;
    int kdcPort = 0;
    bool ready = false;
    std::string why; // why the realm cannot be made here ("" when it can)
    std::vector<std::string> env;

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::string joinEnv() const {
        std::string s;
        for (const std::string& e : env)
            s += "'" + e + "' ";
        return s;
    }
    std::unique_ptr<ChildProcess> m_kdc;
    std::vector<Saved> m_saved;
};

// apache2 (mod_auth_gssapi) serving www() to Negotiate logins only. Each
// request's user, method, path with query and status go to the access log,
// so a test can see who logged in.
class ApacheNegotiate {
public:
    explicit ApacheNegotiate(const KerberosRealm& realm) {
        dir = makePeerDir("apache");
        port = freeLoopbackPort();
        const std::string d = dir + "/";
        std::system(
            ("mkdir -p " + d + "www " + d + "cgi && chmod 755 " + d + "www " + d + "cgi").c_str());
        std::ofstream(d + "cgi/echo") << "#!/bin/sh\necho 'Content-Type: text/plain'\necho\n"
                                         "echo \"user=$REMOTE_USER method=$REQUEST_METHOD\"\n"
                                         "cat\n";
        std::system(("chmod 755 " + d + "cgi/echo").c_str());
        const std::string mods = "/usr/lib/apache2/modules/";
        std::ofstream(d + "httpd.conf")
            << "ServerRoot " << dir << "\nPidFile " << d << "httpd.pid\nErrorLog " << d
            << "error.log\nListen 127.0.0.1:" << port << "\nServerName localhost\n"
            << "LoadModule mpm_event_module " << mods << "mod_mpm_event.so\n"
            << "LoadModule authz_core_module " << mods << "mod_authz_core.so\n"
            << "LoadModule authz_user_module " << mods << "mod_authz_user.so\n"
            << "LoadModule authn_core_module " << mods << "mod_authn_core.so\n"
            << "LoadModule auth_gssapi_module " << mods << "mod_auth_gssapi.so\n"
            << "LoadModule cgid_module " << mods << "mod_cgid.so\n"
            << "LoadModule alias_module " << mods << "mod_alias.so\n"
            << "ScriptSock " << d << "cgid.sock\nScriptAlias /cgi/ " << d << "cgi/\n"
            << "LogFormat \"%u %m %U%q %>s\" who\nCustomLog " << d << "access.log who\n"
            << "DocumentRoot " << d << "www\n<Location />\n AuthType GSSAPI\n AuthName ts\n"
            << " GssapiCredStore keytab:" << realm.keytab() << "\n Require valid-user\n"
            << "</Location>\n";
        m_env = realm.env;
    }
    bool start() {
        m_child = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/sbin/apache2", "-f",
                                                                          dir + "/httpd.conf",
                                                                          "-DFOREGROUND"},
                                                 m_env);
        return waitForPort(port);
    }
    ~ApacheNegotiate() {
        m_child.reset();
        removePeerDir(dir);
    }
    std::string www() const { return dir + "/www/"; }
    std::string accessLog() const { return KerberosRealm::readText(dir + "/access.log"); }
    // The URL of a page on this server, by the name its principal has.
    std::string url(const std::string& path) const {
        return "http://localhost:" + std::to_string(port) + path;
    }
    std::string dir;
    int port = 0;

private:
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_child;
};

// squid as an HTTP proxy for Negotiate-authenticated clients only. Its
// service is HTTP/localhost, so clients name the proxy "localhost".
class SquidNegotiate : public SquidProxy {
public:
    explicit SquidNegotiate(const KerberosRealm& realm)
        : SquidProxy("squidkrb",
                     "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k " +
                         realm.keytab() + " -s HTTP/localhost@" + KerberosRealm::kRealm +
                         "\nauth_param negotiate children 2\n",
                     [&realm](const std::string& d) {
                         // The helper runs as squid's user: its replay cache
                         // lives in squid's folder.
                         std::vector<std::string> env = realm.env;
                         for (std::string& e : env)
                             if (e.rfind("KRB5RCACHEDIR=", 0) == 0) e = "KRB5RCACHEDIR=" + d;
                         return env;
                     }) {}
};

} // namespace tessaro::testpeer
