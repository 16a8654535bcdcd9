// Parsing of received handshake messages into objects, and the queue from
// which the handshake takes them in the order it expects.

#include "core/log/LogBase.h"
#include "crypto/ByteOrder.h"
#include "net/tls/TlsCertInfo.h"
#include "net/tls/TlsProtocol.h"

#include <cstdio>
#include <cstring>

namespace tessaro {

namespace {

// Extensions the client offers, and so may see answered.
constexpr uint32_t kExtServerName = 0x0000;
// The answer is one length byte followed by that many format bytes.
constexpr uint32_t kExtPointFormats = 0x000B;
// The server answers with an empty body, so its presence alone is the message.
constexpr uint32_t kExtExtendedMasterSecret = 0x0017;
constexpr uint32_t kExtSessionTicket = 0x0023;
// The answer is a length byte and that many bytes; on a first handshake it is the single byte 00.
constexpr uint32_t kExtRenegotiationInfo = 0xFF01;
// A hello's session id holds 0 to 32 bytes (RFC 5246 7.4.1.2).
constexpr uint32_t kMaxSessionIdLength = 32;

} // namespace

// Dispatches one complete handshake message by type to its parser, which checks the body, builds
// an object and appends it to m_messageQueue. Nothing is judged against the handshake's state
// here: the dequeue functions later impose the order. A false return means the message was not
// queued. Parsers hold the object in a unique_ptr until it is complete, so an early return frees
// it, and release() then hands the pointer to the queue.
bool TlsProtocol::processHandshakeMessage(TlsTransport&, int32_t type, const uint8_t* body,
                                          uint32_t length, LogBase& log, bool verbose,
                                          TlsProtocolCb* cb) {
    (void)verbose;
    // The callback sees the raw message before any check, so it may get a null or empty body and
    // types that are refused below.
    if (cb != nullptr) cb->onHandshakeMessage(type, body, length);
    // HelloRequest and ServerHelloDone have no content by definition; for other types an empty
    // body is an error.
    if (type != tlsmsg::kHelloRequest && type != tlsmsg::kServerHelloDone &&
        (body == nullptr || length == 0)) {
        tlsnames::logMessageTypeName("EmptyMessageType", type, log);
        log.LogError("Empty handshake message.");
        return false;
    }
    tlsnames::logMessageTypeName("MessageType", type, log);
    switch (type) {
    case tlsmsg::kHelloRequest:
        log.LogInfo("Queueing HelloRequest message.");
        return m_messageQueue.appendPtr(new TlsHandshakeMessage(tlsmsg::kHelloRequest));
    case tlsmsg::kClientHello:
        return processClientHello(body, length, log);
    case tlsmsg::kServerHello:
        return processServerHello(body, length, log);
    case tlsmsg::kNewSessionTicket:
        return processNewSessionTicket(body, length, log);
    case tlsmsg::kCertificate:
        return processCertificates(body, length, log);
    case tlsmsg::kServerKeyExchange: {
        // Only the ECDHE form is offered; the handshake checks that the
        // suite asked for one and the signature over it.
        auto msg = std::make_unique<TlsServerKeyExchange>();
        // The layout depends on the version, and m_messageMinor is set when a ServerHello is
        // parsed, so that message has to be processed before this one.
        if (!TlsServerKeyExchange::parse(body, length, m_messageMinor >= 3, *msg, log))
            return false;
        log.LogInfo("Queueing ServerKeyExchange message.");
        return m_messageQueue.appendPtr(msg.release());
    }
    case tlsmsg::kCertificateRequest:
        return processCertificateRequest(body, length, log);
    case tlsmsg::kServerHelloDone:
        log.LogInfo("Queueing HelloDone message.");
        return m_messageQueue.appendPtr(new TlsHandshakeMessage(tlsmsg::kServerHelloDone));
    case tlsmsg::kCertificateVerify:
        return processCertificateVerify(body, length, log);
    case tlsmsg::kClientKeyExchange:
        return processClientKeyExchange(body, length, log);
    case tlsmsg::kFinished:
        return processFinished(body, length, log);
    default:
        return false;
    }
}

// Walks version (2 bytes), random (32), session id with its length byte, suite (2), compression
// (1) and optional extensions. The shortest message that passes is 2 + 32 + 1 + 0 + 3 = 38 bytes.
// Version, suite and compression method are recorded as received, for the code that dequeues the
// message to decide on.
bool TlsProtocol::processServerHello(const uint8_t* body, uint32_t length, LogBase& log) {
    log.LogInfo("Processing ServerHello...");
    if (body == nullptr || length < 2) {
        log.LogError("Zero-length ServerHello");
        return false;
    }
    auto msg = std::make_unique<TlsServerHello>();
    LogContextExitor ctx(log, "ServerHello");
    msg->majorVersion = body[0];
    msg->minorVersion = body[1];
    log.LogDataLong("MajorVersion", msg->majorVersion);
    log.LogDataLong("MinorVersion", msg->minorVersion);
    // The test above ensures length is at least 2, so this unsigned subtraction cannot wrap.
    if (length - 2 < 32) {
        log.LogError("ServerHello too short (1).");
        return false;
    }
    msg->random.append(body + 2, 32);
    // At least 34 bytes are known to be there, so exactly 34 means that the session id's length
    // byte is absent.
    if (length == 34) {
        log.LogError("ServerHello too short (2).");
        return false;
    }
    uint32_t pos = 34;
    const uint32_t sessionLen = body[pos++];
    log.LogDataLong("SessionIdLen", int32_t(sessionLen));
    if (sessionLen > kMaxSessionIdLength) {
        log.LogError("ServerHello session id is longer than 32 bytes.");
        return false;
    }
    // Bounds are tested as "bytes left < bytes needed". pos never passes length, so the
    // subtraction cannot wrap, whereas adding a received length to pos would need its own overflow
    // check.
    if (length - pos < sessionLen) {
        log.LogError("ServerHello too short (3).");
        return false;
    }
    msg->sessionId.append(body + pos, sessionLen);
    pos += sessionLen;
    // Two suite bytes and one compression byte must follow the session id.
    if (length - pos < 3) {
        log.LogError("ServerHello too short (4).");
        return false;
    }
    msg->cipherSuite[0] = body[pos];
    msg->cipherSuite[1] = body[pos + 1];
    msg->compressionMethod = body[pos + 2];
    pos += 3;
    StringBuffer name;
    tlsnames::appendSuiteName(msg->cipherSuite[0], msg->cipherSuite[1], name);
    name.trimWhitespace();
    log.LogData("CipherSuite", name.getString());
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x,%02x", msg->cipherSuite[0], msg->cipherSuite[1]);
    log.LogData("CipherSuite", hex);
    log.LogDataLong("CompressionMethod", msg->compressionMethod);

    // Extensions are optional: a message that ends right after the compression method is complete
    // and skips this block.
    if (pos < length) {
        // Only what the client offered may be answered, each at most once.
        if (length - pos < 2 || bytes::load16be(body + pos) != length - pos - 2) {
            log.LogError("ServerHello too long.");
            return false;
        }
        pos += 2;
        msg->hasExtensions = true;
        // The message object gets no field for this answer, so a local flag catches a second one.
        bool seenServerName = false;
        // Each turn takes a 4-byte header and extLen bytes, so pos always advances. The loop ends
        // exactly at length, because the header check and the body check both refuse to run past
        // it.
        while (pos < length) {
            if (length - pos < 4) {
                log.LogError("ServerHello extension is truncated.");
                return false;
            }
            const uint32_t extType = bytes::load16be(body + pos);
            const uint32_t extLen = bytes::load16be(body + pos + 2);
            pos += 4;
            if (length - pos < extLen) {
                log.LogError("ServerHello extension is truncated.");
                return false;
            }
            log.LogHex("ServerHelloExtension", extType);
            const uint8_t* ext = body + pos;
            bool ok = true;
            // Each branch also requires that its extension has not been seen yet, so a repeat
            // falls through to the final else and is refused like an unknown type.
            if (extType == kExtRenegotiationInfo && !msg->hasRenegotiationInfo) {
                // The inner length byte must account for the rest of the body: a lone 00 passes as
                // 0 + 1 == 1, and 24 bytes of data need extLen 25. Testing extLen first keeps
                // ext[0] from being read when the body is empty.
                ok = extLen >= 1 && uint32_t(ext[0]) + 1 == extLen;
                msg->hasRenegotiationInfo = ok;
                if (ok) msg->renegotiationInfo.append(ext + 1, extLen - 1);
            } else if (extType == kExtServerName && extLen == 0 && !seenServerName) {
                // The server took our host name; nothing to keep.
                seenServerName = true;
            } else if (extType == kExtExtendedMasterSecret && extLen == 0 &&
                       !msg->extendedMasterSecret) {
                msg->extendedMasterSecret = true;
            } else if (extType == kExtSessionTicket && extLen == 0 && !msg->sessionTicket) {
                // A ticket follows our Finished; the handshake checks we asked.
                msg->sessionTicket = true;
            } else if (extType == kExtPointFormats && !msg->hasPointFormats) {
                // At least one format must be listed: 01 00 passes as 1 + 1 == 2, while a lone 00
                // fails the minimum of 2.
                ok = extLen >= 2 && uint32_t(ext[0]) + 1 == extLen;
                msg->hasPointFormats = ok;
                if (ok) msg->pointFormats.append(ext + 1, extLen - 1);
            } else {
                // Reached by unknown types, by repeats, and by a server name, extended master
                // secret or ticket answer whose body is not empty.
                log.LogError("ServerHello has an extension the client did not offer.");
                return false;
            }
            if (!ok) {
                log.LogError("Malformed ServerHello extension.");
                return false;
            }
            pos += extLen;
        }
    }
    // The messages after it are read in the version it chose.
    if (msg->majorVersion == 3 && msg->minorVersion <= 3) m_messageMinor = msg->minorVersion;
    log.LogInfo("Queueing ServerHello message.");
    log.LogInfo("ServerHello is OK.");
    return m_messageQueue.appendPtr(msg.release());
}

// Has the same opening layout as a ServerHello, but then lists of suites and compression methods
// in place of single choices. Each list's length is checked against the bytes left before anything
// is copied.
bool TlsProtocol::processClientHello(const uint8_t* body, uint32_t length, LogBase& log) {
    if (body == nullptr || length < 2) {
        log.LogError("Zero-length ClientHello");
        return false;
    }
    auto msg = std::make_unique<TlsClientHello>();
    LogContextExitor ctx(log, "ClientHello");
    msg->majorVersion = body[0];
    msg->minorVersion = body[1];
    log.LogDataLong("MajorVersion", msg->majorVersion);
    log.LogDataLong("MinorVersion", msg->minorVersion);
    if (length - 2 < 32) {
        log.LogError("ClientHello too short (1).");
        return false;
    }
    msg->random.append(body + 2, 32);
    if (length == 34) {
        log.LogError("ClientHello too short (2).");
        return false;
    }
    uint32_t pos = 34;
    const uint32_t sessionLen = body[pos++];
    log.LogDataLong("SessionIdLen", int32_t(sessionLen));
    if (sessionLen > kMaxSessionIdLength) {
        log.LogError("ClientHello session id is longer than 32 bytes.");
        return false;
    }
    if (length - pos < sessionLen) {
        log.LogError("ClientHello too short (3).");
        return false;
    }
    msg->sessionId.append(body + pos, sessionLen);
    pos += sessionLen;
    if (length - pos < 2) {
        log.LogError("ClientHello too short (4).");
        return false;
    }
    const uint32_t suitesLen = bytes::load16be(body + pos);
    pos += 2;
    // The count is in bytes, two per suite, which is why the logger gets suitesLen / 2: a length
    // of 8 stands for 4 suites.
    if (suitesLen > length - pos) {
        log.LogError("ClientHello too short (5).");
        return false;
    }
    msg->cipherSuites.append(body + pos, suitesLen);
    tlsnames::logCipherSuites(body + pos, suitesLen / 2, log);
    pos += suitesLen;
    if (length - pos < 1) {
        log.LogError("ClientHello too short (6).");
        return false;
    }
    const uint32_t numMethods = body[pos++];
    log.LogDataLong("numCompressionMethods", int32_t(numMethods));
    // Methods are one byte each, so the count is also the byte length.
    if (numMethods > length - pos) {
        log.LogError("ClientHello too short (6).");
        return false;
    }
    msg->compressionMethods.append(body + pos, numMethods);
    log.LogInfo("Queueing ClientHello message.");
    log.LogInfo("ClientHello is OK.");
    return m_messageQueue.appendPtr(msg.release());
}

// Splits the certificate list into DER buffers, keeping the order in which they were sent. A list
// of total length 0 is well formed and queues a message with no certificates, so the code that
// takes it must allow for an empty list.
bool TlsProtocol::processCertificates(const uint8_t* body, uint32_t length, LogBase& log) {
    LogContextExitor ctx(log, "ProcessCertificates");
    if (body == nullptr || length <= 2) {
        log.LogError("Zero-length Certificate message");
        return false;
    }
    // The 3-byte total must match the message exactly. One certificate of 1000 bytes makes an
    // entry of 1003, so the total reads 1003 and length is 1006.
    if (length < 3 || bytes::load24be(body) + 3 != length) {
        log.LogError("Total certificate message length is incorrect.");
        return false;
    }
    auto msg = std::make_unique<TlsCertificates>();
    uint32_t pos = 3;
    // Each entry is a 3-byte length and the DER bytes. Both are checked against what is left, so
    // the loop stops exactly at length or fails.
    while (pos < length) {
        if (length - pos < 3) {
            log.LogError("Certificate message too short (1)");
            return false;
        }
        const uint32_t certLen = bytes::load24be(body + pos);
        pos += 3;
        if (certLen > length - pos) {
            log.LogError("Certificate message too short (2)");
            return false;
        }
        auto der = new DataBuffer();
        der->append(body + pos, certLen);
        msg->certificates.appendPtr(der);
        {
            LogContextExitor c(log, "Certificate");
            log.LogDataLong("derSize", int32_t(certLen));
            tlscert::logCertSummary(*der, "certSubjectCN", "certSerial", "certIssuerCN", log);
        }
        pos += certLen;
    }
    log.LogDataLong("NumCertificates", msg->certificates.getSize());
    log.LogInfo("Queueing Certificates message...");
    return m_messageQueue.appendPtr(msg.release());
}

// Reads the certificate types, then under TLS 1.2 the signature schemes, then the names of
// acceptable CAs. The middle part exists only in that version, so reading with the wrong
// m_messageMinor would take one list for the other; the ServerHello must have been parsed first.
bool TlsProtocol::processCertificateRequest(const uint8_t* body, uint32_t length, LogBase& log) {
    if (body == nullptr || length <= 2) {
        log.LogError("Invalid CertificateRequest message");
        return false;
    }
    LogContextExitor ctx(log, "CertificateRequest");
    auto msg = std::make_unique<TlsCertificateRequest>();
    const uint32_t numTypes = body[0];
    log.LogDataLong("NumCertificateTypes", int32_t(numTypes));
    // The count byte itself is included, so 3 types need at least 4 bytes. This also keeps the
    // later length - pos from wrapping.
    if (numTypes + 1 > length) {
        log.LogError("CertificateRequest message too short");
        return false;
    }
    for (uint32_t i = 0; i < numTypes; ++i) {
        const int32_t t = body[1 + i];
        switch (t) {
        case 1:
            log.LogInfo("Certificate Type: RSA Sign");
            break;
        case 2:
            log.LogInfo("Certificate Type: DSS Sign");
            break;
        case 3:
            log.LogInfo("Certificate Type: RSA Fixed DH");
            break;
        case 4:
            log.LogInfo("Certificate Type: DSS Fixed DH");
            break;
        case 64:
            log.LogInfo("Certificate Type: ECDSA Sign");
            break;
        default:
            log.LogDataLong("OtherCertificateType", t);
            break;
        }
        // Every type is logged but only the first four are stored, so typeCount is capped to
        // match: 6 received types give typeCount 4.
        if (i < 4) msg->certificateTypes[i] = t;
    }
    msg->typeCount = int32_t(numTypes < 4 ? numTypes : 4);
    uint32_t pos = 1 + numTypes;
    if (m_messageMinor >= 3) {
        // TLS 1.2: the signature schemes the server takes, before the names.
        const uint32_t algsLength = length - pos >= 2 ? bytes::load16be(body + pos) : 0;
        // algsLength is 0 when fewer than 2 bytes remain, so the first test fails such input
        // before length - pos - 2 could wrap. Schemes are two bytes each, hence the even length: 4
        // schemes give 8.
        if (algsLength < 2 || algsLength % 2 != 0 || length - pos - 2 < algsLength) {
            log.LogError("CertificateRequest signature algorithms are malformed.");
            return false;
        }
        msg->signatureAlgorithms.append(body + pos + 2, algsLength);
        log.LogDataHex("signatureAlgorithms", body + pos + 2, algsLength);
        pos += 2 + algsLength;
    }
    // The name list must fill the rest of the message exactly. A total of 0 is accepted and leaves
    // the loop below with nothing to do, giving a request that names no CA.
    if (length - pos < 2 || uint32_t(bytes::load16be(body + pos)) + 2 != length - pos) {
        log.LogError("CertificateRequest message too short");
        return false;
    }
    log.LogDataLong("totalLen", int32_t(bytes::load16be(body + pos)));
    pos += 2;
    int32_t numNames = 0;
    while (pos < length) {
        if (length - pos < 2) {
            log.LogError("CertificateRequest message too short");
            return false;
        }
        const uint32_t nameLen = bytes::load16be(body + pos);
        pos += 2;
        if (nameLen > length - pos) {
            log.LogError("CertificateRequest message too short");
            return false;
        }
        StringBuffer text;
        // One name that does not convert fails the whole message, which is then not queued.
        if (!tlscert::distinguishedNameText(body + pos, nameLen, text, log)) {
            log.LogError("Invalid DistinguishedName DER");
            return false;
        }
        text.trimWhitespace();
        msg->distinguishedNames.add(text.getString(), text.getSize());
        // The name goes into the queued message and also into a member list, which stays available
        // after the message has been dequeued and freed.
        m_acceptableCaNames->add(text.getString(), text.getSize());
        log.LogData("DistinguishedName", text.getString());
        ++numNames;
        pos += nameLen;
    }
    log.LogDataLong("NumDistinguishedNames", numNames);
    log.LogInfo("CertificateRequest message is OK.");
    log.LogInfo("Queueing CertificateRequest message.");
    return m_messageQueue.appendPtr(msg.release());
}

// The body is a 2-byte length and the signature, and the two must agree exactly: a 256-byte
// signature needs a 258-byte message. The signature is only stored here, not verified.
bool TlsProtocol::processCertificateVerify(const uint8_t* body, uint32_t length, LogBase& log) {
    if (body == nullptr || length < 2) {
        log.LogError("Zero-length CertificateVerify message");
        return false;
    }
    log.LogDataLong("CertificateVerifyMsgLen", int32_t(length));
    const uint32_t sigLen = bytes::load16be(body);
    log.LogDataLong("signatureLen", int32_t(sigLen));
    if (sigLen + 2 != length) {
        log.LogError("Invalid signature length -- does not match message length + 2.");
        return false;
    }
    auto msg = std::make_unique<TlsCertificateVerify>();
    msg->signature.append(body + 2, sigLen);
    log.LogInfo("Queueing CertificateVerify message.");
    return m_messageQueue.appendPtr(msg.release());
}

// Stores the key exchange bytes for later use without interpreting them.
bool TlsProtocol::processClientKeyExchange(const uint8_t* body, uint32_t length, LogBase& log) {
    if (body == nullptr || length <= 1) {
        log.LogError("Zero-length ClientKeyExchange message");
        return false;
    }
    log.LogDataLong("ClientKeyExchangeMsgLen", int32_t(length));
    auto msg = std::make_unique<TlsClientKeyExchange>();
    // SSL 3.0 sends the encrypted pre-master secret bare, while TLS puts a 2-byte length before
    // it, which is dropped here. length is at least 2 at this point, so length - 2 cannot wrap.
    // The test uses the connection's own version, not m_messageMinor.
    if (m_majorVersion == 3 && m_minorVersion == 0)
        msg->exchangeKeys.append(body, length);
    else
        msg->exchangeKeys.append(body + 2, length - 2);
    log.LogInfo("Queueing ClientKeyExchange message.");
    log.LogDataLong("exchangeKeysLen", int32_t(msg->exchangeKeys.getSize()));
    return m_messageQueue.appendPtr(msg.release());
}

// The fixed part is 4 + 2 = 6 bytes, so a 192-byte ticket makes a message of 198. Testing length <
// 6 first keeps the read at offset 4 within the body.
bool TlsProtocol::processNewSessionTicket(const uint8_t* body, uint32_t length, LogBase& log) {
    // Lifetime hint, then the ticket with its 2-byte length (which may be 0:
    // the server changed its mind about issuing one).
    if (body == nullptr || length < 6 || uint32_t(bytes::load16be(body + 4)) + 6 != length) {
        log.LogError("Malformed NewSessionTicket message.");
        return false;
    }
    auto msg = std::make_unique<TlsNewSessionTicket>();
    msg->lifetimeHintSecs = bytes::load32be(body);
    msg->ticket.append(body + 6, length - 6);
    // The log takes a signed value, so the top bit is masked off to keep it from showing as
    // negative; the stored hint keeps its full 32 bits.
    log.LogDataLong("ticketLifetimeHint", int32_t(msg->lifetimeHintSecs & 0x7FFFFFFF));
    log.LogDataLong("ticketLen", int32_t(length - 6));
    log.LogInfo("Queueing NewSessionTicket message.");
    return m_messageQueue.appendPtr(msg.release());
}

// Only stores the peer's verify data; comparing it with the result of computeFinished is left to
// the handshake.
bool TlsProtocol::processFinished(const uint8_t* body, uint32_t length, LogBase& log) {
    if (body == nullptr || length == 0) {
        log.LogError("Zero-length Finished message");
        return false;
    }
    log.LogDataLong("FinishedMsgLen", int32_t(length));
    // 36 bytes is the SSL 3.0 size, MD5 plus SHA-1, and TLS sends 12. The limit bounds the copy
    // into verifyData. Shorter lengths pass, so a comparison must check verifyLength as well as
    // the bytes.
    if (length > 36) {
        log.LogError("Finished message is too long");
        return false;
    }
    auto msg = std::make_unique<TlsFinished>();
    std::memcpy(msg->verifyData, body, length);
    msg->verifyLength = int32_t(length);
    log.LogInfo("Queueing Finished message.");
    return m_messageQueue.appendPtr(msg.release());
}

// ---- The queue -------------------------------------------------------------------

int32_t TlsProtocol::peekMessageType() const {
    auto* head = static_cast<TlsHandshakeMessage*>(m_messageQueue.elementAt(0));
    return head != nullptr ? head->messageType : -1;
}

// Takes the head only if it has the wanted type; otherwise it returns null and leaves the queue as
// it was, so a caller can try for an optional message and then for the next one. It never searches
// further back, which is how out-of-order messages are noticed. The static_cast relies on each
// parser queueing the class that belongs to its messageType. Ownership passes to the caller.
template <typename T>
std::unique_ptr<T> TlsProtocol::dequeueType(int32_t type, const char* info, LogBase& log) {
    if (peekMessageType() != type) return nullptr;
    auto* msg = static_cast<T*>(m_messageQueue.removeAt(0));
    log.LogInfo(info);
    return std::unique_ptr<T>(msg);
}

// Null covers both an empty queue and a different message at the head; peekMessageType tells the
// two apart.
std::unique_ptr<TlsServerHello> TlsProtocol::dequeueServerHello(LogBase& log) {
    return dequeueType<TlsServerHello>(tlsmsg::kServerHello, "Dequeued ServerHello message.", log);
}

std::unique_ptr<TlsCertificates> TlsProtocol::dequeueCertificate(LogBase& log) {
    return dequeueType<TlsCertificates>(tlsmsg::kCertificate, "Dequeued Certificate message.", log);
}

std::unique_ptr<TlsServerKeyExchange> TlsProtocol::dequeueServerKeyExchange(LogBase& log) {
    return dequeueType<TlsServerKeyExchange>(tlsmsg::kServerKeyExchange,
                                             "Dequeued ServerKeyExchange message.", log);
}

// A server need not ask for a client certificate, so null here can simply mean that another
// message comes next.
std::unique_ptr<TlsCertificateRequest> TlsProtocol::dequeueCertificateRequest(LogBase& log) {
    return dequeueType<TlsCertificateRequest>(tlsmsg::kCertificateRequest,
                                              "Dequeued CertificateRequest message.", log);
}

std::unique_ptr<TlsFinished> TlsProtocol::dequeueFinished(LogBase& log) {
    return dequeueType<TlsFinished>(tlsmsg::kFinished, "Dequeued Finished message.", log);
}

// The ticket inside may be empty even when a message is returned, so test its size before storing
// it.
std::unique_ptr<TlsNewSessionTicket> TlsProtocol::dequeueNewSessionTicket(LogBase& log) {
    return dequeueType<TlsNewSessionTicket>(tlsmsg::kNewSessionTicket,
                                            "Dequeued NewSessionTicket message.", log);
}

// Removes the head whatever its type, so the caller must look at messageType before casting. The
// object is later deleted through its base class, which therefore needs a virtual destructor.
std::unique_ptr<TlsHandshakeMessage> TlsProtocol::dequeueAny(LogBase& log) {
    if (m_messageQueue.getSize() == 0) return nullptr;
    auto* msg = static_cast<TlsHandshakeMessage*>(m_messageQueue.removeAt(0));
    tlsnames::logMessageTypeName("DequeuedMessageType", msg->messageType, log);
    return std::unique_ptr<TlsHandshakeMessage>(msg);
}

// Lists the waiting types from oldest to newest and removes nothing, so it can be called at any
// point of the handshake.
void TlsProtocol::logHandshakeQueue(LogBase& log) {
    LogContextExitor ctx(log, "HandshakeQueue");
    for (int32_t i = 0; i < m_messageQueue.getSize(); ++i) {
        auto* msg = static_cast<TlsHandshakeMessage*>(m_messageQueue.elementAt(i));
        tlsnames::logMessageTypeName("MessageType", msg->messageType, log);
    }
}

} // namespace tessaro
