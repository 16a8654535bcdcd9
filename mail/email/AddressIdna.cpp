#include "mail/email/AddressIdna.h"

#include "mime/MimeField.h"
#include "mime/MimeHeader.h"
#include "mime/MimeScan.h"

#include <cstring>
#include <idn2.h>
#include <initializer_list>
#include <string>

namespace tessaro {

namespace {

// What ends a local part or a domain inside an address field.
bool endsAddressPiece(char c) {
    return std::strchr("<>,;:\"() \t\r\n", c) != nullptr;
}

bool isAddressField(const MimeField& f) {
    for (const char* name : {"From", "Sender", "Reply-To", "To", "Cc", "Bcc"})
        if (f.nameEquals(name)) return true;
    return false;
}

// The field value with its domains as A-labels (see addressFieldsToAscii);
// true when the value changed.
bool rewriteValue(const std::string& s, std::string& out, bool& utf8Local) {
    out.clear();
    bool changed = false;
    size_t copied = 0;
    int depth = 0;
    bool inQuote = false;
    const size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (inQuote || depth > 0) {
            if (c == '\\') {
                ++i;
            } else if (inQuote && c == '"') {
                inQuote = false;
            } else if (!inQuote && c == '(') {
                ++depth;
            } else if (!inQuote && c == ')') {
                --depth;
            }
            continue;
        }
        if (c == '"' || c == '(') {
            inQuote = c == '"';
            depth = c == '(' ? 1 : 0;
            continue;
        }
        if (c != '@') continue;
        size_t localStart = i;
        while (localStart > 0 && !endsAddressPiece(s[localStart - 1]))
            --localStart;
        size_t domainEnd = i + 1;
        while (domainEnd < n && !endsAddressPiece(s[domainEnd]))
            ++domainEnd;
        const bool localAscii = mimescan::is7bit({s.data() + localStart, i - localStart});
        const bool domainAscii = mimescan::is7bit({s.data() + i + 1, domainEnd - i - 1});
        const size_t next = domainEnd - 1;
        if (localAscii && domainAscii) {
            i = next;
            continue;
        }
        if (!localAscii) utf8Local = true;
        StringBuffer domain;
        if (domainAscii || !AddressIdna::domainToAscii(
                               s.data() + i + 1, static_cast<int32_t>(domainEnd - i - 1), domain))
            domain.setString(s.substr(i + 1, domainEnd - i - 1).c_str());
        const bool wrap = !localAscii && (localStart == 0 || s[localStart - 1] != '<');
        out.append(s, copied, localStart - copied);
        if (wrap) out += '<';
        out.append(s, localStart, i + 1 - localStart);
        out.append(domain.getString(), static_cast<size_t>(domain.getSize()));
        if (wrap) out += '>';
        copied = domainEnd;
        changed = true;
        i = next;
    }
    if (!changed) return false;
    out.append(s, copied, std::string::npos);
    return out != s;
}

} // namespace

bool AddressIdna::domainToAscii(const char* domain, int32_t n, StringBuffer& out) {
    if (domain == nullptr || n <= 0) return false;
    std::string d(domain, static_cast<size_t>(n));
    if (mimescan::is7bit(d)) {
        out.setString(d.c_str());
        return true;
    }
    char* ascii = nullptr;
    const int rc = idn2_to_ascii_8z(d.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || ascii == nullptr) {
        idn2_free(ascii);
        return false;
    }
    out.setString(ascii);
    idn2_free(ascii);
    return true;
}

bool AddressIdna::addressToAscii(const char* address, StringBuffer& out, bool& utf8Local) {
    utf8Local = false;
    if (address == nullptr) return false;
    const char* at = std::strrchr(address, '@');
    if (at == nullptr) {
        utf8Local = !mimescan::is7bit(address);
        out.setString(address);
        return true;
    }
    StringBuffer domain;
    if (!domainToAscii(at + 1, static_cast<int32_t>(std::strlen(at + 1)), domain)) return false;
    utf8Local = !mimescan::is7bit({address, static_cast<size_t>(at - address)});
    out.clear();
    out.appendN(address, static_cast<int32_t>(at + 1 - address));
    out.appendSb(domain);
    return true;
}

bool AddressIdna::addressFieldsToAscii(const MimeHeader& header, MimeHeader& out, bool& utf8Local) {
    utf8Local = false;
    bool copied = false;
    std::string value, rewritten;
    for (int32_t i = 0; i < header.getNumFields(); ++i) {
        const MimeField* f = header.getFieldAt(i);
        if (f == nullptr || !isAddressField(*f)) continue;
        value = f->getValue();
        if (mimescan::is7bit(value)) continue;
        if (!rewriteValue(value, rewritten, utf8Local)) continue;
        if (!copied) {
            out.copyFrom(header);
            out.setHeaderCodePage(header.getHeaderCodePage());
            copied = true;
        }
        if (MimeField* o = out.getFieldAt(i)) o->setValue(rewritten.c_str());
    }
    return copied;
}

} // namespace tessaro
