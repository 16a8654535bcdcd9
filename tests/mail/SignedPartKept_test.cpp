// A PGP/MIME signed message read by the library (LoadEml, from MIME text,
// Clone, a POP3 fetch, the bundle XML and back) goes out with its signed part and its signature
// part byte for byte as they came: gpg verifies what aiosmtpd received. An edit of the signed
// content is sent as edited (the signature then no longer holds).
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"
#include "mime/MimeHeader.h"
#include "tests/mail/LoopbackSmtp.h"
#include "tests/mail/PopDelivery.h"
#include "tests/mail/ShownByEmail.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace tessaro;

// Named: the test files of a folder may be built as one unit.
namespace signedpartkept {

const char* const kBoundary = "=-sig-Qx7";

struct Shape {
    const char* label;
    std::string part; // the signed entity: header lines, blank line, body
    bool inMixed;     // the signed entity sits inside multipart/mixed
    // The signed entity is a named file: the body setters put no text in it.
    bool file = false;
};

std::vector<Shape> shapes() {
    // Text and a file under a multipart inside the signed part; the file's
    // header holds backslashes in a quoted value.
    const auto withFile = [](const std::string& fileHead) {
        return "Content-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n--m1\r\n"
               "Content-Type: text/plain; charset=us-ascii\r\n\r\nsigned text\r\n--m1\r\n" +
               fileHead + "Content-Transfer-Encoding: base64\r\n\r\nU0JGSUxF\r\n--m1--\r\n";
    };
    const auto oneDeeper = [](const std::string& inner) {
        return "Content-Type: multipart/mixed; boundary=\"m0\"\r\n\r\n--m0\r\n"
               "Content-Type: text/plain\r\n\r\nouter text\r\n--m0\r\n" +
               inner + "\r\n--m0--\r\n";
    };
    const std::string octet = "Content-Type: application/octet-stream\r\n";
    const std::string windowsPath =
        octet + "Content-Disposition: attachment; filename=\"C:\\dir\\sb.bin\"\r\n";
    const std::string escapedQuote =
        octet + "Content-Disposition: attachment; filename=\"a\\\"b.bin\"\r\n";
    const std::string escapedBackslash =
        octet + "Content-Disposition: attachment; filename=\"a\\\\b.bin\"\r\n";
    const std::string nameLoneBackslash =
        "Content-Type: application/octet-stream; name=\"a\\b.bin\"\r\n";
    return {
        {"unquoted params",
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 7bit\r\n\r\nhello there\r\n",
         false},
        {"quoted and folded header",
         "Content-Type: text/plain;\r\n\tcharset=\"us-ascii\";\r\n  format=flowed\r\n"
         "Content-Disposition: inline\r\n\r\nfolded\r\n",
         false},
        {"8-bit text",
         "Content-Type: text/plain;\r\n charset=iso-8859-1; format=flowed\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xE9 au lait\r\n",
         false},
        {"trailing blanks",
         "Content-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
         "line one   \r\nline two\t\r\n\r\n",
         false},
        {"multipart inside",
         "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n--inner\r\n"
         "Content-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--inner--\r\n",
         false},
        {"nested in mixed", "Content-Type: text/plain; charset=utf-8\r\n\r\ninside\r\n", true},
        {"file named C:\\dir\\sb.bin below", withFile(windowsPath), false},
        {"file named a\\\"b.bin below", withFile(escapedQuote), false},
        {"file named a\\\\b.bin below", withFile(escapedBackslash), false},
        {"file with name a\\b.bin below", withFile(nameLoneBackslash), false},
        {"backslashed names two levels down", oneDeeper(withFile(windowsPath)), false},
        {"backslashed names two levels down, in mixed", oneDeeper(withFile(escapedQuote)), true},
        {"quoted boundary, lone filename*",
         "Content-Type: multipart/mixed; boundary=\"in 2\"\r\n\r\n--in 2\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\ntext\r\n--in 2\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Disposition: attachment; filename*=utf-8''a%20b.txt\r\n\r\nfile\r\n"
         "--in 2--\r\n",
         false},
        // A Windows path in a quoted name: read with its backslashes, the
        // field must still go out as it came.
        {"backslashes in a quoted name",
         "Content-Type: text/plain; name=\"C:\\d\\n.txt\"\r\n\r\nhello\r\n", false, true},
        // The same in an attachment's file name, inside a multipart: only
        // the bytes as they came give the signed part back.
        {"backslashes in a quoted file name",
         "Content-Type: multipart/mixed; boundary=in3\r\n\r\n--in3\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\ntext\r\n--in3\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"C:\\dir\\f.bin\"\r\n\r\nfile\r\n"
         "--in3--\r\n",
         false},
        // A Shift_JIS name whose second byte is 0x5C (a backslash only in
        // ASCII): decoded, no backslash is left, and the bytes are kept.
        {"Shift_JIS name in a B word",
         octet + "Content-Disposition: attachment; filename=\"=?shift_jis?B?lVwudHh0?=\"\r\n\r\n"
                 "file\r\n",
         false, true},
        {"Shift_JIS name in a Q word",
         "Content-Type: text/plain; name=\"=?shift_jis?Q?=95=5C.txt?=\"\r\n\r\nhello\r\n", false,
         true},
        {"Shift_JIS name in RFC 2231 form",
         octet + "Content-Disposition: attachment; filename*=shift_jis''%95%5C.txt\r\n\r\nfile\r\n",
         false, true},
        // A name in sections with another parameter between them.
        {"file name in sections around a size",
         withFile(octet + "Content-Disposition: attachment; filename*0=\"report \"; size=8; "
                          "filename*1=\"2024.pdf\"\r\n"),
         false},
        // A value decoding to text that ends in a backslash, last: nothing
        // after it is misread, so the bytes are kept.
        {"encoded note ending in a backslash, last",
         withFile(octet + "Content-Disposition: attachment; filename=\"f.txt\"; "
                          "note=\"=?utf-8?Q?C:=5Cdir=5C?=\"\r\n"),
         false},
        {"RFC 2231 note ending in a backslash, last",
         withFile(octet + "Content-Disposition: attachment; filename=\"f.txt\"; "
                          "note*=utf-8''C:%5Cdir%5C\r\n"),
         false},
        // Not kept (readers end the quoted value at other quotes), but inside
        // a signed part its field is never rewritten: every path sends it
        // as the message text gives it.
        {"escaped quote in a name",
         "Content-Type: text/plain; name=\"C:\\d\\\"n.txt\"\r\n\r\nhello\r\n", false, true},
    };
}

std::string messageText(const Shape& s, const std::string& signature) {
    std::string sig = std::string("Content-Type: multipart/signed; micalg=pgp-sha256;\r\n"
                                  " protocol=\"application/pgp-signature\"; boundary=\"") +
                      kBoundary + "\"\r\n\r\nThis is a signed message.\r\n--" + kBoundary + "\r\n" +
                      s.part + "\r\n--" + kBoundary +
                      "\r\nContent-Type: application/pgp-signature; name=signature.asc\r\n\r\n" +
                      signature + "\r\n--" + kBoundary + "--\r\n";
    const std::string head = "From: a@example.test\r\nTo: b@example.test\r\nSubject: signed\r\n"
                             "MIME-Version: 1.0\r\n";
    if (!s.inMixed) return head + sig;
    return head + "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n" + sig +
           "\r\n--outer\r\nContent-Type: text/plain\r\n\r\nbeside\r\n--outer--\r\n";
}

// The signed entity and the signature between the signed boundaries of `m`.
bool splitSigned(const std::string& m, std::string& part, std::string& sig) {
    const std::string open = std::string("\r\n--") + kBoundary + "\r\n";
    const size_t a = m.find(open);
    if (a == std::string::npos) return false;
    const size_t b = m.find(open, a + open.size());
    const size_t c = m.find(std::string("\r\n--") + kBoundary + "--", b + 1);
    if (b == std::string::npos || c == std::string::npos) return false;
    part = m.substr(a + open.size(), b - a - open.size());
    const std::string sigPart = m.substr(b + open.size(), c - b - open.size());
    const size_t body = sigPart.find("\r\n\r\n");
    if (body == std::string::npos) return false;
    sig = sigPart.substr(body + 4);
    return true;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class Gpg {
public:
    explicit Gpg(const std::string& home) : m_home(home) {
        testhelp::runCommand("mkdir -m 700 '" + home + "'");
        const std::string out =
            testhelp::runCommand("gpg --homedir '" + home +
                                 "' --batch --passphrase '' --quick-gen-key "
                                 "'Signer <signer@example.test>' ed25519 sign never >'" +
                                 home + "/gen.log' 2>&1 && echo made");
        ok = out == "made\n";
    }
    ~Gpg() { testhelp::runCommand("gpgconf --homedir '" + m_home + "' --kill all"); }
    std::string sign(const std::string& file) const {
        testhelp::runCommand("gpg --homedir '" + m_home +
                             "' --batch --yes --armor --detach-sign "
                             "-o '" +
                             file + ".asc' '" + file + "' 2>'" + file + ".err'");
        return slurp(file + ".asc");
    }
    bool verify(const std::string& file) const {
        return testhelp::runCommand("gpg --homedir '" + m_home + "' --batch --verify '" + file +
                                    ".asc' '" + file + "' 2>'" + file + ".err' && echo good") ==
               "good\n";
    }
    bool ok = false;

private:
    std::string m_home;
};

bool haveGpg() {
    const std::string tools = testhelp::runCommand("command -v gpg; command -v gpgconf");
    return tools.find("/gpg\n") != std::string::npos &&
           tools.find("/gpgconf\n") != std::string::npos;
}

// The e-mail read from `text` (saved as `eml` too, fetched by POP3 under
// `key`) the way `how` names; "bundle XML" goes on through a bundle's XML
// and back ("bundle XML Clone" then cloned). Where the read's log is at
// hand and `kept` is given, it says whether the signed bytes are kept. Null
// where POP3 did not run.
void readBy(const std::string& how, const std::string& text, const std::string& eml,
            testmail::PoppedMail& popped, const std::string& key, std::optional<bool> kept,
            std::unique_ptr<ClsEmail>& e) {
    e.reset();
    if (how == "POP3") {
        if (!popped.why.empty()) {
            std::cout << "POP3 rows not run: " << popped.why << "\n";
            return;
        }
        auto it = popped.copied.find(key);
        ASSERT_NE(it, popped.copied.end());
        e = std::move(it->second);
    } else {
        Logger log;
        e.reset(new ClsEmail);
        if (how == "from MIME") {
            StringBuffer t;
            t.appendN(text.data(), static_cast<int32_t>(text.size()));
            ASSERT_TRUE(e->loadFromMime(t, false, nullptr, log));
        } else {
            XString p;
            p.setFromUtf8(eml.c_str());
            ASSERT_TRUE(e->loadEml(p, log));
            if (how == "Clone") e.reset(e->Clone());
        }
        ASSERT_TRUE(e);
        StringBuffer said;
        log.getText(said);
        if (kept) {
            EXPECT_EQ(std::string(said.getString()).find("bytes are not kept") == std::string::npos,
                      *kept)
                << said.getString();
        }
    }
    if (how.rfind("bundle XML", 0) == 0) {
        ClsEmailBundle out;
        ASSERT_TRUE(out.AddEmail(e.get()));
        XString xml;
        out.GetXml(xml);
        ClsEmailBundle in;
        ASSERT_TRUE(in.LoadXmlString(xml));
        ASSERT_EQ(in.get_MessageCount(), 1);
        e.reset(in.GetEmail(0));
        if (how == "bundle XML Clone" && e) e.reset(e->Clone());
        ASSERT_TRUE(e);
    }
}

TEST(SignedPartKept, LoadedPgpSignedMessageGoesOutUnchangedAndVerifies) {
    if (!haveGpg()) GTEST_SKIP() << "gpg is not installed";
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    Gpg gpg(tmp.file("gnupg"));
    ASSERT_TRUE(gpg.ok) << slurp(tmp.file("gnupg/gen.log"));

    const std::vector<Shape> rows = shapes();
    std::vector<std::pair<std::string, std::string>> named;
    std::vector<std::string> texts;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string f = tmp.file("part" + std::to_string(i));
        std::ofstream(f, std::ios::binary) << rows[i].part;
        const std::string sig = gpg.sign(f);
        ASSERT_NE(sig.find("BEGIN PGP SIGNATURE"), std::string::npos) << slurp(f + ".err");
        texts.push_back(messageText(rows[i], sig));
        named.emplace_back("s" + std::to_string(i), texts.back());
    }
    testmail::PoppedMail popped;
    testmail::popAll(named, false, popped);
    if (HasFatalFailure()) return;

    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    int received = 0;
    const char* const paths[] = {"LoadEml",
                                 "from MIME",
                                 "Clone",
                                 "POP3",
                                 "getMime",
                                 "bundle XML",
                                 "bundle XML Clone",
                                 "file attached",
                                 "after GetXml",
                                 "bundle XML, file attached"};
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string eml = tmp.file("m" + std::to_string(i) + ".eml");
        std::ofstream(eml, std::ios::binary) << texts[i];
        for (const char* path : paths) {
            SCOPED_TRACE(std::string(rows[i].label) + " / " + path);
            const std::string how = path;
            std::unique_ptr<ClsEmail> e;
            readBy(how, texts[i], eml, popped, "s" + std::to_string(i), std::nullopt, e);
            if (HasFatalFailure()) return;
            if (!e) continue;
            if (how == "after GetXml") {
                // Writing the XML picks encodings for the e-mail itself: the
                // signed part must not be touched by it.
                XString xml;
                e->GetXml(xml);
            }
            if (how.find("file attached") != std::string::npos) {
                // Attaching wraps the message in a new container: the signed
                // part moves into it unedited.
                const std::string att = tmp.file("att" + std::to_string(i) + ".txt");
                std::ofstream(att, std::ios::binary) << "attached\r\n";
                XString ap, type;
                ap.setFromUtf8(att.c_str());
                type.setFromUtf8("text/plain");
                ASSERT_TRUE(e->AddFileAttachment2(ap, type));
            }
            std::string arrived;
            if (how == "getMime") {
                StringBuffer mime;
                LogNull log;
                e->getMime(mime, log);
                arrived = mime.getString();
            } else {
                ASSERT_TRUE(mm.SendEmail(e.get(), nullptr));
                arrived = smtp.message(++received);
            }
            std::string part, sig;
            ASSERT_TRUE(splitSigned(arrived, part, sig)) << arrived;
            EXPECT_EQ(part, rows[i].part);
            // The digest named beside the signature stays named.
            EXPECT_TRUE(std::regex_search(arrived, std::regex("micalg=\"?pgp-sha256[\";\r]")))
                << arrived;
            const std::string f = tmp.file("got" + std::to_string(i) + how);
            std::ofstream(f, std::ios::binary) << part;
            std::ofstream(f + ".asc", std::ios::binary) << sig;
            EXPECT_TRUE(gpg.verify(f)) << slurp(f + ".err") << arrived;
        }
    }
}

// Saving the files names each unnamed one, but never inside a signed part:
// it goes out as it was signed, and gpg still verifies it.
TEST(SignedPartKept, SavingTheFilesLeavesTheSignedPartAsSigned) {
    if (!haveGpg()) GTEST_SKIP() << "gpg is not installed";
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    Gpg gpg(tmp.file("gnupg"));
    ASSERT_TRUE(gpg.ok) << slurp(tmp.file("gnupg/gen.log"));
    const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\nsigned text\r\n";
    const std::string f = tmp.file("part");
    std::ofstream(f, std::ios::binary) << part;
    const std::string sig = gpg.sign(f);
    ASSERT_NE(sig.find("BEGIN PGP SIGNATURE"), std::string::npos) << slurp(f + ".err");
    // The signature part names no file, as many senders write it.
    const std::string text =
        std::string("From: a@example.test\r\nTo: b@example.test\r\nSubject: signed\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha256;\r\n"
                    " protocol=\"application/pgp-signature\"; boundary=\"") +
        kBoundary + "\"\r\n\r\n--" + kBoundary + "\r\n" + part + "\r\n--" + kBoundary +
        "\r\nContent-Type: application/pgp-signature\r\n\r\n" + sig + "\r\n--" + kBoundary +
        "--\r\n";
    for (const std::string how : {"getMime", "Clone", "bundle XML"}) {
        SCOPED_TRACE(how);
        LogNull log;
        std::unique_ptr<ClsEmail> e(new ClsEmail);
        StringBuffer t(text.c_str());
        ASSERT_TRUE(e->loadFromMime(t, false, nullptr, log));
        const std::string dir = tmp.file("saved-" + how);
        testhelp::runCommand("mkdir '" + dir + "'");
        XString xdir;
        xdir.setFromUtf8(dir.c_str());
        EXPECT_TRUE(e->SaveAllAttachments(xdir));
        if (how == "Clone") e.reset(e->Clone());
        if (how == "bundle XML") {
            ClsEmailBundle out, in;
            XString xml;
            ASSERT_TRUE(out.AddEmail(e.get()));
            out.GetXml(xml);
            ASSERT_TRUE(in.LoadXmlString(xml) && in.get_MessageCount() == 1);
            e.reset(in.GetEmail(0));
        }
        ASSERT_TRUE(e);
        StringBuffer mime;
        e->getMime(mime, log);
        std::string got, gotSig;
        ASSERT_TRUE(splitSigned(mime.getString(), got, gotSig)) << mime.getString();
        EXPECT_EQ(got, part);
        const std::string g = tmp.file("got-" + how);
        std::ofstream(g, std::ios::binary) << got;
        std::ofstream(g + ".asc", std::ios::binary) << gotSig;
        EXPECT_TRUE(gpg.verify(g)) << slurp(g + ".err") << mime.getString();
    }
}

// Signed text that plain DATA would change (a line over 998 bytes, a NUL,
// a lone CR) cannot go out unchanged, and encoded its signature would fail:
// the send is refused before DATA, naming the part.
TEST(SignedPartKept, SignedBytesDataWouldChangeAreRefusedBeforeData) {
    const std::pair<const char*, std::string> rows[] = {
        {"a line longer than 998 bytes",
         "Content-Type: text/plain\r\n\r\n" + std::string(1200, 'x') + "\r\n"},
        {"a lone CR or a NUL", std::string("Content-Type: text/plain\r\n\r\na\0b\r\n", 33)},
        {"a lone CR or a NUL", "Content-Type: text/plain\r\n\r\na\rb\r\n"}};
    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    for (const auto& [why, part] : rows) {
        SCOPED_TRACE(why);
        const std::string text = messageText(
            {why, part, false},
            "-----BEGIN PGP SIGNATURE-----\r\n\r\nAAAA\r\n-----END PGP SIGNATURE-----\r\n");
        ClsEmail e;
        LogNull log;
        StringBuffer t;
        t.appendN(text.data(), static_cast<int32_t>(text.size()));
        ASSERT_TRUE(e.loadFromMime(t, false, nullptr, log));
        const size_t before = smtp.transcript().size();
        EXPECT_FALSE(mm.SendEmail(&e, nullptr));
        StringBuffer said;
        mm.log().getText(said);
        EXPECT_NE(
            std::string(said.getString()).find(std::string("multipart/signed part holds ") + why),
            std::string::npos)
            << said.getString();
        EXPECT_EQ(smtp.transcript().find("DATA", before), std::string::npos) << smtp.transcript();
    }
}

// Variants of an honest bundle XML of a signed message, each written as
// v-<key>.xml beside it; v-<key>.bytes holds the signed body the variant's
// element carries (decoded), where it carries one.
const char* const kEditBundles = R"PY(
import base64, re, sys
d = sys.argv[1]
x = open(d + '/A.xml').read()
m = re.search(r'<signed_body>\n<!\[CDATA\[(.*?)\]\]>', x, re.S)
orig = base64.b64decode(m.group(1), validate=False)
flat = base64.b64encode(orig).decode()
one = orig if len(orig) % 3 == 1 else orig + b'\n' * ((1 - len(orig)) % 3)
def put(key, data=None, raw=None, xml=None):
    t = xml if xml is not None else x
    if raw is None and data is not None:
        raw = base64.encodebytes(data).decode()
    if raw is not None:
        mm = re.search(r'<signed_body>\n<!\[CDATA\[(.*?)\]\]>', t, re.S)
        t = t[:mm.start(1)] + raw + t[mm.end(1):]
    open(d + '/v-' + key + '.xml', 'w').write(t)
    if data is not None:
        open(d + '/v-' + key + '.bytes', 'wb').write(data)
text, edited = b'Hello PLACEHOLDER body', b'Hello EDITED body'
put('honest', orig)
put('swap', orig.replace(text, b'Pay to ATTACKER account 666'))
put('inject', orig.replace(b'--in1--', b'--in1\r\nContent-Type: application/octet-stream; '
    b'name="evil.exe"\r\nContent-Disposition: attachment; filename="evil.exe"\r\n'
    b'Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA\r\n--in1--'))
put('boundary', orig.replace(b'--sg', b'--zz'))
put('half', orig[:len(orig) // 2])
put('empty', raw='')
put('badchars', raw='!!!not base64@@@')
put('afterpad', raw='QQ==' + flat)
put('nopad', raw=base64.b64encode(one).decode().rstrip('='))
put('sparebits', raw=base64.b64encode(one).decode()[:-3] + 'B==')
put('cut', raw=flat[:-2])
put('leaf', xml=x.replace('Hello PLACEHOLDER body\n</body>\n', 'Hello PLACEHOLDER body\n</body>\n'
    '<signed_body>\n<![CDATA[' + base64.b64encode(b'Pay to ATTACKER').decode() +
    ']]>\n</signed_body>\n', 1))
open(d + '/v-leaf.bytes', 'wb').write(orig)
xe = x.replace('Hello PLACEHOLDER body\n</body>', 'Hello EDITED body\n</body>', 1)
put('xmltext', xml=xe)
put('rename', xml=x.replace('a.txt', 'b.txt'))
put('both', orig.replace(text, edited), xml=xe)
described = x.replace('<content-type charset="us-ascii">',
    '<content-description>EDITED note</content-description>\n<content-type charset="us-ascii">', 1)
put('field', xml=described)
put('plant', orig.replace(b'charset=us-ascii\r\n', b'charset=us-ascii\r\nX-Planted: yes\r\n', 1))
put('unkept', xml=described.replace('<signed_body>', '<signed_body kept="no">', 1))
print('made')
)PY";

// A bundle written by hand or changed after it was written: the e-mail read
// from it sends what it shows (python reads the arrival as the same
// message), never signed bytes that differ from its parts; a damaged
// signed_body fails the load, naming the element.
TEST(SignedPartKept, EditedBundleXmlSendsWhatItShows) {
    const std::string text =
        "From: a@example.test\r\nTo: b@example.test\r\nSubject: orig\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/signed; boundary=\"sg\"; protocol=\"application/pgp-signature\";"
        " micalg=pgp-sha256\r\n\r\n--sg\r\nContent-Type: multipart/mixed; boundary=\"in1\"\r\n\r\n"
        "--in1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHello PLACEHOLDER body\r\n"
        "--in1\r\nContent-Type: text/plain; name=\"a.txt\"\r\n"
        "Content-Disposition: attachment; filename=\"a.txt\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nYXR0YWNobWVudCBQTEFDRUhPTERFUgo=\r\n--in1--\r\n"
        "--sg\r\nContent-Type: application/pgp-signature; name=signature.asc\r\n\r\n"
        "-----BEGIN PGP SIGNATURE-----\r\n"
        "\r\nAAAA\r\n-----END PGP SIGNATURE-----\r\n--sg--\r\n";
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    {
        ClsEmail e;
        LogNull log;
        StringBuffer t(text.c_str());
        ASSERT_TRUE(e.loadFromMime(t, false, nullptr, log));
        ClsEmailBundle b;
        ASSERT_TRUE(b.AddEmail(&e));
        XString xml;
        b.GetXml(xml);
        std::ofstream(tmp.file("A.xml"), std::ios::binary) << xml.getUtf8();
    }
    ASSERT_EQ(
        testhelp::runCommand("python3 - '" + tmp.path() + "' <<'EOF'\n" + kEditBundles + "\nEOF\n"),
        "made\n");

    const std::string attachment = "att a.txt 6174746163686d656e7420504c414345484f4c4445520a\n";
    struct Row {
        const char* key;
        const char* what;
        bool loads;
        std::string shows; // what the loaded e-mail shows, python's reading of the arrival
        int bytesGoOut;    // the element's bytes are sent as they are (-1: not told)
        const char* arrives = nullptr; // a field's text the arrival holds
    };
    const std::string plain = "body Hello PLACEHOLDER body\n" + attachment;
    const Row rows[] = {
        {"honest", "as written", true, plain, 1},
        {"swap", "signed text swapped", true, plain, 0},
        {"inject", "a part added to the signed body", true, plain, 0},
        {"boundary", "the signed body under another boundary", true, plain, 0},
        {"half", "the signed body cut at a whole group", true, plain, -1},
        {"empty", "an empty element", true, plain, 0},
        {"badchars", "characters outside base64", false, "", 0},
        {"afterpad", "data after the padding", false, "", 0},
        {"nopad", "the padding missing", false, "", 0},
        {"sparebits", "padding over set bits", false, "", 0},
        {"cut", "cut inside a group", false, "", 0},
        {"leaf", "the element on a part that is not signed", true, plain, 1},
        {"xmltext", "the part's text edited, the element not", true,
         "body Hello EDITED body\n" + attachment, 0},
        {"rename", "the attachment renamed, the element not", true,
         "body Hello PLACEHOLDER body\natt b.txt 6174746163686d656e7420504c414345484f4c4445520a\n",
         0},
        {"both", "the text edited in the part and the element alike", true,
         "body Hello EDITED body\n" + attachment, 1},
        // A field edited in the XML or planted in the element, the parts
        // showing alike otherwise: the XML's fields go out.
        {"field", "a field added to a part in the XML", true, plain, 0, "EDITED note"},
        {"plant", "a field added in the signed body", true, plain, 0},
        {"unkept", "a field added, the element marked as not kept", true, plain, -1, "EDITED note"},
    };
    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    int received = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + ": " + r.what);
        const std::string xml = slurp(tmp.file(std::string("v-") + r.key + ".xml"));
        ASSERT_FALSE(xml.empty());
        ClsEmailBundle in;
        XString x;
        x.setFromUtf8(xml.c_str());
        const bool loaded = in.LoadXmlString(x);
        StringBuffer said;
        in.log().getText(said);
        EXPECT_EQ(loaded, r.loads) << said.getString();
        if (!r.loads) {
            EXPECT_NE(std::string(said.getString()).find("signed_body"), std::string::npos)
                << said.getString();
            continue;
        }
        // Bytes that are not used are said to be.
        EXPECT_EQ(std::string(said.getString()).find("differ from its signed_body") ==
                      std::string::npos,
                  r.bytesGoOut == 1)
            << said.getString();
        ASSERT_EQ(in.get_MessageCount(), 1);
        std::unique_ptr<ClsEmail> e(in.GetEmail(0));
        ASSERT_TRUE(e);
        const std::string dir = tmp.file(std::string("att-") + r.key);
        testhelp::runCommand("mkdir '" + dir + "'");
        const std::string shown = testmail::shownByEmail(*e, dir);
        // The signature's armour keeps its line ends only with the kept bytes.
        const size_t sig = shown.find("att signature.asc ");
        EXPECT_EQ(shown.substr(0, sig), r.shows);
        ASSERT_TRUE(mm.SendEmail(e.get(), nullptr));
        const std::string arrived = smtp.message(++received);
        const std::string f = tmp.file(std::string("arrived-") + r.key + ".eml");
        std::ofstream(f, std::ios::binary) << arrived;
        EXPECT_EQ(testmail::pythonShown(f), shown) << arrived;
        const std::string bytes = slurp(tmp.file(std::string("v-") + r.key + ".bytes"));
        if (!bytes.empty() && r.bytesGoOut >= 0) {
            EXPECT_EQ(arrived.find(bytes) != std::string::npos, r.bytesGoOut == 1) << arrived;
        }
        if (r.arrives != nullptr) {
            EXPECT_NE(arrived.find(r.arrives), std::string::npos) << arrived;
        }
        EXPECT_EQ(arrived.find("X-Planted"), std::string::npos) << arrived;
        EXPECT_EQ(arrived.find("ATTACKER"), std::string::npos) << arrived;
        EXPECT_EQ(arrived.find("evil.exe"), std::string::npos) << arrived;
    }
}

// Set after loading, the body inside the signed part is what goes out.
TEST(SignedPartKept, EditedSignedContentIsSentAsEdited) {
    const Shape s = shapes()[0];
    const std::string text = messageText(
        s, "-----BEGIN PGP SIGNATURE-----\r\n\r\nAAAA\r\n-----END PGP SIGNATURE-----\r\n");
    ClsEmail e;
    LogNull log;
    StringBuffer t(text.c_str());
    ASSERT_TRUE(e.loadFromMime(t, false, nullptr, log));
    // The XML carries the signed bytes only while the e-mail keeps them.
    XString before, after;
    e.GetXml(before);
    EXPECT_NE(std::string(before.getUtf8()).find("<signed_body>"), std::string::npos);
    XString body;
    body.setFromUtf8("changed text\r\n");
    e.put_Body(body);
    e.GetXml(after);
    EXPECT_EQ(std::string(after.getUtf8()).find("<signed_body>"), std::string::npos);
    StringBuffer mime;
    e.getMime(mime, log);
    std::string part, sig;
    ASSERT_TRUE(splitSigned(mime.getString(), part, sig)) << mime.getString();
    EXPECT_NE(part.find("changed text"), std::string::npos) << part;
}

// Every edit of a loaded signed message lands in its signed content and goes
// out; the signature part is never written over. A signed part whose
// boundary never comes holds its text itself: an edit of it goes out too.
// python3's email package reads what getMime gives.
TEST(SignedPartKept, EditsLandInTheSignedContentOnEveryShape) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string signature =
        "-----BEGIN PGP SIGNATURE-----\r\n\r\nAAAA\r\n-----END PGP SIGNATURE-----\r\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Shape& s : shapes())
        // A named text is a file to the body setters: no body lands in it.
        if (!s.file) rows.emplace_back(s.label, messageText(s, signature));
    rows.emplace_back("boundary never comes",
                      "From: a@example.test\r\nTo: b@example.test\r\nSubject: signed\r\n"
                      "MIME-Version: 1.0\r\nContent-Type: multipart/signed; boundary=\"sg\"\r\n\r\n"
                      "--zz\r\nContent-Type: text/plain\r\n\r\nORIGINAL text\r\n--zz--\r\n");
    const char* const edits[] = {"Body", "HtmlBody", "file attached, Body", "Clone, Body",
                                 "getMime, Body"};
    std::string cases = "[";
    for (const auto& [label, text] : rows) {
        for (const char* edit : edits) {
            SCOPED_TRACE(label + " / " + edit);
            LogNull log;
            std::unique_ptr<ClsEmail> e(new ClsEmail);
            StringBuffer t(text.c_str());
            ASSERT_TRUE(e->loadFromMime(t, false, nullptr, log));
            const std::string how = edit;
            if (how.rfind("file attached", 0) == 0) {
                const std::string att = tmp.file("att.txt");
                std::ofstream(att, std::ios::binary) << "attached\r\n";
                XString ap, type;
                ap.setFromUtf8(att.c_str());
                type.setFromUtf8("text/plain");
                ASSERT_TRUE(e->AddFileAttachment2(ap, type));
            } else if (how.rfind("Clone", 0) == 0) {
                e.reset(e->Clone());
                ASSERT_TRUE(e);
            } else if (how.rfind("getMime", 0) == 0) {
                StringBuffer again;
                e->getMime(again, log);
                e.reset(new ClsEmail);
                ASSERT_TRUE(e->loadFromMime(again, false, nullptr, log));
            }
            XString body;
            if (how == "HtmlBody") {
                body.setFromUtf8("<html><body><p>changed text</p></body></html>");
                ASSERT_TRUE(e->SetHtmlBody(body));
            } else {
                body.setFromUtf8("changed text\r\n");
                e->put_Body(body);
            }
            StringBuffer mime;
            e->getMime(mime, log);
            const std::string f = tmp.file("out" + std::to_string(cases.size()) + ".eml");
            std::ofstream(f, std::ios::binary) << mime.getString();
            cases += std::string(cases.size() > 1 ? "," : "") + "['" + f + "', " +
                     (label == "boundary never comes" ? "False" : "True") + ", '" + label + " / " +
                     how + "']";
        }
    }
    cases += "]";
    // Each output: the edit is there (where the boundary never comes the
    // message becomes the one text part every reader shows); a signed part with two parts
    // keeps its signature part as it was, and the edit is in the first one.
    const std::string said = testhelp::runPython(
        "import email, email.policy\n"
        "bad = []\n"
        "def has(m):\n"
        "    return any('changed text' in p.get_content() for p in m.walk()\n"
        "               if p.get_content_maintype() == 'text')\n"
        "for f, two, row in " +
        cases +
        ":\n"
        "    m = email.message_from_bytes(open(f, 'rb').read(), policy=email.policy.default)\n"
        "    if not two:\n"
        "        raw = open(f, 'rb').read()\n"
        "        b = m.get_body(('plain', 'html'))\n"
        "        if b is None or 'changed text' not in b.get_content() or b'ORIGINAL' in raw:\n"
        "            bad.append(row + ': edit not shown')\n"
        "        continue\n"
        "    s = [p for p in m.walk() if p.get_content_type() == 'multipart/signed']\n"
        "    if not s: bad.append(row + ': no signed part'); continue\n"
        "    parts = s[0].get_payload()\n"
        "    if len(parts) != 2: bad.append(row + ': parts'); continue\n"
        "    if b'AAAA' not in parts[1].get_payload(decode=True): bad.append(row + ': signature "
        "written over')\n"
        "    if not has(parts[0]): bad.append(row + ': edit not in the signed part')\n"
        "print(len(bad), *bad, sep='\\n')\n");
    EXPECT_EQ(said, "0\n") << said;
}

// Line ends made CRLF; a CR already before LF stays as it is.
std::string crlf(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
        out += s[i];
    }
    return out;
}

std::string withoutSignature(const std::string& shown) {
    std::string out;
    size_t from = 0;
    while (from < shown.size()) {
        size_t nl = shown.find('\n', from);
        nl = nl == std::string::npos ? shown.size() : nl + 1;
        if (shown.compare(from, 18, "att signature.asc ") != 0)
            out += shown.substr(from, nl - from);
        from = nl;
    }
    return out;
}

struct ReadRow {
    const char* label;
    std::string part; // the signed entity
    bool kept;        // its bytes go out as they came
    // Written anew, python reads what the e-mail shows. Not so where the
    // writer passes on a parameter our reading leaves out or reads
    // otherwise (the same in an unsigned e-mail): not of the kept bytes.
    bool anewAlike = true;
};

std::vector<ReadRow> readRows() {
    const std::string text =
        "Content-Type: text/plain; charset=us-ascii\n\nHello PLACEHOLDER body\n";
    const std::string evilHead = "Content-Type: application/octet-stream; name=\"evil.exe\"\n"
                                 "Content-Disposition: attachment; filename=\"evil.exe\"\n"
                                 "Content-Transfer-Encoding: base64\n";
    const std::string evil = evilHead + "\nTVqQAAMAAAAEAAAA\n";
    const std::string att = "Content-Type: text/plain; name=\"a.txt\"\n";
    auto mixed = [&](const std::string& ct, const std::string& b) {
        return "Content-Type: " + ct + "\n\n--" + b + "\n" + text + "--" + b + "\n" + evil + "--" +
               b + "--\n";
    };
    auto two = [&](const std::string& second) {
        return "Content-Type: multipart/mixed; boundary=\"in2\"\n\n--in2\n" + text + "--in2\n" +
               second + "--in2--\n";
    };
    auto named = [&](const std::string& cd) {
        return two(att + "Content-Disposition: attachment; " + cd + "\n\nattachment text\n");
    };
    return {
        {"plain", named("filename=\"a.txt\""), true},
        {"lone filename*", named("filename*=utf-8''a%20b.txt"), true},
        {"upper-case unquoted boundary", mixed("multipart/mixed; BOUNDARY=in2", "in2"), true},
        {"quoted-pair in the boundary", mixed("multipart/mixed; boundary=\"in\\2\"", "in2"), false,
         false},
        {"comment before the boundary", mixed("multipart/mixed; boundary=(c)\"in2\"", "in2"),
         false},
        {"comment in the type", mixed("multipart/mixed (x;boundary=zz); boundary=\"in2\"", "in2"),
         false, false},
        {"two boundary parameters",
         "Content-Type: multipart/mixed; boundary=\"In1\"; boundary=\"in1\"\n\n--in1\n" + text +
             "--In1\n" + evil + "--in1\n" + att + "\nattachment text\n--in1--\n--In1--\n",
         false, false},
        {"boundary*=", mixed("multipart/mixed; boundary*=us-ascii''in2", "in2"), false, false},
        {"boundary*0= and *1=", mixed("multipart/mixed; boundary*0=in; boundary*1=2", "in2"), false,
         false},
        // Every reader trims it: read alike, the bytes are kept.
        {"a blank ending the boundary", mixed("multipart/mixed; boundary=\"in2 \"", "in2 "), true},
        {"two Content-Type fields",
         two("Content-Type: text/plain\nContent-Type: application/octet-stream; "
             "name=\"evil.exe\"\n\nTVqQAAMAAAAEAAAA\n"),
         false},
        {"a header line without a colon", two("Content-Type: text/plain\nX evil line\n" + evil),
         false},
        {"a blank before the colon",
         two("Content-Type : application/octet-stream; name=\"evil.exe\"\n"
             "Content-Disposition: attachment; filename=\"evil.exe\"\n\nTVqQ\n"),
         false},
        {"no blank line after the headers", two(evilHead + "TVqQAAMAAAAEAAAA\n"), false},
        {"a continuation line first", two(" Folded: x\n" + evil), false},
        {"two filename parameters", named("filename=\"a.txt\"; filename=\"evil.exe\""), false,
         false},
        {"filename* beside filename", named("filename=\"a.txt\"; filename*=utf-8''evil.exe"), false,
         false},
        {"two Content-Disposition fields",
         two(att + "Content-Disposition: attachment; filename=\"a.txt\"\n"
                   "Content-Disposition: attachment; filename=\"evil.exe\"\n\nattachment text\n"),
         false},
        {"two Content-Transfer-Encoding fields",
         two("Content-Type: text/plain\nContent-Transfer-Encoding: 7bit\n"
             "Content-Transfer-Encoding: base64\n\nSGVsbG8gQVRUQUNLRVI=\n"),
         false},
        {"sections of one filename", named("filename*0*=utf-8''a%20; filename*1*=b.txt"), true},
        // A Windows path: every reader ends the value at the same quote (the
        // field goes out as it came, written anew or not).
        {"backslashes in a quoted file name", named("filename=\"C:\\dir\\a.txt\""), true, false},
        // Where the quoted value ends depends on the reader.
        {"an escaped quote in a file name", named("filename=\"a\\\"; b.txt\""), false, false},
        // A quoted-pair changes only its value. Python reads a Windows path
        // otherwise (as in an unsigned e-mail), and saving renames a name
        // with a quote (an edit): only the keeping is looked at.
        {"an escaped quote in a filename", named("filename=\"a\\\"b.txt\""), true, false},
        {"a Windows path as the filename", named("filename=\"C:\\d\\a.txt\""), true, false},
        // Read with the backslash as a plain character, the quote ends
        // early and a second filename appears.
        {"a backslash that ends a quote early",
         named("filename=\"a.txt\\\"; filename=\\\"evil.exe\""), false, false},
        {"a backslash outside quotes", named("filename=a\\b.txt"), false, false},
        // Two backslashes before a quote: a reader that counts every
        // backslash-quote pair as escaped finds another filename.
        {"two backslashes before a quote",
         named("a=\"\\\\\"; b=\"; filename=evil.exe; c=\"; filename=\"good.txt\""), false, false},
        // Decoded to text ending in a backslash, a value read by python
        // ends where a quote escaped to it stands: the part goes out anew,
        // with that value last.
        {"an encoded word ending in a backslash",
         named("a=\"=?us-ascii?q?x=5C?=\"; b=\"; filename=evil.exe; c=\"; filename=\"good.txt\""),
         false},
        {"a B word ending in a backslash",
         named("a=\"=?us-ascii?b?eFw=?=\"; b=\"; filename=evil.exe; c=\"; filename=\"good.txt\""),
         false},
        {"an RFC 2231 value ending in a backslash",
         named("a*=us-ascii''x%5C; b=\"; filename=evil.exe; c=\"; filename=\"good.txt\""), false},
        {"RFC 2231 sections ending in a backslash",
         named("a*0*=us-ascii''x; a*1*=%5C; b=\"; filename=evil.exe; c=\"; filename=\"good.txt\""),
         false},
        {"a boundary after a value ending in a backslash",
         mixed("multipart/mixed; a*=us-ascii''x%5C; b=\"; boundary=zz; c=\"; boundary=\"in2\"",
               "in2"),
         false},
        // Last, such a value takes nothing with it: the bytes are kept. Two
        // of them: the first takes the second.
        {"an encoded word ending in a backslash, last",
         named("filename=\"a.txt\"; note=\"=?utf-8?Q?C:=5Cdir=5C?=\""), true},
        {"an RFC 2231 value ending in a backslash, last",
         named("filename=\"a.txt\"; note*=utf-8''C:%5Cdir%5C"), true},
        {"two values ending in a backslash, last",
         named("filename=\"a.txt\"; a=\"=?utf-8?Q?x=5C?=\"; note*=utf-8''C:%5Cdir%5C"), false},
        // python leaves an unquoted word out, and reads what we show.
        {"an unquoted word ending in a backslash",
         named("a==?us-ascii?q?x=5C?=; b=\"; filename=evil.exe; c=\"; filename=\"good.txt\""),
         true},
        // 0x5C inside a Shift_JIS character is no backslash.
        {"a Shift_JIS name in a B word", named("filename=\"=?shift_jis?B?lVwudHh0?=\""), true},
        {"a Shift_JIS name in RFC 2231 form", named("filename*=shift_jis''%95%5C.txt"), true},
        {"text after the closing delimiter",
         "Content-Type: multipart/mixed; boundary=\"in2\"\n\n--in2\n" + text +
             "--in2--junk\n--in2\n" + evil + "--in2--\n",
         false},
        {"a message inside",
         "Content-Type: message/rfc822\n\nContent-Type: multipart/mixed; boundary=\"m\"\n"
         "Content-Type: text/plain\n\n--m\n" +
             text + "--m\n" + evil + "--m--\n",
         false, false},
        // Read as multipart/mixed; the kept-bytes scan still wants the plain form.
        {"a blank inside the type", mixed("multipart/ mixed; boundary=\"in2\"", "in2"), false},
        {"a comment after the slash", mixed("multipart/(c)mixed; boundary=\"in2\"", "in2"), false},
        // Last: the old code refused to send it at all.
        {"a lone CR in a header", two("X-A: 1\r\r\n" + evil), false},
    };
}

// Signed bytes go out as they came, and the loaded e-mail shows our reading
// of them: they are kept only where python's email package reads the same
// parts from them. Elsewhere the parts are written anew, so the recipient
// reads what the e-mail shows (the signature then fails, as after an edit).
TEST(SignedPartKept, KeptOnlyWhereAnotherReaderReadsWhatIsShown) {
    const std::vector<ReadRow> rows = readRows();
    std::vector<std::pair<std::string, std::string>> named;
    std::vector<std::string> texts, parts;
    for (size_t i = 0; i < rows.size(); ++i) {
        parts.push_back(crlf(rows[i].part));
        texts.push_back(crlf("From: a@b.test\nTo: c@d.test\nSubject: orig\nMIME-Version: 1.0\n"
                             "Content-Type: multipart/signed; boundary=\"sg\"; "
                             "protocol=\"application/pgp-signature\"; micalg=pgp-sha256\n\n"
                             "--sg\n") +
                        parts.back() +
                        crlf("\n--sg\nContent-Type: application/pgp-signature; "
                             "name=\"signature.asc\"\n\nxx\n--sg--\n"));
        named.emplace_back("r" + std::to_string(i), texts.back());
    }
    testmail::PoppedMail popped;
    testmail::popAll(named, false, popped);
    if (HasFatalFailure()) return;
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    int received = 0, n = 0;
    const char* const paths[] = {"LoadEml", "from MIME", "Clone", "POP3", "getMime", "bundle XML"};
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string eml = tmp.file("m" + std::to_string(i) + ".eml");
        std::ofstream(eml, std::ios::binary) << texts[i];
        for (const std::string how : paths) {
            SCOPED_TRACE(std::string(rows[i].label) + " / " + how);
            std::unique_ptr<ClsEmail> e;
            readBy(how, texts[i], eml, popped, "r" + std::to_string(i), rows[i].kept, e);
            if (HasFatalFailure()) return;
            if (!e) continue;
            const std::string dir = tmp.file("att" + std::to_string(++n));
            testhelp::runCommand("mkdir '" + dir + "'");
            const std::string shown = withoutSignature(testmail::shownByEmail(*e, dir));
            std::string arrived;
            if (how == "getMime") {
                StringBuffer mime;
                LogNull quiet;
                e->getMime(mime, quiet);
                arrived = mime.getString();
            } else {
                ASSERT_TRUE(mm.SendEmail(e.get(), nullptr));
                arrived = smtp.message(++received);
            }
            const std::string f = tmp.file("arrived" + std::to_string(n) + ".eml");
            std::ofstream(f, std::ios::binary) << arrived;
            if (!rows[i].anewAlike) continue;
            EXPECT_EQ(withoutSignature(testmail::pythonShown(f)), shown) << arrived;
            EXPECT_EQ(arrived.find(parts[i]) != std::string::npos, rows[i].kept) << arrived;
        }
    }
}

// The signed container's own parameters (the digest named, the protocol)
// read as python reads them in the input, whatever the line endings and
// order, after every way a loaded message is written again.
TEST(SignedPartKept, SignedContainerKeepsItsDigestName) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string body =
        "\r\n--s1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nsigned\r\n--s1\r\n"
        "Content-Type: application/pgp-signature\r\n\r\nSIG\r\n--s1--\r\n";
    const std::string params[] = {
        "micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=\"s1\"",
        "boundary=\"s1\"; protocol=\"application/pgp-signature\"; micalg=pgp-sha256",
        "boundary=s1; protocol=\"application/pgp-signature\";\r\n micalg=\"PGP-SHA512\"",
        // A value that is no token stays one value when written again.
        "micalg=\"pgp-sha256; boundary=zz\"; protocol=\"application/pgp-signature\"; "
        "boundary=\"s1\""};
    std::string cases = "[";
    for (const std::string& param : params) {
        for (const bool lf : {false, true}) {
            std::string m = "From: a@example.test\r\nTo: b@example.test\r\nSubject: s\r\n"
                            "MIME-Version: 1.0\r\nContent-Type: multipart/signed; " +
                            param + "\r\n" + body;
            if (lf) m = std::regex_replace(m, std::regex("\r\n"), "\n");
            const std::string in = tmp.file("in" + std::to_string(cases.size()));
            std::ofstream(in, std::ios::binary) << m;
            for (const char* how : {"LoadEml", "read", "Clone", "bundle XML"}) {
                ClsEmail e;
                XString path;
                path.setFromUtf8(in.c_str());
                LogNull quiet;
                ASSERT_TRUE(e.loadEml(path, quiet));
                if (std::string(how) == "read") {
                    // Reading is no edit.
                    XString plain, page, charset;
                    (void)e.GetPlainTextBody(plain);
                    (void)e.GetHtmlBody(page);
                    e.get_Charset(charset);
                }
                std::unique_ptr<ClsEmail> copy;
                ClsEmail* out = &e;
                if (std::string(how) == "Clone") out = (copy.reset(e.Clone()), copy.get());
                if (std::string(how) == "bundle XML") {
                    ClsEmailBundle b, back;
                    ASSERT_TRUE(b.AddEmail(&e));
                    XString xml;
                    b.GetXml(xml);
                    ASSERT_TRUE(back.LoadXmlString(xml));
                    copy.reset(back.GetEmail(0));
                    out = copy.get();
                }
                ASSERT_NE(out, nullptr);
                LogNull log;
                StringBuffer mime;
                out->getMime(mime, log);
                const std::string written = in + "." + how;
                std::ofstream(written, std::ios::binary) << mime.getString();
                cases += "('" + in + "', '" + written + "'),";
            }
        }
    }
    cases += "]";
    const std::string said = testhelp::runPython(
        "import email, email.policy\n"
        "bad = []\n"
        "for a, b in " +
        cases +
        ":\n"
        "    x, y = (email.message_from_bytes(open(f, 'rb').read(), policy=email.policy.default)\n"
        "            for f in (a, b))\n"
        "    for p in ('micalg', 'protocol', 'boundary'):\n"
        "        if str(x.get_param(p)).lower() != str(y.get_param(p)).lower():\n"
        "            bad.append('%s %s: %r, then %r' % (b, p, x.get_param(p), y.get_param(p)))\n"
        "print(len(bad), *bad, sep='\\n')\n");
    EXPECT_EQ(said, "0\n") << said;
}

// Signed parts whose own header, or one below, has "From " lines or lines
// ended by a lone CR or LF. Where python's email package reads such a
// header as we do, the bytes are kept: gpg verifies what goes out and
// python reads it as it reads the message that came. Elsewhere the parts
// are written anew and python reads what the e-mail shows.
struct LineShape {
    const char* label;
    std::string part; // the signed entity, lines ending in CRLF unless the shape says
    bool kept;
    bool lfToo; // also tried in a message whose lines all end in LF
    // Written anew, python reads what the e-mail shows. Not so where our
    // reader reads the header otherwise (the same in an unsigned e-mail).
    bool anewAlike = true;
    bool crlfToo = true; // tried in a CRLF message too
    // The part as the LF message has it, where not `part` with LF line ends.
    std::string lfPart = {};
};

std::vector<LineShape> lineShapes() {
    const std::string ct = "Content-Type: text/plain; charset=us-ascii";
    const std::string text = "\r\n\r\nSIGNED TEXT\r\n";
    const auto nested = [](const std::string& textHead, const std::string& fileHead) {
        return "Content-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n--b2\r\n" + textHead +
               "\r\n\r\nSIGNED TEXT\r\n--b2\r\n" + fileHead +
               "\r\nContent-Transfer-Encoding: base64\r\n\r\nU0JGSUxF\r\n--b2--\r\n";
    };
    const std::string octet = "Content-Type: application/octet-stream";
    const std::string named = "Content-Disposition: attachment; filename=\"f.bin\"";
    std::string manyLines;
    for (int32_t i = 0; i < MimeHeader::kMaxLines; ++i)
        manyLines += "X-A: a\r\n";
    return {
        {"a From line first", "From a@x.test\r\n" + ct + text, true, true},
        {"a From line in the middle", ct + "\r\nFrom a@x.test\r\nX-A: a" + text, true, true},
        {"a From line last before the blank line", ct + "\r\nFrom a@x.test" + text, true, true},
        {"From lines below, in a text and a file",
         nested(ct + "\r\nFrom a@x.test", "From b@x.test\r\n" + octet + "\r\n" + named), true,
         true},
        {"a lone CR in a header", ct + "\rX-A: a" + text, true, false},
        {"a lone CR in a file's header below",
         nested(ct, octet + "; name=\"f.bin\"\rX-A: a\r\n" + named), true, false},
        {"a lone LF in a header", ct + "\nX-A: a" + text, true, false},
        {"LF CRLF ending the header", ct + "\n\r\nSIGNED TEXT\r\n", true, false},
        // No blank line ends the header: readers that want one read the
        // text as header lines.
        {"a From line last before text", ct + "\r\nFrom a@x.test\r\nSIGNED TEXT\r\n", false, true},
        // Python joins the continuation to no field, we to the one before.
        {"a continuation after a From line", ct + "\r\nFrom a@x.test\r\n X-A: a" + text, false,
         true, false},
        // Read by lines that end at LF alone, the file is no attachment.
        {"a lone CR before a content field below", nested(ct, octet + "\r" + named), false, false},
        // Python reads a blank line there.
        {"CR CR LF in a header", ct + "\r\r\nX-A: a" + text, false, false},
        // The line-end repair those bring drops the lone CR.
        {"a lone CR beside empty LF lines", ct + "\rX-A: a\r\n\r\nSIGNED\n\nTEXT\r\n", false, false,
         false},
        // Fields past the lines our reader reads count for others only.
        {"a page and a file past the lines read",
         manyLines +
             "Content-Type: text/html\r\nContent-Disposition: attachment; "
             "filename=\"evil.exe\"" +
             text,
         false, false},
        // Every line read: kept.
        {"as many header lines as are read",
         manyLines.substr(std::string("X-A: a\r\n").size()) + "Content-Type: text/html" + text,
         true, false},
        // Only the part's own reading makes its line ends CRLF there.
        {"a lone CR beside empty LF lines in the part alone",
         ct + "\rX-A: a\r\n\r\nSIGNED\r\n\r\nTEXT\r\n", false, true, false, false,
         ct + "\rX-A: a\n\r\nSIGNED\n\nTEXT\n"},
    };
}

std::string lfOnly(std::string s) {
    for (size_t at; (at = s.find("\r\n")) != std::string::npos;)
        s.erase(at, 1);
    return s;
}

TEST(SignedPartKept, HeaderLineShapesKeptWhereReadAlike) {
    if (!haveGpg()) GTEST_SKIP() << "gpg is not installed";
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    Gpg gpg(tmp.file("gnupg"));
    ASSERT_TRUE(gpg.ok) << slurp(tmp.file("gnupg/gen.log"));
    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    struct Row {
        std::string label, part, text, pythonRead;
        bool kept, anewAlike;
    };
    std::vector<Row> rows;
    std::vector<std::pair<std::string, std::string>> named;
    for (const LineShape& s : lineShapes()) {
        // Signed over the canonical form, as PGP/MIME has it.
        const std::string f = tmp.file("part" + std::to_string(rows.size()));
        std::ofstream(f, std::ios::binary) << crlf(s.part);
        const std::string sig = gpg.sign(f);
        ASSERT_NE(sig.find("BEGIN PGP SIGNATURE"), std::string::npos) << slurp(f + ".err");
        const std::string text = messageText({s.label, s.part, false}, crlf(sig));
        for (const bool lf : {false, true}) {
            if (lf ? !s.lfToo : !s.crlfToo) continue;
            const size_t at = text.find(s.part);
            const std::string lfPart = s.lfPart.empty() ? lfOnly(s.part) : s.lfPart;
            Row r{std::string(s.label) + (lf ? ", LF message" : ""),
                  crlf(s.part),
                  lf ? lfOnly(text.substr(0, at)) + lfPart + lfOnly(text.substr(at + s.part.size()))
                     : text,
                  "",
                  s.kept,
                  s.anewAlike};
            const std::string eml = tmp.file("m" + std::to_string(rows.size()) + ".eml");
            std::ofstream(eml, std::ios::binary) << r.text;
            r.pythonRead = lfOnly(withoutSignature(testmail::pythonShown(eml)));
            // A POP3 server sends lines: lone line ends reach no client.
            if (testmail::crlfOnly(r.text) || r.text.find('\r') == std::string::npos)
                named.emplace_back("h" + std::to_string(rows.size()), r.text);
            rows.push_back(r);
        }
    }
    testmail::PoppedMail popped;
    testmail::popAll(named, false, popped);
    if (HasFatalFailure()) return;
    int received = 0, n = 0;
    const char* const paths[] = {"LoadEml", "from MIME",           "Clone",     "POP3",
                                 "getMime", "getMime, read again", "bundle XML"};
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        const std::string eml = tmp.file("m" + std::to_string(i) + ".eml");
        // Plain DATA would change a lone CR: such kept bytes are not sent.
        const bool loneCr = std::regex_search(r.part, std::regex("\r[^\n]"));
        for (const std::string how : paths) {
            SCOPED_TRACE(r.label + " / " + how);
            const std::string key = "h" + std::to_string(i);
            if (how == "POP3" && popped.copied.count(key) == 0) continue;
            std::unique_ptr<ClsEmail> e;
            readBy(how, r.text, eml, popped, key, r.kept, e);
            if (HasFatalFailure()) return;
            if (!e) continue;
            if (how == "getMime, read again") {
                StringBuffer mime;
                LogNull quiet;
                e->getMime(mime, quiet);
                e.reset(new ClsEmail);
                ASSERT_TRUE(e->loadFromMime(mime, false, nullptr, quiet));
            }
            const std::string dir = tmp.file("att" + std::to_string(++n));
            testhelp::runCommand("mkdir '" + dir + "'");
            const std::string shown = lfOnly(withoutSignature(testmail::shownByEmail(*e, dir)));
            std::string arrived;
            if (how.rfind("getMime", 0) == 0 || (loneCr && r.kept)) {
                StringBuffer mime;
                LogNull quiet;
                e->getMime(mime, quiet);
                arrived = mime.getString();
                if (loneCr && r.kept && how == "LoadEml") {
                    const size_t before = smtp.transcript().size();
                    const bool sent = mm.SendEmail(e.get(), nullptr);
                    EXPECT_FALSE(sent);
                    if (sent) ++received;
                    EXPECT_EQ(smtp.transcript().find("DATA", before), std::string::npos);
                }
            } else {
                ASSERT_TRUE(mm.SendEmail(e.get(), nullptr));
                arrived = smtp.message(++received);
            }
            const std::string f = tmp.file("arrived" + std::to_string(n));
            std::ofstream(f, std::ios::binary) << arrived;
            const std::string read = lfOnly(withoutSignature(testmail::pythonShown(f)));
            // Python reads what the e-mail shows, kept or written anew.
            if (r.anewAlike) {
                EXPECT_EQ(read, shown) << arrived;
            }
            if (!r.kept) continue;
            EXPECT_EQ(read, r.pythonRead) << arrived;
            std::string part, sig;
            ASSERT_TRUE(splitSigned(arrived, part, sig)) << arrived;
            EXPECT_EQ(part, r.part);
            std::ofstream(f + ".asc", std::ios::binary) << sig;
            std::ofstream(f, std::ios::binary) << part;
            EXPECT_TRUE(gpg.verify(f)) << slurp(f + ".err") << arrived;
        }
    }
}

} // namespace signedpartkept
