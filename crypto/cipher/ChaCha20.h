#pragma once

// The ChaCha20 stream cipher, keyed once and started at any block of any
// nonce. The work is libcrypto's, whose vector code is several times faster
// than the alternatives here; this class holds its keyed context, which
// libcrypto wipes when freed. One thread per object.

#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

namespace tessaro {

class ChaCha20 {
public:
    static constexpr uint32_t kKeyLength = 32;

    ChaCha20() = default;
    ~ChaCha20();
    ChaCha20(const ChaCha20&) = delete;
    ChaCha20& operator=(const ChaCha20&) = delete;

    // False when libcrypto cannot make or key its context; the object is
    // then unkeyed.
    [[nodiscard]] bool setKey(const uint8_t key[kKeyLength]);
    // Forgets the key.
    void clear();
    bool hasKey() const { return m_keyed; }

    // Positions the key stream at block `counter` of a 12-byte nonce (the
    // 32-bit block counter of RFC 8439).
    [[nodiscard]] bool start(uint32_t counter, const uint8_t nonce[12]);
    // The same with an 8-byte nonce and a 64-bit block counter, the layout
    // of the original design that SSH uses.
    [[nodiscard]] bool start64(uint64_t counter, const uint8_t nonce[8]);
    // XORs the key stream from its present position into `length` bytes
    // from `in` to `out` (the same area, or areas that do not overlap).
    [[nodiscard]] bool crypt(const uint8_t* in, uint8_t* out, size_t length);

private:
    // libcrypto takes the 16 bytes after the key as one block input: the
    // counter word first, little-endian, then the nonce words.
    [[nodiscard]] bool startAt(const uint8_t input[16]);

    evp_cipher_ctx_st* m_ctx = nullptr;
    bool m_keyed = false;
};

} // namespace tessaro
