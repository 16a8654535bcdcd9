/*
 * Checks the code page conversion tables against literal expected values, against an external
 * Python script, and against counts of stored pairs. Two small helpers wrap the converter so that
 * tests can state input and output as unit and byte lists. Deliberate differences from the
 * published mappings sit in one list, which is tested by value and also masks those codes in the
 * script comparison, so a new difference needs a row there. Later tests build small table texts by
 * hand, plain and compressed, and load them into fresh hash tables to check the text format. The
 * last one races threads on the first use of the shared tables.
 */
#include "charset/CodePageTables.h"
#include "charset/HashConvert.h"
#include "charset/UnicodeLookup.h"
#include "core/text/DataBuffer.h"

#include <bzlib.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {
namespace {

using Units = std::vector<uint16_t>;

// Decodes with the table converter; ok receives its result.
Units decode(int32_t cp, const std::vector<uint8_t>& bytes, bool* ok = nullptr) {
    // The output is read back as little-endian pairs, so AC 20 becomes 0x20AC. A lone last byte
    // would be left out by the i + 1 bound. Units are returned even when the conversion reports
    // failure, which lets tests check partial output.
    DataBuffer out;
    bool r = CodePageTables::toUtf16(cp, bytes.data(), static_cast<uint32_t>(bytes.size()), out);
    if (ok) *ok = r;
    Units u;
    for (uint32_t i = 0; i + 1 < out.getSize(); i += 2)
        u.push_back(static_cast<uint16_t>(out.getData()[i] | out.getData()[i + 1] << 8));
    return u;
}

// Mirror of decode: units are laid out low byte first, converted, and whatever was written is
// returned together with the result flag. A failed call can still return bytes, and several tests
// depend on that.
std::vector<uint8_t> encode(int32_t cp, const Units& units, bool* ok = nullptr) {
    std::vector<uint8_t> in;
    for (uint16_t u : units) {
        in.push_back(static_cast<uint8_t>(u & 0xFF));
        in.push_back(static_cast<uint8_t>(u >> 8));
    }
    DataBuffer out;
    bool r = CodePageTables::fromUtf16(cp, in.data(), static_cast<uint32_t>(in.size()), out);
    if (ok) *ok = r;
    return std::vector<uint8_t>(out.getData(), out.getData() + out.getSize());
}

// Lead byte first: 0x82A0 gives 82 A0 and 0x41 gives 41. The value alone decides the length, so a
// two-byte code with a zero lead cannot be expressed.
std::vector<uint8_t> codeBytes(uint32_t code) {
    if (code > 0xFF) return {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xFF)};
    return {static_cast<uint8_t>(code)};
}

// ------------------------------------------------------------------------
// Where the tables depart on purpose from the mapping files the oracle reads
// (python3 codecs, glibc iconv, ICU uconv). Each row is checked by value and
// left out of the oracle comparison.

enum class Kind { Fixed, Sequence, Identity };
// One row covers an inclusive range of codes on one page. For Identity rows the unit is ignored,
// since the code itself is the unit.
struct Departure {
    int32_t cp;
    uint32_t first, last; // byte or two-byte code range
    Kind kind;
    uint16_t unit; // Fixed: the unit (0: no mapping); Sequence: the first unit
};

// A row has two effects: its codes are tested for exactly these units, and the same codes are
// skipped in the script comparison. Rows below 0x100 for double-byte pages matter in particular,
// because that comparison leaves out their single bytes altogether. A range may be split over rows
// of different kinds, as 28592 is at 80 and 81-9F.
const Departure kDepartures[] = {
    {857, 0xD5, 0xD5, Kind::Fixed, 0xF8BB},
    {857, 0xE7, 0xE7, Kind::Fixed, 0xF8BC},
    {857, 0xF2, 0xF2, Kind::Fixed, 0xF8BD},
    {864, 0x25, 0x25, Kind::Fixed, 0x0025},
    {864, 0x9B, 0x9C, Kind::Identity, 0},
    {864, 0x9F, 0x9F, Kind::Identity, 0},
    {864, 0xA6, 0xA7, Kind::Sequence, 0xF8BE},
    {864, 0xFF, 0xFF, Kind::Fixed, 0xF8C0},
    {869, 0x80, 0x85, Kind::Identity, 0},
    {869, 0x87, 0x87, Kind::Identity, 0},
    {869, 0x93, 0x94, Kind::Identity, 0},
    {874, 0x81, 0x84, Kind::Identity, 0},
    {874, 0x86, 0x90, Kind::Identity, 0},
    {874, 0x98, 0x9F, Kind::Identity, 0},
    {874, 0xDB, 0xDE, Kind::Sequence, 0xF8C1},
    {874, 0xFC, 0xFF, Kind::Sequence, 0xF8C5},
    {875, 0xDC, 0xDC, Kind::Fixed, 0},
    {875, 0xE1, 0xE1, Kind::Fixed, 0},
    {875, 0xEC, 0xED, Kind::Fixed, 0},
    {875, 0xFC, 0xFD, Kind::Fixed, 0},
    {10000, 0xBD, 0xBD, Kind::Fixed, 0x2126},
    {10081, 0xBD, 0xBD, Kind::Fixed, 0x2126},
    {10004, 0xA0, 0xA4, Kind::Sequence, 0xF827},
    {10004, 0xA6, 0xAB, Kind::Sequence, 0xF82C},
    {10004, 0xAD, 0xAF, Kind::Sequence, 0xF832},
    {10004, 0xBA, 0xBA, Kind::Fixed, 0xF835},
    {10004, 0xBC, 0xBE, Kind::Sequence, 0xF836},
    {10004, 0xDB, 0xDF, Kind::Sequence, 0xF839},
    {10004, 0xFB, 0xFD, Kind::Sequence, 0xF83E},
    {10004, 0xC0, 0xC0, Kind::Fixed, 0x066D},
    {10006, 0x9C, 0x9C, Kind::Fixed, 0x00AD},
    {10006, 0xAF, 0xAF, Kind::Fixed, 0x0387},
    {10006, 0xFF, 0xFF, Kind::Fixed, 0xF8A0},
    {10007, 0xA2, 0xA2, Kind::Fixed, 0x00A2},
    {10007, 0xB6, 0xB6, Kind::Fixed, 0x2202},
    {10007, 0xFF, 0xFF, Kind::Fixed, 0x00A4},
    {10010, 0xAF, 0xAF, Kind::Fixed, 0x015E},
    {10010, 0xBF, 0xBF, Kind::Fixed, 0x015F},
    {10010, 0xDE, 0xDF, Kind::Sequence, 0x0162},
    {10010, 0xBD, 0xBD, Kind::Fixed, 0x2126},
    {10010, 0xDB, 0xDB, Kind::Fixed, 0x00A4},
    {10017, 0xFF, 0xFF, Kind::Fixed, 0x00A4},
    {10079, 0xBD, 0xBD, Kind::Fixed, 0x2126},
    {10079, 0xDB, 0xDB, Kind::Fixed, 0x00A4},
    {10082, 0xBD, 0xBD, Kind::Fixed, 0x2126},
    {10082, 0xDB, 0xDB, Kind::Fixed, 0x00A4},
    {20273, 0xBC, 0xBC, Kind::Fixed, 0x00AF},
    {21866, 0xAE, 0xAE, Kind::Fixed, 0x045E},
    {21866, 0xBE, 0xBE, Kind::Fixed, 0x040E},
    {28592, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {28593, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {28594, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {28595, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {28596, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {28598, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {28599, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {28592, 0x81, 0x9F, Kind::Identity, 0},
    {28597, 0x80, 0x80, Kind::Fixed, 0},
    {28597, 0x81, 0x9F, Kind::Identity, 0},
    {38598, 0xA1, 0xA1, Kind::Fixed, 0xF79C},
    {38598, 0xBF, 0xDE, Kind::Sequence, 0xF79D},
    {38598, 0xFB, 0xFF, Kind::Sequence, 0xF7BD},
    {38598, 0xAF, 0xAF, Kind::Fixed, 0x203E},
    // Single bytes of the double-byte pages.
    {932, 0x80, 0x80, Kind::Identity, 0},
    {932, 0xA0, 0xA0, Kind::Fixed, 0xF8F0},
    {932, 0xA1, 0xDF, Kind::Sequence, 0xFF61},
    {932, 0xFD, 0xFF, Kind::Sequence, 0xF8F1},
    {936, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {936, 0xFF, 0xFF, Kind::Fixed, 0xF8F5},
    {51936, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {51936, 0xFF, 0xFF, Kind::Fixed, 0xF8F5},
    {949, 0x80, 0x80, Kind::Identity, 0},
    {949, 0xFF, 0xFF, Kind::Fixed, 0xF8F7},
    {51949, 0x80, 0x80, Kind::Identity, 0},
    {51949, 0xFF, 0xFF, Kind::Fixed, 0xF8F7},
    {950, 0x80, 0x80, Kind::Identity, 0},
    {950, 0xFF, 0xFF, Kind::Fixed, 0xF8F8},
    {1361, 0x80, 0x83, Kind::Identity, 0},
    {1361, 0xD4, 0xD7, Kind::Sequence, 0xF8EC},
    {1361, 0xDF, 0xDF, Kind::Fixed, 0xF8F0},
    {1361, 0xFA, 0xFF, Kind::Sequence, 0xF8F1},
    {51932, 0x80, 0x80, Kind::Identity, 0},
    {51932, 0xA0, 0xA0, Kind::Fixed, 0xF8F0},
    {51932, 0xFD, 0xFF, Kind::Sequence, 0xF8F1},
    // Both tables of the T.61 / ISO 6937 pair, described in full.
    {20261, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {20261, 0x81, 0xFF, Kind::Identity, 0},
    {20269, 0x80, 0x80, Kind::Fixed, 0x20AC},
    {20269, 0x81, 0xFF, Kind::Identity, 0},
};

// For a Sequence the offset into the range is added to the first unit: on 932, code B1 in the row
// A1-DF gives FF61 + 10 = FF71.
uint16_t departureUnit(const Departure& d, uint32_t code) {
    switch (d.kind) {
    case Kind::Identity:
        return static_cast<uint16_t>(code);
    case Kind::Sequence:
        return static_cast<uint16_t>(d.unit + (code - d.first));
    // Fixed rows land here, including those with unit 0, which the caller reads as "no mapping".
    default:
        return d.unit;
    }
}

TEST(CodePageTables, DeparturesFromMappingFilesDecodeAndEncode) {
    for (const Departure& d : kDepartures) {
        for (uint32_t code = d.first; code <= d.last; ++code) {
            SCOPED_TRACE(testing::Message() << "cp " << d.cp << " code " << std::hex << code);
            uint16_t unit = departureUnit(d, code);
            bool ok = false;
            Units got = decode(d.cp, codeBytes(code), &ok);
            // A code without a mapping must produce nothing and report failure. There is no unit
            // to send back, so the encoding half is skipped.
            if (unit == 0) {
                EXPECT_TRUE(got.empty());
                EXPECT_FALSE(ok);
                continue;
            }
            EXPECT_EQ(got, Units{unit});
            EXPECT_TRUE(ok);
            // The row for 864 at 25 is the one that stops here; the units of the other mapped rows
            // lie above the ASCII range.
            if (unit < 0x80) continue; // ASCII passes through the flag
            // The way back must give the very same code, so a row may only name a unit whose
            // preferred encoding is that code. Decode-only codes belong in the duplicate list of
            // DoubleByteEdgeCases instead.
            EXPECT_EQ(encode(d.cp, {unit}, &ok), codeBytes(code));
            EXPECT_TRUE(ok);
        }
    }
}

// ------------------------------------------------------------------------
// Byte-exact agreement with the tools on this machine, both directions, for
// every table whose source matches the published mapping.

struct OraclePage {
    // The directions are kept apart because they need not be inverses: several codes can decode to
    // one unit, while the unit encodes to just one of them.
    std::map<uint32_t, uint16_t> dec; // code -> unit
    std::map<uint16_t, uint32_t> enc; // unit -> code
};

// Runs the script once for the whole list and parses its lines. "P 437" selects a page, and "D 80
// c7" after it records that byte 80 decodes to U+00C7; an E line holds the unit first and then the
// code. If the script cannot run, the map stays empty and the caller's size check fails.
std::map<int32_t, OraclePage> runOracle(const std::vector<int32_t>& cps) {
    std::string cmd = "python3 " TS_SOURCE_DIR "/tests/charset/cptables_oracle.py";
    for (int32_t cp : cps)
        cmd += " " + std::to_string(cp);
    std::map<int32_t, OraclePage> pages;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return pages;
    char line[128];
    int32_t cp = 0;
    while (fgets(line, sizeof line, p)) {
        char tag = 0;
        unsigned a = 0, b = 0;
        // The page line is tried first and sets cp for the lines that follow, so the order of the
        // script's output matters. Its number is decimal, while the D and E values are
        // hexadecimal. Lines of another shape are ignored.
        if (std::sscanf(line, "P %d", &cp) == 1) continue;
        if (std::sscanf(line, "%c %x %x", &tag, &a, &b) != 3) continue;
        if (tag == 'D') pages[cp].dec[a] = static_cast<uint16_t>(b);
        if (tag == 'E') pages[cp].enc[static_cast<uint16_t>(a)] = b;
    }
    pclose(p);
    return pages;
}

// Looks up by code, not by unit, so the same test serves both directions of the comparison.
bool departs(int32_t cp, uint32_t code) {
    for (const Departure& d : kDepartures)
        if (d.cp == cp && code >= d.first && code <= d.last) return true;
    return false;
}

// Compares both directions page by page. The fatal assertions need a void function and leave only
// this helper, not the calling test.
void compareWithOracle(const std::vector<int32_t>& cps) {
    std::map<int32_t, OraclePage> pages = runOracle(cps);
    // A page enters the map only when a D or E line arrives for it, so a missing answer shows up
    // as a smaller count instead of passing as an empty comparison.
    ASSERT_EQ(pages.size(), cps.size()) << "the oracle script did not answer for every page";
    for (int32_t cp : cps) {
        SCOPED_TRACE(testing::Message() << "cp " << cp);
        const OraclePage& page = pages[cp];
        ASSERT_FALSE(page.dec.empty());
        bool single = CodePageTables::isSingleByte(cp);
        int mismatches = 0;
        for (const auto& [code, unit] : page.dec) {
            // Known departures are left out, and so are the single bytes of double-byte pages,
            // whose differences are tested by value through the departure rows.
            if (departs(cp, code) || (!single && code < 0x100)) continue;
            bool ok = false;
            Units got = decode(cp, codeBytes(code), &ok);
            if (got != Units{unit} || !ok) {
                // Only the first five mismatches of a page are printed, both directions and the
                // gap check sharing the counter. The final expectation still reports the full
                // number.
                if (++mismatches <= 5)
                    ADD_FAILURE() << "decode " << std::hex << code << " gives "
                                  << (got.empty() ? 0 : got[0]) << ", tool says " << unit;
            }
        }
        for (const auto& [unit, code] : page.enc) {
            // The code the script gives for this unit decides the skip. On 10000, for example,
            // whichever unit the script writes as BD is passed over, because BD is a departure
            // there.
            if (departs(cp, code) || (!single && code < 0x100)) continue;
            bool ok = false;
            std::vector<uint8_t> got = encode(cp, {unit}, &ok);
            if (got != codeBytes(code) || !ok) {
                if (++mismatches <= 5)
                    ADD_FAILURE() << "encode " << std::hex << unit << ", tool says " << code;
            }
        }
        // The loops above visit only what the script maps, so an extra mapping in our table would
        // go unseen without this pass over the remaining bytes.
        if (single) {
            // Bytes the tool leaves unmapped are unmapped here too.
            bool ascii = CodePageTables::encodeTable(cp)->isAsciiCompatible();
            // On ASCII-compatible pages the lower half passes through the flag and not the table,
            // so the search starts at 80. Other pages, such as EBCDIC, are searched from 01; byte
            // 00 is U+0000 everywhere.
            for (uint32_t b = ascii ? 0x80 : 1; b < 256; ++b) {
                if (page.dec.count(b) || departs(cp, b)) continue;
                bool ok = true;
                Units got = decode(cp, codeBytes(b), &ok);
                // Both signs are required: no output and a failed result. Either one alone counts
                // as a mismatch.
                if (!got.empty() || ok) {
                    if (++mismatches <= 5)
                        ADD_FAILURE() << "byte " << std::hex << b << " should have no mapping";
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(CodePageTables, SingleBytePagesMatchTools) {
    // Pages such as 10005 and 20127 are not in this list; SingleByteEdgeCases checks them with
    // literal values.
    std::vector<int32_t> cps = {
        1250,  1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,  28591, 28592, 28593,
        28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605, 38598, 437,   720,   737,
        775,   850,   852,   855,   857,   858,   860,   861,   862,   863,   864,   865,
        866,   869,   874,   37,    500,   870,   875,   1026,  1047,  1140,  1141,  1142,
        1143,  1144,  1145,  1146,  1147,  1148,  1149,  20273, 20277, 20278, 20280, 20284,
        20285, 20290, 20297, 20424, 20871, 21025, 10000, 10004, 10006, 10007, 10010, 10017,
        10029, 10079, 10081, 10082, 20105, 20106, 20107, 20108, 20866, 21866};
    compareWithOracle(cps);
}

TEST(CodePageTables, DoubleBytePagesMatchTools) {
    // 51936 is covered indirectly, since DoubleByteEdgeCases expects it to decode like 936. 1361,
    // 51932 and 10001 are tested by value.
    compareWithOracle({932, 936, 949, 950, 51949});
}

// ------------------------------------------------------------------------

TEST(CodePageTables, SingleByteEdgeCases) {
    bool ok = false;
    // 1252 and 28591 share a text; 28592 keeps the C1 units; 28597 has no 80.
    for (int32_t cp : {1252, 28591}) {
        EXPECT_EQ(decode(cp, {0x80}, &ok), Units{0x20AC});
        EXPECT_TRUE(decode(cp, {0x81}, &ok).empty());
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(decode(28592, {0x80, 0x81}, &ok), (Units{0x20AC, 0x0081}));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(decode(28597, {0x80}, &ok).empty());
    EXPECT_FALSE(ok);

    // US-ASCII: U+00A0 writes a blank, U+00E9 is dropped; bytes from 80 up drop.
    EXPECT_EQ(encode(20127, {0x41, 0xA0, 0xE9, 0x42}, &ok),
              (std::vector<uint8_t>{0x41, 0x20, 0x42}));
    // The dropped U+00E9 alone turns the result to failure, yet the characters around it are still
    // written. A caller therefore cannot take a false result to mean empty output.
    EXPECT_FALSE(ok);
    for (uint32_t b = 1; b < 0x80; ++b)
        EXPECT_EQ(decode(20127, codeBytes(b)), Units{static_cast<uint16_t>(b)});
    for (uint32_t b = 0x80; b < 0x100; ++b)
        EXPECT_TRUE(decode(20127, codeBytes(b)).empty());

    // IA5 variants and 20290: the extra encoding acts only when encoding.
    for (int32_t cp : {20105, 20106, 20107, 20108}) {
        // U+0020 and U+00A0 share byte 20 when encoding, but the byte reads back as U+0020, so a
        // no-break space does not survive a round trip.
        EXPECT_EQ(decode(cp, {0x20}), Units{0x20});
        EXPECT_EQ(encode(cp, {0x20, 0xA0}, &ok), (std::vector<uint8_t>{0x20, 0x20}));
        EXPECT_TRUE(ok);
    }
    // The same one-way rule on an EBCDIC page, where the blank is 40 instead of 20.
    EXPECT_EQ(encode(20290, {0xA0}), std::vector<uint8_t>{0x40});
    EXPECT_EQ(decode(20290, {0x40}), Units{0x20});

    // Arabic-Indic digits fold to ASCII for 28596 and 1256 only.
    for (int32_t cp : {28596, 1256}) {
        // The two units come from different digit blocks, at U+0660 and U+06F0. Their offsets 1
        // and 2 give the ASCII digits 31 and 32.
        EXPECT_EQ(encode(cp, {0x0661, 0x06F2}, &ok), (std::vector<uint8_t>{0x31, 0x32}));
        EXPECT_TRUE(ok);
    }
    // On 1252 the same digit has no encoding, so the call must fail.
    encode(1252, {0x0661}, &ok);
    EXPECT_FALSE(ok);

    // Mac Hebrew: the ligature byte and the second qamats read as single
    // characters; qamats still writes its own byte.
    EXPECT_EQ(decode(10005, {0x81, 0xDE, 0xCB}), (Units{0xFB1F, 0x05B8, 0x05B8}));
    EXPECT_EQ(encode(10005, {0x05B8}), std::vector<uint8_t>{0xCB});

    // Mac Arabic keeps its private-use units in the table.
    EXPECT_EQ(decode(10004, {0xA1}), Units{0xF828});

    // Byte 00 is always U+0000, also for EBCDIC.
    EXPECT_EQ(decode(37, {0x00, 0xC1}, &ok), (Units{0x0000, 0x0041}));
    EXPECT_TRUE(ok);
}

TEST(CodePageTables, OddAndEmptyInputs) {
    const HashConvert* t = CodePageTables::encodeTable(1252);
    ASSERT_NE(t, nullptr);
    // One whole unit, U+0041, followed by half of another. The tests below pass different lengths
    // of this one array.
    const uint8_t three[3] = {0x41, 0x00, 0x42};
    DataBuffer out;
    // With length 3 the odd last byte is ignored and the call still succeeds with "A".
    EXPECT_TRUE(CodePageTables::fromUtf16ByTable(t, three, 3, out));
    EXPECT_TRUE(out.equalsBytes("A", 1));
    DataBuffer one;
    // Length 1 holds no complete unit. That is a failure with nothing written, unlike length 0,
    // which succeeds.
    EXPECT_FALSE(CodePageTables::fromUtf16ByTable(t, three, 1, one));
    EXPECT_EQ(one.getSize(), 0u);
    EXPECT_FALSE(CodePageTables::fromUtf16(1256, three, 1, one));
    // Null or empty input succeeds with nothing written, even without tables.
    EXPECT_TRUE(CodePageTables::toUtf16(54936, nullptr, 0, one));
    EXPECT_TRUE(CodePageTables::fromUtf16(1252, three, 0, one));
    EXPECT_EQ(one.getSize(), 0u);
    // With real input, a null table is refused by both table-level functions, and the result is
    // false.
    EXPECT_FALSE(CodePageTables::fromUtf16ByTable(nullptr, three, 2, one));
    EXPECT_FALSE(CodePageTables::multiByteToUtf16(nullptr, three, 2, one));
}

TEST(CodePageTables, CodePagesWithoutTables) {
    const uint8_t text[2] = {0x41, 0x00};
    // With input present these pages must fail in both directions. The test above shows that 54936
    // accepts empty input, so the length is considered before the lack of tables.
    for (int32_t cp : {54936, 52936, 65001, 0, -1, 1200}) {
        DataBuffer out;
        EXPECT_FALSE(CodePageTables::toUtf16(cp, text, 2, out));
        EXPECT_FALSE(CodePageTables::fromUtf16(cp, text, 2, out));
        EXPECT_EQ(out.getSize(), 0u);
        EXPECT_FALSE(CodePageTables::hasTables(cp));
        EXPECT_EQ(CodePageTables::encodeTable(cp), nullptr);
    }
}

TEST(CodePageTables, EveryTableLoads) {
    // Each of the 103 table code pages builds both directions and carries at
    // least the counts its text was made with.
    int pages = 0, singles = 0;
    // Scanning the number range, instead of a list, also catches a page that gained or lost its
    // tables by accident; the totals at the end then change.
    for (int32_t cp = 0; cp < 70000; ++cp) {
        if (!CodePageTables::hasTables(cp)) continue;
        ++pages;
        SCOPED_TRACE(cp);
        const HashConvert* enc = CodePageTables::encodeTable(cp);
        ASSERT_NE(enc, nullptr);
        EXPECT_GT(enc->bucketCount(), 0u);
        if (CodePageTables::isSingleByte(cp)) {
            ++singles;
            const UnicodeLookup* lk = CodePageTables::byteDecodeTable(cp);
            ASSERT_NE(lk, nullptr);
            int mapped = 0;
            for (int b = 1; b < 256; ++b)
                mapped += lk->unitFor(static_cast<uint8_t>(b)) != 0;
            // 127 is the count of bytes 01-7F, and the lowest total allowed: US-ASCII (20127) maps
            // exactly those and nothing from 80 up.
            EXPECT_GE(mapped, 127);
        } else {
            ASSERT_NE(CodePageTables::hashDecodeTable(cp), nullptr);
        }
    }
    // 94 single-byte pages leave 9 double-byte ones. Adding a page means changing these totals and
    // usually adding a row to the counts below.
    EXPECT_EQ(pages, 103);
    EXPECT_EQ(singles, 94);
}

// Pairs each table text carries: single-byte pairs (extra encodings
// included) and double-byte pairs (the decode-only codes of 932, 950 and
// 51932 included). Where no exact source exists (708, 10021, 20420,
// 20423, 20838, 20880, 20905, 20924) the count is that of the nearest
// approximation; charset/data/README.md lists the intended counts.
struct PageCount {
    int32_t cp;
    // ASCII-compatible pages do not count the bytes that pass through the flag, so 437 has 128 and
    // the EBCDIC page 37 has 255. For 932 the singles are the bytes 80, A0, A1-DF and FD-FF, 1 + 1
    // + 63 + 3 = 68, plus the encode-only U+00A5 and U+00A0, making 70.
    uint32_t singles, doubles;
};
const PageCount kPageCounts[] = {
    {37, 255, 0},      {437, 128, 0},   {500, 255, 0},   {708, 83, 0},      {720, 128, 0},
    {737, 128, 0},     {775, 128, 0},   {850, 128, 0},   {852, 128, 0},     {855, 128, 0},
    {857, 128, 0},     {858, 128, 0},   {860, 128, 0},   {861, 128, 0},     {862, 128, 0},
    {863, 128, 0},     {864, 128, 0},   {865, 128, 0},   {866, 128, 0},     {869, 128, 0},
    {870, 255, 0},     {874, 128, 0},   {875, 249, 0},   {932, 70, 9604},   {936, 3, 23940},
    {949, 3, 17236},   {950, 3, 19720}, {1026, 255, 0},  {1047, 255, 0},    {1140, 255, 0},
    {1141, 255, 0},    {1142, 255, 0},  {1143, 255, 0},  {1144, 255, 0},    {1145, 255, 0},
    {1146, 255, 0},    {1147, 255, 0},  {1148, 255, 0},  {1149, 255, 0},    {1250, 123, 0},
    {1251, 127, 0},    {1252, 123, 0},  {1253, 111, 0},  {1254, 121, 0},    {1255, 105, 0},
    {1256, 128, 0},    {1257, 116, 0},  {1258, 119, 0},  {1361, 16, 17252}, {10000, 128, 0},
    {10004, 128, 0},   {10005, 127, 0}, {10006, 128, 0}, {10007, 128, 0},   {10010, 128, 0},
    {10017, 128, 0},   {10021, 226, 0}, {10029, 128, 0}, {10079, 128, 0},   {10081, 128, 0},
    {10082, 128, 0},   {20105, 128, 0}, {20106, 128, 0}, {20107, 128, 0},   {20108, 128, 0},
    {20127, 1, 0},     {20261, 128, 0}, {20269, 128, 0}, {20273, 255, 0},   {20277, 255, 0},
    {20278, 255, 0},   {20280, 255, 0}, {20284, 255, 0}, {20285, 255, 0},   {20290, 228, 0},
    {20297, 255, 0},   {20420, 245, 0}, {20423, 245, 0}, {20424, 217, 0},   {20838, 255, 0},
    {20866, 128, 0},   {20871, 255, 0}, {20880, 245, 0}, {20905, 246, 0},   {20924, 255, 0},
    {21025, 255, 0},   {21866, 128, 0}, {28591, 123, 0}, {28592, 128, 0},   {28593, 121, 0},
    {28594, 128, 0},   {28595, 128, 0}, {28596, 83, 0},  {28597, 124, 0},   {28598, 92, 0},
    {28599, 128, 0},   {28603, 128, 0}, {28605, 128, 0}, {38598, 128, 0},   {51932, 7, 9279},
    {51936, 3, 23940}, {51949, 3, 8414}};

TEST(CodePageTables, EncodingTablesHoldEveryPairOfTheirText) {
    // An encoding entry of a single byte takes 5 bytes in its bucket (length,
    // unit, length, byte) and of a two-byte code 6; so the bucket bytes give
    // the number of pairs that reached the table.
    EXPECT_EQ(sizeof kPageCounts / sizeof kPageCounts[0], 102u);
    // 10001 has no row here; MacJapanesePatch checks it by value.
    for (const PageCount& pc : kPageCounts) {
        SCOPED_TRACE(pc.cp);
        const HashConvert* t = CodePageTables::encodeTable(pc.cp);
        ASSERT_NE(t, nullptr);
        uint64_t bytes = 0;
        // A non-empty bucket's size includes one byte that belongs to no entry, hence n - 1; an
        // empty bucket reports 0 and must not be reduced. For 932 the sum is 5 × 70 + 6 × 9604 =
        // 57974.
        for (uint32_t i = 0; i < t->bucketCount(); ++i)
            if (uint32_t n = t->bucketSize(i)) bytes += n - 1;
        EXPECT_EQ(bytes, 5ull * pc.singles + 6ull * pc.doubles);
    }
}

TEST(CodePageTables, DoubleByteEdgeCases) {
    bool ok = false;
    EXPECT_EQ(decode(932, {0x82, 0xA0}, &ok), Units{0x3042});
    EXPECT_TRUE(ok);
    // A lead byte at the end of the input has no trail byte: the text before it is kept and the
    // call fails.
    EXPECT_EQ(decode(932, {0x41, 0x82}, &ok), Units{0x41});
    EXPECT_FALSE(ok);
    EXPECT_EQ(decode(932, {0x00}, &ok), Units{0});
    EXPECT_EQ(encode(932, {0x2252}), (std::vector<uint8_t>{0x81, 0xE0}));
    // These two encode to ASCII bytes in one direction only. Byte A0 itself decodes to U+F8F0, as
    // the next check shows.
    EXPECT_EQ(encode(932, {0xA5, 0xA0}), (std::vector<uint8_t>{0x5C, 0x20}));
    EXPECT_EQ(decode(932, {0xA1, 0xA0}), (Units{0xFF61, 0xF8F0}));

    // Codes that Windows reads but never writes decode to their character and
    // leave the encoding direction alone.
    struct Dup {
        int32_t cp;
        // The code decodes to unit, and unit encodes to preferred, a different code. ED40 reads as
        // U+7E8A, which is written as FA5C. The preferred code is not simply the lower one, as
        // this row and the one for FA4A show.
        uint16_t code, unit, preferred;
    };
    const Dup dups[] = {
        {932, 0x8790, 0x2252, 0x81E0}, {932, 0xED40, 0x7E8A, 0xFA5C}, {932, 0xFA4A, 0x2160, 0x8754},
        {932, 0xFA54, 0xFFE2, 0x81CA}, {932, 0xFA5B, 0x2235, 0x81E6}, {950, 0xA2CC, 0x5341, 0xA451},
        {950, 0xF9FA, 0x256D, 0xA27E},
    };
    for (const Dup& d : dups) {
        SCOPED_TRACE(testing::Message() << d.cp << " " << std::hex << d.code);
        EXPECT_EQ(decode(d.cp, codeBytes(d.code), &ok), Units{d.unit});
        EXPECT_TRUE(ok);
        EXPECT_EQ(encode(d.cp, {d.unit}), codeBytes(d.preferred));
    }

    // 936 and 51936 are one text; so are their results.
    std::vector<uint8_t> gbk = {0xC4, 0xE3, 0xBA, 0xC3, 0x80, 0xFF, 0x41};
    EXPECT_EQ(decode(936, gbk), decode(51936, gbk));
    // Seven bytes make five units: two pairs, then 80, FF and 41 as single bytes.
    EXPECT_EQ(decode(936, gbk).size(), 5u);

    // EUC-JP: a code that is both a character and a private-use unit decodes
    // to the character; both encode to it.
    EXPECT_EQ(decode(51932, {0xF0, 0xA1, 0xA4, 0xA2, 0x8E, 0xB1}, &ok),
              (Units{0x965D, 0x3042, 0xFF71}));
    EXPECT_TRUE(ok);
    // U+965D and the private-use U+E060 share code F0 A1, and U+00A5 falls back to 5C. Only U+965D
    // returns when the bytes are decoded.
    EXPECT_EQ(encode(51932, {0x965D, 0xE060, 0xA5}),
              (std::vector<uint8_t>{0xF0, 0xA1, 0xF0, 0xA1, 0x5C}));
    // The unit fits a count of 188 trail bytes per lead starting with F0 40 at U+E000: 5 × 188 =
    // 940 = 3AC. The same count, skipping trail 7F, puts U+E060 at F0 A1.
    EXPECT_EQ(decode(51932, {0xF5, 0x40}), Units{0xE3AC});

    // Johab reads the isolated jamo as conjoining jamo.
    EXPECT_EQ(decode(1361, {0x88, 0x41, 0x84, 0x61, 0x84, 0x42, 0xDA, 0xD4, 0xDA, 0xFE}),
              (Units{0x1100, 0x1161, 0x11A8, 0x115F, 0x11A1}));
}

TEST(CodePageTables, MacJapanesePatch) {
    bool ok = false;
    EXPECT_EQ(decode(10001, {0x41}), Units{0x41});
    // 932 writes U+00A5 as 5C, but here it has no encoding. This shows that the fallback is not
    // carried over to 10001.
    EXPECT_TRUE(encode(10001, {0xA5}, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(encode(10001, {0x2460}), (std::vector<uint8_t>{0x85, 0x40}));
    // 932 must keep its own code for U+2460. If changes meant for 10001 reached a table shared
    // with 932, this check would fail.
    EXPECT_EQ(encode(932, {0x2460}), (std::vector<uint8_t>{0x87, 0x40}));
    EXPECT_EQ(decode(10001, {0x85, 0x40}), Units{0x2460});
    // 8740 has no mapping: 87 is dropped and 40 reads as ASCII.
    EXPECT_EQ(decode(10001, {0x87, 0x40}, &ok), Units{0x40});
    EXPECT_FALSE(ok);
    EXPECT_EQ(encode(10001, {0xA0, 0xA9, 0x2122}), (std::vector<uint8_t>{0xA0, 0xFD, 0xFE}));
    // FD is a complete character here and not a lead byte. Were it read as a lead, it would
    // swallow 82 and the pair 82 A0 would be lost.
    EXPECT_EQ(decode(10001, {0xFD, 0x82, 0xA0}), (Units{0xA9, 0x3042}));
    EXPECT_TRUE(CodePageTables::hashDecodeTable(10001)->isAsciiCompatible());
}

TEST(CodePageTables, JisExtensionTable) {
    const uint8_t* t = getJisExtensionTable();
    ASSERT_NE(t, nullptr);
    // Repeated calls must return the same array, so callers may compare or keep the pointer.
    EXPECT_EQ(t, getJisExtensionTable());
    // Entries are two bytes with the high byte first, so entry i starts at offset 2i. Entry 0 is
    // FA5C, the code that 932 writes for the character read from ED40.
    auto at = [&](int i) { return t[2 * i] << 8 | t[2 * i + 1]; };
    EXPECT_EQ(at(0), 0xFA5C);
    EXPECT_EQ(at(359), 0xFC4B);
    EXPECT_EQ(at(360), 0x8145);
    EXPECT_EQ(at(372), 0x81CA);
    EXPECT_EQ(at(375), 0xFA57);
}

// ------------------------------------------------------------------------
// Table texts and the container.

std::vector<uint8_t> container(const std::vector<uint8_t>& plain) {
    // Builds what readTableContainer expects: four fixed bytes, the plain length as four bytes low
    // byte first, then a bzip2 stream. A length of 5000 is stored as 88 13 00 00.
    std::vector<uint8_t> c = {0xE1, 0xA7, 0x94, 0xB3};
    uint32_t n = static_cast<uint32_t>(plain.size());
    for (int i = 0; i < 4; ++i)
        c.push_back(static_cast<uint8_t>(n >> (8 * i)));
    // bzip2 needs room for its own overhead when data is small or does not compress; its
    // documented bound is 1 percent plus 600 bytes, which this exceeds.
    std::vector<char> z(plain.size() * 2 + 600);
    // In and out argument: the capacity on entry, the compressed size on return. Only that many
    // bytes are appended below, since the rest of the buffer is not part of the stream.
    unsigned int zlen = static_cast<unsigned int>(z.size());
    std::vector<char> src(plain.begin(), plain.end());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(z.data(), &zlen, src.data(),
                                       static_cast<unsigned>(src.size()), 9, 0, 0),
              BZ_OK);
    c.insert(c.end(), z.begin(), z.begin() + zlen);
    return c;
}

std::string base64(const std::vector<uint8_t>& b) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < b.size(); i += 3) {
        // Packs three bytes into 24 bits, with missing ones as zero, then cuts them into four
        // groups of six. A final single byte 80 gives 800000, whose groups 32 and 0 print as "gA",
        // and the two absent bytes become "==".
        uint32_t v =
            b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
        s += a[v >> 18];
        s += a[(v >> 12) & 63];
        s += i + 1 < b.size() ? a[(v >> 6) & 63] : '=';
        s += i + 2 < b.size() ? a[v & 63] : '=';
    }
    return s;
}

TEST(CodePageTables, ReadTableContainer) {
    DataBuffer out;
    // Stale content makes the next check meaningful: empty input must succeed and also clear the
    // output buffer.
    out.append("junk", 4);
    EXPECT_TRUE(readTableContainer(nullptr, 0, out));
    EXPECT_EQ(out.getSize(), 0u);
    // Only the fourth byte differs from the expected start, so the whole four-byte mark has to be
    // compared.
    const uint8_t wrong[12] = {0xE1, 0xA7, 0x94, 0xB4, 3, 0, 0, 0, 'B', 'Z', 'h', '9'};
    EXPECT_FALSE(readTableContainer(wrong, sizeof wrong, out));

    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> c = container(plain);
    EXPECT_TRUE(readTableContainer(c.data(), static_cast<uint32_t>(c.size()), out));
    EXPECT_TRUE(out.equalsBytes(plain.data(), static_cast<uint32_t>(plain.size())));

    // A cut stream and an absurd stored length are refused.
    EXPECT_FALSE(readTableContainer(c.data(), static_cast<uint32_t>(c.size() - 10), out));
    // Byte 7 is the top byte of the stored length, which turns 5000 into 2130711432. The stream
    // itself is intact, so the length alone must cause the refusal.
    c[7] = 0x7F;
    EXPECT_FALSE(readTableContainer(c.data(), static_cast<uint32_t>(c.size()), out));
}

TEST(CodePageTables, LoadTableTextFormats) {
    // 'a' 'u', single-byte section (80 -> U+20AC, 81 -> U+20AD), then one
    // double-byte pair (8140 -> U+3000).
    std::vector<uint8_t> text = {'a',  'u',  0x80, 0xAC, 0x20, 0x01, 0x01, 0x00,
                                 0x00, 0x40, 0x81, 0x00, 0x30, 0x00, 0x00};
    // The same text is loaded as plain base64 after "x" and as a base64 container after "z". In
    // the single-byte section the second entry, 01 then 01 00, is a step from the first: 80 + 1 =
    // 81 and 20AC + 1 = 20AD. A zero ends that section. The pair follows with its code low byte
    // first, and two zero bytes end the list.
    for (bool compressed : {false, true}) {
        std::string t = (compressed ? "z" : "x") + base64(compressed ? container(text) : text);
        HashConvert dec;
        dec.init(283);
        CodePageTables::loadTableText(t.c_str(), dec, TableDirection::Decode);
        EXPECT_TRUE(dec.isAsciiCompatible());
        uint8_t v[HashConvert::kMaxValueLength];
        uint32_t len = 0;
        const uint8_t k81[1] = {0x81}, k8140[2] = {0x81, 0x40};
        dec.lookup(k81, 1, v, len);
        ASSERT_EQ(len, 2u);
        // Decoded values are stored low byte first, like the UTF-16 output.
        EXPECT_EQ(v[0] | v[1] << 8, 0x20AD);
        dec.lookup(k8140, 2, v, len);
        ASSERT_EQ(len, 2u);
        EXPECT_EQ(v[0] | v[1] << 8, 0x3000);

        HashConvert enc;
        enc.init(269);
        CodePageTables::loadTableText(t.c_str(), enc, TableDirection::Encode);
        // For encoding, the key is the unit low byte first and the value is the code in output
        // order, lead byte first. Swapping either would break lookups or the written bytes.
        const uint8_t u3000[2] = {0x00, 0x30};
        enc.lookup(u3000, 2, v, len);
        ASSERT_EQ(len, 2u);
        EXPECT_EQ(v[0], 0x81);
        EXPECT_EQ(v[1], 0x40);
    }

    // A patch read in the decoding direction changes nothing; in the encoding
    // direction it withdraws and replaces.
    std::vector<uint8_t> patch = {'x',  'd',  0xAC, 0x20, 0x00, 0x00, 0x90, 0xAD,
                                  0x20, 0x00, 0x88, 0x40, 0x00, 0x30, 0x00, 0x00};
    // The patch reads as follows: 20AC and then 0000 form the list of withdrawn units; 90 with
    // 20AD replaces a single-byte code, and 00 ends that section; 88 40 with 3000 replaces the
    // pair, and 0000 ends the text. Here the two-byte code stands lead byte first, unlike in the
    // ordinary text.
    std::string p = "x" + base64(patch);
    HashConvert dec;
    dec.init(7);
    // Set beforehand because the patch would clear it if it were applied; finding it still set
    // shows that the patch was skipped.
    dec.setAsciiCompatible(true);
    CodePageTables::loadTableText(p.c_str(), dec, TableDirection::Decode);
    EXPECT_TRUE(dec.isAsciiCompatible());
    for (uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(dec.bucketSize(i), 0u);

    HashConvert enc;
    enc.init(269);
    std::string t = "x" + base64(text);
    // The base text has to go in first, since the patch withdraws and replaces entries already
    // present. In the other order the base text would come after the withdrawals.
    CodePageTables::loadTableText(t.c_str(), enc, TableDirection::Encode);
    CodePageTables::loadTableText(p.c_str(), enc, TableDirection::Encode);
    // The base text starts with 'a' and sets the flag; the patch starts with 'x', and loading it
    // for encoding clears the flag again.
    EXPECT_FALSE(enc.isAsciiCompatible());
    uint8_t v[HashConvert::kMaxValueLength];
    uint32_t len = 0;
    const uint8_t euro[2] = {0xAC, 0x20}, u20ad[2] = {0xAD, 0x20}, u3000[2] = {0x00, 0x30};
    enc.lookup(euro, 2, v, len);
    // A length of zero is how lookup reports that a key is absent, so the withdrawn euro sign is
    // really gone from the table.
    EXPECT_EQ(len, 0u);
    enc.lookup(u20ad, 2, v, len);
    ASSERT_EQ(len, 1u);
    EXPECT_EQ(v[0], 0x90);
    enc.lookup(u3000, 2, v, len);
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(v[0], 0x88);

    // Text that does not decode, or stops mid-entry, leaves the table usable.
    HashConvert bad;
    bad.init(7);
    // The prefix announces a container, but '!' is not a base64 character, so decoding yields
    // nothing to load.
    CodePageTables::loadTableText("z!!!!", bad, TableDirection::Decode);
    CodePageTables::loadTableText("", bad, TableDirection::Decode);
    CodePageTables::loadTableText(nullptr, bad, TableDirection::Decode);
    // The entry for 80 breaks off after the low byte of its unit. A half-read entry must not be
    // stored, so the buckets checked below stay empty.
    std::string cut = "x" + base64({'a', 'u', 0x80, 0xAC});
    CodePageTables::loadTableText(cut.c_str(), bad, TableDirection::Decode);
    for (uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(bad.bucketSize(i), 0u);
}

// ------------------------------------------------------------------------

TEST(CodePageTables, ConcurrentFirstUseBuildsOneTable) {
    // Each test runs in its own process, so these tables are not built yet.
    std::vector<uint8_t> sjis = {0x82, 0xA0, 0x88, 0x9F, 0x41, 0xA1};
    std::vector<uint8_t> koi = {0xC1, 0xC2, 0xD7, 0x41};
    Units big5Units = {0x4E00, 0x4E59, 0x0041};
    constexpr int kThreads = 8;
    // The result vectors get their full size before a thread starts. Each thread then writes only
    // its own element, so no lock is needed and no reallocation can move the elements.
    std::vector<Units> sjisOut(kThreads), koiOut(kThreads);
    std::vector<std::vector<uint8_t>> big5Out(kThreads);
    std::vector<const HashConvert*> tables(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop variable changes while the threads run;
        // everything else is shared by reference and outlives them.
        threads.emplace_back([&, i] {
            sjisOut[i] = decode(932, sjis);
            koiOut[i] = decode(20866, koi);
            big5Out[i] = encode(950, big5Units);
            tables[i] = CodePageTables::encodeTable(10001);
        });
    }
    // The results may be read only after the joins, which make the threads' writes visible here.
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        // 82 A0 and 88 9F are pairs, while 41 and A1 stand alone, so six bytes give four units. A
        // thread that saw a half-built table would lose some of them.
        EXPECT_EQ(sjisOut[i], (Units{0x3042, 0x4E9C, 0x41, 0xFF61}));
        EXPECT_EQ(koiOut[i], (Units{0x0430, 0x0431, 0x0432, 0x41}));
        EXPECT_EQ(big5Out[i], (std::vector<uint8_t>{0xA4, 0x40, 0xA4, 0x41, 0x41}));
        // Equal pointers show that all threads were handed one table, not one copy per racing
        // thread.
        EXPECT_EQ(tables[i], tables[0]);
    }
}

} // namespace
} // namespace tessaro
