#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class Output;

// gzip members (RFC 1952) for HTTP bodies, downloaded files and request
// bodies. The member framing is read and written here; the deflate work is
// the library's own inflater and deflater. Every decoded member is checked
// against its trailer (CRC-32 and length modulo 2^32): a mismatch fails.
// Members that follow the first (a concatenated file) are decoded too.
class Gzip {
public:
    // Never reserve more than this for a decoded body up front: the length
    // field of the trailer is the sender's word, not a promise.
    static constexpr uint32_t kMaxReserve = 64u << 20;

    Gzip() = default;
    virtual ~Gzip();

    // A member held in memory; the output is cleared first. Decoding stops
    // with false once the output would pass sizeLimit bytes; tooLarge (when
    // given) then tells that apart from corrupt data.
    [[nodiscard]] bool uncompressMemory(const DataBuffer& gz, DataBuffer& out, LogBase& log,
                                        uint32_t sizeLimit = UINT32_MAX, bool* tooLarge = nullptr);
    // The input as one member: 1F 8B 08 00, MTIME 0, XFL 0, OS 11, the data
    // deflated at the level (6 unless given; 0 stores it in deflate's
    // stored blocks), CRC-32 and length.
    [[nodiscard]] bool compressMemory(const DataBuffer& in, DataBuffer& out, int32_t level = 6);

    // Reads a member's header from the source and inflates the rest into
    // the output (with the trailer check).
    [[nodiscard]] bool readHeaderAndInflate(DataSource& source, Output& output, LogBase& log);
    // The deflate data that follows a header, its trailer and any further
    // members.
    [[nodiscard]] bool inflateSource(DataSource& source, Output& output, LogBase& log);
    // The whole source as gzip: one or more members, and nothing after the
    // last (no padding either).
    [[nodiscard]] bool inflateMembersExactly(DataSource& source, Output& output, LogBase& log);
    // The whole source as one zlib stream (RFC 1950), its Adler-32 checked;
    // a preset dictionary or anything after the stream fails.
    [[nodiscard]] bool inflateZlibExactly(DataSource& source, Output& output, LogBase& log);
    // The whole source as one raw deflate stream; anything after it fails.
    [[nodiscard]] bool inflateRawExactly(DataSource& source, Output& output, LogBase& log);
    // The two bytes can begin a zlib stream (deflate, a window of at most
    // 32 KiB, the header check).
    static bool isZlibHeader(unsigned char cmf, unsigned char flg);
    // Raw deflate (level 6) of everything the source delivers; byteCount
    // gets the number of compressed bytes written.
    [[nodiscard]] bool deflateSource(DataSource& source, Output& output, uint64_t& byteCount,
                                     LogBase& log);
};

// Replaces a gzip file by its decoded content: decoded into a temporary file
// beside it, which is then renamed over it. On failure the file is left as it
// was and no temporary file remains.
[[nodiscard]] bool unGzipFile(const char* pathUtf8, LogBase& log);

} // namespace tessaro
