// Listings of mainframe data-set servers, AS/400 libraries and EDI mailboxes.
// None of them has directories: every entry is a file.

#include "core/log/LogBase.h"
#include "core/os/SysTimeRec.h"
#include "ftp/Ftp2.h"
#include "ftp/listing/ListingHelpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

namespace tessaro {

using namespace ftplisting;

namespace {

// Writes the date fields and leaves the time fields alone, so parsers pair it with setTime. Values
// are narrowed to 16 bits with no range check here.
void setDate(SysTimeRec& st, int year, int month, int day) {
    st.m_year = static_cast<uint16_t>(year);
    st.m_month = static_cast<uint16_t>(month);
    st.m_day = static_cast<uint16_t>(day);
}

void setTime(SysTimeRec& st, int hour, int minute, int second) {
    st.m_hour = static_cast<uint16_t>(hour);
    st.m_minute = static_cast<uint16_t>(minute);
    st.m_second = static_cast<uint16_t>(second);
}

// A two-digit year falls in 1950 to 2049: 49 gives 2049, 50 gives 1950 and 99 gives 1999. From 100
// up the value comes back unchanged, so a column holding 2021 can go through the same call.
int twoDigitYear(int y) {
    if (y < 50) return y + 2000;
    if (y < 100) return y + 1900;
    return y;
}

// The words may stand in any order and anywhere in the text; the first one missing settles the
// answer.
bool lineHasAll(std::string_view s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (!containsText(s, w)) return false;
    return true;
}

// A null line becomes an empty view, so the tests that search it simply find nothing. The view
// borrows the buffer's bytes: take it after the line has been trimmed, not before.
std::string_view lineView(const StringBuffer* ln) {
    return ln ? std::string_view(ln->getString(), static_cast<size_t>(ln->getSize()))
              : std::string_view();
}

size_t countOf(std::string_view s, char c) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), c));
}

// The name, size and time of a file entry.
void fillFile(ListedEntry& e, std::string_view name, std::string_view sizeText,
              const SysTimeRec& st) {
    markFile(e);
    setEntryName(e, name);
    setEntrySize(e, readSize(sizeText));
    setEntryTimesFrom(e, st);
}

} // namespace

// Decides from the first line alone. parseEdiListing relies on that header being there and starts
// at index 1.
bool Ftp2::isEdiListing(ExtPtrArray& lines, LogBase&) {
    return lineHasAll(lineView(lineAt(lines, 0)), {"Control #", "Sender ID"});
}

bool Ftp2::isMvsListing(ExtPtrArray& lines, LogBase&) {
    std::string_view s = lineView(lineAt(lines, 0));
    // The column words may stand anywhere, but "Volume Unit" must be the first eleven bytes. On a
    // shorter line substr returns what there is, and the comparison fails.
    return lineHasAll(s, {"Recfm", "Lrecl", "BlkSz", "Dsorg", "Dsname"}) &&
           s.substr(0, 11) == "Volume Unit";
}

bool Ftp2::isZosListing(ExtPtrArray& lines, LogBase&) {
    return lineHasAll(lineView(lineAt(lines, 0)), {" CT=", " BID="});
}

bool Ftp2::isGxsListing(ExtPtrArray& lines, LogBase& log) {
    // The AS/400 markers are looked for before the header: a "*MEM" at index 12 rejects the
    // listing even if the header words stand within the first five lines.
    for (int32_t i = 0; i < 20 && i < lines.getSize(); ++i) {
        std::string_view s = lineView(lineAt(lines, i));
        if (containsText(s, "*MEM") || containsText(s, "*FILE") || containsText(s, "*STMF")) {
            log.LogInfo("Looks like an AS/400 directory listing...");
            return false;
        }
    }
    for (int32_t i = 0; i < 5 && i < lines.getSize(); ++i)
        if (lineHasAll(lineView(lineAt(lines, i)), {"Filename", "Sender", "Class", "Size"}))
            return true;
    return false;
}

// Works by exclusion: a line of the wrong shape rejects the listing, and reaching the end accepts
// it, so a listing whose first five lines are empty or start with "250" also passes. The lines are
// trimmed and collapsed in place, so whatever reads them afterwards sees the changed text.
bool Ftp2::isAs400Listing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    for (int32_t i = 0; i < 5 && i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        if (ln->beginsWith("250")) continue;
        splitFields(*ln, f, false);
        // An empty line is counted as zero fields whatever the split left in f.
        int32_t n = ln->getSize() == 0 ? 0 : f.getSize();
        if (n == 0) continue;
        if (n == 6) {
            // "*STMF" settles a six-field line at once. Otherwise index 2 must look like a date,
            // with a slash or a dot, and index 3 like a time, with a colon.
            if (ln->contains("*STMF")) return true;
            if (!containsText(fieldAt(f, 2), "/") && !containsText(fieldAt(f, 2), "."))
                return false;
            if (!containsText(fieldAt(f, 3), ":")) return false;
        } else if (n == 3) {
            if (fieldAt(f, 1) != "*MEM") return false;
        } else if (n == 5) {
            // Five fields with "*DOC" accept the listing; five without it decide nothing, and the
            // next line is examined.
            if (ln->contains("*DOC")) return true;
        } else {
            return false;
        }
    }
    return true;
}

bool Ftp2::isU1Listing(ExtPtrArray& lines, LogBase&) {
    for (int32_t i = 0; i < 4 && i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        // Works on a copy, because removing the blanks would destroy the columns parseU1Listing
        // needs. A header such as "size  date  time  name" becomes "sizedatetimename" whatever its
        // spacing.
        StringBuffer t(*ln);
        t.removeChar(' ');
        t.trimWhitespace();
        if (t.equals("sizedatetimename")) return true;
    }
    return false;
}

bool Ftp2::isEnterpriseGatewayListing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    for (int32_t i = 0; i < 5 && i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        // An empty line or the closing reply ends the test with success, since the lines before it
        // have already passed.
        if (ln->getSize() == 0 || ln->beginsWith("226 Transfer")) return true;
        splitFields(*ln, f, false);
        // A missing field counts as digits: at index 0 that rejects the line, at the other tested
        // places it lets it through.
        auto digitsOnly = [&f](int32_t k) {
            const auto* sb = static_cast<const StringBuffer*>(f.elementAt(k));
            return sb == nullptr || sb->isAllDigits();
        };
        // A line needs nine fields, the first not a plain number and those at 1, 3, 4 and 6 all
        // digits. The parser later takes the size from index 3 and the day from index 6.
        if (f.getSize() != 9 || digitsOnly(0)) return false;
        for (int32_t k : {1, 3, 4, 6})
            if (!digitsOnly(k)) return false;
    }
    return true;
}

bool Ftp2::isCwayListing(ExtPtrArray& lines, LogBase& log) {
    // These markers belong to other formats and must be ruled out first, because the shape test
    // below accepts whatever it cannot contradict.
    for (int32_t i = 0; i < 10 && i < lines.getSize(); ++i) {
        std::string_view s = lineView(lineAt(lines, i));
        if (containsText(s, "*DOC") || containsText(s, "*MEM") || containsText(s, "*FILE") ||
            containsText(s, "*STMF")) {
            log.LogInfo("Looks like an AS/400 directory listing...");
            return false;
        }
        if (containsText(s, "MSGKEY") && containsText(s, "Sender")) {
            log.LogInfo("Looks like a GXS directory listing...");
            return false;
        }
    }
    ExtPtrArray f;
    f.setOwnsItems(true);
    for (int32_t i = 0; i < 5 && i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        splitFields(*ln, f, false);
        // Lines with another field count are passed over. With seven, index 3 must hold a dot, as
        // in "31.12", and index 5 exactly two, as in "14.05.09".
        if (f.getSize() == 7 &&
            (!containsText(fieldAt(f, 3), ".") || countOf(fieldAt(f, 5), '.') != 2))
            return false;
    }
    return true;
}

void Ftp2::parseEdiListing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    for (int32_t i = 1; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        splitFields(*ln, f, true);
        if (f.getSize() < 7) continue;
        SysTimeRec st;
        // The column has no year, so the record starts as the current UTC time and a full match
        // replaces month, day, hour, minute and second: "0312/1405" gives 12 March, 14:05:00.
        // Without a match the current time stays.
        currentUtc(st);
        int mo = 0, d = 0, h = 0, mi = 0;
        if (scanField(fieldAt(f, 5), "%02d%02d/%02d%02d", &mo, &d, &h, &mi) == 4) {
            st.m_month = static_cast<uint16_t>(mo);
            st.m_day = static_cast<uint16_t>(d);
            setTime(st, h, mi, 0);
        }
        // The control number is joined to the name: "INV" at index 6 and "0042" at index 0 give
        // "INV.0042".
        std::string name(fieldAt(f, 6));
        name += '.';
        name += fieldAt(f, 0);
        ListedEntry e;
        fillFile(e, name, fieldAt(f, 4), st);
        addDirEntry(e);
    }
}

void Ftp2::parseMvsListing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    for (int32_t i = 1; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        // A repeated header ends the parse; the first header was passed over by starting at index
        // 1.
        if (ln->beginsWith("Volume Unit")) break;
        if (ln->beginsWith("Migrated")) continue;
        splitFields(*ln, f, true);
        // The name is read from index 9, so a line needs at least ten fields.
        if (f.getSize() < 10) continue;
        SysTimeRec st;
        int y = 0, mo = 0, d = 0;
        if (scanField(fieldAt(f, 2), "%04d/%02d%02d", &y, &mo, &d) == 3) {
            setDate(st, y, mo, d);
            setTime(st, 0, 0, 0);
        } else {
            currentUtc(st);
        }
        ListedEntry e;
        fillFile(e, fieldAt(f, 9), fieldAt(f, 7), st);
        addDirEntry(e);
    }
}

void Ftp2::parseZosListing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    for (int32_t i = 1; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr || !ln->contains("BID=") || !ln->contains("CT=")) continue;
        if (ln->beginsWith("226 List complete")) break;
        splitFields(*ln, f, true);
        if (f.getSize() < 4) continue;
        // The name comes from the fourth field with its "BID=" tag cut out. A field holding
        // nothing but the tag leaves an empty name, and the line is dropped further down.
        std::string name(fieldAt(f, 3));
        size_t bid = name.find("BID=");
        if (bid != std::string::npos) name.erase(bid, 4);
        SysTimeRec st;
        currentUtc(st);
        size_t dot = name.rfind('.');
        // A stamp of twelve digits and its dot take thirteen characters, so a shorter name cannot
        // carry one. For "ABC.DEF.240131154500" the text after the last dot gives 31 January 2024,
        // 15:45:00; the stamp stays part of the name.
        if (name.size() > 12 && dot != std::string::npos) {
            int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
            if (scanField(std::string_view(name).substr(dot + 1), "%02d%02d%02d%02d%02d%02d", &y,
                          &mo, &d, &h, &mi, &s) == 6) {
                setDate(st, y + 2000, mo, d);
                setTime(st, h, mi, s);
                st.m_milliseconds = 0;
            }
        }
        if (name.empty()) continue;
        ListedEntry e;
        // No size is read from these lines, so the entry gets "0".
        fillFile(e, name, "0", st);
        addDirEntry(e);
    }
}

void Ftp2::parseGxsListing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    bool afterHeader = false;
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        // Everything up to and including the header line is discarded; entries are taken only
        // after it. The line is trimmed before lineView looks at it, so the view matches the
        // current text.
        if (!afterHeader) {
            afterHeader = lineHasAll(lineView(ln), {"Filename", "Sender", "Class", "Size"});
            continue;
        }
        if (ln->beginsWith("250")) continue;
        splitFields(*ln, f, false);
        if (f.getSize() != 7) continue;
        SysTimeRec st;
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        // Date and time are read independently: "991231" gives 31 December 1999, an unreadable
        // date gives today's, and an unreadable time gives midnight whichever date was used.
        if (scanField(fieldAt(f, 5), "%02d%02d%02d", &y, &mo, &d) == 3) {
            setDate(st, twoDigitYear(y), mo, d);
        } else {
            currentUtc(st);
        }
        if (scanField(fieldAt(f, 6), "%02d%02d%02d", &h, &mi, &s) == 3)
            setTime(st, h, mi, s);
        else
            setTime(st, 0, 0, 0);
        ListedEntry e;
        fillFile(e, fieldAt(f, 0), stripZeros(fieldAt(f, 4)), st);
        addDirEntry(e);
    }
}

void Ftp2::parseAs400Listing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    bool skipped250 = false;
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        // One leading "250 " reply is skipped. After that, such a line is judged by its field
        // count like the rest.
        if (!skipped250 && ln->beginsWith("250 ")) {
            skipped250 = true;
            continue;
        }
        splitFields(*ln, f, false);
        int32_t n = ln->getSize() == 0 ? 0 : f.getSize();
        int nameAt, sizeAt, dateAt, timeAt;
        // The field count selects the layout. Six fields have one extra at the front, so each
        // index is one higher than with five. Three fields carry a name alone, and -1 marks the
        // columns that do not exist; the code below tests for it before calling fieldAt.
        if (n == 6) {
            nameAt = 5, sizeAt = 1, dateAt = 2, timeAt = 3;
        } else if (n == 5) {
            nameAt = 4, sizeAt = 0, dateAt = 1, timeAt = 2;
        } else if (n == 3) {
            nameAt = 2, sizeAt = -1, dateAt = -1, timeAt = -1; // a library member
        } else {
            continue;
        }
        SysTimeRec st;
        int a = 0, b = 0, c = 0;
        std::string_view date = dateAt >= 0 ? fieldAt(f, dateAt) : std::string_view();
        // The separator decides the order: "03/04/21" is read as month first, 4 March 2021, while
        // "03.04.21" is read as day first, 3 April 2021.
        bool slash = containsText(date, "/");
        if (dateAt >= 0 && scanField(date, slash ? "%d/%d/%d" : "%d.%d.%d", &a, &b, &c) == 3) {
            if (slash)
                setDate(st, twoDigitYear(c), a, b);
            else
                setDate(st, twoDigitYear(c), b, a);
        } else {
            currentUtc(st);
        }
        int h = 0, mi = 0, s = 0;
        if (timeAt >= 0 && scanField(fieldAt(f, timeAt), "%d:%d:%d", &h, &mi, &s) == 3)
            setTime(st, h, mi, s);
        else
            setTime(st, 0, 0, 0);
        ListedEntry e;
        fillFile(e, fieldAt(f, nameAt), sizeAt >= 0 ? fieldAt(f, sizeAt) : "0", st);
        addDirEntry(e);
    }
}

void Ftp2::parseU1Listing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        splitFields(*ln, f, false);
        // A line with "<DIR>" must have one more field than the others; the first four are read
        // from the same places in both cases.
        int32_t want = ln->contains("<DIR>") ? 5 : 4;
        if (f.getSize() != want) continue;
        std::string_view date = fieldAt(f, 1), time = fieldAt(f, 2), name = fieldAt(f, 3);
        // The dash and colon counts also drop the header line, which has four fields of its own
        // but no date or time in them.
        if (countOf(date, '-') != 2 || countOf(time, ':') != 2 || name == "." || name == "..")
            continue;
        // U1 keeps the first of a repeated name.
        if (m_dirNames.find(nameKey(name)) >= 0) continue;
        SysTimeRec st;
        // Three letters and the terminating zero: the "%3s" below must not be widened without
        // enlarging this array. "Mar-07-2011" gives 7 March 2011, and monthNumber answers 13 for a
        // word it does not know.
        char mon[4] = {0};
        int d = 0, y = 0;
        std::string dateText(date.substr(0, 255));
        if (std::sscanf(dateText.c_str(), "%3s-%02d-%04d", mon, &d, &y) == 3 &&
            monthNumber(mon) != 13) {
            setDate(st, y, monthNumber(mon), d);
        } else {
            currentUtc(st);
        }
        int h = 0, mi = 0, s = 0;
        if (scanField(time, "%02d:%02d:%02d", &h, &mi, &s) == 3)
            setTime(st, h, mi, s);
        else
            setTime(st, 0, 0, 0);
        ListedEntry e;
        fillFile(e, name, stripZeros(fieldAt(f, 0)), st);
        addDirEntry(e);
    }
}

void Ftp2::parseEnterpriseGatewayListing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        splitFields(*ln, f, false);
        if (f.getSize() != 9) continue;
        SysTimeRec st;
        int month = monthNumber(fieldAt(f, 5));
        int day = StringBuffer(std::string(fieldAt(f, 6)).c_str()).intValue();
        // These listings carry no year: the Unix-like rule supplies it.
        setDate(st, listedYear(month, day), month, day);
        int h = 0, mi = 0;
        // A partial match may already have set the hour, so both are reset: "2009" reads 20 into
        // h, fails at the colon, and ends as midnight.
        if (scanField(fieldAt(f, 7), "%02d:%02d", &h, &mi) != 2) h = mi = 0;
        setTime(st, h, mi, 0);
        std::string_view size = fieldAt(f, 3);
        ListedEntry e;
        fillFile(e, fieldAt(f, 8), size.empty() ? "0" : size, st);
        addDirEntry(e);
    }
}

void Ftp2::parseCwayListing(ExtPtrArray& lines, LogBase&) {
    ExtPtrArray f;
    f.setOwnsItems(true);
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* ln = lineAt(lines, i);
        if (ln == nullptr) continue;
        trimAndCollapse(*ln);
        splitFields(*ln, f, false);
        if (f.getSize() != 7) continue;
        SysTimeRec st;
        int d = 0, mo = 0;
        // Day and month share index 3 and the year stands alone at index 4: "31.12" and "2020"
        // give 31 December 2020.
        if (scanField(fieldAt(f, 3), "%02d.%02d", &d, &mo) == 2) {
            int year = StringBuffer(std::string(fieldAt(f, 4)).c_str()).intValue();
            setDate(st, year, mo, d);
        } else {
            currentUtc(st);
        }
        int h = 0, mi = 0, s = 0;
        // The time is parted by dots, the same two dots isCwayListing counts in this column:
        // "14.05.09" is 14:05:09.
        if (scanField(fieldAt(f, 5), "%02d.%02d.%02d", &h, &mi, &s) == 3)
            setTime(st, h, mi, s);
        else
            setTime(st, 0, 0, 0);
        ListedEntry e;
        fillFile(e, fieldAt(f, 6), stripZeros(fieldAt(f, 2)), st);
        addDirEntry(e);
    }
}

} // namespace tessaro
