// SSH binary packets, aes128-cbc with hmac-sha1: 1 GiB in 32 KiB payloads
// framed, encrypted, MACed, sent through a socket pair and read back by a
// second transport, against the same framing done with libcrypto (EVP
// AES-128-CBC with running chains, HMAC-SHA1 over sequence number and packet)
// over a socket pair in the same run, the sides taking turns, the median of
// three. Prints our time / libcrypto time (below 1 = we are faster).
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "ssh/SshTransport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaro;

namespace {

// Both sides take their sizes from these constants, so each moves the same payload: 2^30 / 2^15 =
// 32768 packets. The count also decides success, since a side that received fewer returns -1 in
// place of a time.
constexpr uint64_t kTotal = 1ull << 30;
constexpr uint32_t kPayload = 32768;
constexpr uint32_t kPackets = static_cast<uint32_t>(kTotal / kPayload);

using bench::seconds;

// Skips the key exchange by filling in its results by hand. All six derived keys, A to F, get the
// same 20 bytes (1, 6, 11 up to 96), so both directions share keys and one transport can read what
// the other sends, whichever role it has. 20 bytes fill an HMAC-SHA1 key and more than cover the
// 16 of an AES-128 key or IV.
void keyed(SshTransport& t) {
    t.negotiated().cipherCS = t.negotiated().cipherSC = SshTransport::kAes128;
    t.negotiated().macCS = t.negotiated().macSC = SshTransport::kHmacSha1;
    for (char l = 'A'; l <= 'F'; ++l) {
        DataBuffer& k = t.derivedKey(l);
        for (int i = 0; i < 20; ++i)
            k.appendByte(static_cast<unsigned char>(i * 5 + 1));
    }
    LogNull log;
    // Comes last because the algorithms and key bytes must be in place before they are put to use.
    if (!t.activateKeys(log)) {
        std::fprintf(stderr, "sshpackets: the keys could not be installed\n");
        std::exit(1);
    }
}

// Returns the seconds taken, or -1 when not every packet arrived. Keying and building the payload
// happen before the clock starts.
double ours() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    SshTransport sender, receiver;
    sender.socket().adoptConnectedHandle(fds[0]);
    receiver.socket().adoptConnectedHandle(fds[1]);
    keyed(sender);
    keyed(receiver);
    DataBuffer payload;
    // 94 is SSH's message number for channel data. It counts as the first payload byte, so the
    // loop below starts at 1 to end at exactly kPayload bytes.
    payload.appendByte(94);
    for (uint32_t i = 1; i < kPayload; ++i)
        payload.appendByte(static_cast<unsigned char>(i));
    auto start = std::chrono::steady_clock::now();
    // Sending needs its own thread: a socket pair buffers far less than 1 GiB, so a lone thread
    // would block in a write with nobody reading. The lambda borrows the locals by reference, so
    // the join must come before they go out of scope.
    std::thread send([&] {
        LogNull log;
        for (uint32_t i = 0; i < kPackets; ++i)
            if (!sender.sendMessage("CHANNEL_DATA", payload, nullptr, log, false)) break;
    });
    LogNull log;
    DataBuffer in;
    uint32_t got = 0;
    while (got < kPackets && receiver.readPacket(in, 0, nullptr, log, false))
        ++got;
    send.join();
    double s = seconds(start);
    if (got != kPackets) {
        std::printf("our transport stopped after %u packets\n", got);
        return -1;
    }
    return s;
}

// The same framing with libcrypto.
struct EvpSide {
    EvpSide(bool encrypt) {
        unsigned char key[16], iv[16];
        for (int i = 0; i < 16; ++i)
            key[i] = iv[i] = static_cast<unsigned char>(i * 5 + 1);
        ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
        // With padding off, whole blocks in give whole blocks out at once. Otherwise decryption
        // would hold back the last block, and peer() could not read the length from the first 16
        // bytes. The context is never finalised, so the CBC chain runs on from packet to packet.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (int i = 0; i < 20; ++i)
            macKey[i] = static_cast<unsigned char>(i * 5 + 1);
    }
    ~EvpSide() { EVP_CIPHER_CTX_free(ctx); }
    // OpenSSL's classic HMAC calls, deprecated since 3.0, stay the peer's
    // way: the comparison was measured against them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    void mac(uint32_t seq, const unsigned char* p, size_t n, unsigned char* out) {
        unsigned char s[4] = {
            static_cast<unsigned char>(seq >> 24), static_cast<unsigned char>(seq >> 16),
            static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
        HMAC_CTX* h = HMAC_CTX_new();
        HMAC_Init_ex(h, macKey, 20, EVP_sha1(), nullptr);
        HMAC_Update(h, s, 4);
        HMAC_Update(h, p, n);
        unsigned int len = 0;
        HMAC_Final(h, out, &len);
        HMAC_CTX_free(h);
    }
#pragma GCC diagnostic pop
    EVP_CIPHER_CTX* ctx;
    unsigned char macKey[20];
};

// A stream socket may accept only part of a buffer, so this repeats until all n bytes are written.
bool writeAll(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// End of stream before n bytes counts as failure, just like a read error.
bool readAll(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::read(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

double peer() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    auto start = std::chrono::steady_clock::now();
    std::thread send([&] {
        EvpSide e(true);
        const uint32_t unpadded = kPayload + 5;
        // Padding must reach a multiple of 16 and be at least 4 bytes. Here 32773 % 16 = 5 gives
        // 11 bytes and a total of 32784, or 2049 blocks; a remainder of 13 would give 3, raised to
        // 19.
        uint32_t pad = 16 - unpadded % 16;
        if (pad < 4) pad += 16;
        const uint32_t total = unpadded + pad;
        std::vector<unsigned char> packet(total), wire(total + 20);
        for (uint32_t i = 0; i < kPackets; ++i) {
            // The length field leaves itself out: 32784 - 4 = 32780, which is the pad-length byte,
            // the payload and the padding.
            uint32_t len = total - 4;
            packet[0] = static_cast<unsigned char>(len >> 24);
            packet[1] = static_cast<unsigned char>(len >> 16);
            packet[2] = static_cast<unsigned char>(len >> 8);
            packet[3] = static_cast<unsigned char>(len);
            packet[4] = static_cast<unsigned char>(pad);
            for (uint32_t j = 0; j < kPayload; ++j)
                packet[5 + j] = static_cast<unsigned char>(j);
            std::memset(&packet[5 + kPayload], 0, pad);
            // The MAC goes in the clear behind the ciphertext. Encryption writes only the first
            // total bytes of wire, so it leaves the MAC intact.
            e.mac(i, packet.data(), total, &wire[total]);
            int outl = 0;
            EVP_CipherUpdate(e.ctx, wire.data(), &outl, packet.data(), static_cast<int>(total));
            if (!writeAll(fds[0], wire.data(), wire.size())) break;
        }
    });
    EvpSide d(false);
    std::vector<unsigned char> first(16), rest(kPayload + 64), plain(kPayload + 64);
    unsigned char mac[20], want[20];
    uint32_t got = 0;
    for (; got < kPackets; ++got) {
        if (!readAll(fds[1], first.data(), 16)) break;
        int outl = 0;
        EVP_CipherUpdate(d.ctx, plain.data(), &outl, first.data(), 16);
        uint32_t len = (uint32_t(plain[0]) << 24) | (uint32_t(plain[1]) << 16) |
                       (uint32_t(plain[2]) << 8) | plain[3];
        // The length leaves out its own 4 bytes, and 16 bytes are already read: 32780 + 4 - 16 =
        // 32768 still to come before the MAC.
        uint32_t more = len + 4 - 16;
        if (!readAll(fds[1], rest.data(), more)) break;
        EVP_CipherUpdate(d.ctx, plain.data() + 16, &outl, rest.data(), static_cast<int>(more));
        if (!readAll(fds[1], mac, 20)) break;
        d.mac(got, plain.data(), len + 4, want);
        // Leaving here skips the increment, so a packet with a wrong MAC is not counted and the
        // run is reported as stopped.
        if (std::memcmp(mac, want, 20) != 0) break;
    }
    // The clock is read after the join, so the time covers both threads, as in ours().
    send.join();
    double s = seconds(start);
    ::close(fds[0]);
    ::close(fds[1]);
    if (got != kPackets) {
        std::printf("libcrypto side stopped after %u packets\n", got);
        return -1;
    }
    return s;
}

} // namespace

int main() {
    const bench::Medians m =
        bench::alternate({.measure = ours}, {.measure = peer}, {.runs = 3, .sync = false});
    if (!m.ok) return 1;
    const double o = m.ours, p = m.peer;
    std::printf("1 GiB in 32 KiB packets, aes128-cbc + hmac-sha1, both ways over a socket pair:"
                " ours %.2f s, libcrypto %.2f s\n",
                o, p);
    bench::printRatio("ssh packets aes128-cbc/hmac-sha1, 1 GiB", "libcrypto", o, p, 1.5);
    return 0;
}
