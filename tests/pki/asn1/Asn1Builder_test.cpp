// The ASN.1 builder, its DER encoder, the BER parser and the way back from
// the XML form.

#include "../PkiTestSupport.h"
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/xml/ClsXml.h"
#include "pki/asn1/Asn1.h"
#include "pki/asn1/AsnItem.h"

#include <climits>
#include <gtest/gtest.h>

using namespace tessaro;
using tessaro::pkitest::bytesFromHex;
using tessaro::pkitest::hexOf;

namespace {

// Gives the DER of a node as upper-case hex. A null node and a failed encoding both come out as
// FAIL, so a refusing factory and a refusing encoder show up in the same way.
std::string der(const Asn1::Ptr& node) {
    DataBuffer out;
    LogNull log;
    if (!node || !node->encodeDer(out, log)) return "FAIL";
    return hexOf(out);
}

} // namespace

// The top bit of the first content octet is the sign. 128 is 80 in hex, which alone would read as
// -128, so it gets a 00 in front; -129 no longer fits one octet and becomes FF 7F.
TEST(Asn1Builder, IntegersAreMinimalTwosComplement) {
    const struct {
        int32_t v;
        const char* hex;
    } cases[] = {{0, "020100"},
                 {127, "02017F"},
                 {128, "02020080"},
                 {-1, "0201FF"},
                 {-128, "020180"},
                 {-129, "0202FF7F"},
                 {-256, "0202FF00"},
                 {65537, "0203010001"},
                 {INT_MIN, "020480000000"},
                 {INT_MAX, "02047FFFFFFF"}};
    for (const auto& c : cases)
        EXPECT_EQ(der(Asn1::newInteger(c.v)), c.hex) << c.v;

    // The unsigned factory takes a big-endian magnitude. 80 01 gets a leading 00 to stay positive,
    // while 00 80 already has the one it needs and gets no second.
    EXPECT_EQ(der(Asn1::newUnsignedInteger("\x80\x01", 2)), "0203008001");
    EXPECT_EQ(der(Asn1::newUnsignedInteger("\x00\x80", 2)), "02020080");
    // Missing data or a length of zero gives no node at all, not an INTEGER of value 0.
    EXPECT_EQ(Asn1::newUnsignedInteger(nullptr, 3), nullptr);
    EXPECT_EQ(Asn1::newUnsignedInteger("x", 0), nullptr);
}

TEST(Asn1Builder, ObjectIdentifiersFromText) {
    // The first two arcs share one number, 40 * first + second: 2.5 gives 85, hex 55, and 2.999
    // gives 1079 = 8 * 128 + 55, written in base 128 as 88 37. Blanks, line ends and one trailing
    // dot around the text are tolerated. An arc may go up to 4294967295; one more is refused, as
    // are a lone arc and an empty one in the middle.
    const struct {
        const char* text;
        const char* hex; // null: refused
    } cases[] = {{"1.2.840.113549", "06062A864886F70D"},
                 {"2.5.4.3", "0603550403"},
                 {"2.999.1", "0603883701"},
                 {"2.5", "060155"},
                 {" 2.5.4.3.\r\n", "0603550403"},
                 {"1.3.6.1.4.1.4294967295", "060A2B060104018FFFFFFF7F"},
                 {"1", nullptr},
                 {"", nullptr},
                 {"1..2", nullptr},
                 {"1.2.x", nullptr},
                 {"1.2.4294967296", nullptr}};
    for (const auto& c : cases) {
        Asn1::Ptr oid = Asn1::newOid(c.text);
        if (!c.hex) {
            EXPECT_EQ(oid, nullptr) << c.text;
            // A refused text leaves a null node, which must not reach the getOidText call below.
            continue;
        }
        EXPECT_EQ(der(oid), c.hex) << c.text;
        StringBuffer back;
        EXPECT_TRUE(oid->getOidText(back));
    }
    // Longer than 512 octets of content.
    std::string huge = "1.2";
    // Each of these arcs takes five octets, so the content comes to 1 + 200 * 5 = 1001 octets.
    for (int i = 0; i < 200; ++i)
        huge += ".4294967295";
    EXPECT_EQ(Asn1::newOid(huge.c_str()), nullptr);
}

TEST(Asn1Builder, OtherFactoriesTagsAndLengths) {
    // The first content octet of a BIT STRING counts the unused bits, so even an empty one has
    // length 1.
    EXPECT_EQ(der(Asn1::newBitString("\xFF", 1)), "030200FF");
    EXPECT_EQ(der(Asn1::newBitString(nullptr, 0)), "030100");
    EXPECT_EQ(der(Asn1::newBoolean(true)), "0101FF");
    EXPECT_EQ(der(Asn1::newNull()), "0500");
    EXPECT_EQ(der(Asn1::newIa5String("a@b")), "1603614062");
    EXPECT_EQ(der(Asn1::newUtf8String(nullptr)), "0C00");
    EXPECT_EQ(der(Asn1::newUtcTime("991231235959Z")), "170D3939313233313233353935395A");
    // The digits depend on the clock, so only the tag and the length of 13 are compared.
    EXPECT_EQ(der(Asn1::newUtcTimeNow()).substr(0, 4), "170D");
    EXPECT_EQ(der(Asn1::newSequence()), "3000");
    EXPECT_EQ(der(Asn1::newContextPrimitive(2, nullptr)), "8200");

    // Tag numbers from 31 up do not fit the five low bits of the first octet. Those are then all
    // set (1F) and the number follows in base 128: 200 = 1 * 128 + 72 becomes 81 48.
    EXPECT_EQ(der(Asn1::Ptr(new Asn1(0, 31, true))), "1F1F00");
    EXPECT_EQ(der(Asn1::Ptr(new Asn1(0, 200, true))), "1F814800");

    const std::string s200(200, 'x'), s256(256, 'y');
    // Lengths above 127 take a count octet first: 200 is 81 C8, and 256 needs two octets, 82 01
    // 00.
    EXPECT_EQ(der(Asn1::newOctetString(s200.data(), 200)).substr(0, 6), "0481C8");
    EXPECT_EQ(der(Asn1::newOctetString(s256.data(), 256)).substr(0, 8), "04820100");

    // A primitive node takes no children; a constructed one without a list
    // does not encode.
    Asn1::Ptr n = Asn1::newNull();
    EXPECT_FALSE(n->append(Asn1::newNull()));
    EXPECT_EQ(der(Asn1::Ptr(new Asn1(0, 16, false))), "FAIL");

    // The INTEGER takes three octets and its [0] wrapper makes that five; the OID adds five more,
    // hence the outer length 0A.
    Asn1::Ptr seq = Asn1::newSequence();
    Asn1::Ptr ctx = Asn1::newContextConstructed(0);
    ctx->append(Asn1::newInteger(2));
    seq->append(std::move(ctx));
    seq->append(Asn1::newOid("2.5.4.3"));
    EXPECT_EQ(der(seq), "300AA0030201020603550403");
}

TEST(Asn1Builder, BerParsingIndefiniteAndShallow) {
    // 30 80 opens a SEQUENCE of indefinite length and 00 00 closes it. The closing pair counts as
    // consumed, 2 + 3 + 2 = 7, but does not become a child.
    const std::string ber = bytesFromHex("30800201050000");
    Asn1::List list;
    uint32_t consumed = 0;
    LogNull log;
    ASSERT_TRUE(Asn1::parseBer(reinterpret_cast<const uint8_t*>(ber.data()),
                               static_cast<uint32_t>(ber.size()), list, 0, true, consumed, log));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(consumed, 7u);
    ASSERT_EQ(list[0]->numChildren(), 1);
    EXPECT_EQ(list[0]->getChild(0)->content(), std::vector<uint8_t>{5});
    // Re-encoding gives definite lengths.
    EXPECT_EQ(der(std::move(list[0])), "3003020105");

    // A SEQUENCE holding a SEQUENCE and a SET. The shallow decode keeps the content unparsed, so
    // there are no children until expand is called; expand(false) opens one level and leaves the
    // inner ones pending.
    const std::string nested = bytesFromHex("300A3003020101310302010C");
    Asn1::Ptr shallow = Asn1::decodeDerShallow(reinterpret_cast<const uint8_t*>(nested.data()),
                                               static_cast<uint32_t>(nested.size()), log);
    ASSERT_TRUE(shallow);
    EXPECT_TRUE(shallow->hasPending());
    EXPECT_EQ(shallow->numChildren(), 0);
    ASSERT_TRUE(shallow->expand(false, log));
    ASSERT_EQ(shallow->numChildren(), 2);
    EXPECT_TRUE(shallow->getChild(0)->hasPending());
    // Encoding does not need the pending levels opened: the input comes back octet for octet.
    EXPECT_EQ(der(std::move(shallow)), hexOf(nested.data(), nested.size()));

    // Each input breaks one rule. 85 announces five length octets, 04 05 AA BB promises five
    // octets of content and has two, and 02 03 promises three and has none. In 30 03 04 05 AA the
    // outer length is right and only the inner string is cut short.
    const struct {
        const char* hex;
        const char* error;
    } bad[] = {{"05", "invalid length passed to BER decoder"},
               {"0001", "tag is zero but length is not."},
               {"0285000000000101", "cannot be more than 4 bytes"},
               {"0405AABB", "premature end of BER encoding (F)"},
               {"0203", "premature end of BER encoding (E)"},
               // A broken inner level breaks the whole, definite or not.
               {"30030405AA", "premature end of BER encoding (F)"},
               {"30800405AA", "premature end of BER encoding (F)"}};
    for (const auto& b : bad) {
        const std::string bytes = bytesFromHex(b.hex);
        // A new log for each case, so a message from an earlier one cannot satisfy the search.
        Logger lg;
        Asn1::List out;
        EXPECT_FALSE(Asn1::parseBer(reinterpret_cast<const uint8_t*>(bytes.data()),
                                    static_cast<uint32_t>(bytes.size()), out, 0, true, consumed,
                                    lg))
            << b.hex;
        EXPECT_NE(pkitest::logText(lg).find(b.error), std::string::npos) << b.hex;
    }
}

// A refused append is remembered by the node: the child count stays at 1, but encoding fails from
// then on, and so does that of a parent which took the node in without complaint. Code that builds
// a tree can thus leave append unchecked and test only the encoding.
TEST(Asn1Builder, DroppedChildFailsTheEncoding) {
    auto seq = Asn1::newSequence();
    EXPECT_TRUE(seq->append(Asn1::newInteger(1)));
    // A factory that refuses its input hands append a null child.
    EXPECT_FALSE(seq->append(Asn1::newOid("1.2.x")));
    EXPECT_EQ(seq->numChildren(), 1);
    EXPECT_EQ(der(seq), "FAIL");
    auto outer = Asn1::newSequence();
    EXPECT_TRUE(outer->append(std::move(seq)));
    EXPECT_EQ(der(outer), "FAIL");
}

TEST(Asn1Builder, ReadersOfContent) {
    DataBuffer out;
    // The reader strips the octet that counts the unused bits and refuses a node of another type.
    EXPECT_TRUE(Asn1::newBitString("\x12\x34", 2)->getBitStringBytes(out));
    EXPECT_EQ(hexOf(out), "1234");
    EXPECT_FALSE(Asn1::newNull()->getBitStringBytes(out));

    DataBuffer mag;
    // The stored content is 00 80 01; the sign octet is dropped on the way out.
    Asn1::newUnsignedInteger("\x80\x01", 2)->getUnsignedContent(mag);
    EXPECT_EQ(hexOf(mag), "8001");

    mp_int v;
    ASSERT_EQ(mp_init(&v), MP_OKAY);
    EXPECT_TRUE(Asn1::newInteger(65537)->toMpInt(&v));
    EXPECT_EQ(mp_get_u32(&v), 65537u);
    EXPECT_FALSE(Asn1::newNull()->toMpInt(&v));
    mp_clear(&v);
}

TEST(Asn1Builder, XmlFormBackToDer) {
    // Every element kind the builder reads, through the decoder's XML.
    Asn1::Ptr seq = Asn1::newSequence();
    seq->append(Asn1::newBoolean(true));
    seq->append(Asn1::newInteger(300));
    seq->append(Asn1::newUnsignedInteger("\x01\x02\x03", 3));
    seq->append(Asn1::newBitString("\xA5", 1));
    // The markup characters here and in the strings below must survive escaping and unescaping.
    // The literal &amp; in the UTF-8 string has to come back as five characters, not as a single
    // ampersand.
    seq->append(Asn1::newOctetString("hello <&>", 9));
    seq->append(Asn1::newNull());
    seq->append(Asn1::newOid("1.2.840.113549.1.1.1"));
    seq->append(Asn1::newUtf8String("J\xC3\xBCrgen <b>&amp;"));
    seq->append(Asn1::newPrintableString("Acme"));
    seq->append(Asn1::newIa5String("a<b>@c&d"));
    seq->append(Asn1::newUtcTime("260101000000Z"));
    Asn1::Ptr set = Asn1::newSet();
    Asn1::Ptr ctx = Asn1::newContextConstructed(3);
    ctx->append(Asn1::newInteger(7));
    set->append(std::move(ctx));
    DataBuffer raw;
    raw.append("\x01\x02", 2);
    set->append(Asn1::newContextPrimitive(1, &raw));
    seq->append(std::move(set));

    DataBuffer original;
    LogNull log;
    ASSERT_TRUE(seq->encodeDer(original, log));
    StringBuffer xml;
    ASSERT_TRUE(derToXml(original, xml, nullptr, log, false));
    ClsXml doc;
    ASSERT_TRUE(doc.LoadXml(xml.getString(), false));
    Asn1::Ptr back = Asn1::fromXml(doc, log);
    DataBuffer again;
    ASSERT_TRUE(back && back->encodeDer(again, log));
    EXPECT_EQ(hexOf(again), hexOf(original)) << xml.getString();

    // INTEGER text is an unsigned magnitude; other elements give nothing.
    ClsXml one;
    ASSERT_TRUE(one.LoadXml("<int>FF</int>", false));
    // FF is taken as 255 and gets a 00 in front. The decoder writes the INTEGER -1 as FF too, so a
    // negative value would not survive the trip through XML.
    EXPECT_EQ(der(Asn1::fromXml(one, log)), "020200FF");
    // The decoder writes such an element for tag 30, but fromXml does not read it back and returns
    // null.
    ASSERT_TRUE(one.LoadXml("<universal tag=\"30\" constructed=\"0\">AEE=</universal>", false));
    EXPECT_EQ(Asn1::fromXml(one, log), nullptr);
}
