#pragma once

// The python3 cookie server of the cookie tests, and the escaping of the
// Set-Cookie texts they hand it in a query.

#include "tests/peers/ChildProcess.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::httptest {

// Sets what /set?c= or /raw?h= names and echoes the cookies it got; over
// TLS when given a certificate and its key (PEM files).
class CookieServer {
public:
    CookieServer(const std::string& certFile = "", const std::string& keyFile = "") {
        port = testpeer::freeLoopbackPort();
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(TS_SOURCE_DIR) + "/tests/peers/http_cookie_server.py",
            std::to_string(port)};
        if (!certFile.empty()) {
            argv.push_back(certFile);
            argv.push_back(keyFile);
        }
        m_child = std::make_unique<testpeer::ChildProcess>(argv);
        ready = testpeer::waitForPort(port);
    }
    std::string url(const std::string& pathAndQuery) const {
        return "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
    }
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<testpeer::ChildProcess> m_child;
};

// Percent-escapes all but letters, digits and "-_.".
inline std::string urlEscape(const std::string& s) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace tessaro::httptest
