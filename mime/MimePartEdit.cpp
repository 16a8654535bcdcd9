// Setters of a MIME part: each keeps a content-field member and its header
// field in step.
#include "core/os/TessaroRand.h"
#include "mime/MimeMessage2.h"
#include "mime/MimeScan.h"

#include <cstring>
#include <string>

namespace tessaro {

namespace {

// Edits the Content-* fields of a MIME part. The setters for type, charset, boundary and name read
// the stored members, swap in one new value and pass the full set to buildContentType, which
// stores it and composes the whole Content-Type field anew. The disposition setters lead to
// setDisposition, which writes its field and then parses it back into the members. setHeaderField
// starts from raw header text instead and has the matching parser refresh the members.
bool present(const char* s) {
    return s != nullptr && *s != 0;
}

std::string trimmed(const char* s) {
    StringBuffer sb(s);
    sb.trimWhitespace();
    return std::string(sb.getString(), sb.getSize());
}

// A value between quotes, with '"' and '\\' escaped so that it reads back
// as it is.
void appendQuotedValue(std::string& out, const StringBuffer& v) {
    // For example, a"b\c comes out as "a\"b\\c", quotes included.
    out += '"';
    for (int32_t i = 0; i < v.getSize(); ++i) {
        const char c = v.getString()[i];
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

} // namespace

// A value that is empty after trimming removes the field instead of storing an empty one. A null
// name is ignored.
void MimeMessage2::setHeaderField(const char* name, const char* value) {
    if (name == nullptr) return;
    std::string n = trimmed(name);
    std::string v = trimmed(value);
    if (!v.empty())
        m_header.replaceField(n.c_str(), v.c_str());
    else
        m_header.removeMimeField(n.c_str(), true);
    // These four fields have parsed members, so they are read again after a removal as well as
    // after a replacement; otherwise the members would still describe the old field.
    StringBuffer nb(n.c_str());
    if (nb.equalsIgnoreCase("content-type"))
        parseContentType();
    else if (nb.equalsIgnoreCase("content-disposition"))
        parseContentDisposition();
    else if (nb.equalsIgnoreCase("content-id"))
        parseContentId();
    else if (nb.equalsIgnoreCase("content-transfer-encoding"))
        parseTransferEncoding();
}

void MimeMessage2::buildContentTypeField(const char* type, const char* name, const char* protocol,
                                         const char* micalg, const _tsCharset& charset,
                                         const char* boundary, const char* smimeType,
                                         const char* typeParam) {
    buildContentType(true, type, name, protocol, micalg, charset, boundary, smimeType, typeParam);
}

// For edits that must not add a charset the part never had; setName uses it.
void MimeMessage2::buildContentTypeFieldNoDefault(const char* type, const char* name,
                                                  const char* protocol, const char* micalg,
                                                  const _tsCharset& charset, const char* boundary,
                                                  const char* smimeType, const char* typeParam) {
    buildContentType(false, type, name, protocol, micalg, charset, boundary, smimeType, typeParam);
}

// The field is composed from the arguments alone, apart from the format=flowed flag. A caller
// changing one parameter must therefore pass all the others along, or they are cleared in the
// members and vanish from the header.
void MimeMessage2::buildContentType(bool withDefault, const char* type, const char* name,
                                    const char* protocol, const char* micalg,
                                    const _tsCharset& charset, const char* boundary,
                                    const char* smimeType, const char* typeParam) {
    // Copies first: the arguments may be this part's own members.
    StringBuffer t(type), nm(name), pr(protocol), mi(micalg), bo(boundary), sm(smimeType),
        tp(typeParam);
    _tsCharset cs;
    cs.copyFrom(charset);
    ContentFields& f = cfw();
    f.contentType.setSb(t);
    f.name.setSb(nm);
    f.protocol.setSb(pr);
    f.micalg.setSb(mi);
    f.charset.copyFrom(cs);
    f.boundary.setSb(bo);
    f.smimeType.setSb(sm);
    f.typeParam.setSb(tp);

    std::string T(t.getString(), t.getSize());
    // The us-ascii default goes into the header text only; the stored charset keeps code page 0.
    // So text/html without a charset is written as text/html; charset="us-ascii", while
    // text/rfc822-headers gets none.
    const bool asciiDefault = withDefault && cs.getCodePage() == 0 &&
                              t.beginsWithIgnoreCase("text") &&
                              !t.containsIgnoreCase("rfc822-headers");
    if (cs.getCodePage() != 0 || asciiDefault) {
        T += "; charset=\"";
        T += cs.getCodePage() != 0 ? cs.getName() : "us-ascii";
        T += "\";";
    } else {
        T += ";";
    }
    // The label brings its own leading white space: a blank to stay on the line, or CR LF and a
    // tab to fold the header there.
    auto quoted = [&](const char* label, const StringBuffer& v) {
        T += label;
        T += "=";
        appendQuotedValue(T, v);
        T += ";";
    };
    if (tp.getSize() && !t.containsIgnoreCase("multipart")) quoted(" type", tp);
    if (bo.getSize()) quoted("\r\n\tboundary", bo);
    if (nm.getSize()) quoted("\r\n\tname", nm);
    if (pr.getSize()) quoted("\r\n\tprotocol", pr);
    // Plain tokens stand bare; anything else (a ';' read from a quoted
    // value, say) is quoted, or it would end the value early.
    auto tokenOrQuoted = [&](const char* label, const StringBuffer& v) {
        // So signed-data is written as smime-type=signed-data, but a;b as smime-type="a;b".
        if (!mimescan::standsBare(v.getString(), static_cast<size_t>(v.getSize())))
            return quoted(label, v);
        T += label;
        T += "=";
        T.append(v.getString(), v.getSize());
        T += ";";
    };
    if (mi.getSize()) tokenOrQuoted("\r\n\tmicalg", mi);
    if (sm.getSize()) tokenOrQuoted("\r\n\tsmime-type", sm);
    // The flag is left as it is when the type changes, so the parameter drops out for other types
    // and returns once the type is text/plain again.
    if (f.formatFlowed && t.equalsIgnoreCase("text/plain")) T += "\r\n\tformat=flowed;";
    StringBuffer field(T.c_str());
    field.trimWhitespace();
    // Each piece above ends in a semicolon, so the last one is taken off here, whichever parameter
    // came last.
    if (field.lastChar() == ';') {
        field.shorten(1);
        field.trimWhitespace();
    }
    m_header.replaceField("Content-Type", field.getString());
}

void MimeMessage2::setContentType(const char* type) {
    const ContentFields& f = cf();
    buildContentTypeField(type, f.name.getString(), f.protocol.getString(), f.micalg.getString(),
                          f.charset, f.boundary.getString(), f.smimeType.getString(),
                          f.typeParam.getString());
}

// Code page 0 drops the charset parameter, except that a text type then gets the us-ascii default.
void MimeMessage2::setCharset(const _tsCharset& charset) {
    const ContentFields& f = cf();
    buildContentTypeField(f.contentType.getString(), f.name.getString(), f.protocol.getString(),
                          f.micalg.getString(), charset, f.boundary.getString(),
                          f.smimeType.getString(), f.typeParam.getString());
}

void MimeMessage2::setCharsetByName(const char* name) {
    _tsCharset cs;
    cs.setByName(name);
    setCharset(cs);
}

void MimeMessage2::setBoundary(const char* boundary) {
    std::string b = trimmed(boundary);
    const ContentFields& f = cf();
    buildContentTypeField(f.contentType.getString(), f.name.getString(), f.protocol.getString(),
                          f.micalg.getString(), f.charset, b.c_str(), f.smimeType.getString(),
                          f.typeParam.getString());
}

// Naming a text/csv part without a charset a.csv gives text/csv; and, on a folded line,
// name="a.csv", with no us-ascii added.
void MimeMessage2::setName(const char* name) {
    std::string n = trimmed(name);
    const ContentFields& f = cf();
    buildContentTypeFieldNoDefault(f.contentType.getString(), n.c_str(), f.protocol.getString(),
                                   f.micalg.getString(), f.charset, f.boundary.getString(),
                                   f.smimeType.getString(), f.typeParam.getString());
}

void MimeMessage2::setEncoding(const char* encoding) {
    // The member is set first, but parsing the field afterwards has the last word on it.
    cfw().encoding.setString(encoding);
    m_header.replaceField("Content-Transfer-Encoding", encoding);
    parseTransferEncoding();
}

void MimeMessage2::setDisposition(const char* type, const char* filename) {
    // With neither a type nor a file name there is nothing to write, so the field goes, and the
    // parser then runs on the header without it.
    if (!present(type) && !present(filename)) {
        m_header.removeMimeField("Content-Disposition", true);
        parseContentDisposition();
        return;
    }
    // Copies, because the arguments may point into the members assigned next.
    StringBuffer t(type), f(filename);
    cfw().disposition.setSb(t);
    cfw().filename.setSb(f);
    // The value is built from the type and file name alone.
    std::string v(t.getString(), t.getSize());
    if (f.getSize() != 0) {
        v += "; filename=";
        appendQuotedValue(v, f);
    }
    m_header.replaceField("Content-Disposition", v.c_str());
    parseContentDisposition();
}

void MimeMessage2::setFilename(const char* filename) {
    std::string type = trimmed(cf().disposition.getString());
    // Without a type, setDisposition would write a value starting with "; filename=". An empty
    // file name needs no such default: with no type either, the field is removed.
    if (present(filename) && type.empty()) type = "attachment";
    setDisposition(type.c_str(), filename);
}

// Clearing the type takes the file name with it, unlike clearing the file name, which keeps the
// type.
void MimeMessage2::setDispositionType(const char* type) {
    std::string f = trimmed(cf().filename.getString());
    if (present(type)) {
        setDisposition(type, f.c_str());
        return;
    }
    m_header.removeMimeField("Content-Disposition", true);
    // No parser runs on this path, so the members are emptied by hand; where none are allocated
    // there is nothing to empty.
    if (m_fields) {
        m_fields->disposition.clear();
        m_fields->filename.clear();
    }
}

void MimeMessage2::stripNamePaths() {
    // Fields inside a signed part stay as they came: the signature covers
    // them, and the names read from them are bare already.
    if (m_underSigned) return;
    // Parts without a file name are skipped, so that no field is rewritten for them.
    if (cf().filename.getSize() != 0) {
        // The stripping edits its buffer in place, so it works on a copy and the setter then
        // updates member and header together.
        StringBuffer f(cf().filename);
        stripToBareFileName(f);
        setFilename(f.getString());
    }
    if (cf().name.getSize() != 0) {
        StringBuffer n(cf().name);
        stripToBareFileName(n);
        setName(n.getString());
    }
    for (int32_t i = 0; i < getNumParts(); ++i)
        getPart(i)->stripNamePaths();
}

void MimeMessage2::makeMultipartAlternative() {
    // Has to come first, since the type and boundary set below must outlast the reset.
    clear();
    StringBuffer b;
    generateMimeBoundary(b);
    b.append("_.ALT");
    _tsCharset none;
    buildContentTypeField("multipart/alternative", nullptr, nullptr, nullptr, none, b.getString(),
                          nullptr, nullptr);
}

// Replaces whatever the buffer held. Twelve dashes and twelve pairs make 36 characters; with the
// suffix makeMultipartAlternative adds, 41, under the 70 that MIME allows for a boundary.
void MimeMessage2::generateMimeBoundary(StringBuffer& out) {
    out.setString("------------");
    for (int i = 0; i < 12; ++i) {
        out.appendChar('0');
        out.appendChar(static_cast<char>('0' + TessaroRand::randomInt(0, 10)));
    }
}

} // namespace tessaro
