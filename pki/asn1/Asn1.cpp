/*
 * Builds ASN.1 trees from values or from an XML form, writes them as DER, and takes existing BER
 * apart into the same kind of node. Factories make the leaves and containers, append joins them,
 * and encodeDer walks the finished tree, encoding the children of a container before its length is
 * written. A factory that cannot build its node returns null, append then marks the parent, and
 * encodeDer refuses the tree, so the result of encodeDer must be checked. Parsing runs through
 * parseLevel, which calls itself for nested contents or keeps them as pending bytes that expand
 * can parse later.
 */
#include "pki/asn1/Asn1.h"

#include "core/log/LogBase.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/xml/ClsXml.h"
#include "pki/asn1/AsnItem.h"
#include "pki/asn1/BerHeader.h"
#include "platform/clock.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace tessaro {

// A constructed node starts without a child list. Until m_hasChildList is set, as the container
// factories do, append refuses children and encodeDer fails unless pending bytes are present.
Asn1::Asn1(uint8_t itemClass, uint32_t tag, bool primitive)
    : m_class(itemClass), m_primitive(primitive), m_tag(tag) {}

Asn1::~Asn1() = default;

// Keeps m_length equal to the size of m_content, which encodeDer checks before it writes a
// primitive node. Null or zero-length input leaves the content empty.
void Asn1::setContent(const void* bytes, uint32_t n) {
    if (bytes && n)
        m_content.assign(static_cast<const uint8_t*>(bytes),
                         static_cast<const uint8_t*>(bytes) + n);
    else
        m_content.clear();
    m_length = static_cast<uint32_t>(m_content.size());
}

Asn1::Ptr Asn1::newBoolean(bool b) {
    auto n = std::make_unique<Asn1>(0, 1, true);
    const uint8_t v = b ? 0xFF : 0x00;
    n->setContent(&v, 1);
    return n;
}

Asn1::Ptr Asn1::newInteger(int32_t v) {
    uint8_t bytes[4];
    // Big-endian octets, taken from the unsigned value so that the shifts do not depend on the
    // sign.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (24 - 8 * i));
    // At least one octet stays, so 0 becomes 00. For 128 the octets 00 00 00 80 shrink to 00 80,
    // because dropping the last 00 would make the number negative; -1 shrinks from FF FF FF FF to
    // FF.
    int start = 0;
    // Drop leading octets that only repeat the sign of the next one.
    while (start < 3 && ((bytes[start] == 0x00 && !(bytes[start + 1] & 0x80)) ||
                         (bytes[start] == 0xFF && (bytes[start + 1] & 0x80))))
        ++start;
    auto n = std::make_unique<Asn1>(0, 2, true);
    n->setContent(bytes + start, static_cast<uint32_t>(4 - start));
    return n;
}

Asn1::Ptr Asn1::newUnsignedInteger(const void* bytes, uint32_t len) {
    if (!bytes || len == 0) return nullptr;
    auto n = std::make_unique<Asn1>(0, 2, true);
    const auto* p = static_cast<const uint8_t*>(bytes);
    // INTEGER content is signed, so a magnitude such as 80 is stored as 00 80; without the 00 it
    // would read as -128.
    if (p[0] & 0x80) n->m_content.push_back(0);
    n->m_content.insert(n->m_content.end(), p, p + len);
    n->m_length = static_cast<uint32_t>(n->m_content.size());
    return n;
}

Asn1::Ptr Asn1::newBitString(const void* bytes, uint32_t len) {
    auto n = std::make_unique<Asn1>(0, 3, true);
    // The first content octet of a BIT STRING counts the unused bits at its end. It is written
    // even when there are no bits, so an empty string has the content 00.
    n->m_content.push_back(0);
    if (bytes && len) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        n->m_content.insert(n->m_content.end(), p, p + len);
    }
    n->m_length = static_cast<uint32_t>(n->m_content.size());
    return n;
}

Asn1::Ptr Asn1::newOctetString(const void* bytes, uint32_t len) {
    auto n = std::make_unique<Asn1>(0, 4, true);
    n->setContent(bytes, len);
    return n;
}

Asn1::Ptr Asn1::newNull() {
    return std::make_unique<Asn1>(0, 5, true);
}

namespace {

// Writes seven bits per octet, highest group first, with the top bit set on all octets but the
// last. 840 is split into 48 and 06 and comes out as 86 48. Ten octets of scratch space are enough
// for 64 bits, and the do loop makes zero a single 00.
void appendBase128(uint64_t v, std::vector<uint8_t>& out) {
    uint8_t tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n > 1)
        out.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
    out.push_back(tmp[0]);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

Asn1::Ptr Asn1::newOid(const char* dotted) {
    if (!dotted) return nullptr;
    const char* b = dotted;
    const char* e = dotted + std::strlen(dotted);
    while (b < e && isBlank(*b))
        ++b;
    while (e > b && isBlank(e[-1]))
        --e;
    // One closing dot is tolerated, so "1.2." reads as 1.2, while "1.2.." still ends in a dot
    // after this step and is refused below.
    if (e > b && e[-1] == '.') --e;
    std::vector<uint64_t> arcs;
    const char* p = b;
    while (p < e) {
        uint64_t v = 0;
        const char* start = p;
        while (p < e && *p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            // Checked after each digit, so v is below 2^32 before the next multiplication and the
            // 64-bit arithmetic cannot overflow.
            if (v > 0xFFFFFFFFull) return nullptr;
            ++p;
        }
        // No digit was read: the arc is empty, as in "1..2", or starts with some other character.
        if (p == start) return nullptr;
        arcs.push_back(v);
        if (p < e) {
            if (*p != '.') return nullptr;
            ++p;
            if (p == e) return nullptr;
        }
    }
    if (arcs.size() < 2) return nullptr;
    std::vector<uint8_t> content;
    // The first two arcs share one encoded number: 1.2 gives 40 * 1 + 2 = 42, the octet 2A. This
    // is why an OID needs at least two arcs.
    appendBase128(40 * arcs[0] + arcs[1], content);
    for (size_t i = 2; i < arcs.size(); ++i)
        appendBase128(arcs[i], content);
    if (content.size() > 512) return nullptr;
    auto n = std::make_unique<Asn1>(0, 6, true);
    n->setContent(content.data(), static_cast<uint32_t>(content.size()));
    return n;
}

// The text is stored octet for octet, without conversion or a check that it suits the tag. Null
// gives empty content, not a null node.
Asn1::Ptr Asn1::newString(uint32_t tag, const char* s) {
    auto n = std::make_unique<Asn1>(0, tag, true);
    if (s) n->setContent(s, static_cast<uint32_t>(std::strlen(s)));
    return n;
}

Asn1::Ptr Asn1::newUtf8String(const char* s) {
    return newString(12, s);
}
Asn1::Ptr Asn1::newPrintableString(const char* s) {
    return newString(19, s);
}
Asn1::Ptr Asn1::newT61String(const char* s) {
    return newString(20, s);
}
Asn1::Ptr Asn1::newIa5String(const char* s) {
    return newString(22, s);
}

Asn1::Ptr Asn1::newUtcTimeNow() {
    platform::SystemTime st;
    platform::getSystemTime(st);
    char buf[32];
    // UTCTime has two year digits, so only the year modulo 100 is written: 2031 becomes 31.
    std::snprintf(buf, sizeof buf, "%02u%02u%02u%02u%02u%02uZ", st.year % 100u, st.month, st.day,
                  st.hour, st.minute, st.second);
    return newString(23, buf);
}

Asn1::Ptr Asn1::newUtcTime(const char* s) {
    // The text is used as it stands; its form is not checked here.
    if (s && std::strlen(s) > 4) return newString(23, s);
    return newUtcTimeNow();
}

Asn1::Ptr Asn1::newSequence() {
    auto n = std::make_unique<Asn1>(0, 16, false);
    // Without this flag append would refuse every child and encodeDer would fail; with it, an
    // empty SEQUENCE encodes as 30 00.
    n->m_hasChildList = true;
    return n;
}

Asn1::Ptr Asn1::newSet() {
    auto n = std::make_unique<Asn1>(0, 17, false);
    n->m_hasChildList = true;
    return n;
}

Asn1::Ptr Asn1::newContextConstructed(uint32_t tag) {
    auto n = std::make_unique<Asn1>(2, tag, false);
    n->m_hasChildList = true;
    return n;
}

Asn1::Ptr Asn1::newContextPrimitive(uint32_t tag, const DataBuffer* content) {
    auto n = std::make_unique<Asn1>(2, tag, true);
    if (content) n->setContent(content->getData(), content->getSize());
    return n;
}

// Takes ownership of the child in either case: a refused child is destroyed on return. The mark is
// never cleared, so later successful calls do not make the node encodable again.
bool Asn1::append(Ptr child) {
    if (!child || m_primitive || !m_hasChildList) {
        m_droppedChild = true;
        return false;
    }
    m_children.push_back(std::move(child));
    return true;
}

Asn1* Asn1::getChild(int32_t index) const {
    if (index < 0 || index >= numChildren()) return nullptr;
    return m_children[static_cast<size_t>(index)].get();
}

namespace {

// The class fills the top two bits, the constructed flag is 0x20 and the tag takes the low five.
// Class 2, constructed, tag 0 gives A0. Tags above 30 put 1F in the low bits and follow in base
// 128, so tag 31 in the same class gives BF 1F.
void appendIdentifier(uint8_t cls, bool constructed, uint32_t tag, DataBuffer& out) {
    uint8_t first = static_cast<uint8_t>(cls << 6);
    if (constructed) first |= 0x20;
    if (tag <= 30) {
        out.appendByte(static_cast<uint8_t>(first | tag));
        return;
    }
    out.appendByte(static_cast<uint8_t>(first | 0x1F));
    std::vector<uint8_t> t;
    appendBase128(tag, t);
    out.append(t.data(), static_cast<uint32_t>(t.size()));
}

// Uses the shortest form, as DER requires. Lengths below 128 take one octet; longer ones start
// with 0x80 plus the number of length octets, so 300 becomes 82 01 2C.
void appendLength(uint32_t len, DataBuffer& out) {
    if (len < 128) {
        out.appendByte(static_cast<uint8_t>(len));
        return;
    }
    uint8_t tmp[4];
    int n = 0;
    while (len) {
        tmp[n++] = static_cast<uint8_t>(len & 0xFF);
        len >>= 8;
    }
    out.appendByte(static_cast<uint8_t>(0x80 | n));
    while (n)
        out.appendByte(tmp[--n]);
}

} // namespace

// On failure out may already hold the identifier of this node or finished siblings in front of it,
// so a caller that gets false must discard what was appended.
bool Asn1::encodeDer(DataBuffer& out, LogBase& log) const {
    if (m_droppedChild) {
        log.LogError("A part of this ASN.1 structure could not be built.");
        return false;
    }
    appendIdentifier(m_class, !m_primitive, m_tag, out);
    if (m_primitive) {
        if (m_content.size() != m_length) {
            log.LogError("Length disagreement");
            return false;
        }
        appendLength(m_length, out);
        return m_content.empty() || out.append(m_content.data(), m_length);
    }
    // Contents that were never expanded go back unchanged, in whatever BER form they had; only the
    // identifier and length around them are written anew.
    if (m_pending) {
        appendLength(static_cast<uint32_t>(m_pending->size()), out);
        return m_pending->empty() ||
               out.append(m_pending->data(), static_cast<uint32_t>(m_pending->size()));
    }
    if (!m_hasChildList) return false;
    // The length stands before the contents and its own size varies, so the children are encoded
    // into a separate buffer first.
    DataBuffer body;
    bool ok = true;
    for (const auto& c : m_children) {
        // The loop goes on after a failed child, so problems in later children are logged as well.
        if (!c || !c->encodeDer(body, log)) ok = false;
    }
    if (!ok) return false;
    appendLength(body.getSize(), out);
    return body.getSize() == 0 || out.append(body.getData(), body.getSize());
}

bool Asn1::parseBer(const uint8_t* bytes, uint32_t length, List& out, uint32_t itemLimit,
                    bool expandNested, uint32_t& consumed, LogBase& log) {
    return parseLevel(bytes, length, out, itemLimit, expandNested, consumed, log, 0);
}

// Reads items side by side until the input ends, an end-of-contents marker appears or itemLimit is
// reached. consumed is the number of octets used at this level. On failure, out keeps the items
// read before the break, so callers must go by the result and not by the list.
bool Asn1::parseLevel(const uint8_t* bytes, uint32_t length, List& out, uint32_t itemLimit,
                      bool expandNested, uint32_t& consumed, LogBase& log, int depth) {
    consumed = 0;
    if (!bytes) {
        log.LogError("null reference passed to BER decoder");
        return false;
    }
    if (length < 2) {
        log.LogError("invalid length passed to BER decoder");
        return false;
    }
    uint32_t pos = 0;
    uint32_t items = 0;
    while (length - pos >= 2) {
        const uint8_t* p = bytes + pos;
        const uint32_t remaining = length - pos;
        // 00 00 closes an indefinite-length item. It makes no node, but its two octets count as
        // consumed so that the outer level steps past it.
        if (p[0] == 0) {
            if (p[1] == 0) {
                consumed += 2;
                return true;
            }
            log.LogError("error in BER encoding: tag is zero but length is not.");
            return false;
        }
        BerHeader h;
        if (const BerHeaderError e = readBerHeader(p, remaining, h); e != BerHeaderError::None) {
            logBerHeaderError(e, false, log);
            return false;
        }
        const uint8_t cls = h.itemClass;
        const bool constructed = h.constructed;
        const uint32_t tag = h.tag;
        const uint32_t hdr = h.headerLength;
        const bool indefinite = h.indefinite;
        const uint32_t len = h.length;
        // The header ends exactly at the end of the input. That is valid only for an empty item
        // such as 05 00; a length above zero or an indefinite one still needs octets.
        if (hdr == remaining) {
            if (!indefinite && len == 0) {
                out.push_back(std::make_unique<Asn1>(cls, tag, !constructed));
                if (constructed) out.back()->m_hasChildList = true;
                consumed += hdr;
                return true;
            }
            log.LogError("premature end of BER encoding (E)");
            return false;
        }
        // Bounds the recursion, so that deeply nested input cannot exhaust the stack.
        if (depth >= kMaxAsnDepth) {
            log.LogError("ASN.1 nesting is too deep.");
            return false;
        }
        auto node = std::make_unique<Asn1>(cls, tag, !constructed);
        // The end of an indefinite-length item is found only by parsing its contents, so this
        // level is expanded even when expandNested is clear. Definite-length constructed items
        // inside it then still stay pending. Encoding the node later gives it a definite length.
        if (indefinite) {
            node->m_hasChildList = true;
            uint32_t sub = 0;
            // A broken or too deep inner level breaks the whole encoding.
            if (!parseLevel(p + hdr, remaining - hdr, node->m_children, 0, expandNested, sub, log,
                            depth + 1))
                return false;
            if (sub > remaining - hdr) sub = remaining - hdr;
            pos += hdr + sub;
            consumed += hdr + sub;
        } else {
            if (len > remaining - hdr) {
                log.LogError("premature end of BER encoding (F)");
                return false;
            }
            node->m_length = len;
            if (!constructed) {
                node->m_content.assign(p + hdr, p + hdr + len);
            } else if (expandNested) {
                node->m_hasChildList = true;
                uint32_t sub = 0;
                // Empty contents skip the call, because parseLevel treats fewer than two octets as
                // an error.
                if (len > 0 &&
                    !parseLevel(p + hdr, len, node->m_children, 0, true, sub, log, depth + 1))
                    return false;
            } else {
                node->m_pending = std::make_unique<std::vector<uint8_t>>(p + hdr, p + hdr + len);
            }
            // Moves on by the declared length, not by sub, so the next sibling is found where the
            // header places it even if an end marker stopped the inner level early.
            pos += hdr + len;
            consumed += hdr + len;
        }
        out.push_back(std::move(node));
        ++items;
        if (itemLimit && items >= itemLimit) return true;
    }
    return true;
}

Asn1::Ptr Asn1::decodeDer(const uint8_t* bytes, uint32_t length, LogBase& log) {
    List list;
    uint32_t consumed = 0;
    // Octets after the first item are ignored. The list can be empty although parsing succeeded,
    // namely when the input starts with 00 00.
    if (!parseBer(bytes, length, list, 1, true, consumed, log) || list.empty()) return nullptr;
    return std::move(list.front());
}

Asn1::Ptr Asn1::decodeDerShallow(const uint8_t* bytes, uint32_t length, LogBase& log) {
    List list;
    uint32_t consumed = 0;
    if (!parseBer(bytes, length, list, 1, false, consumed, log) || list.empty()) return nullptr;
    return std::move(list.front());
}

// A node without pending content is left alone and counts as success, so repeated calls do no
// harm. The depth count starts again at zero here.
bool Asn1::expand(bool nested, LogBase& log) {
    if (!m_pending) return true;
    m_hasChildList = true;
    uint32_t consumed = 0;
    bool ok = true;
    if (!m_pending->empty())
        ok = parseBer(m_pending->data(), static_cast<uint32_t>(m_pending->size()), m_children, 0,
                      nested, consumed, log);
    // Dropped even when parsing failed, since encodeDer prefers pending bytes to children. After a
    // false result the node holds only the children read before the break and must not be encoded.
    m_pending.reset();
    return ok;
}

bool Asn1::getOidText(StringBuffer& out) const {
    out.clear();
    if (m_tag != 6) return false;
    uint32_t value = 0;
    bool first = true;
    for (uint8_t b : m_content) {
        value = (value << 7) | (b & 0x7F);
        if (b & 0x80) continue;
        // The first number holds two arcs. Below 80 it splits by 40, so 42 is 1.2; from 80 on the
        // first arc is 2, so 88 37, which is 1079, gives 2.999.
        if (first) {
            if (value < 80) {
                out.appendUInt(value / 40);
                out.appendChar('.');
                out.appendUInt(value % 40);
            } else {
                out.append("2.");
                out.appendUInt(value - 80);
            }
            first = false;
        } else {
            out.appendChar('.');
            out.appendUInt(value);
        }
        value = 0;
    }
    return out.getSize() > 0;
}

bool Asn1::getBitStringBytes(DataBuffer& out) const {
    out.clear();
    if (m_tag != 3) return false;
    if (m_content.size() > 1)
        out.append(m_content.data() + 1, static_cast<uint32_t>(m_content.size() - 1));
    return true;
}

// Appends to out without clearing it, unlike getOidText and getBitStringBytes. 00 80 gives 80, and
// a lone 00 is kept so that zero still has an octet.
void Asn1::getUnsignedContent(DataBuffer& out) const {
    size_t start = (m_content.size() > 1 && m_content[0] == 0) ? 1 : 0;
    if (m_content.size() > start)
        out.append(m_content.data() + start, static_cast<uint32_t>(m_content.size() - start));
}

// Reads the sign bit as part of the magnitude, so FF gives 255. The mp_int must have been
// initialised by the caller.
bool Asn1::toMpInt(mp_int* out) const {
    if (!out || m_content.empty()) return false;
    return mp_from_ubin(out, m_content.data(), m_content.size()) == MP_OKAY;
}

namespace {

// Calls fromXml for each child, which comes back here for containers. An element that yields null
// marks the node through append, so an unknown element makes the later encodeDer fail instead of
// vanishing unnoticed.
void appendChildrenFromXml(ClsXml& xml, Asn1& node, LogBase& log) {
    const int32_t n = xml.getNumChildren();
    for (int32_t i = 0; i < n; ++i) {
        if (!xml.moveToChild(i)) continue;
        node.append(Asn1::fromXml(xml, log));
        // The XML object is itself the cursor; without this step the next moveToChild would look
        // below the child.
        xml.moveToParent();
    }
}

// Line breaks inside the hex are skipped. Content that ends up empty matters differently to the
// callers: an "int" then gives no node, while "bits" gives an empty BIT STRING.
void decodeHexContent(ClsXml& xml, DataBuffer& out) {
    const char* text = xml.getContentOfCurrent();
    std::string hex;
    for (const char* p = text; *p; ++p)
        if (*p != '\r' && *p != '\n') hex.push_back(*p);
    // Like a missing element, content the XML cannot give is left empty.
    if (!hexDecodeAppend(hex.data(), static_cast<int32_t>(hex.size()), out)) out.clear();
}

void decodeBase64Content(ClsXml& xml, DataBuffer& out) {
    const char* text = xml.getContentOfCurrent();
    // Fails only past the decoder's limit, and then leaves out empty.
    (void)ContentCoding().decodeBase64(text, static_cast<uint32_t>(std::strlen(text)), out);
}

} // namespace

// Expects the cursor on the element to convert and leaves it there, which appendChildrenFromXml
// relies on when it moves back to the parent.
Asn1::Ptr Asn1::fromXml(ClsXml& xml, LogBase& log) {
    if (xml.tagEquals("sequence") || xml.tagEquals("set")) {
        Ptr node = xml.tagEquals("sequence") ? newSequence() : newSet();
        appendChildrenFromXml(xml, *node, log);
        return node;
    }
    if (xml.tagEquals("null")) return newNull();
    if (xml.tagEquals("bool")) return newBoolean(xml.getContentInt() != 0);
    if (xml.tagEquals("int")) {
        DataBuffer db;
        decodeHexContent(xml, db);
        return newUnsignedInteger(db.getData(), db.getSize());
    }
    if (xml.tagEquals("bits")) {
        DataBuffer db;
        decodeHexContent(xml, db);
        return newBitString(db.getData(), db.getSize());
    }
    if (xml.tagEquals("octets")) {
        DataBuffer db;
        decodeBase64Content(xml, db);
        return newOctetString(db.getData(), db.getSize());
    }
    if (xml.tagEquals("oid")) return newOid(xml.getContentOfCurrent());
    if (xml.tagEquals("ia5")) return newIa5String(xml.getContentOfCurrent());
    if (xml.tagEquals("t61")) return newT61String(xml.getContentOfCurrent());
    if (xml.tagEquals("printable")) return newPrintableString(xml.getContentOfCurrent());
    if (xml.tagEquals("utf8")) return newUtf8String(xml.getContentOfCurrent());
    if (xml.tagEquals("utctime")) return newUtcTime(xml.getContentOfCurrent());
    if (xml.tagEquals("contextSpecific")) {
        const auto tag = static_cast<uint32_t>(xml.getAttrValueInt("tag"));
        // Only the exact value "1" makes a container; otherwise the content is taken as base64 of
        // a primitive item.
        if (xml.hasAttrWithValue("constructed", "1")) {
            Ptr node = newContextConstructed(tag);
            appendChildrenFromXml(xml, *node, log);
            return node;
        }
        DataBuffer db;
        decodeBase64Content(xml, db);
        return newContextPrimitive(tag, &db);
    }
    return nullptr;
}

} // namespace tessaro
