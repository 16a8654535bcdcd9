// The TLS engine as a whole (construction, reset, version) and the client
// handshake.

#include "net/tls/TlsProtocol.h"

#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "crypto/AlgorithmIds.h"
#include "net/tls/TlsCertInfo.h"
#include "net/tls/TlsTransport.h"
#include "pki/SystemCerts.h"
#include "pki/ec/Ecdh.h"
#include "platform/clock.h"

#include <cstring>
#include <string>

namespace tessaro {

namespace {

// A dotted IPv4 or an IPv6 literal: no server name is sent for those.
bool isIpLiteral(const StringBuffer& host) {
    // The test looks at shape only. A colon settles it as IPv6, and otherwise the host must be
    // digits with exactly three dots, without a check that each number fits in a byte. One letter
    // anywhere makes it a name, and an empty string has no dots and so also gives false, which is
    // why the caller tests for an empty name itself.
    if (host.containsChar(':')) return true;
    int dots = 0;
    for (int32_t i = 0; i < host.getSize(); ++i) {
        const char c = host.charAt(i);
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// The loop has no early exit, so the time taken does not show how many leading bytes matched. Both
// arrays must hold n bytes; readServerFinished compares the lengths before it calls this.
bool equalConstantTime(const uint8_t* a, const uint8_t* b, uint32_t n) {
    uint8_t diff = 0;
    for (uint32_t i = 0; i < n; ++i)
        diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// High byte first, the order TLS uses on the wire. Only the low 16 bits are written, so a length
// of 65536 or more would wrap: callers must stay below that.
void appendBe16(DataBuffer& out, uint32_t v) {
    out.appendByte(uint8_t(v >> 8));
    out.appendByte(uint8_t(v));
}

void appendBe24(DataBuffer& out, uint32_t v) {
    out.appendByte(uint8_t(v >> 16));
    out.appendByte(uint8_t(v >> 8));
    out.appendByte(uint8_t(v));
}

// One extension: type, length, body.
void appendExtension(DataBuffer& out, uint32_t type, const DataBuffer& body) {
    // The body must be complete before this call, because its size is written ahead of it. A body
    // of 5 bytes adds 9 bytes to the list: two for the type, two for the length, five of content.
    // An empty body is valid and adds just the four header bytes.
    appendBe16(out, type);
    appendBe16(out, body.getSize());
    out.appendDb(body);
}

// The last eight bytes of a server random that chose TLS 1.1 or older while
// able to speak TLS 1.2 (RFC 8446, 4.1.3): a sign that someone in between
// took the newer versions out of our offer.
constexpr uint8_t kDowngradeTls11[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};

// A code other than the two named ones falls through to X25519, so the caller must pass a group
// that was offered. checkServerKeyExchange refuses any other group before buildClientKeyExchange
// gets here.
ec::EcdhGroup ecdhGroupOf(uint16_t code) {
    return code == 0x0017   ? ec::EcdhGroup::P256
           : code == 0x0018 ? ec::EcdhGroup::P384
                            : ec::EcdhGroup::X25519;
}

const char* versionName(int32_t minor) {
    switch (minor) {
    case 0:
        return "SSL 3.0";
    case 1:
        return "TLS 1.0";
    case 2:
        return "TLS 1.1";
    case 3:
        return "TLS 1.2";
    default:
        return "unknown";
    }
}

} // namespace

TlsProtocol::TlsProtocol()
    : m_pendingRead(std::make_unique<TlsSecurityParams>()),
      m_pendingWrite(std::make_unique<TlsSecurityParams>()),
      m_acceptableCaNames(std::make_unique<_tsStringTable>()),
      m_currentRead(std::make_unique<TlsSecurityParams>()),
      m_currentWrite(std::make_unique<TlsSecurityParams>()) {
    // The queue owns the parsed messages, so what is still queued is freed by removeAllObjects.
    // Code that takes a message out takes over its ownership as well.
    m_messageQueue.setOwnsItems(true);
    startHandshakeHashes();
}

TlsProtocol::~TlsProtocol() {
    // Passing false wipes the secrets without allocating new parameter sets for an object that is
    // going away.
    resetProtocol(false);
}

// Sets both the offer, which outlives a reset, and the version in force, which the ServerHello
// later replaces. After offering 3.3 a handshake may leave m_minorVersion at 2 while
// m_offeredMinor stays 3, so the next first hello offers 3.3 again.
void TlsProtocol::setOfferedVersion(int32_t major, int32_t minor) {
    m_offeredMajor = major;
    m_offeredMinor = minor;
    m_majorVersion = major;
    m_minorVersion = minor;
    m_messageMinor = minor;
}

void TlsProtocol::setServerName(const char* host) {
    // A null host becomes the empty string, and appendHelloExtensions then sends no server_name.
    m_serverName.setString(host != nullptr ? host : "");
    m_serverName.trimWhitespace();
}

// Joins the two wire bytes, so 0xC0 and 0x2F give 0xC02F. Before a ServerHello has been stored the
// result is 0.
uint16_t TlsProtocol::negotiatedSuite() const {
    if (!m_serverHello) return 0;
    return uint16_t((m_serverHello->cipherSuite[0] << 8) | m_serverHello->cipherSuite[1]);
}

// Clearing the two verify values does more than hide them: a non-empty m_lastClientVerify is how
// the engine knows that it is renegotiating. After this call the next handshake counts as a first
// one.
void TlsProtocol::wipeSecrets() {
    m_ecdh.reset();
    m_preMasterSecret.secureClear();
    m_masterSecret.secureClear();
    m_lastClientVerify.secureClear();
    m_lastServerVerify.secureClear();
}

// Returns the engine to the state before its first handshake. The offered version, the server name
// and the certificate check survive, while client certificates and a resumption offer are dropped
// and must be set again. With withFreshParams false the parameter sets and the CA name table stay
// null, so the object cannot run another handshake until a reset with true.
void TlsProtocol::resetProtocol(bool withFreshParams) {
    clearHandshakeMessages();
    m_acceptableCaNames.reset();
    wipeSecrets();
    m_pendingRead.reset();
    m_pendingWrite.reset();
    m_messageQueue.removeAllObjects();
    m_currentRead.reset();
    m_currentWrite.reset();
    m_clientCerts.reset();

    m_lastAlertLevel = m_lastAlertDescription = 0;
    m_appReadCount = 0;
    m_closeNotifyReceived = false;
    m_handshakeComplete = false;
    m_ccsReceived = false;
    m_ccsValue = 0;
    m_appDataTarget = nullptr;
    m_secureRenegotiation = false;
    m_inHandshake = false;
    m_negotiatedGroup = 0;
    m_extendedMasterSecret = false;
    m_clientScheme = 0;
    m_offer.reset();
    m_keepSession = false;
    m_offeredTicket = false;
    m_resumed = false;
    m_ticketExpected = false;
    m_newTicket.reset();
    m_newSession.reset();
    m_unhashedHandshake.secureClear();
    m_partialHandshake.secureClear();
    m_appDataBuffer.secureClear();
    // Record sequence numbers start at zero for a new connection, and both directions have to
    // agree with the peer's count, since the number enters the record protection.
    std::memset(m_writeSeq, 0, sizeof m_writeSeq);
    std::memset(m_readSeq, 0, sizeof m_readSeq);
    // The chosen version survives, so a caller's choice reaches the next
    // ClientHello.
    m_majorVersion = m_offeredMajor;
    // The version in force goes back to the offer as well, because the last connection may have
    // settled on a lower one.
    m_minorVersion = m_offeredMinor;
    m_messageMinor = m_offeredMinor;

    if (withFreshParams) {
        m_pendingRead = std::make_unique<TlsSecurityParams>();
        m_pendingWrite = std::make_unique<TlsSecurityParams>();
        m_acceptableCaNames = std::make_unique<_tsStringTable>();
        m_currentRead = std::make_unique<TlsSecurityParams>();
        m_currentWrite = std::make_unique<TlsSecurityParams>();
    }
}

// Drops the parsed and built messages of one handshake but no secrets. It runs at the start of
// each handshake, so the null tests in later steps tell whether a message arrived in this
// handshake and not in an earlier one.
void TlsProtocol::clearHandshakeMessages() {
    m_clientKeyExchange.reset();
    m_clientHello.reset();
    m_serverHello.reset();
    m_serverHelloDone.reset();
    m_serverCertificates.reset();
    m_certificateRequest.reset();
    m_serverKeyExchange.reset();
    m_serverFinished.reset();
    m_clientFinished.reset();
}

// Must be called after resetProtocol, which clears both values, and before the handshake. The
// offer is shared and const: it is only read here, and a session made by the new handshake goes
// into m_newSession instead. A null offer with keepSession true asks for a session without trying
// to resume one.
void TlsProtocol::setResumption(std::shared_ptr<const TlsSession> offer, bool keepSession) {
    m_offer = std::move(offer);
    m_keepSession = keepSession;
}

// Keeps its own clones, so the caller's array may go away afterwards. Null entries are skipped,
// which can leave a list that exists but is empty; sendClientCertificate therefore tests the size
// as well as the pointer.
void TlsProtocol::setClientCerts(const ExtPtrArray* certs) {
    // Handing our own list back in must do nothing: the reset below would destroy the source
    // before it is copied.
    if (certs == m_clientCerts.get() && certs != nullptr) return;
    m_clientCerts.reset();
    if (certs == nullptr || certs->getSize() == 0) return;
    auto copy = std::make_unique<ExtPtrArray>();
    copy->setOwnsItems(true);
    for (int32_t i = 0; i < certs->getSize(); ++i) {
        auto* src = static_cast<XCert*>(certs->elementAt(i));
        if (src != nullptr) copy->appendPtr(src->clone());
    }
    m_clientCerts = std::move(copy);
}

int32_t TlsProtocol::getServerCertCount() const {
    return m_serverCertificates ? m_serverCertificates->certificates.getSize() : 0;
}

// Index 0 is the server's own certificate, the one whose key is used in this handshake. The output
// is replaced, not extended, and is left as it was when false is returned for a missing message or
// element.
bool TlsProtocol::getServerCertDer(int32_t index, DataBuffer& out) const {
    if (!m_serverCertificates) return false;
    auto* der = static_cast<DataBuffer*>(m_serverCertificates->certificates.elementAt(index));
    if (der == nullptr) return false;
    out.clear();
    return out.appendDb(*der);
}

// All five digests run side by side because the ClientHello is hashed before the server has chosen
// anything. Versions before TLS 1.2 need MD5 with SHA-1, a TLS 1.2 suite names its own hash, and
// the scheme of a CertificateVerify may name yet another. Keeping the running states avoids
// storing the whole transcript.
void TlsProtocol::startHandshakeHashes() {
    m_handshakeMd5.initialize();
    m_handshakeSha1.initialize();
    m_handshakeSha256.initialize();
    m_handshakeSha384.initialize();
    m_handshakeSha512.initialize();
}

// The order of calls is the transcript: both peers must feed the same bytes in the same order or
// the Finished values will differ. What we send is fed at once by sendHandshakeMessage, and what
// we receive waits in m_unhashedHandshake until a step feeds it.
void TlsProtocol::hashHandshake(const uint8_t* data, uint32_t length) {
    m_handshakeMd5.update(data, length);
    m_handshakeSha1.update(data, length);
    m_handshakeSha256.update(data, length);
    m_handshakeSha384.update(data, length);
    m_handshakeSha512.update(data, length);
}

bool TlsProtocol::sendHandshakeMessage(const DataBuffer& msg, TlsTransport& t, LogBase& log) {
    // Hashing comes before writing and also happens when the write fails, which ends the handshake
    // anyway. A value computed over the transcript, such as a Finished or a CertificateVerify,
    // must be ready before its own message is passed in here, since it must not cover itself.
    hashHandshake(msg.getData(), msg.getSize());
    return writeHandshakeData(msg, t, log);
}

// ---- Messages the client builds ----------------------------------------------------

bool TlsProtocol::appendHelloExtensions(TlsClientHello& hello, bool renegotiating) const {
    // The return value tells whether the SessionTicket extension was put in. buildClientHello
    // keeps it in m_offeredTicket, and checkServerHello refuses a ticket promise that was not
    // asked for.
    DataBuffer& ext = hello.extensions;
    bool ticket = false;
    const int32_t offered = hello.minorVersion;
    // SSL 3.0 servers need not understand extensions.
    if (offered >= 1 && hello.majorVersion == 3) {
        if (m_serverName.getSize() != 0 && !isIpLiteral(m_serverName)) {
            // server_name (RFC 6066): one host_name entry.
            const uint32_t n = uint32_t(m_serverName.getSize());
            DataBuffer body;
            // The outer length counts the entry: one byte of name type, two of name length, then
            // the name. For a host of 11 characters that is 14, then type 0, then 11, which makes
            // an extension body of 16 bytes.
            appendBe16(body, n + 3);
            body.appendByte(0);
            appendBe16(body, n);
            body.append(m_serverName.getString(), n);
            appendExtension(ext, 0x0000, body);
        }
        if (offered >= 3) {
            // The ECDHE groups (RFC 8422, RFC 7748), uncompressed points
            // only, and the signature schemes the server may sign with.
            DataBuffer groups;
            // The list opens with its length in bytes, not in entries: two groups of two bytes
            // each would give 4.
            appendBe16(groups, uint32_t(2 * (sizeof kOfferedGroups / sizeof kOfferedGroups[0])));
            for (uint16_t g : kOfferedGroups)
                appendBe16(groups, g);
            appendExtension(ext, 0x000A, groups);
            DataBuffer formats;
            formats.appendByte(1);
            formats.appendByte(0);
            appendExtension(ext, 0x000B, formats);
            uint32_t count = 0;
            // The same table serves logHandshakeOffer, so the log shows what was sent. A server
            // choice is looked up again with findScheme.
            const TlsSignatureScheme* schemes = offeredSchemes(count);
            DataBuffer algs;
            appendBe16(algs, 2 * count);
            for (uint32_t i = 0; i < count; ++i)
                appendBe16(algs, schemes[i].code);
            appendExtension(ext, 0x000D, algs);
        }
        // extended_master_secret (RFC 7627): empty.
        appendExtension(ext, 0x0017, DataBuffer());
        // SessionTicket (RFC 5077): the ticket of the session offered, or
        // empty to ask for one.
        const TlsSession* offer = renegotiating ? nullptr : m_offer.get();
        // A ticket is asked for when the caller wants to keep a session, or sent when the offered
        // session has one. With m_keepSession set and an offer that has only a session id, the
        // extension goes out empty, which asks for a ticket. A renegotiation neither offers nor
        // asks.
        ticket =
            !renegotiating && (m_keepSession || (offer != nullptr && offer->ticket.getSize() != 0));
        if (ticket) {
            const DataBuffer none;
            appendExtension(ext, 0x0023, offer != nullptr ? offer->ticket : none);
        }
    }
    if (renegotiating) {
        DataBuffer body;
        // One length byte, then our verify data of the previous handshake: 12 bytes under TLS or
        // 36 under SSL 3.0, so the length always fits. This stands outside the version test above,
        // so a renegotiation sends it even with an SSL 3.0 offer.
        body.appendByte(uint8_t(m_lastClientVerify.getSize()));
        body.appendDb(m_lastClientVerify);
        appendExtension(ext, 0xFF01, body);
    }
    return ticket;
}

// Builds the message into m_clientHello without sending it. The object stays alive through the
// handshake because later steps read it again: its random for the key exchange signature, its
// version for the RSA pre-master secret, its suites and session id to check the answer.
bool TlsProtocol::buildClientHello(LogBase& log) {
    auto hello = std::make_unique<TlsClientHello>();
    hello->majorVersion = m_offeredMajor;
    hello->minorVersion = m_offeredMinor;
    const uint32_t now = uint32_t(platform::currentUnixTime());
    const uint8_t time[4] = {uint8_t(now >> 24), uint8_t(now >> 16), uint8_t(now >> 8),
                             uint8_t(now)};
    // Four bytes of time and 28 random ones make the 32 bytes of the client random.
    hello->random.append(time, 4);
    if (!TessaroRand::randomBytes(28, hello->random)) {
        log.LogError("No random bytes for the ClientHello");
        return false;
    }

    for (uint16_t s : kOfferedSuites) {
        const TlsSuiteInfo* info = suiteInfo(s);
        // The pointer is used without a null test, so each suite added to kOfferedSuites also
        // needs an entry that suiteInfo can find. Suites bound to TLS 1.2 are left out of an older
        // offer, since the server could not use them there.
        if (info->tls12Only && m_offeredMinor < 3) continue;
        appendBe16(hello->cipherSuites, s);
    }
    const bool renegotiating = m_lastClientVerify.getSize() != 0;
    // The renegotiation indication (RFC 5746): the signalling suite on a
    // first handshake, the extension with the last verify data on a later one.
    if (!renegotiating) appendBe16(hello->cipherSuites, kRenegotiationScsv);
    // Method 0 means no compression. It is the sole entry, so checkServerHello can refuse any
    // other value.
    hello->compressionMethods.appendByte(0);
    if (!renegotiating && m_offer) {
        // With a ticket alone the id is ours: the server echoes it when it
        // takes the ticket (RFC 5077 3.4), which is how we learn it did.
        if (m_offer->sessionId.getSize() != 0)
            hello->sessionId.appendDb(m_offer->sessionId);
        else if (!TessaroRand::randomBytes(32, hello->sessionId))
            hello->sessionId.clear();
    }
    m_offeredTicket = appendHelloExtensions(*hello, renegotiating);
    m_clientHello = std::move(hello);
    return true;
}

// Returns 0 to go on or the alert to send, having logged the reason itself. It compares with
// m_clientHello, the offer actually sent, and not with the version in force. With minor 3 offered,
// an answer of 2 can pass, while 4 gives alert 70. On a first handshake it also sets
// m_secureRenegotiation.
int32_t TlsProtocol::checkServerHello(LogBase& log) {
    const TlsServerHello& sh = *m_serverHello;
    const int32_t offered = m_clientHello->minorVersion;
    // All of this is settled before any key material leaves the client.
    if (sh.majorVersion != 3 || sh.minorVersion > offered || m_clientHello->majorVersion != 3) {
        log.LogError("Server chose a protocol version the client did not offer.");
        return 70; // protocol_version
    }
    // SSL 3.0 is broken (RFC 7568): only a caller who names it gets it.
    if (sh.minorVersion == 0 && offered != 0) {
        log.LogError("Server chose SSL 3.0, which is used only when the protocol setting asks for "
                     "it by name.");
        return 70;
    }
    // The mark counts only if we offered TLS 1.2: a client that offers no more than TLS 1.1 may
    // get it from an honest server. The size test keeps the comparison of bytes 24 to 31 inside
    // the random.
    if (offered >= 3 && sh.minorVersion < 3 && sh.random.getSize() == 32 &&
        std::memcmp(sh.random.getData() + 24, kDowngradeTls11, 8) == 0) {
        log.LogError("Server chose an older protocol version although it speaks TLS 1.2: the "
                     "offer was changed on its way.");
        return 47; // illegal_parameter
    }
    const uint16_t suite = negotiatedSuite();
    bool offeredSuite = false;
    const DataBuffer& suites = m_clientHello->cipherSuites;
    for (uint32_t i = 0; i + 1 < suites.getSize(); i += 2) {
        const uint16_t s = uint16_t((suites.getData()[i] << 8) | suites.getData()[i + 1]);
        // The signalling value sits in the same list as the real suites, so it has to be excluded
        // by hand or a server could choose it.
        offeredSuite = offeredSuite || (s == suite && s != kRenegotiationScsv);
    }
    const TlsSuiteInfo* info = suiteInfo(suite);
    // Being in the offer is not enough. A suite that needs TLS 1.2 was rightly offered with minor
    // 3, but becomes invalid when the same ServerHello settles on an older version.
    if (!offeredSuite || info == nullptr || (info->tls12Only && sh.minorVersion < 3)) {
        log.LogError("Server chose a cipher suite the client did not offer.");
        return 47;
    }
    if (sh.compressionMethod != 0) {
        log.LogError("Server chose a compression method the client did not offer.");
        return 47;
    }
    if (sh.sessionTicket && !m_offeredTicket) {
        log.LogError("Server promised a session ticket the client did not ask for.");
        return 110; // unsupported_extension
    }
    // A server that leaves the extension out is accepted; only a list without format 0, the
    // uncompressed one, is refused. RSA key transport sends no points, so the list does not matter
    // there.
    if (info->keyExchange != TlsKeyExchange::Rsa && sh.hasPointFormats &&
        !sh.pointFormats.containsByte(0)) {
        log.LogError("Server does not take uncompressed elliptic-curve points.");
        return 47;
    }
    if (m_lastClientVerify.getSize() == 0) {
        // First handshake: the indication, when present, must be empty.
        if (sh.hasRenegotiationInfo && sh.renegotiationInfo.getSize() != 0) {
            log.LogError("Server sent a non-empty renegotiation indication on a first handshake.");
            return 40; // handshake_failure
        }
        // Absence of the indication is allowed on a first handshake and only remembered. The
        // branch below, for a later handshake, insists on it.
        m_secureRenegotiation = sh.hasRenegotiationInfo;
    } else {
        // Our verify data comes first, then the server's, both from the previous handshake. Under
        // TLS that is 12 + 12 = 24 bytes. A match shows that both ends are continuing the same
        // connection, and a missing or differing value ends the handshake.
        DataBuffer expected;
        expected.appendDb(m_lastClientVerify);
        expected.appendDb(m_lastServerVerify);
        if (!sh.hasRenegotiationInfo || !sh.renegotiationInfo.equals(expected)) {
            log.LogError("Renegotiation indication of the server does not match.");
            return 40;
        }
    }
    return 0;
}

// Collects the messages between ServerHello and ServerHelloDone into their members, judging
// nothing about their content. Which of them had to come is settled afterwards by
// checkServerKeyExchange and the steps that use them.
bool TlsProtocol::readServerFlight(TlsTransport& t, LogBase& log, bool verbose) {
    for (;;) {
        if (readUntil(t, log, verbose, [this] { return m_messageQueue.getSize() != 0; }) < 0) {
            log.LogError("Failed to read incoming handshake messages. (2)");
            return false;
        }
        const int32_t head = peekMessageType();
        if (head == tlsmsg::kCertificate) {
            if (m_serverCertificates)
                log.LogInfo("Server sent more than one Certificate message during handshake.");
            // A second Certificate replaces the first. The certificate check, the signature check
            // and the RSA encryption all read this member, so they work on the same one.
            m_serverCertificates = dequeueCertificate(log);
            continue;
        }
        if (head == tlsmsg::kServerKeyExchange) {
            if (m_serverKeyExchange)
                log.LogInfo(
                    "Server sent more than one ServerKeyExchange message during handshake.");
            m_serverKeyExchange = dequeueServerKeyExchange(log);
            continue;
        }
        if (head == tlsmsg::kCertificateRequest) {
            if (m_certificateRequest)
                log.LogInfo(
                    "Server sent more than one ServerCertificateRequest message during handshake.");
            m_certificateRequest = dequeueCertificateRequest(log);
            continue;
        }
        if (head == tlsmsg::kServerHelloDone)
            m_serverHelloDone.reset(static_cast<TlsHandshakeMessage*>(m_messageQueue.removeAt(0)));
        // Any other message type ends the loop and stays in the queue. An empty queue, left when
        // the peer stopped sending, also lands here, so both cases fail on the missing
        // ServerHelloDone below.
        break;
    }
    if (!m_serverHelloDone) {
        // Going on would answer a flight we have not seen the end of.
        log.LogError("Expected ServerHelloDone but did not receive it.");
        return false;
    }
    return true;
}

// Returns 0 or the alert to send. For ECDHE the checks build on each other: an offered group, a
// certificate, a key that fits the suite, a scheme that fits the key, and only then the signature.
// It must run before buildClientKeyExchange, which uses the server's share without checking the
// signature again.
int32_t TlsProtocol::checkServerKeyExchange(LogBase& log) {
    const TlsSuiteInfo* suite = currentSuite();
    if (suite == nullptr) return 40;
    if (suite->keyExchange == TlsKeyExchange::Rsa) {
        if (m_serverKeyExchange) {
            log.LogError("Server sent a ServerKeyExchange, which RSA key transport does not have.");
            return 10; // unexpected_message
        }
        return 0;
    }
    if (!m_serverKeyExchange) {
        log.LogError("Expected ServerKeyExchange but did not receive it.");
        return 10;
    }
    const TlsServerKeyExchange& ske = *m_serverKeyExchange;
    bool offeredGroup = false;
    for (uint16_t g : kOfferedGroups)
        offeredGroup = offeredGroup || g == ske.namedGroup;
    if (!offeredGroup) {
        log.LogError("Server chose a key exchange group the client did not offer.");
        return 47;
    }
    DataBuffer certDer;
    if (!getServerCertDer(0, certDer)) {
        log.LogError("No server certificate to check the key exchange signature with.");
        return 42; // bad_certificate
    }
    // The suite fixes who may sign: an EcdheRsa suite needs an RSA key in the certificate and any
    // other ECDHE suite an EC key. The scheme is tested separately below, because the server names
    // it in its own message.
    const tlscert::CertKeyKind keyKind = tlscert::certKeyKind(certDer);
    const tlscert::CertKeyKind needed = suite->keyExchange == TlsKeyExchange::EcdheRsa
                                            ? tlscert::CertKeyKind::Rsa
                                            : tlscert::CertKeyKind::Ec;
    if (keyKind != needed) {
        log.LogError("The server certificate's key does not fit the chosen cipher suite.");
        return 43; // unsupported_certificate
    }
    // Only TLS 1.2 suites have ECDHE here, and TLS 1.2 names the scheme.
    const TlsSignatureScheme* scheme = findScheme(ske.signatureScheme);
    // The last test compares two yes-or-no answers. An ECDSA scheme with an RSA key gives true
    // against false and is refused, and so is an RSA scheme with an EC key; matching pairs give
    // equal values and pass.
    if (m_minorVersion < 3 || scheme == nullptr ||
        (scheme->kind == sigcheck::SigKind::Ecdsa) != (keyKind == tlscert::CertKeyKind::Ec)) {
        log.LogError("Server signed its key exchange with a scheme the client did not offer.");
        log.LogHex("signatureScheme", ske.signatureScheme);
        return 47;
    }
    // The signature covers both randoms ahead of the parameters, which ties it to this handshake:
    // a signed share recorded from another connection would not verify. The parameters must be the
    // bytes as received.
    DataBuffer signedBytes;
    signedBytes.appendDb(m_clientHello->random);
    signedBytes.appendDb(m_serverHello->random);
    signedBytes.appendDb(ske.params);
    if (!tlscert::verifyWithCert(certDer, scheme->kind, scheme->hashId, signedBytes.getData(),
                                 signedBytes.getSize(), ske.signature.getData(),
                                 ske.signature.getSize(), log)) {
        log.LogError("The server's signature over its key exchange does not verify.");
        return 51; // decrypt_error
    }
    log.LogInfo("ServerKeyExchange signature verified.");
    // Set only once the signature has verified. It stays 0 for RSA key transport, which is how
    // finishClientHandshake knows that there is no group to log.
    m_negotiatedGroup = ske.namedGroup;
    return 0;
}

// A null or empty list is valid and gives the message that says the client has no certificate: a
// body of three bytes holding length 0. Entries that are null or have no DER bytes are skipped.
// One whose X.509 form cannot be had is logged but still sent.
bool TlsProtocol::buildCertificatesMessage(const ExtPtrArray* certs, DataBuffer& out,
                                           LogBase& log) {
    LogContextExitor ctx(log, "CertificatesMessage");
    DataBuffer list;
    const int32_t n = certs != nullptr ? certs->getSize() : 0;
    log.LogDataLong("numCerts", n);
    for (int32_t i = 0; i < n; ++i) {
        auto* c = static_cast<XCert*>(certs->elementAt(i));
        if (c == nullptr || c->m_certDer.getSize() == 0) continue;
        {
            LogContextExitor cc(log, "certificate");
            if (c->getX509() == nullptr)
                log.LogError("Failed to get cert X.509");
            else
                tlscert::logCertSummary(c->m_certDer, "SubjectCN", "SerialNumber", nullptr, log);
        }
        // Each certificate carries its own three-byte length inside the list, which has another in
        // front. Certificates of 1000 and 1200 bytes make a list of 1003 + 1203 = 2206 bytes and a
        // message body of 2209.
        appendBe24(list, c->m_certDer.getSize());
        list.appendDb(c->m_certDer);
    }
    log.LogHex("CertificateSize", list.getSize());
    appendHandshakeHeader(tlsmsg::kCertificate, list.getSize() + 3, out);
    appendBe24(out, list.getSize());
    return out.appendDb(list);
}

// Leaves two results: the secret in m_preMasterSecret for deriveKeys, and what the server needs to
// reach the same secret in m_clientKeyExchange. That is our public share for ECDHE, or the
// encrypted secret for RSA. Nothing is sent yet. After a failure m_clientKeyExchange is null, and
// handshakeWithClientCerts wipes what the secret already holds.
bool TlsProtocol::buildClientKeyExchange(LogBase& log) {
    m_clientKeyExchange.reset();
    if (!m_serverHello || !m_clientHello) {
        log.LogError("Cannot build ClientKeyExchange, missing hello objects.");
        return false;
    }
    m_preMasterSecret.secureClear();
    const TlsSuiteInfo* suite = currentSuite();
    if (suite != nullptr && suite->keyExchange != TlsKeyExchange::Rsa) {
        if (!m_serverKeyExchange) {
            log.LogError("Cannot build ClientKeyExchange, missing ServerKeyExchange.");
            return false;
        }
        const TlsServerKeyExchange& ske = *m_serverKeyExchange;
        // A new key pair is made for each handshake and dropped as soon as the public share has
        // been copied, so the private half does not outlive this method.
        m_ecdh = std::make_unique<ec::EcdhEphemeral>();
        if (!m_ecdh->generate(ecdhGroupOf(ske.namedGroup), log) ||
            !m_ecdh->sharedSecret(ske.publicKey.getData(), ske.publicKey.getSize(),
                                  m_preMasterSecret, log)) {
            log.LogError("Failed to agree on a secret with the server's ECDHE key.");
            m_ecdh.reset();
            return false;
        }
        auto cke = std::make_unique<TlsClientKeyExchange>();
        cke->exchangeKeys.appendDb(m_ecdh->publicShare());
        m_ecdh.reset();
        m_clientKeyExchange = std::move(cke);
        log.LogInfo("Made the ECDHE pre-master secret.");
        return true;
    }
    // The version offered, not the one chosen: the server checks it against
    // its view of the ClientHello to detect a rollback.
    m_preMasterSecret.appendByte(uint8_t(m_clientHello->majorVersion));
    // With the 46 random bytes below this makes the 48 bytes that RSA key transport requires.
    // After an offer of TLS 1.2 they begin 3, 3 even if the server settled on TLS 1.0.
    m_preMasterSecret.appendByte(uint8_t(m_clientHello->minorVersion));
    if (!TessaroRand::randomBytes(46, m_preMasterSecret)) {
        log.LogError("Failed to get random bytes for the pre-master secret.");
        return false;
    }
    if (!m_serverCertificates) {
        log.LogError("Cannot build ClientKeyExchange, missing server certificate.");
        return false;
    }
    DataBuffer certDer;
    if (!getServerCertDer(0, certDer)) {
        log.LogError("Certificate not available in TlsCertificates object.");
        return false;
    }
    auto cke = std::make_unique<TlsClientKeyExchange>();
    if (!tlscert::rsaEncryptWithCert(certDer, m_preMasterSecret, cke->exchangeKeys, log)) {
        log.LogError("Failed to encrypt with server certificate's public key.");
        return false;
    }
    m_clientKeyExchange = std::move(cke);
    log.LogInfo("Encrypted pre-master secret with server certificate RSA public key is OK.");
    return true;
}

// Needs a successful buildClientKeyExchange before it, as it reads the message without a null
// test.
bool TlsProtocol::sendClientKeyExchange(TlsTransport& t, LogBase& log) {
    log.LogInfo("Sending ClientKeyExchange...");
    DataBuffer msg;
    const DataBuffer& keys = m_clientKeyExchange->exchangeKeys;
    const TlsSuiteInfo* suite = currentSuite();
    if (suite != nullptr && suite->keyExchange != TlsKeyExchange::Rsa) {
        // The ECDH share with its one-byte length.
        appendHandshakeHeader(tlsmsg::kClientKeyExchange, keys.getSize() + 1, msg);
        // An X25519 share of 32 bytes gives a body of 33, and an uncompressed P-256 point of 65
        // bytes gives 66.
        msg.appendByte(uint8_t(keys.getSize()));
    } else {
        // SSL 3.0 sends the encrypted secret without its length.
        const bool tls = m_minorVersion != 0;
        // For a 2048-bit RSA key the encrypted secret is 256 bytes, so the body is 258 bytes under
        // TLS and 256 under SSL 3.0.
        appendHandshakeHeader(tlsmsg::kClientKeyExchange, keys.getSize() + (tls ? 2 : 0), msg);
        if (tls) appendBe16(msg, keys.getSize());
    }
    msg.appendDb(keys);
    if (!sendHandshakeMessage(msg, t, log)) {
        log.LogError("Failed to send ClientKeyExchange");
        return false;
    }
    log.LogInfo("Sent ClientKeyExchange message.");
    return true;
}

// Returns 0 when nothing fits: no request from the server, a key that is not RSA, or no common
// scheme. The caller then sends an empty certificate list instead of promising a signature it
// cannot make.
uint16_t TlsProtocol::chooseClientScheme(const DataBuffer& privateKeyDer) const {
    if (!m_certificateRequest || !tlscert::isRsaPrivateKey(privateKeyDer)) return 0;
    // The server's order, SHA-2 schemes before SHA-1.
    const DataBuffer& list = m_certificateRequest->signatureAlgorithms;
    for (int pass = 0; pass < 2; ++pass) {
        // Stepping by two and testing i + 1 leaves out a stray last byte of a list with odd
        // length.
        for (uint32_t i = 0; i + 1 < list.getSize(); i += 2) {
            const uint16_t code = uint16_t((list.getData()[i] << 8) | list.getData()[i + 1]);
            const TlsSignatureScheme* s = findScheme(code);
            if (s == nullptr || s->kind == sigcheck::SigKind::Ecdsa) continue;
            // The first pass takes any hash but SHA-1, the second only SHA-1. If the server lists
            // 0x0201 (RSA with SHA-1) and then 0x0401 (RSA with SHA-256) and both are known here,
            // the first pass skips 0x0201 and returns 0x0401.
            if ((s->hashId == hashid::kSha1) == (pass == 1)) return code;
        }
    }
    return 0;
}

// The return value says whether the message went out, while sentCert says whether it carried
// certificates. An empty list sent successfully gives true with sentCert false, and no
// CertificateVerify may follow it.
bool TlsProtocol::sendClientCertificate(TlsTransport& t, LogBase& log, bool& sentCert) {
    sentCert = false;
    bool haveCerts = m_clientCerts && m_clientCerts->getSize() != 0;
    // Under TLS 1.2 the scheme has to be settled before the certificate is sent, because sending
    // one commits us to a signature afterwards. Older versions name no scheme, so m_clientScheme
    // stays 0 there.
    if (haveCerts && m_minorVersion >= 3) {
        DataBuffer key;
        auto* first = static_cast<XCert*>(m_clientCerts->elementAt(0));
        if (first != nullptr) first->getPrivateKeyDer(key);
        m_clientScheme = chooseClientScheme(key);
        // The key was needed only to learn its type. sendClientCertVerify fetches it again for the
        // signature, so no copy stays around between the two steps.
        key.secureClear();
        if (m_clientScheme == 0) {
            log.LogInfo("No signature scheme the server takes fits the client certificate's key; "
                        "sending no certificate.");
            haveCerts = false;
        }
    }
    DataBuffer msg;
    log.LogInfo(haveCerts ? "Sending client-side certificate(s)..."
                          : "Sending 0-length certificate (this is normal).");
    buildCertificatesMessage(haveCerts ? m_clientCerts.get() : nullptr, msg, log);
    if (!sendHandshakeMessage(msg, t, log)) {
        log.LogError(haveCerts ? "Failed to send client certificate."
                               : "Failed to send 0-length certificate.");
        return false;
    }
    sentCert = haveCerts;
    return true;
}

// Signs the transcript up to and including the ClientKeyExchange, which proves that we hold the
// key of the certificate sent. It must therefore run after sendClientKeyExchange, and the digest
// must be taken before the message itself is hashed.
bool TlsProtocol::sendCertificateVerify(const DataBuffer& privateKeyDer, TlsTransport& t,
                                        LogBase& log) {
    if (privateKeyDer.getSize() == 0) {
        log.LogError("No private key was provided for the client certificate.");
        return false;
    }
    if (!m_serverHello) {
        log.LogError("No ServerHello available for sending ClientCertVerify");
        return false;
    }
    DataBuffer sig;
    DataBuffer msg;
    if (m_minorVersion >= 3) {
        // TLS 1.2: the scheme chosen from the server's list, over the
        // handshake messages so far.
        const TlsSignatureScheme* scheme = findScheme(m_clientScheme);
        if (scheme == nullptr) {
            log.LogError("No signature scheme was chosen for the CertificateVerify.");
            return false;
        }
        // Room for the longest digest, SHA-512 with 64 bytes; n is the length of the one the
        // scheme uses.
        uint8_t digest[64];
        const uint32_t n = transcriptDigest(scheme->hashId, digest);
        const bool signedOk = tlscert::rsaSignDigest(privateKeyDer, scheme->kind, scheme->hashId,
                                                     digest, n, sig, log);
        std::memset(digest, 0, sizeof digest);
        if (!signedOk) {
            log.LogError("Failed to RSA sign.");
            return false;
        }
        log.LogHex("signatureScheme", scheme->code);
        // The four extra bytes are the scheme code and the signature length. The older form below
        // has only the length, hence 2 there.
        appendHandshakeHeader(tlsmsg::kCertificateVerify, sig.getSize() + 4, msg);
        appendBe16(msg, scheme->code);
    } else {
        // Older versions sign MD5 and SHA-1 together, 16 + 20 = 36 bytes, with no scheme named on
        // the wire.
        uint8_t hashes[36];
        if (!computeCertVerifyHashes(hashes, log)) return false;
        const bool signedOk = tlscert::rsaSignSsl(privateKeyDer, hashes, sig, log);
        std::memset(hashes, 0, sizeof hashes);
        if (!signedOk) {
            log.LogError("Failed to RSA sign.");
            return false;
        }
        appendHandshakeHeader(tlsmsg::kCertificateVerify, sig.getSize() + 2, msg);
    }
    log.LogDataLong("signatureSize", int32_t(sig.getSize()));
    appendBe16(msg, sig.getSize());
    msg.appendDb(sig);
    return sendHandshakeMessage(msg, t, log);
}

// Computes the verify data from the transcript as it stands, so it belongs directly before
// sendFinished. A step that hashes another message in between would give a value the server does
// not expect.
bool TlsProtocol::buildFinished(bool isClient, LogBase& log) {
    auto fin = std::make_unique<TlsFinished>();
    uint32_t n = 0;
    if (!computeFinished(isClient, log, fin->verifyData, n)) return false;
    fin->verifyLength = int32_t(n);
    (isClient ? m_clientFinished : m_serverFinished) = std::move(fin);
    return true;
}

bool TlsProtocol::sendFinished(bool isClient, TlsTransport& t, LogBase& log) {
    // The message stays in its member after it is sent, because finishClientHandshake copies the
    // verify data from there.
    const TlsFinished* fin = isClient ? m_clientFinished.get() : m_serverFinished.get();
    if (fin == nullptr) return false;
    DataBuffer msg;
    appendHandshakeHeader(tlsmsg::kFinished, uint32_t(fin->verifyLength), msg);
    msg.append(fin->verifyData, uint32_t(fin->verifyLength));
    const bool ok = sendHandshakeMessage(msg, t, log);
    msg.secureClear();
    return ok;
}

// ---- The handshake -----------------------------------------------------------------

int32_t TlsProtocol::readUntil(TlsTransport& t, LogBase& log, bool verbose,
                               const std::function<bool()>& done) {
    // A record can be processed without giving the handshake anything to
    // look at (a warning alert, a partial message): read on until it has
    // something, the peer stops, or an error.
    int32_t rc = 1;
    // The condition is tested before each read, so a message that came in the same record as the
    // previous one is used without waiting for more bytes. The result is 1 if nothing had to be
    // read, 0 if the peer stopped and negative on an error. Callers test for a negative value
    // only; after a 0 the queue is still empty and their check for the expected message fails.
    while (!done()) {
        rc = readIncomingMessages(t, this, log, verbose);
        if (rc <= 0) break;
    }
    return rc;
}

// Always returns false, so a caller can end with it in one statement. Pass null for the error when
// the check has already logged its reason. Level 2 marks the alert as fatal.
bool TlsProtocol::failHandshake(int32_t alert, const char* error, TlsTransport& t, LogBase& log) {
    if (error != nullptr) log.LogError(error);
    // The handshake has failed already; a lost alert changes nothing.
    (void)sendAlert(2, alert, t, log);
    return false;
}

// The entry point for a handshake. It stores the certificates, runs the steps and tidies up after
// a failure, so the steps themselves can simply return false. The verify data of an earlier
// handshake is left alone.
bool TlsProtocol::handshakeWithClientCerts(TlsTransport& t, const ExtPtrArray* clientCerts,
                                           LogBase& log, bool verbose) {
    setClientCerts(clientCerts);
    m_lastAlertLevel = m_lastAlertDescription = 0;
    const bool ok = clientHandshake(t, log, verbose);
    if (!ok) {
        // Once the server has answered, say what it was offered and what it
        // showed, so a mismatch can be told from a network failure.
        if (m_serverHello || m_lastAlertLevel == 2) logHandshakeOffer(log);
        // The offer has to be logged before this, since logHandshakeOffer reads the ClientHello
        // and the server's certificate that are dropped here. After a success the messages stay,
        // and getServerCertDer and negotiatedSuite still answer.
        clearHandshakeMessages();
        m_ecdh.reset();
        m_preMasterSecret.secureClear();
        m_masterSecret.secureClear();
        m_newTicket.reset();
        m_newSession.reset();
        m_resumed = false;
    }
    return ok;
}

void TlsProtocol::logHandshakeOffer(LogBase& log) const {
    if (!m_clientHello) return;
    std::string offer = versionName(m_clientHello->minorVersion);
    offer += "; cipher suites: ";
    const DataBuffer& suites = m_clientHello->cipherSuites;
    bool first = true;
    for (uint32_t i = 0; i + 1 < suites.getSize(); i += 2) {
        const uint8_t* s = suites.getData() + i;
        // The signalling value is no cipher suite, so it would only mislead in a list of what was
        // offered.
        if (((s[0] << 8) | s[1]) == kRenegotiationScsv) continue;
        StringBuffer name;
        tlsnames::appendSuiteName(s[0], s[1], name);
        name.trimWhitespace();
        offer += first ? "" : ", ";
        offer += name.getString();
        first = false;
    }
    if (m_clientHello->minorVersion >= 3) {
        offer += "; signature schemes: ";
        uint32_t count = 0;
        const TlsSignatureScheme* schemes = offeredSchemes(count);
        for (uint32_t i = 0; i < count; ++i) {
            offer += i ? ", " : "";
            offer += schemes[i].name;
        }
    }
    log.LogData("clientOffered", offer.c_str());
    DataBuffer certDer;
    if (getServerCertDer(0, certDer))
        log.LogData("serverCertKeyType", tlscert::certKeyTypeText(certDer).c_str());
}

// While it lives, the records we write are gathered; send() (or its end,
// after a failure: an alert the failure wrote goes out as it would have)
// hands them to the transport in one send. Written one by one, a flight's
// later records would wait for the server to acknowledge the first, which
// it delays. The bytes and their order are those of the records one by one.
// Inside another flight it adds nothing: its records join that one.
class TlsProtocol::Flight {
public:
    // m_own is true only for the outermost object, the one that finds no flight open. The pointer
    // set below refers to a buffer inside this object, so the object must not be copied or outlive
    // the protocol.
    Flight(TlsProtocol& protocol, TlsTransport& t, LogBase& log)
        : m_protocol(protocol), m_t(t), m_log(log), m_own(protocol.m_flight == nullptr) {
        if (m_own) m_protocol.m_flight = &m_records;
    }
    ~Flight() { (void)send(); } // what a failed step left still goes out
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    [[nodiscard]] bool send() {
        // A call from an inner flight, or a second call, does nothing and reports success. That
        // lets the destructor run after an explicit send() without sending twice.
        if (!m_own || m_protocol.m_flight != &m_records) return true;
        // Detached before the transport is used, so records written from here on no longer go into
        // this buffer and the protocol never keeps a pointer to a destroyed one.
        m_protocol.m_flight = nullptr;
        if (m_records.getSize() == 0) return true;
        const bool ok = m_t.sendAll(m_records, m_log);
        if (!ok) m_log.LogError("Failed to send TLS message.");
        m_records.secureClear();
        return ok;
    }

private:
    TlsProtocol& m_protocol;
    TlsTransport& m_t;
    LogBase& m_log;
    const bool m_own;
    DataBuffer m_records;
};

// What one client handshake carries from step to step.
struct TlsProtocol::ClientHandshakeState {
    // True when an earlier handshake on this connection has completed. It turns off resumption,
    // the keeping of a new session and the low record version of a first hello.
    bool renegotiating = false;
    // The version and master-secret kind of the session being renegotiated.
    int32_t previousMinor = 0;
    bool previousEms = false;
    // Our Certificate carried certificates: a CertificateVerify follows.
    bool sentCert = false;
};

bool TlsProtocol::clientHandshake(TlsTransport& t, LogBase& log, bool verbose) {
    // Clears m_inHandshake on every way out, the early returns included.
    struct Running {
        bool& flag;
        explicit Running(bool& f) : flag(f) { flag = true; }
        ~Running() { flag = false; }
    } running(m_inHandshake);

    ClientHandshakeState hs;
    startClientHandshake(hs);
    if (!sendHelloReadServerHello(hs, t, log, verbose)) return false;
    // The two forms differ in who finishes first. In a full handshake the client sends its
    // Finished and then reads the server's; in a resumed one the server's comes first. Both leave
    // m_clientFinished and m_serverFinished filled, which finishClientHandshake relies on.
    if (m_resumed) {
        if (!resumeSession(t, log, verbose)) return false;
    } else {
        if (!readAndCheckServerFlight(t, log, verbose)) return false;
        if (!sendClientFlight(hs, t, log)) return false;
        if (!readServerFinished(t, log, verbose)) return false;
        // Runs before finishClientHandshake, which wipes the master secret and the ticket that the
        // session is made from. By now the server's Finished has verified, so no session is kept
        // from a handshake that failed.
        if (!hs.renegotiating) keepNewSession(log);
    }
    finishClientHandshake(log);
    return true;
}

bool TlsProtocol::resumeSession(TlsTransport& t, LogBase& log, bool verbose) {
    // The abbreviated handshake (RFC 5246 7.3): the keys come from the
    // session's master secret and the new randoms, and the server finishes
    // first.
    log.LogInfo("Server resumed the TLS session.");
    // The saved secret must be in place before deriveKeys, since this path has no key exchange and
    // so no pre-master secret. A copy is used because the offer is shared and is read only.
    m_masterSecret.secureClear();
    m_masterSecret.appendDb(m_offer->masterSecret);
    if (!deriveKeys(true, log)) {
        log.LogError("Failed to derive keys.");
        return false;
    }
    if (!readServerFinished(t, log, verbose)) return false;
    // Our Finished covers the server's.
    hashHandshake(m_unhashedHandshake.getData(), m_unhashedHandshake.getSize());
    m_unhashedHandshake.clear();
    Flight flight(*this, t, log);
    if (!sendClientFinish(t, log)) return false;
    if (!flight.send()) {
        log.LogError("Failed to send the client's handshake flight.");
        return false;
    }
    return true;
}

// A resumed session must keep the version, the suite and the kind of master secret it was made
// with, because the old secret is only valid with them. Returns 0 or the alert to send. m_offer
// and m_serverHello must both be set, which holds once m_resumed is true.
int32_t TlsProtocol::checkResumedHello(LogBase& log) const {
    const TlsSession& s = *m_offer;
    if (m_serverHello->minorVersion != s.minorVersion) {
        log.LogError("Server resumed the session with another protocol version.");
        return 47; // illegal_parameter
    }
    if (negotiatedSuite() != s.suite) {
        log.LogError("Server resumed the session with another cipher suite.");
        return 47;
    }
    // RFC 7627 5.3: the extended master secret must be used as it was when
    // the session was made.
    if (m_serverHello->extendedMasterSecret != s.extendedMasterSecret) {
        log.LogError("Server resumed the session without the extended master secret it was "
                     "made with.");
        return 40; // handshake_failure
    }
    return 0;
}

void TlsProtocol::keepNewSession(LogBase& log) {
    m_newSession.reset();
    if (!m_keepSession || m_minorVersion == 0) return;
    if (!m_extendedMasterSecret) {
        // Without it a resumption would not be bound to this handshake.
        log.LogInfo("Server does not use the extended master secret; the session is not kept "
                    "for resumption.");
        return;
    }
    // A server may send a NewSessionTicket with an empty ticket, which means that it has none to
    // give after all.
    const bool haveTicket = m_newTicket && m_newTicket->ticket.getSize() != 0;
    if (m_serverHello->sessionId.getSize() == 0 && !haveTicket) return;
    auto session = std::make_unique<TlsSession>();
    session->sessionId.appendDb(m_serverHello->sessionId);
    if (haveTicket) {
        session->ticket.appendDb(m_newTicket->ticket);
        session->ticketLifetimeSecs = m_newTicket->lifetimeHintSecs;
    }
    // A separate copy, because finishClientHandshake wipes m_masterSecret right after this.
    session->masterSecret.appendDb(m_masterSecret);
    session->minorVersion = m_minorVersion;
    session->suite = negotiatedSuite();
    session->extendedMasterSecret = true;
    session->createdAt = int64_t(platform::currentUnixTime());
    m_newSession = std::move(session);
}

// Clears what the last handshake left, but keeps the keys in force and the last verify data: a
// renegotiation runs under the old keys until new ones are installed. The version and the master
// secret kind are noted first, as both members are overwritten once the new ServerHello arrives.
void TlsProtocol::startClientHandshake(ClientHandshakeState& hs) {
    hs.renegotiating = m_lastClientVerify.getSize() != 0;
    hs.previousMinor = m_minorVersion;
    hs.previousEms = m_extendedMasterSecret;
    m_handshakeComplete = false;
    clearHandshakeMessages();
    m_unhashedHandshake.clear();
    m_closeNotifyReceived = false;
    m_ccsReceived = false;
    m_ecdh.reset();
    m_negotiatedGroup = 0;
    m_clientScheme = 0;
    m_resumed = false;
    m_ticketExpected = false;
    m_newTicket.reset();
    m_newSession.reset();
    // Each handshake has a transcript of its own, so the digests must start afresh before the
    // ClientHello is hashed.
    startHandshakeHashes();
    m_messageMinor = m_offeredMinor;
    if (!hs.renegotiating) {
        // The first hello travels in a TLS 1.0 record (SSL 3.0 when that is
        // all we offer), the form every server reads; the hello itself
        // carries the offer.
        m_majorVersion = 3;
        // With TLS 1.2 offered the record header says 3.1 while the hello inside says 3.3. In a
        // renegotiation the version in use is already settled and stays.
        m_minorVersion = m_offeredMinor == 0 ? 0 : 1;
    }
}

// Ends with the version, the master secret kind and m_resumed decided. The server's hello is
// checked in full before any of its choices are copied into the members that later steps work
// with.
bool TlsProtocol::sendHelloReadServerHello(const ClientHandshakeState& hs, TlsTransport& t,
                                           LogBase& log, bool verbose) {
    if (!buildClientHello(log)) return false;
    {
        DataBuffer hello;
        m_clientHello->serializeClientHello(hello);
        if (!sendHandshakeMessage(hello, t, log)) {
            log.LogError("Failed to send ClientHello");
            return false;
        }
    }

    // Stops at the first queued message and leaves the rest of the server's flight for the next
    // step. The bytes received are not hashed yet.
    if (readUntil(t, log, verbose, [this] { return m_messageQueue.getSize() != 0; }) < 0) {
        log.LogError("Failed to read incoming handshake messages. (1)");
        return false;
    }
    logHandshakeQueue(log);
    m_serverHello = dequeueServerHello(log);
    if (!m_serverHello) {
        log.LogError("Expected ServerHello but did not receive it.");
        return false;
    }
    // A renegotiation may not change the version, even to one that the offer would allow.
    if (hs.renegotiating && m_serverHello->minorVersion != hs.previousMinor)
        return failHandshake(70, "Server chose another protocol version for the renegotiation.", t,
                             log);
    if (const int32_t alert = checkServerHello(log)) return failHandshake(alert, nullptr, t, log);
    m_majorVersion = m_serverHello->majorVersion;
    m_minorVersion = m_serverHello->minorVersion;
    // Under SSL 3.0 the flag stays off whatever the server sent, since no extensions were offered
    // with that version.
    m_extendedMasterSecret = m_serverHello->extendedMasterSecret && m_minorVersion != 0;
    // RFC 7627: a session that had the extended master secret keeps it.
    if (hs.renegotiating && hs.previousEms && !m_extendedMasterSecret)
        return failHandshake(40, "Server dropped the extended master secret in a renegotiation.", t,
                             log);
    m_ticketExpected = m_serverHello->sessionTicket;
    // The server resumes by echoing the session id we offered.
    const DataBuffer& offeredId = m_clientHello->sessionId;
    // The size test matters: without it an empty id in both hellos would compare as equal and pass
    // for a resumption. When a ticket was offered without an id, the value compared is the random
    // one that buildClientHello made.
    m_resumed = !hs.renegotiating && m_offer && offeredId.getSize() != 0 &&
                m_serverHello->sessionId.equals(offeredId);
    if (m_resumed) {
        if (const int32_t alert = checkResumedHello(log))
            return failHandshake(alert, nullptr, t, log);
    } else if (m_offer && !hs.renegotiating) {
        log.LogInfo("Server did not resume the TLS session; full handshake.");
    }
    log.LogData("TlsVersion", versionName(m_minorVersion));
    return true;
}

// Nothing the server claims is used until this has passed: first the whole flight is read, then
// the certificate is judged, then the signature made with its key. A resumed handshake skips this
// step, as the server sends no certificate there.
bool TlsProtocol::readAndCheckServerFlight(TlsTransport& t, LogBase& log, bool verbose) {
    if (!readServerFlight(t, log, verbose)) return false;
    log.LogInfo("OK to ServerHelloDone!");
    // Feeds everything from the ServerHello to the ServerHelloDone in one go. It must be done
    // before the client's next message, which sendHandshakeMessage hashes at once, or the
    // transcript would be out of order.
    hashHandshake(m_unhashedHandshake.getData(), m_unhashedHandshake.getSize());
    m_unhashedHandshake.clear();

    // The server's certificate is judged before the client sends anything
    // that depends on it (and before any work with its key).
    if (m_serverCertCheck) {
        // The check returns the alert to send, with 0 meaning that the certificate is accepted. It
        // sees m_serverCertificates as readServerFlight left it.
        const int32_t alert = m_serverCertCheck(log);
        if (alert != 0) {
            (void)sendAlert(2, alert, t, log); // failing anyway
            return false;
        }
    }
    if (const int32_t alert = checkServerKeyExchange(log))
        return failHandshake(alert, nullptr, t, log);
    return true;
}

// The order is fixed by the protocol: Certificate if one was requested, ClientKeyExchange,
// CertificateVerify if certificates went out, ChangeCipherSpec, Finished. Key derivation falls
// between the second and third because the extended master secret (RFC 7627) covers the transcript
// up to the ClientKeyExchange and nothing after it.
bool TlsProtocol::sendClientFlight(ClientHandshakeState& hs, TlsTransport& t, LogBase& log) {
    Flight flight(*this, t, log);
    // An answer is due whenever the server asked, even if we have no certificate;
    // sendClientCertificate then sends an empty list.
    if (m_certificateRequest) {
        if (!sendClientCertificate(t, log, hs.sentCert)) return false;
    } else {
        log.LogInfo("No client certificate required by the server.");
    }

    if (!buildClientKeyExchange(log)) {
        log.LogError("Failed to build ClientKeyExchange");
        // A bad ECDHE share is the server's fault; anything else ends
        // without an alert, as a failed RSA step always has.
        if (m_serverKeyExchange) (void)sendAlert(2, 47, t, log); // failing anyway
        return false;
    }
    if (!sendClientKeyExchange(t, log)) return false;

    // The master secret is needed before the CertificateVerify, whose SSL 3.0
    // form is keyed with it; loading the pending sets changes nothing on the
    // wire until they are installed.
    if (!deriveKeys(true, log)) {
        log.LogError("Failed to derive keys.");
        return false;
    }
    log.LogInfo("Derived keys.");

    // Skipped after an empty certificate list, as there is no key whose possession could be shown.
    if (hs.sentCert && !sendClientCertVerify(t, log)) return false;
    if (!sendClientFinish(t, log)) return false;
    if (!flight.send()) {
        log.LogError("Failed to send the client's handshake flight.");
        return false;
    }
    return true;
}

// Shared by the full and the resumed handshake. deriveKeys must have filled the pending sets, and
// the transcript must already hold everything that came before our Finished.
bool TlsProtocol::sendClientFinish(TlsTransport& t, LogBase& log) {
    log.LogInfo("Sending ChangeCipherSpec...");
    if (!sendChangeCipherSpec(t, log)) {
        log.LogError("Failed to send ChangeCipherSpec");
        return false;
    }
    log.LogInfo("Sent ChangeCipherSpec message.");

    // The ChangeCipherSpec still goes out under the old parameters and the Finished is the first
    // message under the new ones, so the switch belongs exactly between them. An empty set takes
    // the place of the one moved away, so the pointer is not null for the next handshake.
    installWriteParams(std::move(m_pendingWrite));
    m_pendingWrite = std::make_unique<TlsSecurityParams>();
    log.LogInfo("Installed new outgoing security params.");

    if (!buildFinished(true, log)) {
        log.LogError("Failed to build client Finished message");
        return false;
    }
    log.LogInfo("Sending FINISHED message..");
    if (!sendFinished(true, t, log)) {
        log.LogError("Failed to send client Finished message.");
        return false;
    }
    log.LogInfo("Sent FINISHED message..");
    return true;
}

bool TlsProtocol::sendClientCertVerify(TlsTransport& t, LogBase& log) {
    log.LogInfo("Sending CertificateVerify...");
    DataBuffer key;
    // The private key is expected with the first certificate of the list, the client's own; the
    // others are its chain. If no key is found, sendCertificateVerify refuses the empty buffer and
    // the handshake ends.
    auto* first = static_cast<XCert*>(m_clientCerts->elementAt(0));
    if (first != nullptr) first->getPrivateKeyDer(key);
    if (key.getSize() == 0)
        log.LogInfo("Failed to get certificate's private key for sending the CertificateVerify");
    const bool ok = sendCertificateVerify(key, t, log);
    key.secureClear();
    if (!ok) log.LogError("Failed to send client certificate verify message.");
    return ok;
}

// Reads the optional ticket, the ChangeCipherSpec and the Finished in that order. When it
// succeeds, the server's Finished has matched our own computation, which shows that both sides saw
// the same messages and hold the same keys. That Finished is still unhashed on return; only
// resumeSession needs to feed it.
bool TlsProtocol::readServerFinished(TlsTransport& t, LogBase& log, bool verbose) {
    // startClientHandshake cleared the flag, so finding it set here means that the server switched
    // keys before its turn.
    if (m_ccsReceived) {
        log.LogError("Should not have received the ChangeCipherSpec yet...");
        return false;
    }
    for (;;) {
        if (readUntil(t, log, verbose,
                      [this] { return m_ccsReceived || m_messageQueue.getSize() != 0; }) < 0) {
            log.LogError("Failed to read incoming handshake messages. (3)");
            return false;
        }
        // The ticket the ServerHello promised comes before the
        // ChangeCipherSpec (RFC 5077 3.3).
        if (m_ticketExpected && !m_newTicket && peekMessageType() == tlsmsg::kNewSessionTicket) {
            m_newTicket = dequeueNewSessionTicket(log);
            // With the ticket taken, the ChangeCipherSpec is normally still to come, so read on.
            // m_newTicket is set now, and a second ticket would end the loop and fail below.
            if (!m_ccsReceived) continue;
        }
        break;
    }
    // Reached when another message came first or the peer stopped sending.
    if (!m_ccsReceived) {
        log.LogError("Did not receive the expected ChangeCipherSpec.");
        return false;
    }
    if (m_ticketExpected && !m_newTicket) {
        log.LogError("Server promised a NewSessionTicket but did not send it.");
        return false;
    }
    // What the server sent since the hashes were last fed (its ServerHello
    // when resuming, a ticket) comes before its Finished in the transcript.
    hashHandshake(m_unhashedHandshake.getData(), m_unhashedHandshake.getSize());
    m_unhashedHandshake.clear();
    // The server's Finished is protected with the new keys, so they have to be in place before the
    // next record is read, and not earlier, since the ChangeCipherSpec came under the old ones.
    installReadParams(std::move(m_pendingRead));
    m_pendingRead = std::make_unique<TlsSecurityParams>();

    if (readUntil(t, log, verbose, [this] { return m_messageQueue.getSize() != 0; }) < 0) {
        log.LogError("Failed to read incoming handshake messages. (4)");
        return false;
    }
    if (peekMessageType() != tlsmsg::kFinished) {
        log.LogError("Expected FINISHED message from server, but received something else.");
        log.LogDataLong("handshakeMessageType", peekMessageType());
        return false;
    }
    log.LogInfo("Dequeue the FINISHED message...");
    m_serverFinished = dequeueFinished(log);

    // Large enough for SSL 3.0, whose verify data is an MD5 and a SHA-1 value, 16 + 20 bytes. TLS
    // uses 12 of them.
    uint8_t expected[36];
    uint32_t expectedLength = 0;
    if (!computeFinished(false, log, expected, expectedLength)) {
        log.LogError("Failed to calculate expected FINISHED verify data.");
        return false;
    }
    // The length is compared first, so the byte comparison never runs over data the server did not
    // send.
    const bool match = uint32_t(m_serverFinished->verifyLength) == expectedLength &&
                       equalConstantTime(expected, m_serverFinished->verifyData, expectedLength);
    std::memset(expected, 0, sizeof expected);
    if (!match) {
        log.LogError("Verify data in Server FINISHED message is invalid.");
        return false;
    }
    return true;
}

// Runs only after both Finished messages are in place. Storing the verify data is also what makes
// the next handshake on this connection a renegotiation, so it must not happen for one that
// failed.
void TlsProtocol::finishClientHandshake(LogBase& log) {
    // Kept for the renegotiation indication of a later handshake.
    m_lastClientVerify.secureClear();
    m_lastClientVerify.append(m_clientFinished->verifyData,
                              uint32_t(m_clientFinished->verifyLength));
    m_lastServerVerify.secureClear();
    m_lastServerVerify.append(m_serverFinished->verifyData,
                              uint32_t(m_serverFinished->verifyLength));

    // A session kept for resumption has its own copy.
    m_masterSecret.secureClear();
    m_newTicket.reset();
    log.LogInfo("Handshake completed successfully.");
    {
        StringBuffer name;
        tlsnames::appendSuiteName(m_serverHello->cipherSuite[0], m_serverHello->cipherSuite[1],
                                  name);
        name.trimWhitespace();
        log.LogData("NegotiatedSuite", name.getString());
        if (m_negotiatedGroup != 0) log.LogHex("KeyExchangeGroup", m_negotiatedGroup);
    }
    m_appReadCount = 0;
    // Set last, when the new keys are installed in both directions and the secrets of the
    // handshake are gone.
    m_handshakeComplete = true;
}

} // namespace tessaro
