// bzip2 of 64 MiB through TessaroBzip2 (streaming, 1 MiB chunks) against
// bzip2 -3 and, for decoding, bzip2 -d; files in, nothing out. Peak memory
// beside it. Both sides are whole processes (this program runs itself again
// for ours), taking turns, the median of three.
// Rerun: tools/bench.sh bzip2
#include "bench/core/ArchiveBench.h"
#include "core/flate/TessaroBzip2.h"
#include "core/log/LogNull.h"
#include "core/output/OutputFile.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::bench;

namespace {

constexpr uint64_t kSize = uint64_t(64) << 20;

// Compresses the file in 1 MiB chunks into the output.
bool compressFile(const std::string& path, Output& out) {
    LogNull log;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[1 << 20]);
    TessaroBzip2 bz;
    bool ok = true, first = true;
    size_t n;
    while (ok && (n = std::fread(chunk.get(), 1, 1 << 20, f)) > 0) {
        MemoryDataSource src;
        src.setData(chunk.get(), static_cast<uint32_t>(n), false);
        ok = first ? bz.beginCompressStream(src, out, log) : bz.moreCompressStream(src, out, log);
        first = false;
    }
    std::fclose(f);
    return ok && bz.endCompressStream(out, log);
}

// Our side as a process of its own: "--compress file" or "--decompress
// file.bz2"; prints the process's peak memory in MiB.
int ourSide(const std::string& op, const char* path) {
    LogNull log;
    CountingOutput out;
    bool ok = false;
    if (op == "--compress") {
        ok = compressFile(path, out);
    } else {
        std::unique_ptr<FileDataSource> src(openFileDataSource(path, log));
        TessaroBzip2 bz;
        ok = src && bz.decompressStream(*src, out, log) && out.total == kSize;
    }
    std::printf("%.1f\n", peakMemoryMiB());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3) return ourSide(argv[1], argv[2]);
    std::string dir = "/tmp/ts_bench_bz2_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    const std::string in = dir + "/data", z = dir + "/data.bz2";
    if (!writeMixedData(in, kSize) || std::system(("bzip2 -3 -c " + in + " > " + z).c_str()) != 0) {
        std::printf("cannot make the test files\n");
        return 1;
    }
    double peak = 0;
    auto ours = [&](const char* op, const std::string& path) {
        return Side{.run = [&peak, op, path] {
            return runReportingPeak(selfCommand({op, path}), peak);
        }};
    };
    const Schedule schedule{.runs = 3};
    const Medians c = alternate(
        ours("--compress", in),
        {.run = [&] { return runCommand("bzip2 -3 -c " + in + " > /dev/null"); }}, schedule);
    const Medians d =
        alternate(ours("--decompress", z),
                  {.run = [&] { return runCommand("bzip2 -dc " + z + " > /dev/null"); }}, schedule);
    // Our compressed stream, written once more (fed as in the timed runs),
    // must decompress with bzip2 to the input.
    bool ok = c.ok && d.ok;
    {
        LogNull log;
        OutputFile o;
        ok = ok && o.createFileUtf8((dir + "/ours.bz2").c_str(), log) && compressFile(in, o);
        o.close();
        ok = ok && std::system(("bzip2 -dc " + dir + "/ours.bz2 | cmp -s - " + in).c_str()) == 0;
    }
    std::system(("rm -rf " + dir).c_str());
    if (!ok) {
        std::printf("bzip2 run failed (or bzip2 does not give our input back)\n");
        return 1;
    }
    printMedians("bzip2 compress 64 MiB", "bzip2 -3", c, 1.05);
    printMedians("bzip2 decompress 64 MiB", "bzip2 -d", d, 1.05);
    std::printf("peak RSS %.0f MiB (aim < 64)\n", peak);
    return 0;
}
