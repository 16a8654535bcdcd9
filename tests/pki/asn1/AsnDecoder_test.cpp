// The BER/DER decoder and the ASN.1 XML form it writes.

#include "../PkiTestSupport.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "pki/asn1/AsnItem.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using tessaro::pkitest::bytesFromHex;
using tessaro::pkitest::logText;

namespace {

struct XmlCase {
    const char* hex;
    bool ok;
    const char* expected; // the XML, or a text the log must hold
};

// Decodes hex input and hands back both the XML and the log text, whatever the result, so that a
// refused item can be checked by its message. The guard on getString covers a buffer that has no
// text.
bool toXml(const std::string& hex, std::string& xml, std::string& log, ExtPtrArray* oob = nullptr) {
    const std::string bytes = bytesFromHex(hex);
    DataBuffer der;
    der.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
    StringBuffer sb;
    Logger lg;
    const bool ok = derToXml(der, sb, oob, lg, false);
    xml = sb.getString() ? sb.getString() : "";
    log = logText(lg);
    return ok;
}

} // namespace

// Where a case succeeds the XML must match exactly, down to the CRLF that ends non-empty base64
// text. Several items at top level, as in 05 00 05 00, are wrapped in a sequence element, while a
// single one stands alone.
TEST(AsnDecoder, ItemsAndTheirXml) {
    // In a BIT STRING the first octet counts unused bits: 07 80 leaves one bit, and 04 FF leaves
    // four, with the unused ones cleared to give F0. The pieces of a constructed OCTET STRING, 41
    // 42 and 43, are joined before the base64 step. A long tag may take four octets, 81 80 80 01 =
    // 128 * 128 * 128 + 1 = 2097153, and a fifth is refused. A SEQUENCE that claims seven octets
    // with five left fails, whereas a cut-off child inside a complete one is merely dropped.
    const XmlCase cases[] = {
        {"3000", true, "<sequence></sequence>"},
        {"3100", true, "<set></set>"},
        {"010101", true, "<bool>0</bool>"},
        {"0101FF", true, "<bool>1</bool>"},
        {"0102FFFF", false, "Invalid ASN.1 - cannot decode boolean."},
        {"0201FF", true, "<int>FF</int>"},
        {"020300FF01", true, "<int>00FF01</int>"},
        {"0200", false, "Invalid ASN.1 - cannot decode integer."},
        {"030100", true, "<bits n=\"0\" />"},
        {"03020780", true, "<bits n=\"1\">80</bits>"},
        {"030204FF", true, "<bits n=\"4\">F0</bits>"},
        {"030103", false, "Invalid ASN.1 - cannot decode bit string."},
        {"0603550403", true, "<oid>2.5.4.3</oid>"},
        {"06028837", true, "<oid>2.999</oid>"},
        {"06062A864886F70D", true, "<oid>1.2.840.113549</oid>"},
        {"0500", true, "<null />"},
        {"0C02C3A9", true, "<utf8>\xC3\xA9</utf8>"},
        {"0C04F09F9880", true, "<utf8>\xF0\x9F\x98\x80</utf8>"},
        {"0C01FF", false, "Invalid ASN.1 - cannot decode UTF-8 string."},
        {"0C02C341", false, "Invalid ASN.1 - cannot decode UTF-8 string."},
        {"130355532E", true, "<printable>US.</printable>"},
        {"1703613C62", true, "<utctime>a&lt;b</utctime>"},
        // String octets that look like markup are escaped.
        {"1606613C623E2641", true, "<ia5>a&lt;b&gt;&amp;A</ia5>"},
        {"2480040241420401430000", true, "<octets>QUJD\r\n</octets>"},
        {"0400", true, "<octets></octets>"},
        {"A003020105", true,
         "<contextSpecific tag=\"0\" constructed=\"1\"><int>05</int></contextSpecific>"},
        {"8100", true, "<contextSpecific tag=\"1\" constructed=\"0\" />"},
        {"8102ABCD", true,
         "<contextSpecific tag=\"1\" constructed=\"0\">q80=\r\n</contextSpecific>"},
        {"1E020041", true, "<universal tag=\"30\" constructed=\"0\">AEE=\r\n</universal>"},
        {"6103050000", true, "<application tag=\"1\" constructed=\"1\"><null /></application>"},
        {"9F8180800100", true, "<contextSpecific tag=\"2097153\" constructed=\"0\" />"},
        {"9F818080800100", false, "cannot parse BER tag > 4 octets"},
        {"02850000000001", false, "ASN.1 length should not be more than 4 bytes"},
        {"0285", false, "Failed to parse ASN.1 header."},
        {"9F", false, "premature end of BER encoding (A)"},
        {"1F81", false, "premature end of BER encoding (B)"},
        {"1F01", false, "premature end of BER encoding (C)"},
        {"0282", false, "premature end of BER encoding (D)"},
        {"0203", false, "premature end of BER encoding (E)"},
        {"0001", false, "tag is zero but length is not."},
        // The second INTEGER is cut short: the first one stays.
        {"3006020101020301", true, "<sequence><int>01</int></sequence>"},
        {"30070201010500", false, "ASN data length exceeds remaining number of bytes available."},
        {"05000500", true, "<sequence><null /><null /></sequence>"},
    };
    for (const auto& c : cases) {
        std::string xml, log;
        const bool ok = toXml(c.hex, xml, log);
        EXPECT_EQ(ok, c.ok) << c.hex << "\n" << log;
        if (c.ok)
            EXPECT_EQ(xml, c.expected) << c.hex;
        else
            EXPECT_NE(log.find(c.expected), std::string::npos) << c.hex << "\n" << log;
    }
}

TEST(AsnDecoder, EmptyInputAndNullPointers) {
    DataBuffer empty;
    StringBuffer xml;
    Logger log;
    EXPECT_FALSE(derToXml(empty, xml, nullptr, log, false));
    EXPECT_NE(logText(log).find("number of bytes in DER is zero"), std::string::npos);
    // Starts at a value other than 0, so the check below proves that the call resets the count
    // even when it fails.
    uint32_t consumed = 7;
    EXPECT_EQ(DecodeAsnConstructed(nullptr, 4, consumed, log, false), nullptr);
    EXPECT_EQ(consumed, 0u);
}

TEST(AsnDecoder, ConsumedCountStopsAtEndOfContents) {
    // A NULL, the end marker 00 00, then two more NULLs. Decoding stops behind the marker, so one
    // item and 2 + 2 = 4 octets are reported and the rest is left to the caller.
    const std::string bytes = bytesFromHex("0500000005000500");
    uint32_t consumed = 0;
    LogNull log;
    // The returned list is a raw pointer that the caller has to delete.
    std::unique_ptr<ExtPtrArray> list(
        DecodeAsnConstructed(reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()), consumed, log, false));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->getSize(), 1);
    EXPECT_EQ(consumed, 4u);
}

TEST(AsnDecoder, LargeOctetStringsGoOutOfBand) {
    // The two sizes stand on either side of the limit: 256 octets stay in the XML, 300 leave it.
    for (uint32_t size : {256u, 300u}) {
        char len[8];
        // Four hex digits make the two length octets that 82 announces: 300 becomes 01 2C.
        std::snprintf(len, sizeof len, "%04X", size);
        const std::string hex = std::string("0482") + len + std::string(size * 2, 'A');
        ExtPtrArray oob;
        // The list receives heap-allocated buffers and has to own them, or they would leak.
        oob.setOwnsItems(true);
        std::string xml, log;
        ASSERT_TRUE(toXml(hex, xml, log, &oob));
        // A string moved out leaves an element marked src="ext" in the XML, and its octets become
        // an entry of the list.
        if (size > 256) {
            EXPECT_EQ(xml, "<octets src=\"ext\">0</octets>");
            ASSERT_EQ(oob.getSize(), 1);
            // The list holds untyped pointers, so the reader must know that the entries are
            // DataBuffer objects.
            auto* ext = static_cast<DataBuffer*>(oob.elementAt(0));
            EXPECT_EQ(ext->getSize(), size);
            EXPECT_EQ(ext->getData()[0], 0xAA);
        } else {
            // Three octets AA are 24 alternating bits, which base64 writes as qqqq.
            EXPECT_EQ(xml.rfind("<octets>qqqq", 0), 0u);
            EXPECT_EQ(oob.getSize(), 0);
        }
    }
}

TEST(AsnDecoder, DeepNestingStopsWithoutExhaustingTheStack) {
    std::string bytes;
    // Each pair opens a SEQUENCE of indefinite length that is never closed, giving 5000 levels in
    // 10000 octets.
    for (int i = 0; i < 5000; ++i)
        bytes += "\x30\x80";
    DataBuffer der;
    der.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
    StringBuffer xml;
    Logger log;
    // Reaching the depth limit is not a failure to the caller: the result is still true, and only
    // the log tells that nesting was cut off.
    EXPECT_TRUE(derToXml(der, xml, nullptr, log, false));
    EXPECT_NE(logText(log).find("nesting"), std::string::npos);
}

TEST(AsnDecoder, DecodeAsnGivesFirstItemWithChildrenAndOid) {
    // The SEQUENCE holds 11 octets of OID and 2 of NULL, which is its length 0D. The last NULL
    // lies outside it and does not show in the result, as only the first item is returned.
    const std::string bytes = bytesFromHex("300D06092A864886F70D01010B05000500");
    Logger log;
    std::unique_ptr<AsnItem> item(DecodeAsn(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<uint32_t>(bytes.size()), log, true));
    ASSERT_TRUE(item);
    // This is the bare tag number: 30 hex without the constructed bit is 16.
    EXPECT_EQ(item->tag(), 16u);
    EXPECT_EQ(item->numChildren(), 2);
    StringBuffer oid;
    item->getChild(0)->getOidText(oid);
    EXPECT_STREQ(oid.getString(), "1.2.840.113549.1.1.11");
    StringBuffer notOid;
    item->getChild(1)->getOidText(notOid);
    // An item of another type yields this fixed text instead of an empty one, so a caller cannot
    // test for emptiness.
    EXPECT_STREQ(notOid.getString(), "NOT AN OID");
    // An index past the end and a child of a childless item both give null, so lookups can be
    // tried without checking the count first.
    EXPECT_EQ(item->getChild(2), nullptr);
    EXPECT_EQ(item->getChild(1)->getChild(0), nullptr);
    // Verbose decoding names each kind as it goes.
    EXPECT_NE(logText(log).find("SEQUENCE"), std::string::npos);
    EXPECT_NE(logText(log).find("Oid"), std::string::npos);
}
