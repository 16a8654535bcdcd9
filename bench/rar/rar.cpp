// RAR listing and extraction against Debian's unar package in the same run:
// - listing an archive of 100,000 stored entries (made here) with ClsRar::Open
//   against `lsar`;
// - extracting the largest compressed samples (PPMd with LZSS switches, many
//   LZSS blocks, binary data, a filter, a set of four volumes) with
//   ClsRar::Unrar against `unar`.
// Ratios are our time / peer time (below 1: we are faster); aim: at most 1.
// Both sides are timed as whole processes (this program runs itself again
// for our side), so each pays one process start, taking turns, each
// extraction into a removed directory after the disks are flushed; the
// median of five. Our listing must count the entries lsar lists and our
// extraction must give unar's files.
// Rerun: tools/bench.sh rar
#include "bench/Timing.h"
#include "core/text/XString.h"
#include "rar/ClsRar.h"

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

// Our side, run as a process of its own: "--list archive" prints the
// number of entries; "--extract archive dir" extracts.
int ourSide(int argc, char** argv) {
    ClsRar rar;
    XString a;
    a.setFromUtf8(argv[2]);
    if (std::strcmp(argv[1], "--list") == 0 && argc == 3) {
        if (!rar.Open(a)) return 1;
        std::printf("%d\n", rar.get_NumEntries());
        return 0;
    }
    if (std::strcmp(argv[1], "--extract") == 0 && argc == 4) {
        XString d;
        d.setFromUtf8(argv[3]);
        return rar.FastOpen(a) && rar.Unrar(d) ? 0 : 1;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) return ourSide(argc, argv);
    const std::string data = std::string(TS_SOURCE_DIR) + "/tests/data/rar/";
    const fs::path work = fs::temp_directory_path() / "tessaro-bench-rar";
    fs::remove_all(work);
    fs::create_directories(work);
    bool allOk = true;

    // Listing: both counts must be 100,000.
    const std::string many = (work / "many.rar").string();
    std::ofstream(many, std::ios::binary) << manyEntries(100000);
    const bench::Medians list = bench::alternate(
        {.run =
             [&] {
                 return bench::runCommand(bench::selfCommand({"--list", many}) + " > '" +
                                          (work / "ours.count").string() + "'");
             }},
        {.run = [&] {
            return bench::runCommand("lsar '" + many + "' > '" + (work / "lsar.list").string() +
                                     "' 2>&1");
        }});
    const bool listed = std::system(("test \"$(cat '" + (work / "ours.count").string() +
                                     "')\" = 100000 && " + "test \"$(grep -c 'file[0-9]*\\.txt' '" +
                                     (work / "lsar.list").string() + "')\" = 100000")
                                        .c_str()) == 0;
    allOk &= listed && list.ok;
    std::printf("list 100,000 entries%s: ClsRar::Open %.1f ms, lsar %.1f ms (medians)\n",
                listed ? "" : " (COUNTS DIFFER)", list.ours * 1e3, list.peer * 1e3);
    bench::printRatio("RAR list 100,000 entries (processes)", "lsar", list.ours, list.peer, 1.0);

    // Extraction.
    const char* samples[] = {"la-rar_ppmd_lzss_conversion.rar", "la-rar_multi_lzss_blocks.rar",
                             "la-rar_binary_data.rar", "la-rar_filter.rar",
                             "la-rar_multivolume.part0001.rar"};
    for (const char* s : samples) {
        const std::string archive = data + s;
        const std::string mine = (work / "ours").string(), theirs = (work / "unar").string();
        const bench::Medians m = bench::alternate(
            {.run =
                 [&] {
                     return bench::runCommand(bench::selfCommand({"--extract", archive, mine}));
                 },
             .prepare = [&] { fs::remove_all(mine); }},
            {.run =
                 [&] {
                     return bench::runCommand("unar -q -f -D -o '" + theirs + "' '" + archive +
                                              "' >/dev/null 2>&1");
                 },
             .prepare = [&] { fs::remove_all(theirs); }});
        // Links in an archive are not made by our extraction (a name from
        // outside never becomes a link); the files must be unar's.
        const bool same = std::system(("find '" + theirs + "' -type l -delete && diff -r '" + mine +
                                       "' '" + theirs + "'")
                                          .c_str()) == 0;
        allOk &= same && m.ok;
        std::printf("extract %s%s: ClsRar::Unrar %.1f ms, unar %.1f ms (medians)\n", s,
                    same ? "" : " (FILES DIFFER)", m.ours * 1e3, m.peer * 1e3);
        const std::string what = std::string("RAR extract ") + s;
        bench::printRatio(what.c_str(), "unar", m.ours, m.peer, 1.0);
    }
    fs::remove_all(work);
    return allOk ? 0 : 1;
}
