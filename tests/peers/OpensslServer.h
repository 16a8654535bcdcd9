#pragma once

// `openssl s_server` on 127.0.0.1 for the TLS tests, with a test PKI made by
// openssl in a temporary folder: a CA, a server certificate for "localhost"
// and 127.0.0.1 (RSA, and ECDSA on P-256 and P-384), an expired one, one
// from an unknown CA, and a client certificate with its PKCS#1 key.

#include "tests/peers/ChildProcess.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::testpeer {

struct TestPki {
    std::string dir;

    // Makes every file once; false when openssl failed.
    bool make() {
        char tmpl[] = "/tmp/ts-tls-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
        const std::string d = dir + "/";
        const std::string q = " 2>/dev/null >/dev/null";
        auto run = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
        const std::string ext = d + "san.ext";
        // NAME.key on the curve and NAMEserver.pem for it, issued by the CA.
        auto ecServer = [&](const std::string& name, const char* curve, int serial) {
            return run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" +
                       std::string(curve) + " -out " + d + name + ".key" + q) &&
                   run("openssl req -new -key " + d + name + ".key -out " + d + name +
                       ".csr -subj /CN=localhost" + q) &&
                   run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " +
                       d + "ca.key -set_serial " + std::to_string(serial) + " -days 20 -extfile " +
                       ext + " -out " + d + name + "server.pem" + q);
        };
        return run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + ext) &&
               run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d +
                   "ca.pem -days 30 -subj /CN=TessaroTestCA" + q) &&
               run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "other.key -out " +
                   d + "other.pem -days 30 -subj /CN=OtherCA" + q) &&
               run("openssl genrsa -traditional -out " + d + "server.key 2048" + q) &&
               run("openssl req -new -key " + d + "server.key -out " + d +
                   "server.csr -subj /CN=localhost" + q) &&
               run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca.key -set_serial 11 -days 20 -extfile " + ext + " -out " + d + "server.pem" +
                   q) &&
               run("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca.key -set_serial 12 -days -1 -extfile " + ext + " -out " + d + "expired.pem" +
                   q) &&
               run("openssl x509 -req -in " + d + "server.csr -CA " + d + "other.pem -CAkey " + d +
                   "other.key -set_serial 13 -days 20 -extfile " + ext + " -out " + d +
                   "unknown.pem" + q) &&
               ecServer("ec", "P-256", 15) && ecServer("ec384", "P-384", 16) &&
               run("openssl genrsa -traditional -out " + d + "client.key 2048" + q) &&
               run("openssl req -new -key " + d + "client.key -out " + d +
                   "client.csr -subj /CN=TessaroClient" + q) &&
               run("openssl x509 -req -in " + d + "client.csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca.key -set_serial 14 -days 20 -out " + d + "client.pem" + q) &&
               run("openssl x509 -in " + d + "client.pem -outform DER -out " + d + "client.der" +
                   q) &&
               run("openssl rsa -in " + d + "client.key -outform DER -traditional -out " + d +
                   "client.key.der" + q) &&
               run("mkdir -p " + d + "store/CurrentUser/ROOT && cp " + d + "ca.pem " + d +
                   "store/CurrentUser/ROOT/");
    }
    ~TestPki() {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
};

// s_server in reverse-echo mode. The kernel picks its port and s_server names
// it ("ACCEPT 127.0.0.1:PORT"): a port chosen beforehand could be taken by a
// program of another test run meanwhile, and the client would reach that one.
// `extra` holds the options of the test case; keyName the certificate's key
// in the PKI's folder.
class OpensslServer {
public:
    OpensslServer(const TestPki& pki, const std::string& certName,
                  const std::vector<std::string>& extra,
                  const std::string& keyName = "server.key") {
        std::vector<std::string> argv = {"/usr/bin/openssl",
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:0",
                                         "-cert",
                                         pki.dir + "/" + certName,
                                         "-key",
                                         pki.dir + "/" + keyName,
                                         "-rev"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_child = std::make_unique<ChildProcess>(argv);
        std::string line;
        while (port == 0 && m_child->nextLine(line)) {
            if (line.rfind("ACCEPT ", 0) == 0) port = std::atoi(line.c_str() + line.rfind(':') + 1);
        }
        if (port == 0) return;
        // Connection reports follow on its output; read them so it never blocks.
        m_drain = std::thread([child = m_child.get()] {
            std::string ignored;
            while (child->nextLine(ignored)) {
            }
        });
        ready = waitForPort(port);
    }
    ~OpensslServer() {
        m_child->stop();
        if (m_drain.joinable()) m_drain.join();
    }
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> m_child;
    std::thread m_drain;
};

} // namespace tessaro::testpeer
