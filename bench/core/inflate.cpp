// Inflate of 256 MiB of mixed text and binary (deflated by zlib at level 6
// before the timing) with our decoder against zlib's inflate, both writing
// into a buffer of the full size. Processor time, the sides taking turns, the
// median of five.
// Rerun: tools/bench.sh inflate
#include "bench/Timing.h"
#include "core/flate/InflateState2.h"
#include "core/log/LogNull.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <zlib.h>

using namespace tessaro;

namespace {

using Bytes = std::vector<unsigned char>;

// Linear congruential generator whose 64-bit state wraps on overflow, which is well defined for
// unsigned arithmetic. The same seed gives the same sequence, so the test data does not change
// between runs of the program.
struct Lcg {
    uint64_t s;
    explicit Lcg(uint64_t seed) : s(seed) {}
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Returns the upper 31 bits of the state (0 to 2^31 - 1), because the low bits of a
        // generator with a power-of-two modulus repeat after short periods.
        return static_cast<uint32_t>(s >> 33);
    }
    // Gives 0 to n - 1; n must not be zero.
    uint32_t below(uint32_t n) { return next() % n; }
};

// Text made of words and header lines, binary records with small integers
// and noise, runs, and stretches of random bytes.
Bytes mixedData(size_t n) {
    static const char* words[] = {"the ",     "message ", "server ",    "return ", "value ",
                                  "Content-", "Type: ",   "text/plain", "\r\n",    "of ",
                                  "archive ", "entry ",   "header ",    "data ",   "1970 "};
    Lcg r(2026);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        // Cases 0 and 1 share one body, so about half of the picks are text.
        switch (r.below(4)) {
        case 0:
        case 1: {
            size_t piece = 2000 + r.below(60000);
            // Whole words are appended, so a piece may run past its target by part of the last
            // word.
            for (size_t done = 0; done < piece;) {
                const char* w = words[r.below(15)];
                size_t len = std::strlen(w);
                out.insert(out.end(), w, w + len);
                done += len;
            }
            break;
        }
        case 2: {
            size_t records = 100 + r.below(3000);
            for (size_t i = 0; i < records; ++i) {
                // Each record is 16 bytes in host byte order: a counter, a small value, a constant
                // and a noisy field, so matches and literals alternate.
                uint32_t rec[4] = {static_cast<uint32_t>(i), r.below(256), 0x01000000u, r.next()};
                const unsigned char* p = reinterpret_cast<const unsigned char*>(rec);
                out.insert(out.end(), p, p + sizeof rec);
            }
            break;
        }
        default: {
            size_t piece = 500 + r.below(20000);
            if (r.below(2)) {
                // The byte is drawn once and repeated, whereas the other branch draws a new one
                // for each position.
                out.insert(out.end(), piece, static_cast<unsigned char>(r.next()));
            } else {
                for (size_t i = 0; i < piece; ++i)
                    out.push_back(static_cast<unsigned char>(r.next()));
            }
            break;
        }
        }
    }
    // The last piece usually overshoots n, so the surplus is cut off here.
    out.resize(n);
    return out;
}

Bytes zlibDeflate(const Bytes& in, int level) {
    z_stream z{};
    // Negative window bits select raw deflate without zlib header or checksum; the inflateInit2
    // call in main has to use the same -15.
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The bound is taken after deflateInit2 so that it reflects these settings; with that much
    // room, a single Z_FINISH call completes the stream.
    Bytes out(deflateBound(&z, in.size()));
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class BufferOutput : public InflateState2::RawOutput {
public:
    explicit BufferOutput(Bytes& b) : buf(b) {}
    uint32_t writeRaw(const unsigned char* p, uint32_t itemSize, uint32_t count,
                      LogBase&) override {
        size_t n = size_t(itemSize) * count;
        // All or nothing: a block that would pass the end of the buffer is not copied at all, and
        // zero items are reported.
        if (pos + n > buf.size()) return 0;
        std::memcpy(buf.data() + pos, p, n);
        pos += n;
        return count;
    }
    Bytes& buf;
    size_t pos = 0;
};

// Copies each window into the preallocated result.
class BufferSink : public InflateState2::Sink {
public:
    explicit BufferSink(Bytes& b) : buf(b) {}
    bool getCapacity(uint32_t& n) override {
        // A constant above the 268435456 bytes of output; the real limit is enforced in write().
        n = 999999999;
        return true;
    }
    bool write(const unsigned char* p, uint32_t n) override {
        if (pos + n > buf.size()) return false;
        std::memcpy(buf.data() + pos, p, n);
        pos += n;
        return true;
    }
    Bytes& buf;
    size_t pos = 0;
};

} // namespace

int main() {
    const size_t size = size_t(256) << 20;
    Bytes data = mixedData(size);
    Bytes z = zlibDeflate(data, 6);
    std::printf("input %zu MiB, deflated to %zu bytes (%.1f%%)\n", size >> 20, z.size(),
                100.0 * double(z.size()) / double(size));

    // Constructing the vectors zero-fills them, so their pages are already touched before the
    // timed runs start.
    Bytes ours(size), theirs(size);
    bool okOurs = false, okTheirs = false;
    const bench::Side oursSide{.run = [&] {
        InflateState2 inf;
        BufferSink sink(ours);
        inf.setSink(&sink);
        LogNull log;
        // Only the length is checked inside the run; the bytes are compared after the timing, so
        // that this cost stays out of the measurement.
        okOurs = inf.inflateData(z.data(), static_cast<uint32_t>(z.size()), log, false) &&
                 sink.pos == size;
        return okOurs;
    }};
    const bench::Side zlibSide{.run = [&] {
        z_stream s{};
        inflateInit2(&s, -15);
        s.next_in = z.data();
        s.avail_in = static_cast<uInt>(z.size());
        s.next_out = theirs.data();
        s.avail_out = static_cast<uInt>(theirs.size());
        // The output buffer holds the full size, so one call must reach the end of the stream.
        okTheirs = inflate(&s, Z_FINISH) == Z_STREAM_END && s.total_out == size;
        inflateEnd(&s);
        return okTheirs;
    }};
    // The chunk-fed driver with the input in 64 KiB pieces.
    Bytes chunked(size);
    bool okChunked = false;
    const bench::Side chunkedSide{.run = [&] {
        InflateState2 inf;
        inf.reset(32768);
        BufferOutput out(chunked);
        LogNull log;
        bool finished = false;
        int32_t status = 0;
        bool ok = true;
        for (size_t pos = 0; ok && pos < z.size(); pos += 65536) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, z.size() - pos));
            // The third argument is true only for the last piece: 150000 bytes would go in as
            // 65536, 65536 and 18928, and only there does pos + n equal the size.
            ok = inf.inflateToOutput(z.data() + pos, n, pos + n == z.size(), &out, finished, log,
                                     status, 0);
        }
        okChunked = ok && finished && out.pos == size;
        return okChunked;
    }};
    const std::vector<double> t =
        bench::takeTurns({&oursSide, &zlibSide, &chunkedSide},
                         {.runs = 5, .clock = bench::Clock::processor, .sync = false});
    // Results come in the order in which the sides were passed. The zeros only avoid indexing an
    // empty vector; the check below returns before they are used as divisors.
    const double tOurs = t.empty() ? 0 : t[0], tTheirs = t.empty() ? 0 : t[1],
                 tChunked = t.empty() ? 0 : t[2];
    // The buffers hold the output of each side's latest run, so that is what gets compared with
    // the input.
    if (t.empty() || !okOurs || !okTheirs || !okChunked || ours != data || theirs != data ||
        chunked != data) {
        std::printf("decode mismatch (ours %d, zlib %d)\n", okOurs, okTheirs);
        return 1;
    }
    // Speeds count decompressed bytes in units of 10^6: 268435456 bytes in 0.5 s print as 537
    // MB/s.
    std::printf("inflate 256 MiB: InflateState2 %.1f ms (%.0f MB/s), zlib %.1f ms (%.0f MB/s)\n",
                tOurs * 1e3, double(size) / tOurs / 1e6, tTheirs * 1e3,
                double(size) / tTheirs / 1e6);
    std::printf("inflate 256 MiB fed in 64 KiB chunks: InflateState2 %.1f ms\n", tChunked * 1e3);
    tessaro::bench::printRatio("inflate 256 MiB", "zlib", tOurs, tTheirs);
    // The chunk-fed time is set against the same zlib time, in which zlib had its whole input at
    // once.
    tessaro::bench::printRatio("inflate 256 MiB in 64 KiB chunks", "zlib", tChunked, tTheirs);
    return 0;
}
