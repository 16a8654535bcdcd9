#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class TessaroSocket;
class TlsChannel;

// What waits on a kept connection between two exchanges: nothing, bytes
// nobody asked for on a connection that is still open, the end of the
// connection (closed or reset by the peer), or bytes and then the end.
enum class Unread { Nothing, Bytes, Ended, BytesThenEnded };

// The one look every client takes before a kept connection carries another
// exchange, whatever it runs over (plain TCP, TLS, either through a proxy's
// tunnel): anything that came after the last answer counts, whether it is
// still on the socket, already read past the answer (received), or, under
// TLS, taken off the socket by the channel and not yet opened or handed
// out. Nothing is waited for. What is found is read and dropped, so the
// caller closes the connection unless Nothing comes back.
//
// tcp carries the bytes (the channel's socket under TLS); tls is the
// channel for a TLS connection, null for plain TCP. endOfSession is set
// when a close-notify was among what came. socketLog gets the socket's own
// line on why it is not quiet (closed, reset, bytes). With seen, the first
// kMaxSeenUnreadBytes of what was found (opened, under TLS) are kept there.
constexpr uint32_t kMaxSeenUnreadBytes = 4096;
[[nodiscard]] Unread unreadWaiting(TessaroSocket& tcp, TlsChannel* tls, DataBuffer& received,
                                   bool& endOfSession, LogBase& socketLog,
                                   DataBuffer* seen = nullptr);

} // namespace tessaro
