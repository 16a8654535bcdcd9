/*
 * Decides whether a server's certificate may stand for the host a client meant to reach, and which
 * alert number fits a refusal. The name check and the chain check are independent: neither calls
 * the other, so a caller needs both to pass. The alert mapping takes the chain check's result.
 */
#include "net/tls/TlsServerCertCheck.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "pki/Certificate.h"
#include "pki/SystemCerts.h"
#include "pki/x509/CertNames.h"
#include "pki/x509/CertProfile.h"
#include "pki/x509/TessaroX509.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tessaro::tlscert {

bool hostNameMatches(TessaroX509& leaf, const char* host, LogBase& log) {
    const std::string h = certnames::dnsKey(host != nullptr ? host : "");
    LogNull quiet;
    CertProfile profile;
    // The names are parsed afresh from the DER. Malformed names refuse the certificate outright,
    // so a partly read list is never matched.
    if (!profile.load(leaf.derBuffer(), quiet) || profile.namesMalformed) {
        log.LogError("The server certificate cannot be read for its names.");
        return false;
    }
    std::vector<std::string> dns, ips;
    for (const GeneralName& n : profile.altNames) {
        if (n.type == 2) {
            dns.emplace_back(n.value.begin(), n.value.end());
        } else if (n.type == 7 && n.value.size() == 4) {
            char ip[20];
            std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", n.value[0], n.value[1], n.value[2],
                          n.value[3]);
            ips.emplace_back(ip);
        }
    }
    // An IPv4 host is settled here by exact text, before the DNS names and the common name, so
    // neither can vouch for an address.
    if (certnames::isIpv4Text(h)) {
        for (const auto& ip : ips)
            if (ip == h) return true;
        log.LogData("hostName", h.c_str());
        return false;
    }
    for (const auto& d : dns) {
        if (certnames::dnsNameMatches(d, h)) return true;
    }
    if (dns.empty()) {
        // The common name counts only without DNS names; the first one, whole.
        const std::vector<std::string> cns =
            certnames::nameAttributeValues(profile.subjectName, certnames::kCommonNameOid);
        if (!cns.empty() && certnames::dnsNameMatches(cns.front(), h)) return true;
        log.LogData("certSubjectCN", cns.empty() ? "" : certnames::loggable(cns.front()).c_str());
    }
    for (const auto& d : dns)
        log.LogData("certDnsName", certnames::loggable(d).c_str());
    log.LogData("hostName", h.c_str());
    return false;
}

CertPathError chainIsTrusted(Certificate& leaf,
                             const std::vector<std::unique_ptr<Certificate>>& presented,
                             uint32_t leafKeyUsage, LogBase& log, bool verbose) {
    // The stores and the policy live for this one call, so nothing carries over between
    // connections.
    SystemCerts stores;
    CertPathPolicy policy;
    policy.purpose = CertPurpose::TlsServer;
    policy.leafKeyUsage = leafKeyUsage;
    return verifyCertChain(leaf, presented, policy, stores, log, verbose);
}

// The 0 for None means there is nothing to refuse. It must not be sent, as alert number 0 is
// close_notify.
int32_t alertForCertError(CertPathError e) {
    switch (e) {
    case CertPathError::None:
        return 0;
    case CertPathError::Expired:
        return 45; // certificate_expired
    case CertPathError::UntrustedRoot:
        return 48; // unknown_ca
    case CertPathError::KeyUsage:
    case CertPathError::CriticalExtension:
    case CertPathError::WeakAlgorithm:
        return 43; // unsupported_certificate
    default:
        return 42; // bad_certificate
    }
}

} // namespace tessaro::tlscert
