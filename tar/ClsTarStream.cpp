/*
 * Unpacks a tar archive from decompressed bytes that arrive in pieces of arbitrary size, so the
 * tar itself is never stored. runStreamingUntar opens the compressed source and starts a
 * decompressor, whose output comes back through write() into feedStreamingUntar. That loop is a
 * state machine: member data, then fill up to the block boundary, then the next header block.
 * Header blocks lead to startStreamMember, and the last data byte leads to endStreamMember, which
 * commits the file. beginStreamingUntar has to succeed before the first byte, and
 * finishStreamingUntar has to follow the last one, because it turns the counts of refused and
 * failed members into the result.
 */
#include "core/flate/TessaroBzip2.h"
#include "core/flate/TessaroLzw.h"
#include "core/os/PathPolicy.h"
#include "core/os/UnixTime.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "crypto/ByteOrder.h"
#include "crypto/digest/ZipCRC.h"
#include "tar/ClsTar.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace tessaro {

namespace {

constexpr uint32_t kStreamBlock = TarHeader::kBlockSize;
enum { kGzip = 1, kBzip2 = 2, kCompress = 3 };

// Gives the bytes between the end of a member's data and the next block boundary. With 512-byte
// blocks, 700 bytes written leave 700 % 512 = 188 in the last block, so the fill is 324. The outer
// modulo turns a full block into 0: 1024 bytes written, or none, need no fill.
uint32_t fillAfter(uint64_t written) {
    return static_cast<uint32_t>((kStreamBlock - written % kStreamBlock) % kStreamBlock);
}

} // namespace

// Clears what an earlier archive may have left, so that a half-gathered record, a pending long
// name or an open staged file cannot leak into the next one. The modification time is not among
// these, since startStreamMember sets it together with m_streamFile.
void ClsTar::resetStreamingUntar() {
    m_streamFile.reset();
    m_streamSparse.reset();
    m_sparseHead.reset();
    m_streamInput.clear();
    m_record.clear();
    m_recordKind = 0;
    m_pending.reset();
    m_pendingKind = 0;
    m_remaining = m_written = 0;
    m_fill = 0;
    m_discardData = false;
    m_streamFinished = false;
    m_streamOk = true;
    m_streamMode = 0;
    m_streamMember.clear();
    m_streamRefused = 0;
    m_streamFailed = 0;
    m_streamArchiveFault = false;
    m_longLink.clear();
    m_haveLongLink = false;
    m_madeFiles.clear();
}

// On failure the stream is marked finished, so later data would be ignored by write() and not
// parsed without a directory to extract into. Callers go on to decompress only when this returns
// true.
bool ClsTar::beginStreamingUntar(LogBase& lg) {
    resetStreamingUntar();
    m_extractDir = std::make_unique<ExtractDir>();
    lg.LogData("UntarFromDir", m_untarFromDir.getUtf8());
    if (!m_extractDir->open(m_untarFromDir, true, &lg)) {
        m_extractDir.reset();
        m_streamFinished = true;
        m_streamOk = false;
        return false;
    }
    m_extractDir->setBackslashSeparates(false);
    return true;
}

// For faults after which no further header can be found, as opposed to the loss of a single
// member. It returns false so that a caller can pass the result straight on, and
// m_streamArchiveFault lets runStreamingUntar tell a damaged archive from a failed write. A null
// error logs nothing.
bool ClsTar::failStream(const char* error, LogBase& lg) {
    if (error != nullptr) lg.LogError(error);
    m_streamFinished = true;
    m_streamOk = false;
    m_streamArchiveFault = true;
    m_streamInput.clear();
    dropStreamFile();
    return false;
}

// Gives up the staged file without a commit. It does nothing when no file is open, so
// finishStreamingUntar can call it unconditionally. m_remaining is left alone: the lost member's
// remaining bytes must still be counted off to reach the next header.
void ClsTar::dropStreamFile() {
    if (!m_streamFile) return;
    // What stood at the member's name stays as it was.
    m_streamFile.reset();
    m_streamSparse.reset();
    rememberMadeFile(m_streamMember, false);
}

// The member's data are complete: the file gets its time now, after the
// last write, and is closed; what follows up to the block boundary is fill.
void ClsTar::endStreamMember(LogBase& lg) {
    // The data just completed may be an extension record and not a file. The kind is cleared
    // first, or the next member's bytes would be appended to m_record. A 'g' record matches no
    // branch below, so its text is simply dropped.
    if (m_recordKind != 0) {
        const char kind = m_recordKind;
        m_recordKind = 0;
        if (kind == 'x' || kind == 'L') {
            if (kind == 'x') {
                lg.LogError("PAX header in streaming untar!");
                TarHeader::parsePaxRecords(m_record.data(), static_cast<uint32_t>(m_record.size()),
                                           *m_pending, m_verboseLogging, lg);
            } else {
                // Taking the text as a C string ends the name at its first NUL, which GNU
                // long-name data carry at their end.
                m_pending->path.setString(m_record.c_str());
                m_pending->name.clear();
                m_pending->prefix.clear();
                // Matters when an 'L' record follows an 'x' record: the pending header is then
                // merged by mergeAfterPax, which would replace the path with the entry's short one
                // if this flag were not set.
                m_pending->paxFlags |= TarHeader::kPaxPath;
            }
        } else if (kind == 'K') {
            // The next member's link target, too long for its header.
            m_longLink.assign(m_record.c_str());
            // A flag of its own marks the waiting target, so the text's length need not be tested
            // for it.
            m_haveLongLink = true;
        }
        m_record.clear();
    }
    // Has to come before the commit. If the sparse data do not end properly, the staged file is
    // dropped, m_streamFile is null at the next test, and the member is counted as failed just
    // once.
    if (m_streamFile && m_streamSparse && !endSparse(*m_streamFile, *m_streamSparse, lg)) {
        lg.LogData("member", m_streamMember.c_str());
        dropStreamFile();
        ++m_streamFailed;
    }
    m_streamSparse.reset();
    if (m_streamFile) {
        // A time that cannot be set makes the whole operation report failure, but the file is
        // still committed and is not counted in m_streamFailed.
        if (!ExtractDir::setLastWriteTime(m_streamFile->handle(),
                                          unixTimeToFileTime(m_streamMtime, 0), &lg)) {
            lg.LogData("member", m_streamMember.c_str());
            m_streamOk = false;
        }
        m_streamFile->setPermissions(m_streamMode);
        const bool made = m_streamFile->commit(&lg);
        if (!made) {
            lg.LogData("member", m_streamMember.c_str());
            ++m_streamFailed;
        }
        // startStreamMember recorded the name as not made; only a successful commit turns that
        // into true.
        rememberMadeFile(m_streamMember, made);
        m_streamFile.reset();
    }
    m_discardData = false;
    m_fill = fillAfter(m_written);
}

// Handles one complete block. Extension headers set up a record to gather, and their values wait
// in m_pending and m_longLink until an ordinary header arrives to be merged with them. False comes
// only by way of failStream, so it means the rest of the stream cannot be read.
bool ClsTar::handleStreamHeader(const unsigned char* block, LogBase& lg) {
    if (m_sparseHead) {
        // One more block of an old GNU sparse map.
        m_sparseHead->sparse->readGnuExtension(block);
        if (!m_sparseHead->sparse->moreGnuExtensions())
            startStreamMember(std::move(m_sparseHead), lg);
        return true;
    }
    auto h = std::make_unique<TarHeader>();
    bool end = false;
    if (!h->parse(block, end, lg)) {
        TarHeader::logFields(block, lg);
        return failStream("Failed to parse tar header", lg);
    }
    // A single all-zero block is enough to end the archive. Whatever follows it is accepted by
    // write() and ignored.
    if (end) {
        m_streamFinished = true;
        m_streamInput.clear();
        return true;
    }
    const char t = h->typeflag;
    // Counts the data after this header, and endStreamMember derives the fill from it, so a count
    // carried over from the previous member would misplace the next header.
    m_written = 0;
    if (t == 'x' || t == 'L' || t == 'K' || t == 'g') {
        // An empty record has to be refused: feedStreamingUntar calls endStreamMember only when
        // data bring m_remaining down to 0, so m_recordKind would stay set and swallow the next
        // member's data. The upper bound limits how much m_record gathers in memory.
        if (h->size == 0 || h->size > kMaxExtensionRecord) {
            lg.LogDataInt64("size", static_cast<int64_t>(h->size));
            return failStream(t == 'L' ? "Invalid size in long filename header."
                                       : "Invalid size in PAX extended header.",
                              lg);
        }
        m_record.clear();
        m_recordKind = t;
        m_remaining = h->size;
        // The first 'x' or 'L' header becomes the base for the merge, and a second one before the
        // entry adds its values to the same object. 'K' keeps only its text, in m_longLink.
        if ((t == 'x' || t == 'L') && !m_pending) {
            m_pending = std::move(h);
            m_pendingKind = t;
        }
        return true;
    }
    // The merge runs from the entry into the pending header, which already holds the record's
    // values; the pending header then takes the entry's place.
    if (m_pending) {
        if (m_pendingKind == 'x')
            m_pending->mergeAfterPax(*h);
        else
            m_pending->mergeAfterLongName(*h);
        h = std::move(m_pending);
        m_pendingKind = 0;
    }
    if (m_haveLongLink) {
        // Set after the merge, so the long target replaces the shortened one whichever merge ran.
        h->linkname = std::make_unique<StringBuffer>(m_longLink.c_str());
        m_haveLongLink = false;
    }
    // Further map blocks stand between the header and the member's data. The member is held back
    // until they are read, since its file cannot be written without the full map.
    if (h->sparse && h->sparse->moreGnuExtensions())
        m_sparseHead = std::move(h);
    else
        startStreamMember(std::move(h), lg);
    return true;
}

// Settles what becomes of a member and reports nothing to its caller. A refused or failed one is
// only counted, and its data still run through feedStreamingUntar, which keeps the position in the
// archive right for the members after it.
void ClsTar::startStreamMember(std::unique_ptr<TarHeader> h, LogBase& lg) {
    // Data the member does not write (a directory's listing, a link
    // header's bytes, a label's, a member that cannot be made) are passed
    // over.
    m_remaining = h->size;
    m_discardData = true;
    if (skipVolumeLabel(*h, lg)) {
        if (m_remaining == 0) endStreamMember(lg);
        return;
    }
    MemberPath mp;
    const bool allowed =
        memberPath(std::string(h->path.getString(), static_cast<size_t>(h->path.getSize())),
                   h->isDirectory, mp, lg);
    if (m_untarDebugLog) lg.LogData("entry", mp.rel.c_str());
    // Refusals by path or by kind are counted apart from failures to write, and
    // finishStreamingUntar reports the two separately. The kind is examined only once the path is
    // allowed.
    if (!allowed || refuseMemberKind(*h, mp, lg)) {
        ++m_streamRefused;
    } else if (h->typeflag == '1') {
        if (!linkMember(*m_extractDir, *h, mp, lg)) ++m_streamFailed;
    } else if (h->isDirectory) {
        // With an empty relative path there is nothing to create and no mode to set.
        if (!mp.rel.empty() && !m_extractDir->createDirectory(mp.rel, nullptr, &lg)) {
            lg.LogError("Failed to ensure untar directory.");
            lg.LogData("member", mp.rel.c_str());
            ++m_streamFailed;
        } else if (const uint32_t mode = memberPermissions(*h); mode != 0 && !mp.rel.empty()) {
            // The mode waits until finishStreamingUntar, because a directory made read-only now
            // could keep its own members from being created.
            m_extractDir->deferDirectoryMode(mp.rel, mode);
        }
    } else if (!beginSparse(*h, mp, lg)) {
        rememberMadeFile(mp.rel, false);
        ++m_streamFailed;
    } else {
        // Written beside its name, which it takes once complete.
        auto out = std::make_unique<StagedFile>();
        rememberMadeFile(mp.rel, false);
        if (out->begin(*m_extractDir, mp.rel, &lg, true)) {
            // The header object ends with this call, so what endStreamMember needs later is moved
            // or copied into members here.
            m_streamFile = std::move(out);
            m_streamSparse = std::move(h->sparse);
            m_streamMtime = h->mtime;
            m_streamMode = memberPermissions(*h);
            m_streamMember = mp.rel;
            m_discardData = false;
        } else {
            lg.LogError("Failed to create output file for untar.");
            lg.LogData("member", mp.rel.c_str());
            rememberMadeFile(mp.rel, false);
            ++m_streamFailed;
        }
    }
    // With no data to come, the call in feedStreamingUntar would never be reached; an empty file
    // is committed here.
    if (m_remaining == 0) endStreamMember(lg);
}

// Each pass uses up some input in one of three states, so a piece may break off anywhere. For a
// fresh stream given 1000 bytes whose first member has 100: 512 go to the header, 100 to the data,
// and the last 388 to a fill of 412, which leaves m_fill at 24 for the next call.
bool ClsTar::feedStreamingUntar(const unsigned char* data, uint32_t length, bool& end,
                                LogBase& lg) {
    end = m_streamFinished;
    while (length > 0 && !m_streamFinished) {
        if (m_remaining > 0) {
            // The minimum is taken in 64 bits, since a member may exceed 4 GiB; the result is at
            // most length, so the cast loses nothing.
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, m_remaining));
            if (m_recordKind != 0) {
                m_record.append(reinterpret_cast<const char*>(data), n);
            } else if (std::string why;
                       m_streamFile &&
                       !placeData(*m_streamFile, m_streamSparse.get(), data, n, why, lg)) {
                // This member is lost (a full disk, a faulty sparse map);
                // the others still come.
                lg.LogError("Failed to write tar data to output.");
                lg.LogData("reason", why.c_str());
                lg.LogData("member", m_streamMember.c_str());
                // With m_streamFile null, the member's later pieces skip placeData, so the error
                // is logged and counted once.
                dropStreamFile();
                ++m_streamFailed;
            }
            m_remaining -= n;
            m_written += n;
            data += n;
            length -= n;
            if (m_remaining == 0) endStreamMember(lg);
            continue;
        }
        if (m_fill > 0) {
            uint32_t n = std::min(m_fill, length);
            m_fill -= n;
            data += n;
            length -= n;
            continue;
        }
        // A header may arrive in several pieces; the part received so far stays in m_streamInput
        // between calls.
        uint32_t have = m_streamInput.getSize();
        uint32_t n = std::min(kStreamBlock - have, length);
        m_streamInput.append(data, n);
        data += n;
        length -= n;
        if (m_streamInput.getSize() == kStreamBlock) {
            // The block is copied out because m_streamInput must be empty for the next header, and
            // handleStreamHeader may clear it as well.
            unsigned char block[kStreamBlock];
            std::memcpy(block, m_streamInput.getData(), kStreamBlock);
            m_streamInput.clear();
            if (!handleStreamHeader(block, lg)) {
                end = true;
                return false;
            }
        }
    }
    end = m_streamFinished;
    return true;
}

// Needed after a failed decompression too: it drops the unfinished file, reports the counts and
// applies the directory modes.
bool ClsTar::finishStreamingUntar(LogBase& lg) {
    // An archive that stops before its end-of-archive block is cut: the
    // member it stops in is named and not left behind short, and the
    // extraction fails.
    if (!m_streamFinished) {
        m_streamArchiveFault = true;
        // Written plus remaining gives the member's full size: 600 of 1000 bytes received leaves
        // 400 remaining, reported as 1000 expected. The name is logged only while a file is open,
        // since m_streamMember otherwise still names an earlier member.
        if (m_remaining > 0 && m_recordKind == 0) {
            lg.LogError("The archive ends inside a member's data.");
            if (m_streamFile) lg.LogData("member", m_streamMember.c_str());
            lg.LogDataInt64("expectedBytes", static_cast<int64_t>(m_written + m_remaining));
            lg.LogDataInt64("receivedBytes", static_cast<int64_t>(m_written));
        } else {
            lg.LogError("The archive ends before its end-of-archive block.");
        }
        m_streamOk = false;
    }
    dropStreamFile();
    if (m_streamRefused > 0) {
        lg.LogError("Members were refused; the archive is not fully extracted.");
        lg.LogDataLong("refusedMembers", m_streamRefused);
        m_streamOk = false;
    }
    if (m_streamFailed > 0) {
        lg.LogError("Members could not be extracted; the others were.");
        lg.LogDataLong("failedMembers", m_streamFailed);
        m_streamOk = false;
    }
    // Done even when members failed, as the directories created before that are still there.
    if (m_extractDir && !m_extractDir->applyDirectoryModes(&lg)) m_streamOk = false;
    m_streamFinished = true;
    return m_streamOk;
}

// Follows the fwrite convention: the return value is the number of items taken, and a smaller one
// tells the decompressor to stop. After the end of the archive, data are still reported as taken,
// so that the decompressor can run on to its own end and check its trailer.
uint32_t ClsTar::write(const void* data, uint32_t itemSize, uint32_t count,
                       ProgressMonitor* monitor, LogBase& lg) {
    uint64_t n = uint64_t(itemSize) * count;
    if (n == 0) return count;
    bool end = false;
    if (!m_streamFinished) {
        if (!feedStreamingUntar(static_cast<const unsigned char*>(data), static_cast<uint32_t>(n),
                                end, lg)) {
            m_streamOk = false;
            lg.LogError("StreamingUntarNext failed.");
            return 0;
        }
    }
    return count;
}

// Steps over the header and leaves the source at the first byte of deflate data. The optional
// fields have to be read in their fixed order: extra data, name, comment, header CRC.
bool ClsTar::readGzipHeader(DataSource& src, LogBase& lg) {
    // A chunk may be shorter than asked for, so reading repeats until n bytes are there or the
    // source gives none.
    auto readN = [&](unsigned char* buf, uint32_t n) {
        uint32_t have = 0;
        while (have < n) {
            uint32_t got = 0;
            if (!src.readChunk(buf + have, n - have, &got, lg) || got == 0) break;
            have += got;
        }
        return have == n;
    };
    unsigned char h[10];
    if (!readN(h, 10)) {
        lg.LogError("Failed to get gzip signature");
        return false;
    }
    if (h[0] != 0x1F || h[1] != 0x8B) {
        lg.LogError("Invalid GZip ID");
        return false;
    }
    if (h[2] != 8) {
        lg.LogError("Invalid GZip compression method");
        return false;
    }
    const unsigned char flg = h[3];
    if (flg & 0x04) {
        unsigned char x[2];
        if (!readN(x, 2)) {
            lg.LogError("Failed to get extra length");
            return false;
        }
        // The length is little-endian: bytes 05 01 mean 261. It cannot exceed 65535, which bounds
        // the buffer.
        uint32_t len = bytes::load16le(x);
        std::string skip(len, '\0');
        if (len > 0 && !readN(reinterpret_cast<unsigned char*>(skip.data()), len)) {
            lg.LogError("Failed to get extra data");
            return false;
        }
    }
    for (unsigned char bit : {0x08, 0x10}) {
        if ((flg & bit) == 0) continue;
        unsigned char c = 1;
        // The name and comment end with NUL; a bound keeps a missing NUL
        // from reading the whole file.
        for (uint32_t i = 0; c != 0; ++i) {
            // Read one byte at a time, so nothing beyond the NUL is taken from the source.
            if (i > 65536 || !readN(&c, 1)) {
                lg.LogError(bit == 0x08 ? "Failed to get filename" : "Failed to get comment");
                return false;
            }
        }
    }
    if (flg & 0x02) {
        unsigned char crc[2];
        if (!readN(crc, 2)) {
            lg.LogError("Failed to get CRC");
            return false;
        }
    }
    return true;
}

// Every gzip member of the source, each checked against its trailer
// (CRC-32 and length), as gzip -d does.
bool ClsTar::inflateGzipMembers(DataSource& src, ProgressMonitor* monitor, LogBase& lg) {
    constexpr uint32_t kIn = 65536, kOut = 65536;
    std::unique_ptr<unsigned char[]> in(new unsigned char[kIn]);
    std::unique_ptr<unsigned char[]> out(new unsigned char[kOut]);
    z_stream z{};
    // Negative window bits select raw deflate, because gzip headers and trailers are handled here
    // and not by zlib.
    if (inflateInit2(&z, -15) != Z_OK) {
        lg.LogError("Inflate initialization failed.");
        return false;
    }
    struct Ender {
        z_stream* z;
        ~Ender() { inflateEnd(z); }
    } ender{&z};
    // The unread input is the range from inPos to inLen.
    uint32_t inLen = 0, inPos = 0;
    bool sourceDone = false;
    // Moves the unread bytes to the front and adds one chunk. False means a read error; the end of
    // the source is reported through sourceDone, with true.
    auto refill = [&]() -> bool {
        if (inPos < inLen) std::memmove(in.get(), in.get() + inPos, inLen - inPos);
        inLen -= inPos;
        inPos = 0;
        if (sourceDone || src.endOfStream()) {
            sourceDone = true;
            return true;
        }
        uint32_t got = 0;
        if (!src.readChunk(in.get() + inLen, kIn - inLen, &got, lg) && !src.endOfStream())
            return false;
        if (got == 0 && src.endOfStream()) sourceDone = true;
        inLen += got;
        return true;
    };

    // runStreamingUntar has already read the first header from the source, so the first pass
    // starts at deflate data.
    bool first = true;
    for (;;) {
        if (!first) {
            // Another member, trailing zero bytes, or the end.
            if (inLen - inPos < 2 && !refill()) return false;
            if (inLen == inPos) return true;
            if (in[inPos] != 0x1F || inLen - inPos < 2 || in[inPos + 1] != 0x8B) {
                lg.LogInfo("Ignoring data after the last gzip member.");
                return true;
            }
            // The header reader works on the source: give back what is held.
            MemoryDataSource held;
            std::string rest(reinterpret_cast<char*>(in.get() + inPos), inLen - inPos);
            held.setData(reinterpret_cast<const unsigned char*>(rest.data()),
                         static_cast<uint32_t>(rest.size()), false);
            // Headers are short; when the held bytes do not cover one, read on.
            while (rest.size() < 4096 && !sourceDone) {
                // The held bytes are already in rest; marking them used keeps refill() from
                // handing them over a second time.
                inPos = inLen;
                if (!refill()) return false;
                rest.append(reinterpret_cast<char*>(in.get()), inLen);
                inLen = inPos = 0;
                held.setData(reinterpret_cast<const unsigned char*>(rest.data()),
                             static_cast<uint32_t>(rest.size()), false);
            }
            if (!readGzipHeader(held, lg)) return false;
            uint64_t used = static_cast<uint64_t>(held.getPosition());
            std::memcpy(in.get(), rest.data() + used, rest.size() - used);
            inLen = static_cast<uint32_t>(rest.size() - used);
            inPos = 0;
            inflateReset(&z);
        }
        first = false;
        ZipCRC running;
        running.beginStream();
        uint64_t size = 0;
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (inPos == inLen) {
                if (!refill()) return false;
                if (inLen == 0 && sourceDone) {
                    lg.LogError("The gzip data end before the deflate stream does.");
                    return false;
                }
            }
            z.next_in = in.get() + inPos;
            z.avail_in = inLen - inPos;
            z.next_out = out.get();
            z.avail_out = kOut;
            rc = inflate(&z, Z_NO_FLUSH);
            // What zlib left unread is not ours to skip: with inLen 1000 and 8 bytes left, inPos
            // becomes 992. After the last block this is where the trailer starts.
            inPos = inLen - z.avail_in;
            uint32_t produced = kOut - z.avail_out;
            if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
                lg.LogError("Inflate failed.");
                lg.LogDataLong("zlibError", rc);
                return false;
            }
            if (produced > 0) {
                running.moreData(out.get(), produced);
                size += produced;
                if (write(out.get(), 1, produced, monitor, lg) != produced) return false;
            }
        }
        // The trailer may be split across two reads. The loop gives up only when a refill adds
        // nothing and the source is done.
        while (inLen - inPos < 8) {
            uint32_t before = inLen - inPos;
            if (!refill()) return false;
            if (inLen - inPos == before && sourceDone) {
                lg.LogError("The gzip trailer is missing.");
                return false;
            }
        }
        const unsigned char* t = in.get() + inPos;
        uint32_t wantCrc = bytes::load32le(t);
        uint32_t wantSize = bytes::load32le(t + 4);
        inPos += 8;
        // The trailer stores the length modulo 2^32, hence the cast: 5368709120 bytes are recorded
        // as 1073741824. Files are already written by now, so a mismatch fails the operation
        // without removing them.
        if (wantCrc != running.endStream() || wantSize != static_cast<uint32_t>(size)) {
            lg.LogError("The gzip trailer does not match the data (CRC-32 or length).");
            return false;
        }
    }
}

bool ClsTar::UntarGz(const XString& path, ProgressEvent* event) {
    return runStreamingUntar("UntarGz", path, kGzip, event);
}
bool ClsTar::UntarBz2(const XString& path, ProgressEvent* event) {
    return runStreamingUntar("UntarBz2", path, kBzip2, event);
}
bool ClsTar::UntarZ(const XString& path, ProgressEvent* event) {
    return runStreamingUntar("UntarZ", path, kCompress, event);
}

// Holds the object's lock throughout, since the stream state lives in the object itself.
bool ClsTar::runStreamingUntar(const char* opName, const XString& path, int kind,
                               ProgressEvent* event) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, opName);
    LogBase& lg = log();
    std::unique_ptr<FileDataSource> src(openFileDataSource(path.getUtf8(), lg));
    if (!src) return op.finish(false);
    ProgressMonitorPtr pmPtr;
    ProgressMonitor* pm = event != nullptr ? pmPtr.create(event, 0) : nullptr;
    if (pm != nullptr) pm->reset(src->fileSize());
    src->setProgressMonitor(pm);
    m_streamMonitor = pm;
    bool ok = false;
    if (kind == kGzip) {
        // The header is checked before the extraction directory is opened, so a source that is not
        // gzip fails without touching it.
        if (readGzipHeader(*src, lg)) {
            lg.LogInfo("GZip header OK.");
            if (beginStreamingUntar(lg)) {
                const bool inflated = inflateGzipMembers(*src, pm, lg);
                // finishStreamingUntar stands on the left of && so that it runs even when
                // inflating failed.
                ok = finishStreamingUntar(lg) && inflated;
                // Members that could not be written (a full disk) say so
                // themselves; the archive is not to blame for them.
                if (!inflated || m_streamArchiveFault)
                    lg.LogError("Untar failed, possible corrupt .gz file.");
            }
        }
    } else if (kind == kBzip2) {
        if (beginStreamingUntar(lg)) {
            TessaroBzip2 bz;
            ok = bz.decompressStream(*src, *this, lg);
            ok = finishStreamingUntar(lg) && ok;
        }
    } else {
        if (beginStreamingUntar(lg)) {
            TessaroLzw lzw;
            if (lzw.decompress(*src, *this, true, lg) != 0) {
                lg.LogError("Invalid compressed data (D)");
                // Already a failure; this only drops the cut member and
                // applies the directory modes.
                (void)finishStreamingUntar(lg);
            } else {
                ok = finishStreamingUntar(lg);
                if (m_streamArchiveFault) lg.LogError("Untar failed, possible corrupt .Z file.");
            }
        }
    }
    m_extractDir.reset();
    // The monitor belongs to a local of this call, so the pointer must not outlive it.
    m_streamMonitor = nullptr;
    if (ok && pm != nullptr) pm->finish();
    return op.finish(ok);
}

} // namespace tessaro
