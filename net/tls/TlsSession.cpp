/*
 * Decides whether a remembered session may be offered again, and wipes its secrets at the end.
 */
#include "net/tls/TlsSession.h"

namespace tessaro {

TlsSession::TlsSession() {
    serverCerts.setOwnsItems(true);
}

TlsSession::~TlsSession() {
    masterSecret.secureClear();
    ticket.secureClear();
}

bool TlsSession::usableFor(const StringBuffer& peerKey, const StringBuffer& name,
                           bool verificationRequired, int32_t offeredMinor, int64_t now) const {
    // A TLS master secret has exactly 48 bytes, so an unfilled session fails here.
    if (masterSecret.getSize() != 48 || !extendedMasterSecret) return false;
    if (sessionId.getSize() == 0 && ticket.getSize() == 0) return false;
    if (!peer.equalsSb(peerKey) || !serverName.equalsIgnoreCaseSb(name)) return false;
    if (verificationRequired && !certVerified) return false;
    if (minorVersion < 1 || minorVersion > offeredMinor) return false;
    int64_t lifetime = kMaxLifetimeSecs;
    // A ticket lifetime of 0 sets no limit of its own; 7200 cuts the day to two hours.
    if (ticket.getSize() != 0 && ticketLifetimeSecs != 0 && ticketLifetimeSecs < lifetime)
        lifetime = ticketLifetimeSecs;
    // A clock set back before createdAt also refuses.
    return now >= createdAt && now - createdAt < lifetime;
}

} // namespace tessaro
