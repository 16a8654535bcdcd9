/*
 * Keeps one node of an e-mail tree: a header, a body, child parts and the parsed values behind the
 * header fields. Most setters write twice, into ContentFields or MessageFields and into m_header,
 * and the two have to stay in step. Content-Type is written as a whole by setContentType; a change
 * to one of its values reads the others back through getContentTypeFields and passes them all in
 * again. Sizes and shrinking run down the tree by recursion.
 */
#include "mail/email/Email2.h"

#include "core/containers/MadeOnUse.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/DateParser.h"
#include "core/os/TessaroRand.h"
#include "core/text/TextSearch.h"
#include "mime/MimeField.h"
#include "mime/MimeMessage2.h"
#include "mime/MimeScan.h"
#include "mime/address/Rfc822Address.h"
#include "pki/Certificate.h"
#include "platform/sysinfo.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

namespace tessaro {

namespace {

// Null and empty both count as absent.
bool emailPresent(const char* s) {
    return s != nullptr && *s != 0;
}

// A parameter as label="value". A value holding a quote or backslash goes in
// RFC 2231 form (label*=utf-8''percent-escaped) instead: no quoted string
// then, which such a value could end early to start another parameter.
void appendParam(std::string& out, const char* label, const char* value, size_t n) {
    // For the label filename, the value a b gives filename="a b", while a"b gives
    // filename*=utf-8''a%22b.
    out += label;
    if (std::memchr(value, '"', n) == nullptr && std::memchr(value, '\\', n) == nullptr) {
        out += "=\"";
        out.append(value, n);
        out += '"';
        return;
    }
    out += "*=utf-8''";
    appendRfc2231Escaped(out, value, n);
}

} // namespace

// The lists own their entries; from is a plain pointer, which the destructor has to delete itself.
Email2::MessageFields::MessageFields() {
    for (ExtPtrArray* list :
         {&to, &cc, &bcc, &signerCerts, &signingTimes, &decryptCerts, &encryptCerts})
        list->setOwnsItems(true);
}

Email2::MessageFields::~MessageFields() {
    delete from;
    // Wiped explicitly, so that the private key does not linger in released memory.
    signingKey.secureClear();
}

// The const accessors give an empty object when nothing was set, while body, cfw and mfw create
// the member on first use. Read through the const ones, or a mere look allocates storage.
const DataBuffer& Email2::cbody() const {
    return readOrEmpty(m_body);
}
DataBuffer& Email2::body() {
    return madeOnUse(m_body);
}
const Email2::ContentFields& Email2::cf() const {
    return readOrEmpty(m_content);
}
Email2::ContentFields& Email2::cfw() {
    return madeOnUse(m_content);
}
const Email2::MessageFields& Email2::mf() const {
    return readOrEmpty(m_message);
}
Email2::MessageFields& Email2::mfw() {
    return madeOnUse(m_message);
}

// Parts still pending are read first, so that the caller gets the complete list. The expected
// count only sizes a list made here; an existing list ignores it.
ExtPtrArray& Email2::parts(int32_t expected) {
    if (m_pendingParts) readPendingParts();
    if (!m_parts) {
        m_parts = expected > 0 ? std::make_unique<ExtPtrArray>(expected, expected)
                               : std::make_unique<ExtPtrArray>();
        m_parts->setOwnsItems(true);
    }
    return *m_parts;
}

// A new message starts as plain text with version, date, id and priority already in its header.
Email2::Email2() {
    m_header.replaceField("MIME-Version", "1.0");
    setDateNow();
    generateMessageId();
    _tsCharset none;
    setContentType("text/plain", nullptr, nullptr, nullptr, none, nullptr, nullptr, nullptr);
    setTransferEncoding("7bit");
    m_header.replaceField("X-Priority", "3 (Normal)");
    shrinkTexts();
}

// Unlike a new message, a part gets no header fields here; only the parsed time is set.
Email2::Email2(EmptyPart) {
    m_date.setCurrentUtc();
    shrinkTexts();
}

Email2::~Email2() = default;

// Gives null when the object itself cannot be allocated, so the result needs a check.
Email2* newEmail2() {
    return new (std::nothrow) Email2();
}

// Looks at the members directly, as mfw and cfw would create the very groups that are absent.
void Email2::shrinkTexts() {
    if (m_message) m_message->fromText.shrinkToFit();
    if (!m_content) return;
    ContentFields& c = *m_content;
    for (StringBuffer* sb :
         {&c.contentType, &c.disposition, &c.transferEncoding, &c.contentId, &c.name, &c.protocol,
          &c.micalg, &c.boundary, &c.smimeType, &c.filename, &c.typeParam})
        sb->shrinkToFit();
}

bool Email2::getHeaderField(const char* name, StringBuffer& out, LogBase& log) const {
    return m_header.getFieldValue(name, out);
}

bool Email2::getHeaderFieldNoLog(const char* name, StringBuffer& out) const {
    return m_header.getFieldValue(name, out);
}

void Email2::getSubject(StringBuffer& out, LogBase* log) const {
    m_header.getFieldValue("Subject", out);
}

bool Email2::getUidl(StringBuffer& out) const {
    return m_header.getFieldValue("X-UIDL", out);
}

// Sets a field by name. Fields with a parsed copy go to their own setter, which updates both;
// atFront has an effect only on the fields that reach the last branch.
void Email2::setHeaderFieldEx(const char* name, const char* value, bool atFront) {
    if (!emailPresent(name)) return;
    StringBuffer v(value);
    // Without CR and LF a value stays on its header line and cannot begin another field.
    v.removeChar('\r');
    v.removeChar('\n');
    StringBuffer n(name);
    if (n.equalsIgnoreCase("Content-Transfer-Encoding"))
        setTransferEncoding(v.getString());
    else if (n.equalsIgnoreCase("Content-ID"))
        setContentId(v.getString());
    else if (n.equalsIgnoreCase("Date"))
        setDate(v.getString());
    else if (n.equalsIgnoreCase("From"))
        setFrom(v.getString());
    else if (n.equalsIgnoreCase("Reply-To"))
        setReplyTo(v.getString());
    else if (n.equalsIgnoreCase("Bcc"))
        // Bcc lives in its list only (see takeHeaderFromMime).
        (void)parseAddressList(v.getString(), true, mfw().bcc, true);
    else {
        m_header.replaceField(name, v.getString(), atFront);
        // The caller's own Return-Path stays when From changes.
        if (n.equalsIgnoreCase("Return-Path") && m_message) m_message->bounceFromFrom.clear();
        // The field and the recipients it names are one: a copy of the
        // e-mail sends to what its header says.
        if (n.equalsIgnoreCase("To") || n.equalsIgnoreCase("Cc")) {
            ExtPtrArray& list = n.equalsIgnoreCase("To") ? mfw().to : mfw().cc;
            // Emptied first, so that a new value replaces the recipients instead of adding to
            // them.
            list.removeAllObjects();
            (void)parseAddressList(v.getString(), true, list, true);
        }
    }
}

void Email2::removeHeaderField(const char* name) {
    if (name == nullptr) return;
    m_header.removeMimeField(name, true);
    StringBuffer n(name);
    // Only values that were set need clearing.
    ContentFields* c = m_content.get();
    MessageFields* m = m_message.get();
    if (n.equalsIgnoreCase("to")) {
        if (m) m->to.removeAllObjects();
        m_header.removeMimeField("To", true);
    } else if (n.equalsIgnoreCase("cc")) {
        if (m) m->cc.removeAllObjects();
        m_header.removeMimeField("Cc", true);
    } else if (n.equalsIgnoreCase("content-type")) {
        // The stored copies go too, or the next rebuild would write the old boundary or charset
        // back. With the type cleared, that rebuild starts from text/plain.
        if (c) {
            for (StringBuffer* sb :
                 {&c->contentType, &c->name, &c->protocol, &c->micalg, &c->boundary, &c->smimeType})
                sb->clear();
            c->charset.clear();
            c->formatFlowed = false;
        }
    } else if (n.equalsIgnoreCase("Content-Disposition")) {
        if (c) {
            c->disposition.clear();
            c->filename.clear();
        }
    } else if (n.equalsIgnoreCase("Content-Transfer-Encoding")) {
        if (c) c->transferEncoding.clear();
    } else if (n.equalsIgnoreCase("Content-ID")) {
        if (c) c->contentId.clear();
    } else if (n.equalsIgnoreCase("From") && m) {
        m->fromText.clear();
        delete m->from;
        // Null again, since the destructor deletes this pointer as well.
        m->from = nullptr;
    }
}

void Email2::setDate(const char* text) {
    if (text == nullptr) return;
    // An unreadable date keeps the header text; the parsed time stays unset.
    (void)DateParser::parseRfc822Date(text, m_date);
    m_header.replaceField("Date", text);
}

// Passes through setDate, so that the header text and the parsed time come from the same string.
void Email2::setDateNow() {
    StringBuffer now;
    DateParser::currentDateRfc822(now);
    setDate(now.getString());
}

// Builds an id of the form <hex@host>: 20 random bytes give 40 digits, the high half of each byte
// first, so that the byte 3F becomes "3F".
void Email2::generateMessageId() {
    DataBuffer rnd;
    // Fails only with the system's random source; the id is then still valid,
    // just not unique, and a missing id would be worse.
    (void)TessaroRand::randomBytes(20, rnd);
    StringBuffer id("<");
    static const char* kHex = "0123456789ABCDEF";
    for (uint32_t i = 0; i < rnd.getSize(); ++i) {
        id.appendChar(kHex[rnd.getData()[i] >> 4]);
        id.appendChar(kHex[rnd.getData()[i] & 15]);
    }
    std::string host;
    platform::getComputerName(host);
    StringBuffer h(host.c_str());
    h.trimWhitespace();
    id.appendChar('@');
    // A computer without a name would leave nothing after the '@'.
    id.append(h.getSize() ? h.getString() : "unknown");
    id.appendChar('>');
    m_header.replaceField("Message-ID", id.getString());
}

// Stores the type with its parameters and writes the whole field anew. A parameter passed as null
// or empty is dropped, not kept, so a caller changing one value must hand in the others too. Only
// an empty type falls back, first to the stored type, then to text/plain.
void Email2::setContentType(const char* type, const char* name, const char* protocol,
                            const char* micalg, const _tsCharset& charset, const char* boundary,
                            const char* smimeType, const char* typeParam) {
    // Copies first: the arguments may be this part's own members.
    StringBuffer t(emailPresent(type) ? type
                                      : (cf().contentType.getSize() ? cf().contentType.getString()
                                                                    : "text/plain"));
    StringBuffer nm(name), pr(protocol), mi(micalg), bo(boundary), sm(smimeType), tp(typeParam);
    // A related part's start names its root, which readers take the body from.
    StringBuffer start;
    if (t.equalsIgnoreCase("multipart/related")) (void)relatedStart(start);
    _tsCharset cs;
    cs.copyFrom(charset);
    ContentFields& c = cfw();
    c.contentType.setSb(t);
    // Cleared up front, because param below skips empty values and would leave an old one standing
    // in its member. From here on only the copies may be read, as the arguments can point into
    // these buffers.
    for (StringBuffer* sb :
         {&c.name, &c.protocol, &c.micalg, &c.boundary, &c.smimeType, &c.typeParam})
        sb->clear();

    std::string v(t.getString(), t.getSize());
    const bool isSigned = t.contains("multipart/signed");
    // The charset is remembered in any case, but written only when its code page is not 0 and the
    // type is not multipart/signed.
    auto textLike = [&]() {
        if (!isSigned && cs.getCodePage() != 0) {
            v += "; charset=\"";
            v += cs.getName();
            v += "\";";
        }
        cfw().charset.copyFrom(cs);
    };
    // A type parameter that begins with text makes the part count as text, whatever its own type
    // is.
    if (t.beginsWithIgnoreCase("text") || tp.beginsWithIgnoreCase("text"))
        textLike();
    else if (isSigned)
        cfw().charset.copyFrom(cs);
    else if (t.beginsWithIgnoreCase("message"))
        textLike();
    else
        v += ";";

    // Appends one parameter and records it in its member. Each piece ends with ';' so that the
    // next can follow: application/pdf with the name a.txt becomes application/pdf; name="a.txt";
    // and the last ';' is cut off at the end.
    auto param = [&](const char* label, const StringBuffer& val, bool quoted,
                     StringBuffer& member) {
        if (val.getSize() == 0) return;
        if (v.empty() || v.back() != ';') v += ";";
        v += " ";
        if (quoted) {
            appendParam(v, label, val.getString(), static_cast<size_t>(val.getSize()));
        } else {
            v += label;
            v += "=";
            v.append(val.getString(), val.getSize());
        }
        v += ";";
        member.setSb(val);
    };
    // Once the text built so far contains "multipart", the type parameter is left out and its
    // member stays empty.
    if (v.find("multipart") == std::string::npos) param("type", tp, true, cfw().typeParam);
    param("name", nm, true, cfw().name);
    param("protocol", pr, true, cfw().protocol);
    // Plain tokens stand bare; anything else (a ';' read from a quoted
    // value, say) is quoted, or it would end the value early.
    const auto bare = [](const StringBuffer& val) {
        return mimescan::standsBare(val.getString(), static_cast<size_t>(val.getSize()));
    };
    param("micalg", mi, !bare(mi), cfw().micalg);
    param("smime-type", sm, !bare(sm), cfw().smimeType);
    param("boundary", bo, true, cfw().boundary);
    if (start.getSize() > 0) {
        // Quoted, as readers that honour it read it.
        if (v.back() != ';') v += ";";
        v += " start=\"";
        for (int32_t i = 0; i < start.getSize(); ++i) {
            // The backslash keeps a quote in the name from closing the string early.
            if (start.charAt(i) == '"' || start.charAt(i) == '\\') v += '\\';
            v += start.charAt(i);
        }
        v += "\";";
    }
    // The flag is no argument but is read from the stored fields, so it survives each rebuild; it
    // shows only while the type is text/plain.
    if (cf().formatFlowed && t.equalsIgnoreCase("text/plain")) {
        if (v.back() != ';') v += ";";
        v += " format=flowed;";
    }
    StringBuffer field(v.c_str());
    field.trimWhitespace();
    // Removes the ';' left by the last piece: text/plain; charset="utf-8"; ends at its closing
    // quote.
    if (field.lastChar() == ';') {
        field.shorten(1);
        field.trimWhitespace();
    }
    m_header.replaceField("Content-Type", field.getString());
}

// Copies out what setContentType takes, so that a caller can change one value and pass the rest
// back. For other types than signed or pkcs7 ones micalg comes out empty, and a rebuild then drops
// it.
void Email2::getContentTypeFields(StringBuffer& type, StringBuffer& name, StringBuffer& protocol,
                                  StringBuffer& micalg, _tsCharset& charset, StringBuffer& boundary,
                                  StringBuffer& smimeType, StringBuffer& typeParam) const {
    type.setSb(cf().contentType);
    name.setSb(cf().name);
    protocol.setSb(cf().protocol);
    // A signed multipart names its digest too; readers check it.
    if (cf().contentType.containsIgnoreCase("pkcs7") ||
        cf().contentType.equalsIgnoreCase("multipart/signed"))
        micalg.setSb(cf().micalg);
    else
        micalg.clear();
    charset.copyFrom(cf().charset);
    boundary.setSb(cf().boundary);
    smimeType.setSb(cf().smimeType);
    typeParam.setSb(cf().typeParam);
}

// Each call makes a fresh boundary, so text already written with the former one no longer matches.
// The name, protocol and other text parameters are passed as null and so dropped.
void Email2::setMultipartType(const char* type) {
    StringBuffer b;
    MimeMessage2::generateMimeBoundary(b);
    _tsCharset none;
    setContentType(type, nullptr, nullptr, nullptr, none, b.getString(), nullptr, nullptr);
}

// Writes the field from the stored values, but with the given type parameter; an empty one removes
// it.
void Email2::rebuildContentType(const char* typeParamArg) {
    StringBuffer t, n, p, m, b, s, tp, given(typeParamArg);
    _tsCharset cs;
    getContentTypeFields(t, n, p, m, cs, b, s, tp);
    setContentType(t.getString(), n.getString(), p.getString(), m.getString(), cs, b.getString(),
                   s.getString(), given.getString());
}

// Changes no stored parameter by itself; the rewrite picks up a changed formatFlowed.
void Email2::refreshContentType() {
    StringBuffer tp(cf().typeParam);
    rebuildContentType(tp.getString());
}

void Email2::setCharset(const _tsCharset& charset) {
    // A copy, as the argument may be the member that is about to be written.
    _tsCharset cs;
    cs.copyFrom(charset);
    // Stored here as well, because setContentType leaves the member alone for a type such as
    // image/png.
    cfw().charset.copyFrom(cs);
    StringBuffer t, n, p, m, b, s, tp;
    _tsCharset own;
    getContentTypeFields(t, n, p, m, own, b, s, tp);
    setContentType(t.getString(), n.getString(), p.getString(), m.getString(), cs, b.getString(),
                   s.getString(), tp.getString());
}

// A null filename leaves the parameter out, while an empty one is written as filename="". The
// member holds an empty text in both cases.
void Email2::setContentDisposition(const char* disposition, const char* filename) {
    cfw().disposition.setString(disposition);
    cfw().filename.setString(filename ? filename : "");
    std::string v(disposition ? disposition : "");
    if (filename != nullptr) {
        v += "; ";
        appendParam(v, "filename", filename, std::strlen(filename));
    }
    m_header.replaceField("Content-Disposition", v.c_str());
}

// Only the stored copy is trimmed; the header takes the text as given.
void Email2::setTransferEncoding(const char* text) {
    cfw().transferEncoding.setString(text);
    cfw().transferEncoding.trimWhitespace();
    m_header.replaceField("Content-Transfer-Encoding", text);
}

void Email2::setTransferEncodingForCodePage(int32_t codePage) {
    // Every code page but 20127, 0 included, gets quoted-printable, whose output is ASCII whatever
    // bytes the text holds.
    setTransferEncoding(codePage == 20127 ? "7bit" : "quoted-printable");
}

void Email2::setContentId(const char* text) {
    cfw().contentId.setString(text);
    m_header.replaceField("Content-ID", text);
}

// The word body, in any letter case, yields the body text, appended to out; another term is looked
// up as a header field. The search for the body runs with a silent log.
void Email2::getTermValue(const char* term, StringBuffer& out) {
    if (term != nullptr && equalsNoCase(term, "body")) {
        DataBuffer b;
        LogNull quiet;
        findBodyData(b, quiet);
        out.appendDb(b);
        return;
    }
    m_header.getFieldValue(term, out);
}

// A non-empty TSZ-HeaderOnly field makes the number in TSZ-Size the answer, and nothing here is
// measured. Otherwise the body, an estimate of the header and the size of each part, found the
// same way, are added up.
int32_t Email2::getSize() const {
    StringBuffer ho;
    if (m_header.getFieldValue("TSZ-HeaderOnly", ho) && ho.getSize() != 0) {
        StringBuffer sz;
        m_header.getFieldValue("TSZ-Size", sz);
        return sz.intValue();
    }
    int32_t n = static_cast<int32_t>(cbody().getSize()) + m_header.estimateSize();
    for (int32_t i = 0; i < getNumParts(); ++i)
        n += getPart(i)->getSize();
    return n;
}

uint32_t Email2::estimateSendSize() const {
    uint32_t n = static_cast<uint32_t>(m_header.estimateSizeByCount()) + cbody().getSize();
    for (int32_t i = 0; i < getNumParts(); ++i)
        n += getPart(i)->estimateSendSize();
    // Signing adds a flat 2000 bytes, then encryption enlarges the sum by a quarter, signature
    // included: 6000 bytes signed and encrypted count as 8000 * 100 / 80 = 10000. Parts apply
    // their own flags before they are added.
    if (m_sendSigned) n += 2000;
    if (m_sendEncrypted) n = n * 100 / 80;
    return n;
}

void Email2::shrinkToFit() {
    shrinkTexts();
    if (m_body) m_body->shrinkToFit();
    m_header.shrinkFields();
    // Taken from the pointer and not through mfw, so that shrinking never creates the group.
    if (MessageFields* m = m_message.get()) {
        m->fallbackCharsetName.shrinkToFit();
        if (m->from) m->from->shrinkToFit();
        for (ExtPtrArray* list : {&m->to, &m->cc, &m->bcc})
            for (int32_t i = 0; i < list->getSize(); ++i)
                if (auto* a = static_cast<Rfc822Address*>(list->elementAt(i))) a->shrinkToFit();
    }
    for (int32_t i = 0; i < getNumParts(); ++i)
        if (Email2* p = getPart(i)) p->shrinkToFit();
}

} // namespace tessaro
