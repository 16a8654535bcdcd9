// The DataBuffer operations that rest on the codecs, the conversion engine,
// the case tables and the file layer.

#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/WholeFileReader.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/Utf16Case.h"
#include "core/text/XString.h"
#include "platform/files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessaro {

namespace {

// A loaded file keeps a few zero bytes behind its content (room for a
// terminator of any width); the size plus that slack must fit a buffer size.
constexpr uint32_t kLoadSlack = 4;
// 4294967291. A file of exactly this size plus the slack gives 4294967295, the largest uint32_t,
// so the narrowing casts below cannot wrap.
constexpr uint64_t kMaxLoadSize = uint64_t(DataBuffer::kMaxSize) - kLoadSlack;
// How long a FIFO named to load may wait for its first writer.
constexpr uint32_t kFifoWriterWaitMs = 60000;

// Reads and writes each unit low byte first, whatever the host's byte order or the block's
// alignment. One unit maps to one unit, so the length never changes; surrogate halves are mapped
// separately, and an odd last byte is left alone. With a lower-to-upper map, the bytes 61 00
// become 0x0061, then 0x0041, and are stored as 41 00.
template <class Map> void mapUtf16Units(DataBuffer& db, Map map) {
    unsigned char* p = db.getData();
    const uint32_t units = db.getSize() / 2;
    for (uint32_t i = 0; i < units; ++i) {
        char16_t u = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        u = map(u);
        p[2 * i] = static_cast<unsigned char>(u & 0xFF);
        p[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
}

// How the caller gave the path. It only selects which details are logged when a read fails;
// opening and reading are the same for both.
enum class PathForm { Ansi, Utf16 };

// A stream read to its end, as a buffer may hold it: more is an error.
bool loadStream(DataBuffer& db, WholeFileReader& file, LogBase* log) {
    // The size of one read and the least room added per pass. The first pass asks for 65536 + 4 =
    // 65540 bytes.
    constexpr uint32_t kPiece = 1u << 16;
    for (;;) {
        const uint32_t have = db.getSize();
        // Doubled as it fills, so that the bytes are copied a bounded number
        // of times.
        const uint64_t want = std::min<uint64_t>(
            std::max<uint64_t>(uint64_t(have) * 2, uint64_t(have) + kPiece) + kLoadSlack,
            uint64_t(kMaxLoadSize) + kLoadSlack);
        // The size test comes first and guarantees that a whole piece plus the slack fits below
        // the cap on want. That cap equals the largest buffer size, so the cast keeps the value. A
        // stream is refused once less than one piece remains below the limit.
        if (uint64_t(have) + kPiece > kMaxLoadSize ||
            !db.ensureBuffer(static_cast<uint32_t>(want))) {
            if (log) log->LogError("Out of memory for data buffer");
            db.freeData();
            return false;
        }
        uint64_t got = 0;
        // The data pointer is fetched anew on each pass because ensureBuffer may have moved the
        // block.
        if (!file.readFully(db.getData() + have, kPiece, got, log)) {
            if (log) log->LogError("Failed to read the entire file");
            db.freeData();
            return false;
        }
        db.setDataSize(have + static_cast<uint32_t>(got));
        // A short piece is taken as the end of the stream. When the stream's length is a multiple
        // of 65536, one more pass is needed, which gets 0 bytes.
        if (got < kPiece) break;
    }
    // The slack behind the content reads as zero bytes, as for a file.
    std::memset(db.getData() + db.getSize(), 0, kLoadSlack);
    return true;
}

// The common body of the two loaders: db is already empty and owning.
bool loadWholeFile(DataBuffer& db, const XString& path, const char* shownPath, PathForm form,
                   LogBase* log) {
    WholeFileReader file;
    if (!file.open(path, log)) return false;
    const int64_t size = file.size64(log);
    if (size < 0) return false;
    // A FIFO, a pipe or a device tells no size: it is read to its end,
    // once a writer of a FIFO is there.
    if (size == 0) {
        // An empty regular file is a success that leaves the buffer without a block, so getData()
        // is null afterwards.
        if (platform::nodeKind(path.getUtf8()) == platform::NodeKind::Regular) return true;
        if (!file.waitForWriter(kFifoWriterWaitMs)) {
            if (log) {
                log->LogError("No writer came to the FIFO");
                log->LogData("filename", shownPath);
            }
            return false;
        }
        return loadStream(db, file, log);
    }
    // Must come before the narrowing to 32 bits: a file of 4 GiB + 10 bytes would otherwise be
    // taken for one of 10 bytes.
    if (static_cast<uint64_t>(size) > kMaxLoadSize) {
        if (log) {
            log->LogError("Out of memory for data buffer");
            log->LogDataInt64("fileSize", size);
        }
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(size);
    // calloc supplies the zero bytes behind the content. A 10-byte file gets a 14-byte block whose
    // bytes 10 to 13 stay zero, since the read below fills only n bytes.
    void* block = std::calloc(size_t(n) + kLoadSlack, 1);
    if (block == nullptr) {
        if (log) {
            log->LogError("Out of memory for data buffer");
            log->LogDataInt64("fileSize", size);
        }
        return false;
    }
    (void)db.adoptData(block, n + kLoadSlack); // block is not null
    // adoptData counted the slack as content; this cuts the length back to the file's size while
    // the capacity keeps the 4 extra bytes.
    db.setDataSize(n);

    uint64_t got = 0;
    if (!file.readFully(db.getData(), n, got, log)) {
        if (log) {
            if (form == PathForm::Utf16) {
                log->LogLastWindowsError();
            } else {
                // A relative path is resolved against the current directory, so both are needed to
                // tell which file was meant.
                log->LogData("filename", shownPath);
                XString dir;
                getCurrentDirectory(dir);
                log->LogData("current_dir", dir.getAnsi());
            }
        }
        db.freeData();
        return false;
    }
    // The read itself succeeded but delivered fewer bytes than the size asked for earlier, as when
    // the file shrinks in between. Partial content is dropped, not returned.
    if (got != n) {
        if (log) log->LogError("Failed to read the entire file");
        db.freeData();
        return false;
    }
    return true;
}

} // namespace

bool DataBuffer::looksLikeUtf8(int32_t codePage) const {
    if (m_length < 2 || m_data == nullptr) return false;
    bool pair = false;
    // Stops one short of the end because each step also looks at the following byte. 0xC2 and 0xC3
    // lead the two-byte UTF-8 forms of U+0080 to U+00FF; for example C3 A9 is U+00E9.
    for (uint32_t i = 0; i + 1 < m_length; ++i) {
        if ((m_data[i] == 0xC2 || m_data[i] == 0xC3) && m_data[i + 1] >= 0x80) {
            pair = true;
            break;
        }
    }
    if (!pair) return false;
    EncodingConvert conv;
    DataBuffer scratch;
    // Only the success of the conversion matters; the converted bytes in scratch are thrown away.
    // Content that is valid in codePage is therefore reported as not UTF-8, even when it holds
    // such a pair.
    return !conv.convert(codePage, 65001, m_data, m_length, scratch);
}

bool DataBuffer::appendEncoded(const char* text, const char* encodingName) {
    checkGuard();
    StringBuffer name(encodingName);
    name.trimWhitespace();
    StringBuffer body(text);
    body.trimWhitespace();
    const char* s = body.getString();
    const uint32_t n = static_cast<uint32_t>(body.getSize());

    if (name.equalsIgnoreCase("base64") || name.equalsIgnoreCase("base-64")) {
        uint32_t outLen = 0;
        unsigned char* decoded = base64DecodeAlloc(s, n, outLen);
        // append copies the bytes, so the decoder's block is still ours and is freed whether or
        // not the append succeeded.
        bool ok = append(decoded, outLen);
        freeContentBlock(decoded);
        return ok;
    }
    if (name.equalsIgnoreCase("qp") || name.equalsIgnoreCase("quoted-printable")) {
        uint32_t outLen = 0;
        unsigned char* decoded = decodeQuotedPrintableAlloc(s, n, outLen);
        bool ok = append(decoded, outLen);
        freeContentBlock(decoded);
        return ok;
    }
    // The hex and URL decoders get this buffer as their target, so there is no intermediate block
    // to free.
    if (name.equalsIgnoreCase("hex") || name.equalsIgnoreCase("hexidecimal"))
        return body.hexDecodeInto(*this);
    if (name.equalsIgnoreCase("url")) return urlDecode(body, *this);
    return true;
}

bool DataBuffer::encodeByName(const char* encodingName, const void* bytes, uint32_t n,
                              StringBuffer& out) {
    StringBuffer name(encodingName ? encodingName : "");
    name.trimWhitespace();
    if (name.equalsIgnoreCase("base64") || name.equalsIgnoreCase("base-64"))
        return base64EncodeToSb(bytes, n, out);
    if (name.equalsIgnoreCase("qp") || name.equalsIgnoreCase("quoted-printable"))
        return ContentCoding().encodeQuotedPrintable(bytes, n, out);
    if (name.equalsIgnoreCase("hex") || name.equalsIgnoreCase("hexidecimal"))
        return appendHexUpper(bytes, n, out);
    return false;
}

bool DataBuffer::encodeTo(const char* encodingName, StringBuffer& out) const {
    return encodeByName(encodingName, m_data, m_length, out);
}

bool DataBuffer::encodeRange(const char* encodingName, uint32_t offset, uint32_t maxLength,
                             StringBuffer& out) const {
    // Keeps the subtraction below from wrapping. It also returns before the encoding name is
    // looked at, so an unknown name gives true here. With length 10, offset 8 and maxLength 5, n
    // is first 2 and stays 2.
    if (offset >= m_length) return true;
    uint32_t n = m_length - offset;
    if (n > maxLength) n = maxLength;
    return encodeByName(encodingName, m_data + offset, n, out);
}

// The units are rewritten in place, so on a borrowed block the caller's memory changes. The guard
// is checked before the first write.
void DataBuffer::toUpperUtf16() {
    checkGuard();
    mapUtf16Units(*this, toUpperUtf16Char);
}

void DataBuffer::toLowerUtf16() {
    checkGuard();
    mapUtf16Units(*this, toLowerUtf16Char);
}

bool DataBuffer::utf16ToUtf8Sb(StringBuffer& sb) const {
    // Done before the test for no content, so that an empty buffer yields an empty sb and not its
    // old text.
    sb.clear();
    if (m_length == 0 || m_data == nullptr) return true;
    EncodingConvert conv;
    DataBuffer out;
    // A lone surrogate becomes U+FFFD; only an odd last byte can be lost.
    (void)conv.convert(1200, 65001, m_data, m_length, out);
    return sb.appendDb(out);
}

bool DataBuffer::loadFile(const char* utf8Path, LogBase* log) {
    XString path;
    path.setFromUtf8(utf8Path);
    // Both branches end in the same loader. A path that the ANSI form cannot hold exactly must go
    // as UTF-16, or it would name another file.
    if (path.isAnsiExact()) return loadFileAnsiPath(path.getAnsi(), log);
    return loadFileUtf16Path(path.getUtf16(), log);
}

bool DataBuffer::loadFileAnsiPath(const char* ansiPath, LogBase* log) {
    checkGuard();
    // Gives loadWholeFile the empty, owning buffer it relies on. The old content is lost even if
    // the load fails, and ansiPath must not point into this buffer's own block, as it is read only
    // afterwards.
    freeData();
    XString path;
    path.setFromAnsi(ansiPath);
    return loadWholeFile(*this, path, ansiPath ? ansiPath : "", PathForm::Ansi, log);
}

bool DataBuffer::loadFileUtf16Path(const char16_t* utf16Path, LogBase* log) {
    checkGuard();
    // As in the ANSI loader, the block goes before the path is read, so the path must not lie
    // inside it.
    freeData();
    XString path;
    path.setFromUtf16(utf16Path);
    return loadWholeFile(*this, path, path.getUtf8(), PathForm::Utf16, log);
}

// With H = 20 in a file of 100 bytes, header receives 16 bytes and this buffer the remaining 80.
bool DataBuffer::loadFileWithHeader(const char* utf8Path, DataBuffer& header, uint32_t maxHeader,
                                    LogBase* log) {
    checkGuard();
    clear();
    XString path;
    path.setFromUtf8(utf8Path);
    WholeFileReader f;
    if (!f.open(path, log)) return false;
    const int64_t size = f.size64(log);
    unsigned char lenBytes[4];
    uint64_t got = 0;
    // The size test also catches a negative result from size64, and it runs first so that a file
    // too short for the length field is not read at all.
    if (size < 4 || !f.readFully(lenBytes, 4, got, log) || got != 4) {
        if (log) log->LogError("File is empty or too small");
        return false;
    }
    // The top byte is widened to unsigned before its shift, since a value of 0x80 or more would
    // reach the sign bit of an int. The bytes 14 01 00 00 give 0x114 = 276.
    const uint32_t h = static_cast<uint32_t>(lenBytes[0]) | lenBytes[1] << 8 | lenBytes[2] << 16 |
                       static_cast<uint32_t>(lenBytes[3]) << 24;
    // The lower bound keeps h - 4 at 1 or more; with h = 3 the unsigned subtraction would wrap to
    // 4294967295.
    if (h < 5 || h > maxHeader) {
        if (log) {
            log->LogError("Invalid header size");
            log->LogData("filename", utf8Path);
        }
        return false;
    }
    // The header is read into a local buffer first, so a failed header read leaves the caller's
    // header as it was.
    DataBuffer hdr;
    if (!hdr.ensureBuffer(h - 4)) {
        if (log) log->LogError("Out of memory for header.");
        return false;
    }
    if (!f.readFully(hdr.getData(), h - 4, got, log) || got != h - 4) {
        if (log) {
            log->LogError("Failed to read the entire header");
            log->LogData("filename", utf8Path);
        }
        return false;
    }
    hdr.setDataSize(h - 4);
    // From here on the caller's old header content is gone, even if reading the remainder fails.
    header.clear();
    header.append(hdr.getData(), hdr.getSize());
    // If h were larger than the measured size, this would wrap to a huge value, which the next
    // test refuses.
    const uint64_t rest = static_cast<uint64_t>(size) - h;
    if (rest > 0xFFFFFFFFull - 4 || !ensureBuffer(static_cast<uint32_t>(rest) + 4)) {
        if (log) log->LogError("Out of memory reading file after header");
        return false;
    }
    std::memset(m_data, 0, static_cast<size_t>(rest) + 4);
    if (!f.readFully(m_data, rest, got, log) || got != rest) {
        if (log) log->LogError("Failed to read the entire file");
        return false;
    }
    // Set only after the full read; until then the length is 0 from clear(), so a failed read
    // leaves the buffer empty.
    m_length = static_cast<uint32_t>(rest);
    return true;
}

bool DataBuffer::saveToFileUtf8(const char* utf8Path, LogBase* log) const {
    XString path;
    path.setFromUtf8(utf8Path ? utf8Path : "");
    return replaceWholeFile(path, m_data, m_length, log);
}

} // namespace tessaro
