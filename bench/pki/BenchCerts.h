// Certificates made with libcrypto for the path-check benchmarks: the parts
// every bench chain shares, so that each program adds only its extensions.
#pragma once

#include "core/log/LogNull.h"
#include "pki/Certificate.h"

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

namespace tessaro::bench {

inline X509_NAME* orgName(const std::string& org) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
    return n;
}

// An unsigned v3 certificate valid from yesterday for 30 days, with its
// basic constraints; the caller adds extensions and signs it.
inline X509* newBenchCert(const std::string& subject, const std::string& issuer, EVP_PKEY* key,
                          bool ca, long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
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
    return x;
}

// The library's own reading of a libcrypto certificate.
inline std::unique_ptr<Certificate> ourCertificate(X509* x) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    LogNull quiet;
    std::unique_ptr<Certificate> c;
    if (len > 0) c = Certificate::createFromDer(der, static_cast<uint32_t>(len), quiet, false);
    OPENSSL_free(der);
    return c;
}

} // namespace tessaro::bench
