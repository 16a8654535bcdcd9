// Which parts are attachments, attachment parts made from files, and the
// multipart/mixed container attachments are added to.
#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/TextSearch.h"
#include "mail/email/Email2.h"
#include "mime/ContentTypes.h"
#include "mime/MimeMessage2.h"

#include <cstring>
#include <memory>
#include <string>

namespace tessaro {

namespace {

// Case-sensitive, unlike beginsWithNoCase: a type written "Application/pdf" does not match
// "application/" here.
bool begins(const char* a, const char* p) {
    return std::strncmp(a, p, std::strlen(p)) == 0;
}

} // namespace

bool isMixedLikeMultipart(const char* t) {
    if (t == nullptr || !beginsWithNoCase(t, "multipart/")) return false;
    // Offset 10 skips "multipart/", so the whole subtype is compared. What is not listed counts as
    // mixed: multipart/digest gives true, multipart/related false.
    for (const char* own : {"alternative", "related", "signed", "encrypted", "fax-message"})
        if (equalsNoCase(t + 10, own)) return false;
    return true;
}

// Judges a part by its own fields, without knowing its holder; the body searches use it to pass
// over files. It is narrower than isAttachment_A: application/pdf with neither disposition nor
// name is no attachment here but is one there.
bool Email2::isAttachment() const {
    const char* t = contentType();
    if (beginsWithNoCase(t, "multipart/")) return false;
    StringBuffer fn(cf().filename);
    fn.toLowerCase();
    if (equalsNoCase(t, "message/rfc822"))
        return equalsNoCase(disposition(), "attachment") && fn.endsWith(".mht");
    if (equalsNoCase(disposition(), "attachment")) return true;
    // A name on the content type plus base64 is enough: a text/plain part named a.txt and sent as
    // base64 counts even without a disposition.
    if (cf().name.getSize() && equalsNoCase(transferEncoding(), "base64")) return true;
    if (cf().name.endsWithIgnoreCase(".pem")) return true;
    return begins(t, "application/") &&
           (std::strcmp(t, "application/edifact") == 0 || std::strcmp(t, "application/smil") == 0);
}

// The first matching rule wins, so the order of the tests is part of the result. inMixed tells
// whether the holder reads as a mixed part, which makes inline media count. The reason numbers
// only reach the log.
bool Email2::isAttachment_A(bool inMixed, LogBase& log, bool verbose) const {
    // Held by pointer so that the log context opens only when verbose, yet stays open until the
    // method returns.
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) ctx = std::make_unique<LogContextExitor>(log, "isAttachment_A");
    auto decide = [&](bool yes, int reason) {
        if (verbose) {
            std::string s = std::string(yes ? "Yes" : "No") + ", reason=" + std::to_string(reason);
            log.LogInfo(s.c_str());
        }
        return yes;
    };
    const char* t = contentType();
    if (beginsWithNoCase(t, "multipart/")) return false;
    if (equalsNoCase(t, "message/rfc822")) {
        StringBuffer fn(cf().filename);
        fn.toLowerCase();
        if (equalsNoCase(disposition(), "attachment") && fn.endsWith(".mht"))
            return decide(true, 1);
        return decide(false, 2);
    }
    // Must come before the disposition and application/ tests: a signature part is often marked
    // "attachment" and would otherwise be listed as a file.
    if (stristr(t, "pkcs7-signature")) return decide(false, 15);
    if (equalsNoCase(disposition(), "attachment")) {
        if (verbose) log.LogData("disposition", disposition());
        return decide(true, 3);
    }
    // Placed ahead of the inline rules, so application data counts even when it is marked inline.
    if (begins(t, "application/")) return decide(true, 4);
    if (equalsNoCase(disposition(), "inline")) {
        if (beginsWithNoCase(t, "multipart")) return decide(false, 5);
        if (cf().filename.getSize()) return decide(true, 6);
        if (inMixed && (begins(t, "image/") || begins(t, "application/") || begins(t, "audio/") ||
                        begins(t, "video/")))
            return decide(true, 7);
        // Reached by inline images without a file name outside a mixed part: "image/x-tiff"
        // counts, "image/tiff" and "image/png" do not.
        if (begins(t, "image/") && std::strstr(t, "-tiff")) return decide(true, 8);
        return decide(false, 9);
    }
    if (inMixed && std::strcmp(t, "text/plain") == 0 &&
        m_header.fieldValueMatches("Content-Class", "*content-classes:message*", false))
        return decide(true, 10);
    if (cf().name.getSize() && equalsNoCase(transferEncoding(), "base64")) return decide(true, 11);
    if (cf().name.endsWithIgnoreCase(".pem") || cf().name.endsWithIgnoreCase(".pmi") ||
        cf().name.endsWithIgnoreCase(".gtr"))
        return decide(true, 12);
    return decide(false, 14);
}

// Works in two modes. With wanted below 0 it appends each attachment to out and leaves the tree as
// it is. With wanted at 0 or more it detaches the attachment of that index and leaves it as the
// last entry of out; the entries before it still point into the tree. The result tells whether a
// part was detached, so a listing returns false unless the message itself is the attachment.
bool Email2::collectAttachments(bool inMixed, ExtPtrArray& out, int32_t wanted, LogBase& log,
                                bool verbose) {
    if (verbose) log.LogData("ait_contentType", contentType());
    // Here the message is itself the file. It has no holder to be removed from, so a request to
    // detach it fails.
    if (isAttachment_A(inMixed, log, verbose) && !beginsWithNoCase(contentType(), "multipart")) {
        if (wanted >= 0) return false;
        if (verbose) log.LogInfo("Attachment found (reason=2)");
        out.appendPtr(this);
        return true;
    }
    const char* t = contentType();
    const bool mixed = isMixedLikeMultipart(t);
    const bool related = equalsNoCase(t, "multipart/related");
    const bool alternative = equalsNoCase(t, "multipart/alternative");
    const bool fax = equalsNoCase(t, "multipart/fax-message");
    const bool isSigned = std::strcmp(t, "multipart/signed") == 0;
    for (int32_t i = 0; i < getNumParts(); ++i) {
        Email2* s = getPart(i);
        if (s == nullptr) continue;
        const char* st = s->contentType();
        bool attach = false;
        if (mixed) {
            attach = s->isAttachment_A(true, log, verbose);
        } else if ((related || fax) && !beginsWithNoCase(st, "multipart/") &&
                   !equalsNoCase(st, "message/rfc822")) {
            // In a related or fax part, application data counts unless its name looks like a URL
            // query, holding both '?' and '&', as "view?id=1&size=2" does.
            if (begins(st, "application/"))
                attach = !(s->cf().name.containsChar('?') && s->cf().name.containsChar('&'));
            else
                attach = equalsNoCase(s->disposition(), "attachment");
        }
        // A file right below a signed or alternative part is counted here, as
        // the listing counts it, so an index names the same part for a drop.
        const bool leaf = !beginsWithNoCase(st, "multipart");
        if (!attach && leaf && (alternative || isSigned))
            attach = s->isAttachment_A(mixed, log, verbose);
        if (attach) {
            // The size of out is the index of the attachment just met. With wanted = 1 the first
            // one is appended, the second finds size 1 and is removed from its holder.
            if (wanted >= 0 && out.getSize() == wanted) {
                out.appendPtr(removePart(i));
                return true;
            }
            if (verbose) log.LogInfo("Attachment found (reason=1)");
            out.appendPtr(s);
            continue;
        }
        // Related and fax holders are not searched deeper, so a file in a multipart nested inside
        // one is not listed.
        bool descend =
            (mixed &&
             (equalsNoCase(st, "multipart/related") || equalsNoCase(st, "multipart/fax-message") ||
              isMixedLikeMultipart(st) || equalsNoCase(st, "multipart/alternative") ||
              equalsNoCase(st, "multipart/signed"))) ||
            alternative || isSigned;
        if (descend && !leaf) {
            // The same out is passed down, so indexes run on depth first through all levels. The
            // size check after it tells whether the part was detached below, which must end the
            // walk: going on would use a tree that has changed.
            s->collectAttachments(mixed, out, wanted, log, verbose);
            if (wanted >= 0 && out.getSize() == wanted + 1) return true;
        }
    }
    if (wanted >= 0) return out.getSize() == wanted + 1;
    return false;
}

// Compares addresses in a fresh listing, so part must belong to this tree. keepsFile relies on it
// as its last test.
bool Email2::listsAsAttachment(const Email2* part) {
    ExtPtrArray listed;
    LogNull quiet;
    collectAttachments(isMixedLikeMultipart(contentType()), listed, -1, quiet, false);
    for (int32_t i = 0; i < listed.getSize(); ++i)
        if (listed.elementAt(i) == part) return true;
    return false;
}

// Counts with the same walk that detaches, so the indexes that walk accepts run from 0 to this
// count minus 1.
int32_t Email2::getNumAttachments(LogBase& log, bool verbose) {
    ExtPtrArray tmp;
    collectAttachments(isMixedLikeMultipart(contentType()), tmp, -1, log, verbose);
    return tmp.getSize();
}

// Takes the first source that has something: filename, the content type's name, a Content-Location
// with a dot in it, then a made-up name. Whichever it is, text with ISO-2022-JP escapes is
// converted to UTF-8.
void Email2::getAttachmentFilename(StringBuffer& out, bool bare) const {
    out.clear();
    StringBuffer loc;
    if (cf().filename.getSize())
        out.setSb(cf().filename);
    else if (cf().name.getSize())
        out.setSb(cf().name);
    else if (m_header.getFieldValue("content-location", loc) && loc.containsChar('.'))
        out.setSb(loc);
    else {
        out.setString("attachedFile.");
        // The extension is appended after the dot already in out; a type the table lacks gives
        // "attachedFile.dat".
        if (!extensionFromContentType(contentType(), out)) out.append("dat");
    }
    // The name is text: its encoded words were decoded when it was read.
    if (out.contains("\x1b$B") || out.contains("\x1b(B")) out.convertEncoding(50222, 65001);
    // The name is used to save the file: never a directory or drive letter.
    if (bare) stripToBareFileName(out);
}

// Expects the extension without its dot. An unknown or null one leaves out untouched, which
// newAttachmentPart relies on to fall back to a default type.
void contentTypeFromExtension(const char* ext, StringBuffer& out) {
    if (ext == nullptr) return;
    const char* e = nullptr;
    for (int32_t i = 0;; ++i) {
        const char* t = attachmentTypeRow(i, &e);
        if (t == nullptr) return;
        if (equalsNoCase(e, ext)) {
            out.append(t);
            return;
        }
    }
}

bool extensionFromContentType(const char* mediaType, StringBuffer& out) {
    if (mediaType == nullptr) return false;
    const char* e = nullptr;
    // The table has no count: a null type marks its end. Where several rows share a type, the
    // first row's extension is taken.
    for (int32_t i = 0;; ++i) {
        const char* t = attachmentTypeRow(i, &e);
        if (t == nullptr) return false;
        if (equalsNoCase(t, mediaType)) {
            out.append(e);
            return true;
        }
    }
}

// The caller owns the new part until it hands it to a tree. Null bytes or a zero count give an
// empty body.
Email2* newAttachmentPart(const char* fileName, const char* mediaType, const void* bytes,
                          uint32_t count) {
    std::string f = (fileName && *fileName) ? fileName : "attach.dat";
    auto* p = new Email2();
    p->removeDefaultTopFields();
    StringBuffer type;
    if (mediaType && *mediaType) {
        type.setString(mediaType);
    } else if (f.find('.') != std::string::npos) {
        // Takes what follows the last dot, so "backup.tar.GZ" is looked up as "gz".
        StringBuffer ext(f.substr(f.rfind('.') + 1).c_str());
        ext.toLowerCase();
        contentTypeFromExtension(ext.getString(), type);
    }
    type.trimWhitespace();
    // Tested after trimming, so a blank media type ends here as well as an unknown extension.
    if (type.getSize() == 0) type.setString("application/octet-stream");
    size_t slash = f.rfind('/');
    // Only the last path component goes into the headers: "C:\tmp\a.txt" becomes "a.txt".
    if (slash == std::string::npos) slash = f.rfind('\\');
    std::string name = slash == std::string::npos ? f : f.substr(slash + 1);
    p->setTransferEncoding(type.beginsWithIgnoreCase("text") ? "quoted-printable" : "base64");
    _tsCharset none;
    p->setContentType(type.getString(), name.c_str(), nullptr, nullptr, none, nullptr, nullptr,
                      nullptr);
    p->setContentDisposition("attachment", name.c_str());
    p->body().clear();
    if (bytes && count) p->body().append(bytes, count);
    return p;
}

Email2* newRelatedPart() {
    auto* p = new Email2();
    p->setMultipartType("multipart/related");
    return p;
}

// Moves the content into a new child and turns the old part into the mixed holder, so its other
// header fields, such as the subject, stay on top.
void Email2::convertToMixed() {
    Email2* s = this;
    if (equalsNoCase(contentType(), "multipart/related") && getNumParts() > 0) s = getPart(0);
    auto* c = new Email2();
    c->removeDefaultTopFields();
    const bool multi = s->isMultipart();
    // Must run before setMultipartType replaces the type being copied. A multipart hands over its
    // parts instead of its body.
    c->takeContentFrom(*s, !multi);
    if (multi)
        while (s->getNumParts() > 0)
            c->addPart(s->removePart(0));
    // Added only after the old parts have moved; earlier, the loop would take c out and add it to
    // itself.
    s->addPart(c);
    s->setMultipartType("multipart/mixed");
    // Charset and transfer encoding went to the child with the text and do not describe the
    // holder.
    s->cfw().charset.clear();
    s->removeHeaderField("Content-Transfer-Encoding");
}

// Puts the whole related group one level down: related [page, image] becomes mixed [related [page,
// image]].
void Email2::convertRelatedToMixed() {
    Email2* r = newRelatedPart();
    for (const char* f : {"X-Mailer", "Mime-Version", "Date", "Message-ID",
                          "Content-Transfer-Encoding", "X-Priority"})
        r->removeHeaderField(f);
    while (getNumParts() > 0)
        r->addPart(removePart(0));
    // Set before addToMixed is called, which would otherwise see a related part and come back here
    // without end.
    setMultipartType("multipart/mixed");
    cfw().charset.clear();
    StringBuffer ignored;
    addToMixed(r, ignored);
}

// Takes over the part and reports its type in out. A null part returns false before anything is
// converted.
bool Email2::addToMixed(Email2* part, StringBuffer& out) {
    if (part == nullptr) return false;
    // Asks for multipart/mixed itself, not a mixed-like type: a multipart/report is wrapped whole
    // and the new part is put beside it.
    if (!equalsNoCase(contentType(), "multipart/mixed")) {
        if (equalsNoCase(contentType(), "multipart/related"))
            convertRelatedToMixed();
        else
            convertToMixed();
    }
    out.setString(part->contentType());
    addPart(part);
    return true;
}

} // namespace tessaro
