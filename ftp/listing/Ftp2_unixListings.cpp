// The column listings of Unix-like servers and their relatives (Types 0 to 4).

#include "core/log/LogBase.h"
#include "core/os/DateParser.h"
#include "core/os/SysTimeRec.h"
#include "core/text/TextSearch.h"
#include "ftp/Ftp2.h"
#include "ftp/listing/ListingHelpers.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace tessaro {

using namespace ftplisting;

namespace {

bool isOneOf(char c, const char* set) {
    return c != 0 && std::strchr(set, c) != nullptr;
}

// The Type 3 shape: NAME.EXT;VERSION size date time [owner] (protection).
bool isType3Entry(const ExtPtrArray& f) {
    if (f.getSize() != 6) return false;
    std::string_view name = fieldAt(f, 0), owner = fieldAt(f, 4), prot = fieldAt(f, 5);
    return containsText(name, ".") && containsText(name, ";") && owner.size() >= 1 &&
           owner.front() == '[' && owner.back() == ']' && prot.size() >= 1 && prot.front() == '(' &&
           prot.back() == ')';
}

} // namespace

bool Ftp2::isType0Listing(ExtPtrArray& lines, LogBase&) {
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln != nullptr && isType0Line(lineText(*ln))) return true;
    }
    return false;
}

bool Ftp2::isType1Listing(ExtPtrArray& lines, LogBase&) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr || ln->getSize() < 12) continue;
        const char* s = ln->getString();
        if (s[2] != '-' || s[5] != '-' || !digit(s[0]) || !digit(s[1]) || !digit(s[3]) ||
            !digit(s[4]))
            return false;
    }
    return true;
}

bool Ftp2::isType3Listing(ExtPtrArray& lines, LogBase&) {
    // Reads trimmed and collapsed copies: the lines stay whole for the
    // parsers of the formats tested next (their names keep their blanks).
    ExtPtrArray fields;
    fields.setOwnsItems(true);
    StringBuffer line;
    int32_t n = lines.getSize();
    for (int32_t i = 0; i < n; ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        line.setSb(*ln);
        trimAndCollapse(line);
        splitFields(line, fields, false);
        if (fields.getSize() == 1 && i + 1 < n && containsText(fieldAt(fields, 0), ".") &&
            containsText(fieldAt(fields, 0), ";")) {
            // A long name on a line of its own: its details follow.
            StringBuffer* next = lineAt(lines, i + 1);
            if (next != nullptr) {
                line.appendChar(' ');
                line.appendSb(*next);
                trimAndCollapse(line);
                splitFields(line, fields, false);
            }
            ++i;
        }
        if (isType3Entry(fields)) return true;
    }
    return false;
}

bool Ftp2::isType2Listing(ExtPtrArray& lines, LogBase&) {
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        const std::string_view t = trimmedText(lineText(*ln));
        if (t.size() < 12) continue;
        if ((t.substr(0, 3) == "d [" || t.substr(0, 3) == "- [") && t[11] == ']') return true;
    }
    return false;
}

bool Ftp2::isType4Listing(ExtPtrArray& lines, LogBase&) {
    int32_t n = lines.getSize();
    for (int32_t i = n > 5 ? n - 5 : 0; i < n; ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln != nullptr && ln->contains("Total number of batches listed")) return true;
    }
    return false;
}

Ftp2::Type0Filter Ftp2::type0Filter() const {
    // With a real pattern, "." and ".." go; BSD-44 servers ignore the pattern
    // of LIST, so their names are matched here.
    Type0Filter f;
    f.pattern = NamePattern(m_listPattern.getString());
    // Matched against names as they are kept; a pattern the listing's
    // charset cannot hold stays as it is (and matches no such name).
    std::string kept;
    if (keptForm(f.pattern.text(), kept)) f.pattern.setText(std::move(kept));
    currentUtc(f.now);
    return f;
}

namespace {

bool digitsOnly(std::string_view s, size_t minLen, size_t maxLen) {
    if (s.size() < minLen || s.size() > maxLen) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Digits and punctuation at fixed places: "d" a digit, any other byte itself.
bool fitsMask(std::string_view s, std::string_view mask) {
    if (s.size() != mask.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (mask[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != mask[i]) return false;
    return true;
}

// The type and the first eight permission bytes of a Unix line.
bool hasType0Perms(std::string_view s) {
    if (s.size() < 10 || !isOneOf(s[0], "-bcdlps")) return false;
    for (size_t k = 1; k <= 8; ++k)
        if (!isOneOf(s[k], "-rwxsTARS")) return false;
    return true;
}

// The fields a Unix line's shape is read from: the permissions, up to five
// columns and the date. The name is not cut into fields.
constexpr int kType0Fields = 10;
struct Type0Fields {
    std::string_view f[kType0Fields];
    int n = 0;
};

Type0Fields type0Fields(std::string_view line) {
    Type0Fields out;
    LineCursor c(line.data(), line.data() + line.size());
    while (out.n < kType0Fields && !c.atEnd()) {
        out.f[out.n++] = c.field(" \t");
        c.skip(" \t");
    }
    return out;
}

// The columns between the permissions and the date (c[0] to c[k-1]): link
// count, owner, group or not, size; or "folder" and the size. A device
// lists "major, minor" (one field or two) where the size stands.
bool columnsFit(const std::string_view* c, int k, char type, std::string_view& size) {
    if (k < 2) return false;
    auto restFits = [&](int rest) {
        if (rest == 1) return c[0] == "folder";
        return (rest == 2 || rest == 3) && digitsOnly(c[0], 1, 20);
    };
    if (type == 'b' || type == 'c') {
        size = std::string_view();
        if (c[k - 2].size() >= 2 && c[k - 2].back() == ',' &&
            digitsOnly(c[k - 2].substr(0, c[k - 2].size() - 1), 1, 10) &&
            digitsOnly(c[k - 1], 1, 10) && restFits(k - 2))
            return true;
        const size_t comma = c[k - 1].find(',');
        if (comma != std::string_view::npos && digitsOnly(c[k - 1].substr(0, comma), 1, 10) &&
            digitsOnly(c[k - 1].substr(comma + 1), 1, 10) && restFits(k - 1))
            return true;
    }
    size = c[k - 1];
    return digitsOnly(size, 1, 20) && restFits(k - 1);
}

// A date of a Unix line, from f[at]: how many fields it takes, and its form.
struct Type0Date {
    enum Form { MonthDay, DayMonth, Iso } form = MonthDay;
    int fields = 0; // 0: no date starts there
};

bool isTimeOfDay(std::string_view s) {
    const size_t colon = s.find(':');
    return colon != std::string_view::npos && digitsOnly(s.substr(0, colon), 1, 2) &&
           digitsOnly(s.substr(colon + 1), 2, 2);
}

// A month as ls names it in any language: a word (letters, or bytes of
// another script), never a number, a time or an ISO date.
bool isMonthName(std::string_view s) {
    if (s.find(':') != std::string_view::npos) return false;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// The dates Unix lines carry: "Jan 5 10:20" and "Jan 5 2009"; the same with
// the day first ("5. Jan 10:20", as some languages have it); "2024-01-31
// 12:00"; and "2024-01-31 12:00:00.123456789 +0100".
Type0Date dateAt(const Type0Fields& t, int i) {
    Type0Date d;
    if (i + 1 >= t.n) return d;
    const std::string_view a = t.f[i], b = t.f[i + 1];
    if (fitsMask(a, "dddd-dd-dd")) {
        d.form = Type0Date::Iso;
        if (fitsMask(b, "dd:dd")) {
            d.fields = 2;
        } else if (b.size() >= 8 && fitsMask(b.substr(0, 8), "dd:dd:dd") &&
                   (b.size() == 8 || (b[8] == '.' && digitsOnly(b.substr(9), 1, 9))) &&
                   i + 2 < t.n) {
            const std::string_view zone = t.f[i + 2];
            if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
                digitsOnly(zone.substr(1), 4, 4))
                d.fields = 3;
        }
        return d;
    }
    if (i + 2 >= t.n) return d;
    const std::string_view yearOrTime = t.f[i + 2];
    if (!isTimeOfDay(yearOrTime) && !digitsOnly(yearOrTime, 4, 4)) return d;
    if (isMonthName(a) && digitsOnly(b, 1, 2)) {
        d.form = Type0Date::MonthDay;
        d.fields = 3;
    } else if (isMonthName(b) &&
               (digitsOnly(a, 1, 2) || (a.size() >= 2 && a.back() == '.' &&
                                        digitsOnly(a.substr(0, a.size() - 1), 1, 2)))) {
        d.form = Type0Date::DayMonth;
        d.fields = 3;
    }
    return d;
}

} // namespace

bool Ftp2::isType0Line(std::string_view line) {
    return line.size() >= 12 && (line[10] == ' ' || line[10] == '+') && hasType0Perms(line);
}

Ftp2::LineRead Ftp2::parseType0Line(std::string_view line, const Type0Filter& filter) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return LineRead::NoEntry;
    const Type0Fields t = type0Fields(line);
    // ls heads its listing with the blocks the folder uses.
    if (t.n == 2 && t.f[0] == "total" && digitsOnly(t.f[1], 1, 20)) return LineRead::NoEntry;
    if (t.f[0].data() != line.data() || !hasType0Perms(t.f[0])) return LineRead::Unreadable;
    const char type = t.f[0].front();

    // The first date whose columns before it fit a shape: the name follows
    // the one blank after it, whole. A line no shape fits is not guessed at.
    std::string_view size, name;
    int at = 0;
    Type0Date date;
    for (int i = 3; i <= 6 && date.fields == 0; ++i) {
        date = dateAt(t, i);
        if (date.fields == 0 || !columnsFit(&t.f[1], i - 1, type, size)) {
            date.fields = 0;
            continue;
        }
        const std::string_view last = t.f[i + date.fields - 1];
        const char* after = last.data() + last.size();
        const char* end = line.data() + line.size();
        if (after + 1 >= end) return LineRead::Unreadable;
        name = std::string_view(after + 1, static_cast<size_t>(end - after - 1));
        at = i;
    }
    if (date.fields == 0) return LineRead::Unreadable;

    if (type == 'l') {
        // "name -> target": the name ends at the arrow with its blanks. Two
        // arrows leave it open where the name ends.
        const size_t arrow = name.find(" -> ");
        if (arrow != std::string_view::npos) {
            if (name.find(" -> ", arrow + 1) != std::string_view::npos) return LineRead::Unreadable;
            name = name.substr(0, arrow);
        }
    }
    if (name.empty()) return LineRead::Unreadable;
    if (!filter.pattern.everything()) {
        if (name == "." || name == "..") return LineRead::NoEntry;
        if (m_isBsd && !filter.pattern.matches(name, true)) return LineRead::NoEntry;
    }
    ListedEntry entry;
    if (type == 'd')
        markDirectory(entry);
    else
        markFile(entry);
    entry.isLink = type == 'l';
    setEntryName(entry, name);
    setEntrySize(entry, readSize(size));
    if (date.form == Type0Date::Iso) {
        setIsoDate(t.f[at], t.f[at + 1], entry);
    } else if (date.form == Type0Date::MonthDay) {
        setUnixDate(t.f[at + 1], t.f[at], t.f[at + 2], entry, &filter.now);
    } else {
        std::string_view day = t.f[at];
        if (day.back() == '.') day.remove_suffix(1);
        setUnixDate(day, t.f[at + 1], t.f[at + 2], entry, &filter.now);
    }
    addDirEntry(entry);
    return LineRead::Entry;
}

void Ftp2::parseType0Listing(ExtPtrArray& lines, LogBase&) {
    const Type0Filter filter = type0Filter();
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln != nullptr && parseType0Line(lineText(*ln), filter) == LineRead::Unreadable)
            ++m_unreadListingLines;
    }
}

void Ftp2::parseType1Listing(ExtPtrArray& lines, LogBase&) {
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr || ln->getSize() < 12) continue;
        const char* s = ln->getString();
        const char* end = s + ln->getSize();
        int month = 0;
        if (scanField(std::string_view(s, 2), "%02d", &month) != 1 || month < 1 || month > 12)
            continue;

        const char* p = s + 3;
        const char* dayStart = p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        std::string day(dayStart, p);
        if (p < end) ++p; // separator
        std::string year;
        if (end - p >= 3 && p[0] == '2' && p[1] == '0' && p[2] >= '0' && p[2] <= '9') {
            // A four-digit year from this century is read whole.
            const char* y = p;
            p += 4 <= end - p ? 4 : end - p;
            year.assign(y, p);
        } else {
            int yy = 0;
            if (scanField(std::string_view(p, static_cast<size_t>(end - p < 2 ? end - p : 2)),
                          "%02d", &yy) != 1)
                continue;
            // A four-digit year of another century: all four digits count.
            if (end - p >= 4 && std::isdigit(static_cast<unsigned char>(p[2])) &&
                std::isdigit(static_cast<unsigned char>(p[3])) &&
                !(p + 4 < end && std::isdigit(static_cast<unsigned char>(p[4])))) {
                year.assign(p, p + 4);
                p += 4;
            } else {
                year = std::to_string(yy >= 75 ? 1900 + yy : 2000 + yy);
                p += end - p < 2 ? end - p : 2;
            }
        }
        if (p < end) ++p; // passed over unexamined
        LineCursor c(p, end);
        c.skip(" \t");
        std::string time(c.field(" \t"));
        if (time.size() >= 2) {
            std::string_view tail(time.data() + time.size() - 2, 2);
            bool am = tail == "AM" || tail == "am", pm = tail == "PM" || tail == "pm";
            if (am || pm) {
                int hour = 0;
                bool read = scanField(std::string_view(time.data(), 2), "%02d", &hour) == 1;
                if (am && read && hour == 12) time.replace(0, 2, "00");
                if (pm && read && hour < 12) {
                    char hh[16];
                    std::snprintf(hh, sizeof hh, "%02d", hour + 12);
                    time.replace(0, 2, hh);
                }
                time.resize(time.size() - 2);
            }
        }
        c.skip(" \t");
        std::string_view mark = c.field(" \t");
        const bool isDir = containsText(mark, "<");
        // The size column ends one blank before the name; "<DIR>" is padded
        // to that column.
        if (isDir)
            c.skip(" \t");
        else
            c.skipOne(" \t");
        std::string_view name = c.restOfLine();
        if (name.empty()) continue;

        ListedEntry entry;
        if (isDir) {
            markDirectory(entry);
        } else {
            markFile(entry);
            setEntrySize(entry, readSize(mark));
        }
        setEntryName(entry, name);
        std::string text = day + " " + monthName(month) + " " + year + " " + time + ":00";
        SysTimeRec st;
        if (!DateParser::parseRfc822Date(text.c_str(), st)) st.clear();
        setEntryTimesFrom(entry, st);
        addDirEntry(entry);
    }
}

void Ftp2::parseType2Listing(ExtPtrArray& lines, LogBase&) {
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        // The line as its test read it: from its first non-blank; blanks
        // and tabs alike part the columns before the name.
        const std::string_view line = leftTrimmedText(lineText(*ln));
        if (line.size() < 12) continue;
        const char* s = line.data();
        if ((s[1] != ' ' && s[1] != '\t') || s[2] != '[') continue;
        const char* close = static_cast<const char*>(std::memchr(s, ']', line.size()));
        if (close == nullptr) continue;
        LineCursor c(close + 1, s + line.size());
        c.skip(" \t");
        if (c.atEnd()) continue;
        c.field(" \t"); // owner
        c.skip(" \t");
        if (c.atEnd()) continue;
        std::string_view sizeText = c.field(" \t");
        c.skip(" \t");
        if (c.atEnd()) continue;
        std::string_view month = c.field(" \t");
        c.skip(" \t");
        if (c.atEnd()) continue;
        std::string_view day = c.field(" \t");
        c.skip(" \t");
        if (c.atEnd()) continue;
        std::string_view yearOrTime = c.field(" \t");
        // These servers pad up to the name: its leading blanks cannot be
        // told from the padding, its trailing ones can.
        c.skip(" \t");
        if (c.atEnd()) continue;
        std::string_view name = c.restOfLine();
        if (name.empty()) continue;

        ListedEntry entry;
        if (s[0] == 'd')
            markDirectory(entry);
        else
            markFile(entry);
        setEntryName(entry, name);
        setEntrySize(entry, readSize(sizeText));
        setUnixDate(day, month, yearOrTime, entry);
        addDirEntry(entry);
    }
}

void Ftp2::parseType3Listing(ExtPtrArray& lines, LogBase&) {
    StringBuffer all;
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        all.appendSb(*ln);
        all.appendChar('\n');
    }
    const char* s = all.getString();
    const char* end = s + all.getSize();
    const char* pos = s;
    ExtPtrArray fields;
    fields.setOwnsItems(true);
    // Each step consumes at least one line or one entry, and the searches
    // below only look forward from pos, so the walk stays linear.
    const char* nextParen = nullptr;
    while (pos < end) {
        if (nextParen == nullptr || nextParen < pos)
            nextParen =
                static_cast<const char*>(std::memchr(pos, ')', static_cast<size_t>(end - pos)));
        if (nextParen == nullptr) break;
        const char* lf =
            static_cast<const char*>(std::memchr(pos, '\n', static_cast<size_t>(end - pos)));
        if (lf != nullptr && lf < nextParen) {
            std::string_view firstLine(pos, static_cast<size_t>(lf - pos));
            const char* lf2 = static_cast<const char*>(
                std::memchr(lf + 1, '\n', static_cast<size_t>(end - lf - 1)));
            if (containsText(firstLine, "No privilege") || (lf2 != nullptr && lf2 < nextParen)) {
                pos = lf + 1;
                continue;
            }
        }
        StringBuffer entryText(pos, static_cast<int32_t>(nextParen + 1 - pos), 0);
        pos = nextParen + 1;
        trimAndCollapse(entryText);
        entryText.trimWhitespace();
        splitFields(entryText, fields, false);
        if (!isType3Entry(fields)) continue;

        std::string time(fieldAt(fields, 3));
        if (std::count(time.begin(), time.end(), ':') == 1) time += ":00";
        std::string date(fieldAt(fields, 2));
        if (std::count(date.begin(), date.end(), '-') != 2 ||
            std::count(time.begin(), time.end(), ':') != 2)
            continue;
        size_t d1 = date.find('-'), d2 = date.find('-', d1 + 1);
        if (monthNumber(std::string_view(date).substr(d1 + 1, d2 - d1 - 1)) == 13) continue;
        std::string text = date + " " + time;
        for (char& ch : text) {
            if (ch == '-')
                ch = ' ';
            else if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        }
        std::string_view blocks = fieldAt(fields, 1);
        size_t slash = blocks.find('/');
        if (slash != std::string_view::npos) blocks.remove_prefix(slash + 1);
        int64_t count = readSize(blocks);
        // A count whose bytes pass the int64 range gives an unknown size.
        if (count > INT64_MAX / 512 || count < INT64_MIN / 512) count = 0;

        ListedEntry entry;
        std::string_view name = fieldAt(fields, 0);
        // Directories are listed as NAME.DIR;VERSION: look before the version.
        std::string_view base = name.substr(0, name.rfind(';'));
        if (base.size() >= 4 && base.substr(base.size() - 4) == ".DIR")
            markDirectory(entry);
        else
            markFile(entry);
        setEntryName(entry, name);
        setEntrySize(entry, count * 512);
        SysTimeRec st;
        if (!DateParser::parseRfc822Date(text.c_str(), st)) st.clear();
        setEntryTimesFrom(entry, st);
        addDirEntry(entry);
    }
}

void Ftp2::parseType4Listing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray fields;
    fields.setOwnsItems(true);
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        splitFields(*ln, fields, false);
        if (fields.getSize() < 9) continue;
        std::string name;
        for (int32_t k = 8; k < fields.getSize(); ++k) {
            StringBuffer piece(*static_cast<StringBuffer*>(fields.elementAt(k)));
            trimAndCollapse(piece);
            if (piece.getSize() == 0) continue;
            if (!name.empty()) name += ' ';
            name.append(piece.getString(), static_cast<size_t>(piece.getSize()));
        }
        if (name.empty()) continue;
        ListedEntry entry;
        markFile(entry);
        setEntryName(entry, name);
        setEntrySize(entry, readSize(fieldAt(fields, 4)));
        setUnixDate(fieldAt(fields, 6), fieldAt(fields, 5), fieldAt(fields, 7), entry);
        addDirEntry(entry);
    }
}

} // namespace tessaro
