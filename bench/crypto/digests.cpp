// Digest and CRC-32 throughput over 256 MiB against OpenSSL's libcrypto (EVP)
// and zlib's crc32, in the same run. Prints MiB/s of both and the ratio of our
// time to the peer's (below 1.0 means we are faster). Ours and the peer's runs
// take turns and the median of five counts (processor time), so a busy machine
// hurts both alike. Each digest and checksum must equal the peer's.

#include "bench/Timing.h"
#include "crypto/CpuFeatures.h"
#include "crypto/digest/Md5.h"
#include "crypto/digest/Sha1.h"
#include "crypto/digest/Sha2.h"
#include "crypto/digest/ZipCRC.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <openssl/evp.h>
#include <vector>
#include <zlib.h>

using namespace tessaro;

namespace {

constexpr size_t kTotal = size_t(256) << 20;
// Fed in pieces the way the library's streams feed digests, large enough that
// call overhead does not count.
constexpr uint32_t kPiece = 1 << 20;
constexpr int kRounds = 5;

volatile uint32_t g_sink;

bool g_allSame = true;

// The peer's digest of the whole data.
std::vector<uint8_t> evpDigest(const EVP_MD* md, const std::vector<uint8_t>& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::vector<uint8_t>(out, out + n);
}

// Runs ours once more, untimed, and compares what it left in `ours`.
void checkSame(const char* name, const std::function<void()>& run, const uint8_t* ours,
               const std::vector<uint8_t>& peer) {
    run();
    if (std::memcmp(ours, peer.data(), peer.size()) != 0) {
        std::printf("%s: the digests differ\n", name);
        g_allSame = false;
    }
}

// Feeds the whole buffer in pieces to `update`, then calls `finish`.
std::function<void()> feed(const std::vector<uint8_t>& data,
                           std::function<void(const uint8_t*, uint32_t)> update,
                           std::function<void()> finish) {
    return [&data, update, finish] {
        for (size_t off = 0; off < data.size(); off += kPiece)
            update(data.data() + off, kPiece);
        finish();
    };
}

std::function<void()> evp(const EVP_MD* md, const std::vector<uint8_t>& data) {
    return [md, &data] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, md, nullptr);
        for (size_t off = 0; off < data.size(); off += kPiece)
            EVP_DigestUpdate(ctx, data.data() + off, kPiece);
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, out, &n);
        g_sink = out[0];
        EVP_MD_CTX_free(ctx);
    };
}

// Aim 0: shown for information only (the portable fallbacks).
void compare(const char* name, const std::function<void()>& ours, const std::function<void()>& peer,
             const char* peerName, double aim) {
    const bench::Medians m =
        bench::alternate(bench::sideOf([&] { ours(); }), bench::sideOf([&] { peer(); }),
                         {.runs = kRounds, .clock = bench::Clock::processor, .sync = false});
    const double mib = double(kTotal) / (1 << 20);
    std::printf("%-20s ours %7.0f MiB/s   %-9s %7.0f MiB/s\n", name, mib / m.ours, peerName,
                mib / m.peer);
    if (aim > 0) bench::printRatio(name, peerName, m.ours, m.peer, aim);
}

} // namespace

int main() {
    std::vector<uint8_t> data(kTotal);
    uint64_t x = 88172645463325252ULL;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x);
    }
    std::printf("256 MiB in 1 MiB pieces, median of %d; SHA instructions: %s, carry-less multiply: "
                "%s, BMI2: %s\n",
                kRounds, cpu::hasShaNi() ? "yes" : "no", cpu::hasPclmul() ? "yes" : "no",
                cpu::hasBmi2() ? "yes" : "no");

    Md5 md5;
    uint8_t d[64];
    compare("MD5",
            feed(
                data, [&](const uint8_t* p, uint32_t n) { md5.update(p, n); },
                [&] {
                    md5.final(d);
                    md5.initialize();
                }),
            evp(EVP_md5(), data), "libcrypto", 1.2);

    Sha1 sha1;
    sha1.initialize();
    const auto sha1Run = feed(
        data, [&](const uint8_t* p, uint32_t n) { sha1.update(p, n); },
        [&] {
            sha1.final(d);
            sha1.initialize();
        });
    Sha2 sha256(Sha2::kSha256), sha512(Sha2::kSha512);
    const auto sha256Run = feed(
        data, [&](const uint8_t* p, uint32_t n) { sha256.update(p, n); }, [&] { sha256.final(d); });
    const auto sha512Run = feed(
        data, [&](const uint8_t* p, uint32_t n) { sha512.update(p, n); }, [&] { sha512.final(d); });
    ZipCRC crc;
    const auto crcRun = feed(
        data, [&](const uint8_t* p, uint32_t n) { crc.moreData(p, n); },
        [&] {
            g_sink = crc.endStream();
            crc.beginStream();
        });
    const auto zlibRun = [&] {
        uLong c = crc32(0L, Z_NULL, 0);
        for (size_t off = 0; off < data.size(); off += kPiece)
            c = crc32(c, data.data() + off, kPiece);
        g_sink = uint32_t(c);
    };

    compare("SHA-1", sha1Run, evp(EVP_sha1(), data), "libcrypto", 1.5);
    compare("SHA-256", sha256Run, evp(EVP_sha256(), data), "libcrypto", 1.5);
    compare("SHA-512", sha512Run, evp(EVP_sha512(), data), "libcrypto", 1.1);
    compare("CRC-32", crcRun, zlibRun, "zlib", 1.5);
    checkSame("MD5",
              feed(
                  data, [&](const uint8_t* p, uint32_t n) { md5.update(p, n); },
                  [&] {
                      md5.final(d);
                      md5.initialize();
                  }),
              d, evpDigest(EVP_md5(), data));
    checkSame("SHA-1", sha1Run, d, evpDigest(EVP_sha1(), data));
    checkSame("SHA-256", sha256Run, d, evpDigest(EVP_sha256(), data));
    checkSame("SHA-512", sha512Run, d, evpDigest(EVP_sha512(), data));
    {
        crcRun();
        const uint32_t ours = g_sink;
        zlibRun();
        if (ours != g_sink) {
            std::printf("CRC-32: the checksums differ\n");
            g_allSame = false;
        }
    }

    cpu::setAccelerationEnabled(false);
    compare("SHA-1 (portable)", sha1Run, evp(EVP_sha1(), data), "libcrypto", 0);
    compare("SHA-256 (portable)", sha256Run, evp(EVP_sha256(), data), "libcrypto", 0);
    compare("SHA-512 (portable)", sha512Run, evp(EVP_sha512(), data), "libcrypto", 0);
    compare("CRC-32 (tables)", crcRun, zlibRun, "zlib", 0);
    checkSame("SHA-512 (portable)", sha512Run, d, evpDigest(EVP_sha512(), data));
    cpu::setAccelerationEnabled(true);
    return g_allSame ? 0 : 1;
}
