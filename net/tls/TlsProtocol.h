#pragma once

// The TLS engine of one client connection: the record layer, the parsing and
// queueing of received handshake messages, the key schedule and the client
// handshake. TLS 1.2 with ECDHE (X25519, P-256, P-384) and AEAD suites first,
// RSA key transport after; TLS 1.0 and 1.1 when a server speaks nothing
// newer, SSL 3.0 only when asked for by name.
//
// Follows RFC 5246 (TLS 1.2), RFC 4346 (1.1), RFC 2246 (1.0), RFC 6101
// (SSL 3.0), RFC 8422 and RFC 7748 (ECDHE, point formats, X25519), RFC 5288
// (AES-GCM suites), RFC 7905 (ChaCha20-Poly1305 suites), RFC 6066 (server
// name), RFC 5746 (renegotiation indication), RFC 7627 (extended master
// secret) and RFC 5077 (session tickets); RSA-PSS signatures use the scheme
// codes of RFC 8446.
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
#include "crypto/digest/Sha2.h"
#include "net/tls/TlsHandshakeMessage.h"
#include "net/tls/TlsSecurityParams.h"
#include "net/tls/TlsSession.h"
#include "net/tls/_tsStringTable.h"
#include "pki/x509/SignatureCheck.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tessaro {

class LogBase;
class TlsTransport;
namespace ec {
class EcdhEphemeral;
}

// Record content types.
namespace tlsrec {
constexpr int32_t kChangeCipherSpec = 20;
constexpr int32_t kAlert = 21;
constexpr int32_t kHandshake = 22;
constexpr int32_t kApplicationData = 23;
} // namespace tlsrec

// How a suite agrees on the pre-master secret, and how it protects records.
enum class TlsKeyExchange { Rsa, EcdheRsa, EcdheEcdsa };
enum class TlsBulk { Cbc, Stream, Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

struct TlsSuiteInfo {
    uint16_t suite;
    TlsKeyExchange keyExchange;
    TlsBulk bulk;
    const char* cipher; // the crypt facade's name for CBC and stream ciphers
    uint32_t keyLength; // bytes
    uint32_t ivLength;  // CBC IV, or the AEAD nonce part from the key block
    uint32_t macLength; // 0 for AEAD suites
    int32_t macAlgorithm;
    int32_t prfHash; // the TLS 1.2 PRF and handshake hash
    bool tls12Only;
};

// Signature schemes (TLS 1.2 SignatureAndHashAlgorithm as a 16-bit code).
struct TlsSignatureScheme {
    uint16_t code;
    sigcheck::SigKind kind; // RSA-PSS is the rsae form: an ordinary RSA key
    int32_t hashId;
    const char* name; // as RFC 8446 names it
};

class TlsProtocol : public TlsProtocolCb {
public:
    // Plaintext carried by one record we write.
    static constexpr uint32_t kMaxRecordPlaintext = 16384;
    // What MAC, padding, IV or tag may add to a received record.
    static constexpr uint32_t kMaxRecordExpansion = 2048;
    // How much application data one read hands over at most when several
    // records have arrived already.
    static constexpr uint32_t kFillLimit = 8 * kMaxRecordPlaintext;
    // The largest handshake message we assemble from records: far above any
    // certificate chain, far below what the 3-byte length allows.
    static constexpr uint32_t kMaxHandshakeMessage = 256 * 1024;
    // Suites we offer with TLS 1.2, in order of preference; an offer of an
    // older version leaves out those that need TLS 1.2. No RC4 (RFC 7465).
    static constexpr uint16_t kOfferedSuites[] = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9,
                                                  0xCCA8, 0x009C, 0x009D, 0x003C, 0x003D,
                                                  0x0035, 0x002F, 0x000A};
    // Key-exchange groups offered (X25519, P-256, P-384), in that order.
    static constexpr uint16_t kOfferedGroups[] = {0x001D, 0x0017, 0x0018};
    // The signalling suite value that asks for the renegotiation indication.
    static constexpr uint16_t kRenegotiationScsv = 0x00FF;

    TlsProtocol();
    ~TlsProtocol() override;

    TlsProtocol(const TlsProtocol&) = delete;
    TlsProtocol& operator=(const TlsProtocol&) = delete;

    // ---- Version and peer --------------------------------------------------

    // The highest version to offer (3.0 SSL 3.0, 3.1 TLS 1.0, 3.2 TLS 1.1,
    // 3.3 TLS 1.2, the default). It is kept across resets, so a chosen
    // version reaches the next ClientHello. A server may choose TLS 1.0 or
    // 1.1 below it, never SSL 3.0 unless it is the version offered.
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

    // ---- Session resumption ------------------------------------------------

    // The session the next first handshake offers (null: none; the caller
    // has checked that it was made with this server under this name), and
    // whether a full handshake should leave a session to resume later, which
    // also asks the server for a ticket. A renegotiation neither offers nor
    // keeps one. A reset clears both.
    void setResumption(std::shared_ptr<const TlsSession> offer, bool keepSession);
    // The last handshake resumed the offered session: the server showed no
    // certificate in it.
    bool resumed() const { return m_resumed; }
    // The session the last full handshake made, when one was wanted and the
    // server allows resumption (a session id or a ticket) with the extended
    // master secret. It holds the secrets and parameters; whom it was made
    // with is the caller's to add.
    std::unique_ptr<TlsSession> takeNewSession() { return std::move(m_newSession); }

    // ---- Client handshake --------------------------------------------------

    // Called once the server's flight up to ServerHelloDone has been read,
    // before any key material leaves the client: 0 goes on, anything else is
    // the alert description sent to the server before the handshake fails.
    using ServerCertCheck = std::function<int32_t(LogBase&)>;
    void setServerCertCheck(ServerCertCheck check) { m_serverCertCheck = std::move(check); }

    // Replaces the client certificates with copies of a list of XCert items
    // (certificate and RSA private key DER; null or empty: none).
    void setClientCerts(const ExtPtrArray* certs);
    [[nodiscard]] bool handshakeWithClientCerts(TlsTransport& t, const ExtPtrArray* clientCerts,
                                                LogBase& log, bool verbose);
    [[nodiscard]] bool clientHandshake(TlsTransport& t, LogBase& log, bool verbose);
    void clearHandshakeMessages();
    int32_t getServerCertCount() const;
    bool getServerCertDer(int32_t index, DataBuffer& out) const;
    bool handshakeComplete() const { return m_handshakeComplete; }
    // The server confirmed the renegotiation indication.
    bool secureRenegotiation() const { return m_secureRenegotiation; }
    // The suite of the last ServerHello (0 without one).
    uint16_t negotiatedSuite() const;
    // The table entry of a suite this engine can run; null for any other.
    static const TlsSuiteInfo* suiteInfo(uint16_t suite);
    // The key usage the server's certificate needs for the negotiated
    // suite: a signing key for ECDHE, an encrypting key for RSA transport.
    uint32_t serverKeyUsageNeeded() const;
    // The group of the last ECDHE exchange (0 for none), and whether the
    // master secret was the extended one.
    uint16_t negotiatedGroup() const { return m_negotiatedGroup; }
    bool extendedMasterSecret() const { return m_extendedMasterSecret; }
    // The scheme of our last TLS 1.2 CertificateVerify (0 for none).
    uint16_t clientSignatureScheme() const { return m_clientScheme; }
    // The signature schemes offered, in order of preference, and one by
    // code (null when not offered).
    static const TlsSignatureScheme* offeredSchemes(uint32_t& count);
    static const TlsSignatureScheme* findScheme(uint16_t code);

    // Appends the Certificate message for the certificates (possibly none).
    bool buildCertificatesMessage(const ExtPtrArray* certs, DataBuffer& out, LogBase& log);
    bool buildFinished(bool isClient, LogBase& log);
    [[nodiscard]] bool sendFinished(bool isClient, TlsTransport& t, LogBase& log);

    // ---- Record layer ------------------------------------------------------

    [[nodiscard]] bool writeRecord(int32_t contentType, const uint8_t* payload, uint32_t length,
                                   TlsTransport& t, LogBase& log);
    [[nodiscard]] bool writeHandshakeData(const DataBuffer& data, TlsTransport& t, LogBase& log);
    bool writeApplicationData(const uint8_t* data, uint32_t length, TlsTransport& t, LogBase& log);
    [[nodiscard]] bool sendChangeCipherSpec(TlsTransport& t, LogBase& log);
    bool sendCloseNotify(TlsTransport& t, LogBase& log);
    [[nodiscard]] bool sendAlert(int32_t level, int32_t description, TlsTransport& t, LogBase& log);
    bool readTlsRecord(TlsTransport& t, LogBase& log, bool verbose, TlsRawRecord& rec);
    // 1 or more when something was processed, 0 while a handshake message is
    // incomplete, -1 on error.
    int32_t ProcessTlsRecord(TlsTransport& t, TlsRawRecord& rec, LogBase& log, bool verbose,
                             TlsProtocolCb* cb);
    // Reads records until one yields something (its count); 0 when the wait
    // ran out or was aborted, -1 on a failure.
    int32_t readIncomingMessages(TlsTransport& t, TlsProtocolCb* cb, LogBase& log, bool verbose);
    // True when the buffer grew.
    [[nodiscard]] bool readApplicationData(TlsTransport& t, DataBuffer& out, TlsProtocolCb* cb,
                                           LogBase& log, bool verbose);
    // Whether the transport holds a whole application-data record already.
    static bool heldRecordIsData(const TlsTransport& t);
    void installWriteParams(std::unique_ptr<TlsSecurityParams> params);
    void installReadParams(std::unique_ptr<TlsSecurityParams> params);

    bool closeNotifyReceived() const { return m_closeNotifyReceived; }
    // Application data opened and kept for the next read.
    bool holdsApplicationData() const { return m_appDataBuffer.getSize() != 0; }
    int32_t lastAlertLevel() const { return m_lastAlertLevel; }
    int32_t lastAlertDescription() const { return m_lastAlertDescription; }
    uint64_t appReadCount() const { return m_appReadCount; }

    // ---- Handshake messages and the queue ----------------------------------

    [[nodiscard]] bool processHandshakeMessage(TlsTransport& t, int32_t type, const uint8_t* body,
                                               uint32_t length, LogBase& log, bool verbose,
                                               TlsProtocolCb* cb);
    int32_t peekMessageType() const;
    int32_t queuedMessageCount() const { return m_messageQueue.getSize(); }
    [[nodiscard]] std::unique_ptr<TlsServerHello> dequeueServerHello(LogBase& log);
    [[nodiscard]] std::unique_ptr<TlsCertificates> dequeueCertificate(LogBase& log);
    [[nodiscard]] std::unique_ptr<TlsServerKeyExchange> dequeueServerKeyExchange(LogBase& log);
    [[nodiscard]] std::unique_ptr<TlsCertificateRequest> dequeueCertificateRequest(LogBase& log);
    [[nodiscard]] std::unique_ptr<TlsFinished> dequeueFinished(LogBase& log);
    [[nodiscard]] std::unique_ptr<TlsNewSessionTicket> dequeueNewSessionTicket(LogBase& log);
    [[nodiscard]] std::unique_ptr<TlsHandshakeMessage> dequeueAny(LogBase& log);
    void logHandshakeQueue(LogBase& log);
    const _tsStringTable& acceptableCaNames() const { return *m_acceptableCaNames; }

    // ---- Key schedule ------------------------------------------------------

    // The TLS 1.0 pseudo-random function (HMAC-MD5 over the first half of the
    // secret XOR HMAC-SHA1 over the second half).
    static void tlsPrf(const uint8_t* secret, uint32_t secretLength, const char* label,
                       const uint8_t* seed, uint32_t seedLength, uint8_t* out, uint32_t outLength);
    // The TLS 1.2 pseudo-random function: P_hash with SHA-256 or SHA-384.
    static void tlsPrf12(int32_t hashId, const uint8_t* secret, uint32_t secretLength,
                         const char* label, const uint8_t* seed, uint32_t seedLength, uint8_t* out,
                         uint32_t outLength);
    const DataBuffer* getServerRandom(LogBase& log) const;
    [[nodiscard]] bool deriveKeys(bool isClient, LogBase& log);
    // Up to 36 bytes of verify data.
    [[nodiscard]] bool computeFinished(bool isClient, LogBase& log, uint8_t* out,
                                       uint32_t& outLength);
    // MD5 (16 bytes) then SHA-1 (20 bytes) for a CertificateVerify.
    [[nodiscard]] bool computeCertVerifyHashes(uint8_t* out36, LogBase& log);
    // The digest of the handshake so far by hash id (MD5, SHA-1, SHA-256,
    // SHA-384, SHA-512), from a copy of the running hash; its length.
    uint32_t transcriptDigest(int32_t hashId, uint8_t* out) const;
    // The handshake hash of the version in force: the PRF hash of the suite
    // for TLS 1.2, MD5 then SHA-1 (36 bytes) before; its length.
    uint32_t handshakeHash(uint8_t* out) const;

private:
    friend class TlsProtocolTestPeer;

    // Record layer pieces. protectRecord appends the protected payload.
    [[nodiscard]] bool protectRecord(int32_t contentType, const uint8_t* payload, uint32_t length,
                                     DataBuffer& out, LogBase& log);
    uint32_t computeRecordMac(const TlsSecurityParams& p, const uint8_t seq[8], int32_t contentType,
                              int32_t major, int32_t minor, const uint8_t* data, uint32_t length,
                              uint8_t* mac);
    [[nodiscard]] bool unprotectRecord(TlsRawRecord& rec, LogBase& log, bool verbose);
    // A record past the size limits: record_overflow, and the connection ends.
    bool recordOverflow(uint32_t length, TlsTransport& t, LogBase& log);
    // Sends the fatal alert and closes the connection; always false.
    bool failConnection(int32_t alert, TlsTransport& t, LogBase& log);
    bool readSsl2ClientHello(TlsTransport& t, const DataBuffer& header, TlsRawRecord& rec,
                             LogBase& log);
    int32_t processHandshakeRecord(TlsTransport& t, TlsRawRecord& rec, LogBase& log, bool verbose,
                                   TlsProtocolCb* cb);
    [[nodiscard]] bool processAlert(TlsTransport& t, const TlsRawRecord& rec, LogBase& log,
                                    bool verbose);
    void logAlert(int32_t level, int32_t description, LogBase& log);
    [[nodiscard]] bool writeRecords(int32_t contentType, const uint8_t* data, uint32_t length,
                                    TlsTransport& t, LogBase& log);
    // Answers a HelloRequest: a new handshake when the server confirmed the
    // renegotiation indication, else a no_renegotiation warning.
    [[nodiscard]] bool answerHelloRequest(TlsTransport& t, LogBase& log, bool verbose);

    // Message parsers.
    [[nodiscard]] bool processServerHello(const uint8_t* body, uint32_t length, LogBase& log);
    bool processClientHello(const uint8_t* body, uint32_t length, LogBase& log);
    [[nodiscard]] bool processCertificates(const uint8_t* body, uint32_t length, LogBase& log);
    bool processCertificateRequest(const uint8_t* body, uint32_t length, LogBase& log);
    [[nodiscard]] bool processCertificateVerify(const uint8_t* body, uint32_t length, LogBase& log);
    bool processClientKeyExchange(const uint8_t* body, uint32_t length, LogBase& log);
    [[nodiscard]] bool processFinished(const uint8_t* body, uint32_t length, LogBase& log);
    [[nodiscard]] bool processNewSessionTicket(const uint8_t* body, uint32_t length, LogBase& log);
    template <typename T>
    [[nodiscard]] std::unique_ptr<T> dequeueType(int32_t type, const char* info, LogBase& log);

    // Handshake pieces.
    [[nodiscard]] bool buildClientHello(LogBase& log);
    // True when it added the session-ticket extension.
    bool appendHelloExtensions(TlsClientHello& hello, bool renegotiating) const;
    // 0 when the ServerHello is acceptable, else the alert to send.
    int32_t checkServerHello(LogBase& log);
    // The records of one flight of ours, written in one send (below).
    class Flight;
    // The client handshake's steps, in order, sharing one state record.
    struct ClientHandshakeState;
    void startClientHandshake(ClientHandshakeState& hs);
    bool sendHelloReadServerHello(const ClientHandshakeState& hs, TlsTransport& t, LogBase& log,
                                  bool verbose);
    // The flight up to ServerHelloDone, the certificate check and the
    // ServerKeyExchange check.
    bool readAndCheckServerFlight(TlsTransport& t, LogBase& log, bool verbose);
    // Certificate, ClientKeyExchange, CertificateVerify, ChangeCipherSpec and
    // Finished, with the keys derived on the way.
    bool sendClientFlight(ClientHandshakeState& hs, TlsTransport& t, LogBase& log);
    bool sendClientCertVerify(TlsTransport& t, LogBase& log);
    // ChangeCipherSpec, the new write protection and our Finished.
    bool sendClientFinish(TlsTransport& t, LogBase& log);
    // The server's ticket when it promised one, its ChangeCipherSpec and
    // Finished, its verify data checked.
    bool readServerFinished(TlsTransport& t, LogBase& log, bool verbose);
    // 0 when a ServerHello that resumes the offered session agrees with the
    // session (version, suite, extended master secret), else the alert.
    int32_t checkResumedHello(LogBase& log) const;
    // The abbreviated handshake after a ServerHello that resumed the session.
    bool resumeSession(TlsTransport& t, LogBase& log, bool verbose);
    // Makes the session a later connection may resume (when wanted).
    void keepNewSession(LogBase& log);
    void finishClientHandshake(LogBase& log);
    // Reads the server's flight after its ServerHello up to ServerHelloDone.
    [[nodiscard]] bool readServerFlight(TlsTransport& t, LogBase& log, bool verbose);
    // The ECDHE parameters and their signature under the server's
    // certificate key; 0 when accepted, else the alert to send.
    int32_t checkServerKeyExchange(LogBase& log);
    [[nodiscard]] bool buildClientKeyExchange(LogBase& log);
    bool sendClientKeyExchange(TlsTransport& t, LogBase& log);
    // The Certificate message a CertificateRequest asks for; sentCert tells
    // whether it carried our certificates (then a CertificateVerify follows).
    [[nodiscard]] bool sendClientCertificate(TlsTransport& t, LogBase& log, bool& sentCert);
    bool sendCertificateVerify(const DataBuffer& privateKeyDer, TlsTransport& t, LogBase& log);
    // The scheme a TLS 1.2 CertificateVerify signs with: the first of the
    // server's list that fits the client's key; 0 for none.
    uint16_t chooseClientScheme(const DataBuffer& privateKeyDer) const;
    // After a failed handshake: the version, suites and signature schemes
    // offered, and the key type of the server's certificate when it sent one.
    void logHandshakeOffer(LogBase& log) const;
    // Logs the error, sends the fatal alert and answers false.
    [[nodiscard]] bool failHandshake(int32_t alert, const char* error, TlsTransport& t,
                                     LogBase& log);
    bool sendHandshakeMessage(const DataBuffer& msg, TlsTransport& t, LogBase& log);
    // Reads records until `done` holds; the last read's result (1 when
    // nothing had to be read).
    int32_t readUntil(TlsTransport& t, LogBase& log, bool verbose,
                      const std::function<bool()>& done);
    void hashHandshake(const uint8_t* data, uint32_t length);
    void startHandshakeHashes();
    void wipeSecrets();
    // The suite of the ServerHello in the table (null before one).
    const TlsSuiteInfo* currentSuite() const;
    // Loads one pending set from the key block part of its side.
    [[nodiscard]] bool loadPendingSet(TlsSecurityParams& p, const TlsSuiteInfo& suite,
                                      const uint8_t* macKey, const uint8_t* key, const uint8_t* iv,
                                      LogBase& log);

    // The SSL 3.0 inner/outer digest over the running handshake hash.
    void ssl3HandshakeDigests(const char* sender, uint8_t* out36);

    // Version.
    int32_t m_offeredMajor = 3;
    int32_t m_offeredMinor = 3;
    int32_t m_majorVersion = 3;
    int32_t m_minorVersion = 3;
    // The version the server's handshake messages are read in: its
    // ServerHello's once one has been parsed (TLS 1.2 messages carry
    // signature schemes).
    int32_t m_messageMinor = 3;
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
    // Running digests of the handshake messages: every hash a version, a
    // suite or a CertificateVerify may ask for, since the ClientHello goes
    // out before any of them is known.
    Sha1 m_handshakeSha1;
    Md5 m_handshakeMd5;
    Sha2 m_handshakeSha256{Sha2::kSha256};
    Sha2 m_handshakeSha384{Sha2::kSha384};
    Sha2 m_handshakeSha512{Sha2::kSha512};
    std::unique_ptr<_tsStringTable> m_acceptableCaNames;
    std::unique_ptr<TlsServerHello> m_serverHello;
    std::unique_ptr<TlsHandshakeMessage> m_serverHelloDone;
    std::unique_ptr<TlsCertificates> m_serverCertificates;
    std::unique_ptr<TlsCertificateRequest> m_certificateRequest;
    std::unique_ptr<TlsServerKeyExchange> m_serverKeyExchange;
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
    // While a Flight gathers our records: where they go instead of the
    // transport.
    DataBuffer* m_flight = nullptr;
    // Our ephemeral key of an ECDHE handshake, until the pre-master secret
    // is made.
    std::unique_ptr<ec::EcdhEphemeral> m_ecdh;
    uint16_t m_negotiatedGroup = 0;
    bool m_extendedMasterSecret = false;
    // The scheme our TLS 1.2 CertificateVerify signs with.
    uint16_t m_clientScheme = 0;

    // The renegotiation indication: whether the server confirmed it, and the
    // verify data of the last completed handshake for the next one.
    bool m_secureRenegotiation = false;
    DataBuffer m_lastClientVerify;
    DataBuffer m_lastServerVerify;
    // Set while a handshake runs, so a HelloRequest inside one is ignored.
    bool m_inHandshake = false;

    // Resumption: the session to offer, whether to keep one, what the last
    // handshake did with them.
    std::shared_ptr<const TlsSession> m_offer;
    bool m_keepSession = false;
    // The ClientHello carried the session-ticket extension.
    bool m_offeredTicket = false;
    bool m_resumed = false;
    // The ServerHello promised a NewSessionTicket, and the one received.
    bool m_ticketExpected = false;
    std::unique_ptr<TlsNewSessionTicket> m_newTicket;
    std::unique_ptr<TlsSession> m_newSession;
    ServerCertCheck m_serverCertCheck;
};

} // namespace tessaro
