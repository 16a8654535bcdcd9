#include "core/xml/ClsXml.h"
#include "core/text/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/xml/TreeNode.h"
#include "core/text/XString.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

using namespace tessaro;

namespace {

class RecordingLog : public LogBase {
public:
    bool LogData(const char* name, const char* value) override {
        text_ += std::string(name) + "=" + value + "\n";
        return true;
    }
    std::string text_;
};

std::string xmlOf(ClsXml& x) {
    StringBuffer sb;
    x.getXml(sb);
    return sb.getString();
}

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

TEST(ClsXml, PathLanguage) {
    ClsXml x;
    ASSERT_TRUE(x.LoadXml(kLibrary, true));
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
        out.appendUtf8("stale");
        EXPECT_EQ(x.evalPath(c.path, out, log), c.ok) << c.path;
        EXPECT_STREQ(out.getUtf8(), c.out) << c.path;
        EXPECT_TRUE(x.tagEquals("library")) << c.path;
    }
    XString out;
    EXPECT_FALSE(x.evalPath("/A/x,y|*", out, log));
    EXPECT_NE(log.text_.find("InvalidCmd=/A/x,y"), std::string::npos);

    // Only "$" moves the facade.
    EXPECT_TRUE(x.evalPath("shelf|item|", out, log));
    EXPECT_TRUE(x.tagEquals("library"));
    EXPECT_TRUE(x.evalPath("/A/item,id,42|$", out, log));
    EXPECT_TRUE(x.tagEquals("item"));
    EXPECT_EQ(x.getAttrValueInt(" v "), 7);
    EXPECT_TRUE(x.evalPath("..|(version)", out, log) == false);
    EXPECT_TRUE(x.evalPath("..|..|(version)", out, log));
    EXPECT_STREQ(out.getUtf8(), "3");
}

TEST(ClsXml, NavigationAndSharedDocuments) {
    auto x = std::make_unique<ClsXml>();
    ASSERT_TRUE(x->LoadXml("<r><a>1</a><b>2</b><c>3</c></r>", true));
    EXPECT_EQ(x->getNumChildren(), 3);
    std::unique_ptr<ClsXml> child(x->getChild(1));
    ASSERT_TRUE(child);
    EXPECT_STREQ(child->getContentOfCurrent(), "2");
    EXPECT_EQ(x->getChild(9), nullptr);
    std::unique_ptr<ClsXml> self(x->getSelf());
    EXPECT_EQ(x->getCurrentNode()->getTreeRefCount(), 3);

    EXPECT_TRUE(x->moveToFirstChild());
    EXPECT_TRUE(x->moveToNextSibling());
    EXPECT_TRUE(x->moveToNextSibling());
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
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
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
    EXPECT_TRUE(x.setChildContent("n", "6"));
    EXPECT_TRUE(x.appendNewChild(" my tag ", "a&b"));
    EXPECT_TRUE(x.childContentEquals(" flag", "1"));
    StringBuffer sb;
    EXPECT_TRUE(x.getChildContent("n", sb));
    EXPECT_STREQ(sb.getString(), "6");
    EXPECT_FALSE(x.getChildContent("zz", sb));
    XString xs;
    EXPECT_TRUE(x.getDescendantContent("my_tag", xs));
    EXPECT_STREQ(xs.getUtf8(), "a&b");
    EXPECT_TRUE(x.setEncoding(" <utf-8/> "));
    EXPECT_EQ(xmlOf(x), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n\r\n<cfg>\r\n"
                        "    <flag>1</flag>\r\n    <n>6</n>\r\n    <my_tag>a&amp;b</my_tag>\r\n"
                        "</cfg>\r\n");
    StringBuffer content("kept");
    EXPECT_TRUE(x.getContentSb(content));
    EXPECT_STREQ(content.getString(), "kept");
    EXPECT_EQ(x.getContentLength(), 0);
}

TEST(ClsXml, Base64ContentAndExternals) {
    ClsXml x;
    ASSERT_TRUE(x.LoadXml("<d>QUI=<p src=\"ext\">1</p><p>Q0Q=</p><p src=\"ext\">7</p></d>", true));
    ExtPtrArray ext;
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
    EXPECT_EQ(std::string(noExt.getString(), noExt.getSize()).substr(0, 2), "AB");
}
