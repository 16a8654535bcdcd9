/*
 * Decodes BER into a tree of AsnItem objects and writes such a tree as XML. The entry points rest
 * on decodeLevel, which reads one level of siblings and calls itself for constructed items.
 * Decoding errors are logged but not returned: the items read before the break are kept, so a
 * non-empty result does not prove that the whole input was valid. Large contents can stay as views
 * of the input and leave toXml through an out-of-band list instead of the text, in which case the
 * input must outlive the tree and those views.
 */
#include "pki/asn1/AsnItem.h"

#include "charset/EncodingConvert.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/xml/XmlEscape.h"
#include "pki/asn1/BerHeader.h"

namespace tessaro {

AsnItem::AsnItem(uint8_t itemClass, uint32_t tag, bool constructed)
    : m_constructed(constructed), m_class(itemClass), m_tag(tag) {}

AsnItem::~AsnItem() = default;

// Gives 0 both for a primitive item and for a constructed one without a list.
int32_t AsnItem::numChildren() const {
    return m_children ? m_children->getSize() : 0;
}

AsnItem* AsnItem::getChild(int32_t index) const {
    if (!m_constructed || !m_children) return nullptr;
    return static_cast<AsnItem*>(m_children->elementAt(index));
}

// Copies the octets, so the item no longer depends on the input. m_count is the number of octets
// here, but its unit changes with the kind of content: bits, arcs or UTF-16 units in other
// setters.
void AsnItem::setOctets(const uint8_t* p, uint32_t n) {
    m_octets.assign(p, p + n);
    m_count = n;
}

// Keeps only a pointer, so the bytes must stay in place while the item is used. m_octets is
// emptied, and toXml tells a view by m_view.
void AsnItem::viewOctets(const uint8_t* p, uint32_t n) {
    m_octets.clear();
    m_view = p;
    m_count = n;
}

// The count is passed separately because for a BIT STRING it is the number of bits, not the size
// of the vector.
void AsnItem::takeOctets(std::vector<uint8_t>&& v, uint32_t count) {
    m_octets = std::move(v);
    m_count = count;
}

void AsnItem::setArcs(std::vector<uint32_t>&& arcs) {
    m_arcs = std::move(arcs);
    m_count = static_cast<uint32_t>(m_arcs.size());
}

// Counts UTF-16 units, so a character outside the basic plane counts as two.
void AsnItem::setUtf16(std::u16string&& s) {
    m_utf16 = std::move(s);
    m_count = static_cast<uint32_t>(m_utf16.size());
}

// Takes ownership of the list and frees any earlier one.
void AsnItem::adoptChildren(ExtPtrArray* list) {
    m_children.reset(list);
    m_count = 0;
}

// Appends without clearing, since toXml calls it in the middle of an element. An item of another
// kind gives a fixed text instead of an error.
void AsnItem::getOidText(StringBuffer& out) const {
    if (m_constructed || m_class != 0 || m_tag != 6) {
        out.append("NOT AN OID");
        return;
    }
    for (size_t i = 0; i < m_arcs.size(); ++i) {
        if (i) out.appendChar('.');
        out.appendUInt(m_arcs[i]);
    }
}

namespace {

// Octet content above this size goes out of band when the caller takes it so.
constexpr uint32_t kOutOfBandOctets = 256;

const char* className(uint8_t c) {
    switch (c) {
    case 0:
        return "universal";
    case 1:
        return "application";
    case 2:
        return "contextSpecific";
    default:
        return "private";
    }
}

// Base64 in lines of 80 characters, each line and the whole ending in CRLF.
void appendBase64Lines(const std::vector<uint8_t>& v, StringBuffer& out) {
    ContentCoding cc;
    cc.setLineLength(80);
    // Past the encoder's limit the element is left empty (no partial text).
    const int32_t before = out.getSize();
    if (!cc.encodeBase64(v.data(), static_cast<uint32_t>(v.size()), out))
        out.shorten(out.getSize() - before);
}

void appendStringElement(const char* name, const std::vector<uint8_t>& v, StringBuffer& out) {
    out.appendChar('<');
    out.append(name);
    out.appendChar('>');
    appendXmlText(reinterpret_cast<const char*>(v.data()), static_cast<int32_t>(v.size()), false,
                  out);
    out.append("</");
    out.append(name);
    out.appendChar('>');
}

void appendChildrenXml(const ExtPtrArray* list, StringBuffer& out, ExtPtrArray* outOfBand) {
    if (!list) return;
    for (int32_t i = 0; i < list->getSize(); ++i) {
        auto* child = static_cast<AsnItem*>(list->elementAt(i));
        // Children share one out-of-band list, so the indexes run on through the whole tree in
        // document order.
        if (child) child->toXml(out, outOfBand);
    }
}

// Puts the octets in a new buffer of the list (a view stays a view) and
// writes its index as the element's content.
void appendOutOfBand(const uint8_t* p, uint32_t n, bool view, ExtPtrArray& outOfBand,
                     StringBuffer& out) {
    auto* ext = new DataBuffer();
    if (view)
        (void)ext->borrowData(p, n); // p is not null: a view has octets
    else
        ext->append(p, n);
    outOfBand.appendPtr(ext);
    // The index is that of the buffer just added: the first one in an empty list is written as 0.
    out.appendInt(outOfBand.getSize() - 1);
}

} // namespace

// Universal items of a known tag get an element of their own. The rest get one named after the
// class, with the tag and the constructed flag as attributes, so that no item is lost from the
// output.
void AsnItem::toXml(StringBuffer& out, ExtPtrArray* outOfBand) const {
    if (m_class == 0) {
        const bool wantConstructed = (m_tag == 16 || m_tag == 17);
        // Only SEQUENCE and SET are expected to be constructed. A universal item with the wrong
        // form, such as a primitive tag 16, skips the switch and takes the general form below.
        if (m_constructed == wantConstructed) {
            switch (m_tag) {
            case 1:
                out.append(m_bool ? "<bool>1</bool>" : "<bool>0</bool>");
                return;
            case 2:
                out.append("<int>");
                // An INTEGER without octets is written as 00, so the element always has a value.
                if (m_octets.empty())
                    out.append("00");
                else
                    out.appendHexBytes(m_octets.data(), static_cast<int32_t>(m_octets.size()));
                out.append("</int>");
                return;
            case 3:
                // n counts bits, not octets. The content 04 F0 has four unused bits and is written
                // with n="4" and the hex F0.
                if (m_count == 0) {
                    out.append("<bits n=\"0\" />");
                    return;
                }
                out.append("<bits n=\"");
                out.appendUInt(m_count);
                out.append("\">");
                out.appendHexBytes(m_octets.data(), static_cast<int32_t>(m_octets.size()));
                out.append("</bits>");
                return;
            case 4:
                // Views go out of band whatever their size, copied octets only above 256. With no
                // list, a view falls through to the inline form, where m_octets is empty and
                // nothing of the content shows; derToXml therefore makes views only when it has a
                // list.
                if (outOfBand && (m_view || m_octets.size() > kOutOfBandOctets)) {
                    out.append("<octets src=\"ext\">");
                    appendOutOfBand(m_view ? m_view : m_octets.data(),
                                    m_view ? m_count : static_cast<uint32_t>(m_octets.size()),
                                    m_view != nullptr, *outOfBand, out);
                    out.append("</octets>");
                    return;
                }
                out.append("<octets>");
                if (!m_octets.empty()) appendBase64Lines(m_octets, out);
                out.append("</octets>");
                return;
            case 5:
                out.append("<null />");
                return;
            case 6: {
                out.append("<oid>");
                getOidText(out);
                out.append("</oid>");
                return;
            }
            case 12: {
                DataBuffer utf8;
                // The XML form is a view: it shows what converts.
                (void)EncodingConvert().utf16ToUtf8(
                    reinterpret_cast<const uint8_t*>(m_utf16.data()),
                    static_cast<uint32_t>(m_utf16.size() * 2), utf8);
                out.append("<utf8>");
                appendXmlText(utf8.getString(), utf8.getSize(), false, out);
                out.append("</utf8>");
                return;
            }
            case 19:
                appendStringElement("printable", m_octets, out);
                return;
            case 20: {
                DataBuffer utf8;
                // The XML form is a view: it shows what converts.
                (void)EncodingConvert().convertFromAnsi(
                    65001, m_octets.data(), static_cast<uint32_t>(m_octets.size()), utf8);
                out.append("<t61>");
                appendXmlText(utf8.getString(), utf8.getSize(), false, out);
                out.append("</t61>");
                return;
            }
            case 22:
                appendStringElement("ia5", m_octets, out);
                return;
            case 23:
                appendStringElement("utctime", m_octets, out);
                return;
            case 16:
                out.append("<sequence>");
                appendChildrenXml(m_children.get(), out, outOfBand);
                out.append("</sequence>");
                return;
            case 17:
                out.append("<set>");
                appendChildrenXml(m_children.get(), out, outOfBand);
                out.append("</set>");
                return;
            // A universal tag without an element of its own, such as 24, leaves the switch for the
            // general form.
            default:
                break;
            }
        }
    }

    const char* name = className(m_class);
    out.appendChar('<');
    out.append(name);
    out.append(" tag=\"");
    out.appendUInt(m_tag);
    out.append(m_constructed ? "\" constructed=\"1\"" : "\" constructed=\"0\"");
    if (m_constructed) {
        // A missing list gives an empty-element tag. Items from the decoder always have a list, so
        // when empty they get an opening and a closing tag instead.
        if (!m_children) {
            out.append(" />");
            return;
        }
        out.appendChar('>');
        appendChildrenXml(m_children.get(), out, outOfBand);
    } else if (m_view && outOfBand) {
        out.append(" src=\"ext\">");
        appendOutOfBand(m_view, m_count, true, *outOfBand, out);
    } else {
        if (m_octets.empty()) {
            out.append(" />");
            return;
        }
        out.appendChar('>');
        appendBase64Lines(m_octets, out);
    }
    out.append("</");
    out.append(name);
    out.appendChar('>');
}

namespace {

void logHeaderError(LogBase& log, const char* text) {
    log.LogError(text);
    log.LogError("Failed to parse ASN.1 header.");
}

// Names for the verbose log only; with null for an unlisted tag the log line is left out.
const char* primitiveKindName(uint32_t tag) {
    switch (tag) {
    case 1:
        return "Boolean";
    case 2:
        return "Integer";
    case 3:
        return "Bit String";
    case 4:
        return "Octet String";
    case 5:
        return "Null";
    case 6:
        return "Oid";
    case 12:
        return "UTF-8 String";
    case 19:
        return "Printable String";
    case 20:
        return "T61 String";
    case 22:
        return "IA5 String";
    case 23:
        return "UTC String";
    default:
        return nullptr;
    }
}

// Collects seven bits per octet until one has its top bit clear. 2A 86 48 gives 42, split into 1
// and 2, and then 6 * 128 + 72 = 840. The result is always true, and empty content gives no arcs.
bool decodeOid(const uint8_t* p, uint32_t n, std::vector<uint32_t>& arcs) {
    uint32_t value = 0;
    bool first = true;
    for (uint32_t i = 0; i < n; ++i) {
        value = (value << 7) | (p[i] & 0x7F);
        if (p[i] & 0x80) continue;
        if (first) {
            // The first number packs two arcs as 40 * first + second. The first is at most 2, and
            // only under 2 may the second exceed 39, so values from 80 on belong to 2.
            if (value < 80) {
                arcs.push_back(value / 40);
                arcs.push_back(value % 40);
            } else {
                arcs.push_back(2);
                arcs.push_back(value - 80);
            }
            first = false;
        } else {
            arcs.push_back(value);
        }
        value = 0;
    }
    return true;
}

// Fails on a bad leading byte, a missing continuation byte or a sequence cut off by the end. Text
// converted up to that point stays in out, so the caller must drop it on false.
bool decodeUtf8ToUtf16(const uint8_t* p, uint32_t n, std::u16string& out) {
    uint32_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        uint32_t len;
        uint32_t cp;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false; // a continuation byte or five or more leading ones
        }
        // i is below n here, so the subtraction cannot wrap, and the bytes read in the loop below
        // lie within the input.
        if (n - i < len) return false;
        for (uint32_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // UTF-16 needs a surrogate pair from 0x10000 up. F0 9F 98 80 is 0x1F600; less 0x10000 that
        // is 0xF600, whose upper bits give D83D and lower ten bits DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + ((cp >> 10) & 0x3FF)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return true;
}

// Concatenates the octets of the OCTET STRING segments of a constructed
// OCTET STRING; segments of any other kind carry no string data and are
// skipped.
void joinSegments(ExtPtrArray* segments, std::vector<uint8_t>& out) {
    if (!segments) return;
    for (int32_t i = 0; i < segments->getSize(); ++i) {
        auto* seg = static_cast<AsnItem*>(segments->elementAt(i));
        // A nested constructed OCTET STRING is not lost by this test, because decodeLevel has
        // already joined it into a primitive item.
        if (!seg || seg->isConstructed()) continue;
        if (seg->itemClass() == 0 && seg->tag() != 4) continue;
        out.insert(out.end(), seg->octets().begin(), seg->octets().end());
    }
}

// With viewLarge, large primitive OCTET STRINGs and context-specific items are
// kept as views of the input.
ExtPtrArray* decodeLevel(const uint8_t* bytes, uint32_t length, uint32_t& consumed, LogBase& log,
                         bool verbose, int depth, bool viewLarge) {
    auto* list = new ExtPtrArray();
    // Makes deleting the list free its items, which matters when the segments of a string are
    // thrown away after joining.
    list->setOwnsItems(true);
    consumed = 0;
    uint32_t pos = 0;
    uint32_t remaining = length;

    while (remaining != 0) {
        const uint8_t* p = bytes + pos;
        // Identifier.
        if (p[0] == 0) {
            if (remaining == 1) {
                logHeaderError(log, "premature end of ASN encoding (A)");
                return list;
            }
            if (p[1] == 0) {
                consumed += 2;
                return list;
            }
            logHeaderError(log, "Error in BER encoding: tag is zero but length is not.");
            return list;
        }
        BerHeader h;
        if (const BerHeaderError e = readBerHeader(p, remaining, h); e != BerHeaderError::None) {
            logBerHeaderError(e, true, log);
            return list;
        }
        const uint8_t cls = h.itemClass;
        const bool constructed = h.constructed;
        const uint32_t tag = h.tag;
        const uint32_t hdr = h.headerLength;
        const bool indefinite = h.indefinite;
        const uint32_t len = h.length;
        // A header that ends the input is complete only if its length is zero, as in 05 00. Other
        // items would have their contents cut off.
        if (hdr == remaining && (indefinite || len != 0)) {
            logHeaderError(log, "premature end of BER encoding (E)");
            return list;
        }
        // From here on p, pos and remaining refer to the contents, so the length checks below
        // compare with what follows the header.
        consumed += hdr;
        pos += hdr;
        remaining -= hdr;
        p = bytes + pos;

        if (constructed) {
            if (verbose) {
                if (tag == 16 && cls == 0)
                    log.LogInfo("SEQUENCE");
                else if (tag == 17 && cls == 0)
                    log.LogInfo("SET");
                else if (tag == 4 && cls == 0)
                    log.LogInfo("Constructed Octet String");
                else
                    log.LogInfo("Tag=Constructed");
                if (indefinite) log.LogInfo("Indefinite length...");
            }
            if (!indefinite && len > remaining) {
                log.LogError("ASN data length exceeds remaining number of bytes available.");
                log.LogDataLong("tag", static_cast<int32_t>(tag));
                log.LogDataLong("idClass", cls);
                log.LogDataLong("bConstructed", 1);
                log.LogDataLong("headerLen", static_cast<int32_t>(hdr));
                log.LogDataLong("dataLen", static_cast<int32_t>(len));
                log.LogDataLong("inlen", static_cast<int32_t>(remaining));
                return list;
            }
            // Limits the recursion, which the input would otherwise control. The outer levels
            // still return what they have read.
            if (depth >= kMaxAsnDepth) {
                log.LogError("ASN.1 nesting is too deep.");
                return list;
            }
            // With an indefinite length the inner level gets all the rest and stops at the end
            // marker.
            const uint32_t subLen = indefinite ? remaining : len;
            const bool octetString = (cls == 0 && tag == 4);
            // The segments of a constructed OCTET STRING are an encoding detail and are not logged
            // one by one.
            const bool subVerbose = verbose && !octetString;
            uint32_t sub = 0;
            ExtPtrArray* children;
            if (subVerbose) {
                // The log context lasts as long as ctx, so the verbose call needs a block of its
                // own.
                LogContextExitor ctx(log, "DecodeAsnConstructed");
                children = decodeLevel(p, subLen, sub, log, subVerbose, depth + 1, viewLarge);
            } else {
                // The segments of a string are joined, so they are copied.
                children =
                    decodeLevel(p, subLen, sub, log, false, depth + 1, viewLarge && !octetString);
            }
            if (sub > remaining) sub = remaining;
            // Only the inner level knows where indefinite contents end, so its count moves this
            // level on. For 30 80 05 00 00 00 the header takes 2 octets and sub is 4, end marker
            // included.
            pos += sub;
            remaining -= sub;
            consumed += sub;
            if (octetString) {
                std::vector<uint8_t> joined;
                joinSegments(children, joined);
                delete children;
                // The joined string is stored as a primitive item, so later code need not know how
                // it was encoded. 24 80 04 02 01 02 04 01 03 00 00 becomes one string 01 02 03.
                auto* item = new AsnItem(0, 4, false);
                const auto n = static_cast<uint32_t>(joined.size());
                item->takeOctets(std::move(joined), n);
                list->appendPtr(item);
            } else {
                auto* item = new AsnItem(cls, tag, true);
                item->adoptChildren(children);
                list->appendPtr(item);
            }
            continue;
        }

        if (verbose && cls == 0) {
            if (const char* kind = primitiveKindName(tag)) log.LogInfo(kind);
        }
        if (len > remaining) {
            log.LogError("Data length exceeds remaining amount of ASN.1 data.");
            return list;
        }
        // Held by a unique_ptr until it is complete, so the error returns below free it and a
        // half-read item never enters the list.
        auto item = std::make_unique<AsnItem>(cls, tag, false);
        // Length 256 is still copied; 257 becomes a view. Other universal types are decoded below
        // and so cannot stay views.
        if (viewLarge && len > kOutOfBandOctets && (cls != 0 || tag == 4)) {
            item->viewOctets(p, len);
        } else if (cls != 0) {
            item->setOctets(p, len);
        } else {
            switch (tag) {
            case 1:
                if (len != 1) {
                    log.LogError("Invalid ASN.1 - cannot decode boolean.");
                    return list;
                }
                item->setBool(p[0] == 0xFF);
                break;
            case 2:
                if (len < 1) {
                    log.LogError("Invalid ASN.1 - cannot decode integer.");
                    return list;
                }
                item->setOctets(p, len);
                break;
            case 3: {
                // The first content octet gives the number of unused bits, reduced to 0 to 7. With
                // no octet after it there are no bits to leave out, so a count above zero is an
                // error.
                const uint32_t unused = len ? (p[0] & 7u) : 0;
                if (len == 0 || (len == 1 && unused != 0)) {
                    log.LogError("Invalid ASN.1 - cannot decode bit string.");
                    return list;
                }
                std::vector<uint8_t> bits(p + 1, p + len);
                // Clears the unused low bits so that they cannot show in the hex. For 04 AB the
                // mask is F0, leaving A0 and a count of 8 * 1 - 4 = 4 bits.
                if (!bits.empty()) bits.back() &= static_cast<uint8_t>(0xFF << unused);
                item->takeOctets(std::move(bits), 8 * (len - 1) - unused);
                break;
            }
            case 5:
                break;
            case 6: {
                std::vector<uint32_t> arcs;
                decodeOid(p, len, arcs);
                item->setArcs(std::move(arcs));
                break;
            }
            case 12: {
                std::u16string text;
                if (!decodeUtf8ToUtf16(p, len, text)) {
                    log.LogError("Invalid ASN.1 - cannot decode UTF-8 string.");
                    return list;
                }
                item->setUtf16(std::move(text));
                break;
            }
            // Takes the remaining text types and unknown universal tags as raw octets; toXml picks
            // the element later from the tag.
            default:
                item->setOctets(p, len);
                break;
            }
        }
        // The list takes over the item here, after its content was accepted.
        list->appendPtr(item.release());
        consumed += len;
        pos += len;
        remaining -= len;
    }
    return list;
}

} // namespace

// Asks for no views, so the items hold copies and the input may go away afterwards. Null means
// there was no input; a failure during decoding gives a list that may be short or empty. The
// caller owns the list.
ExtPtrArray* DecodeAsnConstructed(const uint8_t* bytes, uint32_t length, uint32_t& consumed,
                                  LogBase& log, bool verbose) {
    consumed = 0;
    if (!bytes || length == 0) return nullptr;
    return decodeLevel(bytes, length, consumed, log, verbose, 0, false);
}

AsnItem* DecodeAsn(const uint8_t* bytes, uint32_t length, LogBase& log, bool verbose) {
    uint32_t consumed = 0;
    std::unique_ptr<ExtPtrArray> list;
    if (verbose) {
        LogContextExitor ctx(log, "DecodeAsn");
        list.reset(DecodeAsnConstructed(bytes, length, consumed, log, verbose));
    } else {
        list.reset(DecodeAsnConstructed(bytes, length, consumed, log, verbose));
    }
    // An empty list means that the first item was broken or that the input began with an end
    // marker.
    if (!list || list->getSize() == 0) return nullptr;
    // Taken out of the list first, because the list frees what it still holds on return. The
    // caller owns the item; further top-level items are discarded.
    return static_cast<AsnItem*>(list->removeAt(0));
}

bool derToXml(const DataBuffer& der, StringBuffer& xml, ExtPtrArray* outOfBand, LogBase& log,
              bool verbose, bool viewLarge) {
    xml.clear();
    // Views can only be written through the out-of-band list, so without one the contents are
    // copied. With views, der must outlive the buffers placed in the list.
    viewLarge = viewLarge && outOfBand != nullptr;
    // Viewed, the large items leave the text short: nothing to make room for.
    if (!viewLarge)
        xml.reserveMore(static_cast<int32_t>(der.getSize() > 0x3FFFFFFF ? 0 : der.getSize() * 2));
    if (der.getSize() == 0) {
        log.LogError("Failed to decode DER -- number of bytes in DER is zero.");
        return false;
    }
    uint32_t consumed = 0;
    std::unique_ptr<ExtPtrArray> list(
        decodeLevel(der.getData(), der.getSize(), consumed, log, verbose, 0, viewLarge));
    // Only a result without items counts as failure. Input that breaks after the first complete
    // item still gives XML and true, with the error in the log.
    if (!list || list->getSize() == 0) {
        log.LogError("DER contains no ASN.1 nodes.");
        return false;
    }
    // Several top-level items are wrapped in a sequence element, so that the XML has a single
    // root; that element stands for no item in the DER.
    if (list->getSize() == 1) {
        static_cast<AsnItem*>(list->elementAt(0))->toXml(xml, outOfBand);
    } else {
        xml.append("<sequence>");
        appendChildrenXml(list.get(), xml, outOfBand);
        xml.append("</sequence>");
    }
    return true;
}

} // namespace tessaro
