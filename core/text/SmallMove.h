#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessaro {

// Moves n bytes as memmove does (the ranges may overlap). Most appends to the
// text buffers are a few bytes long; up to 16 of them move with a few loads
// and stores rather than a call.
inline void moveBytes(void* dst, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (n > 16) {
        std::memmove(d, s, n);
        return;
    }
    // Every load comes before any store, so overlapping ranges move right.
    if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        std::memcpy(d, &head, 8);
        std::memcpy(d + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(d, &head, 4);
        std::memcpy(d + n - 4, &tail, 4);
    } else if (n > 0) {
        const unsigned char first = s[0], middle = s[n / 2], last = s[n - 1];
        d[0] = first;
        d[n / 2] = middle;
        d[n - 1] = last;
    }
}

} // namespace tessaro
