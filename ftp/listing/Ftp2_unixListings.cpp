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

bool hasAsciiLetter(std::string_view s) {
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

std::string str(std::string_view s) {
    return std::string(s);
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

bool Ftp2::isType0Line(std::string_view line) {
    if (line.size() < 12) return false;
    const char* s = line.data();
    if (!(s[10] == ' ' || s[10] == '+') || !isOneOf(s[0], "-bcdlps")) return false;
    for (int k = 1; k <= 8; ++k)
        if (!isOneOf(s[k], "-rwxsTARS")) return false;
    return true;
}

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
    const char* pattern = m_listPattern.getString();
    if (std::strncmp(pattern, "\xEF\xBB\xBF", 3) == 0) pattern += 3;
    f.realPattern =
        *pattern != 0 && std::strcmp(pattern, "*") != 0 && std::strcmp(pattern, "*.*") != 0;
    // Matched against names as they are kept; a pattern the listing's
    // charset cannot hold stays as it is (and matches no such name).
    if (!keptForm(pattern, f.pattern)) f.pattern = pattern;
    currentUtc(f.now);
    return f;
}

void Ftp2::parseType0Line(std::string_view line, const Type0Filter& filter) {
    if (line.size() < 12) return;
    LineCursor c(line.data(), line.data() + line.size());
    std::string_view perms = c.field(" ");
    c.skip(" ");
    if (c.atEnd()) return;
    std::string_view links = c.field(" ");
    c.skip(" \t");
    if (c.atEnd()) return;
    bool folder = links == "folder";
    std::string_view group;
    if (!folder) {
        c.field(" \t"); // owner
        c.skip(" \t");
        if (c.atEnd()) return;
        group = c.field(" \t");
        c.skip(" \t");
        if (c.atEnd()) return;
    }
    std::string_view sizeText = c.field(" ");
    c.skip(" ");
    if (c.atEnd()) return;
    std::string_view month;
    if (hasAsciiLetter(sizeText)) {
        // No group column: this was the month, the size came a field earlier.
        month = sizeText;
        sizeText = folder ? std::string_view() : group;
    } else {
        month = c.field(" ");
        c.skip(" ");
        if (c.atEnd()) return;
    }
    std::string_view day = c.field(" ");
    c.skip(" ");
    if (c.atEnd()) return;
    std::string_view yearOrTime = c.field(" \t");
    // The name follows the one blank after the year or time, whole.
    c.skipOne(" \t");
    if (c.atEnd()) return;
    std::string_view name = c.restOfLine();

    if (filter.realPattern) {
        if (name == "." || name == "..") return;
        if (m_isBsd && !wildcardMatch(str(name).c_str(), filter.pattern.c_str(), true)) return;
    }
    ListedEntry entry;
    if (perms.front() == 'd')
        markDirectory(entry);
    else
        markFile(entry);
    if (perms.front() == 'l') {
        entry.isLink = true;
        // "name -> target": the blank before the arrow is no part of the name.
        size_t arrow = name.find("->");
        if (arrow != std::string_view::npos) {
            name = name.substr(0, arrow);
            if (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        }
    }
    if (name.empty()) return;
    setEntryName(entry, name);
    setEntrySize(entry, readSize(sizeText));
    setUnixDate(day, month, yearOrTime, entry, &filter.now);
    addDirEntry(entry);
}

void Ftp2::parseType0Listing(ExtPtrArray& lines, LogBase&) {
    const Type0Filter filter = type0Filter();
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln != nullptr) parseType0Line(lineText(*ln), filter);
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
