#pragma once

#include "core/TessaroObject.h"
#include "core/text/SmallMove.h"

#include <cstdint>
#include <cstring>

namespace tessaro {

class DataBuffer;
class XString;
class ExtPtrArray;
class LogBase;

// Growable byte text that always ends in a NUL; most text in the library
// (protocol lines, headers, log values, XML, paths, hex) travels in one.
// The bytes are stored uninterpreted; if whoever filled the buffer knew the
// encoding, a tag says ANSI or UTF-8.
//
// Rules shared by the operations:
// - Lengths and counts are signed 32-bit. An operation whose result would not
//   fit in that range refuses (returns false / 0) and leaves the text as it was.
// - Appending a null C string does nothing; searching for or comparing with
//   one gives false, except where an operation states otherwise.
// - The text may hold NUL bytes (appendN, appendSb). Substring searches and
//   ordering comparisons against C strings (contains, appendUntilSubstring,
//   truncateAtSubstring, replaceFirstOccurrence, replaceAllOccurrences,
//   beginsWith*, compare, intValue) look only at the text before its first NUL;
//   bytes behind it are kept untouched. Byte operations (the ...Char ones,
//   trims, line endings, case mapping) and equality work over the whole length.
// - A guard byte guards against use of a destroyed or overwritten buffer; a
//   damaged guard stops the process at once (see isValidObject).
// - The block is allocated with std::malloc and released with std::free, so
//   blocks can move between StringBuffer, DataBuffer and callers (takeString).
// - No locking inside; callers keep an instance to one thread at a time.
class StringBuffer : public TessaroObject {
public:
    // Encoding tags.
    static constexpr int kTagNone = 0;
    static constexpr int kTagAnsi = 1;
    static constexpr int kTagUtf8 = 2;

    // Growth step ceiling: the step follows half the capacity up to this.
    static constexpr int32_t kMaxGrowthStep = 500000;

    // ---- Construction ---------------------------------------------------
    // Empty, capacity 202, growth step 202.
    StringBuffer();
    // Copy of a C string: capacity strlen + 1 (null: empty, capacity 4), step 200.
    explicit StringBuffer(const char* s);
    // Copy of another buffer's bytes and tag: capacity its length + 1, step 200.
    StringBuffer(const StringBuffer& other);
    // n bytes (NULs allowed): capacity n + 1; growthStep 0 (or less) gives 200.
    StringBuffer(const void* bytes, int32_t n, int32_t growthStep);
    // Empty with the given capacity (0 or less gives 200); step = capacity.
    explicit StringBuffer(int32_t capacity);
    // Replaces bytes and tag with the other's.
    StringBuffer& operator=(const StringBuffer& other);
    // Sets the guard to 0, frees the block and fills the fields with 0xDD.
    ~StringBuffer() override;

    // ---- Ownership and capacity ----------------------------------------
    // Hands the block (free with std::free) and optionally its length to the
    // caller; the buffer restarts empty with a block of growth-step size.
    char* takeString(int32_t* outLength = nullptr);
    // Takes the other's text and block without a copy; the other ends empty.
    void takeText(StringBuffer& other);
    // Reallocates to length + 1 bytes if more than 4 spare bytes are held.
    bool shrinkToFit();
    // Makes room for n more bytes (plus the NUL), growing as appends do.
    bool reserveMore(int32_t n);
    // True when the guard byte is intact; the one operation that never stops.
    bool isValidObject() const;
    int32_t getCapacity() const { return m_capacity; }
    int32_t getGrowthStep() const { return m_growthStep; }

    // ---- Access and search ---------------------------------------------
    const char* getString() const { return m_text; }
    int32_t getSize() const { return m_length; }
    // Unchecked pointer to m_text[index].
    char* pCharAt(int32_t index) {
        if (!m_hasBlock) materialize();
        return m_text + index;
    }
    const char* pCharAt(int32_t index) const { return m_text + index; }
    // The byte at the index; 0 outside 0..length-1.
    char charAt(int32_t index) const;
    // Last byte; 0 when empty.
    char lastChar() const;
    int getCharsetTag() const { return m_tag; }
    // 0, 1 or 2; any other value stores 0.
    void setCharsetTag(int tag);
    // Leading decimal number as scanf("%d") reads it (saturated); 0 if none.
    int32_t intValue() const;
    bool containsChar(char c) const;
    bool contains(const char* s) const;
    int32_t countChar(char c) const;
    // True when no byte among the first n has the top bit set; n <= 0 or past
    // the end means the whole text.
    bool is7bit(int32_t n) const;
    // Looks for find at or after start; on success sets distance to the offset
    // of the occurrence from start and appends the bytes in between to out.
    bool appendUntilSubstring(const char* find, int32_t start, int32_t& distance,
                              StringBuffer& out) const;

    // ---- Appending and setting -----------------------------------------
    // The appends of a few bytes are inline while the bytes fit the block:
    // protocol lines and log values are built a piece at a time.
    bool append(const char* s) {
        checkGuard();
        if (!s) return true;
        const size_t n = std::strlen(s);
        if (n >= static_cast<size_t>(INT32_MAX)) return false;
        return appendBytes(s, static_cast<int32_t>(n), 1);
    }
    // n bytes, NULs allowed; nothing (true) for null bytes or n <= 0.
    bool appendN(const void* bytes, int32_t n) {
        checkGuard();
        if (!bytes || n <= 0) return true;
        return appendBytes(static_cast<const char*>(bytes), n, 0);
    }
    bool appendChar(char c) {
        checkGuard();
        return appendBytes(&c, 1, 1);
    }
    bool appendCharN(char c, int32_t n);
    bool appendSb(const StringBuffer& sb);
    bool appendInt(int32_t v);
    bool appendUInt(uint32_t v);
    // Upper-case hex pairs without separators.
    bool appendHexBytes(const void* bytes, int32_t n);
    // Upper-case hex pairs in groups of two bytes separated by spaces, with a
    // LF behind the space after each 16 bytes; counting starts at this call.
    bool appendHexDump(const void* bytes, int32_t n);
    // Lower-case "%02x " for every byte.
    bool appendHexSpaced(const void* bytes, int32_t n);
    // Adds the system message for the (Windows-numbered) error code and trims
    // the whole buffer on both sides. False when the code has no message.
    bool appendWindowsErrorText(uint32_t code);
    // The same for the calling thread's last error.
    bool appendLastWindowsError();
    bool prepend(const char* s);
    // Prepends "0" when the length is odd.
    bool prependZeroIfOddLength();
    // Replaces the text; s may point into this buffer. Null gives empty.
    bool setString(const char* s);
    bool setSb(const StringBuffer& sb);
    // Replaces the text with n bytes (NULs allowed). A buffer that has no
    // block yet gets one of exactly n + 1 bytes: for texts that are kept as
    // they are read. Later growth follows the usual rule.
    bool setExactN(const void* bytes, int32_t n);

    // ---- Removing and trimming -----------------------------------------
    void clear();
    // Overwrites the text with blanks, then clears it.
    void blankAndClear();
    // Removes n bytes from the end (stops when empty).
    void shorten(int32_t n);
    // Leading and trailing space, tab, CR and LF.
    void trimWhitespace();
    // Leading and trailing blanks and tabs.
    void trimSpacesAndTabs();
    bool append3(const char* a, const char* b, const char* c);
    // Removes every CR and LF at the end.
    void trimTrailingCrLf();
    // Copies the leading digits of s over; returns how many there were.
    int32_t appendLeadingDigits(const char* s);
    // Cuts at the first occurrence of c; returns the new length.
    int32_t chopAtChar(char c);
    // Cuts at the first occurrence of the non-empty s, or just behind it when
    // keep is set; false (unchanged) when absent.
    bool truncateAtSubstring(const char* s, bool keep);
    void removeChar(char c);
    // Cuts the text at the last occurrence of c (c removed); unchanged
    // without one.
    void chopAtLastChar(char c);
    // Removes every * < > ? and | in place.
    void removeWildcardChars();
    // The value after "name=" (name trimmed; first exact occurrence) up to the
    // next ";" or the end. out is emptied first; false when absent.
    bool getParamValue(const char* name, StringBuffer& out) const;
    // Removes every c at index start or later.
    void removeCharFrom(char c, int32_t start);
    // Removes n bytes at pos when pos < length and pos + n <= length; returns
    // the new length.
    int32_t removeChunk(int32_t pos, int32_t n);
    // Tab, CR and LF become blanks; runs of blanks become one blank.
    void collapseWhitespace();
    // Keeps only ASCII letters and digits, "!-.:_" and non-ASCII bytes.
    void keepNameChars();
    // Keeps what follows the last '\' or '/'.
    void stripDirectory();

    // ---- Replacing, case and line endings -------------------------------
    void replaceChar(char a, char b);
    // Turns each occurrence of set[0]..set[4] (five bytes, all used) into b.
    void replaceAnyOfFive(const char* set, char b);
    // True when find occurs (the text changes only for a non-null replacement).
    bool replaceFirstOccurrence(const char* find, const char* replacement);
    // Number of replacements, left to right, replaced text not re-examined; 0
    // with the text unchanged for a null, empty or absent find.
    int32_t replaceAllOccurrences(const char* find, const char* replacement);
    // "&" "<" ">" and the double quote become entities (apostrophe kept).
    bool encodeXmlEntities();
    // "<" and ">" become entities; an "&" that already starts a reference
    // ("&#NN;", "&#xHH;", or a known named entity with its ";") is kept, any
    // other "&" becomes "&amp;". Text already encoded stays as it is.
    bool encodeXmlEntitiesKeepRefs();
    // Removes every CR, then every LF becomes CR LF.
    bool toCRLF();
    // Every CR LF becomes LF; a lone CR stays.
    void toLF();
    // ASCII always; for text not tagged UTF-8 also the Latin-1 letters
    // (0xC0-0xDE <-> 0xE0-0xFE, except the signs 0xD7 and 0xF7).
    void toLowerCase();
    void toUpperCase();

    // ---- Comparing -----------------------------------------------------
    // Same length and bytes; null equals an empty text.
    bool equals(const char* s) const;
    bool equalsSb(const StringBuffer& sb) const;
    // ASCII case folding; null equals an empty text.
    bool equalsIgnoreCase(const char* s) const;
    bool equalsIgnoreCaseSb(const StringBuffer& sb) const;
    // -1, 0 or 1 in unsigned byte order (null sorts first).
    int compare(const char* s) const;
    bool beginsWith(const char* s) const;
    bool beginsWithIgnoreCase(const char* s) const;
    bool endsWith(const char* s) const;
    bool endsWithIgnoreCase(const char* s) const;
    // The text against a pattern in which "*" stands for any run of bytes;
    // false for a null pattern.
    bool matches(const char* pattern, bool caseSensitive) const;
    // Every byte an ASCII digit (true for an empty text).
    bool isAllDigits() const;

    // Splits "name = value" (see the implementation for the exact rules).
    [[nodiscard]] bool parseNameValue(StringBuffer& name, StringBuffer& value) const;

    // ---- Conversions, splitting and files (StringBuffer_conv.cpp) -------
    // Adopts the block of a DataBuffer whose last byte is a NUL: the text
    // becomes its bytes without that NUL, growth step 1024, and the
    // DataBuffer forgets the block. Fewer than 2 bytes give an empty text. A
    // borrowed block, or one without the closing NUL, is copied instead.
    bool takeDataBuffer(DataBuffer& db);
    // Case-insensitive (ASCII) substring test.
    bool containsIgnoreCase(const char* s) const;
    bool appendDb(const DataBuffer& db);
    // Appends the plain bytes of a scrambled stored literal (see unscramble).
    bool appendScrambled(const char* literal);
    // Replaces the character a by b in UTF-8 text (a and b taken as ANSI
    // characters when the text is not 7-bit).
    bool replaceCharUtf8(char a, char b);
    // Splits at a delimiter byte into new StringBuffer pieces appended to out
    // (the caller owns them). Consecutive delimiters give empty pieces and the
    // last piece is always appended; quotes and backslashes stay in the pieces.
    bool split(char delimiter, bool honourQuotes, bool honourBackslash, ExtPtrArray& out) const;
    // Splits at every occurrence of a non-empty separator; empty pieces never
    // arise. With maxPieces above 0, stops after that many pieces.
    bool splitUsingString(const StringBuffer& separator, ExtPtrArray& out, int32_t maxPieces) const;
    // Charset conversions of the held text through the conversion engine; the
    // text is replaced by the engine's output whatever it reports.
    bool utf8ToAnsi();
    bool ansiToUtf8();
    bool convertToAnsi(int32_t fromCodePage);
    bool convertFromAnsi(int32_t toCodePage);
    // Nothing for an empty text, a code page of 0, or a 7-bit text going from
    // 437 to 1252, 28591 or 65001.
    bool convertEncoding(int32_t fromCodePage, int32_t toCodePage);
    // Appends the text decoded as hex (see hexDecodeAppend).
    [[nodiscard]] bool hexDecodeInto(DataBuffer& out) const;
    // Permutes the bytes in place back to the plain form of a scrambled
    // stored literal; the permutation is keyed by the length and byte sum.
    void unscramble();
    // The inverse of unscramble (for making stored literals).
    void scramble();
    // Appends the whole file behind the current text. A UTF-16 byte-order mark
    // at the start of the text converts the whole text to UTF-8; a UTF-8 mark
    // is removed. Reasons for failure go to the log when one is given.
    bool loadFromFile(const XString& path, LogBase* log);

private:
    friend struct StringBufferTestAccess;

    static constexpr uint8_t kGuard = 0xAA;
    // Shared read-only text of an empty buffer that has no block yet: most
    // buffers are made and dropped without a byte written, so the block of
    // their capacity is only allocated by the first write. Whether there is
    // a block is a flag of its own: every plug-in library holds a copy of
    // this text, so its address cannot tell.
    static const char kNoText[1];

    bool hasBlock() const { return m_hasBlock != 0; }
    void materialize();
    // Sets the length and writes the terminator (none is needed, and none can
    // be written, while there is no block).
    void endAt(int32_t n) {
        m_length = n;
        if (m_hasBlock) m_text[n] = 0;
    }
    // True when p lies inside this buffer's own block.
    bool holds(const char* p) const { return m_hasBlock && p >= m_text && p < m_text + m_capacity; }

    // Inline: it runs at the start of nearly every operation.
    void checkGuard() const {
        if (*reinterpret_cast<const volatile uint8_t*>(&m_guard) != kGuard) guardFailure();
    }
    [[noreturn]] static void guardFailure();
    // Makes room for n more bytes when needed: new capacity length + step + n
    // + extra, then the step follows half the capacity when adjustStep is set.
    // False when the result would not fit in 32 bits.
    [[nodiscard]] bool growFor(int32_t n, int32_t extra, bool adjustStep);
    int32_t grownCapacity(int32_t n, int32_t extra) const;
    void followCapacity();
    // Appends n bytes from p, which may point into this buffer's own block;
    // extra is the growth rule's additional room.
    bool appendBytes(const char* p, int32_t n, int32_t extra) {
        if (m_hasBlock && n > 0 && n < m_capacity - m_length) {
            moveBytes(m_text + m_length, p, static_cast<size_t>(n));
            m_length += n;
            m_text[m_length] = 0;
            return true;
        }
        return appendGrowing(p, n, extra);
    }
    bool appendGrowing(const char* p, int32_t n, int32_t extra);
    // The decimal text of a 32-bit number: at most this many bytes.
    static constexpr int32_t kMaxDecimal = 11;
    template <typename T> bool appendDecimal(T v);
    void adoptBlock(char* block, int32_t capacity, int32_t length);
    void takeContentOf(StringBuffer& other);
    // Length of the text as a C string (up to the first NUL).
    int32_t cLength() const;

    uint8_t m_guard;
    uint8_t m_tag;
    uint8_t m_hasBlock;
    char* m_text;
    int32_t m_capacity;
    int32_t m_length;
    int32_t m_growthStep;
};

// True for the bytes keepNameChars keeps.
inline bool isNameByte(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z') || c == '!' || c == '-' || c == '.' || c == ':' || c == '_';
}

// The leading decimal number of a C string, read as intValue reads it.
int32_t leadingDecimalValue(const char* s);

// Formats v with "%d" into a buffer of the calling thread and returns it; the
// next call on the same thread overwrites it.
const char* formatIntStatic(int32_t v);

// A new StringBuffer (owned by the caller) holding the whole file, or null. A
// leading "file:///" is removed from the path and every '|' becomes ':'.
[[nodiscard]] StringBuffer* createFromFile(const XString& path, LogBase* log);

// Appends n hex characters decoded to bytes: pairs, the first character alone
// when n is odd. Characters are not validated. Nothing for null text or n 0.
[[nodiscard]] bool hexDecodeAppend(const char* hex, int32_t n, DataBuffer& out);

} // namespace tessaro
