// The crypt facade in the TLS record-layer pattern (first chunk on the first
// record, neither flag afterwards) against OpenSSL's EVP running one CBC
// context over the same records, AES-128 and AES-256, 16 KiB records over
// 64 MiB. Prints MB/s and the ratio (our time over libcrypto's: below 1
// means we are faster). The facade's cost over the cipher object is the
// per-call routing and the new result buffer of every record. Processor
// time, the sides taking turns, the median of five; the facade's records are
// copied out for the check in a run of their own, not in the timed ones.

#include "cryptfacade/ClsCrypt.h"

#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"

#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <random>
#include <vector>

using namespace tessaro;

namespace {

constexpr uint32_t kTotal = 64u << 20;
constexpr uint32_t kRecord = 16384;

} // namespace

int main() {
    std::mt19937 rng(1);
    std::vector<uint8_t> data(kTotal), key(32), iv(16);
    for (auto& b : data)
        b = uint8_t(rng());
    for (auto& b : key)
        b = uint8_t(rng());
    for (auto& b : iv)
        b = uint8_t(rng());
    std::vector<uint8_t> ours(kTotal), peer(kTotal + 32);

    for (int bits : {128, 256}) {
        ClsCrypt c;
        c.setKeyLength(bits);
        c.setSecretKeyBytes(key.data(), uint32_t(bits / 8));
        c.setIvBytes(iv.data(), 16);
        LogNull log;
        auto run = [&](bool keep) {
            for (uint32_t off = 0; off < kTotal; off += kRecord) {
                c.setFirstChunk(off == 0);
                c.setLastChunk(false);
                DataBuffer in;
                in.borrowData(data.data() + off, kRecord);
                auto out = c.encryptData(in, nullptr, log, false);
                if (keep) std::memcpy(ours.data() + off, out->getData(), kRecord);
            }
        };
        const EVP_CIPHER* cipher = bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
        const auto runPeer = [&] {
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
            EVP_CIPHER_CTX_set_padding(ctx, 0);
            for (uint32_t off = 0; off < kTotal; off += kRecord) {
                int n = 0;
                EVP_EncryptUpdate(ctx, peer.data() + off, &n, data.data() + off, int(kRecord));
            }
            EVP_CIPHER_CTX_free(ctx);
        };
        const bench::Medians m =
            bench::alternate(bench::sideOf([&] { run(false); }), bench::sideOf([&] { runPeer(); }),
                             {.runs = 5, .clock = bench::Clock::processor, .sync = false});
        const double tOurs = m.ours, tPeer = m.peer;
        run(true);
        runPeer();
        if (std::memcmp(ours.data(), peer.data(), kTotal) != 0) {
            std::printf("  MISMATCH between the facade and libcrypto\n");
            return 1;
        }
        const double mb = kTotal / 1e6;
        char what[64];
        std::snprintf(what, sizeof what, "facade records AES-%d-CBC", bits);
        std::printf("%s: ours %.0f MB/s, libcrypto %.0f MB/s\n", what, mb / tOurs, mb / tPeer);
        bench::printRatio(what, "libcrypto", tOurs, tPeer);
    }
    return 0;
}
