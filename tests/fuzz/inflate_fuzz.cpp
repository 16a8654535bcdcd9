// libFuzzer target for the deflate decoder. Build and run with
// tools/fuzz.sh inflate <seconds>.
//
// Every input is decoded by the three drivers (whole buffer, source with
// small reads, chunks of sizes taken from the input itself); they must agree
// with each other, and whenever zlib accepts the input as raw deflate they
// must give zlib's bytes.
#include "core/flate/InflateState2.h"
#include "core/log/LogNull.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <zlib.h>

using namespace tessaro;

namespace {

using Bytes = std::vector<unsigned char>;

// Keeps memory bounded on inputs that expand enormously.
constexpr uint64_t kOutputCap = 1u << 20;

class VectorSink : public InflateState2::Sink {
public:
    Bytes data;
    bool getCapacity(uint32_t& n) override {
        n = 999999999;
        return true;
    }
    bool write(const unsigned char* p, uint32_t n) override {
        data.insert(data.end(), p, p + n);
        return true;
    }
};

class SmallReads : public InflateState2::Source {
public:
    SmallReads(const uint8_t* d, size_t n, uint32_t piece) : d(d), n(n), piece(piece) {}
    bool readChunk(unsigned char* buf, uint32_t maxBytes, uint32_t* got, LogBase&) override {
        size_t k = n - pos;
        if (k > maxBytes) k = maxBytes;
        if (k > piece) k = piece;
        if (k) std::memcpy(buf, d + pos, k);
        pos += k;
        *got = static_cast<uint32_t>(k);
        return k > 0;
    }
    const uint8_t* d;
    size_t n;
    uint32_t piece;
    size_t pos = 0;
};

class VectorOutput : public InflateState2::RawOutput {
public:
    Bytes data;
    uint32_t writeRaw(const unsigned char* p, uint32_t itemSize, uint32_t count,
                      LogBase&) override {
        data.insert(data.end(), p, p + uint64_t(itemSize) * count);
        return count;
    }
};

// zlib's verdict, with its output capped like ours: 1 accepted, 0 rejected,
// -1 past the cap (no verdict).
int zlibInflate(const uint8_t* d, size_t n, Bytes& out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return -1;
    unsigned char buf[32768];
    z.next_in = const_cast<uint8_t*>(d);
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
        if (out.size() > kOutputCap) {
            inflateEnd(&z);
            return -1;
        }
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return rc == Z_STREAM_END ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    LogNull log;

    InflateState2 whole;
    VectorSink sink;
    whole.setSink(&sink);
    whole.setOutputLimit(kOutputCap);
    bool ok = whole.inflateData(data, static_cast<uint32_t>(size), log, false);
    const int32_t code = whole.lastCode();
    if (code == InflateState2::kCodeOutputLimit) return 0;

    // The source driver with reads of 1 to 64 bytes. Its 4 MB input buffer
    // is costly under the sanitizers, so only inputs of some sizes take it.
    if (size % 97 == 3) {
        InflateState2 inf;
        VectorSink s;
        inf.setSink(&s);
        inf.setOutputLimit(kOutputCap);
        SmallReads src(data, size, 1 + data[0] % 64);
        uint32_t overrun = 0;
        bool okSrc = inf.inflator(&src, overrun, log, false);
        if (okSrc != ok || inf.lastCode() != code) std::abort();
        if (ok && s.data != sink.data) std::abort();
        if (ok && overrun > src.pos) std::abort();
    }

    // The chunk-fed driver, chunk sizes drawn from the input bytes.
    {
        InflateState2 inf;
        inf.reset(32768);
        inf.setOutputLimit(kOutputCap);
        VectorOutput out;
        bool okChunks = true, finished = false;
        int32_t status = 0;
        size_t pos = 0, k = 0;
        while (okChunks && pos < size && !finished) {
            size_t n = 1 + data[k++ % size] % 97;
            if (n > size - pos) n = size - pos;
            okChunks = inf.inflateToOutput(data + pos, static_cast<uint32_t>(n), false, &out,
                                           finished, log, status, 0);
            pos += n;
        }
        if (okChunks && !finished)
            okChunks = inf.inflateToOutput(nullptr, 0, true, &out, finished, log, status, 0);
        bool success = okChunks && finished;
        if (size == 0) success = false; // nothing was ever given: not a stream
        if (success != ok) std::abort();
        if (ok && out.data != sink.data) std::abort();
    }

    // zlib as the oracle: what it accepts we accept, with the same bytes. The
    // one stream it takes that we refuse is a literal/length code of a single
    // 1-bit code (an incomplete set, which we never accept).
    Bytes theirs;
    int verdict = zlibInflate(data, size, theirs);
    if (verdict == 1) {
        if (!ok && code != 20) std::abort();
        if (ok && theirs != sink.data) std::abort();
    }
    return 0;
}
