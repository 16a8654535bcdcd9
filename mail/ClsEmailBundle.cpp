#include "mail/ClsEmailBundle.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/os/SysTimeRec.h"
#include "core/os/TessaroHandle.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/xml/TreeNode.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"
#include "mail/xml/EmailXml.h"
#include "mime/MimeMessage2.h"
#include "pki/SystemCerts.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tessaro {

// ---- ClsEmailContainer -------------------------------------------------------

ClsEmailContainer::ClsEmailContainer() = default;
ClsEmailContainer::~ClsEmailContainer() = default;

void ClsEmailContainer::setEmail(ClsEmail* email) {
    if (email == m_full.get()) return;
    m_mime.reset();
    m_headerOnly.reset();
    m_full.reset(email);
}

void ClsEmailContainer::setMime(std::unique_ptr<StringBuffer> text) {
    m_full.reset();
    m_headerOnly.reset();
    m_mime = std::move(text);
}

ClsEmail* ClsEmailContainer::getEmailCopy(SystemCerts* certs, LogBase& log) {
    if (m_mime) {
        StringBuffer copy(*m_mime);
        return ClsEmail::createFromMime(copy, true, certs);
    }
    if (m_full) {
        if (ClsEmail* c = m_full->Clone()) return c;
        log.LogError("Clone failed!");
        return nullptr;
    }
    return new ClsEmail();
}

ClsEmail* ClsEmailContainer::getFullEmail(SystemCerts* certs, bool dropText, LogBase&) {
    if (m_full) return m_full.get();
    if (!m_mime) {
        m_full = std::make_unique<ClsEmail>();
    } else if (dropText) {
        m_full.reset(ClsEmail::createFromMime(*m_mime, true, certs));
        m_mime.reset();
        m_headerOnly.reset();
    } else {
        StringBuffer copy(*m_mime);
        m_full.reset(ClsEmail::createFromMime(copy, true, certs));
    }
    return m_full.get();
}

ClsEmail* ClsEmailContainer::getHeaderEmail(SystemCerts* certs, bool dropText, LogBase& log) {
    if (m_full) return m_full.get();
    if (m_headerOnly) return m_headerOnly.get();
    if (!m_mime) return getFullEmail(certs, dropText, log);
    static const char* const kEnds[] = {"\r\n\r\n", "\r\n\r\r\n", "\r\n\r", "\n\r\n", "\n\n"};
    const char* text = m_mime->getString();
    const size_t n = static_cast<size_t>(m_mime->getSize());
    const char* hit = nullptr;
    for (const char* end : kEnds) {
        auto it = std::search(text, text + n, end, end + std::strlen(end));
        if (it != text + n) {
            hit = it;
            break;
        }
    }
    if (hit == nullptr) return getFullEmail(certs, dropText, log);
    StringBuffer head(text, static_cast<int32_t>(hit - text), 0);
    head.append("\r\n\r\n");
    m_headerOnly.reset(ClsEmail::createFromMime(head, true, certs));
    return m_headerOnly.get();
}

// ---- ClsEmailBundle ----------------------------------------------------------

// The lock and the log frame of one public operation.
class ClsEmailBundle::Op {
public:
    Op(ClsEmailBundle& b, const char* name) : lock(b), op(b, name) {}
    CritSecExitor lock;
    ClsOperation op;
};

ClsEmailBundle::ClsEmailBundle() : m_certs(std::make_unique<SystemCerts>()) {
    m_entries.setOwnsItems(true);
}

ClsEmailBundle::~ClsEmailBundle() {
    CritSecExitor lock(*this);
    m_entries.removeAllObjects();
}

int32_t ClsEmailBundle::get_MessageCount() {
    CritSecExitor lock(*this);
    return m_entries.getSize();
}

ClsEmailContainer* ClsEmailBundle::entry(int32_t index) const {
    if (index < 0 || index >= m_entries.getSize()) return nullptr;
    return static_cast<ClsEmailContainer*>(m_entries.elementAt(index));
}

bool ClsEmailBundle::appendEmail(ClsEmail* email, LogBase& log) {
    if (email == nullptr) return false;
    CritSecExitor lock(*this);
    auto* c = new (std::nothrow) ClsEmailContainer();
    if (c == nullptr) {
        log.LogError("Out of memory..");
        return false;
    }
    c->setEmail(email);
    m_entries.appendPtr(c);
    return true;
}

ClsEmail* ClsEmailBundle::emailAt(int32_t index) {
    CritSecExitor lock(*this);
    ClsEmailContainer* c = entry(index);
    return c ? c->getFullEmail(m_certs.get(), true, log()) : nullptr;
}

bool ClsEmailBundle::AddEmail(ClsEmail* email) {
    Op f(*this, "AddEmail");
    if (email == nullptr) {
        log().LogError("No Email was provided");
        return false;
    }
    auto* c = new (std::nothrow) ClsEmailContainer();
    if (c == nullptr) {
        log().LogError("Out of memory..");
        return false;
    }
    if (email->get_NumBcc() != 0 || email->email().getSecurityFound()) {
        // MIME text never carries Bcc, nor what the layers of a received
        // e-mail gave once they were opened, so such an e-mail is kept as a
        // copy.
        ClsEmail* copy = email->cloneQuietly(log());
        if (copy == nullptr) {
            delete c;
            log().LogError("Failed to copy the e-mail.");
            return false;
        }
        c->setEmail(copy);
    } else {
        auto text = std::make_unique<StringBuffer>();
        email->getMime(*text, log());
        c->setMime(std::move(text));
    }
    m_entries.appendPtr(c);
    return true;
}

bool ClsEmailBundle::RemoveEmail(ClsEmail* email) {
    Op f(*this, "RemoveEmail");
    if (email == nullptr) {
        log().LogError("No Email was provided");
        return false;
    }
    StringBuffer uidl;
    email->getUidl(uidl);
    if (uidl.getSize() != 0) {
        for (int32_t i = 0; i < m_entries.getSize(); ++i) {
            ClsEmail* h = entry(i)->getHeaderEmail(m_certs.get(), true, log());
            if (h && h->hasSameUidl(*email)) {
                delete m_entries.removeAt(i);
                return true;
            }
        }
    }
    StringBuffer id;
    email->email().getHeaderFieldNoLog("message-id", id);
    if (id.getSize() == 0) return false;
    for (int32_t i = 0; i < m_entries.getSize(); ++i) {
        ClsEmail* h = entry(i)->getHeaderEmail(m_certs.get(), true, log());
        StringBuffer other;
        if (h && h->email().getHeaderFieldNoLog("message-id", other) && other.equalsSb(id)) {
            delete m_entries.removeAt(i);
            return true;
        }
    }
    return false;
}

bool ClsEmailBundle::RemoveEmailByIndex(int32_t index) {
    Op f(*this, "RemoveEmailByIndex");
    if (entry(index) == nullptr) {
        log().LogError("Email bundle index out of range.");
        return false;
    }
    delete m_entries.removeAt(index);
    return true;
}

ClsEmail* ClsEmailBundle::GetEmail(int32_t index) {
    Op f(*this, "GetEmail");
    ClsEmailContainer* c = entry(index);
    return c ? c->getEmailCopy(m_certs.get(), log()) : nullptr;
}

ClsEmail* ClsEmailBundle::FindByHeader(const XString& name, const XString& value) {
    Op f(*this, "FindByHeader");
    const char* want = value.getUtf8();
    for (int32_t i = 0; i < m_entries.getSize(); ++i) {
        ClsEmailContainer* c = entry(i);
        ClsEmail* h = c->getHeaderEmail(m_certs.get(), true, log());
        StringBuffer v;
        if (h) h->email().getHeaderFieldNoLog(name.getUtf8(), v);
        if (!v.equals(want)) continue;
        ClsEmail* full = c->getFullEmail(m_certs.get(), true, log());
        return full ? full->Clone() : nullptr;
    }
    return nullptr;
}

bool ClsEmailBundle::entriesXml(const std::function<bool(const StringBuffer&)>& put) {
    // One buffer for every entry, handed on when it holds about a megabyte:
    // few writes, and its block is reused.
    constexpr int32_t kPiece = 1 << 20;
    StringBuffer pending;
    LogNull quiet;
    bool ok = true;
    for (int32_t i = m_entries.getSize() - 1; i >= 0 && ok; --i) {
        ClsEmail* e = entry(i)->getFullEmail(m_certs.get(), true, quiet);
        if (e == nullptr) continue;
        e->getXmlSb(pending);
        // The parsed entry stays in the bundle: without its spare room, the
        // next entries reuse that memory.
        e->shrinkToFit();
        if (pending.getSize() >= kPiece) {
            ok = put(pending);
            pending.clear();
        }
    }
    return ok && (pending.getSize() == 0 || put(pending));
}

bool ClsEmailBundle::getXmlSb(StringBuffer& out) {
    out.append("<email_bundle>\n");
    if (!entriesXml([&](const StringBuffer& xml) { return out.appendSb(xml); })) return false;
    return out.append("</email_bundle>\n");
}

void ClsEmailBundle::GetXml(XString& out) {
    Op f(*this, "GetXml");
    StringBuffer sb;
    getXmlSb(sb);
    out.setFromUtf8N(sb.getString(), sb.getSize());
}

bool ClsEmailBundle::SaveXml(const XString& path) {
    Op f(*this, "SaveXml");
    // Written to a temporary file beside the target (beside the file a link
    // there names), then renamed over it: a failed save leaves the previous
    // file alone, and a file replaced keeps its permissions.
    StagedFile staged;
    bool ok = staged.beginAtPath(path, &log());
    auto put = [&](const StringBuffer& sb) {
        return sb.getSize() == 0 ||
               staged.output().write(sb.getString(), sb.getSize(), 1, nullptr, log()) == 1;
    };
    if (ok) {
        ok = put(StringBuffer("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<email_bundle>\n")) &&
             entriesXml(put) && put(StringBuffer("</email_bundle>\n")) && staged.commit(&log());
    }
    if (!ok) {
        log().LogError("Failed to write XML file");
        log().LogData("filename", path.getUtf8());
    }
    return ok;
}

bool ClsEmailBundle::loadXmlSb(const StringBuffer& xml) {
    bool rootClosed = false;
    int32_t roots = 0;
    TreeNode* root = TreeNode::parseXmlSb(xml, &log(), false, nullptr, &rootClosed, &roots);
    if (root == nullptr) return false;
    const bool allLoaded = addFromXmlTree(root);
    return wholeBundle(rootClosed, roots) && allLoaded;
}

// The text goes as soon as it is parsed: the tree holds all it needs.
bool ClsEmailBundle::loadXmlText(StringBuffer& xml) {
    bool rootClosed = false;
    int32_t roots = 0;
    TreeNode* root = TreeNode::parseXmlSb(xml, &log(), false, nullptr, &rootClosed, &roots);
    xml.clear();
    xml.shrinkToFit();
    if (root == nullptr) return false;
    const bool allLoaded = addFromXmlTree(root);
    return wholeBundle(rootClosed, roots) && allLoaded;
}

// A text cut short still parses (open elements are closed at its end), and
// its last message may have lost its tail: what was read is kept, but the
// load does not count as a success.
bool ClsEmailBundle::wholeBundle(bool rootClosed, int32_t roots) {
    if (!rootClosed)
        log().LogError("The bundle XML ends before its root element is closed: the text was "
                       "cut short.");
    // Only the last of several top-level elements is read: the e-mails of
    // the others would be lost.
    if (roots > 1) {
        log().LogError("The bundle XML holds more than one root element.");
        log().LogDataLong("rootElements", roots);
    }
    return rootClosed && roots <= 1;
}

bool ClsEmailBundle::addFromXmlTree(TreeNode* root) {
    int32_t failed = 0;
    ExtPtrArray found;
    collectMimeMessageElements(root, found);
    // Files list the newest entry first: read backwards to keep the order.
    // Each element becomes an e-mail and its contents are deleted at once,
    // so the tree, the MIME trees and the e-mails are not all held together.
    for (int32_t i = found.getSize() - 1; i >= 0; --i) {
        auto* el = static_cast<TreeNode*>(found.elementAt(i));
        std::unique_ptr<MimeMessage2> tree(mimeMessageFromXmlElement(el, log()));
        el->setContent(nullptr);
        el->deleteChildren();
        if (!tree) {
            ++failed;
            continue;
        }
        Email2* e = Email2::createFromMimeObject(*tree, true, true, log(), m_certs.get(), false);
        tree.reset();
        if (e == nullptr) {
            ++failed;
            continue;
        }
        e->chooseTransferEncodings(log());
        e->shrinkToFit();
        auto* c = new ClsEmailContainer();
        c->setEmail(new ClsEmail(e));
        m_entries.appendPtr(c);
    }
    root->deleteTree();
    // An e-mail that does not load is a failed load, not a shorter bundle.
    if (failed != 0) {
        log().LogError("An e-mail of the bundle XML could not be loaded.");
        log().LogDataLong("emailsNotLoaded", failed);
    }
    return failed == 0;
}

bool ClsEmailBundle::LoadXmlString(const XString& xml) {
    Op f(*this, "LoadXmlString");
    StringBuffer sb(xml.getUtf8());
    return f.op.finish(loadXmlText(sb));
}

bool ClsEmailBundle::LoadXml(const XString& path) {
    Op f(*this, "LoadXml");
    StringBuffer p(path.getUtf8());
    if (p.beginsWith("file:///")) p.setString(path.getUtf8() + 8);
    p.replaceChar('|', ':');
    DataBuffer bytes;
    if (!bytes.loadFile(p.getString(), &log())) return f.op.finish(false);
    // With its terminator the text takes the loaded block over (no copy).
    bytes.appendCharN(0, 1);
    StringBuffer sb;
    sb.takeDataBuffer(bytes);
    return f.op.finish(loadXmlText(sb));
}

// Sorting: each entry's key is read once (from its header e-mail), then the
// entries are ordered by it; the direction travels with the comparison.
template <class Key> void ClsEmailBundle::sortByKey(bool ascending, Key key) {
    CritSecExitor lock(*this);
    const int32_t n = m_entries.getSize();
    if (n < 2) return;
    LogNull quiet;
    using K = decltype(key(static_cast<ClsEmail*>(nullptr)));
    std::vector<std::pair<K, TessaroObject*>> keyed;
    keyed.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        ClsEmail* h = entry(i)->getHeaderEmail(m_certs.get(), true, quiet);
        keyed.emplace_back(key(h), m_entries.elementAt(i));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
        return ascending ? a.first < b.first : b.first < a.first;
    });
    TessaroObject** items = m_entries.getItems();
    for (int32_t i = 0; i < n; ++i)
        items[i] = keyed[static_cast<size_t>(i)].second;
}

namespace {
// Byte order of the texts, as strcmp orders them.
std::string textKey(const StringBuffer& sb) {
    return std::string(sb.getString(), std::strlen(sb.getString()));
}
} // namespace

void ClsEmailBundle::SortBySubject(bool ascending) {
    sortByKey(ascending, [](ClsEmail* h) {
        StringBuffer s;
        if (h) h->email().getSubject(s);
        return textKey(s);
    });
}

void ClsEmailBundle::SortBySender(bool ascending) {
    sortByKey(ascending, [](ClsEmail* h) {
        StringBuffer s;
        if (h) h->getFromSortForm(s);
        return textKey(s);
    });
}

void ClsEmailBundle::SortByRecipient(bool ascending) {
    sortByKey(ascending, [](ClsEmail* h) {
        StringBuffer s;
        if (h) h->getToSortForm(0, s);
        return textKey(s);
    });
}

void ClsEmailBundle::SortByDate(bool ascending, const SysTimeRec* nowUtc) {
    sortByKey(ascending, [nowUtc](ClsEmail* h) -> uint64_t {
        if (h == nullptr) return 0;
        SysTimeRec d;
        h->localDate(d, nowUtc);
        FileTime64 ft;
        return d.toFileTime(ft) ? ft.get64() : 0;
    });
}

} // namespace tessaro
