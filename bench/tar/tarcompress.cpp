// The archive writer's deflate path: 256 MiB through TessaroCompress
// (algorithm 1, 20,000-byte chunks as the writer's pump hands them) against
// gzip -6, file in, nothing out; peak memory beside it. Both sides are whole
// processes (this program runs itself again for ours), taking turns, the
// median of three.
// Rerun: tools/bench.sh tarcompress
#include "bench/core/ArchiveBench.h"
#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "tar/TessaroCompress.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::bench;

namespace {

// Deflates the file in 20,000-byte chunks; each piece of output goes to
// `out` when given. False when a step fails.
bool deflateFile(const std::string& path, std::string* out) {
    LogNull log;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[20000]);
    TessaroCompress c;
    c.setAlgorithm(TessaroCompress::kDeflate);
    DataBuffer piece;
    bool ok = true, first = true;
    size_t n;
    while (ok && (n = std::fread(chunk.get(), 1, 20000, f)) > 0) {
        ok = first ? c.begin(chunk.get(), static_cast<uint32_t>(n), piece, log, nullptr)
                   : c.more(chunk.get(), static_cast<uint32_t>(n), piece, log, nullptr);
        first = false;
        if (out) out->append(reinterpret_cast<const char*>(piece.getData()), piece.getSize());
        piece.clear();
    }
    ok = ok && c.end(piece, log, nullptr);
    if (out) out->append(reinterpret_cast<const char*>(piece.getData()), piece.getSize());
    std::fclose(f);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    // Our side as a process of its own; prints its peak memory in MiB.
    if (argc == 3 && std::strcmp(argv[1], "--deflate") == 0) {
        const bool ok = deflateFile(argv[2], nullptr);
        std::printf("%.1f\n", peakMemoryMiB());
        return ok ? 0 : 1;
    }
    const uint64_t size = uint64_t(256) << 20;
    std::string dir = "/tmp/ts_bench_tarz_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    const std::string in = dir + "/data";
    if (!writeMixedData(in, size)) return 1;
    double peak = 0;
    const Medians m = alternate(
        {.run =
             [&] {
                 return runReportingPeak(selfCommand({"--deflate", in}), peak);
             }},
        {.run = [&] { return runCommand("gzip -6 -c " + in + " > /dev/null"); }}, {.runs = 3});
    // python3's zlib must inflate our output to the input.
    std::string kept;
    bool ok = m.ok && deflateFile(in, &kept);
    if (FILE* f = std::fopen((dir + "/ours.deflate").c_str(), "wb")) {
        std::fwrite(kept.data(), 1, kept.size(), f);
        std::fclose(f);
    }
    ok = ok && std::system(("python3 -c \"import sys, zlib\n"
                            "d = open(sys.argv[1], 'rb').read()\n"
                            "raw = zlib.decompressobj(-15).decompress(d) if d[:1] != b'\\x78' "
                            "else zlib.decompress(d)\n"
                            "sys.exit(raw != open(sys.argv[2], 'rb').read())\" " +
                            dir + "/ours.deflate " + in)
                               .c_str()) == 0;
    std::system(("rm -rf " + dir).c_str());
    if (!ok) {
        std::printf("deflate run failed (or zlib does not give our input back)\n");
        return 1;
    }
    printMedians("deflate 256 MiB", "gzip -6", m, 1.05);
    std::printf("peak RSS %.0f MiB (aim < 64)\n", peak);
    return 0;
}
