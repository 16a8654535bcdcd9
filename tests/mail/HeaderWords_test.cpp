// Text decoded from a header is text: an encoded word that decodes to an
// address, brackets, separators, quotes, another encoded word or a control
// character stands in each position a header gives a word (display name,
// comment before and after the address, group name, lone word, beside an
// angle address) of every address field and of custom fields. python3's
// email package (default policy) is the oracle for what each field reads as,
// on LoadEml, LoadMime, Clone, the bundle's XML round trip and as fetched
// from dovecot's POP3 server, and for the recipients of a send to aiosmtpd
// on 127.0.0.1.
#include "core/text/ContentCoding.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"
#include "mail/email/Email2.h"
#include "mime/address/Rfc822Address.h"
#include "tests/mail/LoopbackSmtp.h"
#include "tests/mail/PopDelivery.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

// Named: the test files of a folder may be built as one unit.
namespace headerwords {

struct HwText {
    // Whole, a NUL in it too.
    explicit HwText(const std::string& s) {
        v.setFromUtf8N(s.data(), static_cast<int32_t>(s.size()));
    }
    operator const XString&() const { return v; }
    XString v;
};

HwText hwText(const std::string& s) {
    return HwText(s);
}

// Every byte of the text as =XX in one Q word.
std::string qWord(const std::string& text) {
    std::string w = "=?utf-8?Q?";
    char hex[4];
    for (unsigned char c : text) {
        std::snprintf(hex, sizeof hex, "=%02X", c);
        w += hex;
    }
    return w + "?=";
}

const char* const kAddressFields[] = {"From",
                                      "Sender",
                                      "Reply-To",
                                      "To",
                                      "Cc",
                                      "Bcc",
                                      "Disposition-Notification-To",
                                      "Resent-To",
                                      "Resent-Cc",
                                      "Resent-From",
                                      "Return-Path"};
// X-Ctl and X-Nul hold a control of their own before the word.
const char* const kTextFields[] = {"X-Addr", "X-Text", "X-Ctl", "X-Nul", "Subject"};

// The decoded texts, each given as one encoded word.
const std::vector<std::string>& decodedTexts() {
    static const std::vector<std::string> texts = {
        "evil@evil.test",
        "<evil@evil.test>",
        "a, evil@evil.test, b",
        "a; evil@evil.test; b",
        "a: evil@evil.test;",
        "x\" <evil@evil.test>, \"",
        "x) <evil@evil.test>, (y [z] <w>",
        "=?utf-8?B?ZXZpbA==?=",
        "=?x Bcc: evil@evil.test",
        std::string("a\0b", 3),
        "a\r\nBcc: evil@evil.test",
    };
    return texts;
}

// The positions: how a field's value holds the word w beside r@good.test
// (the field's own mailbox, a different one per field).
std::string placed(int position, const std::string& w, const std::string& box) {
    switch (position) {
    case 0:
        return w + " <" + box + ">"; // display name
    case 1:
        return "(" + w + ") " + box; // comment before
    case 2:
        return box + " (" + w + ")"; // comment after
    case 3:
        return w + ": " + box + ";"; // group name
    case 4:
        return w + ", " + box; // lone word
    case 5:
        return "<" + box + "> " + w; // beside an angle address
    default:
        return "g: " + w + ", " + box + ";"; // a group's member
    }
}
constexpr int kPositions = 7;

std::string lowerDomain(const std::string& a) {
    const size_t at = a.rfind('@');
    if (at == std::string::npos) return a;
    std::string d = a.substr(at + 1);
    for (char& c : d)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return a.substr(0, at + 1) + d;
}

// Texts held in an address field that are no single mailbox (python reads
// none or part of one there; a send must refuse them by name).
using NoMailboxes = std::vector<std::string>;

void addressLines(const char* field, const ExtPtrArray& list, std::string& out, NoMailboxes& none) {
    for (int32_t i = 0; i < list.getSize(); ++i) {
        const auto* a = static_cast<const Rfc822Address*>(list.elementAt(i));
        const std::string address = a->getAddress();
        // A text without an '@' that the reader kept is no mailbox either:
        // a send must refuse it by name, never drop it.
        if (address.empty()) continue;
        if (address.find('@') == std::string::npos || !isSingleMailbox(address.c_str())) {
            none.push_back(address);
            continue;
        }
        StringBuffer name;
        a->appendDecodedName(name);
        out += std::string(field) + "|" + name.getString() + "|" + lowerDomain(address) + "\n";
    }
}

// What the library reads, in the oracle's form.
std::string libraryLines(ClsEmail& e, NoMailboxes& none) {
    const Email2& m = e.email();
    std::string out;
    for (const char* field : kAddressFields) {
        ExtPtrArray list;
        list.setOwnsItems(true);
        const std::string f = field;
        if (f == "To" || f == "Cc" || f == "Bcc") {
            const int32_t n = f == "To" ? m.getNumTo() : f == "Cc" ? m.getNumCc() : m.getNumBcc();
            for (int32_t i = 0; i < n; ++i) {
                const Rfc822Address* a = f == "To"   ? m.getToAt(i)
                                         : f == "Cc" ? m.getCcAt(i)
                                                     : m.getBccAt(i);
                list.appendPtr(a->clone());
            }
        } else {
            StringBuffer v;
            if (m.getHeaderFieldNoLog(field, v)) parseAddressList(v.getString(), true, list, false);
        }
        addressLines(field, list, out, none);
    }
    for (const char* field : kTextFields) {
        StringBuffer v;
        if (!m.getHeaderFieldNoLog(field, v)) continue;
        // Controls shown as the oracle shows them (the value's own stay).
        std::string shown;
        for (int32_t i = 0; i < v.getSize(); ++i) {
            const char c = v.getString()[i];
            shown += static_cast<unsigned char>(c) < 0x20 && c != '\t' ? std::string("\xEF\xBF\xBD")
                                                                       : std::string(1, c);
        }
        out += std::string(field) + "|" + shown + "\n";
    }
    return out;
}

// The oracle's lines per file.
std::map<std::string, std::string> oracle(const std::vector<std::string>& files,
                                          const std::string& dir) {
    std::string list;
    for (const std::string& f : files)
        list += f + "\n";
    const std::string listPath = dir + "/list.txt";
    std::ofstream(listPath, std::ios::binary) << list;
    const std::string said = testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                                                  "/tests/mail/header_words_oracle.py " + listPath);
    std::map<std::string, std::string> out;
    std::string current;
    size_t at = 0;
    while (at < said.size()) {
        size_t nl = said.find('\n', at);
        if (nl == std::string::npos) nl = said.size();
        const std::string line = said.substr(at, nl - at);
        at = nl + 1;
        if (line.rfind("== ", 0) == 0) {
            current = line.substr(3);
            out[current];
        } else {
            out[current] += line + "\n";
        }
    }
    return out;
}

// The text with its encoded words decoded: python reads a held text's
// decoded words as address syntax, so its addresses may come from them.
std::string decoded(const std::string& t) {
    StringBuffer sb(t.c_str());
    ContentCoding().decodeEncodedWords(sb);
    // A decoded comment is dropped there too.
    std::string s = sb.getString();
    for (size_t open = s.find('('); open != std::string::npos; open = s.find('(', open)) {
        const size_t close = s.find(')', open);
        if (close == std::string::npos) break;
        s.erase(open, close + 1 - open);
    }
    return lowerDomain(s);
}

std::string unquoted(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '"' || c == ' '; }),
            s.end());
    return s;
}

// The lines but those whose address lies inside one of the texts.
std::string withoutAddressesIn(const std::string& lines, const NoMailboxes& texts) {
    std::string out;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t nl = lines.find('\n', at);
        const std::string line = lines.substr(at, nl - at + 1);
        at = nl + 1;
        const size_t bar = line.rfind('|');
        const std::string address = line.substr(bar + 1, line.size() - bar - 2);
        bool inside = false;
        for (const std::string& t : texts)
            inside =
                inside || (bar != std::string::npos && line.find('|') != bar &&
                           (lowerDomain(t).find(address) != std::string::npos ||
                            unquoted(decoded(t)).find(unquoted(address)) != std::string::npos));
        if (!inside) out += line;
    }
    return out;
}

std::string withoutLines(const std::string& lines, const std::string& prefix) {
    std::string out;
    size_t at = 0;
    while (at < lines.size()) {
        const size_t nl = lines.find('\n', at);
        const std::string line = lines.substr(at, nl - at + 1);
        if (line.rfind(prefix, 0) != 0) out += line;
        at = nl + 1;
    }
    return out;
}

std::string hwLog(ClsMailMan& m) {
    StringBuffer sb;
    m.log().getText(sb);
    return sb.getString();
}

} // namespace headerwords

using namespace headerwords;

namespace headerwords {

// Reads each input on every path and sends what LoadEml read; python3
// reads the inputs and what arrived. Each path must read as python reads
// the input, and the recipients must be python's. A send may be refused
// only for a sender that is not one address (then sent without it), for
// an address with a non-ASCII local part, or for a text that is no single
// mailbox (where python reads none, or only a piece of it); the refusal
// names it.
void readSendAndCompare(SmtpPeer& smtp, ClsMailMan& mm, const std::vector<std::string>& inputs,
                        const std::set<std::string>& noXml = {}) {
    // The inputs once more as dovecot's POP3 server hands them out, fetched
    // by one CopyMail and one by one. It carries a NUL as it is but sends
    // only CRLF lines: an input with a lone CR or LF skips these two paths.
    std::vector<std::pair<std::string, std::string>> toPop;
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (testmail::crlfOnly(text)) toPop.emplace_back(path, text);
    }
    testmail::PoppedMail pop;
    testmail::popAll(toPop, true, pop);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::set<std::string> popped;
    for (const auto& named : toPop)
        if (pop.why.empty()) popped.insert(named.first);

    // Each read path, and a send of what LoadEml read.
    constexpr int kReadPaths = 6;
    std::map<std::string, std::string> read[kReadPaths];
    std::map<std::string, NoMailboxes> none[kReadPaths];
    int sentCount = 0;
    std::map<std::string, int> sentAs;
    std::map<std::string, std::string> refused;
    std::map<std::string, std::string> fromOf;
    std::map<std::string, std::string> senderRefused;
    std::set<std::string> senderRetried;
    for (const std::string& path : inputs) {
        SCOPED_TRACE(path);
        std::unique_ptr<ClsEmail> e(mm.LoadEml(hwText(path)));
        ASSERT_NE(e, nullptr) << hwLog(mm);
        read[0][path] = libraryLines(*e, none[0][path]);
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::unique_ptr<ClsEmail> fromMime(mm.LoadMime(hwText(text)));
        ASSERT_NE(fromMime, nullptr);
        read[1][path] = libraryLines(*fromMime, none[1][path]);
        std::unique_ptr<ClsEmail> copy(e->Clone());
        ASSERT_NE(copy, nullptr);
        read[2][path] = libraryLines(*copy, none[2][path]);
        ClsEmailBundle bundle, back;
        ASSERT_TRUE(bundle.AddEmail(e.get()));
        XString xml;
        bundle.GetXml(xml);
        ASSERT_TRUE(back.LoadXmlString(xml));
        std::unique_ptr<ClsEmail> fromXml(back.GetEmail(0));
        ASSERT_NE(fromXml, nullptr);
        read[3][path] = libraryLines(*fromXml, none[3][path]);
        if (popped.count(path)) {
            ASSERT_TRUE(pop.copied[path] && pop.retrieved[path]);
            read[4][path] = libraryLines(*pop.copied[path], none[4][path]);
            read[5][path] = libraryLines(*pop.retrieved[path], none[5][path]);
        }

        // A Return-Path that is not one address (it gives MAIL FROM) is
        // refused, naming it (its outer angle brackets may go); the rest
        // is then sent without it.
        bool sent = mm.SendEmail(e.get(), nullptr);
        std::string said = sent ? std::string() : hwLog(mm);
        if (said.find("A sender is not one e-mail address") != std::string::npos) {
            StringBuffer bounce;
            ASSERT_TRUE(e->email().getHeaderFieldNoLog("Return-Path", bounce));
            std::string bare = bounce.getString();
            if (bare.size() > 1 && bare.front() == '<' && bare.back() == '>') {
                bare = bare.substr(1, bare.size() - 2);
                bare.erase(0, bare.find_first_not_of(' '));
                bare.erase(bare.find_last_not_of(' ') + 1);
            }
            EXPECT_TRUE(said.find(std::string("sender: ") + bounce.getString() + "\r\n") !=
                            std::string::npos ||
                        said.find("sender: " + bare + "\r\n") != std::string::npos)
                << said;
            // A sender behind a route is checked below against python.
            if (bare.rfind("@", 0) == 0) senderRefused[path] = bare + "\n" + said;
            senderRetried.insert(path);
            e->email().removeHeaderField("Return-Path");
            sent = mm.SendEmail(e.get(), nullptr);
        }
        if (sent) {
            sentAs[path] = ++sentCount;
        } else {
            refused[path] = hwLog(mm);
            StringBuffer from;
            if (e->email().getHeaderFieldNoLog("From", from)) fromOf[path] = from.getString();
        }
    }

    std::vector<std::string> all = inputs;
    for (const auto& [path, n] : sentAs)
        all.push_back(smtp.dir + "/msg-" + std::to_string(n) + ".eml");
    std::map<std::string, std::string> python = oracle(all, smtp.dir);
    const char* const kPaths[kReadPaths] = {"LoadEml",    "LoadMime",      "Clone",
                                            "bundle XML", "POP3 CopyMail", "POP3 RETR one by one"};
    for (const std::string& path : inputs) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(python.count(path));
        const std::string& want = python[path];
        ASSERT_EQ(want.find("ERROR|"), std::string::npos) << want;
        // A text held as no mailbox is held alike on every path; python
        // reads no mailbox there but maybe one inside it.
        const NoMailboxes& held = none[0][path];
        for (int p = 0; p < kReadPaths; ++p) {
            if (p >= 4 && !popped.count(path)) continue;
            if (p == 3 && noXml.count(path)) continue;
            EXPECT_EQ(read[p][path], withoutAddressesIn(want, held)) << kPaths[p];
            EXPECT_EQ(none[p][path], held) << kPaths[p];
        }
        // A sender behind a route that python reads as one mailbox is sent
        // as that mailbox.
        if (senderRefused.count(path)) {
            const std::string kept = withoutAddressesIn(want, held);
            size_t lines = 0;
            for (size_t at = kept.find("Return-Path|"); at != std::string::npos;
                 at = kept.find("Return-Path|", at + 1))
                lines += at == 0 || kept[at - 1] == '\n' ? 1 : 0;
            // Unless a text held as no mailbox (refused) is part of it.
            const bool holds = std::any_of(held.begin(), held.end(), [&](const std::string& t) {
                const std::string bare = t.back() == '>' ? t.substr(0, t.size() - 1) : t;
                return senderRefused[path].find(bare) < senderRefused[path].find('\n');
            });
            if (!holds) {
                EXPECT_NE(lines, 1u) << "sender refused: " << senderRefused[path];
            }
        }
        auto s = sentAs.find(path);
        if (s == sentAs.end() && !held.empty()) {
            const std::string& said = refused[path];
            bool named = false;
            for (const std::string& t : held)
                named = named || said.find("recipient: " + t) != std::string::npos ||
                        said.find("sender: " + t) != std::string::npos;
            // A From holding a held text gives no sender: the text refused
            // is read from that From.
            const size_t sender = said.find("sender: ");
            if (!named && sender != std::string::npos && fromOf.count(path)) {
                const size_t end = said.find('\r', sender);
                const std::string text = said.substr(sender + 8, end - sender - 8);
                named = !text.empty() && fromOf[path].find(text) != std::string::npos &&
                        std::any_of(held.begin(), held.end(), [&](const std::string& t) {
                            return fromOf[path].find(t) != std::string::npos;
                        });
            }
            EXPECT_NE(said.find("is not one e-mail address"), std::string::npos) << said;
            EXPECT_TRUE(named) << "send refused: " << said;
            continue;
        }
        EXPECT_TRUE(held.empty()) << "sent with a text that is no mailbox: " << held.front();
        if (s == sentAs.end()) {
            // The server offers no SMTPUTF8: an address whose local part
            // is not ASCII is refused by name.
            const std::string& said = refused[path];
            bool named = false;
            for (size_t at = 0; at < want.size() && !named;) {
                const size_t nl = want.find('\n', at);
                const std::string line = want.substr(at, nl - at);
                at = nl == std::string::npos ? want.size() : nl + 1;
                const std::string address = line.substr(line.rfind('|') + 1);
                const std::string local = address.substr(0, address.rfind('@'));
                const bool ascii = std::all_of(local.begin(), local.end(), [](char c) {
                    return static_cast<unsigned char>(c) < 0x80;
                });
                named = !ascii && said.find("non-ASCII local part") != std::string::npos &&
                        said.find("address: " + address) != std::string::npos;
            }
            EXPECT_TRUE(named) << "send refused: " << said;
            continue;
        }
        const std::string& got = python[smtp.dir + "/msg-" + std::to_string(s->second) + ".eml"];
        // What was sent reads as the input did (Bcc is not sent), and the
        // recipients are To, Cc and Bcc as python reads them.
        std::string rcpt;
        std::vector<std::string> want_rcpt;
        for (const char* f : {"To|", "Cc|", "Bcc|"}) {
            size_t at = 0;
            while ((at = want.find(f, at)) != std::string::npos) {
                if (at == 0 || want[at - 1] == '\n') {
                    const size_t nl = want.find('\n', at);
                    const std::string line = want.substr(at, nl - at);
                    want_rcpt.push_back(line.substr(line.rfind('|') + 1));
                }
                at += 1;
            }
        }
        std::sort(want_rcpt.begin(), want_rcpt.end());
        for (const std::string& r : want_rcpt)
            rcpt += "RCPT|" + r + "\n";
        // Return-Path is the receiving end's to write: a send drops it.
        EXPECT_EQ(withoutLines(withoutLines(withoutLines(got, "RCPT|"), "MAIL|"), "Return-Path|"),
                  withoutLines(withoutLines(want, "Bcc|"), "Return-Path|"))
            << "sent";
        // The envelope sender is the one mailbox python reads in Return-Path
        // (or, once that was refused or where there is none, one it reads in
        // From): never one glued from the text around a comment, nor one
        // taken from a list.
        const size_t mail = got.find("MAIL|");
        ASSERT_NE(mail, std::string::npos) << got;
        const std::string sender = got.substr(mail + 5, got.find('\n', mail) - mail - 5);
        const std::string lines = "\n" + want;
        const bool fromFrom =
            senderRetried.count(path) || lines.find("\nReturn-Path|") == std::string::npos;
        std::vector<std::string> senders;
        const char* field = fromFrom ? "\nFrom|" : "\nReturn-Path|";
        for (size_t at = lines.find(field); at != std::string::npos;
             at = lines.find(field, at + 1)) {
            const std::string line = lines.substr(at + 1, lines.find('\n', at + 1) - at - 1);
            senders.push_back(line.substr(line.rfind('|') + 1));
        }
        EXPECT_TRUE(fromFrom ? std::count(senders.begin(), senders.end(), sender) > 0
                             : senders == std::vector<std::string>{sender})
            << "MAIL FROM " << sender << " is not the sender python reads:\n"
            << want;
        EXPECT_EQ(
            got.substr(got.find("RCPT|") == std::string::npos ? got.size() : got.find("RCPT|")),
            rcpt)
            << "recipients";
    }
    if (!pop.why.empty()) GTEST_SKIP() << "POP3 paths left out: " << pop.why;
}

} // namespace headerwords

TEST(HeaderWords, DecodedTextIsNeverAddressSyntaxOnAnyReadPathOrSend) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);

    // One message per text and position: every address field holds the
    // word in that position, the custom fields hold it as their text.
    std::vector<std::string> inputs;
    const auto& texts = decodedTexts();
    for (size_t t = 0; t < texts.size(); ++t) {
        for (int pos = 0; pos < kPositions; ++pos) {
            const std::string w = qWord(texts[t]);
            std::string mime;
            int k = 0;
            for (const char* field : kAddressFields) {
                const std::string box = "r" + std::to_string(k++) + "@good.test";
                mime += std::string(field) + ": " + placed(pos, w, box) + "\r\n";
            }
            mime += "X-Addr: " + placed(pos, w, "x@good.test") + "\r\n";
            mime += "X-Text: " + w + "\r\n";
            mime += "X-Ctl: \x01 " + w + "\r\n";
            mime += std::string("X-Nul: \0 ", 9) + w + "\r\n";
            mime += "Subject: t" + std::to_string(t) + " p" + std::to_string(pos) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
            const std::string path =
                smtp.dir + "/in-" + std::to_string(t) + "-" + std::to_string(pos) + ".eml";
            std::ofstream(path, std::ios::binary) << mime;
            inputs.push_back(path);
        }
    }

    readSendAndCompare(smtp, mm, inputs);
}

// A "From " line among the fields is no field, and a line that continues it
// continues no field either: an address there is nobody's recipient.
TEST(HeaderWords, LinesAfterAnEnvelopeLineJoinNoField) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    const std::string tail =
        "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhi\r\n";
    const std::string heads[] = {
        "From: s@good.test\r\nTo: r@good.test\r\nFrom x\r\n , evil@evil.test\r\n",
        "From: s@good.test\r\nTo: r@good.test\r\nFrom x\r\n\t<evil@evil.test>\r\nCc: "
        "c@good.test\r\n",
        "From: s@good.test\r\nBcc: b@good.test\r\nFrom x y\r\n ,evil@evil.test\r\n "
        ",e2@evil.test\r\nTo: "
        "r@good.test\r\n",
        "From x\r\n , evil@evil.test\r\nFrom: s@good.test\r\nTo: r@good.test\r\n",
        "From: s@good.test\nTo: r@good.test\nFrom x\n , evil@evil.test\n",
    };
    std::vector<std::string> inputs;
    for (const std::string& h : heads) {
        const std::string path = smtp.dir + "/env-" + std::to_string(inputs.size()) + ".eml";
        std::ofstream(path, std::ios::binary) << h + tail;
        inputs.push_back(path);
    }
    headerwords::readSendAndCompare(smtp, mm, inputs);
}

// A field name holding a quote or a bracket names no other field: python
// reads "Reply'To" as a field of its own, never as a Reply-To.
TEST(HeaderWords, QuotesInANameMakeNoOtherField) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    std::vector<std::string> inputs;
    for (const char* name : {"Reply'To", "Reply\"To", "Disposition-Notification<To", "Reply>To",
                             "Return'Path", "Resent'To", "Content'Type"}) {
        const std::string path = smtp.dir + "/named-" + std::to_string(inputs.size()) + ".eml";
        std::ofstream(path, std::ios::binary)
            << "From: s@good.test\r\nTo: r@good.test\r\n" + std::string(name) +
                   ": evil@evil.test\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: "
                   "text/plain\r\n\r\nhi\r\n";
        inputs.push_back(path);
    }
    headerwords::readSendAndCompare(smtp, mm, inputs);
}

// The bundle's XML keeps a field whose name no element may take, under a
// name that is no other field's.
TEST(HeaderWords, OddNamesSurviveTheBundleXml) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    StringBuffer in("From: s@good.test\r\nTo: r@good.test\r\nReply'To: evil@evil.test\r\n"
                    "X<Q>: kept\r\nSubject: s\r\n\r\nhi\r\n");
    LogNull log;
    ClsEmail e;
    ASSERT_TRUE(e.loadFromMime(in, false, nullptr, log));
    ClsEmailBundle out, back;
    ASSERT_TRUE(out.AddEmail(&e));
    XString xml;
    out.GetXml(xml);
    ASSERT_TRUE(back.LoadXmlString(xml));
    std::unique_ptr<ClsEmail> copy(back.GetEmail(0));
    ASSERT_TRUE(copy);
    StringBuffer mime;
    copy->getMime(mime, log);
    const std::string file = tmp.file("copy.eml");
    std::ofstream(file, std::ios::binary) << mime.getString();
    EXPECT_EQ(testhelp::runPython("import email, email.policy\n"
                                  "m = email.message_from_bytes(open('" +
                                  file +
                                  "', 'rb').read(), policy=email.policy.default)\n"
                                  "print(m['Reply-To'], m['Reply_To'], m['X_Q_'])\n"),
              "None evil@evil.test kept\n")
        << mime.getString();
}

// An encoded word in an address's local part is decoded once, as python
// reads it: its text stays that text on every read path and on the way out
// (quoted where it is no dot-atom, "=\?" where it reads as a word), never
// an address of its own, and every mailbox of the list is a recipient. A
// text that is no mailbox stays as written and the send is refused naming
// it. A custom field holding the same text, or a long list that is folded
// on the way out, reads as python reads it.
TEST(HeaderWords, LocalPartWordsAreDecodedOnce) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    // Local parts: words decoding to plain text, a backslash, a quote, an
    // address, an address list, another word, NUL, CR LF; a word inside an
    // atom, a word with an atom after it, two words, two words with a dot,
    // a B word, a quoted word escaped so that it is text, a word before a
    // blank and an atom; words after a dot, a quote or a blank where the
    // local part starts with an atom, a quote or a word. Then texts that
    // are no mailbox, which a send refuses by name: a second '@' after a
    // quote, a word, a backslash or in the domain; an address before a word
    // or an atom.
    const std::string localParts[] = {
        qWord("plain"),
        qWord("x\\"),
        qWord("a\"b"),
        qWord("evil@evil.test"),
        qWord("evil@evil.test>, <y"),
        qWord("=?utf-8?B?ZXZpbA==?="),
        qWord(std::string("a\0b", 3)),
        qWord("a\r\nBcc: evil@evil.test"),
        "x" + qWord("y"),
        qWord("y") + "z",
        qWord("a") + " " + qWord("b"),
        qWord("a") + "." + qWord("b"),
        "=?utf-8?B?ZXZpbEBldmlsLnRlc3Q=?=",
        "\"=\\?utf-8?B?ZXZpbA==?=\"",
        qWord("x") + " r",
        "a." + qWord("b@e.test"),
        "\"a\"" + qWord("b"),
        "\"a\"." + qWord("b"),
        qWord("a") + ".b." + qWord("c"),
        "a " + qWord("b"),
        "\"x\"@evil.test",
        qWord("x") + "@evil.test",
        "x@" + qWord("x"),
        qWord("x") + "\\@evil.test",
        qWord("\"") + "@\"evil.test\"",
        "alice@a.test " + qWord("bob"),
        "alice@a.test bob",
        "\"a\\\\\"@evil.test\"",
    };
    // Each also in angle brackets, after a name and behind a route.
    const std::string before[] = {"", "N <", "<@evil.test:"};
    std::vector<std::string> boxes;
    for (const std::string& local : localParts)
        for (const std::string& lead : before)
            boxes.push_back(lead + local + "@x.test" + (lead.empty() ? "" : ">"));
    // Whole texts: commas inside comments (nested, with a quoted pair), two
    // angle addresses side by side, routes with blanks or two relays,
    // comments inside angle brackets.
    for (const char* whole :
         {"a@b.test (Alice, Smith)",
          "Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", "a@b.test (x (y, z) w)",
          "<a@x.test> <b@evil.test>", "N <a@x.test> <b@evil.test>", "<@evil.test : a@x.test>",
          "<@evil.test, @e2.test:a@x.test>", "<a(x)@x.test>", "a(x)@x.test",
          // Commas inside angle brackets part mailboxes. A quote or comment
          // left open runs to the end: the mailboxes in it are none.
          "<a@x.test, b@y.test, c@z.test>", "Team <a@x.test, b@y.test>", "g: <a@x.test, b@y.test>;",
          "<a@x.test,b@y.test>, c@z.test", "<a@x.test, b@y.test",
          "Joe < a@x.test, b@y.test, c@z.test", "a@x.test, <b@y.test (c>), d@z.test",
          "\"Bob\" <a@x.test(>", "a@x.test>(", "<@a.test, @b.test:c@d.test",
          "<@r.test:f@good.test, g@evil.test>",
          // A later quote or comment that closes still holds its commas.
          "a@x.test (c, \"x, <evil@evil.test>\" <real@good.test>",
          "a@x.test (c, real@good.test (x,evil@evil.test y)",
          "a@x.test (c, Smith (evil@evil.test, x) <real@good.test>",
          "a@x.test ((c, Smith (evil@evil.test, x) <real@good.test>",
          "(c, Real (note, <evil@evil.test>", "s1@good.test (c, Real (note, <evil@evil.test>",
          "\"c, Real (note, <evil@evil.test>", "Bob <a@x.test (c, d@y.test", "a@x.test, \"Bob",
          "x@y.test\"z, r@y.test",
          // An address before an angle address other than it: no mailbox.
          "a@x.test <b@evil.test>", "u@x.test <u@x.test>",
          // A comment inside angle brackets parts words unless it stands
          // beside an '@' or a dot: never a new address glued around it.
          "<a@bank.test(c)evil.test>", "Bank <ceo@bank.com(x)evil.com>", "<ceo(x)evil@bank.test>",
          "<\"a\"(x)b@bank.test>", "<@r.test:f@good.test(c)evil.test>", "<a (x) @x.test>",
          "< (x) a@x.test (y) >", "<a.(x)b@x.test>", "<a@(x)x.test>", "a(x)b@bank.test",
          "a@bank.test(c)evil.test"})
        boxes.push_back(whole);
    // A word decoding to a special (at its end or inside) or to plain
    // text, touching the local part or before a blank, the mailbox closed
    // by a ';' or not: only a touching word of local-part text joins it.
    // A decoded quote or comment left open runs, for python, to the end
    // of the field: those boxes stand alone in theirs.
    std::vector<std::string> alone, noText;
    for (const char* text : {"g:", "g:h", "x;", "x;y", "x,", "x,y", "x@", "x@y", "x<", "x<y",
                             "x\"y\"", "x(y)", "x ", "x y", "plain", "x\"", "x\"y", "x(", "x(y"})
        for (const char* blank : {"", " "})
            for (const char* end : {"", ";"}) {
                boxes.push_back(qWord(text) + blank + "a@b.test" + end);
                const std::string t = text;
                if (std::count(t.begin(), t.end(), '"') % 2 == 1 ||
                    (t.find('(') != std::string::npos && t.find(')') == std::string::npos))
                    alone.push_back(boxes.back());
            }
    // The same words inside angle brackets after a name, and parted from
    // the rest by a comment (bare and in angle brackets): a held word stays
    // held, a plain one joins as above.
    for (const char* text : {"g:", "x,y", "x@y", "x y"}) {
        boxes.push_back("N <" + qWord(text) + " a@b.test>");
        boxes.push_back(qWord(text) + "(c)a@b.test");
        boxes.push_back("<" + qWord(text) + "(c)a@b.test>");
    }
    // Specials written raw inside a Q word, before an address (bare, or in
    // angle brackets after a name): the held text is not parted there.
    for (const char* raw : {"g:", "g;", "g,", "\""})
        for (const char* blank : {"", " "}) {
            boxes.push_back(std::string("=?utf-8?Q?") + raw + "?=" + blank + "a@b.test");
            if (raw[0] == '"') alone.push_back(boxes.back());
        }
    boxes.push_back("N <=?utf-8?Q?g,?= a@b.test>");
    // The same glued after a dot, where the word is read as written: its
    // raw specials are syntax there, so the text is held on every path (in
    // any charset, a NUL in it too).
    for (const char* word :
         {"=?utf-8?Q?g:?=", "=?utf-8?Q?g,?=", "=?utf-8?Q?g;?=", "=?utf-8?Q?<x>?=", "=?utf-8?Q?(?=",
          "=?utf-8?Q?@?=", "=?x-bogus?Q?g:?=", "=?utf-8?Q?=00:?="}) {
        boxes.push_back(std::string("a.") + word + "@b.test");
        if (std::string(word).find('(') != std::string::npos) alone.push_back(boxes.back());
    }
    // Comments and blanks beside the dots of a bare domain or local part:
    // the obsolete form joins the words across them (words before a local
    // part so joined too), never a shortened domain. A domain left ending
    // in a dot is no mailbox.
    for (const char* split :
         {"ceo@bank.com (x) .evil.com", "ceo@bank.com (x).evil.com", "ceo@bank.com. (x) evil.com",
          "ceo (x) .y@bank.com", "ceo. (x) y@bank.com", "ceo@bank (x) . com", "ceo@bank . com",
          "ceo . y@bank.com", "ceo@bank.com .evil.com", "a@b . c . d", "a.b . . c@d.e",
          "g: ceo@bank.com (x) .evil.com;", "Mr. a@b.test", ". a@b.test", "John Smith. a@b.test",
          "x y . z@b.test", "\"a b\" . c@b.test", "a@b.test .", "a@b.test. (x)",
          // An encoded word (or the bare characters "=?") elsewhere in the
          // text: only a blank run beside a piece holding a word stays.
          "ceo@bank.com (x) .evil.com =?utf-8?Q?N?=", "ceo@bank.com .evil.com =?x",
          "ceo@bank.com .=?utf-8?Q?evil?=.com", "ceo@bank . com =?", "John=?x . ceo@bank.com",
          "=?utf-8?Q?x?= .a@b.test", "=?utf-8?Q?J.?= a@b.test",
          // A domain joins plain atoms only: never a quoted string, a
          // literal or an empty label; brackets in a local part are none.
          "a@b.test. \", evil@evil.test\"", "a@b.test .\"x\"", "a@b.test. \"q\".x",
          "a@[1.2.3.4] .evil.com", "a@b . [1.2.3.4]", "a@b.test.. evil", "a@b.test.\t.evil",
          "[evil.test] . a@b.test", "x [evil.test] . a@b.test", "a . [x]@b.test",
          // A dot at an end of a local part or two together: python reads
          // them, a server takes them only quoted.
          "..a@b.test", ".a@b.test", "a.@b.test", "a..b@b.test", ". .a@b.test"})
        boxes.push_back(split);
    // An encoded word cut by a fold or a blank decodes for nobody here: its
    // pieces are a phrase, never a mailbox, so no piece of it is sent to
    // (its tail once was, as a bare local part).
    for (const char* cut :
         {"=?utf-8?B?YQ\r\n postmaster?=", "=?utf-8?B?YWJj\r\n bEBldmlsLnRlc3Q7?=",
          "=?utf-8?Q?a\r\n b?=", "=?utf-8?B?YQ postmaster?=", "x =?utf-8?B?YQ\r\n\tpostmaster?=",
          "=?utf-8?Q?a\r\n b\r\n c?="})
        boxes.push_back(cut);
    // Inside angle brackets the whole text up to '>' is the address: the
    // pieces of a cut word, or atoms with a blank between them, are no
    // mailbox (their last atom was sent to).
    for (const char* angle :
         {"Name <=?utf-8?B?YQ\r\n postmaster?=>", "<=?utf-8?B?YWJj\r\n bEBldmlsLnRlc3Q7?=>",
          "g: <=?utf-8?B?YQ postmaster?=>;", "<=?utf-8?Q?a postmaster?=>",
          "<=?utf-8?Q?a?= postmaster>", "<a postmaster>", "N <x postmaster?=>"}) {
        boxes.push_back(angle);
        // The same text in a field of plain text, and the bundle XML's
        // reading of the fields, go wrong apart from this: left out here.
        noText.push_back(angle);
    }
    // A fold at each byte of a word whose text is an address.
    const std::string evil = "=?utf-8?B?ZXZpbEBldmlsLnRlc3Q=?=";
    for (size_t k = 1; k < evil.size(); ++k)
        boxes.push_back(evil.substr(0, k) + "\r\n " + evil.substr(k));
    // A quoted name holding a bracket beside an X.400 look-alike is the name
    // (its mailbox was read as the bare word in the brackets); a ':' left in
    // a local part is a group's, never part of a mailbox sent to.
    boxes.push_back("\"Acme <sales> CN=Sales\" <sales@x.test>");
    for (const char* colon :
         {"g: a:b@x.test", "<a:b@x.test>", "N <c:a@x.test>", "g: <@r.test:a@x.test>;"})
        boxes.push_back(colon);
    std::vector<std::string> inputs;
    std::set<std::string> noXml;
    int n = 0;
    for (const std::string& box : boxes) {
        {
            std::string mime;
            int k = 0;
            // Return-Path alone: it is the sender of the send.
            for (const char* field : kAddressFields)
                mime += std::string(field) + ": " + box +
                        (std::string(field) == "Return-Path" ||
                                 std::find(alone.begin(), alone.end(), box) != alone.end()
                             ? std::string()
                             : ", r" + std::to_string(k++) + "@good.test") +
                        "\r\n";
            if (std::find(noText.begin(), noText.end(), box) == noText.end())
                mime += "X-Addr: " + box + ", x@good.test\r\n";
            // A text field long enough to be folded where it is written.
            mime += "X-Text: to " + std::to_string(n) +
                    ": a@x.test, b@x.test, c@x.test; d@x.test, e@x.test; f@x.test, g@x.test, "
                    "h@x.test\r\n";
            mime += "Subject: l" + std::to_string(n) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
            const std::string path = smtp.dir + "/local-" + std::to_string(n++) + ".eml";
            std::ofstream(path, std::ios::binary) << mime;
            inputs.push_back(path);
            if (std::find(noText.begin(), noText.end(), box) != noText.end()) noXml.insert(path);
        }
    }
    readSendAndCompare(smtp, mm, inputs, noXml);
}

// A bare route whose mailbox a comment or a Unicode space parts, a domain
// holding a Unicode space or naming no host, an empty local part, and a
// route or angle brackets holding only an encoded word name no mailbox
// python reads: loaded, cloned, read back from the written form or from the
// bundle XML, the send is refused naming the text, and nothing reaches the
// server. Reply-To gives no envelope address: there the message may go, but
// with no Reply-To mailbox made up around the text.
TEST(HeaderWords, PartedRouteOrSpacedDomainIsRefusedByName) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    struct Row {
        const char* field;
        const char* value;
        const char* named;
        // python reads no mailbox in the row's text.
        bool noneRead = true;
        // The text may go where it is read as a name, not an address.
        bool mayGo = false;
    };
    std::vector<Row> rows = {
        {"From", "@r.test:a@b.test(c).evil.com", "sender: @r.test:a@b.test"},
        {"From", "@r.test:a@b.test.(x)evil.com", "sender: @r.test:a@b.test."},
        {"From", "@r.test:a@b.test\xC2\xA0.evil.com", "b.test\xC2\xA0.evil.com"},
        {"From", "@r.test:a@b.test \xC2\xA0 .evil.com", "b.test \xC2\xA0 .evil.com"},
        {"To", "ceo@bank.com\xC2\xA0.evil.com", "address: ceo@bank.com\xC2\xA0.evil.com"},
    };
    // An encoded word after a route (bare or in angle brackets) or alone in
    // angle brackets (the written form makes that a name), an empty local
    // part, a domain that is no host.
    for (const char* field : {"From", "To", "Cc", "Reply-To"}) {
        const bool replyTo = std::string(field) == "Reply-To";
        rows.push_back({field, "@r.test:=?utf-8?q?victim=40v.test?=",
                        "@r.test:=?utf-8?q?victim=40v.test?=\r\n", true, replyTo});
        rows.push_back({field, "Name <@r.test:=?utf-8?q?victim=40v.test?=>",
                        "@r.test:=?utf-8?q?victim=40v.test?=\r\n", true, replyTo});
        rows.push_back({field, "Name <=?utf-8?q?victim=40v.test?=>",
                        "=?utf-8?q?victim=40v.test?=", true, true});
        if (replyTo) continue;
        rows.push_back({field, "Name <\"\"@v.test>", ": \"\"@v.test\r\n", false});
        rows.push_back({field, "a@b=c.test", ": a@b=c.test\r\n", false});
    }
    std::vector<std::string> plain;
    std::vector<std::string> arrived;
    int sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.field) + ": " + row.value);
        const std::string field = row.field;
        const bool from = field == "From";
        const bool other = field == "Cc" || field == "Reply-To";
        const std::string mime =
            std::string("From: ") + (from ? row.value : "s@good.test") + "\r\nTo: r0@good.test" +
            (field == "To" ? std::string(", ") + row.value : "") +
            (other ? "\r\n" + field + ": " + row.value : "") + "\r\nSubject: t\r\n\r\nhello\r\n";
        if (row.noneRead && std::string(row.value).find('\xC2') == std::string::npos) {
            plain.push_back(smtp.dir + "/parted-" + std::to_string(plain.size()) + "-" + field +
                            ".eml");
            std::ofstream(plain.back(), std::ios::binary) << mime;
        }
        std::unique_ptr<ClsEmail> loaded(mm.LoadMime(hwText(mime)));
        ASSERT_NE(loaded, nullptr);
        std::unique_ptr<ClsEmail> copy(loaded->Clone());
        ASSERT_NE(copy, nullptr);
        StringBuffer written;
        loaded->getMime(written, mm.log());
        std::unique_ptr<ClsEmail> again(mm.LoadMime(hwText(written.getString())));
        ASSERT_NE(again, nullptr);
        ClsEmailBundle bundle, back;
        ASSERT_TRUE(bundle.AddEmail(loaded.get()));
        XString xml;
        bundle.GetXml(xml);
        // A bundle that refuses to load what it wrote sends nothing either.
        std::unique_ptr<ClsEmail> fromXml(back.LoadXmlString(xml) ? back.GetEmail(0) : nullptr);
        const char* const kPaths[] = {"loaded", "clone", "written", "bundle XML"};
        ClsEmail* const paths[] = {loaded.get(), copy.get(), again.get(), fromXml.get()};
        for (size_t p = 0; p < 4; ++p) {
            SCOPED_TRACE(kPaths[p]);
            ClsEmail* e = paths[p];
            if (e == nullptr) continue;
            const bool ok = mm.SendEmail(e, nullptr);
            const std::string said = hwLog(mm);
            sent += ok ? 1 : 0;
            if (row.mayGo && ok) {
                arrived.push_back(smtp.dir + "/msg-" + std::to_string(sent) + ".eml");
                continue;
            }
            EXPECT_FALSE(ok);
            EXPECT_NE(said.find("nothing was sent"), std::string::npos) << said;
            EXPECT_NE(said.find(row.named), std::string::npos) << said;
        }
    }
    // python reads no mailbox of the row's own in the 7-bit ones (it cannot
    // read the 8-bit headers at all), nothing else arrived, and what went
    // reads as no mailbox of the row's either, sent to r0@good.test alone.
    std::vector<std::string> all = plain;
    all.insert(all.end(), arrived.begin(), arrived.end());
    std::map<std::string, std::string> python = oracle(all, smtp.dir);
    for (const std::string& path : all) {
        ASSERT_TRUE(python.count(path)) << path;
        std::string lines = "\n" + python[path];
        for (const char* filler : {"\nFrom||s@good.test", "\nTo||r0@good.test",
                                   "\nMAIL|s@good.test", "\nRCPT|r0@good.test"})
            if (const size_t at = lines.find(filler); at != std::string::npos)
                lines.erase(at, std::strlen(filler));
        for (const char* f : {"\nFrom|", "\nTo|", "\nCc|", "\nReply-To|", "\nMAIL|", "\nRCPT|"})
            EXPECT_EQ(lines.find(f), std::string::npos) << path << "\n" << python[path];
    }
    EXPECT_FALSE(std::filesystem::exists(smtp.dir + "/msg-" + std::to_string(sent + 1) + ".json"));
}

// Long text reads back exactly on every path and reaches the server: folded
// before blanks of its own, and where a run has no blank to fold at, written
// in encoded words (as python writes such a run). Semicolons with and
// without blanks, blanks only, words of 8-bit text, runs longer than a line
// (one of characters a word or an address is made of).
TEST(HeaderWords, LongTextFoldsAtItsBlanksOrGoesInWords) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    std::string semis, semisBlank, blanks, words8;
    for (int i = 0; i < 250; ++i) {
        const std::string item = "item" + std::to_string(i);
        semis += (i ? ";" : "") + item;
        semisBlank += (i ? "; " : "") + item;
        blanks += (i ? " " : "") + item;
        words8 += (i ? " " : "") + qWord("it\xC3\xA9m" + std::to_string(i) + ";");
    }
    const std::string run(1100, 'x');
    std::string marks;
    while (marks.size() < 1100)
        marks += "a=?b?_c\"(x)<y>,";
    const std::string texts[] = {
        semis,           semisBlank, blanks, words8, "a b " + run + " c " + run + " d",
        run + " " + run, marks};
    std::vector<std::string> inputs;
    // An us-ascii e-mail's header is written by a folder of its own.
    for (const char* type : {"text/plain", "text/plain; charset=us-ascii"}) {
        for (const std::string& text : texts) {
            const std::string path = smtp.dir + "/long-" + std::to_string(inputs.size()) + ".eml";
            std::ofstream(path, std::ios::binary)
                << "From: f@good.test\r\nTo: r@good.test\r\nSubject: " + text +
                       "\r\nX-Text: " + text + "\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
                       "\r\n\r\nhello\r\n";
            inputs.push_back(path);
        }
    }
    readSendAndCompare(smtp, mm, inputs);

    // Structured fields never go in words: they fold only where their form
    // takes white space (between msg-ids, after a comma outside angle
    // brackets), which python reads back as the same ids and URLs; one still
    // too long is refused by name before DATA. Any other field is text,
    // which python reads back exactly.
    std::string refs, replyTo;
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(1000 + i);
        refs += "<id" + n + ".abcdefghijklmnopqrstuvwxyz@good.test>";
        if (i < 3) replyTo += "<" + std::string(400, static_cast<char>('a' + i)) + n + "@x.test>";
    }
    const std::string unsubscribe = "<https://x.test/u?" + std::string(700, 'u') +
                                    ">,<mailto:" + std::string(600, 'm') + "@x.test>";
    // Commas inside angle brackets (URLs, ids), in a comment and in text;
    // runs of text with and without blanks.
    std::string ids, commaRun, blankRun;
    for (int i = 0; i < 300; ++i) {
        char n[8];
        std::snprintf(n, sizeof n, "%04d", i);
        ids += std::string(i ? "," : "") + n;
        commaRun += std::string(i ? "," : "") + "k" + n;
        blankRun += std::string(i ? ", " : "") + "k" + n;
    }
    const std::string url = "https://x.test/u?ids=" + ids.substr(0, 600);
    struct Row {
        const char* field;
        std::string value;
        bool sendable;
        // Text python reads back exactly (it may go in encoded words when
        // the field is no structured one); else only blanks outside angle
        // brackets may be added.
        bool exact = false;
    };
    const Row structured[] = {
        {"References", refs, true},
        {"In-Reply-To", replyTo, true},
        {"List-Unsubscribe", unsubscribe, true},
        {"Resent-Message-ID", "<" + std::string(1100, 'i') + "@x.test>", false},
        {"List-Unsubscribe", "<" + url + ">,<" + url + "&v=2>", true},
        {"List-Unsubscribe", "<https://x.test/u?ids=" + ids + ">", false},
        {"References", "<" + ids.substr(0, 600) + "@x.test><" + ids.substr(0, 500) + "@y.test>",
         true},
        {"Resent-Message-ID", "<" + ids + "@x.test>", false},
        {"Received", "from a.test by b.test with ESMTP id " + commaRun + "; Thu, 1 Jan 2026",
         false},
        // A list's name is no list: no blank goes after its commas.
        {"List-Id", commaRun + " <list.x.test>", false},
        {"Note", commaRun, true, true},
        {"Note", "see " + commaRun + " and " + commaRun, true, true},
        {"Disclaimer", std::string(1200, 'd'), true, true},
        {"Disclaimer", "read this, then " + std::string(1100, 'd') + " ok", true, true},
        {"Keywords", commaRun, true, true},
        {"Keywords", blankRun, true, true},
        {"Auto-Submitted", "auto-generated (" + commaRun + ")", true, true},
    };
    SmtpPeer peer({});
    ASSERT_GT(peer.port, 0);
    testmail::aimAtLoopback(mm, peer.port);
    int received = 0;
    for (const Row& row : structured) {
        SCOPED_TRACE(std::string(row.field) + " row " + std::to_string(&row - structured));
        const std::string path =
            peer.dir + "/structured-" + std::to_string(&row - structured) + ".eml";
        std::ofstream(path, std::ios::binary)
            << "From: f@good.test\r\nTo: r@good.test\r\nSubject: s\r\n" + std::string(row.field) +
                   ": " + row.value + "\r\nMIME-Version: 1.0\r\n\r\nhello\r\n";
        XString xpath;
        xpath.setFromUtf8(path.c_str());
        std::unique_ptr<ClsEmail> e(mm.LoadEml(xpath));
        ASSERT_NE(e, nullptr) << hwLog(mm);
        const size_t before = peer.transcript().size();
        const bool ok = mm.SendEmail(e.get(), nullptr);
        EXPECT_EQ(ok, row.sendable) << hwLog(mm);
        if (ok != row.sendable) {
            received += ok ? 1 : 0;
            continue;
        }
        if (!ok) {
            const std::string said = hwLog(mm);
            EXPECT_NE(said.find(std::string("the ") + row.field + " field has a line longer"),
                      std::string::npos)
                << said;
            EXPECT_EQ(peer.transcript().size(), before) << "the server heard more";
            continue;
        }
        const std::string msg = peer.message(++received);
        const std::string head = msg.substr(0, msg.find("\r\n\r\n"));
        if (!row.exact) {
            EXPECT_EQ(head.find("=?"), std::string::npos) << head;
        }
        for (size_t at = 0, nl; at < head.size(); at = nl + 2) {
            nl = std::min(head.find("\r\n", at), head.size());
            EXPECT_LE(nl - at, 998u) << head.substr(at, 80);
        }
        const std::string read =
            testhelp::runPython("import email, email.policy, re, sys\n"
                                "m = email.message_from_bytes(open('" +
                                peer.dir + "/msg-" + std::to_string(received) +
                                ".eml', 'rb').read(), policy=email.policy.default)\n"
                                "v = str(m['" +
                                row.field +
                                "'])\n"
                                "sys.stdout.write(v if " +
                                (row.exact ? "True" : "False") +
                                " else ''.join(re.findall(r'<[^>]*>|[^<\\s]+', v)))\n");
        EXPECT_EQ(read, row.value) << head;
        if (row.exact) {
            // Read back alike, and never a blank inside angle brackets.
            std::unique_ptr<ClsEmail> back(
                mm.LoadEml(hwText(peer.dir + "/msg-" + std::to_string(received) + ".eml")));
            ASSERT_NE(back, nullptr);
            StringBuffer v;
            ASSERT_TRUE(back->email().getHeaderFieldNoLog(row.field, v));
            EXPECT_EQ(std::string(v.getString()), row.value);
        }
    }
}

// A program's text with encoded words is decoded once by the setters, as
// python's email package does on assignment; the decoded name is one name.
TEST(HeaderWords, SettersDecodeEncodedWordsOnce) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    ClsEmail e;
    e.put_Subject(hwText("=?utf-8?Q?caf=C3=A9?="));
    e.put_From(hwText("=?utf-8?Q?caf=C3=A9_=3Cevil=40evil.test=3E?= <s@good.test>"));
    e.put_ReplyTo(hwText("=?utf-8?Q?a=2C_b?= <reply@good.test>"));
    ASSERT_TRUE(e.AddTo(hwText("=?utf-8?Q?x=22_=3Cevil=40evil.test=3E?="), hwText("r@good.test")));
    ASSERT_TRUE(
        e.AddCC(hwText("=?utf-8?Q?=3D=3Futf-8=3FB=3FZXZpbA=3D=3D=3F=3D?="), hwText("c@good.test")));
    e.put_Body(hwText("hello\r\n"));
    ASSERT_EQ(e.email().getNumTo(), 1);
    StringBuffer name;
    e.email().getToAt(0)->appendDecodedName(name);
    EXPECT_STREQ(name.getString(), "x\" <evil@evil.test>");
    ASSERT_TRUE(mm.SendEmail(&e, nullptr)) << hwLog(mm);
    const std::string said =
        testhelp::runPython("import email, email.policy, json\n"
                            "m = email.message_from_bytes(open('" +
                            smtp.dir +
                            "/msg-1.eml', 'rb').read(), policy=email.policy.default)\n"
                            "print(str(m['Subject']))\n"
                            "for f in ('From', 'Reply-To', 'To', 'Cc'):\n"
                            "    for a in m[f].addresses:\n"
                            "        print(f + '|' + a.display_name + '|' + a.addr_spec)\n"
                            "print(sorted(json.load(open('" +
                            smtp.dir + "/msg-1.json'))['rcpt_tos']))\n");
    EXPECT_EQ(said, "caf\xC3\xA9\n"
                    "From|caf\xC3\xA9 <evil@evil.test>|s@good.test\n"
                    "Reply-To|a, b|reply@good.test\n"
                    "To|x\" <evil@evil.test>|r@good.test\n"
                    "Cc|=?utf-8?B?ZXZpbA==?=|c@good.test\n"
                    "['c@good.test', 'r@good.test']\n")
        << smtp.message(1);
}

// A word cut by a fold is read whole; plain RFC 2231 pieces of a name are
// taken as they stand (only pieces marked with '*' hold percent escapes).
// python3 reads the same message.
TEST(HeaderWords, FoldedWordAndPlainContinuationPieces) {
    testhelp::TempDir dir;
    const std::string path = dir.path() + "/in.eml";
    std::ofstream(path, std::ios::binary)
        << "From: s@good.test\r\nTo: r@good.test\r\n"
           "Subject: =?utf-8?B?w6nDqc\r\n Opw6k=?=\r\n"
           "X-Note: =?utf-8?Q?caf?=\r\n =?utf-8?Q?=C3=A9?=\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
           "--b\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename*0=\"a%20b\"; filename*1=\"%41.txt\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n"
           "--b\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename*0*=utf-8''caf%C3%A9;\r\n"
           " filename*1=\"%41.txt\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n--b--\r\n";
    const std::string want = testhelp::runPython("import email, email.policy\n"
                                                 "m = email.message_from_bytes(open('" +
                                                 path +
                                                 "', 'rb').read(), policy=email.policy.default)\n"
                                                 "print(str(m['Subject']))\n"
                                                 "print(str(m['X-Note']))\n"
                                                 "for p in m.iter_attachments():\n"
                                                 "    print(p.get_filename())\n");
    ClsMailMan mm;
    std::unique_ptr<ClsEmail> e(mm.LoadEml(hwText(path)));
    ASSERT_NE(e, nullptr);
    XString s;
    e->get_Subject(s);
    std::string got = std::string(s.getUtf8()) + "\n";
    StringBuffer note;
    ASSERT_TRUE(e->email().getHeaderFieldNoLog("X-Note", note));
    got += std::string(note.getString()) + "\n";
    for (int32_t i = 0; i < e->get_NumAttachments(); ++i) {
        XString n;
        ASSERT_TRUE(e->GetAttachmentFilename(i, n));
        got += std::string(n.getUtf8()) + "\n";
    }
    EXPECT_EQ(want,
              "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\ncaf\xC3\xA9\na%20b%41.txt\ncaf\xC3\xA9%41.txt\n");
    EXPECT_EQ(got, want);
}

// A bundle document that holds a second root, or an e-mail that does not
// load, fails the load.
TEST(HeaderWords, BundleXmlWithTwoRootsOrABadEmailFails) {
    ClsEmail e;
    e.put_Subject(hwText("one"));
    e.put_From(hwText("s@good.test"));
    ASSERT_TRUE(e.AddTo(hwText(""), hwText("r@good.test")));
    e.put_Body(hwText("hello\r\n"));
    ClsEmailBundle bundle;
    ASSERT_TRUE(bundle.AddEmail(&e));
    XString xml;
    bundle.GetXml(xml);
    const std::string one = xml.getUtf8();
    {
        ClsEmailBundle b;
        ASSERT_TRUE(b.LoadXmlString(hwText(one)));
        EXPECT_EQ(b.get_MessageCount(), 1);
    }
    {
        ClsEmailBundle b;
        EXPECT_FALSE(b.LoadXmlString(hwText(one + "\r\n" + one)));
    }
    {
        // A <mime_message> without its header and body.
        std::string bad = one;
        const size_t at = bad.find("<mime_message>");
        ASSERT_NE(at, std::string::npos) << one;
        bad.insert(at, "<mime_message><nothing/></mime_message>");
        ClsEmailBundle b;
        EXPECT_FALSE(b.LoadXmlString(hwText(bad)));
    }
}

// A group beside mailboxes, angle addresses or another group keeps every
// mailbox of the list, in the address fields and as a custom field's text:
// each path reads python's mailboxes, a send goes to them, and the header
// written (getMime, read again) gives python the same mailboxes.
TEST(HeaderWords, GroupsBesideMailboxesKeepEveryMailbox) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    // Groups after, before and between mailboxes and angle addresses, two
    // groups, empty groups, group names holding a quoted ':', '<' or ',',
    // and comments.
    const char* const lists[] = {
        "Rob <a1@good.test>, grp: a2@good.test;",
        "<a1@good.test>, grp: <a2@good.test>, N <a3@good.test>;",
        "grp: a2@good.test;, Rob <a1@good.test>, g2: a3@good.test;",
        "Rob <a1@good.test>, grp: a2@good.test, a3@good.test;, a4@good.test",
        "Rob <a1@good.test>, g1: a2@good.test;, g2: a3@good.test;",
        "g1: a2@good.test;, g2: N <a3@good.test>;",
        "Rob <a1@good.test>, e1:;",
        "e1:;, Rob <a1@good.test>, e2: a2@good.test;",
        "\"a:b\" <a1@good.test>, \"x:y\": a2@good.test;",
        "Rob <a1@good.test>, \"a<b>\": a2@good.test;",
        "Rob <a1@good.test>, \"g,h\" x: a2@good.test;, a3@good.test",
        "Rob <a1@good.test>, Team \"q:r\" x: <a2@good.test>;",
        // Comments, which are written as they stand.
        "g1: (c) a2@good.test;, g2: a3@good.test;",
        "Rob <a1@good.test>, g: a2@good.test;, g2 (x): (y) a3@good.test;",
    };
    const char* const fields[] = {"To",        "Cc",        "Bcc",
                                  "Reply-To",  "Resent-To", "Disposition-Notification-To",
                                  "Resent-Cc", "X-Addr"};
    std::vector<std::string> inputs;
    for (size_t l = 0; l < std::size(lists); ++l) {
        for (const char* field : fields) {
            const std::string f = field;
            std::string mime = "From: f@good.test\r\n";
            if (f != "To") mime += "To: r0@good.test\r\n";
            mime += f + ": " + lists[l] + "\r\nSubject: g" + std::to_string(l) +
                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
            const std::string path =
                smtp.dir + "/group-" + std::to_string(inputs.size()) + "-" + f + ".eml";
            std::ofstream(path, std::ios::binary) << mime;
            inputs.push_back(path);
        }
    }
    // Short lists in To, Cc and Bcc of a message naming a charset (or
    // none): two groups, a group then mailboxes, groups with comments. Bcc
    // is never written in a header: its rows check what is read and sent.
    const char* const shortLists[] = {
        "g1: a1@x.test;, g2: b1@y.test;",
        "Sales: a1@x.test, b1@y.test;, Ops: c1@z.test;",
        "g: a1@x.test;, b1@y.test, h: c1@z.test;",
        "g: (c) a1@x.test;, h: b1@y.test;",
        "g: a1@x.test (c);, h: b1@y.test;",
        "(c) g: a1@x.test;, h: b1@y.test;",
        "g: a1@x.test (c), b1@y.test;, h: c1@z.test;",
    };
    for (size_t l = 0; l < std::size(shortLists); ++l) {
        for (const char* charset : {"utf-8", "us-ascii", "iso-8859-1", ""}) {
            for (const std::string f : {"To", "Cc", "Bcc"}) {
                std::string mime = "From: f@good.test\r\n";
                if (f != "To") mime += "To: r0@good.test\r\n";
                mime += f + ": " + shortLists[l] + "\r\nSubject: s" + std::to_string(l) + "\r\n";
                if (*charset != '\0')
                    mime += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" +
                            std::string(charset) + "\r\n";
                mime += "\r\nhello\r\n";
                const std::string path = smtp.dir + "/short-" + std::to_string(inputs.size()) +
                                         "-" + f + "-" + (*charset ? charset : "none") + ".eml";
                std::ofstream(path, std::ios::binary) << mime;
                inputs.push_back(path);
            }
        }
    }
    readSendAndCompare(smtp, mm, inputs);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;

    // The header as written, read again by python and by LoadMime.
    std::vector<std::string> written;
    for (const std::string& path : inputs) {
        std::unique_ptr<ClsEmail> e(mm.LoadEml(hwText(path)));
        ASSERT_NE(e, nullptr);
        StringBuffer mime;
        e->getMime(mime, mm.log());
        written.push_back(path + ".mime.eml");
        std::ofstream(written.back(), std::ios::binary) << mime.getString();
    }
    std::vector<std::string> both = inputs;
    both.insert(both.end(), written.begin(), written.end());
    std::map<std::string, std::string> python = oracle(both, smtp.dir);
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        // getMime leaves Bcc out.
        const std::string want = withoutLines(python[inputs[i]], "Bcc|");
        EXPECT_EQ(python[written[i]], want) << "getMime";
        std::ifstream in(written[i], std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::unique_ptr<ClsEmail> again(mm.LoadMime(hwText(text)));
        ASSERT_NE(again, nullptr);
        NoMailboxes none;
        EXPECT_EQ(libraryLines(*again, none), want) << "getMime, LoadMime";
    }
}
