/*
 * Exercises the ClsXml facade, which reads, moves through, edits and saves an XML document that
 * several facades can share. Most tests load a literal document, call the facade and compare a
 * returned value or the exact text written back, indentation and line breaks included. The
 * anonymous namespace holds the shared helpers and the document that the path cases query. The
 * charset test also saves files and has python3 read them, so an error made alike in writing and
 * reading would still show.
 */
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/xml/ClsXml.h"
#include "core/xml/TreeNode.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tessaro;
using tessaro::testhelp::runPython;
using tessaro::testhelp::TempDir;

namespace {

class RecordingLog : public LogBase {
public:
    bool LogData(const char* name, const char* value) override {
        text_ += std::string(name) + "=" + value + "\n";
        return true;
    }
    std::string text_;
};

// Writing starts at the node the facade stands on, so after a move this gives that element alone,
// without the declaration.
std::string xmlOf(ClsXml& x) {
    StringBuffer sb;
    x.getXml(sb);
    return sb.getString();
}

// The path cases depend on the repeats here: three books, the last with two titles, two items that
// differ in id, an empty name before a full one, and two picks told apart by content.
const char* kLibrary = "<?xml version=\"1.0\"?>"
                       "<library version=\"3\">"
                       "<book><title>A</title></book>"
                       "<book><title>B</title></book>"
                       "<book lang=\"fr\"><title>C</title><title>C2</title></book>"
                       "<shelf><item id=\"41\">x</item><item id=\"42\" v=\"7\">y</item></shelf>"
                       "<name/><name>full</name>"
                       "<pick>one</pick><pick>two</pick>"
                       "</library>";

} // namespace

TEST(ClsXml, NewFacadeWritesAnUnnamedRoot) {
    ClsXml x;
    EXPECT_EQ(xmlOf(x), "\r\n<unnamed />\r\n");
    EXPECT_TRUE(x.tagEquals("unnamed"));
}

// A path is a chain of steps split at "|", and the last step picks the result: "*" gives content,
// "(name)" an attribute. The rows share one facade, so none of them may end in "$", which would
// move it for the rows after.
TEST(ClsXml, PathLanguage) {
    ClsXml x;
    ASSERT_TRUE(x.LoadXml(kLibrary, true));
    // Indexes count from 0 among children of that tag, so book[2] is the third book and its first
    // title is C. In "/A/item,id,4*" both 41 and 42 match the pattern; the first hit wins and
    // gives x.
    struct Case {
        const char* path;
        bool ok;
        const char* out;
    } cases[] = {
        {"book[2]|title|*", true, "C"},
        {"book[1]|title|*", true, "B"},
        {"book[x]|title|*", false, ""}, // no number: the whole step is the tag
        {"book|title|*", true, "A"},
        {"/T/title|*", true, "A"},
        {"/C/title,C*|*", true, "C"},
        {"/C/name|*", true, ""},
        {"/C/name,*|*", true, ""},
        {"/C/name,f*|*", true, "full"},
        {"/A/item,id,42|*", true, "y"},
        {"/A/item,id,4*|*", true, "x"},
        {"/A/item,v,*|(id)", true, "42"},
        {"shelf|item|..|..|(version)", true, "3"},
        {"pick{two}|*", true, "two"},
        {"{one}|*", true, "one"},
        {"book{two}|*", false, ""},
        {"pick{two|*", false, ""},
        {"(version)", true, "3"},
        {"(missing)", false, ""},
        {"(version", true, "3"},
        {"", true, ""},
        {"|*", true, ""},
        {"..|*", false, ""},
        {"nothing|*", false, ""},
        {"book|?", false, ""},
    };
    RecordingLog log;
    for (const auto& c : cases) {
        XString out;
        // Old text in the output shows that the result replaces it, also on failure, where the
        // string must end up empty.
        out.appendUtf8("stale");
        EXPECT_EQ(x.evalPath(c.path, out, log), c.ok) << c.path;
        EXPECT_STREQ(out.getUtf8(), c.out) << c.path;
        EXPECT_TRUE(x.tagEquals("library")) << c.path;
    }
    XString out;
    // "/A" wants a tag, an attribute and a value. With two arguments the step is refused and its
    // text is logged.
    EXPECT_FALSE(x.evalPath("/A/x,y|*", out, log));
    EXPECT_NE(log.text_.find("InvalidCmd=/A/x,y"), std::string::npos);

    // Only "$" moves the facade.
    EXPECT_TRUE(x.evalPath("shelf|item|", out, log));
    EXPECT_TRUE(x.tagEquals("library"));
    EXPECT_TRUE(x.evalPath("/A/item,id,42|$", out, log));
    EXPECT_TRUE(x.tagEquals("item"));
    EXPECT_EQ(x.getAttrValueInt(" v "), 7);
    // From item, one ".." reaches shelf, which has no version; a second reaches library, which has
    // version 3.
    EXPECT_TRUE(x.evalPath("..|(version)", out, log) == false);
    EXPECT_TRUE(x.evalPath("..|..|(version)", out, log));
    EXPECT_STREQ(out.getUtf8(), "3");
}

// getChild and getSelf hand out separate cursors on one tree. The caller owns each facade, and
// each holds a reference on the document.
TEST(ClsXml, NavigationAndSharedDocuments) {
    auto x = std::make_unique<ClsXml>();
    ASSERT_TRUE(x->LoadXml("<r><a>1</a><b>2</b><c>3</c></r>", true));
    EXPECT_EQ(x->getNumChildren(), 3);
    std::unique_ptr<ClsXml> child(x->getChild(1));
    ASSERT_TRUE(child);
    EXPECT_STREQ(child->getContentOfCurrent(), "2");
    EXPECT_EQ(x->getChild(9), nullptr);
    std::unique_ptr<ClsXml> self(x->getSelf());
    // One reference each for x, child and self makes 3; the failed getChild(9) left none behind.
    EXPECT_EQ(x->getCurrentNode()->getTreeRefCount(), 3);

    EXPECT_TRUE(x->moveToFirstChild());
    EXPECT_TRUE(x->moveToNextSibling());
    EXPECT_TRUE(x->moveToNextSibling());
    // A failed move leaves the facade where it was, on c, as the content 3 read next confirms.
    EXPECT_FALSE(x->moveToNextSibling());
    EXPECT_EQ(x->getContentInt(), 3);
    EXPECT_TRUE(x->moveToParent());
    EXPECT_FALSE(x->moveToParent());
    EXPECT_TRUE(x->moveToChild(2));
    x->moveToRoot();
    EXPECT_TRUE(x->tagEquals("r"));

    // The document lives while any facade holds it (ASan checks the rest).
    x.reset();
    self.reset();
    // child still stands on b, so its parent is r, although the facade that loaded the document is
    // gone.
    EXPECT_TRUE(child->moveToParent());
    EXPECT_EQ(child->getNumChildren(), 3);
    EXPECT_EQ(child->getCurrentNode()->getTreeRefCount(), 1);
}

TEST(ClsXml, LoadingKeepsTheOldDocumentOnFailure) {
    ClsXml x;
    ASSERT_TRUE(x.LoadXml("<keep/>", true));
    EXPECT_FALSE(x.LoadXml("no element here", true));
    EXPECT_TRUE(x.tagEquals("keep"));

    testhelp::TempDir dir;
    ASSERT_TRUE(testhelp::writeAll(dir.file("config.XML"), "<config><v>1</v></config>"));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The name loaded next is relative, so the test enters the directory. It goes back before
    // checking the result, because the working directory belongs to the whole process.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The argument is taken as a file name here: the blanks around it are dropped and the
    // upper-case extension is accepted.
    const bool loaded = x.LoadXml("  config.XML ", true);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(x.tagEquals("config"));
    EXPECT_FALSE(x.LoadXmlFile(dir.file("missing.xml").c_str(), true));
    EXPECT_TRUE(x.tagEquals("config"));
    EXPECT_TRUE(x.clear());
    EXPECT_TRUE(x.tagEquals("unnamed"));
}

TEST(ClsXml, BuildingAndReading) {
    ClsXml x;
    x.setTag("cfg");
    EXPECT_TRUE(x.setChildContentBool("flag", true));
    EXPECT_TRUE(x.setChildContentInt(" n ", -5));
    // n exists already, so its content is replaced: the text below has a single n holding 6, and
    // -5 is gone.
    EXPECT_TRUE(x.setChildContent("n", "6"));
    // The "&" stays as it is in the tree and is escaped on writing, so the descendant lookup
    // returns a&b while the text holds a&amp;b.
    EXPECT_TRUE(x.appendNewChild(" my tag ", "a&b"));
    EXPECT_TRUE(x.childContentEquals(" flag", "1"));
    StringBuffer sb;
    EXPECT_TRUE(x.getChildContent("n", sb));
    EXPECT_STREQ(sb.getString(), "6");
    EXPECT_FALSE(x.getChildContent("zz", sb));
    XString xs;
    EXPECT_TRUE(x.getDescendantContent("my_tag", xs));
    EXPECT_STREQ(xs.getUtf8(), "a&b");
    // Blanks, angle brackets and the slash are dropped from the name, as they would spoil the
    // declaration it is written into.
    EXPECT_TRUE(x.setEncoding(" <utf-8/> "));
    EXPECT_EQ(xmlOf(x), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n\r\n<cfg>\r\n"
                        "    <flag>1</flag>\r\n    <n>6</n>\r\n    <my_tag>a&amp;b</my_tag>\r\n"
                        "</cfg>\r\n");
    StringBuffer content("kept");
    // The root has no content, and the buffer keeps what it held while the call still succeeds.
    EXPECT_TRUE(x.getContentSb(content));
    EXPECT_STREQ(content.getString(), "kept");
    EXPECT_EQ(x.getContentLength(), 0);
}

TEST(ClsXml, ElementTextLeavesOutTheDeclaration) {
    ClsXml x;
    ASSERT_TRUE(x.LoadXml("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                          "<?xml-stylesheet href=\"s.xsl\"?>"
                          "<r a=\"1\"><c>t&amp;u</c><d/></r>",
                          true));
    const std::string whole = xmlOf(x);
    StringBuffer sb("old text");
    ASSERT_TRUE(x.getXmlSb(sb));
    const std::string text = sb.getString();
    // The whole document is the declaration followed by that text.
    EXPECT_EQ(whole, "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n" + text);
    // The blank after "xml" matters: without it the search would also hit the stylesheet
    // instruction, which has to stay.
    EXPECT_EQ(text.find("<?xml "), std::string::npos) << text;
    EXPECT_NE(text.find("<?xml-stylesheet href=\"s.xsl\" ?>"), std::string::npos) << text;

    // Loaded again it gives the same text; below the root both forms agree.
    ClsXml again;
    ASSERT_TRUE(again.LoadXml(text.c_str(), true));
    StringBuffer sb2;
    ASSERT_TRUE(again.getXmlSb(sb2));
    EXPECT_EQ(text, sb2.getString());
    ASSERT_TRUE(x.moveToFirstChild());
    ASSERT_TRUE(x.getXmlSb(sb));
    EXPECT_EQ(xmlOf(x), sb.getString());
    EXPECT_STREQ(sb.getString(), "\r\n<c>t&amp;u</c>\r\n");
}

TEST(ClsXml, ChildReadersAndFacades) {
    ClsXml x;
    ASSERT_TRUE(x.LoadXml("<r><n> -42 </n><q>caf=C3=A9 =3D ok</q><b>QUJD</b>"
                          "<t>true</t><T>True</T><e/>"
                          "<item k=\"a\">1</item><item k=\"b\">2</item></r>",
                          false));
    // The blanks around -42 do not disturb the conversion. A missing child reads as 0, the same as
    // a child holding 0.
    EXPECT_EQ(x.getChildContentInt("n"), -42);
    EXPECT_EQ(x.getChildContentInt("none"), 0);
    StringBuffer qp("old");
    EXPECT_TRUE(x.getChildContentQp("q", qp));
    // "=C3=A9" decodes to the two UTF-8 bytes of one letter and "=3D" to "=". When the child is
    // missing, the buffer is emptied instead.
    EXPECT_STREQ(qp.getString(), "caf\xC3\xA9 = ok");
    EXPECT_FALSE(x.getChildContentQp("none", qp));
    EXPECT_STREQ(qp.getString(), "");
    DataBuffer bin;
    EXPECT_TRUE(x.getChildContentBase64("b", bin));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bin.getData()), bin.getSize()), "ABC");

    // Case counts twice in the row for T: a tag search that ignored it would find the earlier t,
    // and a content check that ignored it would accept "True".
    struct BoolCase {
        const char* tag;
        bool value;
    } bools[] = {{"t", true}, {"T", false}, {"e", false}, {"none", false}};
    for (const BoolCase& b : bools)
        EXPECT_EQ(x.getChildBool(b.tag), b.value) << b.tag;

    std::unique_ptr<ClsXml> second(x.findChildWithAttr(" item ", "k", "b"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getContentInt(), 2);
    EXPECT_EQ(x.findChildWithAttr("item", "k", "c"), nullptr);

    // A new child's tag is trimmed with inner blanks made "_"; the search
    // only trims, so the name as written no longer finds it.
    std::unique_ptr<ClsXml> made(x.newChild("  my tag ", "v"));
    ASSERT_TRUE(made);
    EXPECT_STREQ(made->getTagOfCurrent(), "my_tag");
    EXPECT_EQ(x.findChild("  my tag "), nullptr);
    std::unique_ptr<ClsXml> found(x.findChild(" my_tag "));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->setContentOfCurrent("w"));
    EXPECT_STREQ(made->getContentOfCurrent(), "w"); // one node, two facades
}

// An update removes the attributes of that name and appends the new value, so the order changes.
// The last update of b therefore drops both b="2" and b="dup" and leaves one b at the end.
TEST(ClsXml, UpdatedAttributeMovesToTheEnd) {
    ClsXml x;
    ASSERT_TRUE(x.LoadXml("<r a=\"1\" b=\"2\" c=\"3\"/>", true));
    EXPECT_TRUE(x.updateAttribute("a", "9"));
    EXPECT_TRUE(x.updateAttributeInt("d", -4));
    EXPECT_TRUE(x.addAttributeTrimmed("  b ", "dup")); // adds beside the old one
    StringBuffer sb;
    ASSERT_TRUE(x.getXmlSb(sb));
    EXPECT_STREQ(sb.getString(), "\r\n<r b=\"2\" c=\"3\" a=\"9\" d=\"-4\" b=\"dup\" />\r\n");
    StringBuffer value;
    EXPECT_TRUE(x.getAttrValue(" a\t", value)); // the name is trimmed
    EXPECT_STREQ(value.getString(), "9");
    EXPECT_TRUE(x.updateAttribute("b", "one"));
    ASSERT_TRUE(x.getXmlSb(sb));
    EXPECT_STREQ(sb.getString(), "\r\n<r c=\"3\" a=\"9\" d=\"-4\" b=\"one\" />\r\n");
}

TEST(ClsXml, SavedFileIsInTheDeclaredCharset) {
    TempDir dir;
    // The third row declares no charset, yet python3 must find utf-8: saving adds a declaration.
    // The text is UTF-8 in memory whatever the declaration says, and is converted on saving.
    struct Case {
        const char* xml;
        const char* python_encoding; // what python3 finds in the file's declaration
        bool ok;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><r>caf\xC3\xA9</r>", "iso-8859-1", true},
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>caf\xC3\xA9 \xE2\x82\xAC</r>",
         "windows-1252", true},
        {"<r>caf\xC3\xA9 \xE4\xB8\xAD</r>", "utf-8", true},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>caf\xC3\xA9</r>", "UTF-8", true},
        // Latin-1 cannot hold a CJK character, nor is "x-none" a charset: no file.
        {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><r>\xE4\xB8\xAD</r>", "", false},
        {"<?xml version=\"1.0\" encoding=\"x-none\"?><r>a</r>", "", false},
    };
    int i = 0;
    std::string paths, expected;
    for (const Case& c : cases) {
        ClsXml x;
        ASSERT_TRUE(x.LoadXml(c.xml, true));
        StringBuffer content(x.getContentOfCurrent());
        const std::string path = dir.path() + "/f" + std::to_string(i++) + ".xml";
        EXPECT_EQ(x.SaveXml(("  " + path + " ").c_str()), c.ok) << c.xml;
        if (!c.ok) {
            // A refused save must leave no file at all, not even an empty one.
            EXPECT_NE(access(path.c_str(), F_OK), 0) << c.xml;
            continue;
        }
        // Both sides are compared as the hex of UTF-8 bytes, which keeps the output plain ASCII.
        // Python prints hex in lower case, hence the conversion.
        StringBuffer hex;
        hex.appendHexBytes(content.getString(), content.getSize());
        hex.toLowerCase();
        // One python3 run reads all the files, so paths and expected lines must be gathered in the
        // same order.
        paths += "'" + path + "',";
        expected += std::string(c.python_encoding) + " " + hex.getString() + "\n";
    }
    // python3 reads each file by its own declaration.
    const std::string out = runPython(
        "import xml.etree.ElementTree as E, re\n"
        "for p in [" +
        paths +
        "]:\n"
        "    raw = open(p, 'rb').read()\n"
        "    m = re.match(rb'<\\?xml[^>]*encoding=\"([^\"]+)\"', raw)\n"
        "    print(m.group(1).decode() if m else '-', E.fromstring(raw).text.encode().hex())\n");
    EXPECT_EQ(out, expected);
}

// Content is decoded in document order into one buffer: QUI= gives AB and Q0Q= gives CD. An
// element with src="ext" holds an index into the array instead: 1 picks "-one-", while 7 is past
// the end and adds nothing.
TEST(ClsXml, Base64ContentAndExternals) {
    ClsXml x;
    ASSERT_TRUE(x.LoadXml("<d>QUI=<p src=\"ext\">1</p><p>Q0Q=</p><p src=\"ext\">7</p></d>", true));
    ExtPtrArray ext;
    // The array frees the buffers, so the raw pointers appended below need no delete.
    ext.setOwnsItems(true);
    auto* zero = new DataBuffer();
    zero->append("zero", 4);
    auto* one = new DataBuffer();
    one->append("-one-", 5);
    ext.appendPtr(zero);
    ext.appendPtr(one);
    DataBuffer out;
    EXPECT_TRUE(x.accumulateBase64Content(out, &ext));
    EXPECT_EQ(std::string(out.getString(), out.getSize()), "AB-one-CD");
    DataBuffer noExt;
    EXPECT_TRUE(x.accumulateBase64Content(noExt, nullptr));
    // Just the bytes before the first external element are compared; what follows without an array
    // is left open.
    EXPECT_EQ(std::string(noExt.getString(), noExt.getSize()).substr(0, 2), "AB");
}
