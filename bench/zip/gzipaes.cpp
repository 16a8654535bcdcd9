// gzip members and WinZip AES on 1 GiB, each against its peer in the same
// run: Gzip (header, our deflate at level 6, trailer) against `gzip -6`,
// Gzip::readHeaderAndInflate against `gzip -d`, and AE-2 256 encryption of
// the file against `7z a -tzip -mem=AES256 -mx=0 -mmt=1` (stored, one thread,
// so both sides do only the encryption and on one core). Both sides are
// whole processes (this program runs itself again for ours, and prints its
// peak RSS), taking turns, each after its output is removed and the disks
// flushed; the median of three each. Our AE-2 output is checked by python3:
// the authentication code over the whole of it, and the first MiB decrypted.
// Rerun: tools/bench.sh gzipaes   (TS_BENCH_MB sets the size)
#include "bench/PeakMemory.h"
#include "bench/Timing.h"
#include "core/flate/Gzip.h"
#include "core/log/LogNull.h"
#include "core/output/OutputFile.h"
#include "core/pipeline/PipelineHelp.h"
#include "core/stream/FileDataSource.h"
#include "core/text/XString.h"
#include "zip/crypt/WinZipAes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace tessaro;

namespace {

// Text-like data: words from a small vocabulary with numbers, so that
// deflate has work to do at level 6 and the ratio is realistic (~3:1).
bool makeInput(const std::string& path, uint64_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    static const char* words[] = {"the ",  "archive ", "entry ",  "deflate ", "window ", "of ",
                                  "data ", "header ",  "member ", "stream ",  "\n",      "block "};
    std::string chunk;
    uint32_t x = 12345;
    uint64_t done = 0;
    while (done < bytes) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            x = x * 1103515245u + 12345u;
            chunk += words[(x >> 16) % 12];
            if ((x & 0x3F) == 7) chunk += std::to_string(x % 100000) + " ";
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
        std::fwrite(chunk.data(), 1, n, f);
        done += n;
    }
    return std::fclose(f) == 0;
}

bool ourGzip(const std::string& in, const std::string& out) {
    LogNull log;
    std::unique_ptr<FileDataSource> src(openFileDataSource(in.c_str(), log));
    OutputFile o;
    if (!src || !o.createFileUtf8(out.c_str(), log)) return false;
    src->setComputeCrc(false);
    static const unsigned char kHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 11};
    o.write(kHeader, 10, 1, nullptr, log);
    PipelineHelp help;
    uint32_t crc = 0, adler = 0;
    uint64_t packed = 0, plain = 0;
    if (!help.deflateSourceToOutput(src.get(), &o, true, crc, false, adler, packed, plain, 6, log))
        return false;
    unsigned char t[8];
    for (int i = 0; i < 4; ++i) {
        t[i] = static_cast<unsigned char>(crc >> (8 * i));
        t[4 + i] = static_cast<unsigned char>(plain >> (8 * i));
    }
    return o.write(t, 8, 1, nullptr, log) == 1;
}

bool ourGunzip(const std::string& in, const std::string& out) {
    LogNull log;
    std::unique_ptr<FileDataSource> src(openFileDataSource(in.c_str(), log));
    OutputFile o;
    if (!src || !o.createFileUtf8(out.c_str(), log)) return false;
    src->setComputeCrc(false);
    Gzip gz;
    return gz.readHeaderAndInflate(*src, o, log);
}

bool ourAes(const std::string& in, const std::string& out) {
    LogNull log;
    OutputFile o;
    if (!o.createFileUtf8(out.c_str(), log)) return false;
    uint64_t n = 0;
    return WinZipAes::encryptFileToOutput(in.c_str(), "bench password", 3, o, nullptr, log, n);
}

// python3 (hashlib, hmac and the cryptography package) checks an AE-2 stream
// of AES-256: salt, password verifier, the authentication code over the
// data, and the first MiB decrypted against the input.
bool checkAes(const std::string& stream, const std::string& input) {
    const std::string script = R"PY(
import hashlib, hmac, os, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
path, plain = sys.argv[1], sys.argv[2]
size = os.path.getsize(path)
with open(path, 'rb') as f:
    salt = f.read(16)
    keys = hashlib.pbkdf2_hmac('sha1', b'bench password', salt, 1000, 66)
    assert f.read(2) == keys[64:66], 'password verifier'
    mac = hmac.new(keys[32:64], digestmod='sha1')
    left = size - 16 - 2 - 10
    first = b''
    while left > 0:
        chunk = f.read(min(left, 1 << 22))
        if not first:
            first = chunk[:1 << 20]
        mac.update(chunk)
        left -= len(chunk)
    assert f.read(10) == mac.digest()[:10], 'authentication code'
enc = Cipher(algorithms.AES(keys[:32]), modes.ECB()).encryptor()
counters = b''.join((i + 1).to_bytes(16, 'little') for i in range((len(first) + 15) // 16))
stream = enc.update(counters)
with open(plain, 'rb') as f:
    want = f.read(len(first))
assert bytes(a ^ b for a, b in zip(first, stream)) == want, 'decryption'
)PY";
    const std::string file = stream + ".py";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    const bool ok = std::system(("python3 " + file + " " + stream + " " + input).c_str()) == 0;
    std::remove(file.c_str());
    return ok;
}

// Our side as a process of its own: "--gzip|--gunzip|--aes in out"; prints
// the process's peak resident memory in MiB.
int ourSide(char** argv) {
    const std::string op = argv[1];
    const bool ok = op == "--gzip"     ? ourGzip(argv[2], argv[3])
                    : op == "--gunzip" ? ourGunzip(argv[2], argv[3])
                                       : op == "--aes" && ourAes(argv[2], argv[3]);
    std::printf("%.1f\n", bench::peakMemoryMiB());
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4) return ourSide(argv);
    const char* mb = std::getenv("TS_BENCH_MB");
    const uint64_t size = uint64_t(mb ? std::atoi(mb) : 1024) << 20;
    const std::string dir = "/tmp/ts_bench_gzipaes";
    std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
    const std::string in = dir + "/in", ourGz = dir + "/ours.gz", peerGz = dir + "/peer.gz";
    if (!makeInput(in, size)) {
        std::printf("could not write the input\n");
        return 1;
    }
    std::printf("input: %llu MiB of text\n", static_cast<unsigned long long>(size >> 20));

    double rss = 0;
    // One of our runs as a process; its peak memory kept.
    auto ours = [&](const char* op, const std::string& from, const std::string& to) {
        return bench::Side{
            .run =
                [&rss, op, from, to] {
                    return bench::runReportingPeak(bench::selfCommand({op, from, to}), rss);
                },
            .prepare = [to] { std::remove(to.c_str()); }};
    };
    auto peer = [](const std::string& cmd, const std::string& out) {
        return bench::Side{.run = [cmd] { return bench::runCommand(cmd); },
                           .prepare = [out] { std::remove(out.c_str()); }};
    };
    const bench::Schedule schedule{.runs = 3};
    bool allOk = true;

    bench::Medians m = bench::alternate(
        ours("--gzip", in, ourGz), peer("gzip -6 -c " + in + " > " + peerGz, peerGz), schedule);
    bool ok = m.ok && std::system(("gzip -t " + ourGz).c_str()) == 0;
    allOk &= ok;
    std::printf("gzip compress: ours %.2f s (peak RSS %.1f MiB, %s), gzip -6 %.2f s\n", m.ours, rss,
                ok ? "gzip -t accepts it" : "FAILED", m.peer);
    bench::printRatio("gzip compress 1 GiB (level 6)", "gzip -6", m.ours, m.peer, 1.0);

    rss = 0;
    m = bench::alternate(
        ours("--gunzip", peerGz, dir + "/ours.out"),
        peer("gzip -d -c " + peerGz + " > " + dir + "/peer.out", dir + "/peer.out"), schedule);
    ok = m.ok && std::system(("cmp -s " + in + " " + dir + "/ours.out").c_str()) == 0;
    allOk &= ok;
    std::printf("gzip decompress: ours %.2f s (peak RSS %.1f MiB, %s), gzip -d %.2f s\n", m.ours,
                rss, ok ? "output equal" : "FAILED", m.peer);
    bench::printRatio("gzip decompress 1 GiB", "gzip -d", m.ours, m.peer, 1.0 / 1.5);
    std::system(("rm -f " + dir + "/ours.out " + dir + "/peer.out").c_str());

    rss = 0;
    m = bench::alternate(
        ours("--aes", in, dir + "/ours.aes"),
        peer("cd " + dir + " && 7z a -bd -tzip -mx=0 -mmt=1 -mem=AES256 -p'bench password' " + dir +
                 "/peer.zip in > /dev/null",
             dir + "/peer.zip"),
        schedule);
    ok = m.ok && checkAes(dir + "/ours.aes", in);
    allOk &= ok;
    std::printf("AE-2 256 encrypt: ours %.2f s (peak RSS %.1f MiB, %s), 7z %.2f s\n", m.ours, rss,
                ok ? "python3 checks it" : "FAILED", m.peer);
    bench::printRatio("WinZip AES-256 encrypt 1 GiB", "7z -mem=AES256", m.ours, m.peer, 1.0);
    std::system(("rm -rf " + dir).c_str());
    return allOk ? 0 : 1;
}
