// The deflate decoder against zlib as the oracle: zlib compresses at every
// level and strategy, and our three drivers must give back the same bytes;
// corrupt and truncated streams must fail with a code and without reading or
// writing out of bounds (the tests run under the sanitizers).
#include "core/flate/InflateState2.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

using namespace tessaro;

namespace {

using Bytes = std::vector<unsigned char>;

// Deterministic generator for test data (no dependence on the library).
struct Lcg {
    uint64_t s;
    // The seed goes through one step of the generator, so seed 0 does not leave the state at 0.
    // Unsigned arithmetic wraps modulo 2^64, which gives the same data on every platform.
    explicit Lcg(uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of a generator with a power-of-two modulus repeat after short periods, so
        // only the top 31 bits of the state are used.
        return static_cast<uint32_t>(s >> 33);
    }
    // Gives 0 to n - 1. n must not be 0.
    uint32_t below(uint32_t n) { return next() % n; }
};

Bytes textData(size_t n, uint64_t seed) {
    static const char* words[] = {"the ",    "quick ", "brown ",    "fox ",     "jumps ",
                                  "over ",   "lazy ",  "dog ",      "deflate ", "window ",
                                  "header ", "\r\n",   "Subject: ", "From: ",   "1234 "};
    Lcg r(seed);
    Bytes out;
    while (out.size() < n) {
        // The bound must equal the number of entries in words.
        const char* w = words[r.below(15)];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    // The last word may run past n and is cut, so the size is exact.
    out.resize(n);
    return out;
}

// Bytes without a pattern hardly compress, which pushes zlib towards literals and stored blocks.
Bytes randomData(size_t n, uint64_t seed) {
    Lcg r(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<unsigned char>(r.next());
    return out;
}

// Text, random runs, short-period patterns and zero runs mixed, so matches of
// every distance (1-7, long, across the window) appear.
Bytes mixedData(size_t n, uint64_t seed) {
    Lcg r(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        // Pieces are 1 to 20000 bytes long, so cases 0 to 3 add at least one byte and the loop
        // moves on.
        size_t piece = 1 + r.below(20000);
        switch (r.below(5)) {
        case 0: {
            Bytes t = textData(piece, r.next());
            out.insert(out.end(), t.begin(), t.end());
            break;
        }
        case 1: {
            // Random pieces are kept to at most 2501 bytes, so they don't drown the compressible
            // parts. The + 1 keeps a short piece from being empty.
            Bytes t = randomData(piece / 8 + 1, r.next());
            out.insert(out.end(), t.begin(), t.end());
            break;
        }
        case 2: {
            // Periods run from 2 to 7. Matches at such short distances overlap their own output,
            // so a decoder that copies whole blocks at once would get them wrong. The zero runs of
            // case 3 cover distance 1.
            uint32_t period = 2 + r.below(6);
            Bytes pat = randomData(period, r.next());
            for (size_t i = 0; i < piece; ++i)
                out.push_back(pat[i % period]);
            break;
        }
        case 3:
            out.insert(out.end(), piece, 0);
            break;
        default:
            // Repeat something from far back, to reach across the window.
            if (out.size() > 40000) {
                // Starts 31769 to 32768 bytes before the end, right up to the farthest distance
                // deflate allows. Source and end advance together, so the distance stays the same
                // through the copy. Until 40000 bytes exist this case adds nothing and the loop
                // draws again.
                size_t from = out.size() - 32768 + r.below(1000);
                for (size_t i = 0; i < piece % 300; ++i)
                    out.push_back(out[from + i]);
            }
            break;
        }
    }
    out.resize(n);
    return out;
}

Bytes zlibDeflate(const Bytes& in, int level, int strategy = Z_DEFAULT_STRATEGY) {
    // Zeroing the struct leaves the allocator hooks null, which makes zlib use its own.
    z_stream z{};
    // Negative window bits select raw deflate, without the zlib header and checksum, and 15 gives
    // the full 32 KiB window. The inflate calls below use the same value.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // deflateBound() gives enough room to finish in a single deflate() call, which the check for
    // Z_STREAM_END relies on.
    Bytes out(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's own verdict on a raw deflate stream: true with the bytes, false
// when it rejects the stream.
bool zlibInflate(const Bytes& in, Bytes& out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    out.clear();
    unsigned char buf[65536];
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc;
    // Goes on while zlib reports Z_OK and either input is left or the buffer came back full, since
    // a full buffer can mean more output is waiting. A truncated stream ends the loop without
    // Z_STREAM_END.
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // Bytes decoded before an error are kept as well, so out is meaningful only if the
        // function returns true.
        out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// The exact number of bits zlib's decoder used for the stream: it stops at
// each block end (Z_BLOCK) and reports the unused bits of its last byte;
// after the final block nothing more is taken.
uint64_t zlibUsedBits(const Bytes& in) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    unsigned char buf[65536];
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    uint64_t used = 0;
    for (;;) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        int rc = inflate(&z, Z_BLOCK);
        // Bit 128 says zlib stopped right after a block and bit 64 that this was the last one.
        // Both are tested before rc, so the stop at the final block counts whatever the call
        // returned.
        if ((z.data_type & 128) && (z.data_type & 64)) {
            // After a block end fewer than 8 bits are unused, so the low three bits of data_type
            // hold the whole number. With 5 bytes taken and 3 bits unused the result is 5 * 8 - 3
            // = 37.
            used = uint64_t(z.total_in) * 8 - (z.data_type & 7);
            break;
        }
        // An error leaves used at 0, which the caller treats as a failure.
        if (rc != Z_OK) break;
    }
    inflateEnd(&z);
    return used;
}

// Collects what the decoder writes; can refuse capacity or ask to abort.
class VectorSink : public InflateState2::Sink {
public:
    Bytes data;
    // The size of each write in order, which shows when the decoder flushed its window.
    std::vector<uint32_t> writes;
    uint32_t capacity = 999999999;
    bool capacityOk = true;
    // A negative value turns aborting off. With 2, isAborted() answers true as soon as two writes
    // have arrived.
    int abortAfterWrites = -1;
    bool getCapacity(uint32_t& n) override {
        n = capacity;
        return capacityOk;
    }
    bool write(const unsigned char* p, uint32_t n) override {
        data.insert(data.end(), p, p + n);
        writes.push_back(n);
        return true;
    }
    bool isAborted() override {
        return abortAfterWrites >= 0 && int(writes.size()) >= abortAfterWrites;
    }
};

// Hands out a byte vector in reads of at most `piece` bytes.
class VectorSource : public InflateState2::Source {
public:
    // Keeps a reference to the vector, so the bytes must outlive the source.
    explicit VectorSource(const Bytes& b, uint32_t piece = 0xFFFFFFFFu) : bytes(b), piece(piece) {}
    bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                   LogBase&) override {
        // The smallest of the buffer room, the piece limit and the bytes left. At the end this is
        // 0, and the false result tells the decoder that no more data comes.
        uint64_t n = std::min<uint64_t>({maxBytes, piece, bytes.size() - pos});
        // An empty vector may return a null data(), which must not reach memcpy even for 0 bytes.
        if (n) std::memcpy(buffer, bytes.data() + pos, n);
        pos += n;
        *bytesRead = static_cast<uint32_t>(n);
        ++reads;
        return n > 0;
    }
    const Bytes& bytes;
    uint32_t piece;
    size_t pos = 0;
    int reads = 0;
};

class VectorOutput : public InflateState2::RawOutput {
public:
    Bytes data;
    std::vector<uint32_t> writes;
    // The total number of bytes accepted before writes are refused. A negative value means no
    // limit.
    int64_t failAfterBytes = -1;
    uint32_t writeRaw(const unsigned char* p, uint32_t itemSize, uint32_t count,
                      LogBase&) override {
        uint64_t n = uint64_t(itemSize) * count;
        // A write that would cross the limit is refused whole and nothing of it is stored. With a
        // limit of 40000, a first write of 32768 bytes passes and a second would make 65536 and is
        // refused.
        if (failAfterBytes >= 0 && int64_t(data.size() + n) > failAfterBytes) return 0;
        data.insert(data.end(), p, p + n);
        writes.push_back(static_cast<uint32_t>(n));
        // The result counts items, not bytes, so anything below count means failure.
        return count;
    }
};

// Keeps the errors and information texts, to check the driver's messages.
class TextLog : public LogBase {
public:
    std::vector<std::string> errors, infos;
    std::vector<std::pair<std::string, int32_t>> longs;
    bool LogError(const char* t) override {
        errors.emplace_back(t);
        return true;
    }
    bool LogInfo(const char* t) override {
        infos.emplace_back(t);
        return true;
    }
    bool LogDataLong(const char* n, int32_t v) override {
        longs.emplace_back(n, v);
        return true;
    }
    bool hasError(const std::string& t) const {
        // Compares whole texts, so a message with extra words around the expected one does not
        // match.
        return std::find(errors.begin(), errors.end(), t) != errors.end();
    }
    bool hasInfo(const std::string& t) const {
        return std::find(infos.begin(), infos.end(), t) != infos.end();
    }
};

struct ChunkResult {
    // These defaults are what the caller sees if no call is made, as for an empty stream with
    // finalWithLast set.
    bool ok = true;
    bool finished = false;
    int32_t lastStatus = 0;
    Bytes out;
};

// Feeds the stream in the given chunk sizes (cycled), then an empty final
// call. Stops at the first false result.
ChunkResult feedChunks(const Bytes& stream, const std::vector<uint32_t>& sizes,
                       uint32_t lookahead = 0, bool finalWithLast = false) {
    ChunkResult res;
    InflateState2 inf;
    // One decoder serves all chunks, as its state between calls is what these tests are about. The
    // size given to reset() bounds the size of the output writes.
    EXPECT_TRUE(inf.reset(32768));
    VectorOutput out;
    LogNull log;
    size_t pos = 0, k = 0;
    while (pos < stream.size()) {
        // Takes the next size in the cycle, cut to what is left. The list must not be empty, and
        // at least one size must be above 0 or the loop would not advance.
        uint32_t n =
            static_cast<uint32_t>(std::min<size_t>(sizes[k++ % sizes.size()], stream.size() - pos));
        bool fin = finalWithLast && pos + n == stream.size();
        bool finished = false;
        int32_t status = 0;
        res.ok = inf.inflateToOutput(stream.data() + pos, n, fin, &out, finished, log, status,
                                     lookahead);
        // Stored before the check for failure, so lastStatus names the reason when the loop stops
        // early.
        res.lastStatus = status;
        res.finished = finished;
        pos += n;
        if (!res.ok) {
            res.out = out.data;
            return res;
        }
    }
    if (!finalWithLast) {
        bool finished = false;
        int32_t status = 0;
        // An empty call marked final tells the decoder that the input is over. This is where a
        // truncated stream is found out, because until then more bytes could follow.
        res.ok = inf.inflateToOutput(nullptr, 0, true, &out, finished, log, status, lookahead);
        res.lastStatus = status;
        res.finished = finished;
    }
    res.out = out.data;
    return res;
}

struct SourceResult {
    bool ok;
    int32_t code;
    uint32_t overrun;
    size_t bytesRead;
    Bytes out;
    std::vector<uint32_t> writes;
};

// Runs the pull driver on a fresh decoder. r.bytesRead is what was taken from the source, which
// can be less than the stream and its trailer when reads are small.
SourceResult viaSource(const Bytes& stream, uint32_t piece = 0xFFFFFFFFu) {
    InflateState2 inf;
    VectorSink sink;
    inf.setSink(&sink);
    VectorSource src(stream, piece);
    LogNull log;
    SourceResult r;
    r.ok = inf.inflator(&src, r.overrun, log, false);
    r.code = inf.lastCode();
    r.bytesRead = src.pos;
    r.out = sink.data;
    r.writes = sink.writes;
    return r;
}

// out receives the bytes written before a failure too, which the truncation test depends on. code
// may be null.
bool viaData(const Bytes& stream, Bytes& out, int32_t* code = nullptr) {
    InflateState2 inf;
    VectorSink sink;
    inf.setSink(&sink);
    LogNull log;
    bool ok = inf.inflateData(stream.data(), static_cast<uint32_t>(stream.size()), log, false);
    out = sink.data;
    if (code) *code = inf.lastCode();
    return ok;
}

// Writes deflate bits by hand for streams zlib never produces.
struct BitWriter {
    Bytes out;
    uint32_t acc = 0, n = 0;
    // Takes the lowest bit of v first and fills each byte from its lowest bit. The block header
    // bits(1, 1), bits(1, 2) therefore gives the low bits 011, the value 3.
    void bits(uint32_t v, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            acc |= ((v >> i) & 1) << n;
            if (++n == 8) {
                out.push_back(static_cast<unsigned char>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
    // A Huffman code goes most significant bit first.
    void code(uint32_t c, uint32_t len) {
        // Sends one bit at a time from the top, so code(2, 2) writes 1 and then 0, where bits(2,
        // 2) would write 0 and then 1.
        for (uint32_t i = len; i-- > 0;)
            bits((c >> i) & 1, 1);
    }
    Bytes finish() {
        // Fills the last byte with zero bits.
        if (n) out.push_back(static_cast<unsigned char>(acc));
        acc = n = 0;
        return out;
    }
};

// Fixed-Huffman literal/length codes.
void fixedLiteral(BitWriter& w, uint32_t sym) {
    // The four ranges have their own first code and length. 'a' is 97 and becomes 0x30 + 97 = 0x91
    // in 8 bits, end of block (256) is 0 in 7 bits, and 286 becomes 0xC6 in 8 bits.
    if (sym < 144)
        w.code(0x30 + sym, 8);
    else if (sym < 256)
        w.code(0x190 + sym - 144, 9);
    else if (sym < 280)
        w.code(sym - 256, 7);
    else
        w.code(0xC0 + sym - 280, 8);
}

} // namespace

// --- Every level and strategy, every driver ---------------------------------

struct Corpus {
    const char* name;
    Bytes data;
};

const std::vector<Corpus>& corpora() {
    // Built once and shared, because the first test goes through the whole set for each of 50
    // pairs of level and strategy.
    static const std::vector<Corpus> c = {
        {"empty", {}},
        {"one_byte", {0x41}},
        {"short_text", textData(300, 1)},
        {"text_100k", textData(100000, 2)},
        {"random_70k", randomData(70000, 3)},
        {"zeros_100k", Bytes(100000, 0)},
        {"mixed_300k", mixedData(300000, 4)},
    };
    return c;
}

TEST(InflateState2, MatchesZlibAtEveryLevelAndStrategy) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (int level = 0; level <= 9; ++level) {
        for (int strategy : strategies) {
            for (const Corpus& c : corpora()) {
                SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level) +
                             " strategy " + std::to_string(strategy));
                Bytes z = zlibDeflate(c.data, level, strategy);
                Bytes out;
                int32_t code = 0;
                EXPECT_TRUE(viaData(z, out, &code));
                EXPECT_EQ(code, InflateState2::kCodeSuccess);
                EXPECT_TRUE(out == c.data);

                // An odd read size makes the refills fall at places unrelated to block or word
                // limits.
                SourceResult s = viaSource(z, 7777);
                EXPECT_TRUE(s.ok);
                EXPECT_TRUE(s.out == c.data);
                EXPECT_LE(s.overrun, 2u); // at most the last 16-bit word

                // The whole stream in one call marked final, so that single call has to report the
                // end.
                ChunkResult ch = feedChunks(z, {uint32_t(z.size())}, 0, true);
                EXPECT_TRUE(ch.ok);
                EXPECT_TRUE(ch.finished);
                EXPECT_EQ(ch.lastStatus, InflateState2::kStatusDone);
                EXPECT_TRUE(ch.out == c.data);
            }
        }
    }
}

TEST(InflateState2, LargeStreamsThroughTheWindow) {
    // Several MiB, so the window wraps many times and the source is refilled.
    Bytes data = mixedData(9 << 20, 11);
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        Bytes z = zlibDeflate(data, level);
        Bytes out;
        EXPECT_TRUE(viaData(z, out));
        EXPECT_TRUE(out == data);
        SourceResult s = viaSource(z);
        ASSERT_TRUE(s.ok);
        EXPECT_TRUE(s.out == data);
        // The last write may be shorter than a window and is left out. Writing i + 1 < size()
        // instead of subtracting 1 also keeps an empty list from wrapping around.
        for (size_t i = 0; i + 1 < s.writes.size(); ++i)
            ASSERT_EQ(s.writes[i], InflateState2::kWindowSize);
    }
    // A fixed-Huffman stream much longer than one source buffer.
    Bytes big = textData(4 << 20, 12);
    // Fixed codes spend 8 or 9 bits on a literal, so random bytes don't shrink and the stream
    // stays several MiB long.
    Bytes noise = randomData(4 << 20, 13);
    big.insert(big.end(), noise.begin(), noise.end());
    Bytes z = zlibDeflate(big, 1, Z_FIXED);
    // Without this the test could pass without the source buffer ever being refilled.
    ASSERT_GT(z.size(), InflateState2::kSourceBufferSize);
    SourceResult s = viaSource(z);
    EXPECT_TRUE(s.ok);
    EXPECT_TRUE(s.out == big);
}

TEST(InflateState2, ZerosWriteWholeWindowsThenTheRest) {
    Bytes z = zlibDeflate(Bytes(100000, 0), 9);
    SourceResult s = viaSource(z);
    ASSERT_TRUE(s.ok);
    // Three full windows make 98304 bytes, so the last write has 1696.
    EXPECT_EQ(s.writes, (std::vector<uint32_t>{32768, 32768, 32768, 100000 - 3 * 32768}));
    EXPECT_EQ(s.out, Bytes(100000, 0));
}

// --- Chunk-fed decoding -------------------------------------------------------

TEST(InflateState2, ChunkFedGivesTheSameBytesForAnySplit) {
    struct Case {
        const char* name;
        Bytes data;
        int level;
        int strategy;
    };
    const Case cases[] = {
        {"dynamic_text", textData(150000, 21), 6, Z_DEFAULT_STRATEGY},
        {"stored", randomData(150000, 22), 0, Z_DEFAULT_STRATEGY},
        {"fixed", textData(80000, 23), 6, Z_FIXED},
        {"mixed", mixedData(400000, 24), 9, Z_DEFAULT_STRATEGY},
        {"one_byte", {0x5A}, 6, Z_DEFAULT_STRATEGY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes z = zlibDeflate(c.data, c.level, c.strategy);

        // Single bytes split every header, code and stored length at each byte position.
        ChunkResult ones = feedChunks(z, {1});
        EXPECT_TRUE(ones.ok);
        EXPECT_TRUE(ones.finished);
        EXPECT_TRUE(ones.out == c.data);

        // Each case gets chunk sizes of its own that are the same on every run.
        Lcg r(c.level * 100 + c.strategy);
        // Every third size is 1 to 9 bytes and the others 1 to 5000, so tiny and large chunks
        // follow each other.
        std::vector<uint32_t> sizes;
        for (int i = 0; i < 200; ++i)
            sizes.push_back(1 + r.below(i % 3 == 0 ? 9 : 5000));
        ChunkResult random = feedChunks(z, sizes);
        EXPECT_TRUE(random.ok);
        EXPECT_TRUE(random.out == c.data);

        // With a lookahead the decoder waits for that many bytes first.
        ChunkResult look = feedChunks(z, {1, 3, 2}, 64);
        EXPECT_TRUE(look.ok);
        EXPECT_TRUE(look.out == c.data);
    }
}

TEST(InflateState2, FlushedBlocksArriveWholeWithStatus2008) {
    // Each piece ends with an empty stored block, as a sender does that
    // flushes after every message; each call must hand over all its bytes.
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // One decoder must follow one compressor through all pieces, because matches can reach back
    // into earlier messages.
    InflateState2 inf;
    EXPECT_TRUE(inf.reset(32768));
    VectorOutput out;
    LogNull log;
    Bytes expected;
    for (int i = 0; i < 30; ++i) {
        Bytes msg = i % 2 ? textData(100 + i * 997, i) : randomData(50 + i * 300, i);
        expected.insert(expected.end(), msg.begin(), msg.end());
        Bytes piece(deflateBound(&z, msg.size()) + 64);
        z.next_in = msg.data();
        z.avail_in = static_cast<uInt>(msg.size());
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        // Every third piece, from the first on, uses Z_FULL_FLUSH, which also clears the
        // compressor's history. Z_SYNC_FLUSH keeps it. Both end on a byte boundary, so the piece
        // can be handed over alone.
        ASSERT_EQ(deflate(&z, i % 3 ? Z_SYNC_FLUSH : Z_FULL_FLUSH), Z_OK);
        piece.resize(piece.size() - z.avail_out);
        // Starts as true so that the check below shows the call itself cleared it.
        bool finished = true;
        int32_t status = 0;
        ASSERT_TRUE(inf.inflateToOutput(piece.data(), static_cast<uint32_t>(piece.size()), false,
                                        &out, finished, log, status, 0));
        EXPECT_EQ(status, InflateState2::kStatusBlockBoundary);
        EXPECT_FALSE(finished);
        // Compares everything received so far, so a byte held back until the next call fails at
        // the piece it belongs to.
        ASSERT_TRUE(out.data == expected) << "after piece " << i;
    }
    deflateEnd(&z);
}

TEST(InflateState2, ChunkFedStatuses) {
    LogNull log;
    // Shared by several scopes below and expected to stay empty. The scopes that produce bytes use
    // an output of their own.
    VectorOutput out;
    bool finished = true;
    int32_t status = 0;
    {
        InflateState2 inf;
        EXPECT_TRUE(inf.reset(32768));
        EXPECT_TRUE(inf.inflateToOutput(nullptr, 0, false, &out, finished, log, status, 0));
        EXPECT_EQ(status, InflateState2::kStatusNothingToDo);
        // Ending the input before anything was given is not an error: the call returns true but
        // does not report the stream as finished.
        EXPECT_TRUE(inf.inflateToOutput(nullptr, 0, true, &out, finished, log, status, 0));
        EXPECT_EQ(status, InflateState2::kStatusNoInput);
        EXPECT_FALSE(finished);
    }
    {
        // One empty final stored block.
        const Bytes b = {0x01, 0x00, 0x00, 0xFF, 0xFF};
        InflateState2 inf;
        EXPECT_TRUE(inf.reset(32768));
        EXPECT_TRUE(inf.inflateToOutput(b.data(), 5, true, &out, finished, log, status, 0));
        EXPECT_TRUE(finished);
        EXPECT_EQ(status, InflateState2::kStatusDone);
        EXPECT_TRUE(out.data.empty());
        // Bytes after the end are not deflate data and are ignored.
        EXPECT_TRUE(inf.inflateToOutput(b.data(), 5, false, &out, finished, log, status, 0));
        EXPECT_TRUE(finished);
        EXPECT_EQ(status, InflateState2::kStatusDone);
    }
    {
        // A stored block of 10,000 bytes given in halves.
        Bytes data = randomData(10000, 5);
        Bytes z = zlibDeflate(data, 0);
        InflateState2 inf;
        EXPECT_TRUE(inf.reset(32768));
        VectorOutput o;
        // The block's length is known but its bytes are not all there, so nothing is written until
        // the second half arrives.
        ASSERT_TRUE(inf.inflateToOutput(z.data(), 5000, false, &o, finished, log, status, 0));
        EXPECT_EQ(status, InflateState2::kStatusStoredPending);
        EXPECT_TRUE(o.data.empty());
        ASSERT_TRUE(inf.inflateToOutput(z.data() + 5000, uint32_t(z.size() - 5000), true, &o,
                                        finished, log, status, 0));
        EXPECT_TRUE(finished);
        EXPECT_TRUE(o.data == data);
    }
    {
        // A 2-byte chunk then the rest read as one bit stream.
        Bytes data = textData(5000, 6);
        Bytes z = zlibDeflate(data, 6);
        InflateState2 inf;
        EXPECT_TRUE(inf.reset(32768));
        VectorOutput o;
        // Two bytes hold 16 bits, while the fixed fields of a dynamic block take 17 (1 + 2 + 5 + 5
        // + 4). The decoder has to keep what it has and join it with the next chunk.
        ASSERT_TRUE(inf.inflateToOutput(z.data(), 2, false, &o, finished, log, status, 0));
        EXPECT_EQ(status, InflateState2::kStatusMidBlock);
        ASSERT_TRUE(inf.inflateToOutput(z.data() + 2, uint32_t(z.size() - 2), true, &o, finished,
                                        log, status, 0));
        EXPECT_TRUE(o.data == data);
    }
    {
        // A stream that stops at a block boundary before its final block:
        // more may follow unless the caller says it is the end.
        Bytes z = {0x00, 0x00, 0x00, 0xFF, 0xFF};
        InflateState2 inf;
        EXPECT_TRUE(inf.reset(32768));
        EXPECT_TRUE(inf.inflateToOutput(z.data(), 5, false, &out, finished, log, status, 0));
        EXPECT_EQ(status, InflateState2::kStatusBlockBoundary);
        // Unlike the call with no data at all, this one fails: the stream has begun and its final
        // block is missing.
        EXPECT_FALSE(inf.inflateToOutput(nullptr, 0, true, &out, finished, log, status, 0));
        EXPECT_EQ(status, 1);
        EXPECT_FALSE(finished);
    }
}

TEST(InflateState2, ChunkFedWindowSizeSetsTheWriteSize) {
    // Matches in this data can reach much farther back than 1000 bytes. Equal output therefore
    // shows that the small window size limits the writes and not the history.
    Bytes data = mixedData(300000, 31);
    Bytes z = zlibDeflate(data, 6);
    InflateState2 inf;
    EXPECT_TRUE(inf.reset(1000));
    VectorOutput out;
    LogNull log;
    bool finished;
    int32_t status;
    ASSERT_TRUE(
        inf.inflateToOutput(z.data(), uint32_t(z.size()), true, &out, finished, log, status, 0));
    EXPECT_TRUE(out.data == data);
    EXPECT_LE(*std::max_element(out.writes.begin(), out.writes.end()), 1000u);
}

TEST(InflateState2, FailedOutputWriteStopsAtItsSite) {
    LogNull log;
    bool finished;
    int32_t status;
    struct Case {
        const char* name;
        int level;
        int strategy;
        // The statuses accepted for the case. The two Huffman cases allow either of two, the
        // stored case just one.
        std::vector<int32_t> codes;
    };
    const Case cases[] = {
        {"fixed", 6, Z_FIXED, {26, 30}},
        {"dynamic", 6, Z_DEFAULT_STRATEGY, {39, 42}},
        {"stored", 0, Z_DEFAULT_STRATEGY, {24}},
    };
    Bytes data = textData(200000, 41);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes z = zlibDeflate(data, c.level, c.strategy);
        InflateState2 inf;
        EXPECT_TRUE(inf.reset(32768));
        VectorOutput out;
        // Well below the 200000 bytes of data, so the refusal comes in the middle of decoding and
        // not at the end.
        out.failAfterBytes = 40000;
        EXPECT_FALSE(inf.inflateToOutput(z.data(), uint32_t(z.size()), true, &out, finished, log,
                                         status, 0));
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), status), c.codes.end()) << status;
        // The failure sticks.
        EXPECT_FALSE(inf.inflateToOutput(z.data(), 10, true, &out, finished, log, status, 0));
    }
    // The last write after the final block.
    Bytes z = zlibDeflate(textData(100, 1), 6);
    InflateState2 inf;
    EXPECT_TRUE(inf.reset(32768));
    VectorOutput out;
    // 100 bytes don't fill the window, so the first write comes after the final block, and a limit
    // of 0 refuses it.
    out.failAfterBytes = 0;
    EXPECT_FALSE(
        inf.inflateToOutput(z.data(), uint32_t(z.size()), true, &out, finished, log, status, 0));
    EXPECT_EQ(status, InflateState2::kStatusFinalWriteFailed);
}

// --- The source driver --------------------------------------------------------

TEST(InflateState2, OverrunCountsFromTheWordOfTheFirstUnusedBit) {
    {
        // The first five bytes are the stream, 40 bits. The first unused bit is bit 40, in the
        // 16-bit word that starts at byte 4, so the overrun covers bytes 4 to 7: one of the stream
        // and three after it.
        Bytes b = {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xAA, 0xBB, 0xCC};
        SourceResult s = viaSource(b);
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.code, InflateState2::kCodeSuccess);
        EXPECT_TRUE(s.out.empty());
        EXPECT_EQ(s.overrun, 1u + 3u);
    }
    // Deflate data followed by an 8-byte trailer, in several read sizes; zlib
    // tells how many bits the stream used.
    for (int i = 0; i < 20; ++i) {
        Bytes data = mixedData(1000 + i * 5111, 50 + i);
        // Each level from 0 to 9 comes up twice, with data of 1000 to 98109 bytes.
        Bytes z = zlibDeflate(data, i % 10);
        uint64_t usedBits = zlibUsedBits(z);
        ASSERT_GT(usedBits, 0u);
        Bytes withTrailer = z;
        for (int k = 0; k < 8; ++k)
            withTrailer.push_back(static_cast<unsigned char>(0xF0 + k));
        // The read size changes how much the driver has taken when it reaches the end, so the
        // expected value below is worked out from bytesRead and not from the size of the vector.
        for (uint32_t piece : {1u, 13u, 4096u, 0xFFFFFFFFu}) {
            SourceResult s = viaSource(withTrailer, piece);
            ASSERT_TRUE(s.ok);
            EXPECT_TRUE(s.out == data);
            // Dividing first rounds down to the start of the word holding the first unused bit.
            // With 37 bits used this is 37 / 16 = 2 words, 4 bytes, and everything read after them
            // counts.
            EXPECT_EQ(s.overrun, s.bytesRead - (usedBits / 16) * 2);
            // Without a limit on reads the trailer comes in with the stream, so at least its 8
            // bytes must be left over. Small reads may stop before it.
            if (piece == 0xFFFFFFFFu) {
                EXPECT_GE(s.overrun, 8u);
            }
        }
    }
}

TEST(InflateState2, SourceDriverReportsRefusalAndAbort) {
    Bytes data = textData(200000, 61);
    Bytes z = zlibDeflate(data, 6);
    {
        InflateState2 inf;
        VectorSink sink;
        sink.abortAfterWrites = 2;
        inf.setSink(&sink);
        VectorSource src(z);
        TextLog log;
        uint32_t overrun = 99;
        EXPECT_FALSE(inf.inflator(&src, overrun, log, false));
        EXPECT_EQ(inf.lastCode(), InflateState2::kCodeAborted);
        // No further write may follow once the sink has asked to abort.
        EXPECT_EQ(sink.writes.size(), 2u);
        EXPECT_TRUE(log.hasError("Inflate from data source failed."));
        EXPECT_TRUE(log.hasError("Inflate aborted by application event callback."));
    }
    {
        InflateState2 inf;
        VectorSink sink;
        sink.capacity = 1000; // less than a window
        inf.setSink(&sink);
        VectorSource src(z);
        TextLog log;
        uint32_t overrun;
        EXPECT_FALSE(inf.inflator(&src, overrun, log, true));
        EXPECT_TRUE(inf.lastCode() == 34 || inf.lastCode() == 36) << inf.lastCode();
        // The sink can't take a full window, so the driver must stop before handing over a part of
        // one.
        EXPECT_TRUE(sink.writes.empty());
        EXPECT_TRUE(log.hasInfo("State: 2, need dynamic setup"));
    }
    {
        // The output limit.
        InflateState2 inf;
        VectorSink sink;
        inf.setSink(&sink);
        // Three windows make 98304 bytes and a fourth would pass the limit, so decoding must stop
        // short of the 200000 bytes.
        inf.setOutputLimit(100000);
        VectorSource src(z);
        LogNull log;
        uint32_t overrun;
        EXPECT_FALSE(inf.inflator(&src, overrun, log, false));
        EXPECT_EQ(inf.lastCode(), InflateState2::kCodeOutputLimit);
        EXPECT_LE(sink.data.size(), 100000u);
    }
}

// --- Corrupt and truncated input -----------------------------------------------

TEST(InflateState2, TruncatedStreamsFailInEveryDriver) {
    struct Case {
        const char* name;
        Bytes data;
        int level;
        int strategy;
    };
    const Case cases[] = {
        {"dynamic", textData(40000, 71), 6, Z_DEFAULT_STRATEGY},
        {"fixed", textData(5000, 72), 6, Z_FIXED},
        {"stored", randomData(40000, 73), 0, Z_DEFAULT_STRATEGY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes z = zlibDeflate(c.data, c.level, c.strategy);
        // Every cut point near the start and the end, and a spread between.
        std::vector<size_t> cuts;
        // The first 200 cuts fall in and near the block header, the last 20 near the end of the
        // stream. For short streams the ranges overlap and some cuts are tried twice.
        for (size_t i = 0; i < std::min<size_t>(z.size(), 200); ++i)
            cuts.push_back(i);
        for (size_t i = 200; i < z.size(); i += 997)
            cuts.push_back(i);
        for (size_t i = z.size() > 20 ? z.size() - 20 : 0; i < z.size(); ++i)
            cuts.push_back(i);
        for (size_t cut : cuts) {
            Bytes t(z.begin(), z.begin() + cut);
            Bytes out;
            int32_t code = 0;
            ASSERT_FALSE(viaData(t, out, &code)) << cut;
            // On failure the bytes in a partly filled window are not written, so the output is
            // made of whole windows, possibly none.
            ASSERT_EQ(out.size() % InflateState2::kWindowSize, 0u) << cut;
            // What was written before the failure must be the true beginning of the data.
            ASSERT_TRUE(std::equal(out.begin(), out.end(), c.data.begin()));
            SourceResult s = viaSource(t, 333);
            ASSERT_FALSE(s.ok) << cut;
            // Both drivers must fail with the same code, although one gets the stream whole and
            // the other in reads of 333 bytes.
            ASSERT_EQ(s.code, code) << cut;
            ChunkResult ch = feedChunks(t, {uint32_t(t.size() ? t.size() : 1)});
            // An empty stream fails in the other two drivers, but the chunk-fed one just reports
            // that there was no input.
            if (cut == 0) {
                ASSERT_TRUE(ch.ok); // nothing was ever given
                ASSERT_EQ(ch.lastStatus, InflateState2::kStatusNoInput);
            } else {
                ASSERT_FALSE(ch.ok) << cut;
            }
        }
    }
}

TEST(InflateState2, HandMadeCorruptionsFailWithTheirCodes) {
    struct Case {
        const char* name;
        Bytes stream;
        // The chunk-fed driver reports its own numbers for the same faults, so each case carries
        // two.
        int32_t sourceCode;
        int32_t chunkCode;
    };
    std::vector<Case> cases;
    // The low three bits of 0x07 are the final bit and block type 3, which deflate reserves.
    cases.push_back({"block_type_3", {0x07, 0x00}, 3, 3});
    // The length is 0x0005, so its complement should be 0xFFFA, but the stream has 0xFEFA.
    cases.push_back(
        {"stored_nlen_not_complement", {0x01, 0x05, 0x00, 0xFA, 0xFE, 1, 2, 3, 4, 5}, 5, 6});
    {
        // Fixed block: a literal, then a match reaching 2 bytes back.
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixedLiteral(w, 'a');
        fixedLiteral(w, 257); // length 3
        w.code(1, 5);         // distance 2
        fixedLiteral(w, 256);
        cases.push_back({"distance_before_start", w.finish(), 30, 32});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        // The fixed code has a bit pattern for 286, but no length belongs to it, so decoding the
        // symbol succeeds and using it must fail.
        fixedLiteral(w, 286);
        cases.push_back({"fixed_literal_286", w.finish(), 25, 27});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixedLiteral(w, 'a');
        fixedLiteral(w, 'b');
        fixedLiteral(w, 257);
        w.code(30, 5); // distance code 30 does not exist
        fixedLiteral(w, 256);
        cases.push_back({"fixed_distance_30", w.finish(), 30, 32});
    }
    // Dynamic headers. The code-length code here gives symbols 0-18 lengths
    // by the writer's choice; helper writes HLIT/HDIST/HCLEN and 19 lengths.
    auto dynHeader = [](BitWriter& w, uint32_t hlit, uint32_t hdist,
                        const std::vector<uint32_t>& clLens) {
        // Final bit, then type 2 for a dynamic block. The counts are sent less their minimum: 257,
        // 1 and 4.
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(hlit - 257, 5);
        w.bits(hdist - 1, 5);
        w.bits(19 - 4, 4);
        // Deflate sends these lengths in this order, while clLens is indexed by symbol. All 19 are
        // sent, so no entry depends on being left out.
        static const uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
        for (uint32_t i = 0; i < 19; ++i)
            w.bits(clLens[order[i]], 3);
    };
    {
        // Three symbols of length 1: over-subscribed.
        std::vector<uint32_t> cl(19, 0);
        // Each code of length 1 takes half of the code space, so three take 3/2 and no such code
        // can exist.
        cl[0] = cl[1] = cl[2] = 1;
        BitWriter w;
        dynHeader(w, 257, 1, cl);
        cases.push_back({"code_length_code_oversubscribed", w.finish(), 12, 13});
    }
    {
        // A complete code-length code: symbols 1 and 16 and 17 and 18 with
        // lengths 1, 2, 3, 3 (codes 0, 10, 110, 111).
        std::vector<uint32_t> cl(19, 0);
        // These lengths fill the code space exactly: 1/2 + 1/4 + 1/8 + 1/8 = 1. The header itself
        // is therefore valid, and the faults below lie in the lengths that follow it.
        cl[1] = 1;
        cl[16] = 2;
        cl[17] = 3;
        cl[18] = 3;
        {
            BitWriter w;
            dynHeader(w, 257, 1, cl);
            w.code(2, 2); // 16 first: nothing to repeat
            w.bits(0, 2);
            cases.push_back({"repeat_without_previous", w.finish(), 15, 17});
        }
        {
            BitWriter w;
            dynHeader(w, 257, 1, cl);
            // Symbol 18 repeats zero 11 times plus its 7 extra bits, so 127 gives 138. The second
            // run already reaches 276, past the 258 lengths announced.
            for (int i = 0; i < 3; ++i)
                w.code(7, 3), w.bits(127, 7); // 3 x 138 zeros > 258
            cases.push_back({"zero_run_past_end", w.finish(), 19, 21});
        }
        {
            // 257 + 1 lengths: all literal/length lengths 1 -> over-subscribed.
            BitWriter w;
            dynHeader(w, 257, 1, cl);
            // Code 0 stands for symbol 1 here, so each bit gives one length of 1.
            for (int i = 0; i < 258; ++i)
                w.code(0, 1);
            cases.push_back({"literal_code_oversubscribed", w.finish(), 20, 22});
        }
        {
            // Only literals 'a' and 'b' (length 1 each): complete, but no end
            // of block code.
            BitWriter w;
            dynHeader(w, 257, 1, cl);
            // The runs must add up exactly: 97 zeros, the two literals at 97 and 98, then 138 + 20
            // = 158 zeros for symbols 99 to 256. That leaves 256 without a code, and the last
            // length is for the distance.
            w.code(7, 3), w.bits(97 - 11, 7); // 97 zeros
            w.code(0, 1);                     // 'a' length 1
            w.code(0, 1);                     // 'b' length 1
            w.code(7, 3), w.bits(138 - 11, 7);
            w.code(7, 3), w.bits(20 - 11, 7); // up to symbol 256
            w.code(0, 1);                     // one distance length 1
            cases.push_back({"no_end_of_block_code", w.finish(), 20, 22});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        int32_t code = 0;
        EXPECT_FALSE(viaData(c.stream, out, &code));
        EXPECT_EQ(code, c.sourceCode);
        SourceResult s = viaSource(c.stream);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.code, c.sourceCode);
        ChunkResult ch = feedChunks(c.stream, {uint32_t(c.stream.size())}, 0, true);
        EXPECT_FALSE(ch.ok);
        EXPECT_EQ(ch.lastStatus, c.chunkCode);
        // The status must not depend on how the input is split.
        ChunkResult ones = feedChunks(c.stream, {1});
        EXPECT_FALSE(ones.ok);
        EXPECT_EQ(ones.lastStatus, c.chunkCode);
        Bytes zout;
        // Shows that the case is really invalid and not merely refused by our decoder.
        EXPECT_FALSE(zlibInflate(c.stream, zout)) << "zlib accepts it too";
    }
}

TEST(InflateState2, DamagedStreamsAgreeWithZlib) {
    // Flip bits and overwrite bytes of real streams. Whenever zlib accepts
    // the result we must give the same bytes; when we accept it zlib must
    // too, apart from the sets zlib refuses as incomplete or oversized that
    // decode the same either way.
    Bytes data = mixedData(60000, 81);
    // One stream from each kind of input: default coding, fixed codes only, and a short text at
    // the highest level.
    const Bytes streams[] = {zlibDeflate(data, 6), zlibDeflate(data, 1, Z_FIXED),
                             zlibDeflate(textData(3000, 82), 9)};
    Lcg r(83);
    int agreeOk = 0, agreeFail = 0;
    for (const Bytes& z : streams) {
        for (int round = 0; round < 400; ++round) {
            Bytes d = z;
            int edits = 1 + r.below(3);
            for (int e = 0; e < edits; ++e) {
                // Edits stay within the first 400 bytes, where they can hit block headers and code
                // tables and upset all that follows.
                size_t at = r.below(static_cast<uint32_t>(std::min<size_t>(d.size(), 400)));
                if (r.below(2))
                    d[at] ^= static_cast<unsigned char>(1u << r.below(8));
                else
                    d[at] = static_cast<unsigned char>(r.next());
            }
            Bytes ours, theirs;
            bool okOurs = viaData(d, ours);
            bool okZlib = zlibInflate(d, theirs);
            // If both accept, the bytes must be equal, and if both refuse, the round counts as
            // agreement. A stream that only our decoder accepts is allowed and goes into neither
            // counter.
            if (okZlib) {
                ASSERT_TRUE(okOurs) << round;
                ASSERT_TRUE(ours == theirs) << round;
                ++agreeOk;
            } else if (!okOurs) {
                ++agreeFail;
            }
            // A single random chunk size of 1 to 100 bytes for the whole stream. The chunk-fed
            // driver must reach the same verdict as the one-shot driver, whatever zlib said.
            ChunkResult ch = feedChunks(d, {1 + r.below(100)});
            ASSERT_EQ(ch.ok, okOurs);
            if (ch.ok) {
                ASSERT_TRUE(ch.out == ours);
            }
        }
    }
    // Guards against a run that proves nothing: enough damaged streams must be refused, and at
    // least one must still decode.
    EXPECT_GT(agreeFail, 100);
    EXPECT_GT(agreeOk, 0);
}

TEST(InflateState2, VerboseLogsAndEmptyInput) {
    TextLog log;
    InflateState2 inf;
    VectorSink sink;
    inf.setSink(&sink);
    // Empty input counts as failure, and the verbose flag adds a text that says why.
    EXPECT_FALSE(inf.inflateData(nullptr, 0, log, true));
    EXPECT_TRUE(log.hasInfo("No data to inflate."));
    // One byte is enough to fail, as its low three bits hold the final bit and the reserved block
    // type 3. The logged text carries the same number as lastCode().
    const Bytes bad = {0x07};
    InflateState2 inf2;
    inf2.setSink(&sink);
    EXPECT_FALSE(inf2.inflateData(bad.data(), 1, log, true));
    EXPECT_TRUE(log.hasInfo("return_3"));
    EXPECT_EQ(inf2.lastCode(), 3);
}
