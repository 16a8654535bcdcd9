// libFuzzer target for RAR extraction through the UnRAR library and for sets
// of volumes. The input's first three bytes (little-endian) give the length
// of the first volume, the rest is the second ("v.part1.rar", "v.part2.rar";
// a length past the end leaves one file); the set is
// walked, listed and extracted below a private temporary directory. Build and
// run with tools/fuzz.sh rarextract <seconds>; seeded with the sample
// archives and volume sets of tests/data/rar/.
//
// Besides crashes and leaks, it checks what extraction promises: nothing is
// created outside the destination, and an extraction that reports success
// has written every file its complete listing shows, each of its listed size.
// The input also serves as a path for the naming of the next volume.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/os/PathPolicy.h"
#include "core/text/XString.h"
#include "rar/RarVolumeSet.h"
#include "rar/TessaroUnrar.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

using namespace tessaro;
namespace fs = std::filesystem;

namespace {

const std::string& privateDir() {
    static std::string dir;
    if (dir.empty()) {
        char name[] = "/tmp/ts_fuzz_rar_XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        dir = name;
    }
    return dir;
}

void writeBytes(const std::string& path, const uint8_t* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (n > 0 && std::fwrite(data, 1, n, f) != n) std::abort();
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (512u << 10)) return 0;
    // The next volume's name, from the input taken as a path: always another.
    const std::string asPath(reinterpret_cast<const char*>(data), size < 300 ? size : 300);
    for (bool newNumbering : {false, true}) {
        if (nextRarVolumeName(asPath, newNumbering) == asPath) std::abort();
    }

    const std::string& d = privateDir();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec))
        fs::remove_all(e.path(), ec);

    const size_t rest = size - 3;
    const size_t split = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8 |
                         static_cast<size_t>(data[2]) << 16;
    writeBytes(d + "/v.part1.rar", data + 3, split < rest ? split : rest);
    if (split < rest) writeBytes(d + "/v.part2.rar", data + 3 + split, rest - split);

    XString archive, dest;
    archive.setFromUtf8((d + "/v.part1.rar").c_str());
    dest.setFromUtf8((d + "/out").c_str());
    LogNull log;
    RarVolumeSet set;
    const RarSetStatus st = walkRarVolumeSet(archive, set, nullptr);
    ExtPtrArray listed;
    listed.setOwnsItems(true);
    TessaroUnrar unrar;
    // The listing only has to survive the input; the extraction is judged.
    (void)unrar.listFileHeaders(archive, listed, log);
    const bool ok = unrar.extractAll(archive, dest, log);
    if (ok && (st != RarSetStatus::Ok || !set.complete())) std::abort();

    // Nothing but the volumes and the destination in the private directory.
    for (const auto& e : fs::directory_iterator(d, ec)) {
        const std::string n = e.path().filename().string();
        if (n != "v.part1.rar" && n != "v.part2.rar" && n != "out") std::abort();
    }
    if (ok) {
        // The last entry of a name is the one left on disk.
        std::map<std::string, uint64_t> files;
        for (const RarFileHeader& h : set.entries) {
            std::string rel;
            if (cleanEntryName(h.nameUtf8, rel) != EntryNameFault::None) std::abort();
            if (h.isDirectory() || h.isSymlink())
                files.erase(rel);
            else
                files[rel] = h.unpSize;
        }
        for (const auto& [rel, bytes] : files) {
            const fs::path p = fs::path(d) / "out" / rel;
            if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) != bytes) std::abort();
        }
    }
    return 0;
}
