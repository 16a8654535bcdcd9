// libFuzzer target for the SMTP client's reply readers: the input is all a
// server on 127.0.0.1 says (greeting, EHLO lines, login challenges, replies
// to MAIL, RCPT, DATA and the data end), then it stops talking. The first
// byte chooses the login (none, or one the offered methods decide). Whatever
// arrives, the session log and each reply stay within their bounds. Build
// and run with tools/fuzz.sh smtpreply <seconds>.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "mail/smtp/SmtpConnImpl.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tessaro;

namespace {

// One listening socket for the whole run.
int listener(uint16_t& port) {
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
void serve(int lfd, const uint8_t* data, size_t size) {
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (4u << 20)) return 0;
    uint16_t port = 0;
    const int lfd = listener(port);
    std::thread server(serve, lfd, data + 1, size - 1);
    {
        SmtpConnImpl c;
        c.setReadTimeoutMs(2000);
        LogNull log;
        XString host, user, pass, domain, forced;
        host.setFromUtf8("127.0.0.1");
        if (data[0] & 1) {
            user.setFromUtf8("user");
            pass.setFromUtf8("secret");
        }
        IoOutcome io;
        if (c.smtpConnect(host, port, SmtpLogin{user, pass, domain, forced}, false, 5, nullptr,
                          nullptr, nullptr, IoContext{.log = log, .idleTimeoutMs = 2000}, io)) {
            StringBuffer sender("s@example.com"), mime("Subject: x\r\n\r\nbody\r\n");
            ExtPtrArray rcpts;
            rcpts.setOwnsItems(true);
            rcpts.appendPtr(new StringBuffer("a@example.com"));
            rcpts.appendPtr(new StringBuffer("b@example.com"));
            int32_t accepted = 0, tried = 0;
            bool retry = false;
            // The counts must hold whether or not the server took the mail.
            (void)c.sendMime(sender, rcpts, mime, log, nullptr, nullptr, accepted, tried, io,
                             retry);
            if (accepted > tried || tried > 2) __builtin_trap();
        }
        if (c.sessionLog().getSize() >
            SmtpConnImpl::kMaxSessionLog + 4 * SmtpConnImpl::kSessionLogPiece)
            __builtin_trap();
        c.closeAndForget();
    }
    server.join();
    return 0;
}
