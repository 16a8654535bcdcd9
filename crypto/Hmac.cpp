/*
 * Computes HMAC with two nested digests of the same hash id. The HmacStream constructor reduces
 * the key to at most one block and opens the inner digest with it, the message pieces follow in
 * order, and final runs the outer digest over the key and the inner result. The key block stays in
 * the object until then, since the outer pad is built only in final. The one-call functions all
 * end in hmacPieces, which drives one stream.
 */
#include "crypto/Hmac.h"

#include "core/text/DataBuffer.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/DigestById.h"

#include <cstring>

namespace tessaro {

namespace {

// Key material must not linger on the stack; a volatile store is not
// optimised away.
void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n-- > 0)
        *v++ = 0;
}

} // namespace

HmacStream::HmacStream(const void* key, uint32_t keyLength, int32_t hashId) : m_inner(hashId) {
    const uint32_t block = m_inner.blockLength();
    // A key of exactly one block is taken as it is; only a longer one is hashed. m_key starts
    // zeroed, so a shorter key or a digest is already padded: a 20-byte key with a 64-byte block
    // leaves 44 zero bytes behind it.
    if (key != nullptr && keyLength > block) {
        DigestById keyDigest(hashId);
        keyDigest.update(key, keyLength);
        keyDigest.final(m_key);
    } else if (key != nullptr && keyLength > 0) {
        std::memcpy(m_key, key, keyLength);
    }
    uint8_t pad[128];
    for (uint32_t i = 0; i < block; ++i)
        pad[i] = uint8_t(m_key[i] ^ 0x36);
    m_inner.update(pad, block);
    wipe(pad, sizeof pad);
}

HmacStream::~HmacStream() {
    wipe(m_key, sizeof m_key);
}

// The message is streamed through the inner digest, never copied.
void HmacStream::update(const void* data, uint32_t length) {
    m_inner.update(data, length);
}

uint32_t HmacStream::final(uint8_t* mac) {
    const uint32_t block = m_inner.blockLength();
    const uint32_t length = m_inner.digestLength();
    // 64 bytes hold the longest digest, that of SHA-512.
    uint8_t innerDigest[64];
    m_inner.final(innerDigest);
    uint8_t pad[128];
    for (uint32_t i = 0; i < block; ++i)
        pad[i] = uint8_t(m_key[i] ^ 0x5c);
    // The inner digest is spent by now, so the outer one is a fresh object of the same id.
    DigestById outer(m_inner.hashId());
    outer.update(pad, block);
    outer.update(innerDigest, length);
    outer.final(mac);
    wipe(pad, sizeof pad);
    wipe(innerDigest, sizeof innerDigest);
    return length;
}

uint32_t hmacPieces(const void* key, uint32_t keyLength, int32_t hashId, const HmacPiece* pieces,
                    uint32_t count, uint8_t* mac) {
    HmacStream h(key, keyLength, hashId);
    // With a count of 0 nothing is added and the result is the MAC of an empty message.
    for (uint32_t i = 0; i < count; ++i)
        h.update(pieces[i].data, pieces[i].length);
    return h.final(mac);
}

namespace {

// The MAC of one block into `mac` (at most 64 bytes); returns its length.
uint32_t computeHmac(const void* message, uint32_t messageLength, const void* key,
                     uint32_t keyLength, int32_t hashId, uint8_t* mac) {
    const HmacPiece piece{message, messageLength};
    return hmacPieces(key, keyLength, hashId, &piece, 1, mac);
}

} // namespace

Hmac::~Hmac() = default;

void hmacDigest(const void* message, uint32_t messageLength, const void* key, uint32_t keyLength,
                int32_t hashId, DataBuffer& out) {
    out.clear();
    uint8_t mac[64];
    const uint32_t n = computeHmac(message, messageLength, key, keyLength, hashId, mac);
    out.append(mac, n);
    wipe(mac, sizeof mac);
}

void hmacMd5(const void* key, uint32_t keyLength, const void* message, uint32_t messageLength,
             uint8_t* out16) {
    if (out16 == nullptr) return;
    computeHmac(message, messageLength, key, keyLength, hashid::kMd5, out16);
}

void hmacSha1(const void* key, uint32_t keyLength, const void* message, uint32_t messageLength,
              uint8_t* out20) {
    if (out20 == nullptr) return;
    computeHmac(message, messageLength, key, keyLength, hashid::kSha1, out20);
}

} // namespace tessaro
