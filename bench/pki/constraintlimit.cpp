// Path checks whose name constraints come just under the comparison limit:
// an intermediate's excluded subtrees times its leaf's names a little below
// 2^20 pairs, none of them excluded, so that every pair is compared. Each
// row times our path check against libcrypto's X509_verify_cert (what
// `openssl verify` runs) on the same three certificates, made here with
// libcrypto (EC P-256). Processor time, the median of three rounds.
#include "bench/Ratio.h"
#include "bench/Timing.h"
#include "bench/pki/BenchCerts.h"
#include "core/log/LogNull.h"
#include "pki/CertPathCheck.h"
#include "pki/Certificate.h"

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <string>
#include <string_view>
#include <vector>

using namespace tessaro;
using tessaro::bench::newBenchCert;
using tessaro::bench::orgName;
using tessaro::bench::ourCertificate;

namespace {

// The returned name belongs to the caller. GENERAL_NAME_set0_value takes over the string without
// copying it, so `s` must not be freed here. `type` has to be one held as an IA5 string, such as
// GEN_DNS or GEN_EMAIL.
GENERAL_NAME* textName(int type, const std::string& text) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
    GENERAL_NAME_set0_value(g, type, s);
    return g;
}

// The X509_NAME from orgName passes to the GENERAL_NAME, so freeing the returned name frees both.
GENERAL_NAME* dirName(const std::string& org) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_DIRNAME, orgName(org));
    return g;
}

// One row: the intermediate's excluded bases and the leaf's names.
struct Row {
    const char* what;
    // Called with 0 to bases - 1. Each call must return a new GENERAL_NAME, because the
    // certificate's subtree list takes ownership and frees it.
    std::function<GENERAL_NAME*(int)> base;
    int bases;
    std::function<GENERAL_NAME*(int)> name;
    int names;
};

// Builds and signs one certificate of the chain. `excluded` supplies only the row's bases and
// `sans` only its names, so the same Row serves the intermediate and the leaf; null leaves the
// extension out.
X509* makeX509(const std::string& subject, const std::string& issuer, EVP_PKEY* key,
               EVP_PKEY* signer, bool ca, const Row* excluded, const Row* sans) {
    // The subject's length serves as serial number: 10 for the root and 18 for the intermediate,
    // which share an issuer. The leaf has 10 again, but under another issuer, so issuer and serial
    // still identify each certificate.
    X509* x = newBenchCert(subject, issuer, key, ca, static_cast<long>(subject.size()));
    if (excluded != nullptr) {
        NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
        nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
        for (int k = 0; k < excluded->bases; ++k) {
            GENERAL_SUBTREE* t = GENERAL_SUBTREE_new();
            // GENERAL_SUBTREE_new already allocates an empty base, which would leak if it were
            // just overwritten.
            GENERAL_NAME_free(t->base);
            t->base = excluded->base(k);
            sk_GENERAL_SUBTREE_push(nc->excludedSubtrees, t);
        }
        // The extension is stored as encoded DER, so the structure stays ours and is freed right
        // after. The 1 marks it critical; the alternative names below are added as not critical.
        X509_add1_ext_i2d(x, NID_name_constraints, nc, 1, 0);
        NAME_CONSTRAINTS_free(nc);
    }
    if (sans != nullptr) {
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (int k = 0; k < sans->names; ++k)
            sk_GENERAL_NAME_push(names, sans->name(k));
        X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, 0);
        GENERAL_NAMES_free(names);
    }
    // Signing comes last because the signature covers the extensions; one added afterwards would
    // invalidate it.
    X509_sign(x, signer, EVP_sha256());
    return x;
}

// Built by appending: "literal" + std::string draws a false -Wrestrict from
// GCC 12 in release builds.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts)
        out.append(p);
    return out;
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int k = 0; k < times; ++k)
        out += piece;
    return out;
}

// A host of about 200 characters that every base and name of a row share
// but for its first label, so that comparisons run to their ends.
const std::string kLongTail = repeated("abcdefghijklmnopqrstuvwxyz0123.", 6) + "test";

// Builds the row's three certificates, checks them once untimed on each side, then times both
// sides on the same objects. False means that a certificate could not be read, libcrypto rejected
// the chain or a timed run failed; a refusal by our check alone does not count as failure.
bool runRow(const Row& row, EVP_PKEY* rootKey, EVP_PKEY* interKey, EVP_PKEY* leafKey) {
    X509* root = makeX509("Bench Root", "Bench Root", rootKey, rootKey, true, nullptr, nullptr);
    X509* inter =
        makeX509("Bench Intermediate", "Bench Root", interKey, rootKey, true, &row, nullptr);
    X509* leaf =
        makeX509("Bench Leaf", "Bench Intermediate", leafKey, interKey, false, nullptr, &row);
    auto r = ourCertificate(root), i = ourCertificate(inter), l = ourCertificate(leaf);
    bool ok = r && i && l;
    LogNull quiet;
    // Leaf first, root last. The vector only borrows the certificates, which `r`, `i` and `l` keep
    // alive until the function returns.
    const std::vector<Certificate*> chain{l.get(), i.get(), r.get()};
    // Names past the DNS limits are refused here where libcrypto takes them:
    // the row then times the refusal.
    const CertPathError verdict =
        ok ? checkCertPath(chain, CertPathPolicy{}, quiet) : CertPathError::None;
    if (verdict != CertPathError::None) std::printf("%s: refused by our check\n", row.what);
    X509_STORE* store = X509_STORE_new();
    // The root alone is trusted. The store takes its own reference, so `root` still needs its
    // X509_free below.
    X509_STORE_add_cert(store, root);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // The stack takes no reference of its own, and sk_X509_free releases just the stack, so the
    // intermediate is freed separately.
    sk_X509_push(untrusted, inter);
    // A context serves one verification, so every run makes a new one and its setup counts towards
    // libcrypto's time.
    auto peerVerify = [&] {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, untrusted);
        const bool good = X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        return good;
    };
    ok = ok && peerVerify();
    if (ok) {
        // Our side succeeds by repeating the first verdict, whichever it was, so a refused row can
        // be timed too.
        const bench::Medians m = bench::alternate(
            {.run = [&] { return checkCertPath(chain, CertPathPolicy{}, quiet) == verdict; }},
            {.run = peerVerify}, {.runs = 3, .clock = bench::Clock::processor, .sync = false});
        ok = m.ok;
        if (ok) {
            std::printf("%s: ours %.1f ms, libcrypto %.1f ms\n", row.what, m.ours * 1e3,
                        m.peer * 1e3);
            bench::printRatio(row.what, "openssl verify", m.ours, m.peer, 5.0);
        }
    } else {
        std::printf("%s: a check failed (ours or libcrypto's)\n", row.what);
    }
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    X509_free(root);
    X509_free(inter);
    X509_free(leaf);
    return ok;
}

} // namespace

int main() {
    // One key per role serves all rows, so key generation stays outside the timings.
    EVP_PKEY* rootKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* interKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY* leafKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!rootKey || !interKey || !leafKey) return 1;
    // 1,999 labels "a" and "test" make 2,000. The index put in front joins the first label ("0a",
    // "1a"), so the count stays the same while the bases differ.
    const std::string manyLabels = repeated("a.", 1999) + "test";
    // Bases times names stays just under 2^20 = 1,048,576: 256 x 4,094 = 1,048,064 in the first
    // row and 1,024 x 1,022 = 1,046,528 in the others. Changing one count means adjusting the
    // other.
    const std::vector<Row> rows = {
        {"nc: 256 bases of 2,000 labels, 4,094 wildcard names",
         [&](int k) {
             return textName(GEN_DNS, join({std::to_string(k), manyLabels}));
         },
         256,
         [](int k) {
             return textName(GEN_DNS, join({"*.w", std::to_string(k), ".test"}));
         },
         4094},
        {"nc: 1,024 long bases, 1,022 long wildcard names",
         [](int k) {
             // Bases begin with "b" and names have "n" in the same place, so they part only at
             // that label, after the whole shared tail.
             return textName(GEN_DNS, join({"b", std::to_string(k), ".", kLongTail}));
         },
         1024,
         [](int k) {
             return textName(GEN_DNS, join({"*.n", std::to_string(k), ".", kLongTail}));
         },
         1022},
        {"nc: 1,024 bases of 122 labels, 1,022 names of 120 stars",
         [](int k) {
             // 1 + 120 + 1 = 122 labels. With the longest index, 1023, the name has 5 + 1 + 240 +
             // 4 = 250 characters.
             return textName(GEN_DNS,
                             join({"x", std::to_string(k), ".", repeated("a.", 120), "test"}));
         },
         1024,
         [](int k) {
             return textName(GEN_DNS,
                             join({"q", std::to_string(k), ".", repeated("*.", 120), "test"}));
         },
         1022},
        {"nc: 1,024 bases, 1,022 names of 63-byte star labels",
         [](int k) {
             // With a four-digit index the first label has 1 + 4 + 58 = 63 characters, the longest
             // DNS allows.
             return textName(GEN_DNS, join({"b", std::to_string(k), repeated("a", 58), ".test"}));
         },
         1024,
         [](int) {
             // 1 + 31 x 2 = 63 characters, with 32 stars in one label. The index is unused, so all
             // 1,022 names are equal.
             return textName(GEN_DNS, join({"*", repeated("c*", 31), ".test"}));
         },
         1022},
        {"nc: 1,024 mailbox bases, 1,022 addresses",
         [](int k) {
             // No dot follows the index, so it merges with the tail's first label. The local part
             // is the same on both sides; "b" against "n" keeps the hosts apart.
             return textName(GEN_EMAIL, join({"user@b", std::to_string(k), kLongTail}));
         },
         1024,
         [](int k) {
             return textName(GEN_EMAIL, join({"user@n", std::to_string(k), kLongTail}));
         },
         1022},
        {"nc: 1,024 directoryName bases, 1,022 names",
         [](int k) { return dirName("Excluded Organisation " + std::to_string(k)); }, 1024,
         [](int k) { return dirName("Leaf Organisation " + std::to_string(k)); }, 1022},
    };
    bool ok = true;
    // runRow stands before `&& ok`, so the remaining rows still run after one has failed.
    for (const Row& row : rows)
        ok = runRow(row, rootKey, interKey, leafKey) && ok;
    EVP_PKEY_free(rootKey);
    EVP_PKEY_free(interKey);
    EVP_PKEY_free(leafKey);
    return ok ? 0 : 1;
}
