#pragma once

// Starts a server program for a test and stops it again (by its own process
// id) when the object goes. Its standard output can be read line by line,
// for servers that print their port; on request its standard input is a pipe
// the test writes commands to.

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tessaro::testpeer {

// Whether a TCP socket can be bound to 127.0.0.1:port (0: any port); the port
// bound, or 0.
inline int bindableLoopbackPort(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    int bound = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        socklen_t len = sizeof sa;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
        bound = ntohs(sa.sin_port);
    }
    ::close(s);
    return bound;
}

// A port that was free a moment ago on 127.0.0.1, for a server started next.
// It is drawn at random below the kernel's ephemeral range: every bind to
// port 0 and every outgoing connection on the machine draws from that range,
// so a port from there could be handed to another program before the server
// binds it (and the test would then talk to that program).
inline int freeLoopbackPort() {
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    if (low > 12000) {
        static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> range(10000, low - 1);
        for (int attempt = 0; attempt < 100; ++attempt)
            if (const int port = bindableLoopbackPort(range(pick))) return port;
    }
    return bindableLoopbackPort(0);
}

// True once something accepts connections on the address and port. A server
// on a busy machine can take many seconds to start: the bound is generous.
inline bool waitForPort(int port, const char* address = "127.0.0.1") {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(s);
        if (ok) return true;
        ::usleep(20000);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 bool pipeStdin = false) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        int in[2] = {-1, -1};
        if (pipeStdin && ::pipe(in) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            if (pipeStdin) {
                ::dup2(in[0], 0);
                ::close(in[0]);
                ::close(in[1]);
            }
            for (const std::string& e : env)
                ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = ::fdopen(fds[0], "r");
        if (pipeStdin) {
            ::close(in[0]);
            m_in = in[1];
        }
    }
    ~ChildProcess() {
        stop();
        if (m_out) ::fclose(m_out);
        if (m_in >= 0) ::close(m_in);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Ends the program and waits for it, keeping its output open for a
    // reader that is still draining it. SIGTERM, and SIGKILL when the
    // program has not ended 20 s later: a server that misses the signal (one
    // that arrives just before it waits with no time-out) must not hold the
    // test up for good.
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int st = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(m_pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &st, 0);
                break;
            }
            ::usleep(10000);
        }
        m_pid = -1;
    }

    bool running() const { return m_pid > 0; }
    // True once the program has ended by itself (it is then reaped).
    bool exited() {
        int st = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &st, WNOHANG) == m_pid) m_pid = -1;
        return m_pid <= 0;
    }
    pid_t pid() const { return m_pid; }
    // Waits for the program to end by itself; its wait status.
    int wait() {
        int st = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &st, 0) == m_pid) m_pid = -1;
        return st;
    }
    // The next line the program printed (without its line end).
    std::string readLine() {
        char buf[256];
        if (!m_out || !std::fgets(buf, sizeof buf, m_out)) return std::string();
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }

    // The next line into `line`; false once the program's output has ended.
    bool nextLine(std::string& line) {
        line.clear();
        char buf[256];
        for (;;) {
            if (!m_out || !std::fgets(buf, sizeof buf, m_out)) return !line.empty();
            line += buf;
            if (line.back() == '\n') break;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return true;
    }

    // Writes to the program's standard input (when it was made a pipe).
    bool writeStdin(const std::string& text) {
        return m_in >= 0 && ::write(m_in, text.data(), text.size()) == ssize_t(text.size());
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    int m_in = -1;
};

} // namespace tessaro::testpeer
