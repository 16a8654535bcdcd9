#pragma once

#include "core/text/DataBuffer.h"
#include "cryptfacade/ClsCrypt.h"
#include "crypto/cipher/AeadCipher.h"

#include <cstdint>
#include <memory>

namespace tessaro {

// The protection of one direction of a TLS connection: either a MAC hash and
// secret with the cipher whose state runs on from record to record (CBC and
// stream suites), or an AEAD cipher with the fixed part of its nonce. A fresh
// set protects nothing (records pass unchanged), as at the start of a
// handshake.
class TlsSecurityParams {
public:
    TlsSecurityParams();
    // Wipes the MAC secret and the fixed nonce (the ciphers wipe their keys).
    virtual ~TlsSecurityParams();

    TlsSecurityParams(const TlsSecurityParams&) = delete;
    TlsSecurityParams& operator=(const TlsSecurityParams&) = delete;

    // 0 no MAC, 1 SHA-1 (20 bytes), 5 MD5 (16 bytes), 7 SHA-256 (32 bytes),
    // 2 SHA-384 (48 bytes).
    int32_t macAlgorithm = 0;
    bool encrypting = false;
    bool blockCipher = false;
    ClsCrypt cipher;
    DataBuffer macSecret;
    // Cipher block length in bytes: AES 16, 3DES 8, 0 for stream RC4.
    uint32_t blockSize = 0;

    // AEAD suites: the cipher, and the implicit nonce from the key block:
    // 4 bytes of salt for AES-GCM (each record carries the other 8), or the
    // 12-byte mask of ChaCha20-Poly1305 that the sequence number is XORed
    // into.
    std::unique_ptr<AeadCipher> aead;
    uint8_t fixedIv[AeadCipher::kNonceLength] = {};
    uint32_t fixedIvLength = 0;

    uint32_t macLength() const;
    // Records are authenticated, by a MAC or by an AEAD tag.
    bool protects() const { return macAlgorithm != 0 || aead != nullptr; }
    // The nonce bytes each AEAD record carries before its ciphertext.
    uint32_t explicitNonceLength() const { return aead && fixedIvLength == 4 ? 8 : 0; }
};

// One record as received and unprotected.
class TlsRawRecord {
public:
    TlsRawRecord() = default;
    virtual ~TlsRawRecord();

    TlsRawRecord(const TlsRawRecord&) = delete;
    TlsRawRecord& operator=(const TlsRawRecord&) = delete;

    void clear();

    int32_t contentType = 0;
    int32_t majorVersion = 0;
    int32_t minorVersion = 0;
    DataBuffer payload;
    // A converted SSL 2.0 ClientHello (only a server receives one).
    bool isSsl2Hello = false;
};

} // namespace tessaro
