// The key schedule: the TLS 1.0 PRF, master secret and key block in their TLS
// and SSL 3.0 forms, the supported suites, loading of the pending protection
// sets, Finished verify data and the hashes a CertificateVerify signs.

#include "core/log/LogBase.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/Hmac.h"
#include "net/tls/TlsProtocol.h"

#include <cstring>
#include <vector>

namespace tessaro {

namespace {

void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n-- > 0)
        *v++ = 0;
}

struct SuiteInfo {
    uint16_t suite;
    const char* cipher;
    uint32_t keyLength;
    uint32_t ivLength;
    uint32_t macLength;
    int32_t macAlgorithm;
    bool blockCipher;
};

// RC4 stays here for records of a server that is still allowed to choose it
// by a caller who offers it; the client never offers it.
constexpr SuiteInfo kSuites[] = {
    {0x0035, "aes", 32, 16, 20, hashid::kSha1, true},
    {0x002F, "aes", 16, 16, 20, hashid::kSha1, true},
    {0x000A, "3des", 24, 8, 20, hashid::kSha1, true},
    {0x0005, "rc4", 16, 0, 20, hashid::kSha1, false},
    {0x0004, "rc4", 16, 0, 16, hashid::kMd5, false},
};

const SuiteInfo* findSuiteInfo(uint16_t suite) {
    for (const auto& s : kSuites)
        if (s.suite == suite) return &s;
    return nullptr;
}

// P_hash of the TLS PRF, XORed into out when `xorInto` is set.
void pHash(int32_t hashId, const uint8_t* secret, uint32_t secretLength, const uint8_t* labelSeed,
           uint32_t labelSeedLength, uint8_t* out, uint32_t outLength, bool xorInto) {
    const uint32_t hlen = hashId == hashid::kMd5 ? 16 : 20;
    uint8_t a[20];
    uint8_t block[20];
    // A(1) = HMAC(secret, label || seed)
    HmacPiece first{labelSeed, labelSeedLength};
    hmacPieces(secret, secretLength, hashId, &first, 1, a);
    uint32_t done = 0;
    while (done < outLength) {
        const HmacPiece pieces[] = {{a, hlen}, {labelSeed, labelSeedLength}};
        hmacPieces(secret, secretLength, hashId, pieces, 2, block);
        const uint32_t n = outLength - done < hlen ? outLength - done : hlen;
        for (uint32_t i = 0; i < n; ++i)
            out[done + i] = xorInto ? uint8_t(out[done + i] ^ block[i]) : block[i];
        done += n;
        const HmacPiece next{a, hlen};
        hmacPieces(secret, secretLength, hashId, &next, 1, a);
    }
    wipe(a, sizeof a);
    wipe(block, sizeof block);
}

// The SSL 3.0 expansion: block i = MD5(secret || SHA-1(salt_i || secret ||
// r1 || r2)), where salt_i is the i-th capital letter i times.
void ssl3Expand(const DataBuffer& secret, const DataBuffer& r1, const DataBuffer& r2,
                uint32_t blocks, uint8_t* out) {
    for (uint32_t i = 1; i <= blocks; ++i) {
        uint8_t salt[26];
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

void TlsProtocol::tlsPrf(const uint8_t* secret, uint32_t secretLength, const char* label,
                         const uint8_t* seed, uint32_t seedLength, uint8_t* out,
                         uint32_t outLength) {
    if (out == nullptr || outLength == 0) return;
    const uint32_t labelLength = label != nullptr ? uint32_t(std::strlen(label)) : 0;
    std::vector<uint8_t> labelSeed(labelLength + seedLength);
    if (labelLength != 0) std::memcpy(labelSeed.data(), label, labelLength);
    if (seedLength != 0) std::memcpy(labelSeed.data() + labelLength, seed, seedLength);
    // The halves share the middle byte when the length is odd.
    const uint32_t half = (secretLength + 1) / 2;
    pHash(hashid::kMd5, secret, half, labelSeed.data(), uint32_t(labelSeed.size()), out, outLength,
          false);
    pHash(hashid::kSha1, secret + (secretLength - half), half, labelSeed.data(),
          uint32_t(labelSeed.size()), out, outLength, true);
    wipe(labelSeed.data(), labelSeed.size());
}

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
    const DataBuffer& clientRandom = m_clientHello->random;
    const bool ssl3 = m_minorVersion == 0;

    uint8_t randoms[64];
    uint8_t master[48];
    if (ssl3) {
        ssl3Expand(m_preMasterSecret, clientRandom, *serverRandom, 3, master);
    } else {
        std::memcpy(randoms, clientRandom.getData(), 32);
        std::memcpy(randoms + 32, serverRandom->getData(), 32);
        tlsPrf(m_preMasterSecret.getData(), m_preMasterSecret.getSize(), "master secret", randoms,
               64, master, 48);
    }
    m_masterSecret.secureClear();
    m_masterSecret.append(master, 48);
    wipe(master, sizeof master);
    m_preMasterSecret.secureClear();

    uint8_t keyBlock[256];
    if (ssl3) {
        ssl3Expand(m_masterSecret, *serverRandom, clientRandom, 16, keyBlock);
    } else {
        std::memcpy(randoms, serverRandom->getData(), 32);
        std::memcpy(randoms + 32, clientRandom.getData(), 32);
        tlsPrf(m_masterSecret.getData(), m_masterSecret.getSize(), "key expansion", randoms, 64,
               keyBlock, sizeof keyBlock);
    }

    TlsSecurityParams* sets[2] = {m_pendingRead.get(), m_pendingWrite.get()};
    for (TlsSecurityParams* p : sets) {
        p->cipher.setCipherMode(ClsCrypt::kModeCbc);
        p->cipher.setFirstChunk(true);
        p->cipher.setLastChunk(false);
    }
    m_pendingRead->cipher.setPaddingScheme(0);
    m_pendingWrite->cipher.setPaddingScheme(3);

    const uint16_t suiteCode = negotiatedSuite();
    const SuiteInfo* suite = findSuiteInfo(suiteCode);
    if (suite == nullptr) {
        wipe(keyBlock, sizeof keyBlock);
        log.LogError("Unsupported cipher suite.");
        return false;
    }
    for (TlsSecurityParams* p : sets) {
        p->cipher.setCryptAlgorithm(suite->cipher);
        p->cipher.setKeyLength(int32_t(suite->keyLength * 8));
        p->macAlgorithm = suite->macAlgorithm;
        p->macSecret.secureClear();
    }
    const uint8_t* clientMac = keyBlock;
    const uint8_t* serverMac = clientMac + suite->macLength;
    const uint8_t* clientKey = serverMac + suite->macLength;
    const uint8_t* serverKey = clientKey + suite->keyLength;
    const uint8_t* clientIv = serverKey + suite->keyLength;
    const uint8_t* serverIv = clientIv + suite->ivLength;

    TlsSecurityParams& mine = isClient ? *m_pendingWrite : *m_pendingRead;
    TlsSecurityParams& theirs = isClient ? *m_pendingRead : *m_pendingWrite;
    mine.cipher.setSecretKeyBytes(clientKey, suite->keyLength);
    mine.macSecret.append(clientMac, suite->macLength);
    theirs.cipher.setSecretKeyBytes(serverKey, suite->keyLength);
    theirs.macSecret.append(serverMac, suite->macLength);
    if (suite->ivLength != 0) {
        mine.cipher.setIvBytes(clientIv, suite->ivLength);
        theirs.cipher.setIvBytes(serverIv, suite->ivLength);
    }
    for (TlsSecurityParams* p : sets) {
        p->blockSize = suite->ivLength;
        p->blockCipher = suite->blockCipher;
        p->encrypting = true;
    }
    wipe(keyBlock, sizeof keyBlock);
    wipe(randoms, sizeof randoms);
    return true;
}

void TlsProtocol::ssl3HandshakeDigests(const char* sender, uint8_t* out36) {
    uint8_t pad[48];
    uint8_t inner[20];
    const uint32_t senderLength = sender != nullptr ? 4 : 0;

    Md5 md5;
    md5.copyState(m_handshakeMd5);
    md5.update(sender, senderLength);
    md5.update(m_masterSecret.getData(), m_masterSecret.getSize());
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
    uint8_t seed[36];
    Md5 md5;
    md5.copyState(m_handshakeMd5);
    md5.final(seed);
    Sha1 sha;
    sha.copyFrom(m_handshakeSha1);
    sha.final(seed + 16);
    tlsPrf(m_masterSecret.getData(), 48, isClient ? "client finished" : "server finished", seed, 36,
           out, 12);
    outLength = 12;
    wipe(seed, sizeof seed);
    return true;
}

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
    Md5 md5;
    md5.copyState(m_handshakeMd5);
    md5.final(out36);
    Sha1 sha;
    sha.copyFrom(m_handshakeSha1);
    sha.final(out36 + 16);
    return true;
}

} // namespace tessaro
