#include "crypto/cipher/AesEngine.h"
#include "zip/sfxstub/SfxReader.h"

#include <algorithm>
#include <zlib.h>

namespace tessaro::sfx {

bool SfxCodec::aesCbcDecrypt(const std::string& key, const uint8_t* in, size_t n, uint8_t* out) {
    AesEngine aes;
    if (n % 16 != 0 ||
        !aes.expandKey(reinterpret_cast<const uint8_t*>(key.data()), int(key.size()), true))
        return false;
    uint8_t chain[16] = {};
    aes.decryptCbc(in, out, n / 16, chain);
    return true;
}

bool SfxCodec::gunzip(const uint8_t* in, size_t n, std::vector<uint8_t>& out, uint32_t& crc) {
    z_stream z{};
    // 16 + 15: a gzip member with its header and trailer checked by zlib.
    if (inflateInit2(&z, 16 + 15) != Z_OK) return false;
    out.resize(n < 65536 ? 65536 : (n * 4 < kMaxPlainChunk ? n * 4 : kMaxPlainChunk));
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    size_t have = 0;
    int rc = Z_OK;
    for (;;) {
        if (have == out.size()) {
            if (out.size() >= kMaxPlainChunk) break;
            out.resize(std::min(out.size() * 2, kMaxPlainChunk + 1));
        }
        z.next_out = out.data() + have;
        z.avail_out = uInt(out.size() - have);
        rc = inflate(&z, Z_NO_FLUSH);
        have = out.size() - z.avail_out;
        if (rc != Z_OK) break;
    }
    const bool ok = rc == Z_STREAM_END && z.avail_in == 0 && have <= kMaxPlainChunk;
    // At the end of a gzip member zlib has checked its trailer, and adler
    // holds the member's CRC-32.
    crc = ok ? uint32_t(z.adler) : 0;
    inflateEnd(&z);
    out.resize(ok ? have : 0);
    return ok;
}

} // namespace tessaro::sfx
