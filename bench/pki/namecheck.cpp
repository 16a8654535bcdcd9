// The path check of a leaf, an intermediate and a root whose name
// constraints exclude 50 directory names (none of the chain's), against the
// same check of the same chain under a root without constraints: what the
// constraints add to every TLS handshake under such a root. The certificates
// are made here with libcrypto (EC P-256). Processor time, the median of
// five rounds of 2,000 checks each side.
#include "bench/Timing.h"
#include "bench/pki/BenchCerts.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "pki/CertPathCheck.h"
#include "pki/Certificate.h"

#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <vector>

using namespace tessaro;
using tessaro::bench::newBenchCert;
using tessaro::bench::orgName;
using tessaro::bench::ourCertificate;

namespace {

constexpr int kChecks = 2000;
constexpr int kSubtrees = 50;

// 50 excluded directoryName subtrees, O=Excluded 0 ... 49.
NAME_CONSTRAINTS* excludedOrgs() {
    NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
    nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
    for (int i = 0; i < kSubtrees; ++i) {
        GENERAL_SUBTREE* t = GENERAL_SUBTREE_new();
        GENERAL_NAME_set0_value(t->base, GEN_DIRNAME, orgName("Excluded " + std::to_string(i)));
        sk_GENERAL_SUBTREE_push(nc->excludedSubtrees, t);
    }
    return nc;
}

std::unique_ptr<Certificate> makeCert(const std::string& subject, const std::string& issuer,
                                      EVP_PKEY* key, EVP_PKEY* signer, bool ca,
                                      NAME_CONSTRAINTS* nc) {
    X509* x =
        newBenchCert(subject, issuer, key, ca, static_cast<long>(subject.size()) + (nc ? 100 : 0));
    if (nc != nullptr) {
        X509_add1_ext_i2d(x, NID_name_constraints, nc, 1, 0);
        NAME_CONSTRAINTS_free(nc);
    }
    X509_sign(x, signer, EVP_sha256());
    auto c = ourCertificate(x);
    X509_free(x);
    return c;
}

} // namespace

int main() {
    EVP_PKEY* rootKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* interKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* leafKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!rootKey || !interKey || !leafKey) return 1;
    auto plainRoot = makeCert("Bench Root", "Bench Root", rootKey, rootKey, true, nullptr);
    auto constrainedRoot =
        makeCert("Bench Root", "Bench Root", rootKey, rootKey, true, excludedOrgs());
    auto inter = makeCert("Bench Intermediate", "Bench Root", interKey, rootKey, true, nullptr);
    auto leaf = makeCert("Bench Leaf", "Bench Intermediate", leafKey, interKey, false, nullptr);
    EVP_PKEY_free(rootKey);
    EVP_PKEY_free(interKey);
    EVP_PKEY_free(leafKey);
    if (!plainRoot || !constrainedRoot || !inter || !leaf) return 1;

    auto checks = [&](Certificate* root) {
        return [&, root] {
            const std::vector<Certificate*> chain{leaf.get(), inter.get(), root};
            LogNull quiet;
            for (int n = 0; n < kChecks; ++n)
                if (checkCertPath(chain, CertPathPolicy{}, quiet) != CertPathError::None)
                    return false;
            return true;
        };
    };
    const bench::Medians m =
        bench::alternate({.run = checks(constrainedRoot.get())}, {.run = checks(plainRoot.get())},
                         {.runs = 5, .clock = bench::Clock::processor, .sync = false});
    if (!m.ok) return 1;
    std::printf("path check, root with %d excluded directory names: %.1f us; without: %.1f us\n",
                kSubtrees, m.ours / kChecks * 1e6, m.peer / kChecks * 1e6);
    bench::printRatio("path check under 50 directoryName subtrees", "no subtrees", m.ours, m.peer,
                      2.0);
    return 0;
}
