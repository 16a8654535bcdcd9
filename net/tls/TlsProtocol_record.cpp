// The record layer of the TLS engine: cutting data into records, MAC,
// padding and encryption (or AEAD sealing) on the way out; exact reads,
// decryption, padding and MAC checks (or AEAD opening) and dispatch by
// content type on the way in; the two read loops the handshake and the
// application use.

#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/DigestById.h"
#include "crypto/Hmac.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsTransport.h"

#include <cstring>
#include <string>

namespace tessaro {

namespace {

// Adds one to a big-endian 64-bit counter in place. The carry moves left only while a byte wraps
// to zero, so 00 FF becomes 01 00 and the loop stops there. After the largest value it wraps round
// to all zeros without telling the caller.
void incrementSeq(uint8_t seq[8]) {
    for (int i = 7; i >= 0; --i)
        if (++seq[i] != 0) break;
}

// Compares without an early exit, so the time taken does not tell how many
// leading MAC bytes were right.
bool macEqualConstantTime(const uint8_t* a, const uint8_t* b, uint32_t n) {
    // Collects the differing bits of all n bytes, so one wrong bit anywhere leaves diff nonzero.
    // With n equal to 0 the result is true, so the caller must supply a real MAC length.
    uint8_t diff = 0;
    for (uint32_t i = 0; i < n; ++i)
        diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// The additional data every AEAD record authenticates: sequence number,
// type, version and plaintext length.
void aeadAdditionalData(const uint8_t seq[8], int32_t contentType, int32_t major, int32_t minor,
                        uint32_t length, uint8_t aad[13]) {
    std::memcpy(aad, seq, 8);
    aad[8] = uint8_t(contentType);
    aad[9] = uint8_t(major);
    aad[10] = uint8_t(minor);
    // The length is that of the plaintext, without explicit nonce or tag, high byte first: 300 is
    // stored as 01 2C. Sender and receiver have to build the same 13 bytes, or opening the record
    // fails.
    aad[11] = uint8_t(length >> 8);
    aad[12] = uint8_t(length);
}

// The nonce of one record: the 4-byte salt and the 8 explicit bytes for
// AES-GCM (RFC 5288), the fixed 12 bytes XOR the sequence number for
// ChaCha20-Poly1305 (RFC 7905).
void aeadNonce(const TlsSecurityParams& p, const uint8_t* explicitPart, const uint8_t seq[8],
               uint8_t nonce[AeadCipher::kNonceLength]) {
    // The length of the fixed IV selects the scheme. A 4-byte salt means that the other 8 nonce
    // bytes come from explicitPart, which must then point to at least 8 readable bytes.
    if (p.fixedIvLength == 4) {
        std::memcpy(nonce, p.fixedIv, 4);
        std::memcpy(nonce + 4, explicitPart, 8);
        return;
    }
    // Here explicitPart is not read. The sequence number is XORed into bytes 4 to 11, leaving the
    // first 4 bytes of the fixed IV as they are, and gives each record under one key its own
    // nonce.
    std::memcpy(nonce, p.fixedIv, AeadCipher::kNonceLength);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] ^= seq[i];
}

// Returns nullptr for a type it does not know, which lets logContentType fall back to the number
// in hex.
const char* contentTypeName(int32_t type) {
    switch (type) {
    case tlsrec::kChangeCipherSpec:
        return "ChangeCipherSpec";
    case tlsrec::kAlert:
        return "Alert";
    case tlsrec::kHandshake:
        return "Handshake";
    case tlsrec::kApplicationData:
        return "Application";
    default:
        return nullptr;
    }
}

void logContentType(int32_t type, LogBase& log) {
    const char* name = contentTypeName(type);
    if (name != nullptr)
        log.LogData("ContentType", name);
    else
        log.LogHex("ContentType", uint32_t(type));
}

// Maps the description byte of an alert to text for the logs. Codes not listed give nullptr, and
// callers must test for that before using the result as a string.
const char* alertName(int32_t code) {
    switch (code) {
    case 0:
        return "close notify";
    case 10:
        return "unexpected message";
    case 20:
        return "bad record mac";
    case 21:
        return "decryption failed";
    case 22:
        return "record overflow";
    case 30:
        return "decompression failure";
    case 40:
        return "handshake failure";
    case 42:
        return "bad certificate";
    case 43:
        return "unsupported certificate";
    case 44:
        return "certificate revoked";
    case 45:
        return "certificate expired";
    case 46:
        return "certificate unknown";
    case 47:
        return "illegal parameter";
    case 48:
        return "unknown certificate authority";
    case 49:
        return "access denied";
    case 50:
        return "decode error";
    case 51:
        return "decrypt error";
    case 60:
        return "export restriction";
    case 70:
        return "protocol version";
    case 71:
        return "insufficient security";
    case 80:
        return "internal error";
    case 90:
        return "user canceled";
    case 100:
        return "no renegotiation";
    default:
        return nullptr;
    }
}

} // namespace

// ---- Protection ------------------------------------------------------------------

uint32_t TlsProtocol::computeRecordMac(const TlsSecurityParams& p, const uint8_t seq[8],
                                       int32_t contentType, int32_t major, int32_t minor,
                                       const uint8_t* data, uint32_t length, uint8_t* mac) {
    // Writes the MAC into the caller's buffer and returns its length. Both directions use it:
    // protectRecord appends the result, unprotectRecord compares it with the received bytes. The
    // sequence number is part of the input although it is not sent in MAC-protected records, so a
    // dropped, repeated or reordered record fails the check.
    const int32_t hashId = p.macAlgorithm;
    const uint8_t len[2] = {uint8_t(length >> 8), uint8_t(length)};
    const uint8_t type = uint8_t(contentType);
    if (minor != 0) {
        const uint8_t version[2] = {uint8_t(major), uint8_t(minor)};
        // The order of the pieces is fixed by the protocol. The length is that of the data alone,
        // before MAC and padding are added.
        const HmacPiece pieces[] = {{seq, 8}, {&type, 1}, {version, 2}, {len, 2}, {data, length}};
        return hmacPieces(p.macSecret.getData(), p.macSecret.getSize(), hashId, pieces, 5, mac);
    }
    // SSL 3.0: the older keyed-hash construction with fixed pads.
    const uint32_t padLength = hashId == hashid::kMd5 ? 48 : 40;
    // Sized for the longer MD5 pad; padLength picks how much of it is hashed. The same array is
    // refilled with the second pad value for the outer digest.
    uint8_t pad[48];
    std::memset(pad, 0x36, sizeof pad);
    DigestById inner(hashId);
    inner.update(p.macSecret.getData(), p.macSecret.getSize());
    inner.update(pad, padLength);
    // Unlike the HMAC branch, the SSL 3.0 input has no version bytes between the type and the
    // length.
    inner.update(seq, 8);
    inner.update(&type, 1);
    inner.update(len, 2);
    inner.update(data, length);
    uint8_t innerDigest[64];
    inner.final(innerDigest);
    std::memset(pad, 0x5C, sizeof pad);
    DigestById outer(hashId);
    outer.update(p.macSecret.getData(), p.macSecret.getSize());
    outer.update(pad, padLength);
    outer.update(innerDigest, inner.digestLength());
    outer.final(mac);
    return outer.digestLength();
}

// Appends the protected form of one payload to out, after whatever out already holds; writeRecord
// has put the 5-byte header there. It reads m_writeSeq but does not advance it, which is left to
// writeRecord. With neither protection nor encryption in force the payload is copied as it is.
bool TlsProtocol::protectRecord(int32_t contentType, const uint8_t* payload, uint32_t length,
                                DataBuffer& out, LogBase& log) {
    TlsSecurityParams& p = *m_currentWrite;
    if (!p.protects() && !p.encrypting) return out.append(payload, length);

    if (p.aead) {
        // Sealed in place after the explicit nonce (the sequence number,
        // which never repeats under one key).
        const uint32_t explicitLength = p.explicitNonceLength();
        // The sealed data starts behind the bytes already in out. The layout is explicit nonce,
        // ciphertext, tag, and the ciphertext is as long as the plaintext.
        const uint32_t start = out.getSize();
        const uint32_t total = explicitLength + length + AeadCipher::kTagLength;
        if (!out.ensureBuffer(start + total)) return false;
        out.setDataSize(start + total);
        // Taken after ensureBuffer, since growing the buffer may move its storage and leave an
        // earlier pointer dangling.
        uint8_t* dst = out.getData() + start;
        // The 8 bytes sent ahead of the ciphertext are the same ones that aeadNonce places after
        // the salt, so the receiver can rebuild the nonce. For ChaCha20-Poly1305 nothing is sent
        // and the nonce comes from the fixed IV and the sequence number.
        std::memcpy(dst, m_writeSeq, explicitLength);
        uint8_t nonce[AeadCipher::kNonceLength];
        uint8_t aad[13];
        aeadNonce(p, m_writeSeq, m_writeSeq, nonce);
        aeadAdditionalData(m_writeSeq, contentType, m_majorVersion, m_minorVersion, length, aad);
        if (p.aead->seal(nonce, aad, sizeof aad, payload, dst + explicitLength, length,
                         dst + explicitLength + length))
            return true;
        log.LogError("SSL/TLS record could not be sealed.");
        return false;
    }

    // TLS 1.1 and later carry an explicit IV per record. Encrypting one
    // random block ahead of the data, with the chain running on, gives the
    // peer a random IV block and leaves the rest of the record as it
    // expects it.
    const bool explicitIv =
        p.encrypting && p.blockCipher && p.blockSize != 0 && m_minorVersion >= 2;
    DataBuffer plain;
    if (explicitIv && !TessaroRand::randomBytes(int32_t(p.blockSize), plain)) {
        log.LogError("Failed to get random bytes for the record IV.");
        return false;
    }
    // Zero unless a random block was put in front. It is remembered because that block is left out
    // of both the MAC and the padding sum.
    const uint32_t ivLength = plain.getSize();
    if (!plain.append(payload, length)) return false;
    // The MAC covers the plaintext and is added before padding and encryption. unprotectRecord
    // undoes the steps in the opposite order: decrypt, strip padding, check the MAC.
    if (p.macAlgorithm != 0) {
        uint8_t mac[64];
        const uint32_t n = computeRecordMac(p, m_writeSeq, contentType, m_majorVersion,
                                            m_minorVersion, payload, length, mac);
        plain.append(mac, n);
    }
    if (p.encrypting && p.blockSize != 0) {
        const uint32_t used = plain.getSize() - ivLength;
        // One byte is set aside for the padding length itself. With 16-byte blocks and 25 bytes
        // used, 26 % 16 is 10, so padLen is 6 and 7 bytes bring the total to 32. With 31 used the
        // remainder is 0, padLen would be 16 and is set to 0, leaving a single zero byte.
        uint32_t padLen = p.blockSize - ((used + 1) % p.blockSize);
        if (padLen == p.blockSize) padLen = 0;
        // Writes padLen + 1 bytes that all hold padLen: the padding and then its length byte. This
        // is the form unprotectRecord checks for TLS.
        plain.appendCharN(uint8_t(padLen), padLen + 1);
    }
    // A suite with a MAC but no cipher ends here: the record is the payload followed by its MAC.
    if (!p.encrypting) return out.appendDb(plain);
    DataBuffer encrypted;
    const bool ok = p.cipher.encryptBytes(plain, encrypted, nullptr, log, false);
    plain.secureClear();
    // Tells the cipher that later records continue the running chain instead of starting from the
    // initial IV. unprotectRecord does the same for the read side, and both ends must stay in
    // step.
    p.cipher.setFirstChunk(false);
    return ok && out.appendDb(encrypted);
}

// Turns the body of a received record into its plaintext, in place in rec.payload. On false the
// payload may already be decrypted, shortened or cleared and must not be used. m_readSeq is read
// here but advanced by readTlsRecord after success. With no cipher and no MAC in force the payload
// passes through unchanged.
bool TlsProtocol::unprotectRecord(TlsRawRecord& rec, LogBase& log, bool verbose) {
    TlsSecurityParams& p = *m_currentRead;
    if (p.aead) {
        // Opened in place; the explicit nonce and the tag are cut off.
        const uint32_t explicitLength = p.explicitNonceLength();
        const uint32_t n = rec.payload.getSize();
        // Has to come before the subtraction below, which is unsigned and would wrap for a short
        // record. With an 8-byte nonce and a 16-byte tag, a 50-byte body holds 26 bytes of
        // plaintext.
        if (n < explicitLength + AeadCipher::kTagLength) {
            log.LogError("SSL/TLS record shorter than its AEAD overhead.");
            return false;
        }
        const uint32_t plainLength = n - explicitLength - AeadCipher::kTagLength;
        uint8_t* data = rec.payload.getData();
        uint8_t nonce[AeadCipher::kNonceLength];
        uint8_t aad[13];
        // For AES-GCM the first bytes of the body are the explicit nonce sent by the peer. The
        // additional data still uses the local read counter, so a record out of sequence does not
        // open.
        aeadNonce(p, data, m_readSeq, nonce);
        aeadAdditionalData(m_readSeq, rec.contentType, rec.majorVersion, rec.minorVersion,
                           plainLength, aad);
        if (!p.aead->open(nonce, aad, sizeof aad, data + explicitLength, data + explicitLength,
                          plainLength, data + explicitLength + plainLength)) {
            log.LogError("Invalid MAC");
            log.LogError("SSL/TLS record failed its AEAD authentication.");
            return false;
        }
        rec.payload.shorten(AeadCipher::kTagLength);
        if (explicitLength != 0) rec.payload.discardFront(explicitLength);
        return true;
    }
    bool padOk = true;
    if (p.encrypting) {
        if (verbose) log.LogInfo("Decrypting incoming message...");
        const uint32_t n = rec.payload.getSize();
        // Taken from the version in this record's header, while protectRecord goes by the
        // negotiated m_minorVersion. From minor version 2 on, the body needs at least two blocks:
        // one for the IV and one for data, MAC and padding.
        const bool explicitIv = p.blockCipher && p.blockSize != 0 && rec.minorVersion >= 2;
        if (p.blockCipher && p.blockSize != 0 &&
            (n % p.blockSize != 0 || n < p.blockSize * (explicitIv ? 2 : 1))) {
            // A length the cipher cannot take would leave its chain in an
            // undefined state for every later record.
            log.LogError("Encrypted record length is not a multiple of the cipher block size.");
            log.LogDataLong("msgLen", int32_t(n));
            log.LogError("Failed to decrypt SSL/TLS record.");
            return false;
        }
        DataBuffer plain;
        // The decrypted size must equal the size received, because padding and MAC are removed by
        // the code below and not by the cipher object.
        if (!p.cipher.decryptBytes(rec.payload, plain, log) || (n != 0 && plain.getSize() != n)) {
            log.LogError("Failed to decrypt SSL/TLS record.");
            return false;
        }
        p.cipher.setFirstChunk(false);
        rec.payload.secureClear();
        // From here the payload is plaintext that still carries its MAC and, with a block cipher,
        // its padding.
        rec.payload.takeFrom(plain);
        // The first block only served as the record's IV.
        if (explicitIv) rec.payload.discardFront(p.blockSize);
        if (p.blockCipher) {
            const uint32_t padLen = rec.payload.lastByte();
            if (verbose) log.LogDataLong("paddingLen", int32_t(padLen));
            const uint32_t size = rec.payload.getSize();
            // The padding claims more bytes than the record has. The payload is emptied and no
            // error is raised yet; the length check ahead of the MAC comparison then refuses the
            // record.
            if (padLen + 1 > size) {
                rec.payload.secureClear();
            } else {
                // TLS fixes every padding byte to the length; SSL 3.0 only
                // bounds the length.
                const uint8_t* pad = rec.payload.getData() + size - padLen - 1;
                if (rec.minorVersion == 0) {
                    padOk = padLen < p.blockSize;
                } else {
                    // Differences are gathered over the whole padding instead of stopping at the
                    // first wrong byte. For padLen 3 the last four bytes must all be 03; the
                    // fourth is the length byte itself and needs no check.
                    uint8_t diff = 0;
                    for (uint32_t i = 0; i < padLen; ++i)
                        diff |= uint8_t(pad[i] ^ padLen);
                    padOk = diff == 0;
                }
                // Cut off even when the padding was wrong, so that the MAC is still computed over
                // the remaining bytes. The padding error is held in padOk until then.
                rec.payload.shorten(padLen + 1);
            }
        }
        if (verbose) {
            const uint32_t shown = rec.payload.getSize() < 32 ? rec.payload.getSize() : 32;
            log.LogDataHex("decryptedMsg", rec.payload.getData(), shown);
        }
    }
    if (p.macAlgorithm != 0) {
        const uint32_t macLen = p.macLength();
        if (verbose) log.LogDataLong("macLen", int32_t(macLen));
        // Guards the unsigned subtraction below, which would otherwise give a huge dataLen.
        if (rec.payload.getSize() < macLen) {
            log.LogError("SSL/TLS record shorter than MAC length!");
            return false;
        }
        const uint32_t dataLen = rec.payload.getSize() - macLen;
        uint8_t mac[64];
        // Uses the type and version of the received header, so a change to either on the way shows
        // up as a MAC mismatch.
        computeRecordMac(p, m_readSeq, rec.contentType, rec.majorVersion, rec.minorVersion,
                         rec.payload.getData(), dataLen, mac);
        const bool macOk = macEqualConstantTime(mac, rec.payload.getData() + dataLen, macLen);
        rec.payload.shorten(macLen);
        // Reported after the MAC has been computed and compared, so bad padding alone does not
        // skip that work.
        if (!padOk) {
            log.LogError("Invalid padding in SSL/TLS record.");
            return false;
        }
        if (!macOk) {
            log.LogError("Invalid MAC");
            return false;
        }
    } else if (!padOk) {
        log.LogError("Invalid padding in SSL/TLS record.");
        return false;
    }
    return true;
}

// ---- Writing ---------------------------------------------------------------------

bool TlsProtocol::writeRecord(int32_t contentType, const uint8_t* payload, uint32_t length,
                              TlsTransport& t, LogBase& log) {
    // Builds header and body in one buffer so that they leave in a single send. The caller must
    // keep length within kMaxRecordPlaintext, as writeRecords does; this method does not split.
    DataBuffer record;
    (void)record.ensureBuffer(length + 5 + 64); // a hint; the appends report failure
    const uint8_t header[5] = {uint8_t(contentType), uint8_t(m_majorVersion),
                               uint8_t(m_minorVersion), 0, 0};
    record.append(header, 5);
    bool ok = protectRecord(contentType, payload, length, record, log);
    if (ok) {
        // The length field can be filled in only now, because nonce, MAC, padding and tag have
        // changed the size. It counts the body without the 5 header bytes.
        const uint32_t bodyLength = record.getSize() - 5;
        record.getData()[3] = uint8_t(bodyLength >> 8);
        record.getData()[4] = uint8_t(bodyLength);
        // While m_flight is set nothing goes to the transport, so true then means that the record
        // was queued, not sent.
        if (m_flight != nullptr) {
            // One record of a flight: it goes out with the others.
            ok = m_flight->appendDb(record);
        } else {
            ok = t.sendAll(record, log);
            if (!ok) log.LogError("Failed to send TLS message.");
        }
    }
    // The sequence moves on even after a failed send: the peer may have seen
    // part of the record.
    incrementSeq(m_writeSeq);
    return ok;
}

bool TlsProtocol::writeRecords(int32_t contentType, const uint8_t* data, uint32_t length,
                               TlsTransport& t, LogBase& log) {
    // Splits the data into records of at most kMaxRecordPlaintext bytes. With the limit of 2^14,
    // 40000 bytes become records of 16384, 16384 and 7232. Each one gets its own sequence number.
    // If one fails, those before it may already have been sent; a length of 0 writes nothing and
    // returns true.
    uint32_t done = 0;
    while (done < length) {
        const uint32_t n =
            length - done < kMaxRecordPlaintext ? length - done : kMaxRecordPlaintext;
        if (!writeRecord(contentType, data + done, n, t, log)) return false;
        done += n;
    }
    return true;
}

bool TlsProtocol::writeHandshakeData(const DataBuffer& data, TlsTransport& t, LogBase& log) {
    if (data.getSize() == 0) return false;
    return writeRecords(tlsrec::kHandshake, data.getData(), data.getSize(), t, log);
}

bool TlsProtocol::writeApplicationData(const uint8_t* data, uint32_t length, TlsTransport& t,
                                       LogBase& log) {
    // An empty write counts as a failure here, whereas writeRecords would accept it without
    // sending anything.
    if (data == nullptr || length == 0) return false;
    return writeRecords(tlsrec::kApplicationData, data, length, t, log);
}

bool TlsProtocol::sendChangeCipherSpec(TlsTransport& t, LogBase& log) {
    // Sends the message under the write parameters in force and does not switch them. New ones
    // take effect through installWriteParams, which has to follow this call, since the peer reads
    // this record with the old parameters.
    const uint8_t one = 1;
    return writeRecord(tlsrec::kChangeCipherSpec, &one, 1, t, log);
}

bool TlsProtocol::sendAlert(int32_t level, int32_t description, TlsTransport& t, LogBase& log) {
    LogContextExitor ctx(log, "SendAlert");
    logAlert(level, description, log);
    const uint8_t alert[2] = {uint8_t(level), uint8_t(description)};
    return writeRecord(tlsrec::kAlert, alert, 2, t, log);
}

bool TlsProtocol::sendCloseNotify(TlsTransport& t, LogBase& log) {
    // Level 1 is a warning and description 0 is close notify. The transport stays open; closing it
    // is up to the caller.
    return sendAlert(1, 0, t, log);
}

// Takes ownership of the new parameters and destroys the old ones. The counter restarts at zero
// because sequence numbers count per set of keys. Fresh parameters must bring fresh keys: the AEAD
// nonce depends on this counter, and restarting it under the same key would repeat nonces.
void TlsProtocol::installWriteParams(std::unique_ptr<TlsSecurityParams> params) {
    m_currentWrite = std::move(params);
    std::memset(m_writeSeq, 0, sizeof m_writeSeq);
}

// Counterpart of installWriteParams for the other direction. It has to take effect exactly between
// the peer's last record under the old keys and its first under the new ones, or the counters no
// longer match.
void TlsProtocol::installReadParams(std::unique_ptr<TlsSecurityParams> params) {
    m_currentRead = std::move(params);
    std::memset(m_readSeq, 0, sizeof m_readSeq);
}

// ---- Reading ---------------------------------------------------------------------

bool TlsProtocol::readTlsRecord(TlsTransport& t, LogBase& log, bool verbose, TlsRawRecord& rec) {
    // Reads one whole record from the transport, removes its protection and advances m_readSeq.
    // False means that rec holds no usable record; apart from the overflow cases no alert is sent
    // from here.
    rec.clear();
    DataBuffer header;
    if (!t.readExact(5, header, log) || header.getSize() != 5) {
        log.LogError("Failed to read beginning of SSL/TLS record.");
        return false;
    }
    const uint8_t* h = header.getData();
    // The content types of SSL 3.0 and TLS are below 0x80, so a set top bit marks the 2-byte SSL
    // 2.0 header. Its third byte is then the message type, where 1 is a ClientHello.
    if ((h[0] & 0x80) != 0 && h[2] == 1) return readSsl2ClientHello(t, header, rec, log);

    rec.contentType = h[0];
    rec.majorVersion = h[1];
    rec.minorVersion = h[2];
    const uint32_t length = (uint32_t(h[3]) << 8) | h[4];
    if (verbose) {
        log.LogInfo("Received SSL 3.0 or TLS record...");
        log.LogDataLong("m_contentType", rec.contentType);
        log.LogDataLong("m_majorVersion", rec.majorVersion);
        log.LogDataLong("m_minorVersion", rec.minorVersion);
        log.LogDataLong("msgLen", int32_t(length));
    }
    // RFC 5246 6.2: 2^14 bytes of plaintext, 2048 more for protection.
    const bool protectedRecord = m_currentRead->protects() || m_currentRead->encrypting;
    // Checked before the body is read, so an oversized length does not lead to a large buffer. The
    // limit is 16384 for a plain record and 18432 for a protected one.
    if (length > kMaxRecordPlaintext + (protectedRecord ? kMaxRecordExpansion : 0))
        return recordOverflow(length, t, log);
    // An empty body is legal and skips the read, but still goes through unprotectRecord and takes
    // a sequence number.
    if (length != 0 &&
        (!t.readExact(length, rec.payload, log) || rec.payload.getSize() != length)) {
        log.LogError("Failed to read TLS record (2)");
        log.LogDataLong("tlsRec_msg", int32_t(rec.payload.getSize()));
        log.LogDataLong("msgLen", int32_t(length));
        return false;
    }
    if (!unprotectRecord(rec, log, verbose)) return false;
    // The allowance for protection can exceed the real overhead. A protected body of 18432 bytes
    // with 24 bytes of nonce and tag would leave 18408 bytes of plaintext, so the limit is applied
    // again.
    if (rec.payload.getSize() > kMaxRecordPlaintext)
        return recordOverflow(rec.payload.getSize(), t, log);
    // Counted only for records that passed the checks, including unprotected ones. The sender
    // advances its own counter once per record, and the next MAC or nonce depends on the two
    // agreeing.
    incrementSeq(m_readSeq);

    if (verbose) {
        LogContextExitor ctx(log, "TlsRecord");
        logContentType(rec.contentType, log);
        // Bounds the index into the four names below; other versions are logged as numbers.
        if (rec.majorVersion == 3 && rec.minorVersion <= 3) {
            static const char* names[] = {"SSL 3.0", "TLS 1.0", "TLS 1.1", "TLS 1.2"};
            log.LogData("Protocol", names[rec.minorVersion]);
        } else {
            log.LogDataLong("MajorVersion", rec.majorVersion);
            log.LogDataLong("MinorVersion", rec.minorVersion);
        }
        log.LogDataLong("PacketLen", int32_t(length));
        log.LogDataLong("LengthMsb", h[3]);
        log.LogDataLong("LengthLsb", h[4]);
    }
    return true;
}

// Sends alert 22, record overflow, and closes the connection. The result is false in every case,
// which lets readTlsRecord return it directly.
bool TlsProtocol::recordOverflow(uint32_t length, TlsTransport& t, LogBase& log) {
    log.LogError("TLS record is longer than the protocol allows.");
    log.LogDataLong("recordLen", int32_t(length));
    return failConnection(22, t, log);
}

// Translates an SSL 2.0 ClientHello into the newer format, so that processHandshakeRecord can
// treat it like any other handshake record. rec.payload ends up holding the rebuilt message, not
// the bytes received.
bool TlsProtocol::readSsl2ClientHello(TlsTransport& t, const DataBuffer& header, TlsRawRecord& rec,
                                      LogBase& log) {
    log.LogInfo("Received SSL 2.0 ClientHello.");
    const uint8_t* h = header.getData();
    // The top bit is only the marker, which leaves 15 bits of length. Header bytes 80 2E give
    // recLen 46, and since 3 of those bytes are already here, nToRead is 43.
    const uint32_t recLen = (uint32_t(h[0] & 0x7F) << 8) | h[1];
    log.LogDataLong("recLen", int32_t(recLen));
    log.LogInfo("2-byte record header...");
    // The message is recLen bytes after the 2-byte header; three of them
    // came with the 5 bytes already read.
    DataBuffer msg;
    msg.append(h + 2, 3);
    if (recLen < 3) {
        log.LogError("Failed to read TLS record (1)");
        return false;
    }
    const uint32_t nToRead = recLen - 3;
    log.LogDataLong("nToRead", int32_t(nToRead));
    if (nToRead != 0 && !t.readExact(nToRead, msg, log)) {
        log.LogError("Failed to read TLS record (1)");
        return false;
    }
    // The fixed part is 9 bytes: message type, two version bytes and three 2-byte lengths. Without
    // this check the reads up to m[8] could run past the message.
    if (msg.getSize() < recLen || recLen < 9) {
        log.LogError("Failed to read TLS record (1)");
        return false;
    }
    // The handshake hash must cover the bytes the peer really sent, so the original message is
    // stored here. isSsl2Hello later keeps processHandshakeRecord from adding the rebuilt one as
    // well.
    m_unhashedHandshake.appendDb(msg);
    log.LogDataHex("fullRecord", msg.getData(), msg.getSize());
    const uint8_t* m = msg.getData();
    rec.contentType = tlsrec::kHandshake;
    rec.majorVersion = m[1];
    rec.minorVersion = m[2];
    rec.isSsl2Hello = true;

    const uint32_t cipherLen = (uint32_t(m[3]) << 8) | m[4];
    const uint32_t sessionLen = (uint32_t(m[5]) << 8) | m[6];
    const uint32_t challengeLen = (uint32_t(m[7]) << 8) | m[8];
    log.LogDataLong("cipherListLen", int32_t(cipherLen));
    log.LogDataLong("sessionIdLen", int32_t(sessionLen));
    log.LogDataLong("challengeLen", int32_t(challengeLen));
    if (cipherLen < 3 || cipherLen > 192 || cipherLen % 3 != 0) {
        log.LogError("Invalid cipher list length");
        return false;
    }
    if (sessionLen > 32) {
        log.LogError("Invalid session ID length");
        return false;
    }
    if (challengeLen < 8 || challengeLen > 32) {
        log.LogError("Invalid challenge length");
        return false;
    }
    // The three lengths have been bounded one by one, so the sum is at most 9 + 192 + 32 + 32 =
    // 265 and cannot overflow. It must fit the message before the pointers below are used.
    if (9 + cipherLen + sessionLen + challengeLen > recLen) {
        log.LogError("Failed to read TLS record (1)");
        return false;
    }

    TlsClientHello hello;
    hello.majorVersion = rec.majorVersion;
    hello.minorVersion = rec.minorVersion;
    const uint8_t* spec = m + 9;
    for (uint32_t i = 0; i < cipherLen; i += 3) {
        log.LogDataLong("cipherKind", spec[i + 2]);
        log.LogDataLong("key_len", int32_t((uint32_t(spec[i]) << 8) | spec[i + 1]));
        const uint8_t kind = spec[i + 2];
        // Each entry has three bytes. Those starting with two zero bytes carry a newer 2-byte
        // suite number in the last two; of these the five listed are kept, and other entries are
        // dropped.
        if (spec[i] == 0 && spec[i + 1] == 0 &&
            (kind == 0x04 || kind == 0x05 || kind == 0x0A || kind == 0x2F || kind == 0x35)) {
            const uint8_t suite[2] = {0, kind};
            hello.cipherSuites.append(suite, 2);
        }
    }
    const uint8_t* session = spec + cipherLen;
    hello.sessionId.append(session, sessionLen);
    const uint8_t* challenge = session + sessionLen;
    // The random field has 32 bytes, so a shorter challenge is right-aligned behind zeros: 16
    // challenge bytes follow 16 zero bytes.
    hello.random.appendCharN(0, 32 - challengeLen);
    hello.random.append(challenge, challengeLen);
    hello.compressionMethods.appendByte(0);
    rec.payload.clear();
    return hello.serializeClientHello(rec.payload);
}

// Dispatches one unprotected record by type. It returns -1 on failure and otherwise a count: 1 for
// the other accepted types, and for handshake records the number of complete messages, which is 0
// while a message is still incomplete. The cases leave by break, not return, so that the log
// context opened above is closed.
int32_t TlsProtocol::ProcessTlsRecord(TlsTransport& t, TlsRawRecord& rec, LogBase& log,
                                      bool verbose, TlsProtocolCb* cb) {
    if (verbose) {
        log.EnterContext("ProcessTlsRecord", true);
        logContentType(rec.contentType, log);
    }
    int32_t rc = -1;
    switch (rec.contentType) {
    case tlsrec::kChangeCipherSpec:
        if (rec.payload.getSize() != 1) {
            log.LogError("Unexpected messages size when processing ChangeCipherSpec.");
            break;
        }
        // Only notes the message and its value. The read parameters are not changed here; that is
        // done through installReadParams.
        m_ccsReceived = true;
        m_ccsValue = rec.payload.firstByte();
        log.LogDataLong("ccsProtocolType", m_ccsValue);
        rc = 1;
        break;
    case tlsrec::kAlert:
        rc = processAlert(t, rec, log, verbose) ? 1 : -1;
        break;
    case tlsrec::kHandshake:
        rc = processHandshakeRecord(t, rec, log, verbose, cb);
        break;
    case tlsrec::kApplicationData:
        // Data that arrives before any protection is in force could have
        // been put on the wire by anyone: it never reaches the application.
        if (!m_currentRead->protects()) {
            log.LogError("Application data received on an unprotected connection.");
            break;
        }
        // While readApplicationData is running, the data goes straight into its caller's buffer.
        // At other times, such as during a handshake, it waits in m_appDataBuffer for the next
        // read.
        if (m_appDataTarget != nullptr)
            m_appDataTarget->appendDb(rec.payload);
        else
            m_appDataBuffer.appendDb(rec.payload);
        rc = 1;
        break;
    default:
        log.LogError("Invalid TLS record type.");
        break;
    }
    if (verbose) (void)log.LeaveContext(); // log bookkeeping, nothing to act on
    return rc;
}

// Handshake messages and records do not line up: one record may hold several messages, and one
// message may span several records. Leftover bytes are kept in m_partialHandshake and put in front
// of the next record. Returns the number of messages processed, or -1.
int32_t TlsProtocol::processHandshakeRecord(TlsTransport& t, TlsRawRecord& rec, LogBase& log,
                                            bool verbose, TlsProtocolCb* cb) {
    DataBuffer work;
    // Moves the old remainder out, so the appends further down start from an empty buffer and do
    // not duplicate it.
    work.takeFrom(m_partialHandshake);
    work.appendDb(rec.payload);
    const uint8_t* p = work.getData();
    uint32_t left = work.getSize();
    int32_t count = 0;
    // Four bytes are the message header: the type and a 3-byte length, high byte first.
    while (left >= 4) {
        const int32_t type = p[0];
        const uint32_t length = (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        tlsnames::logMessageTypeName("handshakeMessageType", type, log);
        log.LogHex("handshakeMessageLen", length);
        if (verbose) {
            log.LogDataLong("handshakeMessageLen", int32_t(length));
            log.LogDataLong("nBytesLeft", int32_t(left));
        }
        // Tested before waiting for the rest, so an announced length cannot make
        // m_partialHandshake grow without bound over many records.
        if (length > kMaxHandshakeMessage) {
            log.LogError("Handshake message is too large.");
            return -1;
        }
        // Compares without adding to length. With 10 bytes left and a length of 20, 6 is less than
        // 20, so all 10 bytes are kept, header included, and parsed again when more arrive.
        if (left - 4 < length) {
            m_partialHandshake.append(p, left);
            log.LogInfo("Partial message. (2)");
            return count;
        }
        // HelloRequest is not part of the handshake hash in TLS. Other messages are added with
        // their 4-byte header, before processing, so the handler already finds its own message in
        // the buffer.
        if (!rec.isSsl2Hello && type != tlsmsg::kHelloRequest)
            m_unhashedHandshake.append(p, length + 4);
        bool ok;
        {
            LogContextExitor ctx(log, "processHandshakeMessage");
            ok = processHandshakeMessage(t, type, p + 4, length, log, verbose, cb);
        }
        if (!ok) return -1;
        ++count;
        p += 4 + length;
        left -= 4 + length;
    }
    // One to three bytes are left, too few for a header.
    if (left > 0) {
        m_partialHandshake.append(p, left);
        log.LogInfo("Partial handshake message. (1)");
    }
    return count;
}

void TlsProtocol::logAlert(int32_t level, int32_t description, LogBase& log) {
    LogContextExitor ctx(log, "TlsAlert");
    if (level == 1)
        log.LogData("level", "warning");
    else if (level == 2)
        log.LogData("level", "fatal");
    else
        log.LogDataLong("level", level);
    const char* name = alertName(description);
    if (name != nullptr)
        log.LogData("descrip", name);
    else
        log.LogDataLong("descrip", description);
}

bool TlsProtocol::processAlert(TlsTransport& t, const TlsRawRecord& rec, LogBase& log,
                               bool verbose) {
    if (rec.payload.getSize() != 2) {
        log.LogError("Unexpected messages size when processing Alert.");
        return false;
    }
    // Stored before the level is checked, so the last alert can be looked up even when it was
    // refused.
    m_lastAlertLevel = rec.payload.getData()[0];
    m_lastAlertDescription = rec.payload.getData()[1];
    if (m_lastAlertLevel != 1 && m_lastAlertLevel != 2) {
        // Only warning and fatal exist: the record cannot be read as an alert.
        logAlert(m_lastAlertLevel, m_lastAlertDescription, log);
        log.LogError("Received an alert with an unknown level.");
        return failConnection(50, t, log); // decode_error
    }
    // A fatal alert is always logged: it is why the connection ends.
    if (verbose || m_lastAlertLevel == 2) logAlert(m_lastAlertLevel, m_lastAlertDescription, log);
    if (m_lastAlertLevel == 2) {
        // The plain log names why the peer ended the connection.
        const char* name = alertName(m_lastAlertDescription);
        std::string line = "The peer ended the connection with the fatal alert \"";
        line += name != nullptr ? name : std::to_string(m_lastAlertDescription);
        line += "\".";
        log.LogError(line.c_str());
    }
    // Set for description 0 at either accepted level. Outside a handshake the method still returns
    // true for a warning, and readApplicationData finds the flag and ends its read.
    if (m_lastAlertDescription == 0) m_closeNotifyReceived = true;
    if (m_lastAlertLevel == 2) {
        if (t.isConnected()) log.LogInfo("Closing connection in response to fatal error.");
        t.closeConnection(log);
        // Drops the keys of the ended connection by putting newly made parameter objects in both
        // directions. The pointers stay valid, because the record methods dereference them without
        // a test.
        m_currentRead = std::make_unique<TlsSecurityParams>();
        m_currentWrite = std::make_unique<TlsSecurityParams>();
        return false;
    }
    if (m_closeNotifyReceived && m_inHandshake) {
        // The peer closed before the handshake finished: there is no
        // connection to finish it on. Our close_notify answers theirs.
        log.LogError("The peer closed the connection before the handshake completed.");
        (void)sendCloseNotify(t, log); // failing anyway
        t.closeConnection(log);
        return false;
    }
    return true;
}

// Common exit for protocol errors: a fatal alert, then the close, in that order since the alert
// needs the open transport. It returns false so that callers can return its result.
bool TlsProtocol::failConnection(int32_t alert, TlsTransport& t, LogBase& log) {
    // The connection cannot go on; a lost alert changes nothing.
    (void)sendAlert(2, alert, t, log);
    t.closeConnection(log);
    return false;
}

// Waits for input, then reads records until one yields a result. Returns a positive count on
// success, 0 on timeout or abort, and -1 on other failures.
int32_t TlsProtocol::readIncomingMessages(TlsTransport& t, TlsProtocolCb* cb, LogBase& log,
                                          bool verbose) {
    if (!t.waitReadable(log)) {
        if (t.aborted()) {
            log.LogError("Aborted by application callback.");
            return 0;
        }
        if (t.timedOut()) {
            log.LogError("Timed out waiting for incoming SSL/TLS messages.");
            log.LogDataLong("timeoutMs", int32_t(t.idleTimeoutMs()));
            return 0;
        }
        if (t.fatalError()) log.LogError("Fatal socket error.");
        return -1;
    }
    TlsRawRecord rec;
    for (;;) {
        if (!readTlsRecord(t, log, verbose, rec)) return (t.timedOut() || t.aborted()) ? 0 : -1;
        int32_t rc;
        if (verbose) {
            LogContextExitor ctx(log, "processTlsRecord");
            rc = ProcessTlsRecord(t, rec, log, verbose, cb);
        } else {
            rc = ProcessTlsRecord(t, rec, log, verbose, cb);
        }
        // A result of 0 means that a handshake message is still incomplete, so the next record is
        // read. A 0 returned to the caller therefore stands for timeout or abort.
        if (rc != 0) return rc < 0 ? -1 : rc;
    }
}

bool TlsProtocol::readApplicationData(TlsTransport& t, DataBuffer& out, TlsProtocolCb* cb,
                                      LogBase& log, bool verbose) {
    // Data set aside earlier is handed out first, without touching the transport. This also means
    // that it is still delivered after a close notify has arrived.
    if (m_appDataBuffer.getSize() != 0) {
        out.appendDb(m_appDataBuffer);
        m_appDataBuffer.secureClear();
        return true;
    }
    if (m_closeNotifyReceived)
        log.LogError("Reading SSL/TLS application messages, but already received close-notify?");
    // Points into the caller's buffer, so it must be null again before this method returns. Both
    // loops below leave by falling through to that reset and not by an early return.
    m_appDataTarget = &out;
    const uint32_t startSize = out.getSize();
    bool ok = true;
    // Success of a read does not mean that data came: warnings and empty records also count. The
    // loop goes on until out has grown.
    while (out.getSize() == startSize) {
        const int32_t rc = readIncomingMessages(t, cb, log, verbose);
        if (rc == 1 && m_messageQueue.getSize() != 0) {
            if (peekMessageType() == tlsmsg::kHelloRequest) {
                // removeAt hands the object over, so it has to be deleted here.
                delete m_messageQueue.removeAt(0);
                log.LogInfo("Dequeued HelloRequest message.");
                // Redirects data that arrives during the handshake into m_appDataBuffer. The
                // target is restored afterwards, before the loop tests out again.
                m_appDataTarget = nullptr;
                ok = answerHelloRequest(t, log, verbose);
                m_appDataTarget = &out;
                if (!ok) break;
                // The server may send data between its HelloRequest and the
                // new handshake; it was kept aside and is delivered now.
                if (m_appDataBuffer.getSize() != 0) {
                    out.appendDb(m_appDataBuffer);
                    m_appDataBuffer.secureClear();
                }
                continue;
            }
            log.LogError("Received unexpected handshake message when expecting application data..");
            m_messageQueue.removeAllObjects();
            ok = false;
            break;
        }
        // Tested before the general failure below, so an orderly close by the peer ends the read
        // without being logged as an error.
        if (m_closeNotifyReceived) {
            if (verbose)
                log.LogInfo("Received close-notify while readying SSL/TLS application messages.");
            ok = false;
            break;
        }
        if (rc <= 0) {
            log.LogError("Failed to read SSL/TLS application messages.");
            ok = false;
            break;
        }
    }
    // Further application-data records that arrived in full with the same
    // reads go out in this call too; anything else (an alert, a handshake
    // message) waits for the next call as before.
    while (ok && out.getSize() - startSize < kFillLimit && heldRecordIsData(t)) {
        if (readIncomingMessages(t, cb, log, verbose) != 1) {
            log.LogError("Failed to read SSL/TLS application messages.");
            ok = false;
        }
    }
    m_appDataTarget = nullptr;
    // Counts successful reads that went through the loops; a call served from m_appDataBuffer
    // returns earlier and is not counted.
    if (ok) ++m_appReadCount;
    return ok;
}

// Looks at the held bytes without consuming them. The whole record must be there, so that reading
// it needs no further input: length bytes 00 20 require 5 + 32 = 37 held bytes.
bool TlsProtocol::heldRecordIsData(const TlsTransport& t) {
    const uint8_t* h = t.peekHeld(5);
    if (h == nullptr || h[0] != tlsrec::kApplicationData) return false;
    const uint32_t length = (uint32_t(h[3]) << 8) | h[4];
    return t.heldBytes() >= 5 + length;
}

bool TlsProtocol::answerHelloRequest(TlsTransport& t, LogBase& log, bool verbose) {
    if (!m_secureRenegotiation) {
        // Renegotiating without the indication is open to a prefix attack;
        // the server is told no and the connection goes on as it is.
        log.LogInfo("Server did not confirm secure renegotiation; declining the HelloRequest.");
        // A warning, not a fatal alert, so a successful send returns true and readApplicationData
        // goes on waiting for data.
        return sendAlert(1, 100, t, log);
    }
    log.LogInfo("Need to re-negotiate the security parameters.");
    log.LogInfo("Starting the handshake process again...");
    // Runs the full handshake inside the read call. Its records travel under the current
    // parameters until new ones are installed.
    return clientHandshake(t, log, verbose);
}

} // namespace tessaro
