#pragma once

// Walks definite-length DER in place, one element at a time, for readers
// that take a known structure apart without building a tree (certificate
// profiles, ECDSA signatures, subjectAltName lists).

#include <cstdint>

namespace tessaro {

struct DerItem {
    uint8_t tag = 0;
    const uint8_t* content = nullptr;
    uint32_t length = 0;
    const uint8_t* start = nullptr; // the whole encoding: header and content
    uint32_t total = 0;
};

// Reads the element at p (within end), single-byte tags only; p moves past
// it. False for a truncated or indefinite-length element, or (with
// shortestLength) a long length form where the short one would do.
[[nodiscard]] bool readDerItem(const uint8_t*& p, const uint8_t* end, DerItem& out,
                               bool shortestLength = false);

// The same, also false when the tag is not the one expected.
[[nodiscard]] bool readDerItem(const uint8_t*& p, const uint8_t* end, uint8_t tag, DerItem& out,
                               bool shortestLength = false);

} // namespace tessaro
