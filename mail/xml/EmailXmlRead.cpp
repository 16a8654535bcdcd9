// Reading e-mails back from their XML form.
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/xml/TreeNode.h"
#include "mail/xml/EmailXml.h"
#include "mime/MimeMessage2.h"
#include "mime/address/Rfc822Address.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

namespace {

bool tagIs(const TreeNode* n, const char* tag) {
    return n != nullptr && std::strcmp(n->getTag(), tag) == 0;
}

TreeNode* firstChild(const TreeNode* n, const char* tag) {
    for (int32_t i = 0; i < n->getNumChildren(); ++i) {
        TreeNode* c = n->getChildAt(i);
        if (tagIs(c, tag)) return c;
    }
    return nullptr;
}

// Text that holds "?8bit?" words: those words turned back into their bytes.
void appendUnwrapped8bit(const char* text, int32_t n, StringBuffer& out) {
    StringBuffer t(text, n, 0);
    if (!t.containsIgnoreCase("?8bit?")) {
        out.appendSb(t);
        return;
    }
    DataBuffer raw;
    ContentCoding().decodeEncodedWordsRaw(t, raw);
    out.appendDb(raw);
}

// A display name inside double quotes; quotes and backslashes escaped.
void appendQuotedName(const StringBuffer& name, StringBuffer& out) {
    out.appendChar('"');
    for (int32_t i = 0; i < name.getSize(); ++i) {
        const char c = name.charAt(i);
        if (c == '"' || c == '\\') out.appendChar('\\');
        if (c == '\r' || c == '\n') {
            out.appendChar(' ');
            continue;
        }
        out.appendChar(c);
    }
    out.append("\" ");
}

// Header names match whatever their case, as in a header.
bool xmlTagEqualsCi(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
        const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

bool isAddressTag(const char* t) {
    static const char* const kTags[] = {"from", "return-path", "sender", "reply-to",
                                        "to",   "cc",          "bcc",    "x-rcpt-to"};
    for (const char* k : kTags)
        if (xmlTagEqualsCi(t, k)) return true;
    return false;
}

// Repeated recipient fields are one list, so that every address they hold
// is a recipient, as with repeated lines of a header.
bool joinsRepeats(const char* t) {
    return xmlTagEqualsCi(t, "to") || xmlTagEqualsCi(t, "cc") || xmlTagEqualsCi(t, "bcc");
}

bool isBlank(const TreeNode* n) {
    const char* p = n->getContentPtr();
    for (int32_t i = 0; i < n->getContentLength(); ++i)
        if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') return false;
    return true;
}

// Read as addresses: a field of an address kind, or one holding address
// elements whatever its name.
bool holdsAddresses(const TreeNode* f) {
    if (isAddressTag(f->getTag())) return true;
    for (int32_t i = 0; i < f->getNumChildren(); ++i)
        if (tagIs(f->getChildAt(i), "address")) return true;
    return false;
}

// Values never carry a line break into the header text; a folded line
// is unfolded (its break dropped), so that its text reads back as it was.
void appendOneLine(const StringBuffer& v, StringBuffer& out) {
    const int32_t n = v.getSize();
    for (int32_t i = 0; i < n; ++i) {
        const char c = v.charAt(i);
        if (c == '\r' && i + 2 < n && v.charAt(i + 1) == '\n' &&
            (v.charAt(i + 2) == ' ' || v.charAt(i + 2) == '\t')) {
            ++i;
            continue;
        }
        out.appendChar(c == '\r' || c == '\n' ? ' ' : c);
    }
}

// A group's name before the mailbox ("g: a@x"), outside quotes and before
// any encoded word: in angle brackets it would be read as part of the
// local part, so the text goes bare and the header read drops the name.
bool startsWithGroupName(const StringBuffer& ad) {
    const char* p = ad.getString();
    if (*p == '@') return false;
    bool quoted = false;
    for (; *p != 0; ++p) {
        if (quoted && *p == '\\' && p[1] != 0) {
            ++p;
            continue;
        }
        if (*p == '"') quoted = !quoted;
        if (quoted) continue;
        if (*p == '@' || *p == '<' || (*p == '=' && p[1] == '?')) return false;
        if (*p == ':') return std::strchr(p, '@') != nullptr;
    }
    return false;
}

// The addresses a header text reads as, in order.
std::vector<std::string> addressesRead(const char* text) {
    ExtPtrArray boxes;
    boxes.setOwnsItems(true);
    parseAddressList(text, false, boxes, false);
    std::vector<std::string> out;
    for (int32_t i = 0; i < boxes.getSize(); ++i)
        out.emplace_back(static_cast<StringBuffer*>(boxes.elementAt(i))->getString());
    return out;
}

void logAddressElement(const char* why, const TreeNode* addr, LogBase& log) {
    log.LogError(why);
    log.LogData("address", addr->getContentPtr());
}

// A name before the address: quoted, or as an encoded word when it reads
// as one, so that the header read decodes it to itself.
void appendElementName(const TreeNode* name, StringBuffer& out) {
    if (name == nullptr) return;
    StringBuffer nm;
    appendUnwrapped8bit(name->getContentPtr(), name->getContentLength(), nm);
    nm.trimWhitespace();
    if (nm.getSize() == 0) return;
    if (nm.contains("=?")) {
        ContentCoding cc;
        cc.setEncodeCommas(true);
        StringBuffer w;
        if (cc.encodeWordQ(nm.getString(), static_cast<uint32_t>(nm.getSize()), "utf-8", w)) {
            out.appendSb(w);
            out.appendChar(' ');
            return;
        }
    }
    appendQuotedName(nm, out);
}

// Domain characters of a route or mailbox written plainly: a host name
// (8-bit bytes for IDNA) or an IP literal.
bool plainDomain(std::string_view d) {
    if (d.size() > 2 && d.front() == '[' && d.back() == ']')
        return d.substr(1, d.size() - 2).find_first_of("[]\\ \t") == std::string_view::npos;
    if (d.empty()) return false;
    for (unsigned char c : d)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c >= 0x80)) return false;
    return true;
}

// "@r.test,@s.test:local@domain" with nothing else in it: a route whose
// angle brackets the writer left out, which they give back.
bool plainRoute(std::string_view t) {
    const size_t colon = t.find(':');
    if (t.empty() || t.front() != '@' || colon == std::string_view::npos) return false;
    for (size_t at = 0; at < colon;) {
        const size_t comma = std::min(t.find(',', at), colon);
        if (t[at] != '@' || !plainDomain(t.substr(at + 1, comma - at - 1))) return false;
        at = comma + 1;
    }
    const std::string_view box = t.substr(colon + 1);
    const size_t sign = box.rfind('@');
    if (sign == std::string_view::npos || sign == 0 || !plainDomain(box.substr(sign + 1)))
        return false;
    for (unsigned char c : box.substr(0, sign))
        if (c <= ' ' || std::strchr("()<>[]:;@\\,\"", c) != nullptr) return false;
    return true;
}

// One address element is one item of the field: the address in its header
// form, or else (a text held whole, as the writer took it from a header)
// as written, bare or in angle brackets, when that reads back as itself.
// A text that reads as several mailboxes (a list, a group) or none is
// named in the log and the header is not built, rather than sent to what
// it spells.
bool appendAddressElement(const TreeNode* name, const TreeNode* addr, StringBuffer& out,
                          std::vector<std::string>& read, LogBase& log) {
    const char* text = addr->getContentPtr();
    StringBuffer ad;
    appendHeaderAddress(text, ad);
    std::string_view lead(ad.getString(), ad.getSize());
    while (!lead.empty() && std::strchr(" \t\r\n", lead.front()) != nullptr)
        lead.remove_prefix(1);
    while (!lead.empty() && std::strchr(" \t\r\n", lead.back()) != nullptr)
        lead.remove_suffix(1);
    // A route that is more than a plain one is a text held whole: brackets
    // would make an address of it, and a name before it bare would be read
    // as its local part, so it goes alone and as it is.
    const bool heldRoute = !lead.empty() && lead.front() == '@' && !plainRoute(lead);
    StringBuffer prefix;
    if (!heldRoute) appendElementName(name, prefix);
    // A local part that reads as a word is quoted, so the header read
    // takes it as text; two addresses in angle brackets, a group's name, a
    // held route, or a text opening a quote or comment left open go as they
    // are.
    const bool bracket = !heldRoute && !ad.containsChar('<') && !startsWithGroupName(ad) &&
                         !opensSectionLeftOpen(std::string_view(ad.getString(), ad.getSize()));
    StringBuffer raw(text);
    const StringBuffer* forms[] = {&ad, &raw, &raw};
    for (int k = 0; k < 3; ++k) {
        StringBuffer piece(prefix);
        const bool angle = k == 0 ? bracket : k == 2;
        if (angle) piece.appendChar('<');
        appendOneLine(*forms[k], piece);
        if (angle) piece.appendChar('>');
        std::vector<std::string> got = addressesRead(piece.getString());
        const bool taken = k == 0 ? got.size() == 1 || addr->getContentLength() == 0
                                  : got.size() == 1 && got[0] == text;
        if (!taken) continue;
        out.appendSb(piece);
        read.insert(read.end(), got.begin(), got.end());
        return true;
    }
    logAddressElement("An address element of the XML is not one e-mail address; the e-mail is "
                      "not loaded.",
                      addr, log);
    return false;
}

// The elements of an address field, one item each: read whole, the field
// must give what its elements give one by one, so that no element opens a
// quote or comment the next one closes to spell more mailboxes. A field
// written as text (no elements) gives its text.
bool addressField(const std::vector<TreeNode*>& fields, StringBuffer& out, LogBase& log) {
    const int32_t start = out.getSize();
    std::vector<std::string> read;
    // The element each address read came from, for the log.
    std::vector<const TreeNode*> owner;
    const TreeNode* last = nullptr;
    for (TreeNode* field : fields) {
        const int32_t n = field->getNumChildren();
        if (n != 0 && !isBlank(field)) {
            log.LogError("An address field of the XML holds text beside its address elements; "
                         "the e-mail is not loaded.");
            log.LogData("text", field->getContentPtr());
            return false;
        }
        if (n == 0 && !isBlank(field)) {
            StringBuffer v;
            appendUnwrapped8bit(field->getContentPtr(), field->getContentLength(), v);
            v.trimWhitespace();
            if (last != nullptr) out.append(",\r\n\t");
            appendOneLine(v, out);
            std::vector<std::string> got = addressesRead(v.getString());
            read.insert(read.end(), got.begin(), got.end());
            owner.resize(read.size(), field);
            last = field;
            continue;
        }
        for (int32_t i = 0; i < n; ++i) {
            TreeNode* a = field->getChildAt(i);
            if (a == nullptr) continue;
            // The writer's text of a field that holds no mailbox: kept as
            // text, unless it spells one.
            if (tagIs(a, "description")) {
                StringBuffer v;
                appendUnwrapped8bit(a->getContentPtr(), a->getContentLength(), v);
                v.trimWhitespace();
                // The writer's own test: its words decoded, no mailbox read.
                StringBuffer decoded;
                decodeAddressListWords(v.getString(), decoded);
                ExtPtrArray boxes;
                boxes.setOwnsItems(true);
                parseAddressList(decoded.getString(), true, boxes, false);
                if (boxes.getSize() != 0) {
                    log.LogError("An address field's description in the XML spells an address; "
                                 "the e-mail is not loaded.");
                    log.LogData("text", v.getString());
                    return false;
                }
                if (v.getSize() == 0) continue;
                if (last != nullptr) out.append(",\r\n\t");
                appendOneLine(v, out);
                // What the header read makes of it, as the e-mail it came
                // from had it.
                std::vector<std::string> got = addressesRead(v.getString());
                read.insert(read.end(), got.begin(), got.end());
                owner.resize(read.size(), a);
                last = a;
                continue;
            }
            int addrs = 0;
            TreeNode* addr = nullptr;
            for (int32_t k = 0; k < a->getNumChildren(); ++k) {
                if (!tagIs(a->getChildAt(k), "addr")) continue;
                if (++addrs == 2 || addr == nullptr) addr = a->getChildAt(k);
            }
            // One element, one address: a second one or none is not dropped.
            if (!tagIs(a, "address") || addrs != 1) {
                log.LogError("An element of an address field of the XML is not one address; "
                             "the e-mail is not loaded.");
                log.LogData("element", a->getTag());
                if (addr != nullptr) log.LogData("address", addr->getContentPtr());
                return false;
            }
            if (last != nullptr) out.append(",\r\n\t");
            if (!appendAddressElement(firstChild(a, "name"), addr, out, read, log)) return false;
            owner.resize(read.size(), addr);
            last = addr;
        }
    }
    StringBuffer value;
    value.appendN(out.getString() + start, out.getSize() - start);
    const std::vector<std::string> whole = addressesRead(value.getString());
    if (whole == read) return true;
    size_t at = 0;
    while (at < whole.size() && at < read.size() && whole[at] == read[at])
        ++at;
    // Named: the element that left a section open and the one it took in.
    const TreeNode* taken = at < owner.size() ? owner[at] : last;
    const TreeNode* before = at > 0 ? owner[at - 1] : nullptr;
    log.LogError("The address elements of the XML do not read back one address each; the "
                 "e-mail is not loaded.");
    if (before != nullptr && before != taken) log.LogData("address", before->getContentPtr());
    log.LogData("address", taken->getContentPtr());
    return false;
}

bool headerLine(const std::vector<TreeNode*>& fields, StringBuffer& out, LogBase& log) {
    TreeNode* field = fields[0];
    const char* tag = field->getTag();
    if (*tag == 0) return true;
    out.append(tag);
    out.append(": ");
    if (holdsAddresses(field)) {
        if (!addressField(fields, out, log)) return false;
        out.append("\r\n");
        return true;
    }
    StringBuffer v;
    appendUnwrapped8bit(field->getContentPtr(), field->getContentLength(), v);
    while (v.getSize() != 0) {
        const char c = v.lastChar();
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        v.shorten(1);
    }
    appendOneLine(v, out);
    for (int32_t i = 0; i < field->getNumAttributes(); ++i) {
        StringBuffer n, val;
        field->getAttributeName(i, n);
        field->getAttributeValueAt(i, val);
        // An empty value stays: dropped, "x=\"\"" would vanish.
        if (n.getSize() == 0) continue;
        n.replaceAllOccurrences("__ASTERISK__", "*");
        out.append("; ");
        out.appendSb(n);
        out.append("=\"");
        for (int32_t k = 0; k < val.getSize(); ++k) {
            const char c = val.charAt(k);
            if (c == '"' || c == '\\') out.appendChar('\\');
            out.appendChar(c == '\r' || c == '\n' ? ' ' : c);
        }
        out.appendChar('"');
    }
    out.append("\r\n");
    return true;
}

} // namespace

void collectMimeMessageElements(TreeNode* root, ExtPtrArray& out) {
    if (root == nullptr) return;
    // Explicit stack: documents may nest deeply.
    std::vector<TreeNode*> stack{root};
    while (!stack.empty()) {
        TreeNode* n = stack.back();
        stack.pop_back();
        if (tagIs(n, "mime_message")) {
            out.appendPtr(n);
            continue;
        }
        for (int32_t i = n->getNumChildren() - 1; i >= 0; --i) {
            if (TreeNode* c = n->getChildAt(i)) stack.push_back(c);
        }
    }
}

namespace {

// Deeper nesting than any real message has is cut off (no stack runs out).
constexpr int kMaxDepth = 64;

// Base64 as the writer makes it: the alphabet, blanks and line breaks,
// whole groups, padding only at the end with its spare bits clear. Anything
// else is a damaged element, which a lenient decoding would turn into other
// bytes.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool decodeBase64Exact(const char* p, int32_t n, DataBuffer& out) {
    StringBuffer clean;
    int32_t pad = 0;
    int last = 0;
    for (int32_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            if (++pad > 2) return false;
        } else {
            last = base64Value(c);
            if (last < 0 || pad != 0) return false;
        }
        clean.appendChar(c);
    }
    if (clean.getSize() % 4 != 0) return false;
    if ((pad == 1 && (last & 3) != 0) || (pad == 2 && (last & 15) != 0)) return false;
    if (!ContentCoding().decodeBase64(clean.getString(), clean.getSize(), out)) return false;
    return out.getSize() == static_cast<uint32_t>(clean.getSize() / 4 * 3 - pad);
}

bool samePartsShown(MimeMessage2& a, MimeMessage2& b);

// The XML text of a body that is not base64 holds its line ends as bare LF.
bool sameBytesButLineEnds(const DataBuffer& a, const DataBuffer& b) {
    const unsigned char* p = a.getData();
    const unsigned char* q = b.getData();
    const uint32_t n = a.getSize();
    const uint32_t m = b.getSize();
    uint32_t i = 0;
    uint32_t k = 0;
    for (;;) {
        if (i + 1 < n && p[i] == '\r' && p[i + 1] == '\n') ++i;
        if (k + 1 < m && q[k] == '\r' && q[k + 1] == '\n') ++k;
        if (i == n || k == m) return i == n && k == m;
        if (p[i++] != q[k++]) return false;
    }
}

// What a reader of the two parts sees is the same: shape, types, names and
// decoded bodies.
bool sameAsShown(MimeMessage2& a, MimeMessage2& b) {
    StringBuffer x, y;
    a.getContentType(x);
    b.getContentType(y);
    if (!x.equalsIgnoreCase(y.getString()) || a.getNumParts() != b.getNumParts()) return false;
    x.clear(), y.clear();
    a.getDisposition(x);
    b.getDisposition(y);
    if (!x.equalsIgnoreCase(y.getString())) return false;
    x.clear(), y.clear();
    a.getFilename(x);
    b.getFilename(y);
    if (!x.equals(y.getString())) return false;
    x.clear(), y.clear();
    a.getName(x);
    b.getName(y);
    if (!x.equals(y.getString())) return false;
    if (a.getNumParts() == 0) return sameBytesButLineEnds(a.getBodyBuffer(), b.getBodyBuffer());
    return samePartsShown(a, b);
}

bool samePartsShown(MimeMessage2& a, MimeMessage2& b) {
    if (a.getNumParts() != b.getNumParts()) return false;
    for (int32_t i = 0; i < a.getNumParts(); ++i) {
        MimeMessage2* pa = a.getPart(i);
        MimeMessage2* pb = b.getPart(i);
        if (pa == nullptr || pb == nullptr || !sameAsShown(*pa, *pb)) return false;
    }
    return true;
}

MimeMessage2* fromElement(TreeNode* element, int depth, LogBase& log);

// Every header field of the two parts and of all parts below them, the same
// names and values in the same order.
bool sameFields(MimeMessage2& a, MimeMessage2& b) {
    const MimeHeader& ha = a.header();
    const MimeHeader& hb = b.header();
    if (ha.getNumFields() != hb.getNumFields() || a.getNumParts() != b.getNumParts()) return false;
    for (int32_t i = 0; i < ha.getNumFields(); ++i) {
        StringBuffer x, y;
        ha.getFieldNameAt(i, x);
        hb.getFieldNameAt(i, y);
        if (!x.equalsIgnoreCase(y.getString())) return false;
        x.clear(), y.clear();
        ha.getFieldValueAt(i, x);
        hb.getFieldValueAt(i, y);
        if (!x.equals(y.getString())) return false;
    }
    for (int32_t i = 0; i < a.getNumParts(); ++i) {
        MimeMessage2* pa = a.getPart(i);
        MimeMessage2* pb = b.getPart(i);
        if (pa == nullptr || pb == nullptr || !sameFields(*pa, *pb)) return false;
    }
    return true;
}

// The parts the bytes give, written to XML and read back: their fields as
// this reading sets them from the XML, so that they compare with the XML's
// own parts field by field. Any field edited in the XML, or planted in the
// bytes, then shows as a difference.
bool fieldsAsXmlShows(MimeMessage2& node, MimeMessage2& parsed, int depth) {
    LogNull quiet;
    StringBuffer xml;
    parsed.toXml(xml, quiet);
    TreeNode* root = TreeNode::parseXmlSb(xml, &quiet, false);
    if (root == nullptr) return false;
    // Only the parts are read back, as the reading of the whole does: the
    // signed part itself would come back here again.
    std::vector<std::unique_ptr<MimeMessage2>> parts;
    bool ok = true;
    ExtPtrArray found;
    collectMimeMessageElements(root, found);
    const auto* top = found.getSize() != 0 ? static_cast<TreeNode*>(found.elementAt(0)) : nullptr;
    const TreeNode* body = top != nullptr ? firstChild(top, "body") : nullptr;
    for (int32_t i = 0; ok && body != nullptr && i < body->getNumChildren(); ++i) {
        TreeNode* sp = body->getChildAt(i);
        if (!tagIs(sp, "subpart") || sp->getNumChildren() == 0) continue;
        parts.emplace_back(fromElement(sp->getChildAt(0), depth + 1, quiet));
        ok = parts.back() != nullptr;
    }
    root->deleteTree();
    if (!ok || parts.size() != static_cast<size_t>(node.getNumParts())) return false;
    for (int32_t i = 0; i < node.getNumParts(); ++i) {
        MimeMessage2* pa = node.getPart(i);
        if (pa == nullptr || !sameFields(*pa, *parts[static_cast<size_t>(i)])) return false;
    }
    return true;
}

// A signed part's body as it was written. The bytes stand only when the
// parts they give are the parts the XML shows; those parsed parts then
// replace the XML's, so what the e-mail shows is what goes out. Bytes that
// give other parts mean the XML was edited: its parts are written anew.
// Bytes marked as not kept give only their parts, whose fields keep their
// own text (the XML's header elements lose case, order and quoting).
// False (the e-mail is not loaded) when the element is no base64.
bool keepSignedBody(MimeMessage2& node, TreeNode* kept, int depth, LogBase& log) {
    StringBuffer ct;
    node.getContentType(ct);
    if (kept == nullptr || node.getNumParts() == 0 || !ct.equalsIgnoreCase("multipart/signed"))
        return true;
    DataBuffer bytes;
    if (!decodeBase64Exact(kept->getContentPtr(), kept->getContentLength(), bytes)) {
        log.LogError("The signed_body element of a signed part in the XML is not base64; the "
                     "e-mail is not loaded.");
        return false;
    }
    StringBuffer text("Content-Type: ");
    node.header().getFieldValue("content-type", text);
    text.append("\r\n\r\n");
    text.appendDb(bytes);
    MimeMessage2 parsed;
    StringBuffer b1, b2;
    node.getBoundary(b1);
    // Read at the part's own depth, as the whole message's reading would.
    auto load = [&](MimeMessage2& m) {
        return m.loadMimeAtDepth(text.getString(), static_cast<uint32_t>(text.getSize()), true, log,
                                 false, false, depth);
    };
    if (load(parsed)) parsed.getBoundary(b2);
    const bool partsOnly = kept->hasAttrWithValue("kept", "no");
    bool same = b2.getSize() != 0 && b1.equals(b2.getString()) && samePartsShown(node, parsed) &&
                (partsOnly || parsed.signedBody() != nullptr);
    // Writing to XML may change the parsed parts: a fresh reading is taken.
    if (same) {
        MimeMessage2 probe;
        same = load(probe) && fieldsAsXmlShows(node, probe, depth);
    }
    if (!same) {
        log.LogInfo("The parts of a signed part in the XML differ from its signed_body: the parts "
                    "are written anew.");
        return true;
    }
    while (node.getNumParts() != 0)
        std::unique_ptr<MimeMessage2>(node.removePartAt(0)).reset();
    while (parsed.getNumParts() != 0)
        node.addPart(parsed.removePartAt(0));
    if (partsOnly) return true;
    auto body = std::make_unique<DataBuffer>();
    if (!body->append(parsed.signedBody()->getData(), parsed.signedBody()->getSize())) return true;
    node.setSignedBody(std::move(body));
    return true;
}

MimeMessage2* fromElement(TreeNode* element, int depth, LogBase& log) {
    if (element == nullptr) return nullptr;
    if (depth > kMaxDepth) {
        log.LogError("The e-mail's parts in the XML are nested too deeply.");
        return nullptr;
    }
    TreeNode* header = firstChild(element, "header");
    TreeNode* body = firstChild(element, "body");
    if (header == nullptr || body == nullptr) {
        log.LogError("A part of the e-mail in the XML has no header or no body.");
        return nullptr;
    }

    StringBuffer headerText;
    const int32_t nf = header->getNumChildren();
    std::vector<bool> joined(static_cast<size_t>(nf), false);
    for (int32_t i = 0; i < nf; ++i) {
        TreeNode* f = header->getChildAt(i);
        if (f == nullptr || joined[static_cast<size_t>(i)]) continue;
        std::vector<TreeNode*> same{f};
        for (int32_t j = i + 1; j < nf && joinsRepeats(f->getTag()); ++j) {
            TreeNode* g = header->getChildAt(j);
            if (g == nullptr || !xmlTagEqualsCi(g->getTag(), f->getTag())) continue;
            same.push_back(g);
            joined[static_cast<size_t>(j)] = true;
        }
        if (!headerLine(same, headerText, log)) return nullptr;
    }
    headerText.append("\r\n");

    ExtPtrArray parts;
    parts.setOwnsItems(true);
    StringBuffer bodyText;
    if (body->getNumChildren() == 0) {
        // The writer puts the text on lines of its own: outside a CDATA
        // section the line breaks after the start tag and before the end
        // tag are not the body's.
        const char* p = body->getContentPtr();
        int32_t n = body->getContentLength();
        if (!body->isCdata()) {
            if (n > 1 && p[0] == '\r' && p[1] == '\n')
                p += 2, n -= 2;
            else if (n > 0 && p[0] == '\n')
                ++p, --n;
            if (n > 0 && p[n - 1] == '\n') --n;
            if (n > 0 && p[n - 1] == '\r') --n;
        }
        bodyText.appendN(p, n);
    } else {
        // A sub-part nested inside a sub-part is handled by the recursion,
        // one element level per call.
        for (int32_t i = 0; i < body->getNumChildren(); ++i) {
            TreeNode* sp = body->getChildAt(i);
            if (!tagIs(sp, "subpart") || sp->getNumChildren() == 0) continue;
            MimeMessage2* p = fromElement(sp->getChildAt(0), depth + 1, log);
            // A part left out would be lost with the e-mail said to load.
            if (p == nullptr) return nullptr;
            parts.appendPtr(p);
        }
    }
    if (bodyText.getSize() == 0 && parts.getSize() != 0)
        bodyText.append("This is a multi-part message in MIME format.");

    auto node = std::make_unique<MimeMessage2>();
    node->clear();
    node->header().parseMimeHeaderN(headerText.getString(),
                                    static_cast<uint32_t>(headerText.getSize()), log, false);
    node->parseContentFields();
    StringBuffer ct;
    node->getContentType(ct);
    StringBuffer rawCt;
    node->header().getFieldValue("content-type", rawCt);
    if (rawCt.containsIgnoreCase("image/") || rawCt.containsIgnoreCase("audio/") ||
        rawCt.containsIgnoreCase("video/") || rawCt.containsIgnoreCase("application/")) {
        _tsCharset none;
        node->setCharset(none);
    }
    // An attachment is the file's bytes, as a reading of the message has it.
    const bool attachment = node->hasAttachmentDisposition();
    const bool isText =
        (rawCt.containsIgnoreCase("text/") || rawCt.containsIgnoreCase("application/xml")) &&
        !attachment;
    _tsCharset textCs;
    if (attachment) node->dropTextCharset();
    if (!attachment)
        textCs.setByCodePage(
            node->getCharset().getCodePage() == 1200 && bodyText.contains("=00") ? 1200 : 65001);
    StringBuffer enc;
    node->getEncoding(enc);
    if (isText && body->hasAttrWithValue("sent", "bytes"))
        node->setBodyAsSent(enc.getSize() ? enc.getString() : nullptr, bodyText.getString(),
                            static_cast<uint32_t>(bodyText.getSize()));
    else
        node->setBodyDecoded(enc.getSize() ? enc.getString() : nullptr, bodyText.getString(),
                             static_cast<uint32_t>(bodyText.getSize()), textCs, isText);
    while (parts.getSize() != 0)
        node->addPart(static_cast<MimeMessage2*>(parts.removeAt(0)));
    if (!keepSignedBody(*node, firstChild(element, "signed_body"), depth, log)) return nullptr;
    return node.release();
}

} // namespace

MimeMessage2* mimeMessageFromXmlElement(TreeNode* element, LogBase& log) {
    return fromElement(element, 0, log);
}

bool mimeMessagesFromXml(const StringBuffer& xml, ExtPtrArray& out, LogBase& log) {
    TreeNode* root = TreeNode::parseXmlSb(xml, &log, false);
    if (root == nullptr) return false;
    ExtPtrArray found;
    collectMimeMessageElements(root, found);
    for (int32_t i = 0; i < found.getSize(); ++i) {
        MimeMessage2* m =
            mimeMessageFromXmlElement(static_cast<TreeNode*>(found.elementAt(i)), log);
        if (m) out.appendPtr(m);
    }
    root->deleteTree();
    return true;
}

} // namespace tessaro
