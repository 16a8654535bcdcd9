/*
 * Exercises TreeNode directly: its parser, writer, searches, editing and reference counts, with
 * the AttributeSet and ParseEngine that go with it. The usual path is to parse a text, look at the
 * nodes, write the tree and compare the exact result, through the helpers in the first anonymous
 * namespace. Other tests feed input that is cut short or malformed, nesting too deep for
 * recursion, and files in other charsets. Progress and abort are checked through an event sink
 * declared further down. One test takes xmllint and python3 as judges and skips itself where
 * xmllint is missing.
 */
#include "core/log/LogBase.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ParseEngine.h"
#include "core/text/StringBuffer.h"
#include "core/xml/AttributeSet.h"
#include "core/xml/TreeInfo.h"
#include "core/xml/TreeNode.h"
#include "tests/support/OsTestHelpers.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// Keeps what the parser logs so the tests can look for its messages.
class TreeRecordingLog : public LogBase {
public:
    // The prefixes tell errors from named values. Since lines are kept in call order, a test can
    // match an error together with the value logged right after it.
    bool LogError(const char* text) override {
        text_ += std::string("E:") + text + "\n";
        return true;
    }
    bool LogData(const char* name, const char* value) override {
        text_ += std::string("D:") + name + "=" + value + "\n";
        return true;
    }
    std::string text_;
};

// Frees the whole tree, so a Tree must hold the root of a document that nothing else owns. A node
// passed to appendChild belongs to its new document and must not sit in a Tree as well, or it
// would be deleted twice.
struct TreeDeleter {
    void operator()(TreeNode* n) const {
        if (n) n->deleteTree();
    }
};
using Tree = std::unique_ptr<TreeNode, TreeDeleter>;

// The result is empty where the parser finds no root, so callers check it before use. The text is
// passed as a C string, which means that a NUL byte would end it.
Tree parse(const std::string& text, LogBase* log = nullptr, bool trim = true) {
    return Tree(TreeNode::parseXmlText(text.c_str(), log, trim));
}

std::string emit(TreeNode* n) {
    StringBuffer sb;
    EXPECT_TRUE(n->emitXml(sb, 0, 0, false));
    return std::string(sb.getString(), sb.getSize());
}

// A missing attribute must read differently from an empty one: <my tag> has an attribute tag with
// the value "", and returning "" for both would hide the difference.
std::string attr(TreeNode* n, const char* name) {
    StringBuffer sb;
    if (!n->getAttributeValue(name, sb)) return "<absent>";
    return sb.getString();
}

} // namespace

TEST(TreeNode, ParsesAndWritesTheBasicLayout) {
    auto t = parse("<a x='1'>hi &amp; bye<b/></a>");
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->getTag(), "a");
    EXPECT_EQ(attr(t.get(), "x"), "1");
    EXPECT_STREQ(t->getContentPtr(), "hi & bye");
    ASSERT_EQ(t->getNumChildren(), 1);
    EXPECT_STREQ(t->getChildAt(0)->getTag(), "b");
    // Single quotes come back as double ones, and the decoded "&" is escaped again. Each child
    // goes on its own line, four blanks deeper than its parent, and the end tag gets its own line
    // because there is a child.
    EXPECT_EQ(emit(t.get()), "\r\n<a x=\"1\">hi &amp; bye\r\n    <b />\r\n</a>\r\n");
}

// The parser gives a tree wherever it can find an element; only text without one gives null.
// Pieces of text around a child or a comment are joined by one blank, so x<b/>y becomes "x y". A
// finished second root replaces the first, as in <a/><b/>, but an unfinished one does not.
TEST(TreeNode, ToleranceRules) {
    // An end tag closes the innermost open element whatever its name: in <a><b></a> it closes b,
    // and the end of the text closes a. Named references are decoded once, so &amp;lt; becomes
    // &lt; and goes no further, while numeric ones stay as written.
    struct Case {
        const char* in;
        const char* rootTag; // null: no root
        const char* content;
        int children;
    } cases[] = {
        {"<a>x<b/>y</a>", "a", "x y", 1},
        {"<a/><b/>", "b", "", 0},
        {"<a><b>", "a", "", 1},
        {"<a>one</wrong>", "a", "one", 0}, // closing names are not compared
        {"<a>x<!-- c -->y</a>", "a", "x y", 0},
        {"just text", nullptr, "", 0},
        {"", nullptr, "", 0},
        {"<a>&#65;</a>", "a", "&#65;", 0},
        {"<a>&amp;lt;</a>", "a", "&lt;", 0},
        {"<a>&amp;lt;<b/>&amp;gt;</a>", "a", "&lt; &gt;", 1}, // each piece decoded once
        {"< a>t</a>", "a", "t", 0},
        {"<a><b></a>", "a", "", 1},
        {"<a/>text<b>", "a", "", 0}, // an open element after a finished root is dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto t = parse(c.in);
        if (!c.rootTag) {
            EXPECT_FALSE(t);
            continue;
        }
        ASSERT_TRUE(t);
        EXPECT_STREQ(t->getTag(), c.rootTag);
        EXPECT_STREQ(t->getContentPtr(), c.content);
        EXPECT_EQ(t->getNumChildren(), c.children);
    }
}

// A text cut short still parses, with what is open closed at its end; the
// parse tells whether the root met its own end tag in full.
TEST(TreeNode, ParseTellsWhetherTheRootWasClosed) {
    // The last ">" decides: </a> and <a/> count as closed, </a and <a/ do not. White space after
    // the end tag changes nothing.
    const struct {
        const char* in;
        bool closed;
    } cases[] = {
        {"<a><b/></a>", true},
        {"<a><b/></a>\n", true},
        {"<a/>", true},
        {"<?xml version=\"1.0\"?>\n<a>x</a>", true},
        {"<a><b/></a", false},
        {"<a><b/></", false},
        {"<a><b/><", false},
        {"<a><b/>", false},
        {"<a><b>text", false},
        {"<a x='1", false},
        {"<a/", false},
        {"<a><b></a>", false}, // the end tag closed the child only
        {"<a>x<![CDATA[cut", false},
        {"<a><!-- cut", false},
        {"just text", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Starts as the opposite of what is expected, so a parser that never set the flag would
        // fail the row.
        bool closed = !c.closed;
        Tree t(TreeNode::parseXmlText(c.in, nullptr, true, nullptr, &closed));
        EXPECT_EQ(closed, c.closed);
    }
}

TEST(TreeNode, CdataKeepsContentAndSplitsOnWriting) {
    auto t = parse("<a><![CDATA[<x>]]></a>");
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->getContentPtr(), "<x>");
    // The node remembers that its content came from a section, which makes the writer use one
    // again instead of escaping "<".
    EXPECT_TRUE(t->isCdata());
    EXPECT_EQ(emit(t.get()), "\r\n<a><![CDATA[<x>]]></a>\r\n");

    // Content holding "]]>" comes back unchanged through several sections.
    auto u = parse("<a><![CDATA[p]]]]><![CDATA[>q]]></a>");
    ASSERT_TRUE(u);
    EXPECT_STREQ(u->getContentPtr(), "p]]>q");
    std::string out = emit(u.get());
    // A section ends at the first "]]>", so the writer splits the content between "]]" and ">".
    // Written in one section, it would be read back as "p", with the rest left outside.
    EXPECT_EQ(out, "\r\n<a><![CDATA[p]]]]><![CDATA[>q]]></a>\r\n");
    auto back = parse(out);
    ASSERT_TRUE(back);
    EXPECT_STREQ(back->getContentPtr(), "p]]>q");
}

TEST(TreeNode, NamesAreCleanedAndPrefixed) {
    auto t = parse("<my tag><c 1x='v' -y=\"w\"/></my>");
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->getTag(), "my");
    // The tag name ends at the blank, which makes "tag" an attribute without a value; it is kept
    // with an empty one.
    EXPECT_EQ(attr(t.get(), "tag"), "");
    TreeNode* c = t->getChildAt(0);
    ASSERT_TRUE(c);
    // An XML name may not start with a digit or a dash, so "A" is put in front: 1x becomes A1x.
    EXPECT_EQ(attr(c, "A1x"), "v");
    EXPECT_EQ(attr(c, "A-y"), "w");
    // setTag drops the blank inside a name, unlike the facade's child builders, which turn it into
    // "_".
    t->setTag("my tag");
    EXPECT_STREQ(t->getTag(), "mytag");
    // Nothing is left of a blank name after cleaning, so the attribute is refused.
    EXPECT_FALSE(t->addAttribute("  ", "x"));
}

// In an attribute value, the "&" of a complete character reference passes through, so "&#65;" is
// written unchanged. A bare "&#" is no reference and becomes "&amp;#". Content has no such
// exception: there the same "&#65;" is written as "&amp;#65;".
TEST(TreeNode, AttributeEscapingKeepsCharacterReferences) {
    auto t = Tree(TreeNode::createRoot("a"));
    t->addAttribute("r", "&#65;");
    t->addAttribute("q", "\"<'&>");
    t->addAttribute("h", "&#x41;");
    t->addAttribute("s", "&#");
    t->setContent("&#65;");
    EXPECT_EQ(emit(t.get()), "\r\n<a r=\"&#65;\" q=\"&quot;&lt;&apos;&amp;&gt;\" h=\"&#x41;\" "
                             "s=\"&amp;#\">&amp;#65;</a>\r\n");
}

// The declaration and the stylesheet instruction are written anew from their attributes, with
// double quotes, and standalone moves from first to last place. The doctype and <?pi data?> come
// back word for word. All of them keep their order before the root.
TEST(TreeNode, DeclarationInstructionsAndDoctypeAreKept) {
    auto t = parse("<?xml standalone='yes' version=\"1.0\" encoding='utf-8'?>\n"
                   "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\"?>\n"
                   "<!DOCTYPE r [<!ELEMENT r ANY>]>\n<?pi data?>\n<r/>");
    ASSERT_TRUE(t);
    StringBuffer enc;
    bool found = false;
    EXPECT_TRUE(t->getDeclEncoding(enc, found));
    EXPECT_STREQ(enc.getString(), "utf-8");
    EXPECT_EQ(emit(t.get()), "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>\r\n"
                             "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\" ?>\r\n"
                             "<!DOCTYPE r [<!ELEMENT r ANY>]>\n\r\n"
                             "<?pi data?>\n\r\n"
                             "\r\n<r />\r\n");
    t->setDeclEncoding("iso-8859-1");
    // enc still holds the earlier name, so this also shows that the getter replaces the buffer
    // instead of appending.
    t->getDeclEncoding(enc, found);
    EXPECT_STREQ(enc.getString(), "iso-8859-1");
}

// Only the log is checked, and by search, so other messages may stand around the expected one. The
// last row needs its two lines next to each other, the error and then the tag it concerns.
TEST(TreeNode, MalformedInputIsLogged) {
    struct Case {
        const char* in;
        const char* logged;
    } cases[] = {
        {"<a><!-- never closed", "E:Unclosed comment"},
        {"<!DOCTYPE a [<!ELEMENT a ANY>", "E:Failed to parse DTD"},
        {"<a><b></b<c/></a>", "E:Error in closing tag\nD:error_tag=b"},
    };
    for (const auto& c : cases) {
        TreeRecordingLog log;
        auto t = parse(c.in, &log);
        EXPECT_NE(log.text_.find(c.logged), std::string::npos) << c.in << "\n" << log.text_;
    }
}

TEST(TreeNode, UnquotedValuesEndAtWhiteSpace) {
    auto t = parse("<a x=1 y=\"2\" z=3/>");
    ASSERT_TRUE(t);
    EXPECT_EQ(attr(t.get(), "x"), "1");
    EXPECT_EQ(attr(t.get(), "y"), "2");
    // The slash of "/>" is not taken into the value, so z is 3 and the element still closes
    // itself.
    EXPECT_EQ(attr(t.get(), "z"), "3");
    EXPECT_EQ(t->getNumChildren(), 0);
}

// The loop makes 60 levels below the root. Indentation grows by four blanks a level and stops at
// level 50, so the innermost element gets 50 * 4 = 200 blanks, not 240. It alone has no children,
// which is why "<n />" finds it.
TEST(TreeNode, WriterIndentsUpToFiftyLevels) {
    Tree root(TreeNode::createRoot("n"));
    TreeNode* cur = root.get();
    for (int i = 0; i < 60; ++i)
        cur = TreeNode::createChild(cur, "n");
    std::string out = emit(root.get());
    EXPECT_NE(out.find("\r\n" + std::string(200, ' ') + "<n />\r\n"), std::string::npos);
    EXPECT_EQ(out.find(std::string(201, ' ')), std::string::npos);
}

// The t with id x lies one level down and comes before the one with id deep, which is earlier in
// the text but two levels down.
TEST(TreeNode, SearchesAreBreadthFirst) {
    auto t = parse("<r><a><t id='deep'>1</t></a><t id='x'>2</t><b><t/></b></r>");
    ASSERT_TRUE(t);
    TreeNode* first = t->findDescendantByTag("t");
    ASSERT_TRUE(first);
    EXPECT_EQ(attr(first, "id"), "x");
    // Passing the previous hit continues the search after it, which is how a caller steps through
    // all matches.
    TreeNode* next = t->findDescendantByTag("t", first);
    ASSERT_TRUE(next);
    EXPECT_EQ(attr(next, "id"), "deep");
    // An empty pattern asks for empty content, so the search passes over the two t elements
    // holding 2 and 1 and ends at the one inside b.
    EXPECT_EQ(t->findDescendantWithContent("t", ""), t->getChildAt(2)->getChildAt(0));
    EXPECT_EQ(t->findDescendantWithContent("t", "*"), first);
    EXPECT_EQ(t->findDescendantWithAttr("t", "id", "d*"), next);
    // An empty pattern does not match a missing attribute: the t inside b has no id at all and is
    // not returned.
    EXPECT_EQ(t->findDescendantWithAttr("t", "id", ""), nullptr);
    EXPECT_EQ(t->getNthChildWithTag("t", 0), first);
    EXPECT_EQ(t->getNthChildWithContent("2", 0), first);
    EXPECT_EQ(t->findChild("t", "id", "x"), first);
    EXPECT_EQ(t->findChild("t", "id", "y"), nullptr);
}

// The count belongs to the document, not to the node it is taken through. Appending b's document
// to a's merges the two counts, 1 + 2 = 3, and from then on a release through either node lowers
// the same number.
TEST(TreeNode, ReferenceCountsAndAppendingAcrossDocuments) {
    TreeNode* a = TreeNode::createRoot("a");
    TreeNode* b = TreeNode::createRoot("b");
    a->addRef();
    b->addRef();
    b->addRef();
    EXPECT_EQ(a->getTreeRefCount(), 1);
    EXPECT_TRUE(a->appendChild(b));
    EXPECT_EQ(a->getTreeRefCount(), 3);
    EXPECT_EQ(b->getRoot(), a);
    // Both refusals protect the tree: a node of this document would end up linked in two places,
    // and a root put below its own child would never reach an end when walked.
    EXPECT_FALSE(a->appendChild(b)); // already in this document
    EXPECT_FALSE(b->appendChild(a)); // would make a cycle
    EXPECT_TRUE(b->release());
    EXPECT_TRUE(b->release());
    EXPECT_TRUE(a->release());
    EXPECT_EQ(a->getTreeRefCount(), 0);
    // At zero a further release reports false instead of going below. Reaching zero does not free
    // the nodes, so deleteTree is still needed, and deleting a takes b along.
    EXPECT_FALSE(b->release());
    a->deleteTree();
}

TEST(TreeNode, DeepNestingCostsNoStack) {
    // Far beyond what a recursive walk survives with an 8 MiB stack under
    // the sanitizers, yet quick enough for a loaded test machine.
    const int depth = 300000;
    std::string text;
    // Each level takes 3 bytes for the start tag and 4 for the end tag; the 8 spare bytes cover
    // the "x".
    text.reserve(depth * 7 + 8);
    for (int i = 0; i < depth; ++i)
        text += "<n>";
    text += "x";
    for (int i = 0; i < depth; ++i)
        text += "</n>";
    auto t = parse(text);
    ASSERT_TRUE(t);
    // The "x" lies in the innermost element, so the search has to come down through every level.
    // Freeing the tree at the end of the test must manage the same depth.
    EXPECT_EQ(t->findDescendantWithContent("n", "x")->getNumChildren(), 0);
    EXPECT_EQ(t->findDescendantByTag("none"), nullptr);

    // Writing is mostly indentation at this depth; a tenth shows the same.
    auto u = parse(text.substr(0, 30000 * 3) + "<z/>");
    ASSERT_TRUE(u);
    StringBuffer out;
    EXPECT_TRUE(u->emitXml(out, 0, 0, false));
    EXPECT_NE(std::strstr(out.getString(), "<z />"), nullptr);
}

TEST(TreeNode, Utf16FileIsReadAsUtf8) {
    testhelp::TempDir dir;
    std::u16string doc = u"<?xml version=\"1.0\" encoding=\"utf-16\"?><a>caf\u00e9</a>";
    // The file starts with the byte order mark for little-endian UTF-16. The loop then writes the
    // low byte first, whatever order the machine itself uses.
    std::string bytes("\xFF\xFE", 2);
    for (char16_t c : doc) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    ASSERT_TRUE(testhelp::writeAll(dir.file("u.xml"), bytes));
    TreeRecordingLog log;
    TreeNode* root = nullptr;
    ASSERT_TRUE(TreeNode::loadXmlFileTree(dir.file("u.xml").c_str(), log, nullptr, true, root));
    Tree t(root);
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->getContentPtr(), "caf\xC3\xA9");
    StringBuffer enc;
    bool found = false;
    t->getDeclEncoding(enc, found);
    // The nodes hold UTF-8 after loading, so the declaration is changed to match; left at utf-16
    // it would misdescribe the text when written.
    EXPECT_STREQ(enc.getString(), "utf-8");

    // A declared single-byte charset converts too.
    ASSERT_TRUE(testhelp::writeAll(dir.file("l.xml"),
                                   "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xE9</a>"));
    // The first tree already belongs to t, so reusing root here loses nothing.
    ASSERT_TRUE(TreeNode::loadXmlFileTree(dir.file("l.xml").c_str(), log, nullptr, true, root));
    Tree l(root);
    ASSERT_TRUE(l);
    EXPECT_STREQ(l->getContentPtr(), "caf\xC3\xA9");

    EXPECT_FALSE(
        TreeNode::loadXmlFileTree(dir.file("missing.xml").c_str(), log, nullptr, true, root));
}

namespace {

// Records the percentages reported and stops the parse at a given one.
class PercentLog : public ProgressEvent {
public:
    // No percentage reaches 101, so by default the parse runs to its end.
    explicit PercentLog(int32_t stopAt = 101) : m_stopAt(stopAt) {}
    void PercentDone(int32_t percent, bool& abort) override {
        seen.push_back(percent);
        abort = percent >= m_stopAt;
    }
    std::vector<int32_t> seen;

private:
    int32_t m_stopAt;
};

// With n = 2000 the text is about 60 KB, which makes one percent roughly 600 bytes or 20 items,
// fine enough to see progress rise step by step.
std::string manyItems(int n) {
    std::string doc = "<?xml version=\"1.0\"?><list>";
    for (int i = 0; i < n; ++i)
        doc += "<item n=\"" + std::to_string(i) + "\">text " + std::to_string(i) + "</item>";
    return doc + "</list>";
}

} // namespace

TEST(TreeNode, ParserReportsProgressAndStopsOnAbort) {
    const std::string doc = manyItems(2000);
    {
        // Rising percentages by bytes parsed, ending at 100, same tree as
        // without a monitor.
        PercentLog events;
        ProgressMonitor monitor(&events, 0);
        Tree t(TreeNode::parseXmlText(doc.c_str(), nullptr, true, &monitor));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->getNumChildren(), 2000);
        // At least 50 reports are asked for, not 100, so the parser is free to skip some
        // percentages.
        ASSERT_GE(events.seen.size(), 50u);
        EXPECT_TRUE(std::is_sorted(events.seen.begin(), events.seen.end()));
        EXPECT_EQ(events.seen.back(), 100);
    }
    {
        // An abort stops the parse: no document, false from parseXml, and
        // the parser went no further than needed.
        PercentLog events(30);
        ProgressMonitor monitor(&events, 0);
        TreeRecordingLog log;
        ParseEngine pe;
        pe.setString(doc.c_str());
        // A value that is neither null nor a real node shows that parseXml itself sets root to
        // null on abort. It must never be followed.
        TreeNode* root = reinterpret_cast<TreeNode*>(1);
        EXPECT_FALSE(TreeNode::parseXml(pe, &log, &monitor, true, root));
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(events.seen.back(), 30);
        // The abort came at 30 percent, so the cursor has to be well before the middle. The margin
        // allows for what is parsed between two reports.
        EXPECT_LT(pe.getPosition(), static_cast<int32_t>(doc.size() / 2));
        EXPECT_NE(log.text_.find("aborted"), std::string::npos) << log.text_;
    }
    {
        // Through a file, an abort makes the load fail.
        testhelp::TempDir dir;
        ASSERT_TRUE(testhelp::writeAll(dir.file("big.xml"), doc));
        PercentLog events(10);
        ProgressMonitor monitor(&events, 0);
        TreeRecordingLog log;
        TreeNode* root = nullptr;
        EXPECT_FALSE(
            TreeNode::loadXmlFileTree(dir.file("big.xml").c_str(), log, &monitor, true, root));
        EXPECT_EQ(root, nullptr);
    }
}

TEST(TreeNode, ParseEngineCursorAndAttributeSet) {
    ParseEngine pe;
    pe.setString("  <a>1</a>");
    TreeNode* root = nullptr;
    EXPECT_TRUE(TreeNode::parseXml(pe, nullptr, nullptr, true, root));
    Tree t(root);
    ASSERT_TRUE(t);
    // The leading blanks and the whole element are consumed, and the cursor is left at the end of
    // the text.
    EXPECT_TRUE(pe.atEnd());

    AttributeSet set;
    // Names and values come with their lengths, and adding does not look for duplicates, so k is
    // stored twice. getValue gives the first, v1, while hasAttrWithValue also finds the second.
    // removeAll drops both, which leaves 3 - 2 = 1 attribute.
    EXPECT_TRUE(set.add("k", 1, "v1", 2));
    EXPECT_TRUE(set.add("k", 1, "v2", 2));
    EXPECT_TRUE(set.add("m", 1, nullptr, 0));
    StringBuffer v;
    EXPECT_TRUE(set.getValue("k", v));
    EXPECT_STREQ(v.getString(), "v1");
    EXPECT_TRUE(set.hasAttrWithValue("k", "v2"));
    EXPECT_TRUE(set.valueMatches("m", ""));
    // m was added with a null value of length 0 and counts as empty; "*" does not match that here.
    EXPECT_FALSE(set.valueMatches("m", "*"));
    EXPECT_EQ(set.removeAll("k"), 2);
    EXPECT_EQ(set.count(), 1);
}

// Real documents: what xmllint accepts comes back well formed and with the
// same elements, attributes and text as python3's ElementTree reads them.
TEST(TreeNode, RoundTripAgainstXmllintAndPython) {
    // The shell prints the path of the tool if it has one, so empty output means it is not
    // installed.
    if (testhelp::runCommand("command -v xmllint").empty()) GTEST_SKIP() << "xmllint missing";
    testhelp::TempDir dir;
    const std::vector<std::string> docs = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns:x=\"urn:x\">\n"
        "  <book id=\"b1\" x:lang='en'>\n    <title>XML &amp; &lt;you&gt;</title>\n"
        "    <price cur=\"&quot;EUR&quot;\">12.50</price>\n  </book>\n"
        "  <book id=\"b2\"><title>Caf\xC3\xA9 \xE2\x82\xAC</title><empty/></book>\n"
        "  <!-- a comment -->\n  <code><![CDATA[if (a < b && c > d) { x = \"]]]]><![CDATA[>\"; "
        "}]]></code>\n"
        "</catalog>\n",
        "<r a='it&apos;s' b=\"tab&#9;\" c='&#x3C;'><e>2024</e><e2>'q' \"d\" &gt;</e2></r>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<doc><p lang=\"fr\">d\xE9j\xE0 "
        "vu</p></doc>",
        "<!DOCTYPE note [\n<!ELEMENT note (to)>\n<!ELEMENT to "
        "(#PCDATA)>\n]>\n<note><to>T</to></note>",
        "<?xml version=\"1.0\"?>\n<?xml-stylesheet type=\"text/css\" href=\"a.css\"?>\n"
        "<svg width=\"10\" height=\"10\"><g><rect x=\"0\" y=\"0\"/><circle r=\"5\"/></g></svg>",
    };
    // Attributes are sorted because their order carries no meaning, and text is stripped because
    // both formatting steps add line breaks and blanks. Text that follows a child element is not
    // compared.
    const std::string compare = R"PY(
import sys
import xml.etree.ElementTree as ET
def norm(e):
    return (e.tag, sorted(e.attrib.items()), (e.text or '').strip(),
            [norm(c) for c in e])
a = ET.parse(sys.argv[1]).getroot()
b = ET.parse(sys.argv[2]).getroot()
print('same' if norm(a) == norm(b) else 'differ')
)PY";
    ASSERT_TRUE(testhelp::writeAll(dir.file("cmp.py"), compare));
    for (size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string in = dir.file("in" + std::to_string(i) + ".xml");
        const std::string out = dir.file("out" + std::to_string(i) + ".xml");
        ASSERT_TRUE(testhelp::writeAll(in, docs[i]));
        // Messages and exit code are gathered in one string, so only a silent success equals
        // "rc=0".
        ASSERT_EQ(testhelp::runCommand("xmllint --noout '" + in + "' 2>&1; echo rc=$?"), "rc=0\n");
        // Parse what xmllint formats, as the library meets it from others.
        std::string formatted = testhelp::runCommand("xmllint --format '" + in + "'");
        auto t = parse(formatted);
        ASSERT_TRUE(t);
        ASSERT_TRUE(testhelp::writeAll(out, emit(t.get())));
        EXPECT_EQ(testhelp::runCommand("xmllint --noout '" + out + "' 2>&1; echo rc=$?"), "rc=0\n");
        // The written file is compared with the original input, not with the formatted text, so a
        // change made in either step would show.
        EXPECT_EQ(
            testhelp::runCommand("python3 '" + dir.file("cmp.py") + "' '" + in + "' '" + out + "'"),
            "same\n");
    }
}

TEST(TreeNode, MalformedInputTable) {
    // None of these may crash or read past the text (the sanitizers watch).
    const char* inputs[] = {"<",
                            "<a",
                            "<a ",
                            "<a x",
                            "<a x=",
                            "<a x='",
                            "<a x=\"1",
                            "</",
                            "</a",
                            "<!",
                            "<!-",
                            "<?",
                            "<?xml",
                            "<?xml ",
                            "<?xml v='",
                            "<a><![CDATA[",
                            "<a><![CDATA[x]]",
                            "<a><![CDATA[x]]>",
                            "<!DOCTYPE",
                            "<a>&",
                            "<a b='&amp'/>",
                            "<<<<>>>>",
                            "<a/></a></a>",
                            "<?xml-stylesheet",
                            "<a>\xFF\xFE</a>",
                            "<a x=y/>",
                            "<a/ b=1>"};
    for (const char* in : inputs) {
        TreeRecordingLog log;
        // Trimming is turned off here, while the other tests parse with it on.
        auto t = parse(in, &log, false);
        // Several of these inputs have no root, which is fine. Where a tree does come back it must
        // also be writable, since a badly built node might not show before then.
        if (t) {
            StringBuffer sb;
            EXPECT_TRUE(t->emitXml(sb, 0, 0, false));
        }
    }
}

TEST(TreeNode, DeleteChildrenKeepsTheNodeInItsDocument) {
    auto t = parse("<a><b x='1'>text<c><d/></c><e/></b><f>after</f></a>");
    ASSERT_TRUE(t);
    TreeNode* b = t->getChildAt(0);
    ASSERT_EQ(b->getNumChildren(), 2);
    // This removes c with its own child d, and e. f is a sibling of b and must survive.
    b->deleteChildren();
    EXPECT_EQ(b->getNumChildren(), 0);
    EXPECT_EQ(b->getFirstChild(), nullptr);
    // The node keeps its tag, attributes, content, place and siblings.
    EXPECT_STREQ(b->getContentPtr(), "text");
    EXPECT_EQ(attr(b, "x"), "1");
    EXPECT_EQ(b->getParent(), t.get());
    ASSERT_NE(b->getNextSibling(), nullptr);
    EXPECT_STREQ(b->getNextSibling()->getContentPtr(), "after");
    EXPECT_EQ(t->findDescendantByTag("d"), nullptr);
    // Children can be added again; deleting a leaf's children does nothing.
    EXPECT_NE(TreeNode::createChild(b, "g"), nullptr);
    // The second child is f, which has none of its own.
    t->getChildAt(1)->deleteChildren();
    EXPECT_EQ(emit(t.get()), "\r\n<a>\r\n    <b x=\"1\">text\r\n        <g />\r\n    </b>\r\n"
                             "    <f>after</f>\r\n</a>\r\n");
}

// Texts and attribute values of every short length with a reference (or a
// lone "&") at every place: what the parser keeps equals the text with the
// references replaced one by one.
TEST(TreeNode, ReferencesAtEveryPlaceOfShortRuns) {
    // The last two entries are not references the parser knows, so they have to come back as
    // written. With 231 pairs of length and place for each entry, this makes 1155 documents.
    for (const std::string ref : {"&amp;", "&lt;", "&quot;", "&x", "&"}) {
        const char* decoded = ref == "&amp;"    ? "&"
                              : ref == "&lt;"   ? "<"
                              : ref == "&quot;" ? "\""
                                                : nullptr;
        for (size_t len = 0; len <= 20; ++len)
            for (size_t at = 0; at <= len; ++at) {
                // The letters contain no semicolon, so a lone "&" cannot form a reference with
                // what follows it.
                std::string plain;
                for (size_t i = 0; i < len; ++i)
                    plain += static_cast<char>('a' + i % 26);
                // With length 3, place 1 and "&lt;" this gives "a&lt;bc", and the wanted result is
                // "a<bc".
                const std::string raw = plain.substr(0, at) + ref + plain.substr(at);
                const std::string want =
                    plain.substr(0, at) + (decoded ? decoded : ref) + plain.substr(at);
                SCOPED_TRACE(raw);
                // The run goes into an attribute value and into content, as the two are read in
                // different places of the text. The plain copy in p shows that a run without
                // references is left alone.
                auto t = parse("<r v='" + raw + "'><e>" + raw + "</e><p>" + plain + "</p></r>");
                ASSERT_TRUE(t);
                EXPECT_EQ(attr(t.get(), "v"), want);
                EXPECT_EQ(std::string(t->getChildAt(0)->getContentPtr()), want);
                EXPECT_EQ(std::string(t->getChildAt(1)->getContentPtr()), plain);
            }
    }
}

// Siblings walked both ways give the children in order, whether the parser
// made them, the API appended them, or a document moved in as the last one.
TEST(TreeNode, SiblingsWalkBothWays) {
    auto t = parse("<r><a><x/><y/></a><b/>text<c><z/></c></r>");
    ASSERT_TRUE(t);
    TreeNode* added = TreeNode::createChild(t.get(), "d");
    ASSERT_NE(added, nullptr);
    // A plain pointer rather than a Tree, because the document takes the node over in the next
    // statement.
    TreeNode* moved = TreeNode::parseXmlText("<e><w/></e>", nullptr, true);
    ASSERT_TRUE(t->appendChild(moved));
    // Follows the links until null, so a broken link shows as a missing letter in the returned
    // tags.
    auto walk = [](TreeNode* from, bool forward) {
        std::string tags;
        for (TreeNode* n = from; n; n = forward ? n->getNextSibling() : n->getPrevSibling())
            tags += n->getTag();
        return tags;
    };
    EXPECT_EQ(walk(t->getChildAt(0), true), "abcde");
    EXPECT_EQ(walk(moved, false), "edcba");
    // Starting at y, the walk stops at x: it stays among the children of a and does not climb to
    // the parent's level.
    EXPECT_EQ(walk(t->getChildAt(0)->getChildAt(1), false), "yx");
    EXPECT_EQ(walk(moved->getChildAt(0), true), "w");
    EXPECT_EQ(t->getNextSibling(), nullptr);
    EXPECT_EQ(t->getPrevSibling(), nullptr);
    // A node that gets children after a sibling had some starts like it.
    EXPECT_NE(TreeNode::createChild(added, "v"), nullptr);
    EXPECT_EQ(walk(added->getChildAt(0), true), "v");
}
