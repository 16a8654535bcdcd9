#pragma once

// The Poly1305 one-time authenticator (RFC 8439): a 32-byte key used for
// one message only, a 16-byte tag. The work is libcrypto's; this class keeps
// its MAC context between messages, which libcrypto wipes when freed. One
// thread per object.

#include <cstddef>
#include <cstdint>

struct evp_mac_st;
struct evp_mac_ctx_st;

namespace tessaro {

class ChaCha20;

class Poly1305 {
public:
    static constexpr uint32_t kKeyLength = 32;
    static constexpr uint32_t kTagLength = 16;

    Poly1305() = default;
    ~Poly1305();
    Poly1305(const Poly1305&) = delete;
    Poly1305& operator=(const Poly1305&) = delete;

    // A message in pieces: start with its key, update in order, finish.
    // Each returns false when libcrypto fails (no context, or a call out of
    // order).
    [[nodiscard]] bool start(const uint8_t key[kKeyLength]);
    [[nodiscard]] bool update(const uint8_t* data, size_t length);
    [[nodiscard]] bool finish(uint8_t tag[kTagLength]);
    // A whole message at once.
    [[nodiscard]] bool tag(const uint8_t key[kKeyLength], const uint8_t* data, size_t length,
                           uint8_t out[kTagLength]);
    // Drops the context and with it the last key.
    void clear();

private:
    evp_mac_st* m_mac = nullptr;
    evp_mac_ctx_st* m_ctx = nullptr;
};

// ChaCha20-Poly1305's one-time key (RFC 8439 section 2.6): block 0 of
// `stream`, which the caller has started at block 0 of the message's nonce,
// keys `poly` for that message. The whole block is taken, so the stream is
// left at block 1, where the data starts.
[[nodiscard]] bool startPoly1305FromChaCha20(ChaCha20& stream, Poly1305& poly);

} // namespace tessaro
