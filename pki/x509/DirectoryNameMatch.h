#pragma once

// Directory names (the DER of an X.509 Name) compared the way a CA's
// directoryName constraints mean them: attribute by attribute, the text
// values brought to one form first, so that one name written in capitals,
// with other blanks, in a PrintableString instead of a UTF8String or in
// compatibility characters is still the same name.
//
// The form of a text value: decoded to code points from its string type;
// control and formatting characters dropped, every kind of blank turned
// into a space; full case folding on every plane ("Straße" and "STRASSE"
// alike, a final sigma a sigma); compatibility decomposition with marks in
// canonical order (two texts whose NFKC forms are equal get the same form);
// leading and trailing spaces dropped and inner runs of spaces made one. Values of other types
// compare as their tag and bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::dirnames {

// The RDNs of a name, in order; each the sorted keys of its attributes.
using PreparedName = std::vector<std::vector<std::string>>;

// False when the name does not decode, or a value of a text type is no
// text of that type (bytes that are not UTF-8 in a UTF8String, an odd
// length in a BMPString, a surrogate, ...).
[[nodiscard]] bool prepareName(const std::vector<uint8_t>& der, PreparedName& out);

// Whether the base's RDNs are the name's first RDNs.
bool nameStartsWith(const PreparedName& name, const PreparedName& base);

// One text value in the form above, as UTF-8; false when the tag is no
// text type read here or the bytes are no text of that type.
[[nodiscard]] bool prepareText(uint8_t tag, const uint8_t* bytes, uint32_t n, std::string& out);

} // namespace tessaro::dirnames
