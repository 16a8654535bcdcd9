#pragma once

#include "core/text/DataBuffer.h"
#include "cryptfacade/ClsCrypt.h"

#include <cstdint>

namespace tessaro {

// The protection of one direction of a TLS connection: MAC hash and secret,
// and the cipher whose state runs on from record to record. A fresh set
// protects nothing (records pass unchanged), as at the start of a handshake.
class TlsSecurityParams {
public:
    TlsSecurityParams();
    // Wipes the MAC secret (the cipher wipes its own key).
    virtual ~TlsSecurityParams();

    TlsSecurityParams(const TlsSecurityParams&) = delete;
    TlsSecurityParams& operator=(const TlsSecurityParams&) = delete;

    // 0 no MAC, 1 SHA-1 (20 bytes), 5 MD5 (16 bytes).
    int32_t macAlgorithm = 0;
    bool encrypting = false;
    bool blockCipher = false;
    ClsCrypt cipher;
    DataBuffer macSecret;
    // 0 for RC4, 8 for triple DES, 16 for AES.
    uint32_t blockSize = 0;

    uint32_t macLength() const;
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
