#pragma once

// A TCP peer on 127.0.0.1 for the socket tests: it listens on a free port
// and runs a handler on its own thread for each accepted connection (one at
// a time). Plain POSIX calls, so the peer shares no code with what it tests.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessaro::testpeer {

// Blocking helpers for handlers.
inline bool sendAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}
inline bool sendText(int fd, const std::string& s) {
    return sendAll(fd, s.data(), s.size());
}
// Reads until n bytes arrived or the peer closed; returns what arrived.
inline std::string recvUpTo(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (k <= 0) break;
        out.append(buf, static_cast<size_t>(k));
    }
    return out;
}
// Reads until the text ends with the terminator (or the peer closes).
inline std::string recvUntil(int fd, const std::string& term) {
    std::string out;
    char c;
    while (out.size() < term.size() || out.compare(out.size() - term.size(), term.size(), term)) {
        if (::recv(fd, &c, 1, 0) != 1) break;
        out += c;
    }
    return out;
}

// Once `go` is set (waiting up to a minute), sends a line nobody asked for
// and returns when the other side has acknowledged it: the bytes then wait
// unread in its buffer.
inline void sendUnaskedLine(int fd, const std::string& line, const std::atomic<bool>& go) {
    for (int i = 0; i < 12000 && !go; ++i)
        ::usleep(5000);
    sendText(fd, line);
    for (int i = 0; i < 6000; ++i) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_unacked == 0)
            break;
        ::usleep(5000);
    }
}

class LoopbackPeer {
public:
    using Handler = std::function<void(int fd)>;

    // backlog and whether to accept at all (a peer that never accepts, with a
    // full backlog, makes connects hang).
    explicit LoopbackPeer(Handler handler, int backlog = 8, bool accepting = true)
        : m_handler(std::move(handler)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(m_listen, backlog);
        socklen_t len = sizeof sa;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        if (accepting) m_thread = std::thread([this] { run(); });
    }
    ~LoopbackPeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listen);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int port() const { return m_port; }
    int listenFd() const { return m_listen; }
    int accepted() const { return m_accepted.load(); }
    // For a handler that keeps its connection open, neither reading nor
    // closing, until the peer goes.
    void holdUntilStopped() const {
        while (!m_stop)
            ::usleep(5000);
    }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++m_accepted;
            m_handler(fd);
            ::close(fd);
        }
    }

    Handler m_handler;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// Connections that fill the queue of a peer that never accepts, so that
// further connects hang. Ready once the kernel has queued one of them (the
// queue is full from then on); closed when the object goes.
class FullBacklog {
public:
    explicit FullBacklog(int port) {
        for (int i = 0; i < 8; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(port));
            ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            m_fds.push_back(fd);
        }
        std::vector<pollfd> p;
        for (int fd : m_fds)
            p.push_back({fd, POLLOUT, 0});
        ready = ::poll(p.data(), p.size(), 60000) > 0;
    }
    ~FullBacklog() {
        for (int fd : m_fds)
            ::close(fd);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    bool ready = false;

private:
    std::vector<int> m_fds;
};

} // namespace tessaro::testpeer
