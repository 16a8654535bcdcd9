/*
 * Decodes gzip, zlib and raw deflate data with its check values verified, writes gzip members, and
 * replaces a gzip file by its content. For a source, MemberReader feeds the header parser and then
 * InflateState2, whose output goes through CheckingSink to the caller's Output. The inflater may
 * read past the end of the deflate data, so the surplus is given back to the reader before the
 * trailer or a further member is read. One MemberReader must therefore serve a source from start
 * to end. Compression is left to PipelineHelp, with the gzip framing added around it.
 */
#include "core/pipeline/Gzip.h"

#include "core/flate/InflateState2.h"
#include "core/flate/ZeeStream.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileSys.h"
#include "core/os/PathPolicy.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/pipeline/PipelineHelp.h"
#include "core/stream/DataSource.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/ByteOrder.h"
#include "crypto/digest/ZipCRC.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaro {

namespace {

// Bits of the header's flag byte. A set bit announces an optional field, and both header parsers
// below rely on the fields coming in the order extra, name, comment, header CRC.
constexpr unsigned char kFhcrc = 0x02, kFextra = 0x04, kFname = 0x08, kFcomment = 0x10;

// Decoded bytes go to the output with a running CRC-32 (gzip) or Adler-32
// (zlib) and length.
class CheckingSink : public InflateState2::Sink {
public:
    CheckingSink(Output& out, LogBase& log, bool adler = false)
        : m_out(out), m_log(log), m_useAdler(adler) {
        m_crc.beginStream();
    }
    // No limit is set here, so the inflater may hand over blocks of any size; a refusal can come
    // only from write().
    bool getCapacity(uint32_t& n) override {
        n = 0xFFFFFFFFu;
        return true;
    }
    // The check value and the size are updated before the output is tried. After a failed write
    // they already cover bytes that may not have arrived, so failed() has to be asked before they
    // are used.
    bool write(const unsigned char* data, uint32_t n) override {
        if (n == 0) return true;
        if (m_useAdler)
            m_adler = ZeeStream::adler32(m_adler, data, n);
        else
            m_crc.moreData(data, n);
        m_size += n;
        if (m_out.writeRaw(data, n, 1, m_log) != 1) {
            m_failed = true;
            return false;
        }
        return true;
    }
    uint32_t crc() const { return m_crc.endStream(); }
    uint32_t adler() const { return m_adler; }
    uint64_t size() const { return m_size; }
    bool failed() const { return m_failed; }

private:
    Output& m_out;
    LogBase& m_log;
    bool m_useAdler;
    ZipCRC m_crc;
    // Adler-32 starts at 1, so a stream that decodes to nothing has the check value 1.
    uint32_t m_adler = 1;
    // Kept in 64 bits and cut to 32 only for the comparison with the gzip trailer: 4294967301
    // decoded bytes compare as 5.
    uint64_t m_size = 0;
    bool m_failed = false;
};

// Reads the source for the header parser and the inflater, serving first
// the bytes held back from an earlier member, and keeps the most recent
// bytes so that the trailer behind the deflate data can be found once the
// inflater tells how much of what it read it used.
class MemberReader : public InflateState2::Source {
public:
    static constexpr uint32_t kReadLimit = 1u << 20;
    static constexpr size_t kKeep = 32;

    explicit MemberReader(DataSource& src) : m_src(src) {}

    // Held-back bytes and source bytes are not mixed in one call, so a chunk can be shorter than
    // asked although more follows. At the end it returns false with a count of 0, the same as a
    // failed read that delivered nothing.
    bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                   LogBase& log) override {
        uint32_t n = 0;
        bool ok = true;
        if (m_heldPos < m_held.size()) {
            n = static_cast<uint32_t>(std::min<size_t>(maxBytes, m_held.size() - m_heldPos));
            std::memcpy(buffer, m_held.data() + m_heldPos, n);
            m_heldPos += n;
        } else if (!m_src.endOfStream()) {
            ok = m_src.readChunk(buffer, std::min(maxBytes, kReadLimit), &n, log);
        }
        remember(buffer, n);
        if (bytesRead) *bytesRead = n;
        return ok && n > 0;
    }

    // Loops because one readChunk() may deliver only part of the request. When it returns false,
    // the bytes already read stay consumed.
    bool readExact(unsigned char* out, uint32_t n, LogBase& log) {
        uint32_t have = 0;
        while (have < n) {
            uint32_t got = 0;
            if (!readChunk(out + have, n - have, &got, log) || got == 0) return false;
            have += got;
        }
        return true;
    }

    uint64_t total() const { return m_total; }

    // The bytes read after position pos (pos within the remembered tail)
    // become the next ones served.
    bool giveBackFrom(uint64_t pos) {
        if (pos > m_total || m_total - pos > m_recent.size()) return false;
        // With 1000 bytes read and pos 990, the last 10 remembered bytes are served again. They go
        // in front of whatever was still held, because they came earlier in the stream, and the
        // total drops back to 990 so that later positions stay right.
        size_t take = static_cast<size_t>(m_total - pos);
        std::vector<unsigned char> back(m_recent.end() - take, m_recent.end());
        back.insert(back.end(), m_held.begin() + m_heldPos, m_held.end());
        m_held.swap(back);
        m_heldPos = 0;
        m_total = pos;
        m_recent.erase(m_recent.end() - take, m_recent.end());
        return true;
    }

    bool atEnd() { return m_heldPos >= m_held.size() && m_src.endOfStream(); }

private:
    void remember(const unsigned char* p, uint32_t n) {
        if (n == 0) return;
        // The trim comes before the append, so the newest chunk is kept whole, with up to kKeep
        // older bytes in front of it. That lets giveBackFrom() reach back across the entire last
        // read, and slightly further when the last read was short.
        if (m_recent.size() > kKeep) m_recent.erase(m_recent.begin(), m_recent.end() - kKeep);
        m_recent.insert(m_recent.end(), p, p + n);
        m_total += n;
    }

    DataSource& m_src;
    std::vector<unsigned char> m_held;
    size_t m_heldPos = 0;
    std::vector<unsigned char> m_recent;
    uint64_t m_total = 0;
};

// Consumes exactly one member header, leaving the reader at the first byte of the deflate data.
// The optional fields are read only to get past them.
bool readHeader(MemberReader& in, LogBase& log) {
    unsigned char h[10];
    if (!in.readExact(h, 10, log)) {
        log.LogError("Failed to read 1st 10 bytes.");
        return false;
    }
    if (h[0] != 0x1F || h[1] != 0x8B) {
        log.LogError("Invalid GZip ID");
        return false;
    }
    if (h[2] != 8) {
        log.LogError("Invalid GZip compression method");
        return false;
    }
    unsigned char buf[512];
    if (h[3] & kFextra) {
        unsigned char x[2];
        if (!in.readExact(x, 2, log)) {
            log.LogError("Failed to read XLEN");
            return false;
        }
        // The length is little-endian: the bytes 04 01 give 4 + 256 = 260. The field can be larger
        // than buf, so it is skipped in pieces; 600 bytes take reads of 512 and 88.
        uint32_t left = x[0] | (x[1] << 8);
        while (left > 0) {
            uint32_t n = std::min<uint32_t>(left, sizeof buf);
            if (!in.readExact(buf, n, log)) {
                log.LogError("Failed to read extra field");
                return false;
            }
            left -= n;
        }
    }
    for (unsigned char bit : {kFname, kFcomment}) {
        if ((h[3] & bit) == 0) continue;
        // Starts nonzero so that at least one byte is read; an empty name is a lone zero byte.
        // Reading byte by byte stops right behind the terminator.
        unsigned char c = 1;
        while (c != 0) {
            if (!in.readExact(&c, 1, log)) {
                log.LogError(bit == kFname ? "Failed to read original filename"
                                           : "Failed to read comment");
                return false;
            }
        }
    }
    if ((h[3] & kFhcrc) && !in.readExact(buf, 2, log)) {
        log.LogError("Failed to read CRC");
        return false;
    }
    return true;
}

// Deflate data through the sink; the bytes read past its end are served
// again next.
bool inflateDeflateData(MemberReader& in, CheckingSink& sink, LogBase& log, const char* what) {
    InflateState2 inflater;
    inflater.setSink(&sink);
    const uint64_t start = in.total();
    uint32_t overrun = 0;
    if (!inflater.inflator(&in, overrun, log, false) || sink.failed()) {
        log.LogError(what);
        return false;
    }
    // The end is computed from what the inflater used, not from what it read. If it started at 10,
    // read 4096 bytes and used 500, reading resumes at 510, where the trailer begins.
    if (!in.giveBackFrom(start + inflater.consumedBytes())) {
        log.LogError("Failed to find the end of the deflate data.");
        return false;
    }
    return true;
}

// One member's deflate data and trailer.
bool inflateMember(MemberReader& in, Output& output, LogBase& log) {
    CheckingSink sink(output, log);
    if (!inflateDeflateData(in, sink, log, "Failed to inflate the gzip data.")) return false;
    unsigned char t[8];
    if (!in.readExact(t, 8, log)) {
        log.LogError("Not enough data for trailing CRC32 or ISIZE");
        return false;
    }
    // Both trailer fields are little-endian, the CRC-32 first. The output has already received the
    // data by now, so a mismatch can only be reported, not undone.
    if (bytes::load32le(t) != sink.crc() ||
        bytes::load32le(t + 4) != static_cast<uint32_t>(sink.size())) {
        log.LogError("The gzip trailer does not match the data (CRC-32 or length).");
        return false;
    }
    return true;
}

// Whether the source holds nothing more. A file source knows its end only
// once a read found it, so one byte is read and served again.
bool nothingLeft(MemberReader& in, LogBase& log) {
    if (in.atEnd()) return true;
    const uint64_t at = in.total();
    unsigned char b = 0;
    uint32_t got = 0;
    (void)in.readChunk(&b, 1, &got, log); // no byte, whatever the reason: the end
    if (got == 0) return true;
    // The probe moved the position by one byte, which is always within the remembered tail, so the
    // next read sees it again.
    in.giveBackFrom(at);
    return false;
}

// After a member: further members are decoded. Anything else is left alone,
// or, with nothingElse, fails.
bool inflateFollowing(MemberReader& in, Output& output, LogBase& log, bool nothingElse = false) {
    for (;;) {
        // The strict form probes with a read, because trailing data must be an error and a source
        // that has not yet noticed its end must not be mistaken for one that has more.
        if (nothingElse ? nothingLeft(in, log) : in.atEnd()) return true;
        unsigned char id[2];
        uint64_t at = in.total();
        // A single leftover byte fails readExact() and is treated like a wrong ID.
        if (!in.readExact(id, 2, log) || id[0] != 0x1F || id[1] != 0x8B) {
            if (nothingElse) {
                log.LogError("Data follows the last gzip member.");
                return false;
            }
            log.LogInfo("Ignoring data after the last gzip member.");
            return true;
        }
        // The ID is given back because readHeader() expects to read the full 10 bytes itself.
        in.giveBackFrom(at);
        if (!readHeader(in, log) || !inflateMember(in, output, log)) return false;
    }
}

// The end of a stream that must be the whole source.
bool atStreamEnd(MemberReader& in, LogBase& log, const char* what) {
    if (nothingLeft(in, log)) return true;
    log.LogError(what);
    return false;
}

} // namespace

Gzip::~Gzip() = default;

// Parses the header by offsets in the buffer instead of through MemberReader. The trailer is
// located from the buffer's end, and everything between header and trailer goes to the inflater. A
// false return does not clear out, so it may hold a partial body.
bool Gzip::uncompressMemory(const DataBuffer& gz, DataBuffer& out, LogBase& log, uint32_t sizeLimit,
                            bool* tooLarge) {
    out.clear();
    if (tooLarge) *tooLarge = false;
    const uint32_t size = gz.getSize();
    if (size <= 9) {
        log.LogError("Gzip data too small");
        return false;
    }
    const unsigned char* p = gz.getData();
    if (p[0] != 0x1F || p[1] != 0x8B) {
        log.LogError("Invalid GZip ID");
        return false;
    }
    if (p[2] != 8) {
        log.LogError("Invalid GZip compression method");
        return false;
    }
    const unsigned char flg = p[3];
    // 64 bits wide, so adding a length taken from the data cannot wrap before it is compared with
    // size.
    uint64_t pos = 10;
    auto overrun = [&]() {
        log.LogError("Buffer would have been overrun");
        return false;
    };
    if (flg & kFextra) {
        if (pos + 2 > size) return overrun();
        // With pos 10 and the length bytes 04 00, pos becomes 10 + 2 + 4 = 16. The check above
        // covers reading the two length bytes, the one below the field itself.
        pos += 2 + (p[pos] | (p[pos + 1] << 8));
        if (pos > size) return overrun();
    }
    for (unsigned char bit : {kFname, kFcomment}) {
        if ((flg & bit) == 0) continue;
        // Testing pos < size first keeps size - pos from being a zero-length or wrapped search.
        const void* nul = pos < size ? std::memchr(p + pos, 0, size - pos) : nullptr;
        if (!nul) return overrun();
        pos = static_cast<const unsigned char*>(nul) - p + 1;
    }
    if (flg & kFhcrc) {
        pos += 2;
        if (pos > size) return overrun();
    }
    // Every step above leaves pos at most size, so this cannot go below zero.
    const uint64_t rest = size - pos;
    if (rest < 8) {
        log.LogError("Not enough data for trailing CRC32 or ISIZE");
        return false;
    }
    const uint32_t deflated = static_cast<uint32_t>(rest - 8);
    const uint32_t wantCrc = bytes::load32le(p + size - 8),
                   wantSize = bytes::load32le(p + size - 4);
    if (deflated == 0) {
        // Only a trailer: an empty body, if the trailer says so.
        if (wantCrc != 0 || wantSize != 0) {
            log.LogError("The gzip trailer does not match the data (CRC-32 or length).");
            return false;
        }
        return true;
    }
    log.LogDataLong("CompressedSize", static_cast<int32_t>(deflated));
    log.LogDataInt64("UncompressedSize", wantSize);
    // Deflate expands at most 1032 times; the sender's length beyond that, or
    // beyond the cap, buys no reservation.
    uint64_t reserve = std::min<uint64_t>(wantSize, uint64_t(deflated) * 1032);
    // For 100 deflated bytes and a claimed length of 4,000,000,000, the line above gives 103,200,
    // and 103,400 bytes are reserved. The cap keeps the sum well inside 32 bits.
    reserve = std::min<uint64_t>({reserve, kMaxReserve, sizeLimit}) + 200;
    // Only a reservation: the inflating writes below report running out.
    (void)out.ensureBuffer(static_cast<uint32_t>(reserve));

    OutputDataBuffer sinkOut(&out);
    sinkOut.setSizeLimit(sizeLimit);
    CheckingSink sink(sinkOut, log);
    InflateState2 inflater;
    inflater.setSink(&sink);
    if (!inflater.inflateData(p + pos, deflated, log, false) || sink.failed()) {
        log.LogError("Failed to inflate the gzip data.");
        // Only the size limit sets this; corrupt data and a wrong trailer leave it false.
        if (tooLarge) *tooLarge = sinkOut.limitReached();
        return false;
    }
    if (sink.crc() != wantCrc || static_cast<uint32_t>(sink.size()) != wantSize) {
        log.LogError("The gzip trailer does not match the data (CRC-32 or length).");
        return false;
    }
    return true;
}

// in and out must be different objects, since out is cleared before in is read.
bool Gzip::compressMemory(const DataBuffer& in, DataBuffer& out, int32_t level) {
    out.clear();
    static const unsigned char kHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 11};
    if (!out.append(kHeader, sizeof kHeader)) return false;
    OutputDataBuffer sinkOut(&out);
    LogNull quiet;
    PipelineHelp help;
    uint32_t crc = 0;
    uint64_t packed = 0, plain = 0;
    static const unsigned char kNone = 0;
    // deflateMemToOutput() refuses a null pointer even for length 0, so an empty input is passed
    // as a valid address with no bytes to read. The result is still a complete member.
    if (!help.deflateMemToOutput(in.getSize() ? in.getData() : &kNone, in.getSize(), &sinkOut, true,
                                 crc, packed, plain, level, quiet))
        return false;
    unsigned char t[8];
    bytes::store32le(t, crc);
    bytes::store32le(t + 4, in.getSize());
    return out.append(t, 8);
}

bool Gzip::readHeaderAndInflate(DataSource& source, Output& output, LogBase& log) {
    MemberReader in(source);
    if (!readHeader(in, log)) return false;
    return inflateMember(in, output, log) && inflateFollowing(in, output, log);
}

// For callers that have already consumed the first header; the source must stand at the first
// deflate byte. Headers of further members are read here.
bool Gzip::inflateSource(DataSource& source, Output& output, LogBase& log) {
    MemberReader in(source);
    return inflateMember(in, output, log) && inflateFollowing(in, output, log);
}

bool Gzip::inflateMembersExactly(DataSource& source, Output& output, LogBase& log) {
    MemberReader in(source);
    if (!readHeader(in, log)) return false;
    return inflateMember(in, output, log) && inflateFollowing(in, output, log, true);
}

bool Gzip::inflateZlibExactly(DataSource& source, Output& output, LogBase& log) {
    MemberReader in(source);
    unsigned char h[2];
    if (!in.readExact(h, 2, log)) {
        log.LogError("The zlib header is missing.");
        return false;
    }
    if (!isZlibHeader(h[0], h[1])) {
        log.LogError("Invalid zlib header");
        return false;
    }
    // This bit says that a dictionary identifier follows the header, so the deflate data would not
    // start here.
    if (h[1] & 0x20) {
        log.LogError("The zlib stream asks for a preset dictionary.");
        return false;
    }
    CheckingSink sink(output, log, true);
    if (!inflateDeflateData(in, sink, log, "Failed to inflate the zlib data.")) return false;
    unsigned char t[4];
    if (!in.readExact(t, 4, log)) {
        log.LogError("The zlib stream ends without its Adler-32.");
        return false;
    }
    // zlib stores its check value big-endian, unlike the gzip trailer.
    if (bytes::load32be(t) != sink.adler()) {
        log.LogError("The zlib Adler-32 does not match the data.");
        return false;
    }
    return atStreamEnd(in, log, "Data follows the end of the zlib stream.");
}

// Raw deflate carries no check value, so the sink's CRC is not compared with anything; success
// means that the data decoded and that the source ended with it.
bool Gzip::inflateRawExactly(DataSource& source, Output& output, LogBase& log) {
    MemberReader in(source);
    CheckingSink sink(output, log);
    return inflateDeflateData(in, sink, log, "Failed to inflate the deflate data.") &&
           atStreamEnd(in, log, "Data follows the end of the deflate data.");
}

bool Gzip::isZlibHeader(unsigned char cmf, unsigned char flg) {
    // For 78 9C the method is 8, the window field is 7 (32 KiB), and 0x789C = 30876 = 31 * 996, so
    // the pair is accepted.
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// The checksums are switched off and the uncompressed count is dropped; byteCount receives the
// compressed size.
bool Gzip::deflateSource(DataSource& source, Output& output, uint64_t& byteCount, LogBase& log) {
    byteCount = 0;
    PipelineHelp help;
    uint32_t crc = 0, adler = 0;
    uint64_t in = 0;
    return help.deflateSourceToOutput(&source, &output, false, crc, false, adler, byteCount, in, 6,
                                      log);
}

bool unGzipFile(const char* pathUtf8, LogBase& log) {
    std::unique_ptr<FileDataSource> src(openFileDataSource(pathUtf8, log));
    if (!src) return false;
    XString dest;
    dest.setFromUtf8(pathUtf8);
    // Staged beside the file (beside the one a link names) and renamed over
    // it once whole: a failure keeps the gzip file, and the file keeps its
    // permissions.
    StagedFile out;
    if (!out.beginAtPath(dest, &log)) {
        log.LogError("Failed to open temp file for ungzip.");
        return false;
    }
    Gzip gz;
    bool ok = gz.readHeaderAndInflate(*src, out.output(), log);
    if (!ok) log.LogError("Failed to unGzip output file");
    // The source is released before the commit, because the commit replaces the very file it has
    // open, which some platforms refuse.
    src.reset();
    // Reached with ok set only after all members passed their trailer checks, so a damaged file
    // never replaces the original.
    if (ok && !out.commit(&log)) {
        log.LogError("Failed to move temp file to destination");
        log.LogData("destFile", pathUtf8);
        ok = false;
    }
    return ok;
}

} // namespace tessaro
