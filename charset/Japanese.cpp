/*
 * Converts Japanese text between an escape-switched 7-bit stream and Shift_JIS. Both directions
 * walk the input once and append through a ByteSink: the reader tracks the mode in two flags that
 * escapes switch, while the writer leaves escapes to RunWriter. Ordinary double-byte codes go
 * through two arithmetic formulas that undo each other, the IBM extension codes through tables.
 * The writer turns half-width katakana into full-width ones, so a round trip does not restore
 * them.
 */
#include "charset/Japanese.h"

#include "charset/ByteSink.h"
#include "charset/CodePageTables.h"

namespace tessaro {
namespace {

constexpr uint8_t kEsc = 0x1B;

// Full-width Shift_JIS codes of the half-width katakana 0xA1-0xDF.
constexpr uint16_t kKanaFullwidth[63] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342, // A1-A8
    0x8344, 0x8346, 0x8348, 0x8383, 0x8385, 0x8387, 0x8362, 0x815B, // A9-B0
    0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A, 0x834C, 0x834E, // B1-B8
    0x8350, 0x8352, 0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E, // B9-C0
    0x8360, 0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B, 0x836C, // C1-C8
    0x836D, 0x836E, 0x8371, 0x8374, 0x8377, 0x837A, 0x837D, 0x837E, // C9-D0
    0x8380, 0x8381, 0x8382, 0x8384, 0x8386, 0x8388, 0x8389, 0x838A, // D1-D8
    0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B,         // D9-DF
};

// Shift_JIS (s1, s2) to the JIS X 0208 row and cell, all modulo 256.
inline void sjisToJis(uint8_t s1, uint8_t s2, uint8_t& row, uint8_t& cell) {
    // One lead byte covers two rows: a trail below 0x9F means the odd row, any other the even one.
    // The base changes because leads jump from 0x9F to 0xE0. For 0x88 0x9F, 2 * 0x18 gives row
    // 0x30 and 0x9F - 0x7E gives cell 0x21.
    uint8_t base = s1 < 0xA0 ? 0x70 : 0xB0;
    uint8_t r = uint8_t(2 * uint8_t(s1 - base));
    row = s2 < 0x9F ? uint8_t(r - 1) : r;
    // Trail 0x7F is skipped in Shift_JIS, so the offset grows by one after it: 0x7E gives cell
    // 0x5F and 0x80 gives 0x60.
    if (s2 <= 0x7F)
        cell = uint8_t(s2 - 0x1F);
    else if (s2 < 0x9F)
        cell = uint8_t(s2 - 0x20);
    else
        cell = uint8_t(s2 - 0x7E);
}

// JIS X 0208 (row, cell) to Shift_JIS, all modulo 256.
inline void jisToSjis(uint8_t j1, uint8_t j2, uint8_t& s1, uint8_t& s2) {
    // Row 0x5E still gives lead 0x9F, while row 0x5F jumps to 0xE0. Row 0x30, cell 0x21 returns to
    // 0x88 0x9F.
    s1 = uint8_t(((j1 + 1) >> 1) + (j1 < 0x5F ? 0x70 : 0xB0));
    if ((j1 & 1) == 0)
        s2 = uint8_t(j2 + 0x7E);
    else
        s2 = uint8_t(j2 > 0x5F ? j2 + 0x20 : j2 + 0x1F);
}

// The IBM extension codes with lead bytes FA-FC that have a JIS position in
// rows 0x79-0x7C. False for a trail byte outside those ranges.
bool ibmExtensionToJis(uint8_t lead, uint8_t t, uint8_t& row, uint8_t& cell) {
    struct Range {
        uint8_t lead, lo, hi, row;
        int16_t delta;
    };
    // The ranges do not overlap, so their order is free. Deltas differ on either side of trail
    // 0x7F to keep cells contiguous: FA 7E gives cell 0x43 and FA 80 gives 0x44.
    static const Range ranges[] = {
        {0xFA, 0x40, 0x49, 0x7C, 0x31},  {0xFA, 0x55, 0x57, 0x7C, 0x27},
        {0xFA, 0x5C, 0x7E, 0x79, -0x3B}, {0xFA, 0x80, 0xBA, 0x79, -0x3C},
        {0xFA, 0xBB, 0xFC, 0x7A, -0x9A}, {0xFB, 0x40, 0x5B, 0x7A, 0x23},
        {0xFB, 0x5C, 0x7E, 0x7B, -0x3B}, {0xFB, 0x80, 0xBA, 0x7B, -0x3C},
        {0xFB, 0xBB, 0xFC, 0x7C, -0x9A}, {0xFC, 0x40, 0x4B, 0x7C, 0x23},
    };
    for (const Range& r : ranges) {
        if (r.lead == lead && t >= r.lo && t <= r.hi) {
            row = r.row;
            cell = uint8_t(t + r.delta);
            return true;
        }
    }
    return false;
}

// IBM extension codes whose characters also sit in the NEC rows of Shift_JIS
// (Roman numerals, the not sign and four symbols). They have no place in rows
// 0x79-0x7C, so they are written at the JIS position of their NEC twin.
bool ibmDuplicateToSjis(uint8_t lead, uint8_t t, uint8_t& s1, uint8_t& s2) {
    if (lead != 0xFA) return false;
    uint16_t code = 0;
    // FA 4C becomes 0x8756, which sjisToJis() then turns into row 0x2D, cell 0x37.
    if (t >= 0x4A && t <= 0x53)
        code = uint16_t(0x8754 + (t - 0x4A)); // capital Roman numerals
    else if (t == 0x54)
        code = 0x81CA; // not sign
    else if (t == 0x58)
        code = 0x878D;
    else if (t == 0x59)
        code = 0x8782;
    else if (t == 0x5A)
        code = 0x8784;
    else if (t == 0x5B)
        code = 0x81E6;
    else
        return false;
    s1 = uint8_t(code >> 8);
    s2 = uint8_t(code);
    return true;
}

// Writes ESC $ B / ESC ( B around double-byte runs.
class RunWriter {
public:
    explicit RunWriter(ByteSink& sink) : m_sink(sink) {}
    void open() {
        if (!m_open) {
            static const uint8_t esc[] = {kEsc, '$', 'B'};
            m_sink.put(esc, 3);
            m_open = true;
        }
    }
    // No destructor does this, so the converter has to call it before ASCII and once more at the
    // end.
    void close() {
        if (m_open) {
            static const uint8_t esc[] = {kEsc, '(', 'B'};
            m_sink.put(esc, 3);
            m_open = false;
        }
    }
    bool isOpen() const { return m_open; }
    void pair(uint8_t a, uint8_t b) {
        open();
        m_sink.put(a, b);
    }

private:
    ByteSink& m_sink;
    bool m_open = false;
};

} // namespace

int32_t Japanese::halfwidthKanaToFullwidth(const uint8_t* next, uint32_t count, uint8_t& lead,
                                           uint8_t& trail) {
    // Kept because lead is also an output and is overwritten below. A byte outside 0xA1-0xDF
    // leaves both lead and trail 0.
    uint8_t k = lead;
    uint16_t code = (k >= 0xA1 && k <= 0xDF) ? kKanaFullwidth[k - 0xA1] : 0;
    lead = uint8_t(code >> 8);
    trail = uint8_t(code);
    if (next == nullptr || count == 0 || code == 0) return 0;

    uint8_t m = next[0];
    bool voicedFamily = k == 0xB3 || (k >= 0xB6 && k <= 0xC4) || (k >= 0xCA && k <= 0xCE);
    bool semiVoicedFamily = k >= 0xCA && k <= 0xCE;
    if (m == 0xDE && voicedFamily) {
        // A voiced form directly follows its base: KA 0x834A becomes GA 0x834B. U is the exception
        // and needs its own code.
        if ((trail >= 0x4A && trail <= 0x67) || (trail >= 0x6E && trail <= 0x7A))
            ++trail;
        else if (lead == 0x83 && trail == 0x45)
            trail = 0x94; // U with the voiced mark
        return 1;
    }
    if (m == 0xDF && semiVoicedFamily) {
        // HA, BA and PA are neighbours at 0x836E, 0x836F and 0x8370, so the semi-voiced form lies
        // two further on.
        if (trail >= 0x6E && trail <= 0x7A) trail = uint8_t(trail + 2);
        return 1;
    }
    // A mark that does not combine stays unconsumed, and the caller converts it next as a
    // character of its own.
    return 0;
}

void Japanese::iso2022jpToShiftJis(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    if (bytes == nullptr || n == 0) return;
    ByteSink sink(out);
    const uint8_t* ext = getJisExtensionTable();
    bool kanji = false;
    bool kana = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        if (b == kEsc) {
            if (i + 1 >= n) return;
            uint8_t b2 = bytes[++i];
            // A designation with an unknown third byte is swallowed whole and leaves the mode
            // alone. After any other second byte, just ESC and that byte are dropped.
            if (b2 == '$' || b2 == '(') {
                if (i + 1 >= n) return;
                uint8_t b3 = bytes[++i];
                if (b2 == '$') {
                    if (b3 == '@' || b3 == 'B') {
                        kanji = true;
                        kana = false;
                    }
                } else if (b3 == 'B' || b3 == 'J') {
                    kanji = false;
                    kana = false;
                } else if (b3 == 'I') {
                    kana = true;
                    kanji = false;
                }
            }
            continue;
        }
        if (b == '\r' || b == '\n') {
            // A line end leaves kanji mode; katakana mode survives it.
            if (kanji) {
                kanji = false;
                kana = false;
            }
            sink.put(b);
            continue;
        }
        // A control (a NUL too) is itself and keeps the mode it is met in.
        if (kanji && b < 0x21) {
            sink.put(b);
            continue;
        }
        if (kanji) {
            if (i + 1 >= n) return;
            uint8_t c = bytes[++i];
            if (b >= 0x79 && b <= 0x7C && ext != nullptr) {
                // Each row holds 94 cells of 2 bytes: 0x7A 0x21 is index 94, at bytes 188 and 189.
                // An index past the table falls through to the formula.
                uint32_t index = uint32_t(b - 0x79) * 94 + uint8_t(c - 0x21);
                if (index < kJisExtensionTableEntries) {
                    sink.put(ext[2 * index], ext[2 * index + 1]);
                    continue;
                }
            }
            uint8_t s1, s2;
            jisToSjis(b, c, s1, s2);
            sink.put(s1, s2);
            continue;
        }
        if (kana) {
            // The 7-bit katakana code is the Shift_JIS byte without its high bit: 0x31 becomes
            // 0xB1.
            sink.put(uint8_t(b + 0x80));
            continue;
        }
        sink.put(b);
    }
}

void Japanese::shiftJisToIso2022jp(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
    if (bytes == nullptr || n == 0) return;
    ByteSink sink(out);
    RunWriter run(sink);
    uint8_t row, cell;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = bytes[i];
        // Tested before the general cases, since the formula would put FA 5C in row 0x93 instead
        // of 0x79.
        if (b >= 0xFA && b <= 0xFC) {
            // Leaves by break, not return, so that the closing escape after the loop is still
            // written.
            if (i + 1 >= n) break;
            uint8_t t = bytes[++i];
            if (ibmExtensionToJis(b, t, row, cell)) {
                run.pair(row, cell);
                continue;
            }
            uint8_t s1, s2;
            if (ibmDuplicateToSjis(b, t, s1, s2)) {
                sjisToJis(s1, s2, row, cell);
                run.pair(row, cell);
                continue;
            }
            // Not a code of the extension: passed through like any other
            // unusable pair.
            sink.put(b, t);
            continue;
        }
        if (b == '\r' || b == '\n') {
            // iso2022jpToShiftJis() drops kanji mode at a line end, so a run must not span one.
            run.close();
            sink.put(b);
            continue;
        }
        if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF)) {
            if (i + 1 >= n) break;
            uint8_t t = bytes[++i];
            if (t >= 0x40 && t <= 0xFC) {
                sjisToJis(b, t, row, cell);
                run.pair(row, cell);
            } else {
                sink.put(b, t);
            }
            continue;
        }
        if (b >= 0xA1 && b <= 0xDF) {
            uint8_t lead = b, trail = 0;
            // At the last byte count is 0 and the pointer past the end is not read. B6 DE merges
            // into 0x834B, written as 0x25 0x2C, and i also skips the mark.
            i += uint32_t(halfwidthKanaToFullwidth(bytes + i + 1, n - i - 1, lead, trail));
            sjisToJis(lead, trail, row, cell);
            run.pair(row, cell);
            continue;
        }
        // Only 0xA0, 0xF0-0xF9 and 0xFD-0xFF get here above 0x80. Inside a run such a byte takes
        // the next one as its trail; outside it is written alone.
        if (run.isOpen() && b > 0x80) {
            if (i + 1 >= n) break;
            uint8_t t = bytes[++i];
            sjisToJis(b, t, row, cell);
            run.pair(row, cell);
            continue;
        }
        run.close();
        sink.put(b);
    }
    run.close();
}

} // namespace tessaro
