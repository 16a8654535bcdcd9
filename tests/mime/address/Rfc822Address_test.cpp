#include "core/containers/ExtPtrArray.h"
#include "mime/address/Rfc822Address.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {
namespace {

TEST(Rfc822Address, SingleAddresses) {
    struct Case {
        const char* text;
        bool valid;
        const char* name;
        const char* address;
    } cases[] = {
        {"\"Doe, John\" <john@example.com>", true, "Doe, John", "john@example.com"},
        {"John Doe <john@example.com>", true, "John Doe", "john@example.com"},
        {"John john@example.com", true, "John", "john@example.com"},
        {"john@example.com (John Doe)", true, "", "john@example.com"},
        // A name keeps every character, single quotes too.
        {"'John' <john@example.com>", true, "'John'", "john@example.com"},
        {"john@example.com <john@example.com>", true, "", "john@example.com"},
        {"no at sign here", true, "no at sign", "here"},
        {"<>", true, "", ""},
        {"  ", false, "", ""},
        {"Undisclosed-Recipients:;", false, "", ""},
        {"undisclosed recipients", false, "", ""},
        {"C=US; O=Acme; CN=Smith", true, "", "C=US; O=Acme; CN=Smith"},
        {"\"Smith\" <CN=Smith, O=Acme>", true, "Smith", "CN=Smith, O=Acme"},
        // Brackets inside the quoted name are its text.
        {"\"Acme <sales> CN=Sales\" <sales@x.com>", true, "Acme <sales> CN=Sales", "sales@x.com"},
        // A quoted name loses its quotes and backslashes, nothing else.
        {"\"Sales \\\"Team\\\" Desk\" <s@x.com>", true, "Sales \"Team\" Desk", "s@x.com"},
        {"\" lead, \\\\ \" <l@x.com>", true, " lead, \\ ", "l@x.com"},
        {"Sales \"Team\" Desk <s@x.com>", true, "Sales Team Desk", "s@x.com"},
        // A non-ASCII name is kept as one UTF-8 Q word with commas escaped.
        {"J\xc3\xb6rg, M <j@x.com>", true, "=?utf-8?Q?J=C3=B6rg=2C_M?=", "j@x.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        StringBuffer t(c.text);
        std::unique_ptr<Rfc822Address> a(newRfc822Address(&t));
        ASSERT_EQ(a != nullptr, c.valid);
        if (!a) continue;
        EXPECT_STREQ(a->getNameRaw(), c.name);
        EXPECT_STREQ(a->getAddress(), c.address);
    }
}

TEST(Rfc822Address, HeaderAndDisplayForms) {
    StringBuffer t("J\xc3\xb6rg <j@x.com>");
    std::unique_ptr<Rfc822Address> a(newRfc822Address(&t));
    ASSERT_TRUE(a);
    StringBuffer h, d;
    a->appendHeaderForm(h);
    a->appendDisplayForm(d);
    EXPECT_STREQ(h.getString(), "\"=?utf-8?Q?J=C3=B6rg?=\" <j@x.com>");
    EXPECT_STREQ(d.getString(), "\"J\xc3\xb6rg\" <j@x.com>");

    // Every character of a name stays, and the form reads back as the same
    // name; a name that looks like an encoded word is that text.
    for (const char* given : {"'single' \"q\" \\", "=?utf-8?Q?x?="}) {
        SCOPED_TRACE(given);
        std::unique_ptr<Rfc822Address> n(Rfc822Address::fromNameAndAddress(given, "n@x.com"));
        StringBuffer form, back;
        n->appendDisplayForm(form);
        std::unique_ptr<Rfc822Address> r(newRfc822Address(&form));
        ASSERT_TRUE(r);
        r->appendDecodedName(back);
        EXPECT_STREQ(back.getString(), given) << form.getString();
    }

    StringBuffer bare("x@y.z");
    std::unique_ptr<Rfc822Address> b(newRfc822Address(&bare));
    StringBuffer hb;
    b->appendHeaderForm(hb);
    EXPECT_STREQ(hb.getString(), "x@y.z");
    EXPECT_TRUE(b->replaceText("y.z", "q.r"));
    EXPECT_STREQ(b->getAddress(), "x@q.r");
}

// Encoded words in display names decoded into quoted strings, so that a
// decoded quote, comma or bracket stays in its name; and names written back
// as a phrase: atoms as they are, other ASCII quoted, the rest one encoded
// word with only letters, digits and "!*+-/" as themselves.
TEST(Rfc822Address, EncodedNamesAndPhrases) {
    const struct {
        const char* raw;
        const char* value;
    } decoded[] = {
        {"=?utf-8?Q?=C3=89quipe_=22Z=22?= <t@x.com>, b@y.com",
         "\"\xC3\x89quipe \\\"Z\\\"\" <t@x.com>, b@y.com"},
        {"=?utf-8?Q?a=2C?= =?utf-8?Q?_b?= <a@x.com>", "\"a, b\" <a@x.com>"},
        {"\"=?utf-8?Q?J=C3=B6rg?=\" <j@x.com>", "\"J\xC3\xB6rg\" <j@x.com>"},
        {"=?iso-8859-1?Q?Sales_\\\"Team\\\"?= <s@x.com>",
         "\"Sales \\\\\\\"Team\\\\\\\"\" <s@x.com>"},
        {"plain <p@x.com>, =?utf-8?Q?x?=@y.com", "plain <p@x.com>, x@y.com"},
    };
    for (const auto& c : decoded) {
        SCOPED_TRACE(c.raw);
        StringBuffer out;
        decodeAddressListWords(c.raw, out);
        EXPECT_STREQ(out.getString(), c.value);
    }
    const struct {
        const char* name;
        const char* phrase;
    } phrases[] = {
        {"John Doe", "John Doe"},
        {"Doe, John", "\"Doe, John\""},
        {" lead", "\" lead\""},
        {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
        {"a=?b", "=?utf-8?Q?a=3D=3Fb?="},
        {"\xC3\x89 \"Z\" (x) <y>, _.", "=?utf-8?Q?=C3=89_=22Z=22_=28x=29_=3Cy=3E=2C_=5F=2E?="},
    };
    for (const auto& c : phrases) {
        SCOPED_TRACE(c.name);
        StringBuffer out;
        appendPhrase(reinterpret_cast<const unsigned char*>(c.name),
                     static_cast<uint32_t>(std::strlen(c.name)), "utf-8", false, out);
        EXPECT_STREQ(out.getString(), c.phrase);
    }
}

// A name too long for one header line is cut into words between its
// characters; read back it is whole.
TEST(Rfc822Address, ALongNameIsCutBetweenCharacters) {
    std::string name;
    for (int i = 0; i < 300; ++i)
        name += i % 7 ? "\xC3\xA9" : " \"";
    StringBuffer phrase;
    appendPhrase(reinterpret_cast<const unsigned char*>(name.data()),
                 static_cast<uint32_t>(name.size()), "utf-8", false, phrase);
    const std::string written = phrase.getString();
    size_t longest = 0;
    for (size_t at = 0, next; at < written.size(); at = next + 2) {
        next = written.find("\r\n", at);
        if (next == std::string::npos) next = written.size();
        longest = std::max(longest, next - at);
    }
    EXPECT_LT(longest, 998u);
    EXPECT_NE(written.find("?=\r\n =?utf-8?Q?"), std::string::npos);
    StringBuffer value;
    decodeAddressListWords((written + " <a@x.com>").c_str(), value);
    StringBuffer t(value);
    std::unique_ptr<Rfc822Address> a(newRfc822Address(&t));
    ASSERT_TRUE(a);
    StringBuffer back;
    a->appendDecodedName(back);
    EXPECT_EQ(std::string(back.getString()), name);
}

// An encoded word cut by a fold or a blank does not decode: its pieces are
// a phrase. Alone it names no address (its tail once became a bare local
// part and was sent to); beside an '@' it is held, to be refused, in every
// form it is written in; before angle brackets it is their name. Read with
// the header's words decoded first and as it stands alike.
TEST(Rfc822Address, ACutEncodedWordIsAPhrase) {
    const struct {
        const char* raw;
        // Each mailbox read: "name|address|single mailbox".
        std::vector<std::string> boxes;
        // Read as it stands too (whole words then stay text).
        bool rawAlike = true;
    } cases[] = {
        {"=?utf-8?B?YQ\r\n postmaster?=, r6@good.test", {"|r6@good.test|1"}},
        {"=?utf-8?B?YWJj\r\n bEBldmlsLnRlc3Q7?=, r6@good.test", {"|r6@good.test|1"}},
        {"=?utf-8?Q?a\r\n\tb\r\n c?=, r6@good.test", {"|r6@good.test|1"}},
        {"x =?utf-8?B?YQ postmaster?=, g: r6@good.test;", {"|r6@good.test|1"}},
        {"=?utf-8?B?YWJj bEBldmlsLnRlc3Q7?=@x.test, r6@good.test",
         {"|=?utf-8?B?YWJj bEBldmlsLnRlc3Q7?=@x.test|0", "|r6@good.test|1"}},
        {"=?utf-8?B?YQ postmaster?= <a@b.test>", {"=?utf-8?B?YQ postmaster?=|a@b.test|1"}},
        // Whole words and a word's marks that never close are no cut word.
        {"=?utf-8?Q?post?= <a@b.test>, =?utf-8?Q?master?=@b.test",
         {"post|a@b.test|1", "|master@b.test|1"},
         false},
        {"a=?utf-8?q?c@x.test", {"|a=?utf-8?q?c@x.test|1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        StringBuffer decoded;
        decodeAddressListWords(c.raw, decoded);
        for (const char* text : {decoded.getString(), c.raw}) {
            if (text == c.raw && !c.rawAlike) continue;
            ExtPtrArray out;
            out.setOwnsItems(true);
            parseAddressList(text, true, out, false);
            std::vector<std::string> got;
            for (int32_t i = 0; i < out.getSize(); ++i) {
                const auto* a = static_cast<Rfc822Address*>(out.elementAt(i));
                StringBuffer name, form, back;
                a->appendDecodedName(name);
                got.push_back(std::string(name.getString()) + "|" + a->getAddress() + "|" +
                              (isSingleMailbox(a->getAddress()) ? "1" : "0"));
                // Written and read again, a held text stays that text.
                a->appendHeaderForm(form);
                std::unique_ptr<Rfc822Address> again(newRfc822Address(&form));
                ASSERT_TRUE(again) << form.getString();
                EXPECT_STREQ(again->getAddress(), a->getAddress()) << form.getString();
            }
            EXPECT_EQ(got, c.boxes) << text;
        }
    }
    // A fold at each byte of a word whose text is an address: alone, no
    // address is read; glued to a domain, no mailbox.
    const std::string evil = "=?utf-8?B?ZXZpbEBldmlsLnRlc3Q=?=";
    for (size_t k = 1; k < evil.size(); ++k) {
        const std::string cut = evil.substr(0, k) + "\r\n " + evil.substr(k);
        SCOPED_TRACE(cut);
        for (const std::string& list : {cut + ", r6@good.test", cut + "@x.test, r6@good.test"}) {
            StringBuffer decoded;
            decodeAddressListWords(list.c_str(), decoded);
            ExtPtrArray out;
            out.setOwnsItems(true);
            parseAddressList(decoded.getString(), true, out, false);
            for (int32_t i = 0; i < out.getSize(); ++i) {
                const auto* box = static_cast<Rfc822Address*>(out.elementAt(i));
                const char* a = box->getAddress();
                EXPECT_TRUE(std::strcmp(a, "r6@good.test") == 0 || !isSingleMailbox(a)) << a;
                // Written and read again, a held text stays that text.
                StringBuffer form;
                box->appendHeaderForm(form);
                std::unique_ptr<Rfc822Address> again(newRfc822Address(&form));
                ASSERT_TRUE(again) << form.getString();
                EXPECT_STREQ(again->getAddress(), a) << form.getString();
            }
        }
    }
}

// What a send takes as one mailbox: a ':' outside quotes is a group's (read
// again, "a:b@x" is b@x in group a), a quoted one is text.
TEST(Rfc822Address, ASingleMailboxHasNoGroupColon) {
    const struct {
        const char* address;
        bool single;
    } cases[] = {
        {"a:b@x.test", false},       {"\"a:b\"@x.test", true}, {"b@x.test", true},
        {"@r.test:b@x.test", false}, {"a@x:y.test", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSingleMailbox(c.address), c.single) << c.address;
}

TEST(Rfc822Address, Lists) {
    ExtPtrArray out;
    out.setOwnsItems(true);
    int n =
        parseAddressList("\"Doe, John\" <j@x.com>,\r\n\tA@X.com, undisclosed-recipients:;, a@x.com,"
                         " Group: g1@x.com, g2@x.com;",
                         true, out, true);
    // The duplicate in another case is counted but not added again; the
    // undisclosed group is neither.
    EXPECT_EQ(n, 5);
    ASSERT_EQ(out.getSize(), 4);
    auto at = [&](int i) { return static_cast<Rfc822Address*>(out.elementAt(i)); };
    EXPECT_STREQ(at(0)->getNameRaw(), "Doe, John");
    EXPECT_STREQ(at(1)->getAddress(), "A@X.com");
    // A group's name is no member's name; its ';' no part of an address.
    EXPECT_STREQ(at(2)->getNameRaw(), "");
    EXPECT_STREQ(at(3)->getAddress(), "g2@x.com");

    ExtPtrArray plain;
    plain.setOwnsItems(true);
    EXPECT_EQ(parseAddressList("a@b.c, d@e.f", false, plain, false), 2);
    EXPECT_STREQ(static_cast<StringBuffer*>(plain.elementAt(1))->getString(), "d@e.f");
    EXPECT_EQ(parseAddressList(nullptr, false, plain, false), 0);
}

} // namespace
} // namespace tessaro
