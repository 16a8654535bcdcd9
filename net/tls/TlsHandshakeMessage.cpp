/*
 * Builds and parses TLS handshake messages and turns their codes into log text. A ClientHello is
 * assembled as a body and then prefixed with the shared 4-byte header, while a ServerKeyExchange
 * is read front to back with a moving position that is checked against the length before each
 * field. Destructors of messages holding key exchange data, tickets or Finished data wipe it. The
 * naming functions look codes up in fixed tables and fall back to an error or to hex digits for
 * codes they do not know.
 */
#include "net/tls/TlsHandshakeMessage.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

#include <cstdio>

namespace tessaro {

TlsProtocolCb::~TlsProtocolCb() = default;
void TlsProtocolCb::onHandshakeMessage(int32_t, const uint8_t*, uint32_t) {}
void TlsProtocolCb::onHandshakeMessage2(int32_t, const uint8_t*, uint32_t) {}

TlsHandshakeMessage::~TlsHandshakeMessage() = default;
TlsClientHello::~TlsClientHello() = default;
TlsServerHello::~TlsServerHello() = default;
TlsCertificates::~TlsCertificates() = default;
TlsCertificateRequest::~TlsCertificateRequest() = default;
TlsCertificateVerify::~TlsCertificateVerify() = default;
TlsServerKeyExchange::~TlsServerKeyExchange() = default;
TlsClientKeyExchange::~TlsClientKeyExchange() {
    // Wiped before the member's own destructor releases the buffer.
    exchangeKeys.secureClear();
}
TlsNewSessionTicket::~TlsNewSessionTicket() {
    ticket.secureClear();
}
TlsFinished::~TlsFinished() {
    // Writing through a volatile pointer keeps the compiler from dropping the stores as dead,
    // since nothing reads the array afterwards.
    volatile uint8_t* p = verifyData;
    for (size_t i = 0; i < sizeof verifyData; ++i)
        p[i] = 0;
}

bool appendHandshakeHeader(int32_t type, uint32_t bodyLength, DataBuffer& out) {
    // The length is big-endian in three bytes, so it must stay below 2^24. A 300-byte body of type
    // 1 gives 01 00 01 2C.
    const uint8_t h[4] = {uint8_t(type), uint8_t(bodyLength >> 16), uint8_t(bodyLength >> 8),
                          uint8_t(bodyLength)};
    return out.append(h, 4);
}

bool TlsClientHello::serializeClientHello(DataBuffer& out) const {
    // The body is built apart from out because the header in front of it needs its final length.
    DataBuffer body;
    const uint8_t version[2] = {uint8_t(majorVersion), uint8_t(minorVersion)};
    body.append(version, 2);
    body.appendDb(random);
    // The session id has a one-byte length, so it must not exceed 255 bytes; the same holds for
    // the compression methods below.
    body.appendByte(uint8_t(sessionId.getSize()));
    body.appendDb(sessionId);
    // This length counts bytes, not suites: three suites are written as 00 06.
    const uint32_t suites = cipherSuites.getSize();
    body.appendByte(uint8_t(suites >> 8));
    body.appendByte(uint8_t(suites));
    body.appendDb(cipherSuites);
    body.appendByte(uint8_t(compressionMethods.getSize()));
    body.appendDb(compressionMethods);
    // Without extensions even the 2-byte length is left out, so the message ends after the
    // compression methods.
    if (extensions.getSize() != 0) {
        body.appendByte(uint8_t(extensions.getSize() >> 8));
        body.appendByte(uint8_t(extensions.getSize()));
        body.appendDb(extensions);
    }
    return appendHandshakeHeader(messageType, body.getSize(), out) && out.appendDb(body);
}

// Fields are stored as they are read, so after a false return out may be partly filled and must
// not be used. The caller decides withScheme from the protocol version, as the body itself does
// not show whether a scheme is present.
bool TlsServerKeyExchange::parse(const uint8_t* body, uint32_t length, bool withScheme,
                                 TlsServerKeyExchange& out, LogBase& log) {
    LogContextExitor ctx(log, "ServerKeyExchange");
    // curve_type (3: named_curve), the group, and the point with its
    // one-byte length.
    if (body == nullptr || length < 4) {
        log.LogError("ServerKeyExchange too short.");
        return false;
    }
    if (body[0] != 3) {
        log.LogError("ServerKeyExchange does not name a curve.");
        log.LogDataLong("curveType", body[0]);
        return false;
    }
    // The group is big-endian: bytes 00 17 give 0x0017, which is secp256r1.
    out.namedGroup = uint16_t((body[1] << 8) | body[2]);
    log.LogHex("namedGroup", out.namedGroup);
    const uint32_t pointLength = body[3];
    uint32_t pos = 4;
    // The length is at least 4 here, so the subtraction cannot wrap. Comparing what is left,
    // rather than adding to pos, keeps the later checks free of overflow in the same way.
    if (pointLength == 0 || length - pos < pointLength) {
        log.LogError("ServerKeyExchange public key is truncated.");
        return false;
    }
    out.publicKey.clear();
    out.publicKey.append(body + pos, pointLength);
    pos += pointLength;
    // Copied from the first byte through the end of the point, because the signature covers these
    // exact bytes. A 65-byte point gives 4 + 65 = 69 bytes.
    out.params.clear();
    out.params.append(body, pos);
    // Reset even when no scheme is expected, so a reused object does not keep an old value.
    out.signatureScheme = 0;
    if (withScheme) {
        if (length - pos < 2) {
            log.LogError("ServerKeyExchange signature scheme is missing.");
            return false;
        }
        out.signatureScheme = uint16_t((body[pos] << 8) | body[pos + 1]);
        log.LogHex("signatureScheme", out.signatureScheme);
        pos += 2;
    }
    if (length - pos < 2) {
        log.LogError("ServerKeyExchange signature is missing.");
        return false;
    }
    const uint32_t sigLength = (uint32_t(body[pos]) << 8) | body[pos + 1];
    pos += 2;
    // The signature must end exactly where the body does, so trailing bytes are refused as well as
    // missing ones. With a 65-byte point, a scheme and a 256-byte signature, the body must be 69 +
    // 2 + 2 + 256 = 329 bytes.
    if (sigLength == 0 || length - pos != sigLength) {
        log.LogError("ServerKeyExchange signature length does not match the message.");
        return false;
    }
    out.signature.clear();
    out.signature.append(body + pos, sigLength);
    return true;
}

namespace tlsnames {

const char* messageTypeName(int32_t type) {
    switch (type) {
    case tlsmsg::kHelloRequest:
        return "HelloRequest";
    case tlsmsg::kClientHello:
        return "ClientHello";
    case tlsmsg::kServerHello:
        return "ServerHello";
    case tlsmsg::kNewSessionTicket:
        return "NewSessionTicket";
    case tlsmsg::kCertificate:
        return "Certificate";
    case tlsmsg::kServerKeyExchange:
        return "ServerKeyExchange";
    case tlsmsg::kCertificateRequest:
        return "CertificateRequest";
    case tlsmsg::kServerHelloDone:
        return "ServerHelloDone";
    case tlsmsg::kCertificateVerify:
        return "CertificateVerify";
    case tlsmsg::kClientKeyExchange:
        return "ClientKeyExchange";
    case tlsmsg::kFinished:
        return "HandshakeFinished";
    default:
        return nullptr;
    }
}

void logMessageTypeName(const char* tag, int32_t type, LogBase& log) {
    // The null result marks an unknown type and must be tested before logging. In that case the
    // tag is not used at all.
    const char* name = messageTypeName(type);
    if (name != nullptr) {
        log.LogData(tag, name);
        return;
    }
    log.LogError("Invalid code for handshake message.");
    log.LogHex("code", uint32_t(type));
}

namespace {

// One table row: the second byte of a suite code and its log name. The first byte is implied by
// the table the row is in.
struct SuiteName {
    uint8_t code;
    const char* name;
};

// Suites whose first byte is 0x00. The search is linear, so the order of rows does not matter;
// 0x3C stands before 0x38 here.
constexpr SuiteName kPlainSuites[] = {
    {0x01, "RSA_WITH_NULL_MD5"},
    {0x02, "RSA_WITH_NULL_SHA"},
    {0x03, "RSA_EXPORT_WITH_RC4_40_MD5"},
    {0x04, "RSA_WITH_RC4_128_MD5"},
    {0x05, "RSA_WITH_RC4_128_SHA"},
    {0x06, "RSA_EXPORT_WITH_RC2_CBC_40_MD5"},
    {0x07, "RSA_WITH_IDEA_CBC_SHA"},
    {0x08, "RSA_EXPORT_WITH_DES40_CBC_SHA"},
    {0x09, "RSA_WITH_DES_CBC_SHA"},
    {0x0A, "RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x0C, "DH_DSS_WITH_DES_CBC_SHA"},
    {0x0D, "DH_DSS_WITH_3DES_EDE_CBC_SHA"},
    {0x0F, "DH_RSA_WITH_DES_CBC_SHA"},
    {0x10, "DH_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x12, "EDH_DSS_DES_64_CBC_SHA"},
    {0x13, "EDH_DSS_DES_192_CBC3_SHA"},
    {0x16, "EDH_RSA_DES_192_CBC3_SHA"},
    {0x2F, "RSA_WITH_AES_128_CBC_SHA"},
    {0x32, "DHE_DSS_WITH_AES_128_SHA"},
    {0x33, "DHE_RSA_WITH_AES_128_SHA"},
    {0x35, "RSA_WITH_AES_256_CBC_SHA"},
    {0x3C, "RSA_WITH_AES_128_CBC_SHA256"},
    {0x3D, "RSA_WITH_AES_256_CBC_SHA256"},
    {0x38, "DHE_DSS_WITH_AES_256_SHA"},
    {0x39, "DHE_RSA_WITH_AES_256_SHA"},
    {0x41, "RSA_WITH_CAMELLIA_128_CBC_SHA"},
    {0x44, "DHE_DSS_WITH_CAMELLIA_128_CBC_SHA"},
    {0x45, "DHE_RSA_WITH_CAMELLIA_128_CBC_SHA"},
    {0x62, "RSA_EXPORT1024_WITH_DES_CBC_SHA"},
    {0x63, "DHE_DSS_EXPORT1024_WITH_DES_CBC_SHA"},
    {0x64, "RSA_EXPORT1024_WITH_RC4_56_SHA"},
    {0x84, "RSA_WITH_CAMELLIA_256_CBC_SHA"},
    {0x87, "DHE_DSS_WITH_CAMELLIA_256_CBC_SHA"},
    {0x88, "DHE_RSA_WITH_CAMELLIA_256_CBC_SHA"},
    {0x9C, "RSA_WITH_AES_128_GCM_SHA256"},
    {0x9D, "RSA_WITH_AES_256_GCM_SHA384"},
};

// Suites whose first byte is 0xC0. Second bytes repeat between tables: 0x2F here is an ECDHE
// suite, but in the plain table an RSA one.
constexpr SuiteName kEccSuites[] = {
    {0x01, "ECDH_ECDSA_WITH_NULL_SHA"},
    {0x02, "ECDH_ECDSA_WITH_RC4_128_SHA"},
    {0x03, "ECDH_ECDSA_WITH_DES_192_CBC3_SHA"},
    {0x04, "ECDH_ECDSA_WITH_AES_128_CBC_SHA"},
    {0x05, "ECDH_ECDSA_WITH_AES_256_CBC_SHA"},
    {0x06, "ECDHE_ECDSA_WITH_NULL_SHA"},
    {0x07, "ECDHE_ECDSA_WITH_RC4_128_SHA"},
    {0x08, "ECDHE_ECDSA_WITH_DES_192_CBC3_SHA"},
    {0x09, "ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0x0A, "ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0x0C, "ECDH_RSA_WITH_RC4_128_SHA"},
    {0x0D, "ECDH_RSA_WITH_DES_192_CBC3_SHA"},
    {0x0E, "ECDH_RSA_WITH_AES_128_CBC_SHA"},
    {0x0F, "ECDH_RSA_WITH_AES_256_CBC_SHA"},
    // The trailing blank is part of the logged name.
    {0x11, "ECDHE_RSA_WITH_RC4_128_SHA "},
    {0x12, "ECDHE_RSA_WITH_DES_192_CBC3_SHA"},
    {0x13, "ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0x14, "ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0x2B, "ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0x2C, "ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0x2F, "ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0x30, "ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
};

// Suites whose first byte is 0xCC.
constexpr SuiteName kChaChaSuites[] = {
    {0xA8, "ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xA9, "ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
};

// The table size is deduced from the array, so rows can be added without updating a count. The
// first match wins, and null means the code is not listed.
template <size_t N> const char* findSuite(const SuiteName (&table)[N], uint8_t code) {
    for (const auto& s : table)
        if (s.code == code) return s.name;
    return nullptr;
}

} // namespace

void appendSuiteName(uint8_t b0, uint8_t b1, StringBuffer& out) {
    const char* name = nullptr;
    // At most one of these tests can hold, and any other first byte leaves the name null. C0 2F
    // gives ECDHE_RSA_WITH_AES_128_GCM_SHA256, while 13 01 is in no table and is written as
    // "13,01".
    if (b0 == 0x00) name = findSuite(kPlainSuites, b1);
    if (b0 == 0xC0) name = findSuite(kEccSuites, b1);
    if (b0 == 0xCC) name = findSuite(kChaChaSuites, b1);
    if (name != nullptr) {
        out.append(name);
    } else {
        // The hex form takes five characters and a terminating zero, which fits in the eight
        // bytes.
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x,%02x", b0, b1);
        out.append(hex);
    }
    out.append("\r\n");
}

void logCipherSuites(const uint8_t* suites, uint32_t count, LogBase& log) {
    StringBuffer names;
    // The count is in suites, so twice as many bytes must be readable: suite 2 is at bytes 4 and
    // 5. A null pointer gives an empty list.
    for (uint32_t i = 0; suites != nullptr && i < count; ++i)
        appendSuiteName(suites[2 * i], suites[2 * i + 1], names);
    // Each name ends in CR LF, so trimming removes the line break after the last one.
    names.trimWhitespace();
    log.LogData("CipherSuites", names.getString());
}

} // namespace tlsnames

} // namespace tessaro
