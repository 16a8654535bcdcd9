#pragma once

// Behind the Ripemd class template: the round tables, the compression
// functions and the buffering around them. The widths differ only in the
// number of chaining words and in which compression they call.

#include <cstdint>

namespace tessaro::ripemd {

using CompressFn = void (*)(uint32_t* state, const uint8_t* block);

void compress128(uint32_t* state, const uint8_t* block);
void compress160(uint32_t* state, const uint8_t* block);
void compress256(uint32_t* state, const uint8_t* block);
void compress320(uint32_t* state, const uint8_t* block);

// Loads the initial chaining values of the digest with numWords words (4, 5,
// 8 or 10).
void initialState(uint32_t* state, int numWords);

// Absorbs bytes: whole blocks straight from the input when nothing is
// buffered, the rest through the block buffer. Each compression adds 512 to
// the bit count.
void update(uint32_t count[2], uint8_t block[64], uint32_t& buffered, uint32_t* state,
            CompressFn compress, const uint8_t* data, uint32_t length);

// Pads (bit count little-endian in the last 8 bytes), compresses and writes
// the numWords chaining words least significant byte first.
void finish(uint32_t count[2], uint8_t block[64], uint32_t& buffered, uint32_t* state,
            CompressFn compress, int numWords, uint8_t* digest);

} // namespace tessaro::ripemd
