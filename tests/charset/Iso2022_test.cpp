#include "charset/Japanese.h"
#include "charset/Korean.h"
#include "core/text/DataBuffer.h"
#include "tests/charset/PythonOracle.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::test;

namespace {

enum class Op { KrToEuc, EucToKr, JpToSjis, SjisToJp };

Bytes run(Op op, const Bytes& in) {
    DataBuffer out;
    out.append("#", 1); // the converters append, never clear
    const uint8_t* p = in.empty() ? nullptr : in.data();
    uint32_t n = uint32_t(in.size());
    switch (op) {
    case Op::KrToEuc:
        Korean().iso2022krToEuckr(p, n, out);
        break;
    case Op::EucToKr:
        Korean().euckrToIso2022kr(p, n, out);
        break;
    case Op::JpToSjis:
        Japanese().iso2022jpToShiftJis(p, n, out);
        break;
    case Op::SjisToJp:
        Japanese().shiftJisToIso2022jp(p, n, out);
        break;
    }
    EXPECT_GE(out.getSize(), 1u);
    return Bytes(out.getData() + 1, out.getData() + out.getSize());
}

struct IsoCase {
    Op op;
    const char* in;
    const char* out;
};

// Escape sequences written out: ESC $ B = 1B 24 42, ESC ( B = 1B 28 42.
const IsoCase kCases[] = {
    {Op::EucToKr, "61 B0 A1 62", "1B 24 29 43 61 0E 30 21 0F 62"},
    {Op::EucToKr, "B0 A1", "1B 24 29 43 0E 30 21"},
    {Op::EucToKr, "B0 A1 0D 0A", "1B 24 29 43 0E 30 21 0F 0D 0A"},
    {Op::EucToKr, "61 62 63", "1B 24 29 43 61 62 63"},
    {Op::EucToKr, "B0", "1B 24 29 43"},
    {Op::EucToKr, "", ""},
    {Op::KrToEuc, "1B 24 29 43 0E 30 21 0F 61", "B0 A1 61"},
    {Op::KrToEuc, "0E 30 21 31", "B0 A1"},
    {Op::KrToEuc, "1B 78 79", "78 79"},
    {Op::KrToEuc, "0E 0D 0A", "8D 8A"},
    {Op::KrToEuc, "1B 24 29", "24 29"},
    {Op::SjisToJp, "93 FA 96 7B", "1B 24 42 46 7C 4B 5C 1B 28 42"},
    {Op::SjisToJp, "61 93 FA 96 7B 62", "61 1B 24 42 46 7C 4B 5C 1B 28 42 62"},
    {Op::SjisToJp, "93 FA 0D 0A", "1B 24 42 46 7C 1B 28 42 0D 0A"},
    {Op::SjisToJp, "B6 DE", "1B 24 42 25 2C 1B 28 42"},
    {Op::SjisToJp, "CA DF", "1B 24 42 25 51 1B 28 42"},
    {Op::SjisToJp, "B3 DE", "1B 24 42 25 74 1B 28 42"},
    {Op::SjisToJp, "B1", "1B 24 42 25 22 1B 28 42"},
    {Op::SjisToJp, "B1 DE 41", "1B 24 42 25 22 21 2B 1B 28 42 41"},
    {Op::SjisToJp, "FA 40", "1B 24 42 7C 71 1B 28 42"},
    {Op::SjisToJp, "FA 5C", "1B 24 42 79 21 1B 28 42"},
    {Op::SjisToJp, "FA 80", "1B 24 42 79 44 1B 28 42"},
    {Op::SjisToJp, "FC 4B", "1B 24 42 7C 6E 1B 28 42"},
    {Op::SjisToJp, "81 20", "81 20"},
    {Op::SjisToJp, "93", ""},
    // IBM codes whose characters also have NEC codes are written at the NEC
    // position: FA4A (Roman numeral one) as 8754, FA54 (not sign) as 81CA.
    {Op::SjisToJp, "FA 4A FA 54", "1B 24 42 2D 35 22 4C 1B 28 42"},
    {Op::SjisToJp, "FA 58 FA 5B", "1B 24 42 2D 6D 22 68 1B 28 42"},
    {Op::JpToSjis, "1B 24 42 46 7C 4B 5C 1B 28 42", "93 FA 96 7B"},
    {Op::JpToSjis, "1B 24 40 46 7C 1B 28 4A 21", "93 FA 21"},
    {Op::JpToSjis, "1B 28 49 31 1B 28 42", "B1"},
    {Op::JpToSjis, "1B 28 49 31 0D 0A 31", "B1 0D 0A B1"},
    {Op::JpToSjis, "1B 24 42 46 7C 0D 0A 46 7C", "93 FA 0D 0A 46 7C"},
    {Op::JpToSjis, "1B 24 42 79 21", "FA 5C"},
    {Op::JpToSjis, "1B 24 42 7C 63", "FC 40"},
    {Op::JpToSjis, "1B 24 42 7C 7E", "FA 57"},
    {Op::JpToSjis, "1B 24 42 21 60", "81 80"},
    {Op::JpToSjis, "1B 24 42 46", ""},
    {Op::JpToSjis, "1B 4B 61 62", "61 62"},
    {Op::JpToSjis, "1B 24 29 43 61 62", "43 61 62"},
    {Op::JpToSjis, "1B 24", ""},
};

} // namespace

TEST(Iso2022, EdgeCases) {
    for (const IsoCase& c : kCases)
        EXPECT_EQ(hex(run(c.op, fromHex(c.in))), hex(fromHex(c.out)))
            << "op " << int(c.op) << " input " << c.in;
}

TEST(Iso2022, NullInputWritesNothing) {
    DataBuffer out;
    Korean().euckrToIso2022kr(nullptr, 5, out);
    Japanese().shiftJisToIso2022jp(nullptr, 5, out);
    uint8_t b = 0x41;
    Korean().iso2022krToEuckr(&b, 0, out);
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(Iso2022, HalfwidthKanaMarks) {
    struct IsoCase {
        uint8_t kana, mark;
        int32_t consumed;
        uint16_t code;
    } cases[] = {
        {0xB6, 0xDE, 1, 0x834B}, // ka + voiced = ga
        {0xCA, 0xDF, 1, 0x8370}, // ha + semi-voiced = pa
        {0xCA, 0xDE, 1, 0x836F}, // ha + voiced = ba
        {0xB3, 0xDE, 1, 0x8394}, // u + voiced = vu
        {0xB1, 0xDE, 0, 0x8341}, // a takes no mark
        {0xB6, 0xDF, 0, 0x834A}, // ka takes no semi-voiced mark
        {0xDE, 0x41, 0, 0x814A}, // the marks on their own
        {0xDF, 0x41, 0, 0x814B},
    };
    for (const IsoCase& c : cases) {
        uint8_t lead = c.kana, trail = 0;
        EXPECT_EQ(Japanese::halfwidthKanaToFullwidth(&c.mark, 1, lead, trail), c.consumed);
        EXPECT_EQ(lead << 8 | trail, c.code) << std::hex << int(c.kana);
    }
    uint8_t lead = 0xB6, trail = 0;
    EXPECT_EQ(Japanese::halfwidthKanaToFullwidth(nullptr, 0, lead, trail), 0);
    EXPECT_EQ(lead << 8 | trail, 0x834A);
}

// Every character of JIS X 0208 and of KS X 1001, mixed with ASCII and line
// breaks, against python's iso2022_jp, shift_jis, iso2022_kr and euc_kr.
TEST(Iso2022, AgreesWithPython) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    const char* script = R"PY(
import sys, struct
def frame(b): return struct.pack('<I', len(b)) + b
jis = []
for row in range(0x21, 0x7F):
    for cell in range(0x21, 0x7F):
        try: jis.append(bytes([27, 36, 66, row, cell]).decode('iso2022_jp'))
        except Exception: pass
ks = []
for lead in range(0xA1, 0xFF):
    for trail in range(0xA1, 0xFF):
        try: ks.append(bytes([lead, trail]).decode('euc_kr'))
        except Exception: pass
def mix(chars):
    out = []
    for i, c in enumerate(chars):
        out.append(c)
        if i % 37 == 5: out.append('ab ')
        if i % 53 == 7: out.append('\r\n')
        if i % 71 == 3: out.append('\n')
    return ''.join(out) + 'z'
tj, tk = mix(jis), mix(ks)
sys.stdout.buffer.write(frame(tj.encode('shift_jis')) + frame(tj.encode('iso2022_jp')) +
                        frame(tk.encode('euc_kr')) + frame(tk.encode('iso2022_kr')))
)PY";
    std::vector<Bytes> parts = splitFrames(runPython(script, {}));
    ASSERT_EQ(parts.size(), 4u);
    const Bytes &sjis = parts[0], &jp = parts[1], &euc = parts[2], &kr = parts[3];
    ASSERT_GT(sjis.size(), 10000u);

    // Japanese: both directions match python byte for byte (python closes the
    // double-byte run before line ends too).
    EXPECT_TRUE(run(Op::JpToSjis, jp) == sjis);
    EXPECT_TRUE(run(Op::SjisToJp, sjis) == jp);

    // Korean: decoding python's form gives python's EUC-KR. Python designates
    // lazily, so our encoding (designator first) is checked by decoding it
    // with python instead.
    EXPECT_TRUE(run(Op::KrToEuc, kr) == euc);
    Bytes mine = run(Op::EucToKr, euc);
    std::vector<Bytes> back = pythonMap("data.decode('iso2022_kr').encode('euc_kr')", {mine});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0] == euc);
}
