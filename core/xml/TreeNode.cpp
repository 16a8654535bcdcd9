#include "core/xml/TreeNode.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/xml/AttributeSet.h"
#include "core/text/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/ParseEngine.h"
#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"
#include "core/xml/TreeInfo.h"
#include "core/containers/_tsQueue.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <cstring>
#include <vector>

namespace tessaro {

namespace {

// Writer checkpoints (1000-1015) and parser checkpoints (1100-1164) in the
// TreeNodeGCP breadcrumb.
void checkpoint(int32_t n) {
    breadcrumbs::set(Breadcrumb::TreeNodeGCP, n);
}

bool isWs(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char* skipWs(const char* p) {
    while (isWs(*p))
        ++p;
    return p;
}

// Appends n bytes of text with the five predefined entity references
// replaced by their characters. Numeric references stay as written. One pass,
// so "&amp;lt;" gives "&lt;" exactly as replacing "&lt;", "&apos;", "&gt;",
// "&quot;" and then "&amp;" over the text would.
bool appendDecoded(StringBuffer& out, const char* s, int32_t n) {
    const char* end = s + n;
    const char* run = s;
    bool ok = true;
    for (const char* p = s; p < end;) {
        if (*p != '&') {
            ++p;
            continue;
        }
        static const struct {
            const char* ref;
            int32_t len;
            char c;
        } refs[] = {{"&lt;", 4, '<'},
                    {"&gt;", 4, '>'},
                    {"&amp;", 5, '&'},
                    {"&quot;", 6, '"'},
                    {"&apos;", 6, '\''}};
        bool hit = false;
        for (const auto& r : refs) {
            if (end - p >= r.len && std::memcmp(p, r.ref, r.len) == 0) {
                ok = ok && out.appendN(run, static_cast<int32_t>(p - run)) && out.appendChar(r.c);
                p += r.len;
                run = p;
                hit = true;
                break;
            }
        }
        if (!hit) ++p;
    }
    return ok && out.appendN(run, static_cast<int32_t>(end - run));
}

// Content of an element with the characters XML reserves escaped ("&" always).
bool appendEscapedContent(StringBuffer& out, const char* s) {
    const char* run = s;
    bool ok = true;
    for (const char* p = s; *p; ++p) {
        const char* rep;
        switch (*p) {
        case '"':
            rep = "&quot;";
            break;
        case '&':
            rep = "&amp;";
            break;
        case '\'':
            rep = "&apos;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        default:
            continue;
        }
        ok = ok && out.appendN(run, static_cast<int32_t>(p - run)) && out.append(rep);
        run = p + 1;
    }
    return ok && out.append(run);
}

// A CDATA section cannot hold "]]>", so such content is written as several
// adjacent sections: each "]]>" becomes "]]" + "]]><![CDATA[" + ">", which a
// reader joins back to the original text.
bool appendCdata(StringBuffer& out, const char* s) {
    bool ok = out.append("<![CDATA[");
    const char* run = s;
    for (const char* hit = std::strstr(run, "]]>"); hit; hit = std::strstr(run, "]]>")) {
        ok = ok && out.appendN(run, static_cast<int32_t>(hit - run + 2)) &&
             out.append("]]><![CDATA[");
        run = hit + 2;
    }
    return ok && out.append(run) && out.append("]]>");
}

bool appendIndent(StringBuffer& out, int32_t level) {
    if (level > TreeNode::kMaxIndentLevel) level = TreeNode::kMaxIndentLevel;
    if (level <= 0) return true;
    return out.appendCharN(' ', 4 * level);
}

bool startsWithIgnoreCase(const char* p, const char* s) {
    for (; *s; ++p, ++s) {
        char a = *p, b = *s;
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Life and structure

TreeNode::TreeNode() = default;

TreeNode::~TreeNode() {
    m_validity = kDead;
    delete m_tag;
    m_tag = nullptr;
    delete m_content;
    m_content = nullptr;
    delete m_attributes;
    m_attributes = nullptr;
    freeDescendants();
    if (m_tree && m_tree->isValid() && m_tree->m_root == this) delete m_tree;
    m_tree = nullptr;
    m_parent = m_next = m_prev = nullptr;
    m_refCount = 0;
}

void TreeNode::deleteChildren() {
    if (isValid()) freeDescendants();
}

void TreeNode::freeDescendants() {
    if (m_children) {
        // Descendants are freed from a work list rather than by each child's
        // destructor in turn, so the depth of the tree never reaches the stack.
        std::vector<TreeNode*> work;
        auto take = [&work](ExtPtrArray* list) {
            const int32_t n = list->getSize();
            for (int32_t i = 0; i < n; ++i) {
                auto* c = static_cast<TreeNode*>(list->elementAt(i));
                if (c && c->isValid()) work.push_back(c);
            }
            list->removeAllNoDelete();
        };
        take(m_children);
        while (!work.empty()) {
            TreeNode* c = work.back();
            work.pop_back();
            if (c->m_children) take(c->m_children);
            // Only this destructor frees the record of the document.
            c->m_tree = nullptr;
            delete c;
        }
        delete m_children;
        m_children = nullptr;
    }
}

TreeNode* TreeNode::createRoot(const char* tag) {
    auto* node = new TreeNode();
    if (tag && *tag) node->setTag(tag);
    node->m_tree = new TreeInfo();
    node->m_tree->m_root = node;
    return node;
}

TreeNode* TreeNode::createChild(TreeNode* parent, const char* tag) {
    if (!parent) return createRoot(tag);
    if (!parent->isValid()) return nullptr;
    auto* node = new TreeNode();
    if (tag && *tag) node->setTag(tag);
    parent->attach(node);
    return node;
}

bool TreeNode::appendChild(TreeNode* node) {
    if (!isValid() || !node || !node->isValid() || node == this) return false;
    if (node->m_parent && node->m_parent != this) return false;
    if (node->m_tree && node->m_tree == m_tree) return false;
    // Appending one's own ancestor would make a cycle; an ancestor always
    // shares the document, which the test above refused already. A node that
    // is the root of its own document brings that document's holders along.
    if (node->m_tree) {
        TreeInfo* other = node->m_tree;
        if (other->isValid()) {
            if (m_tree && m_tree->isValid()) m_tree->m_refCount += other->m_refCount;
            if (other->m_root == node) {
                other->m_root = nullptr;
                delete other;
            }
        }
        node->m_tree = nullptr;
    }
    return attach(node);
}

bool TreeNode::attach(TreeNode* node) {
    if (!m_children) {
        int32_t cap = 5;
        if (m_prev && m_prev->isValid() && m_prev->m_children && m_prev->m_children->getSize() > 0)
            cap = m_prev->m_children->getSize();
        m_children = new ExtPtrArray(cap, 5);
    }
    TreeNode* last = static_cast<TreeNode*>(m_children->lastElement());
    if (last && last->isValid()) {
        last->m_next = node;
        node->m_prev = last;
    } else {
        node->m_prev = nullptr;
    }
    node->m_next = nullptr;
    node->m_parent = this;
    m_children->appendPtr(node);
    if (!node->m_children || node->m_children->getSize() == 0)
        node->m_tree = m_tree;
    else
        node->setTreeOfSubtree(m_tree);
    return true;
}

void TreeNode::setTreeOfSubtree(TreeInfo* tree) {
    std::vector<TreeNode*> work{this};
    while (!work.empty()) {
        TreeNode* n = work.back();
        work.pop_back();
        n->m_tree = tree;
        if (!n->m_children) continue;
        for (int32_t i = 0; i < n->m_children->getSize(); ++i) {
            auto* c = static_cast<TreeNode*>(n->m_children->elementAt(i));
            if (c && c->isValid()) work.push_back(c);
        }
    }
}

void TreeNode::deleteTree() {
    if (!isValid()) return;
    TreeNode* root = getRoot();
    if (root) delete root;
}

int32_t TreeNode::getNumChildren() const {
    if (!isValid() || !m_children) return 0;
    return m_children->getSize();
}

TreeNode* TreeNode::getChildAt(int32_t index) const {
    if (!isValid() || !m_children) return nullptr;
    auto* c = static_cast<TreeNode*>(m_children->elementAt(index));
    return c && c->isValid() ? c : nullptr;
}

TreeNode* TreeNode::getParent() const {
    if (!isValid() || !m_parent || !m_parent->isValid()) return nullptr;
    return m_parent;
}

TreeNode* TreeNode::getNextSibling() const {
    if (!isValid() || !m_next || !m_next->isValid()) return nullptr;
    return m_next;
}

TreeNode* TreeNode::getPrevSibling() const {
    if (!isValid() || !m_prev || !m_prev->isValid()) return nullptr;
    return m_prev;
}

TreeNode* TreeNode::getRoot() const {
    if (!isValid()) return nullptr;
    if (m_tree && m_tree->isValid() && m_tree->m_root && m_tree->m_root->isValid())
        return m_tree->m_root;
    // A detached subtree (no record): walk up.
    const TreeNode* n = this;
    while (n->m_parent && n->m_parent->isValid())
        n = n->m_parent;
    return const_cast<TreeNode*>(n);
}

bool TreeNode::isRoot() const {
    return isValid() && m_tree && m_tree->isValid() && m_tree->m_root == this;
}

// ---------------------------------------------------------------------------
// Reference counting

void TreeNode::addRef() {
    if (!isValid()) return;
    ++m_refCount;
    if (m_tree && m_tree->isValid()) ++m_tree->m_refCount;
}

bool TreeNode::release() {
    if (!isValid()) return false;
    bool treePositive = false;
    if (m_tree && m_tree->isValid() && m_tree->m_refCount > 0) {
        --m_tree->m_refCount;
        treePositive = true;
    }
    bool nodePositive = false;
    if (m_refCount > 0) {
        --m_refCount;
        nodePositive = true;
    }
    return treePositive && nodePositive;
}

int32_t TreeNode::getTreeRefCount() const {
    if (!isValid() || !m_tree || !m_tree->isValid()) return 0;
    return m_tree->m_refCount;
}

// ---------------------------------------------------------------------------
// Tag, content, attributes

void TreeNode::setTag(const char* tag) {
    if (!isValid()) return;
    if (!tag) {
        if (m_tag) m_tag->clear();
        return;
    }
    if (!m_tag)
        m_tag = new StringBuffer(tag);
    else
        m_tag->setString(tag);
    m_tag->keepNameChars();
    m_tag->shrinkToFit();
}

const char* TreeNode::getTag() const {
    if (!isValid() || !m_tag) return "";
    return m_tag->getString();
}

bool TreeNode::tagEquals(const char* tag) const {
    if (!isValid()) return false;
    const char* mine = getTag();
    if (!tag) tag = "";
    // The first byte settles most comparisons in a search.
    return *mine == *tag && std::strcmp(mine, tag) == 0;
}

void TreeNode::setContent(const char* text) {
    if (!isValid()) return;
    if (!text) {
        delete m_content;
        m_content = nullptr;
        return;
    }
    setContentN(text, static_cast<int32_t>(std::strlen(text)));
}

bool TreeNode::setContentN(const char* text, int32_t n) {
    if (!isValid()) return false;
    if (!m_content) m_content = new StringBuffer(n > 0 ? n + 1 : 16);
    m_content->clear();
    m_content->setCharsetTag(StringBuffer::kTagUtf8);
    return m_content->appendN(text, n);
}

bool TreeNode::appendContent(const char* text, int32_t n) {
    StringBuffer* c = getContentBuffer();
    return c && c->appendN(text, n);
}

const char* TreeNode::getContentPtr() const {
    if (!isValid() || !m_content) return "";
    return m_content->getString();
}

int32_t TreeNode::getContentLength() const {
    if (!isValid() || !m_content) return 0;
    return m_content->getSize();
}

int32_t TreeNode::getContentInt() const {
    if (!isValid() || !m_content) return 0;
    return m_content->intValue();
}

StringBuffer* TreeNode::getContentBuffer(int32_t capacity) {
    if (!isValid()) return nullptr;
    if (!m_content) {
        m_content = new StringBuffer(capacity);
        m_content->setCharsetTag(StringBuffer::kTagUtf8);
    }
    return m_content;
}

bool TreeNode::hasContent() const {
    return isValid() && m_content && m_content->getSize() > 0;
}

bool TreeNode::contentEquals(const char* text) const {
    if (!isValid()) return false;
    return std::strcmp(getContentPtr(), text ? text : "") == 0;
}

AttributeSet* TreeNode::ensureAttributes() {
    if (!m_attributes) m_attributes = new AttributeSet();
    return m_attributes;
}

bool TreeNode::addAttribute(const char* name, const char* value) {
    if (!name) return false;
    return addAttributeN(name, static_cast<int32_t>(std::strlen(name)), value,
                         value ? static_cast<int32_t>(std::strlen(value)) : 0);
}

bool TreeNode::addAttributeN(const char* name, int32_t nameLen, const char* value,
                             int32_t valueLen) {
    if (!isValid() || !name || nameLen <= 0) return false;
    StringBuffer clean;
    clean.appendN(name, nameLen);
    clean.keepNameChars();
    if (clean.getSize() == 0) return false;
    // A name may not start with a digit, "-" or ".", so such names get an "A".
    const char first = name[0];
    if ((first >= '0' && first <= '9') || first == '-' || first == '.') clean.prepend("A");
    return ensureAttributes()->add(clean.getString(), clean.getSize(), value, value ? valueLen : 0);
}

bool TreeNode::getAttributeValue(const char* name, StringBuffer& out) const {
    if (!isValid() || !m_attributes) return false;
    return m_attributes->getValue(name, out);
}

bool TreeNode::hasAttribute(const char* name) const {
    return isValid() && m_attributes && m_attributes->hasAttribute(name);
}

bool TreeNode::hasAttrWithValue(const char* name, const char* value) const {
    return isValid() && m_attributes && m_attributes->hasAttrWithValue(name, value);
}

int32_t TreeNode::removeAttribute(const char* name) {
    if (!isValid() || !m_attributes) return 0;
    return m_attributes->removeAll(name);
}

bool TreeNode::updateAttribute(const char* name, const char* value) {
    if (!isValid() || !name) return false;
    removeAttribute(name);
    return addAttribute(name, value);
}

int32_t TreeNode::getNumAttributes() const {
    return isValid() && m_attributes ? m_attributes->count() : 0;
}

bool TreeNode::getAttributeName(int32_t index, StringBuffer& out) const {
    if (!isValid() || !m_attributes) return false;
    return m_attributes->getNameAt(index, out);
}

bool TreeNode::getAttributeValueAt(int32_t index, StringBuffer& out) const {
    if (!isValid() || !m_attributes) return false;
    return m_attributes->getValueAt(index, out);
}

bool TreeNode::getDeclEncoding(StringBuffer& out, bool& found) const {
    found = false;
    if (!isValid() || !m_tree || !m_tree->isValid() || !m_tree->m_declaration) return false;
    found = m_tree->m_declaration->getAttributeValue("encoding", out);
    return found;
}

bool TreeNode::getStandalone(StringBuffer& out, bool& found) const {
    found = false;
    if (!isValid() || !m_tree || !m_tree->isValid() || !m_tree->m_declaration) return false;
    found = m_tree->m_declaration->getAttributeValue("standalone", out);
    return found;
}

bool TreeNode::setDeclEncoding(const char* encoding) {
    if (!isValid() || !m_tree || !m_tree->isValid()) return false;
    if (!m_tree->m_declaration) {
        m_tree->m_declaration = new TreeNode();
        m_tree->m_declaration->setTag("xml");
        m_tree->m_declaration->addAttribute("version", "1.0");
    }
    return m_tree->m_declaration->updateAttribute("encoding", encoding ? encoding : "");
}

// ---------------------------------------------------------------------------
// Searches

TreeNode* TreeNode::findChild(const char* tag, const char* attrName, const char* attrValue) const {
    const int32_t n = getNumChildren();
    for (int32_t i = 0; i < n; ++i) {
        TreeNode* c = getChildAt(i);
        if (!c || !c->tagEquals(tag)) continue;
        if (attrName && !c->hasAttrWithValue(attrName, attrValue)) continue;
        return c;
    }
    return nullptr;
}

TreeNode* TreeNode::getNthChildWithTag(const char* tag, int32_t n) const {
    const int32_t count = getNumChildren();
    for (int32_t i = 0; i < count; ++i) {
        TreeNode* c = getChildAt(i);
        if (c && c->tagEquals(tag) && n-- == 0) return c;
    }
    return nullptr;
}

TreeNode* TreeNode::getNthChildWithContent(const char* content, int32_t n) const {
    const int32_t count = getNumChildren();
    for (int32_t i = 0; i < count; ++i) {
        TreeNode* c = getChildAt(i);
        if (c && c->contentEquals(content) && n-- == 0) return c;
    }
    return nullptr;
}

namespace {

// Breadth-first walk: a work queue of nodes to test and a second queue of
// tested nodes whose children are still to come. Stops at the first node the
// predicate accepts once `after` (when given) has been passed.
template <class Pred>
TreeNode* breadthFirst(const TreeNode* start, const TreeNode* after, Pred pred) {
    if (!start || !start->isValid()) return nullptr;
    _tsQueue work;
    _tsQueue parents;
    work.push(const_cast<TreeNode*>(start));
    bool passed = after == nullptr;
    for (;;) {
        if (work.isEmpty()) {
            if (parents.isEmpty()) return nullptr;
            auto* p = static_cast<TreeNode*>(parents.pop());
            const int32_t n = p->getNumChildren();
            for (int32_t i = 0; i < n; ++i)
                if (TreeNode* c = p->getChildAt(i)) work.push(c);
            continue;
        }
        auto* node = static_cast<TreeNode*>(work.pop());
        if (passed && pred(node)) return node;
        if (node == after) passed = true;
        if (node->getNumChildren() > 0) parents.push(node);
    }
}

} // namespace

TreeNode* TreeNode::findDescendantByTag(const char* tag, const TreeNode* after) const {
    return breadthFirst(this, after, [tag](TreeNode* n) { return n->tagEquals(tag); });
}

TreeNode* TreeNode::findDescendantWithContent(const char* tag, const char* pattern,
                                              const TreeNode* after) const {
    if (!pattern) pattern = "";
    return breadthFirst(this, after, [tag, pattern](TreeNode* n) {
        return n->tagEquals(tag) && wildcardMatch(n->getContentPtr(), pattern, true);
    });
}

TreeNode* TreeNode::findDescendantWithAttr(const char* tag, const char* attrName,
                                           const char* pattern, const TreeNode* after) const {
    return breadthFirst(this, after, [tag, attrName, pattern](TreeNode* n) {
        return n->tagEquals(tag) && n->m_attributes &&
               n->m_attributes->valueMatches(attrName, pattern);
    });
}

// ---------------------------------------------------------------------------
// Writer

bool TreeNode::emitStart(StringBuffer& out, int32_t index, int32_t level, bool skipDeclaration,
                         bool& open) {
    open = false;
    bool ok = true;
    if (isRoot()) {
        checkpoint(1001);
        TreeInfo* info = m_tree;
        TreeNode* decl = info->m_declaration;
        if (!skipDeclaration && decl && decl->isValid()) {
            ok = ok && out.append("<?xml");
            // "standalone" must come last in a declaration.
            StringBuffer standalone;
            if (decl->getAttributeValue("standalone", standalone))
                decl->updateAttribute("standalone", standalone.getString());
            if (decl->m_attributes) ok = ok && decl->m_attributes->serialize(out);
            ok = ok && out.append(" ?>\r\n");
        }
        checkpoint(1002);
        for (int32_t i = 0; i < info->m_stylesheets.getSize(); ++i) {
            auto* s = static_cast<TreeNode*>(info->m_stylesheets.elementAt(i));
            if (!s || !s->isValid() || !s->m_attributes) continue;
            ok = ok && out.append("<?xml-stylesheet") && s->m_attributes->serialize(out) &&
                 out.append(" ?>\r\n");
        }
        if (info->m_doctype && info->m_doctype->getSize() > 0)
            ok = ok && out.appendSb(*info->m_doctype) && out.append("\r\n");
        if (info->m_otherPis && info->m_otherPis->getSize() > 0)
            ok = ok && out.appendSb(*info->m_otherPis) && out.append("\r\n");
    }
    checkpoint(1003);
    if (index == 0) ok = ok && out.append("\r\n");
    ok = ok && appendIndent(out, level) && out.appendChar('<');
    const char* tag = getTag();
    ok = ok && out.append(*tag ? tag : "nothing");
    if (m_attributes) ok = ok && m_attributes->serialize(out);
    if (!m_content && !m_children) {
        checkpoint(1004);
        return ok && out.append(" />\r\n");
    }
    ok = ok && out.appendChar('>');
    if (m_content) {
        checkpoint(1005);
        if (m_cdata)
            ok = ok && appendCdata(out, m_content->getString());
        else
            ok = ok && appendEscapedContent(out, m_content->getString());
    }
    open = true;
    return ok;
}

bool TreeNode::emitEnd(StringBuffer& out, int32_t level) {
    checkpoint(1006);
    bool ok = true;
    if (m_children || out.lastChar() == '\n') ok = appendIndent(out, level);
    const char* tag = getTag();
    return ok && out.append("</") && out.append(*tag ? tag : "nothing") && out.append(">\r\n");
}

bool TreeNode::emitXml(StringBuffer& out, int32_t index, int32_t level, bool skipDeclaration) {
    if (!isValid()) return false;
    checkpoint(1000);
    // Nothing for a node whose document record is gone.
    if (m_tree && !m_tree->isValid()) return true;
    struct Frame {
        TreeNode* node;
        int32_t level;
        int32_t nextChild;
    };
    bool open = false;
    if (!emitStart(out, index, level, skipDeclaration, open)) return false;
    if (!open) return true;
    std::vector<Frame> stack{{this, level, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.node->m_children && f.nextChild < f.node->m_children->getSize()) {
            const int32_t i = f.nextChild++;
            TreeNode* c = f.node->getChildAt(i);
            if (!c) continue;
            const int32_t childLevel = f.level + 1;
            if (!c->emitStart(out, i, childLevel, true, open)) return false;
            if (open) stack.push_back({c, childLevel, 0});
            continue;
        }
        if (!f.node->emitEnd(out, f.level)) return false;
        stack.pop_back();
    }
    checkpoint(1015);
    return true;
}

// ---------------------------------------------------------------------------
// Parser

// One forward pass over NUL-terminated text; see TreeNode::parseXml.
class XmlParser {
public:
    XmlParser(const char* text, LogBase& log, ProgressMonitor* progress, bool trim)
        : m_p(text), m_start(text), m_log(log), m_progress(progress), m_trim(trim) {
        m_sheets.setOwnsItems(true);
    }
    ~XmlParser() { delete m_decl; }

    // The document, or null when there is none or the monitor stopped it.
    TreeNode* run();
    const char* position() const { return m_p; }
    bool aborted() const { return m_aborted; }

private:
    bool readContent();
    bool markup();
    bool cdata();
    bool element();
    void closeCurrent();
    void finishDocument(TreeNode* root);
    void readPseudoAttributes(TreeNode* node);

    const char* m_p;
    const char* m_start;
    LogBase& m_log;
    ProgressMonitor* m_progress;
    bool m_aborted = false;
    bool m_trim;
    TreeNode* m_cur = nullptr;
    TreeNode* m_finished = nullptr;
    TreeNode* m_decl = nullptr;
    ExtPtrArray m_sheets;
    StringBuffer m_doctype;
    StringBuffer m_otherPis;
    StringBuffer m_scratch;
    // An attribute's name and value while it is read.
    StringBuffer m_name;
    StringBuffer m_value;
};

TreeNode* XmlParser::run() {
    checkpoint(1100);
    // Progress counts bytes of the text, reported as each element closes.
    if (m_progress && *m_p) m_progress->reset(static_cast<int64_t>(std::strlen(m_p)));
    while (*m_p && !m_aborted) {
        if (!m_cur) {
            m_p = skipWs(m_p);
            if (!*m_p) break;
            m_p = std::strchr(m_p, '<');
            if (!m_p) {
                m_p = "";
                break;
            }
            ++m_p;
        } else if (!readContent()) {
            break;
        }
        if (!markup()) break;
    }
    checkpoint(1160);
    if (m_cur) {
        TreeNode* open = m_cur->getRoot();
        m_cur = nullptr;
        if (m_finished || m_aborted)
            open->deleteTree();
        else
            finishDocument(open);
    }
    checkpoint(1164);
    if (m_aborted) {
        // Stopped by the monitor: no partial document.
        if (m_finished) m_finished->deleteTree();
        m_finished = nullptr;
        m_log.LogError("XML parsing aborted by the application");
    } else if (m_progress && *m_start) {
        m_progress->finish();
    }
    return m_finished;
}

// Inside an element: the text up to the next "<" joins the content. Returns
// false at the end of the text, else leaves the cursor behind the "<".
bool XmlParser::readContent() {
    checkpoint(1110);
    const char* wsStart = m_p;
    m_p = skipWs(m_p);
    const int32_t wsLen = m_trim ? 0 : static_cast<int32_t>(m_p - wsStart);
    const char* text = m_p;
    const char* lt = std::strchr(m_p, '<');
    m_p = lt ? lt : m_p + std::strlen(m_p);
    const char* end = m_p;
    if (m_trim)
        while (end > text && isWs(end[-1]))
            --end;
    if (end > text) {
        StringBuffer* c = m_cur->m_content;
        if (!c) {
            // Sized for this text: most elements get their content in one
            // piece, and a fixed larger block per element adds up.
            c = m_cur->getContentBuffer(static_cast<int32_t>(end - text) + wsLen + 1);
            c->appendN(wsStart, wsLen);
        } else {
            const bool had = c->getSize() > 0;
            c->appendN(wsStart, wsLen);
            if (had) c->appendChar(' ');
        }
        // References are replaced in the new text only, so text decoded by an
        // earlier piece (or a CDATA section) is never decoded a second time.
        appendDecoded(*c, text, static_cast<int32_t>(end - text));
    }
    if (!*m_p) return false;
    ++m_p;
    return true;
}

// The cursor stands behind a "<". Returns false when parsing stops.
bool XmlParser::markup() {
    for (;;) {
        checkpoint(1120);
        const char c = *m_p;
        if (c == '\0') return false;
        if (c == '!') {
            if (m_cur && std::strncmp(m_p, "![CDATA[", 8) == 0) {
                if (!cdata()) return false;
                continue; // the cursor is behind the next "<"
            }
            if (std::strncmp(m_p, "!--", 3) == 0) {
                const char* end = std::strstr(m_p + 3, "-->");
                if (!end) {
                    m_log.LogError("Unclosed comment");
                    m_p += std::strlen(m_p);
                    return false;
                }
                m_p = end + 3;
                return true;
            }
            if (startsWithIgnoreCase(m_p, "!DOCTYPE")) {
                checkpoint(1125);
                StringBuffer decl;
                decl.appendChar('<');
                int32_t depth = 1;
                const char* q = m_p;
                for (; *q; ++q) {
                    if (*q == '>') {
                        if (--depth == 0) break;
                    } else if (*q == '<') {
                        ++depth;
                    }
                }
                if (!*q) {
                    m_log.LogError("Failed to parse DTD");
                    m_p = q;
                    return false;
                }
                decl.appendN(m_p, static_cast<int32_t>(q + 1 - m_p));
                decl.appendChar('\n');
                m_doctype.appendSb(decl);
                m_p = q + 1;
                return true;
            }
            const char* gt = std::strchr(m_p, '>');
            m_p = gt ? gt + 1 : m_p + std::strlen(m_p);
            return true;
        }
        if (c == '?') {
            checkpoint(1130);
            if (startsWithIgnoreCase(m_p + 1, "xml ")) {
                m_p += 5;
                delete m_decl;
                m_decl = TreeNode::createDetached("xml");
                readPseudoAttributes(m_decl);
                return true;
            }
            if (startsWithIgnoreCase(m_p + 1, "xml-stylesheet")) {
                m_p += 15;
                TreeNode* sheet = TreeNode::createDetached("xml-stylesheet");
                m_sheets.appendPtr(sheet);
                readPseudoAttributes(sheet);
                return true;
            }
            const char* end = std::strstr(m_p, "?>");
            const char* stop = end ? end + 2 : m_p + std::strlen(m_p);
            m_otherPis.appendChar('<');
            m_otherPis.appendN(m_p, static_cast<int32_t>(stop - m_p));
            m_otherPis.appendChar('\n');
            m_p = stop;
            return true;
        }
        if (c == '/') {
            checkpoint(1140);
            const char* q = m_p + 1;
            while (*q && *q != '>' && *q != '<')
                ++q;
            if (*q == '>') {
                m_p = q + 1;
            } else {
                if (*q == '<') {
                    m_log.LogError("Error in closing tag");
                    m_log.LogData("error_tag", m_cur ? m_cur->getTag() : "");
                }
                m_p = q;
            }
            closeCurrent();
            return true;
        }
        if (isWs(c)) {
            m_p = skipWs(m_p);
            if (!*m_p) return false;
        }
        return element();
    }
}

// Behind "<![CDATA[": the section and any that follow directly join the
// content unchanged. Leaves the cursor behind the next "<"; false at the end.
bool XmlParser::cdata() {
    checkpoint(1150);
    for (;;) {
        m_p += 8;
        const char* end = std::strstr(m_p, "]]>");
        const int32_t n =
            end ? static_cast<int32_t>(end - m_p) : static_cast<int32_t>(std::strlen(m_p));
        m_cur->appendContent(m_p, n);
        m_cur->setCdata(true);
        if (!end) {
            m_p += n;
            return false;
        }
        const char* lt = std::strchr(end + 3, '<');
        if (!lt) {
            m_p = end + 3 + std::strlen(end + 3);
            return false;
        }
        m_p = lt + 1;
        if (std::strncmp(m_p, "![CDATA[", 8) != 0) return true;
    }
}

bool XmlParser::element() {
    checkpoint(1155);
    const char* start = m_p;
    while (*m_p && !isWs(*m_p) && *m_p != '/' && *m_p != '>')
        ++m_p;
    if (!*m_p) return false;
    m_scratch.clear();
    m_scratch.appendN(start, static_cast<int32_t>(m_p - start));
    TreeNode* node = TreeNode::createChild(m_cur, m_scratch.getString());
    if (!node) return false;
    m_cur = node;
    bool empty = false;
    if (*m_p == '/') {
        empty = true;
        ++m_p;
    }
    StringBuffer& name = m_name;
    StringBuffer& value = m_value;
    for (;;) {
        m_p = skipWs(m_p);
        if (!*m_p) return false;
        if (*m_p == '>') {
            ++m_p;
            break;
        }
        if (*m_p == '/') {
            empty = true;
            ++m_p;
            continue;
        }
        name.clear();
        value.clear();
        for (; *m_p && !isWs(*m_p) && *m_p != '=' && *m_p != '/' && *m_p != '>'; ++m_p)
            if (*m_p != '"' && *m_p != '\'' && *m_p != '<') name.appendChar(*m_p);
        m_p = skipWs(m_p);
        if (*m_p == '=') {
            m_p = skipWs(m_p + 1);
            const char* v = m_p;
            if (*m_p == '"' || *m_p == '\'') {
                const char* q = std::strchr(m_p + 1, *m_p);
                v = m_p + 1;
                m_p = q ? q : v + std::strlen(v);
                appendDecoded(value, v, static_cast<int32_t>(m_p - v));
                if (*m_p) ++m_p;
            } else {
                // An unquoted value ends at white space, ">" or "/>", so one
                // missing pair of quotes cannot swallow the rest of the text.
                while (*m_p && !isWs(*m_p) && *m_p != '>' && !(*m_p == '/' && m_p[1] == '>'))
                    ++m_p;
                appendDecoded(value, v, static_cast<int32_t>(m_p - v));
            }
        }
        if (name.getSize() > 0)
            node->addAttributeN(name.getString(), name.getSize(), value.getString(),
                                value.getSize());
    }
    if (empty) closeCurrent();
    return true;
}

void XmlParser::closeCurrent() {
    if (!m_cur) return;
    if (m_progress) {
        bool stop = false;
        m_progress->setDone64(static_cast<int64_t>(m_p - m_start), stop);
        if (stop) m_aborted = true;
    }
    TreeNode* parent = m_cur->getParent();
    if (!parent) {
        TreeNode* root = m_cur;
        m_cur = nullptr;
        finishDocument(root);
        return;
    }
    m_cur = parent;
}

void XmlParser::finishDocument(TreeNode* root) {
    checkpoint(1158);
    TreeInfo* info = root->getTreeInfo();
    if (info && info->isValid()) {
        if (m_decl) {
            delete info->m_declaration;
            info->m_declaration = m_decl;
            m_decl = nullptr;
        }
        while (m_sheets.getSize() > 0)
            info->m_stylesheets.appendPtr(m_sheets.removeAt(0));
        if (m_doctype.getSize() > 0) {
            delete info->m_doctype;
            info->m_doctype = new StringBuffer(m_doctype);
            m_doctype.clear();
        }
        if (m_otherPis.getSize() > 0) {
            delete info->m_otherPis;
            info->m_otherPis = new StringBuffer(m_otherPis);
            m_otherPis.clear();
        }
    }
    // Several top-level elements: only the last one is kept.
    if (m_finished && m_finished != root) m_finished->deleteTree();
    m_finished = root;
}

// Pseudo-attributes of the declaration and of xml-stylesheet, through ">".
void XmlParser::readPseudoAttributes(TreeNode* node) {
    StringBuffer name;
    StringBuffer value;
    for (;;) {
        while (isWs(*m_p) || *m_p == '?')
            ++m_p;
        if (!*m_p) return;
        if (*m_p == '>') {
            ++m_p;
            return;
        }
        name.clear();
        value.clear();
        for (; *m_p && !isWs(*m_p) && *m_p != '=' && *m_p != '?' && *m_p != '>'; ++m_p)
            if (*m_p != '"') name.appendChar(*m_p);
        if (*m_p == '=') {
            m_p = skipWs(m_p + 1);
            const bool quoted = *m_p == '"' || *m_p == '\'';
            if (quoted) ++m_p;
            const char* v = m_p;
            while (*m_p && *m_p != '"' && *m_p != '\'' && *m_p != '\r' && *m_p != '\n' &&
                   (quoted || (!isWs(*m_p) && !(*m_p == '?' && m_p[1] == '>'))))
                ++m_p;
            appendDecoded(value, v, static_cast<int32_t>(m_p - v));
            value.removeChar('"');
            if (quoted && (*m_p == '"' || *m_p == '\'')) ++m_p;
        }
        if (name.getSize() > 0) node->addAttribute(name.getString(), value.getString());
    }
}

TreeNode* TreeNode::createDetached(const char* tag) {
    auto* node = new TreeNode();
    node->setTag(tag);
    return node;
}

bool TreeNode::parseXml(ParseEngine& text, LogBase* log, ProgressMonitor* progress, bool trim,
                        TreeNode*& root) {
    LogNull none;
    XmlParser parser(text.current(), log ? *log : none, progress, trim);
    root = parser.run();
    text.setPosition(text.getPosition() + static_cast<int32_t>(parser.position() - text.current()));
    return !parser.aborted();
}

TreeNode* TreeNode::parseXmlSb(const StringBuffer& text, LogBase* log, bool trim,
                               ProgressMonitor* progress) {
    return parseXmlText(text.getString(), log, trim, progress);
}

TreeNode* TreeNode::parseXmlText(const char* text, LogBase* log, bool trim,
                                 ProgressMonitor* progress) {
    LogNull none;
    XmlParser parser(text ? text : "", log ? *log : none, progress, trim);
    return parser.run();
}

// ---------------------------------------------------------------------------
// Files

namespace {

bool loadXmlFileBytes(const char* path, DataBuffer& out, LogBase& log) {
    using namespace platform;
    FileHandle h = createFile(path, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting,
                              kFileAttributeNormal);
    if (h == kInvalidFileHandle) {
        log.LogError("Failed to open file");
        log.LogData("path", path);
        log.LogWindowsError(getLastError());
        return false;
    }
    int64_t size = 0;
    bool ok = getFileSizeEx(h, &size);
    if (ok && size > TreeNode::kMaxXmlFileSize) {
        log.LogError("XML file too large");
        log.LogDataInt64("fileSize", size);
        ok = false;
    }
    if (ok && size > 0) {
        ok = out.ensureBuffer(static_cast<uint32_t>(size) + 1);
        uint32_t got = 0;
        ok = ok && readFile(h, out.getData(), static_cast<uint32_t>(size), &got);
        if (ok) out.setDataSize(got);
        if (!ok) log.LogError("Failed to read file");
    }
    closeHandle(h);
    return ok;
}

} // namespace

bool normalizeXmlBytes(DataBuffer& data, LogBase& log) {
    const uint32_t n = data.getSize();
    const unsigned char* b = data.getData();
    EncodingConvert conv;
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        const int32_t from = b[0] == 0xFF ? 1200 : 1201;
        DataBuffer utf8;
        conv.convert(from, 65001, b + 2, n - 2, utf8);
        data.takeFrom(utf8);
        return true;
    }
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        data.discardFront(3);
        return true;
    }
    // The declaration's encoding, read from a copy without blanks.
    const uint32_t scan = n < 4096 ? n : 4096;
    StringBuffer head(reinterpret_cast<const char*>(b), static_cast<int32_t>(scan), 0);
    const char* start = stristr(head.getString(), "<?xml");
    if (!start) return true;
    const char* gt = std::strchr(start, '>');
    if (!gt) return true;
    StringBuffer decl(start, static_cast<int32_t>(gt - start), 0);
    decl.removeChar(' ');
    decl.toLowerCase();
    const char* enc = std::strstr(decl.getString(), "encoding=");
    if (!enc) return true;
    enc += 9;
    if (*enc != '"' && *enc != '\'') return true;
    ++enc;
    const char* close = std::strchr(enc, '"');
    if (!close) close = std::strchr(enc, '\'');
    if (!close || close == enc) return true;
    StringBuffer name(enc, static_cast<int32_t>(close - enc), 0);
    if (name.equals("utf-8")) return true;
    const int32_t cp = charsetNameToCodePage(name.getString());
    if (cp == 0 || cp == 65001) return true;
    DataBuffer utf8;
    if (!conv.convert(cp, 65001, b, n, utf8)) log.LogInfo("Some characters did not convert");
    data.takeFrom(utf8);
    return true;
}

bool TreeNode::loadXmlFileTree(const char* path, LogBase& log, ProgressMonitor* progress, bool trim,
                               TreeNode*& root) {
    root = nullptr;
    DataBuffer data;
    if (!path || !loadXmlFileBytes(path, data, log)) return false;
    normalizeXmlBytes(data, log);
    data.appendByte(0);
    root = parseXmlText(data.getString(), &log, trim, progress);
    if (progress && progress->abortRequested()) return false;
    if (root) {
        StringBuffer enc;
        bool found = false;
        root->getDeclEncoding(enc, found);
        if (found && (enc.equalsIgnoreCase("utf-16") || enc.equalsIgnoreCase("ucs-2") ||
                      enc.equalsIgnoreCase("unicode")))
            root->setDeclEncoding("utf-8");
    }
    return true;
}

} // namespace tessaro
