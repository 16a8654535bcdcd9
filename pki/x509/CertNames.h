#pragma once

// Comparisons of the names a certificate holds (DNS names, common names,
// e-mail addresses) with the names a caller means. A certificate name is
// compared as the whole byte string it is: a NUL, a control byte or any
// other byte such a name cannot hold makes it match nothing, so that
// "localhost\0.evil.test" never passes for "localhost".

#include "pki/asn1/DerItem.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::certnames {

// Letters, digits, '-', '_', '.' and '*' (a wildcard), nothing else.
bool isDnsNameText(std::string_view name);

// Four dot-separated runs of digits, as a host given as an IPv4 address.
bool isIpv4Text(std::string_view host);

// Printable ASCII without blanks, with one '@' between a local part and a
// domain that is DNS name text.
bool isMailboxText(std::string_view name);

// ASCII lower case, trailing dots removed: the form DNS names compare in.
std::string dnsKey(std::string_view name);

// Whether a certificate's DNS name (possibly "*.example.org") covers the
// host. A wildcard stands for exactly one whole left-most label, never for
// part of a public suffix of two labels or fewer, nor for part of an IPv4
// address.
bool dnsNameMatches(std::string_view pattern, std::string_view host);

// A certificate's address against a mailbox: the local part exactly, the
// domain without regard to case.
bool mailboxMatches(std::string_view certAddress, std::string_view mailbox);

// Calls fn(rdn, oid, value) for each attribute of a Name in DER, rdn
// counting the Name's RDNs from 0. With `strict` an RDN without attributes
// or an attribute that is not exactly one OID and one value ends the walk;
// without, an attribute lacking either is passed over, one with more is
// given with its first value, and bytes after the Name are let be. False
// when anything did not decode or fn returned false; fn has seen the
// attributes before.
bool forEachNameAttribute(
    const std::vector<uint8_t>& nameDer, bool strict,
    const std::function<bool(size_t rdn, const DerItem& oid, const DerItem& value)>& fn);

// The values of one attribute (its OID's content octets) of a Name in DER,
// as the bytes they hold; a BMPString of ASCII letters is read as those
// letters, any other one gives a value that matches nothing.
std::vector<std::string> nameAttributeValues(const std::vector<uint8_t>& nameDer,
                                             std::string_view oidContent);

// A name as a log line may show it: bytes outside printable ASCII (and the
// backslash) as \xNN.
std::string loggable(std::string_view name);

// The content octets of the commonName and emailAddress OIDs.
inline constexpr std::string_view kCommonNameOid{"\x55\x04\x03", 3};
inline constexpr std::string_view kEmailAddressOid{"\x2A\x86\x48\x86\xF7\x0D\x01\x09\x01", 9};

} // namespace tessaro::certnames
