// AES-CBC throughput of the Rijndael cipher object against OpenSSL's EVP
// interface, in the same run over the same 256 MiB, for 128- and 256-bit
// keys, encryption and decryption. Prints MB/s and the ratio (our time over
// libcrypto's: below 1 means we are faster).
//
// "engine" lines compare the block engine with EVP, both writing into an
// output buffer reused between runs: the cipher work alone. "buffer" lines
// compare the whole-buffer operations, which return a new buffer each call,
// with EVP writing into a newly allocated buffer each call; on machines where
// first-touch page faults are expensive these lines measure mostly the
// kernel. The portable table path is measured too, for information.

#include "bench/Ratio.h"
#include "core/text/DataBuffer.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/AesEngine.h"
#include "crypto/cipher/Rijndael.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <random>
#include <vector>

using namespace tessaro;

namespace {

constexpr uint32_t kSize = 256u << 20;
constexpr int kRepeats = 3;

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

template <class F> double best(F&& f) {
    double b = 1e30;
    for (int i = 0; i < kRepeats; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = seconds(std::chrono::steady_clock::now() - t0);
        if (s < b) b = s;
    }
    return b;
}

struct Result {
    double ours;
    double peer;
};

// Runs libcrypto's EVP CBC over `in` into `out`; returns the bytes written.
int evpRun(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv,
           const DataBuffer& in, uint8_t* out, bool pad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_CipherUpdate(ctx, out, &n, in.getData(), int(in.getSize()));
    EVP_CipherFinal_ex(ctx, out + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    return n + m;
}

// The block engine behind Rijndael against EVP, both writing into an output
// buffer that is reused between runs (the cipher work alone).
Result measureEngine(int keyBits, bool encrypt, const DataBuffer& plain, const uint8_t* key,
                     const uint8_t* iv) {
    const EVP_CIPHER* cipher = keyBits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    std::vector<uint8_t> ours(kSize), peer(kSize + 32);
    DataBuffer cipherText;
    cipherText.append(plain.getData(), plain.getSize());
    evpRun(cipher, true, key, iv, plain, cipherText.getData(), false);
    const DataBuffer& input = encrypt ? plain : cipherText;
    AesEngine engine;
    engine.expandKey(key, keyBits / 8, !encrypt);
    std::memset(ours.data(), 0, ours.size());
    std::memset(peer.data(), 0, peer.size());

    double tOurs = best([&] {
        uint8_t chain[16];
        std::memcpy(chain, iv, 16);
        if (encrypt)
            engine.encryptCbc(input.getData(), ours.data(), kSize / 16, chain);
        else
            engine.decryptCbc(input.getData(), ours.data(), kSize / 16, chain);
    });
    double tPeer = best([&] { evpRun(cipher, encrypt, key, iv, input, peer.data(), false); });
    if (std::memcmp(ours.data(), peer.data(), kSize) != 0)
        std::printf("  MISMATCH between our output and libcrypto's\n");
    return {tOurs, tPeer};
}

// The whole-buffer operations of Rijndael, which hand back a new buffer each
// call, against EVP writing into a newly allocated buffer each call (the same
// job, padding included).
Result measureBuffer(int keyBits, bool encrypt, const DataBuffer& plain, const uint8_t* key,
                     const uint8_t* iv) {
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
    double tOurs = best([&] {
        ours.reset();
        ours = encrypt ? aes.encryptBuffer(input, log) : aes.decryptBuffer(input, log);
    });
    std::unique_ptr<uint8_t[]> peer;
    int total = 0;
    double tPeer = best([&] {
        peer.reset();
        peer.reset(new uint8_t[input.getSize() + 32]);
        total = evpRun(cipher, encrypt, key, iv, input, peer.get(), true);
    });
    if (!ours || ours->getSize() != uint32_t(total) ||
        std::memcmp(ours->getData(), peer.get(), size_t(total)) != 0)
        std::printf("  MISMATCH between our output and libcrypto's\n");
    return {tOurs, tPeer};
}

void report(const char* what, int bits, bool enc, Result r) {
    const double mb = double(kSize) / (1 << 20);
    char name[64];
    std::snprintf(name, sizeof name, "%s AES-%d-CBC %s", what, bits, enc ? "encrypt" : "decrypt");
    std::printf("  %-32s ours %8.1f MB/s  libcrypto %8.1f MB/s\n", name, mb / r.ours, mb / r.peer);
    tessaro::bench::printRatio(name, "libcrypto", r.ours, r.peer);
}

} // namespace

int main() {
    std::mt19937 rng(1);
    DataBuffer plain;
    plain.ensureBuffer(kSize);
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

    std::printf("AES-CBC over %u MiB, best of %d (AES instructions: %s)\n", kSize >> 20, kRepeats,
                AesEngine::hardwareAvailable() ? "yes" : "no");
    for (bool portable : {false, true}) {
        if (portable && !AesEngine::hardwareAvailable()) break;
        AesEngine::allowHardware(!portable);
        std::printf("%s\n", portable ? "portable tables (for information):" : "default path:");
        for (int bits : {128, 256})
            for (bool enc : {true, false}) {
                report("engine", bits, enc, measureEngine(bits, enc, plain, key, iv));
                if (!portable)
                    report("buffer", bits, enc, measureBuffer(bits, enc, plain, key, iv));
            }
    }
    AesEngine::allowHardware(true);
    return 0;
}
