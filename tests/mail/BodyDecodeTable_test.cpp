// Bodies and attachments decoded whole: every transfer encoding with
// payloads that begin with or hold a NUL, "=" before text that looks like
// hex, and lines that look like the start of a uuencoded block (in prose, at
// a line start, a real block, a block that never ends), in a text body and
// in attachments. Each message is read with LoadEml; Body and the files
// SaveAllAttachments writes must be what python3's email package (default
// policy) decodes, read for the whole table in one run.
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/Uu.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"
#include "tests/mail/LoopbackSmtp.h"
#include "tests/mail/PopDelivery.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;

// Named: the test files of a folder may be built as one unit.
namespace bodytable {

using testmail::crlfOnly;

namespace fs = std::filesystem;

std::string uuBlock(const std::string& data, const char* name) {
    DataBuffer db;
    db.append(data.data(), static_cast<uint32_t>(data.size()));
    StringBuffer out;
    EXPECT_TRUE(Uu().uuencode(db, "644", name, out));
    return std::string(out.getString(), static_cast<size_t>(out.getSize()));
}

std::string binaryBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        if (i != '\r' && i != '\n') s += static_cast<char>(i);
    return s + "\r\n";
}

struct Payload {
    const char* label;
    std::string bytes;
    // Quoted-printable rows take it as the encoded text itself.
    bool rawInQp = false;
    // A uuencoded block inside it, for the reader to find.
    std::string block = {};
    const char* charset = "utf-8";
};

std::vector<Payload> payloads() {
    const std::string data = std::string("\0\x01uu data\xFF\r\n", 12) + std::string(60, 'x');
    const std::string block = uuBlock(data, "blk.dat");
    std::string noEnd = block.substr(0, block.find("`\r\nend"));
    return {
        {"nul-first", std::string("\0first byte zero\r\nline two\r\n", 28), true, ""},
        {"nul-inside", std::string("holds\0a zero\r\nline two\r\n", 24), true},
        {"hex-after-eq", "=FFFFFF41 =3D41 =4 =G1 =ff x=\r\nsoft\r\n", true},
        {"qp-nul", std::string("abc\0def=3D=00 end\r\n", 19), true},
        {"prose-begin", "Hi, we will begin 644 tasks today.\r\nSee you\r\n"},
        {"line-begin", "begin 644 tasks today.\r\nand the rest of the plan\r\n"},
        {"block", "Before the file\r\n" + block + "After the file\r\n", false, block},
        {"block-no-end", "Text\r\n" + noEnd + "tail\r\n"},
        // A NUL after a byte-order mark: the mark holds for the whole text.
        {"utf16be-nul", std::string("\xFE\xFF\0A\0\0\0B\0C\0\r\0\n", 14), false, "", "utf-16"},
        {"utf32be-nul", std::string("\0\0\xFE\xFF\0\0\0A\0\0\0\0\0\0\0B", 16), false, "", "utf-32"},
        // A count of 63 bytes on a line: no encoder writes it, so no block.
        {"uu-count-over",
         "hello\r\nbegin 644 x.bin\r\n_" + std::string(84, '!') + "\r\n`\r\nend\r\ntail\r\n"},
        {"binary", binaryBytes()},
    };
}

const char* const kEncodings[] = {"",       "7bit",      "8bit", "binary", "quoted-printable",
                                  "base64", "x-uuencode"};

std::string encodeSection(const std::string& cte, const Payload& p) {
    ContentCoding cc;
    StringBuffer out;
    if (cte == "base64") {
        EXPECT_TRUE(cc.encodeBase64(p.bytes.data(), static_cast<uint32_t>(p.bytes.size()), out));
    } else if (cte == "quoted-printable" && !p.rawInQp) {
        EXPECT_TRUE(
            cc.encodeQuotedPrintable(p.bytes.data(), static_cast<uint32_t>(p.bytes.size()), out));
    } else if (cte == "x-uuencode") {
        return uuBlock(p.bytes, "section.dat");
    } else {
        return p.bytes;
    }
    std::string s(out.getString(), static_cast<size_t>(out.getSize()));
    if (s.size() < 2 || s.compare(s.size() - 2, 2, "\r\n") != 0) s += "\r\n";
    return s;
}

std::string cteLine(const std::string& cte) {
    return cte.empty() ? "" : "Content-Transfer-Encoding: " + cte + "\r\n";
}

// The payload as the text body of a single-part message (uuencoding is a
// transfer encoding of attachments only).
std::string singlePart(const std::string& cte, const Payload& p) {
    return "From: a@example.test\r\nTo: b@example.test\r\nSubject: body\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=" +
           std::string(p.charset) + "\r\n" + cteLine(cte) + "\r\n" + encodeSection(cte, p);
}

// The payload as an inline text part and as two attachments (binary data
// and a text file).
std::string multiPart(const std::string& cte, const Payload& p) {
    const std::string section = encodeSection(cte, p);
    const std::string inlineCte = cte == "x-uuencode" ? "" : cte;
    const std::string inlineSection = cte == "x-uuencode" ? p.bytes : section;
    return "From: a@example.test\r\nTo: b@example.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n"
           "--=_b\r\nContent-Type: text/plain; charset=" +
           std::string(p.charset) + "\r\n" + cteLine(inlineCte) + "\r\n" + inlineSection +
           "\r\n--=_b\r\nContent-Type: application/octet-stream; name=att.bin\r\n"
           "Content-Disposition: attachment; filename=att.bin\r\n" +
           cteLine(cte) + "\r\n" + section +
           "\r\n--=_b\r\nContent-Type: text/plain; charset=utf-8; name=att.txt\r\n"
           "Content-Disposition: attachment; filename=att.txt\r\n" +
           cteLine(cte) + "\r\n" + section + "\r\n--=_b--\r\n";
}

std::string hexOf(const std::string& s) {
    static const char* const kDigits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += kDigits[c >> 4];
        h += kDigits[c & 15];
    }
    return h;
}

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Messages aiosmtpd received, gathered for one run of a python3 checker
// that reads each beside the message it was sent from.
struct SentMessages {
    std::string cases = "[";
    int sent = 0;

    void add(const testpeer::SmtpPeer& smtp, const std::string& from, const std::string& label,
             const std::string& more = "") {
        ++sent;
        cases += std::string(sent > 1 ? ",\n" : "") + "{\"from\": " + jsonText(from) +
                 ", \"sent\": " + jsonText(smtp.dir + "/msg-" + std::to_string(sent) + ".eml") +
                 ", \"label\": " + jsonText(label) + more + "}";
    }
    // The checker's answer: "checked N" when it read every message as sent.
    std::string check(testhelp::TempDir& tmp, const std::string& script) const {
        const std::string path = tmp.file("sent.json");
        std::ofstream(path, std::ios::binary) << cases + "]\n";
        return testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                                    "/tests/mail/" + script + " " + path);
    }
    std::string checked() const { return "checked " + std::to_string(sent) + "\n"; }
};

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// What the library read, in the form the python side prints.
std::string libraryReading(const std::string& eml, const fs::path& saveDir, std::string& why) {
    ClsEmail e;
    LogNull log;
    XString path;
    path.setFromUtf8(eml.c_str());
    if (!e.loadEml(path, log)) {
        why = "loadEml failed";
        return "";
    }
    XString body;
    e.get_Body(body);
    XString dir;
    dir.setFromUtf8(saveDir.string().c_str());
    fs::create_directories(saveDir);
    if (!e.SaveAllAttachments(dir)) why = "SaveAllAttachments failed";
    std::map<std::string, std::string> files;
    for (const auto& f : fs::directory_iterator(saveDir))
        files[f.path().filename().string()] = hexOf(readFile(f.path()));
    std::string json = "{\"body\": \"" + hexOf(body.getUtf8()) + "\", \"files\": {";
    bool first = true;
    for (const auto& [name, hex] : files) {
        json += std::string(first ? "" : ", ") + jsonText(name) + ": \"" + hex + "\"";
        first = false;
    }
    return json + "}}";
}

TEST(BodyDecodeTable, EveryTransferEncodingReadsAsPythonDecodesIt) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    struct Row {
        std::string label, eml;
    };
    std::vector<Row> rows;
    std::string cases = "[";
    for (const Payload& p : payloads()) {
        for (const char* cte : kEncodings) {
            for (int shape = 0; shape < 2; ++shape) {
                if (shape == 0 && std::string(cte) == "x-uuencode") continue;
                const std::string label =
                    std::string(p.label) + " cte=" + cte + (shape == 0 ? " single" : " parts");
                const std::string eml = tmp.file("case" + std::to_string(rows.size()) + ".eml");
                std::ofstream(eml, std::ios::binary)
                    << (shape == 0 ? singlePart(cte, p) : multiPart(cte, p));
                cases += std::string(rows.empty() ? "" : ",\n") + "{\"eml\": " + jsonText(eml) +
                         ", \"block\": " + (p.block.empty() ? "null" : jsonText(p.block)) +
                         ", \"block_name\": \"blk.dat\"}";
                rows.push_back({label, eml});
            }
        }
    }
    cases += "]\n";
    std::ofstream(tmp.file("cases.json"), std::ios::binary) << cases;
    std::istringstream python(
        testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                             "/tests/mail/body_table_check.py " + tmp.file("cases.json")));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].label + " " + rows[i].eml);
        std::string want;
        ASSERT_TRUE(std::getline(python, want)) << "python3 read fewer cases";
        std::string why;
        const std::string got =
            libraryReading(rows[i].eml, tmp.file("saved" + std::to_string(i)), why);
        EXPECT_EQ(why, "");
        if (got != want) {
            // Where the readings part, with some context: rows are long.
            size_t at = 0;
            while (at < got.size() && at < want.size() && got[at] == want[at])
                ++at;
            const size_t from = at > 40 ? at - 40 : 0;
            ADD_FAILURE() << "differs at " << at << "\n  ours:   " << got.substr(from, 160)
                          << "\n  python: " << want.substr(from, 160);
        }
    }
}

std::vector<std::string> splitOn(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
        out.push_back(s.substr(from, at - from));
    out.push_back(s.substr(from));
    return out;
}

// The ways a message reaches a caller: from its file, from its text, from
// the text this library writes of it, as a copy, and through a bundle's XML
// (and as a POP3 server hands it out, which readBy does not do).
enum class Path { LoadEml, LoadMime, Rewritten, Clone, BundleXml, BundleXmlRewritten, Pop3 };

std::unique_ptr<ClsEmail> readBy(Path how, const std::string& eml) {
    auto e = std::make_unique<ClsEmail>();
    LogNull log;
    if (how == Path::LoadEml) {
        XString path;
        path.setFromUtf8(eml.c_str());
        if (!e->loadEml(path, log)) return nullptr;
        return e;
    }
    const std::string raw = readFile(eml);
    StringBuffer text;
    text.appendN(raw.data(), static_cast<int32_t>(raw.size()));
    if (!e->loadFromMime(text, false, nullptr, log)) return nullptr;
    if (how == Path::Clone) return std::unique_ptr<ClsEmail>(e->Clone());
    if (how == Path::BundleXml || how == Path::BundleXmlRewritten) {
        ClsEmailBundle out, in;
        StringBuffer xml;
        if (!out.AddEmail(e.get()) || !out.getXmlSb(xml) || !in.loadXmlSb(xml)) return nullptr;
        std::unique_ptr<ClsEmail> back(in.GetEmail(0));
        if (!back || how == Path::BundleXml) return back;
        StringBuffer written;
        back->getMime(written, log);
        auto again = std::make_unique<ClsEmail>();
        if (!again->loadFromMime(written, false, nullptr, log)) return nullptr;
        return again;
    }
    if (how == Path::Rewritten) {
        StringBuffer written;
        e->getMime(written, log);
        auto again = std::make_unique<ClsEmail>();
        if (!again->loadFromMime(written, false, nullptr, log)) return nullptr;
        return again;
    }
    return e;
}

// A text body, an inline named text part and an attachment, in each charset
// (stateful ones too) and transfer encoding, with payloads that begin with
// or hold a NUL, hold bytes the charset does not define, "=" before
// hex-looking text or lines that look like a uuencoded block. python3 writes
// the messages and reads them; the body getters give its text, and each
// named part is saved (and sized) as the bytes it decodes, as sent.
TEST(BodyDecodeTable, NamedTextPartsKeepTheBytesSentInEveryCharset) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string said = testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                                                  "/tests/mail/body_part_cases.py " + tmp.path());
    const std::vector<std::string> lines = splitOn(said, '\n');
    ASSERT_GT(lines.size(), 100u) << said.substr(0, 400);
    const std::pair<Path, const char*> paths[] = {
        {Path::LoadEml, "LoadEml"},
        {Path::LoadMime, "LoadMime"},
        {Path::Rewritten, "written and read"},
        {Path::Clone, "Clone"},
        {Path::BundleXml, "bundle XML"},
        {Path::BundleXmlRewritten, "bundle XML, written and read"},
        {Path::Pop3, "POP3 CopyMail"}};
    // Every message once more from dovecot's POP3 server, all fetched by one
    // CopyMail.
    std::vector<std::pair<std::string, std::string>> toPop;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        const std::string file = splitOn(line, '\t')[0];
        if (crlfOnly(readFile(file))) toPop.emplace_back(file, readFile(file));
    }
    testmail::PoppedMail pop;
    testmail::popAll(toPop, false, pop);
    ASSERT_FALSE(HasFatalFailure());
    int row = 0;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        const std::vector<std::string> f = splitOn(line, '\t');
        ASSERT_EQ(f.size(), 5u) << line;
        std::map<std::string, std::string> want;
        for (const std::string& kv : splitOn(f[3], ','))
            if (const size_t eq = kv.find('='); eq != std::string::npos)
                want[kv.substr(0, eq)] = kv.substr(eq + 1);
        for (const auto& [how, pathName] : paths) {
            if (how == Path::Pop3 && (!pop.why.empty() || !crlfOnly(readFile(f[0]))))
                continue; // the first said once below
            SCOPED_TRACE(f[1] + " via " + pathName + " " + f[0]);
            std::unique_ptr<ClsEmail> e =
                how == Path::Pop3 ? std::move(pop.copied[f[0]]) : readBy(how, f[0]);
            ASSERT_TRUE(e) << "not read";
            XString body, plain;
            e->get_Body(body);
            EXPECT_EQ(hexOf(body.getUtf8()), f[2]) << "Body";
            EXPECT_TRUE(e->GetPlainTextBody(plain));
            EXPECT_EQ(hexOf(plain.getUtf8()), f[2]) << "GetPlainTextBody";
            const fs::path dir = tmp.file("saved" + std::to_string(row++));
            fs::create_directories(dir);
            XString xdir;
            xdir.setFromUtf8(dir.string().c_str());
            EXPECT_TRUE(e->SaveAllAttachments(xdir));
            std::map<std::string, std::string> saved;
            for (const auto& entry : fs::directory_iterator(dir))
                saved[entry.path().filename().string()] = hexOf(readFile(entry.path()));
            for (const std::string& name : splitOn(f[4], ',')) {
                if (name.empty()) continue;
                EXPECT_EQ(saved.count(name), 1u) << name << " not saved";
            }
            for (const auto& [name, hex] : saved) {
                ASSERT_EQ(want.count(name), 1u) << name << " saved, python names no such part";
                EXPECT_EQ(hex, want[name]) << name;
            }
            for (int32_t i = 0; i < e->get_NumAttachments(); ++i) {
                XString name;
                ASSERT_TRUE(e->GetAttachmentFilename(i, name));
                EXPECT_EQ(static_cast<size_t>(e->GetAttachmentSize(i)) * 2,
                          want[name.getUtf8()].size())
                    << name.getUtf8();
            }
        }
    }
    if (!pop.why.empty()) GTEST_SKIP() << "POP3 path left out: " << pop.why;
}

// The same messages sent to aiosmtpd on 127.0.0.1: python3's email package
// reads each one received as it reads the message it was loaded from, the
// kept bytes (NULs, lone CRs and LFs, UTF-16 text) carried whole whatever
// transfer encoding the part came with.
TEST(BodyDecodeTable, NamedTextPartsArriveAsSentInEveryCharset) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string said =
        testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                             "/tests/mail/body_part_cases.py " + tmp.path() + " --sent");
    const std::vector<std::string> lines = splitOn(said, '\n');
    ASSERT_GT(lines.size(), 100u) << said.substr(0, 400);
    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    SentMessages sent;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        const std::vector<std::string> f = splitOn(line, '\t');
        ASSERT_EQ(f.size(), 5u) << line;
        // An us-ascii part holding an 8-bit byte goes again after its XML
        // form was taken, which chooses the transfer encodings anew. Its
        // text body is left out: that byte reads as a character here and as
        // U+FFFD in python.
        const bool ascii = f[1].rfind("us-ascii", 0) == 0;
        for (int afterXml = 0; afterXml < 1 + ascii; ++afterXml) {
            const std::string label = f[1] + (afterXml ? " after its XML form" : "");
            SCOPED_TRACE(label + " " + f[0]);
            std::unique_ptr<ClsEmail> e = readBy(Path::LoadEml, f[0]);
            ASSERT_TRUE(e);
            if (afterXml) {
                StringBuffer xml;
                e->getXmlSb(xml);
            }
            ASSERT_TRUE(mm.SendEmail(e.get(), nullptr));
            sent.add(smtp, f[0], label,
                     std::string(", \"named only\": ") + (ascii ? "true" : "false"));
        }
    }
    EXPECT_EQ(sent.check(tmp, "sent_parts_check.py"), sent.checked());
}

// Multipart and message parts may not be encoded: one whose parts cannot be
// found, or a message part, goes out with its bytes as they came, under a
// label they fit (never base64 or quoted-printable), read whole by python3's
// email package; one holding a line no server takes is not sent.
TEST(BodyDecodeTable, CompositePartsGoOutUnencodedOnEveryPath) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string head = "From: f@good.test\r\nTo: r@good.test\r\nSubject: c\r\n"
                             "MIME-Version: 1.0\r\n";
    const std::string noParts = "Content-Type: multipart/mixed; boundary=\"ZZ\"\r\n";
    const std::string longLine = std::string(1100, 'k') + "\r\n";
    // A report part is no more encoded than a message part: one holding a
    // line no server takes is not sent (readers take its base64 text for
    // the report's fields).
    const std::string reportB64 = testhelp::runPython(
        "import base64, sys\n"
        "t = b'Reporting-MTA: dns; x.test\\r\\n\\r\\nFinal-Recipient: rfc822; a@x.test\\r\\n"
        "Action: failed\\r\\nStatus: 5.0.0\\r\\nDiagnostic-Code: smtp; ' + b'd' * 1200\n"
        "sys.stdout.write(base64.encodebytes(t + b'\\r\\n').decode().replace('\\n', '\\r\\n'))\n");
    ASSERT_GT(reportB64.size(), 1600u) << reportB64;
    // A refused row names the part and why in the send's log.
    struct Row {
        const char* label;
        std::string text;
        bool sendable;
        const char* refusal = "";
    };
    const Row rows[] = {
        {"no parts, utf-8 under 7bit",
         noParts + "Content-Transfer-Encoding: 7bit\r\n\r\ncaf\xC3\xA9 no boundary\r\n", true},
        {"no parts, latin-1 under 7bit",
         noParts + "Content-Transfer-Encoding: 7bit\r\n\r\ncaf\xE9 no boundary\r\n", true},
        {"no parts, base64",
         noParts + "Content-Transfer-Encoding: base64\r\n\r\nY2Fmw6kgdGV4dA0K\r\n", true},
        {"no parts, quoted-printable",
         noParts + "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9 =3D x\r\n", true},
        {"no parts, long line", noParts + "\r\n" + longLine, false,
         "multipart/mixed part holds a line longer than 998 bytes"},
        // Plain DATA would turn the bare LF and lone CR into line breaks.
        {"no parts, base64 over bare LF, lone CR and NUL",
         noParts + "Content-Transfer-Encoding: base64\r\n\r\n"
                   "bGluZSBvbmUKbGluZSB0d28AbnVsDWxvbmUgY3INCg==\r\n",
         false, "multipart/mixed part holds a bare LF, a lone CR or a NUL"},
        {"message/partial base64 over a bare LF",
         "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: "
         "text/plain\r\n\r\nsee\r\n--BB\r\nContent-Type: message/partial; id=\"x@y\"; "
         "number=1; total=2\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "RnJvbTogYUB4LnRlc3QNClN1YmplY3Q6IGlubmVyDQoNCmJhcmUKbGYNCg==\r\n--BB--\r\n",
         false, "message/partial part holds a bare LF, a lone CR or a NUL"},
        {"delivery status, base64 over a long line",
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"BB\"\r\n\r\n"
         "--BB\r\nContent-Type: text/plain\r\n\r\nx\r\n--BB\r\n"
         "Content-Type: message/delivery-status\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             reportB64 + "--BB--\r\n",
         false, "message/delivery-status part holds a line longer than 998 bytes"},
        {"disposition notification, 8-bit under 7bit",
         "Content-Type: multipart/report; report-type=disposition-notification; "
         "boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: text/plain\r\n\r\nx\r\n--BB\r\n"
         "Content-Type: message/disposition-notification\r\nContent-Transfer-Encoding: 7bit"
         "\r\n\r\nReporting-UA: x.test\r\nFinal-Recipient: rfc822; caf\xC3\xA9@x.test\r\n"
         "Disposition: manual-action/MDN-sent-manually; displayed\r\n--BB--\r\n",
         true},
        {"delivery status, 8-bit",
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"BB\"\r\n\r\n"
         "--BB\r\nContent-Type: text/plain\r\n\r\nx\r\n--BB\r\n"
         "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; x.test\r\n\r\n"
         "Final-Recipient: rfc822; caf\xC3\xA9@x.test\r\nAction: failed\r\n"
         "Status: 5.0.0\r\n--BB--\r\n",
         true},
        {"message/rfc822 under 7bit, 8-bit inside",
         "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: "
         "text/plain\r\n\r\nsee\r\n--BB\r\nContent-Type: message/rfc822\r\n"
         "Content-Transfer-Encoding: 7bit\r\n\r\nFrom: a@x.test\r\nSubject: inner\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
         "caf\xC3\xA9 inner\r\n\r\n--BB--\r\n",
         true},
        {"message/partial, long line",
         "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\nContent-Type: "
         "text/plain\r\n\r\nx\r\n--BB\r\nContent-Type: message/partial; id=\"x@y\"; number=1; "
         "total=2\r\n\r\nFrom: a@x.test\r\nSubject: inner\r\n\r\n" +
             longLine + "--BB--\r\n",
         false, "message/partial part holds a line longer than 998 bytes"},
    };
    const std::pair<Path, const char*> paths[] = {
        {Path::LoadEml, "LoadEml"}, {Path::Clone, "Clone"}, {Path::BundleXml, "bundle XML"}};
    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    SentMessages sent;
    const auto dataCommands = [&smtp] {
        const std::string t = "\n" + smtp.transcript();
        size_t n = 0;
        for (size_t at = 0; (at = t.find("\nDATA", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const std::string eml = tmp.file("composite" + std::to_string(i) + ".eml");
        std::ofstream(eml, std::ios::binary) << head + rows[i].text;
        for (const auto& [how, pathName] : paths) {
            const std::string label = std::string(rows[i].label) + " via " + pathName;
            SCOPED_TRACE(label);
            std::unique_ptr<ClsEmail> e = readBy(how, eml);
            ASSERT_TRUE(e);
            const size_t before = dataCommands();
            const bool ok = mm.SendEmail(e.get(), nullptr);
            EXPECT_EQ(ok, rows[i].sendable);
            if (ok) sent.add(smtp, eml, label);
            if (!ok) {
                StringBuffer said;
                mm.log().getText(said);
                EXPECT_NE(std::string(said.getString()).find(rows[i].refusal), std::string::npos)
                    << said.getString();
                EXPECT_EQ(dataCommands(), before) << "the server was sent the data";
            }
        }
    }
    EXPECT_EQ(sent.check(tmp, "composite_sent_check.py"), sent.checked());
}

// A named text body keeps its bytes only while its charset does: given
// another charset after loading, it goes out as its text in that one.
// python3's email package reads each written message strictly in the charset
// it is labelled with.
TEST(BodyDecodeTable, NamedTextBodyGivenAnotherCharsetGoesOutAsItsText) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string eml = tmp.file("named.eml");
    std::ofstream(eml, std::ios::binary)
        << "From: a@example.test\r\nTo: b@example.test\r\nSubject: named\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=windows-1252; name=a.txt\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xE9 \x80\r\n";
    const char* const charsets[] = {"", "utf-8", "iso-8859-15", "windows-1252"};
    std::string cases = "[";
    int n = 0;
    for (const char* cs : charsets) {
        SCOPED_TRACE(cs);
        std::unique_ptr<ClsEmail> e = readBy(Path::LoadEml, eml);
        ASSERT_TRUE(e);
        if (*cs != 0) {
            XString x;
            x.setFromUtf8(cs);
            ASSERT_TRUE(e->put_Charset(x));
        }
        StringBuffer mime;
        LogNull log;
        e->getMime(mime, log);
        const std::string out = tmp.file("out" + std::to_string(n) + ".eml");
        std::ofstream(out, std::ios::binary)
            .write(mime.getString(), static_cast<std::streamsize>(mime.getSize()));
        cases += std::string(n++ ? ",\n" : "") + "{\"eml\": " + jsonText(out) +
                 ", \"text\": \"caf\u00e9 \u20ac\", \"label\": " + jsonText(cs) + "}";
    }
    cases += "]\n";
    std::ofstream(tmp.file("cases.json"), std::ios::binary) << cases;
    EXPECT_EQ(testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                                   "/tests/mail/body_charset_check.py " + tmp.file("cases.json")),
              "checked " + std::to_string(n) + "\n");
}

struct BodyRow {
    std::string label, mime;
    // Where set, the message python3 is asked about in its place.
    std::string asRead = {};
};

// Each message of `rows` read on every path (a POP3 server's too): Body,
// GetPlainTextBody and GetHtmlBody give the texts python3's get_body takes.
void expectBodiesAsPython(const std::vector<BodyRow>& rows) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string head =
        "From: a@example.test\r\nTo: b@example.test\r\nSubject: root\r\nMIME-Version: 1.0\r\n";
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> toPop;
    std::string list = "[";
    for (const BodyRow& row : rows) {
        files.push_back(tmp.file("row" + std::to_string(files.size()) + ".eml"));
        std::ofstream(files.back(), std::ios::binary) << head + row.mime;
        std::string asked = files.back();
        if (!row.asRead.empty()) {
            asked += ".asked";
            std::ofstream(asked, std::ios::binary) << head + row.asRead;
        }
        list += std::string(files.size() > 1 ? ", " : "") + jsonText(asked);
        toPop.emplace_back(files.back(), head + row.mime);
    }
    // Each message as written after loading: sent on unchanged, it must
    // show recipients what it showed before.
    for (size_t i = 0; i < rows.size(); ++i) {
        std::unique_ptr<ClsEmail> e = readBy(Path::LoadMime, files[i]);
        ASSERT_TRUE(e) << rows[i].label << ": not read";
        StringBuffer written;
        LogNull log;
        e->getMime(written, log);
        const std::string out = files[i] + ".written";
        std::ofstream(out, std::ios::binary)
            .write(written.getString(), static_cast<std::streamsize>(written.getSize()));
        list += ", " + jsonText(out);
    }
    std::ofstream(tmp.file("rows.json"), std::ios::binary) << list + "]\n";
    const std::vector<std::string> python =
        splitOn(testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                                     "/tests/mail/body_root_check.py " + tmp.file("rows.json")),
                '\n');
    ASSERT_EQ(python.size(), 2 * rows.size() + 1) << "python3 read other than every row";
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(python[rows.size() + i], python[i])
            << rows[i].label << ": python3 reads the written message otherwise";
    testmail::PoppedMail pop;
    testmail::popAll(toPop, false, pop);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::pair<Path, const char*> paths[] = {{Path::LoadEml, "LoadEml"},
                                                  {Path::LoadMime, "LoadMime"},
                                                  {Path::Rewritten, "written and read"},
                                                  {Path::Clone, "Clone"},
                                                  {Path::BundleXml, "bundle XML"},
                                                  {Path::Pop3, "POP3 CopyMail"}};
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::string> want = splitOn(python[i], ' ');
        ASSERT_EQ(want.size(), 3u) << python[i];
        // Body is empty where python finds no body.
        if (want[0] == "-") want[0] = "";
        for (const auto& [how, pathName] : paths) {
            if (how == Path::Pop3 && !pop.why.empty()) continue;
            SCOPED_TRACE(rows[i].label + " via " + pathName + " " + files[i]);
            std::unique_ptr<ClsEmail> e =
                how == Path::Pop3 ? std::move(pop.copied[files[i]]) : readBy(how, files[i]);
            ASSERT_TRUE(e) << "not read";
            XString body, plain, html;
            e->get_Body(body);
            EXPECT_EQ(hexOf(body.getUtf8()), want[0]) << "Body";
            EXPECT_EQ(e->GetPlainTextBody(plain) ? hexOf(plain.getUtf8()) : "-", want[1])
                << "GetPlainTextBody";
            EXPECT_EQ(e->GetHtmlBody(html) ? hexOf(html.getUtf8()) : "-", want[2]) << "GetHtmlBody";
        }
    }
    if (!pop.why.empty()) GTEST_SKIP() << "POP3 path left out: " << pop.why;
}

// A related part shows its root: the part whose Content-ID is the start
// parameter's text, both as python3 reads them (an unquoted value ends at
// the first character a token may not hold; a Content-ID keeps what follows
// its first blanks, a fold's blank and trailing blanks included), else its
// first part.
TEST(BodyDecodeTable, RelatedRootIsThePartPythonTakes) {
    const auto related = [](const std::string& params, const std::string& rootId) {
        return "Content-Type: multipart/related; boundary=\"rel\"" + params +
               "\r\n\r\n--rel\r\nContent-Type: text/html; charset=utf-8\r\nContent-ID: "
               "<first@x>\r\n\r\n<p>first</p>\r\n--rel\r\nContent-Type: text/plain; "
               "charset=utf-8\r\nContent-ID:" +
               rootId +
               "\r\n\r\nnamed root\r\n--rel\r\nContent-Type: text/html\r\n\r\n"
               "<p>third</p>\r\n--rel--\r\n";
    };
    const std::vector<BodyRow> rows = {
        {"start quoted", related("; start=\"<r@x>\"", " <r@x>")},
        {"start unquoted, brackets", related("; start=<r@x>", " <r@x>")},
        {"start unquoted token", related("; start=r.x", " r.x")},
        {"start unquoted, cut at @", related("; start=r@x", " r")},
        {"start without brackets, id with", related("; start=\"r@x\"", " <r@x>")},
        {"start and id without brackets", related("; start=\"r@x\"", " r@x")},
        {"start with brackets, id without", related("; start=\"<r@x>\"", " r@x")},
        {"id with no blank", related("; start=\"<r@x>\"", "<r@x>")},
        {"id after a tab", related("; start=\"<r@x>\"", "\t<r@x>")},
        // Blanks around an id are no part of it, though python3 keeps
        // those after it and a fold's in front: it is asked about the id
        // without them.
        {"id with trailing blanks", related("; start=\"<r@x>\"", "   <r@x>   "),
         related("; start=\"<r@x>\"", " <r@x>")},
        {"id folded before it", related("; start=\"<r@x>\"", "\r\n <r@x>"),
         related("; start=\"<r@x>\"", " <r@x>")},
        {"id folded inside", related("; start=\"<r@x>\"", " <r@\r\n x>")},
        {"start and id folded alike", related("; start=\"<r@\r\n x>\"", " <r@\r\n x>")},
        {"id an encoded word", related("; start=\"<r@x>\"", " =?utf-8?q?<r@x>?=")},
        {"start names no part", related("; start=\"<none@x>\"", " <r@x>")},
        {"start empty", related("; start=\"\"", " <r@x>")},
        {"start on a folded line", related(";\r\n start=\"<r@x>\"", " <r@x>")},
        {"start in capitals, blanks around =", related("; START = \"<r@x>\"", " <r@x>")},
        {"start with a quoted quote", related("; start=\"<r\\\"@x>\"", " <r\"@x>")},
        {"blanks around every =",
         std::regex_replace(related("; start = \"<r@x>\" ", " <r@x>"),
                            std::regex("boundary=\"rel\""), "boundary =  \"rel\" ")},
        {"start with a quoted pair", related("; start=\"<r\\@x>\"", " <r@x>")},
        {"start with an escaped backslash", related("; start=\"<r\\\\@x>\"", " <r\\@x>")},
        {"empty start before another", related("; start=\"\"; start=\"<r@x>\"", " <r@x>")},
        {"start given twice", related("; start=\"<r@x>\"; start=\"<first@x>\"", " <r@x>")},
        {"start names the first part", related("; start=\"<first@x>\"", " <r@x>")},
        {"start names a picture",
         "Content-Type: multipart/related; boundary=\"rel\"; start=\"<img@x>\"\r\n\r\n--rel\r\n"
         "Content-Type: text/html\r\n\r\n<p>first</p>\r\n--rel\r\nContent-Type: image/png\r\n"
         "Content-ID: <img@x>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
         "--rel--\r\n"},
        {"nested in mixed",
         "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n" +
             related("; start=\"<r@x>\"", " <r@x>") +
             "\r\n--mix\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
             "filename=a.txt\r\n\r\nfile\r\n--mix--\r\n"},
        {"related in related",
         "Content-Type: multipart/related; boundary=\"out\"; start=\"<in@x>\"\r\n\r\n--out\r\n"
         "Content-Type: text/html\r\n\r\n<p>outer first</p>\r\n--out\r\nContent-ID: <in@x>\r\n" +
             related("; start=\"<r@x>\"", " <r@x>") + "\r\n--out--\r\n"},
        {"related in related, inner start names no part",
         "Content-Type: multipart/related; boundary=\"out\"; start=\"<in@x>\"\r\n\r\n--out\r\n"
         "Content-Type: text/html\r\n\r\n<p>outer first</p>\r\n--out\r\nContent-ID: <in@x>\r\n" +
             related("; start=\"<zz@x>\"", " <r@x>") + "\r\n--out--\r\n"},
        // Comments are blanks: a start inside one names nothing, one
        // around the name or the '=' does not hide it.
        {"start inside a comment", related("; (x; start=\"<r@x>\")", " <r@x>")},
        {"start inside a nested comment", related("; (a (b) ; start=\"<r@x>\")", " <r@x>")},
        {"a comment before the start", related("; (c) start=\"<r@x>\"", " <r@x>")},
        {"a comment before the =", related("; start (c) = \"<r@x>\"", " <r@x>")},
        {"a comment after the =", related("; start=(c)\"<r@x>\"", " <r@x>")},
        {"comments and blanks after the =", related("; start= (a (b)) (c) \"<r@x>\"", " <r@x>")},
        {"a comment before an unquoted start", related("; start=(c)r.x", " r.x")},
        // Quoted after comments, an encoded word is still decoded.
        {"a comment before an encoded start",
         related("; start=(c)\"=?utf-8?Q?=3Cr@x=3E?=\"", " <r@x>")},
        {"comments and blanks before an encoded start",
         related("; start= (a (b)) \"=?utf-8?B?PHJAeD4=?=\"", " <r@x>")},
        {"a comment before an unquoted encoded start",
         related("; start=(c)=?utf-8?Q?=3Cr@x=3E?=", " <r@x>")},
        // Unquoted, an encoded word is no start to readers.
        {"start an unquoted encoded word", related("; start==?utf-8?q?<r@x>?=", " <r@x>")},
        {"start in the RFC 2231 form", related("; start*=''%3Cr%40x%3E", " <r@x>")},
        {"start in RFC 2231 sections", related("; start*0=\"<r@\"; start*1=\"x>\"", " <r@x>")},
        {"start in encoded RFC 2231 sections",
         related("; start*0*=''%3Cr%40; start*1=\"x>\"", " <r@x>")},
        {"start in the RFC 2231 form, then plain",
         related("; start*=''%3Cr%40x%3E; start=\"<first@x>\"", " <r@x>")},
        {"start and id holding a ';'", related("; start=\"<r;x>\"", " <r;x>")},
        {"id holding a ';' as an encoded word", related("; start=\"<r;x>\"", " =?utf-8?q?<r;x>?=")},
        {"two Content-Type fields",
         "Content-Type: multipart/related; boundary=\"rel\"; start=\"<r@x>\"\r\n" +
             related("; start=\"<first@x>\"", " <r@x>")},
    };
    expectBodiesAsPython(rows);
}

// A part's header ends at its first line that is neither a field ("name:"
// with no blank or control in the name) nor a field's continuation: a blank
// line there is left out, any other line is the first of the body.
TEST(BodyDecodeTable, PartTextRightAfterItsHeaderLinesIsKept) {
    const auto mixed = [](const std::string& part) {
        return "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" + part +
               "\r\n--b--\r\n";
    };
    const std::vector<BodyRow> rows = {
        {"no header at all", mixed("hello world")},
        {"no header, two lines", mixed("hello world\r\nsecond line")},
        {"a field, then text", mixed("Content-Type: text/plain\r\nhello")},
        {"a delimiter line after a field ended by a bare CR",
         mixed("X-A: a\r--b\r\nContent-Type: text/plain\r\n\r\nPARTTEXT")},
        {"a delimiter line ended by a bare CR",
         mixed("X-A: a\r\n\r\nfirst\r\n--b\rContent-Type: text/html\r\n\r\n<p>x</p>")},
        {"a field, text, a field-like line and a blank line",
         mixed("Content-Type: text/plain\r\nhello\r\nX-A: b\r\n\r\nmore")},
        {"text, then a blank line", mixed("hello\r\n\r\nworld")},
        {"a name with no blank is a field", mixed("hello: world\r\nbody")},
        {"a name with a blank is text", mixed("hello world: x\r\nbody")},
        {"a name with an 8-bit byte is text",
         mixed("Content-Type: text/plain; charset=utf-8\r\nX\xC3\xA9: v\r\nbody")},
        {"a name with a control byte is text", mixed("X\x01Y: v\r\nbody")},
        {"a blank-only continuation", mixed("Content-Type: text/plain\r\n \r\nbody")},
        {"html after its field", mixed("Content-Type: text/html; charset=utf-8\r\n<p>hi</p>")},
        {"base64 after its fields",
         mixed("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
               "base64\r\naGVsbG8gd29ybGQ=")},
        {"first line empty", mixed("\r\nhello")},
        {"first two lines empty", mixed("\r\n\r\nhello")},
        {"blank line kept after the header", mixed("Content-Type: text/plain\r\n\r\n\r\nhello")},
        {"a second part after",
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nfirst text\r\n--b\r\n"
         "Content-Type: text/html\r\n\r\n<p>second</p>\r\n--b--\r\n"},
        // Any of CR LF, CR or LF ends a header line; a "From " line other
        // than the first, last among the header lines, is body text.
        {"an envelope line, then text", mixed("Content-Type: text/plain\r\nFrom me\r\nhello")},
        {"an envelope line, then a blank line",
         mixed("Content-Type: text/plain\r\nFrom me\r\n\r\nbody")},
        {"an envelope line ends the part", mixed("Content-Type: text/plain\r\nFrom me")},
        {"a field ended by a bare CR, then text", mixed("Content-Type: text/plain\rhello\r\nmore")},
        {"a second field ended by a bare CR",
         mixed("Content-Type: text/plain\r\nX-A: b\rhello\r\nmore")},
        {"LF lines ended by LF CRLF",
         mixed("Content-Type: multipart/alternative; boundary=c\nX-A: b\n\r\n--c\r\n"
               "Content-Type: text/plain\r\n\r\ninner plain\r\n--c\r\nContent-Type: "
               "text/html\r\n\r\n<p>inner</p>\r\n--c--")},
    };
    expectBodiesAsPython(rows);
}

// The message's own header ends at its first empty line whatever ends its
// lines, and a "From " line last before it is the first body line.
TEST(BodyDecodeTable, MessageHeaderLinesEndWhereReadersEndThem) {
    const std::string mixedBody =
        "--b0\r\nContent-Type: text/plain\r\n\r\nBODYTEXT\r\n--b0\r\nContent-Type: "
        "text/html\r\n\r\n<p>page</p>\r\n--b0--\r\n";
    const std::string mixedType = "Content-Type: multipart/alternative; boundary=\"b0\"";
    const std::vector<BodyRow> rows = {
        {"a bare LF line among CRLF lines", "X-A: 1\n" + mixedType + "\r\n\r\n" + mixedBody},
        {"LF lines ended by LF CRLF", "X-A: 1\n" + mixedType + "\n\r\n" + mixedBody},
        {"CRLF CR CRLF as the blank line", mixedType + "\r\n\r\r\n" + mixedBody},
        {"an envelope line last before the blank line",
         "Content-Type: text/plain\r\nFrom me\r\n\r\nhello\r\n"},
        // A CR pair is a lone CR ending a line and, where a lone CR follows,
        // an empty line; the CRLF ends around it stay what they are.
        {"header only, the last line ended by CR CR LF", "X-A: 1\r\r\n"},
        {"header only, a CR pair inside a value", "X-A: a\r\rb\r\n"},
        {"a CR pair as the blank line", "Content-Type: text/plain\r\rBODYTEXT\r\n"},
        {"a CR pair as the blank line after LF lines",
         "X-A: 1\nContent-Type: text/plain\n\r\rBODYTEXT\r\n"},
    };
    expectBodiesAsPython(rows);
}

// A file saved with a UTF-8 byte-order mark in front reads as the same
// message without it (its first field is no body text).
TEST(BodyDecodeTable, ByteOrderMarkInFrontIsNoText) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string messages[] = {
        "From: a@example.test\r\nTo: b@example.test\r\nSubject: caf\xC3\xA9\r\n\r\nhello\r\n",
        "Subject: s\nFrom: a@example.test\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
        "Content-Type: text/plain\n\ntext\n--b\nContent-Type: application/octet-stream; "
        "name=f.bin\nContent-Disposition: attachment\n\nQQ==\n--b--\n"};
    for (const std::string& m : messages) {
        const std::string plain = tmp.file("plain.eml"), marked = tmp.file("marked.eml");
        std::ofstream(plain, std::ios::binary) << m;
        std::ofstream(marked, std::ios::binary) << "\xEF\xBB\xBF" + m;
        for (const Path how : {Path::LoadEml, Path::LoadMime, Path::BundleXml}) {
            std::unique_ptr<ClsEmail> a = readBy(how, plain), b = readBy(how, marked);
            ASSERT_TRUE(a && b);
            const auto shown = [](ClsEmail& e) {
                XString subject, from, body;
                e.get_Subject(subject);
                e.get_From(from);
                e.get_Body(body);
                return std::string(subject.getUtf8()) + "|" + from.getUtf8() + "|" +
                       body.getUtf8() + "|" + std::to_string(e.get_NumAttachments());
            };
            const std::string want = shown(*a);
            EXPECT_NE(want.find("a@example.test"), std::string::npos) << want;
            EXPECT_EQ(shown(*b), want);
        }
    }
}

// The same for the message's own header, which the rows continue.
TEST(BodyDecodeTable, MessageTextRightAfterItsHeaderLinesIsKept) {
    const std::vector<BodyRow> rows = {
        {"text right after the fields", "hello world\r\nsecond line\r\n"},
        {"a field, then text", "Content-Type: text/plain\r\nhello\r\n"},
        {"text, a field-like line and a blank line", "hello\r\nX-A: b\r\n\r\nmore\r\n"},
        {"a name with a blank is text", "Content Type: text/html\r\n\r\nbody\r\n"},
        {"a name with an 8-bit byte is text",
         "Content-Type: text/plain; charset=utf-8\r\nX\xC3\xA9: v\r\nbody\r\n\r\nmore\r\n"},
        {"a blank-only continuation", "Content-Type: text/plain\r\n \r\nbody\r\n"},
        {"multipart after a stray line",
         "Content-Type: multipart/mixed; boundary=\"b\"\r\nstray\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nin the part\r\n--b--\r\n"},
    };
    expectBodiesAsPython(rows);
}

} // namespace bodytable
