// Base64 encoding and decoding of 64 MiB of random bytes, ours against
// OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock in the same run. Processor
// time, the sides taking turns, the median of five.
#include "bench/Timing.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <openssl/evp.h>
#include <vector>

using namespace tessaro;

namespace {

constexpr size_t kSize = 64u << 20;
// The speeds of both sides in MB/s of the operation's input (0 when a run
// failed).
struct Speeds {
    double ours = 0, peer = 0;
};

Speeds measure(size_t bytes, const std::function<void()>& ours, const std::function<void()>& peer) {
    const bench::Medians m =
        bench::alternate(bench::sideOf([&] { ours(); }), bench::sideOf([&] { peer(); }),
                         {.runs = 5, .clock = bench::Clock::processor, .sync = false});
    if (!m.ok || m.ours <= 0 || m.peer <= 0) return {};
    return {bytes / m.ours / 1e6, bytes / m.peer / 1e6};
}

void report(const char* what, Speeds s, const char* peerName) {
    const double ours = s.ours, peer = s.peer;
    std::printf("%-30s ours %8.1f MB/s   %-16s %8.1f MB/s\n", what, ours, peerName, peer);
    // Speeds in, times compared: time is the inverse of speed.
    tessaro::bench::printRatio(what, peerName, 1 / ours, 1 / peer);
}

bool same(const void* a, const void* b, size_t n, const char* what) {
    if (std::memcmp(a, b, n) == 0) return true;
    std::fprintf(stderr, "%s: results differ\n", what);
    return false;
}

} // namespace

int main() {
    std::vector<unsigned char> data(kSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<unsigned char>(x >> 24);
    }
    const uint32_t n = static_cast<uint32_t>(kSize);
    const size_t textLen = (kSize + 2) / 3 * 4;

    // Encoding without line breaks into a new block: both sides allocate it,
    // so both pay for fresh pages.
    char* ourText = nullptr;
    uint32_t ourLen = 0;
    unsigned char* peerText = nullptr;
    const Speeds enc = measure(
        kSize,
        [&] {
            freeContentBlock(ourText);
            ourText = base64EncodeAlloc(data.data(), n, ourLen);
        },
        [&] {
            std::free(peerText);
            peerText = static_cast<unsigned char*>(std::malloc(textLen + 1));
            EVP_EncodeBlock(peerText, data.data(), static_cast<int>(kSize));
        });
    if (!ourText || ourLen != textLen || !same(ourText, peerText, textLen, "encode")) return 1;
    report("encode, new block", enc, "EVP_EncodeBlock");

    // Encoding into memory that is already there: the StringBuffer keeps its
    // block across clear(), the peer writes into its last block.
    StringBuffer sb;
    const auto encodePeer = [&] {
        EVP_EncodeBlock(peerText, data.data(), static_cast<int>(kSize));
    };
    const Speeds reused = measure(
        kSize,
        [&] {
            sb.clear();
            base64EncodeToSb(data.data(), n, sb);
        },
        encodePeer);
    if (static_cast<size_t>(sb.getSize()) != textLen ||
        !same(sb.getString(), peerText, textLen, "encode to StringBuffer"))
        return 1;
    report("encode, reused buffer", reused, "EVP_EncodeBlock");

    // With CRLF every 76 characters; the peer writes no line breaks, so this
    // shows what the breaks cost.
    ContentCoding cc;
    StringBuffer lines;
    const Speeds encLines = measure(
        kSize,
        [&] {
            lines.clear();
            cc.encodeBase64(data.data(), n, lines);
        },
        encodePeer);
    report("encode, reused, 76-col CRLF", encLines, "EVP_EncodeBlock");

    // Decoding into a reused buffer. The peer also writes the zero bits of
    // the padding, so its block is rounded up to 3.
    std::vector<unsigned char> peerBytes(kSize + 3);
    DataBuffer db;
    const auto decodePeer = [&] {
        EVP_DecodeBlock(peerBytes.data(), reinterpret_cast<unsigned char*>(ourText),
                        static_cast<int>(ourLen));
    };
    const Speeds dec = measure(
        textLen, [&] { (void)cc.decodeBase64(ourText, ourLen, db); }, decodePeer);
    if (db.getSize() != kSize || !same(db.getData(), data.data(), kSize, "decode") ||
        !same(peerBytes.data(), data.data(), kSize, "peer decode"))
        return 1;
    report("decode, reused buffer", dec, "EVP_DecodeBlock");

    // The line-broken text: our decoder skips the CRLFs; the peer does not
    // skip line breaks, so it stays timed on the unbroken text.
    const Speeds decLines = measure(
        textLen,
        [&] {
            (void)cc.decodeBase64(lines.getString(), static_cast<uint32_t>(lines.getSize()), db);
        },
        decodePeer);
    if (db.getSize() != kSize || !same(db.getData(), data.data(), kSize, "decode lines")) return 1;
    report("decode, reused, 76-col CRLF", decLines, "EVP_DecodeBlock");

    std::free(peerText);
    freeContentBlock(ourText);
    return 0;
}
