#pragma once

#include "core/containers/ExtIntArray.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// The ordered attributes of one XML element, packed: one integer list of
// lengths (name, value, name, value ...) and one text holding the bytes of
// every name and value one after the other. Names compare exactly (case and
// length); the first pair with a name wins; adding never looks for an
// existing name, so duplicates are possible. Values may hold any bytes.
class AttributeSet {
public:
    AttributeSet();
    virtual ~AttributeSet();

    AttributeSet(const AttributeSet&) = delete;
    AttributeSet& operator=(const AttributeSet&) = delete;

    // Appends a pair as given (no cleaning); a null value is stored empty.
    bool add(const char* name, int32_t nameLen, const char* value, int32_t valueLen);

    // Replaces out's text with the value of the first pair named so.
    bool getValue(const char* name, StringBuffer& out) const;
    bool hasAttribute(const char* name) const;
    bool hasAttrWithValue(const char* name, const char* value) const;
    // Any pair with the name whose value matches the pattern ("*" for any run,
    // case-sensitive). An empty value matches only an empty pattern.
    bool valueMatches(const char* name, const char* pattern) const;
    // Removes every pair with the name (at most 101 passes); returns how many.
    int32_t removeAll(const char* name);

    int32_t count() const { return m_lengths.getSize() / 2; }
    // Name or value of the pair at an index (false when out of range).
    bool getNameAt(int32_t index, StringBuffer& out) const;
    bool getValueAt(int32_t index, StringBuffer& out) const;

    // For each pair: a blank, the name, "=", and the value in double quotes,
    // escaped (see the implementation for the character-reference rule).
    bool serialize(StringBuffer& out) const;

private:
    // Offset and length of the name (and value) of pair i.
    void locate(int32_t i, int32_t& nameOff, int32_t& nameLen, int32_t& valueOff,
                int32_t& valueLen) const;
    // Index of the first pair with the name at or after `from`, or -1.
    int32_t find(const char* name, int32_t from) const;

    ExtIntArray m_lengths;
    StringBuffer m_bytes;
};

} // namespace tessaro
