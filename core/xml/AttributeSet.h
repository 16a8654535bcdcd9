#pragma once

#include <cstdint>

namespace tessaro {

class StringBuffer;
class XmlArena;

// The ordered attributes of one XML element, packed into one piece (see
// XmlArena): a count, the bytes in use, then for each pair the name's and the
// value's lengths followed by their bytes. Lookup by name is exact (case and
// length) and takes the first matching pair. Adding does not check for the
// name, so a name can occur twice. Values may hold any bytes. An
// empty set holds no piece at all.
class AttributeSet {
public:
    AttributeSet() = default;
    ~AttributeSet();

    AttributeSet(const AttributeSet&) = delete;
    AttributeSet& operator=(const AttributeSet&) = delete;

    // Appends a pair as given (no cleaning); a null value is stored empty.
    [[nodiscard]] bool add(const char* name, int32_t nameLen, const char* value, int32_t valueLen);
    // Appends pairs already packed as the set stores them (the parser's
    // bytes), taking the new room from the arena when one is given.
    [[nodiscard]] bool addPacked(const char* pairs, int32_t bytes, int32_t pairCount,
                                 XmlArena* arena);

    // Replaces out's text with the value of the first pair named so.
    bool getValue(const char* name, StringBuffer& out) const;
    bool hasAttribute(const char* name) const;
    bool hasAttrWithValue(const char* name, const char* value) const;
    // Any pair with the name whose value matches the pattern ("*" for any run,
    // case-sensitive). An empty value matches only an empty pattern.
    bool valueMatches(const char* name, const char* pattern) const;
    // Removes every pair with the name (at most 101 passes); returns how many.
    int32_t removeAll(const char* name);
    // Removes every pair.
    void clear();

    int32_t count() const;
    // True until the first pair is added (removing pairs keeps the storage).
    bool isUnused() const { return m_block == nullptr; }
    // Name or value of the pair at an index (false when out of range).
    bool getNameAt(int32_t index, StringBuffer& out) const;
    bool getValueAt(int32_t index, StringBuffer& out) const;

    // For each pair: a blank, the name, "=", and the value in double quotes,
    // escaped (see the implementation for the character-reference rule).
    [[nodiscard]] bool serialize(StringBuffer& out) const;

    // Bytes one pair takes when packed.
    static constexpr int32_t kPairHeader = 8;

private:
    struct Pair {
        const char* name;
        int32_t nameLen;
        const char* value;
        int32_t valueLen;
    };
    // The pair at a packed position; the position moves to the next pair.
    static Pair readPair(const char*& at);
    // Index of the first pair with the name at or after `from`, or -1.
    int32_t find(const char* name, int32_t from) const;
    bool pairAt(int32_t index, Pair& out) const;
    // Room for `extra` more packed bytes.
    [[nodiscard]] bool reserve(int32_t extra, XmlArena* arena);
    int32_t used() const;
    void setCounts(int32_t count, int32_t used);

    char* m_block = nullptr;
};

} // namespace tessaro
