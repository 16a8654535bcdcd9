/*
 * Checks how charset names and code pages map to each other, both through the free lookup
 * functions and through the _tsCharset object that holds a code page with its stored name. A
 * committed list drives the broad check, and small tables cover names that resolve elsewhere, are
 * refused or are treated specially by setByName. The names "ansi" and "oem" depend on process-wide
 * settings, so the test that changes those runs in a fixture that restores them.
 */
#include "charset/_tsCharset.h"
#include "core/text/StringBuffer.h"
#include "platform/codepage.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

struct Row {
    int32_t codePage;
    std::string canonical; // empty when none
    std::vector<std::string> names;
};

// The committed list of every accepted name with its code page and the
// canonical name of each code page.
std::vector<Row> loadNameList() {
    // A file that cannot be opened yields no rows rather than an error here; the row count
    // asserted by the caller catches it.
    std::ifstream in(std::string(TS_TEST_DATA) + "/charset/charset-names.txt");
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string cp, canonical, names;
        // Two tab-separated fields come first and the rest of the line is the name list. A code
        // page that is not a number makes std::stoi throw.
        std::getline(fields, cp, '\t');
        std::getline(fields, canonical, '\t');
        std::getline(fields, names);
        Row r{std::stoi(cp), canonical == "-" ? "" : canonical, {}};
        std::istringstream ns(names);
        std::string n;
        while (ns >> n) {
            // Names are split at whitespace, so a space inside one is written %20:
            // "iso-8859-8%20visual" becomes "iso-8859-8 visual". The loop ends because the
            // replacement never contains the pattern again.
            for (size_t p; (p = n.find("%20")) != std::string::npos;)
                n.replace(p, 3, " ");
            r.names.push_back(n);
        }
        rows.push_back(r);
    }
    return rows;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Keeps the system code pages of a test from leaking into the next one.
class SystemCodePages : public ::testing::Test {
protected:
    void SetUp() override {
        ansi = platform::ansiCodePage();
        oem = platform::oemCodePage();
    }
    // Runs even after a failed assertion, so changed code pages do not outlive the test.
    void TearDown() override {
        platform::setAnsiCodePage(ansi);
        platform::setOemCodePage(oem);
    }
    int32_t ansi = 0, oem = 0;
};

} // namespace

// Each name is looked up as listed, in upper case, and with underscores for hyphens between blanks
// and line ends; all three must give the same code page. Setting an object by that name must then
// store the canonical name of the code page, not the spelling passed in.
TEST(CharsetNames, EveryNameMapsToItsCodePageAndBackToTheCanonicalName) {
    std::vector<Row> rows = loadNameList();
    ASSERT_EQ(rows.size(), 150u);
    size_t names = 0, canonicals = 0;
    std::set<int32_t> mapped;
    for (const Row& r : rows) {
        StringBuffer sb;
        // Success and a non-empty canonical name go together; without one the buffer must stay
        // empty.
        EXPECT_EQ(codePageToCharsetName(r.codePage, sb), !r.canonical.empty()) << r.codePage;
        EXPECT_STREQ(sb.getString(), r.canonical.c_str()) << r.codePage;
        if (!r.canonical.empty()) ++canonicals;
        for (const std::string& n : r.names) {
            ++names;
            mapped.insert(r.codePage);
            EXPECT_EQ(charsetNameToCodePage(n.c_str()), r.codePage) << n;
            EXPECT_EQ(charsetNameToCodePage(upper(n).c_str()), r.codePage) << n;
            std::string underscored = n;
            for (char& c : underscored)
                if (c == '-') c = '_';
            EXPECT_EQ(charsetNameToCodePage((" \t" + underscored + "\r\n").c_str()), r.codePage)
                << n;
            EXPECT_TRUE(isKnownCharsetName(n.c_str()));

            if (n == "x-user-defined") continue; // clears the object, see below
            _tsCharset cs;
            cs.setByName(n.c_str());
            EXPECT_EQ(cs.getCodePage(), r.codePage) << n;
            EXPECT_STREQ(cs.getName(), r.canonical.c_str()) << n;
        }
    }
    // These totals are tied to the committed list and must change with it. They guard against a
    // shortened list passing unnoticed; the last one counts distinct code pages that some name
    // reaches.
    EXPECT_EQ(names, 435u);
    EXPECT_EQ(canonicals, 140u);
    EXPECT_EQ(mapped.size(), 148u);
}

// Going from code page to name and back is therefore not always the identity: 20932 is stored as
// "euc-jp", and looking that name up gives 51932. Saving only the name would lose the original
// number.
TEST(CharsetNames, CanonicalNamesThatLeadElsewhere) {
    // Some canonical names resolve to a different code page than theirs.
    struct Case {
        int32_t codePage;
        const char* name;
        int32_t nameLeadsTo;
    } cases[] = {
        {20932, "euc-jp", 51932}, {50221, "csiso2022jp", 50220}, {50222, "iso-2022-jp", 50220},
        {54936, "gb18030", 936},  {51932, "euc-jp", 51932},      {50220, "iso-2022-jp", 50220},
    };
    for (const Case& c : cases) {
        _tsCharset cs;
        cs.setByCodePage(c.codePage);
        EXPECT_EQ(cs.getCodePage(), c.codePage);
        EXPECT_STREQ(cs.getName(), c.name);
        EXPECT_EQ(charsetNameToCodePage(c.name), c.nameLeadsTo) << c.name;
    }
}

// Matching is exact once case, hyphens and outer blanks are evened out: one inner space in
// "iso-8859-8 visual" is accepted, two are not. Zero is the answer for no match, including null
// and a name of 300 characters.
TEST(CharsetNames, NamesThatAreNotCharsets) {
    const char* notCharsets[] = {"oem",
                                 "default",
                                 "",
                                 "  ",
                                 "l1",
                                 "us",
                                 "1252",
                                 "utf-9",
                                 "iso-8859-8  visual",
                                 "x-user-definedx"};
    for (const char* n : notCharsets) {
        EXPECT_EQ(charsetNameToCodePage(n), 0) << n;
        EXPECT_FALSE(isKnownCharsetName(n)) << n;
    }
    EXPECT_EQ(charsetNameToCodePage(nullptr), 0);
    EXPECT_FALSE(isKnownCharsetName(nullptr));
    std::string longName(300, 'a');
    EXPECT_EQ(charsetNameToCodePage(longName.c_str()), 0);
    EXPECT_EQ(charsetNameToCodePage("ISO_8859_15"), 28605);
    EXPECT_EQ(charsetNameToCodePage("iso-8859-8 visual"), 28598);
}

TEST_F(SystemCodePages, AnsiAndOemFollowTheSystemSettingAtTheMomentOfUse) {
    platform::setAnsiCodePage(1251);
    platform::setOemCodePage(866);
    EXPECT_EQ(charsetNameToCodePage("ansi"), 1251);
    EXPECT_EQ(charsetNameToCodePage("  ANSI \r\n"), 1251);
    // The plain lookup does not know "oem"; only setByName resolves it, as the next lines show.
    EXPECT_EQ(charsetNameToCodePage("oem"), 0);

    _tsCharset cs;
    cs.setByName("OEM");
    EXPECT_EQ(cs.getCodePage(), 866);
    EXPECT_STREQ(cs.getName(), "cp866");
    cs.setByName("Ansi");
    EXPECT_EQ(cs.getCodePage(), 1251);
    EXPECT_STREQ(cs.getName(), "windows-1251");
    cs.setByName(" oem"); // no trimming for the special names
    EXPECT_EQ(cs.getCodePage(), 0);

    // A second change within the test shows that the setting is read at each call and not
    // remembered from the first.
    platform::setAnsiCodePage(932);
    EXPECT_EQ(charsetNameToCodePage("ansi"), 932);
    cs.setByName("ansi");
    EXPECT_STREQ(cs.getName(), "shift_jis");
}

TEST(CharsetNames, SetByNameSpecialCases) {
    struct Case {
        const char* name;
        int32_t codePage;
        const char* stored;
    } cases[] = {
        {"utf8", 65001, "utf-8"},
        {"latin1", 28591, "iso-8859-1"},
        {"Shift_JIS", 932, "shift_jis"},
        {"default", 0, ""},
        {"x-user-defined", 0, ""},
        {"X-USER-DEFINED", 50000, ""}, // only the exact spelling clears
        {"Default", 0, ""},
        {"cp930", 50930, ""},
        {"gb18030", 936, "gb2312"},
        {"euc-jp", 51932, "euc-jp"},
        {"no-such-charset", 0, ""},
    };
    for (const Case& c : cases) {
        _tsCharset cs;
        // Starts from a filled object, so a row expecting 0 and "" proves that setByName cleared
        // both fields rather than left them untouched.
        cs.setByCodePage(1252);
        cs.setByName(c.name);
        EXPECT_EQ(cs.getCodePage(), c.codePage) << c.name;
        EXPECT_STREQ(cs.getName(), c.stored) << c.name;
    }
    _tsCharset cs;
    cs.setByName("koi8-r");
    // Null is ignored and keeps the earlier value, unlike an unknown name, which clears the
    // object.
    cs.setByName(nullptr);
    EXPECT_EQ(cs.getCodePage(), 20866);
    EXPECT_STREQ(cs.getName(), "koi8-r");

    _tsCharset copy;
    copy.copyFrom(cs);
    EXPECT_EQ(copy.getCodePage(), 20866);
    EXPECT_STREQ(copy.getName(), "koi8-r");
    copy.clear();
    EXPECT_EQ(copy.getCodePage(), 0);
    EXPECT_STREQ(copy.getName(), "");
}

TEST(CharsetNames, SetByCodePageWithoutCanonicalName) {
    for (int32_t cp : {0, 1, 709, 50000, 51950, 99999, -5}) {
        _tsCharset cs;
        cs.setByCodePage(65001);
        // The object holds UTF-8 at this point, so a code page without a canonical name must reset
        // the number as well as the name; 50000 is not kept, although setByName can store it.
        cs.setByCodePage(cp);
        EXPECT_EQ(cs.getCodePage(), 0) << cp;
        EXPECT_STREQ(cs.getName(), "") << cp;
        StringBuffer sb;
        // A failed lookup must also empty the caller's buffer, or old text could be taken for a
        // name.
        sb.append("stale");
        EXPECT_FALSE(codePageToCharsetName(cp, sb));
        EXPECT_EQ(sb.getSize(), 0);
    }
}
