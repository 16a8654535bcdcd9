// RSA-2048 private-key operations per second (CRT, blinded) against OpenSSL's
// libcrypto in the same run, on the same key and input: our PKCS#1 v1.5
// signature of a SHA-256 DigestInfo against EVP_PKEY_sign with the same
// padding. The public operation (verification) is measured for
// information. Prints operations per second and our time / libcrypto's time
// (below 1 = we are faster) with the aim beside it. Times are processor time
// of the process: our private operation computes its two CRT halves on two
// threads, libcrypto on one, and processor time charges both threads. The
// sides take turns, the median of three rounds.
#include "bench/Timing.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "pki/rsa/Pkcs1Padding.h"
#include "pki/rsa/RsaKey.h"

#include <algorithm>
#include <cstdio>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <vector>

using namespace tessaro;

namespace {

// Processor time per operation of both sides, rounds of n operations each.
template <class A, class B> bench::Medians perOp(int n, A&& ours, B&& peer) {
    auto rounds = [n](auto& f) {
        return [n, &f] {
            for (int i = 0; i < n; ++i)
                f();
            return true;
        };
    };
    bench::Medians m =
        bench::alternate({.run = rounds(ours)}, {.run = rounds(peer)},
                         {.runs = 3, .clock = bench::Clock::processor, .sync = false});
    m.ours /= n;
    m.peer /= n;
    return m;
}

// aim 0: for information only.
void report(const char* name, double ours, double peer, double aim) {
    std::printf("%-22s ours %8.0f ops/s   libcrypto %8.0f ops/s (processor time)\n", name, 1 / ours,
                1 / peer);
    if (aim > 0)
        bench::printRatio(name, "libcrypto", ours, peer, aim);
    else
        bench::printInfoRatio(name, "libcrypto", ours, peer);
}

} // namespace

int main() {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    if (!pkey) return 1;
    unsigned char* der = nullptr;
    const int derLen = i2d_PrivateKey(pkey, &der);
    DataBuffer keyDer;
    keyDer.append(der, static_cast<uint32_t>(derLen));
    OPENSSL_free(der);

    LogNull log;
    RsaKey key;
    if (!rsaPrivateKeyFromDer(keyDer, key, log)) return 1;

    unsigned char hash[32];
    for (int i = 0; i < 32; ++i)
        hash[i] = static_cast<unsigned char>(i * 7);
    DataBuffer info;
    if (!buildDigestInfo(7, hash, 32, info)) return 1;

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::vector<unsigned char> peerSig(256);

    DataBuffer sig;
    if (!SignSslSig(info.getData(), info.getSize(), key, sig, log)) return 1;
    size_t len = peerSig.size();
    EVP_PKEY_sign(ctx, peerSig.data(), &len, info.getData(), info.getSize());
    if (len != sig.getSize() || !sig.equalsBytes(peerSig.data(), static_cast<uint32_t>(len))) {
        std::printf("  MISMATCH between our signature and libcrypto's\n");
        return 1;
    }

    const int n = 200;
    auto signOurs = [&] { (void)SignSslSig(info.getData(), info.getSize(), key, sig, log); };
    auto signPeer = [&] {
        size_t l = peerSig.size();
        EVP_PKEY_sign(ctx, peerSig.data(), &l, info.getData(), info.getSize());
    };
    const bench::Medians priv = perOp(n, signOurs, signPeer);
    report("RSA-2048 private (CRT)", priv.ours, priv.peer, 4.0);

    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(vctx);
    EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
    DataBuffer recovered;
    auto verifyOurs = [&] {
        recovered.clear();
        (void)rsaExptmod(sig.getData(), sig.getSize(), 0, key, true, recovered, log);
    };
    auto verifyPeer = [&] {
        EVP_PKEY_verify(vctx, sig.getData(), sig.getSize(), info.getData(), info.getSize());
    };
    const bench::Medians pub = perOp(n * 10, verifyOurs, verifyPeer);
    report("RSA-2048 public", pub.ours, pub.peer, 0);

    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return 0;
}
