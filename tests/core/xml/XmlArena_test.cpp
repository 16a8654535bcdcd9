#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/StringBuffer.h"
#include "core/xml/ClsXml.h"
#include "core/xml/TreeNode.h"
#include "core/xml/XmlArena.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// The same records as text (for the parser, whose pieces come from an arena)
// and as a tree built through the API (whose pieces come from the heap).
// Each record: attributes, text with references, a child with CDATA, and
// an empty child.
std::string arenaRecordsText(int n) {
    std::string s = "<?xml version=\"1.0\"?><list kind=\"test\">";
    for (int i = 0; i < n; ++i)
        s += "<rec id=\"" + std::to_string(i) + "\" 9x='a&amp;b'>name " + std::to_string(i) +
             " &lt;x&gt;<data><![CDATA[raw <" + std::to_string(i) + ">]]></data><empty/></rec>";
    return s + "</list>";
}

TreeNode* arenaRecordsBuilt(int n) {
    TreeNode* root = TreeNode::createRoot("list");
    root->setDeclEncoding(nullptr);
    root->getTreeInfo()->m_declaration->removeAttribute("encoding");
    root->addAttribute("kind", "test");
    for (int i = 0; i < n; ++i) {
        TreeNode* rec = TreeNode::createChild(root, "rec");
        rec->addAttribute("id", std::to_string(i).c_str());
        rec->addAttribute("9x", "a&b");
        rec->setContent(("name " + std::to_string(i) + " <x>").c_str());
        TreeNode* data = TreeNode::createChild(rec, "data");
        data->setContent(("raw <" + std::to_string(i) + ">").c_str());
        data->setCdata(true);
        TreeNode::createChild(rec, "empty");
    }
    return root;
}

std::string arenaEmit(TreeNode* n) {
    StringBuffer sb;
    EXPECT_TRUE(n->emitXml(sb, 0, 0, false));
    return std::string(sb.getString(), sb.getSize());
}

// Edits every third record one way: drops its children, replaces its text
// and tag, grows its attributes and children; leaves the rest alone.
void arenaEditRecords(TreeNode* root) {
    for (int32_t i = 0; i < root->getNumChildren(); ++i) {
        TreeNode* rec = root->getChildAt(i);
        switch (i % 3) {
        case 0:
            rec->deleteChildren();
            break;
        case 1:
            rec->setContent(std::string(300, 'L').c_str());
            rec->setTag("changed");
            rec->updateAttribute("id", "new-value-longer-than-before");
            rec->addAttribute("extra", "x");
            for (int k = 0; k < 7; ++k)
                TreeNode::createChild(rec, "more")->appendContent("abc", 3);
            rec->getChildAt(0)->appendContent(" tail", 5);
            break;
        default:
            break;
        }
    }
}

class ArenaAbortAt : public ProgressEvent {
public:
    void PercentDone(int32_t percent, bool& abort) override { abort = percent >= 50; }
};

} // namespace

TEST(XmlArena, PiecesComeBackAndChunksGoWhenEmpty) {
    const int64_t before = XmlArena::chunksInUse();
    std::vector<void*> pieces;
    {
        XmlArena arena;
        // Enough small pieces for several chunks, plus pieces too large to pool.
        for (int i = 0; i < 20000; ++i) {
            const size_t n = static_cast<size_t>(i % 97);
            char* p = static_cast<char*>(arena.alloc(n));
            ASSERT_NE(p, nullptr);
            EXPECT_GE(xmlPieceCapacity(p), n);
            std::memset(p, 'x', n);
            pieces.push_back(p);
        }
        void* large = arena.alloc(100000);
        ASSERT_NE(large, nullptr);
        EXPECT_EQ(xmlPieceCapacity(large), 100000u);
        pieces.push_back(large);
        EXPECT_GT(XmlArena::chunksInUse(), before + 2);
        // Release out of order: odd ones first, while the arena still fills.
        for (size_t i = 1; i < pieces.size(); i += 2)
            releaseXmlPiece(pieces[i]);
    }
    EXPECT_GT(XmlArena::chunksInUse(), before);
    for (size_t i = 0; i < pieces.size(); i += 2)
        releaseXmlPiece(pieces[i]);
    EXPECT_EQ(XmlArena::chunksInUse(), before);

    void* heap = allocXmlPiece(5);
    EXPECT_EQ(xmlPieceCapacity(heap), 5u);
    releaseXmlPiece(heap);
    releaseXmlPiece(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// Pooled pieces stay visible to AddressSanitizer: a released piece and the
// bytes behind a piece are poisoned.
TEST(XmlArena, SanitizerSeesReleasedAndOverrunPieces) {
    XmlArena arena;
    char* keep = static_cast<char*>(arena.alloc(16));
    char* gone = static_cast<char*>(arena.alloc(16));
    releaseXmlPiece(gone);
    volatile char* g = gone;
    EXPECT_DEATH((void)g[0], "use-after-poison");
    volatile char* k = keep;
    EXPECT_DEATH((void)k[16], "use-after-poison");
    releaseXmlPiece(keep);
}
#endif

// A parsed tree (arena pieces) and the same tree built through the API (heap
// pieces) write the same text, also after the same edits; deleting the
// parsed tree gives every chunk back.
TEST(XmlArena, ParsedTreeEditsLikeABuiltOne) {
    const int64_t before = XmlArena::chunksInUse();
    const int n = 5000; // pieces for more than a large page
    const std::string text = arenaRecordsText(n);
    TreeNode* parsed = TreeNode::parseXmlText(text.c_str(), nullptr, true);
    ASSERT_NE(parsed, nullptr);
    TreeNode* built = arenaRecordsBuilt(n);
    ASSERT_EQ(arenaEmit(parsed), arenaEmit(built));
    // Small chunks from 16 KiB up to 1 MiB, then large-page ones.
    EXPECT_GE(XmlArena::chunksInUse(), before + 8);

    arenaEditRecords(parsed);
    arenaEditRecords(built);
    EXPECT_EQ(arenaEmit(parsed), arenaEmit(built));
    EXPECT_EQ(parsed->getChildAt(4)->getNumChildren(), 9);
    EXPECT_STREQ(parsed->getChildAt(4)->getChildAt(0)->getContentPtr(), "raw <4> tail");

    // Dropping every record's children frees whole chunks already.
    for (int32_t i = 0; i < parsed->getNumChildren(); ++i)
        parsed->getChildAt(i)->deleteChildren();
    parsed->deleteTree();
    built->deleteTree();
    EXPECT_EQ(XmlArena::chunksInUse(), before);
}

// Elements of one tag share its piece: a document the parser drops while it
// reads on (an earlier top-level element) leaves the later one's tags whole,
// and every chunk goes once the kept document does.
TEST(XmlArena, SharedTagsOutliveADroppedDocument) {
    const int64_t before = XmlArena::chunksInUse();
    const std::string one = arenaRecordsText(3000);
    const std::string text = one + one.substr(one.find("<list"));
    TreeNode* root = TreeNode::parseXmlText(text.c_str(), nullptr, true);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->getNumChildren(), 3000);
    TreeNode* built = arenaRecordsBuilt(3000);
    EXPECT_EQ(arenaEmit(root).substr(arenaEmit(root).find("<list")),
              arenaEmit(built).substr(arenaEmit(built).find("<list")));
    root->getChildAt(0)->setTag("first");
    EXPECT_STREQ(root->getChildAt(0)->getTag(), "first");
    EXPECT_STREQ(root->getChildAt(1)->getTag(), "rec");
    EXPECT_STREQ(root->getChildAt(2999)->getChildAt(0)->getTag(), "data");
    root->deleteTree();
    built->deleteTree();
    EXPECT_EQ(XmlArena::chunksInUse(), before);
}

// A parsed document moved into another one keeps its pieces where they are;
// facades holding its nodes keep them alive until the last one goes.
TEST(XmlArena, DocumentsMoveAndFacadesOutliveTheirLoader) {
    const int64_t before = XmlArena::chunksInUse();
    {
        ClsXml a;
        ASSERT_TRUE(a.LoadXml(arenaRecordsText(500).c_str(), true));
        ClsXml b;
        ASSERT_TRUE(b.LoadXml("<other x='1'><y>2</y><z>3</z></other>", true));
        ClsXml* y = b.getChild(0);
        ASSERT_NE(y, nullptr);
        TreeNode* bRoot = b.getCurrentNode();
        ASSERT_TRUE(a.getCurrentNode()->appendChild(bRoot));
        EXPECT_EQ(bRoot->getTreeInfo(), a.getCurrentNode()->getTreeInfo());
        EXPECT_EQ(a.getNumChildren(), 501);
        // b's own document record is gone; its facades point into a's tree.
        StringBuffer out;
        ASSERT_TRUE(y->getContentSb(out));
        EXPECT_STREQ(out.getString(), "2");
        ClsXml* rec = a.getChild(7);
        ASSERT_NE(rec, nullptr);
        a.clear(); // a lets go; y and rec still hold the moved document
        EXPECT_STREQ(rec->getTagOfCurrent(), "rec");
        EXPECT_TRUE(rec->tagEquals("rec"));
        delete y;
        EXPECT_GT(XmlArena::chunksInUse(), before);
        delete rec;
        EXPECT_GT(XmlArena::chunksInUse(), before);
    } // b, the last holder, goes: so does the document

    EXPECT_EQ(XmlArena::chunksInUse(), before);
}

// Documents the parser drops (all but the last top-level element, text cut
// short, an abort) leave no chunk behind.
TEST(XmlArena, DroppedParsesLeaveNoChunk) {
    const int64_t before = XmlArena::chunksInUse();
    for (const char* text :
         {"<a><b>x</b></a><c/><d k='v'>t</d>", "<a><b x='1' y", "<a><b>text", "<a/><b><![CDATA[x",
          "<r>"
          "<e/>"
          "<e/>"}) {
        TreeNode* root = TreeNode::parseXmlText(text, nullptr, true);
        ASSERT_NE(root, nullptr) << text;
        root->deleteTree();
    }
    EXPECT_EQ(XmlArena::chunksInUse(), before);

    ArenaAbortAt events;
    ProgressMonitor monitor(&events, 0);
    const std::string big = arenaRecordsText(3000);
    EXPECT_EQ(TreeNode::parseXmlText(big.c_str(), nullptr, true, &monitor), nullptr);
    EXPECT_EQ(XmlArena::chunksInUse(), before);
}

// A parsed document nothing has changed goes with its chunks in one step;
// the first change that gives a node a piece of its own makes it go node by
// node. Either way every chunk and every heap piece goes (the sanitizer
// build sees a piece left behind or one read after its chunk went).
TEST(XmlArena, UntouchedParseGoesWholeAndEditsGoNodeByNode) {
    const int64_t before = XmlArena::chunksInUse();
    // Records, plus a text and a child list too large to pool.
    const std::string text = arenaRecordsText(3000);
    const std::string big = text.substr(0, text.size() - 7) + "<long>" + std::string(9000, 'q') +
                            "</long><many>" +
                            [] {
                                std::string s;
                                for (int i = 0; i < 2000; ++i)
                                    s += "<m/>";
                                return s;
                            }() +
                            "</many></list>";
    struct Case {
        const char* what;
        bool keepsChunks;
        void (*change)(TreeNode* root);
    };
    const Case cases[] = {
        {"nothing", true, [](TreeNode*) {}},
        {"reading and writing", true,
         [](TreeNode* root) {
             StringBuffer out;
             EXPECT_TRUE(root->emitXml(out, 0, 0, false));
             StringBuffer v;
             EXPECT_TRUE(root->getChildAt(3)->getAttributeValue("id", v));
             EXPECT_NE(root->findDescendantByTag("data"), nullptr);
         }},
        // Only releases pieces: the chunks still hold all that is left.
        {"children deleted", true,
         [](TreeNode* root) {
             root->getChildAt(5)->deleteChildren();
             root->getChildAt(3001)->deleteChildren();
         }},
        {"attribute removed", true,
         [](TreeNode* root) { EXPECT_EQ(root->getChildAt(2)->removeAttribute("id"), 1); }},
        {"tag", false, [](TreeNode* root) { root->getChildAt(1)->setTag("renamed"); }},
        {"content", false,
         [](TreeNode* root) { root->getChildAt(1)->setContent("a new text, longer than before"); }},
        {"content grown", false,
         [](TreeNode* root) { root->getChildAt(3000)->appendContent("tail", 4); }},
        {"attribute added", false,
         [](TreeNode* root) { root->getChildAt(0)->addAttribute("extra", "x"); }},
        {"attribute updated", false,
         [](TreeNode* root) { root->getChildAt(0)->updateAttribute("id", "changed"); }},
        {"child added", false,
         [](TreeNode* root) {
             TreeNode::createChild(root->getChildAt(7), "new")->setContent("n");
         }},
    };
    for (const Case& c : cases) {
        TreeNode* root = TreeNode::parseXmlText(big.c_str(), nullptr, true);
        ASSERT_NE(root, nullptr) << c.what;
        ASSERT_EQ(root->getNumChildren(), 3002) << c.what;
        EXPECT_FALSE(root->getTreeInfo()->m_parseChunks.empty()) << c.what;
        c.change(root);
        EXPECT_EQ(!root->getTreeInfo()->m_parseChunks.empty(), c.keepsChunks) << c.what;
        EXPECT_EQ(root->getChildAt(3000)->getContentLength() >= 9000, true) << c.what;
        EXPECT_STREQ(root->getChildAt(2999)->getChildAt(0)->getContentPtr(), "raw <2999>")
            << c.what;
        root->deleteTree();
        EXPECT_EQ(XmlArena::chunksInUse(), before) << c.what;
    }
}

// A parsed document moved into another: neither holds its chunks whole any
// more, and the pieces go with their nodes wherever the nodes went.
TEST(XmlArena, MovedDocumentsGoNodeByNode) {
    const int64_t before = XmlArena::chunksInUse();
    const std::string text = arenaRecordsText(2000);
    // Into another parsed document; then the receiving document goes.
    {
        TreeNode* a = TreeNode::parseXmlText(text.c_str(), nullptr, true);
        TreeNode* b = TreeNode::parseXmlText(text.c_str(), nullptr, true);
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(a->getChildAt(10)->appendChild(b));
        EXPECT_TRUE(a->getTreeInfo()->m_parseChunks.empty());
        EXPECT_EQ(b->getTreeInfo(), a->getTreeInfo());
        EXPECT_STREQ(
            a->getChildAt(10)->getChildAt(2)->getChildAt(1999)->getChildAt(0)->getContentPtr(),
            "raw <1999>");
        a->deleteTree();
        EXPECT_EQ(XmlArena::chunksInUse(), before);
    }
    // Into a built document; the deepest of its nodes is deleted through
    // the moved part, which deletes the whole, then a parse of its own.
    {
        TreeNode* built = arenaRecordsBuilt(20);
        TreeNode* moved = TreeNode::parseXmlText(text.c_str(), nullptr, true);
        TreeNode* other = TreeNode::parseXmlText(text.c_str(), nullptr, true);
        ASSERT_TRUE(built && moved && other);
        ASSERT_TRUE(built->appendChild(moved));
        EXPECT_TRUE(built->getTreeInfo()->m_parseChunks.empty());
        moved->getChildAt(0)->getChildAt(0)->deleteTree();
        EXPECT_FALSE(other->getTreeInfo()->m_parseChunks.empty());
        other->deleteTree();
        EXPECT_EQ(XmlArena::chunksInUse(), before);
    }
}
