/*
 * Turns a chunked body back into its plain bytes with a state machine that survives any split of
 * the input. feed() gathers size and trailer lines in one shared buffer until their LF arrives,
 * while chunk data goes straight to the sink without being stored. "5\r\nhello\r\n0\r\n\r\n" runs
 * SizeLine, Data, DataCr, DataLf, SizeLine, Trailer, Done. Done and Failed consume nothing more,
 * so reset() must come before another body.
 */
#include "http/get/ChunkedDecoder.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

void ChunkedDecoder::reset() {
    m_state = State::SizeLine;
    m_error = "";
    m_line.clear();
    m_remaining = 0;
    m_bodyBytes = 0;
    m_trailer.clear();
}

// Keeps the pointer, not a copy, so the text must outlive the decoder's use of it; the callers
// here pass literals.
bool ChunkedDecoder::fail(const char* why) {
    m_state = State::Failed;
    m_error = why;
    return false;
}

bool ChunkedDecoder::sizeLineEnded(ChunkSink& sink) {
    const char* p = m_line.getString();
    while (*p == ' ' || *p == '\t')
        ++p;
    if (hexValue(*p) < 0) return fail("Bad chunk size line.");
    // Stops at the last digit, so "000" still leaves a "0" to parse and "0005" counts as one digit
    // against the limit.
    while (*p == '0' && hexValue(p[1]) >= 0)
        ++p;
    uint64_t size = 0;
    uint32_t digits = 0;
    for (; hexValue(*p) >= 0; ++p) {
        // Fifteen digits fill at most 60 bits, so the shift below cannot lose any; "1a" gives 1 *
        // 16 + 10 = 26.
        if (++digits > kMaxSizeDigits) return fail("Chunk size too large.");
        size = (size << 4) | static_cast<uint64_t>(hexValue(*p));
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    // Anything else must be the start of an extension.
    if (*p != '\0' && *p != ';') return fail("Bad chunk size line.");
    // The next size or trailer line is gathered in the same buffer, so it has to start empty.
    m_line.clear();
    if (!sink.chunkBegins(size)) return fail("Chunk refused.");
    if (size == 0) {
        m_state = State::Trailer;
    } else {
        m_remaining = size;
        m_state = State::Data;
    }
    return true;
}

bool ChunkedDecoder::trailerLineEnded() {
    if (m_line.getSize() == 0) {
        m_state = State::Done;
        return true;
    }
    // The 2 is the CR LF put back after the line.
    if (static_cast<uint32_t>(m_trailer.getSize() + m_line.getSize()) + 2 > kMaxTrailer)
        return fail("Chunked trailer too large.");
    m_trailer.appendSb(m_line);
    m_trailer.append("\r\n");
    m_line.clear();
    return true;
}

uint32_t ChunkedDecoder::feed(const unsigned char* data, uint32_t length, ChunkSink& sink) {
    uint32_t i = 0;
    while (i < length) {
        switch (m_state) {
        case State::Done:
        case State::Failed:
            return i;
        case State::Data: {
            // The minimum is taken in 64 bits because a chunk can be larger than 4 GB; the result
            // never exceeds length - i, so the cast is exact.
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(m_remaining, length - i));
            if (!sink.chunkData(data + i, n)) {
                fail("Chunk data refused.");
                return i;
            }
            i += n;
            m_remaining -= n;
            m_bodyBytes += n;
            if (m_remaining == 0) m_state = State::DataCr;
            break;
        }
        case State::DataCr:
            // The line end after the data: CR LF, or a bare LF.
            if (data[i] == '\r') {
                m_state = State::DataLf;
                ++i;
            } else if (data[i] == '\n') {
                m_state = State::SizeLine;
                ++i;
            } else {
                fail("Chunk data not followed by CRLF.");
                return i;
            }
            break;
        case State::DataLf:
            if (data[i] != '\n') {
                fail("Chunk data not followed by CRLF.");
                return i;
            }
            m_state = State::SizeLine;
            ++i;
            break;
        case State::SizeLine:
        case State::Trailer: {
            const unsigned char* start = data + i;
            const void* lf = std::memchr(start, '\n', length - i);
            uint32_t take =
                lf ? static_cast<uint32_t>(static_cast<const unsigned char*>(lf) - start)
                   : length - i;
            // Counts what earlier calls left in the buffer too, and a CR before the LF, which is
            // removed only later.
            if (static_cast<uint32_t>(m_line.getSize()) + take > kMaxLine) {
                fail(m_state == State::SizeLine ? "Chunk size line too long."
                                                : "Chunked trailer line too long.");
                return i;
            }
            // The size line is parsed as a C string, which a NUL would cut short, hiding what
            // follows it.
            if (std::memchr(start, '\0', take) != nullptr) {
                fail("NUL byte in a chunk size or trailer line.");
                return i;
            }
            m_line.appendN(start, static_cast<int32_t>(take));
            i += take;
            if (!lf) break;
            ++i;
            // Looked for in the buffer, not in data, since the CR may have come with an earlier
            // call.
            if (m_line.getSize() > 0 && m_line.lastChar() == '\r') m_line.shorten(1);
            bool ok = m_state == State::SizeLine ? sizeLineEnded(sink) : trailerLineEnded();
            if (!ok) return i;
            // Bytes after the closing empty line stay unconsumed for the caller.
            if (m_state == State::Done) return i;
            break;
        }
        }
    }
    return i;
}

} // namespace tessaro
