#pragma once

// FTP peers for the FTP engine's tests: a scripted control-channel server on
// 127.0.0.1 (greetings, odd replies, one-time-password challenges, an FTP
// proxy that records what it gets), and a real pyftpdlib server.

#include "tests/peers/ChildProcess.h"
#include "tests/peers/LoopbackPeer.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaro::testpeer {

// Answers each command line with the reply its function gives ("" closes
// the connection). The greeting goes out first; each connection the peer
// accepts gets the next greeting of the list (the last one repeats).
class ScriptedFtpPeer {
public:
    using Responder = std::function<std::string(const std::string& command)>;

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

} // namespace tessaro::testpeer
