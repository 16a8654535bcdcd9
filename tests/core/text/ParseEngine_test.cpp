/*
 * Checks ParseEngine, a cursor over a text, through what its captures copy, where they leave the
 * cursor and what they return. Captures are rows of a table that run() plays on a fresh engine
 * each. Skips, seeks and text changes run as one sequence on a single engine, so there each
 * expectation depends on the position the earlier calls left. Calls that find nothing are covered
 * as closely as those that succeed.
 */
#include "core/text/DataBuffer.h"
#include "core/text/ParseEngine.h"
#include "core/text/StringBuffer.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

namespace {

// One capture case: the operation runs over text starting at a position, and
// we check what it captured, where the cursor ended and what it returned.
struct CaptureCase {
    const char* name;
    const char* text;
    int32_t start;
    // The return type is int64_t so that operations returning a count and operations returning
    // found or not found fit one table.
    std::function<int64_t(ParseEngine&, StringBuffer&)> op;
    // Written without the "<" that run() puts in front.
    const char* captured;
    int32_t endPos;
    // For the captureTo and captureUntil rows this is the number of characters captured; for
    // captureThroughIgnoreCase and captureBalanced it is 1 or 0.
    int64_t result;
};

void run(const CaptureCase& c) {
    ParseEngine pe;
    pe.setString(c.text);
    pe.setPosition(c.start);
    // The output starts with "<" to show that a capture appends and that one which finds nothing
    // leaves earlier text in place.
    StringBuffer out("<");
    const int64_t r = c.op(pe, out);
    EXPECT_EQ(std::string(out.getString()), std::string("<") + c.captured) << c.name;
    EXPECT_EQ(pe.getPosition(), c.endPos) << c.name;
    EXPECT_EQ(r, c.result) << c.name;
}

} // namespace

TEST(ParseEngine, Captures) {
    // The captureTo and captureUntil forms stop on the delimiter and do not copy it, and without
    // one they run to the end. An empty or null set captures nothing. captureThroughIgnoreCase and
    // captureBalanced copy the closing text and stop behind it. In "a(b)c)d" from depth 1 the
    // depth goes 2, 1, 0 and the cursor ends at 6. When both characters are the same, the
    // character counts as the closing one.
    const CaptureCase cases[] = {
        {"toChar", "name: value", 0, [](auto& p, auto& o) { return p.captureToChar(':', o); },
         "name", 4, 4},
        {"toChar absent", "abc", 1, [](auto& p, auto& o) { return p.captureToChar(';', o); }, "bc",
         3, 2},
        {"toChar at stop", ";x", 0, [](auto& p, auto& o) { return p.captureToChar(';', o); }, "", 0,
         0},
        {"anyOf", "a=b;c", 0, [](auto& p, auto& o) { return p.captureUntilAnyOf(";=", o); }, "a", 1,
         1},
        {"anyOf empty set", "abc", 0, [](auto& p, auto& o) { return p.captureUntilAnyOf("", o); },
         "", 0, 0},
        {"anyOf null set", "abc", 0,
         [](auto& p, auto& o) { return p.captureUntilAnyOf(nullptr, o); }, "", 0, 0},
        {"any2", "key value", 0, [](auto& p, auto& o) { return p.captureUntilAny2(" \t", o); },
         "key", 3, 3},
        {"any4", "to\r\nx", 0, [](auto& p, auto& o) { return p.captureUntilAny4(" \t\r\n", o); },
         "to", 2, 2},
        {"any5", "a<b", 0, [](auto& p, auto& o) { return p.captureUntilAny5(",;<>:", o); }, "a", 1,
         1},
        {"any7", "abc", 0, [](auto& p, auto& o) { return p.captureUntilAny7("()<>@,;", o); }, "abc",
         3, 3},
        {"unescaped", "a\\;b;c", 0,
         [](auto& p, auto& o) { return p.captureUntilUnescaped(";", o); }, "a\\;b", 4, 4},
        {"unescaped none", "a\\;b", 0,
         [](auto& p, auto& o) { return p.captureUntilUnescaped(";", o); }, "a\\;b", 4, 4},
        {"unescaped empty set", "a;b", 0,
         [](auto& p, auto& o) { return p.captureUntilUnescaped("", o); }, "", 0, 0},
        {"outside quotes", "a=\"x;y\";b", 0,
         [](auto& p, auto& o) { return p.captureUntilOutsideQuotes(';', o); }, "a=\"x;y\"", 7, 7},
        {"outside mixed quotes", "'a\";'\";\";z", 0,
         [](auto& p, auto& o) { return p.captureUntilOutsideQuotes(';', o); }, "'a\";'\";\"", 8, 8},
        // An unclosed quote falls back to the first ';' regardless of quotes.
        {"outside unclosed", "x\"a;b", 0,
         [](auto& p, auto& o) { return p.captureUntilOutsideQuotes(';', o); }, "x\"a", 3, 3},
        {"outside none", "abc", 0,
         [](auto& p, auto& o) { return p.captureUntilOutsideQuotes(';', o); }, "abc", 3, 3},
        {"throughIgnoreCase", "abc--END--def", 1,
         [](auto& p, auto& o) { return p.captureThroughIgnoreCase("--end--", o); }, "bc--END--", 10,
         1},
        {"throughIgnoreCase absent", "abc", 0,
         [](auto& p, auto& o) { return p.captureThroughIgnoreCase("x", o); }, "", 0, 0},
        {"balanced", "a(b)c)d", 0,
         [](auto& p, auto& o) { return p.captureBalanced('(', ')', 1, o); }, "a(b)c)", 6, 1},
        {"balanced unclosed", "a(b", 0,
         [](auto& p, auto& o) { return p.captureBalanced('(', ')', 1, o); }, "a(b", 3, 0},
        {"balanced same chars", "ab\"c", 0,
         [](auto& p, auto& o) { return p.captureBalanced('"', '"', 1, o); }, "ab\"", 3, 1},
        {"balanced depth 2", "x)y)z", 0,
         [](auto& p, auto& o) { return p.captureBalanced('(', ')', 2, o); }, "x)y)", 4, 1},
    };
    for (const CaptureCase& c : cases)
        run(c);
}

TEST(ParseEngine, SkipsAndSeeks) {
    ParseEngine pe;
    // The word starts at 4, the comma is at 8, "next" at 10, the colon at 14, "Value" at 16, and
    // the end is 21.
    pe.setString(" \t\r\nword, next: Value");
    pe.skipAnyOf4(' ', '\t', '\r', '\n');
    EXPECT_EQ(pe.getPosition(), 4);
    // The argument is a set, not a word: the order of its letters does not matter, and the skip
    // stops at the first character outside it.
    pe.skipChars("dorw");
    EXPECT_EQ(pe.currentChar(), ',');
    pe.skipChars(nullptr);
    pe.skipChars("");
    EXPECT_EQ(pe.currentChar(), ',');
    pe.seekChar(',');
    EXPECT_EQ(pe.getPosition(), 8); // already on it
    EXPECT_TRUE(pe.seekCharUnless(':', '#'));
    EXPECT_EQ(pe.currentChar(), ':');
    pe.setPosition(8);
    // Starting from the comma, the "n" at 10 comes before the colon at 14, so the seek stops on
    // the "n" and reports false.
    EXPECT_FALSE(pe.seekCharUnless(':', 'n'));
    EXPECT_EQ(pe.currentChar(), 'n');
    EXPECT_TRUE(pe.seekIgnoreCase("VALUE"));
    EXPECT_STREQ(pe.current(), "Value");
    // Seeks only look forward. "next" lies behind the cursor, so the call fails and the cursor
    // stays.
    EXPECT_FALSE(pe.seekIgnoreCase("next"));
    EXPECT_STREQ(pe.current(), "Value");
    // skipPast respects case, unlike seekIgnoreCase, and a miss leaves the cursor where it was.
    EXPECT_FALSE(pe.skipPast("value"));
    EXPECT_TRUE(pe.skipPast("Val"));
    EXPECT_STREQ(pe.current(), "ue");
    // seekChar has no result to test here: a character that is absent moves the cursor to the end.
    pe.seekChar('#');
    EXPECT_TRUE(pe.atEnd());
    // Nothing moves past the end.
    pe.skipAnyOf4(' ', '\t', '\r', '\n');
    pe.skipChars("abc");
    // Reaching the end without meeting the forbidden character counts as true, so a true result
    // does not prove that the wanted character was found.
    EXPECT_TRUE(pe.seekCharUnless('x', 'y'));
    EXPECT_TRUE(pe.atEnd());
    EXPECT_EQ(pe.getPosition(), 21);
}

TEST(ParseEngine, TextChanges) {
    ParseEngine pe;
    EXPECT_TRUE(pe.atEnd());
    pe.setString("a,b");
    pe.seekChar(',');
    pe.appendText(nullptr);
    pe.appendText(",c,d");
    // Appending keeps the position, and the null append before it changed nothing.
    EXPECT_EQ(pe.getPosition(), 1);
    EXPECT_STREQ(pe.current(), ",b,c,d");
    pe.setPosition(3);
    // Only commas from the cursor on are removed. In "a,b,c,d" the cursor is at 3, so the commas
    // at 3 and 5 go and the one at 1 stays.
    pe.removeCharAhead(',');
    EXPECT_STREQ(pe.getText().getString(), "a,bcd");
    pe.setString(nullptr);
    EXPECT_TRUE(pe.atEnd());
    EXPECT_EQ(pe.getPosition(), 0);
    // A position beyond the text is held at its length, here 0.
    pe.setPosition(99);
    EXPECT_EQ(pe.getPosition(), 0);

    const char bytes[] = "From: x\r\n";
    DataBuffer db;
    // The size leaves out the literal's closing NUL, so the engine is built from the header bytes
    // alone.
    db.append(bytes, sizeof bytes - 1);
    ParseEngine fromBytes(db);
    StringBuffer field;
    fromBytes.captureToChar(':', field);
    EXPECT_STREQ(field.getString(), "From");
}
