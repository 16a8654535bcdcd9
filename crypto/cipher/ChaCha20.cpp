#include "crypto/cipher/ChaCha20.h"

#include "crypto/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>

namespace tessaro {

ChaCha20::~ChaCha20() {
    EVP_CIPHER_CTX_free(m_ctx);
}

bool ChaCha20::setKey(const uint8_t key[kKeyLength]) {
    m_keyed = false;
    if (m_ctx == nullptr && (m_ctx = EVP_CIPHER_CTX_new()) == nullptr) return false;
    m_keyed = EVP_EncryptInit_ex(m_ctx, EVP_chacha20(), nullptr, key, nullptr) == 1;
    return m_keyed;
}

void ChaCha20::clear() {
    // Freeing is libcrypto's way to wipe the key schedule.
    EVP_CIPHER_CTX_free(m_ctx);
    m_ctx = nullptr;
    m_keyed = false;
}

bool ChaCha20::startAt(const uint8_t input[16]) {
    return m_keyed && EVP_EncryptInit_ex(m_ctx, nullptr, nullptr, nullptr, input) == 1;
}

bool ChaCha20::start(uint32_t counter, const uint8_t nonce[12]) {
    uint8_t input[16];
    bytes::store32le(input, counter);
    std::memcpy(input + 4, nonce, 12);
    return startAt(input);
}

bool ChaCha20::start64(uint64_t counter, const uint8_t nonce[8]) {
    // The 64-bit counter fills the first two words, low word first, and
    // libcrypto carries from the first into the second.
    uint8_t input[16];
    bytes::store64le(input, counter);
    std::memcpy(input + 8, nonce, 8);
    return startAt(input);
}

bool ChaCha20::crypt(const uint8_t* in, uint8_t* out, size_t length) {
    if (!m_keyed) return false;
    // libcrypto counts lengths in int.
    constexpr size_t kStep = size_t(1) << 30;
    while (length > 0) {
        const size_t n = std::min(length, kStep);
        int done = 0;
        if (EVP_EncryptUpdate(m_ctx, out, &done, in, static_cast<int>(n)) != 1 ||
            static_cast<size_t>(done) != n)
            return false;
        in += n;
        out += n;
        length -= n;
    }
    return true;
}

} // namespace tessaro
