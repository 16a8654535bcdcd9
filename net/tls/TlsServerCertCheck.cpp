#include "net/tls/TlsServerCertCheck.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/Certificate.h"
#include "pki/SystemCerts.h"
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

// Reads one DER tag and length at p (within end); false when malformed.
bool readTlv(const uint8_t*& p, const uint8_t* end, uint8_t& tag, uint32_t& length) {
    if (end - p < 2) return false;
    tag = *p++;
    uint32_t n = *p++;
    if (n & 0x80) {
        const uint32_t bytes = n & 0x7F;
        if (bytes == 0 || bytes > 3 || uint32_t(end - p) < bytes) return false;
        n = 0;
        for (uint32_t i = 0; i < bytes; ++i)
            n = (n << 8) | *p++;
    }
    if (uint32_t(end - p) < n) return false;
    length = n;
    return true;
}

// The DNS names and IP addresses (as text) of a subjectAltName extension.
void subjectAltNames(const DataBuffer& ext, std::vector<std::string>& dns,
                     std::vector<std::string>& ips) {
    const uint8_t* p = ext.getData();
    const uint8_t* end = p + ext.getSize();
    uint8_t tag;
    uint32_t len;
    // Some readers hand the extension value still wrapped in its OCTET STRING.
    if (p != end && *p == 0x04) {
        if (!readTlv(p, end, tag, len)) return;
        end = p + len;
    }
    if (!readTlv(p, end, tag, len) || tag != 0x30) return;
    end = p + len;
    while (p < end) {
        if (!readTlv(p, end, tag, len)) return;
        if (tag == 0x82) {
            dns.emplace_back(reinterpret_cast<const char*>(p), len);
        } else if (tag == 0x87 && len == 4) {
            char ip[20];
            std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
            ips.emplace_back(ip);
        }
        p += len;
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

// Within its validity period; a certificate the stores cannot read counts
// as not valid.
bool validNow(Certificate& cert, LogBase& log) {
    LogNull quiet;
    if (cert.ensureMsCertificate(quiet) && !cert.isExpired(quiet)) return true;
    XString dn;
    cert.getSubjectDN(dn, quiet);
    log.LogData("certificate", dn.getUtf8());
    log.LogError("A certificate of the chain is expired or not yet valid.");
    return false;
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

bool chainIsTrusted(Certificate& leaf, std::vector<std::unique_ptr<Certificate>>& presented,
                    LogBase& log, bool verbose) {
    LogNull quiet;
    Certificate* current = &leaf;
    std::vector<Certificate*> used;
    for (int depth = 0; depth < SystemCerts::kMaxChainLength; ++depth) {
        if (!validNow(*current, log)) return false;
        XString issuerDn;
        current->getIssuerDN(issuerDn, quiet);
        Certificate* next = nullptr;
        for (auto& c : presented) {
            if (c.get() == current || std::find(used.begin(), used.end(), c.get()) != used.end())
                continue;
            XString subject;
            c->getSubjectDN(subject, quiet);
            if (subject.getUtf8Sb().equals(issuerDn.getUtf8()) &&
                current->verifyCertSignature(*c, quiet)) {
                next = c.get();
                break;
            }
        }
        if (next == nullptr) break;
        used.push_back(next);
        current = next;
    }
    // The rest of the way, and the trust anchor, come from the stores.
    SystemCerts stores;
    std::vector<std::unique_ptr<Certificate>> chain;
    bool completed = false;
    LogBase& chainLog = verbose ? log : static_cast<LogBase&>(quiet);
    if (!stores.BuildCertChain(current, true, chain, completed, chainLog, verbose)) {
        log.LogError("A certificate signature in the chain does not verify.");
        return false;
    }
    if (!completed) {
        log.LogError("The certificate chain does not end in a trusted root certificate.");
        return false;
    }
    for (auto& c : chain)
        if (!validNow(*c, log)) return false;
    return true;
}

} // namespace tessaro::tlscert
