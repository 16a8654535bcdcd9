#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

class DataBuffer;
class InflateState2;
class LogBase;
class ProgressMonitor;
class ZeeStream;

// The small deflate/inflate holder of the archive and transport code, with
// the zlib framing (RFC 1950) of the SSH "zlib" compression: one pair of
// operations compresses successive blocks into one zlib stream, each block
// ending with a full flush (00 00 FF FF) so the receiver can decode it at
// once; the other decodes such a stream block by block, keeping the window
// between blocks. No Adler-32 trailer is written or checked.
class TessaroDeflate {
public:
    static constexpr uint32_t kWorkBufferSize = 60000;

    TessaroDeflate();
    ~TessaroDeflate();

    TessaroDeflate(const TessaroDeflate&) = delete;
    TessaroDeflate& operator=(const TessaroDeflate&) = delete;

    void setLevel(int32_t level) { m_level = level; }
    int32_t level() const { return m_level; }

    // Starts a new stream: appends the header 78 9C to output.
    [[nodiscard]] bool beginCompress(DataBuffer& output, LogBase& log);
    // Compresses one block and appends it, ending with the flush marker. A
    // monitor with a heartbeat period is asked between work-buffer fills.
    [[nodiscard]] bool moreCompress(const DataBuffer& input, DataBuffer& output, LogBase& log,
                                    ProgressMonitor* monitor);
    // Starts decoding a stream: the header (and a dictionary id, which is
    // skipped) and the first block(s); the decoded bytes are appended.
    [[nodiscard]] bool beginDecompress(const DataBuffer& input, DataBuffer& output, LogBase& log);
    // Decodes the next block(s) of the same stream.
    [[nodiscard]] bool moreDecompress(const DataBuffer& input, DataBuffer& output, LogBase& log);

    // One complete raw deflate stream, decoded and appended to output with a
    // decoder of its own (the holder's streams are not touched). False for
    // corrupt data ("deflateError") and for data that stops before the last
    // block ("Deflated data ended prematurely."); what was decoded before
    // stays appended. Decoding also stops with false once the output would
    // pass sizeLimit bytes; tooLarge (when given) tells that case apart.
    [[nodiscard]] static bool inflateWhole(const DataBuffer& input, DataBuffer& output,
                                           LogBase& log, uint32_t sizeLimit = UINT32_MAX,
                                           bool* tooLarge = nullptr);

    // A raw deflate stream (no framing) that the caller drives itself: a new
    // one at the holder's level replaces any earlier stream.
    ZeeStream* startRawStream();
    ZeeStream* rawStream() const { return m_deflate.get(); }
    unsigned char* workBuffer() const { return m_workBuffer.get(); }
    uint32_t workBufferSize() const { return m_workBufferSize; }

private:
    [[nodiscard]] bool inflateInto(const unsigned char* data, uint32_t length, DataBuffer& output,
                                   LogBase& log);

    int32_t m_level = 6;
    std::unique_ptr<ZeeStream> m_deflate;
    std::unique_ptr<InflateState2> m_inflate;
    std::unique_ptr<unsigned char[]> m_workBuffer;
    uint32_t m_workBufferSize = 0;
};

} // namespace tessaro
