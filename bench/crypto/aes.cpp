// AES-CBC throughput of the Rijndael cipher object against OpenSSL's EVP
// interface, in the same run over the same data, for 128- and 256-bit keys,
// encryption and decryption. Prints MB/s and the ratio (our time over
// libcrypto's: below 1 means we are faster). Times are processor time, the
// sides taking turns, the median of five.
//
// "engine" lines compare the block engine with EVP on the cipher work alone:
// one 1 MiB message, held in the caches, encrypted or decrypted 256 times by
// each side into an output reused between runs (over 256 MiB at once both
// sides would wait on memory, not on the cipher). "buffer" lines compare the
// whole-buffer operations over 256 MiB, which return a new buffer each call,
// with EVP writing into a newly allocated buffer each call. Our output block
// asks for large pages; so does the peer's, through glibc's malloc, under the
// benchmarks' memory policy. What our request wins where the peer's block
// gets none is shown in a row of its own. The portable table path is
// measured too, for information only.

#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "crypto/cipher/AesEngine.h"
#include "crypto/cipher/Rijndael.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <vector>

using namespace tessaro;

namespace {

constexpr uint32_t kSize = 256u << 20;
constexpr uint32_t kMessage = 1u << 20;

const bench::Schedule kSchedule{.runs = 5, .clock = bench::Clock::processor, .sync = false};

bool g_allSame = true;

struct Result {
    double ours;
    double peer;
};

// Runs libcrypto's EVP CBC over n bytes at `in` into `out`; returns the bytes
// written.
int evpRun(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
           const uint8_t* in, uint32_t n, uint8_t* out, bool pad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int done = 0, m = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_CipherUpdate(ctx, out, &done, in, int(n));
    EVP_CipherFinal_ex(ctx, out + done, &m);
    EVP_CIPHER_CTX_free(ctx);
    return done + m;
}

int evpRun(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
           const DataBuffer& in, uint8_t* out, bool pad) {
    return evpRun(cipher, encrypt, key, iv, in.getData(), in.getSize(), out, pad);
}

// The block engine behind Rijndael against EVP on the cipher work alone: the
// same 1 MiB message 256 times, both writing into an output reused between
// runs.
Result measureEngine(int keyBits, bool encrypt, const DataBuffer& plain, const uint8_t* key,
                     const uint8_t* iv) {
    const EVP_CIPHER* cipher = keyBits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    std::vector<uint8_t> ours(kMessage), peer(kMessage + 32), cipherText(kMessage);
    evpRun(cipher, true, key, iv, plain.getData(), kMessage, cipherText.data(), false);
    const uint8_t* input = encrypt ? plain.getData() : cipherText.data();
    AesEngine engine;
    engine.expandKey(key, keyBits / 8, !encrypt);
    std::memset(ours.data(), 0, ours.size());
    std::memset(peer.data(), 0, peer.size());
    const int times = int(kSize / kMessage);

    const bench::Medians m = bench::alternate(
        {.run =
             [&] {
                 for (int t = 0; t < times; ++t) {
                     uint8_t chain[16];
                     std::memcpy(chain, iv, 16);
                     if (encrypt)
                         engine.encryptCbc(input, ours.data(), kMessage / 16, chain);
                     else
                         engine.decryptCbc(input, ours.data(), kMessage / 16, chain);
                 }
                 return true;
             }},
        bench::sideOf([&] {
            for (int t = 0; t < times; ++t)
                evpRun(cipher, encrypt, key, iv, input, kMessage, peer.data(), false);
        }),
        kSchedule);
    if (std::memcmp(ours.data(), peer.data(), kMessage) != 0) {
        std::printf("  MISMATCH between our output and libcrypto's\n");
        g_allSame = false;
    }
    return {m.ours, m.peer};
}

// The whole-buffer operations of Rijndael, which hand back a new buffer each
// call, against EVP writing into a newly allocated buffer each call (the same
// job, padding included).
Result measureBuffer(int keyBits, bool encrypt, const DataBuffer& plain, const uint8_t* key,
                     const uint8_t* iv, bool largePageRow) {
    LogNull log;
    DataBuffer k;
    k.append(key, uint32_t(keyBits / 8));
    Rijndael aes;
    aes.setKeyLength(keyBits);
    aes.setKey(k);
    aes.setCbcMode();
    aes.setIv(iv, 16);
    aes.setPaddingScheme(0);
    const EVP_CIPHER* cipher = keyBits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();

    auto cipherText = aes.encryptBuffer(plain, log);
    const DataBuffer& input = encrypt ? plain : *cipherText;
    std::unique_ptr<DataBuffer> ours;
    std::unique_ptr<uint8_t[]> peer;
    int total = 0;
    const auto runOurs = [&] {
        ours.reset();
        ours = encrypt ? aes.encryptBuffer(input, log) : aes.decryptBuffer(input, log);
        return ours != nullptr;
    };
    const bench::Medians m =
        bench::alternate({.run = runOurs},
                         {.run =
                              [&] {
                                  peer.reset();
                                  peer.reset(new uint8_t[input.getSize() + 32]);
                                  total = evpRun(cipher, encrypt, key, iv, input, peer.get(), true);
                                  return total > 0;
                              }},
                         kSchedule);
    // Compared before the information row, whose runs are all in children
    // and leave nothing of ours here.
    if (!ours || ours->getSize() != uint32_t(total) ||
        std::memcmp(ours->getData(), peer.get(), size_t(total)) != 0) {
        std::printf("  MISMATCH between our output and libcrypto's\n");
        g_allSame = false;
    }
    if (largePageRow) {
        // Each run in a child of its own, with large pages and with none.
        ours.reset();
        const bench::Medians own =
            bench::alternate(bench::inChildren(runOurs),
                             bench::inChildren(runOurs, bench::Clock::processor, true), kSchedule);
        char name[64];
        std::snprintf(name, sizeof name, "buffer AES-%d-CBC %s", keyBits,
                      encrypt ? "encrypt" : "decrypt");
        if (own.ok) bench::printLargePageGain(name, own.ours, own.peer);
    }
    return {m.ours, m.peer};
}

// aim 0: for information only (the portable tables).
void report(const char* what, int bits, bool enc, Result r, double aim = 1.0) {
    const double mb = double(kSize) / (1 << 20);
    char name[64];
    std::snprintf(name, sizeof name, "%s AES-%d-CBC %s", what, bits, enc ? "encrypt" : "decrypt");
    std::printf("  %-32s ours %8.1f MB/s  libcrypto %8.1f MB/s\n", name, mb / r.ours, mb / r.peer);
    if (aim > 0)
        bench::printRatio(name, "libcrypto", r.ours, r.peer, aim);
    else
        bench::printInfoRatio(name, "libcrypto", r.ours, r.peer);
}

} // namespace

int main() {
    std::mt19937 rng(1);
    DataBuffer plain;
    if (!plain.ensureBuffer(kSize)) return 1;
    plain.setDataSize(kSize);
    for (uint32_t i = 0; i < kSize; i += 4) {
        uint32_t v = rng();
        std::memcpy(plain.getData() + i, &v, 4);
    }
    uint8_t key[32], iv[16];
    for (auto& b : key)
        b = uint8_t(rng());
    for (auto& b : iv)
        b = uint8_t(rng());

    std::printf("AES-CBC over %u MiB, median of %d (AES instructions: %s)\n", kSize >> 20,
                kSchedule.runs, AesEngine::hardwareAvailable() ? "yes" : "no");
    for (bool portable : {false, true}) {
        if (portable && !AesEngine::hardwareAvailable()) break;
        AesEngine::allowHardware(!portable);
        std::printf("%s\n", portable ? "portable tables (for information):" : "default path:");
        for (int bits : {128, 256})
            for (bool enc : {true, false}) {
                if (portable) {
                    report("portable engine", bits, enc, measureEngine(bits, enc, plain, key, iv),
                           0);
                    continue;
                }
                report("engine", bits, enc, measureEngine(bits, enc, plain, key, iv));
                report("buffer", bits, enc,
                       measureBuffer(bits, enc, plain, key, iv, bits == 256 && enc));
            }
    }
    AesEngine::allowHardware(true);
    return g_allSame ? 0 : 1;
}
