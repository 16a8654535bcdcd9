// Writing one entry: the local header, the data through the entry pipeline,
// then the header patched in place once CRC and sizes are known; and later
// the central record from what that write cached.
#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/SourceWatch.h"
#include "core/os/UnixTime.h"
#include "core/output/Output.h"
#include "core/pipeline/ZipCryptParams.h"
#include "core/stream/MemDataObjSource.h"
#include "core/stream/MemoryData.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/ByteOrder.h"
#include "platform/errors.h"
#include "platform/listedsource.h"
#include "zip/archive/ClsZip2.h"
#include "zip/crypt/ZipPasswordBytes.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/entry/MappedData.h"
#include "zip/format/TSZ_DirectoryEntry2.h"
#include "zip/format/ZipLocalHeader.h"
#include "zip/pipeline/ZipPipeline.h"
#include "zip/read/ZipWalkEntry.h"

#include <cstring>
#include <memory>
#include <optional>

namespace tessaro {

namespace {

constexpr uint32_t kOwnMarker = 0xAB39F277u;
constexpr uint64_t kCopyAsBlock = 500000;
constexpr uint16_t kHostUnix = 3;

// Room for deflate's growth on data that does not compress, so that an entry
// whose compressed size might pass 4 GiB gets its Zip64 field up front (a
// header cannot grow once the data follows it).
bool mayNeedZip64(uint64_t size) {
    return size + size / 128 + 65536 >= 0xFFFFFFFFull;
}

void currentDos(uint16_t& date, uint16_t& time) {
    FileTime64 now;
    now.setCurrentLocal();
    if (!now.toDosDateTime(&date, &time)) date = time = 0;
}

// A time past either end of the DOS range keeps the nearest end (Info-ZIP
// stores early files as 1980-01-01) rather than the time of the write.
void nearestDosEnd(const FileTime64& t, uint16_t& date, uint16_t& time) {
    const bool early = fileTimeToUnixTime(t.get64(), nullptr) < 315532800; // 1980-01-01
    date = early ? 0x21 : static_cast<uint16_t>(127 << 9 | 12 << 5 | 31);
    time = early ? 0 : static_cast<uint16_t>(23 << 11 | 59 << 5 | 29);
}

bool writeBytes(Output* out, const void* p, uint32_t n, LogBase& log) {
    return n == 0 || out->write(p, n, 1, nullptr, log) == 1;
}

bool isTextName(const StringBuffer& name) {
    return name.endsWithIgnoreCase(".txt") || name.endsWithIgnoreCase(".xml") ||
           name.endsWithIgnoreCase(".html") || name.endsWithIgnoreCase(".htm");
}

// Name and comment lengths are 16-bit fields: a longer text is refused
// rather than written with a length that wraps.
bool fitsSixteenBits(const StringBuffer& text, const char* refusal, LogBase& log) {
    if (text.getSize() <= 0xFFFF) return true;
    log.LogError(refusal);
    log.LogDataLong("byteLength", text.getSize());
    return false;
}

void aesExtra(unsigned char b[11], int32_t keyLength, uint16_t method) {
    bytes::store16le(b, 0x9901);
    bytes::store16le(b + 2, 7);
    bytes::store16le(b + 4, 2);
    b[6] = 'A';
    b[7] = 'E';
    b[8] = static_cast<unsigned char>(keyLength == 192 ? 2 : keyLength == 256 ? 3 : 1);
    bytes::store16le(b + 9, method);
}

} // namespace

bool ClsZipEntry2::getCryptParams(ZipCryptParams& out, LogBase& log) const {
    if (!isValid() || !m_zip) return true;
    out.m_encryptionKind = m_zip->m_encryption;
    out.m_encrypt = m_zip->m_passwordProtect ? 1 : 0;
    out.m_keyLength = m_zip->m_encryptKeyLength;
    XString pw;
    m_zip->get_EncryptPassword(pw);
    // Nothing to wipe in an empty password (and wiping is not free).
    if (pw.getSizeUtf8() == 0) return true;
    StringBuffer bytes;
    bool ok = true;
    if (out.m_encryptionKind != 0 || out.m_encrypt != 0)
        ok = zipPasswordBytes(pw, out.m_encryptionKind, m_zip->m_oemCodePage, bytes, &log);
    out.setPassword(bytes.getString());
    bytes.blankAndClear();
    pw.secureClear();
    return ok;
}

void ClsZipEntry2::setTextFlag(bool on) {
    m_textFlagSet = 1;
    m_textFlag = on ? 1 : 0;
}

bool ClsZipEntry2::nameForArchive(int32_t codePage, StringBuffer& out, bool& utf8) const {
    out.clear();
    StringBuffer name;
    getFileName(name);
    name.replaceCharUtf8('\\', '/');
    if (name.getSize() == 0) return false;
    if ((m_type == kMapped || m_type == kData) && m_zip) {
        if (m_zip->m_discardPaths) {
            const char* slash = std::strrchr(name.getString(), '/');
            if (slash && slash[1]) name.setString(slash + 1);
        }
        if (m_zip->pathPrefix().getSizeUtf8() > 0) {
            StringBuffer prefixed(m_zip->pathPrefix().getUtf8());
            prefixed.replaceCharUtf8('\\', '/');
            prefixed.appendSb(name);
            name.setString(prefixed.getString());
        }
    }
    if ((m_type == kFile || m_type == kNewDir) && isDirectory() && name.lastChar() != '/')
        name.appendChar('/');
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.getString());
    const auto n = static_cast<uint32_t>(name.getSize());
    // 7-bit names read the same in every code page: no flag unless the
    // archive asks for UTF-8 throughout. Any other name goes as UTF-8 with
    // flag bit 11, whatever the code page: readers take a name without the
    // flag in a code page of their own choosing (the OEM one, or the bytes
    // as they stand for entries made on Unix), so no code page we could
    // write reads back the same in all of them. A name that is no UTF-8 (a
    // file name from disk in another encoding) keeps its bytes, unflagged,
    // as they were on disk.
    const bool ascii = bytesAre7bit(bytes, n);
    utf8 = (codePage == 65001 || !ascii) && isWellFormedUtf8(bytes, n);
    return out.appendSb(name);
}

uint16_t ClsZipEntry2::madeByForName(uint16_t madeBy, bool utf8) {
    // Debian's unzip reads the names of entries made on MS-DOS (host 0) in
    // the OEM code page even when flag bit 11 says UTF-8; as made on NTFS
    // (host 11, whose attributes are the same DOS ones) unzip, 7z, bsdtar
    // and python3 all read them as UTF-8.
    constexpr uint16_t kHostNtfs = 11;
    if (!utf8 || (madeBy >> 8) != 0) return madeBy;
    return static_cast<uint16_t>((kHostNtfs << 8) | (madeBy & 0xFF));
}

bool ClsZipEntry2::zipEntry(Output* out, uint64_t& offset, ProgressMonitor* monitor, LogBase& log,
                            uint64_t& compressedSize, uint32_t& crc, int32_t codePage,
                            bool& fileNotFound, bool& accessDenied, bool verbose) {
    compressedSize = 0;
    crc = 0;
    if (!isValid()) return false;
    if (m_type == kSkipped) return true;
    if (!out) {
        log.LogError("NULL output in zipEntry");
        return false;
    }
    static const char* const kContexts[] = {"ZipMappedEntry", "ZipFileEntry", "ZipDataEntry", "",
                                            "ZipNewDirEntry"};
    std::optional<LogContextExitor> ctx;
    if (verbose) ctx.emplace(log, kContexts[m_type]);
    return writeLocal(out, offset, monitor, log, compressedSize, crc, codePage, fileNotFound,
                      accessDenied, verbose);
}

// What the steps of one local write share: the call's arguments, what the
// entry is (size, times, attributes, source) and where its header lies.
struct ClsZipEntry2::LocalWrite {
    Output* out;
    uint64_t& offset;
    ProgressMonitor* monitor;
    LogBase& log;
    bool verbose;

    ZipCryptParams crypt{};
    int32_t encryption = 0;
    bool protect = false;
    int32_t keyLength = 0;
    StringBuffer name{};
    bool utf8 = false;

    bool dir = false;
    uint64_t usize = 0;
    uint16_t dosDate = 0;
    uint16_t dosTime = 0;
    uint32_t extAttr = 0;
    uint16_t madeBy = 45;
    ZipPipeline pipe{};
    // The archive's bytes, for a mapped entry only.
    MappedData md{};
    bool sourceCompressed = false;
    bool keepsBytes = false; // a mapped copy whose compressed bytes pass unchanged
    uint32_t savedCrc = 0;
    uint16_t method = 0;
    uint16_t realMethod = 0;
    bool wz = false;
    bool own = false;

    ZipLocalHeader h{};
    bool zip64 = false;
    int64_t headerPos = 0;
    uint64_t localOffset = 0;
    int64_t zip64Pos = -1;
    int64_t ownPos = -1;
    uint64_t csize = 0;
    uint32_t dataCrc = 0;
    // A file's state before the pipeline opens it, checked once it is read.
    SourceWatch watch{};
    bool watched = false;
};

bool ClsZipEntry2::writeLocal(Output* out, uint64_t& offset, ProgressMonitor* monitor, LogBase& log,
                              uint64_t& compressedSize, uint32_t& crc, int32_t codePage,
                              bool& fileNotFound, bool& accessDenied, bool verbose) {
    m_cache.reset();
    setWritten(false);
    if (!m_zip) {
        log.LogError(m_type == kMapped ? "Internal Error: cannot write mapped entry"
                                       : "Failed to Zip: reason = 1 (no back ref)");
        return false;
    }
    if (m_type == kMapped && !m_walk) {
        log.LogError("Internal Error: cannot write mapped entry");
        return false;
    }
    if (m_type == kFile && sourcePath()[0] == '\0') {
        log.LogError("Failed to Zip: reason = 5");
        return false;
    }
    LocalWrite w{out, offset, monitor, log, verbose};
    if (!getCryptParams(w.crypt, log)) return false;
    w.encryption = w.crypt.m_encryptionKind;
    w.protect = w.crypt.m_encrypt != 0;
    w.keyLength = w.crypt.m_keyLength;

    if (!nameForArchive(codePage, w.name, w.utf8)) {
        log.LogError("Failed to Zip: reason = 3");
        return false;
    }
    if (!fitsSixteenBits(
            w.name, "The entry name is longer than a zip record can hold (65,535 bytes).", log))
        return false;
    StringBuffer comment;
    getComment(comment);
    if (!fitsSixteenBits(
            comment, "The entry comment is longer than a zip record can hold (65,535 bytes).", log))
        return false;

    w.dir = isDirectory();
    w.method = m_method;
    w.realMethod = m_method;
    if (m_type == kFile) {
        if (auto done = describeFileSource(w, fileNotFound, accessDenied)) return *done;
    } else if (m_type == kData) {
        describeDataSource(w);
    } else if (m_type == kNewDir) {
        w.dir = true;
        currentDos(w.dosDate, w.dosTime);
        w.extAttr = 0x10;
    } else if (!describeMappedSource(w)) {
        return false;
    }
    w.wz = w.encryption == 4 && !w.dir;
    w.own = w.encryption >= 1 && w.encryption <= 3 && !w.dir;
    if (!w.wz && !w.dir && w.usize == 0) w.method = 0;
    if (w.dir) w.method = 0;

    if (!writeProvisionalHeader(w)) return false;
    if (w.dir) {
        if (verbose) log.LogInfo("This is a directory entry.");
        cacheWritten(w, 0, 0);
        return true;
    }
    const bool ok = writeEntryData(w);
    const bool rewritten = rewriteLocalHeader(w) && ok;
    compressedSize = w.csize;
    crc = w.dataCrc;
    if (!ok || !rewritten) return false;
    cacheWritten(w, w.csize, w.dataCrc);
    return true;
}

// A file on disk: its times, attributes and Unix mode, and the pipeline
// pointed at it. A directory left out by discarded paths ends the write.
std::optional<bool> ClsZipEntry2::describeFileSource(LocalWrite& w, bool& fileNotFound,
                                                     bool& accessDenied) {
    LogBase& log = w.log;
    const int32_t E = w.encryption;
    // Everything stored of it (kind, times, attributes, mode, size) comes
    // from the listed node, reached below the root held for the write: a
    // file through its open handle, a folder by a look from its folder.
    platform::FileState st;
    if (w.dir) {
        const platform::ListedOpen r = lookListedSource(st);
        if (r != platform::ListedOpen::Folder) {
            fileNotFound = r == platform::ListedOpen::Missing;
            log.LogError("What was added as a folder is no longer one.");
            log.LogData("path", sourcePath());
            log.LogData("reason", "gone, or a link or file stands there or on its way");
            return false;
        }
        if (m_zip->m_discardPaths) {
            setWritten(true);
            return true;
        }
    } else {
        if (!openListedSource(w.watch, log)) {
            fileNotFound = w.watch.result() == platform::ListedOpen::Missing;
            if (w.watch.result() == platform::ListedOpen::Folder)
                log.LogError("What was added as a file is now a folder.");
            else if (w.watch.result() == platform::ListedOpen::NotRegular)
                log.LogError("Not a regular file or directory (a FIFO, socket or device); it is "
                             "not opened.");
            // Unreadable: skipped where the caller lets access-denied files go.
            accessDenied = w.watch.result() == platform::ListedOpen::Failed &&
                           platform::getLastError() == platform::kErrorAccessDenied;
            return false;
        }
        w.watched = true;
        st = w.watch.state();
    }
    FileTime64 t;
    t.set64(platform::fileTimeOfNs(w.dir ? st.bornNs : st.modifiedNs));
    // A time with no local form is treated as one DOS cannot hold.
    const bool local = t.toLocal();
    if (m_fileTimeOle != 0.0)
        oleDateToDosDateTime(m_fileTimeOle, &w.dosDate, &w.dosTime);
    else if (!local)
        currentDos(w.dosDate, w.dosTime);
    else if (!t.toDosDateTime(&w.dosDate, &w.dosTime))
        nearestDosEnd(t, w.dosDate, w.dosTime);
    std::string leaf = sourcePath();
    while (leaf.size() > 1 && (leaf.back() == '/' || leaf.back() == '\\'))
        leaf.pop_back();
    if (const size_t sep = leaf.find_last_of("/\\"); sep != std::string::npos)
        leaf.erase(0, sep + 1);
    w.extAttr = platform::attributesOfState(st, leaf.c_str());
    // Beside the DOS bits, the Unix mode in the upper half, read as such
    // when the record says made on Unix, whatever code page the name is
    // in: the tools then take a name without flag 11 as the bytes it
    // is, and all agree on it.
    if (st.mode != 0) {
        w.extAttr |= (st.mode & 0xFFFFu) << 16;
        w.madeBy = (kHostUnix << 8) | 45;
    }
    w.usize = w.dir ? 0 : static_cast<uint64_t>(w.watch.size());
    const char* dot = std::strrchr(w.name.getString(), '.');
    if (!w.dir && (E < 1 || E > 3) && dot && m_zip->isStoredExtension(dot + 1)) w.method = 0;
    if (E >= 1 && E <= 3) w.method = 8;
    if (!w.dir) {
        w.pipe.setSourceFile(w.watch);
        if (w.usize == 0) w.pipe.setSourceFileEmpty();
    }
    w.realMethod = w.method;
    return std::nullopt;
}

// Bytes in memory: the set time or now, and the pipeline reading them.
void ClsZipEntry2::describeDataSource(LocalWrite& w) {
    if (m_dataTimeSet) {
        w.dosDate = m_dataDosDate;
        w.dosTime = m_dataDosTime;
    } else {
        currentDos(w.dosDate, w.dosTime);
    }
    w.extAttr = 0x80;
    w.usize = m_data ? m_data->getSize() : 0;
    if (w.encryption != 0) w.method = 8;
    if (w.usize > 0) w.pipe.setSourceMemory(m_data->getData(), static_cast<uint32_t>(w.usize));
    w.realMethod = w.method;
}

// An entry read from an archive: its records' times and sizes, and the
// pipeline pointed at its stored bytes.
bool ClsZipEntry2::describeMappedSource(LocalWrite& w) {
    LogBase& log = w.log;
    const int32_t E = w.encryption;
    const bool P = w.protect;
    const ZipWalkEntry& walk = *m_walk;
    // The entry as its central record lists it (every field: method, flags,
    // sizes, CRC, time, name): a data descriptor or local header that says
    // otherwise is not what readers take it for.
    (void)dosStamp(w.dosDate, w.dosTime);
    w.extAttr = walk.m_central.m_externalAttributes;
    w.usize = walk.listedUncompressedSize();
    const uint64_t csize = walk.listedCompressedSize();
    // When the local header (or descriptor) says otherwise on the sizes,
    // which of the two the stored bytes fit is unknown: copied under the
    // central sizes they may be cut, under the local ones readers disagree.
    // Refused instead, as are records that name different entries or
    // disagree on WinZip AES.
    const bool sizesDiffer = !w.dir && walk.sizesDiffer();
    const char* unreadable = walk.unreadableDisagreement();
    if (sizesDiffer || unreadable) {
        StringBuffer name;
        getFileName(name);
        log.LogError("The entry's local and central records disagree; it is not copied.");
        if (unreadable) log.LogError(unreadable);
        log.LogData("filename", name.getString());
        log.LogDataInt64("centralCompressedSize", static_cast<int64_t>(csize));
        log.LogDataInt64("localCompressedSize", static_cast<int64_t>(walk.getCompressedSize64()));
        log.LogDataInt64("centralSize", static_cast<int64_t>(w.usize));
        log.LogDataInt64("localSize", static_cast<int64_t>(walk.getUncompressedSize64()));
        log.LogDataLong("centralMethod", walk.listedMethod());
        log.LogDataLong("localMethod", walk.m_local.m_method);
        return false;
    }
    const uint16_t oldMethod = walk.listedMethod();
    w.realMethod = this->realMethod();
    w.method = w.realMethod;
    // A method set on the entry (stored or deflated) is written, where the
    // data is one of those two the pipeline can turn into the other.
    const bool methodSet = m_method != (oldMethod & 0xFF);
    if (methodSet && (m_method == 0 || m_method == 8) && (w.realMethod == 0 || w.realMethod == 8))
        w.method = m_method;
    // Traditional encryption deflates, unless the entry was set to stored.
    if (P && !(E == 4 && !w.dir) && !(methodSet && w.method == 0)) w.method = w.usize == 0 ? 0 : 8;
    if (!w.dir && csize > 0) {
        if (!openMappedImage(w.md, log) || !setMappedSource(w.pipe, w.md, kCopyAsBlock, log)) {
            log.LogError("Failed to access data to write mapped Zip entry.");
            return false;
        }
        if (w.verbose) log.LogInfo(w.md.range ? "Using MDOB.." : "Copying compressed data.");
    }
    w.sourceCompressed = w.realMethod != 0;
    if (oldMethod != 99) w.savedCrc = walk.listedCrc();
    w.keepsBytes = E == 0 && !P && walk.m_encryption == 0 && !(walk.listedFlags() & 1) &&
                   w.method == w.realMethod;
    // Bytes that are decoded on the way, or whose local header says other
    // than the central record, are first shown to decode as the central
    // record lists them (size and CRC): a copy never answers success with
    // data other than what the entry reads as.
    if (w.dir || (csize == 0 && w.usize == 0) || (w.keepsBytes && !walk.recordsDiffer()))
        return true;
    // A copy that decodes the bytes anyway checks them in that same pass;
    // one that passes deflated bytes through unchanged (or data of another
    // method, or the own scheme's, whose CRC is its encrypted layer's) reads
    // them once on its own.
    const bool passesThrough =
        w.realMethod != 0 && w.method != 0 && E == 0 && !P && walk.m_encryption == 0;
    const bool ownScheme = walk.m_encryption >= 1 && walk.m_encryption <= 3;
    if (passesThrough || ownScheme || (w.realMethod != 0 && w.realMethod != 8))
        return readsAsListed(log);
    // WinZip AES of vendor version 2 keeps no CRC; its authentication code
    // stands for one.
    w.pipe.expectPlain(w.usize, walk.listedCrc(),
                       !(walk.m_encryption == 4 && walk.listedCrc() == 0));
    return true;
}

bool ClsZipEntry2::readsAsListed(LogBase& log) {
    Output discard;
    if (inflateToOutput(&discard, nullptr, log)) return true;
    StringBuffer name;
    getFileName(name);
    log.LogError("The entry does not read as its central record lists it; it is not copied.");
    log.LogData("filename", name.getString());
    return false;
}

// The local header, first with provisional sizes.
bool ClsZipEntry2::writeProvisionalHeader(LocalWrite& w) {
    const bool P = w.protect;
    ZipLocalHeader& h = w.h;
    h.m_versionNeeded = w.dir ? 10 : 20;
    uint16_t flags = 0;
    if (w.wz || (P && !w.own && !w.dir && w.encryption == 0 && w.usize > 0)) flags |= 1;
    if (w.utf8) flags |= 0x800;
    h.m_flags = flags;
    h.m_method = w.wz ? 99 : w.method;
    h.m_dosTime = w.dosTime;
    h.m_dosDate = w.dosDate;
    h.m_nameLength = static_cast<uint16_t>(w.name.getSize());
    w.zip64 = !w.dir && mayNeedZip64(w.usize);
    h.m_extraLength = static_cast<uint16_t>((w.zip64 ? 20 : 0) + (w.wz ? 11 : w.own ? 20 : 0));
    h.m_uncompressedSize = w.usize;
    w.headerPos = w.out->getPosition();
    w.localOffset = w.offset;
    DataBuffer rec;
    // Written 32-bit here; the Zip64 field carries the real values.
    ZipLocalHeader first = h;
    if (w.zip64) first.m_uncompressedSize = first.m_compressedSize = 0xFFFFFFFFull;
    first.write(rec);
    rec.append(w.name.getString(), static_cast<uint32_t>(w.name.getSize()));
    if (w.zip64) {
        w.zip64Pos = w.headerPos + static_cast<int64_t>(rec.getSize());
        unsigned char z[20];
        bytes::store16le(z, 1);
        bytes::store16le(z + 2, 16);
        bytes::store64le(z + 4, w.usize);
        bytes::store64le(z + 12, w.usize);
        rec.append(z, 20);
    }
    if (w.wz) {
        unsigned char a[11];
        aesExtra(a, w.keyLength, static_cast<uint16_t>(w.usize == 0 ? 0 : w.method));
        rec.append(a, 11);
    } else if (w.own) {
        w.ownPos = w.headerPos + static_cast<int64_t>(rec.getSize());
        rec.appendCharN(0, 20);
    }
    if (!writeBytes(w.out, rec.getData(), rec.getSize(), w.log)) return false;
    w.offset += rec.getSize();
    return true;
}

// What the central record is later made from.
void ClsZipEntry2::cacheWritten(const LocalWrite& w, uint64_t compressedSize, uint32_t crc) {
    m_cache = std::make_unique<ZipEntryCache>();
    m_cache->dosTime = w.dosTime;
    m_cache->dosDate = w.dosDate;
    m_cache->compressedSize = compressedSize;
    m_cache->uncompressedSize = w.usize;
    m_cache->externalAttributes = w.extAttr;
    m_cache->madeBy = w.madeBy;
    m_cache->localHeaderOffset = w.localOffset;
    m_cache->crc = crc;
    m_cache->bitFlags = w.h.m_flags;
    m_cache->method = w.wz ? 99 : w.method;
    m_cache->realMethod = w.method;
    m_cache->directory = w.dir;
    setWritten(true);
}

// The data through the entry pipeline; false when the pipeline failed.
bool ClsZipEntry2::writeEntryData(LocalWrite& w) {
    LogBase& log = w.log;
    const bool P = w.protect;
    bool ok = true;
    if (w.usize > 0 || w.wz || (m_type == kMapped && w.sourceCompressed)) {
        ZipPipeline& pipe = w.pipe;
        pipe.setLevel(m_level);
        pipe.setProgress(w.monitor);
        pipe.setTempDir(m_zip->tempDir().getUtf8());
        pipe.copyFrom(w.crypt);
        if (!w.wz && !w.own && !(P && w.usize > 0)) {
            pipe.m_encryptionKind = 0;
            pipe.m_encrypt = 0;
        }
        if (w.wz) pipe.m_encrypt = 0;
        pipe.setOutput(w.out);
        pipe.setSourceCompressed(w.sourceCompressed);
        pipe.setDestCompressed(w.method != 0);
        static const int32_t kCalledFrom[] = {18906, 18907, 18902, 0, 0};
        ok = pipe.runZipPipeline(w.dataCrc, log, kCalledFrom[m_type], w.verbose);
        w.csize = pipe.getBytesOut();
        // Bytes carried over unchanged keep the CRC they were stored with,
        // so damage in the source stays visible in the copy.
        if (w.keepsBytes) {
            if (ok && !w.sourceCompressed && w.dataCrc != w.savedCrc) {
                log.LogInfo("The copied entry's data does not match its stored CRC.");
                log.LogData("filename", w.name.getString());
            }
            w.dataCrc = w.savedCrc;
        }
    }
    if (w.wz) w.dataCrc = 0;
    // A file is stored only as the state it had throughout the read: one
    // cut, grown, rewritten or replaced meanwhile fails the entry.
    if (ok && w.watched) ok = w.watch.unchanged(w.pipe.getBytesIn(), log);
    return ok;
}

// The header again, in place, with the final CRC and sizes; false when it
// could not be rewritten or the sizes outgrew it.
bool ClsZipEntry2::rewriteLocalHeader(LocalWrite& w) {
    LogBase& log = w.log;
    Output* out = w.out;
    const int64_t endPos = out->getPosition();
    w.offset += w.csize;
    ZipLocalHeader& h = w.h;
    h.m_crc = w.dataCrc;
    h.m_compressedSize = w.csize;
    h.m_uncompressedSize = w.usize;
    h.m_flags &= 0x8F7;
    bool fits = true;
    if (!w.zip64 && (w.csize >= 0xFFFFFFFFull || w.usize >= 0xFFFFFFFFull)) {
        log.LogError("The entry grew past 4 GiB without room for its Zip64 field.");
        fits = false;
    }
    DataBuffer again;
    ZipLocalHeader second = h;
    if (w.zip64) second.m_uncompressedSize = second.m_compressedSize = 0xFFFFFFFFull;
    second.write(again);
    bool rewritten = out->seekAbsolute(w.headerPos, log) &&
                     writeBytes(out, again.getData(), again.getSize(), log);
    if (rewritten && w.zip64) {
        unsigned char z[16];
        bytes::store64le(z, w.usize);
        bytes::store64le(z + 8, w.csize);
        rewritten = out->seekAbsolute(w.zip64Pos + 4, log) && writeBytes(out, z, 16, log);
    }
    if (rewritten && w.own) {
        unsigned char b[20];
        bytes::store32le(b, kOwnMarker);
        bytes::store32le(b + 4, 0);
        bytes::store32le(b + 8, static_cast<uint32_t>(w.encryption));
        bytes::store32le(b + 12, static_cast<uint32_t>(w.keyLength));
        bytes::store32le(b + 16, 0);
        rewritten = out->seekAbsolute(w.ownPos, log) && writeBytes(out, b, 20, log);
    }
    rewritten = out->seekAbsolute(endPos, log) && rewritten;
    if (!rewritten) log.LogError("Failed to rewrite the local header.");
    return rewritten && fits;
}

bool ClsZipEntry2::zipDirEntry(Output* out, uint64_t& offset, LogBase& log, int32_t codePage,
                               uint64_t baseOffset, bool verbose) {
    if (!isValid()) return false;
    if (m_type == kSkipped) {
        if (verbose) log.LogInfo("Zip dir entry type equals 3.");
        return true;
    }
    if (!out) {
        log.LogError("NULL output in zipDirEntry");
        return false;
    }
    if (m_type > kNewDir) {
        log.LogError("Invalid internal dir entry type");
        log.LogDataLong("type", m_type);
        return false;
    }
    if (!m_cache) {
        log.LogError(m_type == kMapped
                         ? "Internal error: No cache setup for writing mapped directory entry"
                         : "No cache setup for writing file directory entry");
        return false;
    }
    if (!m_zip) {
        log.LogError("No Zip back-pointer for writing file directory entry");
        return false;
    }
    static const char* const kDirContexts[] = {"ZipMappedDirEntry", "ZipFileDirEntry",
                                               "ZipDataDirEntry", "", "ZipNewDirDirEntry"};
    std::optional<LogContextExitor> ctx;
    if (verbose) ctx.emplace(log, kDirContexts[m_type]);
    StringBuffer name;
    bool utf8 = false;
    if (!nameForArchive(codePage, name, utf8)) {
        log.LogError("No filename while writing Zip file directory entry");
        return false;
    }
    const ZipEntryCache& c = *m_cache;
    if (verbose) {
        log.LogDataLong("passwordProtected", m_zip->m_passwordProtect ? 1 : 0);
        log.LogDataLong("encryption", m_zip->m_encryption);
        log.LogHex("cachedBitflags", c.bitFlags);
        log.LogDataInt64("uncompressedSize64", static_cast<int64_t>(c.uncompressedSize));
    }
    TSZ_DirectoryEntry2 d;
    if (m_type == kMapped && m_walk) d = m_walk->m_central;
    d.m_signature = TSZ_DirectoryEntry2::kSignature;
    d.m_versionMadeBy =
        madeByForName(m_type == kMapped && m_walk ? d.m_versionMadeBy : c.madeBy, utf8);
    d.m_versionNeeded = c.directory ? 10 : 20;
    d.m_flags = static_cast<uint16_t>((c.bitFlags & 0x1) | (utf8 ? 0x800 : 0));
    d.m_method = c.method;
    d.m_dosTime = c.dosTime;
    d.m_dosDate = c.dosDate;
    d.m_crc = c.directory ? 0 : c.crc;
    d.m_compressedSize = c.compressedSize;
    d.m_uncompressedSize = c.uncompressedSize;
    d.m_localHeaderOffset = c.localHeaderOffset + baseOffset;
    d.m_externalAttributes = c.externalAttributes;
    d.m_diskNumberStart = 0;
    if (m_type != kMapped) {
        StringBuffer plain;
        getFileName(plain);
        d.m_internalAttributes =
            isTextName(plain) ? 1 : (m_textFlagSet ? m_textFlag : (m_zip->m_textFlag ? 1 : 0));
    }
    const bool wz = c.method == 99;
    DataBuffer zip64;
    if (d.needsZip64()) d.addZip64(zip64);
    d.m_nameLength = static_cast<uint16_t>(name.getSize());
    d.m_extraLength = static_cast<uint16_t>(zip64.getSize() + (wz ? 11 : 0));
    StringBuffer comment;
    getComment(comment);
    if (!fitsSixteenBits(
            name, "The entry name is longer than a zip record can hold (65,535 bytes).", log) ||
        !fitsSixteenBits(
            comment, "The entry comment is longer than a zip record can hold (65,535 bytes).", log))
        return false;
    d.m_commentLength = static_cast<uint16_t>(comment.getSize());
    DataBuffer rec;
    d.write(rec);
    rec.append(name.getString(), static_cast<uint32_t>(name.getSize()));
    rec.appendDb(zip64);
    if (wz) {
        unsigned char a[11];
        aesExtra(a, m_zip->m_encryptKeyLength,
                 static_cast<uint16_t>(c.uncompressedSize == 0 ? 0 : c.realMethod));
        rec.append(a, 11);
    }
    rec.append(comment.getString(), d.m_commentLength);
    if (!writeBytes(out, rec.getData(), rec.getSize(), log)) return false;
    offset += rec.getSize();
    return true;
}

} // namespace tessaro
