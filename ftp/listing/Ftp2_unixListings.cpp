// The column listings of Unix-like servers and their relatives (Types 0 to 4).

#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/os/DateParser.h"
#include "core/os/SysTimeRec.h"
#include "core/text/TextSearch.h"
#include "ftp/Ftp2.h"
#include "ftp/listing/ListingHelpers.h"

#include <algorithm>
#include <bit>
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
    f.reading = m_listingReading;
    f.utf8 = m_namesCodePage == 0 || m_namesCodePage == 65001;
    return f;
}

namespace {

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool digitsOnly(std::string_view s, size_t minLen, size_t maxLen) {
    if (s.size() < minLen || s.size() > maxLen) return false;
    for (char c : s)
        if (!isAsciiDigit(c)) return false;
    return true;
}

// The value of a run of ASCII digits the caller checked (at most 9).
int digitsValue(std::string_view s) {
    int v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v;
}

// Digits and punctuation at fixed places: "d" a digit, any other byte itself.
bool fitsMask(std::string_view s, std::string_view mask) {
    if (s.size() != mask.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (mask[i] == 'd' ? !isAsciiDigit(s[i]) : s[i] != mask[i]) return false;
    return true;
}

// The type and the first eight permission bytes of a Unix line. The test
// of a listing takes the usual letters; a line is read with 'l' and 't' too
// (mandatory locking and the sticky bit as some systems show them).
bool isPermLetter(char c, bool anyLine) {
    switch (c) {
    case '-':
    case 'r':
    case 'w':
    case 'x':
    case 's':
    case 'T':
    case 'A':
    case 'R':
    case 'S':
        return true;
    case 't':
    case 'l':
    case 'L':
        return anyLine;
    default:
        return false;
    }
}
bool hasType0Perms(std::string_view s, bool anyLine) {
    if (s.size() < 10 || !isOneOf(s[0], "-bcdlps")) return false;
    for (size_t k = 1; k <= 8; ++k)
        if (!isPermLetter(s[k], anyLine)) return false;
    return true;
}

// A size as ls prints it: digits (any number of them: too many for 64
// bits is an unknown size), or a human-readable one ("1.2K", "1,2M", "12G").
bool isSizeField(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isAsciiDigit(s[i]))
        ++i;
    if (i == 0) return false;
    if (i == s.size()) return true;
    // The decimal sign: '.', ',' or the Arabic one (U+066B, ps_AF's).
    const size_t sign = s.substr(i, 2) == "\xD9\xAB" ? 2 : 1;
    if ((s[i] == '.' || s[i] == ',' || sign == 2) && i + sign < s.size() &&
        isAsciiDigit(s[i + sign])) {
        i += sign + 1;
        while (i < s.size() && isAsciiDigit(s[i]))
            ++i;
    }
    return i + 1 == s.size() && isOneOf(s[i], "kKMGTPEZYRQ");
}

// The fields a Unix line's shape is read from: the permissions, up to five
// columns, up to five date fields and the name's first. The rest of the
// name is not cut into fields.
constexpr int kType0Fields = 12;
struct Type0Fields {
    std::string_view f[kType0Fields];
    char cls[kType0Fields];
    int n = 0;
};

// Hours, minutes and seconds of "H:MM", "HH:MM:SS" (a fraction after the
// seconds allowed), "10:20PM" or "HH.MM"; false for anything else. The
// values are checked where the time is set.
struct TimeOfDay {
    int hour = 12, minute = 0, second = 0;
    bool fraction = false;
};
bool readTime(std::string_view s, TimeOfDay& t) {
    size_t i = 0;
    while (i < s.size() && isAsciiDigit(s[i]))
        ++i;
    if (i < 1 || i > 2 || i + 3 > s.size()) return false;
    const char sep = s[i];
    if ((sep != ':' && sep != '.') || !isAsciiDigit(s[i + 1]) || !isAsciiDigit(s[i + 2]))
        return false;
    int h = digitsValue(s.substr(0, i));
    const int m = digitsValue(s.substr(i + 1, 2));
    int sec = 0;
    std::string_view rest = s.substr(i + 3);
    if (sep == '.') {
        if (!rest.empty()) return false;
    } else if (rest.size() >= 3 && rest[0] == ':' && isAsciiDigit(rest[1]) &&
               isAsciiDigit(rest[2])) {
        sec = digitsValue(rest.substr(1, 2));
        rest.remove_prefix(3);
        if (!rest.empty() && rest[0] == '.' && digitsOnly(rest.substr(1), 1, 9)) {
            t.fraction = true;
            rest = std::string_view();
        }
    }
    if (rest == "PM" || rest == "pm" || rest == "AM" || rest == "am") {
        if (rest[0] == 'P' || rest[0] == 'p')
            h = h == 12 ? 12 : h + 12;
        else if (h == 12)
            h = 0;
    } else if (!rest.empty()) {
        return false;
    }
    // "24:00" is a time of the colon's shape (and no valid time: the entry's
    // time is unknown); a dot parts other numbers too.
    if (sep == '.' && (h > 23 || m > 59)) return false;
    t.hour = h;
    t.minute = m;
    t.second = sec;
    return true;
}

// The digit groups of a field such as "12月", "2009년" or "2009年11月12日":
// each one to four digits followed by letters of another script. Up to
// three; 0 when the field is not made of such groups.
int digitGroups(std::string_view s, int* out) {
    int n = 0;
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        while (i < s.size() && isAsciiDigit(s[i]))
            ++i;
        if (i == start || i - start > 4 || i == s.size() ||
            static_cast<unsigned char>(s[i]) < 0x80 || n == 3)
            return 0;
        out[n++] = digitsValue(s.substr(start, i - start));
        while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80)
            ++i;
    }
    return n;
}

// A word: letters (of any script) and no ':'; digits may stand in it
// ("U7l", "4-\xD1\x80" and "4g" are month names, "26.\xC2\xA0lis" a day and month
// joined by a no-break space).
bool isWord(std::string_view s) {
    bool letter = false;
    for (char c : s) {
        if (c == ':') return false;
        letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 static_cast<unsigned char>(c) >= 0x80;
    }
    return letter;
}

// One letter per kind of date field:
//   n  one or two digits          y  four digits (a dot after them allowed)
//   d  a day or month with a dot  q  day and month, "13.12."
//   w  a word (a month name)      j  a word that starts with a digit
//   s S C  one, two, three digit groups of another script ("12\xE6\x9C\x88")
//   t  a time of day              F  a time with a fraction of a second
//   I  "2024-01-31"               i  "01-31"
//   z  a zone, "+0100"            ?  anything else
char dateClass(std::string_view s) {
    if (s.empty()) return '?';
    if (isAsciiDigit(s[0])) {
        size_t k = 1;
        while (k < s.size() && isAsciiDigit(s[k]))
            ++k;
        if (k == s.size()) return k <= 2 ? 'n' : k == 4 ? 'y' : '?';
        const char next = s[k];
        if (k == 4 && next == '.' && k + 1 == s.size()) return 'y';
        TimeOfDay t;
        if ((next == ':' || next == '.') && readTime(s, t)) return t.fraction ? 'F' : 't';
        if (next == '.' && k <= 2) {
            if (k + 1 == s.size()) return 'd';
            size_t j = k + 1;
            while (j < s.size() && isAsciiDigit(s[j]))
                ++j;
            if (j > k + 1 && j - k - 1 <= 2 && j + 1 == s.size() && s[j] == '.') return 'q';
        }
        if (next == '-' && fitsMask(s, "dddd-dd-dd")) return 'I';
        if (next == '-' && fitsMask(s, "dd-dd")) return 'i';
        int groups[3];
        switch (digitGroups(s, groups)) {
        case 1:
            return 's';
        case 2:
            return 'S';
        case 3:
            return 'C';
        default:
            return isWord(s) ? 'j' : '?';
        }
    }
    if ((s[0] == '+' || s[0] == '-') && s.size() == 5 && digitsOnly(s.substr(1), 4, 4)) return 'z';
    return isWord(s) ? 'w' : '?';
}

// Every line is cut here: a plain loop over the two gap bytes.
void type0Fields(std::string_view line, Type0Fields& out) {
    out.n = 0;
    const char* p = line.data();
    const char* end = p + line.size();
    while (out.n < kType0Fields && p < end) {
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t')
            ++p;
        out.f[out.n] = std::string_view(start, static_cast<size_t>(p - start));
        out.cls[out.n] = 0; // classed when a date is looked for there
        ++out.n;
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
    }
}

// The columns between the permissions and the date (c[0] to c[k-1]): link
// count, owner, group or not, size; or "folder" and the size. A device
// lists "major, minor" (one field or two) where the size stands.
bool columnsFit(const std::string_view* c, int k, char type, std::string_view& size) {
    if (k < 2) return false;
    auto restFits = [&](int rest) {
        if (rest == 1) return c[0] == "folder";
        // Owner and group, or a link count and the owner.
        return rest == 2 || (rest == 3 && digitsOnly(c[0], 1, SIZE_MAX));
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
    return isSizeField(size) && restFits(k - 1);
}

// The date shapes ls prints in the languages it knows and the time styles
// it has, and the shapes servers print, as the field letters of dateClass
// ('w' also stands for a 'j' word). Roles: M month, D day, A year or time,
// Y year, m a month's number, J a day joined to its month, G digit groups
// (year, month and day, or month and day before a time), Q day and month,
// I an ISO date, i an ISO month and day, T a time, Z a zone (not applied:
// the listed wall-clock time is kept, as for every other Unix line). A zone
// stands only after a time with a fraction, as full-iso prints it.
struct DateShape {
    const char* cls;
    const char* roles;
    int n;
};
constexpr DateShape kDateShapes[] = {
    {"IFz", "ITZ", 3},   {"It", "IT", 2},       {"I", "I", 1},         {"it", "iT", 2},
    {"wnt", "MDA", 3},   {"wny", "MDA", 3},     {"wnn", "MDA", 3},     {"wwnt", "MMDA", 4},
    {"wwny", "MMDA", 4}, {"wwwnt", "MMMDA", 5}, {"wwwny", "MMMDA", 5}, {"nwt", "DMA", 3},
    {"nwy", "DMA", 3},   {"dwt", "DMA", 3},     {"dwy", "DMA", 3},     {"nwwt", "DMMA", 4},
    {"nwwy", "DMMA", 4}, {"dwwt", "DMMA", 4},   {"dwwy", "DMMA", 4},   {"nwny", "DMmA", 4},
    {"tnwn", "TDMm", 4}, {"ddt", "DMA", 3},     {"ddy", "DMA", 3},     {"qt", "QA", 2},
    {"qy", "QA", 2},     {"jt", "JA", 2},       {"jy", "JA", 2},       {"ywn", "YMD", 3},
    {"snt", "MDA", 3},   {"sny", "MDA", 3},     {"sst", "GGA", 3},     {"St", "GA", 2},
    {"sss", "GGG", 3},   {"sS", "GG", 2},       {"Ss", "GG", 2},       {"C", "G", 1},
    {"wn", "MD", 2},
};
// A month and day alone ("+%b %e"): any name may begin with what reads as
// the time or year of the other shapes.
bool isBareMonthDay(const DateShape& s) {
    return std::strcmp(s.cls, "wn") == 0;
}

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// A month word as English: the abbreviations ls prints there, the full
// names (what "+%B" prints) and "Sept", in any case ("Mayrnt" is March in
// one language, "Jang" April in another); 13 for any other word, which the
// locale lists read.
int monthOfWord(std::string_view w) {
    const int m = monthNumber(w);
    if (m <= 12 || w.size() < 4) return m;
    static const char* const kFull[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};
    for (int i = 0; i < 12; ++i) {
        const std::string_view full(kFull[i]);
        if (equalsAsciiNoCase(w, full)) return i + 1;
    }
    return equalsAsciiNoCase(w, "sept") ? 9 : 13;
}

// A date read from its fields: year 0 when the year rule picks it, month
// 13 when the listing names it in a language not read here.
struct DateParts {
    int year = 0, month = 13, day = 0;
    TimeOfDay time;
    bool hasYear = false;
    bool monthWord = false;     // the month is named in a word
    int ruleMonth = 0;          // the month the year rule takes
    std::string_view monthText; // the word (or words) naming the month
};

// Fields with their blank runs made one blank, as month words are listed.
void collapsedWords(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        const bool blank = s[i] == ' ' || s[i] == '\t';
        if (!blank)
            out.push_back(s[i]);
        else if (out.empty() || out.back() != ' ')
            out.push_back(' ');
    }
}

// The number a day or month field holds ("5", "5.", "5日").
int fieldNumber(std::string_view f) {
    size_t k = 0;
    while (k < f.size() && isAsciiDigit(f[k]))
        ++k;
    return digitsValue(f.substr(0, k < 3 ? k : 2));
}

// The shape's fields into the date; false when a field is not of the shape
// after all (a year of one digit). The numbers are checked where the time
// is set: an impossible date leaves the entry's time unknown.
bool readDate(const Type0Fields& t, int at, const DateShape& shape, DateParts& d) {
    int groups[3], nGroups = 0;
    for (int k = 0; shape.cls[k] != 0; ++k) {
        const std::string_view f = t.f[at + k];
        const char cls = shape.cls[k];
        switch (shape.roles[k]) {
        case 'M':
            if (t.cls[at + k] == 'w' || t.cls[at + k] == 'j') {
                const char* from = d.monthText.empty() ? f.data() : d.monthText.data();
                d.monthText =
                    std::string_view(from, static_cast<size_t>(f.data() + f.size() - from));
                d.monthWord = true;
                if (d.month > 12) {
                    // The year rule takes the month the word is read as
                    // ("Dez" is December there too).
                    d.month = monthOfWord(f);
                    d.ruleMonth = d.month;
                }
                break;
            }
            d.month = fieldNumber(f);
            break;
        case 'm':
            d.month = fieldNumber(f);
            d.monthWord = false;
            break;
        case 'J': {
            d.day = fieldNumber(f);
            d.monthWord = true;
            // "26.\u00A0lis": the word after the day's dot and the no-break
            // space (one byte in single-byte charsets).
            d.monthText = f.substr(f.find('.') + 1);
            if (d.monthText.substr(0, 2) == "\xC2\xA0")
                d.monthText.remove_prefix(2);
            else if (d.monthText.substr(0, 1) == "\xA0")
                d.monthText.remove_prefix(1);
            break;
        }
        case 'D':
            d.day = fieldNumber(f);
            break;
        case 'Q': {
            const size_t dot = f.find('.');
            d.day = digitsValue(f.substr(0, dot));
            d.month = digitsValue(f.substr(dot + 1, f.size() - dot - 2));
            break;
        }
        case 'A':
        case 'T':
            if (cls == 't' || cls == 'F') {
                (void)readTime(f, d.time); // its class says it reads
            } else if (cls == 'y') {
                d.year = digitsValue(f.substr(0, 4));
                d.hasYear = true;
            } else {
                // Two digits: the date text's rule, 00-49 2000 on.
                if (f.size() != 2) return false;
                const int yy = digitsValue(f);
                d.year = yy > 49 ? 1900 + yy : 2000 + yy;
                d.hasYear = true;
            }
            break;
        case 'Y':
            d.year = digitsValue(f.substr(0, 4));
            d.hasYear = true;
            break;
        case 'G': {
            int g[3];
            const int n = digitGroups(f, g);
            for (int j = 0; j < n && nGroups < 3; ++j)
                groups[nGroups++] = g[j];
            break;
        }
        case 'I':
            d.year = digitsValue(f.substr(0, 4));
            d.month = digitsValue(f.substr(5, 2));
            d.day = digitsValue(f.substr(8, 2));
            d.hasYear = true;
            break;
        case 'i':
            d.month = digitsValue(f.substr(0, 2));
            d.day = digitsValue(f.substr(3, 2));
            break;
        default: // 'Z'
            break;
        }
    }
    if (nGroups == 3) {
        d.year = groups[0];
        d.hasYear = true;
        d.month = groups[1];
        d.day = groups[2];
    } else if (nGroups == 2) {
        d.month = groups[0];
        d.day = groups[1];
    }
    return true;
}

// Whether a date lies in the half year before now (a day's slack either
// way), where ls prints a time of day in place of the year.
bool isRecent(const DateParts& d, const SysTimeRec& now) {
    auto day = [](int y, int m, int dd) { return y * 372 + (m - 1) * 31 + dd; };
    const int at = day(d.year, d.month, d.day), today = day(now.m_year, now.m_month, now.m_day);
    return d.hasYear && at <= today + 1 && at >= today - 6 * 31 - 1;
}

// The shape whose fields start at f[at]; null when none does. A name may
// begin with what looks like more of a date, so a line may fit shapes of
// several lengths (ambiguous set): then the one of them the listing's lines
// that read one way agree on (agreed, a bit per shape; null when not known
// yet: no shape), the longest when they name none, and none when they name
// more than one. The ISO styles part their date fields by one blank.
const DateShape* dateShapeAt(Type0Fields& t, int at, DateParts& d, const uint64_t* agreed,
                             const SysTimeRec* now, bool& ambiguous, ListingReading reading,
                             bool& unsettled, bool& styled, bool bare) {
    const DateShape *longest = nullptr, *shortest = nullptr, *onAgreed = nullptr,
                    *bareShape = nullptr;
    DateParts longestParts, shortestParts, agreedParts, bareParts;
    unsettled = styled = false;
    int count = 0, agreedCount = 0;
    const char first = t.cls[at] != 0 ? t.cls[at] : (t.cls[at] = dateClass(t.f[at]));
    const bool iso = first == 'I' || first == 'i';
    constexpr int kShapes = static_cast<int>(sizeof kDateShapes / sizeof kDateShapes[0]);
    static_assert(kShapes <= 64, "a bit per shape");
    for (int s = 0; s < kShapes; ++s) {
        const DateShape& shape = kDateShapes[s];
        if (shape.cls[0] != first && !(shape.cls[0] == 'w' && first == 'j')) continue;
        if (at + shape.n > t.n || (!bare && isBareMonthDay(shape))) continue;
        const bool isBare = isBareMonthDay(shape);
        int k = 0;
        for (; k < shape.n; ++k) {
            char& cls = t.cls[at + k];
            if (cls == 0) cls = dateClass(t.f[at + k]);
            if (cls != shape.cls[k] && !(shape.cls[k] == 'w' && cls == 'j')) break;
            const std::string_view before = k > 0 ? t.f[at + k - 1] : std::string_view();
            if (iso && k > 0 && t.f[at + k].data() != before.data() + before.size() + 1) break;
        }
        if (k < shape.n) continue;
        DateParts parts;
        if (!readDate(t, at, shape, parts)) continue;
        if (isBare) {
            // Weighed apart from the others (see below); in the usual
            // reading a name that begins like a time or year there is a
            // date of no shape.
            const char next = at + 2 < t.n ? t.f[at + 2][0] : '0';
            if ((reading == ListingReading::Usual && (isAsciiDigit(next) || next == ':')) ||
                parts.day < 1 || parts.day > 31)
                continue;
            bareShape = &shape;
            bareParts = parts;
            continue;
        }
        ++count;
        if (longest == nullptr || shape.n > longest->n) {
            longest = &shape;
            longestParts = parts;
        }
        if (shortest == nullptr || shape.n < shortest->n) {
            shortest = &shape;
            shortestParts = parts;
        }
        if (agreed != nullptr && (*agreed & (uint64_t{1} << s)) != 0) {
            ++agreedCount;
            onAgreed = &shape;
            agreedParts = parts;
        }
    }
    // A bare month and day: where nothing else fits, or in the short
    // reading (a name after it may begin with a time or year).
    if (bareShape != nullptr && (count == 0 || reading == ListingReading::Short)) {
        ambiguous = false;
        unsettled = count > 0;
        d = bareParts;
        return bareShape;
    }
    ambiguous = count > 1;
    if (ambiguous && agreed == nullptr) return nullptr;
    if (ambiguous && agreedCount > 1) return nullptr;
    // A style that prints some dates without a time (lt_LT's) prints the
    // time for recent dates only: another date is the shorter shape's.
    const bool recent = now != nullptr && isRecent(longestParts, *now);
    if (ambiguous && agreedCount == 1 && !recent) {
        d = agreedParts;
        return onAgreed;
    }
    // No line settles it (a date-only style would print a recent date
    // with a name of a time just so): the reading asked for. Lines read one
    // way as a date alone make it the style that prints a time on recent
    // dates only (lt_LT's), which it is taken for where no name list tells.
    unsettled = ambiguous;
    styled = ambiguous && agreedCount == 1 && recent;
    if (ambiguous &&
        (reading == ListingReading::Short || (reading == ListingReading::ByAge && !recent))) {
        d = agreedCount == 1 ? agreedParts : shortestParts;
        return agreedCount == 1 ? onAgreed : shortest;
    }
    if (longest != nullptr) d = longestParts;
    return longest;
}

// The screen columns of a run of a line's text: a wide character of East
// Asian scripts takes two, a combining mark none.
int32_t screenColumns(const char* p, const char* end, bool utf8) {
    int32_t cols = 0;
    while (p < end) {
        const auto b = static_cast<unsigned char>(*p);
        if (b < 0x80 || !utf8) {
            ++cols;
            ++p;
            continue;
        }
        uint32_t cp = 0;
        const int32_t n =
            decodeUtf8Char(reinterpret_cast<const uint8_t*>(p), static_cast<uint32_t>(end - p), cp);
        if (n <= 0) {
            ++cols;
            ++p;
            continue;
        }
        p += n;
        const bool combining = (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x483 && cp <= 0x489) ||
                               (cp >= 0x591 && cp <= 0x5C7) || (cp >= 0x610 && cp <= 0x61A) ||
                               (cp >= 0x64B && cp <= 0x65F) || cp == 0x670 ||
                               (cp >= 0x6D6 && cp <= 0x6ED) || cp == 0xE31 ||
                               (cp >= 0xE34 && cp <= 0xE3A) || (cp >= 0xE47 && cp <= 0xE4E) ||
                               (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x20D0 && cp <= 0x20FF) ||
                               (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F);
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
                          (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                          (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
        cols += combining ? 0 : wide ? 2 : 1;
    }
    return cols;
}

// One Unix line read up to its name.
struct Type0Shape {
    std::string_view size;
    const char* sizeEnd = nullptr; // where the size column ends
    const char* name = nullptr;    // one blank after the date
    DateParts date;
    // ls pads a year written where a time would stand with blanks after it
    // in some languages and styles ("5. Jan 2009  name"): the blanks at
    // the name's start may be that padding.
    bool padded = false;
    bool unsettled = false; // its date read two ways, no line settling which
    bool styled = false;    // ... and a locale's style reads it one way
};

// Heading lines carry no entry: "total 12", "insgesamt 8", "итого 1.2M".
bool isHeading(const Type0Fields& t) {
    if (t.n != 2 || !isSizeField(t.f[1])) return false;
    for (char c : t.f[0])
        if (isAsciiDigit(c)) return false;
    return true;
}

} // namespace

bool Ftp2::isListingHeading(std::string_view line) {
    Type0Fields t;
    type0Fields(line, t);
    if (t.n == 0 || isHeading(t)) return true;
    // An empty VMS folder's lines: its name, its count of none, or the
    // message that it holds no file.
    const std::string_view s = trimmedText(line);
    if (s.rfind("%DIRECT-W-NOFILES", 0) == 0 || s == "Total of 0 files.") return true;
    return s.rfind("Directory ", 0) == 0 && s.back() == ']' &&
           s.find('[') != std::string_view::npos;
}

bool Ftp2::isType0Line(std::string_view line) {
    return line.size() >= 12 && (line[10] == ' ' || line[10] == '+') && hasType0Perms(line, false);
}

namespace {

enum class ShapeRead { Entry, NoEntry, Unreadable, Ambiguous };

// The line's shape: the latest place a date of a known shape starts whose
// columns before it fit (a name may hold what looks like a date; the
// columns cannot). NoEntry for a heading or an empty line.
// The shape most servers print: an English month, the day, and the time or
// the year, after link count, owner, group and size. What the search below
// would find for such a line, without its search.
const DateShape* usualShapeAt5(Type0Fields& t, char type, DateParts& d, std::string_view& size) {
    if (type == 'b' || type == 'c' || t.n < 9 || t.f[5].size() != 3 || t.f[6].size() > 2)
        return nullptr;
    const int month = monthNumber(t.f[5]);
    if (month > 12 || !digitsOnly(t.f[6], 1, 2)) return nullptr;
    const std::string_view yearOrTime = t.f[7];
    const bool isYear = digitsOnly(yearOrTime, 4, 4);
    if (!isYear && !readTime(yearOrTime, d.time)) return nullptr;
    if (!columnsFit(&t.f[1], 4, type, size)) return nullptr;
    d.month = d.ruleMonth = month;
    d.monthWord = true;
    d.monthText = t.f[5];
    d.day = digitsValue(t.f[6]);
    if (isYear) {
        d.year = digitsValue(yearOrTime);
        d.hasYear = true;
    }
    static_assert(std::string_view(kDateShapes[4].cls) == "wnt" &&
                  std::string_view(kDateShapes[5].cls) == "wny");
    return isYear ? &kDateShapes[5] : &kDateShapes[4];
}

// The line's shape: the latest place a date of a known shape starts whose
// columns before it fit (a name may hold what looks like a date; the
// columns cannot). NoEntry for a heading or an empty line.
ShapeRead readType0Shape(std::string_view line, Type0Fields& t, Type0Shape& out,
                         const uint64_t* agreed, const SysTimeRec* now,
                         ListingReading reading = ListingReading::Usual,
                         uint64_t* shapeBit = nullptr) {
    type0Fields(line, t);
    if (t.n == 0 || isHeading(t)) return ShapeRead::NoEntry;
    if (t.f[0].data() != line.data() || !hasType0Perms(t.f[0], true)) return ShapeRead::Unreadable;
    const char type = t.f[0].front();
    DateParts date;
    // The usual reading takes a bare month and day only where no other
    // date fits (and then the listing is read two ways); the others weigh
    // it against the rest.
    const bool usual = reading == ListingReading::Usual;
    const DateShape* shape = usual ? usualShapeAt5(t, type, date, out.size) : nullptr;
    int i = 5; // where usualShapeAt5 found the date
    for (int pass = usual ? 0 : 1; shape == nullptr && pass < 2; ++pass) {
        // Five columns before the date only where a device's "major,
        // minor" stand as two.
        for (i = type == 'b' || type == 'c' ? 6 : 5; shape == nullptr && i >= 3; --i) {
            if (i >= t.n) continue;
            const char first = t.cls[i] != 0 ? t.cls[i] : (t.cls[i] = dateClass(t.f[i]));
            if (first == '?' || first == 'z' || first == 'F') continue;
            date = DateParts();
            bool ambiguous = false;
            shape = dateShapeAt(t, i, date, agreed, now, ambiguous, reading, out.unsettled,
                                out.styled, pass == 1);
            if ((shape == nullptr && !ambiguous) || !columnsFit(&t.f[1], i - 1, type, out.size)) {
                shape = nullptr;
                continue;
            }
            if (ambiguous && agreed == nullptr) return ShapeRead::Ambiguous;
            if (ambiguous && shape == nullptr) return ShapeRead::Unreadable;
            if (shape != nullptr) break;
        }
        if (shape != nullptr && usual && pass == 1) out.unsettled = true;
    }
    if (shape == nullptr) return ShapeRead::Unreadable;
    if (shapeBit != nullptr && !isBareMonthDay(*shape))
        *shapeBit = uint64_t{1} << (shape - kDateShapes);
    const int n = shape->n;
    const std::string_view last = t.f[i + n - 1];
    const char* after = last.data() + last.size();
    const char* end = line.data() + line.size();
    // No name after the date (blanks are a name only after one blank).
    if (i + n >= t.n && after + 1 >= end) return ShapeRead::Unreadable;
    const std::string_view sizeField = t.f[i - 1];
    out.sizeEnd = sizeField.data() + sizeField.size();
    out.name = after + 1;
    out.date = date;
    // ls pads a lone ISO date, and a year or a one-digit month after one
    // blank, up to the width of what other lines hold there, in some
    // languages and styles.
    const char* anchor = last.data();
    const bool narrowEnd =
        shape->cls[n - 1] == 'y' || (shape->cls[n - 1] == 'n' && last.size() == 1);
    out.padded = (n == 1 && shape->cls[0] == 'I') ||
                 (narrowEnd && anchor[-1] == ' ' && anchor[-2] != ' ' && anchor[-2] != '\t');
    return ShapeRead::Entry;
}

} // namespace

int32_t Ftp2::type0NameColumn(std::string_view listing, const Type0Filter& filter) {
    // Lines whose name follows its date after one blank show the column;
    // padded lines only where no such line is (the padding is then the
    // least blank run they share).
    int32_t shown = -1, leastPadded = -1;
    TextLines lines(listing);
    Type0Fields t;
    const uint64_t* agreed = filter.shapesKnown ? &filter.agreedShapes : nullptr;
    for (std::string_view line; lines.next(line);) {
        Type0Shape shape;
        // A line that reads two ways tells nothing of the column.
        if (readType0Shape(line, t, shape, agreed, filter.clock(), filter.reading) !=
            ShapeRead::Entry)
            continue;
        const char* end = line.data() + line.size();
        const char* p = shape.name;
        while (p < end && *p == ' ')
            ++p;
        if (p == end) continue;
        const int32_t cols = screenColumns(shape.sizeEnd, p, filter.utf8);
        if (p == shape.name) {
            if (shown >= 0 && shown != cols) return -1;
            shown = cols;
        } else if (shape.padded && (leastPadded < 0 || cols < leastPadded)) {
            leastPadded = cols;
        }
    }
    return shown >= 0 ? shown : leastPadded;
}

uint64_t Ftp2::type0AgreedShapes(std::string_view listing, const SysTimeRec& now,
                                 bool& recentDateOnly) {
    uint64_t agreed = 0;
    recentDateOnly = false;
    TextLines lines(listing);
    Type0Fields t;
    for (std::string_view line; lines.next(line);) {
        Type0Shape shape;
        uint64_t bit = 0;
        if (readType0Shape(line, t, shape, nullptr, nullptr, ListingReading::Usual, &bit) !=
            ShapeRead::Entry)
            continue;
        agreed |= bit;
        // A recent date shown without a time: the style prints no times.
        if (bit != 0) {
            const DateShape& ds = kDateShapes[std::countr_zero(bit)];
            if (std::strchr(ds.cls, 't') == nullptr && std::strchr(ds.roles, 'T') == nullptr &&
                isRecent(shape.date, now))
                recentDateOnly = true;
        }
    }
    return agreed;
}

Ftp2::LineRead Ftp2::parseType0Line(std::string_view line, Type0Filter& filter) {
    Type0Fields t;
    Type0Shape shape;
    const ShapeRead kind =
        readType0Shape(line, t, shape, filter.shapesKnown ? &filter.agreedShapes : nullptr,
                       filter.clock(), filter.reading);
    if (kind == ShapeRead::Ambiguous) return LineRead::Ambiguous;
    if (kind != ShapeRead::Entry)
        return kind == ShapeRead::NoEntry ? LineRead::NoEntry : LineRead::Unreadable;
    filter.unsettled = filter.unsettled || shape.unsettled;
    filter.needsNames = filter.needsNames || (shape.unsettled && !shape.styled);
    const char* end = line.data() + line.size();
    const char* nameStart = shape.name;
    if (shape.padded && *nameStart == ' ') {
        if (!filter.columnKnown) return LineRead::Padded;
        const int32_t at = screenColumns(shape.sizeEnd, nameStart, filter.utf8);
        int32_t blanks = 0;
        while (nameStart + blanks < end && nameStart[blanks] == ' ')
            ++blanks;
        const int32_t skip = filter.nameColumn - at;
        if (skip > 0 && skip <= blanks && nameStart + skip < end) nameStart += skip;
    }
    std::string_view name(nameStart, static_cast<size_t>(end - nameStart));
    const char type = t.f[0].front();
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
    DateParts d = shape.date;
    if (filter.pass != 0 && d.monthWord) {
        std::string word;
        collapsedWords(d.monthText, word);
        auto at = filter.wordIndex.find(word);
        if (filter.pass == 1 && at == filter.wordIndex.end()) {
            // No language has this many: past the cap a line's word is not
            // gathered, and the line is not read.
            if (filter.monthWords.size() >= Type0Filter::kMaxMonthWords) {
                ++filter.wordsPastCap;
                return LineRead::Entry;
            }
            at = filter.wordIndex.emplace(word, filter.monthWords.size()).first;
            filter.monthWords.push_back(std::move(word));
        }
        if (filter.pass == 2) {
            const size_t k = at == filter.wordIndex.end() ? filter.wordMonths.size() : at->second;
            d.month = d.ruleMonth = k < filter.wordMonths.size() ? filter.wordMonths[k] : 13;
        }
    }
    if (filter.pass == 1) return LineRead::Entry; // the words only
    ListedEntry entry;
    if (type == 'd')
        markDirectory(entry);
    else
        markFile(entry);
    entry.isLink = type == 'l';
    setEntryName(entry, name);
    // Digits up to the first other byte: "1.2K" gives 1, as the field rule
    // reads any size.
    setEntrySize(entry, readSize(shape.size));
    if (d.monthWord && d.month > 12) filter.foreignMonths = true;
    entry.monthFromWord = d.monthWord;
    if (d.month >= 1 && d.month <= 12) {
        const int year = d.hasYear
                             ? d.year
                             : listedYear(d.monthWord ? d.ruleMonth : d.month, d.day, &filter.now);
        // A date without a time of day is read as noon.
        if (!setListedTime(year, d.month, d.day, d.time.hour, d.time.minute, d.time.second, entry))
            setEntryTimes(entry, FileTime64());
    }
    if (filter.pass == 2) {
        // The entry is there: only its times change.
        if (filter.retimeAt < m_entries.size()) {
            m_entries[filter.retimeAt].lastWrite = entry.lastWrite.get64();
            m_entries[filter.retimeAt].creation = entry.creation.get64();
        }
        ++filter.retimeAt;
        return LineRead::Entry;
    }
    addDirEntry(entry);
    return LineRead::Entry;
}

void Ftp2::parseType0Text(std::string_view listing) {
    Type0Filter filter = type0Filter();
    const size_t first = m_entries.size();
    readType0Lines(listing, filter);
    m_listingUnsettled = m_listingUnsettled || filter.unsettled;
    m_listingNeedsNames = m_listingNeedsNames || filter.needsNames;
    if (!filter.foreignMonths) return;
    // A listing that names a month in a word not read in English is in
    // another language, where an English-looking word may name another
    // month ("Jan" is June in Sesotho): its words are read as the locale
    // lists that hold them all read them, and where none (or more lists
    // that disagree) do, none of its month words dates an entry.
    const int32_t unread = m_unreadListingLines;
    filter.pass = 1;
    readType0Lines(listing, filter);
    m_unreadListingLines = unread + static_cast<int32_t>(filter.wordsPastCap);
    if (filter.wordsPastCap == 0 && monthsOfWords(filter.monthWords, filter.wordMonths)) {
        filter.pass = 2;
        filter.retimeAt = first;
        readType0Lines(listing, filter);
        m_unreadListingLines = unread;
        return;
    }
    for (size_t i = first; i < m_entries.size(); ++i)
        if ((m_entries[i].flags & kEntryMonthWord) != 0)
            m_entries[i].lastWrite = m_entries[i].creation = 0;
}

void Ftp2::readType0Lines(std::string_view listing, Type0Filter& filter) {
    TextLines lines(listing);
    if (lines.mixedLineEnds()) filter.unsettled = filter.needsNames = m_listingMixedEnds = true;
    for (std::string_view line; lines.next(line);) {
        LineRead r = parseType0Line(line, filter);
        if (r == LineRead::Ambiguous) {
            // The first line that reads two ways: the shapes of the lines
            // that read one way decide (one ls printed them all).
            filter.agreedShapes = type0AgreedShapes(listing, filter.now, filter.recentDateOnly);
            filter.shapesKnown = true;
            r = parseType0Line(line, filter);
        }
        if (r == LineRead::Padded) {
            // The column is read from lines read as the listing's style.
            if (!filter.shapesKnown) {
                filter.agreedShapes = type0AgreedShapes(listing, filter.now, filter.recentDateOnly);
                filter.shapesKnown = true;
            }
            // The first line that needs the column: no line before it did.
            filter.nameColumn = type0NameColumn(listing, filter);
            filter.columnKnown = true;
            r = parseType0Line(line, filter);
        }
        if (r == LineRead::Unreadable) ++m_unreadListingLines;
    }
}

void Ftp2::parseType0Listing(ExtPtrArray& lines, LogBase&) {
    StringBuffer text;
    joinLines(lines, text);
    parseType0Text(lineText(text));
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
