#pragma once

// What the TLS engine needs of the certificate layer: log lines about a
// received certificate, the text of a distinguished name, the RSA operations
// of the key exchange and of a client's CertificateVerify, and the check of
// a server's signature over its key exchange.

#include "pki/x509/SignatureCheck.h"

#include <cstdint>
#include <string>

namespace tessaro {

class DataBuffer;
class LogBase;
class StringBuffer;

namespace tlscert {

// Logs the subject CN, serial and issuer CN of a DER certificate under the
// given tags; a certificate that does not parse logs nothing more.
void logCertSummary(const DataBuffer& der, const char* subjectTag, const char* serialTag,
                    const char* issuerTag, LogBase& log);

// The text form of a DER distinguished name; false when it does not decode.
[[nodiscard]] bool distinguishedNameText(const uint8_t* der, uint32_t length, StringBuffer& out,
                                         LogBase& log);

// RSA-encrypts the secret to the DER certificate's public key, padded per
// PKCS#1 v1.5 (type 2); out is exactly as long as the modulus.
[[nodiscard]] bool rsaEncryptWithCert(const DataBuffer& certDer, const DataBuffer& secret,
                                      DataBuffer& out, LogBase& log);

// Signs the 36 bytes (MD5 and SHA-1 of the handshake) with PKCS#1 v1.5 block
// type 1 and no DigestInfo, under the DER RSA private key.
[[nodiscard]] bool rsaSignSsl(const DataBuffer& privateKeyDer, const uint8_t* hashes36,
                              DataBuffer& out, LogBase& log);

// The kind of key a DER certificate holds.
enum class CertKeyKind { Other, Rsa, Ec };
CertKeyKind certKeyKind(const DataBuffer& certDer);
// The key type of a DER certificate as text for the log ("RSA 2048 bits",
// "EC P-256", "Ed25519", ...; the algorithm OID for others).
std::string certKeyTypeText(const DataBuffer& certDer);

// Verifies a signature of the kind and hash over the bytes under the public
// key of the DER certificate; false, logged, when it does not verify.
bool verifyWithCert(const DataBuffer& certDer, sigcheck::SigKind kind, int32_t hashId,
                    const uint8_t* signedBytes, uint32_t signedLength, const uint8_t* sig,
                    uint32_t sigLength, LogBase& log);

// Whether the DER private key is an RSA key.
bool isRsaPrivateKey(const DataBuffer& privateKeyDer);

// Signs a digest made with the hash id under the DER RSA private key, as
// RSA-PSS or PKCS#1 v1.5 (with its DigestInfo).
[[nodiscard]] bool rsaSignDigest(const DataBuffer& privateKeyDer, sigcheck::SigKind kind,
                                 int32_t hashId, const uint8_t* digest, uint32_t digestLength,
                                 DataBuffer& out, LogBase& log);

} // namespace tlscert

} // namespace tessaro
