#include "net/conn/UnreadWaiting.h"

#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "net/IoOutcome.h"
#include "net/conn/TlsChannel.h"
#include "net/socket/IoContext.h"
#include "net/socket/TessaroSocket.h"

#include <algorithm>

namespace tessaro {

namespace {

// Largest piece read off a plain socket while looking.
constexpr uint32_t kLookPiece = 2048;
// Whether the connection ends behind what is waiting tells a peer that
// said goodbye from one that is out of step: what has come is read (it is
// here, nothing is waited for) and the socket looked at again, this often.
constexpr int kPasses = 16;

// Keeps the head of what was found for a caller that judges it.
void keep(DataBuffer* seen, const DataBuffer& got) {
    if (seen == nullptr || seen->getSize() >= kMaxSeenUnreadBytes) return;
    seen->append(got.getData(), std::min(got.getSize(), kMaxSeenUnreadBytes - seen->getSize()));
}

Unread ended(bool afterBytes) {
    return afterBytes ? Unread::BytesThenEnded : Unread::Ended;
}

Unread overTls(TessaroSocket& tcp, TlsChannel& tls, bool bytes, bool& endOfSession,
               LogBase& socketLog, DataBuffer* seen) {
    LogNull quiet;
    const IoContext now{.log = quiet, .idleTimeoutMs = 1};
    // Records already held are opened without looking at the socket (a step
    // bound long past stops any wait).
    const IoContext heldOnly{.log = quiet, .idleTimeoutMs = 1, .deadline = 1};
    for (int pass = 0; pass < kPasses; ++pass) {
        const bool tcpQuiet = tcp.idleConnectionUsable(pass == 0 ? socketLog : quiet);
        if (tcpQuiet && !tls.holdsReceived()) break;
        // What came is opened, not counted: a close-notify ends the
        // connection as a TCP close does, and only application data is
        // bytes nobody asked for.
        DataBuffer got;
        IoOutcome outcome;
        bool closeNotify = false;
        const bool ok = tls.receiveBytes(got, tcpQuiet ? heldOnly : now, outcome, closeNotify, 303);
        if (got.getSize() != 0) bytes = true;
        keep(seen, got);
        if (closeNotify) {
            endOfSession = true;
            return ended(bytes);
        }
        if (ok) continue;
        if (!outcome.timedOut) return ended(bytes);
        // Nothing more has come; a record only partly here is bytes too.
        DataBuffer part;
        tls.takeHeldBytes(part);
        if (part.getSize() != 0) bytes = true;
        keep(seen, part);
        break;
    }
    if (!tcp.isConnected()) return ended(bytes);
    return bytes ? Unread::Bytes : Unread::Nothing;
}

Unread overTcp(TessaroSocket& tcp, bool bytes, LogBase& socketLog, DataBuffer* seen) {
    LogNull quiet;
    const IoContext now{.log = quiet, .idleTimeoutMs = 1};
    DataBuffer dropped;
    for (int pass = 0; pass < kPasses; ++pass) {
        if (tcp.idleConnectionUsable(pass == 0 ? socketLog : quiet)) break;
        IoOutcome got;
        dropped.clear();
        if (!tcp.receiveAppend(dropped, kLookPiece, now, got) && dropped.getSize() == 0) {
            if (got.timedOut) break;
            return ended(bytes);
        }
        bytes = true;
        keep(seen, dropped);
    }
    if (!tcp.isConnected()) return ended(bytes);
    return bytes ? Unread::Bytes : Unread::Nothing;
}

} // namespace

Unread unreadWaiting(TessaroSocket& tcp, TlsChannel* tls, DataBuffer& received, bool& endOfSession,
                     LogBase& socketLog, DataBuffer* seen) {
    if (seen != nullptr) seen->clear();
    const bool bytes = received.getSize() != 0;
    keep(seen, received);
    received.clear();
    return tls != nullptr ? overTls(tcp, *tls, bytes, endOfSession, socketLog, seen)
                          : overTcp(tcp, bytes, socketLog, seen);
}

} // namespace tessaro
