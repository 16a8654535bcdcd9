// String-keyed map: inserting and then looking up keys, ours (MD5 + CRC-32
// bucket choice, one linked list per bucket) against std::unordered_map in the
// same run, at the bucket counts the library uses. Our map keeps the bucket
// count it is made with; so does the peer here (its load factor unbounded,
// its buckets set once), so that both walk chains of the same lengths, and
// it hashes each key the same way (libcrypto's MD5, then zlib's CRC-32 of the
// digest), so that the row weighs the maps and not the hash functions.
// Every run is a child process forked from the same state: in one process
// the side that runs second would build its maps among the blocks the first
// one freed, and its time would depend on the order in which the other map
// gave them back. Processor time, the sides taking turns, the median of
// five.
#include "core/containers/HashMap.h"

#include "bench/Timing.h"
#include "core/TessaroObject.h"

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <unordered_map>
#include <vector>
#include <zlib.h>

using namespace tessaro;

namespace {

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

        const bench::Medians m = bench::alternate(
            bench::inChildren([&] {
                HashMap map(c.buckets);
                for (int i = 0; i < c.keys; ++i)
                    map.hashInsertObject(keys[i].c_str(), new TessaroInt(i));
                size_t found = 0;
                for (const std::string& k : keys)
                    found += map.hashLookupObject(k.c_str()) != nullptr;
                return found == keys.size();
            }),
            bench::inChildren([&] {
                std::unordered_map<std::string, std::unique_ptr<TessaroInt>, Md5CrcHash> map(
                    c.buckets, peerHash);
                map.max_load_factor(1e9f);
                map.rehash(c.buckets);
                for (int i = 0; i < c.keys; ++i)
                    map[keys[i]] = std::make_unique<TessaroInt>(i);
                size_t found = 0;
                for (const std::string& k : keys)
                    found += map.find(k) != map.end();
                return found == keys.size();
            }),
            {.runs = 5, .clock = bench::Clock::processor, .sync = false});
        if (!m.ok) {
            std::fprintf(stderr, "a measuring process failed or lookups missed keys\n");
            return 1;
        }
        double ops = 2.0 * c.keys;
        char what[64];
        std::snprintf(what, sizeof what, "%d keys in %u buckets", c.keys, c.buckets);
        std::printf("%-28s ours %8.2f Mops/s   unordered_map %8.2f Mops/s (every run in a process "
                    "of its own, medians)\n",
                    what, ops / m.ours / 1e6, ops / m.peer / 1e6);
        bench::printRatio(what, "unordered_map", m.ours, m.peer);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md5);
    return 0;
}
