#pragma once

// The RC2 block transform with its key expansion (RFC 2268), including the
// effective key bits that cap the strength of the expanded key.

#include <cstdint>

namespace tessaro {

class Rc2Engine {
public:
    Rc2Engine() = default;
    ~Rc2Engine();
    Rc2Engine(const Rc2Engine&) = delete;
    Rc2Engine& operator=(const Rc2Engine&) = delete;

    // keyLen is 1 to 128 bytes, effectiveBits 1 to 1024 (callers normalise).
    void setKey(const uint8_t* key, int keyLen, int effectiveBits);
    void encryptBlock(const uint8_t in[8], uint8_t out[8]) const;
    void decryptBlock(const uint8_t in[8], uint8_t out[8]) const;
    void clear();

private:
    uint16_t m_k[64] = {};
};

} // namespace tessaro
