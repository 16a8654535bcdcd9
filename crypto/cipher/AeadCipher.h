#pragma once

// Authenticated encryption with associated data: AES-GCM (128 and 256-bit
// keys) and ChaCha20-Poly1305 (RFC 8439), both with 12-byte nonces and
// 16-byte tags. AES-GCM is Nettle's; ChaCha20-Poly1305 is put together here
// from the library's ChaCha20 and Poly1305, which SSH uses too. This class
// holds the keyed contexts and wipes them. One thread per object.

#include <cstdint>
#include <memory>

namespace tessaro {

class AeadCipher {
public:
    enum class Kind { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
    static constexpr uint32_t kNonceLength = 12;
    static constexpr uint32_t kTagLength = 16;

    AeadCipher();
    ~AeadCipher();
    AeadCipher(const AeadCipher&) = delete;
    AeadCipher& operator=(const AeadCipher&) = delete;

    // 16 bytes for AES-128-GCM, 32 for the others; false for another length.
    static uint32_t keyLength(Kind kind);
    bool setKey(Kind kind, const uint8_t* key, uint32_t length);
    bool hasKey() const { return m_keyed; }
    Kind kind() const { return m_kind; }

    // Encrypts `length` bytes from `in` to `out` (the same area, or areas
    // that do not overlap) and writes the tag. False only when the cipher
    // library fails.
    [[nodiscard]] bool seal(const uint8_t nonce[kNonceLength], const uint8_t* aad,
                            uint32_t aadLength, const uint8_t* in, uint8_t* out, uint32_t length,
                            uint8_t tag[kTagLength]);
    // Decrypts and checks the tag in constant time; false when it differs
    // (the output then holds no plaintext: it is zeroed).
    bool open(const uint8_t nonce[kNonceLength], const uint8_t* aad, uint32_t aadLength,
              const uint8_t* in, uint8_t* out, uint32_t length, const uint8_t tag[kTagLength]);

private:
    // AES-GCM both ways: the cipher over the data, then the tag.
    void runGcm(bool encrypt, const uint8_t nonce[kNonceLength], const uint8_t* aad,
                uint32_t aadLength, const uint8_t* in, uint8_t* out, uint32_t length,
                uint8_t tag[kTagLength]);
    // ChaCha20-Poly1305: positions the stream after the block that made the
    // one-time key, and the tag over additional data and cipher text.
    [[nodiscard]] bool chachaStart(const uint8_t nonce[kNonceLength]);
    [[nodiscard]] bool chachaTag(const uint8_t* aad, uint32_t aadLength, const uint8_t* cipherText,
                                 uint32_t length, uint8_t tag[kTagLength]);

    struct Contexts;
    std::unique_ptr<Contexts> m_ctx;
    Kind m_kind = Kind::Aes128Gcm;
    bool m_keyed = false;
};

} // namespace tessaro
