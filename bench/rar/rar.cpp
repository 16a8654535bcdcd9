// RAR listing and extraction against Debian's unar package in the same run:
// - listing an archive of 100,000 stored entries (made here) with ClsRar::Open
//   against `lsar`;
// - extracting the largest compressed samples (PPMd with LZSS switches, many
//   LZSS blocks, binary data, a filter, a set of four volumes) with
//   ClsRar::Unrar against `unar`.
// Ratios are our time / peer time (below 1: we are faster); aim: at most 1.
// Rerun: tools/bench.sh rar
#include "core/text/XString.h"
#include "rar/ClsRar.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <zlib.h>

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

void put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8 & 0xFF));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// One header block with its CRC.
std::string block(uint8_t type, uint16_t flags, const std::string& body) {
    std::string head;
    head.push_back(static_cast<char>(type));
    put16(head, flags);
    put16(head, static_cast<uint32_t>(7 + body.size()));
    head += body;
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), head.size());
    std::string out;
    put16(out, crc & 0xFFFF);
    return out + head;
}

// An archive of n stored entries of a few bytes each.
std::string manyEntries(int n) {
    std::string out("Rar!\x1a\x07\x00", 7);
    out += block(0x73, 0, std::string(6, '\0'));
    for (int i = 0; i < n; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "dir%03d\\file%06d.txt", i / 1000, i);
        std::string data = "entry " + std::to_string(i) + "\n";
        std::string body;
        put32(body, data.size());
        put32(body, data.size());
        body.push_back(2);
        put32(body, crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
        put32(body, 0x3C8F5A21);
        body.push_back(29);
        body.push_back(0x30);
        put16(body, std::strlen(name));
        put32(body, 0x20);
        body += name;
        out += block(0x74, 0x8000, body) + data;
    }
    return out + block(0x7B, 0x4000, "");
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double timeCommand(const std::string& cmd) {
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    auto t1 = Clock::now();
    if (rc != 0) std::printf("  (peer command failed: %s)\n", cmd.c_str());
    return seconds(t0, t1);
}

} // namespace

int main() {
    const std::string data = std::string(TS_SOURCE_DIR) + "/tests/data/rar/";
    const fs::path work = fs::temp_directory_path() / "tessaro-bench-rar";
    fs::remove_all(work);
    fs::create_directories(work);

    // Listing.
    const std::string many = (work / "many.rar").string();
    std::ofstream(many, std::ios::binary) << manyEntries(100000);
    double ours = 1e9, peer = 1e9;
    int32_t listed = 0;
    for (int rep = 0; rep < 3; ++rep) {
        ClsRar rar;
        XString p;
        p.setFromUtf8(many.c_str());
        auto t0 = Clock::now();
        const bool opened = rar.Open(p);
        auto t1 = Clock::now();
        if (!opened) {
            std::printf("  (ClsRar::Open failed on %s)\n", many.c_str());
            return 1;
        }
        listed = rar.get_NumEntries();
        ours = std::min(ours, seconds(t0, t1));
        peer = std::min(peer, timeCommand("lsar '" + many + "' >/dev/null 2>&1"));
    }
    std::printf("list 100,000 entries (%d listed): ClsRar::Open %.1f ms, lsar %.1f ms, "
                "ratio %.3f (aim <= 1)\n",
                listed, ours * 1e3, peer * 1e3, ours / peer);

    // Extraction.
    const char* samples[] = {"la-rar_ppmd_lzss_conversion.rar", "la-rar_multi_lzss_blocks.rar",
                             "la-rar_binary_data.rar", "la-rar_filter.rar",
                             "la-rar_multivolume.part0001.rar"};
    for (const char* s : samples) {
        const std::string archive = data + s;
        ours = peer = 1e9;
        bool ok = false;
        for (int rep = 0; rep < 2; ++rep) {
            fs::remove_all(work / "ours");
            fs::remove_all(work / "unar");
            ClsRar rar;
            XString a, d;
            a.setFromUtf8(archive.c_str());
            d.setFromUtf8((work / "ours").c_str());
            auto t0 = Clock::now();
            ok = rar.FastOpen(a) && rar.Unrar(d);
            auto t1 = Clock::now();
            ours = std::min(ours, seconds(t0, t1));
            peer = std::min(peer, timeCommand("unar -q -f -D -o '" + (work / "unar").string() +
                                              "' '" + archive + "' >/dev/null 2>&1"));
        }
        std::printf("extract %s%s: ClsRar::Unrar %.1f ms, unar %.1f ms, ratio %.3f (aim <= 1)\n", s,
                    ok ? "" : " (FAILED)", ours * 1e3, peer * 1e3, ours / peer);
    }
    fs::remove_all(work);
    return 0;
}
