#pragma once

// What the FTP client object's tests against real servers share: a test
// PKI whose CA is the only trusted root, the connect of a test user, and
// small file and text helpers.
#include "core/text/XString.h"
#include "ftp/ClsFtp2.h"
#include "platform/certstore.h"
#include "tests/peers/OpensslServer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>

namespace tessaro::ftptest {

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}
inline std::string logText(ClsFtp2& f) {
    StringBuffer t;
    f.log().getText(t);
    return t.getString();
}
// Text argument from UTF-8.
struct X : XString {
    explicit X(const std::string& s) { setFromUtf8(s.c_str()); }
};

class ClsFtp2ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki() = std::make_unique<testpeer::TestPki>();
        ASSERT_TRUE(pki()->make());
        platform::setCertStoreRoot(pki()->dir + "/store");
        platform::setSystemCaBundle("");
    }
    static void TearDownTestSuite() { pki().reset(); }
    static std::unique_ptr<testpeer::TestPki>& pki() {
        static std::unique_ptr<testpeer::TestPki> p;
        return p;
    }
    static std::string certPem() { return pki()->dir + "/server.pem"; }
    static std::string keyPem() { return pki()->dir + "/server.key"; }
    // User "user" (or another), password "secret", passive; with tls AUTH
    // TLS to "localhost" (the name the server certificate carries).
    static void connect(ClsFtp2& f, int port, bool tls, const std::string& user = "user") {
        f.put_Hostname(X(tls ? "localhost" : "127.0.0.1"));
        f.engine().m_port = port;
        f.engine().m_passive = true;
        f.engine().m_authTls = tls;
        f.engine().m_idleTimeoutMs = f.engine().m_readTimeoutMs = 10000;
        f.engine().m_connectTimeoutSecs = 2;
        f.put_Username(X(user));
        f.put_Password(X("secret"));
        ASSERT_TRUE(f.Connect(nullptr)) << logText(f);
    }
};

} // namespace tessaro::ftptest
