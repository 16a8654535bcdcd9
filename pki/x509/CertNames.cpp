/*
 * Decides whether names from a certificate match a host or mailbox, and walks the DER of a Name to
 * collect its attribute values. The matchers first refuse text with bytes such a name cannot hold,
 * then compare a normalised form. The walk hands raw items to a callback, and nameAttributeValues
 * turns them into strings for comparing. Nothing is kept between calls.
 */
#include "pki/x509/CertNames.h"

#include "pki/asn1/DerItem.h"

#include <algorithm>
#include <cstdio>

namespace tessaro::certnames {

namespace {

bool isDnsByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '*';
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test must come first: std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lowerAscii(x) == lowerAscii(y);
           });
}

// The value's bytes; a BMPString only when every code unit is ASCII.
std::string attributeText(const DerItem& v) {
    const char* bytes = reinterpret_cast<const char*>(v.content);
    if (v.tag != 0x1E) return std::string(bytes, v.length);
    std::string out;
    // A lone NUL stands for text that cannot be read; both name checks refuse that byte, so it
    // matches nothing. The bytes 00 48 00 69 give "Hi", while 00 E9 or an odd length gives the
    // NUL.
    if (v.length % 2 != 0) return std::string(1, '\0');
    for (uint32_t i = 0; i < v.length; i += 2) {
        if (v.content[i] != 0 || v.content[i + 1] >= 0x80) return std::string(1, '\0');
        out += char(v.content[i + 1]);
    }
    return out;
}

} // namespace

bool isIpv4Text(std::string_view h) {
    int dots = 0;
    for (char c : h) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

bool isDnsNameText(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), isDnsByte);
}

bool isMailboxText(std::string_view name) {
    const size_t at = name.rfind('@');
    if (at == std::string_view::npos || at == 0) return false;
    // The pair of tests also refuses bytes above 0x7F, whether char is signed (negative) or
    // unsigned (above '~').
    for (char c : name.substr(0, at))
        if (c <= ' ' || c > '~') return false;
    return isDnsNameText(name.substr(at + 1));
}

std::string dnsKey(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        c = lowerAscii(c);
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

bool dnsNameMatches(std::string_view pattern, std::string_view host) {
    if (!isDnsNameText(pattern) || !isDnsNameText(host)) return false;
    const std::string p = dnsKey(pattern), h = dnsKey(host);
    if (p.empty() || h.empty() || h.find('*') != std::string::npos) return false;
    // Any other pattern is compared literally. As the host holds no '*', one like "w*.example.org"
    // matches nothing.
    if (p.compare(0, 2, "*.") != 0) return p == h;
    // "*.a.b": the host is one label more than "a.b", and "a.b" itself must
    // hold at least two labels.
    const std::string suffix = p.substr(1);
    // The suffix keeps its leading dot: "*.example.org" gives ".example.org" with two dots and
    // passes, "*.org" gives one and fails.
    if (std::count(suffix.begin(), suffix.end(), '.') < 2 || suffix.find('*') != std::string::npos)
        return false;
    if (h.size() <= suffix.size() ||
        h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string label = h.substr(0, h.size() - suffix.size());
    return label.find('.') == std::string::npos && !isIpv4Text(h);
}

bool mailboxMatches(std::string_view certAddress, std::string_view mailbox) {
    if (!isMailboxText(certAddress) || !isMailboxText(mailbox)) return false;
    const size_t at = certAddress.rfind('@');
    if (at != mailbox.rfind('@')) return false;
    return certAddress.substr(0, at) == mailbox.substr(0, at) &&
           equalsIgnoringCase(certAddress.substr(at + 1), mailbox.substr(at + 1));
}

bool forEachNameAttribute(
    const std::vector<uint8_t>& nameDer, bool strict,
    const std::function<bool(size_t rdn, const DerItem& oid, const DerItem& value)>& fn) {
    const uint8_t* p = nameDer.data();
    const uint8_t* end = p + nameDer.size();
    DerItem name;
    if (!readDerItem(p, end, 0x30, name)) return false;
    // Bytes after the Name do not stop the walk, but they make the result false in both modes.
    bool whole = p == end;
    p = name.content;
    end = p + name.length;
    for (size_t index = 0; p < end; ++index) {
        DerItem rdn;
        if (!readDerItem(p, end, 0x31, rdn)) return false;
        if (strict && rdn.length == 0) return false;
        const uint8_t* a = rdn.content;
        const uint8_t* aend = a + rdn.length;
        while (a < aend) {
            DerItem atv, oid, value;
            if (!readDerItem(a, aend, 0x30, atv)) return false;
            const uint8_t* v = atv.content;
            const uint8_t* vend = v + atv.length;
            const bool read = readDerItem(v, vend, 0x06, oid) && readDerItem(v, vend, value);
            if (!read || v != vend) {
                if (strict) return false;
                whole = false;
                // Moving on is possible because a already stands past this attribute.
                if (!read) continue;
            }
            if (!fn(index, oid, value)) return false;
        }
    }
    return whole;
}

std::vector<std::string> nameAttributeValues(const std::vector<uint8_t>& nameDer,
                                             std::string_view oidContent) {
    std::vector<std::string> out;
    // A Name that does not decode gives the values before the fault.
    (void)forEachNameAttribute(nameDer, false,
                               [&](size_t, const DerItem& oid, const DerItem& value) {
                                   if (std::string_view(reinterpret_cast<const char*>(oid.content),
                                                        oid.length) == oidContent)
                                       out.push_back(attributeText(value));
                                   return true;
                               });
    return out;
}

std::string loggable(std::string_view name) {
    std::string out;
    char hex[8];
    for (char c : name) {
        if (c >= ' ' && c <= '~' && c != '\\') {
            out += c;
        } else {
            // The cast keeps a negative char from being widened: 0xE9 prints as \xE9. Escaping the
            // backslash too keeps a literal "\x00" in a name distinct from a real NUL.
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

} // namespace tessaro::certnames
