#include "mail/email/Email2.h"

#include "pki/Certificate.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/DateParser.h"
#include "core/os/TessaroRand.h"
#include "mime/address/Rfc822Address.h"
#include "mime/MimeField.h"
#include "platform/sysinfo.h"
#include "core/text/TextSearch.h"

#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>

namespace tessaro {

namespace {

bool emailPresent(const char* s) { return s != nullptr && *s != 0; }

} // namespace

Email2::Email2() {
    m_parts.setOwnsItems(true);
    m_signerCerts.setOwnsItems(true);
    m_signingTimes.setOwnsItems(true);
    m_decryptCerts.setOwnsItems(true);
    m_encryptCerts.setOwnsItems(true);
    m_to.setOwnsItems(true);
    m_cc.setOwnsItems(true);
    m_bcc.setOwnsItems(true);
    m_header.replaceField("MIME-Version", "1.0");
    setDateNow();
    generateMessageId();
    _tsCharset none;
    setContentType("text/plain", nullptr, nullptr, nullptr, none, nullptr, nullptr, nullptr);
    setTransferEncoding("7bit");
    m_header.replaceField("X-Priority", "3 (Normal)");
    shrinkTexts();
}

Email2::Email2(EmptyPart) {
    m_parts.setOwnsItems(true);
    m_signerCerts.setOwnsItems(true);
    m_signingTimes.setOwnsItems(true);
    m_decryptCerts.setOwnsItems(true);
    m_encryptCerts.setOwnsItems(true);
    m_to.setOwnsItems(true);
    m_cc.setOwnsItems(true);
    m_bcc.setOwnsItems(true);
    m_date.setCurrentUtc();
    shrinkTexts();
}

Email2::~Email2() {
    delete m_from;
    m_signingKey.secureClear();
}

Email2* newEmail2() { return new (std::nothrow) Email2(); }

void Email2::shrinkTexts() {
    for (StringBuffer* sb : {&m_fromText, &m_contentType, &m_disposition, &m_transferEncoding,
                             &m_contentId, &m_name, &m_protocol, &m_micalg, &m_boundary,
                             &m_smimeType, &m_filename, &m_typeParam})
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

bool Email2::getUidl(StringBuffer& out) const { return m_header.getFieldValue("X-UIDL", out); }

void Email2::setHeaderFieldEx(const char* name, const char* value, bool atFront) {
    if (!emailPresent(name)) return;
    StringBuffer v(value);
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
    else
        m_header.replaceField(name, v.getString(), atFront);
}

void Email2::removeHeaderField(const char* name) {
    if (name == nullptr) return;
    m_header.removeMimeField(name, true);
    StringBuffer n(name);
    if (n.equalsIgnoreCase("to")) {
        m_to.removeAllObjects();
        m_header.removeMimeField("To", true);
    } else if (n.equalsIgnoreCase("cc")) {
        m_cc.removeAllObjects();
        m_header.removeMimeField("Cc", true);
    } else if (n.equalsIgnoreCase("content-type")) {
        for (StringBuffer* sb : {&m_contentType, &m_name, &m_protocol, &m_micalg, &m_boundary,
                                 &m_smimeType})
            sb->clear();
        m_charset.clear();
        m_formatFlowed = false;
    } else if (n.equalsIgnoreCase("Content-Disposition")) {
        m_disposition.clear();
        m_filename.clear();
    } else if (n.equalsIgnoreCase("Content-Transfer-Encoding")) {
        m_transferEncoding.clear();
    } else if (n.equalsIgnoreCase("Content-ID")) {
        m_contentId.clear();
    } else if (n.equalsIgnoreCase("From")) {
        m_fromText.clear();
        delete m_from;
        m_from = nullptr;
    }
}

void Email2::setDate(const char* text) {
    if (text == nullptr) return;
    DateParser::parseRfc822Date(text, m_date);
    m_header.replaceField("Date", text);
}

void Email2::setDateNow() {
    StringBuffer now;
    DateParser::currentDateRfc822(now);
    setDate(now.getString());
}

void Email2::generateMessageId() {
    DataBuffer rnd;
    TessaroRand::randomBytes(20, rnd);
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
    id.append(h.getSize() ? h.getString() : "unknown");
    id.appendChar('>');
    m_header.replaceField("Message-ID", id.getString());
}

void Email2::setContentType(const char* type, const char* name, const char* protocol,
                            const char* micalg, const _tsCharset& charset, const char* boundary,
                            const char* smimeType, const char* typeParam) {
    // Copies first: the arguments may be this part's own members.
    StringBuffer t(emailPresent(type) ? type
                                 : (m_contentType.getSize() ? m_contentType.getString() : "text/plain"));
    StringBuffer nm(name), pr(protocol), mi(micalg), bo(boundary), sm(smimeType), tp(typeParam);
    _tsCharset cs;
    cs.copyFrom(charset);
    m_contentType.setSb(t);
    for (StringBuffer* sb : {&m_name, &m_protocol, &m_micalg, &m_boundary, &m_smimeType, &m_typeParam})
        sb->clear();

    std::string v(t.getString(), t.getSize());
    const bool isSigned = t.contains("multipart/signed");
    auto textLike = [&]() {
        if (!isSigned && cs.getCodePage() != 0) {
            v += "; charset=\"";
            v += cs.getName();
            v += "\";";
        }
        m_charset.copyFrom(cs);
    };
    if (t.beginsWithIgnoreCase("text") || tp.beginsWithIgnoreCase("text"))
        textLike();
    else if (isSigned)
        m_charset.copyFrom(cs);
    else if (t.beginsWithIgnoreCase("message"))
        textLike();
    else
        v += ";";

    auto param = [&](const char* label, const StringBuffer& val, bool quoted, StringBuffer& member) {
        if (val.getSize() == 0) return;
        if (v.empty() || v.back() != ';') v += ";";
        v += " ";
        v += label;
        v += "=";
        if (quoted) v += "\"";
        v.append(val.getString(), val.getSize());
        if (quoted) v += "\"";
        v += ";";
        member.setSb(val);
    };
    if (v.find("multipart") == std::string::npos) param("type", tp, true, m_typeParam);
    param("name", nm, true, m_name);
    param("protocol", pr, true, m_protocol);
    param("micalg", mi, false, m_micalg);
    param("smime-type", sm, false, m_smimeType);
    param("boundary", bo, true, m_boundary);
    if (m_formatFlowed && t.equalsIgnoreCase("text/plain")) {
        if (v.back() != ';') v += ";";
        v += " format=flowed;";
    }
    StringBuffer field(v.c_str());
    field.trimWhitespace();
    if (field.lastChar() == ';') {
        field.shorten(1);
        field.trimWhitespace();
    }
    m_header.replaceField("Content-Type", field.getString());
}

void Email2::getContentTypeFields(StringBuffer& type, StringBuffer& name, StringBuffer& protocol,
                                  StringBuffer& micalg, _tsCharset& charset,
                                  StringBuffer& boundary, StringBuffer& smimeType,
                                  StringBuffer& typeParam) const {
    type.setSb(m_contentType);
    name.setSb(m_name);
    protocol.setSb(m_protocol);
    if (m_contentType.containsIgnoreCase("pkcs7"))
        micalg.setSb(m_micalg);
    else
        micalg.clear();
    charset.copyFrom(m_charset);
    boundary.setSb(m_boundary);
    smimeType.setSb(m_smimeType);
    typeParam.setSb(m_typeParam);
}

void Email2::rebuildContentType(const char* typeParamArg) {
    StringBuffer t, n, p, m, b, s, tp, given(typeParamArg);
    _tsCharset cs;
    getContentTypeFields(t, n, p, m, cs, b, s, tp);
    setContentType(t.getString(), n.getString(), p.getString(), m.getString(), cs, b.getString(),
                   s.getString(), given.getString());
}

void Email2::refreshContentType() {
    StringBuffer tp(m_typeParam);
    rebuildContentType(tp.getString());
}

void Email2::setCharset(const _tsCharset& charset) {
    _tsCharset cs;
    cs.copyFrom(charset);
    m_charset.copyFrom(cs);
    StringBuffer t, n, p, m, b, s, tp;
    _tsCharset own;
    getContentTypeFields(t, n, p, m, own, b, s, tp);
    setContentType(t.getString(), n.getString(), p.getString(), m.getString(), cs, b.getString(),
                   s.getString(), tp.getString());
}

void Email2::setContentDisposition(const char* disposition, const char* filename) {
    m_disposition.setString(disposition);
    m_filename.setString(filename ? filename : "");
    StringBuffer v(disposition);
    if (filename != nullptr) {
        v.append("; filename=\"");
        v.append(filename);
        v.append("\"");
    }
    m_header.replaceField("Content-Disposition", v.getString());
}

void Email2::setTransferEncoding(const char* text) {
    m_transferEncoding.setString(text);
    m_transferEncoding.trimWhitespace();
    m_header.replaceField("Content-Transfer-Encoding", text);
}

void Email2::setTransferEncodingForCodePage(int32_t codePage) {
    setTransferEncoding(codePage == 20127 ? "7bit" : "quoted-printable");
}

void Email2::setContentId(const char* text) {
    m_contentId.setString(text);
    m_header.replaceField("Content-ID", text);
}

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

int32_t Email2::getSize() const {
    StringBuffer ho;
    if (m_header.getFieldValue("TSZ-HeaderOnly", ho) && ho.getSize() != 0) {
        StringBuffer sz;
        m_header.getFieldValue("TSZ-Size", sz);
        return sz.intValue();
    }
    int32_t n = static_cast<int32_t>(m_body.getSize()) + m_header.estimateSize();
    for (int32_t i = 0; i < getNumParts(); ++i) n += getPart(i)->getSize();
    return n;
}

uint32_t Email2::estimateSendSize() const {
    uint32_t n = static_cast<uint32_t>(m_header.estimateSizeByCount()) + m_body.getSize();
    for (int32_t i = 0; i < getNumParts(); ++i) n += getPart(i)->estimateSendSize();
    if (m_sendSigned) n += 2000;
    if (m_sendEncrypted) n = n * 100 / 80;
    return n;
}

void Email2::shrinkToFit() {
    shrinkTexts();
    m_fallbackCharsetName.shrinkToFit();
    m_body.shrinkToFit();
    m_header.shrinkFields();
    if (m_from) m_from->shrinkToFit();
    for (ExtPtrArray* list : {&m_to, &m_cc, &m_bcc})
        for (int32_t i = 0; i < list->getSize(); ++i)
            if (auto* a = static_cast<Rfc822Address*>(list->elementAt(i))) a->shrinkToFit();
    for (int32_t i = 0; i < m_parts.getSize(); ++i)
        if (Email2* p = getPart(i)) p->shrinkToFit();
}

} // namespace tessaro
