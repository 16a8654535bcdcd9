#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;
class ZeeDeflateState;

// The library's deflate compressor stream. It always produces raw deflate
// data (no zlib header, no trailer), driving zlib's compressor (32 KB window,
// 15 hash bits, 16,384-symbol literal buffer, 64 KB pending buffer).
//
// The caller sets the input and output windows before a step and reads them
// afterwards; the totals count what the stream consumed and produced.
class ZeeStream {
public:
    static constexpr int32_t kStatusBusy = 113;
    static constexpr int32_t kStatusFinished = 666;

    // level: 0 stored, 1-3 fast, 4-9 lazy; anything else means 6. With
    // adlerFlag every consumed input byte also feeds the Adler-32 value.
    ZeeStream(int32_t level, bool adlerFlag);
    ~ZeeStream();

    ZeeStream(const ZeeStream&) = delete;
    ZeeStream& operator=(const ZeeStream&) = delete;

    void setLevel(int32_t level);
    int32_t level() const;
    // Starts a new stream on this compressor, as a new one made with these
    // arguments would: no byte of the previous stream can be referred back
    // to and no setting of it carries over. False when the compressor is
    // broken.
    [[nodiscard]] bool restart(int32_t level, bool adlerFlag);
    // Runs the compressor once over the input and output windows; `finish`
    // asks it to end the stream. streamEnd: the stream is complete and fully
    // written. False when there was nothing to do or the windows are
    // unusable; failed() tells a broken stream from that.
    [[nodiscard]] bool deflateStep(bool finish, bool& streamEnd);
    // Compresses the input and ends with a full flush (an empty stored block,
    // 00 00 FF FF, after which nothing refers back): inputs of 64 bytes or
    // more at level 3, shorter ones stored (level 0). The level stays changed.
    // When the output window fills first, the next call continues the same
    // flush.
    [[nodiscard]] bool fullFlushStep(LogBase& log);
    // Copies compressed bytes held back by the compressor to the output window.
    void flushPending();
    // Bytes the compressor holds back for want of output space.
    uint32_t pendingBytes() const;
    // A full flush that ran out of output space and must be continued.
    bool flushIncomplete() const { return m_flushIncomplete; }
    // Takes up to size bytes from the input window into buffer (feeding the
    // Adler-32 when enabled); returns the count.
    uint32_t readInput(unsigned char* buffer, uint32_t size);
    // Adler-32 (RFC 1950) of the data continuing from adler; null data gives 1.
    static uint32_t adler32(uint32_t adler, const unsigned char* data, uint32_t length);

    int32_t status() const { return m_status; }
    bool failed() const { return m_failed; }
    uint32_t adlerValue() const { return m_adler; }

    // Windows and totals, set and read by the caller.
    const unsigned char* nextIn = nullptr;
    uint32_t availIn = 0;
    uint32_t totalIn = 0;
    unsigned char* nextOut = nullptr;
    uint32_t availOut = 0;
    uint32_t totalOut = 0;

private:
    // Runs zlib once with the given flush mode over the windows.
    int runCompressor(int flush);

    int32_t m_status = kStatusBusy;
    std::unique_ptr<ZeeDeflateState> m_state;
    bool m_adlerFlag;
    uint32_t m_adler = 1;
    bool m_failed = false;
    bool m_flushIncomplete = false;
};

} // namespace tessaro
