// The key schedule: the TLS 1.0 and TLS 1.2 PRFs, the master secret
// (extended form when the server agreed to it) and key block, each for TLS
// and for SSL 3.0, the supported suites and signature schemes, loading of
// the pending protection sets, Finished verify data and the hashes a
// CertificateVerify signs.

#include "core/log/LogBase.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/Hmac.h"
#include "net/tls/TlsProtocol.h"
#include "pki/x509/CertProfile.h"

#include <cstring>
#include <vector>

namespace tessaro {

namespace {

// Turns the pre-master secret and the two hello randoms into a 48-byte master secret, and that
// into the keys of the pending read and write sets. deriveKeys runs this path: it looks up the
// suite in a static table, picks the SSL 3.0 or TLS expansion by m_minorVersion, and has
// loadPendingSet fill one set per direction. Finished and CertificateVerify values come from
// copies of the running handshake hashes, so they depend on which messages were hashed before the
// call. computeFinished needs the master secret, so deriveKeys or a resumed session must have
// supplied it first. Working buffers with key material are overwritten through a volatile pointer,
// which keeps the compiler from dropping the writes.
void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n-- > 0)
        *v++ = 0;
}

using Kx = TlsKeyExchange;
using Bulk = TlsBulk;
constexpr int32_t kSha1 = hashid::kSha1;
constexpr int32_t kSha256 = hashid::kSha256;
constexpr int32_t kSha384 = hashid::kSha384;

// RC4 stays here for records of a server that is still allowed to choose it
// by a caller who offers it; the client never offers it.
constexpr TlsSuiteInfo kSuites[] = {
    {0xC02B, Kx::EcdheEcdsa, Bulk::Aes128Gcm, nullptr, 16, 4, 0, 0, kSha256, true},
    {0xC02F, Kx::EcdheRsa, Bulk::Aes128Gcm, nullptr, 16, 4, 0, 0, kSha256, true},
    {0xC02C, Kx::EcdheEcdsa, Bulk::Aes256Gcm, nullptr, 32, 4, 0, 0, kSha384, true},
    {0xC030, Kx::EcdheRsa, Bulk::Aes256Gcm, nullptr, 32, 4, 0, 0, kSha384, true},
    {0xCCA9, Kx::EcdheEcdsa, Bulk::ChaCha20Poly1305, nullptr, 32, 12, 0, 0, kSha256, true},
    {0xCCA8, Kx::EcdheRsa, Bulk::ChaCha20Poly1305, nullptr, 32, 12, 0, 0, kSha256, true},
    {0x009C, Kx::Rsa, Bulk::Aes128Gcm, nullptr, 16, 4, 0, 0, kSha256, true},
    {0x009D, Kx::Rsa, Bulk::Aes256Gcm, nullptr, 32, 4, 0, 0, kSha384, true},
    {0x003C, Kx::Rsa, Bulk::Cbc, "aes", 16, 16, 32, kSha256, kSha256, true},
    {0x003D, Kx::Rsa, Bulk::Cbc, "aes", 32, 16, 32, kSha256, kSha256, true},
    {0x0035, Kx::Rsa, Bulk::Cbc, "aes", 32, 16, 20, kSha1, kSha256, false},
    {0x002F, Kx::Rsa, Bulk::Cbc, "aes", 16, 16, 20, kSha1, kSha256, false},
    {0x000A, Kx::Rsa, Bulk::Cbc, "3des", 24, 8, 20, kSha1, kSha256, false},
    {0x0005, Kx::Rsa, Bulk::Stream, "rc4", 16, 0, 20, kSha1, kSha256, false},
    {0x0004, Kx::Rsa, Bulk::Stream, "rc4", 16, 0, 16, hashid::kMd5, kSha256, false},
};

using Kind = sigcheck::SigKind;

// RSA-PSS (rsae) first, PKCS#1 v1.5, ECDSA, and the SHA-1 forms last.
constexpr TlsSignatureScheme kSchemes[] = {
    {0x0804, Kind::RsaPss, kSha256, "rsa_pss_rsae_sha256"},
    {0x0805, Kind::RsaPss, kSha384, "rsa_pss_rsae_sha384"},
    {0x0806, Kind::RsaPss, hashid::kSha512, "rsa_pss_rsae_sha512"},
    {0x0401, Kind::RsaPkcs1, kSha256, "rsa_pkcs1_sha256"},
    {0x0501, Kind::RsaPkcs1, kSha384, "rsa_pkcs1_sha384"},
    {0x0601, Kind::RsaPkcs1, hashid::kSha512, "rsa_pkcs1_sha512"},
    {0x0403, Kind::Ecdsa, kSha256, "ecdsa_secp256r1_sha256"},
    {0x0503, Kind::Ecdsa, kSha384, "ecdsa_secp384r1_sha384"},
    {0x0201, Kind::RsaPkcs1, kSha1, "rsa_pkcs1_sha1"},
    {0x0203, Kind::Ecdsa, kSha1, "ecdsa_sha1"},
};

// Digest size in bytes, with 0 for an id it does not know. tlsPrf12 tests for that 0 before
// expanding, because pHash would gain no bytes per round and loop forever.
uint32_t hashLength(int32_t hashId) {
    switch (hashId) {
    case hashid::kMd5:
        return 16;
    case hashid::kSha1:
        return 20;
    case hashid::kSha256:
        return 32;
    case hashid::kSha384:
        return 48;
    case hashid::kSha512:
        return 64;
    default:
        return 0;
    }
}

// P_hash of the TLS PRFs, XORed into out when `xorInto` is set.
void pHash(int32_t hashId, const uint8_t* secret, uint32_t secretLength, const uint8_t* labelSeed,
           uint32_t labelSeedLength, uint8_t* out, uint32_t outLength, bool xorInto) {
    // Must be 1 to 64, since a and block hold 64 bytes; SHA-512 fills both exactly.
    const uint32_t hlen = hashLength(hashId);
    uint8_t a[64];
    uint8_t block[64];
    // A(1) = HMAC(secret, label || seed)
    HmacPiece first{labelSeed, labelSeedLength};
    hmacPieces(secret, secretLength, hashId, &first, 1, a);
    uint32_t done = 0;
    // Each round yields one digest, HMAC(secret, A(i) || label || seed). For 48 bytes from SHA-256
    // the first round gives 32 and the second 16, the rest of its block being dropped.
    while (done < outLength) {
        const HmacPiece pieces[] = {{a, hlen}, {labelSeed, labelSeedLength}};
        hmacPieces(secret, secretLength, hashId, pieces, 2, block);
        const uint32_t n = outLength - done < hlen ? outLength - done : hlen;
        // With xorInto set, out must already hold the other hash's stream, which is why tlsPrf
        // runs MD5 plainly first and SHA-1 second.
        for (uint32_t i = 0; i < n; ++i)
            out[done + i] = xorInto ? uint8_t(out[done + i] ^ block[i]) : block[i];
        done += n;
        // A(i+1) = HMAC(secret, A(i)). Input and output are the same buffer, so hmacPieces has to
        // finish reading the piece before it writes the digest.
        const HmacPiece next{a, hlen};
        hmacPieces(secret, secretLength, hashId, &next, 1, a);
    }
    wipe(a, sizeof a);
    wipe(block, sizeof block);
}

// Joins label and seed with no terminator or length between them, as the PRFs hash them. A null
// label counts as empty, and seed is not read when seedLength is 0. "master secret" with two
// 32-byte randoms gives 13 + 64 = 77 bytes.
std::vector<uint8_t> joinLabelSeed(const char* label, const uint8_t* seed, uint32_t seedLength) {
    const uint32_t labelLength = label != nullptr ? uint32_t(std::strlen(label)) : 0;
    std::vector<uint8_t> labelSeed(labelLength + seedLength);
    if (labelLength != 0) std::memcpy(labelSeed.data(), label, labelLength);
    if (seedLength != 0) std::memcpy(labelSeed.data() + labelLength, seed, seedLength);
    return labelSeed;
}

// The SSL 3.0 expansion: block i = MD5(secret || SHA-1(salt_i || secret ||
// r1 || r2)), where salt_i is the i-th capital letter i times.
void ssl3Expand(const DataBuffer& secret, const DataBuffer& r1, const DataBuffer& r2,
                uint32_t blocks, uint8_t* out) {
    // out needs 16 * blocks bytes: 3 blocks make the 48-byte master secret, 16 the 256-byte key
    // block. The order of r1 and r2 changes the result and differs between those two uses.
    for (uint32_t i = 1; i <= blocks; ++i) {
        uint8_t salt[26];
        // Block 1 gets "A", block 2 "BB", block 3 "CCC", so blocks made from the same secret and
        // randoms differ. The 26-byte array sets the limit at block 26.
        std::memset(salt, 'A' + int(i) - 1, i);
        Sha1 sha;
        sha.initialize();
        sha.update(salt, i);
        sha.update(secret.getData(), secret.getSize());
        sha.update(r1.getData(), r1.getSize());
        sha.update(r2.getData(), r2.getSize());
        uint8_t inner[20];
        sha.final(inner);
        Md5 md5;
        md5.initialize();
        md5.update(secret.getData(), secret.getSize());
        md5.update(inner, 20);
        md5.final(out + 16 * (i - 1));
        wipe(inner, sizeof inner);
    }
}

} // namespace

// The result points into the static table, so it stays valid and must not be freed. Null means
// there is no row to take key lengths and algorithms from.
const TlsSuiteInfo* TlsProtocol::suiteInfo(uint16_t suite) {
    for (const auto& s : kSuites)
        if (s.suite == suite) return &s;
    return nullptr;
}

// Null both before a ServerHello is held and when the server named a suite outside the table.
// deriveKeys tests m_serverHello first so that it can log the two cases apart.
const TlsSuiteInfo* TlsProtocol::currentSuite() const {
    return m_serverHello ? suiteInfo(negotiatedSuite()) : nullptr;
}

// With ECDHE the certificate's key signs the server's key exchange; with RSA key exchange it
// decrypts the pre-master secret. An absent or unknown suite gets the RSA answer.
uint32_t TlsProtocol::serverKeyUsageNeeded() const {
    const TlsSuiteInfo* s = currentSuite();
    if (s != nullptr && s->keyExchange != TlsKeyExchange::Rsa) return keyusage::kDigitalSignature;
    return keyusage::kKeyEncipherment;
}

// The caller borrows the static array; count is in elements, not bytes.
const TlsSignatureScheme* TlsProtocol::offeredSchemes(uint32_t& count) {
    count = uint32_t(sizeof kSchemes / sizeof kSchemes[0]);
    return kSchemes;
}

const TlsSignatureScheme* TlsProtocol::findScheme(uint16_t code) {
    for (const auto& s : kSchemes)
        if (s.code == code) return &s;
    return nullptr;
}

// Splits the secret in two, expands the first half with MD5 and the second with SHA-1, and XORs
// the two streams in out. A null out or a zero outLength does nothing.
void TlsProtocol::tlsPrf(const uint8_t* secret, uint32_t secretLength, const char* label,
                         const uint8_t* seed, uint32_t seedLength, uint8_t* out,
                         uint32_t outLength) {
    if (out == nullptr || outLength == 0) return;
    std::vector<uint8_t> labelSeed = joinLabelSeed(label, seed, seedLength);
    // The halves share the middle byte when the length is odd.
    const uint32_t half = (secretLength + 1) / 2;
    // A 48-byte master secret splits into bytes 0-23 and 24-47; a 5-byte secret gives half = 3, so
    // bytes 0-2 and 2-4. This pass overwrites out and so lays the base for the XOR pass.
    pHash(hashid::kMd5, secret, half, labelSeed.data(), uint32_t(labelSeed.size()), out, outLength,
          false);
    pHash(hashid::kSha1, secret + (secretLength - half), half, labelSeed.data(),
          uint32_t(labelSeed.size()), out, outLength, true);
    wipe(labelSeed.data(), labelSeed.size());
}

// One P_hash over the whole, unsplit secret with the suite's hash. An unknown hash returns
// silently with out untouched, so callers must pass one that hashLength knows.
void TlsProtocol::tlsPrf12(int32_t hashId, const uint8_t* secret, uint32_t secretLength,
                           const char* label, const uint8_t* seed, uint32_t seedLength,
                           uint8_t* out, uint32_t outLength) {
    if (out == nullptr || outLength == 0 || hashLength(hashId) == 0) return;
    std::vector<uint8_t> labelSeed = joinLabelSeed(label, seed, seedLength);
    pHash(hashId, secret, secretLength, labelSeed.data(), uint32_t(labelSeed.size()), out,
          outLength, false);
    wipe(labelSeed.data(), labelSeed.size());
}

// The pointer leads into m_serverHello and is good only while that message is held. The size check
// here lets deriveKeys copy a fixed 32 bytes without testing again.
const DataBuffer* TlsProtocol::getServerRandom(LogBase& log) const {
    if (!m_serverHello) {
        log.LogError("ServerHello is missing.");
        return nullptr;
    }
    if (m_serverHello->random.getSize() != 32) {
        log.LogError("Server random is not 32 bytes.");
        log.LogDataLong("serverRandomSize", int32_t(m_serverHello->random.getSize()));
        return nullptr;
    }
    return &m_serverHello->random;
}

// Fills one direction's parameters from slices of the key block, so macKey, key and iv must have
// the suite's macLength, keyLength and ivLength bytes behind them. Both branches set the AEAD, MAC
// and block fields, so a set used with another kind of suite before does not keep its old values
// there.
bool TlsProtocol::loadPendingSet(TlsSecurityParams& p, const TlsSuiteInfo& suite,
                                 const uint8_t* macKey, const uint8_t* key, const uint8_t* iv,
                                 LogBase& log) {
    // The new MAC key is appended below, so an old one left here would stay in front of it. AEAD
    // suites leave it empty.
    p.macSecret.secureClear();
    p.encrypting = true;
    if (suite.bulk == TlsBulk::Cbc || suite.bulk == TlsBulk::Stream) {
        p.aead.reset();
        p.fixedIvLength = 0;
        p.cipher.setCipherMode(ClsCrypt::kModeCbc);
        p.cipher.setFirstChunk(true);
        p.cipher.setLastChunk(false);
        p.cipher.setCryptAlgorithm(suite.cipher);
        // The table counts bytes and the cipher takes bits: 16 becomes 128, and the 24 of 3des
        // becomes 192.
        p.cipher.setKeyLength(int32_t(suite.keyLength * 8));
        p.cipher.setSecretKeyBytes(key, suite.keyLength);
        if (suite.ivLength != 0) p.cipher.setIvBytes(iv, suite.ivLength);
        p.macAlgorithm = suite.macAlgorithm;
        p.macSecret.append(macKey, suite.macLength);
        // A CBC IV is one block long, so its length doubles as the block size: 16 for AES, 8 for
        // 3des, and 0 for RC4, which has no IV.
        p.blockSize = suite.ivLength;
        p.blockCipher = suite.bulk == TlsBulk::Cbc;
        return true;
    }
    // Whatever is neither of the two GCM kinds is taken as ChaCha20-Poly1305, so a new TlsBulk
    // value needs its own case here before a table row uses it.
    const AeadCipher::Kind kind = suite.bulk == TlsBulk::Aes128Gcm ? AeadCipher::Kind::Aes128Gcm
                                  : suite.bulk == TlsBulk::Aes256Gcm
                                      ? AeadCipher::Kind::Aes256Gcm
                                      : AeadCipher::Kind::ChaCha20Poly1305;
    p.aead = std::make_unique<AeadCipher>();
    if (!p.aead->setKey(kind, key, suite.keyLength)) {
        log.LogError("Failed to set the AEAD key.");
        return false;
    }
    // GCM suites bring a 4-byte nonce prefix, ChaCha20-Poly1305 a full 12 bytes, so fixedIv must
    // have room for 12.
    std::memcpy(p.fixedIv, iv, suite.ivLength);
    p.fixedIvLength = suite.ivLength;
    p.macAlgorithm = 0;
    p.blockSize = 0;
    p.blockCipher = false;
    return true;
}

// Needs both hellos and the pre-master secret, or a restored master secret when resuming. It
// consumes the pre-master secret, so a full handshake cannot call it twice. For the extended
// master secret the handshake hash must have taken in the ClientKeyExchange and nothing after it.
// The pending sets are loaded here but not put into use.
bool TlsProtocol::deriveKeys(bool isClient, LogBase& log) {
    if (!m_serverHello) {
        log.LogError("Cannot derive keys without ServerHello.");
        return false;
    }
    if (!m_clientHello || m_clientHello->random.getSize() != 32) {
        log.LogError("No ClientHello when deriving keys.");
        return false;
    }
    const DataBuffer* serverRandom = getServerRandom(log);
    if (serverRandom == nullptr) {
        log.LogError("Failed to get server random data.");
        return false;
    }
    const TlsSuiteInfo* suite = currentSuite();
    // Suites marked tls12Only use AEAD or HMAC-SHA-256, which the earlier versions do not define,
    // so they are refused below minor version 3.
    if (suite == nullptr || (suite->tls12Only && m_minorVersion < 3)) {
        log.LogError("Unsupported cipher suite.");
        return false;
    }
    const DataBuffer& clientRandom = m_clientHello->random;
    // Minor version 0 is SSL 3.0, 1 and 2 are TLS 1.0 and 1.1, and 3 is TLS 1.2.
    const bool ssl3 = m_minorVersion == 0;
    const bool tls12 = m_minorVersion >= 3;
    auto prf = [&](const uint8_t* secret, uint32_t secretLength, const char* label,
                   const uint8_t* seed, uint32_t seedLength, uint8_t* out, uint32_t outLength) {
        if (tls12)
            tlsPrf12(suite->prfHash, secret, secretLength, label, seed, seedLength, out, outLength);
        else
            tlsPrf(secret, secretLength, label, seed, seedLength, out, outLength);
    };

    uint8_t randoms[64];
    uint8_t master[48];
    // Tested before the version, so resumption works alike for SSL 3.0 and TLS: the master secret
    // is reused, and the new randoms alone make the key block differ.
    if (m_resumed) {
        // The session's master secret is in place already.
        if (m_masterSecret.getSize() != 48) {
            log.LogError("Master secret is not ready.");
            return false;
        }
    } else if (ssl3) {
        ssl3Expand(m_preMasterSecret, clientRandom, *serverRandom, 3, master);
    } else if (m_extendedMasterSecret) {
        // RFC 7627: bound to the whole handshake up to the ClientKeyExchange.
        uint8_t sessionHash[64];
        // 32 or 48 bytes under TLS 1.2, by the suite's hash, and 36 before it; n passes the real
        // length on as the seed size.
        const uint32_t n = handshakeHash(sessionHash);
        prf(m_preMasterSecret.getData(), m_preMasterSecret.getSize(), "extended master secret",
            sessionHash, n, master, 48);
        wipe(sessionHash, sizeof sessionHash);
    } else {
        // Client random first for the master secret, server random first for the key block. Both
        // ends must use the same order or their keys will not match.
        std::memcpy(randoms, clientRandom.getData(), 32);
        std::memcpy(randoms + 32, serverRandom->getData(), 32);
        prf(m_preMasterSecret.getData(), m_preMasterSecret.getSize(), "master secret", randoms, 64,
            master, 48);
    }
    // On resumption master was never filled, so it must not replace the stored secret.
    if (!m_resumed) {
        m_masterSecret.secureClear();
        m_masterSecret.append(master, 48);
    }
    wipe(master, sizeof master);
    m_preMasterSecret.secureClear();

    // The largest need in the table is 2 * (32 + 32 + 16) = 160 bytes, for 0x003D. A new suite's
    // parts must also fit in 256.
    uint8_t keyBlock[256];
    if (ssl3) {
        ssl3Expand(m_masterSecret, *serverRandom, clientRandom, 16, keyBlock);
    } else {
        std::memcpy(randoms, serverRandom->getData(), 32);
        std::memcpy(randoms + 32, clientRandom.getData(), 32);
        prf(m_masterSecret.getData(), m_masterSecret.getSize(), "key expansion", randoms, 64,
            keyBlock, sizeof keyBlock);
    }
    wipe(randoms, sizeof randoms);

    // The protocol fixes this order: MAC secrets, keys, IVs, client before server in each pair.
    // For 0x002F (MAC 20, key 16, IV 16) the offsets are 0, 20, 40, 56, 72 and 88, ending at 104.
    // AEAD suites have macLength 0, so their client key starts at offset 0.
    const uint8_t* clientMac = keyBlock;
    const uint8_t* serverMac = clientMac + suite->macLength;
    const uint8_t* clientKey = serverMac + suite->macLength;
    const uint8_t* serverKey = clientKey + suite->keyLength;
    const uint8_t* clientIv = serverKey + suite->keyLength;
    const uint8_t* serverIv = clientIv + suite->ivLength;

    // mine is the set for data the client sends: a client's write set or a server's read set. That
    // is why it gets the client keys below at either end.
    TlsSecurityParams& mine = isClient ? *m_pendingWrite : *m_pendingRead;
    TlsSecurityParams& theirs = isClient ? *m_pendingRead : *m_pendingWrite;
    // Only the write side pads; the read side strips CBC padding itself.
    m_pendingRead->cipher.setPaddingScheme(0);
    m_pendingWrite->cipher.setPaddingScheme(3);
    // If the first set fails the second is not loaded; the key block is wiped in both cases before
    // returning.
    const bool ok = loadPendingSet(mine, *suite, clientMac, clientKey, clientIv, log) &&
                    loadPendingSet(theirs, *suite, serverMac, serverKey, serverIv, log);
    wipe(keyBlock, sizeof keyBlock);
    return ok;
}

// Writes 16 bytes of MD5 and then 20 of SHA-1. Each is nested: the inner hash covers messages,
// sender, master secret and 0x36 padding, the outer one master secret, 0x5C padding and the inner
// digest. A null sender leaves that part out, which is the CertificateVerify form; otherwise
// exactly 4 characters are hashed.
void TlsProtocol::ssl3HandshakeDigests(const char* sender, uint8_t* out36) {
    uint8_t pad[48];
    uint8_t inner[20];
    const uint32_t senderLength = sender != nullptr ? 4 : 0;

    Md5 md5;
    // Finishing a copy leaves the running hash able to take further messages.
    md5.copyState(m_handshakeMd5);
    md5.update(sender, senderLength);
    md5.update(m_masterSecret.getData(), m_masterSecret.getSize());
    // SSL 3.0 pads with 48 bytes for MD5 and 40 for SHA-1.
    std::memset(pad, 0x36, 48);
    md5.update(pad, 48);
    md5.final(inner);
    md5.initialize();
    md5.update(m_masterSecret.getData(), m_masterSecret.getSize());
    std::memset(pad, 0x5C, 48);
    md5.update(pad, 48);
    md5.update(inner, 16);
    md5.final(out36);

    Sha1 sha;
    sha.copyFrom(m_handshakeSha1);
    sha.update(sender, senderLength);
    sha.update(m_masterSecret.getData(), m_masterSecret.getSize());
    std::memset(pad, 0x36, 40);
    sha.update(pad, 40);
    sha.final(inner);
    sha.initialize();
    sha.update(m_masterSecret.getData(), m_masterSecret.getSize());
    std::memset(pad, 0x5C, 40);
    sha.update(pad, 40);
    sha.update(inner, 20);
    sha.final(out36 + 16);
    wipe(inner, sizeof inner);
}

// Finishes a copy of the chosen running hash and returns the bytes written, so it can be called at
// several points of one handshake. An unknown id returns 0 with out untouched. out needs 64 bytes
// if the hash may be SHA-512.
uint32_t TlsProtocol::transcriptDigest(int32_t hashId, uint8_t* out) const {
    switch (hashId) {
    case hashid::kMd5: {
        Md5 md5;
        md5.copyState(m_handshakeMd5);
        md5.final(out);
        return 16;
    }
    case hashid::kSha1: {
        Sha1 sha;
        sha.copyFrom(m_handshakeSha1);
        sha.final(out);
        return 20;
    }
    case hashid::kSha256: {
        Sha2 sha = m_handshakeSha256;
        sha.final(out);
        return 32;
    }
    case hashid::kSha384: {
        Sha2 sha = m_handshakeSha384;
        sha.final(out);
        return 48;
    }
    case hashid::kSha512: {
        Sha2 sha = m_handshakeSha512;
        sha.final(out);
        return 64;
    }
    default:
        return 0;
    }
}

// TLS 1.2 uses the suite's PRF hash, or SHA-256 while no suite is known. Earlier versions get MD5
// and SHA-1 side by side, 16 + 20 = 36 bytes.
uint32_t TlsProtocol::handshakeHash(uint8_t* out) const {
    if (m_minorVersion >= 3) {
        const TlsSuiteInfo* suite = currentSuite();
        return transcriptDigest(suite != nullptr ? suite->prfHash : hashid::kSha256, out);
    }
    transcriptDigest(hashid::kMd5, out);
    transcriptDigest(hashid::kSha1, out + 16);
    return 36;
}

// isClient selects whose Finished is computed, through the label or the SSL 3.0 sender. The value
// covers the messages hashed so far, so the call must come before that Finished itself is hashed.
// out needs 36 bytes for SSL 3.0, though TLS writes 12; outLength is set only on success.
bool TlsProtocol::computeFinished(bool isClient, LogBase& log, uint8_t* out, uint32_t& outLength) {
    if (out == nullptr) return false;
    if (m_masterSecret.getSize() != 48) {
        log.LogError("Master secret is not ready.");
        return false;
    }
    if (m_minorVersion == 0) {
        ssl3HandshakeDigests(isClient ? "CLNT" : "SRVR", out);
        outLength = 36;
        return true;
    }
    uint8_t seed[64];
    const uint32_t n = handshakeHash(seed);
    const char* label = isClient ? "client finished" : "server finished";
    const TlsSuiteInfo* suite = currentSuite();
    if (m_minorVersion >= 3)
        tlsPrf12(suite != nullptr ? suite->prfHash : hashid::kSha256, m_masterSecret.getData(), 48,
                 label, seed, n, out, 12);
    else
        tlsPrf(m_masterSecret.getData(), 48, label, seed, n, out, 12);
    outLength = 12;
    wipe(seed, sizeof seed);
    return true;
}

// Yields the 36-byte MD5 and SHA-1 pair. Under SSL 3.0 the master secret goes into the digests, so
// deriveKeys must have run; the TLS branch needs only the transcript.
bool TlsProtocol::computeCertVerifyHashes(uint8_t* out36, LogBase& log) {
    if (out36 == nullptr) return false;
    if (m_minorVersion == 0) {
        if (m_masterSecret.getSize() != 48) {
            log.LogError("Master secret is not ready.");
            return false;
        }
        ssl3HandshakeDigests(nullptr, out36);
        return true;
    }
    transcriptDigest(hashid::kMd5, out36);
    transcriptDigest(hashid::kSha1, out36 + 16);
    return true;
}

} // namespace tessaro
