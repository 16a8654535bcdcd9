#pragma once

#include "core/containers/ExtPtrArray.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// What a full TLS 1.2 (or older) handshake leaves behind for resuming its
// session on a later connection: by session id (RFC 5246 7.3) or by ticket
// (RFC 5077). Besides the secrets it records whom the session was made
// with, because an abbreviated handshake shows no certificate: the server as
// the caller named it, the name its certificate was checked against, the
// certificates it presented and whether they passed that check.
//
// Only sessions whose master secret is the extended one (RFC 7627) are kept,
// so a resumption stays bound to the handshake that made the session.
// The master secret and the ticket are wiped with the object.
class TlsSession {
public:
    // Sessions are not offered for longer than a day (RFC 5246 F.1.4), nor
    // past the lifetime a ticket came with.
    static constexpr int64_t kMaxLifetimeSecs = 24 * 3600;

    TlsSession();
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Whether the session may be offered on a connection to `peer` whose
    // certificate must name `serverName`: same server, same name, not
    // expired at `now` (Unix seconds), no newer than the version offered,
    // and made with a verified certificate when verification is required.
    bool usableFor(const StringBuffer& peer, const StringBuffer& serverName,
                   bool verificationRequired, int32_t offeredMinor, int64_t now) const;

    // The session's secrets and parameters.
    DataBuffer sessionId;
    DataBuffer ticket;
    uint32_t ticketLifetimeSecs = 0;
    DataBuffer masterSecret;
    int32_t minorVersion = 0;
    uint16_t suite = 0;
    bool extendedMasterSecret = false;
    int64_t createdAt = 0;

    // Whom it was made with.
    StringBuffer peer;
    StringBuffer serverName;
    // DataBuffer items: the server's certificates (DER) in message order.
    ExtPtrArray serverCerts;
    bool certVerified = false;
};

} // namespace tessaro
