// The path check of a leaf, an intermediate and a root whose name
// constraints exclude 50 directory names (none of the chain's), against the
// same check of the same chain under a root without constraints: what the
// constraints add to every TLS handshake under such a root. The certificates
// are made here with libcrypto (EC P-256). Processor time, the median of
// five rounds of 2,000 checks each side.
#include "bench/Timing.h"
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

namespace {

constexpr int kChecks = 2000;
constexpr int kSubtrees = 50;

X509_NAME* orgName(const std::string& org) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
    return n;
}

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
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(subject.size()) + (nc ? 100 : 0));
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
    X509_NAME* s = orgName(subject);
    X509_NAME* i = orgName(issuer);
    X509_set_subject_name(x, s);
    X509_set_issuer_name(x, i);
    X509_NAME_free(s);
    X509_NAME_free(i);
    X509_set_pubkey(x, key);
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = ca ? 0xFF : 0;
    X509_add1_ext_i2d(x, NID_basic_constraints, bc, 1, 0);
    BASIC_CONSTRAINTS_free(bc);
    if (nc != nullptr) {
        X509_add1_ext_i2d(x, NID_name_constraints, nc, 1, 0);
        NAME_CONSTRAINTS_free(nc);
    }
    X509_sign(x, signer, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    X509_free(x);
    LogNull quiet;
    std::unique_ptr<Certificate> c;
    if (len > 0) c = Certificate::createFromDer(der, static_cast<uint32_t>(len), quiet, false);
    OPENSSL_free(der);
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
