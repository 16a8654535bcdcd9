#pragma once

// The block-cipher modes shared by the cipher objects. Every mode works on
// whole blocks of raw bytes and carries its chain value in a caller-owned
// block, so a long stream can be processed in pieces.

#include "crypto/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessaro::cipher {

// The AES engine's spelling of two byte-order helpers; the helpers
// themselves are those of crypto/ByteOrder.h.
inline uint32_t loadBe32(const uint8_t* p) {
    return bytes::load32be(p);
}
inline void storeBe32(uint8_t* p, uint32_t v) {
    bytes::store32be(p, v);
}
// Rotations by 0 to 31 bits.
using bytes::rotl32;
using bytes::rotr32;

// Zeroes memory in a way the optimiser may not drop (key material).
inline void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

// The modes below take the block transform as a callable f(in, out) over one
// block of B bytes; in and out may be the same memory.

template <size_t B, class F> void ecbRun(const uint8_t* in, uint8_t* out, size_t nblocks, F&& f) {
    for (size_t i = 0; i < nblocks; ++i)
        f(in + i * B, out + i * B);
}

template <size_t B, class F>
void cbcEncryptRun(const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t* chain, F&& enc) {
    uint8_t x[B];
    for (size_t i = 0; i < nblocks; ++i) {
        for (size_t k = 0; k < B; ++k)
            x[k] = in[i * B + k] ^ chain[k];
        enc(x, out + i * B);
        std::memcpy(chain, out + i * B, B);
    }
}

template <size_t B, class F>
void cbcDecryptRun(const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t* chain, F&& dec) {
    uint8_t c[B], p[B];
    for (size_t i = 0; i < nblocks; ++i) {
        std::memcpy(c, in + i * B, B);
        dec(c, p);
        for (size_t k = 0; k < B; ++k)
            out[i * B + k] = p[k] ^ chain[k];
        std::memcpy(chain, c, B);
    }
}

// Full-block cipher feedback: the forward cipher runs in both directions.
template <size_t B, class F>
void cfbEncryptRun(const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t* chain, F&& enc) {
    uint8_t k[B];
    for (size_t i = 0; i < nblocks; ++i) {
        enc(chain, k);
        for (size_t j = 0; j < B; ++j)
            out[i * B + j] = in[i * B + j] ^ k[j];
        std::memcpy(chain, out + i * B, B);
    }
}

template <size_t B, class F>
void cfbDecryptRun(const uint8_t* in, uint8_t* out, size_t nblocks, uint8_t* chain, F&& enc) {
    uint8_t k[B], c[B];
    for (size_t i = 0; i < nblocks; ++i) {
        enc(chain, k);
        std::memcpy(c, in + i * B, B);
        for (size_t j = 0; j < B; ++j)
            out[i * B + j] = c[j] ^ k[j];
        std::memcpy(chain, c, B);
    }
}

} // namespace tessaro::cipher

namespace tessaro::cipher {

enum class Mode { Ecb, Cbc, Cfb };

// Runs whole blocks through a mode. enc and dec are the block transforms;
// CFB uses the forward transform in both directions. chain holds the IV on
// entry and the chain value on return (unused by ECB).
template <size_t B, class Enc, class Dec>
void runMode(Mode mode, bool encrypt, const uint8_t* in, uint8_t* out, size_t nblocks,
             uint8_t* chain, Enc&& enc, Dec&& dec) {
    switch (mode) {
    case Mode::Ecb:
        if (encrypt)
            ecbRun<B>(in, out, nblocks, enc);
        else
            ecbRun<B>(in, out, nblocks, dec);
        break;
    case Mode::Cbc:
        if (encrypt)
            cbcEncryptRun<B>(in, out, nblocks, chain, enc);
        else
            cbcDecryptRun<B>(in, out, nblocks, chain, dec);
        break;
    case Mode::Cfb:
        if (encrypt)
            cfbEncryptRun<B>(in, out, nblocks, chain, enc);
        else
            cfbDecryptRun<B>(in, out, nblocks, chain, enc);
        break;
    }
}

} // namespace tessaro::cipher
