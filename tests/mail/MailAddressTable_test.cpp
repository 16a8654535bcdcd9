// Display names, addresses and attachment names as a reader gets them: every
// name of one set (quotes, backslashes, brackets, separators, text that looks
// like an encoded word, single quotes, tabs, long names, characters in and
// outside each charset) with every kind of address (ASCII, non-ASCII domain
// in either case, A-label), in every charset an e-mail offers for its header,
// in From, Reply-To, To, Cc and Bcc, sent to aiosmtpd on 127.0.0.1. python3's
// email package (default policy and compat32) and LoadEml are the readers.
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"
#include "mail/email/Email2.h"
#include "mime/address/Rfc822Address.h"
#include "tests/mail/LoopbackSmtp.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

// Named: the test files of a folder may be built as one unit.
namespace addresstable {

const char* const kNames[] = {
    "Sales \"Team\" Desk",
    "back\\slash",
    "a, b; c: d.",
    "<angle> [square] (paren)",
    "=?utf-8?Q?x?=",
    "'single'",
    "tab\there",
    "x =?= y ?= =?",
    "Long word00 word01 word02 word03 word04 word05 word06 word07 word08 word09 word10 word11 "
    "word12 word13 word14 word15 word16 word17",
    "M\xC3\xBCller, \"Hans\"",
    "\xC3\x86r\xC3\xB8sk\xC3\xB8"
    "bing",
    "\xE2\x82\xACuro \xE2\x80\x9Asign\xE2\x80\x98",
    "\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9 "
    "\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
    "\xE8\xAA\x9E", // not in GB2312 (GBK has it)
    "\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D\xE5\xAD\x97",
    "\xE7\xB9\x81\xE9\xAB\x94\xE5\xAD\x97",
    "\xEF\xBD\x9Ewave",         // a fullwidth tilde: Windows-932 only
    "\xE2\x91\xA0\xE2\x91\xA1", // circled digits: NEC rows only
    // 209 bytes: the longest name one encoded word carries is 250.
    "\xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o \xC3\x91o\xC3\xB1o "
    "\xC3\x91o\xC3\xB1o",
    "plain",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

const char* const kCharsets[] = {"utf-8",  "iso-8859-1", "windows-1252", "iso-2022-jp", "shift_jis",
                                 "euc-jp", "gb2312",     "big5",         "koi8-r",      "us-ascii"};

struct TableText {
    explicit TableText(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

TableText tt(const std::string& s) {
    return TableText(s);
}

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The A-label of a domain as python3's idna codec makes it.
std::string tableALabel(const std::string& domain) {
    std::string label = testhelp::runPython("print('" + domain + "'.encode('idna').decode())\n");
    if (!label.empty() && label.back() == '\n') label.pop_back();
    return lowerAscii(label);
}

// One mailbox: the name, the address as given and as it must arrive.
struct TableBox {
    std::string name, given, sent;
};

// The address kinds: ASCII, a non-ASCII domain in small and in capital
// letters, an A-label as given.
struct Domains {
    std::string bucherA = tableALabel("b\\u00fccher.test");
    std::string munchenA = tableALabel("m\\u00fcnchen.test");

    TableBox box(size_t name, int kind, const std::string& local) const {
        TableBox b{kNames[name % kNameCount], "", ""};
        switch (kind % 4) {
        case 0:
            b.given = local + "@example.test";
            b.sent = b.given;
            break;
        case 1:
            b.given = local + "@b\xC3\xBC"
                              "cher.test";
            b.sent = local + "@" + bucherA;
            break;
        case 2:
            b.given = local + "@B\xC3\x9C"
                              "CHER.Test";
            b.sent = local + "@" + bucherA;
            break;
        default:
            b.given = local + "@" + munchenA;
            b.sent = b.given;
            break;
        }
        return b;
    }
};

// A text as a setter is given it: the setters decode encoded words once,
// so a text that holds one is given as an encoded word of itself.
std::string givenText(const std::string& s) {
    const std::string lower = lowerAscii(s);
    if (lower.find("?q?") == std::string::npos && lower.find("?b?") == std::string::npos) return s;
    std::string w = "=?utf-8?Q?";
    char hex[4];
    for (unsigned char c : s) {
        std::snprintf(hex, sizeof hex, "=%02X", c);
        w += hex;
    }
    return w + "?=";
}

// A mailbox as a From or Reply-To text: the name quoted, its quotes and
// backslashes escaped (or given as a word, as above).
std::string mailboxText(const TableBox& b) {
    if (givenText(b.name) != b.name) return givenText(b.name) + " <" + b.given + ">";
    std::string q = "\"";
    for (char c : b.name) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\" <" + b.given + ">";
}

std::string boxesJson(const std::vector<TableBox>& boxes) {
    std::string out = "[";
    for (size_t i = 0; i < boxes.size(); ++i)
        out += (i ? ", [" : "[") + jsonText(boxes[i].name) + ", " + jsonText(boxes[i].sent) + "]";
    return out + "]";
}

struct TableMessage {
    std::string charset, subject;
    TableBox from, replyTo;
    std::vector<TableBox> to, cc, bcc;
    std::vector<std::string> attachments;
};

// What LoadEml reads back, one line per mailbox: field, name, address
// (domain in small letters).
std::string mailboxLine(const char* field, const std::string& name, const std::string& address) {
    const size_t at = address.rfind('@');
    const std::string a = at == std::string::npos
                              ? address
                              : address.substr(0, at + 1) + lowerAscii(address.substr(at + 1));
    return std::string(field) + "|" + name + "|" + a + "\n";
}

std::string expectedLines(const TableMessage& m) {
    std::string s = mailboxLine("From", m.from.name, m.from.sent) +
                    mailboxLine("Reply-To", m.replyTo.name, m.replyTo.sent);
    for (const TableBox& b : m.to)
        s += mailboxLine("To", b.name, b.sent);
    for (const TableBox& b : m.cc)
        s += mailboxLine("Cc", b.name, b.sent);
    s += "Subject|" + m.subject + "\n";
    for (const std::string& a : m.attachments)
        s += "Attachment|" + a + "\n";
    return s;
}

std::string readLines(ClsEmail& e) {
    auto line = [](const char* field, const Rfc822Address* a) {
        StringBuffer n;
        a->appendDecodedName(n);
        return mailboxLine(field, n.getString(), a->getAddress());
    };
    const Email2& m = e.email();
    std::string s = m.getFrom() ? line("From", m.getFrom()) : "From|?|?\n";
    StringBuffer replyTo;
    (void)m.getHeaderFieldNoLog("Reply-To", replyTo);
    std::unique_ptr<Rfc822Address> r(newRfc822Address(&replyTo));
    s += r ? line("Reply-To", r.get()) : "Reply-To|?|?\n";
    for (int32_t i = 0; i < m.getNumTo(); ++i)
        s += line("To", m.getToAt(i));
    for (int32_t i = 0; i < m.getNumCc(); ++i)
        s += line("Cc", m.getCcAt(i));
    XString subject;
    e.get_Subject(subject);
    s += std::string("Subject|") + subject.getUtf8() + "\n";
    for (int32_t i = 0; i < e.get_NumAttachments(); ++i) {
        XString name;
        if (e.GetAttachmentFilename(i, name))
            s += std::string("Attachment|") + name.getUtf8() + "\n";
    }
    return s;
}

std::string tableLog(ClsMailMan& m) {
    StringBuffer sb;
    m.log().getText(sb);
    return sb.getString();
}

// python reads, in one run, the recipients of each send (a .json record)
// or the To of each header written; each must be the one wanted.
void expectPythonReads(const std::vector<std::string>& files, const std::vector<std::string>& want,
                       const std::string& labels) {
    std::string list, expected;
    for (size_t i = 0; i < files.size(); ++i) {
        list += "'" + files[i] + "', ";
        expected += want[i] + "\n";
    }
    const std::string said = testhelp::runPython(
        "import email, email.policy, json\n"
        "for f in [" +
        list +
        "]:\n"
        "    if f.endswith('.json'):\n"
        "        print(' '.join(sorted(json.load(open(f))['rcpt_tos'])))\n"
        "    else:\n"
        "        m = email.message_from_bytes(open(f, 'rb').read(), policy=email.policy.default)\n"
        "        print(' '.join(sorted(a.addr_spec for a in m['To'].addresses)))\n");
    EXPECT_EQ(said, expected) << labels;
}

} // namespace addresstable

using namespace addresstable;

TEST(MailAddressTable, EveryNameAndAddressReadsBackAsGivenInEveryCharset) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    const Domains domains;
    ASSERT_EQ(domains.bucherA.rfind("xn--", 0), 0u) << domains.bucherA;
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    const std::string file = smtp.dir + "/attached.txt";
    std::ofstream(file, std::ios::binary) << "attached\r\n";

    // Attachment names: the set less the names the path policy cuts
    // (separators), and names too long for a line, one with a ";", one with
    // quotes.
    std::vector<std::string> attachmentNames;
    for (const char* n : kNames)
        if (std::string(n).find_first_of("/\\") == std::string::npos) attachmentNames.push_back(n);
    attachmentNames.push_back(std::string(90, 'L') + ";" + std::string(40, 'M') + ".txt");
    attachmentNames.push_back("\"Quoted\" " + std::string(80, 'Q') + ".txt");

    std::vector<TableMessage> sent;
    for (const char* charset : kCharsets) {
        // One message with every name in To, Cc and Bcc and every attachment
        // name; then one per name in From, Reply-To and the subject.
        for (size_t k = 0; k <= kNameCount; ++k) {
            const std::string tag = "m" + std::to_string(sent.size());
            TableMessage m;
            m.charset = charset;
            auto local = [&](const char* field, size_t i) {
                return tag + field + std::to_string(i);
            };
            if (k == kNameCount) {
                m.subject = "lists";
                m.from = domains.box(0, 0, local("f", 0));
                m.replyTo = domains.box(1, 1, local("r", 1));
                for (size_t i = 0; i < kNameCount; ++i) {
                    m.to.push_back(domains.box(i, static_cast<int>(i), local("t", i)));
                    m.cc.push_back(domains.box(i, static_cast<int>(i + 1), local("c", i)));
                    m.bcc.push_back(domains.box(i, static_cast<int>(i + 2), local("b", i)));
                }
                m.attachments = attachmentNames;
            } else {
                m.subject = kNames[k];
                m.from = domains.box(k, static_cast<int>(k), local("f", k));
                m.replyTo = domains.box(k + 7, static_cast<int>(k + 1), local("r", k));
                m.to.push_back(domains.box(k + 3, static_cast<int>(k + 2), local("t", k)));
                m.cc.push_back(domains.box(k + 5, static_cast<int>(k + 3), local("c", k)));
                m.bcc.push_back(domains.box(k + 9, static_cast<int>(k), local("b", k)));
            }
            SCOPED_TRACE(std::string(charset) + " " + tag);
            ClsEmail e;
            e.put_Subject(tt(givenText(m.subject)));
            e.put_From(tt(mailboxText(m.from)));
            e.put_ReplyTo(tt(mailboxText(m.replyTo)));
            for (const TableBox& b : m.to)
                ASSERT_TRUE(e.AddTo(tt(givenText(b.name)), tt(b.given))) << b.name;
            for (const TableBox& b : m.cc)
                ASSERT_TRUE(e.AddCC(tt(givenText(b.name)), tt(b.given))) << b.name;
            for (const TableBox& b : m.bcc)
                ASSERT_TRUE(e.AddBcc(tt(givenText(b.name)), tt(b.given))) << b.name;
            e.put_Body(tt("hello\r\n"));
            for (size_t i = 0; i < m.attachments.size(); ++i) {
                XString type;
                ASSERT_TRUE(e.AddFileAttachment(tt(file), type));
                ASSERT_TRUE(e.SetAttachmentFilename(static_cast<int32_t>(i), tt(m.attachments[i])));
            }
            // Last, so that no name added chose another charset.
            ASSERT_TRUE(e.put_Charset(tt(charset)));
            ASSERT_TRUE(mm.SendEmail(&e, nullptr)) << tableLog(mm);
            sent.push_back(m);
        }
    }

    // python3 reads them all in one run.
    std::string cases = "[";
    for (size_t i = 0; i < sent.size(); ++i) {
        const TableMessage& m = sent[i];
        const std::string n = std::to_string(i + 1);
        std::string att = "[";
        for (size_t k = 0; k < m.attachments.size(); ++k)
            att += (k ? ", " : "") + jsonText(m.attachments[k]);
        att += "]";
        cases += std::string(i ? ",\n" : "") +
                 "{\"eml\": " + jsonText(smtp.dir + "/msg-" + n + ".eml") +
                 ", \"record\": " + jsonText(smtp.dir + "/msg-" + n + ".json") +
                 ", \"charset\": " + jsonText(m.charset) + ", \"subject\": " + jsonText(m.subject) +
                 ", \"fields\": {\"From\": " + boxesJson({m.from}) +
                 ", \"Reply-To\": " + boxesJson({m.replyTo}) + ", \"To\": " + boxesJson(m.to) +
                 ", \"Cc\": " + boxesJson(m.cc) + "}, \"bcc\": " + boxesJson(m.bcc) +
                 ", \"attachments\": " + att + "}";
    }
    cases += "]\n";
    const std::string casesPath = smtp.dir + "/cases.json";
    std::ofstream(casesPath, std::ios::binary) << cases;
    const std::string said =
        testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                             "/tests/mail/address_table_check.py " + casesPath);
    EXPECT_EQ(said, "checked " + std::to_string(sent.size()) + "\n");

    // The library reads the same from what arrived.
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::string path = smtp.dir + "/msg-" + std::to_string(i + 1) + ".eml";
        SCOPED_TRACE(sent[i].charset + " " + path);
        std::unique_ptr<ClsEmail> back(mm.LoadEml(tt(path)));
        ASSERT_NE(back, nullptr) << tableLog(mm);
        EXPECT_EQ(readLines(*back), expectedLines(sent[i]));
    }
}

// A name whose encoded word decodes to text that is itself an encoded word
// (of a quote, an address and a comma) is that text: LoadEml reads one
// recipient and one sender, the send goes to that recipient only, and
// python3 reads the same names in what was sent. A subject likewise.
TEST(MailAddressTable, AnEncodedWordIsDecodedOnce) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    auto qWord = [](const std::string& text) {
        std::string w = "=?utf-8?Q?";
        char hex[4];
        for (unsigned char c : text) {
            std::snprintf(hex, sizeof hex, "=%02X", c);
            w += hex;
        }
        return w + "?=";
    };
    const std::string toName = "=?utf-8?Q?x=22_=3Cevil=40evil.test=3E=2C_=22?=";
    const std::string fromName = "=?utf-8?Q?y=22_=3Cother=40evil.test=3E=2C_=22?=";
    const std::string subject = "=?utf-8?Q?x?=";
    const std::string mime = "From: " + qWord(fromName) +
                             " <sender@good.test>\r\nTo: " + qWord(toName) +
                             " <rcpt@good.test>\r\nSubject: " + qWord(subject) +
                             "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
    const std::string path = smtp.dir + "/in.eml";
    std::ofstream(path, std::ios::binary) << mime;

    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    std::unique_ptr<ClsEmail> e(mm.LoadEml(tt(path)));
    ASSERT_NE(e, nullptr) << tableLog(mm);
    ASSERT_EQ(e->email().getNumTo(), 1);
    StringBuffer name;
    e->email().getToAt(0)->appendDecodedName(name);
    EXPECT_EQ(std::string(name.getString()), toName);
    EXPECT_STREQ(e->email().getToAt(0)->getAddress(), "rcpt@good.test");
    ASSERT_NE(e->email().getFrom(), nullptr);
    name.clear();
    e->email().getFrom()->appendDecodedName(name);
    EXPECT_EQ(std::string(name.getString()), fromName);
    XString s;
    e->get_Subject(s);
    EXPECT_EQ(std::string(s.getUtf8()), subject);

    ASSERT_TRUE(mm.SendEmail(e.get(), nullptr)) << tableLog(mm);
    const std::string t = smtp.transcript();
    EXPECT_NE(t.find("RCPT TO:<rcpt@good.test>"), std::string::npos) << t;
    EXPECT_EQ(t.find("evil"), std::string::npos) << t;
    const std::string said = testhelp::runPython(
        "import email, email.policy, email.utils\n"
        "from email.header import decode_header, make_header\n"
        "raw = open('" +
        smtp.dir +
        "/msg-1.eml', 'rb').read()\n"
        "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
        "for f in ('From', 'To'):\n"
        "    for a in m[f].addresses:\n"
        "        print(f + '|' + a.display_name + '|' + a.addr_spec)\n"
        "print(str(m['Subject']))\n"
        "c = email.message_from_bytes(raw)\n"
        "for f in ('From', 'To'):\n"
        "    for n, a in email.utils.getaddresses(c.get_all(f)):\n"
        "        print(f + '|' + str(make_header(decode_header(n))) + '|' + a)\n"
        "print(str(make_header(decode_header(c['Subject']))))\n");
    const std::string want = "From|" + fromName + "|sender@good.test\nTo|" + toName +
                             "|rcpt@good.test\n" + subject + "\n";
    EXPECT_EQ(said, want + want) << smtp.message(1);
}

// A given address is read as every reader reads the header it goes into:
// two angle addresses given as one are refused by name; a comment, or a
// bracket left open, never hides the next recipient nor glues a new
// address. The e-mail itself, Clone, the bundle's XML, its MIME loaded
// again and a bundle document written by hand all send to the same
// mailboxes, and python reads those in the header written.
TEST(MailAddressTable, AGivenAddressReadsAlikeOnEveryPath) {
    struct Row {
        const char *name, *given;
        const char* rcpt; // empty: refused on every path naming `held`
        // The path whose bundle load is refused naming `held` (a comment
        // the element leaves open would swallow the next recipient).
        const char* heldOn = nullptr;
        const char* held = nullptr;
        // What python reads in the To written, when the send is refused.
        const char* header = "a@x.test r@good.test";
        // False: the text read whole with a name in a bundle written by
        // hand goes another way (that reader is not under test here).
        bool byHand = true;
    };
    const char* const ax = "a@x.test r@good.test";
    // A word whose text reads as syntax stays apart from the rest.
    const char* const gWord = "=?utf-8?Q?=67=3A?= a@b.test";
    const Row rows[] = {
        {"", "<a@x.test> <b@evil.test>", "", nullptr, "<a@x.test> <b@evil.test>"},
        {"Bob", "a@x.test(", "a@x.test r@good.test", "XML by hand", "a@x.test("},
        {"Bob", "a@x.test>(", "a@x.test r@good.test", "XML by hand", "a@x.test>("},
        {"Bob", "a@x.test(c)evil.test", "a@x.test r@good.test"},
        {"", "<a@x.test(c)evil.test>", "a@x.test r@good.test"},
        {"Bob", "ceo(x)evil@bank.test", "\"ceo evil\"@bank.test r@good.test"},
        // An address written before the angle address is never dropped.
        {"", "a@x.test> <b@evil.test", "", nullptr, "a@x.test> <b@evil.test"},
        {"", "a@x.test <b@evil.test>", "", nullptr, "a@x.test <b@evil.test>"},
        {"Bob", "a@x.test <b@evil.test>", "", nullptr, "a@x.test <b@evil.test>"},
        {"", gWord, "", nullptr, gWord, "g r@good.test"},
        {"Bob", gWord, "", nullptr, gWord, "g r@good.test"},
        {"", "=?utf-8?Q?=67=3A?=a@b.test", "", nullptr, gWord, "g r@good.test"},
        {"", "<=?utf-8?Q?=67=3A?= a@b.test>", "", nullptr, gWord, "g r@good.test"},
        // A group's name given with its one mailbox is no part of it.
        {"", "g: a@x.test", "a@x.test r@good.test"},
        {"Bob", "g:a@x.test", "a@x.test r@good.test"},
        // Stray blanks around a plain address still give that address.
        {"", " a@b.test ", "a@b.test r@good.test"},
        {"Bob", "a @b.test", "a@b.test r@good.test"},
        // An angle address inside a quote or a comment is text, never the
        // recipient.
        {"", "\"Bob <b@evil.test>\" a@x.test", "\"Bob <b@evil.test> a\"@x.test r@good.test"},
        {"Bob", "(<b@evil.test>) a@x.test", "a@x.test r@good.test"},
        {"", "a@x.test \"<b@evil.test>\"", "a@x.test r@good.test"},
        {"", "\"<b@evil.test>\"@x.test", "\"<b@evil.test>\"@x.test r@good.test"},
        {"Bob", "\"Bob <b@evil.test>\" <a@x.test>", ax, nullptr, nullptr, ax, false},
        {"", "a@x.test (c <b@evil.test>)", "a@x.test r@good.test"},
        // An encoded display name is no part of the local part, whatever
        // its text holds.
        {"", "=?utf-8?Q?Doe=2C_J=2E?= <a@b.test>", "a@b.test r@good.test"},
        {"Bob", "=?utf-8?B?Sm9obiBEb2UsIEpy?= <jd@x.test>", "jd@x.test r@good.test"},
        {"", "=?utf-8?Q?Team=3A_Sales?= <s@x.test>", "r@good.test s@x.test"},
        {"", "\"=?utf-8?Q?j=40x.test?=\" <j@x.test>", "j@x.test r@good.test"},
        // A colon in a comment names no group; words apart in a local part
        // are one quoted local part, never glued.
        {"", "(Team: A) b@x.test", "b@x.test r@good.test"},
        {"", "Team: A b@x.test", "\"A b\"@x.test r@good.test", nullptr, nullptr, ax, false},
        {"Bob", "John b@x.test", "\"John b\"@x.test r@good.test"},
        // Held text given with a name stays held on every path.
        {"N", "<<a@x.test>>", "", nullptr, "<<a@x.test>>", "<> r@good.test"},
        {"N", "<a@x.test> (<b@evil.test>)", "a@x.test r@good.test"},
        {"N", "g (x@y.test): a@x.test", ax, nullptr, nullptr, ax, false},
    };
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    int sent = 0;
    // Headers written and records of sends, with what python must read.
    std::vector<std::string> files, want;
    std::string labels;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given);
        ClsEmail e;
        e.put_From(tt("s@good.test"));
        e.put_Subject(tt("given"));
        e.put_Body(tt("hello\r\n"));
        (void)e.AddTo(tt(row.name), tt(row.given));
        ASSERT_TRUE(e.AddTo(tt(""), tt("r@good.test")));

        StringBuffer mime;
        LogNull quiet;
        e.getMime(mime, quiet);
        const std::string path = smtp.dir + "/given-" + std::to_string(files.size()) + ".eml";
        std::ofstream(path, std::ios::binary) << mime.getString();
        // python takes the first of two angle addresses, never the later.
        files.push_back(path);
        want.push_back(std::string(*row.rcpt ? row.rcpt : row.header));
        labels += std::string(row.given) + " header\n";

        std::string escaped;
        for (const char c : std::string(row.given))
            escaped += c == '<'   ? "&lt;"
                       : c == '>' ? "&gt;"
                       : c == '&' ? "&amp;"
                                  : std::string(1, c);
        const std::string byHand =
            "<email_bundle><mime_message><header><mime-version>1.0</mime-version>"
            "<from><address><addr>s@good.test</addr><name/></address></from><to>"
            "<address><addr>" +
            escaped + "</addr><name>" + row.name +
            "</name></address>"
            "<address><addr>r@good.test</addr><name/></address></to>"
            "<subject>given</subject><content-type>text/plain</content-type></header>"
            "<body>hello</body></mime_message></email_bundle>";
        std::unique_ptr<ClsEmail> copy(e.Clone());
        ClsEmailBundle bundle, back, handMade;
        ASSERT_TRUE(bundle.AddEmail(&e));
        XString xml;
        bundle.GetXml(xml);
        ASSERT_TRUE(back.LoadXmlString(xml));
        std::unique_ptr<ClsEmail> fromXml(back.GetEmail(0));
        std::unique_ptr<ClsEmail> fromMime(mm.LoadMime(tt(mime.getString())));
        const bool handLoaded = handMade.LoadXmlString(tt(byHand));
        std::unique_ptr<ClsEmail> fromHand(handLoaded ? handMade.GetEmail(0) : nullptr);
        const std::pair<const char*, ClsEmail*> paths[] = {{"direct", &e},
                                                           {"Clone", copy.get()},
                                                           {"bundle XML", fromXml.get()},
                                                           {"LoadMime", fromMime.get()},
                                                           {"XML by hand", fromHand.get()}};
        for (const auto& [name, email] : paths) {
            SCOPED_TRACE(name);
            if (row.heldOn != nullptr && std::string(name) == row.heldOn) {
                EXPECT_FALSE(handLoaded);
                StringBuffer loadLog;
                handMade.log().getText(loadLog);
                EXPECT_NE(
                    std::string(loadLog.getString()).find(std::string("address: ") + row.held),
                    std::string::npos)
                    << loadLog.getString();
                continue;
            }
            ASSERT_NE(email, nullptr);
            if (!row.byHand && email == fromHand.get()) continue;
            const bool ok = mm.SendEmail(email, nullptr);
            const std::string log = tableLog(mm);
            if (*row.rcpt == 0) {
                EXPECT_FALSE(ok);
                EXPECT_NE(log.find("is not one e-mail address"), std::string::npos) << log;
                // The refusal names the held text (a name may stand with it).
                bool named = false;
                for (size_t at = log.find("recipient: "); at != std::string::npos && !named;
                     at = log.find("recipient: ", at + 1))
                    named =
                        log.substr(at, log.find('\n', at) - at).find(row.held) != std::string::npos;
                EXPECT_TRUE(named) << log;
                continue;
            }
            ASSERT_TRUE(ok) << log;
            files.push_back(smtp.dir + "/msg-" + std::to_string(++sent) + ".json");
            want.push_back(row.rcpt);
            labels += std::string(row.given) + " " + name + "\n";
        }
    }
    // python reads the To of each header written and the recipients of
    // each send in one run.
    expectPythonReads(files, want, labels);
    // No mailbox at evil.test was ever a recipient (quoted text may name it).
    std::istringstream lines(smtp.transcript());
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        const std::string tail = "@evil.test>";
        EXPECT_FALSE(line.rfind("RCPT", 0) == 0 && line.size() >= tail.size() &&
                     line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line;
    }
}

// One address element of a bundle's XML is one address: a text that spells
// a list or a group of several is never sent to what it spells. Its e-mail
// does not load (the log names the text) while the bundle's other e-mail
// does; a text that reads as one mailbox is sent there, and python reads
// that mailbox in the header the library writes of it.
TEST(MailAddressTable, AnAddressElementIsOneMailbox) {
    struct Row {
        const char *name, *addr;
        const char* rcpt;  // empty: the e-mail does not load
        bool held = false; // loads; the send is refused naming the text
        // What python reads in the To written, when not `rcpt`.
        const char* header = nullptr;
        // A second element of the same To, after it.
        const char* next = nullptr;
        // The element stands in a sub-part's header; the e-mail's own To
        // is t@good.test.
        bool inPart = false;
        // Address fields written by hand, in place of the To above; `addr`
        // is then the text the log names, and `mimeHas` a header line the
        // e-mail must write.
        const char* raw = nullptr;
        const char* mimeHas = nullptr;
    };
    const Row rows[] = {
        {"", "a@x.test, evil@evil.test", ""},
        {"Bob", "a@x.test, evil@evil.test", ""},
        {"", "a@x.test>, <evil@evil.test", ""},
        {"", "<a@x.test>, <evil@evil.test>", ""},
        {"", "a@x.test; evil@evil.test", "", true, "a@x.test"},
        {"", "g: a@x.test, evil@evil.test;", ""},
        {"Bob", "g: a@x.test, evil@evil.test;", ""},
        // One mailbox, however written.
        {"", "g: a@x.test", "a@x.test"},
        {"Bob", " a@x.test ", "a@x.test"},
        {"", "\"a, b\"@x.test", "\"a, b\"@x.test"},
        // Two elements, read whole, never spell more mailboxes than two: a
        // quote or comment one leaves open is not closed by the next.
        {"", "r1@good.test \"", "", false, nullptr, "\" , evil@evil.test, evil2@evil.test"},
        {"Bob", "r1@good.test \"", "", false, nullptr, "\" , evil@evil.test, evil2@evil.test"},
        {"", "r1@good.test (", "", false, nullptr, ") evil@evil.test, evil2@evil.test"},
        {"", "\"r1", "", false, nullptr, "x\", evil@evil.test"},
        {"", "r1@good.test", "r1@good.test r2@good.test", false, nullptr, "r2@good.test"},
        // A sub-part's element is held to the same; its e-mail does not load
        // without it.
        {"", "a@x.test, evil@evil.test", "", false, nullptr, nullptr, true},
        {"", "a@x.test", "t@good.test", false, nullptr, nullptr, true},
        // Hand-written shapes: none drops or adds a recipient with the
        // e-mail said to load. A missing <name> is an empty name.
        {"", "", "a1@good.test a2@good.test", false, nullptr, nullptr, false,
         "<to><address><addr>a1@good.test</addr></address>"
         "<address><addr>a2@good.test</addr><name/></address></to>"},
        {"", "evil@evil.test", "", false, nullptr, nullptr, false,
         "<to><address><addr>a1@good.test</addr><addr>evil@evil.test</addr><name/></address>"
         "</to>"},
        {"", "", "", false, nullptr, nullptr, false,
         "<to><address><name>a1@good.test</name></address></to>"},
        {"", "evil@evil.test", "", false, nullptr, nullptr, false,
         "<to>evil@evil.test<address><addr>a1@good.test</addr><name/></address></to>"},
        // Repeated fields are one list, as two To lines of a header are.
        {"", "", "a1@good.test a2@good.test", false, nullptr, nullptr, false,
         "<to><address><addr>a1@good.test</addr><name/></address></to>"
         "<to><address><addr>a2@good.test</addr><name/></address></to>"},
        {"", "", "a1@good.test a2@good.test a3@good.test", false, "a1@good.test", nullptr, false,
         "<to><address><addr>a1@good.test</addr><name/></address></to>"
         "<cc><address><addr>a2@good.test</addr><name/></address></cc>"
         "<CC><address><addr>a3@good.test</addr><name/></address></CC>"},
        {"", "\" , evil@evil.test", "", false, nullptr, nullptr, false,
         "<to><address><addr>a1@good.test \"</addr><name/></address></to>"
         "<to><address><addr>\" , evil@evil.test</addr><name/></address></to>"},
        // The writer's text of a To that holds no mailbox loads back as
        // text; one that spells a mailbox is refused.
        {"", "", "a2@good.test", false, "", nullptr, false,
         "<to><description>undisclosed-recipients:;</description></to>"
         "<cc><address><addr>a2@good.test</addr><name/></address></cc>",
         "to: undisclosed-recipients:;"},
        {"", "evil@evil.test", "", false, nullptr, nullptr, false,
         "<to><description>evil@evil.test</description>"
         "<address><addr>a1@good.test</addr><name/></address></to>"},
        // A field name in capitals, holding elements or text.
        {"", "", "a1@good.test", false, nullptr, nullptr, false,
         "<To><address><addr>a1@good.test</addr><name/></address></To>"},
        {"", "", "a1@good.test a2@good.test", false, nullptr, nullptr, false,
         "<To>a1@good.test</To><to><address><addr>a2@good.test</addr><name/></address></to>"},
        // Address elements in a field read as text elsewhere.
        {"", "", "a2@good.test", false, nullptr, nullptr, false,
         "<resent-to><address><addr>a1@good.test</addr><name>Al</name></address></resent-to>"
         "<to><address><addr>a2@good.test</addr><name/></address></to>",
         "resent-to: Al <a1@good.test>"},
        {"", "", "a2@good.test", false, nullptr, nullptr, false,
         "<disposition-notification-to><address><addr>d@good.test</addr><name/></address>"
         "</disposition-notification-to>"
         "<to><address><addr>a2@good.test</addr><name/></address></to>",
         "disposition-notification-to: <d@good.test>"},
        {"", "\" , b@evil.test", "", false, nullptr, nullptr, false,
         "<resent-to><address><addr>a1@good.test \"</addr><name/></address>"
         "<address><addr>\" , b@evil.test</addr><name/></address></resent-to>"
         "<to><address><addr>a2@good.test</addr><name/></address></to>"},
    };
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    auto escaped = [](const std::string& s) {
        std::string out;
        for (const char c : s)
            out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        return out;
    };
    auto to = [&](const std::string& name, const std::string& addr, const char* next) {
        std::string t =
            "<to><address><addr>" + escaped(addr) + "</addr><name>" + name + "</name></address>";
        if (next != nullptr) t += "<address><addr>" + escaped(next) + "</addr><name/></address>";
        return t + "</to>";
    };
    auto message = [&](const std::string& name, const std::string& addr, const char* subject,
                       const char* next = nullptr, bool inPart = false, const char* raw = nullptr) {
        const std::string head = "<mime-version>1.0</mime-version>"
                                 "<from><address><addr>s@good.test</addr><name/></address></from>";
        if (inPart)
            return "<mime_message><header>" + head + to("", "t@good.test", nullptr) + "<subject>" +
                   subject +
                   "</subject><content-type boundary=\"b1\">multipart/mixed</content-type>"
                   "</header><body><subpart><mime_message><header>" +
                   to(name, addr, next) +
                   "<content-type>text/plain</content-type></header><body>inner part</body>"
                   "</mime_message></subpart></body></mime_message>";
        return "<mime_message><header>" + head + (raw ? std::string(raw) : to(name, addr, next)) +
               "<subject>" + subject +
               "</subject><content-type>text/plain</content-type></header>"
               "<body>hello</body></mime_message>";
    };
    int sent = 0;
    std::vector<std::string> files, want;
    std::string labels;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.addr) + (row.raw ? row.raw : ""));
        ClsEmailBundle bundle;
        const bool loaded = bundle.LoadXmlString(tt(
            "<email_bundle>" + message(row.name, row.addr, "given", row.next, row.inPart, row.raw) +
            message("", "r@good.test", "other") + "</email_bundle>"));
        StringBuffer loadLog;
        bundle.log().getText(loadLog);
        if (*row.rcpt == 0 && !row.held) {
            EXPECT_FALSE(loaded);
            // The element that takes in or spells more is named.
            const std::string named =
                std::string(row.raw ? "" : "address: ") + (row.next ? row.next : row.addr);
            EXPECT_NE(std::string(loadLog.getString()).find(named), std::string::npos)
                << loadLog.getString();
            // The bundle's other e-mail is kept.
            EXPECT_EQ(bundle.get_MessageCount(), 1);
            std::unique_ptr<ClsEmail> other(bundle.GetEmail(0));
            XString subject;
            if (other) other->get_Subject(subject);
            EXPECT_STREQ(subject.getUtf8(), "other");
            if (row.next != nullptr || row.inPart || row.raw != nullptr) continue;
            // Given to a recipient setter, the same text is refused too.
            ClsEmail direct;
            EXPECT_FALSE(direct.AddTo(tt(row.name), tt(row.addr)));
            EXPECT_FALSE(direct.AddCC(tt(row.name), tt(row.addr)));
            EXPECT_FALSE(direct.AddBcc(tt(row.name), tt(row.addr)));
            continue;
        }
        ASSERT_TRUE(loaded) << loadLog.getString();
        ASSERT_EQ(bundle.get_MessageCount(), 2);
        // Files list the newest first: find the given one by its subject.
        std::unique_ptr<ClsEmail> e(bundle.GetEmail(0));
        ASSERT_NE(e, nullptr);
        XString subject;
        e->get_Subject(subject);
        if (std::string(subject.getUtf8()) != "given") e.reset(bundle.GetEmail(1));
        ASSERT_NE(e, nullptr);
        StringBuffer mime;
        LogNull quiet;
        e->getMime(mime, quiet);
        if (row.mimeHas != nullptr) {
            EXPECT_NE(std::string(mime.getString()).find(row.mimeHas), std::string::npos)
                << mime.getString();
        }
        // A sub-part is kept.
        if (row.inPart) {
            EXPECT_NE(std::string(mime.getString()).find("inner part"), std::string::npos);
        }
        const std::string path = smtp.dir + "/element-" + std::to_string(files.size()) + ".eml";
        std::ofstream(path, std::ios::binary) << mime.getString();
        files.push_back(path);
        want.push_back(row.header != nullptr ? row.header : row.rcpt);
        labels += std::string(row.addr) + " header\n";
        if (row.held) {
            EXPECT_FALSE(mm.SendEmail(e.get(), nullptr));
            const std::string log = tableLog(mm);
            EXPECT_NE(log.find(std::string("recipient: ") + row.addr), std::string::npos) << log;
            continue;
        }
        ASSERT_TRUE(mm.SendEmail(e.get(), nullptr)) << tableLog(mm);
        files.push_back(smtp.dir + "/msg-" + std::to_string(++sent) + ".json");
        want.push_back(row.rcpt);
        labels += std::string(row.addr) + " sent\n";
    }
    expectPythonReads(files, want, labels);
    EXPECT_EQ(smtp.transcript().find("evil.test"), std::string::npos) << smtp.transcript();
}

// A route in a bundle's address element: a plain one is the mailbox it
// leads to, with its name; one that is more (a comment, a blank, a leading
// blank) stays a held text, so no name before it is read as a local part
// and no angle brackets make an address of it. python reads in the field
// sent no mailbox but the route's own (a@b.test; "<>" is its reading of a
// held route: none), or the send is refused.
TEST(MailAddressTable, ARouteElementIsItsMailboxOrHeld) {
    struct Row {
        const char* field;
        const char *name, *addr;
        bool sends;
    };
    const Row rows[] = {
        {"from", "Nm", "@r.test:a@b.test", true},
        {"reply-to", "Nm", "@r.test:a@b.test", true},
        {"to", "Nm", "@r.test,@s.test:a@b.test", true},
        // Blanks around a plain route (an XML file laid out by hand).
        {"to", "Nm", "@r.test:a@b.test ", true},
        {"from", "Nm", "\n@r.test:a@b.test\n", true},
        {"from", "Nm", "@r.test:a@b.test .evil.com", false},
        {"reply-to", "Nm", "@r.test:a@b.test .evil.com", true},
        {"to", "Nm", "@r.test:a@b.test .evil.com", false},
        {"to", "", " @r.test:a@b.test .evil.com", false},
        {"from", "", "\t@r.test:a@b.test .evil.com", false},
        {"to", "", "\n@r.test:a@b.test .evil.com", false},
    };
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    int sent = 0;
    std::string cases = "[";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.field) + ": " + row.addr);
        auto element = [](const char* field, const char* name, const char* addr) {
            return std::string("<") + field + "><address><addr>" + addr + "</addr><name>" + name +
                   "</name></address></" + field + ">";
        };
        const std::string field = row.field;
        std::string head = element("from", "", "s@good.test");
        if (field == "from") head = element("from", row.name, row.addr);
        head +=
            field == "to" ? element("to", row.name, row.addr) : element("to", "", "t@good.test");
        if (field == "reply-to") head += element("reply-to", row.name, row.addr);
        ClsEmailBundle bundle;
        EXPECT_TRUE(bundle.LoadXmlString(
            tt("<email_bundle><mime_message><header><mime-version>1.0</mime-version>" + head +
               "<subject>route</subject><content-type>text/plain</content-type></header>"
               "<body>hello</body></mime_message></email_bundle>")));
        std::unique_ptr<ClsEmail> e(bundle.GetEmail(0));
        if (e == nullptr) continue;
        const bool ok = mm.SendEmail(e.get(), nullptr);
        EXPECT_EQ(ok, row.sends) << tableLog(mm);
        if (!ok) continue;
        cases += std::string(cases.size() > 1 ? "," : "") + "['" + smtp.dir + "/msg-" +
                 std::to_string(++sent) + ".eml', '" + field + "']";
    }
    cases += "]";
    const std::string said = testhelp::runPython(
        "import email, email.policy\n"
        "for f, field in " +
        cases +
        ":\n"
        "    m = email.message_from_bytes(open(f, 'rb').read(), policy=email.policy.default)\n"
        "    got = [a.addr_spec for a in m[field].addresses] if m[field] else []\n"
        "    if any(a not in ('a@b.test', '<>') for a in got): print(field, got)\n"
        "print('done')\n");
    EXPECT_EQ(said, "done\n") << said;
    const std::string t = smtp.transcript();
    EXPECT_EQ(t.find("r.test"), std::string::npos) << t;
    EXPECT_EQ(t.find("evil.com"), std::string::npos) << t;
}

// What the bundle writes of an e-mail loads back as that e-mail: a From or
// Reply-To with an empty address, names and held texts holding '<' or a
// quote. The copy's own XML is the same, the send of each gets the same
// answer (the same envelope, or the same refusal), and python reads the
// same addresses in the headers each writes.
TEST(MailAddressTable, WhatTheBundleWritesLoadsBack) {
    enum Field { From, ReplyTo, To };
    struct Row {
        Field field;
        const char *name, *text;
        // python reads the To first written as one held text where the
        // library's reading (and so its XML) has the name apart: both are
        // refused at send, so only the envelopes are compared.
        bool pythonAlike = true;
    };
    const Row rows[] = {
        {From, "", "N <>"},
        {ReplyTo, "", "N <>"},
        {To, "N", "\"<\" <a@x.test>", false},
        {To, "N", "\"Bob <\" a@x.test", false},
        {To, "", "\"Bob <\" a@x.test"},
        {To, "N <x>", "a@x.test"},
        {To, "", "a@x.test (c"},
        {From, "", "\"N <\" <a@x.test>"},
    };
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    int sent = 0;
    std::string files;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        ClsEmail e;
        e.put_Subject(tt("kept"));
        e.put_Body(tt("hello\r\n"));
        e.put_From(tt(row.field == From ? row.text : "f@good.test"));
        if (row.field == ReplyTo) e.put_ReplyTo(tt(row.text));
        if (row.field == To) (void)e.AddTo(tt(row.name), tt(row.text));
        ASSERT_TRUE(e.AddTo(tt(""), tt("r@good.test")));
        ClsEmailBundle bundle, back;
        ASSERT_TRUE(bundle.AddEmail(&e));
        XString xml;
        bundle.GetXml(xml);
        StringBuffer loadLog;
        const bool loaded = back.LoadXmlString(xml);
        back.log().getText(loadLog);
        EXPECT_TRUE(loaded) << loadLog.getString() << xml.getUtf8();
        if (back.get_MessageCount() != 1) {
            ADD_FAILURE() << "not loaded";
            files += "'', '', ";
            continue;
        }
        std::unique_ptr<ClsEmail> copy(back.GetEmail(0));
        ASSERT_NE(copy, nullptr);
        ClsEmailBundle again;
        ASSERT_TRUE(again.AddEmail(copy.get()));
        XString xml2;
        again.GetXml(xml2);
        EXPECT_STREQ(xml2.getUtf8(), xml.getUtf8());

        std::string answers[2];
        ClsEmail* const both[] = {&e, copy.get()};
        for (int k = 0; k < 2; ++k) {
            StringBuffer mime;
            LogNull quiet;
            both[k]->getMime(mime, quiet);
            const std::string path = smtp.dir + "/kept-" + std::to_string(files.size()) + "-" +
                                     std::to_string(k) + ".eml";
            std::ofstream(path, std::ios::binary) << mime.getString();
            files += "'" + path + "', ";
            // The envelope, or a refusal (a held text is never sent).
            if (mm.SendEmail(both[k], nullptr)) {
                const std::string rec = smtp.record(++sent);
                const size_t at = rec.find("\"mail_from\"");
                answers[k] = rec.substr(at, rec.find("\"mail_args\"") - at);
            } else {
                answers[k] = "refused";
            }
        }
        EXPECT_EQ(answers[1], answers[0]);
    }
    // Each pair of headers reads alike.
    const std::string said = testhelp::runPython(
        "import email, email.policy\n"
        "fs = [" +
        files +
        "]\n"
        "def read(f):\n"
        "    if not f:\n"
        "        return None\n"
        "    m = email.message_from_bytes(open(f, 'rb').read(), policy=email.policy.default)\n"
        "    return [(n, [a.addr_spec for a in m[n].addresses] if m[n] is not None else None)\n"
        "            for n in ('From', 'Reply-To', 'To')]\n"
        "for i in range(0, len(fs), 2):\n"
        "    a, b = read(fs[i]), read(fs[i + 1])\n"
        "    print('same' if a == b else 'differ %s %s' % (a, b))\n");
    std::istringstream lines(said);
    std::string line;
    for (const Row& row : rows) {
        ASSERT_TRUE(std::getline(lines, line));
        if (row.pythonAlike) {
            EXPECT_EQ(line, "same") << row.text;
        }
    }
}

// The Return-Path a From setter wrote follows a later From, so bounces go
// to the sender the e-mail now names; one the caller or the message gave
// stays. aiosmtpd records MAIL FROM.
TEST(MailAddressTable, TheBounceAddressAFromWroteFollowsTheNextFrom) {
    struct Step {
        char op; // F put_From, B put_BounceAddress, C continue on a Clone
        const char* text;
    };
    struct Row {
        bool loaded; // starts from a message whose Return-Path is m@good.test
        std::vector<Step> steps;
        const char* mailFrom;
    };
    const Row rows[] = {
        {false, {{'F', "a@good.test"}, {'F', "b@good.test"}}, "b@good.test"},
        {false, {{'F', "A <a@good.test>"}, {'F', "\"B\" <b@good.test>"}}, "b@good.test"},
        {false, {{'F', "a@good.test"}, {'C', ""}, {'F', "b@good.test"}}, "b@good.test"},
        {false, {{'B', "x@good.test"}, {'F', "b@good.test"}}, "x@good.test"},
        {false, {{'F', "a@good.test"}, {'B', "x@good.test"}, {'F', "b@good.test"}}, "x@good.test"},
        // Given by the caller, though the same as the From's.
        {false, {{'F', "a@good.test"}, {'B', "a@good.test"}, {'F', "b@good.test"}}, "a@good.test"},
        {true, {{'F', "b@good.test"}}, "m@good.test"},
    };
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    int sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mailFrom + std::string(" ") + row.steps.back().text);
        std::unique_ptr<ClsEmail> e(
            row.loaded ? mm.LoadMime(tt("Return-Path: <m@good.test>\r\nFrom: a@good.test\r\n"
                                        "Subject: s\r\nMIME-Version: 1.0\r\n"
                                        "Content-Type: text/plain\r\n\r\nhello\r\n"))
                       : new ClsEmail());
        ASSERT_NE(e, nullptr);
        if (!row.loaded) {
            e->put_Subject(tt("s"));
            e->put_Body(tt("hello\r\n"));
        }
        ASSERT_TRUE(e->AddTo(tt(""), tt("r@good.test")));
        for (const Step& s : row.steps) {
            if (s.op == 'F') e->put_From(tt(s.text));
            if (s.op == 'B') e->put_BounceAddress(tt(s.text));
            if (s.op == 'C') e.reset(e->Clone());
            ASSERT_NE(e, nullptr);
        }
        ASSERT_TRUE(mm.SendEmail(e.get(), nullptr)) << tableLog(mm);
        const std::string rec = smtp.record(++sent);
        EXPECT_NE(rec.find(std::string("\"mail_from\": \"") + row.mailFrom + "\""),
                  std::string::npos)
            << rec.substr(0, rec.find("\"data\""));
    }
}
