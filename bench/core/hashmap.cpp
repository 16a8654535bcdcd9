// String-keyed map: inserting and then looking up keys, ours (MD5 + CRC-32
// bucket choice, one linked list per bucket) against std::unordered_map in the
// same run, at the bucket counts the library uses. Our map keeps the bucket
// count it is made with; so does the peer here (its load factor unbounded,
// its buckets set once), so that both walk chains of the same lengths, and
// it hashes each key the same way (libcrypto's MD5, then zlib's CRC-32 of the
// digest), so that the row weighs the maps and not the hash functions.
// Processor time.
#include "core/containers/HashMap.h"

#include "bench/Ratio.h"
#include "core/TessaroObject.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <unordered_map>
#include <vector>
#include <zlib.h>

using namespace tessaro;

namespace {

constexpr int kRounds = 3;

// The peer's hash: the same digest and checksum as ours, from libcrypto and
// zlib, with one digest context reused as ours reuses its state.
struct Md5CrcHash {
    EVP_MD_CTX* ctx;
    const EVP_MD* md;
    size_t operator()(const std::string& key) const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, key.data(), key.size());
        EVP_DigestFinal_ex(ctx, digest, &n);
        return crc32(0L, digest, n);
    }
};

// Best of several rounds, in seconds of processor time.
double seconds(const std::function<void()>& run) {
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        const double t0 = tessaro::bench::cpuSeconds();
        run();
        best = std::min(best, tessaro::bench::cpuSeconds() - t0);
    }
    return best;
}

} // namespace

int main() {
    struct Case {
        uint32_t buckets;
        int keys;
    };
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (md5 == nullptr || ctx == nullptr) {
        std::fprintf(stderr, "libcrypto has no MD5\n");
        return 1;
    }
    const Md5CrcHash peerHash{ctx, md5};
    for (Case c : {Case{100, 10000}, Case{100, 50000}, Case{499, 100000}, Case{100032, 100000}}) {
        std::vector<std::string> keys;
        for (int i = 0; i < c.keys; ++i)
            keys.push_back("host-" + std::to_string(i * 7919) + ".example");

        size_t foundOurs = 0, foundPeer = 0;
        double ours = seconds([&] {
            HashMap map(c.buckets);
            for (int i = 0; i < c.keys; ++i)
                map.hashInsertObject(keys[i].c_str(), new TessaroInt(i));
            foundOurs = 0;
            for (const std::string& k : keys)
                foundOurs += map.hashLookupObject(k.c_str()) != nullptr;
        });
        double peer = seconds([&] {
            std::unordered_map<std::string, std::unique_ptr<TessaroInt>, Md5CrcHash> map(c.buckets,
                                                                                         peerHash);
            map.max_load_factor(1e9f);
            map.rehash(c.buckets);
            for (int i = 0; i < c.keys; ++i)
                map[keys[i]] = std::make_unique<TessaroInt>(i);
            foundPeer = 0;
            for (const std::string& k : keys)
                foundPeer += map.find(k) != map.end();
        });
        if (foundOurs != keys.size() || foundPeer != keys.size()) {
            std::fprintf(stderr, "lookups missed keys\n");
            return 1;
        }
        double ops = 2.0 * c.keys;
        char what[64];
        std::snprintf(what, sizeof what, "%d keys in %u buckets", c.keys, c.buckets);
        std::printf("%-28s ours %8.2f Mops/s   unordered_map %8.2f Mops/s\n", what,
                    ops / ours / 1e6, ops / peer / 1e6);
        tessaro::bench::printRatio(what, "unordered_map", ours, peer);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md5);
    return 0;
}
