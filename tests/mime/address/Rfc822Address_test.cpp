#include "core/containers/ExtPtrArray.h"
#include "mime/address/Rfc822Address.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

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
        {"'John' <john@example.com>", true, "John", "john@example.com"},
        {"john@example.com <john@example.com>", true, "", "john@example.com"},
        {"no at sign here", true, "no at sign", "here"},
        {"<>", true, "", ""},
        {"  ", false, "", ""},
        {"Undisclosed-Recipients:;", false, "", ""},
        {"undisclosed recipients", false, "", ""},
        {"C=US; O=Acme; CN=Smith", true, "", "C=US; O=Acme; CN=Smith"},
        {"\"Smith\" <CN=Smith, O=Acme>", true, "Smith", "CN=Smith, O=Acme"},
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

    StringBuffer bare("x@y.z");
    std::unique_ptr<Rfc822Address> b(newRfc822Address(&bare));
    StringBuffer hb;
    b->appendHeaderForm(hb);
    EXPECT_STREQ(hb.getString(), "x@y.z");
    EXPECT_TRUE(b->replaceText("y.z", "q.r"));
    EXPECT_STREQ(b->getAddress(), "x@q.r");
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
    // No group syntax: the label stays in the first member's name.
    EXPECT_STREQ(at(2)->getNameRaw(), "Group:");
    EXPECT_STREQ(at(3)->getAddress(), "g2@x.com;");

    ExtPtrArray plain;
    plain.setOwnsItems(true);
    EXPECT_EQ(parseAddressList("a@b.c, d@e.f", false, plain, false), 2);
    EXPECT_STREQ(static_cast<StringBuffer*>(plain.elementAt(1))->getString(), "d@e.f");
    EXPECT_EQ(parseAddressList(nullptr, false, plain, false), 0);
}

} // namespace
} // namespace tessaro
