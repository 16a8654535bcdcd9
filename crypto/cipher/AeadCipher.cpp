#include "crypto/cipher/AeadCipher.h"

#include <cstring>
#include <nettle/chacha-poly1305.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>

namespace tessaro {

struct AeadCipher::Contexts {
    union {
        gcm_aes128_ctx aes128;
        gcm_aes256_ctx aes256;
        chacha_poly1305_ctx chacha;
    };
};

namespace {

void wipeBytes(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n-- > 0)
        *v++ = 0;
}

} // namespace

AeadCipher::AeadCipher() : m_ctx(std::make_unique<Contexts>()) {
    std::memset(m_ctx.get(), 0, sizeof(Contexts));
}

AeadCipher::~AeadCipher() {
    wipeBytes(m_ctx.get(), sizeof(Contexts));
}

uint32_t AeadCipher::keyLength(Kind kind) {
    return kind == Kind::Aes128Gcm ? 16 : 32;
}

bool AeadCipher::setKey(Kind kind, const uint8_t* key, uint32_t length) {
    wipeBytes(m_ctx.get(), sizeof(Contexts));
    m_keyed = false;
    if (key == nullptr || length != keyLength(kind)) return false;
    m_kind = kind;
    switch (kind) {
    case Kind::Aes128Gcm:
        gcm_aes128_set_key(&m_ctx->aes128, key);
        break;
    case Kind::Aes256Gcm:
        gcm_aes256_set_key(&m_ctx->aes256, key);
        break;
    case Kind::ChaCha20Poly1305:
        chacha_poly1305_set_key(&m_ctx->chacha, key);
        break;
    }
    m_keyed = true;
    return true;
}

void AeadCipher::run(bool encrypt, const uint8_t nonce[kNonceLength], const uint8_t* aad,
                     uint32_t aadLength, const uint8_t* in, uint8_t* out, uint32_t length,
                     uint8_t tag[kTagLength]) {
    switch (m_kind) {
    case Kind::Aes128Gcm:
        gcm_aes128_set_iv(&m_ctx->aes128, kNonceLength, nonce);
        gcm_aes128_update(&m_ctx->aes128, aadLength, aad);
        (encrypt ? gcm_aes128_encrypt : gcm_aes128_decrypt)(&m_ctx->aes128, length, out, in);
        gcm_aes128_digest(&m_ctx->aes128, kTagLength, tag);
        break;
    case Kind::Aes256Gcm:
        gcm_aes256_set_iv(&m_ctx->aes256, kNonceLength, nonce);
        gcm_aes256_update(&m_ctx->aes256, aadLength, aad);
        (encrypt ? gcm_aes256_encrypt : gcm_aes256_decrypt)(&m_ctx->aes256, length, out, in);
        gcm_aes256_digest(&m_ctx->aes256, kTagLength, tag);
        break;
    case Kind::ChaCha20Poly1305:
        chacha_poly1305_set_nonce(&m_ctx->chacha, nonce);
        chacha_poly1305_update(&m_ctx->chacha, aadLength, aad);
        (encrypt ? chacha_poly1305_encrypt : chacha_poly1305_decrypt)(&m_ctx->chacha, length, out,
                                                                      in);
        chacha_poly1305_digest(&m_ctx->chacha, kTagLength, tag);
        break;
    }
}

void AeadCipher::seal(const uint8_t nonce[kNonceLength], const uint8_t* aad, uint32_t aadLength,
                      const uint8_t* in, uint8_t* out, uint32_t length, uint8_t tag[kTagLength]) {
    run(true, nonce, aad, aadLength, in, out, length, tag);
}

bool AeadCipher::open(const uint8_t nonce[kNonceLength], const uint8_t* aad, uint32_t aadLength,
                      const uint8_t* in, uint8_t* out, uint32_t length,
                      const uint8_t tag[kTagLength]) {
    uint8_t expected[kTagLength];
    run(false, nonce, aad, aadLength, in, out, length, expected);
    const bool ok = memeql_sec(expected, tag, kTagLength) != 0;
    if (!ok && length != 0) wipeBytes(out, length);
    return ok;
}

} // namespace tessaro
