#pragma once

#include "core/TessaroObject.h"
#include "core/text/StringBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessaro {

class LogBase;
class _tsCharset;

// One header field: a name and a value. The value is always held as plain
// UTF-8 (encoded words decoded, folding removed); it is encoded and folded
// again only when the field is written with assembleMimeField.
class MimeField : public TessaroObject {
public:
    MimeField();
    ~MimeField() override;

    // Reads "Name: value" from one unfolded raw header line. False when the
    // text has no colon (name and value are then empty).
    [[nodiscard]] bool loadFromRawField(const StringBuffer& raw, LogBase& log, bool verbose);

    void setNameValue(const char* name, const char* value);
    void setValue(const char* value) { m_value.setString(value); }
    const char* getName() const { return m_name.getString(); }
    const char* getValue() const { return m_value.getString(); }
    void appendName(StringBuffer& out) const { out.appendSb(m_name); }
    void appendValue(StringBuffer& out) const { out.appendSb(m_value); }
    // Append the name or value converted from UTF-8 to the ANSI code page.
    void getNameAnsi(StringBuffer& out) const;
    void getValueAnsi(StringBuffer& out) const;
    bool nameEquals(const char* name) const { return m_name.equalsIgnoreCase(name); }
    size_t nameLength() const { return static_cast<size_t>(m_name.getSize()); }
    [[nodiscard]] MimeField* clone() const;
    int32_t estimateSize() const { return m_name.getSize() + m_value.getSize() + 4; }
    // Gives the spare room of name and value back.
    void shrinkToFit() {
        m_name.shrinkToFit();
        m_value.shrinkToFit();
    }

    // Appends "Name: " and the value encoded for the charset and folded.
    // In a mail head (mailHead) text that a mail reader would decode as an
    // encoded word is written as one; an HTTP head keeps it as it stands.
    void assembleMimeField(StringBuffer& out, const _tsCharset& charset, LogBase& log, bool verbose,
                           bool mailHead = true) const;

private:
    friend void decodeGivenValue(const char* fieldName, StringBuffer& value);
    class Writer;

    // Decodes the encoded words of the value; an address list keeps each
    // decoded display name inside its quotes.
    void decodeValueWords();

    bool m_noFold = false;
    StringBuffer m_name;
    StringBuffer m_value;
};

// A value a program gives for the named field, its encoded words decoded
// once as a read header's are (in an address field into names only; a
// decoded control becomes U+FFFD).
void decodeGivenValue(const char* fieldName, StringBuffer& value);

// Appends n bytes percent-escaped as an RFC 2231 value's text: the token
// characters stay as they are, every other byte becomes %XX.
void appendRfc2231Escaped(std::string& out, const char* bytes, size_t n);

} // namespace tessaro
