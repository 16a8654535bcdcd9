#pragma once

#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// Where the decoded bytes of a chunked body go. chunkBegins hears each
// chunk's size first; either answer false stops the decoder.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    virtual bool chunkBegins(uint64_t size) {
        (void)size;
        return true;
    }
    [[nodiscard]] virtual bool chunkData(const unsigned char* data, uint32_t length) = 0;
};

// Decodes the chunked transfer coding incrementally: the bytes may arrive
// in any split, over any connection. Chunk extensions are skipped, trailer
// fields are collected (bounded), and everything the sender controls is
// bounded: a size line, a chunk size (no overflow), the trailer.
class ChunkedDecoder {
public:
    // A size line with its extensions, or one trailer line.
    static constexpr uint32_t kMaxLine = 8192;
    static constexpr uint32_t kMaxTrailer = 65536;
    // More hexadecimal digits than this (after leading zeros) overflow.
    static constexpr uint32_t kMaxSizeDigits = 15;

    void reset();
    // Consumes bytes up to the end of the body; returns how many were
    // consumed (fewer than given only when the body ended or an error
    // stopped it). Check done() and failed() afterwards.
    uint32_t feed(const unsigned char* data, uint32_t length, ChunkSink& sink);

    bool done() const { return m_state == State::Done; }
    bool failed() const { return m_state == State::Failed; }
    const char* error() const { return m_error; }
    uint64_t bodyBytes() const { return m_bodyBytes; }
    // The trailer fields as received (each line with CR LF), maybe empty.
    const StringBuffer& trailer() const { return m_trailer; }

private:
    enum class State { SizeLine, Data, DataCr, DataLf, Trailer, Done, Failed };
    bool fail(const char* why);
    bool sizeLineEnded(ChunkSink& sink);
    bool trailerLineEnded();

    State m_state = State::SizeLine;
    const char* m_error = "";
    StringBuffer m_line;
    uint64_t m_remaining = 0;
    uint64_t m_bodyBytes = 0;
    StringBuffer m_trailer;
};

} // namespace tessaro
