// Bringing one entry's data out: decoded to an output, to memory or to a
// file below an extraction directory; as raw deflate bytes for another
// archive; and the password check of one entry.
#include "core/containers/HashMap.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/os/SourceWatch.h"
#include "core/os/TessaroHandle.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/pipeline/PipelineHelp.h"
#include "core/pipeline/ZipCryptParams.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/modes/PwdProtect.h"
#include "platform/filestate.h"
#include "zip/archive/ClsZip2.h"
#include "zip/crypt/WinZipAes.h"
#include "zip/crypt/ZipPasswordBytes.h"
#include "zip/decode/Implode.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/entry/MappedData.h"
#include "zip/pipeline/LimitOutput.h"
#include "zip/pipeline/ZipPipeline.h"
#include "zip/read/ZipWalkEntry.h"

#include <cstring>
#include <memory>
#include <optional>

namespace tessaro {

namespace {

// Stored bytes up to this size are read into memory in one block; larger
// ones of methods 0 and 8 stream from the archive.
constexpr uint64_t kBlockLimit = 4000000;
// The old methods decode in memory; past this their input is refused.
constexpr uint64_t kOldMethodLimit = 1ull << 30;

// Room for the intermediate inflations of encrypted data (the own scheme
// inflates an encrypted layer slightly larger than the plain data).
uint64_t intermediateLimit(uint64_t size) {
    return size + size / 8 + 65536;
}

void consume(ProgressMonitor* monitor, uint64_t n) {
    if (!monitor || n == 0) return;
    bool aborted = false;
    monitor->consumeBytes64(static_cast<int64_t>(n), aborted);
}

// The declared values: the central record's when one matched (what every
// reader goes by), else the local header's or the data descriptor's.
uint64_t declaredSize(const ZipWalkEntry& w) {
    return w.listedUncompressedSize();
}

uint32_t declaredCrc(const ZipWalkEntry& w) {
    return w.listedCrc();
}

// The mode of an entry made on Unix, when it names a regular file (or a
// directory, as asked) with some permission bit; 0 otherwise (DOS entries,
// links, devices), which leaves the DOS attribute rules in charge.
uint32_t entryUnixMode(const ZipWalkEntry& w, bool directory) {
    constexpr uint32_t kHostUnix = 3;
    if ((w.m_central.m_versionMadeBy >> 8) != kHostUnix) return 0;
    return ExtractDir::storedPermissions(w.m_central.m_externalAttributes >> 16, directory);
}

bool dosToFileTime(uint16_t dosDate, uint16_t dosTime, uint64_t& out) {
    FileTime64 local;
    local.setFromDosDateTime(dosDate, dosTime);
    FileTime64 utc;
    if (!local.localToUtc(utc)) return false;
    out = utc.get64();
    return true;
}

} // namespace

uint16_t ClsZipEntry2::realMethod() const {
    if (!isValid() || !m_walk) return m_method;
    const uint16_t m = m_walk->listedMethod();
    if (m != 99) return m;
    // The AES field names the real method, 0 (stored) included.
    return m_walk->m_encryption == 4 ? m_walk->m_aesMethod : 8;
}

bool ClsZipEntry2::openMappedImage(MappedData& md, LogBase& log) const {
    return m_zip != nullptr && md.openImage(*m_zip, m_origin.get(), log);
}

void ClsZipEntry2::sourcePassword(XString& out, int32_t& codePage) const {
    out.clear();
    codePage = 0;
    if (m_origin) {
        out.copyFromX(m_origin->decryptPassword);
        codePage = m_origin->codePage;
    } else if (m_zip) {
        m_zip->get_DecryptPassword(out);
        codePage = m_zip->m_oemCodePage;
    }
}

bool ClsZipEntry2::setMappedSource(ZipPipeline& pipe, MappedData& md, uint64_t blockLimit,
                                   LogBase& log) const {
    if (!m_walk || !m_zip) return false;
    const ZipWalkEntry& w = *m_walk;
    const uint64_t csize = w.listedCompressedSize();
    if (!md.take(w.m_dataOffset, csize, blockLimit)) return false;
    if (md.range) {
        pipe.setSourceStream(md.range.get());
        pipe.setExpectedSizes(static_cast<int64_t>(w.listedUncompressedSize()),
                              static_cast<int64_t>(csize));
    } else {
        pipe.setSourceMemory(md.block.getData(), md.block.getSize());
    }
    if (w.m_encryption != 0) {
        pipe.setSourceEncrypted(true);
        pipe.setSourceEncryption(w.m_encryption, w.m_keyLength);
        pipe.setRealMethod(realMethod());
    }
    const bool traditional = w.usesTraditionalEncryption();
    if (w.m_encryption != 0 || traditional) {
        XString dpw;
        int32_t codePage = 0;
        sourcePassword(dpw, codePage);
        StringBuffer bytes;
        const bool ok =
            zipPasswordBytes(dpw, traditional ? 0 : w.m_encryption, codePage, bytes, &log);
        pipe.setSourcePassword(bytes.getString());
        bytes.blankAndClear();
        dpw.secureClear();
        if (!ok) return false;
    }
    if (traditional)
        pipe.setSourcePasswordProtected(true, w.listedCrc(), w.listedDosTime(),
                                        (w.listedFlags() & 8) != 0);
    return true;
}

// ---------------------------------------------------------------------------
// Decoding

bool ClsZipEntry2::inflateToOutput(Output* out, ProgressMonitor* monitor, LogBase& log) {
    if (!isValid() || !out) return false;
    if (m_type == kFile) {
        if (sourcePath()[0] == '\0') {
            log.LogError("File entry is missing filename for inflate.");
            return false;
        }
        // The file's bytes only as a state it had: one that changes while
        // it is copied fails rather than give a cut or mixed copy.
        SourceWatch watch;
        if (!openListedSource(watch, log)) return false;
        std::unique_ptr<FileDataSource> src(watch.newReader(log));
        return src && src->copyToOutput(*out, monitor, &log) &&
               watch.unchanged(src->getBytesDelivered(), log);
    }
    if (m_type == kData) {
        if (!m_data) {
            log.LogError("Data object missing for inflate");
            return false;
        }
        const bool ok = m_data->getSize() == 0 || out->writeDb(*m_data, nullptr, log);
        consume(monitor, m_data->getSize());
        return ok;
    }
    if (m_type != kMapped) return false;
    if (!m_walk) {
        log.LogError("Internal error: Object is missing for inflating mapped entry");
        return false;
    }
    if (!m_zip) {
        log.LogError("Internal error: Zip object missing for inflate");
        return false;
    }
    const ZipWalkEntry& w = *m_walk;
    if (const char* why = w.unreadableDisagreement()) {
        StringBuffer name;
        getFileName(name);
        log.LogError(why);
        log.LogData("filename", name.getString());
        return false;
    }
    const uint64_t csize = w.listedCompressedSize();
    const uint64_t usize = declaredSize(w);
    const uint16_t method = realMethod();
    const bool verbose = m_zip->m_verboseLogging;
    if (verbose) {
        log.LogDataLong("encryption", w.m_encryption);
        log.LogDataInt64("compressedSize", static_cast<int64_t>(csize));
    }
    // Whatever the method, the output never takes more than the entry says
    // it holds, and the bytes it took are summed for the CRC check.
    LimitOutput limited(out, usize);
    bool ok = true;
    const bool ownLayer = w.m_encryption >= 1 && w.m_encryption <= 3;
    uint32_t ownLayerCrc = 0;
    if (csize == 0) {
        log.LogInfo("Compressed size is zero.  Nothing to inflate.");
    } else {
        MappedData md;
        if (!openMappedImage(md, log)) {
            log.LogError("Failed to access Zip contents for inflate");
            return false;
        }
        const bool oldMethod = method != 0 && method != 8;
        if (oldMethod && csize > kOldMethodLimit) {
            log.LogError("Entry too large for its compression method.");
            return false;
        }
        ZipPipeline pipe;
        pipe.setProgress(oldMethod ? nullptr : monitor);
        pipe.setTempDir(m_zip->tempDir().getUtf8());
        pipe.setInflateLimit(intermediateLimit(usize));
        if (!setMappedSource(pipe, md, oldMethod ? kOldMethodLimit : kBlockLimit, log)) {
            log.LogError("Failed to access Zip contents for inflate");
            return false;
        }
        if (verbose) log.LogDataLong("_cMethod", w.listedMethod());
        uint32_t crc = 0;
        if (!oldMethod) {
            pipe.setSourceCompressed(method == 8);
            pipe.setDestCompressed(false);
            pipe.setOutput(&limited);
            ok = pipe.runZipPipeline(crc, log, 0, verbose);
            ownLayerCrc = pipe.ownLayerCrc();
        } else {
            // The old methods decode after any encryption is removed.
            DataBuffer plain;
            const bool encrypted = w.m_encryption != 0 || (w.listedFlags() & 1);
            if (encrypted) {
                OutputDataBuffer plainOut(&plain);
                pipe.setSourceCompressed(false);
                pipe.setDestCompressed(false);
                pipe.setOutput(&plainOut);
                ok = pipe.runZipPipeline(crc, log, 0, verbose);
            } else {
                plain.takeFrom(md.block);
            }
            DataBuffer decoded;
            if (ok && method == 6) {
                Implode dec;
                dec.setInput(plain.getData(), plain.getSize());
                ok = dec.explode((w.listedFlags() & 2) != 0, (w.listedFlags() & 4) != 0, decoded,
                                 usize);
                if (!ok) log.LogError("Failed to explode data.");
            } else if (ok && method == 1) {
                Unshrink dec;
                ok = dec.unshrink(plain.getData(), plain.getSize(), decoded, usize);
                if (!ok) log.LogError("Failed to unshrink data.");
            } else if (ok) {
                log.LogError("Unsupported compression method.");
                log.LogDataLong("compressionMethod", method);
                ok = false;
            }
            ok = ok && limited.writeDb(decoded, nullptr, log);
            consume(monitor, decoded.getSize());
        }
    }
    if (ok && limited.count() != usize) {
        log.LogError("The data is shorter than the entry declares.");
        log.LogDataInt64("expected", static_cast<int64_t>(usize));
        log.LogDataInt64("received", static_cast<int64_t>(limited.count()));
        ok = false;
    }
    // WinZip AES vendor version 2 stores no CRC: its authentication code,
    // checked during decryption, stands for it.
    // The own scheme records the CRC of its encrypted layer.
    const uint32_t expected = declaredCrc(w);
    const uint32_t got = ownLayer ? ownLayerCrc : limited.crc();
    if (ok && !(w.m_encryption == 4 && expected == 0) && got != expected) {
        log.LogError("CRC-32 mismatch: the entry's data is corrupt.");
        log.LogHex("expectedCrc", expected);
        log.LogHex("computedCrc", got);
        ok = false;
    }
    return ok;
}

bool ClsZipEntry2::inflateToMemory(DataBuffer& out, ProgressMonitor* monitor, LogBase& log) {
    out.clear();
    OutputDataBuffer sink(&out);
    return inflateToOutput(&sink, monitor, log);
}

bool ClsZipEntry2::inflateToBuffer(DataBuffer& out, LogBase& log) {
    if (inflateToMemory(out, nullptr, log)) return true;
    log.LogError("Invalid compressed data to inflate");
    return false;
}

// ---------------------------------------------------------------------------
// Raw deflate bytes for another archive

bool ClsZipEntry2::compressFile(Output* out, uint64_t& compressedSize, uint32_t& crc,
                                bool& isDirectory, LogBase& log) {
    compressedSize = 0;
    crc = 0;
    isDirectory = false;
    if (!out) {
        log.LogError("Output pointer is null for compressing file.");
        return false;
    }
    if (!isValid() || !m_zip) {
        log.LogError("No zip back pointer for compressing file.");
        return false;
    }
    // The watch looks at the listed file and fails naming it.
    if (m_sourceIsDirectory) {
        isDirectory = true;
        return true;
    }
    SourceWatch watch;
    if (!openListedSource(watch, log)) return false;
    ZipPipeline pipe;
    pipe.setSourceFile(watch);
    if (watch.size() == 0) pipe.setSourceFileEmpty();
    return runWritePipeline(pipe, out, compressedSize, crc, log) &&
           watch.unchanged(pipe.getBytesIn(), log);
}

bool ClsZipEntry2::runWritePipeline(ZipPipeline& pipe, Output* out, uint64_t& compressedSize,
                                    uint32_t& crc, LogBase& log) const {
    pipe.setLevel(m_level);
    pipe.setOutput(out);
    ZipCryptParams crypt;
    if (!getCryptParams(crypt, log)) return false;
    pipe.copyFrom(crypt);
    pipe.setDestCompressed(crypt.m_encryptionKind != 0 || m_method != 0);
    const bool ok = pipe.runZipPipeline(crc, log, 0, false);
    compressedSize = pipe.getBytesOut();
    return ok;
}

bool ClsZipEntry2::compressData(Output* out, uint64_t& compressedSize, uint32_t& crc,
                                LogBase& log) {
    compressedSize = 0;
    crc = 0;
    if (!out) {
        log.LogError("Output pointer is null for compressing data.");
        return false;
    }
    if (!isValid() || !m_zip) {
        log.LogError("No zip back pointer for compressing data.");
        return false;
    }
    if (!m_data) {
        log.LogError("Data object missing for compressing data.");
        return false;
    }
    ZipPipeline pipe;
    pipe.setSourceMemory(m_data->getData(), m_data->getSize());
    return runWritePipeline(pipe, out, compressedSize, crc, log);
}

bool ClsZipEntry2::copyCompressed(DataBuffer& out, LogBase& log) {
    out.clear();
    if (!isValid()) return false;
    std::optional<LogContextExitor> ctx;
    ctx.emplace(log, "Copy");
    if (m_type == kNewDir || m_type == kSkipped) return false;
    if (isDirectory()) return true;
    PipelineHelp help;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0;
    OutputDataBuffer sink(&out);
    if (m_type == kData) {
        if (!m_data) {
            log.LogError("Data object missing for compressing data.");
            return false;
        }
        if (m_data->getSize() == 0) return true;
        return help.deflateMemToOutput(m_data->getData(), m_data->getSize(), &sink, false, crc,
                                       csize, usize, m_level, log);
    }
    if (m_type == kFile) {
        if (sourcePath()[0] == '\0') {
            log.LogError("File entry is missing filename for inflate.");
            return false;
        }
        SourceWatch watch;
        if (!openListedSource(watch, log)) return false;
        std::unique_ptr<FileDataSource> src(watch.newReader(log));
        if (!src) return false;
        uint32_t adler = 0;
        return help.deflateSourceToOutput(src.get(), &sink, false, crc, false, adler, csize, usize,
                                          m_level, log) &&
               watch.unchanged(usize, log);
    }
    // A mapped entry.
    if (!m_zip || !m_walk) {
        log.LogError("No zip back pointer for copying compressed data.");
        return false;
    }
    const ZipWalkEntry& w = *m_walk;
    const uint64_t stored = w.listedCompressedSize();
    if (stored == 0) return true;
    // Bytes whose local header says otherwise are passed on only once they
    // decode as the central record lists them.
    const bool plainDeflate = w.listedMethod() == 8 && w.m_encryption == 0 &&
                              (w.listedFlags() & 1) == 0 && !w.recordsDiffer() &&
                              !w.sizesDiffer() && w.unreadableDisagreement() == nullptr;
    if (plainDeflate) {
        MappedData md;
        if (!openMappedImage(md, log) || !md.readBlock(w.m_dataOffset, stored)) {
            log.LogError("Failed to access Zip contents for copying compressed");
            return false;
        }
        out.takeFrom(md.block);
        return true;
    }
    // Stored, old-method or encrypted data would not inflate as it stands:
    // decode it and deflate the plain bytes.
    DataBuffer plain;
    if (!inflateToMemory(plain, nullptr, log)) return false;
    if (plain.getSize() == 0) return true;
    return help.deflateMemToOutput(plain.getData(), plain.getSize(), &sink, false, crc, csize,
                                   usize, m_level, log);
}

// ---------------------------------------------------------------------------
// Password check

bool ClsZipEntry2::verifyPassword(bool& notEncrypted, LogBase& log) {
    notEncrypted = true;
    if (!isValid()) {
        log.LogError("Entry not constructed!");
        return false;
    }
    if (m_type != kMapped || !m_walk) {
        log.LogInfo("Not a mapped entry");
        return false;
    }
    if (!m_zip) {
        log.LogError("No zip back pointer for verifying password.");
        return false;
    }
    const ZipWalkEntry& w = *m_walk;
    XString dpw;
    int32_t codePage = 0;
    sourcePassword(dpw, codePage);
    struct Wipe {
        XString& s;
        ~Wipe() { s.secureClear(); }
    } wipe{dpw};
    if (w.m_encryption == 4) {
        log.LogInfo("Checking WinZip AES entry...");
        MappedData md;
        const uint64_t csize = w.listedCompressedSize();
        if (!openMappedImage(md, log) ||
            !md.readBlock(w.m_dataOffset, csize < 2000 ? csize : 2000)) {
            log.LogError("Failed to access zip data");
            return false;
        }
        bool badPassword = false;
        StringBuffer bytes;
        if (!zipPasswordBytes(dpw, 4, codePage, bytes, &log)) return false;
        const bool ok = WinZipAes::checkPassword(
            md.block.getData(), md.block.getSize(), bytes.getString(),
            WinZipAes::strengthForKeyLength(w.m_keyLength), log, badPassword);
        bytes.blankAndClear();
        if (ok || badPassword) notEncrypted = false;
        return ok;
    }
    if (w.usesTraditionalEncryption()) {
        log.LogInfo("Checking password-protected entry...");
        notEncrypted = false;
        StringBuffer bytes;
        if (!w.m_encryptionHeader || w.m_encryptionHeader->getSize() < 12 ||
            !zipPasswordBytes(dpw, 0, codePage, bytes, &log))
            return false;
        PwdProtect p;
        p.setPassword(bytes.getString(), log);
        bytes.blankAndClear();
        p.initKeys();
        return p.checkEncryptionHeader(w.m_encryptionHeader->getData(), w.listedDosTime(),
                                       w.listedCrc(), (w.listedFlags() & 8) != 0, log);
    }
    return false;
}

// ---------------------------------------------------------------------------
// To a file below the extraction directory

bool ClsZipEntry2::extractPath(bool discardPaths, std::string& out, LogBase* log) const {
    out.clear();
    StringBuffer name;
    getFileName(name);
    // The name is used as it is: * < > ? | are name characters here, and
    // so is "\\" in a name made on Unix; names made on DOS and Windows use
    // it between folders (as do names given to this library).
    std::string raw(name.getString(), name.getSize());
    const bool backslashSeparates =
        m_type != kMapped || !m_walk || m_walk->m_central.madeOnDosOrWindows();
    bool endsInSlash = false;
    const EntryNameFault fault = cleanEntryName(raw, out, &endsInSlash, backslashSeparates);
    // "./" and the like name the base itself: nothing to make.
    if (fault == EntryNameFault::Empty && isDirectory() && !raw.empty()) {
        out.clear();
        return true;
    }
    if (fault != EntryNameFault::None) {
        if (log) {
            log->LogError("Refusing an entry name that would leave the extraction directory.");
            log->LogData("entryName", name.getString());
            log->LogData("reason", entryNameFaultText(fault));
        }
        out.clear();
        return false;
    }
    if (discardPaths) {
        const size_t slash = out.rfind('/');
        if (slash != std::string::npos) out.erase(0, slash + 1);
    }
    return true;
}

bool ClsZipEntry2::inflateEntry(ExtractDir& dir, bool discardPaths, bool clearReadOnly,
                                bool verbose, LogBase& log, ProgressMonitor* monitor,
                                HashMap* failedDirs, int32_t& extracted) {
    if (!isValid()) {
        log.LogError("Zip entry not constructed for inflation.");
        return false;
    }
    if (m_type == kMapped) {
        std::optional<LogContextExitor> ctx;
        if (verbose) ctx.emplace(log, "InflateFromMapped");
        return extractMapped(dir, discardPaths, clearReadOnly, verbose, log, monitor, failedDirs,
                             extracted);
    }
    if (m_type != kFile && m_type != kData) return false;
    StringBuffer name;
    getFileName(name);
    if (name.getSize() == 0) {
        log.LogError(m_type == kFile ? "File entry is missing filename for inflate."
                                     : "Data entry is missing filename for inflate.");
        return false;
    }
    if (m_type == kData && !m_data) {
        log.LogError("Data object missing for inflate");
        return false;
    }
    if (m_type == kFile && sourcePath()[0] == '\0') {
        log.LogError("Full filename missing for inflate.");
        return false;
    }
    std::string rel;
    if (!extractPath(discardPaths, rel, &log)) return false;
    if (isDirectory()) {
        if (discardPaths || rel.empty()) return true;
        return dir.createDirectory(rel, nullptr, &log);
    }
    StagedFile file;
    if (!file.begin(dir, rel, &log, true)) return false;
    if (!inflateToOutput(&file.output(), monitor, log) || !file.commit(&log)) return false;
    ++extracted;
    return true;
}

bool ClsZipEntry2::extractMapped(ExtractDir& dir, bool discardPaths, bool clearReadOnly,
                                 bool verbose, LogBase& log, ProgressMonitor* monitor,
                                 HashMap* failedDirs, int32_t& extracted) {
    if (!m_walk || !m_zip) {
        log.LogError("Internal error.");
        return false;
    }
    const ZipWalkEntry& w = *m_walk;
    const uint64_t usize = declaredSize(w);
    const uint8_t attr = static_cast<uint8_t>(w.m_central.m_externalAttributes & 0xFF);
    if (verbose) log.LogDataLong("encryption", w.m_encryption);
    std::string rel;
    if (!extractPath(discardPaths, rel, &log)) {
        consume(monitor, usize);
        return false;
    }
    if (verbose) log.LogData("entryFilename", rel.c_str());
    uint64_t fileTime = 0;
    uint16_t dosDate = 0, dosTime = 0;
    const bool haveTime = dosStamp(dosDate, dosTime) && dosToFileTime(dosDate, dosTime, fileTime);
    // A directory that could not be made is reported once.
    auto failedDir = [&](const std::string& d) {
        if (failedDirs && failedDirs->containsKey(d.c_str())) return false;
        if (failedDirs) failedDirs->insertKey(d.c_str());
        log.LogData("UnzipFailedDir", d.c_str());
        return false;
    };
    if (isDirectory()) {
        if (discardPaths || rel.empty()) return true;
        TessaroHandle h;
        if (!dir.createDirectory(rel, &h, nullptr)) return failedDir(rel);
        // As for a file: a time that cannot be set fails the entry.
        const bool timeOk = !haveTime || ExtractDir::setLastWriteTime(h, fileTime, &log);
        if (const uint32_t mode = entryUnixMode(w, true)) dir.deferDirectoryMode(rel, mode);
        return timeOk;
    }
    const size_t slash = rel.rfind('/');
    if (slash != std::string::npos && !discardPaths &&
        !dir.createDirectory(rel.substr(0, slash), nullptr, nullptr)) {
        consume(monitor, usize);
        return failedDir(rel.substr(0, slash));
    }
    // Written beside its name and put there once complete: an entry that
    // fails leaves the file it would have replaced.
    StagedFile file;
    if (!file.begin(dir, rel, nullptr, true)) {
        if (usize == 0) {
            log.LogInfo("Ignoring error because file size is zero.");
            return true;
        }
        if (rel.size() >= 9 && rel.compare(rel.size() - 9, 9, "Thumbs.db") == 0) return true;
        log.LogData("UnzipFailedFilename", rel.c_str());
        consume(monitor, usize);
        return false;
    }
    if (!inflateToOutput(&file.output(), monitor, log)) {
        file.abandon();
        log.LogError("Unzip failed");
        log.LogData("filename", rel.c_str());
        return false;
    }
    bool ok = true;
    if (haveTime && !ExtractDir::setLastWriteTime(file.handle(), fileTime, &log)) ok = false;
    // 0x20 alone (archive) leaves the permissions as they were (those of a
    // file replaced, else a new file's); the read-only bit takes the write
    // permissions away unless the caller clears it. An entry made on Unix
    // brings its permissions (within the umask), with the owner's write
    // permission given back when read-only is cleared.
    const bool readOnly = attr != 0x20 && (attr & 1);
    if (uint32_t mode = entryUnixMode(w, false)) {
        if (clearReadOnly)
            mode |= 0200;
        else if (readOnly)
            mode &= ~0222u;
        file.setPermissions(mode);
    } else if (clearReadOnly) {
        file.setReadOnly(false);
    } else if (readOnly) {
        file.setReadOnly(true);
    }
    if (!file.commit(&log)) {
        log.LogError("Unzip failed");
        log.LogData("filename", rel.c_str());
        return false;
    }
    ++extracted;
    return ok;
}

} // namespace tessaro
