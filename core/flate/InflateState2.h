#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class CircBuf;
class LogBase;

// Our own raw-deflate decoder (RFC 1951 block types: stored, fixed Huffman,
// dynamic Huffman; 32 KB window). It expects no zlib or gzip wrapper. One
// object decodes one stream; a second stream needs a new object.
//
// Three drivers share one resumable decoder:
//  - inflateData decodes a whole buffer held in memory into the sink;
//  - inflator pulls its input from a source through a large refilled buffer;
//  - inflateToOutput is fed chunk by chunk and writes to a raw output.
// The decoder keeps its state, window and unread bits between calls, so input
// may be split anywhere.
//
// Decoded bytes collect in a window and leave in window-sized writes (32,768
// bytes) and at the end. Corrupt or truncated input is reported as a failure
// with a code telling where it went wrong; distances that reach back before
// the first decoded byte are corrupt input.
//
// One thread per object. The fixed-Huffman tables are built once per process
// on first use (thread-safe).
class InflateState2 {
public:
    // Where inflateData and inflator send the decoded bytes. A write of n
    // bytes is made only after getCapacity reported room for at least n.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual bool getCapacity(uint32_t& n) = 0;
        [[nodiscard]] virtual bool write(const unsigned char* data, uint32_t n) = 0;
        // The application asked to stop (checked after each window write).
        virtual bool isAborted() { return false; }
    };

    // Where inflator pulls its input from. A read that fails or delivers no
    // bytes means the source is exhausted.
    class Source {
    public:
        virtual ~Source() = default;
        [[nodiscard]] virtual bool readChunk(unsigned char* buffer, uint32_t maxBytes,
                                             uint32_t* bytesRead, LogBase& log) = 0;
    };

    // Where inflateToOutput writes: itemSize x count bytes, the result is the
    // number of whole items written (fwrite's convention).
    class RawOutput {
    public:
        virtual ~RawOutput() = default;
        virtual uint32_t writeRaw(const unsigned char* data, uint32_t itemSize, uint32_t count,
                                  LogBase& log) = 0;
    };

    static constexpr uint32_t kWindowSize = 32768;
    // inflator reads its source in pieces of this size.
    static constexpr uint32_t kSourceBufferSize = 4000000;
    // No limit on the total decoded bytes unless setOutputLimit sets one.
    static constexpr uint64_t kNoOutputLimit = ~uint64_t(0);

    // Result codes of inflator (and lastCode after inflateData).
    static constexpr int32_t kCodeSuccess = 50;
    static constexpr int32_t kCodeOutputLimit = 51;
    static constexpr int32_t kCodeAborted = 67812;

    // Status codes of inflateToOutput with a true result.
    static constexpr int32_t kStatusNothingToDo = 1000;
    static constexpr int32_t kStatusNeedLookahead = 1001;
    static constexpr int32_t kStatusStoredPending = 1002;
    static constexpr int32_t kStatusMidBlock = 1003;
    static constexpr int32_t kStatusDone = 2000;
    static constexpr int32_t kStatusBlockBoundary = 2008;
    static constexpr int32_t kStatusNoInput = 5036;
    // inflateToOutput error codes added to the per-site ones.
    static constexpr int32_t kStatusFinalWriteFailed = 52;
    static constexpr int32_t kStatusOutputLimit = 53;
    static constexpr int32_t kStatusCannotBuffer = 54;

    InflateState2();
    ~InflateState2();

    InflateState2(const InflateState2&) = delete;
    InflateState2& operator=(const InflateState2&) = delete;

    // The sink of inflateData and inflator (not owned).
    void setSink(Sink* sink);
    // Prepares the chunk-fed driver: no sink, block state reset, an empty
    // input ring, and windowSize (1 to 32,768; anything else means 32,768)
    // as the size of the output writes.
    bool reset(int32_t windowSize);
    // Caps the total decoded bytes written; reaching the cap is a failure.
    void setOutputLimit(uint64_t maxBytes) { m_outputLimit = maxBytes; }

    // Decodes a whole buffer to the sink. True when the final block ended and
    // everything was written; false for empty, corrupt or truncated input or
    // a refused write (lastCode tells which, with inflator's codes). With
    // verbose it runs inside the log context "inflateDataB".
    [[nodiscard]] bool inflateData(const unsigned char* data, uint32_t length, LogBase& log,
                                   bool verbose);

    // Decodes everything the source delivers until the final block ends.
    // overrun receives the count of bytes read from the source that lie
    // after the deflate data (counted from the 16-bit word that holds the
    // first unused bit). False with a code (lastCode) on failure.
    [[nodiscard]] bool inflator(Source* source, uint32_t& overrun, LogBase& log, bool verbose);

    // Decodes the next chunk. final: no more chunks follow. finished becomes
    // true once the final block has ended. status: see the kStatus codes and
    // the per-site error codes. lookahead: when not 0 and final is not set, a
    // call with fewer buffered input bytes than that only buffers them.
    // Running out of input (without final) returns true and the next call
    // continues where this one stopped.
    [[nodiscard]] bool inflateToOutput(const unsigned char* data, uint32_t length, bool final,
                                       RawOutput* output, bool& finished, LogBase& log,
                                       int32_t& status, uint32_t lookahead);

    // The code of the last inflateData or inflator run (0 before any).
    int32_t lastCode() const { return m_lastCode; }
    // Where the block decoder is: -1 waiting for a block header; stored
    // block 0 (header) / 10 (bytes); fixed Huffman 1 (setup) / 11 (data);
    // dynamic Huffman 2 (setup) / 12 (data).
    int32_t blockState() const;
    bool lastBlock() const { return m_lastBlock; }
    // After a successful inflator run: the exact number of source bytes the
    // deflate data took (the rest of what was read follows the stream).
    uint64_t consumedBytes() const { return m_consumedBytes; }

    // Where the decoder stopped on a failure (driver-independent).
    enum class Site : uint8_t;

private:
    enum class Mode : uint8_t;
    enum class Run : uint8_t { NeedInput, Done, Error };
    enum class Driver : uint8_t { Data, Source, Chunks };

    Run decode(const unsigned char*& in, const unsigned char* inEnd, bool lastInput);
    Run decodeBlocks(const unsigned char*& in, const unsigned char* inEnd, bool lastInput);
    Run decodeHuffmanFast(const unsigned char*& in, const unsigned char* inEnd);
    Run decodeHuffmanSlow(const unsigned char*& in, const unsigned char* inEnd, bool lastInput);
    [[nodiscard]] bool copyMatchSlow(uint32_t length, uint32_t distance);
    bool buildDynamicTables();
    Run fail(Site site);
    Run failWrite(Site site);
    Run starve(Site site, bool lastInput);
    void enterMode(Mode mode);
    void prepare(Driver driver, LogBase& log, bool verbose);

    // Window management.
    [[nodiscard]] bool flushFull();
    bool writeOut(const unsigned char* p, uint32_t n);
    [[nodiscard]] bool writeRest();

    int32_t codeForSource(Site site) const;
    int32_t codeForChunks(Site site) const;

    // Bit reader: the bits not yet used, first bit in bit 0.
    uint64_t m_bitBuf = 0;
    uint32_t m_bitCount = 0;
    uint64_t m_bytesPulled = 0; // input bytes taken into the bit reader
    uint64_t m_consumedBytes = 0;

    Mode m_mode;
    bool m_lastBlock = false;
    bool m_dynamic = false; // the current Huffman block has dynamic tables
    bool m_failed = false;
    bool m_aborted = false;
    bool m_limitHit = false;
    Site m_site;
    uint32_t m_storedLeft = 0;

    // Dynamic header.
    uint32_t m_hlit = 0, m_hdist = 0, m_hclen = 0, m_have = 0;
    unsigned char m_lens[320];
    unsigned char m_codeLenLens[19];

    // Tables of the current block. Fixed tables are shared (process-wide).
    const uint32_t* m_litTable = nullptr;
    const uint32_t* m_distTable = nullptr;
    uint32_t m_litBits = 0, m_distBits = 0;
    std::vector<uint32_t> m_dynLit, m_dynDist, m_codeLenTable;
    uint32_t m_codeLenBits = 0;

    // Window: kWindowSize bytes of history, then the output area of one write
    // (m_chunk bytes), then room for a match that runs over its end and for
    // the over-long copies of the fast loop.
    std::unique_ptr<unsigned char[]> m_win;
    uint32_t m_out = 0;        // next write offset
    uint32_t m_flushStart = 0; // first byte not yet written out
    uint32_t m_histStart = 0;  // first byte that holds decoded data
    uint32_t m_chunk = kWindowSize;
    uint64_t m_written = 0; // total bytes written out
    uint64_t m_outputLimit = kNoOutputLimit;

    // Where windows go, per driver.
    Driver m_driver = Driver::Data;
    Sink* m_sink = nullptr;
    RawOutput* m_output = nullptr;
    LogBase* m_log = nullptr;
    bool m_verbose = false;
    int32_t m_progressMarker = 0;

    std::unique_ptr<CircBuf> m_ring;
    bool m_sawInput = false;
    int32_t m_lastCode = 0;
};

} // namespace tessaro
