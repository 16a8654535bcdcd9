// libFuzzer target for the reader of the lines a server sends before and as
// its SSH identification: the input arrives through a socket pair and is
// read until an "SSH-" line, a bound, or the end.
#include "core/log/LogNull.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"

#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 100000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    size_t sent = 0;
    while (sent < size) {
        ssize_t k = ::write(fds[1], data + sent, size - sent);
        if (k <= 0) break;
        sent += static_cast<size_t>(k);
    }
    ::close(fds[1]);
    SshTransport t;
    t.socket().adoptConnectedHandle(fds[0]);
    t.setSocketTimeouts(200, 200);
    LogNull log;
    t.readServerVersion(nullptr, log);
    StringBuffer shown;
    escapeBytesForLog(data, static_cast<uint32_t>(size), shown, 76);
    return 0;
}
