/*
 * Seals and opens messages under a key set by setKey, which has to succeed first. m_kind then
 * steers each message: the two AES kinds go through runGcm, which does cipher and tag in one run,
 * while ChaCha20-Poly1305 goes through chachaStart and chachaTag, with encryption before the tag
 * and decryption after it. The contexts sit behind m_ctx and are reused from message to message,
 * each of which brings its own nonce.
 */
#include "crypto/cipher/AeadCipher.h"

#include "crypto/ByteOrder.h"
#include "crypto/Poly1305.h"
#include "crypto/cipher/ChaCha20.h"

#include <cstring>
#include <nettle/gcm.h>
#include <nettle/memops.h>

namespace tessaro {

struct AeadCipher::Contexts {
    // One key is held at a time, so the two AES contexts share their space; m_kind tells which
    // member is live.
    union {
        gcm_aes128_ctx aes128;
        gcm_aes256_ctx aes256;
    } gcm;
    ChaCha20 chacha;
    Poly1305 poly;
};

namespace {

void wipeBytes(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n-- > 0)
        *v++ = 0;
}

} // namespace

AeadCipher::AeadCipher() : m_ctx(std::make_unique<Contexts>()) {
    std::memset(&m_ctx->gcm, 0, sizeof m_ctx->gcm);
}

AeadCipher::~AeadCipher() {
    wipeBytes(&m_ctx->gcm, sizeof m_ctx->gcm);
}

uint32_t AeadCipher::keyLength(Kind kind) {
    return kind == Kind::Aes128Gcm ? 16 : 32;
}

bool AeadCipher::setKey(Kind kind, const uint8_t* key, uint32_t length) {
    // The old key goes before the new one is checked, so a refused key leaves the object without
    // any.
    wipeBytes(&m_ctx->gcm, sizeof m_ctx->gcm);
    m_ctx->chacha.clear();
    m_ctx->poly.clear();
    m_keyed = false;
    if (key == nullptr || length != keyLength(kind)) return false;
    m_kind = kind;
    switch (kind) {
    case Kind::Aes128Gcm:
        gcm_aes128_set_key(&m_ctx->gcm.aes128, key);
        break;
    case Kind::Aes256Gcm:
        gcm_aes256_set_key(&m_ctx->gcm.aes256, key);
        break;
    case Kind::ChaCha20Poly1305:
        if (!m_ctx->chacha.setKey(key)) return false;
        break;
    }
    m_keyed = true;
    return true;
}

void AeadCipher::runGcm(bool encrypt, const uint8_t nonce[kNonceLength], const uint8_t* aad,
                        uint32_t aadLength, const uint8_t* in, uint8_t* out, uint32_t length,
                        uint8_t tag[kTagLength]) {
    if (m_kind == Kind::Aes128Gcm) {
        // The order is fixed: the nonce restarts the message, the associated data must be hashed
        // before the text, and the digest comes last.
        gcm_aes128_set_iv(&m_ctx->gcm.aes128, kNonceLength, nonce);
        gcm_aes128_update(&m_ctx->gcm.aes128, aadLength, aad);
        (encrypt ? gcm_aes128_encrypt : gcm_aes128_decrypt)(&m_ctx->gcm.aes128, length, out, in);
        gcm_aes128_digest(&m_ctx->gcm.aes128, kTagLength, tag);
    } else {
        gcm_aes256_set_iv(&m_ctx->gcm.aes256, kNonceLength, nonce);
        gcm_aes256_update(&m_ctx->gcm.aes256, aadLength, aad);
        (encrypt ? gcm_aes256_encrypt : gcm_aes256_decrypt)(&m_ctx->gcm.aes256, length, out, in);
        gcm_aes256_digest(&m_ctx->gcm.aes256, kTagLength, tag);
    }
}

bool AeadCipher::chachaStart(const uint8_t nonce[kNonceLength]) {
    return m_ctx->chacha.start(0, nonce) && startPoly1305FromChaCha20(m_ctx->chacha, m_ctx->poly);
}

bool AeadCipher::chachaTag(const uint8_t* aad, uint32_t aadLength, const uint8_t* cipherText,
                           uint32_t length, uint8_t tag[kTagLength]) {
    // Each part padded with zeros to 16 bytes, then both lengths.
    static const uint8_t zeros[16] = {};
    uint8_t lengths[16];
    bytes::store64le(lengths, aadLength);
    bytes::store64le(lengths + 8, length);
    Poly1305& p = m_ctx->poly;
    // The outer % 16 turns a pad of 16 into 0: 20 bytes get 12 zeros, 32 bytes get none.
    return p.update(aad, aadLength) && p.update(zeros, (16 - aadLength % 16) % 16) &&
           p.update(cipherText, length) && p.update(zeros, (16 - length % 16) % 16) &&
           p.update(lengths, sizeof lengths) && p.finish(tag);
}

bool AeadCipher::seal(const uint8_t nonce[kNonceLength], const uint8_t* aad, uint32_t aadLength,
                      const uint8_t* in, uint8_t* out, uint32_t length, uint8_t tag[kTagLength]) {
    if (m_kind != Kind::ChaCha20Poly1305) {
        runGcm(true, nonce, aad, aadLength, in, out, length, tag);
        return true;
    }
    // The tag is taken over `out`, so encryption has to come first.
    return chachaStart(nonce) && m_ctx->chacha.crypt(in, out, length) &&
           chachaTag(aad, aadLength, out, length, tag);
}

bool AeadCipher::open(const uint8_t nonce[kNonceLength], const uint8_t* aad, uint32_t aadLength,
                      const uint8_t* in, uint8_t* out, uint32_t length,
                      const uint8_t tag[kTagLength]) {
    uint8_t expected[kTagLength];
    bool ok;
    if (m_kind != Kind::ChaCha20Poly1305) {
        // GCM writes plaintext while it computes the tag, so on a mismatch `out` is already filled
        // and the wipe below has to remove it.
        runGcm(false, nonce, aad, aadLength, in, out, length, expected);
        ok = memeql_sec(expected, tag, kTagLength) != 0;
    } else {
        // The tag covers the cipher text, so it is checked before anything
        // is decrypted.
        ok = chachaStart(nonce) && chachaTag(aad, aadLength, in, length, expected) &&
             memeql_sec(expected, tag, kTagLength) != 0 && m_ctx->chacha.crypt(in, out, length);
    }
    // When `in` and `out` are the same area this erases the cipher text too, so a failed open
    // cannot be repeated from it.
    if (!ok && length != 0) wipeBytes(out, length);
    return ok;
}

} // namespace tessaro
