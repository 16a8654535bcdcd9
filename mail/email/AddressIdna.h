#pragma once

// E-mail addresses with non-ASCII parts, as RFC 6530-6532 send them: a
// non-ASCII domain goes as its IDNA A-label (RFC 5890, through libidn2,
// UTS #46 non-transitional), the same in the envelope and in the header; a
// non-ASCII local part has no ASCII form and stays UTF-8, which needs a
// server that offers SMTPUTF8.

#include "core/text/StringBuffer.h"

namespace tessaro {

class MimeHeader;

class AddressIdna {
public:
    // The domain (UTF-8) as its A-label form; an ASCII domain unchanged.
    // False when the domain is no valid internationalised domain name.
    [[nodiscard]] static bool domainToAscii(const char* domain, int32_t n, StringBuffer& out);

    // One bare address (local@domain) with its domain as A-label and its
    // local part unchanged; utf8Local tells whether the local part is
    // non-ASCII. False (out unchanged) when the domain has no A-label.
    [[nodiscard]] static bool addressToAscii(const char* address, StringBuffer& out,
                                             bool& utf8Local);

    // The address fields of the header (From, Sender, Reply-To, To, Cc, Bcc)
    // with the domain of every address as A-label, into out: each field is
    // read as a list of addresses and written back address by address, the
    // display names as they were; an address with a non-ASCII local part and
    // no name is put in angle brackets. False (out untouched) when no field
    // needed a change. kept receives the first address that keeps non-ASCII
    // text (a non-ASCII local part, a domain without A-label), which makes
    // the header UTF-8; empty when there is none.
    static bool addressFieldsToAscii(const MimeHeader& header, MimeHeader& out, StringBuffer& kept);
};

} // namespace tessaro
