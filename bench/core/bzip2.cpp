// bzip2 of 64 MiB through TessaroBzip2 (streaming, 1 MiB chunks) against
// bzip2 -3 and, for decoding, bzip2 -d; files in, nothing out. Peak memory
// beside it.
// Rerun: tools/bench.sh bzip2
#include "bench/core/ArchiveBench.h"
#include "core/flate/TessaroBzip2.h"
#include "core/log/LogNull.h"
#include "core/output/OutputFile.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"

#include <memory>
#include <unistd.h>

using namespace tessaro;
using namespace tessaro::bench;

int main() {
    const uint64_t size = uint64_t(64) << 20;
    std::string dir = "/tmp/ts_bench_bz2_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    const std::string in = dir + "/data", z = dir + "/data.bz2";
    if (!writeMixedData(in, size) || std::system(("bzip2 -3 -c " + in + " > " + z).c_str()) != 0) {
        std::printf("cannot make the test files\n");
        return 1;
    }
    double ourC = 1e30, peerC = 1e30, ourD = 1e30, peerD = 1e30;
    bool ok = true;
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[1 << 20]);
    for (int round = 0; round < 2; ++round) {
        peerC = std::min(peerC, timeCommand("bzip2 -3 -c " + in + " > /dev/null"));
        {
            LogNull log;
            FILE* f = std::fopen(in.c_str(), "rb");
            CountingOutput out;
            TessaroBzip2 bz;
            auto t0 = std::chrono::steady_clock::now();
            bool first = true;
            size_t n;
            while ((n = std::fread(chunk.get(), 1, 1 << 20, f)) > 0) {
                MemoryDataSource src;
                src.setData(chunk.get(), static_cast<uint32_t>(n), false);
                ok = ok && (first ? bz.beginCompressStream(src, out, log)
                                  : bz.moreCompressStream(src, out, log));
                first = false;
            }
            ok = ok && bz.endCompressStream(out, log);
            ourC = std::min(ourC, secondsOf(t0));
            std::fclose(f);
        }
        peerD = std::min(peerD, timeCommand("bzip2 -dc " + z + " > /dev/null"));
        {
            LogNull log;
            std::unique_ptr<FileDataSource> src(openFileDataSource(z.c_str(), log));
            CountingOutput out;
            TessaroBzip2 bz;
            auto t0 = std::chrono::steady_clock::now();
            ok = ok && src && bz.decompressStream(*src, out, log) && out.total == size;
            ourD = std::min(ourD, secondsOf(t0));
        }
    }
    // Our compressed stream, written once more untimed (fed as in the timed
    // runs), must decompress with bzip2 to the input.
    {
        LogNull log;
        OutputFile o;
        FILE* f = std::fopen(in.c_str(), "rb");
        TessaroBzip2 bz;
        ok = ok && f && o.createFileUtf8((dir + "/ours.bz2").c_str(), log);
        bool first = true;
        size_t n;
        while (ok && (n = std::fread(chunk.get(), 1, 1 << 20, f)) > 0) {
            MemoryDataSource src;
            src.setData(chunk.get(), static_cast<uint32_t>(n), false);
            ok = first ? bz.beginCompressStream(src, o, log) : bz.moreCompressStream(src, o, log);
            first = false;
        }
        ok = ok && bz.endCompressStream(o, log);
        o.close();
        if (f) std::fclose(f);
        ok = ok && std::system(("bzip2 -dc " + dir + "/ours.bz2 | cmp -s - " + in).c_str()) == 0;
    }
    std::system(("rm -rf " + dir).c_str());
    if (!ok) {
        std::printf("bzip2 run failed (or bzip2 does not give our input back)\n");
        return 1;
    }
    compareTimes("bzip2 compress 64 MiB", "bzip2 -3", ourC, peerC, 1.05);
    compareTimes("bzip2 decompress 64 MiB", "bzip2 -d", ourD, peerD, 1.05);
    std::printf("peak RSS %ld MiB (aim < 64)\n", peakRssMiB());
    return 0;
}
