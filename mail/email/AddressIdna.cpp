#include "mail/email/AddressIdna.h"

#include "core/containers/ExtPtrArray.h"
#include "mime/MimeField.h"
#include "mime/MimeHeader.h"
#include "mime/MimeScan.h"
#include "mime/address/Rfc822Address.h"

#include <algorithm>
#include <cstring>
#include <idn2.h>
#include <string>
#include <string_view>

namespace tessaro {

namespace {

// The addresses of a list (no group in it) with each domain as A-label,
// appended to out: each address as the address parser reads it, written
// back in the form a field holds, its display name as it was.
void rewriteMailboxes(const std::string& text, StringBuffer& out, StringBuffer& kept) {
    ExtPtrArray list;
    list.setOwnsItems(true);
    parseAddressList(text.c_str(), true, list, false);
    for (int32_t i = 0; i < list.getSize(); ++i) {
        const auto* a = static_cast<Rfc822Address*>(list.elementAt(i));
        StringBuffer name, address;
        a->appendDecodedName(name);
        bool local8 = false;
        // A text that is no address, and a domain without A-label, stay as
        // they are.
        if (std::strchr(a->getAddress(), '@') == nullptr ||
            !AddressIdna::addressToAscii(a->getAddress(), address, local8))
            address.setString(a->getAddress());
        if (kept.getSize() == 0 && !address.is7bit(0)) kept.setSb(address);
        if (i > 0) out.append(", ");
        if (local8 && name.getSize() == 0) {
            // In brackets, so that no writer takes the UTF-8 for a name.
            out.appendChar('<');
            appendHeaderAddress(address.getString(), out);
            out.appendChar('>');
        } else {
            appendMailbox(name.getString(), name.getSize(), address.getString(), out);
        }
    }
}

// The address list with each domain as A-label (see addressFieldsToAscii);
// true when the value changed. A group ("label: members;") keeps its label
// and its end; its members are rewritten as any others.
bool rewriteAddressList(const char* value, StringBuffer& out, StringBuffer& kept) {
    out.clear();
    const std::string_view v(value);
    size_t start = 0;
    bool inGroup = false;
    // The addresses of v[start, end), after a comma unless they open the
    // list or a group.
    auto members = [&](size_t end) {
        StringBuffer boxes;
        rewriteMailboxes(std::string(v.substr(start, end - start)), boxes, kept);
        if (boxes.getSize() == 0) return;
        if (out.getSize() != 0) out.append(out.lastChar() == ':' ? " " : ", ");
        out.appendSb(boxes);
    };
    for (size_t i = 0; i < v.size(); i = skipAddressSection(v, i)) {
        if (v[i] == ':' && !inGroup) {
            // The label is what follows the last comma before it.
            size_t label = start;
            for (size_t k = start; k < i; k = skipAddressSection(v, k))
                if (v[k] == ',') label = k + 1;
            while (label < i && (v[label] == ' ' || v[label] == '\t'))
                ++label;
            // A text starting with '@' is a route: its ':' opens no group.
            if (v[label] == '@') continue;
            members(label);
            if (out.getSize() != 0) out.append(", ");
            out.appendN(v.data() + label, static_cast<int32_t>(i + 1 - label));
            start = i + 1;
            inGroup = true;
        } else if (v[i] == ';' && inGroup) {
            members(i);
            out.appendChar(';');
            start = i + 1;
            inGroup = false;
        }
    }
    members(v.size());
    return !out.equals(value);
}

// The dots that part labels: '.', and the ideographic, full-width and
// half-width full stops that IDNA maps to it.
long labelDots(const std::string& d) {
    long n = std::count(d.begin(), d.end(), '.');
    for (const char* stop : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"})
        for (size_t at = d.find(stop); at != std::string::npos; at = d.find(stop, at + 3))
            ++n;
    return n;
}

// Whether the domain as written ends with a stop (a root dot): a last label
// that maps to nothing (a soft hyphen, say) leaves a dot there too.
bool endsWithStop(const std::string& d) {
    for (const char* stop : {".", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
        const size_t n = std::strlen(stop);
        if (d.size() >= n && d.compare(d.size() - n, n, stop) == 0) return true;
    }
    return false;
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
    // The mapping may make a blank of a Unicode space or a dot of another
    // character: a host other than the one written is no form of it. An
    // empty label names no host either.
    const std::string a = ascii;
    idn2_free(ascii);
    if (a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") !=
            std::string::npos ||
        a.empty() || std::count(a.begin(), a.end(), '.') != labelDots(d) || a.front() == '.' ||
        a.find("..") != std::string::npos || (a.back() == '.' && !endsWithStop(d)))
        return false;
    out.setString(a.c_str());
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

bool AddressIdna::addressFieldsToAscii(const MimeHeader& header, MimeHeader& out,
                                       StringBuffer& kept) {
    kept.clear();
    bool copied = false;
    StringBuffer rewritten;
    for (int32_t i = 0; i < header.getNumFields(); ++i) {
        const MimeField* f = header.getFieldAt(i);
        if (f == nullptr || !isAddressListField(f->getName())) continue;
        if (mimescan::is7bit(f->getValue())) continue;
        if (!rewriteAddressList(f->getValue(), rewritten, kept)) continue;
        if (!copied) {
            out.copyFrom(header);
            out.setHeaderCodePage(header.getHeaderCodePage());
            copied = true;
        }
        if (MimeField* o = out.getFieldAt(i)) o->setValue(rewritten.getString());
    }
    return copied;
}

} // namespace tessaro
