// libFuzzer target for the BER/DER readers: the decoder and its XML form
// (large strings copied out or viewed in place), the builder's parser and
// encoder, the way back from XML, the certificate reader with its getters,
// name formatting and RSA key import. Build and run with tools/fuzz.sh der
// [seconds].
//
// Any crash, leak, hang or undefined behaviour is a finding; each becomes a
// named fixture in tests/data/pki/der/ with a regression test.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/xml/ClsXml.h"
#include "pki/asn1/Asn1.h"
#include "pki/asn1/AsnItem.h"
#include "pki/rsa/RsaKey.h"
#include "pki/x509/DistinguishedName.h"
#include "pki/x509/TessaroX509.h"

#include <cstdint>

using namespace tessaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 18)) return 0;
    LogNull log;
    DataBuffer der;
    der.append(data, static_cast<uint32_t>(size));

    // Decoder and XML form, with large strings moved out, copied or as views
    // of the input.
    for (bool view : {false, true}) {
        StringBuffer xml;
        ExtPtrArray oob;
        oob.setOwnsItems(true);
        if (derToXml(der, xml, &oob, log, (data[0] & 1) != 0, view)) {
            ClsXml doc;
            if (doc.LoadXml(xml.getString(), false)) {
                Asn1::Ptr back = Asn1::fromXml(doc, log);
                DataBuffer again;
                if (back) (void)back->encodeDer(again, log);
            }
        }
    }

    // The builder's parser, shallow then expanded, and its encoder.
    Asn1::List list;
    uint32_t consumed = 0;
    // On failure the list keeps what parsed before the fault; that is walked too.
    (void)Asn1::parseBer(data, static_cast<uint32_t>(size), list, 0, false, consumed, log);
    for (auto& node : list) {
        // A node that expands only partly is still encoded.
        (void)node->expand(true, log);
        DataBuffer out;
        (void)node->encodeDer(out, log);
    }

    // Certificate getters, names and keys over whatever decoded.
    TessaroX509 cert;
    // The getters below run even when loading fails part way.
    (void)cert.loadDer(der, log, false);
    XString s;
    cert.getSerialNumber(s, log);
    cert.getSubjectCN(s, log);
    cert.getIssuerCN(s, log);
    cert.getDN(true, true, s, log);
    cert.getDN(false, false, s, log);
    DataBuffer bits;
    cert.getPublicKeyBits(bits, log);
    cert.getExtensionData("2.5.29.17", bits, log);
    Asn1::Ptr name = cert.getDnAsn(true, log);
    cert.matchesIssuerCnAndSerial("x", "01", log);

    DistinguishedName dn;
    if (dn.loadDer(der, log)) (void)dn.toText(s, log);

    RsaKey key;
    // Key parsers: only crashes matter.
    (void)rsaPublicKeyFromDer(der, key, log);
    RsaKey priv;
    (void)rsaPrivateKeyFromDer(der, priv, log);
    return 0;
}
