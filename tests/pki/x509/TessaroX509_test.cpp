// Certificates made by openssl, read field by field and checked against
// openssl's own reading of them (asn1parse, x509, and python's ssl module).

#include "../PkiTestSupport.h"
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/xml/ClsXml.h"
#include "pki/asn1/Asn1.h"
#include "pki/asn1/AsnItem.h"
#include "pki/store/MsCertificate.h"
#include "pki/x509/DistinguishedName.h"
#include "pki/x509/TessaroX509.h"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <vector>

using namespace tessaro;
using namespace tessaro::pkitest;

namespace {

// One row describes one certificate to generate and what the tests may expect of it. The name is
// also the suffix of the generated test names, so it has to be unique and made of letters, digits
// or underscores, and FieldsEqualWhatOpensslReads compares it with "bmp" to choose an expectation.
struct CertSpec {
    const char* name;
    int bits;
    const char* subject;
    const char* reqConfig;
    const char* addext;
    bool xmlRoundTrip; // no element kinds the XML form cannot rebuild
};

// The rows differ in the string types that string_mask lets openssl pick. The first also carries a
// comma, double quotes, markup characters and a non-ASCII letter, to exercise quoting and XML
// escaping. In the second, the Greek letter forces a BMPString, which is why its last field is
// false.
const CertSpec kCerts[] = {
    {"utf8", 2048,
     "/C=US/ST=Texas/L=Austin/O=Acme, Inc./OU=Lab \"Q\"/CN=J\xC3\xBCrgen <b>&/"
     "emailAddress=bob@example.com/DC=example/GN=Bob",
     "string_mask = utf8only",
     "-addext 'subjectAltName=email:bob@example.com,DNS:host.example.com' "
     "-addext 'keyUsage=critical,digitalSignature,keyEncipherment' "
     "-addext 'extendedKeyUsage=emailProtection,clientAuth' "
     "-addext 'basicConstraints=critical,CA:TRUE,pathlen:1' "
     "-addext 'nsComment=markup <b>&amp;</b>' -addext 'certificatePolicies=1.2.3.4'",
     true},
    {"bmp", 1024, "/C=DE/O=Acme/CN=\xCE\xA9mega \xC3\x9Cnit", "string_mask = pkix",
     "-addext 'basicConstraints=CA:FALSE'", false},
    {"printable", 1536, "/CN=plain name/O=Widgets/L=Town", "string_mask = default",
     "-addext 'subjectAltName=DNS:a.example,IP:127.0.0.1,URI:http://x.example/' "
     "-addext 'basicConstraints=CA:FALSE' -addext 'extendedKeyUsage=serverAuth'",
     true},
};

// python's ssl module reads the certificate: one line per name attribute
// ("subject<TAB>longName<TAB>value"), then the serial number.
std::string pythonFields(const std::string& pem) {
    // The path is pasted into a single-quoted Python literal, so it must contain no quote or
    // backslash. rdn[0] takes the first attribute of an RDN, which is enough while the subjects
    // above put one attribute in each.
    return testhelp::runPython("import ssl\n"
                               "c = ssl._ssl._test_decode_cert('" +
                               pem +
                               "')\n"
                               "for which in ('subject', 'issuer'):\n"
                               "    for rdn in c[which]:\n"
                               "        k, v = rdn[0]\n"
                               "        print(which + '\\t' + k + '\\t' + v)\n"
                               "print('serial\\t' + c['serialNumber'])\n");
}

// Translates Python's long attribute names into the keys getDN is expected to print. givenName
// maps to the dotted form because the library prints it without a short key. A subject with a new
// attribute type needs an entry here, since the lookup uses at(), which throws on an unknown name.
const std::map<std::string, std::string> kKeys = {
    {"countryName", "C"},      {"stateOrProvinceName", "ST"},    {"localityName", "L"},
    {"organizationName", "O"}, {"organizationalUnitName", "OU"}, {"commonName", "CN"},
    {"emailAddress", "E"},     {"domainComponent", "DC"},        {"givenName", "OID.2.5.4.42"}};

// The texts the certificate getters should return. subjectValues holds the subject's values
// without their keys, and cn is the bare common name, without the quoting the other name texts
// use.
struct Expected {
    std::string subjectDn, subjectValues, issuerDn, serial, cn;
};

// Rebuilds the library's name format from Python's lines, in the order they arrive. If Python
// prints nothing, all fields stay empty, and the caller has to check for that.
Expected expectedFromPython(const std::string& pem) {
    Expected e;
    std::istringstream in(pythonFields(pem));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t'))
            f.push_back(part);
        if (f.size() == 2 && f[0] == "serial") e.serial = f[1];
        // Name lines have three fields. The two-field serial line, already stored above, stops
        // here, and so would a value containing a tab, because it would split into more parts.
        if (f.size() != 3) continue;
        std::string value = f[2];
        // A comma alone triggers quoting, and inner quotes are not escaped: Acme, Inc. becomes
        // "Acme, Inc." with quotes around it, while Lab "Q" stays as it is.
        if (value.find(',') != std::string::npos) value = "\"" + value + "\"";
        const auto key = kKeys.at(f[1]);
        std::string& dn = f[0] == "subject" ? e.subjectDn : e.issuerDn;
        if (!dn.empty()) dn += ", ";
        dn += key + "=" + value;
        if (f[0] == "subject") {
            if (!e.subjectValues.empty()) e.subjectValues += ", ";
            e.subjectValues += value;
            // Taken from the raw field rather than from value, so a common name with a comma would
            // stay unquoted here. With several CN attributes the last one would win.
            if (key == "CN") e.cn = f[2];
        }
    }
    return e;
}

// "depth cons/prim TYPE" for every item, as openssl asn1parse prints it.
std::vector<std::string> asn1parseLines(const std::string& derPath) {
    // A line such as "4:d=2 hl=2 l=2 prim: INTEGER :0ABC" is reduced to "2 prim INTEGER 0ABC".
    // Offsets and lengths are dropped, because ourLines has no counterpart for them.
    std::vector<std::string> out;
    std::istringstream in(runCommand("openssl asn1parse -inform DER -in " + q(derPath)));
    std::string line;
    while (std::getline(in, line)) {
        const size_t d = line.find("d=");
        const size_t kind =
            line.find("prim:") != std::string::npos ? line.find("prim:") : line.find("cons:");
        // Output without a depth or a prim/cons marker is not an item and is skipped, so an
        // openssl that fails yields an empty list and the size comparison in the test catches it.
        if (d == std::string::npos || kind == std::string::npos) continue;
        std::string depth = line.substr(d + 2, line.find(' ', d) - d - 2);
        std::string type = line.substr(kind + 5);
        type = type.substr(type.find_first_not_of(' '));
        std::string value;
        // The value is split off before the dump marker is removed: openssl writes "OCTET STRING
        // [HEX DUMP]:0414...", so the marker stands to the left of the first colon and is still
        // part of the type here.
        if (const size_t colon = type.find(':'); colon != std::string::npos) {
            value = type.substr(colon + 1);
            type = type.substr(0, colon);
        }
        if (const size_t dump = type.find("[HEX DUMP]"); dump != std::string::npos)
            type = type.substr(0, dump);
        // asn1parse pads type names to a fixed column, and the padding would break the string
        // comparison.
        while (!type.empty() && type.back() == ' ')
            type.pop_back();
        std::string entry = depth + " " + line.substr(kind, 4) + " " + type;
        // Values are compared for these two types alone; other items are checked by depth, form
        // and type. ourLines must add values for the same types, or the lists differ.
        if (type == "INTEGER" || type == "OCTET STRING") entry += " " + value;
        out.push_back(entry);
    }
    return out;
}

// Uses asn1parse's spelling for the universal tag numbers. Context-specific items (class 2) give
// null, because their tag number has no fixed type and the caller prints it instead. A tag not
// listed becomes "?", which then shows up as a mismatch with openssl's name.
const char* typeName(const AsnItem& item) {
    if (item.itemClass() == 2) return nullptr;
    switch (item.tag()) {
    case 1:
        return "BOOLEAN";
    case 2:
        return "INTEGER";
    case 3:
        return "BIT STRING";
    case 4:
        return "OCTET STRING";
    case 5:
        return "NULL";
    case 6:
        return "OBJECT";
    case 12:
        return "UTF8STRING";
    case 16:
        return "SEQUENCE";
    case 17:
        return "SET";
    case 19:
        return "PRINTABLESTRING";
    case 22:
        return "IA5STRING";
    case 23:
        return "UTCTIME";
    case 30:
        return "BMPSTRING";
    default:
        return "?";
    }
}

// Walks the tree in pre-order, parent before children, which is the order of the encoding and so
// of asn1parse. For a version 3 certificate this gives "2 cons cont [ 0 ]" for the version
// wrapper, followed by "3 prim INTEGER 02".
void ourLines(const AsnItem& item, int depth, std::vector<std::string>& out) {
    std::string type =
        typeName(item) ? typeName(item) : "cont [ " + std::to_string(item.tag()) + " ]";
    std::string entry = std::to_string(depth) + (item.isConstructed() ? " cons " : " prim ") + type;
    if (type == "INTEGER") entry += " " + hexOf(item.octets().data(), item.octets().size());
    if (type == "OCTET STRING") entry += " " + hexOf(item.octets().data(), item.octets().size());
    out.push_back(entry);
    for (int32_t i = 0; i < item.numChildren(); ++i)
        ourLines(*item.getChild(i), depth + 1, out);
}

// Generates the row's certificate and loads it before each test. The raw bytes, the file paths and
// the parsed object are all kept, because the tests compare the object both with the bytes and
// with what outside tools read from the files.
class X509Certs : public ::testing::TestWithParam<CertSpec> {
protected:
    void SetUp() override {
        const CertSpec& c = GetParam();
        auto& m = OpensslMaterial::get();
        derPath = m.selfSigned(c.name, c.bits, c.subject, c.reqConfig, c.addext);
        // Swaps the four characters of ".der" for ".pem"; the PEM form is expected beside the DER
        // file under the same base name.
        pemPath = derPath.substr(0, derPath.size() - 4) + ".pem";
        keyBase = m.rsaKey(c.bits);
        loadInto(der, derPath);
        // Checked before parsing, so that a failed openssl run is reported as such and not as a
        // loader error. A fatal failure in SetUp also keeps googletest from running the test body.
        ASSERT_GT(der.getSize(), 100u) << "openssl did not make " << c.name;
        LogNull log;
        ASSERT_TRUE(cert.loadDer(der, log, false));
    }
    std::string derPath, pemPath, keyBase;
    DataBuffer der;
    TessaroX509 cert;
};

} // namespace

TEST_P(X509Certs, ReEncodesByteForByte) {
    LogNull log;
    // Both decoding modes must reproduce the input exactly. A certificate's signature covers the
    // encoded bytes, so even an equivalent but different encoding would invalidate it.
    for (bool shallow : {false, true}) {
        Asn1::Ptr tree = shallow ? Asn1::decodeDerShallow(der.getData(), der.getSize(), log)
                                 : Asn1::decodeDer(der.getData(), der.getSize(), log);
        ASSERT_TRUE(tree);
        DataBuffer again;
        ASSERT_TRUE(tree->encodeDer(again, log));
        EXPECT_TRUE(again.equals(der)) << "shallow=" << shallow;
    }
    if (!GetParam().xmlRoundTrip) return;
    StringBuffer xml;
    // The way back goes from DER to XML text, through the XML parser into a tree, and out to DER
    // again, so a loss in any of these steps shows in the final bytes.
    ASSERT_TRUE(derToXml(der, xml, nullptr, log, false));
    ClsXml doc;
    ASSERT_TRUE(doc.LoadXml(xml.getString(), false));
    Asn1::Ptr back = Asn1::fromXml(doc, log);
    DataBuffer again;
    ASSERT_TRUE(back && back->encodeDer(again, log));
    // Compared as hex so that a failure prints the differing bytes next to the XML that produced
    // them.
    EXPECT_EQ(hexOf(again), hexOf(der)) << xml.getString();
}

TEST_P(X509Certs, StructureAgreesWithAsn1parse) {
    LogNull log;
    std::unique_ptr<AsnItem> top(DecodeAsn(der.getData(), der.getSize(), log, false));
    ASSERT_TRUE(top);
    std::vector<std::string> ours;
    ourLines(*top, 0, ours);
    const std::vector<std::string> theirs = asn1parseLines(derPath);
    // Has to be fatal: the loop indexes both lists with the same counter and would run past the
    // end of a shorter one.
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], theirs[i]) << "item " << i;
}

TEST_P(X509Certs, FieldsEqualWhatOpensslReads) {
    const Expected e = expectedFromPython(pemPath);
    // An empty subject means Python delivered nothing, and the comparisons below would then be
    // made against empty strings.
    ASSERT_FALSE(e.subjectDn.empty());
    Logger log;
    XString s;
    // The first flag selects subject or issuer, the second adds the keys: "CN=x, O=y" with it, "x,
    // y" without. s is reused, so each call has to replace the previous text.
    ASSERT_TRUE(cert.getDN(true, true, s, log));
    EXPECT_STREQ(s.getUtf8(), e.subjectDn.c_str());
    ASSERT_TRUE(cert.getDN(false, true, s, log));
    EXPECT_STREQ(s.getUtf8(), e.issuerDn.c_str());
    ASSERT_TRUE(cert.getDN(true, false, s, log));
    EXPECT_STREQ(s.getUtf8(), e.subjectValues.c_str());

    XString cn;
    ASSERT_TRUE(cert.getSubjectCN(cn, log));
    EXPECT_STREQ(cn.getUtf8(), e.cn.c_str());
    // The issuer lookup does not read BMPString values.
    XString issuerCn;
    // The expectation hangs on the row's name, so renaming the bmp row would turn it round.
    EXPECT_EQ(cert.getIssuerCN(issuerCn, log), std::string(GetParam().name) != "bmp");

    // The serial keeps the INTEGER's octets: a leading 00 stays.
    XString serial;
    ASSERT_TRUE(cert.getSerialNumber(serial, log));
    std::string ours = serial.getUtf8();
    // Python prints the number without its sign octet. DER puts 00 in front when the next octet is
    // 80 or higher, so "00C1" is cut to "C1" while "0012" would stay and fail. Comparing with '8'
    // also covers A to F, which sort after the digits.
    if (ours.rfind("00", 0) == 0 && ours.size() > 2 && ours[2] >= '8') ours = ours.substr(2);
    EXPECT_EQ(ours, e.serial);

    DataBuffer bits;
    ASSERT_TRUE(cert.getPublicKeyBits(bits, log));
    DataBuffer pub;
    loadInto(pub, keyBase + ".pub.der");
    // The getter must return the same bytes as the public key file of the key the fixture asked
    // for, so SetUp has to request the size the certificate was made with.
    EXPECT_TRUE(bits.equals(pub));

    // The subject key identifier extension as openssl prints it.
    std::string ski = runCommand("openssl x509 -inform DER -in " + q(derPath) +
                                 " -noout -ext subjectKeyIdentifier | tail -1");
    std::string skiHex;
    // Keeps the hex digits and drops the indentation, colons and line end, so "AB:CD" becomes
    // "ABCD".
    for (char c : ski)
        if (std::isxdigit(static_cast<unsigned char>(c))) skiHex.push_back(c);
    DataBuffer ext;
    ASSERT_TRUE(cert.getExtensionData("2.5.29.14", ext, log));
    // The extension data still contains the inner DER header: 04 is an OCTET STRING and 14 is its
    // length, 20 bytes, the size of a SHA-1 key identifier.
    EXPECT_EQ(hexOf(ext), "0414" + skiHex);
    StringBuffer extXml;
    ASSERT_TRUE(cert.getExtensionXml("2.5.29.14", extXml, log, false));
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(std::string(extXml.getString()).rfind("<octets>", 0), 0u);
    EXPECT_FALSE(cert.getExtensionData("1.2.3.4.5", ext, log));
}

TEST_P(X509Certs, NameTreeAndNameObjectAgree) {
    Logger log;
    // The tree is returned even for the BMPString row; there the loss surfaces when it is encoded.
    Asn1::Ptr name = cert.getDnAsn(true, log);
    ASSERT_TRUE(name);
    DataBuffer nameDer;
    // BMPString values do not survive the XML way back into a tree: the name
    // is refused whole rather than written without them.
    if (!GetParam().xmlRoundTrip) {
        EXPECT_FALSE(name->encodeDer(nameDer, log));
        return;
    }
    ASSERT_TRUE(name->encodeDer(nameDer, log));
    // Encodes the name tree and reads it back through the separate name class. Its text must equal
    // the one the certificate gives directly, so the two formatters cannot drift apart.
    DistinguishedName dn;
    ASSERT_TRUE(dn.loadDer(nameDer, log));
    XString fromName, fromCert;
    EXPECT_TRUE(dn.toText(fromName, log));
    ASSERT_TRUE(cert.getDN(true, true, fromCert, log));
    EXPECT_STREQ(fromName.getUtf8(), fromCert.getUtf8());
}

// Names the instances after the rows, which makes a failure read as ".../utf8" instead of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Openssl, X509Certs, ::testing::ValuesIn(kCerts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(X509, VersionOneCertificateAndSerialMatching) {
    auto& m = OpensslMaterial::get();
    const std::string key = m.rsaKey(1024);
    const std::string csr = m.file("v1.csr"), derPath = m.file("v1.der");
    runCommand("openssl req -new -key " + q(key + ".pem") + " -subj '/CN=Issuer One/O=Org' -out " +
               q(csr) + " 2>/dev/null");
    runCommand("openssl x509 -req -in " + q(csr) + " -signkey " + q(key + ".pem") +
               " -set_serial 0xABC -days 3 -outform DER -out " + q(derPath) + " 2>/dev/null");
    DataBuffer der;
    loadInto(der, derPath);
    TessaroX509 cert;
    Logger log;
    ASSERT_TRUE(cert.loadDer(der, log, false));
    XString serial;
    ASSERT_TRUE(cert.getSerialNumber(serial, log));
    EXPECT_STREQ(serial.getUtf8(), "0ABC");
    XString cn;
    ASSERT_TRUE(cert.getIssuerCN(cn, log));
    EXPECT_STREQ(cn.getUtf8(), "Issuer One");
    DataBuffer bits;
    EXPECT_TRUE(cert.getPublicKeyBits(bits, log));
    // Serial matching ignores letter case and a leading zero, so both "abc" and "0ABC" fit. The
    // issuer name must match exactly, including case.
    EXPECT_TRUE(cert.matchesIssuerCnAndSerial("Issuer One", "abc", log));
    EXPECT_TRUE(cert.matchesIssuerCnAndSerial("Issuer One", "0ABC", log));
    EXPECT_FALSE(cert.matchesIssuerCnAndSerial("issuer one", "abc", log));
    EXPECT_FALSE(cert.matchesIssuerCnAndSerial("Issuer One", "abd", log));
    DataBuffer ext;
    EXPECT_FALSE(cert.getExtensionData("2.5.29.19", ext, log));

    // An empty object finds nothing.
    TessaroX509 empty;
    // The output variables still hold values from the calls above, so only the return values say
    // anything here.
    EXPECT_FALSE(empty.getSerialNumber(serial, log));
    EXPECT_FALSE(empty.getDN(true, true, cn, log));
}

TEST(DistinguishedNameText, BuildsNamesFromText) {
    // Values take the narrowest fitting string type: Acme is printable, '@' and '&' lie outside
    // PrintableString and give IA5, and a non-ASCII letter gives UTF-8. Keys are case-sensitive:
    // "cn" is logged and left out, yet a Name still comes back. Empty text gives the same empty
    // Name without a log entry.
    const struct {
        const char* text;
        const char* xml; // of the Name built
        bool unrecognized;
    } cases[] = {
        {"CN=bob@example.com, O=Acme",
         "<sequence><set><sequence><oid>2.5.4.3</oid><ia5>bob@example.com</ia5></sequence></set>"
         "<set><sequence><oid>2.5.4.10</oid><printable>Acme</printable></sequence></set></"
         "sequence>",
         false},
        {"S=Texas",
         "<sequence><set><sequence><oid>2.5.4.8</oid><printable>Texas</printable>"
         "</sequence></set></sequence>",
         false},
        {"cn=lower", "<sequence></sequence>", true},
        {"", "<sequence></sequence>", false},
        {" O = \"Acme, Inc.\" ",
         "<sequence><set><sequence><oid>2.5.4.10</oid>"
         "<printable>Acme, Inc.</printable></sequence></set></sequence>",
         false},
        {"CN=J\xC3\xBCrgen,DC=org,E=a&b",
         "<sequence><set><sequence><oid>2.5.4.3</oid><utf8>J\xC3\xBCrgen</utf8></sequence></set>"
         "<set><sequence><oid>0.9.2342.19200300.100.1.25</oid><printable>org</printable>"
         "</sequence></set><set><sequence><oid>1.2.840.113549.1.9.1</oid><ia5>a&amp;b</ia5>"
         "</sequence></set></sequence>",
         false},
    };
    for (const auto& c : cases) {
        // A new log per case ties the message checked below to this text and not to an earlier
        // one.
        Logger log;
        Asn1::Ptr name = dnTextToAsn(c.text, log, false);
        ASSERT_TRUE(name);
        DataBuffer der;
        ASSERT_TRUE(name->encodeDer(der, log));
        StringBuffer xml;
        // Comparing XML made from the encoded bytes shows attribute order, OIDs and string types
        // at once.
        ASSERT_TRUE(derToXml(der, xml, nullptr, log, false));
        EXPECT_STREQ(xml.getString(), c.xml) << c.text;
        EXPECT_EQ(logText(log).find("Unrecognized distinguished name attribute.") !=
                      std::string::npos,
                  c.unrecognized)
            << c.text;
    }
}

TEST(DistinguishedNameText, FormatsKeysQuotesAndUnknownTypes) {
    Logger log;
    Asn1::Ptr name = dnTextToAsn("C=US, O=\"Acme, Inc.\", CN=Bob \"B\"", log, false);
    Asn1::Ptr set = Asn1::newSet();
    Asn1::Ptr seq = Asn1::newSequence();
    // This type is added by hand to show the fallback: without a short key it is printed as
    // OID.2.5.4.42=Given.
    seq->append(Asn1::newOid("2.5.4.42"));
    seq->append(Asn1::newUtf8String("Given"));
    // Nodes are handed over to their parent by move, so each one is filled before it is attached.
    set->append(std::move(seq));
    name->append(std::move(set));
    DataBuffer der;
    ASSERT_TRUE(name->encodeDer(der, log));
    DistinguishedName dn;
    ASSERT_TRUE(dn.loadDer(der, log));
    XString text;
    ASSERT_TRUE(dn.toText(text, log));
    EXPECT_STREQ(text.getUtf8(), "C=US, O=\"Acme, Inc.\", CN=Bob \"B\", OID.2.5.4.42=Given");

    // A Name with no RDN, and an RDN that is not a SET.
    DistinguishedName empty;
    DataBuffer emptyDer;
    // An empty SEQUENCE. The length is passed explicitly because the data contains a zero byte.
    emptyDer.append("\x30\x00", 2);
    ASSERT_TRUE(empty.loadDer(emptyDer, log));
    XString none;
    EXPECT_FALSE(empty.toText(none, log));
    EXPECT_NE(logText(log).find("Nothing in DistinguishedName"), std::string::npos);
    DataBuffer badDer;
    // A SEQUENCE whose one member is a NULL. loadDer accepts it, since the shape of the name is
    // not checked until toText walks it.
    badDer.append("\x30\x02\x05\x00", 4);
    DistinguishedName bad;
    ASSERT_TRUE(bad.loadDer(badDer, log));
    EXPECT_FALSE(bad.toText(none, log));
    EXPECT_NE(logText(log).find("DistinguishedName: Expected set."), std::string::npos);
}

// The certificate loader takes only a whole DER certificate; the same bytes
// in PEM reach it through the file reader. Text, cut-off and padded data and
// other DER structures are refused.
TEST(X509, LoaderRefusesWhatIsNotACertificate) {
    auto& m = OpensslMaterial::get();
    const std::string derPath =
        m.selfSigned("loader", 1024, "/CN=Loader/O=Widgets", "string_mask = default", "");
    DataBuffer der;
    loadInto(der, derPath);
    ASSERT_GT(der.getSize(), 100u);
    // Built with an explicit size because DER contains zero bytes, which would end a C string
    // early.
    const std::string whole(reinterpret_cast<const char*>(der.getData()), der.getSize());
    const std::string readme = "# Tessaro\n\nA C++20 component library\n";
    DataBuffer keyDer;
    loadInto(keyDer, m.rsaKey(1024) + ".der");
    const std::string key(reinterpret_cast<const char*>(keyDer.getData()), keyDer.getSize());
    // The loads flag is the expected result of both the load and the name lookup that follows. The
    // indefinite-length row is well-formed BER, an empty SEQUENCE closed by an end-of-contents
    // marker, but DER forbids that length form.
    struct Case {
        const char* what;
        std::string bytes;
        bool loads;
    } cases[] = {
        {"the certificate", whole, true},
        {"text", readme, false},
        {"nothing", "", false},
        {"the last byte cut off", whole.substr(0, whole.size() - 1), false},
        {"half of it", whole.substr(0, whole.size() / 2), false},
        {"the header only", whole.substr(0, 4), false},
        {"a byte behind it", whole + '\n', false},
        {"indefinite length", std::string("\x30\x80\x30\x00\x00\x00", 6), false},
        {"an RSA key (a SEQUENCE of integers)", key, false},
    };
    for (const Case& c : cases) {
        LogNull log;
        TessaroX509 x;
        EXPECT_EQ(x.loadDerBytes(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), log, false),
                  c.loads)
            << c.what;
        XString cn;
        // After a refused load the object must still behave as empty, without a half-read subject.
        EXPECT_EQ(x.getSubjectCN(cn, log), c.loads) << c.what;
    }

    // PEM: the certificate block is found and loads; a file without one
    // gives nothing to load.
    std::vector<std::vector<uint8_t>> found;
    // The function takes the file's contents, not its path, hence the cat.
    certificatesFromFile(runCommand("cat " + q(derPath.substr(0, derPath.size() - 4) + ".pem")),
                         found);
    ASSERT_EQ(found.size(), 1u);
    LogNull log;
    TessaroX509 fromPem;
    EXPECT_TRUE(
        fromPem.loadDerBytes(found[0].data(), static_cast<uint32_t>(found[0].size()), log, false));
    // Cleared so that the result of the first call cannot hide what the second one finds.
    found.clear();
    // The block is complete PEM but has another label, so it must not be offered as a certificate.
    certificatesFromFile("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", found);
    EXPECT_TRUE(found.empty());
}
