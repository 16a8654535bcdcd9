#pragma once

// The TLS engine of one client connection: the record layer, the parsing and
// queueing of received handshake messages, the key schedule and the client
// handshake, for SSL 3.0, TLS 1.0 and TLS 1.1 with RSA key transport.
//
// The engine talks to its connection through a TlsTransport, never to the
// operating system. Every operation reports failure as false (or a negative
// count) with the reason in the log; nothing throws.
//
// Secrets (pre-master and master secret, key block, MAC secrets, verify data)
// are wiped when they are no longer needed and never logged.

#include "core/containers/ExtPtrArray.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/digest/Md5.h"
#include "crypto/digest/Sha1.h"
#include "net/tls/TlsHandshakeMessage.h"
#include "net/tls/TlsSecurityParams.h"
#include "net/tls/_tsStringTable.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tessaro {

class LogBase;
class TlsTransport;

// Record content types.
namespace tlsrec {
constexpr int32_t kChangeCipherSpec = 20;
constexpr int32_t kAlert = 21;
constexpr int32_t kHandshake = 22;
constexpr int32_t kApplicationData = 23;
} // namespace tlsrec

class TlsProtocol : public TlsProtocolCb {
public:
    // Plaintext carried by one record we write.
    static constexpr uint32_t kMaxRecordPlaintext = 16384;
    // How much application data one read hands over at most when several
    // records have arrived already.
    static constexpr uint32_t kFillLimit = 8 * kMaxRecordPlaintext;
    // The largest handshake message we assemble from records: far above any
    // certificate chain, far below what the 3-byte length allows.
    static constexpr uint32_t kMaxHandshakeMessage = 256 * 1024;
    // Suites we offer, in order of preference (no RC4: see the .cpp).
    static constexpr uint16_t kOfferedSuites[] = {0x0035, 0x002F, 0x000A};
    // The signalling suite value that asks for the renegotiation indication.
    static constexpr uint16_t kRenegotiationScsv = 0x00FF;

    TlsProtocol();
    ~TlsProtocol() override;

    TlsProtocol(const TlsProtocol&) = delete;
    TlsProtocol& operator=(const TlsProtocol&) = delete;

    // ---- Version and peer --------------------------------------------------

    // The version to offer (3.0 SSL 3.0, 3.1 TLS 1.0, 3.2 TLS 1.1). It is
    // kept across resets, so a chosen version reaches the next ClientHello.
    void setOfferedVersion(int32_t major, int32_t minor);
    int32_t offeredMajor() const { return m_offeredMajor; }
    int32_t offeredMinor() const { return m_offeredMinor; }
    // The version in force: the offer until the ServerHello, then the
    // server's.
    int32_t majorVersion() const { return m_majorVersion; }
    int32_t minorVersion() const { return m_minorVersion; }
    // The host name sent in the server-name extension (none for an empty
    // name or an IP address).
    void setServerName(const char* host);

    // ---- Lifecycle ---------------------------------------------------------

    // Clears the connection state and wipes the secrets; with fresh params
    // the protection sets start again as null protection. Without them
    // (only the destructor) they stay empty.
    void resetProtocol(bool withFreshParams);

    // ---- Client handshake --------------------------------------------------

    // Called once the server's flight up to ServerHelloDone has been read,
    // before any key material leaves the client: 0 goes on, anything else is
    // the alert description sent to the server before the handshake fails.
    using ServerCertCheck = std::function<int32_t(LogBase&)>;
    void setServerCertCheck(ServerCertCheck check) { m_serverCertCheck = std::move(check); }

    // Replaces the client certificates with copies of a list of XCert items
    // (certificate and RSA private key DER; null or empty: none).
    void setClientCerts(const ExtPtrArray* certs);
    bool handshakeWithClientCerts(TlsTransport& t, const ExtPtrArray* clientCerts, LogBase& log,
                                  bool verbose);
    bool clientHandshake(TlsTransport& t, LogBase& log, bool verbose);
    void clearHandshakeMessages();
    int32_t getServerCertCount() const;
    bool getServerCertDer(int32_t index, DataBuffer& out) const;
    bool handshakeComplete() const { return m_handshakeComplete; }
    // The server confirmed the renegotiation indication.
    bool secureRenegotiation() const { return m_secureRenegotiation; }
    // The suite of the last ServerHello (0 without one).
    uint16_t negotiatedSuite() const;

    // Appends the Certificate message for the certificates (possibly none).
    bool buildCertificatesMessage(const ExtPtrArray* certs, DataBuffer& out, LogBase& log);
    bool buildFinished(bool isClient, LogBase& log);
    bool sendFinished(bool isClient, TlsTransport& t, LogBase& log);

    // ---- Record layer ------------------------------------------------------

    bool writeRecord(int32_t contentType, const uint8_t* payload, uint32_t length, TlsTransport& t,
                     LogBase& log);
    bool writeHandshakeData(const DataBuffer& data, TlsTransport& t, LogBase& log);
    bool writeApplicationData(const uint8_t* data, uint32_t length, TlsTransport& t, LogBase& log);
    bool sendChangeCipherSpec(TlsTransport& t, LogBase& log);
    bool sendCloseNotify(TlsTransport& t, LogBase& log);
    bool sendAlert(int32_t level, int32_t description, TlsTransport& t, LogBase& log);
    bool readTlsRecord(TlsTransport& t, LogBase& log, bool verbose, TlsRawRecord& rec);
    // 1 or more when something was processed, 0 while a handshake message is
    // incomplete, -1 on error.
    int32_t ProcessTlsRecord(TlsTransport& t, TlsRawRecord& rec, LogBase& log, bool verbose,
                             TlsProtocolCb* cb);
    // Reads records until one yields something (its count); 0 when the wait
    // ran out or was aborted, -1 on a failure.
    int32_t readIncomingMessages(TlsTransport& t, TlsProtocolCb* cb, LogBase& log, bool verbose);
    // True when the buffer grew.
    bool readApplicationData(TlsTransport& t, DataBuffer& out, TlsProtocolCb* cb, LogBase& log,
                             bool verbose);
    // Whether the transport holds a whole application-data record already.
    static bool heldRecordIsData(const TlsTransport& t);
    void installWriteParams(std::unique_ptr<TlsSecurityParams> params);
    void installReadParams(std::unique_ptr<TlsSecurityParams> params);

    bool closeNotifyReceived() const { return m_closeNotifyReceived; }
    int32_t lastAlertLevel() const { return m_lastAlertLevel; }
    int32_t lastAlertDescription() const { return m_lastAlertDescription; }
    uint64_t appReadCount() const { return m_appReadCount; }

    // ---- Handshake messages and the queue ----------------------------------

    bool processHandshakeMessage(TlsTransport& t, int32_t type, const uint8_t* body,
                                 uint32_t length, LogBase& log, bool verbose, TlsProtocolCb* cb);
    int32_t peekMessageType() const;
    int32_t queuedMessageCount() const { return m_messageQueue.getSize(); }
    std::unique_ptr<TlsServerHello> dequeueServerHello(LogBase& log);
    std::unique_ptr<TlsCertificates> dequeueCertificate(LogBase& log);
    std::unique_ptr<TlsHandshakeMessage> dequeueServerKeyExchange(LogBase& log);
    std::unique_ptr<TlsCertificateRequest> dequeueCertificateRequest(LogBase& log);
    std::unique_ptr<TlsFinished> dequeueFinished(LogBase& log);
    std::unique_ptr<TlsHandshakeMessage> dequeueAny(LogBase& log);
    void logHandshakeQueue(LogBase& log);
    const _tsStringTable& acceptableCaNames() const { return *m_acceptableCaNames; }

    // ---- Key schedule ------------------------------------------------------

    // The TLS 1.0 pseudo-random function (HMAC-MD5 over the first half of the
    // secret XOR HMAC-SHA1 over the second half).
    static void tlsPrf(const uint8_t* secret, uint32_t secretLength, const char* label,
                       const uint8_t* seed, uint32_t seedLength, uint8_t* out, uint32_t outLength);
    const DataBuffer* getServerRandom(LogBase& log) const;
    bool deriveKeys(bool isClient, LogBase& log);
    // Up to 36 bytes of verify data.
    bool computeFinished(bool isClient, LogBase& log, uint8_t* out, uint32_t& outLength);
    // MD5 (16 bytes) then SHA-1 (20 bytes) for a CertificateVerify.
    bool computeCertVerifyHashes(uint8_t* out36, LogBase& log);

private:
    friend class TlsProtocolTestPeer;

    // Record layer pieces.
    bool protectRecord(int32_t contentType, const uint8_t* payload, uint32_t length,
                       DataBuffer& out, LogBase& log);
    uint32_t computeRecordMac(const TlsSecurityParams& p, const uint8_t seq[8], int32_t contentType,
                              int32_t major, int32_t minor, const uint8_t* data, uint32_t length,
                              uint8_t* mac);
    bool unprotectRecord(TlsRawRecord& rec, LogBase& log, bool verbose);
    bool readSsl2ClientHello(TlsTransport& t, const DataBuffer& header, TlsRawRecord& rec,
                             LogBase& log);
    int32_t processHandshakeRecord(TlsTransport& t, TlsRawRecord& rec, LogBase& log, bool verbose,
                                   TlsProtocolCb* cb);
    bool processAlert(TlsTransport& t, const TlsRawRecord& rec, LogBase& log, bool verbose);
    void logAlert(int32_t level, int32_t description, LogBase& log);
    bool writeRecords(int32_t contentType, const uint8_t* data, uint32_t length, TlsTransport& t,
                      LogBase& log);
    // Answers a HelloRequest: a new handshake when the server confirmed the
    // renegotiation indication, else a no_renegotiation warning.
    bool answerHelloRequest(TlsTransport& t, LogBase& log, bool verbose);

    // Message parsers.
    bool processServerHello(const uint8_t* body, uint32_t length, LogBase& log);
    bool processClientHello(const uint8_t* body, uint32_t length, LogBase& log);
    bool processCertificates(const uint8_t* body, uint32_t length, LogBase& log);
    bool processCertificateRequest(const uint8_t* body, uint32_t length, LogBase& log);
    bool processCertificateVerify(const uint8_t* body, uint32_t length, LogBase& log);
    bool processClientKeyExchange(const uint8_t* body, uint32_t length, LogBase& log);
    bool processFinished(const uint8_t* body, uint32_t length, LogBase& log);
    template <typename T>
    std::unique_ptr<T> dequeueType(int32_t type, const char* info, LogBase& log);

    // Handshake pieces.
    void buildClientHello();
    bool checkServerHello(LogBase& log);
    bool buildClientKeyExchange(LogBase& log);
    bool sendCertificateVerify(const DataBuffer& privateKeyDer, TlsTransport& t, LogBase& log);
    bool sendHandshakeMessage(const DataBuffer& msg, TlsTransport& t, LogBase& log);
    // Reads records until `done` holds; the last read's result (1 when
    // nothing had to be read).
    int32_t readUntil(TlsTransport& t, LogBase& log, bool verbose,
                      const std::function<bool()>& done);
    void hashHandshake(const uint8_t* data, uint32_t length);
    void wipeSecrets();

    // The SSL 3.0 inner/outer digest over the running handshake hash.
    void ssl3HandshakeDigests(const char* sender, uint8_t* out36);

    // Version.
    int32_t m_offeredMajor = 3;
    int32_t m_offeredMinor = 1;
    int32_t m_majorVersion = 3;
    int32_t m_minorVersion = 1;
    StringBuffer m_serverName;

    bool m_closeNotifyReceived = false;
    DataBuffer m_unhashedHandshake;
    int32_t m_lastAlertLevel = 0;
    int32_t m_lastAlertDescription = 0;
    std::unique_ptr<TlsSecurityParams> m_pendingRead;
    std::unique_ptr<TlsSecurityParams> m_pendingWrite;
    std::unique_ptr<ExtPtrArray> m_clientCerts;
    DataBuffer m_preMasterSecret;
    DataBuffer m_masterSecret;
    Sha1 m_handshakeSha1;
    Md5 m_handshakeMd5;
    std::unique_ptr<_tsStringTable> m_acceptableCaNames;
    std::unique_ptr<TlsServerHello> m_serverHello;
    std::unique_ptr<TlsHandshakeMessage> m_serverHelloDone;
    std::unique_ptr<TlsCertificates> m_serverCertificates;
    std::unique_ptr<TlsCertificateRequest> m_certificateRequest;
    std::unique_ptr<TlsFinished> m_serverFinished;
    std::unique_ptr<TlsClientHello> m_clientHello;
    std::unique_ptr<TlsClientKeyExchange> m_clientKeyExchange;
    std::unique_ptr<TlsFinished> m_clientFinished;
    uint64_t m_appReadCount = 0;
    bool m_handshakeComplete = false;
    std::unique_ptr<TlsSecurityParams> m_currentRead;
    std::unique_ptr<TlsSecurityParams> m_currentWrite;
    DataBuffer m_partialHandshake;
    uint8_t m_writeSeq[8] = {};
    uint8_t m_readSeq[8] = {};
    ExtPtrArray m_messageQueue;
    DataBuffer m_appDataBuffer;
    DataBuffer* m_appDataTarget = nullptr;
    bool m_ccsReceived = false;
    uint8_t m_ccsValue = 0;

    // The renegotiation indication: whether the server confirmed it, and the
    // verify data of the last completed handshake for the next one.
    bool m_secureRenegotiation = false;
    DataBuffer m_lastClientVerify;
    DataBuffer m_lastServerVerify;
    // Set while a handshake runs, so a HelloRequest inside one is ignored.
    bool m_inHandshake = false;
    ServerCertCheck m_serverCertCheck;
};

} // namespace tessaro
