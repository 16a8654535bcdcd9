#pragma once
// Hands fuzz input to an SSH transport as bytes arriving on its socket: the
// input goes into one end of a socket pair, whose write end then closes, and
// the transport reads the other end with short time-outs.
#include "ssh/SshTransport.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaro::fuzz {

inline bool feedTransport(SshTransport& t, const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    size_t sent = 0;
    while (sent < size) {
        ssize_t k = ::write(fds[1], data + sent, size - sent);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
    }
    ::close(fds[1]);
    t.socket().adoptConnectedHandle(fds[0]);
    t.setSocketTimeouts(200, 200);
    return true;
}

} // namespace tessaro::fuzz
