#pragma once

// The library's one set of explicit little- and big-endian loads and stores,
// for every field of a format on disk or on the wire and for the digest and
// cipher code. Byte by byte, so alignment and aliasing never matter; the
// compiler turns each into a single move (plus a byte swap for the big-endian
// forms).

#include <cstdint>
#include <cstring>

namespace tessaro::bytes {

inline uint16_t load16le(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

inline uint16_t load16be(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

inline uint32_t load24be(const uint8_t* p) {
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]);
}

inline uint32_t load32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t load32be(const uint8_t* p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

inline uint64_t load64le(const uint8_t* p) {
    return uint64_t(load32le(p + 4)) << 32 | load32le(p);
}

inline uint64_t load64be(const uint8_t* p) {
    return uint64_t(load32be(p)) << 32 | load32be(p + 4);
}

inline void store16le(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void store32le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline void store32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void store64le(uint8_t* p, uint64_t v) {
    store32le(p, uint32_t(v));
    store32le(p + 4, uint32_t(v >> 32));
}

inline void store64be(uint8_t* p, uint64_t v) {
    store32be(p, uint32_t(v >> 32));
    store32be(p + 4, uint32_t(v));
}

inline uint32_t rotl32(uint32_t x, unsigned n) {
    return (x << n) | (x >> ((32 - n) & 31));
}

inline uint32_t rotr32(uint32_t x, unsigned n) {
    return (x >> n) | (x << ((32 - n) & 31));
}

inline uint64_t rotr64(uint64_t x, unsigned n) {
    return (x >> n) | (x << ((64 - n) & 63));
}

} // namespace tessaro::bytes
