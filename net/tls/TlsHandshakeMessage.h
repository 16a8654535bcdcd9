#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/DataBuffer.h"
#include "net/tls/_tsStringTable.h"

#include <cstdint>

namespace tessaro {

class LogBase;
class StringBuffer;

// Handshake message types.
namespace tlsmsg {
constexpr int32_t kHelloRequest = 0;
constexpr int32_t kClientHello = 1;
constexpr int32_t kServerHello = 2;
constexpr int32_t kNewSessionTicket = 4;
constexpr int32_t kCertificate = 11;
constexpr int32_t kServerKeyExchange = 12;
constexpr int32_t kCertificateRequest = 13;
constexpr int32_t kServerHelloDone = 14;
constexpr int32_t kCertificateVerify = 15;
constexpr int32_t kClientKeyExchange = 16;
constexpr int32_t kFinished = 20;
} // namespace tlsmsg

// Told of every handshake message before it is parsed. Both hooks do nothing
// here.
class TlsProtocolCb {
public:
    TlsProtocolCb() = default;
    virtual ~TlsProtocolCb();
    virtual void onHandshakeMessage(int32_t type, const uint8_t* body, uint32_t length);
    virtual void onHandshakeMessage2(int32_t type, const uint8_t* body, uint32_t length);
};

// One parsed handshake message. A plain object stands for HelloRequest and
// ServerHelloDone, which carry nothing.
class TlsHandshakeMessage : public TessaroObject {
public:
    explicit TlsHandshakeMessage(int32_t type) : messageType(type) {}
    ~TlsHandshakeMessage() override;

    int32_t messageType;
};

class TlsClientHello : public TlsHandshakeMessage {
public:
    TlsClientHello() : TlsHandshakeMessage(tlsmsg::kClientHello) {}
    ~TlsClientHello() override;

    // Appends the whole message (type, length, body). The extensions block,
    // when not empty, follows the compression methods with its 2-byte length.
    bool serializeClientHello(DataBuffer& out) const;

    int32_t majorVersion = 3;
    int32_t minorVersion = 1;
    DataBuffer random;
    DataBuffer sessionId;
    DataBuffer cipherSuites; // two bytes a suite
    DataBuffer compressionMethods;
    DataBuffer extensions; // the extension entries, without the total length
};

class TlsServerHello : public TlsHandshakeMessage {
public:
    TlsServerHello() : TlsHandshakeMessage(tlsmsg::kServerHello) {}
    ~TlsServerHello() override;

    int32_t majorVersion = 0;
    int32_t minorVersion = 0;
    DataBuffer random;
    DataBuffer sessionId;
    uint8_t cipherSuite[2] = {0, 0};
    uint8_t compressionMethod = 0;
    // Extensions the server answered with: the empty server name, the
    // renegotiation indication with its content, the extended master secret,
    // the point formats it takes and the promise of a session ticket.
    bool hasExtensions = false;
    bool hasRenegotiationInfo = false;
    DataBuffer renegotiationInfo;
    bool extendedMasterSecret = false;
    bool hasPointFormats = false;
    DataBuffer pointFormats;
    bool sessionTicket = false;
};

class TlsCertificates : public TlsHandshakeMessage {
public:
    TlsCertificates() : TlsHandshakeMessage(tlsmsg::kCertificate) {
        certificates.setOwnsItems(true);
    }
    ~TlsCertificates() override;

    // DataBuffer items, one DER certificate each, in message order.
    ExtPtrArray certificates;
};

class TlsCertificateRequest : public TlsHandshakeMessage {
public:
    TlsCertificateRequest() : TlsHandshakeMessage(tlsmsg::kCertificateRequest) {}
    ~TlsCertificateRequest() override;

    int32_t typeCount = 0;
    int32_t certificateTypes[4] = {0, 0, 0, 0};
    // TLS 1.2: the signature schemes the server takes, two bytes each, in
    // its order of preference.
    DataBuffer signatureAlgorithms;
    _tsStringTable distinguishedNames;
};

// The ECDHE parameters of a server and its signature over them.
class TlsServerKeyExchange : public TlsHandshakeMessage {
public:
    TlsServerKeyExchange() : TlsHandshakeMessage(tlsmsg::kServerKeyExchange) {}
    ~TlsServerKeyExchange() override;

    // Parses the body of an ECDHE ServerKeyExchange; withScheme: TLS 1.2,
    // where the signature is preceded by its scheme. False, logged, for any
    // other form (another curve type, lengths that do not add up).
    [[nodiscard]] static bool parse(const uint8_t* body, uint32_t length, bool withScheme,
                                    TlsServerKeyExchange& out, LogBase& log);

    uint16_t namedGroup = 0;
    DataBuffer publicKey;
    // The ServerECDHParams as received: what the signature covers after the
    // two randoms.
    DataBuffer params;
    // 0 when the message names no scheme (before TLS 1.2).
    uint16_t signatureScheme = 0;
    DataBuffer signature;
};

class TlsCertificateVerify : public TlsHandshakeMessage {
public:
    TlsCertificateVerify() : TlsHandshakeMessage(tlsmsg::kCertificateVerify) {}
    ~TlsCertificateVerify() override;

    DataBuffer signature;
};

class TlsClientKeyExchange : public TlsHandshakeMessage {
public:
    TlsClientKeyExchange() : TlsHandshakeMessage(tlsmsg::kClientKeyExchange) {}
    ~TlsClientKeyExchange() override;

    DataBuffer exchangeKeys; // the encrypted pre-master secret
};

// A session ticket (RFC 5077): opaque to the client, wiped with the message.
class TlsNewSessionTicket : public TlsHandshakeMessage {
public:
    TlsNewSessionTicket() : TlsHandshakeMessage(tlsmsg::kNewSessionTicket) {}
    ~TlsNewSessionTicket() override;

    uint32_t lifetimeHintSecs = 0;
    DataBuffer ticket;
};

class TlsFinished : public TlsHandshakeMessage {
public:
    TlsFinished() : TlsHandshakeMessage(tlsmsg::kFinished) {}
    ~TlsFinished() override;

    uint8_t verifyData[36] = {};
    int32_t verifyLength = 0;
};

// Log names of message types and cipher suites.
namespace tlsnames {
// The name of a message type, or null for a type the protocol does not know.
const char* messageTypeName(int32_t type);
// Logs the type's name under the tag. For an unknown type it logs an
// "Invalid code for handshake message." error plus the number as "code".
void logMessageTypeName(const char* tag, int32_t type, LogBase& log);
// Appends the suite's name and CR LF (an unknown suite as "%02x,%02x").
void appendSuiteName(uint8_t b0, uint8_t b1, StringBuffer& out);
// One text of every suite's name, trimmed, logged under "CipherSuites".
void logCipherSuites(const uint8_t* suites, uint32_t count, LogBase& log);
} // namespace tlsnames

// Writes the 4-byte handshake header (type, 3-byte length) into out.
bool appendHandshakeHeader(int32_t type, uint32_t bodyLength, DataBuffer& out);

} // namespace tessaro
