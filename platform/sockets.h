#pragma once

#include <cstddef>
#include <cstdint>

// IPv4 TCP sockets in the shape the networking code expects of WinSock:
// error codes are the WinSock numbers of platform/errors.h, a socket is a
// small handle with one invalid value, and waits are bounded in
// milliseconds. Every call that fails leaves its code in the calling thread's
// last error (getLastError) and returns it where the caller needs it at once.
//
// Differences from the system calls that the callers rely on: sends never
// raise SIGPIPE (a peer that went away is an error code), waits use poll (no
// descriptor-number limit), EAGAIN and EWOULDBLOCK both read as
// kWsaWouldBlock, and interrupted calls are restarted. Addresses and ports
// cross this interface in network byte order unless the name says "host".
namespace tessaro::platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// inet_addr's answer for text that is not a dotted IPv4 address.
constexpr uint32_t kInvalidIpv4 = 0xFFFFFFFFu;

// A new IPv4 stream socket (not inherited by child processes), or
// kInvalidSocket.
SocketHandle socketCreateTcp4();
// Closes the handle; nothing for kInvalidSocket.
void socketClose(SocketHandle s);
// Shuts down both directions; errors are ignored (the peer may be gone).
void socketShutdownBoth(SocketHandle s);

[[nodiscard]] bool socketSetNonBlocking(SocketHandle s, bool nonBlocking);
bool socketSetNoDelay(SocketHandle s, bool on);
// Whether TCP_NODELAY is on; false when the option cannot be read.
[[nodiscard]] bool socketGetNoDelay(SocketHandle s, bool& on);
bool socketSetSendBufferSize(SocketHandle s, uint32_t bytes);
bool socketSetReceiveBufferSize(SocketHandle s, uint32_t bytes);
// SO_REUSEADDR, for listeners that are reopened on the same port.
[[nodiscard]] bool socketSetReuseAddress(SocketHandle s, bool on);
// SO_KEEPALIVE.
[[nodiscard]] bool socketSetKeepAlive(SocketHandle s, bool on);

// Binds to a local address (0 = any) and port (0 = the system picks).
[[nodiscard]] bool socketBind4(SocketHandle s, uint32_t addrNet, uint16_t portHost);
bool socketListen(SocketHandle s, int backlog);
// Takes one pending connection; kInvalidSocket (last error set) when none
// could be taken. The peer's address and port are stored when asked for.
SocketHandle socketAccept4(SocketHandle s, uint32_t* peerAddrNet, uint16_t* peerPortHost);

// Starts or completes a connect. 0 when connected; otherwise the WinSock
// code, kWsaWouldBlock when a non-blocking connect is under way.
[[nodiscard]] uint32_t socketConnect4(SocketHandle s, uint32_t addrNet, uint16_t portHost);
// The pending error of the socket (SO_ERROR) as a WinSock code, 0 for none.
uint32_t socketPendingError(SocketHandle s);

// What socketWait found.
enum class WaitResult {
    Ready,    // the asked-for direction is ready
    TimedOut, // nothing happened within the time
    Failed,   // the wait itself failed (bad handle, ...)
};

// Waits up to timeoutMs for the socket to be readable (or closed by the
// peer: a read then returns 0).
[[nodiscard]] WaitResult socketWaitReadable(SocketHandle s, uint32_t timeoutMs);
// Waits up to timeoutMs for the socket to be writable. When an error is
// pending on the socket (a connect that failed), errorOut receives its
// WinSock code and the result is Ready; errorOut is 0 otherwise.
[[nodiscard]] WaitResult socketWaitWritable(SocketHandle s, uint32_t timeoutMs, uint32_t& errorOut);

// Sends up to n bytes; the count sent, or -1 with the WinSock code in
// errorOut (kWsaWouldBlock when the send buffer is full).
[[nodiscard]] int64_t socketSend(SocketHandle s, const void* data, size_t n, uint32_t& errorOut);
// Receives up to n bytes; the count (0 = the peer closed), or -1 with the
// WinSock code in errorOut.
[[nodiscard]] int64_t socketRecv(SocketHandle s, void* data, size_t n, uint32_t& errorOut);

// What a connection that sat unused holds, looked at without waiting and
// without taking any byte: nothing, bytes the peer sent, the peer's close,
// or an error (a reset), whose WinSock code goes to errorOut.
enum class IdleState { Quiet, Data, Closed, Failed };
[[nodiscard]] IdleState socketIdleState(SocketHandle s, uint32_t& errorOut);

[[nodiscard]] bool socketLocalAddress(SocketHandle s, uint32_t& addrNet, uint16_t& portHost);

// The WinSock code for an errno value of a socket call.
uint32_t socketErrorFromErrno(int err);

// Dotted IPv4 text to an address as inet_addr reads it (also the short
// forms "a", "a.b", "a.b.c"); kInvalidIpv4 for anything else, which makes
// "255.255.255.255" indistinguishable from an error, as callers expect.
uint32_t ipv4FromText(const char* text);
// "a.b.c.d" of an address into out (at least 16 bytes).
void ipv4ToText(uint32_t addrNet, char* out);

// The machine's host name (gethostname) into out of size n; false when it
// cannot be had.
[[nodiscard]] bool localHostName(char* out, size_t n);

} // namespace tessaro::platform
