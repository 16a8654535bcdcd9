#include "mail/email/AddressIdna.h"

#include "core/containers/ExtPtrArray.h"
#include "mime/MimeField.h"
#include "mime/MimeHeader.h"
#include "mime/MimeScan.h"
#include "mime/address/Rfc822Address.h"

#include <cstring>
#include <idn2.h>
#include <string>

namespace tessaro {

namespace {

// The address list with each domain as A-label (see addressFieldsToAscii);
// true when the value changed. Each address is taken as the address parser
// reads it and written back in the header form a field holds, its display
// name as it was.
bool rewriteAddressList(const char* value, StringBuffer& out, StringBuffer& kept) {
    out.clear();
    ExtPtrArray list;
    list.setOwnsItems(true);
    parseAddressList(value, true, list, false);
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
            out.appendSb(address);
            out.appendChar('>');
        } else {
            appendMailbox(name.getString(), name.getSize(), address.getString(), out);
        }
    }
    return !out.equals(value);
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
