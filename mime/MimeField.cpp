#include "mime/MimeField.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "mime/MimeMessage2.h"
#include "mime/MimeScan.h"
#include "mime/address/Rfc822Address.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

namespace {

bool fieldIeq(const StringBuffer& a, const char* b) {
    return a.equalsIgnoreCase(b);
}

bool isAddressFieldName(const StringBuffer& n) {
    return fieldIeq(n, "to") || fieldIeq(n, "cc") || fieldIeq(n, "bcc") || fieldIeq(n, "from");
}

bool isSubjectLikeName(const StringBuffer& n) {
    return fieldIeq(n, "subject") || fieldIeq(n, "Content-Location") ||
           fieldIeq(n, "Accept-Language") || fieldIeq(n, "Thread-Topic");
}

bool isMultiByteCodePage(int32_t cp) {
    switch (cp) {
    case 932:
    case 936:
    case 949:
    case 950:
    case 874:
    case 1361:
    case 52936:
    case 1200:
    case 1201:
    case 1256:
    case 28596:
        return true;
    default:
        return cp > 50000 && cp < 65000;
    }
}

bool is7bit(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}

bool hasLineBreak(const char* p, size_t n) {
    return std::memchr(p, '\r', n) != nullptr || std::memchr(p, '\n', n) != nullptr;
}

// Text written as it stands: 7-bit, and no CR or LF that could end the
// header line and start another (such values are written as encoded words).
bool isPlainText(const char* p, size_t n) {
    return is7bit(p, n) && !hasLineBreak(p, n);
}

// The last guard of a written field: every CR or LF that is not part of a
// fold (CRLF followed by a blank or tab) becomes a blank, so that no value
// can start a header line of its own.
void blankStrayLineBreaks(std::string& s, size_t from) {
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] != '\r' && s[i] != '\n') continue;
        if (s[i] == '\r' && i + 2 < s.size() && s[i + 1] == '\n' &&
            (s[i + 2] == ' ' || s[i + 2] == '\t')) {
            i += 2;
            continue;
        }
        s[i] = ' ';
    }
}

// Text a reader would take for encoded words: it is written as encoded
// words itself, so that it reads back as the text it is.
bool readsAsWords(const char* p, size_t n) {
    return n >= 2 && memmem(p, n, "=?", 2) != nullptr;
}

// The fields in which a reader decodes what looks like an encoded word:
// every field but those of structured values (parameters go in RFC 2231
// form) and those kept as they stand.
bool isContentField(const StringBuffer& name) {
    return name.beginsWithIgnoreCase("Content-");
}

bool decodesWordsOnRead(const StringBuffer& name) {
    for (const char* n : {"Content-Type", "Content-Disposition", "Content-Transfer-Encoding",
                          "Received", "DKIM-Signature", "DomainKey-Signature"})
        if (name.equalsIgnoreCase(n)) return false;
    return true;
}

// Fields whose value is read as a list of mailboxes: encoded words in it
// decode into names, never into addresses.
bool holdsAddresses(const StringBuffer& name) {
    if (isAddressListField(name.getString())) return true;
    for (const char* n : {"Disposition-Notification-To", "Return-Path", "Resent-From",
                          "Resent-Sender", "Resent-To", "Resent-Cc", "Resent-Bcc"})
        if (name.equalsIgnoreCase(n)) return true;
    return false;
}

bool hasControl(const StringBuffer& v) {
    const char* p = v.getString();
    for (int32_t i = 0; i < v.getSize(); ++i)
        if (static_cast<unsigned char>(p[i]) < 0x20 && p[i] != '\t') return true;
    return false;
}

// Each control but the tab becomes U+FFFD.
void replaceControls(StringBuffer& v) {
    std::string out;
    const char* p = v.getString();
    for (int32_t i = 0; i < v.getSize(); ++i) {
        if (static_cast<unsigned char>(p[i]) < 0x20 && p[i] != '\t')
            out += "\xEF\xBF\xBD";
        else
            out += p[i];
    }
    v.clear();
    v.appendN(out.data(), static_cast<int32_t>(out.size()));
    v.setCharsetTag(StringBuffer::kTagUtf8);
}

std::string_view trimView(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\r\n", s.front()) != nullptr)
        s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr)
        s.remove_suffix(1);
    return s;
}

// The longest line a parameter piece written here takes.
constexpr size_t kParamLine = 72;

// A name or filename parameter (of Content-Type or Content-Disposition) that
// a quoted string cannot carry as it is: text outside ASCII, a control
// character, text that reads as encoded words, or a value too long for a
// line. Such a value is written in the RFC 2231 form, in UTF-8, cut into
// numbered pieces that each fit on a line (never inside a character), so
// that no fold falls inside it.
void appendExtendedParam(std::string_view key, std::string_view value, std::string& out) {
    std::vector<std::string> pieces(1, "utf-8''");
    const size_t room = kParamLine - key.size() - 8;
    for (size_t i = 0; i < value.size();) {
        // One character: a lead byte and its continuation bytes.
        size_t end = i + 1;
        while (end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
            ++end;
        std::string enc;
        appendRfc2231Escaped(enc, value.data() + i, end - i);
        if (pieces.back().size() + enc.size() > room) pieces.emplace_back();
        pieces.back() += enc;
        i = end;
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += "; ";
        out.append(key);
        if (pieces.size() > 1) {
            out += '*';
            out += std::to_string(i);
        }
        out += "*=";
        out += pieces[i];
    }
}

// The bytes of an RFC 2231 value in UTF-8 ("utf-8''" and percent escapes);
// false for another charset, a language tag or a broken escape.
bool utf8ExtendedValue(std::string_view raw, std::string& out) {
    constexpr std::string_view head = "utf-8''";
    if (raw.size() < head.size()) return false;
    for (size_t i = 0; i < head.size(); ++i)
        if ((raw[i] | 0x20) != head[i]) return false;
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    out.clear();
    for (size_t i = head.size(); i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        if (i + 2 >= raw.size() || hex(raw[i + 1]) < 0 || hex(raw[i + 2]) < 0) return false;
        out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
        i += 2;
    }
    return true;
}

// The value with each name or filename parameter that needs it in the RFC
// 2231 form (appendExtendedParam); false (out untouched) when none needs it.
bool withExtendedNames(std::string_view v, std::string& out) {
    // The parameters, cut at each ";" outside a quoted string.
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (size_t i = 0;; ++i) {
        if (i < v.size() && v[i] == '"') {
            for (++i; i < v.size() && v[i] != '"'; ++i)
                if (v[i] == '\\') ++i;
        }
        if (i >= v.size()) {
            parts.push_back(v.substr(std::min(from, v.size())));
            break;
        }
        if (v[i] == ';') {
            parts.push_back(v.substr(from, i - from));
            from = i + 1;
        }
    }
    bool changed = false;
    std::string r;
    for (size_t p = 0; p < parts.size(); ++p) {
        const std::string_view part = trimView(parts[p]);
        const size_t eq = part.find('=');
        std::string_view key = eq == std::string_view::npos ? part : trimView(part.substr(0, eq));
        std::string value;
        bool need = false;
        auto keyIs = [&](std::string_view k) {
            if (key.size() != k.size()) return false;
            for (size_t i = 0; i < k.size(); ++i)
                if ((key[i] | 0x20) != k[i]) return false;
            return true;
        };
        const bool named =
            p > 0 && eq != std::string_view::npos && (keyIs("name") || keyIs("filename"));
        if (named) {
            std::string_view raw = trimView(part.substr(eq + 1));
            if (!raw.empty() && raw.front() == '"') {
                for (size_t k = 1; k < raw.size() && raw[k] != '"'; ++k) {
                    if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
                    value += raw[k];
                }
            } else {
                value.assign(raw);
            }
            for (unsigned char c : value)
                if (c >= 0x7F || c < 0x20) need = true;
            need = need || readsAsWords(value.data(), value.size()) ||
                   key.size() + value.size() + 4 > kParamLine;
        } else if (p > 0 && eq != std::string_view::npos &&
                   (keyIs("name*") || keyIs("filename*"))) {
            // One RFC 2231 value in UTF-8 too long for a line: cut into pieces.
            const std::string_view raw = trimView(part.substr(eq + 1));
            need = key.size() + raw.size() + 2 > kParamLine && utf8ExtendedValue(raw, value);
            if (need) key.remove_suffix(1);
        }
        if (p > 0) r += "; ";
        if (need) {
            appendExtendedParam(key, value, r);
            changed = true;
        } else {
            r.append(part);
        }
    }
    if (changed) out.swap(r);
    return changed;
}

bool containsIso2022Escape(const char* p, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i) {
        if (p[i] == '(' && p[i + 1] == 'B') return true;
        if (p[i] == '$' && p[i + 1] == ')') return true;
    }
    return false;
}

const char* kWs = " \t\r\n";

// "?Q?" or "?B?" in any case, before the first NUL: the text may hold encoded words.
bool hasWordMarker(const char* s) {
    for (const char* p = std::strchr(s, '?'); p != nullptr; p = std::strchr(p + 1, '?')) {
        const char c = static_cast<char>(p[1] | 0x20);
        if ((c == 'q' || c == 'b') && p[2] == '?') return true;
    }
    return false;
}

// The same over the whole value: a raw NUL in it does not hide the words
// after it.
bool hasWordMarker(const StringBuffer& v) {
    const char* p = v.getString();
    const int32_t n = v.getSize();
    for (int32_t i = 0; i + 2 < n; ++i) {
        const char c = static_cast<char>(p[i + 1] | 0x20);
        if (p[i] == '?' && (c == 'q' || c == 'b') && p[i + 2] == '?') return true;
    }
    return false;
}

// Whether a reader would decode part of the text: only then is text that
// looks like an encoded word written as one.
bool readDecodes(const char* p, size_t n) {
    if (!readsAsWords(p, n)) return false;
    const std::string text(p, n);
    if (!hasWordMarker(text.c_str())) return false;
    // Some readers decode a word that starts a blank-separated piece
    // whatever follows it ("=?...?=@host").
    for (size_t i = 0; i + 1 < n; ++i) {
        if (p[i] != '=' || p[i + 1] != '?' || (i > 0 && p[i - 1] != ' ' && p[i - 1] != '\t'))
            continue;
        size_t q = 0, k = i + 2;
        for (; k + 1 < n && p[k] != ' ' && p[k] != '\t'; ++k) {
            if (p[k] != '?') continue;
            ++q;
            const char form = static_cast<char>(p[k + 1] | 0x20);
            if (q == 1 && (k + 2 >= n || p[k + 2] != '?' || (form != 'q' && form != 'b'))) break;
            if (q >= 3 && p[k + 1] == '=') return true;
        }
    }
    StringBuffer sb;
    sb.appendN(p, static_cast<int32_t>(n));
    ContentCoding().decodeEncodedWords(sb);
    return static_cast<size_t>(sb.getSize()) != n || std::memcmp(sb.getString(), p, n) != 0;
}

std::string trim(const std::string& s, const char* set = kWs) {
    size_t a = s.find_first_not_of(set);
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(set);
    return s.substr(a, b - a + 1);
}

// Blanks between two encoded words are not part of the text (they only
// separate the words), so they are dropped before the words are decoded.
void joinAdjacentWords(StringBuffer& v) {
    const char* p = v.getString();
    const int32_t n = v.getSize();
    std::string out;
    out.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        out += p[i];
        if (p[i] == '=' && i > 0 && p[i - 1] == '?') {
            int32_t j = i + 1;
            while (j < n && (p[j] == ' ' || p[j] == '\t'))
                ++j;
            if (j > i + 1 && j + 1 < n && p[j] == '=' && p[j + 1] == '?') i = j - 1;
        }
    }
    v.clear();
    v.appendN(out.data(), static_cast<int32_t>(out.size()));
}

// A ";" between addresses (as some mailers separate them) becomes ","; one
// inside a quoted name, a comment or angle brackets stays.
void semicolonsToCommas(StringBuffer& v) {
    const std::string_view s(v.getString(), static_cast<size_t>(v.getSize()));
    if (s.find(';') == std::string_view::npos) return;
    std::string out(s);
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ';') out[i] = ',';
        i = skipAddressSection(s, i);
    }
    v.setString(out.c_str());
}

// Results of the full writing rules, a small direct-mapped table per thread.
class WrittenFields {
public:
    struct Slot {
        bool valid = false;
        bool noFold = false;
        int32_t cp = 0;
        std::string name, value, charset, text;
    };

    // The slot for these inputs: valid when it holds their result, else
    // emptied and keyed to them for the caller to fill.
    Slot& slotFor(const StringBuffer& name, const StringBuffer& value, bool noFold, int32_t cp,
                  const char* charset) {
        const std::string_view n(name.getString(), static_cast<size_t>(name.getSize()));
        const std::string_view v(value.getString(), static_cast<size_t>(value.getSize()));
        const std::string_view c(charset ? charset : "");
        const std::hash<std::string_view> hash;
        size_t h = hash(n);
        h = h * 31 + hash(v);
        h = h * 31 + hash(c);
        h = h * 31 + static_cast<size_t>(static_cast<uint32_t>(cp)) * 2 + (noFold ? 1 : 0);
        Slot& s = m_slots[h % kSlots];
        if (s.valid && s.noFold == noFold && s.cp == cp && s.name == n && s.value == v &&
            s.charset == c)
            return s;
        s.valid = false;
        s.noFold = noFold;
        s.cp = cp;
        s.name.assign(n);
        s.value.assign(v);
        s.charset.assign(c);
        return s;
    }

private:
    static constexpr size_t kSlots = 61;
    Slot m_slots[kSlots];
};

thread_local WrittenFields t_written;

// UTF-8 text as Q words of a few characters each, one a line: the words
// decode back to the text whole, the blanks between them do not count.
void appendShortWords(const char* text, size_t n, std::string& out) {
    const ContentCoding coding;
    StringBuffer word;
    for (size_t at = 0; at < n;) {
        size_t end = std::min(n, at + 45);
        // A character stays in one word.
        while (end < n && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        if (end == at) end = std::min(n, at + 45);
        word.clear();
        (void)coding.encodeWordQ(text + at, static_cast<uint32_t>(end - at), "utf-8", word);
        if (at != 0) out += "\r\n\t";
        out.append(word.getString(), static_cast<size_t>(word.getSize()));
        at = end;
    }
}

// True when a line of out from 'from' on is longer than max bytes.
bool lineLongerThan(const std::string& out, size_t from, size_t max) {
    size_t start = from;
    for (size_t at; (at = out.find("\r\n", start)) != std::string::npos; start = at + 2)
        if (at - start > max) return true;
    return out.size() - start > max;
}

// Fields whose value a reader parses (ids, lists, URLs, tokens, dates,
// signatures, keys, addresses): a long one folds only where its form takes
// white space and never goes in encoded words, which would change it for
// every reader. Any other field is text, and its long runs go in words.
bool isStructuredField(const StringBuffer& name) {
    if (holdsAddresses(name)) return true;
    // Content-Description is the one text among the MIME fields.
    if (name.beginsWithIgnoreCase("Content-")) return !name.equalsIgnoreCase("Content-Description");
    if (name.beginsWithIgnoreCase("List-") || name.beginsWithIgnoreCase("ARC-") ||
        name.endsWithIgnoreCase("-Signature"))
        return true;
    for (const char* n : {"Message-ID", "Resent-Message-ID", "Original-Message-ID", "In-Reply-To",
                          "References", "Supersedes", "Archived-At", "Received", "Received-SPF",
                          "Authentication-Results", "MIME-Version", "Date", "Resent-Date",
                          "Expires", "Autocrypt", "Autocrypt-Gossip", "Newsgroups", "Followup-To"})
        if (name.equalsIgnoreCase(n)) return true;
    return false;
}

// A ':' outside quotes, comments and angle brackets opens a group. To, Cc
// and Bcc hold a group's ';' as a ',', so such a list must go through the
// list writer, which closes each group again.
bool holdsGroup(const char* v, size_t n) {
    const std::string_view s(v, n);
    for (size_t i = 0; i < n; i = skipAddressSection(s, i))
        if (s[i] == ':') return true;
    return false;
}

// Fields whose value is a list parted by commas (mailboxes, URLs, groups):
// a blank may follow each of those commas. List-Id is a phrase and one id:
// a blank there would change its name.
bool isCommaList(const StringBuffer& name) {
    return holdsAddresses(name) ||
           (name.beginsWithIgnoreCase("List-") && !name.equalsIgnoreCase("List-Id")) ||
           name.equalsIgnoreCase("Newsgroups") || name.equalsIgnoreCase("Followup-To");
}

// Writes a structured value folded only where its form takes white space:
// at its own blanks, after a comma of a list (commaList) and between a '>'
// and a '<' (msg-ids). Nothing is added inside angle brackets (an id, a
// URL), a quoted string or a comment: there a blank would be part of the
// text.
void foldAtStructure(const char* v, size_t n, bool commaList, size_t lineStart, std::string& out) {
    size_t col = out.size() - lineStart;
    bool quoted = false, angle = false;
    int comment = 0;
    size_t i = 0;
    while (i < n) {
        // The next piece runs to the next place a fold may go.
        size_t j = i;
        for (; j < n; ++j) {
            const char c = v[j];
            if (quoted || comment > 0) {
                if (c == '\\' && j + 1 < n)
                    ++j;
                else if (quoted && c == '"')
                    quoted = false;
                else if (!quoted && (c == '(' || c == ')'))
                    comment += c == '(' ? 1 : -1;
                else if (!quoted && j > i && (c == ' ' || c == '\t'))
                    break;
                continue;
            }
            if (c == '"') quoted = true;
            if (c == '(') comment = 1;
            if (c == '<') angle = true;
            if (c == '>') angle = false;
            if (j > i && (c == ' ' || c == '\t')) break;
            if (!angle && ((commaList && c == ',') || (c == '>' && j + 1 < n && v[j + 1] == '<'))) {
                ++j;
                break;
            }
        }
        const bool blank = v[i] == ' ' || v[i] == '\t';
        if (i != 0 && col + (j - i) > 78) {
            out += blank ? "\r\n" : "\r\n ";
            col = blank ? 0 : 1;
        }
        out.append(v + i, j - i);
        col += j - i;
        i = j;
    }
}

} // namespace

void appendRfc2231Escaped(std::string& out, const char* bytes, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t k = 0; k < n; ++k) {
        const auto c = static_cast<unsigned char>(bytes[k]);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            (c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

// The writing state of one field: which rules apply to its name and in which
// charset its words are written.
class MimeField::Writer {
public:
    Writer(const MimeField& f, int32_t cp, const char* charsetName, bool mailHead)
        : m_field(f), m_cp(cp), m_charset(charsetName ? charsetName : "") {
        m_address = isAddressFieldName(f.m_name);
        m_subjectLike = isSubjectLikeName(f.m_name);
        m_mailText = mailHead && decodesWordsOnRead(f.m_name);
        // Such fields hold no parameters, in an HTTP head too.
        m_semisAreText = decodesWordsOnRead(f.m_name);
        m_listField = holdsAddresses(f.m_name);
        m_coding.setEncodeCommas(m_address);
    }

    bool isAddress() const { return m_address; }
    // Unstructured text a reader decodes words in.
    bool isText() const { return m_mailText && !m_address && !m_listField; }
    bool isSubjectLike() const { return m_subjectLike; }

    // 7-bit us-ascii value: copied with breaks at the allowed places.
    void foldValue(std::string& out, const std::string& value) const {
        size_t n = out.size();
        if (n + value.size() <= 78) {
            out += value;
            return;
        }
        const StringBuffer& name = m_field.m_name;
        bool addrMode = value.size() > 60 && value.find('@') != std::string::npos &&
                        value.find(',') != std::string::npos && !fieldIeq(name, "subject") &&
                        !fieldIeq(name, "Content-Location") && !fieldIeq(name, "received") &&
                        !fieldIeq(name, "DKIM-Signature") && !fieldIeq(name, "DomainKey-Signature");
        bool inQuotes = false;
        const size_t len = value.size();
        for (size_t i = 0; i < len; ++i) {
            char c = value[i];
            ++n;
            if (c == '"') inQuotes = !inQuotes;
            bool last = i + 1 == len;
            if (inQuotes || m_field.m_noFold) {
                out += c;
                // An escaped quote neither ends the quoted string nor opens one.
                if (inQuotes && c == '\\' && !last) {
                    out += value[++i];
                    ++n;
                }
                continue;
            }
            if (m_subjectLike) {
                if (c == ' ' && n > 68 && !last) {
                    out += "\r\n ";
                    n = 0;
                    continue;
                }
            } else if (n > 20 && !last &&
                       ((c == ';' && value[i + 1] != '>') || (addrMode && c == ','))) {
                const bool blankNext = value[i + 1] == ' ' || value[i + 1] == '\t';
                out += c;
                // Text keeps its blanks as they are: no fold where none is.
                if (blankNext || !isText()) {
                    out += "\r\n";
                    out += blankNext ? value[++i] : ' ';
                    n = 0;
                }
                continue;
            }
            if (!addrMode && n > 60 && (c == ' ' || c == '\t') && !last) {
                out += "\r\n";
                out += c;
                n = 0;
                continue;
            }
            out += c;
        }
    }

    // A 7-bit piece written inside encodeChunk.
    void foldText(std::string& out, const std::string& piece) const {
        size_t n = out.size();
        if (n + piece.size() <= 78 || m_field.m_noFold) {
            out += piece;
            return;
        }
        bool addrMode = piece.size() > 60 && piece.find('@') != std::string::npos &&
                        piece.find(',') != std::string::npos;
        bool inQuotes = false;
        const size_t len = piece.size();
        for (size_t i = 0; i < len; ++i) {
            char c = piece[i];
            ++n;
            if (c == '"') inQuotes = !inQuotes;
            bool last = i + 1 == len;
            if (inQuotes) {
                out += c;
                if (c == '\\' && !last) {
                    out += piece[++i];
                    ++n;
                }
                continue;
            }
            if (m_subjectLike) {
                if (c == ' ' && n > 68 && !last) {
                    out += "\r\n ";
                    n = 0;
                    continue;
                }
            } else if (n > 20 && !last &&
                       ((c == ';' && piece[i + 1] != '>') || (addrMode && c == ','))) {
                out += c;
                if (m_address || m_listField) {
                    out += "\r\n ";
                    n = 0;
                } else if (piece[i + 1] == ' ' || piece[i + 1] == '\t') {
                    // Text reads back with the blanks it had: the fold goes
                    // before one of its own.
                    out += "\r\n";
                    n = 0;
                }
                continue;
            }
            if (isText() && n > 76 && (c == ' ' || c == '\t') && !last) {
                out += "\r\n";
                out += c;
                n = 1;
                continue;
            }
            out += c;
        }
    }

    void encodeWords(bool bForm, const char* p, size_t n, std::string& out) const {
        StringBuffer sb;
        // The B writer passes plain ASCII through as it stands: text that
        // reads as encoded words goes in Q words instead.
        if (bForm && isPlainText(p, n) && readsAsWords(p, n)) bForm = false;
        const bool ok =
            bForm ? m_coding.encodeWordsBase64(p, static_cast<uint32_t>(n), m_cp, m_charset.c_str(),
                                               sb)
                  : m_coding.encodeWordsQ(p, static_cast<uint32_t>(n), m_cp, m_charset.c_str(), sb);
        // Text the charset cannot encode goes out as it is rather than cut.
        if (!ok) {
            out.append(p, n);
            return;
        }
        out.append(sb.getString(), sb.getSize());
    }

    void encodeChunk(bool bForm, bool paramValue, const char* bytes, size_t n,
                     std::string& out) const {
        const StringBuffer& name = m_field.m_name;
        const bool iso2022 = m_cp >= 50220 && m_cp <= 50230;
        size_t breakLen = out.size();
        size_t pos = 0;
        while (pos < n) {
            const char* p = bytes + pos;
            const size_t len = n - pos;
            std::string rest(p, len);

            bool force = false;
            if (m_cp == 65000 || iso2022) {
                if (fieldIeq(name, "subject") || fieldIeq(name, "Thread-Topic")) force = true;
                if (paramValue && iso2022 && containsIso2022Escape(p, len)) force = true;
                if (m_address) {
                    std::string t = trim(rest);
                    if (t.find('<') != std::string::npos && t.find(' ') != std::string::npos)
                        force = true;
                }
            }
            if (fieldIeq(name, "received") || fieldIeq(name, "content-transfer-encoding")) {
                out += rest;
                return;
            }
            if (!force && isPlainText(p, len) &&
                (paramValue || !m_mailText || !readDecodes(p, len))) {
                // A parameter's value is never folded: the fold would be
                // inside its quotes.
                if (paramValue || out.size() + len <= 65) {
                    out += rest;
                } else {
                    if (m_address && out.size() >= 3 &&
                        out.compare(out.size() - 3, 3, "\r\n\t") == 0)
                        rest = trim(rest);
                    foldText(out, rest);
                }
                return;
            }

            // Look for "phrase <address>" or a bare address ended by a comma.
            size_t lt = std::string::npos, comma = std::string::npos;
            if (!m_subjectLike) {
                bool seenAt = false, inEsc = false;
                for (size_t i = 0; i < len; ++i) {
                    char c = p[i];
                    if (iso2022 && c == 0x1b && i + 1 < len) {
                        if (p[i + 1] == '$')
                            inEsc = true;
                        else if (p[i + 1] == '(')
                            inEsc = false;
                    }
                    if (c == '<' && !inEsc) {
                        lt = i;
                        break;
                    }
                    if (c == '@') seenAt = true;
                    if (c == ',' && seenAt) {
                        comma = i;
                        break;
                    }
                }
            }
            if ((lt == std::string::npos && comma == std::string::npos) ||
                (lt != std::string::npos && lt == len - 1)) {
                if (m_address || fieldIeq(name, "return-path"))
                    out += rest;
                else
                    encodeWords(bForm, p, len, out);
                return;
            }
            size_t addrStart, addrEnd; // [addrStart, addrEnd)
            size_t phraseLen = 0;
            if (lt != std::string::npos) {
                size_t gt = rest.find('>', lt);
                if (gt == std::string::npos ||
                    rest.substr(lt, gt - lt).find('@') == std::string::npos) {
                    encodeWords(bForm, p, len, out);
                    return;
                }
                phraseLen = lt;
                if (phraseLen > 0 && p[phraseLen - 1] == ' ') --phraseLen;
                addrStart = lt;
                addrEnd = gt + 1;
            } else {
                addrStart = 0;
                addrEnd = comma;
            }
            while (addrEnd < len && (p[addrEnd] == ' ' || p[addrEnd] == ','))
                ++addrEnd;
            // In text, a piece a reader would decode is written as words.
            if (!m_address && !m_listField && m_mailText &&
                readDecodes(p + addrStart, addrEnd - addrStart)) {
                encodeWords(bForm, p, len, out);
                return;
            }

            if (phraseLen > 0) {
                std::string enc;
                if (phraseLen > 2 && p[0] == '"' && p[phraseLen - 1] == '"' && m_listField) {
                    // A display name: its word holds no character a phrase
                    // may not (a reader would take it as text).
                    StringBuffer ph;
                    appendPhrase(reinterpret_cast<const unsigned char*>(p + 1),
                                 static_cast<uint32_t>(phraseLen - 2), m_charset.c_str(), bForm,
                                 ph);
                    enc.assign(ph.getString(), static_cast<size_t>(ph.getSize()));
                } else {
                    encodeWords(bForm, p, phraseLen, enc);
                }
                if (m_address) enc = trim(enc);
                out += enc;
                // In a text field the blank before '<' is text too.
                if (!m_listField && phraseLen < lt) out += ' ';
            }
            out.append(p + addrStart, addrEnd - addrStart);
            if (m_address) {
                out += "\r\n\t";
                breakLen = out.size();
            } else if (out.size() - breakLen > 40 && !out.empty() && out.back() == ' ') {
                // In text the fold goes before a blank of the text, so that
                // unfolding gives the text back unchanged.
                out.insert(out.size() - 1, "\r\n");
                breakLen = out.size();
            }
            pos += addrEnd;
        }
    }

    void flush(std::string& out, const std::string& line) const {
        if (out.empty()) {
            out += line;
            return;
        }
        out = trim(out);
        out += "\r\n\t";
        size_t k = 0;
        while (k < line.size() && line[k] == '\t')
            ++k;
        out.append(line, k, std::string::npos);
    }

    // Past the byte at i, or past the whole quoted string that starts there
    // (its escaped quotes kept inside): a ";" in quotes separates nothing.
    static size_t pastQuotedOrByte(const char* t, size_t i, size_t n) {
        return t[i] == '"' ? skipAddressSection(std::string_view(t, n), i) : i + 1;
    }

    void encodeParams(bool bForm, const char* t, size_t n, std::string& P, std::string& out,
                      std::string& L) const {
        size_t i = 0;
        while (true) {
            while (i < n && t[i] != '=' && t[i] != ';') {
                const size_t next = pastQuotedOrByte(t, i, n);
                P.append(t + i, next - i);
                i = next;
            }
            if (i >= n) return;
            if (t[i] == ';') {
                P += ';';
                ++i;
                if (i >= n) return;
            } else {
                // An RFC 2231 value ("name*=") is a token, never quoted.
                const bool extended = !trim(P).empty() && trim(P).back() == '*';
                P += extended ? "=" : "=\"";
                ++i;
                size_t vs = i;
                while (i < n && t[i] != ';')
                    i = pastQuotedOrByte(t, i, n);
                std::string v = trim(std::string(t + vs, i - vs));
                if (!v.empty() && v.front() == '"') {
                    // The quoted string alone: readers take nothing after it.
                    size_t k = 1;
                    while (k < v.size() && v[k] != '"')
                        k += v[k] == '\\' ? 2 : 1;
                    v = v.substr(1, std::min(k, v.size()) - 1);
                } else {
                    // An unquoted value ends at a quote for its readers.
                    v = trim(v.substr(0, v.find('"')));
                }
                if (extended) {
                    // Blanks we keep in a name are escaped there: a blank
                    // would end the value for other readers.
                    std::string escaped;
                    for (const char c : v)
                        escaped += c == ' '    ? std::string("%20")
                                   : c == '\t' ? "%09"
                                               : std::string(1, c);
                    v.swap(escaped);
                }
                if (!v.empty()) encodeChunk(bForm, true, v.data(), v.size(), P);
                if (!extended) P += '"';
                if (i >= n) return;
                P += ';';
                ++i;
            }
            if (L.size() + P.size() <= 64) {
                L += P;
            } else {
                if (!out.empty()) out += "\r\n\t";
                out += L;
                L = P;
            }
            P.clear();
        }
    }

    void encodeWithParams(bool bForm, const char* bytes, size_t n, std::string& out) const {
        if (n == 0) return;
        std::string L;
        L.swap(out);
        const StringBuffer& name = m_field.m_name;
        size_t semiAt = 0;
        while (semiAt < n && bytes[semiAt] != ';')
            semiAt = pastQuotedOrByte(bytes, semiAt, n);
        const char* semi = semiAt < n ? bytes + semiAt : nullptr;
        // Mail text, custom fields and a Content-ID hold no parameters: their
        // ';' is text.
        bool noSplit = m_subjectLike || semi == nullptr ||
                       (m_semisAreText && !isContentField(name)) || fieldIeq(name, "Content-ID") ||
                       (m_cp >= 50220 && m_cp <= 50230 && !fieldIeq(name, "Content-Type") &&
                        !fieldIeq(name, "Content-Disposition") && containsIso2022Escape(bytes, n));
        if (noSplit) {
            encodeChunk(bForm, false, bytes, n, L);
            out += L;
            return;
        }
        size_t i = static_cast<size_t>(semi - bytes);
        if (i > 0) encodeChunk(bForm, false, bytes, i, L);
        L += ';';
        if (i + 1 == n) {
            out += L;
            return;
        }
        if (L.size() >= 35) {
            flush(out, L);
            L.clear();
        }
        std::string P;
        encodeParams(bForm, bytes + i + 1, n - i - 1, P, out, L);
        if (P.size() + L.size() <= 64) {
            if (!L.empty() && L.back() == ';' && (P.empty() || P[0] != ' ')) L += ' ';
            L += P;
        } else {
            flush(out, L);
            L = P;
        }
        if (!L.empty()) flush(out, L);
    }

    // One item of an address list as it is written: a mailbox, or the name
    // that opens a group; closes marks an item the group's ';' follows.
    struct ListItem {
        std::unique_ptr<Rfc822Address> box;
        std::string group;
        // An item written as it stands (a group's name may lead it).
        std::string raw;
        bool closes = false;
    };

    // True when the comment that opens at k closes.
    static bool commentCloses(std::string_view p, size_t k) {
        int depth = 0;
        for (size_t i = k; i < p.size(); ++i) {
            if (p[i] == '\\')
                ++i;
            else if (p[i] == '(')
                ++depth;
            else if (p[i] == ')' && --depth == 0)
                return true;
        }
        return false;
    }

    // A group's name as text: its quoted strings unquoted, so that it is
    // written again as one phrase.
    static std::string groupName(std::string_view raw) {
        std::string name;
        for (size_t k = 0; k < raw.size();) {
            const size_t end = skipAddressSection(raw, k);
            if (raw[k] != '"') {
                name.append(raw.substr(k, end - k));
            } else {
                for (size_t q = k + 1; q < end; ++q) {
                    if (raw[q] == '\\' && q + 1 < end)
                        ++q;
                    else if (raw[q] == '"' && q + 1 == end)
                        break;
                    name += raw[q];
                }
            }
            k = end;
        }
        return name;
    }

    // The items of a list, one per piece the address reader cuts it into,
    // each mailbox as that reader reads its piece. A piece opens a group
    // where a ':' follows its phrase before any address (as the reader
    // takes it), and a ';' at its end closes it. A piece holding comments
    // in a value of plain text (rawComments) is written as it stands. False
    // for a value the general rules write: other comments, a ':' or ';'
    // elsewhere, a text that is no address (but a name alone in a group:
    // its text could be 8-bit).
    static bool listItems(const char* val, size_t n, bool rawComments,
                          std::vector<ListItem>& items) {
        std::vector<std::string> pieces;
        cutAddressList(std::string(val, n).c_str(), pieces);
        bool inGroup = false;
        auto close = [&]() {
            if (inGroup) items.back().closes = true;
            inGroup = false;
        };
        for (const std::string& piece : pieces) {
            const std::string_view p(piece);
            // To, Cc and Bcc hold a group's ';' as a ',': an empty piece in
            // a group ends it.
            if (p.empty()) {
                close();
                continue;
            }
            size_t colon = std::string_view::npos, semi = std::string_view::npos;
            bool sawAt = false, comment = false;
            for (size_t k = 0; k < p.size();) {
                const size_t end = skipAddressSection(p, k);
                const char c = p[k];
                if (c == '(' && !(rawComments && commentCloses(p, k))) return false;
                comment = comment || c == '(';
                if (c == '@' || (c == '<' && p.substr(k, end - k).find('@') != p.npos))
                    sawAt = true;
                if (c == ':' && (sawAt || colon != p.npos)) return false;
                if (c == ':') colon = k;
                if (c == ';' && !trimView(p.substr(k + 1)).empty()) return false;
                if (c == ';') semi = k;
                k = end;
            }
            if (colon != p.npos) close();
            if (comment) {
                // A reader reads the same mailboxes in it as written.
                items.emplace_back();
                items.back().raw = trimView(p.substr(0, std::min(semi, p.size())));
                inGroup = inGroup || colon != p.npos;
                if (semi != p.npos) close();
                continue;
            }
            if (colon != p.npos) {
                items.emplace_back();
                items.back().group = groupName(trimView(p.substr(0, colon)));
                inGroup = true;
            }
            StringBuffer text;
            text.appendN(p.data(), static_cast<int32_t>(p.size()));
            auto a = std::make_unique<Rfc822Address>(&text);
            if (a->isValid()) {
                StringBuffer name;
                a->appendDecodedName(name);
                if (std::strchr(a->getAddress(), '@') == nullptr &&
                    (!inGroup || a->getAddress()[0] != '\0' || name.getSize() == 0))
                    return false;
                items.emplace_back();
                items.back().box = std::move(a);
            }
            // A ';' that ends no group is dropped: the list reads the same.
            if (semi != p.npos) close();
        }
        close();
        return !items.empty();
    }

    // An address list, one mailbox at a time: the display name as one
    // phrase (appendPhrase), the address as it stands, both in the field's
    // charset, and a fold only between mailboxes, so that nothing inside a
    // name (a quote, a ";", a comma) is read as structure. A group's name is
    // a phrase too (so that text reading as an encoded word is one). False
    // (out untouched) for a value listItems leaves to the general rules.
    bool writeAddressList(const char* val, size_t n, std::string& out) const {
        std::vector<ListItem> items;
        if (!listItems(val, n, isPlainText(val, n) && !readsAsWords(val, n), items)) return false;

        // The charset the general rules would give the display names (the
        // addresses never go through it: they are written as they are).
        std::string names;
        for (const ListItem& item : items) {
            if (!item.box) continue;
            StringBuffer name;
            item.box->appendDecodedName(name);
            names.append(name.getString(), static_cast<size_t>(name.getSize()));
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(names.data());
        const auto len = static_cast<uint32_t>(names.size());
        int32_t cp = 65001;
        std::string charset = "utf-8";
        bool bForm = isMultiByteCodePage(m_cp) || m_cp == 20127;
        DataBuffer scratch;
        if (m_cp != 20127 && m_cp != 1200 && m_cp != 1201 &&
            mimescan::convertFromUtf8Exactly(m_cp, bytes, len, scratch)) {
            cp = m_cp;
            charset = m_charset;
        } else if ((m_cp == 28591 || m_cp == 1252) &&
                   mimescan::convertFromUtf8Exactly(28592, bytes, len, scratch)) {
            cp = 28592;
            charset = canonicalCharsetName(28592);
        }
        // One name in that charset; UTF-8 (and its name) when it will not go.
        auto inCharset = [&](const StringBuffer& utf8, DataBuffer& o, const char*& cs) {
            const auto* p = reinterpret_cast<const uint8_t*>(utf8.getString());
            const auto pn = static_cast<uint32_t>(utf8.getSize());
            cs = charset.c_str();
            if (cp != 65001 && mimescan::convertFromUtf8Exactly(cp, p, pn, o)) return;
            o.clear();
            (void)o.append(p, pn); // a failed append shows as a shorter piece
            cs = "utf-8";
        };

        // One mailbox: its name as a phrase in that charset.
        auto mailbox = [&](const Rfc822Address& a, StringBuffer& box) {
            StringBuffer name, address;
            appendHeaderAddress(a.getAddress(), address);
            a.appendDecodedName(name);
            const char* ap = address.getString();
            const auto an = static_cast<int32_t>(address.getSize());
            if (name.getSize() != 0) {
                DataBuffer nameBytes;
                const char* cs = nullptr;
                inCharset(name, nameBytes, cs);
                appendPhrase(nameBytes.getData(), nameBytes.getSize(), cs, bForm, box);
                if (an != 0) {
                    box.append(" <");
                    box.appendN(ap, an);
                    box.appendChar('>');
                }
            } else if ((address.containsChar(' ') ||
                        !isAddressListField(m_field.m_name.getString())) &&
                       !address.containsChar('<')) {
                // Fields beside the six keep a lone address in brackets;
                // two addresses in brackets stay as they are.
                box.appendChar('<');
                box.appendN(ap, an);
                box.appendChar('>');
            } else {
                box.appendN(ap, an);
            }
        };

        size_t lineStart = out.rfind('\n');
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        // A group's first mailbox follows its ':' after a blank alone.
        bool afterOpen = false;
        for (size_t i = 0; i < items.size(); ++i) {
            const Rfc822Address* a = items[i].box.get();
            const std::string& raw = items[i].raw;
            StringBuffer box;
            if (a != nullptr) {
                mailbox(*a, box);
            } else if (!raw.empty()) {
                box.appendN(raw.data(), static_cast<int32_t>(raw.size()));
            } else {
                const std::string& group = items[i].group;
                appendPhrase(reinterpret_cast<const unsigned char*>(group.data()),
                             static_cast<uint32_t>(group.size()), "utf-8", bForm, box);
                box.appendChar(':');
            }
            if (i > 0) {
                if (!afterOpen) out += ',';
                if (out.size() - lineStart + 1 + static_cast<size_t>(box.getSize()) > 78) {
                    out += "\r\n";
                    lineStart = out.size();
                }
                out += ' ';
            }
            out.append(box.getString(), static_cast<size_t>(box.getSize()));
            if (items[i].closes) out += ';';
            afterOpen = !items[i].closes && a == nullptr && (raw.empty() || raw.back() == ':');
        }
        return true;
    }

    void setCharset(int32_t cp, const char* name) {
        m_cp = cp;
        m_charset = name ? name : "";
    }

private:
    const MimeField& m_field;
    int32_t m_cp;
    std::string m_charset;
    bool m_address = false;
    bool m_subjectLike = false;
    bool m_mailText = false;
    bool m_semisAreText = false;
    bool m_listField = false;
    ContentCoding m_coding;
};

MimeField::MimeField() = default;
MimeField::~MimeField() = default;

MimeField* MimeField::clone() const {
    auto* f = new MimeField();
    f->m_name.setSb(m_name);
    f->m_value.setSb(m_value);
    return f;
}

bool MimeField::loadFromRawField(const StringBuffer& raw, LogBase& log, bool verbose) {
    m_name.clear();
    m_value.clear();
    const char* s = raw.getString();
    const char* colon = static_cast<const char*>(std::memchr(s, ':', raw.getSize()));
    if (colon == nullptr) return false;
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) {
        ctx = std::make_unique<LogContextExitor>(log, "MimeField");
        log.LogData("rawField", s);
    }
    // Both parts trimmed in place, without copies.
    auto trimmed = [](const char*& from, const char*& to) {
        while (from < to && std::memchr(kWs, *from, 4))
            ++from;
        while (to > from && std::memchr(kWs, to[-1], 4))
            --to;
    };
    const char* nameFrom = s;
    const char* nameTo = colon;
    trimmed(nameFrom, nameTo);
    const char* v = colon + 1;
    const char* end = s + raw.getSize();
    if (v < end && (*v == ' ' || *v == '\t')) ++v;
    trimmed(v, end);
    // Sized to fit: parsed fields are many and mostly kept as they are.
    m_name.setExactN(nameFrom, static_cast<int32_t>(nameTo - nameFrom));
    // A blank would end the header for other readers where the name is
    // written back. Quotes and brackets stay: made '-', "Reply'To" would
    // read as a Reply-To no other reader sees.
    m_name.replaceChar(' ', '-');
    m_value.setExactN(v, static_cast<int32_t>(end - v));
    // A raw NUL would end the value for every reader of its text (and hide
    // the words after it): it is shown as U+FFFD.
    if (std::memchr(v, 0, static_cast<size_t>(end - v)) != nullptr) {
        std::string shown;
        for (const char* c = v; c < end; ++c)
            shown += *c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, *c);
        m_value.setExactN(shown.data(), static_cast<int32_t>(shown.size()));
    }

    // Unfolded first: a fold may cut an encoded word.
    if (m_value.containsChar('\n')) {
        m_value.replaceAllOccurrences("\r\n\t", "");
        m_value.replaceAllOccurrences("\r\n ", "");
    }
    if (hasWordMarker(m_value)) decodeValueWords();
    // The names below differ in length: one comparison a field at most.
    switch (m_name.getSize()) {
    case 10:
        if (m_name.equalsIgnoreCase("user-agent")) m_noFold = true;
        break;
    case 2:
    case 3:
        if (m_name.equalsIgnoreCase("to") || m_name.equalsIgnoreCase("cc") ||
            m_name.equalsIgnoreCase("bcc"))
            semicolonsToCommas(m_value);
        break;
    case 8:
    case 14:
    case 19:
        if (m_name.equalsIgnoreCase("received") || m_name.equalsIgnoreCase("DKIM-Signature") ||
            m_name.equalsIgnoreCase("DomainKey-Signature"))
            m_value.collapseWhitespace();
        break;
    default:
        break;
    }
    if (verbose) {
        log.LogData("name", m_name.getString());
        log.LogData("value", m_value.getString());
    }
    return true;
}

namespace {

// One value's text with its encoded words decoded, or false when none
// decodes. A control a word gives becomes U+FFFD.
bool paramWordsDecoded(std::string text, std::string& out) {
    StringBuffer piece(text.c_str());
    joinAdjacentWords(piece);
    if (!hasWordMarker(piece.getString()) || !ContentCoding().decodeEncodedWords(piece))
        return false;
    if (hasControl(piece)) replaceControls(piece);
    out.assign(piece.getString(), static_cast<size_t>(piece.getSize()));
    return true;
}

// Where the comment opening at v[i] ends (past its closing parenthesis).
size_t commentEnd(const std::string& v, size_t i) {
    int depth = 0;
    while (i < v.size()) {
        const char d = v[i++];
        if (d == '\\' && i < v.size())
            ++i;
        else if (d == '(')
            ++depth;
        else if (d == ')' && --depth == 0)
            break;
    }
    return i;
}

void appendRequoted(std::string& out, const std::string& text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// A Content-Type or Content-Disposition value: the type and the parameters
// are told apart on the value as it came, then the encoded words of each
// parameter value are decoded on their own and the value is quoted again,
// so decoded text never becomes a ';', a quote or another parameter. The
// type, names, comments and extended (name*) values stay as they came.
void decodeParamWords(StringBuffer& value) {
    const std::string v(value.getString(), static_cast<size_t>(value.getSize()));
    const size_t n = v.size();
    std::string out;
    bool changed = false, inType = true, afterEquals = false;
    size_t segment = 0, i = 0;
    while (i < n) {
        const char c = v[i];
        if (c == '(') {
            const size_t from = i;
            i = commentEnd(v, i);
            out.append(v, from, i - from);
            continue;
        }
        if (c == ';') {
            inType = afterEquals = false;
            segment = i + 1;
            out += c;
            ++i;
            continue;
        }
        if (inType || c != '=' || afterEquals) {
            if (c == '"') {
                // A quoted string that is no parameter's value is skipped.
                const size_t from = i++;
                while (i < n && v[i] != '"' && v[i] != '\r' && v[i] != '\n')
                    i += v[i] == '\\' && i + 1 < n ? 2 : 1;
                if (i < n && v[i] == '"') ++i;
                out.append(v, from, i - from);
                continue;
            }
            out += c;
            ++i;
            continue;
        }
        afterEquals = true;
        out += c;
        ++i;
        std::string name = v.substr(segment, i - 1 - segment);
        while (!name.empty() && std::strchr(" \t", name.back()))
            name.pop_back();
        while (!name.empty() && std::strchr(" \t", name.front()))
            name.erase(0, 1);
        // Comments before the value are blanks to readers, who still decode
        // a quoted value after them (an unquoted one they drop).
        bool afterComment = false;
        while (i < n && (v[i] == ' ' || v[i] == '\t' || v[i] == '(')) {
            const size_t from = i;
            afterComment = afterComment || v[i] == '(';
            i = v[i] == '(' ? commentEnd(v, i) : i + 1;
            out.append(v, from, i - from);
        }
        if (name.empty() || name.back() == '*') continue;
        std::string base = name.substr(0, name.find('*'));
        for (char& b : base)
            b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
        const bool keepBackslashes = base == "name" || base == "filename";
        std::string text, decoded;
        size_t end = i;
        if (i < n && v[i] == '"') {
            // Read as the parameter reader reads it: a file name keeps a
            // backslash that quotes neither a quote nor a backslash.
            for (end = i + 1; end < n && v[end] != '"' && v[end] != '\r' && v[end] != '\n'; ++end) {
                if (v[end] == '\\' && end + 1 < n) {
                    const char next = v[++end];
                    if (keepBackslashes && next != '"' && next != '\\') text += '\\';
                    text += next;
                    continue;
                }
                text += v[end];
            }
            if (end < n && v[end] == '"') ++end;
        } else {
            while (end < n && v[end] != ';' && v[end] != '"' && v[end] != '(')
                ++end;
            while (end > i && (v[end - 1] == ' ' || v[end - 1] == '\t'))
                --end;
            text = v.substr(i, end - i);
            if (afterComment) continue;
            // An unquoted value is decoded only when it is encoded words; a
            // related part's start never is (readers take it as no start).
            if (base == "start" || text.rfind("=?", 0) != 0 || text.size() < 4 ||
                text.compare(text.size() - 2, 2, "?=") != 0)
                continue;
        }
        if (!paramWordsDecoded(text, decoded)) continue;
        appendRequoted(out, decoded);
        i = end;
        changed = true;
    }
    if (!changed) return;
    value.clear();
    value.appendN(out.data(), static_cast<int32_t>(out.size()));
    value.setCharsetTag(StringBuffer::kTagUtf8);
}

} // namespace

void MimeField::decodeValueWords() {
    if (m_name.equalsIgnoreCase("Content-Type") || m_name.equalsIgnoreCase("Content-Disposition")) {
        decodeParamWords(m_value);
        return;
    }
    if (holdsAddresses(m_name)) {
        // Decoded in place, a word's quote or comma would end its name.
        StringBuffer decoded;
        decodeAddressListWords(m_value.getString(), decoded);
        decoded.trimWhitespace(); // where a dropped comment stood
        m_value.setSb(decoded);
        m_value.setCharsetTag(StringBuffer::kTagUtf8);
        return;
    }
    // An address list drops these blanks itself: in a local part they stay.
    joinAdjacentWords(m_value);
    // Controls met in the value as it stands are its own and stay; one that
    // comes from a word never ends or changes the value. The text between
    // the value's own controls is decoded piece by piece, so that the two
    // are told apart.
    StringBuffer whole;
    bool decoded = false;
    const char* p = m_value.getString();
    const int32_t n = m_value.getSize();
    int32_t start = 0;
    for (int32_t i = 0; i <= n; ++i) {
        if (i < n && (static_cast<unsigned char>(p[i]) >= 0x20 || p[i] == '\t')) continue;
        StringBuffer piece;
        piece.appendN(p + start, i - start);
        if (hasWordMarker(piece.getString()) && ContentCoding().decodeEncodedWords(piece)) {
            decoded = true;
            if (hasControl(piece)) replaceControls(piece);
        }
        whole.appendSb(piece);
        if (i < n) whole.appendN(p + i, 1);
        start = i + 1;
    }
    if (!decoded) return;
    m_value.setSb(whole);
    m_value.setCharsetTag(StringBuffer::kTagUtf8);
}

void decodeGivenValue(const char* fieldName, StringBuffer& value) {
    if (!hasWordMarker(value)) return;
    MimeField f;
    f.m_name.setString(fieldName);
    f.m_value.setSb(value);
    f.decodeValueWords();
    value.setSb(f.m_value);
}

void MimeField::setNameValue(const char* name, const char* value) {
    auto setExact = [](StringBuffer& sb, const char* s) {
        const size_t n = s ? std::strlen(s) : 0;
        if (n < INT32_MAX)
            sb.setExactN(s, static_cast<int32_t>(n));
        else
            sb.setString(s); // refuses what does not fit
    };
    setExact(m_name, name);
    setExact(m_value, value);
    if (m_value.containsChar('\n')) {
        m_value.replaceAllOccurrences("\r\n\t", "");
        m_value.replaceAllOccurrences("\r\n ", "");
    }
    // The value is text already: encoded words are decoded once, when a
    // header is read or a program sets a field, and a text that looks like
    // one stays as it is.
    m_noFold = m_name.equalsIgnoreCase("user-agent") || m_name.equalsIgnoreCase("accept") ||
               m_name.equalsIgnoreCase("accept-charset");
}

void MimeField::assembleMimeField(StringBuffer& outSb, const _tsCharset& charset, LogBase& log,
                                  bool verbose, bool mailHead) const {
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) {
        ctx = std::make_unique<LogContextExitor>(log, "MimeField");
        log.LogData("name", m_name.getString());
        log.LogData("m_value", m_value.getString());
    }
    const int32_t cp = charset.getCodePage();
    const char* val = m_value.getString();
    size_t vlen = static_cast<size_t>(m_value.getSize());
    std::string extended, ordered;
    const bool params =
        m_name.equalsIgnoreCase("Content-Type") || m_name.equalsIgnoreCase("Content-Disposition");
    if (params && backslashParamsLast(std::string_view(val, vlen), ordered)) {
        val = ordered.c_str();
        vlen = ordered.size();
    }
    if (params && withExtendedNames(std::string_view(val, vlen), extended)) {
        val = extended.c_str();
        vlen = extended.size();
    }
    // Text that reads as encoded words is no plain text: it is encoded.
    const bool sevenBit = isPlainText(val, vlen) &&
                          !(mailHead && decodesWordsOnRead(m_name) && readDecodes(val, vlen));

    // Most fields are short ASCII: every rule below then writes "name: value"
    // as it stands (nothing to encode, fold or split, nothing to trim), so
    // that is written without the work of the rules.
    if (!verbose && sevenBit && outSb.getSize() == 0 && m_name.getSize() != 0 && vlen != 0 &&
        !hasLineBreak(m_name.getString(), static_cast<size_t>(m_name.getSize())) &&
        !std::strchr(kWs, m_name.getString()[0]) && !std::strchr(kWs, val[vlen - 1]) &&
        !isMultiByteCodePage(cp) &&
        !(holdsAddresses(m_name) && !m_name.equalsIgnoreCase("Return-Path") &&
          holdsGroup(val, vlen))) {
        const size_t line = static_cast<size_t>(m_name.getSize()) + 2 + vlen;
        const bool plain =
            cp == 20127 ? line <= 78
                        : keepsAscii(cp) && line <= 65 &&
                              (std::memchr(val, ';', vlen) == nullptr || isSubjectLikeName(m_name));
        if (plain) {
            outSb.appendSb(m_name);
            outSb.append(": ");
            outSb.appendN(val, static_cast<int32_t>(vlen));
            return;
        }
    }

    // The full rules' result depends only on the name, the value, the
    // no-fold flag and the charset; the same fields are written many times
    // (each e-mail's header on its way to XML, the same content fields in
    // every e-mail), so results are kept per thread (short mail fields
    // only).
    WrittenFields::Slot* slot = nullptr;
    if (!verbose && mailHead && outSb.getSize() == 0 && vlen <= 1024 && m_name.getSize() <= 256) {
        slot = &t_written.slotFor(m_name, m_value, m_noFold, cp, charset.getName());
        if (slot->valid) {
            outSb.appendN(slot->text.data(), static_cast<int32_t>(slot->text.size()));
            return;
        }
    }

    std::string out(outSb.getString(), outSb.getSize());
    const size_t fieldStart = out.size();
    out.append(m_name.getString(), m_name.getSize());
    out += ": ";
    Writer w(*this, cp, charset.getName(), mailHead);
    EncodingConvert conv;
    // The value in UTF-8, labelled utf-8; the Q case starts a fresh line.
    auto utf8Fallback = [&](bool bForm) {
        w.setCharset(65001, "utf-8");
        if (bForm) {
            w.encodeWithParams(true, val, vlen, out);
            return;
        }
        std::string scratch;
        w.encodeWithParams(false, val, vlen, scratch);
        out += scratch;
    };

    // Return-Path keeps its own form ("<>" and the brackets).
    if (holdsAddresses(m_name) && !m_name.equalsIgnoreCase("Return-Path") &&
        w.writeAddressList(val, vlen, out)) {
        if (verbose) log.LogInfo("Address list written mailbox by mailbox.");
    } else if (!isMultiByteCodePage(cp)) {
        if (sevenBit && cp == 20127) {
            if (verbose) log.LogInfo("Appending 7bit value. (us-ascii)");
            w.foldValue(out, std::string(val, vlen));
        } else if (cp == 20127) {
            if (verbose) log.LogInfo("Appending 8bit utf-8 value. (us-ascii email)");
            w.setCharset(65001, "utf-8");
            w.encodeWithParams(true, val, vlen, out);
        } else {
            DataBuffer conv1;
            if (mimescan::convertFromUtf8Exactly(cp, reinterpret_cast<const uint8_t*>(val),
                                                 static_cast<uint32_t>(vlen), conv1)) {
                w.encodeWithParams(false, conv1.getString(), conv1.getSize(), out);
            } else {
                DataBuffer conv2;
                if ((cp == 28591 || cp == 1252) &&
                    mimescan::convertFromUtf8Exactly(28592, reinterpret_cast<const uint8_t*>(val),
                                                     static_cast<uint32_t>(vlen), conv2)) {
                    w.setCharset(28592, canonicalCharsetName(28592));
                    w.encodeWithParams(false, conv2.getString(), conv2.getSize(), out);
                } else {
                    utf8Fallback(false);
                }
            }
        }
    } else {
        if (verbose) log.LogDataLong("codePage", cp);
        if (cp >= 50220 && cp <= 50225 && sevenBit) {
            if (verbose) log.LogInfo("Appending 7bit value and returning.");
            // Parameters each on a line of their own when the line is long.
            if (m_name.equalsIgnoreCase("Content-Type") ||
                m_name.equalsIgnoreCase("Content-Disposition"))
                w.foldValue(out, std::string(val, vlen));
            else
                out.append(val, vlen);
        } else if (cp == 1200 || cp == 1201) {
            utf8Fallback(true);
        } else {
            // Only text the charset's standard readers read back the same
            // goes out in it; anything else in UTF-8.
            DataBuffer conv1;
            if (mimescan::convertFromUtf8Exactly(cp, reinterpret_cast<const uint8_t*>(val),
                                                 static_cast<uint32_t>(vlen), conv1))
                w.encodeWithParams(true, conv1.getString(), conv1.getSize(), out);
            else
                utf8Fallback(true);
        }
    }
    blankStrayLineBreaks(out, fieldStart);
    // Text with a run no fold can break goes in words rather than on a line
    // longer than a server takes; a structured value folds where its form
    // allows, and a line that still is too long makes the send fail.
    if (mailHead && !m_noFold && lineLongerThan(out, fieldStart, 998)) {
        const bool words = w.isText() && !isStructuredField(m_name);
        if (words || sevenBit) {
            out.resize(fieldStart);
            out.append(m_name.getString(), m_name.getSize());
            out += ": ";
            if (words)
                appendShortWords(val, vlen, out);
            else
                foldAtStructure(val, vlen, isCommaList(m_name), fieldStart, out);
        }
    }
    out = trim(out);
    outSb.clear();
    outSb.appendN(out.data(), static_cast<int32_t>(out.size()));
    if (slot != nullptr) {
        slot->text = out;
        slot->valid = true;
    }
    if (verbose) log.LogData("encodedValue", outSb.getString());
}

void MimeField::getNameAnsi(StringBuffer& out) const {
    StringBuffer t(m_name);
    t.utf8ToAnsi();
    out.appendSb(t);
}

void MimeField::getValueAnsi(StringBuffer& out) const {
    StringBuffer t(m_value);
    t.utf8ToAnsi();
    out.appendSb(t);
}

} // namespace tessaro
