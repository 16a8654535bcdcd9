// TLS 1.0 AES128-SHA record protection: our record layer writing and reading
// 16 KiB records against libcrypto (EVP AES-128-CBC with a running chain,
// HMAC-SHA1 over sequence, header and data) doing the same work on the same
// records, in one run. Each direction is timed on its own (the records it
// reads written untimed first), the sides taking turns, the median of three.
// Prints our time / libcrypto time (below 1 = we are faster) for each
// direction.

#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsTransport.h"
#include "tests/net/tls/TlsProtocolTestPeer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <vector>

using namespace tessaro;

namespace {

constexpr uint32_t kTotal = 256u << 20;
constexpr uint32_t kRecord = 16384;

// Keeps what is sent; reads what was kept.
class Loop : public TlsTransport {
public:
    bool readExact(uint32_t count, DataBuffer& out, LogBase&) override {
        if (buf.size() - pos < count) return false;
        out.append(buf.data() + pos, count);
        pos += count;
        return true;
    }
    bool sendAll(const DataBuffer& b, LogBase&) override {
        buf.insert(buf.end(), b.getData(), b.getData() + b.getSize());
        return true;
    }
    bool waitReadable(LogBase&) override { return pos < buf.size(); }
    bool isConnected() override { return true; }
    void closeConnection(LogBase&) override {}
    bool timedOut() const override { return false; }
    bool aborted() const override { return false; }
    bool fatalError() const override { return false; }
    uint32_t idleTimeoutMs() const override { return 0; }
    std::vector<uint8_t> buf;
    size_t pos = 0;
};

using bench::seconds;

void keyed(TlsProtocol& p, bool client) {
    TlsProtocolTestPeer peer(p);
    peer.setHellos(1, 0x002F, std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2));
    peer.setPreMaster(std::vector<uint8_t>(48, 3));
    LogNull log;
    (void)p.deriveKeys(client, log);
    peer.installPending();
}

// libcrypto doing one direction of the same protection.
struct Peer {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t key[16], iv[16], mac[20];
    uint64_t seq = 0;
    Peer(bool enc) {
        std::memset(key, 7, 16);
        std::memset(iv, 9, 16);
        std::memset(mac, 5, 20);
        EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, enc ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
    }
    ~Peer() { EVP_CIPHER_CTX_free(ctx); }
    // OpenSSL's classic HMAC calls, deprecated since 3.0, stay the peer's
    // way: the comparison was measured against them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    void hmac(const uint8_t* data, uint32_t n, uint8_t* out) {
        uint8_t hdr[13];
        for (int i = 0; i < 8; ++i)
            hdr[i] = uint8_t(seq >> (56 - 8 * i));
        hdr[8] = 23;
        hdr[9] = 3;
        hdr[10] = 1;
        hdr[11] = uint8_t(n >> 8);
        hdr[12] = uint8_t(n);
        HMAC_CTX* h = HMAC_CTX_new();
        HMAC_Init_ex(h, mac, 20, EVP_sha1(), nullptr);
        HMAC_Update(h, hdr, 13);
        HMAC_Update(h, data, n);
        unsigned int len = 20;
        HMAC_Final(h, out, &len);
        HMAC_CTX_free(h);
        ++seq;
    }
#pragma GCC diagnostic pop
};

// Our record layer writing every record and reading it back; the seconds of
// the writing, or with `read` of the reading; -1 when not all came back.
double oursRound(const std::vector<uint8_t>& data, bool read) {
    LogNull log;
    TlsProtocol writer, reader;
    keyed(writer, true);
    keyed(reader, false);
    Loop loop;
    loop.buf.reserve(size_t(kTotal) + kTotal / 256);
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t done = 0; done < kTotal; done += kRecord)
        writer.writeApplicationData(data.data(), kRecord, loop, log);
    const double write = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    DataBuffer got;
    uint64_t total = 0;
    while (total < kTotal) {
        got.clear();
        if (!reader.readApplicationData(loop, got, nullptr, log, false)) break;
        total += got.getSize();
    }
    const double reading = seconds(t0);
    if (total != kTotal) {
        std::printf("read only %llu bytes\n", (unsigned long long)total);
        return -1;
    }
    return read ? reading : write;
}

// libcrypto doing the same MAC, padding and CBC work per record, the same
// way round.
double peerRound(const std::vector<uint8_t>& data, bool read) {
    std::vector<uint8_t> out;
    out.reserve(size_t(kTotal) + kTotal / 256);
    Peer enc(true);
    std::vector<uint8_t> plain(kRecord + 48), cipher(kRecord + 48);
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t done = 0; done < kTotal; done += kRecord) {
        std::memcpy(plain.data(), data.data(), kRecord);
        enc.hmac(data.data(), kRecord, plain.data() + kRecord);
        uint32_t n = kRecord + 20;
        const uint32_t pad = 15 - (n % 16);
        std::memset(plain.data() + n, int(pad), pad + 1);
        n += pad + 1;
        int len = 0;
        EVP_EncryptUpdate(enc.ctx, cipher.data(), &len, plain.data(), int(n));
        const uint8_t hdr[5] = {23, 3, 1, uint8_t(n >> 8), uint8_t(n)};
        out.insert(out.end(), hdr, hdr + 5);
        out.insert(out.end(), cipher.data(), cipher.data() + len);
    }
    const double write = seconds(t0);
    Peer dec(false);
    DataBuffer got;
    t0 = std::chrono::steady_clock::now();
    size_t pos = 0;
    uint64_t bad = 0;
    while (pos < out.size()) {
        const uint32_t n = uint32_t(out[pos + 3] << 8 | out[pos + 4]);
        int len = 0;
        EVP_DecryptUpdate(dec.ctx, plain.data(), &len, out.data() + pos + 5, int(n));
        const uint32_t pad = plain[n - 1];
        const uint32_t dlen = n - pad - 1 - 20;
        uint8_t mac[20];
        dec.hmac(plain.data(), dlen, mac);
        bad += std::memcmp(mac, plain.data() + dlen, 20) != 0;
        got.clear();
        got.append(plain.data(), dlen);
        pos += 5 + n;
    }
    const double reading = seconds(t0);
    (void)bad;
    return read ? reading : write;
}

} // namespace

int main() {
    std::vector<uint8_t> data(kRecord);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    const bench::Schedule schedule{.runs = 3, .sync = false};
    const bench::Medians write =
        bench::alternate({.measure = [&] { return oursRound(data, false); }},
                         {.measure = [&] { return peerRound(data, false); }}, schedule);
    const bench::Medians read =
        bench::alternate({.measure = [&] { return oursRound(data, true); }},
                         {.measure = [&] { return peerRound(data, true); }}, schedule);
    if (!write.ok || !read.ok) return 1;
    const double mb = double(kTotal) / (1 << 20);
    std::printf("TLS 1.0 AES128-SHA records, %u MiB in 16 KiB records\n", kTotal >> 20);
    std::printf("  write: ours %.0f MB/s, libcrypto %.0f MB/s\n", mb / write.ours, mb / write.peer);
    bench::printRatio("TLS 1.0 record write, 256 MiB", "libcrypto", write.ours, write.peer, 1.25);
    std::printf("  read:  ours %.0f MB/s, libcrypto %.0f MB/s\n", mb / read.ours, mb / read.peer);
    bench::printRatio("TLS 1.0 record read, 256 MiB", "libcrypto", read.ours, read.peer, 1.25);
    return 0;
}
