/*
 * Wraps POSIX TCP calls on plain descriptors and translates errno values into WinSock numbers.
 * Failing calls mostly end in failWith, which converts the errno, stores it as the last error and
 * hands it back. A non-blocking client creates a socket, switches its mode, calls socketConnect4
 * and, on kWsaWouldBlock, uses socketWaitWritable to learn how the connect ended before it sends.
 * Both waits go through waitFor and pollFor, so bad handles, signals and time-outs are treated
 * alike. No state is kept here apart from the last error.
 */
#include "platform/sockets.h"

#include "platform/errors.h"
#include "platform/ticks.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessaro::platform {

namespace {

// Pass errno at once, before another library call can overwrite it.
uint32_t failWith(int err) {
    uint32_t code = socketErrorFromErrno(err);
    setLastError(code);
    return code;
}

// Only the port is swapped here: 80 (0x0050) is stored as the bytes 00 50. addrNet must already be
// in network order.
sockaddr_in makeAddr(uint32_t addrNet, uint16_t portHost) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(portHost);
    sa.sin_addr.s_addr = addrNet;
    return sa;
}

bool setIntOption(SocketHandle s, int level, int name, int value) {
    if (setsockopt(s, level, name, &value, sizeof value) == 0) return true;
    failWith(errno);
    return false;
}

// poll with the time-out restarted after an interruption, so a signal
// neither ends the wait early nor stretches it.
int pollFor(SocketHandle s, short events, uint32_t timeoutMs, short& revents) {
    pollfd p{};
    p.fd = s;
    p.events = events;
    const uint64_t start = tickCount64Ms();
    uint32_t left = timeoutMs;
    for (;;) {
        // poll takes a signed int and treats a negative time-out as endless, so larger values are
        // capped at 0x7FFFFFFF, about 24.8 days.
        int r = poll(&p, 1, left > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(left));
        if (r >= 0) {
            revents = p.revents;
            return r;
        }
        if (errno != EINTR) return -1;
        // With a time-out of 1000 ms and a signal after 300 ms, the next poll gets 700. A signal
        // at 1000 ms or later ends as a time-out.
        uint64_t spent = tickCount64Ms() - start;
        if (spent >= timeoutMs) {
            revents = 0;
            return 0;
        }
        left = timeoutMs - static_cast<uint32_t>(spent);
    }
}

} // namespace

uint32_t socketErrorFromErrno(int err) {
    // Socket calls report a few errno values that mean something else for
    // files; these get their WinSock numbers.
    switch (err) {
    case 0:
        return 0;
    // EWOULDBLOCK is the same number on Linux, so it needs no label; a second one would not
    // compile.
    case EAGAIN:
        return kWsaWouldBlock;
    case EINVAL:
        return kWsaInvalidArgument;
    case EACCES:
    case EPERM:
        return kWsaAccess;
    case EMFILE:
    case ENFILE:
        return kWsaTooManySockets;
    case EBADF:
        return kWsaNotSocket;
    case EPIPE:
        return kWsaConnectionAborted;
    case ENOMEM:
        return kWsaNoBufferSpace;
    case EPROTOTYPE:
        return kWsaProtocolWrongType;
    case ESOCKTNOSUPPORT:
        return kWsaSocketTypeNotSupported;
    default:
        return errorFromErrno(err);
    }
}

SocketHandle socketCreateTcp4() {
    // Setting close-on-exec during creation leaves no gap in which another thread's fork and exec
    // could inherit the descriptor.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        failWith(errno);
        return kInvalidSocket;
    }
    return s;
}

void socketClose(SocketHandle s) {
    // close is not repeated after EINTR: Linux has released the number by then, and a second call
    // could close a descriptor another thread just opened.
    if (s != kInvalidSocket) close(s);
}

void socketShutdownBoth(SocketHandle s) {
    if (s != kInvalidSocket) shutdown(s, SHUT_RDWR);
}

bool socketSetNonBlocking(SocketHandle s, bool nonBlocking) {
    // One call, where reading the flags and writing them back takes two:
    // senders switch the mode around every piece they send.
    int on = nonBlocking ? 1 : 0;
    if (ioctl(s, FIONBIO, &on) != 0) {
        failWith(errno);
        return false;
    }
    return true;
}

bool socketSetNoDelay(SocketHandle s, bool on) {
    return setIntOption(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool socketGetNoDelay(SocketHandle s, bool& on) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) {
        failWith(errno);
        return false;
    }
    // Any non-zero value counts as on. After a failure the caller's variable keeps its old value.
    on = value != 0;
    return true;
}

bool socketSetSendBufferSize(SocketHandle s, uint32_t bytes) {
    return setIntOption(s, SOL_SOCKET, SO_SNDBUF, static_cast<int>(bytes));
}

bool socketSetReceiveBufferSize(SocketHandle s, uint32_t bytes) {
    return setIntOption(s, SOL_SOCKET, SO_RCVBUF, static_cast<int>(bytes));
}

bool socketSetReuseAddress(SocketHandle s, bool on) {
    return setIntOption(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

bool socketSetKeepAlive(SocketHandle s, bool on) {
    return setIntOption(s, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

bool socketBind4(SocketHandle s, uint32_t addrNet, uint16_t portHost) {
    sockaddr_in sa = makeAddr(addrNet, portHost);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
    failWith(errno);
    return false;
}

bool socketListen(SocketHandle s, int backlog) {
    if (listen(s, backlog) == 0) return true;
    failWith(errno);
    return false;
}

SocketHandle socketAccept4(SocketHandle s, uint32_t* peerAddrNet, uint16_t* peerPortHost) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int c;
    do {
        // Neither close-on-exec nor, on Linux, non-blocking mode passes from the listener to the
        // accepted socket. The first is asked for here; the second is left to the caller.
        c = accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (c < 0 && errno == EINTR);
    if (c < 0) {
        failWith(errno);
        return kInvalidSocket;
    }
    if (peerAddrNet) *peerAddrNet = sa.sin_addr.s_addr;
    if (peerPortHost) *peerPortHost = ntohs(sa.sin_port);
    return c;
}

// Unlike accept, send and recv, an interrupted connect is not repeated, because the attempt is
// still running and a second call would report EALREADY.
uint32_t socketConnect4(SocketHandle s, uint32_t addrNet, uint16_t portHost) {
    sockaddr_in sa = makeAddr(addrNet, portHost);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    int err = errno;
    // A connect interrupted by a signal goes on in the background, like a
    // non-blocking one: the caller waits for writability either way.
    if (err == EINPROGRESS || err == EINTR) err = EWOULDBLOCK;
    return failWith(err);
}

// Reading SO_ERROR also clears it, so a second call no longer sees the same failure. The pending
// code is only returned; the last error changes just when getsockopt itself fails.
uint32_t socketPendingError(SocketHandle s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failWith(errno);
    return socketErrorFromErrno(err);
}

namespace {

// One bounded wait for the events; revents tells what was found when the
// result is Ready.
WaitResult waitFor(SocketHandle s, short events, uint32_t timeoutMs, short& revents) {
    // poll skips negative descriptors, so without this test kInvalidSocket would use up the whole
    // time and look like TimedOut.
    if (s == kInvalidSocket) {
        failWith(EBADF);
        return WaitResult::Failed;
    }
    int r = pollFor(s, events, timeoutMs, revents);
    if (r < 0) {
        failWith(errno);
        return WaitResult::Failed;
    }
    if (r == 0) return WaitResult::TimedOut;
    // poll counts a descriptor that is not open as an event, not as a failure, so a positive
    // result still needs this check.
    if (revents & POLLNVAL) {
        failWith(EBADF);
        return WaitResult::Failed;
    }
    return WaitResult::Ready;
}

} // namespace

WaitResult socketWaitReadable(SocketHandle s, uint32_t timeoutMs) {
    // POLLHUP and POLLERR also count as readable: the read that follows
    // reports the close or the error.
    short rev = 0;
    return waitFor(s, POLLIN, timeoutMs, rev);
}

WaitResult socketWaitWritable(SocketHandle s, uint32_t timeoutMs, uint32_t& errorOut) {
    errorOut = 0;
    short rev = 0;
    WaitResult r = waitFor(s, POLLOUT, timeoutMs, rev);
    // poll reports these two flags unasked. A refused connect therefore arrives as Ready with the
    // refusal in errorOut, and callers must look at errorOut before sending. When the wait itself
    // fails, errorOut stays 0 and the code is in the last error.
    if (r == WaitResult::Ready && (rev & (POLLERR | POLLHUP))) {
        errorOut = socketPendingError(s);
        // A hang-up without a recorded error still means the connection is
        // gone.
        if (errorOut == 0) errorOut = kWsaConnectionReset;
        setLastError(errorOut);
    }
    return r;
}

int64_t socketSend(SocketHandle s, const void* data, size_t n, uint32_t& errorOut) {
    errorOut = 0;
    ssize_t k;
    do {
        // MSG_NOSIGNAL makes a lost peer show up as EPIPE, which becomes kWsaConnectionAborted,
        // instead of a signal that would end the process by default. The count may be below n; the
        // caller sends the rest.
        k = send(s, data, n, MSG_NOSIGNAL);
    } while (k < 0 && errno == EINTR);
    if (k < 0) {
        errorOut = failWith(errno);
        return -1;
    }
    return k;
}

int64_t socketRecv(SocketHandle s, void* data, size_t n, uint32_t& errorOut) {
    errorOut = 0;
    ssize_t k;
    do {
        k = recv(s, data, n, 0);
    } while (k < 0 && errno == EINTR);
    if (k < 0) {
        errorOut = failWith(errno);
        return -1;
    }
    return k;
}

IdleState socketIdleState(SocketHandle s, uint32_t& errorOut) {
    errorOut = 0;
    unsigned char b = 0;
    ssize_t k;
    do {
        // MSG_PEEK leaves the byte queued for the next socketRecv, and MSG_DONTWAIT keeps this one
        // call from blocking whatever mode the socket is in.
        k = recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (k < 0 && errno == EINTR);
    // Unread bytes hide a close that came after them: Closed appears only once the queue is empty.
    if (k > 0) return IdleState::Data;
    if (k == 0) return IdleState::Closed;
    if (errno == EAGAIN) return IdleState::Quiet;
    errorOut = failWith(errno);
    return IdleState::Failed;
}

bool socketLocalAddress(SocketHandle s, uint32_t& addrNet, uint16_t& portHost) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // After socketBind4 with port 0 this is how to learn the port the system picked.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        failWith(errno);
        return false;
    }
    addrNet = sa.sin_addr.s_addr;
    portHost = ntohs(sa.sin_port);
    return true;
}

uint32_t ipv4FromText(const char* text) {
    if (text == nullptr) return kInvalidIpv4;
    in_addr a{};
    // inet_aton takes the same forms as inet_addr, but inet_addr's answer
    // for the all-ones address is the error value, and callers count on it.
    if (inet_aton(text, &a) == 0) return kInvalidIpv4;
    return a.s_addr;
}

void ipv4ToText(uint32_t addrNet, char* out) {
    // Network order puts the first number of the dotted form at the lowest address, so reading
    // bytes in memory order works on any host.
    const auto* b = reinterpret_cast<const unsigned char*>(&addrNet);
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        if (i) out[n++] = '.';
        if (v >= 100) out[n++] = static_cast<char>('0' + v / 100);
        // Testing v rather than the digit keeps inner zeros: 105 gives 1, then 105 / 10 % 10 = 0,
        // then 5. The longest text, four three-digit numbers, takes 15 characters and the NUL.
        if (v >= 10) out[n++] = static_cast<char>('0' + v / 10 % 10);
        out[n++] = static_cast<char>('0' + v % 10);
    }
    out[n] = '\0';
}

bool localHostName(char* out, size_t n) {
    if (out == nullptr || n == 0) return false;
    if (gethostname(out, n) != 0) {
        failWith(errno);
        out[0] = '\0';
        return false;
    }
    // gethostname need not terminate a name that fills the buffer, so the last byte is forced to
    // NUL.
    out[n - 1] = '\0';
    return true;
}

} // namespace tessaro::platform
