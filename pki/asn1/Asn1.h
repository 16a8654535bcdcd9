#pragma once

#include "core/TessaroObject.h"

#include <cstdint>
#include <memory>
#include <tommath.h>
#include <vector>

namespace tessaro {

class ClsXml;
class DataBuffer;
class LogBase;
class StringBuffer;

// A buildable ASN.1 node, written out as DER. Also the form in which existing
// BER is taken apart for re-encoding: the parser can leave a constructed
// node's content unparsed ("pending") until expand() is called, and the
// encoder then writes the pending bytes back unchanged.
class Asn1 : public TessaroObject {
public:
    using Ptr = std::unique_ptr<Asn1>;
    using List = std::vector<Ptr>;

    Asn1(uint8_t itemClass, uint32_t tag, bool primitive);
    ~Asn1() override;

    Asn1(const Asn1&) = delete;
    Asn1& operator=(const Asn1&) = delete;

    // ---- Factories --------------------------------------------------------
    static Ptr newBoolean(bool b);
    // Minimal two's-complement form.
    static Ptr newInteger(int32_t v);
    // From an unsigned big-endian magnitude; 00 in front when the top bit is
    // set. Null for null or empty bytes.
    static Ptr newUnsignedInteger(const void* bytes, uint32_t n);
    // No unused bits.
    static Ptr newBitString(const void* bytes, uint32_t n);
    // Null bytes are taken as empty content.
    static Ptr newOctetString(const void* bytes, uint32_t n);
    static Ptr newNull();
    // Dotted decimal text; null when it cannot be read or encodes to more
    // than 512 octets.
    static Ptr newOid(const char* dotted);
    static Ptr newUtf8String(const char* s);
    static Ptr newPrintableString(const char* s);
    static Ptr newT61String(const char* s);
    static Ptr newIa5String(const char* s);
    // YYMMDDhhmmssZ of the current UTC time.
    static Ptr newUtcTimeNow();
    // The text when it is longer than 4 characters, else the current time.
    static Ptr newUtcTime(const char* s);
    static Ptr newSequence();
    static Ptr newSet();
    static Ptr newContextConstructed(uint32_t tag);
    // Null content means empty.
    static Ptr newContextPrimitive(uint32_t tag, const DataBuffer* content);

    // ---- Structure ----------------------------------------------------------
    // Adds the child at the end. False when this node is primitive or has no
    // child list, or the child is null (the child is then dropped). Builders
    // chain factory calls into it unchecked, so a dropped child also marks
    // the node: encodeDer then fails rather than write a structure short of it.
    bool append(Ptr child);
    uint8_t itemClass() const { return m_class; }
    uint32_t tag() const { return m_tag; }
    bool isPrimitive() const { return m_primitive; }
    uint32_t length() const { return m_length; }
    const std::vector<uint8_t>& content() const { return m_content; }
    bool hasChildList() const { return m_hasChildList; }
    int32_t numChildren() const { return static_cast<int32_t>(m_children.size()); }
    // Borrowed; null when out of range.
    Asn1* getChild(int32_t index) const;
    bool hasPending() const { return m_pending != nullptr; }

    // ---- DER ----------------------------------------------------------------
    // Appends the DER of the node and its subtree.
    [[nodiscard]] bool encodeDer(DataBuffer& out, LogBase& log) const;

    // Parses consecutive BER items into `out`. itemLimit 0 means no limit.
    // With expandNested clear, constructed contents stay pending.
    [[nodiscard]] static bool parseBer(const uint8_t* bytes, uint32_t length, List& out,
                                       uint32_t itemLimit, bool expandNested, uint32_t& consumed,
                                       LogBase& log);
    // One item, fully taken apart / with its content pending.
    static Ptr decodeDer(const uint8_t* bytes, uint32_t length, LogBase& log);
    static Ptr decodeDerShallow(const uint8_t* bytes, uint32_t length, LogBase& log);
    // Parses the pending content into children (one level unless nested).
    [[nodiscard]] bool expand(bool nested, LogBase& log);

    // ---- Reading --------------------------------------------------------------
    bool isOid() const { return m_tag == 6; }
    // Cleared first; false when not an OID or the text is empty.
    bool getOidText(StringBuffer& out) const;
    // Content without the unused-bits octet (cleared first); false when not
    // a BIT STRING.
    bool getBitStringBytes(DataBuffer& out) const;
    // Content with one leading 00 removed (when longer than one octet).
    void getUnsignedContent(DataBuffer& out) const;
    // The content as an unsigned big-endian number; false when empty.
    [[nodiscard]] bool toMpInt(mp_int* out) const;

    // An element of the ASN.1 XML form back into a node; null for elements
    // that have no buildable form.
    static Ptr fromXml(ClsXml& xml, LogBase& log);

private:
    static Ptr newString(uint32_t tag, const char* s);
    [[nodiscard]] static bool parseLevel(const uint8_t* bytes, uint32_t length, List& out,
                                         uint32_t itemLimit, bool expandNested, uint32_t& consumed,
                                         LogBase& log, int depth);
    void setContent(const void* bytes, uint32_t n);

    uint8_t m_class;
    bool m_primitive;
    uint32_t m_tag;
    uint32_t m_length = 0;
    std::vector<uint8_t> m_content;
    bool m_hasChildList = false;
    List m_children;
    std::unique_ptr<std::vector<uint8_t>> m_pending;
    bool m_droppedChild = false;
};

} // namespace tessaro
