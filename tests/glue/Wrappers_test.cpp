// The wrappers and the string conversion the plug-ins share.
#include "core/containers/ClsStringArray.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "glue/IconvState.h"
#include "glue/TsEmail.h"
#include "glue/TsEmailBundle.h"
#include "glue/TsString.h"
#include "glue/TsStringArray.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "platform/codepage.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

TEST(TsStringArray, PopsLastFirstThenFalse) {
    TsStringArray list;
    for (const char* s : {"a", "b", "c"})
        list.impl().appendString(s);
    EXPECT_EQ(list.count(), 3);
    TsString out;
    std::string order;
    while (list.pop(out))
        order += out.text();
    EXPECT_EQ(order, "cba");
    EXPECT_EQ(list.count(), 0);

    // takeImpl adopts a new array and ignores null.
    auto* other = new ClsStringArray();
    other->appendString("x");
    list.takeImpl(other);
    list.takeImpl(nullptr);
    EXPECT_EQ(list.count(), 1);
}

TEST(TsString, TextFollowsTheUtf8Flag) {
    platform::setAnsiCodePage(1252);
    TsString s;
    s.xstr().setFromUtf8("caf\xC3\xA9");
    EXPECT_STREQ(s.text(), "caf\xE9"); // the ANSI code page, 1252
    s.m_utf8 = true;
    EXPECT_STREQ(s.text(), "caf\xC3\xA9");
    // Characters the code page lacks show as '?', one each (a character
    // beyond the BMP too); nothing is dropped.
    s.m_utf8 = false;
    s.xstr().setFromUtf8(
        "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xE2\x82\xAC");
    EXPECT_STREQ(s.text(), "Za?\xF3?? ? ? \x80");
    platform::setAnsiCodePage(65001);
    EXPECT_STREQ(s.text(), s.xstr().getUtf8());
    // Plain ASCII is its own ANSI form where the page keeps ASCII: a result
    // as large as a page is handed out without a second copy.
    s.xstr().setFromUtf8("plain text");
    for (int32_t cp : {1252, 28592, 932}) {
        platform::setAnsiCodePage(cp);
        EXPECT_STREQ(s.text(), "plain text");
        EXPECT_EQ(s.text() == s.xstr().getUtf8(), cp != 932) << cp;
    }
    platform::setAnsiCodePage(1252);
}

// The length of a text the library checked comes with the UTF-8 form only,
// and only until the text may have changed; the ANSI form is never it.
TEST(TsString, CheckedLengthLastsUntilTheTextMayChange) {
    platform::setAnsiCodePage(1252);
    TsString s;
    StringBuffer page("\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F"
                      "e");
    s.takeWellFormedUtf8(page);
    EXPECT_EQ(page.getSize(), 0);
    size_t length = 0;
    EXPECT_STREQ(s.text(true, length), "Gr\xC3\xBC\xC3\x9F"
                                       "e");
    EXPECT_EQ(length, 7u);
    EXPECT_STREQ(s.text(false, length), "Gr\xFC\xDF"
                                        "e");
    EXPECT_EQ(length, SIZE_MAX);
    (void)s.xstr();
    EXPECT_STREQ(s.text(true, length), "Gr\xC3\xBC\xC3\x9F"
                                       "e");
    EXPECT_EQ(length, SIZE_MAX);
    StringBuffer again("ok");
    s.takeWellFormedUtf8(again);
    s.setFromUtf8("other");
    s.text(true, length);
    EXPECT_EQ(length, SIZE_MAX);
}

TEST(TsEmail, OwnsFlagDecidesWhoDeletesTheEmail) {
    auto* impl = new ClsEmail();
    {
        TsEmail borrowed(impl, false);
        borrowed.put_Subject("kept");
    }
    // Still alive: the wrapper did not own it.
    EXPECT_EQ(impl->validityWord(), ClsBase::kValidObject);
    XString subject;
    impl->get_Subject(subject);
    EXPECT_STREQ(subject.getUtf8(), "kept");
    TsEmail owner(impl, true); // deletes it at the end (ASan would see a leak otherwise)
}

TEST(TsEmailBundle, TakeImplWithNullKeepsTheBundle) {
    TsEmailBundle bundle;
    ClsEmailBundle* before = &bundle.impl();
    bundle.takeImpl(nullptr);
    EXPECT_EQ(&bundle.impl(), before);
    auto* fresh = new ClsEmailBundle();
    bundle.takeImpl(fresh);
    EXPECT_EQ(&bundle.impl(), fresh);
}

TEST(IconvState, ConversionEdges) {
    platform::setAnsiCodePage(1252);
    // Nothing to convert: the shared empty text, no converter opened.
    IconvState empty;
    empty.convert(0, "ignored");
    EXPECT_STREQ(empty.output(), "");

    // An empty script string still converts its NUL.
    IconvState s;
    EXPECT_STREQ(convertToChar(s, "UTF-8", "", 1), "");

    // "char" is the ANSI code page: UTF-8 in, 1252 out, and back.
    EXPECT_STREQ(convertToChar(s, "UTF-8", "\xE2\x82\xAC 5", 6), "\x80 5");
    EXPECT_STREQ(convertFromChar(s, "UTF-8", "\x80 5", 4), "\xE2\x82\xAC 5");
    platform::setAnsiCodePage(1251);
    EXPECT_STREQ(convertFromChar(s, "UTF-8", "\xC6", 2), "\xD0\x96"); // Ж
    platform::setAnsiCodePage(1252);

    // Nothing is cut: a byte the source does not allow and a character the
    // target lacks each become the target's replacement, and the text goes on.
    const char bad[] = "ab\xFF\xFE"
                       "cd";
    EXPECT_STREQ(convertToChar(s, "UTF-8", bad, sizeof bad), "ab??cd");
    EXPECT_TRUE(s.substituted());
    EXPECT_STREQ(convertToChar(s, "UTF-8", "x\xE4\xB8\x80y", 6), "x?y");
    EXPECT_STREQ(convertFromChar(s, "UTF-8", "x\x81y", 4), "x\xEF\xBF\xBDy");
    EXPECT_STREQ(convertToChar(s, "UTF-8", "x\xC3\xA9y", 5), "x\xE9y");
    EXPECT_FALSE(s.substituted());
    // UTF-8 to UTF-8 mends broken sequences one byte at a time, and the
    // target's replacement is U+FFFD when it has one.
    EXPECT_STREQ(convertToChar(s, "UTF-8",
                               "a\xE2\x82"
                               "b\xC3",
                               6, "UTF-8"),
                 "a\xEF\xBF\xBD\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD");
    // A long text with many faults grows its buffer as it needs.
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "\xFF";
    const char* mended = convertToChar(s, "ISO-8859-1", many.c_str(), many.size() + 1, "UTF-8");
    EXPECT_EQ(std::strlen(mended), 1000u * 2);
    // In UTF-16: 1000 replacements, the converted NUL and the terminator.
    const char* wide = convertToChar(s, "UTF-8", many.c_str(), many.size() + 1, "UTF-16LE");
    EXPECT_EQ(s.outputSize(), 1000u * 2 + 2 + 4);
    EXPECT_EQ(std::string(wide, 2), "\xFD\xFF");

    // An unknown charset name passes the text through.
    EXPECT_STREQ(convertToChar(s, "no-such-charset", "hello", 6), "hello");
}
