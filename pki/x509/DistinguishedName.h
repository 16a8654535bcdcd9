#pragma once

#include "core/xml/ClsXml.h"
#include "pki/asn1/Asn1.h"

namespace tessaro {

class DataBuffer;
class LogBase;
class XString;

// One X.500 Name held in the ASN.1 XML form, formatted as
// "KEY=value, KEY=value" text.
class DistinguishedName {
public:
    DistinguishedName();
    virtual ~DistinguishedName();

    DistinguishedName(const DistinguishedName&) = delete;
    DistinguishedName& operator=(const DistinguishedName&) = delete;

    // False (with an empty document) when the DER does not decode.
    [[nodiscard]] bool loadDer(const DataBuffer& der, LogBase& log);
    // Appends every RDN with its key. False for a Name without RDNs or with
    // a malformed RDN.
    [[nodiscard]] bool toText(XString& out, LogBase& log);

private:
    ClsXml m_xml;
};

// The text key of an attribute type ("CN", "O", ...) or null when the OID has
// none.
const char* dnKeyForOid(const char* oid);

// Formats the RDN the cursor rests on and appends it to out (", " between
// RDNs). The cursor is back on the RDN afterwards. False when the RDN is not
// a SET holding a SEQUENCE that starts with an OID.
[[nodiscard]] bool dnToText(ClsXml& rdn, bool withKeys, XString& out, LogBase& log);

// Builds a Name (a SEQUENCE of single-valued RDN SETs) from "KEY=value, ..."
// text. Unknown keys are logged and skipped. Never null.
Asn1::Ptr dnTextToAsn(const char* text, LogBase& log, bool verbose);

} // namespace tessaro
