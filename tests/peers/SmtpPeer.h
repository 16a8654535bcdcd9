/*
 * Runs a Python mail server as a child process and reads back what it left on disk. The
 * constructor makes a fresh folder, hands it to the script ahead of the caller's options and takes
 * the port from the first line the script prints. The readers open their file anew at each call.
 */
#pragma once

// aiosmtpd (tests/peers/smtp_server.py) on 127.0.0.1 for one test, with a
// folder of its own for what it receives; stopped by its process id.

#include "tests/peers/ChildProcess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tessaro::testpeer {

class SmtpPeer {
public:
    explicit SmtpPeer(const std::vector<std::string>& options) {
        char tmpl[] = "/tmp/ts-smtp-XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::vector<std::string> argv = {
            "/usr/bin/python3", std::string(TS_SOURCE_DIR) + "/tests/peers/smtp_server.py", dir};
        argv.insert(argv.end(), options.begin(), options.end());
        m_child = std::make_unique<ChildProcess>(argv);
        // atoi gives 0 for a line without a number, so port stays 0 when the script reports none.
        port = std::atoi(m_child->readLine().c_str());
    }
    ~SmtpPeer() {
        // The child goes first, so that it is not still writing into the folder while that is
        // deleted.
        m_child.reset();
        std::filesystem::remove_all(dir);
    }
    std::string transcript() const { return slurp(dir + "/transcript.txt"); }
    std::string message(int n) const { return slurp(dir + "/msg-" + std::to_string(n) + ".eml"); }
    std::string record(int n) const { return slurp(dir + "/msg-" + std::to_string(n) + ".json"); }

    std::string dir;
    int port = 0;

private:
    std::unique_ptr<ChildProcess> m_child;

    static std::string slurp(const std::string& path) {
        // A file that cannot be opened reads as an empty string, just like an empty file.
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

} // namespace tessaro::testpeer
