/*
 * Holds an ordered list of header fields, parses it from raw text and writes it back. Parsing cuts
 * the text at the first blank line, settles one code page for undeclared 8-bit bytes, then unfolds
 * the lines and passes each finished field to makeField, which turns it into UTF-8 and stores it.
 * That code page must be set before the first field is made, and assembly falls back on it when
 * the caller names no charset. The lookup, replace and combine methods work on the same list,
 * which owns its fields, so a field pointer is good only until that field is removed or the list
 * is cleared.
 */
#include "mime/MimeHeader.h"

#include "charset/EncodingConvert.h"
#include "charset/_tsCharset.h"
#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"
#include "mime/MimeField.h"
#include "mime/MimeScan.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tessaro {

namespace {

using mimescan::findNoCase;
using mimescan::is7bit;

// Tests a candidate code page by converting the whole text to UTF-8 (65001) and discarding the
// output. False means some bytes did not decode in that code page.
bool convertsCleanly(int32_t cp, const std::string& text) {
    DataBuffer out;
    return EncodingConvert().convert(cp, 65001, reinterpret_cast<const uint8_t*>(text.data()),
                                     static_cast<uint32_t>(text.size()), out);
}

constexpr ptrdiff_t kMaxCharsetWalk = 76;

// Finds the charset an encoded word names and returns its code page. With marker "?Q?" and
// "=?iso-8859-1?Q?abc?=", the walk goes back from the marker to just after "=?" and takes
// "iso-8859-1" as the name. The first marker that has an opener decides the result.
int32_t codePageOfWordCharset(const std::string& header, const char* marker) {
    const char* h = header.c_str();
    const char* m = findNoCase(h, header.size(), marker);
    while (m != nullptr) {
        // Walk back to the "=?" that opens this word; a charset name is
        // short, so the walk stops soon and a long header stays linear.
        const char* p = m;
        const char* stop = m - h > kMaxCharsetWalk ? m - kMaxCharsetWalk : h;
        // Requiring p > stop + 1 keeps p[-2] inside the header. A blank or newline also ends the
        // walk, since a charset name cannot contain one.
        while (p > stop + 1 && !(p[-2] == '=' && p[-1] == '?') && p[-1] != ' ' && p[-1] != '\t' &&
               p[-1] != '\n')
            --p;
        // The walk may also have ended at its limit or at a blank, so the opener is tested again,
        // with its own bound for a marker near the start.
        if (p > h + 1 && p[-2] == '=' && p[-1] == '?') {
            std::string name(p, m - p);
            return charsetNameToCodePage(name.c_str());
        }
        // This marker had no opener, so it was ordinary text; the search resumes one byte further
        // on.
        m = findNoCase(m + 1, header.size() - (m + 1 - h), marker);
    }
    return 0;
}

} // namespace

MimeHeader::MimeHeader() = default;
MimeHeader::~MimeHeader() = default;

// The code page goes back to 0 with the fields, so a reused header does not decode new text by an
// earlier message's charset.
void MimeHeader::clear() {
    m_fields.reset();
    m_codePage = 0;
}

void MimeHeader::shrinkFields() {
    for (int32_t i = 0; i < getNumFields(); ++i)
        if (MimeField* f = getFieldAt(i)) f->shrinkToFit();
}

// Creates the list on first use and makes it the owner of its fields. Code that only reads goes
// through getFieldAt, which treats a missing list as having no field.
ExtPtrArray& MimeHeader::fields() {
    if (!m_fields) {
        m_fields = std::make_unique<ExtPtrArray>();
        m_fields->setOwnsItems(true);
    }
    return *m_fields;
}

// The pointer is borrowed from the list and must not be deleted by the caller. The cast relies on
// nothing but MimeField objects being stored.
MimeField* MimeHeader::getFieldAt(int32_t index) const {
    return m_fields ? static_cast<MimeField*>(m_fields->elementAt(index)) : nullptr;
}

bool MimeHeader::getFieldNameAt(int32_t index, StringBuffer& out) const {
    MimeField* f = getFieldAt(index);
    if (f == nullptr) return false;
    f->appendName(out);
    return true;
}

// Checks each field of that name, not just the first. The stored value is converted to the ANSI
// code page before the comparison, so the caller's value has to be in ANSI too.
bool MimeHeader::hasFieldValue(const char* name, const char* value) const {
    if (name == nullptr || value == nullptr) return false;
    for (int32_t i = 0; i < getNumFields(); ++i) {
        MimeField* f = getFieldAt(i);
        if (f == nullptr || !f->nameEquals(name)) continue;
        StringBuffer v;
        f->getValueAnsi(v);
        if (v.equalsIgnoreCase(value)) return true;
    }
    return false;
}

// Appends the value in the ANSI code page, whereas getFieldValue appends the stored UTF-8.
bool MimeHeader::getFieldValueAt(int32_t index, StringBuffer& out) const {
    MimeField* f = getFieldAt(index);
    if (f == nullptr) return false;
    f->getValueAnsi(out);
    return true;
}

// Returns the first field of that name, ignoring case; later duplicates are reached only by index
// or by the methods that loop over the list.
MimeField* MimeHeader::getField(const char* name) const {
    if (name == nullptr || *name == 0) return nullptr;
    // Lengths first: most fields differ in length from the name looked for.
    const size_t n = std::strlen(name);
    for (int32_t i = 0; i < getNumFields(); ++i) {
        MimeField* f = getFieldAt(i);
        if (f != nullptr && f->nameLength() == n && f->nameEquals(name)) return f;
    }
    return nullptr;
}

bool MimeHeader::hasField(const char* name) const {
    return getField(name) != nullptr;
}

bool MimeHeader::getFieldValue(const char* name, StringBuffer& out) const {
    MimeField* f = getField(name);
    if (f == nullptr) return false;
    f->appendValue(out);
    return true;
}

// Splits the value at semicolons outside quotes and tries each piece as name=value. For charset in
// "text/plain; charset="utf-8"", the first piece has no equals sign and is passed over, and the
// second gives utf-8 without its quotes. Unlike the other getters it clears out first, so a false
// result leaves it empty.
bool MimeHeader::getFieldParam(const char* fieldName, const char* paramName,
                               StringBuffer& out) const {
    out.clear();
    if (fieldName == nullptr || paramName == nullptr) return false;
    MimeField* f = getField(fieldName);
    if (f == nullptr) return false;
    StringBuffer value;
    f->appendValue(value);
    // A cheap way out: without the name somewhere in the value, no piece can match.
    if (!value.containsIgnoreCase(paramName)) return false;

    std::string_view v(value.getString(), static_cast<size_t>(value.getSize()));
    std::string piece;
    bool inQuotes = false;
    auto tryPiece = [&](const std::string& p) -> bool {
        // Only the first equals sign separates, so a value may contain further ones.
        size_t eq = p.find('=');
        if (eq == std::string::npos) return false;
        StringBuffer n(p.substr(0, eq).c_str());
        n.trimWhitespace();
        if (!n.equalsIgnoreCase(paramName)) return false;
        StringBuffer val(p.substr(eq + 1).c_str());
        val.trimWhitespace();
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        if (val.getSize() >= 2 && val.charAt(0) == '"' && val.lastChar() == '"') {
            out.appendN(val.getString() + 1, val.getSize() - 2);
        } else {
            out.appendSb(val);
        }
        return true;
    };
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        // A backslash and the character after it are copied as a pair, so an escaped quote does
        // not toggle inQuotes. The backslash stays in the returned value.
        if (c == '\\' && i + 1 < v.size()) {
            piece += c;
            piece += v[++i];
            continue;
        }
        if (c == '"') inQuotes = !inQuotes;
        if (c == ';' && !inQuotes) {
            if (tryPiece(piece)) return true;
            piece.clear();
            continue;
        }
        piece += c;
    }
    // The last parameter has no semicolon after it, so it is tried here.
    return tryPiece(piece);
}

// Matches the pattern against the stored UTF-8 value of each field with this name, until one fits.
bool MimeHeader::fieldValueMatches(const char* name, const char* pattern,
                                   bool caseSensitive) const {
    if (name == nullptr || pattern == nullptr) return false;
    for (int32_t i = 0; i < getNumFields(); ++i) {
        MimeField* f = getFieldAt(i);
        if (f != nullptr && f->nameEquals(name) &&
            wildcardMatch(f->getValue(), pattern, caseSensitive))
            return true;
    }
    return false;
}

// Removes every field of that name, then adds one at the front or the end, not at the old
// position. A null or blank value therefore just deletes the field. Neither name nor value may
// point into a field of this header, because the removal frees that text before it is used.
void MimeHeader::replaceField(const char* name, const char* value, bool atFront) {
    if (name == nullptr) return;
    removeMimeField(name, true);
    if (value == nullptr) return;
    if (value[std::strspn(value, " \t\r\n")] == 0) return; // blank
    auto* f = new MimeField();
    f->setNameValue(name, value);
    if (atFront)
        fields().insertAt(0, f);
    else
        fields().appendPtr(f);
}

// Keeps existing fields of the same name, so duplicates are possible. A null value is stored as
// empty, where replaceField would add nothing.
void MimeHeader::addField(const char* name, const char* value) {
    if (name == nullptr) return;
    auto* f = new MimeField();
    f->setNameValue(name, value ? value : "");
    fields().appendPtr(f);
}

void MimeHeader::replaceFieldFrom(const MimeField& field) {
    // Copies first: the field may belong to this header.
    StringBuffer n(field.getName()), v(field.getValue());
    replaceField(n.getString(), v.getString());
}

// Each replacement drops what the one before it stored under the same name. If other holds a name
// twice, only its last field remains here, and a blank value removes the name.
void MimeHeader::replaceFieldsFrom(const MimeHeader& other) {
    for (int32_t i = 0; i < other.getNumFields(); ++i)
        replaceFieldFrom(*other.getFieldAt(i));
}

void MimeHeader::removeMimeField(const char* name, bool all) {
    if (name == nullptr) return;
    for (int32_t i = 0; i < getNumFields();) {
        MimeField* f = getFieldAt(i);
        if (f != nullptr && f->nameEquals(name)) {
            // The next field slides into slot i, so the index stays where it is after a removal.
            delete m_fields->removeAt(i);
            if (!all) return;
        } else {
            ++i;
        }
    }
}

void MimeHeader::removeFieldAt(int32_t index) {
    if (!m_fields) return;
    TessaroObject* o = m_fields->removeAt(index);
    delete o;
}

// Joins all values of the name with bare commas into the first such field and deletes the rest:
// "a" and "b" become "a,b". The first field keeps its place in the list.
void MimeHeader::combineFields(const char* name) {
    MimeField* first = nullptr;
    StringBuffer joined;
    for (int32_t i = 0; i < getNumFields();) {
        MimeField* f = getFieldAt(i);
        if (f == nullptr || !f->nameEquals(name)) {
            ++i;
            continue;
        }
        if (first == nullptr) {
            first = f;
            f->appendValue(joined);
            ++i;
        } else {
            joined.appendChar(',');
            f->appendValue(joined);
            delete m_fields->removeAt(i);
        }
    }
    if (first != nullptr) first->setValue(joined.getString());
}

// Stores clones, so the two headers share no field. The other header must be a different object,
// since this one is emptied before the copying starts.
void MimeHeader::copyFrom(const MimeHeader& other) {
    clear();
    for (int32_t i = 0; i < other.getNumFields(); ++i)
        fields().appendPtr(other.getFieldAt(i)->clone());
}

// Each field counts its name, its value and four bytes for the colon, space and line end:
// "Subject" with "Hi" gives 7 + 2 + 4 = 13. Growth from encoding and folding is not included.
int32_t MimeHeader::estimateSize() const {
    int32_t n = 0;
    for (int32_t i = 0; i < getNumFields(); ++i)
        n += getFieldAt(i)->estimateSize();
    return n;
}

// Appends the fields to out in list order, leaving out names that begin with skipPrefix, and with
// contentOnly keeping just the three content fields named below. The caller's charset comes first,
// then the code page found by parsing.
void MimeHeader::AssembleMimeHeader(StringBuffer& out, const char* skipPrefix,
                                    const _tsCharset& charset, bool contentOnly, LogBase& log,
                                    bool verbose, bool mailHead) const {
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) ctx = std::make_unique<LogContextExitor>(log, "AssembleMimeHeader");
    _tsCharset cs;
    if (charset.getCodePage() != 0)
        cs.copyFrom(charset);
    else if (m_codePage != 0)
        cs.setByCodePage(m_codePage);
    // Code page 65000 is UTF-7; such a header is written as UTF-8 instead.
    if (cs.getCodePage() == 65000) cs.setByCodePage(65001);
    const size_t prefixLen = skipPrefix ? std::strlen(skipPrefix) : 0;
    StringBuffer scratch;
    for (int32_t i = 0; i < getNumFields(); ++i) {
        MimeField* f = getFieldAt(i);
        if (f == nullptr) continue;
        if (prefixLen > 0 && beginsWithNoCase(f->getName(), skipPrefix)) continue;
        if (contentOnly && !f->nameEquals("Content-Type") &&
            !f->nameEquals("Content-Transfer-Encoding") && !f->nameEquals("Content-Disposition"))
            continue;
        scratch.clear();
        f->assembleMimeField(scratch, cs, log, verbose, mailHead);
        out.appendSb(scratch);
        out.append("\r\n");
    }
    // Takes off the trailing line end, two characters at a time for CR and LF, so the caller has
    // to add the one that ends the last field.
    while (out.getSize() >= 1 && out.lastChar() == '\n')
        out.shorten(2);
}

// Converts the unfolded line to UTF-8 in place and stores it as a field. The result is true even
// when the line is dropped, for want of a colon or as a second Content-Type; the unique_ptr then
// frees the field.
bool MimeHeader::makeField(StringBuffer& text, LogBase& log, bool verbose) {
    auto f = std::make_unique<MimeField>();
    // Pure 7-bit text needs no conversion, and code page 65001 means the bytes already count as
    // UTF-8.
    if (!text.is7bit(0) && m_codePage != 65001) {
        if (verbose) log.LogInfo("Converting header field to utf-8");
        DataBuffer conv;
        EncodingConvert ec;
        const auto* p = reinterpret_cast<const uint8_t*>(text.getString());
        const uint32_t n = static_cast<uint32_t>(text.getSize());
        // Code page 0 means none was determined, so the system's ANSI code page is assumed.
        const bool exact = m_codePage == 0 ? ec.convertFromAnsi(65001, p, n, conv)
                                           : ec.convert(m_codePage, 65001, p, n, conv);
        // The field keeps what decodes; a verbose log says when that was not
        // everything.
        if (!exact && verbose)
            log.LogInfo("Bytes of the header field do not decode in its charset.");
        // The source pointer p refers to this buffer, so it may be cleared only once the
        // conversion is done.
        text.clear();
        text.appendDb(conv);
    }
    if (verbose) log.LogData("unfoldedHeaderField", text.getString());
    if (!f->loadFromRawField(text, log, verbose)) return true;
    // One Content-Type counts: the first, as other readers take it.
    if (f->nameEquals("content-type") && hasField("content-type")) return true;
    fields().appendPtr(f.release());
    return true;
}

void MimeHeader::ParseMimeHeader(const char* text, LogBase& log, bool verbose) {
    parseMimeHeaderN(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, log, verbose);
}

// Replaces the current contents. Null text leaves an empty header with code page 0.
void MimeHeader::parseMimeHeaderN(const char* text, uint32_t len, LogBase& log, bool verbose,
                                  bool bareCrEndsLine) {
    clear();
    if (text == nullptr) return;
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) ctx = std::make_unique<LogContextExitor>(log, "ParseMimeHeader");

    const std::string_view whole(text, len);
    // The header ends at its first empty line, whatever ends the lines.
    size_t blankLength = 0;
    const size_t blank = mimescan::firstBlankLine(text, len, blankLength, bareCrEndsLine);
    std::string header(text, blank == std::string::npos ? len : blank);
    if (blank == std::string::npos && verbose) log.LogInfo("No end-of-header blank line found.");

    // Which code page an undeclared 8-bit header is written in.
    int32_t cp = 0;
    // The charset of an encoded word serves as the guess for raw 8-bit bytes elsewhere in the
    // header. Q words are looked for first, so they decide when both kinds occur.
    if (findNoCase(header.data(), header.size(), "?Q?") != nullptr) {
        if (verbose) log.LogInfo("Header contains Q-encoding.");
        cp = codePageOfWordCharset(header, "?Q?");
        if (verbose) log.LogDataLong("DetectedCodePageQ", cp);
    } else if (findNoCase(header.data(), header.size(), "?B?") != nullptr) {
        if (verbose) log.LogInfo("Header contains B-encoding.");
        cp = codePageOfWordCharset(header, "?B?");
        if (verbose) log.LogDataLong("DetectedCodePageB", cp);
    } else if (is7bit(header)) {
        if (verbose) log.LogInfo("Header is entirely 7-bit");
        // These escape sequences consist of 7-bit bytes, which is why Japanese text in this
        // encoding reaches the 7-bit branch.
        if (header.find("\x1b$B") != std::string::npos ||
            header.find("\x1b(B") != std::string::npos) {
            if (verbose) log.LogInfo("Detected iso-2022-jp in 7bit header.");
            DataBuffer conv;
            // Escapes that do not decode stay out; the rest of the field is kept.
            (void)EncodingConvert().convert(50222, 65001,
                                            reinterpret_cast<const uint8_t*>(header.data()),
                                            static_cast<uint32_t>(header.size()), conv);
            header.assign(conv.getString(), conv.getSize());
            // The header text itself is now UTF-8, and this value stops makeField from converting
            // it a second time.
            cp = 65001;
        }
    } else {
        if (verbose) log.LogInfo("Header contains 8bit chars");
        // The first candidate that decodes the whole header wins; once cp is set, later calls do
        // nothing.
        auto accept = [&](int32_t candidate) {
            if (cp == 0 && candidate != 0 && convertsCleanly(candidate, header)) cp = candidate;
        };
        const char* h = header.data();
        const char* w = findNoCase(h, header.size(), "windows-125");
        const char* iso = findNoCase(h, header.size(), "iso-8859-");
        if (w != nullptr) {
            if (verbose) log.LogInfo("Detecting windows-125* code page.");
            char d = w + 11 < h + header.size() ? w[11] : 0;
            // The digit after the eleven characters of "windows-125" selects the page:
            // "windows-1252" gives 1250 + 2 = 1252.
            if (d >= '0' && d <= '8') accept(1250 + (d - '0'));
        } else if (iso != nullptr) {
            if (verbose) log.LogInfo("Detecting iso-8859-* code page.");
            char d = iso + 9 < h + header.size() ? iso[9] : 0;
            // Works the same way from base 28590: "iso-8859-2" gives 28592.
            if (d >= '1' && d <= '8') accept(28590 + (d - '0'));
        } else if (findNoCase(h, header.size(), "koi8-r") != nullptr) {
            accept(20866);
        } else if (findNoCase(h, header.size(), "koi8-u") != nullptr) {
            accept(21866);
        }
        // Nothing in the header settled it, so the second round searches all the text passed in,
        // including what follows the blank line, where a body part may name its charset.
        if (cp == 0) {
            auto inText = [&](const char* name) {
                return findNoCase(whole.data(), whole.size(), name) != nullptr;
            };
            static const struct {
                const char* name;
                int32_t cp;
            } kNamed[] = {{"GB2312", 936},         {"shift_jis", 932},   {"Windows-31J", 932},
                          {"ks_c_5601-1987", 949}, {"windows-874", 874}, {"big5", 950},
                          {"euc-kr", 51949}};
            // Table order sets the priority among several names in the text, and a named page must
            // still decode the header.
            for (const auto& n : kNamed)
                if (cp == 0 && inText(n.name)) accept(n.cp);
            if (cp == 0 && inText("iso-8859-")) {
                // Starts at 2, leaving iso-8859-1 out of this round; page 28591 is tried near the
                // end, after the UTF-8 and ANSI checks.
                for (int d = 2; d <= 9 && cp == 0; ++d) {
                    std::string n = "iso-8859-" + std::to_string(d);
                    if (inText(n.c_str())) accept(28590 + d);
                }
            }
            if (cp == 0 && inText("windows-125")) {
                for (int d = 0; d <= 7 && cp == 0; ++d) {
                    std::string n = "windows-125" + std::to_string(d);
                    if (inText(n.c_str())) accept(1250 + d);
                }
            }
            if (cp == 0 && inText("koi8-")) {
                if (inText("koi8-r")) accept(20866);
                if (inText("koi8-u")) accept(21866);
            }
        }
        if (cp != 0 && verbose) log.LogDataLong("DetectedCodePage", cp);
        if (cp == 0) {
            for (size_t i = 0; i + 1 < header.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(header[i]);
                // In UTF-8, C2 and C3 lead the two-byte forms of U+0080 to U+00FF; é, for
                // instance, is C3 A9. One such pair is enough, but only after the charsets named
                // in the text have failed.
                if ((c == 0xC2 || c == 0xC3) && static_cast<unsigned char>(header[i + 1]) >= 0x80) {
                    if (verbose) log.LogInfo("Probably utf-8");
                    cp = 65001;
                    break;
                }
            }
        }
        if (cp == 0) {
            if (verbose)
                log.LogInfo("No code page detected yet, check to see if header is valid ANSI...");
            DataBuffer conv;
            if (EncodingConvert().convertFromAnsi(65001,
                                                  reinterpret_cast<const uint8_t*>(header.data()),
                                                  static_cast<uint32_t>(header.size()), conv)) {
                StringBuffer ansi("ansi");
                cp = charsetNameToCodePage(ansi.getString());
            } else {
                if (verbose) log.LogInfo("Not ANSI, checking some common code pages...");
                // Last resort, in order of preference. If neither page fits, cp stays 0 and
                // makeField converts from ANSI.
                if (convertsCleanly(28591, header))
                    cp = 28591;
                else if (convertsCleanly(28592, header))
                    cp = 28592;
            }
        }
    }
    if (verbose) log.LogDataLong("FinalCodePageDecision", cp);
    // Must come before the loop below, because makeField reads it for each field.
    m_codePage = cp;

    // Unfold and make the fields.
    StringBuffer pending;
    // A field is complete only when the next one starts or the text ends, so it waits in pending
    // until then.
    bool havePending = false;
    int32_t lines = 0;
    size_t pos = 0;
    // Only non-empty lines count towards the limit. Lines beyond it are ignored, while the field
    // pending at that point is still stored.
    while (pos < header.size() && lines < kMaxLines) {
        size_t eol = pos, endLength = 0;
        while (eol < header.size() && (endLength = mimescan::lineEndLength(
                                           header.data(), header.size(), eol, bareCrEndsLine)) == 0)
            ++eol;
        std::string_view line(header.data() + pos, eol - pos);
        pos = eol + endLength;
        if (line.empty()) continue;
        ++lines;
        // The space matters: a "From:" field has a colon in that position and is handled as usual.
        if (line.substr(0, 5) == "From ") {
            // An envelope line is no field, and what continues it joins none:
            // python drops both.
            if (havePending) makeField(pending, log, verbose);
            pending.clear();
            havePending = false;
            continue;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            // A continuation with no field before it, at the start or after an envelope line, is
            // dropped.
            if (!havePending) continue;
            size_t k = 0;
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t'))
                ++k;
            // Blanks between two encoded words are not part of the text.
            bool join = line.substr(k, 2) == "=?" && pending.endsWith("?=");
            // Otherwise the leading blanks stay and only the line end goes: "Subject: a" followed
            // by a tab and "b" keeps the tab between them.
            std::string_view add = join ? line.substr(k) : line;
            pending.appendN(add.data(), static_cast<int32_t>(add.size()));
            continue;
        }
        if (havePending) makeField(pending, log, verbose);
        pending.clear();
        pending.appendN(line.data(), static_cast<int32_t>(line.size()));
        havePending = true;
    }
    // No further line follows to trigger storing the last field.
    if (havePending) makeField(pending, log, verbose);
}

} // namespace tessaro
