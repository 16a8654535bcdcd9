#pragma once

#include <cstdint>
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
};

} // namespace tessaro
