// E-mails from parsed MIME, with the repairs received mail often needs, and
// copies made by writing an e-mail and reading it back.
#include "core/containers/StringPair.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/TextSearch.h"
#include "core/text/Uu.h"
#include "mail/email/Email2.h"
#include "mail/smime/SmimeUnwrap.h"
#include "mime/MimeField.h"
#include "mime/MimeMessage2.h"
#include "mime/address/Rfc822Address.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tessaro {

namespace {

// How far into a body the uuencoded-block test looks.
constexpr uint32_t kUuProbeBytes = 50000;

// A '(' outside quotes: the field has a comment, which other readers take
// as part of the type or of a parameter.
bool fieldHoldsComment(const MimeHeader& h, const char* name) {
    StringBuffer v;
    if (!h.getFieldValue(name, v)) return false;
    bool quoted = false;
    for (const char* p = v.getString(); *p != 0; ++p) {
        if (*p == '\\' && quoted && p[1] != 0)
            ++p;
        else if (*p == '"')
            quoted = !quoted;
        else if (*p == '(' && !quoted)
            return true;
    }
    return false;
}

// The type in the field is not in the form we read it ("multipart/ mixed").
bool typeWrittenOtherwise(const MimeHeader& h, const StringBuffer& type) {
    StringBuffer v;
    if (!h.getFieldValue("Content-Type", v)) return false;
    v.chopAtChar(';');
    v.trimWhitespace();
    return !v.equalsIgnoreCase(type.getString());
}

bool mimeIeq(const StringBuffer& a, const char* b) {
    return a.equalsIgnoreCase(b);
}

// A sub-part that can serve as a text body of its container.
bool isPlainTextLeaf(MimeMessage2& p, const char* type) {
    StringBuffer ct, fn;
    p.getContentType(ct);
    p.getFilename(fn);
    return !p.hasAttachmentDisposition() && !p.isMultipart() && ct.equalsIgnoreCase(type) &&
           fn.getSize() == 0;
}

bool containsBytes(const DataBuffer& body, const char* s) {
    return body.containsSubstring(s,
                                  body.getSize() < kUuProbeBytes ? body.getSize() : kUuProbeBytes);
}

// Every S/MIME layer's type names PKCS#7 ("application/pkcs7-mime",
// "application/pkcs7-signature", their "x-" forms). A text that merely
// mentions it is kept as it came too, which is always safe.
bool mayHoldSecurityLayer(const DataBuffer& text) {
    static const char kMark[] = "pkcs7";
    const unsigned char* p = text.getData();
    const uint32_t n = text.getSize();
    const uint32_t m = sizeof(kMark) - 1;
    for (uint32_t i = 0; p != nullptr && i + m <= n; ++i) {
        uint32_t k = 0;
        while (k < m && std::tolower(p[i + k]) == kMark[k])
            ++k;
        if (k == m) return true;
    }
    return false;
}

// What the layers of a received message gave, in a few lines: a failure
// stands out from the details above it.
void logUnwrapOutcome(const Email2& e, LogBase& log) {
    const bool isSigned = e.getNumSignedLayers() > 0;
    const bool isEncrypted = e.getEncryptionFound();
    if (isSigned && isEncrypted)
        log.LogInfo("A signed and encrypted email was received");
    else if (isEncrypted)
        log.LogInfo("An encrypted email was received");
    else if (isSigned)
        log.LogInfo("A digitally signed email was received");
    if (isSigned && !e.getSignaturesValid())
        log.LogError("Not all signatures were valid");
    else if (isSigned)
        log.LogInfo("All signatures are valid");
    if (!e.getDecryptedOk())
        log.LogError("Not all data was decrypted");
    else if (isEncrypted)
        log.LogInfo("All data successfully decrypted");
    if (isSigned) log.LogDataLong("num_parts_signed", e.getNumSignedLayers());
    if (e.getNumEncryptedLayers() > 0)
        log.LogDataLong("num_parts_encrypted", e.getNumEncryptedLayers());
}

} // namespace

void Email2::undoDotStuffing(StringBuffer& text) {
    if (text.getSize() > 5 && text.endsWith("\r\n.\r\n")) text.shorten(3);
    // Byte by byte, so that a NUL in the text does not end the work early.
    const char* p = text.getString();
    const int32_t n = text.getSize();
    StringBuffer out(n + 1);
    int32_t start = 0;
    // The first line of a reply body is stuffed like any other.
    if (n >= 2 && p[0] == '.' && p[1] == '.') start = 1;
    for (int32_t i = start; i + 2 < n; ++i) {
        if (p[i] == '\n' && p[i + 1] == '.' && p[i + 2] == '.') {
            out.appendN(p + start, i + 2 - start);
            start = i + 3;
            i += 1;
        }
    }
    out.appendN(p + start, n - start);
    text.setSb(out);
}

void Email2::mergeTextAlternatives(MimeMessage2& t) {
    if (t.getNumParts() == 2) {
        t.setContentType("multipart/alternative");
        t.parseContentType();
        return;
    }
    auto* alt = new MimeMessage2();
    alt->makeMultipartAlternative();
    alt->parseContentFields();
    bool havePlain = false, haveHtml = false;
    for (int32_t i = 0; i < t.getNumParts();) {
        MimeMessage2* p = t.getPart(i);
        if (p != nullptr && !havePlain && isPlainTextLeaf(*p, "text/plain")) {
            havePlain = true;
            alt->addPart(t.removePartAt(i));
            continue;
        }
        if (p != nullptr && !haveHtml && isPlainTextLeaf(*p, "text/html")) {
            haveHtml = true;
            alt->addPart(t.removePartAt(i));
            continue;
        }
        ++i;
    }
    t.insertPartAtFront(alt);
}

void Email2::prepareMimeForEmail(MimeMessage2& t) {
    for (const char* f : {"To", "Cc", "Bcc"})
        t.combineHeaderFields(f);

    StringBuffer disp, ct;
    t.getDisposition(disp);
    t.getContentType(ct);
    StringBuffer lower(ct);
    lower.toLowerCase();
    // A signed or encrypted file the sender attached (named "report.pdf.p7m",
    // say) is a file like any other, not a layer around the message.
    const bool userFile = carriesUserFile(t);
    bool attachmentOnly = (disp.equals("attachment") || userFile) &&
                          !lower.beginsWith("multipart") && (!lower.contains("pkcs7") || userFile);
    if (attachmentOnly) {
        // The message is nothing but an attachment: give it an (empty) body
        // and carry the attachment as a part of its own.
        auto* text = new MimeMessage2();
        _tsCharset none;
        text->buildContentTypeField("text/plain", nullptr, nullptr, nullptr, none, nullptr, nullptr,
                                    nullptr);
        text->parseContentFields();
        t.addPart(text);

        auto* b = new MimeMessage2();
        StringBuffer name, fn, enc, csName;
        t.getName(name);
        t.getFilename(fn);
        t.getEncoding(enc);
        _tsCharset cs;
        if (lower.beginsWith("text") || lower.beginsWith("message")) cs.copyFrom(t.getCharset());
        b->buildContentTypeFieldNoDefault(ct.getString(), name.getString(), nullptr, nullptr, cs,
                                          nullptr, nullptr, nullptr);
        b->parseContentFields();
        b->setDisposition("attachment", fn.getString());
        if (enc.getSize() != 0) b->setEncoding(enc.getString());
        b->parseContentFields();
        // The file's own fields as written: the reader set its charset
        // aside (an attachment's bytes are kept), not its label.
        for (const char* f : {"Content-Type", "Content-Disposition"})
            if (const MimeField* raw = t.header().getField(f)) b->header().replaceFieldFrom(*raw);
        b->getBodyBuffer().appendDb(t.getBodyBuffer());
        t.addPart(b);

        StringBuffer boundary;
        MimeMessage2::generateMimeBoundary(boundary);
        t.buildContentTypeField("multipart/mixed", nullptr, nullptr, nullptr, _tsCharset(),
                                boundary.getString(), nullptr, nullptr);
        t.clearBody();
        t.header().removeMimeField("Content-Transfer-Encoding", true);
        t.header().removeMimeField("Content-Disposition", true);
        t.parseContentFields();
        return;
    }

    if (!mimeIeq(ct, "multipart/mixed")) return;
    bool plain = false, html = false;
    const auto look = [&](MimeMessage2& p) {
        plain = plain || isPlainTextLeaf(p, "text/plain");
        html = html || isPlainTextLeaf(p, "text/html");
        return !(plain && html);
    };
    // Unread sub-parts are looked at one at a time and stay unread.
    if (t.hasDeferredParts()) {
        t.visitDeferredParts(look);
    } else {
        for (int32_t i = 0; i < t.getNumParts() && look(*t.getPart(i)); ++i) {
        }
    }
    if (plain && html) mergeTextAlternatives(t);
}

Email2* Email2::createFromMimeObject(MimeMessage2& n, bool takeBodies, bool unwrap, LogBase& log,
                                     SystemCerts* certs, bool verbose, int32_t depth) {
    StringBuffer ct;
    n.getContentType(ct);

    // An attached message is written again as this library writes MIME,
    // unless it holds signed or encrypted content: written again, its
    // signatures would break, and what it holds is the sender's, not ours to
    // open.
    if (mimeIeq(ct, "message/rfc822")) {
        if (depth + 1 >= MimeMessage2::kMaxNesting) {
            log.LogInfo("Attached messages nested too deeply; the deeper one stays as it came.");
            log.LogDataLong("maxNesting", MimeMessage2::kMaxNesting);
        } else if (mayHoldSecurityLayer(n.getBodyBuffer())) {
            log.LogInfo("An attached message that may hold signed or encrypted content stays as "
                        "it came.");
        } else {
            // What it holds is not opened: it is written again as a whole.
            LogContextExitor ctx(log, "createFromMimeText7");
            rewriteAttachedMessage(n, log, depth + 1);
        }
    }

    auto* r = new (std::nothrow) Email2(EmptyPart{});
    if (r == nullptr) return nullptr;

    // Only the message itself unwraps; certificates below it serve the
    // reading of its parts' layers.
    if (unwrap) r->unwrapFromMime(n, ct, depth == 0 ? certs : nullptr, log, verbose);
    r->takeHeaderFromMime(n, ct, log);

    // Uuencoded files inside a text body.
    ExtPtrArray uuDatas, uuNames;
    uuDatas.setOwnsItems(true);
    uuNames.setOwnsItems(true);
    if (r->holdsUuencodedFiles(n, ct)) {
        Uu uu;
        std::vector<std::pair<size_t, size_t>> spans;
        DataBuffer& body = n.getBodyBuffer();
        if (uu.extractAllFromDb(body, uuDatas, uuNames, &spans) > 0) {
            // The text around the blocks stays the body.
            DataBuffer kept;
            size_t from = 0;
            for (const auto& [at, after] : spans) {
                kept.append(body.getData() + from, static_cast<uint32_t>(at - from));
                from = after;
            }
            kept.append(body.getData() + from, static_cast<uint32_t>(body.getSize() - from));
            body.takeFrom(kept);
        }
    }
    r->takeContentFieldsFromMime(n);
    // Written as we read them, without the comment.
    if (r->cf().contentType.getSize() != 0 &&
        (fieldHoldsComment(r->m_header, "Content-Type") ||
         typeWrittenOtherwise(r->m_header, r->cf().contentType)))
        r->refreshContentType();
    if (fieldHoldsComment(r->m_header, "Content-Disposition")) {
        StringBuffer d(r->cf().disposition), fn(r->cf().filename);
        r->setContentDisposition(d.getString(), fn.getSize() ? fn.getString() : nullptr);
    }
    // A message that is only an attachment, as some mailers send it.
    if (uuDatas.getSize() == 0) r->attachmentOnlyToPart(n, ct, log);

    r->m_sendSigned = false;
    r->m_sendEncrypted = false;
    r->takeSubPartsFromMime(n, takeBodies, log, certs, depth);
    r->takeBodyFromMime(n, takeBodies, uuDatas, uuNames, log);
    r->keepSignedBytes(n.signedBody());
    r->labelUtf16Html();
    (void)verbose;
    return r;
}

// The security layers taken off (with certificates at hand) and the sender.
void Email2::unwrapFromMime(MimeMessage2& n, StringBuffer& ct, SystemCerts* certs, LogBase& log,
                            bool verbose) {
    LogContextExitor ctx(log, "security");
    bool found = false;
    if (certs != nullptr) {
        UnwrapInfo info;
        unwrapSecurityTop(n, info, *certs, log, verbose);
        takeUnwrapResults(info);
        found = getSecurityFound();
        if (found) logUnwrapOutcome(*this, log);
        // The unwrapped content may have a type of its own.
        ct.clear();
        n.getContentType(ct);
    }
    StringBuffer fromText;
    if (n.getHeaderFieldDecoded("From", fromText)) {
        std::unique_ptr<Rfc822Address> a(newRfc822Address(&fromText));
        if (a && *a->getAddress() != '\0') {
            if (found) log.LogData("from", a->getAddress());
            delete mf().from;
            mfw().from = a.release();
        } else {
            if (found) log.LogData("from", fromText.getString());
            mfw().fromText.setSb(fromText);
        }
    }
    if (found) {
        // Whose message it was, beside what its layers gave.
        StringBuffer id;
        (void)n.getHeaderFieldDecoded("Message-ID", id); // none leaves it empty
        id.removeChar('<');
        id.removeChar('>');
        id.trimWhitespace();
        log.LogData("message_id", id.getString());
    }
}

// The recipient lists, the date and the header fields.
void Email2::takeHeaderFromMime(MimeMessage2& n, const StringBuffer& ct, LogBase& log) {
    // Lists only where the fields are: the parts inside a message have none.
    if (n.header().hasField("To")) n.getAddressList("To", mfw().to);
    if (n.header().hasField("Cc")) n.getAddressList("Cc", mfw().cc);
    if (n.header().hasField("Bcc")) n.getAddressList("Bcc", mfw().bcc);

    StringBuffer date;
    if (n.getHeaderFieldDecoded("Date", date))
        setDate(date.getString());
    else if (n.getHeaderFieldDecoded("Delivery-Date", date))
        setDate(date.getString());

    // The fields as read (decoded once): written out and parsed again they
    // would be decoded a second time.
    m_header.copyFrom(n.header());
    // Bcc lives only in its list: a field kept beside it would be written
    // on sending and read again by every copy.
    m_header.removeMimeField("Bcc", true);

    if (ct.getSize() != 0) cfw().contentType.setSb(ct);
}

// Whether the body looks like it carries uuencoded files. Only a plain
// text body is looked at: an attachment's bytes are its file, whatever they
// hold.
bool Email2::holdsUuencodedFiles(MimeMessage2& n, const StringBuffer& ct) const {
    StringBuffer disposition;
    n.getDisposition(disposition);
    if (disposition.equalsIgnoreCase("attachment") ||
        (ct.getSize() != 0 && !ct.equalsIgnoreCase("text/plain")))
        return false;
    DataBuffer& body = n.getBodyBuffer();
    if (!containsBytes(body, "begin 6")) return false;
    StringBuffer hasAttach;
    bool msAttach =
        m_header.getFieldValue("X-MS-Has-Attach", hasAttach) && hasAttach.equalsIgnoreCase("yes");
    if (ct.getSize() == 0 && msAttach) return containsBytes(body, "<<");
    return containsBytes(body, "begin 666") || containsBytes(body, "begin 600") ||
           containsBytes(body, "begin 664") || containsBytes(body, "begin 644");
}

// The content fields and the charset.
void Email2::takeContentFieldsFromMime(MimeMessage2& n) {
    if (n.hasContentFields()) {
        ContentFields& c = cfw();
        n.getDisposition(c.disposition);
        n.getEncoding(c.transferEncoding);
        n.getContentId(c.contentId);
        n.getName(c.name);
        n.getProtocol(c.protocol);
        n.getMicalg(c.micalg);
        n.getBoundary(c.boundary);
        n.getSmimeType(c.smimeType);
        n.getFilename(c.filename);
        n.getTypeParam(c.typeParam);
        c.formatFlowed = n.getFormatFlowed();
    }
    StringBuffer csName;
    n.getCharsetName(csName);
    if (csName.getSize() != 0 && !csName.equalsIgnoreCase("default") &&
        !csName.equalsIgnoreCase("x-user-defined"))
        cfw().charset.setByName(csName.getString());
}

// A message whose whole body is one attachment becomes an empty text
// with that attachment in a part of its own.
void Email2::attachmentOnlyToPart(MimeMessage2& n, const StringBuffer& ct, LogBase& log) {
    StringBuffer hasAttach;
    if (!(m_header.getFieldValue("X-MS-Has-Attach", hasAttach) &&
          hasAttach.equalsIgnoreCase("yes") && !ct.containsIgnoreCase("pkcs7-mime") &&
          cf().disposition.equals("attachment") && cf().filename.getSize() != 0))
        return;
    log.LogInfo("This email has no body and is simply an attachment...");
    DataBuffer bytes;
    bytes.appendDb(n.getBodyBuffer());
    n.clearBody();
    Email2* att =
        newAttachmentPart(cf().filename.getString(), nullptr, bytes.getData(), bytes.getSize());
    m_header.removeMimeField("Content-Disposition", true);
    m_header.removeMimeField("Content-Transfer-Encoding", true);
    cfw().disposition.clear();
    cfw().transferEncoding.clear();
    cfw().filename.clear();
    setContentType("text/plain", nullptr, nullptr, nullptr, _tsCharset(), nullptr, nullptr,
                   nullptr);
    StringBuffer ignored;
    addToMixed(att, ignored);
}

// Each sub-part converted in turn (an AppleDouble container by its data
// fork, uuencoded bodies decoded first).
void Email2::takeSubPartsFromMime(MimeMessage2& n, bool takeBodies, LogBase& log,
                                  SystemCerts* certs, int32_t depth) {
    // Sub-parts the reader left unread stay so until the list is used, unless
    // something (an attachment found above) is in the list already.
    if (takeBodies && n.hasDeferredParts() && !m_parts && !m_pendingParts) {
        m_pendingParts = std::make_unique<MimeMessage2>();
        (void)n.moveDeferredPartsTo(*m_pendingParts);
        return;
    }
    // Room for every sub-part at once: a list grown one part at a time holds
    // its old and new blocks together while it grows.
    if (n.getNumParts() > 0) parts(n.getNumParts());
    for (int32_t i = 0; i < n.getNumParts(); ++i) {
        MimeMessage2* c = n.getPart(i);
        if (c == nullptr) continue;
        if (MimeMessage2* fork = addSubPartFromMime(*c, takeBodies, log, certs, depth)) {
            n.replacePartAt(i, fork);
            delete c; // the container without its data fork
            c = fork;
        }
        if (takeBodies) {
            // Each sub-part goes once converted, so the two trees are not
            // held in full together.
            n.replacePartAt(i, nullptr);
            delete c;
        }
    }
}

MimeMessage2* Email2::addSubPartFromMime(MimeMessage2& c, bool takeBodies, LogBase& log,
                                         SystemCerts* certs, int32_t depth) {
    MimeMessage2* node = &c;
    StringBuffer cct, cenc;
    c.getContentType(cct);
    MimeMessage2* fork = nullptr;
    if (cct.equalsIgnoreCase("multipart/appledouble")) {
        fork = c.takeAppleDoubleDataFork();
        if (fork != nullptr) {
            fork->setDispositionType("attachment");
            fork->parseContentFields();
            node = fork;
        }
    }
    node->getEncoding(cenc);
    if (cenc.equalsIgnoreCase("X-UUencode")) node->decodeUuencodedBody();
    LogContextExitor ctx(log, "createFromMimeObject4");
    // A part is not the message: its layers stay shut. What one holds is
    // opened on a copy, for the body getters only.
    std::unique_ptr<Email2> shown;
    if (certs != nullptr) shown = openedForReading(*node, *certs, log, depth + 1);
    Email2* child = createFromMimeObject(*node, takeBodies, true, log, certs, false, depth + 1);
    if (child == nullptr) return fork;
    if (shown) {
        child->m_shownDigest = child->layerDigest();
        child->m_shown = std::move(shown);
    }
    addPart(child);
    return fork;
}

std::unique_ptr<Email2> Email2::openedForReading(const MimeMessage2& node, SystemCerts& certs,
                                                 LogBase& log, int32_t depth) {
    if (depth >= MimeMessage2::kMaxNesting || !opensForReading(node)) return nullptr;
    MimeMessage2 copy;
    copy.header().copyFrom(node.header());
    copy.parseContentFields();
    if (!copy.getBodyBuffer().appendDb(node.getBodyBuffer()) || !openForReading(copy, certs))
        return nullptr;
    log.LogInfo("A signed or encrypted part was opened for reading only; it goes on, is saved "
                "and is copied exactly as it came.");
    LogNull quiet;
    return std::unique_ptr<Email2>(
        createFromMimeObject(copy, true, false, quiet, &certs, false, depth));
}

const Email2* Email2::shown() const {
    return m_shown && m_shownDigest == layerDigest() ? m_shown.get() : this;
}

void Email2::readPendingParts() const {
    const std::unique_ptr<MimeMessage2> n = std::move(m_pendingParts);
    auto* self = const_cast<Email2*>(this);
    const int32_t depth = n->deferredDepth();
    // Each sub-part is read, converted and dropped before the next.
    LogNull quiet;
    n->takeDeferredParts([&](std::unique_ptr<MimeMessage2> c) {
        delete self->addSubPartFromMime(*c, true, quiet, nullptr, depth);
    });
}

// The body: the text before the uuencoded files (which become
// attachments), else the node's body moved or copied.
void Email2::takeBodyFromMime(MimeMessage2& n, bool takeBodies, ExtPtrArray& uuDatas,
                              ExtPtrArray& uuNames, LogBase& log) {
    DataBuffer& body = n.getBodyBuffer();
    if (uuDatas.getSize() != 0) {
        for (int32_t i = 0; i < uuDatas.getSize(); ++i) {
            auto* data = static_cast<DataBuffer*>(uuDatas.elementAt(i));
            auto* name = static_cast<StringBuffer*>(uuNames.elementAt(i));
            // A name from the text, reduced to a bare file name.
            StringBuffer bare(name ? name->getString() : "");
            stripToBareFileName(bare);
            Email2* att =
                newAttachmentPart(bare.getString(), nullptr, data->getData(), data->getSize());
            if (att == nullptr) continue;
            if (!cf().contentType.equalsIgnoreCase("multipart/mixed")) {
                if (cf().contentType.equalsIgnoreCase("multipart/related"))
                    convertRelatedToMixed();
                else
                    convertToMixed();
            }
            addPart(att);
        }
        // The blocks were taken out of the text already.
        DataBuffer text;
        text.appendDb(body);
        setBody(text, false, log);
    } else if (takeBodies) {
        // A part without body bytes gets no buffer.
        if (body.getData() != nullptr) this->body().takeFrom(body);
        keepSentBytes(n.sentBytes());
    } else {
        if (body.getSize() != 0) this->body().appendDb(body);
        keepSentBytes(n.sentBytes());
    }
}

namespace {

uint64_t textDigest(const DataBuffer& b) {
    uint64_t h = 1469598103934665603ull ^ b.getSize();
    const unsigned char* p = b.getData();
    for (uint32_t i = 0; i < b.getSize(); ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

} // namespace

void Email2::keepSentBytes(const DataBuffer* bytes) {
    m_sent.reset();
    if (bytes == nullptr) return;
    auto s = std::make_unique<SentBytes>();
    if (!s->bytes.append(bytes->getData(), bytes->getSize())) return;
    s->textDigest = textDigest(cbody());
    s->codePage = cf().charset.getCodePage();
    m_sent = std::move(s);
}

bool Email2::sentBytesHold() const {
    return m_sent && m_sent->codePage == cf().charset.getCodePage() &&
           m_sent->textDigest == textDigest(cbody());
}

const DataBuffer& Email2::attachmentBytes() const {
    return sentBytesHold() ? m_sent->bytes : cbody();
}

namespace {

void digestBytes(uint64_t& h, const char* p, uint32_t n) {
    h = (h ^ n) * 1099511628211ull;
    for (uint32_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
}

void digestSb(uint64_t& h, const StringBuffer& s) {
    digestBytes(h, s.getString(), static_cast<uint32_t>(s.getSize()));
}

} // namespace

// Everything a writer reads of the part and those below it.
uint64_t Email2::treeDigest() const {
    uint64_t h = 1469598103934665603ull;
    StringBuffer v;
    for (int32_t i = 0; i < m_header.getNumFields(); ++i) {
        v.clear();
        (void)m_header.getFieldNameAt(i, v);
        v.appendChar(':');
        (void)m_header.getFieldValueAt(i, v);
        digestSb(h, v);
    }
    const ContentFields& c = cf();
    for (const StringBuffer* f : {&c.contentType, &c.disposition, &c.transferEncoding, &c.contentId,
                                  &c.name, &c.boundary, &c.filename})
        digestSb(h, *f);
    h = (h ^ static_cast<uint32_t>(c.charset.getCodePage())) * 1099511628211ull;
    const DataBuffer& b = cbody();
    digestBytes(h, reinterpret_cast<const char*>(b.getData()), b.getSize());
    h = (h ^ (sentBytesHold() ? 1u : 0u)) * 1099511628211ull;
    for (int32_t i = 0; i < getNumParts(); ++i) {
        const Email2* p = getPart(i);
        h = (h ^ (p ? p->treeDigest() : 0u)) * 1099511628211ull;
    }
    return h;
}

// The layer a reading view was opened from: its type and bytes.
uint64_t Email2::layerDigest() const {
    uint64_t h = textDigest(cbody());
    digestSb(h, cf().contentType);
    return h;
}

void Email2::keepSignedBytes(const DataBuffer* bytes) {
    m_signed.reset();
    if (bytes == nullptr || !cf().contentType.equalsIgnoreCase("multipart/signed")) return;
    auto s = std::make_unique<SignedBytes>();
    // Canonical line ends, as the signature was made over them.
    const unsigned char* p = bytes->getData();
    const uint32_t n = bytes->getSize();
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r') && !s->bytes.appendByte('\r')) return;
        if (!s->bytes.appendByte(p[i])) return;
    }
    s->treeDigest = partsDigest();
    m_signed = std::move(s);
}

// The signed node's own header may change (a sender adds fields at the top):
// only its boundary and what lies below it are in the kept bytes. A part
// whose boundary never came holds its text in its own body, which counts
// then (with parts, that body is only a preamble no writer takes).
uint64_t Email2::partsDigest() const {
    uint64_t h = 1469598103934665603ull;
    digestSb(h, cf().boundary);
    if (getNumParts() == 0) {
        const DataBuffer& own = cbody();
        digestBytes(h, reinterpret_cast<const char*>(own.getData()), own.getSize());
    }
    for (int32_t i = 0; i < getNumParts(); ++i) {
        const Email2* p = getPart(i);
        h = (h ^ (p ? p->treeDigest() : 0u)) * 1099511628211ull;
    }
    return h;
}

bool Email2::signedBytesHold() const {
    return m_signed && cf().contentType.equalsIgnoreCase("multipart/signed") &&
           m_signed->treeDigest == partsDigest();
}

// HTML in UTF-16 without a label.
void Email2::labelUtf16Html() {
    if (!(cf().contentType.equals("text/html") && *cf().charset.getName() == '\0' &&
          cbody().containsByte(0)))
        return;
    StringBuffer fn;
    getAttachmentFilename(fn);
    if (fn.containsIgnoreCase(".doc")) return;
    _tsCharset utf8;
    utf8.setByName("utf-8");
    setCharset(utf8);
    DataBuffer units;
    units.appendDb(cbody());
    if (units.getSize() % 2) units.shorten(1);
    units.appendByte(0);
    units.appendByte(0);
    StringBuffer text;
    if (!units.utf16ToUtf8Sb(text)) text.clear(); // no half-converted body
    body().clear();
    body().append(text.getString(), static_cast<uint32_t>(text.getSize()));
}

void Email2::rewriteAttachedMessage(MimeMessage2& n, LogBase& log, int32_t depth) {
    std::unique_ptr<Email2> e;
    {
        // The text moves out of the part and is dropped once read, so a
        // chain of attached messages holds the deeper text once, not once
        // per level.
        MimeMessage2 m;
        {
            DataBuffer inner;
            inner.takeFrom(n.getBodyBuffer());
            // One that does not read stays an empty message inside this one.
            if (inner.getData() != nullptr)
                (void)m.loadMimeConsuming(reinterpret_cast<char*>(inner.getData()), inner.getSize(),
                                          log, false, false, depth);
            else
                (void)m.loadMimeAtDepth(nullptr, 0, true, log, false, false, depth);
        }
        prepareMimeForEmail(m);
        LogContextExitor ctx(log, "createFromMimeObject2");
        e.reset(createFromMimeObject(m, true, true, log, nullptr, false, depth));
    }
    if (!e) {
        log.LogError("Out of memory reading an attached message.");
        return;
    }
    StringBuffer out;
    // An attached message that does not assemble leaves no body, not half a one.
    if (!e->AssembleMime(*e, out, nullptr, nullptr, nullptr, log, 0, false, false, false))
        out.clear();
    const bool eight = equalsNoCase(e->transferEncoding(), "8bit");
    e.reset();
    int32_t len = 0;
    char* block = out.takeString(&len);
    if (block == nullptr || !n.getBodyBuffer().adoptData(block, static_cast<uint32_t>(len)))
        n.clearBody();
    n.setCharsetByName(eight ? "utf-8" : "us-ascii");
    n.setHeaderField("Content-Transfer-Encoding", eight ? "8bit" : "7bit");
    n.parseContentFields();
}

Email2* Email2::createFromMimeText(StringBuffer& text, bool releaseInput, SystemCerts* certs,
                                   LogBase& log, bool keepUtf8, bool verbose) {
    MimeMessage2 m;
    bool loaded;
    if (releaseInput && text.getSize() != 0) {
        // The text is given up: read consuming, then emptied.
        loaded = m.loadMimeConsuming(text.pCharAt(0), static_cast<uint32_t>(text.getSize()), log,
                                     keepUtf8, verbose);
        text.clear();
        text.shrinkToFit();
    } else {
        loaded = m.loadMimeComplete(text, log, keepUtf8, verbose);
        if (releaseInput) {
            text.clear();
            text.shrinkToFit();
        }
    }
    // A text the reader refuses is no e-mail, not an empty one.
    if (!loaded) return nullptr;
    prepareMimeForEmail(m);
    LogContextExitor ctx(log, "createFromMimeObject2");
    return createFromMimeObject(m, true, true, log, certs, verbose);
}

Email2* Email2::createFromMimeBytes(DataBuffer& bytes, bool clearInput, SystemCerts* certs,
                                    LogBase& log, bool keepUtf8, bool verbose) {
    MimeMessage2 m;
    // Sub-parts may wait until they are asked for: the reader lets none wait
    // that names an S/MIME type, so unwrapping still counts every layer.
    m.setDeferParts(true);
    // No bytes at all (no block) make an empty e-mail, as they always have.
    const bool none = bytes.getData() == nullptr;
    bool loaded;
    if (clearInput && !none && !bytes.isBorrowed()) {
        // The bytes are given up: read consuming, then the block goes (the
        // tree holds what the e-mail needs of it).
        loaded = m.loadMimeConsuming(reinterpret_cast<char*>(bytes.getData()), bytes.getSize(), log,
                                     keepUtf8, verbose);
        DataBuffer gone;
        gone.takeFrom(bytes);
    } else {
        loaded = m.LoadMimeComplete2(reinterpret_cast<const char*>(bytes.getData()),
                                     bytes.getSize(), true, log, keepUtf8, verbose);
        if (clearInput) {
            DataBuffer gone;
            gone.takeFrom(bytes);
        }
    }
    if (!loaded && !none) return nullptr;
    prepareMimeForEmail(m);
    LogContextExitor ctx(log, "createFromMimeObject1");
    return createFromMimeObject(m, true, true, log, certs, verbose);
}

Email2* Email2::createFromPop3MimeText(StringBuffer& text, SystemCerts* certs, LogBase& log) {
    undoDotStuffing(text);
    MimeMessage2 m;
    if (!m.loadMimeComplete(text, log, false, false)) return nullptr;
    m.stripNamePaths();
    LogContextExitor ctx(log, "createFromMimeObject5");
    return createFromMimeObject(m, true, true, log, certs, false);
}

Email2* Email2::copyTree() const {
    auto c = std::make_unique<Email2>(EmptyPart{});
    c->m_header.copyFrom(m_header);
    c->m_header.setHeaderCodePage(m_header.getHeaderCodePage());
    if (m_content) c->m_content = std::make_unique<ContentFields>(*m_content);
    if (m_body && m_body->getSize() != 0 && !c->body().append(m_body->getData(), m_body->getSize()))
        return nullptr;
    if (m_sent) {
        c->m_sent = std::make_unique<SentBytes>();
        if (!c->m_sent->bytes.append(m_sent->bytes.getData(), m_sent->bytes.getSize()))
            return nullptr;
        c->m_sent->textDigest = m_sent->textDigest;
        c->m_sent->codePage = m_sent->codePage;
    }
    if (m_signed) {
        c->m_signed = std::make_unique<SignedBytes>();
        if (!c->m_signed->bytes.append(m_signed->bytes.getData(), m_signed->bytes.getSize()))
            return nullptr;
        c->m_signed->treeDigest = m_signed->treeDigest;
    }
    if (m_shown) {
        c->m_shown.reset(m_shown->copyTree());
        if (!c->m_shown) return nullptr;
        c->m_shownDigest = m_shownDigest;
    }
    c->m_date = m_date;
    c->m_overwriteExisting = m_overwriteExisting;
    c->m_sendSigned = m_sendSigned;
    c->m_sendEncrypted = m_sendEncrypted;
    if (m_message) {
        const MessageFields& s = *m_message;
        MessageFields& t = c->mfw();
        const std::pair<const ExtPtrArray*, ExtPtrArray*> lists[] = {
            {&s.to, &t.to}, {&s.cc, &t.cc}, {&s.bcc, &t.bcc}};
        for (const auto& [from, to] : lists)
            for (int32_t i = 0; i < from->getSize(); ++i)
                if (auto* a = static_cast<Rfc822Address*>(from->elementAt(i)))
                    to->appendPtr(a->clone());
        if (s.from) t.from = s.from->clone();
        t.fromText.setSb(s.fromText);
        t.bounceFromFrom.setSb(s.bounceFromFrom);
        t.fallbackCharsetName.setSb(s.fallbackCharsetName);
        t.pendingHtmlCharset = s.pendingHtmlCharset;
        copyUnwrapResultsTo(*c);
        copySecuritySettingsTo(*c);
    }
    for (int32_t i = 0; i < getNumParts(); ++i) {
        const Email2* part = getPart(i);
        if (part == nullptr) continue;
        Email2* copy = part->copyTree();
        if (copy == nullptr) return nullptr;
        c->addPart(copy);
    }
    return c.release();
}

Email2* Email2::clone(LogBase& log) {
    // The copy is this e-mail, not a reading of its text: names and
    // addresses stay exactly as they are (a text written in the e-mail's
    // charset and read back could change them).
    Email2* c = copyTree();
    if (c == nullptr) log.LogError("Out of memory copying the e-mail.");
    return c;
}

Email2* Email2::cloneWithReplacements(const ExtPtrArray& patterns, LogBase& log) {
    Email2* c = copyTree();
    if (c == nullptr) {
        log.LogError("Out of memory copying the e-mail.");
        return nullptr;
    }
    c->applyReplacements(patterns);
    return c;
}

} // namespace tessaro
