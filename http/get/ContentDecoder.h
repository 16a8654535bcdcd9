#pragma once

#include "core/output/Output.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tessaro {

class DataBuffer;
class HttpResponseHeader;
class LogBase;
class ProgressMonitor;
class XString;

// The content codings of a response body (RFC 9110 section 8.4) and their
// undoing: one rule for a body held in memory and one written to a file.
// gzip and x-gzip (every member, nothing after the last), deflate (a zlib
// stream, or raw deflate data when the body starts with no zlib header),
// compress and x-compress (Unix compress) are decoded, the last listed
// first; identity is nothing. Any other coding fails, named in the log: a
// body still coded is never taken for the page.
class ContentDecoder {
public:
    enum class Coding : uint8_t { Gzip, Deflate, Compress };

    // Reads every Content-Encoding field of the head, in order. False (the
    // coding named in the log) when one has no decoder here.
    [[nodiscard]] bool readCodings(const HttpResponseHeader& header, LogBase& log);
    bool coded() const { return !m_layers.empty(); }

    // Replaces the body by its decoded form. The decoded bytes may not pass
    // bound: past it, decoding stops and tooLarge is set. On any failure the
    // body is emptied.
    [[nodiscard]] bool decodeMemory(DataBuffer& body, uint64_t bound, bool& tooLarge, LogBase& log,
                                    ProgressMonitor* monitor) const;
    // Replaces the bytes of the file from offset start on by their decoded
    // form, made in temporary files beside it (bound 0: none). With
    // keepGzip a gzip coding applied first stays (the file is a gzip file
    // then), once it is known to decode whole. The decoded bytes are
    // written into the file (never renamed over it). On failure no
    // temporary file remains; the file holds its bytes before start and,
    // after them, the coded body, or part of the decoded one when the
    // failure came while they were written. With decodedOut and a body that
    // is the whole file (start 0), the decoded file is left beside it
    // instead, its path in decodedOut (empty when nothing was decoded), for
    // the caller to put in place of the file or remove.
    [[nodiscard]] bool decodeFile(const XString& path, uint64_t start, uint64_t bound,
                                  bool keepGzip, bool& tooLarge, LogBase& log,
                                  ProgressMonitor* monitor, XString* decodedOut = nullptr) const;

private:
    class Store;
    class MemoryStore;
    class FileStore;
    // The layers at indexes [last, end) undone, from the last applied on,
    // each result becoming the body.
    [[nodiscard]] bool undoLayers(Store& store, size_t last, size_t end, uint64_t bound,
                                  bool& tooLarge, LogBase& log, ProgressMonitor* monitor) const;

    std::vector<Coding> m_layers;
    friend class DecodingOutput;
};

// An output that undoes the content codings of a 2xx answer's body while
// it arrives, so that a reader of the target (a FIFO) gets the page as it is
// decoded and no coded copy waits on disk. Each coding is undone on a
// thread of its own fed through a bounded queue; the decoded bytes go to
// the inner output. Bodies of other answers pass through unchanged.
class DecodingOutput : public Output {
public:
    // bound: most decoded bytes (0: none); keepGzip: a gzip coding applied
    // first stays (its bytes are checked, not undone).
    DecodingOutput(Output& inner, const HttpResponseHeader& header, uint64_t bound, bool keepGzip);
    ~DecodingOutput() override;
    // Called once, before the first decoded byte goes to the inner output.
    std::function<bool()> beforeDecoding;
    // Called (on the caller's thread) once the body is known to fail, before
    // waiting for the decoders: a write of theirs the target does not take
    // must be made to give up.
    std::function<void()> whenFailing;

    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override;
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override;
    [[nodiscard]] bool reset(LogBase& log) override;
    uint64_t sizeLimit() override;

    // The end of the body: waits for the decoders. False (logged, with
    // tooLarge when the bound was passed) when a coding did not decode whole.
    [[nodiscard]] bool finish(bool& tooLarge, LogBase& log);
    // Whether this body went through the decoders.
    bool decoded() const { return m_decodes; }
    // Bytes of the body as they came.
    uint64_t received() const { return m_received; }
    // Decoded bytes the inner output took (a reader of a FIFO has them,
    // whatever the call's answer).
    uint64_t handedOn() const { return m_handedOn.load(); }

private:
    class Pump;
    class PumpInput;
    class Counter;
    [[nodiscard]] bool begin(LogBase& log, ProgressMonitor* monitor);
    void stop();

    Output& m_inner;
    const HttpResponseHeader& m_header;
    uint64_t m_bound;
    bool m_keepGzip;
    bool m_begun = false;
    bool m_failed = false;
    bool m_decodes = false;
    uint64_t m_received = 0;
    std::vector<ContentDecoder::Coding> m_layers;
    // The pump of the last coding applied first; each writes into the next.
    std::vector<std::unique_ptr<Pump>> m_pumps;
    std::vector<std::unique_ptr<PumpInput>> m_links;
    Output m_nothing;
    std::atomic<uint64_t> m_handedOn{0};
    std::unique_ptr<Counter> m_counter;
};

} // namespace tessaro
