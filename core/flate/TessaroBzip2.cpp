/*
 * Compresses and decompresses with libbzip2, either from a data source to an output in 20,000-byte
 * steps or between memory buffers with an eight-byte head. Streaming compression goes begin, zero
 * or more continuations, then end; slot 0 carries the library's stream record between calls, and
 * slots 1 and 2 are the input and output areas. A flag beside slot 0 tells that the library state
 * was already released, so a record can outlive its stream. Decompression and the container
 * functions use none of this and leave a running compression alone.
 */
#include "core/flate/TessaroBzip2.h"

#include "core/log/LogBase.h"
#include "core/output/Output.h"
#include "core/stream/DataSource.h"
#include "core/text/DataBuffer.h"

#include <bzlib.h>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tessaro {

namespace {

bz_stream* streamOf(void* block) {
    return static_cast<bz_stream*>(block);
}

// Asks for n items of one byte, so the result compares directly with n and a short write counts as
// failure. Zero bytes succeed without touching the output, which matters because a compression
// step can take input and produce nothing.
bool writeAll(Output& out, const void* data, uint32_t n, const char* error, LogBase& log) {
    if (n == 0) return true;
    if (out.write(data, 1, n, nullptr, log) == n) return true;
    log.LogError(error);
    log.LogDataLong("numBytes", static_cast<int32_t>(n));
    return false;
}

void logCompressFailure(int code, uint32_t inSize, LogBase& log) {
    log.LogDataLong("BzipErrorCode", code);
    log.LogError("Failed to Bzip2 compress data");
    log.LogDataLong("inSize", static_cast<int32_t>(inSize));
}

} // namespace

TessaroBzip2::~TessaroBzip2() {
    // Must come before the loop: the library's own allocations hang off the record in slot 0, and
    // freeing the record alone would leak them. Slot 0 is null afterwards, so the loop only frees
    // the other two.
    endStream(true);
    for (void*& b : m_blocks) {
        std::free(b);
        b = nullptr;
    }
}

// Ownership passes in even when the index is refused, so the caller must not free the block
// afterwards. Blocks for slots 1 and 2 need at least kChunkSize bytes, since compressLoop fills
// them that far and ensureWorkBlocks only allocates empty slots.
bool TessaroBzip2::adoptBlock(int index, void* mallocBlock) {
    if (index < 0 || index >= kBlockCount) {
        std::free(mallocBlock);
        return false;
    }
    if (index == 0 && m_blocks[0] != mallocBlock) endStream(true);
    if (m_blocks[index] != mallocBlock) std::free(m_blocks[index]);
    m_blocks[index] = mallocBlock;
    // An adopted block is storage, not a running stream.
    if (index == 0) m_streamEnded = true;
    return true;
}

void* TessaroBzip2::block(int index) const {
    return index >= 0 && index < kBlockCount ? m_blocks[index] : nullptr;
}

// Releases the library state at most once, guarded by m_streamEnded. Without remove the record
// stays with the flag set, so hasCompressStream still reports true while further compression steps
// fail with BZ_SEQUENCE_ERROR. With remove the flag is cleared too, because an empty slot means no
// stream rather than an ended one.
void TessaroBzip2::endStream(bool remove) {
    if (m_blocks[0] != nullptr && !m_streamEnded) {
        BZ2_bzCompressEnd(streamOf(m_blocks[0]));
        m_streamEnded = true;
    }
    if (remove) {
        std::free(m_blocks[0]);
        m_blocks[0] = nullptr;
        m_streamEnded = false;
    }
}

bool TessaroBzip2::ensureWorkBlocks() {
    for (int i = 1; i < kBlockCount; ++i) {
        if (m_blocks[i] == nullptr) m_blocks[i] = std::malloc(kBlockBytes);
        if (m_blocks[i] == nullptr) return false;
    }
    return true;
}

bool TessaroBzip2::beginCompressStream(DataSource& source, Output& output, LogBase& log) {
    endStream(true);
    // Zeroed memory gives null allocator hooks, which makes libbzip2 use malloc and free, and an
    // avail_in of 0, which makes compressLoop read before its first step.
    bz_stream* s = static_cast<bz_stream*>(std::calloc(1, sizeof(bz_stream)));
    if (s == nullptr) {
        log.LogError("Bzip2 initialization failed");
        return false;
    }
    int rc = BZ2_bzCompressInit(s, kBlockSize100k, 0, kWorkFactor);
    if (rc != BZ_OK) {
        // The record is not in slot 0 yet, so it is freed directly; endStream would call
        // BZ2_bzCompressEnd on a stream that did not start.
        std::free(s);
        log.LogError("Bzip2 initialization failed");
        log.LogDataLong("errorCode", rc);
        return false;
    }
    m_blocks[0] = s;
    m_streamEnded = false;
    if (!ensureWorkBlocks()) {
        endStream(true);
        log.LogError("Bzip2 initialization failed");
        return false;
    }
    return compressLoop(source, output, true, log);
}

bool TessaroBzip2::moreCompressStream(DataSource& source, Output& output, LogBase& log) {
    if (source.endOfStream()) return true;
    if (m_blocks[0] == nullptr) {
        log.LogError("Bzip2 compression stream not initialized.");
        return false;
    }
    return compressLoop(source, output, false, log);
}

// Feeds the source through BZ_RUN steps until it is at its end and the library took the last byte.
// A 45,000-byte source that fills each read arrives as 20,000, 20,000 and 5,000 bytes. The library
// may still hold data on return, which a later step or endCompressStream writes. removeOnFailure
// decides whether a failure empties slot 0 or leaves an ended record.
bool TessaroBzip2::compressLoop(DataSource& source, Output& output, bool removeOnFailure,
                                LogBase& log) {
    bz_stream* s = streamOf(m_blocks[0]);
    char* in = static_cast<char*>(m_blocks[1]);
    char* out = static_cast<char*>(m_blocks[2]);
    if (m_streamEnded) {
        logCompressFailure(BZ_SEQUENCE_ERROR, 0, log);
        return false;
    }
    bool atEnd = source.endOfStream();
    uint32_t lastRead = 0;
    for (;;) {
        // Refill only when the library has used up the block; input it has not taken yet still
        // lies there and would be overwritten.
        if (s->avail_in == 0 && !atEnd) {
            if (!source.readChunk(reinterpret_cast<unsigned char*>(in), kChunkSize, &lastRead,
                                  log)) {
                endStream(removeOnFailure);
                log.LogError("Failed to read next chunk from data source");
                return false;
            }
            s->next_in = in;
            s->avail_in = lastRead;
            atEnd = source.endOfStream();
        }
        s->next_out = out;
        s->avail_out = kChunkSize;
        int rc = BZ2_bzCompress(s, BZ_RUN);
        // A BZ_RUN step that neither takes input nor gives output returns BZ_PARAM_ERROR, which is
        // how a source without bytes ends up here.
        if (rc != BZ_RUN_OK) {
            endStream(removeOnFailure);
            logCompressFailure(rc, lastRead, log);
            return false;
        }
        uint32_t produced = kChunkSize - s->avail_out;
        if (!writeAll(output, out, produced, "Failed to send Bzip2 compressed bytes to output",
                      log)) {
            endStream(removeOnFailure);
            return false;
        }
        if (atEnd && s->avail_in == 0) return true;
    }
}

bool TessaroBzip2::endCompressStream(Output& output, LogBase& log) {
    if (m_blocks[0] == nullptr) {
        log.LogError("Bzip2 compression stream not initialized.");
        return false;
    }
    if (m_streamEnded) {
        logCompressFailure(BZ_SEQUENCE_ERROR, 0, log);
        return false;
    }
    bz_stream* s = streamOf(m_blocks[0]);
    char* out = static_cast<char*>(m_blocks[2]);
    for (;;) {
        s->next_out = out;
        s->avail_out = kChunkSize;
        // BZ_FINISH_OK means more output is waiting, so the loop offers the emptied output block
        // again until BZ_STREAM_END. No input may be added between these calls; compressLoop left
        // avail_in at 0 when it succeeded.
        int rc = BZ2_bzCompress(s, BZ_FINISH);
        if (rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
            endStream(false);
            logCompressFailure(rc, 0, log);
            return false;
        }
        uint32_t produced = kChunkSize - s->avail_out;
        if (!writeAll(output, out, produced, "Failed to send Bzip2 compressed bytes to output",
                      log)) {
            endStream(false);
            return false;
        }
        if (rc == BZ_STREAM_END) break;
    }
    endStream(true);
    return true;
}

// Alternates between two states: inside a stream it decodes, and after an end mark it looks for
// the next signature. Output is written step by step, so a failure can leave earlier bytes in the
// output.
bool TessaroBzip2::decompressStream(DataSource& source, Output& output, LogBase& log) {
    if (source.endOfStream()) return true;
    std::unique_ptr<char[]> in(new char[kBlockBytes]);
    std::unique_ptr<char[]> out(new char[kBlockBytes]);
    bz_stream s;
    std::memset(&s, 0, sizeof s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
        log.LogError("Bzip2 initialization failed");
        return false;
    }
    bool inStream = true;  // a stream has begun and not yet ended
    bool anyInput = false; // some byte was read at all
    bool ok = false;
    for (;;) {
        if (s.avail_in == 0 && !source.endOfStream()) {
            uint32_t got = 0;
            if (!source.readChunk(reinterpret_cast<unsigned char*>(in.get()), kChunkSize, &got,
                                  log)) {
                if (!(got == 0 && source.endOfStream())) break;
            }
            s.next_in = in.get();
            s.avail_in = got;
            if (got > 0) anyInput = true;
        }
        if (!inStream) {
            // Between streams: another one must begin with its signature.
            if (s.avail_in < 3 && !source.endOfStream()) {
                // Gather the signature across reads.
                std::memmove(in.get(), s.next_in, s.avail_in);
                // The leftover now starts at the front of the block and the read continues behind
                // it: with "BZ" left it goes to offset 2 and asks for up to 19,998 bytes.
                uint32_t got = 0;
                if (!source.readChunk(reinterpret_cast<unsigned char*>(in.get()) + s.avail_in,
                                      kChunkSize - s.avail_in, &got, log) &&
                    !(got == 0 && source.endOfStream()))
                    break;
                s.next_in = in.get();
                s.avail_in += got;
                continue;
            }
            if (s.avail_in == 0) {
                ok = true;
                break;
            }
            if (s.avail_in < 3 || std::memcmp(s.next_in, "BZh", 3) != 0) {
                log.LogInfo("Ignoring data after the last bzip2 stream.");
                ok = true;
                break;
            }
            // The finished decoder must be released before its record is zeroed, and the input
            // position saved, as bytes of the next stream may already lie in the block.
            BZ2_bzDecompressEnd(&s);
            char* keepIn = s.next_in;
            unsigned keepAvail = s.avail_in;
            std::memset(&s, 0, sizeof s);
            if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) {
                log.LogError("Bzip2 initialization failed");
                return false;
            }
            s.next_in = keepIn;
            s.avail_in = keepAvail;
            inStream = true;
        }
        if (!anyInput && source.endOfStream() && s.avail_in == 0) {
            ok = true; // an empty source
            break;
        }
        s.next_out = out.get();
        s.avail_out = kChunkSize;
        unsigned availBefore = s.avail_in;
        int rc = BZ2_bzDecompress(&s);
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            log.LogDataLong("BzipErrorCode", rc);
            log.LogError("Failed to Bzip2 decompress data");
            break;
        }
        uint32_t produced = kChunkSize - s.avail_out;
        if (!writeAll(output, out.get(), produced,
                      "Failed to send Bzip2 decompressed bytes to output", log))
            break;
        if (rc == BZ_STREAM_END) {
            inStream = false;
            continue;
        }
        // A step that moves nothing after the source ended cannot reach the end mark. The library
        // returns BZ_OK for missing input, so without this test the loop would spin.
        if (produced == 0 && s.avail_in == availBefore && s.avail_in == 0 && source.endOfStream()) {
            log.LogError("Failed to Bzip2 decompress data");
            log.LogInfo("The bzip2 stream ends before its end mark.");
            break;
        }
    }
    BZ2_bzDecompressEnd(&s);
    return ok;
}

bool TessaroBzip2::compressToContainer(const DataBuffer& input, DataBuffer& output) {
    const uint32_t n = input.getSize();
    // bzip2's own bound for its output, with the eight header bytes.
    const uint64_t room = uint64_t(n) + n / 99 + 800;
    // The room is computed in 64 bits, so a very large input is refused instead of wrapping. For n
    // = 1,000 it is 1,000 + 10 + 800 = 1,810, and the buffer gets 1,818 bytes.
    if (room + 8 > 0xFFFFFFFFull) return false;
    output.clear();
    if (!output.ensureBuffer(static_cast<uint32_t>(room + 8))) return false;
    unsigned char* p = output.getData();
    const uint32_t magic = 0xB394A7E1u;
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(magic >> (8 * i));
        p[4 + i] = static_cast<unsigned char>(n >> (8 * i));
    }
    if (n == 0) {
        output.setDataSize(8);
        return true;
    }
    unsigned int written = static_cast<unsigned int>(room);
    int rc =
        BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(p + 8), &written,
                                 const_cast<char*>(reinterpret_cast<const char*>(input.getData())),
                                 n, kBlockSize100k, 0, kWorkFactor);
    if (rc != BZ_OK) {
        output.clear();
        return false;
    }
    output.setDataSize(8 + written);
    return true;
}

bool TessaroBzip2::decompressFromContainer(const unsigned char* data, uint32_t length,
                                           DataBuffer& output, uint32_t maxSize) {
    output.clear();
    if (data == nullptr || length < 8) return false;
    uint32_t magic = 0, size = 0;
    for (int i = 0; i < 4; ++i) {
        magic |= static_cast<uint32_t>(data[i]) << (8 * i);
        size |= static_cast<uint32_t>(data[4 + i]) << (8 * i);
    }
    // The size is tested before ensureBuffer, so the head cannot cause a request for more than
    // maxSize bytes.
    if (magic != 0xB394A7E1u || size > maxSize) return false;
    if (size == 0) return length == 8;
    if (!output.ensureBuffer(size)) return false;
    // Goes in as the buffer's capacity and comes back as the bytes decoded. A stream holding more
    // than size bytes fails with BZ_OUTBUFF_FULL, a shorter one fails the comparison with size.
    unsigned int produced = size;
    const int rc = BZ2_bzBuffToBuffDecompress(
        reinterpret_cast<char*>(output.getData()), &produced,
        const_cast<char*>(reinterpret_cast<const char*>(data + 8)), length - 8, 0, 0);
    if (rc != BZ_OK || produced != size) {
        output.clear();
        return false;
    }
    output.setDataSize(size);
    return true;
}

} // namespace tessaro
