// String-keyed map: inserting and then looking up keys, ours (MD5 + CRC-32
// bucket choice, one linked list per bucket) against std::unordered_map in the
// same run, at the bucket counts the library uses. Our map keeps the bucket
// count it is made with; so does the peer here (its load factor unbounded,
// its buckets set once), so that both walk chains of the same lengths, and
// it hashes each key the same way (libcrypto's MD5, then zlib's CRC-32 of the
// digest), so that the row weighs the maps and not the hash functions.
// Each side runs in a child process forked from the same state: in one
// process the side that runs second would build its maps among the blocks
// the first one freed, and its time would depend on the order in which the
// other map gave them back. Processor time.
#include "core/containers/HashMap.h"

#include "bench/Ratio.h"
#include "core/TessaroObject.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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

struct SideResult {
    double seconds = -1;
    size_t found = 0;
};

// The side's best time and lookup hits, measured in a child process that
// starts from this process's heap as it is now; seconds stays negative when
// the child failed.
SideResult inChild(const std::function<SideResult()>& side) {
    SideResult result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const SideResult r = side();
        const bool sent = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0 && read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result))
        result.seconds = -1;
    close(fds[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    return result;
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

        const SideResult ours = inChild([&] {
            SideResult r;
            r.seconds = seconds([&] {
                HashMap map(c.buckets);
                for (int i = 0; i < c.keys; ++i)
                    map.hashInsertObject(keys[i].c_str(), new TessaroInt(i));
                r.found = 0;
                for (const std::string& k : keys)
                    r.found += map.hashLookupObject(k.c_str()) != nullptr;
            });
            return r;
        });
        const SideResult peer = inChild([&] {
            SideResult r;
            r.seconds = seconds([&] {
                std::unordered_map<std::string, std::unique_ptr<TessaroInt>, Md5CrcHash> map(
                    c.buckets, peerHash);
                map.max_load_factor(1e9f);
                map.rehash(c.buckets);
                for (int i = 0; i < c.keys; ++i)
                    map[keys[i]] = std::make_unique<TessaroInt>(i);
                r.found = 0;
                for (const std::string& k : keys)
                    r.found += map.find(k) != map.end();
            });
            return r;
        });
        if (ours.seconds < 0 || peer.seconds < 0) {
            std::fprintf(stderr, "a measuring process failed\n");
            return 1;
        }
        if (ours.found != keys.size() || peer.found != keys.size()) {
            std::fprintf(stderr, "lookups missed keys\n");
            return 1;
        }
        double ops = 2.0 * c.keys;
        char what[64];
        std::snprintf(what, sizeof what, "%d keys in %u buckets", c.keys, c.buckets);
        std::printf("%-28s ours %8.2f Mops/s   unordered_map %8.2f Mops/s (each side in a process "
                    "of its own)\n",
                    what, ops / ours.seconds / 1e6, ops / peer.seconds / 1e6);
        tessaro::bench::printRatio(what, "unordered_map", ours.seconds, peer.seconds);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md5);
    return 0;
}
