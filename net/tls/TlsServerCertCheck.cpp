#include "net/tls/TlsServerCertCheck.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/Certificate.h"
#include "pki/SystemCerts.h"
#include "pki/asn1/DerItem.h"
#include "pki/x509/TessaroX509.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace tessaro::tlscert {

namespace {

std::string lower(const char* s) {
    std::string out = s != nullptr ? s : "";
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

// The DNS names and IP addresses (as text) of a subjectAltName extension.
void subjectAltNames(const DataBuffer& ext, std::vector<std::string>& dns,
                     std::vector<std::string>& ips) {
    const uint8_t* p = ext.getData();
    const uint8_t* end = p + ext.getSize();
    DerItem item;
    // Some readers hand the extension value still wrapped in its OCTET STRING.
    if (p != end && *p == 0x04) {
        if (!readDerItem(p, end, item)) return;
        p = item.content;
        end = p + item.length;
    }
    if (!readDerItem(p, end, 0x30, item)) return;
    p = item.content;
    end = p + item.length;
    while (p < end) {
        if (!readDerItem(p, end, item)) return;
        if (item.tag == 0x82) {
            dns.emplace_back(reinterpret_cast<const char*>(item.content), item.length);
        } else if (item.tag == 0x87 && item.length == 4) {
            const uint8_t* a = item.content;
            char ip[20];
            std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            ips.emplace_back(ip);
        }
    }
}

bool isIpv4(const std::string& h) {
    int dots = 0;
    for (char c : h) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

} // namespace

bool hostMatchesPattern(const char* pattern, const char* host) {
    const std::string p = lower(pattern), h = lower(host);
    if (p.empty() || h.empty()) return false;
    if (p.compare(0, 2, "*.") != 0) return p == h;
    // "*.a.b": the host is one label more than "a.b", and "a.b" itself must
    // hold at least two labels.
    const std::string suffix = p.substr(1);
    if (std::count(suffix.begin(), suffix.end(), '.') < 2) return false;
    if (h.size() <= suffix.size() ||
        h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string label = h.substr(0, h.size() - suffix.size());
    return !label.empty() && label.find('.') == std::string::npos && !isIpv4(h);
}

bool hostNameMatches(TessaroX509& leaf, const char* host, LogBase& log) {
    const std::string h = lower(host);
    LogNull quiet;
    DataBuffer ext;
    std::vector<std::string> dns, ips;
    if (leaf.getExtensionData("2.5.29.17", ext, quiet)) subjectAltNames(ext, dns, ips);
    if (isIpv4(h)) {
        for (const auto& ip : ips)
            if (ip == h) return true;
        log.LogData("hostName", h.c_str());
        return false;
    }
    for (const auto& d : dns) {
        if (hostMatchesPattern(d.c_str(), h.c_str())) return true;
    }
    if (dns.empty()) {
        XString cn;
        if (leaf.getSubjectCN(cn, quiet) && hostMatchesPattern(cn.getUtf8(), h.c_str()))
            return true;
        log.LogData("certSubjectCN", cn.getUtf8());
    }
    for (const auto& d : dns)
        log.LogData("certDnsName", d.c_str());
    log.LogData("hostName", h.c_str());
    return false;
}

CertPathError chainIsTrusted(Certificate& leaf,
                             const std::vector<std::unique_ptr<Certificate>>& presented,
                             uint32_t leafKeyUsage, LogBase& log, bool verbose) {
    SystemCerts stores;
    CertPathPolicy policy;
    policy.purpose = CertPurpose::TlsServer;
    policy.leafKeyUsage = leafKeyUsage;
    return verifyCertChain(leaf, presented, policy, stores, log, verbose);
}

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
