// Code-page table conversions against glibc iconv doing the same work: a
// single-byte page (1252) and a double-byte page (932), both directions, plus
// the first build of a double-byte table. Each side keeps its output memory
// from round to round (what is timed is the conversion, not fresh pages), and
// the two outputs must be the same bytes. Times are processor time, the
// sides taking turns, the median of five.
#include "bench/Timing.h"
#include "charset/CodePageTables.h"
#include "core/text/DataBuffer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

using namespace tessaro;
using Clock = std::chrono::steady_clock;

static volatile size_t g_sink;
static bool g_allSame = true;

static void report(const char* name, double ours, double peer) {
    std::printf("%-30s ours %8.3f ms  iconv %8.3f ms\n", name, ours * 1e3, peer * 1e3);
    bench::printRatio(name, "iconv", ours, peer);
}

// The peer's side: one iconv call into an output kept by the caller; the
// result is the bytes it wrote.
static size_t viaIconv(const char* to, const char* from, const std::vector<uint8_t>& in,
                       std::vector<char>& out) {
    iconv_t cd = iconv_open(to, from);
    if (out.size() < in.size() * 2 + 16) out.resize(in.size() * 2 + 16);
    char* ip = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    size_t il = in.size(), ol = out.size();
    char* op = out.data();
    iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    return out.size() - ol;
}

// Times one conversion both ways and checks the outputs.
template <class Ours>
static void compare(const char* name, Ours&& ours, const char* to, const char* from,
                    const std::vector<uint8_t>& in) {
    DataBuffer ourOut;
    std::vector<char> peerOut;
    size_t peerLen = 0;
    const bench::Medians m =
        bench::alternate(bench::sideOf([&] {
                             ourOut.clear();
                             ours(ourOut);
                             g_sink = ourOut.getSize();
                         }),
                         bench::sideOf([&] { peerLen = viaIconv(to, from, in, peerOut); }),
                         {.runs = 5, .clock = bench::Clock::processor, .sync = false});
    if (ourOut.getSize() != peerLen || std::memcmp(ourOut.getData(), peerOut.data(), peerLen)) {
        std::printf("%s: the outputs differ\n", name);
        g_allSame = false;
    }
    report(name, m.ours, m.peer);
}

static std::vector<uint8_t> repeatTo(const std::vector<uint8_t>& unit, size_t total) {
    std::vector<uint8_t> v;
    while (v.size() < total)
        v.insert(v.end(), unit.begin(), unit.end());
    return v;
}

int main() {
    // Build timing first, before anything touches the 949 table.
    auto t0 = Clock::now();
    CodePageTables::encodeTable(949);
    double build = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-30s ours %8.3f ms (once per process)\n", "build 949 encoding table",
                build * 1e3);

    // Western text with some accented letters and typographic quotes.
    std::vector<uint8_t> latin =
        repeatTo({'C', 'a', 'f', 0xE9, ' ', 0x93, 'q', 'u', 'o', 't', 'e',  0x94, ' ',  0xFC, 'b',
                  'e', 'r', ' ', 'a',  'l', 'l',  'e', 's', '.', ' ', 0x80, '5',  '\r', '\n'},
                 4 << 20);
    std::vector<uint8_t> latin16;
    {
        DataBuffer out;
        CodePageTables::toUtf16(1252, latin.data(), static_cast<uint32_t>(latin.size()), out);
        latin16.assign(out.getData(), out.getData() + out.getSize());
    }
    auto u32 = [](const std::vector<uint8_t>& v) { return static_cast<uint32_t>(v.size()); };
    compare(
        "1252 -> UTF-16, 4 MiB",
        [&](DataBuffer& out) { CodePageTables::toUtf16(1252, latin.data(), u32(latin), out); },
        "UTF-16LE", "CP1252", latin);
    compare(
        "UTF-16 -> 1252, 4 MiB",
        [&](DataBuffer& out) {
            CodePageTables::fromUtf16(1252, latin16.data(), u32(latin16), out);
        },
        "CP1252", "UTF-16LE", latin16);

    // Japanese text: hiragana, kanji, ASCII and half-width katakana.
    std::vector<uint8_t> sjis = repeatTo({0x82, 0xA0, 0x82, 0xA2, 0x93, 0xFA, 0x96, 0x7B, 0x8C,
                                          0xEA, 'a', 'b', ' ', 0xB1, 0xB2, 0x81, 0x42, '\n'},
                                         4 << 20);
    std::vector<uint8_t> sjis16;
    {
        DataBuffer out;
        CodePageTables::toUtf16(932, sjis.data(), static_cast<uint32_t>(sjis.size()), out);
        sjis16.assign(out.getData(), out.getData() + out.getSize());
    }
    compare(
        "932 -> UTF-16, 4 MiB",
        [&](DataBuffer& out) { CodePageTables::toUtf16(932, sjis.data(), u32(sjis), out); },
        "UTF-16LE", "CP932", sjis);
    compare(
        "UTF-16 -> 932, 4 MiB",
        [&](DataBuffer& out) { CodePageTables::fromUtf16(932, sjis16.data(), u32(sjis16), out); },
        "CP932", "UTF-16LE", sjis16);
    return g_allSame ? 0 : 1;
}
