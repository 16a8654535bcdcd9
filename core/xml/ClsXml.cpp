/*
 * Implements a movable cursor over a shared, reference-counted XML tree. Loading builds the new
 * tree first and swaps it in only on success, so a failed load leaves the old document in place.
 * The move and find methods ask the current node for a target, then either shift this object's
 * reference to it or wrap it in a new facade. Building makes a child as a document of its own and
 * hands it to the current node. Saving and evalPath work on the same nodes, saving from the root
 * and evalPath from a local position that starts at the current node.
 */
#include "core/xml/ClsXml.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/_tsQueue.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/xml/TreeInfo.h"
#include "core/xml/TreeNode.h"

#include <cstdlib>
#include <cstring>

namespace tessaro {

namespace {

// A name with leading and trailing blanks, TABs, CRs and LFs removed.
StringBuffer trimmedName(const char* s) {
    // Null counts as empty text. The result is a temporary in calls such as
    // trimmedName(x).getString(), so that pointer holds only until the end of the full expression;
    // code that needs the name for longer keeps a StringBuffer, as setChildContent does.
    StringBuffer sb(s ? s : "");
    sb.trimWhitespace();
    return sb;
}

int32_t decimalValue(const char* s) {
    StringBuffer sb(s ? s : "");
    return sb.intValue();
}

} // namespace

ClsXml::ClsXml() {
    // A new root has no reference from this facade yet, so addRef must follow; releaseDocument
    // later gives back exactly this one.
    m_node = TreeNode::createRoot("unnamed");
    m_node->addRef();
}

ClsXml::ClsXml(TreeNode* node) : m_node(node) {
    if (m_node) m_node->addRef();
}

ClsXml::~ClsXml() {
    // The guard lets go at the end of the body, before the base class that holds the lock is
    // destroyed.
    CritSecExitor lock(*this);
    releaseDocument();
}

// Accepts null so that lookups can pass their result straight in: a child that was not found, or
// could not be appended, becomes a null facade without a test at each caller.
ClsXml* ClsXml::createForNode(TreeNode* node) {
    if (!node || !node->isValid()) return nullptr;
    return new ClsXml(node);
}

bool ClsXml::isNodeValid() const {
    return m_node && m_node->isValid();
}

void ClsXml::moveTo(TreeNode* node) {
    if (!node || node == m_node) return;
    // The new reference is taken before the old one is dropped, so a move inside one document held
    // by a single facade counts 1, 2, 1 and never touches zero.
    node->addRef();
    if (m_node && m_node->isValid()) m_node->release();
    m_node = node;
}

void ClsXml::releaseDocument() {
    // With no live node there is no reference to give back, so the pointer is only cleared.
    if (!isNodeValid()) {
        m_node = nullptr;
        return;
    }
    // Releasing does not delete by itself; the count is read afterwards through the same node, and
    // zero means no other facade holds the document.
    m_node->release();
    if (m_node->getTreeRefCount() == 0) m_node->deleteTree();
    m_node = nullptr;
}

void ClsXml::replaceDocument(TreeNode* root) {
    // The old document may be deleted here, so root must belong to a different one. It must also
    // not be null, which the loaders check before they call.
    releaseDocument();
    m_node = root;
    m_node->addRef();
}

// ---------------------------------------------------------------------------
// Loading

bool ClsXml::LoadXml(const XString& text, bool trim) {
    return LoadXml(text.getUtf8(), trim);
}

bool ClsXml::LoadXml(const char* utf8Text, bool trim) {
    CritSecExitor lock(*this);
    if (!utf8Text) utf8Text = "";
    // Text without "<" cannot contain an element, so reading it as a file name takes nothing away
    // from real XML. For example, " conf.XML " trims to 8 bytes and is loaded as a file.
    if (!std::strchr(utf8Text, '<')) {
        StringBuffer name(utf8Text);
        name.trimWhitespace();
        // LoadXmlFile takes the same lock again on this thread, so the lock has to be re-entrant.
        if (name.getSize() < 100 && name.endsWithIgnoreCase(".xml"))
            return LoadXmlFile(name.getString(), trim);
    }
    ClsOperation op(*this, "LoadXml");
    // Parsing finishes before the current document is touched; on null the facade still points
    // where it did.
    TreeNode* root = TreeNode::parseXmlText(utf8Text, &log(), trim);
    if (!root) return false;
    replaceDocument(root);
    return true;
}

bool ClsXml::LoadXmlFile(const XString& path, bool trim) {
    return LoadXmlFile(path.getUtf8(), trim);
}

bool ClsXml::LoadXmlFile(const char* utf8Path, bool trim) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "LoadXmlFile");
    log().LogData("filename", utf8Path ? utf8Path : "");
    StringBuffer path(utf8Path ? utf8Path : "");
    path.trimWhitespace();
    TreeNode* root = nullptr;
    // Success needs both a true result and a root, since replaceDocument uses the root without a
    // test.
    if (!TreeNode::loadXmlFileTree(path.getString(), log(), nullptr, trim, root) || !root)
        return op.finish(false);
    replaceDocument(root);
    return op.finish(true);
}

bool ClsXml::clear() {
    CritSecExitor lock(*this);
    replaceDocument(TreeNode::createRoot("unnamed"));
    return true;
}

// ---------------------------------------------------------------------------
// Writing and navigation

bool ClsXml::getXml(StringBuffer& out) {
    CritSecExitor lock(*this);
    out.clear();
    if (!isNodeValid()) return false;
    // The last argument tells emitXml whether to leave out the XML declaration; getXmlSb passes
    // true.
    return m_node->emitXml(out, 0, 0, false);
}

bool ClsXml::getXmlSb(StringBuffer& out) {
    // Unlike getXml, the test comes before the clearing, so a facade without a live node leaves
    // out's old text as it was.
    if (!isNodeValid()) return false;
    out.clear();
    return m_node->emitXml(out, 0, 0, true);
}

bool ClsXml::moveToChild(int32_t index) {
    if (!isNodeValid()) return false;
    // The index is passed on unchecked; a null child is what marks it as having no target, and the
    // facade then stays put.
    TreeNode* c = m_node->getChildAt(index);
    if (!c) return false;
    moveTo(c);
    return true;
}

bool ClsXml::moveToFirstChild() {
    return moveToChild(0);
}

bool ClsXml::moveToNextSibling() {
    if (!isNodeValid()) return false;
    TreeNode* n = m_node->getNextSibling();
    if (!n) return false;
    moveTo(n);
    return true;
}

bool ClsXml::moveToParent() {
    if (!isNodeValid()) return false;
    TreeNode* p = m_node->getParent();
    if (!p) return false;
    moveTo(p);
    return true;
}

void ClsXml::moveToRoot() {
    if (!isNodeValid()) return;
    TreeNode* r = m_node->getRoot();
    if (r && r != m_node) moveTo(r);
}

ClsXml* ClsXml::getChild(int32_t index) {
    CritSecExitor lock(*this);
    if (!isNodeValid()) return nullptr;
    return createForNode(m_node->getChildAt(index));
}

ClsXml* ClsXml::getSelf() {
    CritSecExitor lock(*this);
    if (!isNodeValid()) return nullptr;
    return createForNode(m_node);
}

// ---------------------------------------------------------------------------
// Reading

const char* ClsXml::getContentOfCurrent() {
    CritSecExitor lock(*this);
    if (!isNodeValid()) return "";
    // The lock ends on return and does not cover the caller's use of the pointer.
    return m_node->getContentPtr();
}

bool ClsXml::getContentSb(StringBuffer& sb) {
    if (!isNodeValid()) return false;
    // A reused buffer holding "abc" still holds "abc" after an empty node is read, and the result
    // is true all the same; clear it first if that matters.
    if (m_node->hasContent()) sb.setString(m_node->getContentPtr());
    return true;
}

int32_t ClsXml::getContentInt() {
    if (!isNodeValid()) return 0;
    return decimalValue(m_node->getContentPtr());
}

int32_t ClsXml::getContentLength() {
    if (!isNodeValid()) return 0;
    return m_node->getContentLength();
}

int32_t ClsXml::getNumChildren() {
    CritSecExitor lock(*this);
    if (!isNodeValid()) return 0;
    return m_node->getNumChildren();
}

bool ClsXml::tagEquals(const char* tag) {
    return isNodeValid() && m_node->tagEquals(tag);
}

bool ClsXml::contentEquals(const char* text) {
    return isNodeValid() && m_node->contentEquals(text);
}

int32_t ClsXml::getAttrValueInt(const char* name) {
    if (!isNodeValid()) return 0;
    StringBuffer value;
    // An absent attribute and one whose value is "0" both give 0; getAttrValue tells them apart.
    if (!m_node->getAttributeValue(trimmedName(name).getString(), value)) return 0;
    return value.intValue();
}

bool ClsXml::hasAttrWithValue(const char* name, const char* value) {
    return isNodeValid() && m_node->hasAttrWithValue(trimmedName(name).getString(), value);
}

bool ClsXml::getAttrValue(const char* name, StringBuffer& out) {
    out.clear();
    return isNodeValid() && m_node->getAttributeValue(trimmedName(name).getString(), out);
}

bool ClsXml::getChildContent(const char* tag, StringBuffer& out) {
    out.clear();
    if (!isNodeValid()) return false;
    // The tag is used as given here, while childContentEquals and findChild trim it first, so " id
    // " and "id" are different tags to this method.
    TreeNode* c = m_node->findChild(tag);
    if (!c) return false;
    return out.append(c->getContentPtr());
}

bool ClsXml::childContentEquals(const char* tag, const char* content) {
    if (!isNodeValid()) return false;
    TreeNode* c = m_node->findChild(trimmedName(tag).getString());
    return c && c->contentEquals(content);
}

bool ClsXml::getDescendantContent(const char* tag, XString& out) {
    out.clear();
    if (!isNodeValid()) return false;
    TreeNode* n = m_node->findDescendantByTag(tag);
    if (!n) return false;
    return out.appendUtf8(n->getContentPtr());
}

int32_t ClsXml::getChildContentInt(const char* tag) {
    if (!isNodeValid()) return 0;
    TreeNode* c = m_node->findChild(tag);
    return c ? c->getContentInt() : 0;
}

bool ClsXml::getChildContentQp(const char* tag, StringBuffer& out) {
    out.clear();
    if (!isNodeValid()) return false;
    TreeNode* c = m_node->findChild(tag);
    if (!c) return false;
    DataBuffer decoded;
    ContentCoding qp;
    if (!qp.decodeQuotedPrintable(c->getContentPtr(), static_cast<uint32_t>(c->getContentLength()),
                                  decoded))
        return false;
    // The decoded length is passed along, so the copy does not depend on a terminator in the
    // decoded bytes.
    return out.appendN(decoded.getData(), static_cast<int32_t>(decoded.getSize()));
}

bool ClsXml::getChildContentBase64(const char* tag, DataBuffer& out) {
    out.clear();
    if (!isNodeValid()) return false;
    TreeNode* c = m_node->findChild(tag);
    if (!c) return false;
    return out.appendEncoded(c->getContentPtr(), "base64");
}

bool ClsXml::getChildBool(const char* tag) {
    if (!isNodeValid()) return false;
    TreeNode* c = m_node->findChild(tag);
    return c && c->contentEquals("true");
}

ClsXml* ClsXml::findChild(const char* tag) {
    if (!isNodeValid()) return nullptr;
    return createForNode(m_node->findChild(trimmedName(tag).getString()));
}

ClsXml* ClsXml::findChildWithAttr(const char* tag, const char* attrName, const char* attrValue) {
    // A null attribute name finds nothing, but a null value is searched for as empty text.
    if (!isNodeValid() || attrName == nullptr) return nullptr;
    return createForNode(
        m_node->findChild(trimmedName(tag).getString(), attrName, attrValue ? attrValue : ""));
}

// ---------------------------------------------------------------------------
// Building

TreeNode* ClsXml::appendChildNode(const char* tag, const char* text) {
    // The child starts as the root of its own document and moves into this
    // one, which drops its record.
    TreeNode* child = TreeNode::createRoot(tag);
    // Callers must have checked the node already, because m_node is used below without a test.
    // Null text leaves the new child's content unset.
    if (text) child->setContent(text);
    // Until this succeeds the child is still the root of its own document, with no facade holding
    // it, so on failure it has to be deleted here.
    if (!m_node->appendChild(child)) {
        child->deleteTree();
        return nullptr;
    }
    return child;
}

bool ClsXml::setChildContent(const char* tag, const char* text) {
    if (!isNodeValid()) return false;
    // Only the ends are trimmed. " my tag " is looked up, and if need be created, as "my tag",
    // whereas appendNewChild and newChild would make "my_tag".
    StringBuffer name = trimmedName(tag);
    TreeNode* c = m_node->findChild(name.getString());
    if (c) {
        c->setContent(text);
        return true;
    }
    return appendChildNode(name.getString(), text) != nullptr;
}

bool ClsXml::setChildContentInt(const char* tag, int32_t value) {
    StringBuffer text;
    text.appendInt(value);
    return setChildContent(tag, text.getString());
}

bool ClsXml::setChildContentBool(const char* tag, bool value) {
    return setChildContent(tag, value ? "1" : "0");
}

bool ClsXml::appendNewChild(const char* tag, const char* text) {
    CritSecExitor lock(*this);
    if (!isNodeValid()) return false;
    StringBuffer name = trimmedName(tag);
    name.replaceChar(' ', '_');
    return appendChildNode(name.getString(), text) != nullptr;
}

ClsXml* ClsXml::newChild(const char* tag, const char* text) {
    CritSecExitor lock(*this);
    if (!isNodeValid()) return nullptr;
    StringBuffer name = trimmedName(tag);
    name.replaceChar(' ', '_');
    // A failed append yields null, which createForNode passes on to the caller.
    return createForNode(appendChildNode(name.getString(), text));
}

bool ClsXml::setTag(const char* tag) {
    if (!isNodeValid()) return false;
    m_node->setTag(tag);
    return true;
}

const char* ClsXml::getTagOfCurrent() {
    CritSecExitor lock(*this);
    if (!isNodeValid()) return "";
    return m_node->getTag();
}

bool ClsXml::setContentOfCurrent(const char* text) {
    if (!isNodeValid()) return false;
    m_node->setContent(text);
    return true;
}

bool ClsXml::addAttributeTrimmed(const char* name, const char* value) {
    CritSecExitor lock(*this);
    if (!isNodeValid()) return false;
    return m_node->addAttribute(trimmedName(name).getString(), value);
}

bool ClsXml::updateAttribute(const char* name, const char* value) {
    // The name is not trimmed here, unlike in addAttributeTrimmed.
    return isNodeValid() && m_node->updateAttribute(name, value);
}

bool ClsXml::updateAttributeInt(const char* name, int32_t value) {
    StringBuffer text;
    text.appendInt(value);
    return updateAttribute(name, text.getString());
}

bool ClsXml::setEncoding(const char* encoding) {
    if (!isNodeValid()) return false;
    StringBuffer enc(encoding ? encoding : "");
    enc.trimWhitespace();
    // Trimming handles only the ends; this also takes the characters out of the middle, so
    // "<utf-8/>" becomes "utf-8".
    for (char c : {' ', '\n', '\r', '>', '<', '/'})
        enc.removeChar(c);
    return m_node->setDeclEncoding(enc.getString());
}

// ---------------------------------------------------------------------------
// Saving

bool ClsXml::SaveXml(const char* path) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "SaveXml");
    // Null is tested apart from validity so that the log tells the two cases apart; saveXmlToFile
    // would return false for both without a message.
    if (m_node == nullptr) {
        log().LogError("null tree");
        return op.finish(false);
    }
    if (!m_node->isValid()) {
        log().LogError("invalid tree");
        return op.finish(false);
    }
    return op.finish(saveXmlToFile(path, log()));
}

bool ClsXml::saveXmlToFile(const char* path, LogBase& log) {
    // Takes no lock itself; SaveXml calls it with the lock held.
    if (!isNodeValid()) return false;
    StringBuffer file(path ? path : "");
    file.trimWhitespace();
    // Saving starts at the root wherever the facade points, and leaves the current node unchanged.
    TreeNode* root = m_node->getRoot();
    if (root == nullptr) return false;
    StringBuffer charset;
    bool declared = false;
    root->getDeclEncoding(charset, declared);
    charset.trimWhitespace();
    if (!declared || charset.getSize() == 0) {
        // Must come before emitXml so that the written text carries the declaration. The change
        // stays in the document after the save.
        if (!root->setDeclEncoding("utf-8")) return false;
        charset.setString("utf-8");
    }
    XString target;
    target.setFromUtf8(file.getString());
    StringBuffer text;
    if (!root->emitXml(text, 0, 0, false)) {
        log.LogError("The XML text is too large.");
        return false;
    }
    // The tree's text is already UTF-8, so it goes out without conversion; "UTF-8" and "utf-8"
    // both take this way.
    if (charset.equalsIgnoreCase("utf-8"))
        return replaceWholeFile(target, text.getString(), static_cast<uint64_t>(text.getSize()),
                                &log);
    // The file must hold what its declaration says.
    const int32_t codePage = charsetNameToCodePage(charset.getString());
    // Zero stands for a name with no known code page.
    if (codePage == 0) {
        log.LogError("The declared charset is not known.");
        log.LogData("charset", charset.getString());
        return false;
    }
    DataBuffer converted;
    EncodingConvert conv;
    // 65001 is the UTF-8 code page. The conversion completes in memory before replaceWholeFile is
    // called, so a failure here leaves the target file untouched.
    if (!conv.convert(65001, codePage, reinterpret_cast<const uint8_t*>(text.getString()),
                      static_cast<uint32_t>(text.getSize()), converted)) {
        log.LogError("The XML text has characters the declared charset cannot hold.");
        log.LogData("charset", charset.getString());
        return false;
    }
    return replaceWholeFile(target, converted.getData(), converted.getSize(), &log);
}

bool ClsXml::accumulateBase64Content(DataBuffer& out, ExtPtrArray* externals) {
    if (!isNodeValid()) return false;
    _tsQueue work;
    work.push(m_node);
    // One failed append does not stop the walk: later nodes are still added and the result is
    // false at the end. out is not cleared first, so data already in it stays in front.
    bool ok = true;
    while (!work.isEmpty()) {
        auto* n = static_cast<TreeNode*>(work.pop());
        // With a list given, src="ext" and content "12" append buffer 12. Without a list, or with
        // 8 or more bytes of content, the node falls through and its content is decoded as base64.
        if (externals && n->hasAttrWithValue("src", "ext") && n->getContentLength() <= 7) {
            const int32_t index = decimalValue(n->getContentPtr());
            auto* ext = static_cast<DataBuffer*>(externals->elementAt(index));
            // A null entry adds nothing and does not count as a failure.
            if (ext) ok = out.appendDb(*ext) && ok;
        } else if (n->hasContent()) {
            ok = out.appendEncoded(n->getContentPtr(), "base64") && ok;
        }
        // Queuing children as each node is taken keeps the breadth-first
        // order of the tree searches.
        const int32_t count = n->getNumChildren();
        for (int32_t i = 0; i < count; ++i)
            if (TreeNode* c = n->getChildAt(i)) work.push(c);
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Path language

bool ClsXml::evalPath(const char* path, XString& out, LogBase& log) {
    out.clear();
    if (!isNodeValid()) return false;
    // The walk uses this local pointer, so a path that fails halfway leaves the facade where it
    // was.
    TreeNode* node = m_node;
    const char* p = path ? path : "";
    // Only parts followed by a bar are steps; what remains in p is the final part. "a|b|*" walks
    // to a, then b, then reads content, while plain "a" has no step and fails as an unknown final
    // part.
    for (const char* bar = std::strchr(p, '|'); bar; bar = std::strchr(p, '|')) {
        StringBuffer step(p, static_cast<int32_t>(bar - p), 0);
        p = bar + 1;
        const char* s = step.getString();
        TreeNode* next = nullptr;
        // The order of the tests decides the meaning: "/T/a[1]" searches for a tag spelled "a[1]",
        // and a step with both "[" and "{" is taken by the "[" branch.
        if (step.equals("..")) {
            next = node->getParent();
        } else if (step.beginsWith("/T/")) {
            next = node->findDescendantByTag(s + 3);
        } else if (step.beginsWith("/C/")) {
            const char* rest = s + 3;
            // Only the first comma splits, so the pattern may contain commas: "/C/item,a,b*" gives
            // tag "item" and pattern "a,b*".
            const char* comma = std::strchr(rest, ',');
            if (!comma) {
                next = node->findDescendantWithContent(rest, "");
            } else {
                StringBuffer tag(rest, static_cast<int32_t>(comma - rest), 0);
                next = node->findDescendantWithContent(tag.getString(), comma + 1);
            }
        } else if (step.beginsWith("/A/")) {
            const char* rest = s + 3;
            const char* c1 = std::strchr(rest, ',');
            const char* c2 = c1 ? std::strchr(c1 + 1, ',') : nullptr;
            // Two commas are required. "/A/item,id,7*" gives tag "item", attribute "id" and
            // pattern "7*"; "/A/item,id" is logged and ends the whole path.
            if (!c2) {
                log.LogData("InvalidCmd", s);
                return false;
            }
            StringBuffer tag(rest, static_cast<int32_t>(c1 - rest), 0);
            StringBuffer attr(c1 + 1, static_cast<int32_t>(c2 - c1 - 1), 0);
            next = node->findDescendantWithAttr(tag.getString(), attr.getString(), c2 + 1);
        } else if (const char* lb = std::strchr(s, '[')) {
            const char* digits = lb + 1;
            if (*digits >= '0' && *digits <= '9') {
                StringBuffer tag(s, static_cast<int32_t>(lb - s), 0);
                // For "row[2]" the tag is "row" and the number is read from "2]", which relies on
                // intValue stopping at the bracket. Counting from 0, this is the third row.
                next = node->getNthChildWithTag(tag.getString(), decimalValue(digits));
            } else {
                next = node->getNthChildWithTag(s, 0);
            }
        } else if (const char* lc = std::strchr(s, '{')) {
            // Without a closing brace next stays null and the step fails below.
            const char* rc = std::strchr(lc + 1, '}');
            if (rc) {
                StringBuffer tag(s, static_cast<int32_t>(lc - s), 0);
                StringBuffer text(lc + 1, static_cast<int32_t>(rc - lc - 1), 0);
                // The tag narrows the choice when one is written.
                const int32_t count = node->getNumChildren();
                // The test on next ends the loop at the first match, so document order decides
                // between equal children.
                for (int32_t i = 0; i < count && !next; ++i) {
                    TreeNode* c = node->getChildAt(i);
                    if (c && (tag.getSize() == 0 || c->tagEquals(tag.getString())) &&
                        c->contentEquals(text.getString()))
                        next = c;
                }
            }
        } else if (step.getSize() == 0) {
            // Lets a path begin with a bar: "|*" reads the current node's own content.
            next = node;
        } else {
            next = node->findChild(s);
        }
        if (!next) return false;
        node = next;
    }
    // The final part.
    if (*p == '\0') return true;
    if (std::strcmp(p, "*") == 0) return out.appendUtf8(node->getContentPtr());
    if (std::strcmp(p, "$") == 0) {
        // moveTo shifts this facade's reference to the node found, and does nothing if it is
        // already current.
        moveTo(node);
        return true;
    }
    if (*p == '(') {
        // "(id)" gives "id". Without a closing parenthesis the rest of the path is the name, and
        // text after a closing one is ignored.
        const char* close = std::strchr(p + 1, ')');
        StringBuffer name(p + 1,
                          close ? static_cast<int32_t>(close - p - 1)
                                : static_cast<int32_t>(std::strlen(p + 1)),
                          0);
        StringBuffer value;
        if (!node->getAttributeValue(name.getString(), value)) return false;
        return out.appendUtf8(value.getString());
    }
    return false;
}

} // namespace tessaro
