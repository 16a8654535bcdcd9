#pragma once

#include "core/TessaroObject.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {

class DataBuffer;
class ExtPtrArray;
class LogBase;
class StringBuffer;

// One decoded BER/DER item. A constructed item owns its children; a primitive
// item owns its value, held by kind:
//   BOOLEAN            the truth value (count 0)
//   INTEGER            the content octets as received (count = octets)
//   BIT STRING         the bits packed first-bit-high (count = bits)
//   OBJECT IDENTIFIER  the arcs (count = arcs)
//   UTF8String         the text as UTF-16 code units (count = units)
//   everything else    the content octets (count = octets)
class AsnItem : public TessaroObject {
public:
    AsnItem(uint8_t itemClass, uint32_t tag, bool constructed);
    ~AsnItem() override;

    AsnItem(const AsnItem&) = delete;
    AsnItem& operator=(const AsnItem&) = delete;

    uint8_t itemClass() const { return m_class; }
    uint32_t tag() const { return m_tag; }
    bool isConstructed() const { return m_constructed; }
    uint32_t count() const { return m_count; }

    // Octet content (INTEGER, strings, other primitives) or packed bits.
    const std::vector<uint8_t>& octets() const { return m_octets; }
    const std::vector<uint32_t>& arcs() const { return m_arcs; }
    const std::u16string& utf16() const { return m_utf16; }
    bool boolValue() const { return m_bool; }
    // The children of a constructed item (null otherwise).
    ExtPtrArray* children() const { return m_children.get(); }
    int32_t numChildren() const;
    // Borrowed child at index; null if this item has no children or index is
    // out of range.
    AsnItem* getChild(int32_t index) const;

    // Appends the arcs joined by "." or, for anything but an OID, "NOT AN OID".
    void getOidText(StringBuffer& out) const;

    // Appends the element of this item and its subtree in the ASN.1 XML form.
    // With a list, OCTET STRINGs over 256 octets go into new buffers appended
    // to it and the element names their index; so do the octets of a view.
    void toXml(StringBuffer& out, ExtPtrArray* outOfBand) const;

    // Setters used by the decoder.
    void setOctets(const uint8_t* p, uint32_t n);
    // The octets stay in the decoder's input, which must outlive the item;
    // octets() is then empty and only toXml with a list reads them.
    void viewOctets(const uint8_t* p, uint32_t n);
    void takeOctets(std::vector<uint8_t>&& v, uint32_t count);
    void setBool(bool b) { m_bool = b; }
    void setArcs(std::vector<uint32_t>&& arcs);
    void setUtf16(std::u16string&& s);
    void adoptChildren(ExtPtrArray* list);

private:
    bool m_constructed;
    uint8_t m_class;
    uint32_t m_tag;
    uint32_t m_count = 0;
    bool m_bool = false;
    std::vector<uint8_t> m_octets;
    const uint8_t* m_view = nullptr;
    std::vector<uint32_t> m_arcs;
    std::u16string m_utf16;
    std::unique_ptr<ExtPtrArray> m_children;
};

// Nesting deeper than this stops decoding at that level: a guard against
// input built to exhaust the stack.
constexpr int kMaxAsnDepth = 64;

// Reads items one after another to the end of the input, or up to a 00 00
// terminator. Decoding is forgiving: a bad item ends this level, and what came
// before it is still returned. Null only for null or empty input. The caller
// owns the list (it owns its items).
ExtPtrArray* DecodeAsnConstructed(const uint8_t* bytes, uint32_t length, uint32_t& consumed,
                                  LogBase& log, bool verbose);

// The first top-level item, owned by the caller, or null.
AsnItem* DecodeAsn(const uint8_t* bytes, uint32_t length, LogBase& log, bool verbose);

// Decodes DER/BER and writes the ASN.1 XML form into xml (cleared first).
// False only for empty input or when nothing decodes. With viewLarge (and a
// list), every primitive item over 256 octets, OCTET STRING or
// context-specific, goes to the list as a buffer that borrows der's bytes
// rather than a copy: der must then stay as it is while those are in use.
[[nodiscard]] bool derToXml(const DataBuffer& der, StringBuffer& xml, ExtPtrArray* outOfBand,
                            LogBase& log, bool verbose, bool viewLarge = false);

} // namespace tessaro
