/*
 * Wraps libcrypto's POLY1305 MAC: start fetches the algorithm and creates a context when there is
 * none, then keys it, and update and finish work on that context. After clear the next start
 * builds both again.
 */
#include "crypto/Poly1305.h"

#include "crypto/cipher/ChaCha20.h"
#include "crypto/modes/CipherModes.h"

#include <openssl/evp.h>

namespace tessaro {

Poly1305::~Poly1305() {
    clear();
}

void Poly1305::clear() {
    EVP_MAC_CTX_free(m_ctx);
    EVP_MAC_free(m_mac);
    m_ctx = nullptr;
    m_mac = nullptr;
}

bool Poly1305::start(const uint8_t key[kKeyLength]) {
    if (m_ctx == nullptr) {
        // Looked up on the first start after a clear, not for every
        // message: the fetch takes a lock and a search.
        if (m_mac == nullptr && (m_mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr)) == nullptr)
            return false;
        if ((m_ctx = EVP_MAC_CTX_new(m_mac)) == nullptr) return false;
    }
    return EVP_MAC_init(m_ctx, key, kKeyLength, nullptr) == 1;
}

bool Poly1305::update(const uint8_t* data, size_t length) {
    // A zero length succeeds without a call, so data may then be null.
    return m_ctx != nullptr && (length == 0 || EVP_MAC_update(m_ctx, data, length) == 1);
}

bool Poly1305::finish(uint8_t tag[kTagLength]) {
    size_t n = 0;
    return m_ctx != nullptr && EVP_MAC_final(m_ctx, tag, &n, kTagLength) == 1 && n == kTagLength;
}

bool Poly1305::tag(const uint8_t key[kKeyLength], const uint8_t* data, size_t length,
                   uint8_t out[kTagLength]) {
    return start(key) && update(data, length) && finish(out);
}

bool startPoly1305FromChaCha20(ChaCha20& stream, Poly1305& poly) {
    // Encrypting zeros yields the bare key stream. Poly1305 takes the first 32 of the 64 bytes as
    // its key; the other 32 are dropped.
    uint8_t block[64] = {};
    const bool ok = stream.crypt(block, block, sizeof block) && poly.start(block);
    cipher::wipe(block, sizeof block);
    return ok;
}

} // namespace tessaro
