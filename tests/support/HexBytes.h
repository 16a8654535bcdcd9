#pragma once

// Byte vectors and their hex form, for tests that compare bytes with what an
// outside tool printed.

#include "core/text/DataBuffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::testhelp {

using Bytes = std::vector<uint8_t>;

inline Bytes unhex(const std::string& s) {
    Bytes v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string hex(const Bytes& b) {
    return hex(b.data(), b.size());
}
inline std::string hex(const DataBuffer& b) {
    return hex(b.getData(), b.getSize());
}

inline Bytes bytesOf(const DataBuffer& b) {
    return Bytes(b.getData(), b.getData() + b.getSize());
}

} // namespace tessaro::testhelp
