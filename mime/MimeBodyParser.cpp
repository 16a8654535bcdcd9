// The body half of the MIME reader: multipart splitting and leaf decoding.
#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/SpentText.h"
#include "core/text/TextSearch.h"
#include "core/text/Uu.h"
#include "mime/HtmlHelp.h"
#include "mime/MimeMessage2.h"
#include "mime/MimeScan.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tessaro {

namespace {

const char* findInBody(const char* hay, size_t n, const std::string& needle) {
    return mimescan::find(hay, n, needle);
}

using mimescan::hasUtf8Pair;

// One delimiter line of a multipart body.
struct Delimiter {
    const char* at = nullptr;   // its first byte (the line start)
    const char* next = nullptr; // the first byte of the line after it
    bool closing = false;       // "--" follows the boundary
};

// The first delimiter line at or after `from`: "--" and the boundary at the
// start of a line, then "--" (the closing delimiter), or blanks and tabs up
// to the line break. The boundary text anywhere else is content. A lone CR
// ends a line here as it does in a header, so that no delimiter line is
// taken for header or body text.
bool findDelimiter(const char* from, const char* begin, const char* end, const std::string& b,
                   Delimiter& d) {
    const std::string needle = "--" + b;
    for (const char* p = from; p < end;) {
        const char* hit = findInBody(p, static_cast<size_t>(end - p), needle);
        if (hit == nullptr) return false;
        p = hit + 1;
        if (hit != begin && hit[-1] != '\n' && hit[-1] != '\r') continue;
        const char* t = hit + needle.size();
        if (end - t >= 2 && t[0] == '-' && t[1] == '-') {
            d = {hit, end, true};
            return true;
        }
        while (t < end && (*t == ' ' || *t == '\t'))
            ++t;
        if (t == end || *t == '\n' || *t == '\r') {
            const bool crlf = t < end && *t == '\r' && end - t >= 2 && t[1] == '\n';
            d = {hit, t == end ? end : t + (crlf ? 2 : 1), false};
            return true;
        }
    }
    return false;
}

bool sameNoCase(const char* p, const char* word, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(p[i])) != word[i]) return false;
    return true;
}

// Whether a multipart body names a multipart, an attached message or an
// S/MIME object ("multipart/", "/rfc822", "/pkcs7", "/x-pkcs7", in any case)
// anywhere; one pass. Parts that name an S/MIME object are read at once so
// that unwrapping finds them.
bool namesNestedContent(const char* p, uint32_t n) {
    const char* end = p + n;
    for (const char* s = p; (s = static_cast<const char*>(std::memchr(s, '/', end - s))); ++s) {
        const char* w = s;
        while (w > p && (w[-1] == ' ' || w[-1] == '\t'))
            --w;
        if (w - p >= 9 && sameNoCase(w - 9, "multipart", 9)) return true;
        if (end - s > 6 && sameNoCase(s + 1, "rfc822", 6)) return true;
        const char* t = s + 1;
        if (end - t >= 2 && sameNoCase(t, "x-", 2)) t += 2;
        if (end - t >= 5 && sameNoCase(t, "pkcs7", 5)) return true;
    }
    return false;
}

// Signed bytes go out as they came while the e-mail shows our reading of
// them; they are kept only when every part header inside is in a form that
// other readers read as we do. The scan below says why it is not.
char signedScanLower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string signedScanTrim(const std::string& s) {
    size_t a = 0, b = s.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (a < b && blank(s[a]))
        ++a;
    while (b > a && blank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

// A Content-Type or Content-Disposition value (unfolded), read with
// backslashes escaping inside quoted strings or, as some readers do, as
// plain characters: no comment, no parameter twice (x, x* and x*0 being
// one), the boundary only as "boundary=". Gives the media type, the
// boundary and the parameters seen.
const char* signedScanReading(const std::string& v, bool quotedPairs, std::string& type,
                              std::string& boundary, std::vector<std::string>& seen) {
    bool inQuote = false;
    bool first = true;
    size_t from = 0;
    for (size_t i = 0; i <= v.size(); ++i) {
        const char c = i < v.size() ? v[i] : ';';
        if (inQuote) {
            // Read literally, a quote left open runs to the end.
            if (i == v.size()) {
                if (quotedPairs) return "an unclosed quote";
            } else {
                if (c == '\\' && quotedPairs && ++i == v.size()) return "an unclosed quote";
                if (c == '"') inQuote = false;
                continue;
            }
        }
        if (c == '\\') return "a backslash outside a quoted string";
        if (c == '"') inQuote = true;
        if (c == '(') return "a comment in a Content-Type or Content-Disposition";
        if (c != ';') continue;
        const std::string seg = signedScanTrim(v.substr(from, i - from));
        from = i + 1;
        if (first) {
            first = false;
            for (char t : seg)
                type += signedScanLower(t);
            continue;
        }
        if (seg.empty()) continue;
        const size_t eq = seg.find('=');
        std::string name;
        for (char t : signedScanTrim(seg.substr(0, eq)))
            name += signedScanLower(t);
        // RFC 2231 sections of one parameter (x*0, x*1*) are one value; a
        // section given twice, or sections beside a whole value, are not.
        const std::string base = name.substr(0, name.find('*'));
        const size_t star = name.find('*');
        std::string section = star == std::string::npos ? "" : name.substr(star + 1);
        if (!section.empty() && section.back() == '*') section.pop_back();
        const std::string key = base + (section.empty() ? "" : "*" + section);
        for (const std::string& s : seen) {
            const std::string sBase = s.substr(0, s.find('*'));
            if (s == key || (sBase == base && (section.empty() || s.size() == sBase.size())))
                return "a parameter given twice";
        }
        seen.push_back(key);
        if (base != "boundary") continue;
        if (name != base || eq == std::string::npos) return "a boundary not in the plain form";
        boundary = signedScanTrim(seg.substr(eq + 1));
        if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
            boundary = boundary.substr(1, boundary.size() - 2);
        // Trailing blanks leave a boundary for every reader; leading ones stay.
        while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t'))
            boundary.pop_back();
        if (boundary.empty() || boundary.front() == ' ' || boundary.front() == '\t')
            return "a boundary empty or starting with a blank";
        for (unsigned char b : boundary)
            if (b < 0x20 || b > 0x7E || b == '"' || b == '\\')
                return "a boundary not in the plain form";
    }
    return nullptr;
}

// A backslash inside a quoted string changes only that value, unless read
// literally it ends the string elsewhere: then readers find other
// parameters.
const char* signedScanValue(const std::string& v, std::string& type, std::string& boundary) {
    std::vector<std::string> seen;
    if (const char* why = signedScanReading(v, true, type, boundary, seen)) return why;
    // Decoded to text that ends in a backslash, the value moves where a
    // quoted string ends for python, which quotes it again before it splits;
    // last, it takes nothing with it. A byte 0x5C inside a character of
    // another charset is no backslash.
    if (backslashValueBeforeAnother(v.c_str()))
        return "a value that decodes to text ending in a backslash";
    if (v.find('\\') == std::string::npos) return nullptr;
    // Some readers take any backslash-quote pair as an escaped quote, even
    // after another backslash: a third place for the string to end.
    if (v.find("\\\\\"") != std::string::npos)
        return "a backslash that moves where a quoted string ends";
    std::string literalType, literalBoundary;
    std::vector<std::string> literalSeen;
    if (signedScanReading(v, false, literalType, literalBoundary, literalSeen) != nullptr ||
        literalType != type || literalBoundary != boundary || literalSeen != seen)
        return "a backslash that moves where a quoted string ends";
    return nullptr;
}

// The content fields of one header section, read with lines ending where
// `bareCr` says, and where its body starts. Lines end as our header reader
// ends them; "From " lines go as python's email package takes them: the
// first is an envelope line, one right before the blank line is the body's
// first line, any other is dropped. A continuation after one joins no field
// there (ours would join it to the field before it).
struct SectionFields {
    std::string ct, cd, cte;
    size_t bodyAt = 0;
};

const char* signedScanFields(const char* p, size_t n, bool bareCr, SectionFields& out) {
    int ct = 0, cte = 0, cd = 0;
    std::string* last = nullptr;
    std::string other;
    bool envelope = false;
    int32_t lines = 0;
    for (size_t at = 0;;) {
        size_t eol = at;
        while (eol < n && mimescan::lineEndLength(p, n, eol, bareCr) == 0)
            ++eol;
        if (eol >= n) return "a header section with no blank line after it";
        const size_t endLength = mimescan::lineEndLength(p, n, eol, bareCr);
        // Python ends a line at the first CR: a line and a blank line.
        if (endLength == 3) return "a CR before a CRLF in a header";
        const std::string line(p + at, eol - at);
        at = eol + endLength;
        if (line.empty()) {
            out.bodyAt = at;
            return nullptr;
        }
        // Past what our reader reads, fields would count for others only.
        if (++lines > MimeHeader::kMaxLines) return "a header longer than it is read";
        if (line[0] == ' ' || line[0] == '\t') {
            if (last == nullptr)
                return envelope ? "a continuation line after a \"From \" line"
                                : "a header that starts with a continuation line";
            *last += line;
            continue;
        }
        if (line.rfind("From ", 0) == 0) {
            envelope = true;
            last = nullptr;
            continue;
        }
        size_t colon = 0;
        while (colon < line.size() && line[colon] != ':') {
            const unsigned char c = static_cast<unsigned char>(line[colon]);
            if (c <= 0x20 || c > 0x7E) return "a header line that is not a field";
            ++colon;
        }
        if (colon == 0 || colon == line.size()) return "a header line that is not a field";
        std::string name;
        for (size_t i = 0; i < colon; ++i)
            name += signedScanLower(line[i]);
        const bool isCt = name == "content-type", isCd = name == "content-disposition";
        const bool isCte = name == "content-transfer-encoding";
        if ((isCt && ++ct > 1) || (isCd && ++cd > 1) || (isCte && ++cte > 1))
            return "a content field given twice";
        last = isCt ? &out.ct : isCd ? &out.cd : isCte ? &out.cte : &other;
        last->assign(line, colon + 1, std::string::npos);
    }
}

// A lone CR ends a header line for python and for us, not for readers that
// end lines at LF alone: read that way, the section must give the same
// content fields and body.
const char* signedScanLoneCr(const char* p, size_t n, const SectionFields& read) {
    SectionFields plain;
    if (signedScanFields(p, n, false, plain) != nullptr || plain.bodyAt != read.bodyAt)
        return "a lone CR that ends the header for some readers only";
    std::string type, boundary, plainType, plainBoundary, dtype, plainDtype, unused;
    auto token = [](const std::string& v) {
        std::string t;
        for (char c : signedScanTrim(v))
            t += signedScanLower(c);
        return t;
    };
    if (signedScanValue(read.ct, type, boundary) != nullptr ||
        signedScanValue(plain.ct, plainType, plainBoundary) != nullptr ||
        signedScanValue(read.cd, dtype, unused) != nullptr ||
        signedScanValue(plain.cd, plainDtype, unused) != nullptr || type != plainType ||
        boundary != plainBoundary || dtype != plainDtype || token(read.cte) != token(plain.cte))
        return "a lone CR that splits a content field for some readers only";
    return nullptr;
}

// One header section from `p`: field lines (or their continuations) up to
// an empty line before `end`. Gives the multipart boundary the section
// names, checked against our own reading of it, and where the body starts.
// `lfPairs`: the signed bytes hold an empty LF line, for which our reader
// makes line ends CRLF, dropping lone CRs.
const char* signedScanSection(const char* p, const char* end, bool lfPairs, std::string& boundary,
                              const char*& body) {
    boundary.clear();
    const size_t n = static_cast<size_t>(end - p);
    SectionFields read;
    if (const char* why = signedScanFields(p, n, true, read)) return why;
    body = p + read.bodyAt;
    const std::string section(p, read.bodyAt);
    bool loneCr = false;
    for (size_t i = 0; i < section.size(); ++i)
        if (section[i] == '\r' && (i + 1 == section.size() || section[i + 1] != '\n'))
            loneCr = true;
    if (loneCr && lfPairs) return "a lone CR in a header, with empty LF lines beside it";
    if (loneCr)
        if (const char* why = signedScanLoneCr(p, n, read)) return why;
    std::string type, dtype, unused;
    if (const char* why = signedScanValue(read.ct, type, boundary)) return why;
    if (const char* why = signedScanValue(read.cd, dtype, unused)) return why;
    if (type.find_first_of(" \t") != std::string::npos)
        return "a content type not in the plain form";
    // A message inside has headers of its own that this scan does not read.
    if (type.rfind("message/", 0) == 0) return "a message inside the signed part";
    if (type.rfind("multipart/", 0) != 0) boundary.clear();
    // Our own reading must find the same boundary.
    MimeMessage2 ours;
    LogNull quiet;
    ours.header().parseMimeHeaderN(section.data(), static_cast<uint32_t>(section.size()), quiet,
                                   false);
    ours.parseContentFields();
    StringBuffer t, b;
    ours.getContentType(t);
    if (t.beginsWithIgnoreCase("multipart")) ours.getBoundary(b);
    if (boundary != std::string(b.getString(), b.getSize()))
        return "a boundary other readers read differently";
    return nullptr;
}

// The parts of a multipart body under boundary `b`, and those below them.
const char* signedScanParts(const char* begin, const char* end, const std::string& b, bool lfPairs,
                            int32_t depth) {
    if (depth >= MimeMessage2::kMaxNesting) return "parts nested too deeply";
    Delimiter d;
    if (!findDelimiter(begin, begin, end, b, d)) return "a multipart without its delimiters";
    // Text after a closing delimiter on its line makes it no delimiter to
    // other readers, who read on.
    auto closingPlain = [&](const Delimiter& c) {
        const char* t = c.at + 4 + b.size();
        while (t < end && (*t == ' ' || *t == '\t'))
            ++t;
        return t == end || *t == '\n' || (*t == '\r' && end - t >= 2 && t[1] == '\n');
    };
    if (d.closing && !closingPlain(d)) return "a closing delimiter with text after it";
    while (!d.closing) {
        Delimiter next;
        const char* partEnd = findDelimiter(d.next, begin, end, b, next) ? next.at : end;
        if (partEnd != end && next.closing && !closingPlain(next))
            return "a closing delimiter with text after it";
        std::string inner;
        const char* body = nullptr;
        if (const char* why = signedScanSection(d.next, partEnd, lfPairs, inner, body)) return why;
        if (!inner.empty())
            if (const char* why = signedScanParts(body, partEnd, inner, lfPairs, depth + 1))
                return why;
        if (partEnd == end) break;
        d = next;
    }
    return nullptr;
}

// Text of the charset to UTF-8, as a reader of the message reads it: what
// does not decode becomes U+FFFD instead of vanishing. UTF-8 is checked the
// same way; text that is already well-formed stays as it is.
bool convertBody(DataBuffer& body, int32_t fromCp) {
    if (fromCp == 65001 && isWellFormedUtf8(body.getData(), body.getSize())) return true;
    const unsigned char* p = body.getData();
    const uint32_t n = body.getSize();
    // A byte-order mark names the order of the whole text; the same-form
    // copy below would keep it as text.
    uint32_t from = 0;
    if ((fromCp == 1200 || fromCp == 1201) && n >= 2 && (p[0] ^ p[1]) == 0x01 &&
        (p[0] & 0xFE) == 0xFE) {
        fromCp = p[0] == 0xFE ? 1201 : 1200;
        from = 2;
    }
    // The whole text in one conversion, so that a shifting charset keeps its
    // state across a NUL. Without a NUL it goes straight to UTF-8; with one,
    // through UTF-16, which keeps U+0000 (UTF-8 from the converters leaves
    // it out), each NUL put back as one zero byte on the way to UTF-8.
    // UTF-7 may hold U+0000 in base64.
    if (codeUnitWidth(fromCp) == 1 && fromCp != 65000 && std::memchr(p, 0, n) == nullptr) {
        DataBuffer out;
        const bool ok = EncodingConvert().convertReplacing(fromCp, 65001, p, n, out);
        body.takeFrom(out);
        return ok;
    }
    DataBuffer units;
    bool ok = true;
    if (fromCp == 65000) {
        // In UTF-7 a NUL is no base64 letter: it ends a run, as the end of
        // the text would, and stays a character (the decoder drops it).
        uint32_t start = 0;
        for (uint32_t i = 0; i <= n; ++i) {
            if (i < n && p[i] != 0) continue;
            ok &= EncodingConvert().convertReplacing(fromCp, 1200, p + start, i - start, units);
            if (i < n) ok &= units.append("\0\0", 2);
            start = i + 1;
        }
    } else {
        ok = EncodingConvert().convertReplacing(fromCp, 1200, p + from, n - from, units);
    }
    DataBuffer out;
    const unsigned char* u = units.getData();
    const uint32_t m = units.getSize() & ~1u;
    uint32_t start = 0;
    for (uint32_t i = 0; i <= m; i += 2) {
        if (i < m && (u[i] != 0 || u[i + 1] != 0)) continue;
        if (i > start) (void)EncodingConvert().utf16ToUtf8(u + start, i - start, out);
        if (i < m) (void)out.appendByte(0);
        start = i + 2;
    }
    body.takeFrom(out);
    return ok;
}

} // namespace

bool MimeMessage2::convertBodyText(int32_t codePage) {
    if (m_keepSent && !m_sentBytes) {
        m_sentBytes = std::make_unique<DataBuffer>();
        if (!m_sentBytes->append(m_body.getData(), m_body.getSize())) m_sentBytes.reset();
    }
    return convertBody(m_body, codePage);
}

void MimeMessage2::setBodyAsSent(const char* encoding, const char* bytes, uint32_t len) {
    _tsCharset cs;
    cs.copyFrom(cf().charset);
    if (cs.getCodePage() == 20127) cs.setByCodePage(28591);
    m_sentBytes.reset();
    m_keepSent = true;
    const bool switched = decodeBody(encoding, bytes, len, cs, true, nullptr, false);
    m_keepSent = false;
    if (switched) setCharsetByName("windows-1252");
    if (m_sentBytes && m_sentBytes->equals(m_body)) m_sentBytes.reset();
}

void MimeMessage2::setBodyRaw(const char* bytes, uint32_t len) {
    m_body.clear();
    if (bytes != nullptr && len != 0) m_body.append(bytes, len);
}

void MimeMessage2::setBodyFromText(const char* bytes, uint32_t len, const _tsCharset& charset,
                                   bool convert) {
    setBodyRaw(bytes, len);
    if (!convert) return;
    int32_t cp = charset.getCodePage();
    const unsigned char* p = m_body.getData();
    const size_t n = m_body.getSize();
    const bool sevenBit = m_body.is7bit();
    if (cp == 0) {
        if (sevenBit || hasUtf8Pair(p, n)) return;
        cp = 28591;
    }
    if (((cp >= 1250 && cp <= 1258) || cp == 20127 || (cp >= 28591 && cp <= 28605)) && !sevenBit &&
        hasUtf8Pair(p, n)) {
        DataBuffer probe;
        if (!EncodingConvert().convert(cp, 65001, p, static_cast<uint32_t>(n), probe)) return;
    }
    if (cp != 65001) (void)convertBodyText(cp); // undecodable bytes become U+FFFD
}

bool MimeMessage2::setBodyFromQuotedPrintable(const char* text, uint32_t len,
                                              const _tsCharset& charset, bool consume) {
    if (consume)
        ContentCoding().decodeQuotedPrintableSpent(const_cast<char*>(text), len, m_body);
    else
        ContentCoding().decodeQuotedPrintable(text, len, m_body);
    const unsigned char* p = m_body.getData();
    const size_t n = m_body.getSize();
    int32_t cp = charset.getCodePage();
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) cp = 65001;
    switch (cp) {
    case 0:
    case 65001:
        return false;
    case 932:
    case 936:
    case 949:
    case 950:
    case 1200:
    case 1201:
    case 28595:
    case 51932:
    case 51949:
    case 52936:
        convertBodyText(cp);
        return false;
    default:
        break;
    }
    bool c1Seen = false;
    for (size_t i = 0; i < n; ++i) {
        if ((p[i] == 0xC2 || p[i] == 0xC3) && i + 1 < n && p[i + 1] >= 0x80) {
            if (mimescan::findNoCase(reinterpret_cast<const char*>(p), n, "utf-8")) return false;
            break;
        }
        if (p[i] >= 0x82 && p[i] <= 0x9F) c1Seen = true;
    }
    bool switched = false;
    if (c1Seen && cp == 28591) {
        cp = 1252;
        switched = true;
    }
    convertBodyText(cp);
    return switched;
}

void MimeMessage2::setBodyFromBase64(const char* text, uint32_t len, const _tsCharset& charset,
                                     LogBase* log) {
    ContentCoding::Base64Mending mend;
    if (!ContentCoding().decodeBase64Mending(text, len, m_body, mend) && log != nullptr)
        log->LogError("Out of memory decoding a base64 body.");
    finishBase64Body(mend.skipped, mend.afterEnd, charset, log);
}

void MimeMessage2::setBodyFromSpentBase64(char* text, uint32_t len, const _tsCharset& charset,
                                          LogBase* log) {
    ContentCoding::Base64Mending mend;
    const uint32_t n = ContentCoding().decodeBase64MendingInPlace(text, len, mend);
    // Behind the decoded bytes only garbage is left.
    SpentText::release(text + n, len - n);
    if (!SpentText::moveInto(text, n, m_body) && log != nullptr)
        log->LogError("Out of memory decoding a base64 body.");
    finishBase64Body(mend.skipped, mend.afterEnd, charset, log);
}

void MimeMessage2::finishBase64Body(uint32_t skipped, uint32_t afterEnd, const _tsCharset& charset,
                                    LogBase* log) {
    if (log != nullptr && skipped != 0) {
        log->LogInfo("Skipped characters outside the base64 alphabet in a body.");
        log->LogDataLong("numSkipped", static_cast<int32_t>(skipped));
    }
    if (log != nullptr && afterEnd != 0) {
        log->LogError("Base64 body continues after its padding; the rest was not decoded.");
        log->LogDataLong("numIgnored", static_cast<int32_t>(afterEnd));
    }
    int32_t cp = charset.getCodePage();
    if (cp == 0 || cp == 65001) return;
    if (cp == 1200 && m_body.is7bit() && !m_body.containsByte(0)) return;
    (void)convertBodyText(cp); // undecodable bytes become U+FFFD
}

bool MimeMessage2::setBodyDecoded(const char* encoding, const char* bytes, uint32_t len,
                                  const _tsCharset& charset, bool isText, LogBase* log) {
    return decodeBody(encoding, bytes, len, charset, isText, log, false);
}

bool MimeMessage2::decodeBody(const char* encoding, const char* bytes, uint32_t len,
                              const _tsCharset& charset, bool isText, LogBase* log, bool consume) {
    StringBuffer enc(encoding);
    if (encoding == nullptr) {
        setBodyFromText(bytes, len, charset, isText);
    } else if (enc.equalsIgnoreCase("base64")) {
        if (consume)
            setBodyFromSpentBase64(const_cast<char*>(bytes), len, charset, log);
        else
            setBodyFromBase64(bytes, len, charset, log);
    } else if (enc.equalsIgnoreCase("quoted-printable")) {
        return setBodyFromQuotedPrintable(bytes, len, charset, consume);
    } else if (enc.equalsIgnoreCase("binary")) {
        // Text sent as binary is still text in its charset; data stays raw.
        setBodyFromText(bytes, len, charset, isText);
        if (cf().contentType.equals("message/rfc822")) setEncoding("8bit");
    } else {
        setBodyFromText(bytes, len, charset, isText);
    }
    return false;
}

void MimeMessage2::decodeUuencodedBody() {
    if (!cf().encoding.equalsIgnoreCase("X-UUencode")) return;
    DataBuffer out;
    StringBuffer text;
    text.appendDb(m_body);
    Uu uu;
    if (uu.uudecodeSb(text, out)) m_body.takeFrom(out);
    setEncoding("base64");
}

void MimeMessage2::parseMimeBody(const char* encoding, const char* bytes, uint32_t len, bool repair,
                                 LogBase& log, bool keepUtf8, bool verbose) {
    parseBodyAt(encoding, bytes, len, repair, log, keepUtf8, verbose, 0, false);
}

void MimeMessage2::parseBodyAt(const char* encoding, const char* bytes, uint32_t len, bool repair,
                               LogBase& log, bool keepUtf8, bool verbose, int32_t depth,
                               bool consume) {
    const bool isSigned = isMultipartSigned();
    // A body may begin with a zero byte (binary data); only no body is empty.
    if (bytes == nullptr || len == 0) {
        m_body.clear();
        return;
    }
    StringBuffer rawCt;
    m_header.getFieldValue("content-type", rawCt);
    const bool isEdifact = rawCt.containsIgnoreCase("application/edifact");
    if (cf().contentType.beginsWithIgnoreCase("multipart") && cf().boundary.getSize() != 0) {
        if (depth >= kMaxNesting) {
            // Kept whole and undecoded, so writing the part again gives back
            // what came.
            log.LogInfo("MIME parts nested too deeply; the deeper content stays one part.");
            log.LogDataLong("maxNesting", kMaxNesting);
            setBodyRaw(bytes, len);
            return;
        }
        // Copied before a consuming read overwrites the text.
        m_signedBody.reset();
        if (cf().contentType.equals("multipart/signed"))
            keepSignedBody(bytes, len, rawCt, depth, log);
        parseMultipart(bytes, len, repair, log, keepUtf8, verbose, isSigned, depth, consume);
        return;
    }
    parseLeaf(encoding, bytes, len, rawCt, isEdifact, log, keepUtf8, verbose, consume);
}

// The signed bytes, where the part's own type and every header inside are
// read by others as we read them; otherwise its parts are written anew.
void MimeMessage2::keepSignedBody(const char* bytes, uint32_t len, const StringBuffer& rawCt,
                                  int32_t depth, LogBase& log) {
    std::string type, b;
    const char* why = signedScanValue(rawCt.getString(), type, b);
    int32_t types = 0;
    for (int32_t i = 0; i < m_header.getNumFields(); ++i) {
        StringBuffer name;
        if (m_header.getFieldNameAt(i, name) && name.equalsIgnoreCase("content-type")) ++types;
    }
    if (why == nullptr && types > 1) why = "a content field given twice";
    if (why == nullptr && m_crsDropped) why = "a lone CR that the line-end repair dropped";
    if (why == nullptr && b != cf().boundary.getString())
        why = "a boundary other readers read differently";
    if (why == nullptr)
        why = signedScanParts(bytes, bytes + len, b, mimescan::find(bytes, len, "\n\n") != nullptr,
                              depth);
    if (why != nullptr) {
        StringBuffer line("The signed part's bytes are not kept (its parts are written anew): ");
        line.append(why);
        line.append(".");
        log.LogInfo(line.getString());
    }
    // Held either way: a copy of the e-mail in another form (its XML) reads
    // the parts again from them, with their fields' own text.
    auto kept = std::make_unique<DataBuffer>();
    if (!kept->append(bytes, len)) return;
    setSignedBody(std::move(kept));
    if (why != nullptr) unkeepSignedBody();
}

// A multipart whose parts cannot be found is bytes, not text: decoded by its
// label once (as a reader does) and never converted, so it goes out as came.
void MimeMessage2::setBodyOfNoParts(const char* bytes, uint32_t len) {
    const _tsCharset none;
    const StringBuffer& te = cf().encoding;
    setBodyDecoded(te.getSize() != 0 ? te.getString() : nullptr, bytes, len, none, false);
}

void MimeMessage2::parseMultipart(const char* bytes, uint32_t len, bool repair, LogBase& log,
                                  bool keepUtf8, bool verbose, bool isSigned, int32_t depth,
                                  bool consume) {
    const char* end = bytes + len;
    std::string b(cf().boundary.getString(), cf().boundary.getSize());
    Delimiter first;
    bool found = findDelimiter(bytes, bytes, end, b, first);
    if (!found) {
        size_t alt = b.find("=_alternative");
        if (alt != std::string::npos) {
            std::string b2 = b;
            b2.insert(alt + 13, " ");
            if (findDelimiter(bytes, bytes, end, b2, first)) {
                b = b2;
                cfw().boundary.setString(b.c_str());
                found = true;
            }
        }
    }
    bool ansiBoundary = false;
    if (!found) {
        if (cf().boundary.is7bit(0)) {
            setBodyOfNoParts(bytes, len);
            return;
        }
        DataBuffer ansi;
        // A boundary the ANSI code page holds only in part is looked for in
        // the form it has there, as the body would have been written.
        (void)EncodingConvert().convertToAnsi(65001, reinterpret_cast<const uint8_t*>(b.data()),
                                              static_cast<uint32_t>(b.size()), ansi);
        b.assign(ansi.getString() ? ansi.getString() : "", ansi.getSize());
        if (!findDelimiter(bytes, bytes, end, b, first)) {
            setBodyOfNoParts(bytes, len);
            return;
        }
        ansiBoundary = true;
    }
    // Kept as text until the list is used; read then, the parts are those an
    // immediate reading makes. Only where no deeper level or attached
    // message lies below: those are read now, so that what their reading
    // reports (nesting too deep, a message that does not read) reaches the
    // caller's log.
    const bool partsUnderSigned =
        m_underSigned || cf().contentType.equalsIgnoreCase("multipart/signed");
    if (m_deferParts && !isSigned && !ansiBoundary && !namesNestedContent(bytes, len)) {
        auto d = std::make_unique<DeferredParts>();
        // A text given up is moved, its pages going back as the copy grows.
        if (consume ? SpentText::moveInto(const_cast<char*>(bytes), len, d->text)
                    : d->text.append(bytes, len)) {
            d->boundary = b;
            d->repair = repair;
            d->keepUtf8 = keepUtf8;
            d->depth = depth;
            d->underSigned = partsUnderSigned;
            d->crsDropped = m_crsDropped;
            m_deferred = std::move(d);
            return;
        }
    }
    readSubParts(bytes, len, b, repair, log, keepUtf8, verbose, isSigned, depth, consume,
                 m_deferParts, partsUnderSigned, m_crsDropped,
                 [&](std::unique_ptr<MimeMessage2> part) {
                     parts().appendPtr(part.release());
                     return true;
                 });
    if (ansiBoundary) {
        std::string fixed;
        for (unsigned char c : b) {
            if (c > 0x80) {
                c = static_cast<unsigned char>(c - 0x80);
                if (c < '0') c = '0';
                if (c > 'z') c = 'z';
            }
            fixed += static_cast<char>(c);
        }
        setBoundary(fixed.c_str());
    }
}

void MimeMessage2::readSubParts(const char* bytes, uint32_t len, const std::string& b, bool repair,
                                LogBase& log, bool keepUtf8, bool verbose, bool isSigned,
                                int32_t depth, bool consume, bool defer, bool underSigned,
                                bool crsDropped,
                                const std::function<bool(std::unique_ptr<MimeMessage2>)>& take) {
    const char* end = bytes + len;
    Delimiter cur;
    if (!findDelimiter(bytes, bytes, end, b, cur)) return;
    // The preamble before the first delimiter line is skipped, and so is the
    // epilogue after the closing one.
    while (!cur.closing) {
        const char* partStart = cur.next;
        Delimiter next;
        const bool more = findDelimiter(partStart, bytes, end, b, next);
        // The line break in front of the next delimiter belongs to it; a
        // part without one runs to the end of the body, less its last line
        // break.
        const char* partEnd = more ? next.at : end;
        if (partEnd > partStart && partEnd[-1] == '\n') --partEnd;
        if (partEnd > partStart && partEnd[-1] == '\r') --partEnd;
        if (partEnd > partStart) {
            std::unique_ptr<MimeMessage2> part(new (std::nothrow) MimeMessage2());
            if (!part) {
                log.LogError("Out of memory creating a MIME part.");
                break;
            }
            part->m_deferParts = defer;
            part->m_underSigned = underSigned;
            part->m_crsDropped = crsDropped;
            uint32_t plen = static_cast<uint32_t>(partEnd - partStart);
            // Either part of a signed pair may carry the content; its text
            // is kept before a consuming read overwrites it.
            DataBuffer raw;
            if (isSigned) raw.append(partStart, plen);
            // Refused only for no text; partStart is never null here.
            (void)part->loadAt(partStart, plen, repair, log, keepUtf8, verbose, depth + 1, consume);
            if (isSigned) part->getRawBytes().takeFrom(raw);
            // Only the delimiter lines are looked at again.
            if (consume) SpentText::release(const_cast<char*>(partStart), plen);
            if (!take(std::move(part))) break;
        }
        if (!more) break;
        cur = next;
    }
}

void MimeMessage2::readDeferredParts() const {
    auto* self = const_cast<MimeMessage2*>(this);
    self->takeDeferredParts(
        [self](std::unique_ptr<MimeMessage2> part) { self->parts().appendPtr(part.release()); });
}

void MimeMessage2::takeDeferredParts(
    const std::function<void(std::unique_ptr<MimeMessage2>)>& take) {
    if (!m_deferred) return;
    const std::unique_ptr<DeferredParts> d = std::move(m_deferred);
    // The text is this node's own: read in place and given back on the way.
    char* text = reinterpret_cast<char*>(d->text.getData());
    const uint32_t len = d->text.getSize();
    LogNull quiet;
    readSubParts(text, len, d->boundary, d->repair, quiet, d->keepUtf8, false, false, d->depth,
                 true, true, d->underSigned, d->crsDropped,
                 [&](std::unique_ptr<MimeMessage2> part) {
                     take(std::move(part));
                     return true;
                 });
    SpentText::endOfUse(text, len);
}

void MimeMessage2::visitDeferredParts(const std::function<bool(MimeMessage2&)>& visit) const {
    if (!m_deferred) return;
    const DeferredParts& d = *m_deferred;
    LogNull quiet;
    readSubParts(reinterpret_cast<const char*>(d.text.getData()), d.text.getSize(), d.boundary,
                 d.repair, quiet, d.keepUtf8, false, false, d.depth, false, true, d.underSigned,
                 d.crsDropped, [&](std::unique_ptr<MimeMessage2> part) { return visit(*part); });
}

bool MimeMessage2::moveDeferredPartsTo(MimeMessage2& to) {
    if (!m_deferred || to.m_deferred || to.m_parts) return false;
    to.m_deferred = std::move(m_deferred);
    to.m_deferParts = m_deferParts;
    return true;
}

void MimeMessage2::parseLeaf(const char* encoding, const char* bytes, uint32_t len,
                             const StringBuffer& rawCt, bool isEdifact, LogBase& log, bool keepUtf8,
                             bool verbose, bool consume) {
    if (verbose) {
        log.LogData("contentType", rawCt.getString());
        log.LogData("charset", cf().charset.getName());
    }
    if (!isEdifact &&
        (rawCt.containsIgnoreCase("image/") || rawCt.containsIgnoreCase("audio/") ||
         rawCt.containsIgnoreCase("video/") || rawCt.containsIgnoreCase("application/"))) {
        if (verbose) {
            log.LogInfo("clearing charset based on content-type.");
            log.LogInfo("treating body as binary (non-character) data.");
        }
        if (m_fields) m_fields->charset.clear();
    }
    const bool attachment = cf().disposition.equalsIgnoreCase("attachment");
    if (attachment && !isEdifact) {
        if (verbose) log.LogInfo("treating body as binary data because of attachment status.");
        if (m_fields) m_fields->charset.clear();
    }
    if (verbose) log.LogDataLong("bIsAttachment", attachment ? 1 : 0);

    bool isText = false;
    if (!attachment) {
        const int32_t cp = cf().charset.getCodePage();
        const bool hasZero = std::memchr(bytes, 0, len) != nullptr;
        // A zero byte in text of a declared charset is a character of it;
        // only undeclared text with one is taken for data.
        if (rawCt.containsIgnoreCase("text/") || rawCt.containsIgnoreCase("application/xml"))
            isText = !hasZero || cp != 0;
        else if (rawCt.getSize() == 0)
            isText = !hasZero;
    }
    _tsCharset conv;
    conv.copyFrom(cf().charset);
    if (conv.getCodePage() == 20127) conv.setByCodePage(28591);

    if (!attachment && rawCt.containsIgnoreCase("text/html") && cf().charset.getCodePage() == 0) {
        if (verbose)
            log.LogInfo("No charset specified.  Trying to get HTML charset via META tag..");
        _tsCharset none;
        setBodyDecoded(encoding, bytes, len, none, false);
        StringBuffer html;
        html.appendDb(m_body);
        StringBuffer found;
        HtmlHelp::getCharset(html, found);
        if (found.getSize() != 0) {
            if (verbose) log.LogData("charsetFromMetaTag", found.getString());
            if (found.equalsIgnoreCase("unicode") || found.equalsIgnoreCase("utf-16")) {
                uint32_t n = m_body.getSize() < 1000 ? m_body.getSize() : 1000;
                if (std::memchr(m_body.getData(), 0, n) == nullptr) {
                    if (verbose)
                        log.LogInfo("Must not really be unicode HTML, no zero bytes found...");
                    found.setString("windows-1252");
                }
            }
            cfw().charset.setByName(found.getString());
            conv.setByName(found.getString());
        }
    }
    if (keepUtf8) conv.setByCodePage(65001);
    // A named part is a file too: whoever saves it gets the bytes sent.
    m_sentBytes.reset();
    m_keepSent = isText && (cf().filename.getSize() != 0 || cf().name.getSize() != 0);
    bool switched = decodeBody(encoding, bytes, len, conv, isText, &log, consume);
    m_keepSent = false;
    if (m_sentBytes && m_sentBytes->equals(m_body)) m_sentBytes.reset();
    if (switched) setCharsetByName("windows-1252");

    const unsigned char* p = m_body.getData();
    size_t n = m_body.getSize(), i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\r' || p[i] == '\n'))
        ++i;
    if (n - i >= 8 && !cf().contentType.equals("text/html") &&
        StringBuffer(reinterpret_cast<const char*>(p + i), 8, 0).equalsIgnoreCase("<x-html>")) {
        _tsCharset none;
        buildContentTypeField("text/html", nullptr, nullptr, nullptr, none, nullptr, nullptr,
                              nullptr);
    }
}

} // namespace tessaro
