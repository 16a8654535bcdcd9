// Converts 64 MiB of windows-1252, UTF-8 and Shift_JIS text to UTF-8 and
// UTF-16LE with EncodingConvert and, on the same data in the same run, with
// glibc's iconv; prints both speeds and the ratio (our time / iconv time, so
// below 1 means faster than iconv). Processor time, the sides taking turns,
// the median of seven.
#include "bench/Timing.h"
#include "charset/EncodingConvert.h"
#include "core/text/DataBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

constexpr size_t kTargetSize = 64u * 1024 * 1024;

using Bytes = std::vector<uint8_t>;

Bytes toBytes(const DataBuffer& b) {
    return Bytes(b.getData(), b.getData() + b.getSize());
}

// Mostly ASCII prose with accented letters, quotes and the euro sign.
Bytes make1252() {
    std::mt19937 rng(1);
    const uint8_t high[] = {0x80, 0x93, 0x94, 0x96, 0xE9, 0xE8, 0xE0, 0xFC, 0xF6, 0xE4, 0xDF, 0xC9};
    Bytes b;
    b.reserve(kTargetSize);
    while (b.size() < kTargetSize) {
        uint32_t r = rng() % 100;
        if (r < 15)
            b.push_back(' ');
        else if (r < 22)
            b.push_back(high[rng() % sizeof high]);
        else if (r < 23)
            b.push_back('\n');
        else
            b.push_back(uint8_t('a' + rng() % 26));
    }
    return b;
}

// Japanese text in Shift_JIS: kanji and kana codes that the tables know,
// with ASCII spaces, digits and line breaks between them.
Bytes makeShiftJis() {
    std::mt19937 rng(2);
    std::vector<uint16_t> codes;
    EncodingConvert ec;
    for (uint32_t lead = 0x82; lead <= 0x9F; ++lead)
        for (uint32_t trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F) continue;
            uint8_t pair[2] = {uint8_t(lead), uint8_t(trail)};
            DataBuffer out;
            if (ec.convert(932, 1200, pair, 2, out) && out.getSize() == 2)
                codes.push_back(uint16_t(lead << 8 | trail));
        }
    Bytes b;
    b.reserve(kTargetSize);
    while (b.size() < kTargetSize) {
        uint32_t r = rng() % 100;
        if (r < 80) {
            uint16_t c = codes[rng() % codes.size()];
            b.push_back(uint8_t(c >> 8));
            b.push_back(uint8_t(c));
        } else if (r < 95) {
            b.push_back(uint8_t('0' + rng() % 10));
        } else if (r < 99) {
            b.push_back(' ');
        } else {
            b.push_back('\n');
        }
    }
    return b;
}

// UTF-8 mixing the two: the 1252 text and the Japanese text in UTF-8, in
// alternating blocks.
Bytes makeUtf8(const Bytes& cp1252, const Bytes& sjis) {
    DataBuffer a, j;
    EncodingConvert ec;
    ec.convert(1252, 65001, cp1252.data(), uint32_t(cp1252.size() / 2), a);
    ec.convert(932, 65001, sjis.data(), uint32_t(sjis.size() / 4), j);
    Bytes b;
    b.reserve(kTargetSize + 4096);
    size_t pa = 0, pj = 0;
    const size_t block = 4096;
    while (b.size() < kTargetSize) {
        // Cut at character boundaries: only before an ASCII byte.
        auto take = [&](const DataBuffer& src, size_t& pos) {
            size_t end = std::min<size_t>(pos + block, src.getSize());
            while (end < src.getSize() && src.getData()[end] >= 0x80)
                ++end;
            b.insert(b.end(), src.getData() + pos, src.getData() + end);
            pos = end >= src.getSize() ? 0 : end;
        };
        take(a, pa);
        take(j, pj);
    }
    return b;
}

struct Outcome {
    Bytes out;
    bool ok = false;
};

// One conversion each, keeping what it wrote. Each side keeps its output
// memory from round to round (our buffer is cleared, which keeps its
// block), so what is timed is the conversion, not fresh pages.
bool runOurs(int32_t from, int32_t to, const Bytes& in, DataBuffer& out) {
    out.clear();
    return EncodingConvert().convert(from, to, in.data(), uint32_t(in.size()), out);
}

bool runIconv(const char* from, const char* to, const Bytes& in, std::vector<char>& out,
              size_t& written) {
    out.resize(in.size() * 4 + 16);
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) return false;
    char* src = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    written = out.size() - dstLeft;
    return rc != size_t(-1) && srcLeft == 0;
}

} // namespace

int main(int argc, char** argv) {
    // An optional argument picks the conversions whose label contains it.
    const char* only = argc > 1 ? argv[1] : nullptr;
    std::printf("preparing %zu MiB per input...\n", kTargetSize >> 20);
    Bytes cp1252 = make1252();
    Bytes sjis = makeShiftJis();
    Bytes utf8 = makeUtf8(cp1252, sjis);

    struct Job {
        const char* label;
        const Bytes* in;
        int32_t from, to;
        const char *iconvFrom, *iconvTo;
    } jobs[] = {
        {"windows-1252 -> UTF-8", &cp1252, 1252, 65001, "WINDOWS-1252", "UTF-8"},
        {"windows-1252 -> UTF-16LE", &cp1252, 1252, 1200, "WINDOWS-1252", "UTF-16LE"},
        {"UTF-8 -> UTF-8 (we copy; iconv validates)", &utf8, 65001, 65001, "UTF-8", "UTF-8"},
        {"UTF-8 -> UTF-16LE", &utf8, 65001, 1200, "UTF-8", "UTF-16LE"},
        {"Shift_JIS -> UTF-8", &sjis, 932, 65001, "CP932", "UTF-8"},
        {"Shift_JIS -> UTF-16LE", &sjis, 932, 1200, "CP932", "UTF-16LE"},
        {"UTF-16LE -> UTF-8", nullptr, 1200, 65001, "UTF-16LE", "UTF-8"},
        {"UTF-8 (from 1252) -> windows-1252", nullptr, 65001, 1252, "UTF-8", "WINDOWS-1252"},
        {"UTF-8 (from Shift_JIS) -> Shift_JIS", nullptr, 65001, 932, "UTF-8", "CP932"},
    };
    // UTF-16 input for the last job: the UTF-8 text converted once.
    DataBuffer firstOut;
    runOurs(65001, 1200, utf8, firstOut);
    Bytes utf16 = toBytes(firstOut);
    jobs[6].in = &utf16;
    // Text that the single- and double-byte targets can take entirely.
    DataBuffer wOut, jOut;
    runOurs(1252, 65001, cp1252, wOut);
    runOurs(932, 65001, sjis, jOut);
    const Bytes w = toBytes(wOut), j = toBytes(jOut);
    jobs[7].in = &w;
    jobs[8].in = &j;

    std::printf("%-44s %10s %10s  %s\n", "conversion", "ours MB/s", "iconv MB/s", "same output");
    for (const Job& j : jobs) {
        if (only && !std::strstr(j.label, only)) continue;
        Outcome ours, theirs;
        DataBuffer ourOut;
        std::vector<char> theirOut;
        size_t written = 0;
        const bench::Medians m = bench::alternate(
            bench::sideOf([&] { ours.ok = runOurs(j.from, j.to, *j.in, ourOut); }),
            bench::sideOf(
                [&] { theirs.ok = runIconv(j.iconvFrom, j.iconvTo, *j.in, theirOut, written); }),
            {.runs = 7, .clock = bench::Clock::processor, .sync = false});
        ours.out = toBytes(ourOut);
        theirs.out.assign(theirOut.begin(), theirOut.begin() + static_cast<long>(written));
        double mb = double(j.in->size()) / 1e6;
        bool same = ours.out == theirs.out;
        std::printf("%-44s %10.0f %10.0f  %s%s\n", j.label, mb / m.ours, mb / m.peer,
                    same ? "yes" : "NO", ours.ok && theirs.ok ? "" : " (a side reported loss)");
        bench::printRatio(j.label, "iconv", m.ours, m.peer);
    }
    return 0;
}
