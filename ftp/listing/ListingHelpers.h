#pragma once

// Small text helpers shared by the listing parsers.

#include "core/containers/ExtPtrArray.h"
#include "core/os/FileTime64.h"
#include "core/text/StringBuffer.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro {

class SysTimeRec;

namespace ftplisting {

// One entry as a parser reads it, before the listing stores it. The name is a
// view into the line (or a field of it) and must outlive the store call.
struct ListedEntry {
    std::string_view name;
    int64_t size = 0;
    FileTime64 lastWrite; // also the access time
    FileTime64 creation;
    bool isDirectory = false;
    bool isFile = false;
    bool isLink = false;
    bool monthFromWord = false; // dated from a month's name
    bool sizeKnown = false;     // the size is a size fact of the server's
};

// A left-to-right reader over one line.
class LineCursor {
public:
    explicit LineCursor(const StringBuffer& line)
        : m_p(line.getString()), m_end(line.getString() + line.getSize()) {}
    LineCursor(const char* p, const char* end) : m_p(p), m_end(end) {}

    bool atEnd() const { return m_p >= m_end; }
    const char* pos() const { return m_p; }
    const char* end() const { return m_end; }
    // The bytes up to the first one in stops, or to the end.
    std::string_view field(const char* stops);
    void skip(const char* gap);
    // Passes over one byte when it is in gap.
    void skipOne(const char* gap);
    // The rest of the line, every byte kept: the line end is off already,
    // and a name's blanks, CR and LF are its own.
    std::string_view restOfLine() const { return {m_p, static_cast<size_t>(m_end - m_p)}; }

private:
    const char* m_p;
    const char* m_end;
};

// Parses a decimal int64 size: skips leading spaces, takes an optional sign,
// then reads digits until a non-digit. 0 (size unknown) without digits and
// for a value past the int64 range.
int64_t readSize(std::string_view text);
// Strips leading "0"s; nothing left gives "0".
std::string_view stripZeros(std::string_view text);
// 1 to 12 for "jan" to "dec" in any case, 13 for anything else.
int monthNumber(std::string_view name);
const char* monthName(int month); // "jan" ... "dec"; "" outside 1-12
bool containsText(std::string_view hay, const char* needle);
// sscanf over a bounded field: a NUL-terminated copy, cut at 255 bytes.
int scanField(std::string_view field, const char* format, int* a, int* b = nullptr,
              int* c = nullptr, int* d = nullptr, int* e = nullptr, int* f = nullptr);

// Splits at single blanks into owned StringBuffers (quoted: blanks inside
// double quotes do not split).
void splitFields(const StringBuffer& line, ExtPtrArray& out, bool quoted);
inline std::string_view fieldAt(const ExtPtrArray& fields, int32_t i) {
    auto* sb = static_cast<StringBuffer*>(fields.elementAt(i));
    return sb ? std::string_view(sb->getString(), sb->getSize()) : std::string_view();
}
inline std::string_view lineText(const StringBuffer& line) {
    return std::string_view(line.getString(), static_cast<size_t>(line.getSize()));
}
// How a Unix listing's lines that read two ways, with no line of a single
// reading to settle its style, are read: Usual takes the longer date (the
// style whose every line carries a time); ByAge the longer date for recent
// dates only (locales that print a time for those alone); Short the
// shorter date (a date-only style, the name holding the rest).
enum class ListingReading : uint8_t { Usual, ByAge, Short };

// The months (1 to 12) of a listing's month words (as its fields read,
// blank runs made one blank), from the month lists of the locales ls
// prints dates in: false when no list holds every word, or lists that do
// read a word as different months.
bool monthsOfWords(const std::vector<std::string>& words, std::vector<int>& months);

// Without the blanks, tabs, CR and LF StringBuffer::trimWhitespace takes off:
// at the start, or at both ends.
inline std::string_view leftTrimmedText(std::string_view t) {
    const size_t at = t.find_first_not_of(" \t\r\n");
    return at == std::string_view::npos ? std::string_view() : t.substr(at);
}
inline std::string_view trimmedText(std::string_view t) {
    t = leftTrimmedText(t);
    return t.substr(0, t.find_last_not_of(" \t\r\n") + 1);
}
// The lines of a listing held as one text, each without its line end. A
// text where most line ends are CR LF (or as many as bare LFs) ends its
// lines with CR LF only (a bare LF is a name's byte); any other text ends
// them with LF, and a CR is the line's (a name holding a line break must
// not plant a line of its own). The bytes after the last line end are a line of their own, as they
// are (so a listing that ends in a line end has a last empty line, and an empty text none).
class TextLines {
public:
    explicit TextLines(std::string_view text);
    bool next(std::string_view& line);
    bool endsWithCrLf() const { return m_crlf; }
    // Both line ends, or a bare CR: a name may hold a line break that
    // planted a line, and only a name list tells.
    bool mixedLineEnds() const { return m_mixed; }
    // At most this many lines.
    static int32_t count(std::string_view text);

private:
    const char* m_p;
    const char* m_end;
    bool m_done;
    bool m_crlf; // the listing's lines end with CR LF
    bool m_mixed;
};
// Lines cut at every LF (a listing split as StringBuffer::split cuts it)
// joined back into that listing.
void joinLines(const ExtPtrArray& lines, StringBuffer& out);
inline StringBuffer* lineAt(const ExtPtrArray& lines, int32_t i) {
    return static_cast<StringBuffer*>(lines.elementAt(i));
}
inline void trimAndCollapse(StringBuffer& line) {
    line.trimWhitespace();
    line.collapseWhitespace();
}

// A listing pattern as names are matched against it. "", "*" and "*.*"
// (after a leading UTF-8 byte-order mark) stand for every name, as they do
// in the listing command. Otherwise "*" is any run of characters, "?" one
// character and "[...]" one character of a set ("!" or "^" first takes the
// others, "a-z" a range, "]" first itself); every other byte stands for
// itself. A character is a UTF-8 sequence, or one byte that starts none.
// Only ASCII letters fold when case does not count.
class NamePattern {
public:
    explicit NamePattern(std::string_view pattern);
    bool everything() const { return m_everything; }
    // The pattern's text in another form (the charset names are kept in).
    void setText(std::string text) { m_text = std::move(text); }
    const std::string& text() const { return m_text; }
    bool matches(std::string_view name, bool caseSensitive) const;

private:
    std::string m_text;
    bool m_everything = true;
};

// "YYYYMMDDHHMMSS" (MLSD "modify", MDTM replies) as a UTC FILETIME; false
// when the six fields are not there, out cleared when they are no valid date.
[[nodiscard]] bool timestampToFileTime(std::string_view value, FileTime64& out);

// Entry fields.
inline void setEntryName(ListedEntry& entry, std::string_view name) {
    entry.name = name;
}
inline void setEntrySize(ListedEntry& entry, int64_t size) {
    entry.size = size;
}
inline void setEntryTimes(ListedEntry& entry, const FileTime64& t) {
    entry.lastWrite.copyFrom(t);
    entry.creation.copyFrom(t);
}
inline void markFile(ListedEntry& entry) {
    entry.isFile = true;
    entry.isDirectory = false;
}
inline void markDirectory(ListedEntry& entry) {
    entry.isDirectory = true;
    entry.isFile = false;
}
// The record as a FILETIME into all three times; zero when it is no valid date.
void setEntryTimesFrom(ListedEntry& entry, const SysTimeRec& st);
// A listed wall-clock time into the entry's times; false, the entry as it
// was, when the numbers name no day or time.
bool setListedTime(int y, int mo, int d, int h, int mi, int sec, ListedEntry& entry);

} // namespace ftplisting
} // namespace tessaro
