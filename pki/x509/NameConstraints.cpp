#include "pki/x509/NameConstraints.h"

#include "pki/asn1/DerItem.h"
#include "pki/x509/CertNames.h"
#include "pki/x509/CertProfile.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace tessaro {

namespace {

constexpr uint8_t kRfc822 = 1, kDns = 2, kDirectory = 4, kIp = 7;

bool isCheckedForm(uint8_t type) {
    return type == kRfc822 || type == kDns || type == kDirectory || type == kIp;
}

std::string_view bytesText(const std::vector<uint8_t>& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// Both sides are in dnsKey form already.
bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "example.org" covers itself and every name below it; ".example.org" only
// the names below it; an empty base covers every name.
bool dnsWithin(std::string_view name, std::string_view base) {
    if (base.empty()) return true;
    const std::string n = certnames::dnsKey(name), b = certnames::dnsKey(base);
    if (b.empty()) return true;
    if (b[0] == '.') return n.size() > b.size() && endsWith(n, b);
    return n == b || endsWith(n, "." + b);
}

// "user@host" is that mailbox; "host" every mailbox at that host;
// ".example.org" every mailbox at a host below it.
bool mailWithin(std::string_view name, std::string_view base) {
    if (base.empty()) return true;
    if (base.find('@') != std::string_view::npos) return certnames::mailboxMatches(base, name);
    const std::string domain = certnames::dnsKey(name.substr(name.rfind('@') + 1));
    const std::string b = certnames::dnsKey(base);
    if (!b.empty() && b[0] == '.') return domain.size() > b.size() && endsWith(domain, b);
    return domain == b;
}

// An address of 4 or 16 bytes against an address and mask of twice that.
bool ipWithin(const std::vector<uint8_t>& addr, const std::vector<uint8_t>& base) {
    if (base.size() != 2 * addr.size()) return false;
    for (size_t i = 0; i < addr.size(); ++i) {
        const uint8_t mask = base[addr.size() + i];
        if ((addr[i] & mask) != (base[i] & mask)) return false;
    }
    return true;
}

// The RDNs of a Name's DER, each as its whole encoding; false when malformed.
bool rdnsOf(const std::vector<uint8_t>& der, std::vector<std::string_view>& out) {
    const uint8_t* p = der.data();
    const uint8_t* end = p + der.size();
    DerItem name;
    if (!readDerItem(p, end, 0x30, name) || p != end) return false;
    p = name.content;
    end = p + name.length;
    while (p < end) {
        DerItem rdn;
        if (!readDerItem(p, end, 0x31, rdn)) return false;
        out.emplace_back(reinterpret_cast<const char*>(rdn.start), rdn.total);
    }
    return true;
}

// A directory name lies within a base that is its leading RDNs.
bool dirWithin(const std::vector<uint8_t>& name, const std::vector<uint8_t>& base) {
    std::vector<std::string_view> n, b;
    if (!rdnsOf(name, n) || !rdnsOf(base, b) || b.size() > n.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (n[i] != b[i]) return false;
    return true;
}

// Whether a name is well formed for its form; one that is not cannot be
// shown to lie outside an excluded subtree and is refused.
bool wellFormedName(uint8_t type, const std::vector<uint8_t>& value) {
    switch (type) {
    case kDns:
        return certnames::isDnsNameText(bytesText(value));
    case kRfc822:
        return certnames::isMailboxText(bytesText(value));
    case kIp:
        return value.size() == 4 || value.size() == 16;
    default:
        return true;
    }
}

bool withinSubtree(uint8_t type, const std::vector<uint8_t>& value, const GeneralName& base) {
    switch (type) {
    case kDns:
        return dnsWithin(bytesText(value), bytesText(base.value));
    case kRfc822:
        return mailWithin(bytesText(value), bytesText(base.value));
    case kIp:
        return ipWithin(value, base.value);
    case kDirectory:
        return dirWithin(value, base.value);
    default:
        return false;
    }
}

std::string describeName(uint8_t type, const std::vector<uint8_t>& value) {
    switch (type) {
    case kDns:
        return "DNS name \"" + certnames::loggable(bytesText(value)) + "\"";
    case kRfc822:
        return "e-mail address \"" + certnames::loggable(bytesText(value)) + "\"";
    case kIp: {
        std::string out = "IP address ";
        char part[8];
        for (size_t i = 0; i < value.size(); ++i) {
            if (value.size() == 4)
                std::snprintf(part, sizeof part, i ? ".%u" : "%u", value[i]);
            else
                std::snprintf(part, sizeof part, i == 0 ? "%02x" : (i % 2 ? "%02x" : ":%02x"),
                              value[i]);
            out += part;
        }
        return out;
    }
    case kDirectory:
        return "subject name";
    case 0:
        return "otherName";
    case 3:
        return "x400Address";
    case 5:
        return "ediPartyName";
    case 6:
        return "URI \"" + certnames::loggable(bytesText(value)) + "\"";
    case 8:
        return "registeredID";
    default:
        return "name of form " + std::to_string(type);
    }
}

// One name against the CA's subtrees of its form (minimum and maximum are
// refused before, by nameConstraintsCheckable).
bool nameWithin(const CertProfile& ca, uint8_t type, const std::vector<uint8_t>& value,
                std::string& why) {
    bool hasPermitted = false, permitted = false, hasExcluded = false, excluded = false;
    const bool ok = wellFormedName(type, value);
    for (const NameSubtree& t : ca.permittedSubtrees) {
        if (t.base.type != type) continue;
        hasPermitted = true;
        permitted = permitted || (ok && withinSubtree(type, value, t.base));
    }
    for (const NameSubtree& t : ca.excludedSubtrees) {
        if (t.base.type != type) continue;
        hasExcluded = true;
        excluded = excluded || !ok || withinSubtree(type, value, t.base);
    }
    if (!hasPermitted && !hasExcluded) return true;
    if (!isCheckedForm(type)) {
        why = "the CA constrains names of a form that is not checked, and the certificate holds "
              "a " +
              describeName(type, value) + ".";
        return false;
    }
    if (excluded) {
        why = "the " + describeName(type, value) + " is excluded by the CA's name constraints.";
        return false;
    }
    if (hasPermitted && !permitted) {
        why = "the " + describeName(type, value) + " is outside the CA's permitted names.";
        return false;
    }
    return true;
}

// A common name that reads as a host name.
bool commonNameIsHost(const std::string& cn, bool tlsServer) {
    if (!certnames::isDnsNameText(cn) || cn.find('*') != std::string::npos) return false;
    return tlsServer || cn.find('.') != std::string::npos;
}

} // namespace

bool nameConstraintsCheckable(const CertProfile& ca, bool critical, std::string& why) {
    for (const auto* list : {&ca.permittedSubtrees, &ca.excludedSubtrees})
        for (const NameSubtree& t : *list) {
            if (!t.plain) {
                why = "a name constraint gives a minimum or maximum.";
                return false;
            }
            if (critical && !isCheckedForm(t.base.type)) {
                why = "a critical name constraint is of a form that is not checked (" +
                      describeName(t.base.type, t.base.value) + ").";
                return false;
            }
        }
    return true;
}

bool namesWithinConstraints(const CertProfile& ca, const CertProfile& cert, bool endEntity,
                            bool tlsServer, std::string& why) {
    std::vector<std::string_view> rdns;
    if (rdnsOf(cert.subjectName, rdns) && !rdns.empty() &&
        !nameWithin(ca, kDirectory, cert.subjectName, why))
        return false;
    for (const std::string& mail :
         certnames::nameAttributeValues(cert.subjectName, certnames::kEmailAddressOid)) {
        if (!nameWithin(ca, kRfc822, std::vector<uint8_t>(mail.begin(), mail.end()), why))
            return false;
    }
    bool hasDns = false;
    for (const GeneralName& n : cert.altNames) {
        hasDns = hasDns || n.type == kDns;
        if (!nameWithin(ca, n.type, n.value, why)) return false;
    }
    if (endEntity && !hasDns) {
        for (const std::string& cn :
             certnames::nameAttributeValues(cert.subjectName, certnames::kCommonNameOid)) {
            if (!commonNameIsHost(cn, tlsServer)) continue;
            if (!nameWithin(ca, kDns, std::vector<uint8_t>(cn.begin(), cn.end()), why))
                return false;
        }
    }
    return true;
}

} // namespace tessaro
