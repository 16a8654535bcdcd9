#pragma once

// What the pipeline tests share: a log that keeps its error lines, sample
// data that compresses but not trivially, and zlib as the independent
// reference for raw deflate streams and CRC-32.

#include "core/log/LogBase.h"

#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

namespace tessaro::testhelp {

using Bytes = std::vector<unsigned char>;

class TextLog : public LogBase {
public:
    bool LogError(const char* t) override { return lines.push_back(std::string("E:") + t), true; }
    bool has(const std::string& line) const {
        for (const auto& l : lines)
            if (l == line) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// n bytes of a repeated 15-character phrase with random bytes mixed in
// (about noise/16 of them), from the given seed.
inline Bytes mixedBytes(size_t n, uint32_t seed, uint32_t noise, const char* phrase) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = (seed >> 28) < noise ? static_cast<unsigned char>(seed >> 16)
                                      : static_cast<unsigned char>(phrase[i % 15]);
    }
    return out;
}

// zlib's reading of a raw deflate stream; true only when the stream ends
// exactly at the end of the input.
inline bool rawInflate(const unsigned char* in, size_t n, Bytes& out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    out.clear();
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    unsigned char buf[8192];
    int rc;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (rc == Z_OK);
    bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

inline uint32_t zcrc(const Bytes& b) {
    return crc32(0, b.data(), static_cast<uInt>(b.size()));
}

} // namespace tessaro::testhelp
