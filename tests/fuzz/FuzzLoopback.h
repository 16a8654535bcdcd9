#pragma once

// A scripted server on 127.0.0.1 for the fuzz targets of the line-oriented
// clients: it says what the input holds, stops sending and reads whatever the
// client writes until the client closes.

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaro::fuzz {

// One listening socket for the whole run.
inline int loopbackListener(uint16_t& port) {
    static int fd = -1;
    static uint16_t bound = 0;
    if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            __builtin_trap();
        bound = ntohs(a.sin_port);
    }
    port = bound;
    return fd;
}

// Accepts one client, sends it the text, stops sending and reads whatever
// the client writes until it closes.
inline void serveOnce(int lfd, const uint8_t* data, size_t size) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    size_t sent = 0;
    while (sent < size) {
        ssize_t k = ::send(c, data + sent, size - sent, MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
    }
    ::shutdown(c, SHUT_WR);
    char sink[4096];
    while (::recv(c, sink, sizeof sink, 0) > 0) {
    }
    ::close(c);
}

} // namespace tessaro::fuzz
