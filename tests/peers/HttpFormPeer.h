#pragma once

// tests/peers/http_form_server.py on 127.0.0.1: parses each request with
// python3's standard library (parse_qsl, the email package, gzip, hashlib,
// the XML-RPC dispatcher) and answers with what it saw.

#include "tests/peers/ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaro::testpeer {

class FormEchoServer {
public:
    FormEchoServer() {
        port = freeLoopbackPort();
        m_child = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", std::string(TS_SOURCE_DIR) + "/tests/peers/http_form_server.py",
            std::to_string(port)});
        ready = waitForPort(port);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    int port = 0;
    bool ready = false;

private:
    std::unique_ptr<ChildProcess> m_child;
};

} // namespace tessaro::testpeer
