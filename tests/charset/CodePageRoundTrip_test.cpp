#include "charset/EncodingConvert.h"
#include "core/text/DataBuffer.h"
#include "tests/charset/PythonOracle.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace tessaro::test;

namespace {

// Every code (single byte, or lead and trail byte) that python's codec maps to
// one character and back to the same code, as (code bytes, UTF-16LE unit).
const char* kPairsScript = R"PY(
import sys, struct, codecs
out = []
for spec in sys.stdin.read().split():
    cp, name, double = spec.split(':')
    codes = [bytes([b]) for b in range(1, 256)]
    if double == '1':
        codes += [bytes([l, t]) for l in range(0x81, 0x100) for t in range(0x40, 0x100)]
    pairs = []
    for c in codes:
        try:
            u = c.decode(name)
        except Exception:
            continue
        if len(u) != 1 or ord(u) > 0xFFFF:
            continue
        try:
            if u.encode(name) != c:
                continue
        except Exception:
            continue
        pairs.append(bytes([len(c)]) + c + struct.pack('<H', ord(u)))
    body = b''.join(pairs)
    out.append(struct.pack('<I', len(body)) + body)
sys.stdout.buffer.write(b''.join(out))
)PY";

struct Page {
    int32_t codePage;
    const char* pythonCodec;
    bool doubleByte;
    // Codes where the tables follow Windows rather than python's mapping.
    bool (*departs)(uint32_t code);
};

Bytes convert(int32_t from, int32_t to, const Bytes& in, bool& ok) {
    DataBuffer out;
    ok = EncodingConvert().convert(from, to, in.data(), uint32_t(in.size()), out);
    return Bytes(out.getData(), out.getData() + out.getSize());
}

} // namespace

TEST(CodePageRoundTrip, TablesAgreeWithPythonCodecs) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    auto none = [](uint32_t) { return false; };
    const Page pages[] = {
        {1252, "cp1252", false, none},
        {1251, "cp1251", false, none},
        {437, "cp437", false, none},
        {850, "cp850", false, none},
        {866, "cp866", false, none},
        {20866, "koi8_r", false, none},
        // The euro sign at 80 in place of the C1 control.
        {28595, "iso8859_5", false, [](uint32_t c) { return c == 0x80; }},
        {28605, "iso8859_15", false, none},
        // Ohm sign (U+2126) at BD, as Windows has it.
        {10000, "mac_roman", false, [](uint32_t c) { return c == 0xBD; }},
        {37, "cp037", false, none},
        // The NEC-selected IBM rows ED and EE decode, but their characters
        // encode to the IBM codes FA-FC, as Windows writes them.
        {932, "cp932", true, [](uint32_t c) { return c >= 0xED00 && c < 0xEF00; }},
        {936, "gbk", true, none},
        {949, "cp949", true, none},
        // A2A4-A2A7 encode to their F9xx twins; C6A1-C7FC are user-defined
        // (private use) in Windows' mapping.
        {950, "cp950", true,
         [](uint32_t c) { return (c >= 0xA2A4 && c <= 0xA2A7) || (c >= 0xC6A1 && c <= 0xC7FC); }},
    };
    std::string request;
    for (const Page& p : pages)
        request += std::to_string(p.codePage) + ":" + p.pythonCodec + ":" +
                   (p.doubleByte ? "1" : "0") + " ";
    std::vector<Bytes> lists = splitFrames(runPython(kPairsScript, bytesOf(request)));
    ASSERT_EQ(lists.size(), std::size(pages));

    for (size_t i = 0; i < std::size(pages); ++i) {
        const Page& page = pages[i];
        const Bytes& list = lists[i];
        size_t checked = 0;
        std::string mismatches;
        for (size_t pos = 0; pos < list.size();) {
            uint8_t len = list[pos];
            Bytes code(list.begin() + long(pos + 1), list.begin() + long(pos + 1 + len));
            Bytes unit(list.begin() + long(pos + 1 + len), list.begin() + long(pos + 3 + len));
            pos += 3 + len;
            uint32_t key = len == 1 ? code[0] : uint32_t(code[0]) << 8 | code[1];
            if (page.departs(key)) continue;
            ++checked;
            bool ok1 = false, ok2 = false;
            Bytes decoded = convert(page.codePage, 1200, code, ok1);
            Bytes encoded = convert(1200, page.codePage, unit, ok2);
            if (!ok1 || decoded != unit || !ok2 || encoded != code)
                mismatches +=
                    " " + hex(code) + "=" + hex(unit) + "/" + hex(decoded) + "/" + hex(encoded);
        }
        EXPECT_GT(checked, page.doubleByte ? 5000u : 90u) << page.codePage;
        EXPECT_EQ(mismatches, "") << page.codePage;
    }
}
