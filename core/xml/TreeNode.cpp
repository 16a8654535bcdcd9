#include "core/xml/TreeNode.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/_tsQueue.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/ParseEngine.h"
#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"
#include "core/xml/AttributeSet.h"
#include "core/xml/TreeInfo.h"
#include "core/xml/XmlArena.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tessaro {

namespace {

// Writer checkpoints (1000-1015) and parser checkpoints (1100-1164) in the
// TreeNodeGCP breadcrumb.
void checkpoint(int32_t n) {
    breadcrumbs::set(Breadcrumb::TreeNodeGCP, n);
}

// What the parser asks of a byte, one table lookup each: the scans run
// over every byte of a document.
constexpr uint8_t kXmlWs = 1;         // blank, tab, CR, LF
constexpr uint8_t kXmlName = 2;       // kept in a cleaned name (isNameByte)
constexpr uint8_t kXmlTagStop = 4;    // ends an element's name: NUL, white space, "/", ">"
constexpr uint8_t kXmlAttrStop = 8;   // ends an attribute's name: those and "="
constexpr uint8_t kXmlCloseStop = 16; // ends a closing tag: NUL, ">", "<"

const std::array<uint8_t, 256> kXmlByteClass = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool ws = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        uint8_t k = ws ? kXmlWs : 0;
        if (isNameByte(static_cast<unsigned char>(c))) k |= kXmlName;
        if (ws || c == 0 || c == '/' || c == '>') k |= kXmlTagStop | kXmlAttrStop;
        if (c == '=') k |= kXmlAttrStop;
        if (c == 0 || c == '>' || c == '<') k |= kXmlCloseStop;
        t[static_cast<size_t>(c)] = k;
    }
    return t;
}();

bool xmlByteIs(char c, uint8_t cls) {
    return (kXmlByteClass[static_cast<unsigned char>(c)] & cls) != 0;
}

bool isWs(char c) {
    return xmlByteIs(c, kXmlWs);
}

const char* skipWs(const char* p) {
    while (isWs(*p))
        ++p;
    return p;
}

// Writes n bytes of text to dst (room for n bytes) with the five predefined
// entity references replaced by their characters; returns the bytes written.
// Numeric references stay as written. One pass, so "&amp;lt;" gives "&lt;"
// exactly as replacing "&lt;", "&apos;", "&gt;", "&quot;" and then "&amp;"
// over the text would.
// Copies a run of 4 to 16 bytes with no "&" in it as two overlapping words;
// false, copying nothing, for a shorter run or one with an "&".
bool copyPlainShortRun(char* w, const char* p, size_t n) {
    const auto hasAmp = [](uint64_t v) {
        v ^= 0x2626262626262626ull;
        return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0;
    };
    if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + n - 8, 8);
        if (hasAmp(a) || hasAmp(b)) return false;
        std::memcpy(w, &a, 8);
        std::memcpy(w + n - 8, &b, 8);
        return true;
    }
    if (n < 4) return false;
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    if (hasAmp(uint64_t(a) << 32 | b)) return false;
    std::memcpy(w, &a, 4);
    std::memcpy(w + n - 4, &b, 4);
    return true;
}

int32_t decodeInto(char* dst, const char* s, int32_t n) {
    const char* end = s + n;
    char* w = dst;
    for (const char* p = s; p < end;) {
        if (end - p <= 16) {
            // A short run (most values, many texts) without the calls of
            // the long way: in two words when it holds no reference, else
            // byte by byte.
            const size_t left = static_cast<size_t>(end - p);
            if (copyPlainShortRun(w, p, left)) {
                w += left;
                break;
            }
            while (p < end && *p != '&')
                *w++ = *p++;
        } else {
            const char* amp =
                static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
            if (!amp) amp = end;
            std::memcpy(w, p, static_cast<size_t>(amp - p));
            w += amp - p;
            p = amp;
        }
        if (p == end) break;
        const size_t left = static_cast<size_t>(end - p);
        char c = 0;
        size_t len = 0;
        if (left >= 4 && p[2] == 't' && p[3] == ';' && (p[1] == 'l' || p[1] == 'g')) {
            c = p[1] == 'l' ? '<' : '>';
            len = 4;
        } else if (left >= 5 && std::memcmp(p, "&amp;", 5) == 0) {
            c = '&';
            len = 5;
        } else if (left >= 6 && std::memcmp(p, "&quot;", 6) == 0) {
            c = '"';
            len = 6;
        } else if (left >= 6 && std::memcmp(p, "&apos;", 6) == 0) {
            c = '\'';
            len = 6;
        }
        if (len == 0) {
            *w++ = '&';
            ++p;
        } else {
            *w++ = c;
            p += len;
        }
    }
    return static_cast<int32_t>(w - dst);
}

bool appendDecoded(StringBuffer& out, const char* s, int32_t n) {
    std::string decoded(static_cast<size_t>(n), '\0');
    return out.appendN(decoded.data(), decodeInto(decoded.data(), s, n));
}

// About what the pieces of a document take: a few times its text. Only the
// first bytes are looked at, enough to tell a little document from a large.
size_t expectedPieceBytes(const char* text) {
    return 5 * strnlen(text, 4096);
}

bool startsNumberLike(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '.';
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

// A node of the document gets a piece from the heap or a node from another
// document: the parse's chunks no longer hold all of it.
void letGoOfParseChunks(TreeInfo* tree) {
    if (tree && tree->isValid()) tree->m_parseChunks.letGo();
}

} // namespace

// ---------------------------------------------------------------------------
// Life and structure

void* TreeNode::operator new(size_t size) {
    void* p = allocXmlPiece(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void TreeNode::operator delete(void* p) {
    releaseXmlPiece(p);
}

void TreeNode::operator delete(void* p, XmlArena&) {
    releaseXmlPiece(p);
}

TreeNode::~TreeNode() {
    m_validity = kDead;
    releaseXmlPiece(m_tag);
    m_tag = nullptr;
    releaseXmlPiece(m_content);
    m_content = nullptr;
    m_contentLen = 0;
    m_attributes.clear();
    freeDescendants();
    if (m_tree && m_tree->isValid() && m_tree->m_root == this) delete m_tree;
    m_tree = nullptr;
    m_parent = nullptr;
    m_refCount = 0;
}

void TreeNode::deleteChildren() {
    if (isValid()) freeDescendants();
}

void TreeNode::freeDescendants() {
    if (!m_kids) return;
    // Descendants are freed from a work list rather than by each child's
    // destructor in turn, so the depth of the tree never reaches the stack.
    // The walk goes in document order, a parent before its children, which
    // is the order the parser laid the nodes out in memory: each node is
    // visited once, next to the one before it. A node's child list is taken
    // from it before it is deleted and released once its children are gone.
    struct Frame {
        TreeNode** kids;
        int32_t count;
        int32_t next;
    };
    std::vector<Frame> work;
    work.push_back({m_kids, m_numKids, 0});
    m_kids = nullptr;
    m_numKids = 0;
    while (!work.empty()) {
        Frame& f = work.back();
        if (f.next == f.count) {
            releaseXmlPiece(f.kids);
            work.pop_back();
            continue;
        }
        TreeNode* c = f.kids[f.next++];
        if (!c || !c->isValid()) continue;
        if (c->m_kids) {
            work.push_back({c->m_kids, c->m_numKids, 0});
            c->m_kids = nullptr;
            c->m_numKids = 0;
        }
        // Only this destructor frees the record of the document.
        c->m_tree = nullptr;
        delete c;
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
    if (!parent->attach(node)) {
        delete node;
        return nullptr;
    }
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
            letGoOfParseChunks(other);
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
    letGoOfParseChunks(m_tree);
    const size_t capacity = xmlPieceCapacity(m_kids) / sizeof(TreeNode*);
    if (static_cast<size_t>(m_numKids) >= capacity) {
        // A first list as long as the previous sibling's (siblings tend to
        // look alike), then growth by half again.
        size_t want = 4;
        if (m_numKids > 0)
            want = capacity + capacity / 2 + 1;
        else if (const TreeNode* prev = getPrevSibling(); prev && prev->m_numKids > 0)
            want = static_cast<size_t>(prev->m_numKids);
        if (want > static_cast<size_t>(INT32_MAX)) return false;
        auto** kids = static_cast<TreeNode**>(allocXmlPiece(want * sizeof(TreeNode*)));
        if (!kids) return false;
        if (m_numKids > 0)
            std::memcpy(kids, m_kids, static_cast<size_t>(m_numKids) * sizeof(TreeNode*));
        releaseXmlPiece(m_kids);
        m_kids = kids;
    }
    node->m_index = m_numKids;
    node->m_parent = this;
    m_kids[m_numKids++] = node;
    if (node->m_numKids == 0)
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
        for (int32_t i = 0; i < n->m_numKids; ++i) {
            TreeNode* c = n->m_kids[i];
            if (c && c->isValid()) work.push_back(c);
        }
    }
}

void TreeNode::deleteTree() {
    if (!isValid()) return;
    TreeNode* root = getRoot();
    if (!root) return;
    TreeInfo* info = root->m_tree;
    if (info && info->isValid() && info->m_root == root && !info->m_parseChunks.empty()) {
        // Untouched since the parse: the chunks hold every node and piece
        // of the document (see TreeInfo), so they go without a visit.
        XmlChunkList chunks;
        chunks.takeFrom(info->m_parseChunks);
        delete info;
        chunks.freeAll();
        return;
    }
    delete root;
}

int32_t TreeNode::getNumChildren() const {
    return isValid() ? m_numKids : 0;
}

TreeNode* TreeNode::getChildAt(int32_t index) const {
    if (!isValid() || index < 0 || index >= m_numKids) return nullptr;
    TreeNode* c = m_kids[index];
    return c && c->isValid() ? c : nullptr;
}

TreeNode* TreeNode::getParent() const {
    if (!isValid() || !m_parent || !m_parent->isValid()) return nullptr;
    return m_parent;
}

TreeNode* TreeNode::getNextSibling() const {
    return isValid() && m_parent && m_parent->isValid() ? m_parent->getChildAt(m_index + 1)
                                                        : nullptr;
}

TreeNode* TreeNode::getPrevSibling() const {
    return isValid() && m_parent && m_parent->isValid() ? m_parent->getChildAt(m_index - 1)
                                                        : nullptr;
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
        releaseXmlPiece(m_tag);
        m_tag = nullptr;
        return;
    }
    letGoOfParseChunks(m_tree);
    setTagBytes(tag, std::strlen(tag), nullptr);
}

void TreeNode::setTagBytes(const char* s, size_t n, XmlArena* arena) {
    // Room for every byte (cleaning only drops some), filled before the old
    // tag goes: s may be the old tag.
    char* tag = n > 0 ? static_cast<char*>(allocXmlPiece(arena, n + 1)) : nullptr;
    if (n > 0 && !tag) return;
    char* w = tag;
    for (size_t i = 0; i < n; ++i)
        if (xmlByteIs(s[i], kXmlName)) *w++ = s[i];
    if (w == tag) {
        releaseXmlPiece(tag);
        tag = nullptr;
    } else {
        *w = '\0';
    }
    releaseXmlPiece(m_tag);
    m_tag = tag;
}

const char* TreeNode::getTag() const {
    if (!isValid() || !m_tag) return "";
    return m_tag;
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
        releaseXmlPiece(m_content);
        m_content = nullptr;
        m_contentLen = 0;
        return;
    }
    // setContent has no result; setContentN leaves no content when it fails.
    (void)setContentN(text, static_cast<int32_t>(std::strlen(text)));
}

bool TreeNode::setContentN(const char* text, int32_t n) {
    if (!isValid()) return false;
    letGoOfParseChunks(m_tree);
    if (!text || n < 0) n = 0;
    if (m_content && static_cast<size_t>(n) < xmlPieceCapacity(m_content)) {
        // The text may be this content itself.
        if (n > 0) std::memmove(m_content, text, static_cast<size_t>(n));
        m_contentLen = n;
        m_content[n] = '\0';
        return true;
    }
    if (n == INT32_MAX) {
        (void)setContentN(nullptr, 0); // clearing cannot fail
        return false;
    }
    char* c = static_cast<char*>(allocXmlPiece(static_cast<size_t>(n) + 1));
    if (!c) return false;
    if (n > 0) std::memcpy(c, text, static_cast<size_t>(n));
    c[n] = '\0';
    releaseXmlPiece(m_content);
    m_content = c;
    m_contentLen = n;
    return true;
}

char* TreeNode::contentRoom(int32_t extra, XmlArena* arena) {
    const int64_t need = int64_t(m_contentLen) + extra + 1;
    if (extra < 0 || need > INT32_MAX) return nullptr;
    if (!m_content) {
        // A first text gets its exact size: most elements get theirs in one
        // piece.
        m_content = static_cast<char*>(allocXmlPiece(arena, static_cast<size_t>(need)));
        if (!m_content) return nullptr;
        m_content[m_contentLen] = '\0';
        return m_content + m_contentLen;
    }
    const size_t capacity = xmlPieceCapacity(m_content);
    if (static_cast<size_t>(need) <= capacity) return m_content + m_contentLen;
    // A text that keeps growing grows by half again.
    const size_t size =
        std::min<size_t>(std::max(static_cast<size_t>(need), capacity + capacity / 2), INT32_MAX);
    char* c = static_cast<char*>(allocXmlPiece(arena, size));
    if (!c) return nullptr;
    std::memcpy(c, m_content, static_cast<size_t>(m_contentLen));
    c[m_contentLen] = '\0';
    releaseXmlPiece(m_content);
    m_content = c;
    return m_content + m_contentLen;
}

bool TreeNode::appendContentBytes(const char* text, int32_t n, XmlArena* arena) {
    if (!contentRoom(0, arena)) return false;
    if (!text || n <= 0) return true;
    // The text may lie inside this content, which growing moves.
    const bool inside = text >= m_content && text < m_content + m_contentLen;
    const size_t offset = inside ? static_cast<size_t>(text - m_content) : 0;
    char* w = contentRoom(n, arena);
    if (!w) return false;
    std::memmove(w, inside ? m_content + offset : text, static_cast<size_t>(n));
    m_contentLen += n;
    m_content[m_contentLen] = '\0';
    return true;
}

bool TreeNode::appendContent(const char* text, int32_t n) {
    if (!isValid()) return false;
    letGoOfParseChunks(m_tree);
    return appendContentBytes(text, n, nullptr);
}

const char* TreeNode::getContentPtr() const {
    if (!isValid() || !m_content) return "";
    return m_content;
}

int32_t TreeNode::getContentLength() const {
    if (!isValid() || !m_content) return 0;
    return m_contentLen;
}

int32_t TreeNode::getContentInt() const {
    if (!isValid() || !m_content) return 0;
    return leadingDecimalValue(m_content);
}

bool TreeNode::hasContent() const {
    return isValid() && m_content && m_contentLen > 0;
}

bool TreeNode::contentEquals(const char* text) const {
    if (!isValid()) return false;
    return std::strcmp(getContentPtr(), text ? text : "") == 0;
}

bool TreeNode::addAttribute(const char* name, const char* value) {
    if (!name) return false;
    return addAttributeN(name, static_cast<int32_t>(std::strlen(name)), value,
                         value ? static_cast<int32_t>(std::strlen(value)) : 0);
}

bool TreeNode::addAttributeN(const char* name, int32_t nameLen, const char* value,
                             int32_t valueLen) {
    if (!isValid() || !name || nameLen <= 0) return false;
    letGoOfParseChunks(m_tree);
    char small[128];
    std::unique_ptr<char[]> large;
    char* clean = small;
    if (static_cast<size_t>(nameLen) + 1 > sizeof small) {
        large.reset(new (std::nothrow) char[static_cast<size_t>(nameLen) + 1]);
        if (!large) return false;
        clean = large.get();
    }
    // A name may not start with a digit, "-" or ".", so such names get an "A".
    int32_t n = startsNumberLike(name[0]) ? 1 : 0;
    clean[0] = 'A';
    for (int32_t i = 0; i < nameLen; ++i)
        if (isNameByte(static_cast<unsigned char>(name[i]))) clean[n++] = name[i];
    // The first byte, when number-like, is a name byte too, so n counts
    // the "A" only next to it.
    if (n == 0) return false;
    return m_attributes.add(clean, n, value, value ? valueLen : 0);
}

bool TreeNode::getAttributeValue(const char* name, StringBuffer& out) const {
    if (!isValid() || m_attributes.isUnused()) return false;
    return m_attributes.getValue(name, out);
}

bool TreeNode::hasAttribute(const char* name) const {
    return isValid() && !m_attributes.isUnused() && m_attributes.hasAttribute(name);
}

bool TreeNode::hasAttrWithValue(const char* name, const char* value) const {
    return isValid() && !m_attributes.isUnused() && m_attributes.hasAttrWithValue(name, value);
}

int32_t TreeNode::removeAttribute(const char* name) {
    if (!isValid() || m_attributes.isUnused()) return 0;
    return m_attributes.removeAll(name);
}

bool TreeNode::updateAttribute(const char* name, const char* value) {
    if (!isValid() || !name) return false;
    removeAttribute(name);
    return addAttribute(name, value);
}

int32_t TreeNode::getNumAttributes() const {
    return isValid() ? m_attributes.count() : 0;
}

bool TreeNode::getAttributeName(int32_t index, StringBuffer& out) const {
    if (!isValid() || m_attributes.isUnused()) return false;
    return m_attributes.getNameAt(index, out);
}

bool TreeNode::getAttributeValueAt(int32_t index, StringBuffer& out) const {
    if (!isValid() || m_attributes.isUnused()) return false;
    return m_attributes.getValueAt(index, out);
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
        if (!m_tree->m_declaration->addAttribute("version", "1.0")) return false;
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
        return n->tagEquals(tag) && n->m_attributes.valueMatches(attrName, pattern);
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
                ok = ok && decl->updateAttribute("standalone", standalone.getString());
            ok = ok && decl->m_attributes.serialize(out);
            ok = ok && out.append(" ?>\r\n");
        }
        checkpoint(1002);
        for (int32_t i = 0; i < info->m_stylesheets.getSize(); ++i) {
            auto* s = static_cast<TreeNode*>(info->m_stylesheets.elementAt(i));
            if (!s || !s->isValid() || s->m_attributes.isUnused()) continue;
            ok = ok && out.append("<?xml-stylesheet") && s->m_attributes.serialize(out) &&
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
    ok = ok && m_attributes.serialize(out);
    if (!m_content && m_numKids == 0) {
        checkpoint(1004);
        return ok && out.append(" />\r\n");
    }
    ok = ok && out.appendChar('>');
    if (m_content) {
        checkpoint(1005);
        if (m_cdata)
            ok = ok && appendCdata(out, m_content);
        else
            ok = ok && appendEscapedContent(out, m_content);
    }
    open = true;
    return ok;
}

bool TreeNode::emitEnd(StringBuffer& out, int32_t level) {
    checkpoint(1006);
    bool ok = true;
    if (m_numKids > 0 || out.lastChar() == '\n') ok = appendIndent(out, level);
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
        if (f.nextChild < f.node->m_numKids) {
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
        : m_p(text), m_start(text), m_log(log), m_progress(progress), m_trim(trim),
          m_arena(expectedPieceBytes(text)) {
        m_sheets.setOwnsItems(true);
    }
    ~XmlParser() {
        delete m_decl;
        dropSharedTags();
    }

    // The document, or null when there is none or the monitor stopped it.
    TreeNode* run();
    const char* position() const { return m_p; }
    bool aborted() const { return m_aborted; }
    // The document's root was closed by its end tag before the text ended.
    bool rootClosed() const { return m_finished != nullptr && m_finishedClosed; }
    // The top-level elements met (the last one is the document's root).
    int32_t rootCount() const { return m_rootCount; }

private:
    bool readContent();
    bool markup();
    bool cdata();
    bool element();
    // A new element named by n bytes, child of the open one (or a new
    // document), which becomes the open one; null when memory runs out.
    TreeNode* openElement(const char* name, size_t n, bool clean);
    // Gives the node its tag from n bytes that need no cleaning, sharing the
    // piece of an earlier element with the same tag where there is one.
    void sharedTag(TreeNode* node, const char* name, size_t n);
    // Lets go of the tags the table holds (their chunks may then go).
    void dropSharedTags();
    // Room for n packed bytes in m_pairs; false when memory runs out.
    bool pairRoom(size_t n);
    // Packs one attribute into m_pairs as the attribute set stores it.
    void packAttribute(const char* name, const char* nameEnd, const char* value,
                       const char* valueEnd);
    // Gives the node, the innermost open element, the child list collected
    // for it and closes its level.
    void finishChildren(TreeNode* node);
    void closeCurrent();
    void finishDocument(TreeNode* root, bool closed);
    void readPseudoAttributes(TreeNode* node);

    const char* m_p;
    const char* m_start;
    LogBase& m_log;
    ProgressMonitor* m_progress;
    bool m_aborted = false;
    bool m_trim;
    TreeNode* m_cur = nullptr;
    TreeNode* m_finished = nullptr;
    bool m_finishedClosed = false;
    int32_t m_rootCount = 0;
    // The text ended inside an end tag: what it closes was cut short.
    bool m_endTagCut = false;
    TreeNode* m_decl = nullptr;
    ExtPtrArray m_sheets;
    StringBuffer m_doctype;
    StringBuffer m_otherPis;
    // Where the document's pieces come from.
    XmlArena m_arena;
    // The children of every open element, outermost first; m_openStart holds
    // where each open element's children begin. An element's child list is
    // made once, at its exact size, when the element closes.
    std::vector<TreeNode*> m_pending;
    std::vector<size_t> m_openStart;
    // Tags given out lately, by a hash of their bytes: a document repeats a
    // few tags, and each element holds the piece of an earlier one rather
    // than a copy. The table holds each piece too, until replaced.
    static constexpr size_t kSharedTags = 64;
    char* m_tags[kSharedTags] = {};
    // The attributes of the start tag being read, packed, and their count.
    std::unique_ptr<char[]> m_pairs;
    size_t m_pairsCap = 0;
    size_t m_pairsLen = 0;
    int32_t m_pairCount = 0;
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
        } else {
            // Most runs between markup are white space alone, which adds
            // nothing: only text goes the long way.
            const char* q = skipWs(m_p);
            if (*q == '<')
                m_p = q + 1;
            else if (!readContent())
                break;
        }
        if (!markup()) break;
    }
    checkpoint(1160);
    if (m_cur) {
        TreeNode* open = m_cur->getRoot();
        for (TreeNode* n = m_cur; n; n = n->m_parent)
            finishChildren(n);
        m_cur = nullptr;
        if (m_finished || m_aborted)
            open->deleteTree();
        else
            finishDocument(open, false);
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
    // The kept document takes the chunks (chunks only dropped documents
    // used are gone or go with the table of shared tags, which lets go
    // before the caller sees the document).
    if (m_finished && m_finished->m_tree && m_finished->m_tree->isValid())
        (void)m_arena.giveChunksTo(m_finished->m_tree->m_parseChunks);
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
    if (end > text && end - text < INT32_MAX - wsLen - 1) {
        TreeNode* cur = m_cur;
        const bool had = cur->m_contentLen > 0;
        const int32_t n = static_cast<int32_t>(end - text);
        char* w = cur->contentRoom(wsLen + (had ? 1 : 0) + n, &m_arena);
        if (w) {
            if (wsLen > 0) std::memcpy(w, wsStart, static_cast<size_t>(wsLen));
            w += wsLen;
            if (had) *w++ = ' ';
            // References are replaced in the new text only, so text decoded
            // by an earlier piece (or a CDATA section) is never decoded a
            // second time.
            w += decodeInto(w, text, n);
            cur->m_contentLen = static_cast<int32_t>(w - cur->m_content);
            *w = '\0';
        }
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
            while (!xmlByteIs(*q, kXmlCloseStop))
                ++q;
            if (*q == '>') {
                m_p = q + 1;
            } else {
                if (*q == '<') {
                    m_log.LogError("Error in closing tag");
                    m_log.LogData("error_tag", m_cur ? m_cur->getTag() : "");
                }
                m_endTagCut = *q == '\0';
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
        // As with text, what would pass the content limit is dropped.
        (void)m_cur->appendContentBytes(m_p, n, &m_arena);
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
    // The name's bytes, noting whether any of them a cleaned name drops.
    uint8_t all = kXmlName;
    const char* p = m_p;
    for (uint8_t k; !((k = kXmlByteClass[static_cast<unsigned char>(*p)]) & kXmlTagStop); ++p)
        all &= k;
    m_p = p;
    if (!*m_p) return false;
    TreeNode* node = openElement(start, static_cast<size_t>(m_p - start), all != 0);
    if (!node) return false;
    bool empty = false;
    if (*m_p == '/') {
        empty = true;
        ++m_p;
    }
    m_pairsLen = 0;
    m_pairCount = 0;
    // The attributes read so far join the node however the tag ends, even
    // at the end of the text.
    auto flush = [this, node] {
        // Attributes past the set's size limit are dropped, as text is.
        if (m_pairCount > 0)
            (void)node->m_attributes.addPacked(m_pairs.get(), static_cast<int32_t>(m_pairsLen),
                                               m_pairCount, &m_arena);
    };
    for (;;) {
        m_p = skipWs(m_p);
        if (!*m_p) {
            flush();
            return false;
        }
        if (*m_p == '>') {
            ++m_p;
            break;
        }
        if (*m_p == '/') {
            empty = true;
            ++m_p;
            continue;
        }
        const char* name = m_p;
        const char* nameEnd = name;
        while (!xmlByteIs(*nameEnd, kXmlAttrStop))
            ++nameEnd;
        m_p = nameEnd;
        m_p = skipWs(m_p);
        const char* v = nullptr;
        const char* vEnd = nullptr;
        if (*m_p == '=') {
            m_p = skipWs(m_p + 1);
            v = m_p;
            if (*m_p == '"' || *m_p == '\'') {
                const char* q = std::strchr(m_p + 1, *m_p);
                v = m_p + 1;
                m_p = q ? q : v + std::strlen(v);
                vEnd = m_p;
                if (*m_p) ++m_p;
            } else {
                // An unquoted value ends at white space, ">" or "/>", so one
                // missing pair of quotes cannot swallow the rest of the text.
                while (*m_p && !isWs(*m_p) && *m_p != '>' && !(*m_p == '/' && m_p[1] == '>'))
                    ++m_p;
                vEnd = m_p;
            }
        }
        packAttribute(name, nameEnd, v, vEnd);
    }
    flush();
    if (empty) closeCurrent();
    return true;
}

TreeNode* XmlParser::openElement(const char* name, size_t n, bool clean) {
    TreeNode* node = new (m_arena) TreeNode; // every member has its initialiser: no zero fill first
    if (!node) return nullptr;
    if (clean && n > 0)
        sharedTag(node, name, n);
    else if (n > 0)
        node->setTagBytes(name, n, &m_arena);
    if (!m_cur) {
        node->m_tree = new TreeInfo();
        node->m_tree->m_root = node;
    } else {
        node->m_index = static_cast<int32_t>(m_pending.size() - m_openStart.back());
        node->m_parent = m_cur;
        node->m_tree = m_cur->m_tree;
        m_pending.push_back(node);
    }
    m_openStart.push_back(m_pending.size());
    m_cur = node;
    return node;
}

void XmlParser::sharedTag(TreeNode* node, const char* name, size_t n) {
    // The length, the outer bytes and the middle one tell a document's few
    // tags apart: tags of one length that share their outer bytes ("name",
    // "note") would otherwise take turns in a slot, and neither be shared.
    const size_t h = n * 131 + static_cast<unsigned char>(name[0]) * 7 +
                     static_cast<unsigned char>(name[n / 2]) * 31 +
                     static_cast<unsigned char>(name[n - 1]);
    char*& slot = m_tags[h % kSharedTags];
    const char* kept = slot;
    size_t same = 0;
    // A shorter tag in the slot stops the loop at its NUL, which no name
    // byte equals.
    if (kept)
        while (same < n && kept[same] == name[same])
            ++same;
    if (same == n && kept[n] == '\0') {
        if (void* held = shareXmlPiece(slot)) {
            node->m_tag = static_cast<char*>(held);
            return;
        }
    }
    node->setTagBytes(name, n, &m_arena);
    if (void* held = shareXmlPiece(node->m_tag)) {
        releaseXmlPiece(slot);
        slot = static_cast<char*>(held);
    }
}

void XmlParser::dropSharedTags() {
    for (char*& t : m_tags) {
        releaseXmlPiece(t);
        t = nullptr;
    }
}

void XmlParser::packAttribute(const char* name, const char* nameEnd, const char* value,
                              const char* valueEnd) {
    // Quotes and "<" never count as part of a name, not even as its first
    // byte; a name that keeps no byte at all gives no attribute.
    const char* first = name;
    while (first < nameEnd && (*first == '"' || *first == '\'' || *first == '<'))
        ++first;
    if (first == nameEnd) return;
    const size_t rawName = static_cast<size_t>(nameEnd - name);
    const size_t rawValue = value ? static_cast<size_t>(valueEnd - value) : 0;
    const size_t at = m_pairsLen;
    const size_t room = at + AttributeSet::kPairHeader + 1 + rawName + rawValue;
    if (room > INT32_MAX || !pairRoom(room)) return;
    char* const nameStart = m_pairs.get() + at + AttributeSet::kPairHeader;
    char* w = nameStart;
    // A name may not start with a digit, "-" or ".", so such names get an "A".
    if (startsNumberLike(*first)) *w++ = 'A';
    bool kept = false;
    for (const char* p = name; p < nameEnd; ++p)
        if (xmlByteIs(*p, kXmlName)) {
            *w++ = *p;
            kept = true;
        }
    if (!kept) return;
    const int32_t nameLen = static_cast<int32_t>(w - nameStart);
    const int32_t valueLen = value ? decodeInto(w, value, static_cast<int32_t>(rawValue)) : 0;
    std::memcpy(m_pairs.get() + at, &nameLen, 4);
    std::memcpy(m_pairs.get() + at + 4, &valueLen, 4);
    m_pairsLen = at + AttributeSet::kPairHeader + static_cast<size_t>(nameLen + valueLen);
    ++m_pairCount;
}

bool XmlParser::pairRoom(size_t n) {
    if (n <= m_pairsCap) return true;
    const size_t cap = std::max(n, m_pairsCap * 2);
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[cap]);
    if (!bigger) return false;
    if (m_pairsLen) std::memcpy(bigger.get(), m_pairs.get(), m_pairsLen);
    m_pairs = std::move(bigger);
    m_pairsCap = cap;
    return true;
}

void XmlParser::finishChildren(TreeNode* node) {
    if (m_openStart.empty()) return;
    const size_t start = m_openStart.back();
    m_openStart.pop_back();
    const size_t n = m_pending.size() - start;
    if (n == 0) return;
    auto** kids = static_cast<TreeNode**>(allocXmlPiece(&m_arena, n * sizeof(TreeNode*)));
    if (kids && n <= static_cast<size_t>(INT32_MAX)) {
        std::memcpy(kids, m_pending.data() + start, n * sizeof(TreeNode*));
        node->m_kids = kids;
        node->m_numKids = static_cast<int32_t>(n);
    } else {
        // Out of memory: the children cannot be kept.
        releaseXmlPiece(kids);
        for (size_t i = start; i < m_pending.size(); ++i) {
            m_pending[i]->m_tree = nullptr;
            delete m_pending[i];
        }
    }
    m_pending.resize(start);
}

void XmlParser::closeCurrent() {
    if (!m_cur) return;
    if (m_progress) {
        bool stop = false;
        m_progress->setDone64(static_cast<int64_t>(m_p - m_start), stop);
        if (stop) m_aborted = true;
    }
    finishChildren(m_cur);
    // The parser's own nodes: the link needs no check.
    TreeNode* parent = m_cur->m_parent;
    if (!parent) {
        TreeNode* root = m_cur;
        m_cur = nullptr;
        finishDocument(root, !m_endTagCut);
        return;
    }
    m_cur = parent;
}

void XmlParser::finishDocument(TreeNode* root, bool closed) {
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
    if (m_finished && m_finished != root) {
        dropSharedTags();
        m_finished->deleteTree();
    }
    if (m_finished != root) ++m_rootCount;
    m_finished = root;
    m_finishedClosed = closed;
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
                               ProgressMonitor* progress, bool* rootClosed, int32_t* roots) {
    return parseXmlText(text.getString(), log, trim, progress, rootClosed, roots);
}

TreeNode* TreeNode::parseXmlText(const char* text, LogBase* log, bool trim,
                                 ProgressMonitor* progress, bool* rootClosed, int32_t* roots) {
    LogNull none;
    XmlParser parser(text ? text : "", log ? *log : none, progress, trim);
    TreeNode* root = parser.run();
    if (rootClosed) *rootClosed = parser.rootClosed();
    if (roots) *roots = parser.rootCount();
    return root;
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
    (void)closeHandle(h); // read only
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
        // UTF-16 always has a UTF-8 form; a lone surrogate or an odd last
        // byte is all a failure can lose, and the rest still parses.
        (void)conv.convert(from, 65001, b + 2, n - 2, utf8);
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
