/*
 * Sets a subject, a sender and a body through the public setters and reads each back, partly
 * through the object that email() returns.
 */
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// The public class's members read and write the e-mail object beneath.
TEST(ClsEmail, MembersWorkOnTheEmailObject) {
    ClsEmail e;
    XString s, out;
    s.setFromUtf8("Gr\xc3\xbc\xc3\x9f"
                  "e");
    e.put_Subject(s);
    e.get_Subject(out);
    EXPECT_STREQ(out.getUtf8(), "Gr\xc3\xbc\xc3\x9f"
                                "e");

    s.setFromUtf8("Mary <mary@example.com>");
    e.put_From(s);
    e.get_From(out);
    EXPECT_STREQ(out.getUtf8(), "\"Mary\" <mary@example.com>");
    StringBuffer addr;
    e.email().getFromAddress(addr);
    EXPECT_STREQ(addr.getString(), "mary@example.com");

    s.setFromUtf8("caf\xc3\xa9");
    e.put_Body(s);
    e.get_Body(out);
    EXPECT_STREQ(out.getUtf8(), "caf\xc3\xa9");
    // The subject already fixed code page 28591 (iso-8859-1); the body's accented letter fits it,
    // so it stays.
    EXPECT_EQ(e.email().charset().getCodePage(), 28591);
    EXPECT_EQ(e.get_NumTo(), 0);
}

} // namespace
} // namespace tessaro
