#pragma once

#include "core/ClsBase.h"
#include "core/TessaroObject.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;
class ExtPtrArray;
class LogBase;
class StringBuffer;
class TreeNode;
class XString;

// Public XML object: points at one element of a reference-counted TreeNode
// tree that several objects may share. It loads, moves around, reads,
// searches, builds and saves, and evalPath combines moving and reading in
// one call through a small path syntax.
//
// Several facades may point into one document; each holds one reference and
// the last one to let go deletes the document. A facade always points at a
// node: construction makes a document whose root is "unnamed". Every
// operation first checks that its node is alive and otherwise does nothing
// (false, 0, null or an empty result).
//
// Locking: load, clear, write, making child and self facades, reading the
// content or number of children, adding a child, and destruction take the
// facade's lock; other operations run without it. The lock is per facade,
// not per document, so two facades on the same tree must not be used from
// two threads at once.
//
// Names passed where the comments say "trimmed" lose leading and trailing
// blanks, TABs, CRs and LFs first. Tag and content comparisons are exact.
class ClsXml : public ClsBase, public TessaroCritSec {
public:
    ClsXml();
    ~ClsXml() override;

    ClsXml(const ClsXml&) = delete;
    ClsXml& operator=(const ClsXml&) = delete;

    // A facade on a node of an existing document (takes a reference); null
    // for a node that is not alive. The caller owns the facade.
    [[nodiscard]] static ClsXml* createForNode(TreeNode* node);

    TreeNode* getCurrentNode() const { return m_node; }

    // ---- Loading ---------------------------------------------------------
    // Parses the text (UTF-8). A text without "<" whose trimmed form is
    // shorter than 100 characters and ends in ".xml" (any case) is loaded as
    // a file instead. True when a root element resulted; otherwise the old
    // document stays.
    [[nodiscard]] bool LoadXml(const XString& text, bool trim);
    bool LoadXml(const char* utf8Text, bool trim);
    // Loads a file (path trimmed), normalising its encoding to UTF-8.
    [[nodiscard]] bool LoadXmlFile(const XString& path, bool trim);
    bool LoadXmlFile(const char* utf8Path, bool trim);
    // Starts a new document with a root "unnamed".
    bool clear();

    // ---- Writing ---------------------------------------------------------
    // Clears out and writes the current node and its subtree; the root also
    // brings the declaration and the instructions.
    bool getXml(StringBuffer& out);
    // As getXml, but without the XML declaration even at the root (the
    // document's other instructions stay).
    bool getXmlSb(StringBuffer& out);

    // ---- Navigation (false when the target does not exist) ---------------
    [[nodiscard]] bool moveToChild(int32_t index);
    bool moveToFirstChild();
    [[nodiscard]] bool moveToNextSibling();
    bool moveToParent();
    void moveToRoot();

    // New facades on the same document, owned by the caller.
    ClsXml* getChild(int32_t index);
    ClsXml* getSelf();

    // ---- Reading the current node ---------------------------------------
    // "" when there is no content. Valid until the content changes.
    const char* getContentOfCurrent();
    // Replaces sb's text with the content when that is not empty; true.
    bool getContentSb(StringBuffer& sb);
    int32_t getContentInt();
    int32_t getContentLength();
    int32_t getNumChildren();
    bool tagEquals(const char* tag);
    bool contentEquals(const char* text);
    // Name trimmed; 0 when absent.
    int32_t getAttrValueInt(const char* name);
    // Name trimmed.
    bool hasAttrWithValue(const char* name, const char* value);
    // Name trimmed. Replaces out's text with the value; false when absent.
    bool getAttrValue(const char* name, StringBuffer& out);

    // ---- Children by tag --------------------------------------------------
    // Clears out and appends the content of the first child with the tag.
    bool getChildContent(const char* tag, StringBuffer& out);
    // Tag trimmed.
    bool childContentEquals(const char* tag, const char* content);
    // First node with the tag breadth-first from the current node itself.
    bool getDescendantContent(const char* tag, XString& out);
    // Tag trimmed: sets the first such child's content, or appends a child.
    bool setChildContent(const char* tag, const char* text);
    bool setChildContentInt(const char* tag, int32_t value);
    bool setChildContentBool(const char* tag, bool value);
    // Tag trimmed with blanks turned into "_"; appends a new child.
    bool appendNewChild(const char* tag, const char* text);
    // Decimal content of the first child with the tag; 0 when none.
    int32_t getChildContentInt(const char* tag);
    // The first such child's content, quoted-printable or base64 decoded
    // (out replaced; empty when there is no child).
    bool getChildContentQp(const char* tag, StringBuffer& out);
    bool getChildContentBase64(const char* tag, DataBuffer& out);
    // True only for a first such child whose content is exactly "true".
    bool getChildBool(const char* tag);
    // As appendNewChild, returning a new facade on the child (the caller's).
    [[nodiscard]] ClsXml* newChild(const char* tag, const char* text);
    // New facades (the caller's) on the first child with the tag (trimmed,
    // compared exactly) and, for the second, that attribute value; null when
    // there is none.
    ClsXml* findChild(const char* tag);
    ClsXml* findChildWithAttr(const char* tag, const char* attrName, const char* attrValue);

    // ---- Changing the node and the document -----------------------------
    bool setTag(const char* tag);
    // "" when there is no node. Valid until the tag changes.
    const char* getTagOfCurrent();
    [[nodiscard]] bool setContentOfCurrent(const char* text);
    // Adds an attribute (name trimmed) beside any of the same name.
    bool addAttributeTrimmed(const char* name, const char* value);
    // Sets an attribute; one that existed is replaced and moves to the end.
    bool updateAttribute(const char* name, const char* value);
    bool updateAttributeInt(const char* name, int32_t value);
    // The text, trimmed and without blanks, CR, LF, "<", ">" and "/", becomes
    // the declaration's encoding (a declaration "1.0" is made when missing).
    bool setEncoding(const char* encoding);

    // ---- Saving --------------------------------------------------------
    // Writes the whole document to the file (path trimmed) in the charset
    // its declaration names; a document that names none is declared and
    // written as utf-8. Fails, writing nothing, when the charset is unknown
    // or cannot hold every character.
    [[nodiscard]] bool SaveXml(const char* path);
    bool saveXmlToFile(const char* path, LogBase& log);

    // ---- Binary content ----------------------------------------------------
    // Breadth-first over the current node and its descendants: a node with
    // src="ext" and a content of at most 7 bytes names, by decimal index, an
    // external buffer to append (when a list is given); every other node's
    // content is base64-decoded and appended.
    [[nodiscard]] bool accumulateBase64Content(DataBuffer& out, ExtPtrArray* externals);

    // ---- Path language -----------------------------------------------------
    // Steps separated by "|", then a final part:
    //   ".."                   the parent
    //   "/T/tag"               first node with the tag, breadth-first from
    //                          the node itself
    //   "/C/tag,pattern"       ... whose content matches ("*" any run; no
    //                          comma: the pattern is empty)
    //   "/A/tag,attr,pattern"  ... with an attribute value matching
    //   "tag[n]"               the n-th child (from 0) with the tag
    //   "tag{text}"            the first child with the tag whose content is
    //                          exactly text (an empty tag: any child)
    //   "tag"                  the first child with the tag
    //   ""                     stays
    // Final part: "" true; "*" appends the content to out; "$" makes the node
    // current; "(name)" puts the attribute's value in out (false when
    // absent); anything else false. out is cleared first. Only "$" moves the
    // facade.
    [[nodiscard]] bool evalPath(const char* path, XString& out, LogBase& log);

private:
    explicit ClsXml(TreeNode* node);
    bool isNodeValid() const;
    // Points the facade at a node of the same or another document.
    void moveTo(TreeNode* node);
    // Drops the facade's reference; deletes the document when it was the last.
    void releaseDocument();
    // Makes the new root current, letting go of the old document.
    void replaceDocument(TreeNode* root);
    TreeNode* appendChildNode(const char* tag, const char* text);

    // Kept in the object as it always was, though nothing reads it.
    [[maybe_unused]] uint32_t m_unused = 0;
    TreeNode* m_node = nullptr;
};

} // namespace tessaro
