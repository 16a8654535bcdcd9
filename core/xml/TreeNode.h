#pragma once

#include "core/TessaroObject.h"
#include "core/xml/AttributeSet.h"
#include "core/xml/XmlArena.h"

#include <cstddef>
#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class ParseEngine;
class ProgressMonitor;
class StringBuffer;
class TreeInfo;
class XmlArena;

// One element of the library's XML model: a tag, ordered attributes, one text
// content (UTF-8, optionally written as CDATA) and ordered children. Every
// node belongs to one document record (TreeInfo); the root owns the record,
// so deleting the root deletes the document.
//
// Validity byte: kAlive (0xCE) while the node exists, kDead (0x31) once the
// destructor has run. Operations that follow a link check it and handle a
// dead node as missing (false, 0 or null).
//
// Depth: nothing here recurses over the tree. The parser keeps only a
// pointer to the open element, and the writer, the destructor, appendChild
// and the searches walk with explicit work lists, so a document nested a
// million levels deep costs heap, not stack.
//
// Storage: a node and its tag, content, attribute list and child list are
// pieces (see XmlArena). A parsed document takes them from the parser's
// arena; nodes and texts made or replaced later take them from the heap.
//
// Not synchronised: each facade has its own lock, facades sharing a document
// must not be used from two threads at once.
class TreeNode final : public TessaroObject {
public:
    static constexpr uint8_t kAlive = 0xCE;
    static constexpr uint8_t kDead = 0x31;
    // Indentation of the writer: 4 blanks per level, at most 50 levels deep.
    static constexpr int32_t kMaxIndentLevel = 50;
    // Largest XML file loadTreeFromFile reads into memory.
    static constexpr int64_t kMaxXmlFileSize = 1024LL * 1024 * 1024;

    ~TreeNode() override;

    // Nodes are pieces, so that deleting one works the same for both kinds.
    static void* operator new(size_t size);
    static void* operator new(size_t size, XmlArena& arena) noexcept { return arena.alloc(size); }
    static void operator delete(void* p);
    static void operator delete(void* p, XmlArena& arena);

    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    bool isValid() const { return m_validity == kAlive; }

    // ---- Structure ------------------------------------------------------
    // A new node (tag set when non-empty) as the root of a new document.
    [[nodiscard]] static TreeNode* createRoot(const char* tag);
    // No parent: same as createRoot. Otherwise a new last child of parent.
    static TreeNode* createChild(TreeNode* parent, const char* tag);
    // Appends a node that has no parent. A node that was the root of another
    // document brings that document's holders over (its record is deleted).
    // False when the node has a parent, is this node, or already belongs to
    // this document.
    [[nodiscard]] bool appendChild(TreeNode* node);
    // Deletes the whole document this node is in, starting from its root.
    void deleteTree();
    // Deletes every descendant; the node stays in its document.
    void deleteChildren();

    int32_t getNumChildren() const;
    TreeNode* getChildAt(int32_t index) const;
    TreeNode* getFirstChild() const { return getChildAt(0); }
    TreeNode* getParent() const;
    TreeNode* getNextSibling() const;
    TreeNode* getPrevSibling() const;
    TreeNode* getRoot() const;
    TreeInfo* getTreeInfo() const { return m_tree; }
    bool isRoot() const;

    // ---- Reference counting --------------------------------------------
    // Adds a holder: the node's count and, when the document is valid, the
    // document's count.
    void addRef();
    // Drops a holder; true only when both counts were positive.
    bool release();
    // The document's count (0 for an invalid document).
    int32_t getTreeRefCount() const;

    // ---- Tag, content, attributes --------------------------------------
    // Null clears the tag to empty; the text is cleaned as a name (only
    // "!-.:_", letters, digits and bytes from 0x80 stay).
    void setTag(const char* tag);
    // "" when the tag is absent.
    const char* getTag() const;
    bool tagEquals(const char* tag) const;

    // Null removes the content; the buffer is marked UTF-8.
    void setContent(const char* text);
    [[nodiscard]] bool setContentN(const char* text, int32_t n);
    bool appendContent(const char* text, int32_t n);
    // "" when absent.
    const char* getContentPtr() const;
    int32_t getContentLength() const;
    // Decimal value of the content; 0 without content.
    int32_t getContentInt() const;
    bool hasContent() const;
    bool contentEquals(const char* text) const;
    void setCdata(bool b) { m_cdata = b ? 1 : 0; }
    bool isCdata() const { return m_cdata != 0; }

    // The name is cleaned like any name, with "A" prefixed if the original
    // begins with a digit, "-" or "."; if nothing is left, no attribute is
    // added. A null value is stored as "". Duplicates are not checked.
    bool addAttribute(const char* name, const char* value);
    bool addAttributeN(const char* name, int32_t nameLen, const char* value, int32_t valueLen);
    // Replaces out's text with the value of the first attribute so named.
    bool getAttributeValue(const char* name, StringBuffer& out) const;
    bool hasAttribute(const char* name) const;
    bool hasAttrWithValue(const char* name, const char* value) const;
    int32_t removeAttribute(const char* name);
    // Removes every attribute of that name and appends it with the value, so
    // an updated attribute moves to the end.
    bool updateAttribute(const char* name, const char* value);
    int32_t getNumAttributes() const;
    bool getAttributeName(int32_t index, StringBuffer& out) const;
    bool getAttributeValueAt(int32_t index, StringBuffer& out) const;
    const AttributeSet* getAttributes() const { return &m_attributes; }

    // The declaration's "encoding" or "standalone" pseudo-attribute.
    bool getDeclEncoding(StringBuffer& out, bool& found) const;
    bool getStandalone(StringBuffer& out, bool& found) const;
    // Creates the declaration (tag "xml", version "1.0") when missing and
    // replaces its "encoding".
    bool setDeclEncoding(const char* encoding);

    // ---- Searches (exact, case-sensitive) ------------------------------
    // First child with the tag and, when attrName is given, that attribute
    // with exactly attrValue.
    TreeNode* findChild(const char* tag, const char* attrName = nullptr,
                        const char* attrValue = nullptr) const;
    TreeNode* getNthChildWithTag(const char* tag, int32_t n) const;
    TreeNode* getNthChildWithContent(const char* content, int32_t n) const;
    // Breadth-first over the subtree starting with this node. When `after`
    // is given, only nodes visited after it are tested.
    TreeNode* findDescendantByTag(const char* tag, const TreeNode* after = nullptr) const;
    // Tag and content matching a pattern ("*" for any run); absent content
    // counts as empty.
    TreeNode* findDescendantWithContent(const char* tag, const char* pattern,
                                        const TreeNode* after = nullptr) const;
    // Tag and an attribute whose value matches a pattern.
    TreeNode* findDescendantWithAttr(const char* tag, const char* attrName, const char* pattern,
                                     const TreeNode* after = nullptr) const;

    // ---- Text -----------------------------------------------------------
    // Writes this node and everything below it as XML onto out. The root of a
    // document first gets its declaration (unless skipped), stylesheets,
    // DOCTYPE and other instructions. False when the text outgrew the buffer.
    [[nodiscard]] bool emitXml(StringBuffer& out, int32_t index, int32_t level,
                               bool skipDeclaration);

    // Parses the text from the engine's cursor into a new document; root is
    // null when the text holds no element. Tolerant: malformed text never
    // fails as such. A monitor, when given, sees the bytes parsed as each
    // element closes; an abort from it stops the parse: false, root null.
    [[nodiscard]] static bool parseXml(ParseEngine& text, LogBase* log, ProgressMonitor* progress,
                                       bool trim, TreeNode*& root);
    // The same over a buffer (its first NUL ends the text); null also after
    // an abort. rootClosed, when given, tells whether the document's root
    // met its end tag, in full, before the text ended: false for text that
    // was cut short (the parse closes what is open).
    // roots, when given, gets the number of top-level elements the text held
    // (only the last is returned).
    static TreeNode* parseXmlSb(const StringBuffer& text, LogBase* log, bool trim,
                                ProgressMonitor* progress = nullptr, bool* rootClosed = nullptr,
                                int32_t* roots = nullptr);
    static TreeNode* parseXmlText(const char* text, LogBase* log, bool trim,
                                  ProgressMonitor* progress = nullptr, bool* rootClosed = nullptr,
                                  int32_t* roots = nullptr);
    // Loads a file, normalises it to UTF-8 and parses it. False when the file
    // cannot be read (or exceeds kMaxXmlFileSize); root may still be null.
    // The monitor, as for parseXml; an abort gives false.
    [[nodiscard]] static bool loadXmlFileTree(const char* path, LogBase& log,
                                              ProgressMonitor* progress, bool trim,
                                              TreeNode*& root);

private:
    friend class XmlParser;

    // Inline: the parser makes one for every element.
    TreeNode() = default;
    void freeDescendants();
    // A node outside any document (declaration and stylesheet nodes).
    [[nodiscard]] static TreeNode* createDetached(const char* tag);

    // Walks the node and every descendant with a work list.
    void setTreeOfSubtree(TreeInfo* tree);
    [[nodiscard]] bool attach(TreeNode* node);
    // The tag from n bytes, cleaned as a name.
    void setTagBytes(const char* s, size_t n, XmlArena* arena);
    // Room for `extra` more bytes of content behind the text (plus its NUL),
    // creating the content when absent; null when it cannot grow.
    char* contentRoom(int32_t extra, XmlArena* arena);
    [[nodiscard]] bool appendContentBytes(const char* text, int32_t n, XmlArena* arena);
    bool emitStart(StringBuffer& out, int32_t index, int32_t level, bool skipDeclaration,
                   bool& open);
    [[nodiscard]] bool emitEnd(StringBuffer& out, int32_t level);

    TreeInfo* m_tree = nullptr;
    // NUL-terminated piece; null for the empty tag.
    char* m_tag = nullptr;
    // NUL-terminated piece of m_contentLen bytes; null when there is none.
    char* m_content = nullptr;
    // Piece of m_numKids (or more) child pointers; null without children.
    TreeNode** m_kids = nullptr;
    TreeNode* m_parent = nullptr;
    AttributeSet m_attributes;
    int32_t m_contentLen = 0;
    int32_t m_numKids = 0;
    // Place among the parent's children, which are only ever appended or
    // all deleted: the siblings are the neighbours in the parent's list.
    int32_t m_index = 0;
    int32_t m_refCount = 0;
    uint8_t m_cdata = 0;
    uint8_t m_validity = kAlive;
};

// Rewrites a document's bytes as UTF-8 in place. A UTF-16 mark means UTF-16
// input; a UTF-8 mark is just dropped; otherwise a known non-UTF-8 encoding
// from the declaration is converted.
bool normalizeXmlBytes(DataBuffer& data, LogBase& log);

} // namespace tessaro
