/*
 * Tests a string list that also keeps a map from each distinct string to its number of
 * occurrences. Strings pass through the options for trimming, line ends and uniqueness before they
 * are stored, and the map has to follow adds, removals and bulk loads. The uniqueness rule and the
 * membership test both depend on that map, so they stop working when tracking is off. The tests
 * compare the list with a plain vector and recount the occurrences from the stored items.
 */
#include "core/containers/ClsStringArray.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// Uses the stored size, so text after a NUL byte is kept.
std::string text(const StringBuffer& sb) {
    return std::string(sb.getString(), sb.getSize());
}

std::vector<std::string> contents(const ClsStringArray& a) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < a.getCount(); ++i)
        out.push_back(text(*a.sbAt(i)));
    return out;
}

// A string without an entry counts as 0, which lets callers treat a missing entry and no
// occurrences alike. The explicit length keeps NUL bytes in the key.
int32_t countOf(const ClsStringArray& a, const std::string& s) {
    StringBuffer sb(s.data(), int32_t(s.size()), 0);
    TessaroInt* c = a.findCountEntry(sb);
    return c ? c->m_value : 0;
}

// The counts the array should hold: one per distinct string, equal to its
// number of occurrences in the list.
void expectCountsMatchList(const ClsStringArray& a) {
    // Recounts from the stored items rather than from the input, since the options may have
    // changed or dropped some of it.
    std::map<std::string, int32_t> want;
    for (const std::string& s : contents(a))
        ++want[s];
    for (const auto& [s, n] : want)
        ASSERT_EQ(countOf(a, s), n) << s;
}

TEST(ClsStringArray, DefaultsKeepDuplicatesAndCountThem) {
    ClsStringArray a;
    EXPECT_TRUE(a.getTrackInMap());
    EXPECT_FALSE(a.getUnique());
    EXPECT_FALSE(a.getTrim());
    EXPECT_TRUE(a.getCrlf());

    EXPECT_TRUE(a.appendString("line"));
    EXPECT_TRUE(a.appendString("line"));
    EXPECT_TRUE(a.appendString("other"));
    EXPECT_FALSE(a.appendString(nullptr));
    EXPECT_FALSE(a.appendSb(nullptr));
    EXPECT_EQ(a.getCount(), 3);
    EXPECT_EQ(countOf(a, "line"), 2);
    EXPECT_EQ(countOf(a, "other"), 1);
    EXPECT_EQ(a.sbAt(0)->getCharsetTag(), StringBuffer::kTagUtf8);
    // Valid indexes run from 0 to 2 here; those outside give null instead of failing.
    EXPECT_EQ(a.sbAt(3), nullptr);
    EXPECT_EQ(a.sbAt(-1), nullptr);

    EXPECT_TRUE(a.removeAt(0));
    EXPECT_EQ(countOf(a, "line"), 1);
    EXPECT_TRUE(a.removeAt(0));
    // At zero the entry itself is removed rather than left with a count of 0.
    EXPECT_EQ(a.findCountEntry(StringBuffer("line")), nullptr);
    EXPECT_FALSE(a.removeAt(1));
    EXPECT_FALSE(a.removeAt(-1));
    EXPECT_EQ(contents(a), std::vector<std::string>{"other"});
}

TEST(ClsStringArray, OptionsShapeWhatIsStored) {
    // One set of options with the strings fed in and the list expected afterwards.
    struct Case {
        const char* name;
        bool unique, trim, crlf;
        std::vector<std::string> in;
        std::vector<std::string> stored;
    };
    // With crlf on, LF becomes CRLF and a CR at the very end is dropped; with it off, CRLF becomes
    // LF and a lone CR inside the text stays. In the unique row "a\n" and "a\r\n" both turn into
    // "a\r\n", so the second is a duplicate: uniqueness is judged after normalising.
    const Case cases[] = {
        {"defaults", false, false, true, {" a\nb ", "a\r\nb", "x\r"}, {" a\r\nb ", "a\r\nb", "x"}},
        {"lf", false, false, false, {"a\r\nb", "a\nb", "lone\rcr"}, {"a\nb", "a\nb", "lone\rcr"}},
        {"trim", false, true, true, {" \t a b \r\n", "\n\n", "c"}, {"a b", "", "c"}},
        {"unique", true, false, true, {"a", "b", "a", "a\n", "a\r\n"}, {"a", "b", "a\r\n"}},
        {"unique+trim", true, true, false, {"a", " a ", "a\n", "b"}, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClsStringArray a;
        a.setUnique(c.unique);
        a.setTrim(c.trim);
        a.setCrlf(c.crlf);
        // The append reports true even when the unique option drops the string, so the result does
        // not tell whether the list grew.
        for (const std::string& s : c.in)
            EXPECT_TRUE(a.appendString(s.c_str()));
        EXPECT_EQ(contents(a), c.stored);
        expectCountsMatchList(a);
    }

    // Without occurrence tracking nothing is counted and nothing is dropped.
    ClsStringArray plain;
    plain.setTrackInMap(false);
    plain.setUnique(true);
    plain.appendString("a");
    plain.appendString("a");
    EXPECT_EQ(plain.getCount(), 2);
    EXPECT_EQ(countOf(plain, "a"), 0);
    // Removal must also work when there is no count to lower.
    EXPECT_TRUE(plain.removeAt(0));
}

TEST(ClsStringArray, LoadFromTextDropsEmptyLines) {
    ClsStringArray a;
    // The line of two spaces survives because it is not empty while trimming is off. The ANSI tag
    // on the text must carry over to the items cut from it.
    StringBuffer t("first\r\nsecond\r\n\r\n  \r\nsecond\r\nlast");
    t.setCharsetTag(StringBuffer::kTagAnsi);
    EXPECT_TRUE(a.loadFromText(t));
    EXPECT_EQ(contents(a), (std::vector<std::string>{"first", "second", "  ", "second", "last"}));
    EXPECT_EQ(a.sbAt(0)->getCharsetTag(), StringBuffer::kTagAnsi);
    EXPECT_EQ(countOf(a, "second"), 2);

    ClsStringArray trimmed;
    trimmed.setTrim(true);
    // Trimming comes before the check for empty lines, so the line holding just a tab goes too,
    // and "\rb" is stored as "b".
    EXPECT_TRUE(trimmed.loadFromText(StringBuffer("\n a \n\t\n\rb\n\n")));
    EXPECT_EQ(contents(trimmed), (std::vector<std::string>{"a", "b"}));

    ClsStringArray empty;
    EXPECT_TRUE(empty.loadFromText(StringBuffer("")));
    EXPECT_TRUE(empty.loadFromText(StringBuffer("\r\n\n\n")));
    EXPECT_EQ(empty.getCount(), 0);

    // Lines holding NUL bytes keep them and are counted apart.
    ClsStringArray bin;
    // The length 13 is three lines of 3 bytes with their newlines plus the final "a". Without it
    // the text would end at the first NUL.
    EXPECT_TRUE(bin.loadFromText(StringBuffer("a\0b\na\0c\na\0b\na", 13, 0)));
    EXPECT_EQ(bin.getCount(), 4);
    EXPECT_EQ(countOf(bin, std::string("a\0b", 3)), 2);
    EXPECT_EQ(countOf(bin, std::string("a\0c", 3)), 1);
    EXPECT_EQ(countOf(bin, "a"), 1);
}

TEST(ClsStringArray, CountsSurviveRandomAddsRemovesAndLoads) {
    // A fixed seed repeats the same sequence of operations on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(20261213);
    ClsStringArray a;
    // Plain copy of what the list should hold; each operation below is applied to both.
    std::vector<std::string> model;
    // With 300 possible words and thousands of adds, repeats are certain, so counts rise well
    // above 1.
    auto word = [&] { return "w" + std::to_string(rng() % 300); };

    // A large text loaded into the empty array first (the counts map is then
    // sized to the text).
    std::string big;
    for (int i = 0; i < 3000; ++i) {
        std::string w = word();
        // Every third line ends in CRLF and the others in LF, so the loader meets both in one
        // text.
        big += w + (i % 3 ? "\n" : "\r\n");
        model.push_back(w);
        // Adds an empty line now and then; it is not put in the model because the loader must skip
        // it.
        if (i % 97 == 0) big += "\r\n";
    }
    EXPECT_TRUE(a.loadFromText(StringBuffer(big.c_str())));
    ASSERT_EQ(contents(a), model);
    expectCountsMatchList(a);

    for (int step = 0; step < 4000; ++step) {
        // Two of the four values append one string, one removes at a random index, and one loads
        // five lines. Adds outweigh removals, so the list keeps growing.
        switch (rng() % 4) {
        case 0:
        case 1: {
            std::string w = word();
            a.appendString(w.c_str());
            model.push_back(w);
            break;
        }
        case 2:
            if (!model.empty()) {
                int32_t i = int32_t(rng() % model.size());
                ASSERT_TRUE(a.removeAt(i));
                model.erase(model.begin() + i);
            }
            break;
        case 3: {
            std::string t;
            for (int k = 0; k < 5; ++k) {
                std::string w = word();
                // The extra LF makes an empty line after each word, which must not become an item.
                t += w + "\r\n\n";
                model.push_back(w);
            }
            EXPECT_TRUE(a.loadFromText(StringBuffer(t.c_str())));
            break;
        }
        }
        // Checking the counts walks the whole list, so it is done once every 500 steps.
        if (step % 500 == 0) expectCountsMatchList(a);
    }
    ASSERT_EQ(contents(a), model);
    expectCountsMatchList(a);

    // Emptied again, no count is left behind.
    std::map<std::string, int> distinct;
    for (const std::string& s : model)
        distinct[s] = 1;
    // Removes from the end until the list is empty, which has to bring each count down to nothing.
    while (a.getCount())
        EXPECT_TRUE(a.removeAt(a.getCount() - 1));
    for (const auto& [s, one] : distinct)
        EXPECT_EQ(a.findCountEntry(StringBuffer(s.c_str())), nullptr) << s;
}

TEST(ClsStringArray, GetStringAtAndPopInto) {
    ClsStringArray a;
    a.appendString("a");
    // The byte E9 alone is not valid UTF-8; the ANSI tag tells later readers how to take it.
    auto* ansi = new StringBuffer("caf\xE9");
    ansi->setCharsetTag(StringBuffer::kTagAnsi);
    a.appendSb(ansi);
    a.appendString("caf\xC3\xA9");

    StringBuffer out("stale");
    EXPECT_FALSE(a.getStringAt(3, out));
    // A failed read empties the output, so no old text can be mistaken for an item.
    EXPECT_EQ(out.getSize(), 0);
    EXPECT_TRUE(a.getStringAt(1, out));
    EXPECT_EQ(text(out), "caf\xE9");
    EXPECT_EQ(out.getCharsetTag(), StringBuffer::kTagAnsi);

    XString x;
    x.setFromUtf8("stale");
    // Items come off the end, so the order is the UTF-8 string, the ANSI one, then "a". The
    // receiving XString takes on the encoding the item is tagged with.
    EXPECT_TRUE(a.popInto(x));
    EXPECT_TRUE(x.isUtf8Current());
    EXPECT_STREQ(x.getUtf8(), "caf\xC3\xA9");
    EXPECT_TRUE(a.popInto(x));
    EXPECT_TRUE(x.isAnsiCurrent());
    EXPECT_FALSE(x.isUtf8Current());
    EXPECT_STREQ(x.getAnsi(), "caf\xE9");
    EXPECT_TRUE(a.popInto(x));
    EXPECT_STREQ(x.getUtf8(), "a");
    EXPECT_EQ(countOf(a, "a"), 0);
    x.setFromUtf8("stale");
    // Popping from an empty list reports false and also clears the target.
    EXPECT_FALSE(a.popInto(x));
    EXPECT_STREQ(x.getUtf8(), "");
}

} // namespace

// The comma list operations the SSH login-method list would use: split
// without empty pieces, the unique and trim rules, the membership test on the
// exact text, and the join that gives the list back.
TEST(ClsStringArray, SplitJoinAndMembership) {
    // Text to split at commas, the options in force, the items expected, and the text the join
    // gives back. Dropped empty pieces do not return, so the joined text can be shorter than the
    // input.
    struct Case {
        const char* text;
        bool unique;
        bool trim;
        std::vector<std::string> items;
        const char* joined;
    } cases[] = {
        {"publickey,,password,", false, false, {"publickey", "password"}, "publickey,password"},
        {"password,publickey,password",
         true,
         false,
         {"password", "publickey"},
         "password,publickey"},
        {"password,publickey,password",
         false,
         false,
         {"password", "publickey", "password"},
         "password,publickey,password"},
        {" a , b\t,", false, true, {"a", "b"}, "a,b"},
        {"", false, false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ClsStringArray a;
        a.setUnique(c.unique);
        a.setTrim(c.trim);
        XString text, sep;
        text.setFromUtf8(c.text);
        sep.setFromUtf8(",");
        a.appendSplit(text, sep);
        EXPECT_EQ(contents(a), c.items);
        expectCountsMatchList(a);
        XString joined;
        a.joinToXString(",", joined);
        EXPECT_STREQ(joined.getUtf8(), c.joined);
    }
    ClsStringArray a;
    XString text, sep, probe;
    text.setFromUtf8("keyboard-interactive\xE2\x80\xA2password");
    sep.setFromUtf8("\xE2\x80\xA2"); // a separator of more than one byte
    a.appendSplit(text, sep);
    EXPECT_EQ(contents(a), (std::vector<std::string>{"keyboard-interactive", "password"}));
    probe.setFromUtf8("password");
    EXPECT_TRUE(a.containsX(probe));
    // The comparison is case sensitive.
    probe.setFromUtf8("Password");
    EXPECT_FALSE(a.containsX(probe));
    // Without the counts map nothing is found.
    ClsStringArray untracked;
    untracked.setTrackInMap(false);
    untracked.appendSplit(text, sep);
    EXPECT_EQ(untracked.getCount(), 2);
    probe.setFromUtf8("password");
    EXPECT_FALSE(untracked.containsX(probe));
}

// Items keep their encoding: a joined list mixes UTF-8 and ANSI items into
// one text, and the stored text is reachable by index.
TEST(ClsStringArray, AnsiItemsAndStoredText) {
    // Fixes the ANSI code page so that the byte E9 means e-acute whatever the machine's own
    // setting is.
    platform::setAnsiCodePage(1252);
    ClsStringArray tracked;
    ASSERT_TRUE(tracked.appendAnsi("caf\xE9"));           // windows-1252 e-acute
    EXPECT_STREQ(tracked.getStringPtr(0), "caf\xC3\xA9"); // kept as UTF-8
    EXPECT_EQ(tracked.getStringPtr(1), nullptr);
    EXPECT_FALSE(tracked.appendAnsi(nullptr));

    ClsStringArray raw;
    // Tracking decides how ANSI input is kept: the list above converted it to UTF-8, while this
    // one holds the original bytes.
    raw.setTrackInMap(false);
    raw.setCrlf(false);
    ASSERT_TRUE(raw.appendAnsi("na\xEFve\r\n"));
    raw.appendString("\xC3\xBC");
    EXPECT_STREQ(raw.getStringPtr(0), "na\xEFve\n"); // ANSI bytes, LF line end
    XString joined;
    raw.joinToXString("+", joined);
    // The join converts the ANSI item while copying, so EF becomes C3 AF, and the UTF-8 item goes
    // in unchanged.
    EXPECT_STREQ(joined.getUtf8(), "na\xC3\xAFve\n+\xC3\xBC");
}
