#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/StringConsumer.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class HashMap;
class StringBuffer;
class XString;

// Strings kept in insertion order. Duplicates can be refused, strings can be
// trimmed and have their line endings normalised, and each distinct string
// (its bytes after that trimming and normalising) has an occurrence count.
//
// Options (the library itself keeps the defaults):
//   trackInMap (on)  keep the occurrence counts;
//   unique     (off) with trackInMap, drop a string equal to one held;
//   trim       (off) trim space, tab, CR and LF at both ends of each string;
//   crlf       (on)  line endings become CR LF, else LF.
// Changing an option affects strings appended afterwards.
//
// Not synchronised.
class ClsStringArray : public StringConsumer, public TessaroObject {
public:
    static constexpr uint32_t kCountBuckets = 499;
    // A text of more lines than this loaded into an empty array gets a counts
    // map sized to its line count ...
    static constexpr int32_t kLargeLoadLines = 500;
    // ... but never more buckets than this, whatever the text holds.
    static constexpr uint32_t kMaxCountBuckets = 1u << 20;

    ClsStringArray();
    // Deletes every held string and the counts map.
    ~ClsStringArray() override;

    ClsStringArray(const ClsStringArray&) = delete;
    ClsStringArray& operator=(const ClsStringArray&) = delete;

    bool getTrackInMap() const { return m_trackInMap; }
    bool getUnique() const { return m_unique; }
    bool getTrim() const { return m_trim; }
    bool getCrlf() const { return m_crlf; }
    void setTrackInMap(bool on) { m_trackInMap = on; }
    void setUnique(bool on) { m_unique = on; }
    void setTrim(bool on) { m_trim = on; }
    void setCrlf(bool on) { m_crlf = on; }

    int32_t getCount() const { return m_strings.getSize(); }
    // The stored string itself (still owned by the array), or null.
    StringBuffer* sbAt(int32_t index) const;

    // Appends a copy of a C string tagged UTF-8; false (nothing appended)
    // for null.
    bool appendString(const char* s);
    // Takes ownership of the string and appends it after the trim, line-end
    // and duplicate rules; nothing for null. True also when the unique rule
    // dropped (and deleted) it.
    bool appendSb(StringBuffer* sb);
    // Drops all CRs, splits at LF and appends the lines, skipping empty ones
    // (judged after trimming if trim is on). Always true.
    [[nodiscard]] bool loadFromText(const StringBuffer& text);

    // An ANSI string: with trackInMap it goes in as UTF-8 (appendString);
    // otherwise it is kept as ANSI after the trim and line-end rules. False
    // for null.
    [[nodiscard]] bool appendAnsi(const char* s);
    // Splits text at every occurrence of separator (UTF-8 forms; empty pieces
    // skipped) and appends each piece as a UTF-8 string under the trim,
    // line-end and duplicate rules.
    void appendSplit(const XString& text, const XString& separator);
    // The items joined by separator (taken as ANSI text), each item in its
    // own encoding; an empty array gives the empty text.
    void joinToXString(const char* separator, XString& out) const;
    // Whether the counts map holds the text's UTF-8 form (exact bytes);
    // false without a counts map.
    bool containsX(const XString& text) const;
    // The stored text at the index (still owned by the array), or null.
    const char* getStringPtr(int32_t index) const;

    // Empties out, then copies the string at the index (trim and line-end
    // rules applied to the copy) with its encoding tag; false out of range.
    bool getStringAt(int32_t index, StringBuffer& out) const;
    // Removes and deletes the string at the index, lowering its count (the
    // entry goes when the count reaches 0); false out of range.
    [[nodiscard]] bool removeAt(int32_t index);
    // Moves the last string into out (as UTF-8 when tagged UTF-8, else as
    // ANSI); an empty array sets the empty string and gives false.
    [[nodiscard]] bool popInto(XString& out);

    // The count entry of a string; null when absent or without a counts map.
    TessaroInt* findCountEntry(const StringBuffer& s) const;
    // Creates the counts map (499 buckets) when absent.
    void ensureCountMap();

private:
    // Trim and line-end rules, in place.
    void normalise(StringBuffer& s) const;

    bool m_trackInMap = true;
    bool m_unique = false;
    bool m_trim = false;
    bool m_crlf = true;
    // StringBuffer items, owned by this array (deleted in the destructor).
    ExtPtrArray m_strings;
    std::unique_ptr<HashMap> m_counts;
};

} // namespace tessaro
