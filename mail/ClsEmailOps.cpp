// The public e-mail object's texts: recipients, subject, sender, mailer,
// bounce address, the plain and HTML bodies and the message charset. Every
// operation holds the object's lock, so a change cannot race a send running
// on another thread.
#include "charset/EncodingConvert.h"
#include "charset/UnicodeInfo.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/TextSearch.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"
#include "mime/HtmlHelp.h"
#include "mime/MimeField.h"
#include "mime/MimeScan.h"
#include "mime/address/Rfc822Address.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tessaro {

namespace {

// A script's text with line breaks turned into blanks: a value that ends up
// in a header must never begin a header line of its own.
StringBuffer oneLine(const XString& s) {
    StringBuffer t(s.getUtf8());
    t.replaceChar('\r', ' ');
    t.replaceChar('\n', ' ');
    return t;
}

bool fitsCodePage(const char* utf8, int32_t cp) {
    if (cp == 65001 || cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001) return true;
    const uint32_t n = static_cast<uint32_t>(std::strlen(utf8));
    if (StringBuffer(utf8).is7bit(0) && cp != 1200) return true;
    DataBuffer out;
    return mimescan::convertFromUtf8Exactly(cp, reinterpret_cast<const unsigned char*>(utf8), n,
                                            out);
}

// A body handed to the caller as text: a NUL character in it becomes a
// blank, so that the text does not end there for a caller reading it as a
// C string, and bytes that are no UTF-8 (a body labelled UTF-8 keeps them
// as they came) read as U+FFFD, as a reader that replaces reads them.
void setBodyText(XString& out, const StringBuffer& body) {
    std::string t(body.getString(), static_cast<size_t>(body.getSize()));
    std::replace(t.begin(), t.end(), '\0', ' ');
    const auto* p = reinterpret_cast<const uint8_t*>(t.data());
    const auto n = static_cast<uint32_t>(t.size());
    DataBuffer checked;
    if (!isWellFormedUtf8(p, n) && !EncodingConvert().convertReplacing(65001, 65001, p, n, checked))
        t.assign(reinterpret_cast<const char*>(checked.getData()), checked.getSize());
    out.setFromUtf8N(t.data(), static_cast<int32_t>(t.size()));
}

void setTypeKeepingParams(Email2& e, const char* type) {
    StringBuffer t, n, p, m, b, s, tp;
    _tsCharset cs;
    e.getContentTypeFields(t, n, p, m, cs, b, s, tp);
    StringBuffer micalg;
    e.getMicalg(micalg);
    e.setContentType(type, n.getString(), p.getString(), micalg.getString(), cs, b.getString(),
                     s.getString(), tp.getString());
}

// The text a setter just wrote: the first one of its kind it may write,
// unless that is a file it left alone.
const Email2* writtenText(Email2& root, bool html) {
    const Email2* t = root.bodyTextPartToSet(html);
    return t != nullptr && !root.keepsFile(t) ? t : nullptr;
}

// The multipart holding `part` below `root`, or null.
Email2* parentOf(Email2& root, const Email2* part) {
    for (int32_t i = 0; i < root.getNumParts(); ++i) {
        Email2* c = root.getPart(i);
        if (c == part) return &root;
        if (Email2* p = c ? parentOf(*c, part) : nullptr) return p;
    }
    return nullptr;
}

} // namespace

void ClsEmail::chooseCharsetForText(const char* utf8) {
    if (!m_email || utf8 == nullptr) return;
    const int32_t cp = m_email->getEffectiveCodePage();
    if (cp != 0) {
        _tsCharset cs;
        cs.setByCodePage(cp);
        if (fitsCodePage(utf8, cp)) {
            log().LogInfo("Email charset already defined.");
            log().LogData("charset", cs.getName());
            return;
        }
        // Writing this text in the old charset would lose characters.
        log().LogInfo("The email charset cannot represent the new text; switching to utf-8.");
        log().LogData("charset", cs.getName());
        m_email->applyCharsetName("utf-8");
        return;
    }
    if (*utf8 == 0) return;
    UnicodeInfo info;
    info.countUtf8(utf8);
    _tsCharset cs;
    info.SuggestCharset(cs);
    if (cs.getCodePage() != 0 && !fitsCodePage(utf8, cs.getCodePage())) cs.setByCodePage(65001);
    m_email->setCharset(cs);
    log().LogInfo("No email charset defined yet.");
    log().LogData("usingCharset", cs.getName());
}

// ---- header-backed texts ----------------------------------------------------------

void ClsEmail::get_Subject(XString& out) {
    StringBuffer s;
    get_Subject(s);
    out.setFromUtf8(s.getString());
}

void ClsEmail::put_Subject(const XString& s) {
    ClsEmail::Frame op(*this, "Subject");
    if (!m_email) return;
    StringBuffer t = oneLine(s);
    decodeGivenValue("Subject", t);
    chooseCharsetForText(t.getString());
    // An empty subject removes the field.
    m_email->setHeaderField("Subject", t.getString());
}

void ClsEmail::get_From(XString& out) {
    CritSecExitor lock(*this);
    out.clear();
    if (!m_email) return;
    StringBuffer s;
    if (const Rfc822Address* f = m_email->getFrom())
        f->appendDisplayForm(s);
    else
        m_email->getHeaderFieldNoLog("From", s);
    out.setFromUtf8(s.getString());
}

void ClsEmail::put_From(const XString& s) {
    ClsEmail::Frame op(*this, "put_From");
    if (!m_email) return;
    StringBuffer t = oneLine(s);
    decodeGivenValue("From", t);
    chooseCharsetForText(t.getString());
    m_email->setFrom(t.getString());
}

void ClsEmail::get_ReplyTo(XString& out) {
    CritSecExitor lock(*this);
    out.clear();
    StringBuffer v;
    if (m_email) m_email->getHeaderFieldNoLog("Reply-To", v);
    out.setFromUtf8(v.getString());
}

void ClsEmail::put_ReplyTo(const XString& s) {
    CritSecExitor lock(*this);
    if (!m_email) return;
    StringBuffer t = oneLine(s);
    decodeGivenValue("Reply-To", t);
    m_email->setReplyTo(t.getString());
}

void ClsEmail::get_Mailer(XString& out) {
    CritSecExitor lock(*this);
    out.clear();
    StringBuffer v;
    if (m_email) m_email->getHeaderFieldNoLog("X-Mailer", v);
    out.setFromUtf8(v.getString());
}

void ClsEmail::put_Mailer(const XString& s) {
    CritSecExitor lock(*this);
    if (!m_email) return;
    StringBuffer t(s.getUtf8());
    t.trimWhitespace();
    decodeGivenValue("X-Mailer", t);
    m_email->setHeaderField("X-Mailer", t.getString());
}

void ClsEmail::get_BounceAddress(XString& out) {
    CritSecExitor lock(*this);
    out.clear();
    StringBuffer v;
    if (GetHeaderField("Return-Path", v)) out.setFromUtf8(v.getString());
}

void ClsEmail::put_BounceAddress(const XString& s) {
    CritSecExitor lock(*this);
    if (!m_email) return;
    StringBuffer t = oneLine(s);
    decodeGivenValue("Return-Path", t);
    m_email->setHeaderField("Return-Path", t.getString());
}

// ---- recipients -------------------------------------------------------------------

bool ClsEmail::addRecipient(int kind, const XString& nameArg, const XString& addressArg) {
    static const char* const kOps[] = {"AddTo", "AddCC", "AddBcc"};
    ClsEmail::Frame op(*this, kOps[kind]);
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    // The name is taken as given (blanks and quotes included): the header
    // quotes it as a whole.
    StringBuffer name(nameArg.getUtf8()), address(addressArg.getUtf8());
    address.trimWhitespace();
    // Encoded words in the name are decoded once; what they decode to is
    // the name's text.
    if (!name.containsIgnoreCase("?8bit?")) decodeGivenValue("Subject", name);
    if (kind != 2) {
        if (name.equals(address.getString())) name.clear();
        if (!name.is7bit(0)) chooseCharsetForText(name.getString());
    }
    log().LogData("name", name.getString());
    log().LogData("address", address.getString());
    if (address.getSize() == 0) {
        log().LogError("No Email Address was provided");
        return false;
    }
    bool ok = kind == 0   ? m_email->addTo(name.getString(), address.getString())
              : kind == 1 ? m_email->addCc(name.getString(), address.getString())
                          : m_email->addBcc(name.getString(), address.getString());
    if (!ok) {
        StringBuffer msg("Invalid email address: name = [");
        msg.appendSb(name);
        msg.append("], address = [");
        msg.appendSb(address);
        msg.append("]");
        log().LogError(msg.getString());
    }
    return ok;
}

bool ClsEmail::AddTo(const XString& n, const XString& a) {
    return addRecipient(0, n, a);
}
bool ClsEmail::AddCC(const XString& n, const XString& a) {
    return addRecipient(1, n, a);
}
bool ClsEmail::AddBcc(const XString& n, const XString& a) {
    return addRecipient(2, n, a);
}

void ClsEmail::ClearTo() {
    CritSecExitor lock(*this);
    if (m_email && !m_sendingInProgress) m_email->clearTo();
}

void ClsEmail::ClearCC() {
    CritSecExitor lock(*this);
    if (m_email && !m_sendingInProgress) m_email->clearCc();
}

void ClsEmail::ClearBcc() {
    CritSecExitor lock(*this);
    if (m_email && !m_sendingInProgress) m_email->clearBcc();
}

int32_t ClsEmail::get_NumTo() {
    CritSecExitor lock(*this);
    return m_email ? m_email->getNumTo() : 0;
}

int32_t ClsEmail::get_NumCC() {
    CritSecExitor lock(*this);
    return m_email ? m_email->getNumCc() : 0;
}

int32_t ClsEmail::get_NumBcc() {
    CritSecExitor lock(*this);
    return m_email ? m_email->getNumBcc() : 0;
}

// ---- bodies -----------------------------------------------------------------------

bool ClsEmail::getHtmlBodySb(StringBuffer& out) {
    Email2& e = *m_email;
    if (!equalsNoCase(e.contentType(), "multipart/alternative") &&
        equalsNoCase(e.contentType(), "text/html")) {
        log().LogInfo("This is an HTML-only email.  It is not multipart/alternative.");
        out.appendDb(e.body());
        out.toCRLF();
        return true;
    }
    // The HTML part every reader shows, the one SetHtmlBody writes (or,
    // inside a part's signed or encrypted layer, what the layer holds).
    if (const Email2* a = e.bodyTextShown(true)) {
        out.appendDb(a->body());
        log().LogDataLong("HtmlSize", static_cast<int32_t>(out.getSize()));
        out.toCRLF();
        return true;
    }
    log().LogInfo("No HTML alternative.");
    return false;
}

bool ClsEmail::getBodyOfType(const char* type, StringBuffer& out) {
    Email2& e = *m_email;
    if (equalsNoCase(e.contentType(), "multipart/report"))
        log().LogInfo("This is a multipart/report email.");
    else if (!equalsNoCase(e.contentType(), "multipart/alternative")) {
        log().LogData("contentType", e.contentType());
        if (equalsNoCase(e.contentType(), type) || *e.contentType() == 0) {
            out.appendDb(e.body());
            return true;
        }
    }
    // The part every reader shows as the body of that type, the one the
    // setters write; a report's readable part is found the same way.
    if (const Email2* a = e.bodyTextShown(equalsNoCase(type, "text/html"))) {
        out.appendDb(a->body());
        return true;
    }
    log().LogError("Did not find alternative based on content-type");
    log().LogData("ContentType", type);
    return false;
}

void ClsEmail::get_Body(XString& out) {
    ClsEmail::Frame op(*this, "Body");
    out.clear();
    if (!m_email) {
        log().LogError("No internal email object");
        return;
    }
    StringBuffer html;
    if (getHtmlBodySb(html)) {
        setBodyText(out, html);
        return;
    }
    DataBuffer b;
    m_email->findBodyData(b, log());
    StringBuffer sb;
    sb.appendDb(b);
    setBodyText(out, sb);
}

bool ClsEmail::refusedInLayer(bool html) {
    if (!m_email->bodyShownFromLayer(html)) return false;
    // Written elsewhere, the text would not be what the getters show.
    log().LogError("The body shown is inside a signed or encrypted part that goes on as it came: "
                   "it cannot be set; the message is left as it was.");
    return true;
}

void ClsEmail::put_Body(const XString& s) {
    ClsEmail::Frame op(*this, "Body");
    if (!m_email) {
        log().LogError("No internal email object.");
        return;
    }
    if (refusedInLayer(false)) return;
    // A message that is one file keeps it: the text goes in front of it.
    const bool wrapped = !m_email->bodyCannotBeSet() && m_email->wrapFileInMixed();
    // The plain body every reader shows is the part written; without one,
    // setBody finds the place.
    Email2* parent = nullptr;
    Email2* target = m_email->bodyTextPartToSet(false, &parent);
    // A file (a named inline text, say) stays a file: the body goes into a
    // new part in front of it, where readers find it.
    const bool inFront =
        wrapped || (target != nullptr && target != m_email.get() && m_email->keepsFile(target));
    if (inFront) {
        target = nullptr;
        parent = nullptr;
    }
    if (target == nullptr && m_email->bodyCannotBeSet()) {
        // Written over the encrypted data or its control part, the text
        // would leave a message no one can open.
        log().LogError("The message is encrypted (or its signed part holds no text): its body "
                       "cannot be set; it is left as it was.");
        return;
    }
    const char* text = s.getUtf8();
    chooseCharsetForText(text);
    if (equalsNoCase(m_email->contentType(), "text/html")) {
        log().LogInfo("HTML email changed to plain-text.");
        setTypeKeepingParams(*m_email, "text/plain");
    }
    log().LogDataLong("NumChars", static_cast<int32_t>(s.getNumChars()));
    StringBuffer micalg;
    m_email->getMicalg(micalg);
    DataBuffer b;
    b.append(text, static_cast<uint32_t>(std::strlen(text)));
    if (target != nullptr) {
        target->setBody(b, false, log());
        if (parent && equalsNoCase(parent->contentType(), "multipart/alternative")) {
            // As a plain alternative is written anew.
            target->setFormatFlowed(true);
            target->refreshContentType();
        }
    } else if (inFront && isMixedLikeMultipart(m_email->contentType())) {
        m_email->addFrontTextPart(b, false, log());
    } else {
        Email2* leaf = nullptr;
        m_email->setBody(b, false, log(), &leaf);
        // Plain text that landed in an HTML part (a related one's root, say)
        // is labelled as what it is.
        if (leaf && leaf != m_email.get() && equalsNoCase(leaf->contentType(), "text/html")) {
            log().LogInfo("HTML part changed to plain-text.");
            setTypeKeepingParams(*leaf, "text/plain");
            // A related part names its first part's type.
            Email2* up = parentOf(*m_email, leaf);
            if (up && equalsNoCase(up->contentType(), "multipart/related") &&
                up->getPart(0) == leaf)
                up->rebuildContentType("text/plain");
        }
    }
    m_email->keepNewTextLast(writtenText(*m_email, false), false);
    if (micalg.getSize()) m_email->setMicalg(micalg.getString());
}

bool ClsEmail::GetHtmlBody(XString& out) {
    ClsEmail::Frame op(*this, "GetHtmlBody");
    out.clear();
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    StringBuffer html;
    if (!getHtmlBodySb(html)) {
        log().LogError("No HTML body!");
        return false;
    }
    log().LogInfo("Success");
    setBodyText(out, html);
    return true;
}

bool ClsEmail::SetHtmlBody(const XString& htmlArg) {
    ClsEmail::Frame op(*this, "SetHtmlBody");
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    if (refusedInLayer(true)) return false;
    const char* html = htmlArg.getUtf8();
    StringBuffer declared;
    HtmlHelp::getCharset(StringBuffer(html), declared);
    if (!m_email->bodyCannotBeSet()) (void)m_email->wrapFileInMixed();
    Email2* target = m_email->bodyTextPartToSet(true);
    // A file stays a file, as with put_Body.
    if (target == nullptr || m_email->keepsFile(target)) target = m_email.get();
    if (target->bodyCannotBeSet()) {
        log().LogError("The message is encrypted (or its signed part holds no text): its body "
                       "cannot be set; it is left as it was.");
        return false;
    }
    const int32_t noted = target->charset().getCodePage();
    DataBuffer bytes;
    bytes.append(html, static_cast<uint32_t>(std::strlen(html)));
    if (!target->setHtmlBody(bytes, log())) return false;
    m_email->keepNewTextLast(writtenText(*m_email, true), true);
    if (noted == 0 && declared.getSize() == 0 && *html != 0) {
        UnicodeInfo info;
        info.countUtf8(html);
        _tsCharset cs;
        info.SuggestCharset(cs);
        if (cs.getCodePage() != 0 && !fitsCodePage(html, cs.getCodePage())) cs.setByCodePage(65001);
        target->setCharset(cs);
    } else if (noted != 0 && !fitsCodePage(html, noted)) {
        log().LogInfo("The email charset cannot represent the new text; switching to utf-8.");
        m_email->applyCharsetName("utf-8");
    }
    return true;
}

bool ClsEmail::GetPlainTextBody(XString& out) {
    ClsEmail::Frame op(*this, "GetPlainTextBody");
    out.clear();
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    StringBuffer text;
    const bool ok = getBodyOfType("text/plain", text);
    if (ok) setBodyText(out, text);
    logSuccessFailed(ok);
    return ok;
}

bool ClsEmail::HasHtmlBody() {
    CritSecExitor lock(*this);
    if (!m_email) return false;
    // As GetHtmlBody reads it: the message itself, or its HTML body part.
    return equalsNoCase(m_email->contentType(), "text/html") ||
           m_email->bodyTextShown(true) != nullptr;
}

bool ClsEmail::HasPlainTextBody() {
    ClsEmail::Frame op(*this, "HasPlainTextBody");
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    const char* t = m_email->contentType();
    if (!equalsNoCase(t, "multipart/alternative") && (*t == 0 || equalsNoCase(t, "text/plain")))
        return true;
    return m_email->bodyTextShown(false) != nullptr;
}

bool ClsEmail::IsMultipartReport() {
    CritSecExitor lock(*this);
    return m_email && equalsNoCase(m_email->contentType(), "multipart/report");
}

// ---- charset and received state ---------------------------------------------------

void ClsEmail::get_Charset(XString& out) {
    CritSecExitor lock(*this);
    out.clear();
    if (!m_email) return;
    m_email->ensureCharsetFromAlternatives();
    out.setFromUtf8(m_email->charset().getName());
}

bool ClsEmail::put_Charset(const XString& name) {
    ClsEmail::Frame op(*this, "Charset");
    if (!m_email) {
        log().LogError("No internal email object");
        return false;
    }
    StringBuffer n(name.getUtf8());
    n.trimWhitespace();
    m_email->applyCharsetName(n.getString());
    return true;
}

bool ClsEmail::get_ReceivedSigned() {
    CritSecExitor lock(*this);
    // A signed layer counts whether or not its signature held (a failed one
    // records no signer): SignaturesValid tells the two apart.
    return m_email && (m_email->getNumSignerCerts() > 0 || m_email->getNumSignedLayers() > 0 ||
                       stristr(m_email->contentType(), "pkcs7-signature"));
}

bool ClsEmail::get_ReceivedEncrypted() {
    CritSecExitor lock(*this);
    if (!m_email) return false;
    // Unwrapping records a key and counts an envelope only for the message
    // itself, not for an encrypted part beside parts in clear.
    if (m_email->getNumDecryptCerts() > 0) return true;
    // Unwrapping knew what each layer held: an opaque signature left
    // unopened (it failed) is a pkcs7-mime part too, whatever its label, but
    // nothing was encrypted. A message never unwrapped goes by its label.
    if (m_email->getSecurityFound()) return m_email->getEncryptionFound();
    return stristr(m_email->contentType(), "pkcs7-mime") &&
           !stristr(m_email->smimeType(), "signed-data");
}

bool ClsEmail::get_SignaturesValid() {
    CritSecExitor lock(*this);
    return m_email && m_email->getSignaturesValid();
}

bool ClsEmail::get_Decrypted() {
    CritSecExitor lock(*this);
    return m_email && m_email->getDecryptedOk();
}

} // namespace tessaro
