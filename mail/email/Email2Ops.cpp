// What the public e-mail object does to its tree beyond reading and writing
// MIME: recipients given as name and address, the charset of the whole
// message, and attachments found, renamed, dropped and added from files.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/TextSearch.h"
#include "mail/email/Email2.h"
#include "mime/HtmlHelp.h"
#include "mime/address/Rfc822Address.h"

#include <memory>
#include <unordered_set>

namespace tessaro {

namespace {

// One mailbox as a recipient setter takes it: a bare address or "name
// <address>". A list (a comma or semicolon outside quotes), a line break or
// another control character is refused rather than sent as one garbled
// recipient that no server would deliver.
bool isOneMailbox(const char* address) {
    bool quoted = false;
    for (const char* p = address; *p != 0; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return false;
        if (quoted && c == '\\' && p[1] != 0) {
            // An escaped character stays inside the quotes (and is checked).
            const unsigned char e = static_cast<unsigned char>(*++p);
            if (e < 0x20 || e == 0x7F) return false;
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ',' || c == ';')) return false;
    }
    return true;
}

bool addNamed(ExtPtrArray& list, const char* name, const char* address) {
    if (address == nullptr || *address == 0 || !isOneMailbox(address)) return false;
    std::unique_ptr<Rfc822Address> a(Rfc822Address::fromNameAndAddress(name, address));
    if (!a || !a->isValid()) return false;
    list.appendPtr(a.release());
    return true;
}

} // namespace

bool Email2::addTo(const char* name, const char* address) {
    if (!addNamed(mfw().to, name, address)) return false;
    writeListField("To", mf().to);
    return true;
}

bool Email2::addCc(const char* name, const char* address) {
    if (!addNamed(mfw().cc, name, address)) return false;
    writeListField("Cc", mf().cc);
    return true;
}

bool Email2::addBcc(const char* name, const char* address) {
    return addNamed(mfw().bcc, name, address);
}

void Email2::clearTo() {
    mfw().to.removeAllObjects();
    m_header.removeMimeField("To", true);
}

void Email2::clearCc() {
    mfw().cc.removeAllObjects();
    m_header.removeMimeField("Cc", true);
}

void Email2::clearBcc() {
    m_header.removeMimeField("bcc", true);
    mfw().bcc.removeAllObjects();
}

int32_t Email2::getEffectiveCodePage() {
    if (cf().charset.getCodePage() != 0) return cf().charset.getCodePage();
    for (Email2* p : {findHtmlPart(), findPlainPart()})
        if (p && p->cf().charset.getCodePage() != 0) return p->cf().charset.getCodePage();
    return 0;
}

void Email2::ensureCharsetFromAlternatives() {
    if (cf().charset.getCodePage() != 0) return;
    for (Email2* p : {findHtmlPart(), findPlainPart()}) {
        if (p && p->cf().charset.getCodePage() != 0) {
            _tsCharset cs;
            cs.copyFrom(p->cf().charset);
            setCharset(cs);
            return;
        }
    }
}

void Email2::setCharsetByName(const char* name) {
    _tsCharset cs;
    cs.setByName(name);
    setCharset(cs);
}

void Email2::applyCharsetName(const char* name) {
    _tsCharset cs;
    cs.setByName(name);
    const int32_t cp = cs.getCodePage();
    if (cp != 0) {
        // The labels go on the body parts readers take, never on a file.
        auto bodyPart = [this](bool isHtml) -> Email2* {
            Email2* p = bodyTextPartToSet(isHtml);
            return p != nullptr && p != this && listsAsAttachment(p) ? nullptr : p;
        };
        Email2* html = bodyPart(true);
        if (html == nullptr) {
            mfw().pendingHtmlCharset.copyFrom(cs);
        } else {
            const int32_t old = html->cf().charset.getCodePage();
            if (old != cp && old != 1200 && old != 1201) {
                // The declaration inside the HTML names the new charset; the
                // bytes stay UTF-8 until the writer converts them.
                StringBuffer h;
                h.appendDb(html->cbody());
                HtmlHelp::ensureHtmlStructure(h);
                HtmlHelp::removeMetaContentType(h);
                HtmlHelp::setMetaCharset(h, cs.getName());
                html->body().clear();
                html->body().appendSb(h);
            }
            html->setCharset(cs);
            html->setTransferEncodingForCodePage(cp);
        }
        if (Email2* plain = bodyPart(false)) plain->setCharset(cs);
    }
    setCharsetByName(name);
}

Email2* Email2::getAttachment(int32_t index, LogBase& log) {
    if (index < 0) return nullptr;
    ExtPtrArray list;
    collectAttachments(isMixedLikeMultipart(contentType()), list, -1, log, false);
    return static_cast<Email2*>(list.elementAt(index));
}

bool Email2::dropAttachment(int32_t index, LogBase& log) {
    if (index < 0 || getAttachment(index, log) == nullptr) return false;
    ExtPtrArray detached;
    if (!collectAttachments(isMixedLikeMultipart(contentType()), detached, index, log, false))
        return false;
    // The walk detached the wanted part as its last entry; the others are
    // still in the tree.
    delete static_cast<Email2*>(detached.removeAt(detached.getSize() - 1));
    return true;
}

void Email2::removeAttachments() {
    // Exactly what the listing shows goes, wherever it lies (inside a signed
    // or alternative part too), so no listed attachment survives the call.
    ExtPtrArray listed;
    LogNull quiet;
    collectAttachments(isMixedLikeMultipart(contentType()), listed, -1, quiet, false);
    std::unordered_set<const Email2*> gone;
    for (int32_t i = 0; i < listed.getSize(); ++i)
        gone.insert(static_cast<const Email2*>(listed.elementAt(i)));
    removeListedParts(gone);
}

void Email2::removeListedParts(const std::unordered_set<const Email2*>& gone) {
    for (int32_t i = getNumParts() - 1; i >= 0; --i) {
        Email2* s = getPart(i);
        if (gone.count(s) != 0)
            delete removePart(i);
        else
            s->removeListedParts(gone);
    }
}

void Email2::setAttachmentFilename(const char* name) {
    StringBuffer t, n, p, m, b, s, tp;
    _tsCharset cs;
    getContentTypeFields(t, n, p, m, cs, b, s, tp);
    StringBuffer micalg(cf().micalg);
    setContentType(t.getString(), name, p.getString(), micalg.getString(), cs, b.getString(),
                   s.getString(), tp.getString());
    StringBuffer d(cf().disposition);
    setContentDisposition(d.getSize() ? d.getString() : "attachment", name);
}

Email2* newFileAttachmentPart(const char* path, const char* contentType, LogBase& log) {
    if (path == nullptr || *path == 0) return nullptr;
    std::unique_ptr<Email2> p(newAttachmentPart(path, contentType, nullptr, 0));
    if (!p || !p->body().loadFile(path, &log)) return nullptr;
    return p.release();
}

bool Email2::addFileAttachment(const char* path, const char* contentType, StringBuffer& outType,
                               LogBase& log) {
    Email2* part = newFileAttachmentPart(path, contentType, log);
    if (part == nullptr) return false;
    return addToMixed(part, outType);
}

} // namespace tessaro
