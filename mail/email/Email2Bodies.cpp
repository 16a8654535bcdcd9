// Body texts of an e-mail: where a body goes in the tree, its charset, the
// plain/HTML alternatives, and finding the body parts again.
#include "charset/EncodingConvert.h"
#include "core/log/LogNull.h"
#include "core/text/TextSearch.h"
#include "mail/email/Email2.h"
#include "mime/HtmlHelp.h"
#include "mime/MimeField.h"
#include "mime/MimeMessage2.h"
#include "mime/MimeScan.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

namespace tessaro {

namespace {

bool convertsTo(const DataBuffer& text, int32_t cp) {
    DataBuffer out;
    return mimescan::convertFromUtf8Exactly(cp, text.getData(), text.getSize(), out);
}

} // namespace

void Email2::removeDefaultTopFields() {
    for (const char* f : {"Date", "X-Mailer", "X-Priority", "MIME-Version", "Message-ID"})
        removeHeaderField(f);
}

bool Email2::holdsEncryptedContent() const {
    return equalsNoCase(contentType(), "multipart/encrypted") ||
           equalsNoCase(contentType(), "application/pkcs7-mime") ||
           equalsNoCase(contentType(), "application/x-pkcs7-mime");
}

namespace {

// Readers take the disposition's first word: "attachment junk" is one.
bool dispositionIsAttachment(const char* d) {
    while (*d == ' ' || *d == '\t')
        ++d;
    const char* e = d;
    while ((*e >= 'a' && *e <= 'z') || (*e >= 'A' && *e <= 'Z') || (*e >= '0' && *e <= '9') ||
           *e == '-' || *e == '_')
        ++e;
    return e - d == 10 && beginsWithNoCase(d, "attachment");
}

// A file, not text a reader shows as the message.
// Part i of `holder` where readers find a plain (or HTML) text: such a leaf
// (typed as readers type it) that is no attachment, or a multipart holding
// one.
bool showsTextOfKind(const Email2& holder, int32_t i, bool html) {
    const Email2* p = holder.getPart(i);
    if (p == nullptr) return false;
    if (p->isMultipart()) return p->bodyTextPart(html) != nullptr;
    return equalsNoCase(holder.partTypeAt(i), html ? "text/html" : "text/plain") &&
           !dispositionIsAttachment(p->disposition());
}

bool isFileLike(const Email2& p) {
    return dispositionIsAttachment(p.disposition()) || *p.filename() != 0 || *p.name() != 0;
}

// A signed part, or a multipart holding one somewhere below it.
bool holdsSignedPart(const Email2& p, int32_t depth = 0) {
    if (equalsNoCase(p.contentType(), "multipart/signed")) return true;
    if (depth >= MimeMessage2::kMaxNesting) return false;
    for (int32_t i = 0; i < p.getNumParts(); ++i)
        if (const Email2* c = p.getPart(i); c != nullptr && holdsSignedPart(*c, depth + 1))
            return true;
    return false;
}

// A leaf a reader shows as the message's text; `t` is its type as read.
bool isBodyTextLeaf(const Email2& p, const char* t) {
    if (p.isMultipart() || isFileLike(p)) return false;
    return equalsNoCase(t, "text/plain") || equalsNoCase(t, "text/html");
}

// A text part's type; one that names none was taken as plain text.
const char* textTypeOf(const Email2& p) {
    return *p.contentType() != 0 ? p.contentType() : "text/plain";
}

// The root of a related part: the part whose Content-ID (blanks around it
// are no part of it) is the start parameter's text, else its first.
int32_t relatedRootAt(const Email2& m) {
    StringBuffer start;
    if (m.relatedStart(start)) {
        for (int32_t i = 0; i < m.getNumParts(); ++i) {
            StringBuffer id;
            const Email2* c = m.getPart(i);
            if (c == nullptr || !c->getHeaderFieldNoLog("Content-ID", id)) continue;
            id.trimWhitespace();
            if (id.equals(start.getString())) return i;
        }
    }
    return m.getNumParts() > 0 ? 0 : -1;
}

constexpr int32_t kNewTextPart = -1;
constexpr int32_t kNoPlace = -2;

// Which part of a multipart (not an alternative) takes a body: its index,
// kNewTextPart (a new text part goes in front) or kNoPlace. Attachments,
// forwarded messages and other leaves are passed over, never written on.
int32_t bodyPartIndex(const Email2& m) {
    const bool isSigned = equalsNoCase(m.contentType(), "multipart/signed");
    // A signed part's text is its first part; a related one's is its root.
    const bool isRelated = equalsNoCase(m.contentType(), "multipart/related");
    const bool firstOnly = isSigned || isRelated;
    // A mixed message's first part is its content, unless it is a file.
    const bool isMixed = equalsNoCase(m.contentType(), "multipart/mixed");
    const int32_t from = isRelated ? std::max(relatedRootAt(m), 0) : 0;
    for (int32_t i = firstOnly ? from : 0; i < m.getNumParts(); ++i) {
        const Email2* c = m.getPart(i);
        if (c == nullptr) continue;
        if (c->holdsEncryptedContent()) {
            // The message's own content: the walk ends there, refused.
            if (i == from && (firstOnly || (isMixed && !isFileLike(*c)))) return i;
        } else if (isBodyTextLeaf(*c, m.partTypeAt(i)) ||
                   (c->isMultipart() && !isFileLike(*c) &&
                    !(i > 0 && isMixedLikeMultipart(m.contentType()) && holdsSignedPart(*c)))) {
            return i;
        }
        if (firstOnly) break;
    }
    // A new part would break a signed part's pairing; beside an encrypted
    // first part, no text of ours reads as the message.
    const Email2* first = m.getPart(0);
    if (isSigned || (first != nullptr && first->holdsEncryptedContent())) return kNoPlace;
    return kNewTextPart;
}

bool isAlternative(const Email2& p) {
    return equalsNoCase(p.contentType(), "multipart/alternative");
}

// A part's type as read in its holder: one that names none is a forwarded
// message in a digest and plain text elsewhere.
const char* typeIn(const Email2& holder, const Email2& c) {
    if (*c.contentType() != 0) return c.contentType();
    return equalsNoCase(holder.contentType(), "multipart/digest") ? "message/rfc822" : "text/plain";
}

} // namespace

bool Email2::relatedStart(StringBuffer& out) const {
    out.clear();
    StringBuffer field;
    if (!m_header.getFieldValue("Content-Type", field)) return false;
    return readRelatedStart(field.getString(), out);
}

const char* Email2::partTypeAt(int32_t i) const {
    const Email2* c = getPart(i);
    return c != nullptr ? typeIn(*this, *c) : "";
}

namespace {

// Depth first, the first leaf of type `want` that is no attachment; `type` is
// p's type as read. A forwarded message is not searched, a related part only
// through its root. `shown`: each part as a reader is shown it.
template <class E>
E* firstBodyText(E& p, const char* type, const char* want, E** parent, bool toSet,
                 bool shown = false) {
    if (dispositionIsAttachment(p.disposition())) return nullptr;
    if (beginsWithNoCase(type, "text/")) return equalsNoCase(type, want) ? &p : nullptr;
    if (!beginsWithNoCase(type, "multipart/")) return nullptr;
    // Text is never written over encrypted data or a signature, which
    // readers may still show.
    if (toSet && equalsNoCase(type, "multipart/encrypted")) return nullptr;
    const bool related = equalsNoCase(type, "multipart/related");
    const bool signedOnly = toSet && equalsNoCase(type, "multipart/signed");
    const int32_t from = related ? relatedRootAt(p) : 0;
    const int32_t to = related || signedOnly ? from + 1 : p.getNumParts();
    for (int32_t i = std::max(from, 0); i < to; ++i) {
        E* c = p.getPart(i);
        if (c == nullptr) continue;
        if constexpr (std::is_const_v<E>)
            if (shown) c = c->shown();
        if (E* f = firstBodyText(*c, typeIn(p, *c), want, parent, toSet, shown)) {
            if (parent && f == c) *parent = &p;
            return f;
        }
    }
    return nullptr;
}

} // namespace

Email2* Email2::bodyTextPart(bool html, Email2** parent) {
    if (parent) *parent = nullptr;
    return firstBodyText(*this, textTypeOf(*this), html ? "text/html" : "text/plain", parent,
                         false);
}

const Email2* Email2::bodyTextPart(bool html) const {
    return firstBodyText<const Email2>(*this, textTypeOf(*this), html ? "text/html" : "text/plain",
                                       nullptr, false);
}

const Email2* Email2::bodyTextShown(bool html) const {
    return firstBodyText<const Email2>(*this, textTypeOf(*this), html ? "text/html" : "text/plain",
                                       nullptr, false, true);
}

bool Email2::bodyShownFromLayer(bool html) const {
    // The two searches part ways only where a part shows what its layer held.
    return bodyTextShown(html) != bodyTextPart(html);
}

Email2* Email2::bodyTextPartToSet(bool html, Email2** parent) {
    if (parent) *parent = nullptr;
    return firstBodyText(*this, textTypeOf(*this), html ? "text/html" : "text/plain", parent, true);
}

Email2* Email2::addFrontTextPart(const DataBuffer& text, bool isHtml, LogBase& log) {
    auto* p = new Email2();
    p->removeDefaultTopFields();
    p->setBody(text, isHtml, log);
    p->setTransferEncoding("quoted-printable");
    insertPart(0, p);
    if (equalsNoCase(contentType(), "multipart/related")) {
        // The new text is the root. A start parameter would still name the
        // old one (a file, maybe), so it goes: the first part is the root.
        StringBuffer t, n, pr, m, b, s, tp;
        _tsCharset cs;
        getContentTypeFields(t, n, pr, m, cs, b, s, tp);
        removeHeaderField("Content-Type");
        setContentType(t.getString(), n.getString(), pr.getString(), m.getString(), cs,
                       b.getString(), s.getString(), isHtml ? "text/html" : "text/plain");
    }
    return p;
}

namespace {

// The multipart holding `part` somewhere below `p`, and its index there.
const Email2* holderOf(const Email2& p, const Email2* part, int32_t& at) {
    for (int32_t i = 0; i < p.getNumParts(); ++i) {
        const Email2* c = p.getPart(i);
        if (c == nullptr) continue;
        if (c == part) {
            at = i;
            return &p;
        }
        if (const Email2* h = holderOf(*c, part, at)) return h;
    }
    return nullptr;
}

// An alternative or related part: the texts in it are what readers show.
bool isTextHolder(const Email2& p) {
    return isAlternative(p) || equalsNoCase(p.contentType(), "multipart/related");
}

// In a mixed message only the first alternative (or related part) that is
// no attachment holds the message's text; readers list a later one, or one
// marked as an attachment, as a file.
bool laterHolderOfItsKind(const Email2& mixed, int32_t at) {
    const Email2* p = mixed.getPart(at);
    // A signed part after other content (or a part holding one) is one
    // attached whole: text written into it would break its signature.
    if (p != nullptr && at > 0 && holdsSignedPart(*p)) return true;
    if (p == nullptr || !isTextHolder(*p)) return false;
    if (dispositionIsAttachment(p->disposition())) return true;
    for (int32_t i = 0; i < at; ++i) {
        const Email2* c = mixed.getPart(i);
        if (c != nullptr && equalsNoCase(c->contentType(), p->contentType()) &&
            !dispositionIsAttachment(c->disposition()))
            return true;
    }
    return false;
}

} // namespace

bool Email2::keepsFile(const Email2* part) {
    if (part == nullptr) return false;
    if (dispositionIsAttachment(part->disposition()) || *part->filename() != 0) return true;
    // A part named by its type is the content only first in a mixed message;
    // after another part (its own or one holding it) readers list it as a
    // file. Inside alternatives or a related part it is the text readers
    // show, unless that holder is itself listed.
    bool named = *part->name() != 0;
    int32_t at = -1;
    for (const Email2* node = part; node != this;) {
        const Email2* up = holderOf(*this, node, at);
        if (up == nullptr) break;
        if (isMixedLikeMultipart(up->contentType()) &&
            ((named && at > 0) || laterHolderOfItsKind(*up, at)))
            return true;
        if (isTextHolder(*up)) named = false;
        node = up;
    }
    return listsAsAttachment(part);
}

bool Email2::wrapFileInMixed() {
    if (isMultipart() || holdsEncryptedContent()) return false;
    // An image, a forwarded message, a calendar or other data is kept as a
    // file is: only plain text and a page are the message's own text.
    const bool data = *contentType() != 0 && !equalsNoCase(contentType(), "text/plain") &&
                      !equalsNoCase(contentType(), "text/html");
    if (!data && !keepsFile(this)) return false;
    auto* c = new Email2();
    c->removeDefaultTopFields();
    // Every content field as it was written, and its parsed values.
    for (int32_t i = 0; i < m_header.getNumFields();) {
        StringBuffer name;
        const MimeField* f = m_header.getFieldAt(i);
        if (f != nullptr && m_header.getFieldNameAt(i, name) &&
            name.beginsWithIgnoreCase("content-")) {
            c->m_header.replaceFieldFrom(*f);
            m_header.removeFieldAt(i);
            continue;
        }
        ++i;
    }
    const ContentFields& from = cf();
    ContentFields& to = c->cfw();
    for (auto m :
         {&ContentFields::contentType, &ContentFields::disposition,
          &ContentFields::transferEncoding, &ContentFields::contentId, &ContentFields::name,
          &ContentFields::protocol, &ContentFields::micalg, &ContentFields::boundary,
          &ContentFields::smimeType, &ContentFields::filename, &ContentFields::typeParam})
        (to.*m).setSb(from.*m);
    to.charset.copyFrom(from.charset);
    to.formatFlowed = from.formatFlowed;
    // The bytes go with it, and with them what was kept of them as sent.
    c->body().takeFrom(body());
    c->m_sent = std::move(m_sent);
    c->m_signed = std::move(m_signed);
    m_content.reset();
    setMultipartType("multipart/mixed");
    addPart(c);
    return true;
}

int32_t Email2::bodyPartAt() const {
    const int32_t i = bodyPartIndex(*this);
    return i >= 0 ? i : -1;
}

bool Email2::bodyCannotBeSet() const {
    if (holdsEncryptedContent()) return true;
    if (getNumParts() == 0 || isAlternative(*this)) return false;
    const int32_t i = bodyPartIndex(*this);
    if (i == kNoPlace) return true;
    return i >= 0 && getPart(i)->bodyCannotBeSet();
}

bool Email2::setBody(const DataBuffer& text, bool isHtml, LogBase& log, Email2** leaf) {
    if (leaf) *leaf = nullptr;
    // Reached below the top too (a mixed message's first part, say).
    if (bodyCannotBeSet()) {
        log.LogError("The text has no place here: the content is encrypted (or a signed part "
                     "holds no text); it is left as it was.");
        return false;
    }
    if (isMultipart() && getNumParts() == 0 && !isAlternative(*this)) {
        // Its boundary never came, so no reader shows its own text: the
        // message becomes the one text part every reader takes as the body.
        _tsCharset cs;
        cs.copyFrom(cf().charset);
        setContentType("text/plain", nullptr, nullptr, nullptr, cs, nullptr, nullptr, nullptr);
    }
    if (cf().charset.getCodePage() == 0 && !text.is7bit()) {
        _tsCharset cs;
        int32_t hcp = m_header.getHeaderCodePage();
        if (hcp != 0 && convertsTo(text, hcp)) {
            cs.setByCodePage(hcp);
            setCharset(cs);
        }
        for (int32_t cp : {28591, 28592, 65001}) {
            if (cf().charset.getCodePage() != 0) break;
            if (cp == 65001 || convertsTo(text, cp)) {
                cs.setByCodePage(cp);
                setCharset(cs);
            }
        }
    }
    const int32_t cp = cf().charset.getCodePage();
    if (isAlternative(*this)) {
        if (isHtml)
            addAlternativeBody(newHtmlPart(text, cf().charset, &log), log);
        else
            addAlternativeBody(newPlainTextPart(text, cp, log), log);
        return true;
    }
    if (getNumParts() > 0) {
        const int32_t i = bodyPartIndex(*this);
        if (i >= 0) return getPart(i)->setBody(text, isHtml, log, leaf);
        Email2* p = addFrontTextPart(text, isHtml, log);
        if (leaf) *leaf = p;
        return true;
    }
    setTransferEncoding("quoted-printable");
    body().copyFrom(text);
    if (leaf) *leaf = this;
    return true;
}

bool Email2::setHtmlBody(const DataBuffer& html, LogBase& log) {
    StringBuffer h;
    h.appendDb(html);
    HtmlHelp::ensureHtmlStructure(h);
    StringBuffer declared;
    HtmlHelp::getCharset(h, declared);
    if (declared.getSize() == 0) {
        const char* name = cf().charset.getCodePage() != 0 ? cf().charset.getName() : "utf-8";
        HtmlHelp::setMetaCharset(h, name);
    }
    DataBuffer text;
    text.appendSb(h);
    Email2* leaf = nullptr;
    if (!setBody(text, true, log, &leaf)) return false;
    if (equalsNoCase(contentType(), "multipart/related") && getNumParts() > 0 &&
        !getPart(0)->isMultipart() && beginsWithNoCase(getPart(0)->contentType(), "text"))
        rebuildContentType("text/html");
    // Only the part that took the text becomes HTML.
    if (leaf == nullptr || leaf->isMultipart()) return true;
    DataBuffer* buf = leaf->findBodyBuffer();
    if (buf && buf->getSize() == text.getSize()) {
        StringBuffer t, n, p, m, b, s, tp;
        _tsCharset cs;
        leaf->getContentTypeFields(t, n, p, m, cs, b, s, tp);
        leaf->setContentType("text/html", n.getString(), p.getString(), m.getString(), cs,
                             b.getString(), s.getString(), tp.getString());
        if (cf().charset.getCodePage() != 0)
            leaf->setTransferEncodingForCodePage(cf().charset.getCodePage());
        else
            leaf->setTransferEncoding("quoted-printable");
    }
    return true;
}

Email2* newPlainTextPart(const DataBuffer& text, int32_t codePage, LogBase& log) {
    auto* p = new Email2();
    p->setBody(text, false, log);
    p->removeDefaultTopFields();
    p->setFormatFlowed(true);
    _tsCharset cs;
    if (codePage != 0) cs.setByCodePage(codePage);
    if (codePage == 0) p->cfw().charset.clear();
    p->setContentType("text/plain", nullptr, nullptr, nullptr, cs, nullptr, nullptr, nullptr);
    return p;
}

Email2* newHtmlPart(const DataBuffer& html, const _tsCharset& charset, LogBase* log) {
    auto* p = new Email2();
    LogNull quiet;
    p->setHtmlBody(html, log ? *log : quiet);
    p->removeDefaultTopFields();
    p->setContentType("text/html", nullptr, nullptr, nullptr, charset, nullptr, nullptr, nullptr);
    p->setTransferEncodingForCodePage(charset.getCodePage());
    return p;
}

void Email2::addAlternativeBody(Email2* n, LogBase& log) {
    if (n == nullptr) return;
    std::unique_ptr<Email2> owned(n);
    Email2* a = this;
    if (equalsNoCase(a->contentType(), "multipart/mixed") && a->getNumParts() > 0)
        a = a->getPart(0);
    if (equalsNoCase(a->contentType(), "multipart/related")) {
        a->rebuildContentType("multipart/alternative");
        if (a->getNumParts() > 0) a = a->getPart(0);
    }
    if (!equalsNoCase(a->contentType(), "multipart/alternative")) {
        a->convertToAlternative();
        if (equalsNoCase(a->contentType(), "multipart/related") && a->getNumParts() > 0)
            a = a->getPart(0);
    }
    // Readers take the first part of the type they meet (or a part holding
    // one, a signed page say): an unnamed one takes the text; a named one,
    // a file, keeps its bytes and the new part goes in front of it.
    const bool html = !beginsWithNoCase(n->contentType(), "text/plain");
    for (int32_t i = 0; i < a->getNumParts(); ++i) {
        Email2* s = a->getPart(i);
        if (!showsTextOfKind(*a, i, html)) continue;
        if (!s->isMultipart() && !isFileLike(*s)) {
            DataBuffer d;
            n->findBodyData(d, log);
            s->setBody(d, false, log);
            s->setFormatFlowed(true);
            s->refreshContentType();
            return;
        }
        a->insertPart(i, owned.release());
        return;
    }
    if (!html) {
        a->insertPart(0, owned.release());
        return;
    }
    a->addPart(owned.release());
}

void Email2::keepNewTextLast(const Email2* part, bool html) {
    int32_t at = -1;
    for (const Email2* node = part; node != nullptr && node != this;) {
        auto* up = const_cast<Email2*>(holderOf(*this, node, at));
        if (up == nullptr) return;
        node = up;
        if (!isAlternative(*up)) continue;
        std::vector<bool> moves(static_cast<size_t>(up->getNumParts()), false);
        bool any = false;
        for (int32_t i = at + 1; i < up->getNumParts(); ++i)
            any |= moves[static_cast<size_t>(i)] = showsTextOfKind(*up, i, html);
        if (!any) continue;
        std::vector<Email2*> kept, later;
        for (int32_t i = up->getNumParts() - 1; i >= 0; --i)
            (moves[static_cast<size_t>(i)] ? later : kept).push_back(up->removePart(i));
        std::reverse(kept.begin(), kept.end());
        std::reverse(later.begin(), later.end());
        int32_t upAt = -1;
        auto* holder = const_cast<Email2*>(holderOf(*this, up, upAt));
        if (holder != nullptr && equalsNoCase(holder->contentType(), "multipart/mixed")) {
            // They follow the alternatives in the mixed part holding them.
            for (Email2* s : kept)
                up->addPart(s);
            for (Email2* s : later)
                holder->insertPart(++upAt, s);
            continue;
        }
        // Elsewhere (a report or digest keeps its order) the alternatives
        // become the first part of a new mixed one in their place.
        auto* alt = new Email2();
        alt->removeDefaultTopFields();
        alt->setMultipartType("multipart/alternative");
        for (Email2* s : kept)
            alt->addPart(s);
        up->setMultipartType("multipart/mixed");
        up->addPart(alt);
        for (Email2* s : later)
            up->addPart(s);
        // A related part's field is written anew, so it no longer names the
        // root's old type.
        if (holder != nullptr && upAt == relatedRootAt(*holder) &&
            equalsNoCase(holder->contentType(), "multipart/related") &&
            holder->cf().typeParam.getSize() != 0)
            holder->rebuildContentType("multipart/mixed");
    }
}

void Email2::takeContentFrom(Email2& t, bool moveBody) {
    cfw().formatFlowed = t.cf().formatFlowed;
    StringBuffer ty, n, p, m, b, s, tp;
    _tsCharset cs;
    ty.setSb(t.cf().contentType);
    setContentType(ty.getString(), t.cf().name.getString(), t.cf().protocol.getString(),
                   t.cf().micalg.getString(), t.cf().charset, t.cf().boundary.getString(),
                   t.cf().smimeType.getString(), t.cf().typeParam.getString());
    if (moveBody) {
        body().takeFrom(t.body());
        t.body().clear();
    }
    // A signed part's kept bytes go with its content to its new place.
    m_signed = std::move(t.m_signed);
    StringBuffer te(t.cf().transferEncoding);
    if (te.getSize())
        setTransferEncoding(te.getString());
    else
        removeHeaderField("Content-Transfer-Encoding");
}

void Email2::convertToAlternative() {
    Email2* t = this;
    if ((equalsNoCase(contentType(), "multipart/related") ||
         equalsNoCase(contentType(), "multipart/mixed")) &&
        getNumParts() > 0)
        t = getPart(0);
    auto* c = new Email2();
    c->removeDefaultTopFields();
    c->takeContentFrom(*t, true);
    t->addPart(c);
    t->setMultipartType("multipart/alternative");
    t->cfw().charset.clear();
    t->removeHeaderField("Content-Transfer-Encoding");
}

void Email2::findBodyData(DataBuffer& out, LogBase& log) const {
    // The plain body every reader shows, when the message has one.
    if (isMultipart() && getNumParts() > 0) {
        if (const Email2* t = bodyTextShown(false)) {
            out.appendDb(t->cbody());
            return;
        }
    }
    const Email2* p = this;
    while (true) {
        if (p->isMultipart() && p->getNumParts() > 0 && !isAlternative(*p)) {
            // The part setBody would write is the one read.
            const int32_t i = p->bodyPartAt();
            if (i < 0) {
                out.clear();
                return;
            }
            p = p->getPart(i)->shown();
            continue;
        }
        if (p->isMultipart() && p->getNumParts() > 0) {
            const Email2* f = p->getPart(0)->shown();
            if (f->isAttachment() && p->getNumParts() > 1) {
                const Email2* second = p->getPart(1)->shown();
                if (!second->isAttachment()) f = second;
            }
            p = f;
            continue;
        }
        if (p->getNumParts() > 0) {
            for (int32_t i = 0; i < p->getNumParts(); ++i) {
                const Email2* s = p->getPart(i)->shown();
                if (s->getNumParts() == 0 && !s->isAttachment()) {
                    out.appendDb(s->cbody());
                    return;
                }
            }
            p = p->getPart(0)->shown();
            continue;
        }
        StringBuffer t(p->contentType());
        if (t.beginsWith("application") || t.beginsWith("image") || t.beginsWith("video") ||
            t.beginsWith("audio")) {
            out.clear();
            return;
        }
        out.appendDb(p->cbody());
        return;
    }
}

DataBuffer* Email2::findBodyBuffer() {
    Email2* p = this;
    while (p->getNumParts() > 0)
        p = p->getPart(0);
    return &p->body();
}

void Email2::collectTextParts(Email2* root, ExtPtrArray& list) {
    auto add = [&](Email2* e) {
        for (int32_t i = 0; i < list.getSize(); ++i) {
            auto* x = static_cast<Email2*>(list.elementAt(i));
            if (x == e || equalsNoCase(textTypeOf(*x), textTypeOf(*e))) return;
        }
        list.appendPtr(e);
    };
    auto isText = [](Email2* e) { return beginsWithNoCase(e->contentType(), "text/"); };
    if (this == root && cf().contentType.getSize() == 0 && cf().disposition.getSize() == 0) {
        add(this);
        return;
    }
    // Every other multipart reads as a mixed one (a digest, a report...).
    auto mixedLike = [](const char* t) {
        return beginsWithNoCase(t, "multipart/") && !equalsNoCase(t, "multipart/alternative") &&
               !equalsNoCase(t, "multipart/related") && !equalsNoCase(t, "multipart/signed");
    };
    if (mixedLike(contentType())) {
        for (int32_t i = 0; i < getNumParts(); ++i)
            if (equalsNoCase(getPart(i)->contentType(), "multipart/alternative"))
                getPart(i)->collectTextParts(root, list);
        for (int32_t i = 0; i < getNumParts(); ++i)
            if (equalsNoCase(getPart(i)->contentType(), "multipart/related") ||
                mixedLike(getPart(i)->contentType()))
                getPart(i)->collectTextParts(root, list);
        for (int32_t i = 0; i < getNumParts(); ++i) {
            Email2* s = getPart(i);
            if (s->isAttachment() || s->isMultipart()) continue;
            if (beginsWithNoCase(partTypeAt(i), "text/")) add(s);
        }
        return;
    }
    if (equalsNoCase(contentType(), "multipart/signed")) {
        for (int32_t i = 0; i < getNumParts(); ++i) {
            if (!stristr(getPart(i)->contentType(), "pkcs7")) {
                getPart(i)->collectTextParts(root, list);
                return;
            }
        }
        return;
    }
    if (getNumParts() > 0) {
        if (!equalsNoCase(contentType(), "multipart/alternative") &&
            !equalsNoCase(contentType(), "multipart/related"))
            return;
        for (int32_t i = 0; i < getNumParts(); ++i) {
            Email2* s = getPart(i);
            if (equalsNoCase(s->contentType(), "multipart/alternative") ||
                equalsNoCase(s->contentType(), "multipart/related"))
                s->collectTextParts(root, list);
            else if (!s->isMultipart() && !s->isAttachment() &&
                     beginsWithNoCase(partTypeAt(i), "text/"))
                add(s);
        }
        return;
    }
    if (!isAttachment() && isText(this)) add(this);
}

Email2* Email2::findHtmlPart() {
    ExtPtrArray list;
    collectTextParts(this, list);
    for (int32_t i = 0; i < list.getSize(); ++i) {
        auto* e = static_cast<Email2*>(list.elementAt(i));
        if (equalsNoCase(textTypeOf(*e), "text/html")) return e;
    }
    return nullptr;
}

Email2* Email2::findPlainPart() {
    ExtPtrArray list;
    collectTextParts(this, list);
    for (int32_t i = 0; i < list.getSize(); ++i) {
        auto* e = static_cast<Email2*>(list.elementAt(i));
        if (equalsNoCase(textTypeOf(*e), "text/plain")) return e;
    }
    return nullptr;
}

} // namespace tessaro
