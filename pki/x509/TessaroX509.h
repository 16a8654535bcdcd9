#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "core/xml/ClsXml.h"
#include "pki/asn1/Asn1.h"

#include <cstdint>

namespace tessaro {

class LogBase;
class StringBuffer;
class XString;

// One X.509 certificate: its DER and the ASN.1 XML form of it, from which
// every field is read by a fixed path. Getters hold the object's lock and put
// the XML cursor back on the root before they return.
class TessaroX509 : public TessaroObject, public TessaroCritSec {
public:
    TessaroX509();
    ~TessaroX509() override;

    TessaroX509(const TessaroX509&) = delete;
    TessaroX509& operator=(const TessaroX509&) = delete;

    // ---- DER (no lock) ------------------------------------------------------
    void getDer(DataBuffer& out) const;
    const DataBuffer& derBuffer() const { return m_der; }

    // Replaces the certificate; false when the bytes do not decode.
    [[nodiscard]] bool loadDer(const DataBuffer& der, LogBase& log, bool verbose);
    bool loadDerBytes(const void* bytes, uint32_t n, LogBase& log, bool verbose);

    // ---- Fields -------------------------------------------------------------
    // Serial as upper-case hex of even length, appended.
    bool getSerialNumber(XString& out, LogBase& log);
    // Serial exactly as the INTEGER's hex content (replaces out).
    bool getSerialHex(XString& out, LogBase& log);

    // One issuer / subject attribute by OID (cleared first). The subject also
    // finds BMPString values.
    bool getIssuerPart(const char* oid, XString& out, LogBase& log);
    bool getSubjectPart(const char* oid, XString& out, LogBase& log);
    bool getIssuerCountry(XString& out, LogBase& log);
    bool getIssuerState(XString& out, LogBase& log);
    bool getIssuerLocality(XString& out, LogBase& log);
    bool getIssuerOrganization(XString& out, LogBase& log);
    bool getIssuerUnit(XString& out, LogBase& log);
    bool getIssuerCN(XString& out, LogBase& log);
    bool getIssuerEmail(XString& out, LogBase& log);
    bool getSubjectCN(XString& out, LogBase& log);

    // The issuer or subject Name as "KEY=value, ..." (or values only) text,
    // cleared first; false when the Name is missing.
    bool getDN(bool subject, bool withKeys, XString& out, LogBase& log);
    // The Name as a buildable tree (caller owns), or null.
    Asn1::Ptr getDnAsn(bool subject, LogBase& log);

    // The subjectPublicKey bits (for RSA, the RSAPublicKey DER); cleared first.
    bool getPublicKeyBits(DataBuffer& out, LogBase& log);
    // The DER inside an extension's OCTET STRING (cleared first).
    bool getExtensionData(const char* oid, DataBuffer& out, LogBase& log);
    bool getExtensionXml(const char* oid, StringBuffer& xml, LogBase& log, bool verbose);

    // Serial compared without regard to case (a "0" put in front of an odd
    // given serial) and issuer CN compared exactly.
    bool matchesIssuerCnAndSerial(const char* issuerCn, const char* serialHex, LogBase& log);

private:
    // Puts the cursor back on the root when a getter leaves.
    struct RootGuard {
        explicit RootGuard(TessaroX509& x) : self(x), lock(x) {}
        ~RootGuard() { self.m_xml.moveToRoot(); }
        TessaroX509& self;
        CritSecExitor lock;
    };
    [[nodiscard]] bool namePart(const char* nameStep, const char* oid, bool bmp, XString& out,
                                LogBase& log);

    DataBuffer m_der;
    ClsXml m_xml;
};

} // namespace tessaro
