/*
 * Turns one source, which is a file, a stream or a memory block, into the bytes of an output,
 * decrypting, inflating, deflating and encrypting as the settings ask. runZipPipeline first
 * removes the source's encryption, can check the plain data, then takes one of four routes by
 * whether source and destination are compressed. A step that cannot write straight to the output
 * leaves its result in a temporary file or in memory and makes that the current source for the
 * next step. The settings must be in place before the run, which changes the source state as it
 * goes.
 */
#include "zip/pipeline/ZipPipeline.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/SourceWatch.h"
#include "core/os/TessaroHandle.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/output/OutputFile.h"
#include "core/pipeline/PipelineHelp.h"
#include "core/stream/DataSource.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "crypto/modes/PwdProtect.h"
#include "platform/listedsource.h"
#include "zip/crypt/WinZipAes.h"
#include "zip/crypt/ZipOwnCrypt.h"
#include "zip/pipeline/LimitOutput.h"

#include <memory>
#include <optional>

namespace tessaro {

namespace {

constexpr const char kTempPrefix[] = "tsZ.dat";
constexpr const char kAesTempPrefix[] = "wz.dat";

} // namespace

// The current source opened for reading: a file, the caller's stream or the
// memory block.
struct ZipPipeline::Source {
    std::unique_ptr<FileDataSource> file;
    MemoryDataSource memory;
    // Points at file, at memory or at the caller's stream and owns nothing, so it must not be used
    // once file has been reset.
    DataSource* p = nullptr;
};

ZipPipeline::ZipPipeline() = default;

ZipPipeline::~ZipPipeline() {
    removeTemps();
    m_sourcePassword.secureClear();
    m_memory.secureClear();
}

// Only the address of the watch is stored, so the caller has to keep it alive until the run has
// ended.
void ZipPipeline::setSourceFile(const SourceWatch& opened) {
    m_sourcePath.clear();
    m_sourceOpened = &opened;
    m_sourceIsFile = true;
}

// The bytes are copied into the pipeline's own block. Null data or a zero length leaves that block
// empty.
void ZipPipeline::setSourceMemory(const unsigned char* data, uint32_t length) {
    m_memory.clear();
    if (data && length) m_memory.append(data, length);
    m_sourceIsFile = false;
}

void ZipPipeline::setSourceEncryption(int32_t kind, int32_t keyLength) {
    m_sourceEncryption = kind;
    m_sourceKeyLength = keyLength;
}

// The closing zero is added because the bytes are later read as a C string through getData. A null
// password therefore reads as an empty one.
void ZipPipeline::setSourcePassword(const char* password) {
    m_sourcePassword.secureClear();
    if (password) m_sourcePassword.appendCString(password);
    m_sourcePassword.appendByte(0);
}

// The three check values go unchanged to checkEncryptionHeader, which passwordDecode uses to test
// the password before it decodes anything.
void ZipPipeline::setSourcePasswordProtected(bool b, uint32_t checkCrc, uint16_t checkTime,
                                             bool usesTime) {
    m_sourcePasswordProtected = b;
    m_checkCrc = checkCrc;
    m_checkTime = checkTime;
    m_checkUsesTime = usesTime;
}

// For a stream source the compressed figure is what sourceSize returns, so it decides in
// decryptWzAes whether the plain data is kept in memory.
void ZipPipeline::setExpectedSizes(int64_t uncompressed, int64_t compressed) {
    m_expectedUncompressed = uncompressed;
    m_expectedCompressed = compressed;
}

// The order of the tests is the priority: file, then stream, then memory block. This is why
// useMemoryAsSource has to clear both the file flag and the stream, or its block would never be
// reached.
bool ZipPipeline::openSource(Source& src, LogBase& log) {
    if (m_sourceIsFile) {
        src.file.reset(m_sourceOpened ? m_sourceOpened->newReader(log)
                                      : openFileDataSource(m_sourcePath.getUtf8(), log));
        if (!src.file) return false;
        src.file->setComputeCrc(false);
        src.p = src.file.get();
    } else if (m_sourceStream) {
        src.p = m_sourceStream;
    } else {
        src.memory.setData(m_memory.getData(), m_memory.getSize(), false);
        src.memory.setComputeCrc(false);
        src.p = &src.memory;
    }
    return true;
}

// The caller owns the returned handle, which is null on failure. A file that is already open is
// duplicated instead of being opened again by name, so the bytes come from that same file.
TessaroHandle* ZipPipeline::openSourceHandle(LogBase& log) {
    if (!m_sourceOpened) return openFileForReadX(m_sourcePath, nullptr, &log);
    const platform::FileHandle h = platform::duplicateFromStart(m_sourceOpened->handle());
    if (h == platform::kInvalidFileHandle) {
        log.LogLastWindowsError();
        return nullptr;
    }
    auto* handle = new TessaroHandle();
    handle->adoptHandle(h);
    return handle;
}

// Steps that take a file by its path get a copy of the open file in a
// temporary file of our own instead: the name may lead elsewhere by now.
bool ZipPipeline::detachOpenedSource(LogBase& log) {
    if (!m_sourceOpened) return true;
    OutputFile out;
    XString path;
    if (!newTemp(kTempPrefix, out, path, log)) return false;
    std::unique_ptr<FileDataSource> reader(m_sourceOpened->newReader(log));
    if (!reader || !reader->copyToOutput(out, m_progress, &log)) return false;
    m_bytesIn = reader->getBytesDelivered();
    // The writer is closed before the path becomes the source, since the next step opens the file
    // by name. useTempAsSource also clears m_sourceOpened, so a second call of this method returns
    // at its first test.
    out.close();
    useTempAsSource(path);
    return true;
}

// A stream is not measured here; the size given to setExpectedSizes stands in for it. A file whose
// size cannot be read counts as 0, the same as an empty one.
int64_t ZipPipeline::sourceSize() {
    if (m_sourceIsFile) {
        if (m_sourceOpened) return m_sourceOpened->size();
        bool ok = false;
        const int64_t n = getFileSizeX(m_sourcePath, &ok, nullptr);
        return ok ? n : 0;
    }
    if (m_sourceStream) return m_expectedCompressed;
    return m_memory.getSize();
}

bool ZipPipeline::newTemp(const char* prefix, OutputFile& out, XString& path, LogBase& log) {
    if (!out.createTempFile(prefix, m_tempDir.getUtf8(), path, log)) return false;
    // The path is recorded as soon as the file exists, so removeTemps deletes it even when a later
    // step fails.
    m_temps.emplace_back(path.getUtf8());
    if (m_verbose) log.LogData("tempFile", path.getUtf8());
    return true;
}

// The caller must have closed the writer of this file. Everything that described the earlier
// source is dropped, including m_sourceFileEmpty: if that stayed set, compressToTemp would take
// the new file for empty and skip its data.
void ZipPipeline::useTempAsSource(const XString& path) {
    m_sourcePath.copyFromX(path);
    m_sourceOpened = nullptr;
    m_sourceIsFile = true;
    m_sourceIsOwnedTemp = true;
    m_sourceFileEmpty = false;
    m_sourceStream = nullptr;
    m_memory.secureClear();
}

// The old block is cleared before the new one is taken over, so the argument must not be m_memory
// itself. m_sourceOpened may stay set, as openSource does not look at it while m_sourceIsFile is
// false.
void ZipPipeline::useMemoryAsSource(DataBuffer& block) {
    m_memory.secureClear();
    m_memory.takeFrom(block);
    m_sourceIsFile = false;
    m_sourceIsOwnedTemp = false;
    m_sourceStream = nullptr;
}

// Deletion is a best effort: the results are ignored and the list is emptied regardless. The
// source path may name a deleted file afterwards, so another run needs its source set again.
void ZipPipeline::removeTemps() {
    for (const std::string& t : m_temps)
        deleteFileUtf8(t.c_str(), nullptr);
    m_temps.clear();
    m_sourceIsOwnedTemp = false;
}

// Returns false with crc set to 0 when a step fails; the output may have received some bytes by
// then. The flags for encryption and compression of the source are changed during the run to match
// what is left to undo, so they do not describe the original source afterwards.
bool ZipPipeline::runZipPipeline(uint32_t& crc, LogBase& log, int32_t calledFrom, bool verbose) {
    m_verbose = verbose;
    m_decodedCrc = 0;
    m_bytesIn = m_bytesOut = 0;
    crc = 0;
    std::optional<LogContextExitor> ctx;
    if (verbose) {
        ctx.emplace(log, "runZipPipeline");
        log.LogInfo("Running Zip pipeline...");
        log.LogDataLong("calledFrom", calledFrom);
        log.LogDataLong("m_srcAes", m_sourceEncrypted ? 1 : 0);
        log.LogDataLong("m_srcAesAlgorithm", m_sourceEncryption);
    }
    // Saved now because decryptSource clears m_sourceEncrypted when it succeeds, and the choice of
    // route below still depends on the earlier state.
    const bool wasWz = m_sourceEncrypted && m_sourceEncryption == 4;
    bool ok = true;
    if (m_sourceEncrypted && !decryptSource(log)) {
        log.LogError("AES decryption failed.");
        ok = false;
    }
    // Method 0 is ZIP's stored method, so the bytes are not deflated whatever the flag says. The
    // flag has to go down before passwordDecode and checkPlain, which would otherwise try to
    // inflate them.
    if (ok && m_realMethod == 0) m_sourceCompressed = false;
    if (ok && !passwordDecode(log)) {
        log.LogError("Password decode failed (Zip 2.0 legacy encryption).");
        ok = false;
    }
    // The steps up to here write only to temporaries or memory, so a mismatch found now leaves
    // m_output untouched.
    if (ok && m_checkPlain && !checkPlain(log)) ok = false;
    if (ok) {
        if (verbose) {
            log.LogDataLong("srcIsCompressed", m_sourceCompressed);
            log.LogDataLong("destIsCompressed", m_destCompressed);
            log.LogDataLong("originallyWinZipAesEncrypted", wasWz);
            log.LogDataLong("actualCompressionMethod", m_realMethod);
        }
        // The flag may have changed since the run began. A deflated source that went through
        // passwordDecode or checkPlain is plain by now, so with a compressed destination it takes
        // u_to_c at the end of this chain instead of this branch.
        if (m_sourceCompressed && m_destCompressed) {
            // Data that was under WinZip AES is not passed on as deflated bytes; it is inflated to
            // a temporary and then handled as any plain source, with a new deflation.
            if (wasWz) {
                if (!inflateToTemp(8, log)) {
                    log.LogDataLong("calledFrom", calledFrom);
                    log.LogError("Failed to inflate WinZip AES encrypted data to temp");
                    ok = false;
                } else if (!u_to_c(crc, log)) {
                    log.LogError(
                        "Uncompressed to compressed failed. (after WinZip AES decryption)");
                    ok = false;
                }
            } else if (!c_to_c(crc, log)) {
                log.LogError("Compressed to compressed failed.");
                ok = false;
            }
        } else if (m_sourceCompressed) {
            if (!c_to_u(crc, log)) {
                log.LogError("Compressed to uncompressed failed.");
                ok = false;
            }
        } else if (!m_destCompressed) {
            if (!u_to_u(crc, log)) {
                log.LogError("Uncompressed to uncompressed failed.");
                ok = false;
            }
        } else if (!u_to_c(crc, log)) {
            log.LogError("Uncompressed to compressed failed.");
            ok = false;
        }
    }
    if (verbose && !m_temps.empty()) log.LogInfo("deletingTempFile");
    // This runs after success and failure alike. The readers and writers of the steps are local to
    // them and gone by now, and no step needs the files any more.
    removeTemps();
    if (!ok) crc = 0;
    return ok;
}

// WinZip AES data is still deflated after decryption if it was before, so the compressed flag
// stays for the later steps. The own scheme's last step is an inflation, so its result is plain
// and the flag goes down.
bool ZipPipeline::decryptSource(LogBase& log) {
    bool ok = m_sourceEncryption == 4 ? decryptWzAes(log) : decryptOwn(log);
    if (ok) {
        m_sourceEncrypted = false;
        if (m_sourceEncryption != 4) m_sourceCompressed = false;
    }
    return ok;
}

// Replaces the encrypted source by its decrypted form, in memory or in a temporary file. The
// source is switched only when decryption succeeds, and ok alone decides the result; the two flags
// only choose the messages.
bool ZipPipeline::decryptWzAes(LogBase& log) {
    const int32_t strength = WinZipAes::strengthForKeyLength(m_sourceKeyLength);
    std::optional<LogContextExitor> ctx;
    if (m_verbose) {
        ctx.emplace(log, "DecryptWzAes");
        log.LogInfo("Decrypting WZ AES data");
    }
    const char* pw = reinterpret_cast<const char*>(m_sourcePassword.getData());
    if (!pw) pw = "";
    bool badPassword = false, badCode = false, ok;
    // The plain bytes go into a separate buffer because m_memory is the input of the same call.
    if (!m_sourceIsFile && !m_sourceStream) {
        DataBuffer plain;
        ok = WinZipAes::decryptDataBuffer(m_memory, pw, strength, plain, log, badPassword, badCode);
        if (ok) useMemoryAsSource(plain);
    } else {
        Source src;
        if (!openSource(src, log)) return false;
        const int64_t size = sourceSize();
        // A size above the limit, or a negative one, sends the plain data to a temporary file. For
        // a stream this is the caller's figure and not a measured one.
        if (size >= 0 && size <= kAesInMemoryLimit) {
            DataBuffer plain;
            OutputDataBuffer out(&plain);
            ok = WinZipAes::decryptSourceToOutput(*src.p, pw, strength, out, log, badPassword,
                                                  badCode);
            // The reader is released before its source is replaced, and src.p is not to be used
            // after this.
            src.file.reset();
            if (ok) useMemoryAsSource(plain);
        } else {
            OutputFile out;
            XString path;
            if (!newTemp(kAesTempPrefix, out, path, log)) return false;
            ok = WinZipAes::decryptSourceToOutput(*src.p, pw, strength, out, log, badPassword,
                                                  badCode);
            out.close();
            src.file.reset();
            if (ok) useTempAsSource(path);
        }
    }
    if (!ok) {
        if (m_verbose) log.LogInfo("Decrypt failed.");
        if (badPassword) log.LogError("Invalid password");
        if (badCode) log.LogError("Invalid auth code");
        return false;
    }
    if (m_verbose) log.LogInfo("Decrypt successful.");
    return true;
}

// Own-scheme data was deflated, encrypted, then deflated again; undo it:
// inflate, decrypt, inflate.
bool ZipPipeline::decryptOwn(LogBase& log) {
    // Each of the three steps leaves its result as the current source, and the next one picks it
    // up from there, so their order cannot change. This first one removes the outer deflation.
    if (!inflateToTemp(2, log)) {
        log.LogError("Failed to inflate to temp for AES decryption");
        return false;
    }
    // At this point m_decodedCrc belongs to the still encrypted bytes under the outer deflation.
    // It is saved because the last inflation overwrites it with the CRC of the plain data.
    m_ownLayerCrc = m_decodedCrc;
    OutputFile out;
    XString path;
    if (!newTemp(kTempPrefix, out, path, log)) {
        log.LogError("Failed to get temp file for source AES decryption");
        return false;
    }
    // decryptFile reads by path, so the source has to be a file of our own. After the inflation
    // above it already is one, and the call returns at once.
    if (!detachOpenedSource(log)) return false;
    const char* pw = reinterpret_cast<const char*>(m_sourcePassword.getData());
    // The file form strips one padding layer; data written from memory has a
    // second one, which lies behind the end of the deflate stream.
    if (!ZipOwnCrypt::decryptFile(m_sourceEncryption, m_sourceKeyLength, pw ? pw : "", m_sourcePath,
                                  out, m_progress, log)) {
        log.LogError("Failed to AES decrypt file");
        log.LogData("encryptedFile", m_sourcePath.getUtf8());
        return false;
    }
    out.close();
    useTempAsSource(path);
    return inflateToTemp(3, log);
}

// Removes traditional ZIP encryption and, when the data is deflated, inflates it as well. A source
// that is not protected passes through unchanged and counts as success.
bool ZipPipeline::passwordDecode(LogBase& log) {
    std::optional<LogContextExitor> ctx;
    if (m_verbose) {
        ctx.emplace(log, "passwordDecode");
        log.LogDataLong("m_srcPwdProt", m_sourcePasswordProtected);
    }
    if (!m_sourcePasswordProtected) {
        if (m_verbose) log.LogInfo("Not password protected.");
        return true;
    }
    Source src;
    if (!openSource(src, log)) return false;
    // Traditional encryption puts 12 bytes ahead of the data. Reading them here also leaves the
    // source at the first data byte, where the decoding below has to start.
    unsigned char header[12];
    if (src.p->readExact(header, 1, 12, log) != 12) {
        log.LogError(m_sourceStream && !m_sourceIsFile
                         ? "Failed to get encryption header for pwd-protect"
                         : "Source is password-protected, but less than 12 bytes");
        return false;
    }
    PwdProtect decoder;
    const char* pw = reinterpret_cast<const char*>(m_sourcePassword.getData());
    decoder.setPassword(pw ? pw : "", log);
    decoder.initKeys();
    // The keys of this cipher change with every byte, so the same decoder must take the header
    // first and then the data, with no initKeys in between. Passing is no proof that the password
    // is right, since the header holds only a small check value.
    if (!decoder.checkEncryptionHeader(header, m_checkTime, m_checkCrc, m_checkUsesTime, log)) {
        log.LogError("Password incorrect for password-protected Zip");
        return false;
    }
    OutputFile out;
    XString path;
    if (!newTemp(kTempPrefix, out, path, log)) {
        log.LogError("Failed to get temp file for password decoding");
        return false;
    }
    PipelineHelp help;
    help.setProgressMonitor(m_progress);
    if (!help.decodeSourceToOutput(src.p, &out, &decoder, log)) {
        log.LogError("Failed to password-decode data");
        return false;
    }
    out.close();
    src.file.reset();
    useTempAsSource(path);
    m_sourcePasswordProtected = false;
    // With the data inflated here, the run goes on along one of the uncompressed routes, and a
    // compressed destination gets a new deflation.
    if (m_sourceCompressed) {
        if (!inflateToTemp(4, log)) return false;
        m_sourceCompressed = false;
    }
    if (m_verbose) log.LogInfo("Password decode successful.");
    return true;
}

// The decrypted source, inflated once here when compressed (every later
// step then reads the plain bytes), against the sizes and CRC expected.
bool ZipPipeline::checkPlain(LogBase& log) {
    uint32_t crc = 0;
    uint64_t size = 0;
    if (m_sourceCompressed) {
        // The CRC comes from the inflation itself, so the plain bytes need no second pass to be
        // checked.
        if (!inflateToTemp(11, log)) return false;
        crc = m_decodedCrc;
    } else {
        Source src;
        PipelineHelp help;
        help.setProgressMonitor(m_progress);
        if (!openSource(src, log) || !help.crcOfSource(src.p, crc, log)) {
            log.LogError("Failed to read the entry's data.");
            return false;
        }
        src.file.reset();
        // The CRC pass has read the stream, so it is set back for the steps that follow. A file or
        // the memory block needs no such care, as openSource makes a new view each time.
        if (m_sourceStream && !m_sourceIsFile) m_sourceStream->rewind();
    }
    const int64_t n = sourceSize();
    size = n > 0 ? static_cast<uint64_t>(n) : 0;
    // The size must match in any case; the CRC counts only when one is known.
    if (size == m_expectedPlainSize && (!m_expectedCrcKnown || crc == m_expectedPlainCrc))
        return true;
    log.LogError("The entry does not read as its central record lists it; it is not copied.");
    log.LogDataInt64("listedSize", static_cast<int64_t>(m_expectedPlainSize));
    log.LogDataInt64("decodedSize", static_cast<int64_t>(size));
    if (m_expectedCrcKnown) {
        log.LogHex("listedCrc", m_expectedPlainCrc);
        log.LogHex("decodedCrc", crc);
    }
    return false;
}

// Makes the inflated form of the current source the new source and keeps its CRC in m_decodedCrc.
// The step number only tells the calls apart in the log: step 2 gives the context InflateToTemp2.
bool ZipPipeline::inflateToTemp(int32_t step, LogBase& log) {
    StringBuffer name("InflateToTemp");
    name.appendInt(step);
    std::optional<LogContextExitor> ctx;
    if (m_verbose) ctx.emplace(log, name.getString());
    OutputFile file;
    XString path;
    if (!newTemp(kTempPrefix, file, path, log)) {
        log.LogError("Failed to get temp file for inflating");
        return false;
    }
    PipelineHelp help;
    help.setProgressMonitor(m_progress);
    uint32_t crc = 0;
    bool ok;
    LimitOutput limited(&file, m_inflateLimit);
    // A limit of 0 means no limit, and the data goes straight to the file. With a limit of 1000, a
    // write that would bring the total to 1001 is refused and the file never receives it.
    Output& out = m_inflateLimit ? static_cast<Output&>(limited) : file;
    if (m_sourceIsFile) {
        // inflateFileToOutput takes a path, so a file known only by its open handle is first
        // copied to a temporary. That is a second file next to the one created above, which
        // receives the result.
        ok = detachOpenedSource(log) &&
             help.inflateFileToOutput(m_sourcePath.getUtf8(), &out, crc, log, m_verbose);
        if (!ok) {
            log.LogError("Failed to inflate from file to temp file");
            log.LogData("srcFilename", m_sourcePath.getUtf8());
        }
    } else if (m_sourceStream) {
        uint32_t overrun = 0;
        ok = help.inflateSourceToOutput(m_sourceStream, &out, log, overrun, crc, false);
        if (!ok) log.LogError("Failed to inflate from data source to temp file");
    } else {
        ok = help.inflateMemToOutput(m_memory.getData(), m_memory.getSize(), &out, crc, log,
                                     m_verbose);
        if (!ok) log.LogError("Failed to inflate from data buffer to temp file");
    }
    m_decodedCrc = crc;
    file.close();
    // The source is switched even when the inflation failed and the file holds only part of the
    // data. Callers must therefore stop on false, as they all do here, and not read the source any
    // further.
    useTempAsSource(path);
    m_sourceCompressed = false;
    return ok;
}

// Replaces the source by its deflated form and returns the CRC and both byte counts of that
// deflation. The result may be in memory or in a temporary file, so the caller must go by the
// source flags afterwards.
bool ZipPipeline::compressToTemp(uint32_t& crc, LogBase& log) {
    crc = 0;
    m_bytesIn = m_bytesOut = 0;
    const bool emptyMemory = !m_sourceIsFile && !m_sourceStream && m_memory.getSize() == 0;
    // An empty source skips the deflation: it becomes an empty block, with crc and both counts at
    // 0.
    if ((m_sourceIsFile && m_sourceFileEmpty) || emptyMemory) {
        log.LogInfo(emptyMemory ? "Source is in-memory and zero-length."
                                : "Source is an empty file.");
        DataBuffer none;
        useMemoryAsSource(none);
        return true;
    }
    PipelineHelp help;
    help.setProgressMonitor(m_progress);
    // Only a file below the limit is deflated into memory. Streams, memory blocks and files of
    // exactly the limit or more go to a temporary file.
    if (m_sourceIsFile && sourceSize() < kDeflateInMemoryLimit) {
        std::unique_ptr<TessaroHandle> h(openSourceHandle(log));
        if (!h) {
            log.LogError("Failed to open file for reading (6a)");
            return false;
        }
        DataBuffer deflated;
        if (!help.deflateFileToBuffer(h.get(), &deflated, true, crc, m_bytesOut, m_bytesIn, m_level,
                                      log))
            return false;
        // The handle may be on a temporary that was the source until now; it is closed before the
        // source changes.
        h.reset();
        useMemoryAsSource(deflated);
        return true;
    }
    OutputFile out;
    XString path;
    if (!newTemp(kTempPrefix, out, path, log)) {
        log.LogError("Failed to get temp file for compression");
        return false;
    }
    if (m_verbose) log.LogInfo("Source file too large to compress to memory.");
    Source src;
    if (!openSource(src, log)) {
        log.LogError("Failed to open file for reading (6)");
        return false;
    }
    uint32_t adler = 0;
    if (!help.deflateSourceToOutput(src.p, &out, true, crc, false, adler, m_bytesOut, m_bytesIn,
                                    m_level, log))
        return false;
    out.close();
    src.file.reset();
    useTempAsSource(path);
    return true;
}

// Replaces the source by its own-scheme encrypted form and writes nothing to m_output; the caller
// then deflates or copies the result. A file source stays a file and a memory block stays a block.
bool ZipPipeline::encryptOwnInPlace(LogBase& log) {
    const char* pw = password();
    // encryptFile takes a path, so an opened file is copied to a temporary first. If the source
    // already is one of our own files, nothing is copied.
    if (m_sourceIsFile && !detachOpenedSource(log)) return false;
    if (m_sourceIsFile) {
        OutputFile out;
        XString path;
        if (!newTemp(kTempPrefix, out, path, log)) {
            log.LogError("Failed to get temp file for AES encryption");
            return false;
        }
        if (!ZipOwnCrypt::encryptFile(m_encryptionKind, m_keyLength, pw, m_sourcePath, out,
                                      m_progress, log)) {
            log.LogError("Failed to AES encrypt source file data");
            return false;
        }
        out.close();
        useTempAsSource(path);
        return true;
    }
    // Encrypted into a second buffer since m_memory is the input, and taken over only on success.
    DataBuffer enc;
    if (!ZipOwnCrypt::encryptBuffer(m_encryptionKind, m_keyLength, pw, m_memory.getData(),
                                    m_memory.getSize(), enc, log)) {
        log.LogError("Failed to AES encrypt source data");
        return false;
    }
    useMemoryAsSource(enc);
    return true;
}

// Unlike encryptOwnInPlace this writes straight to m_output and leaves the source as it is. Each
// branch handles one form of source and must leave in n the number of bytes before encryption,
// from which both counts are set.
bool ZipPipeline::wzAesEncryptSource(LogBase& log) {
    if (!m_output) {
        log.LogError("Internal error: missing output object!");
        return false;
    }
    std::optional<LogContextExitor> ctx;
    if (m_verbose) ctx.emplace(log, "WzAesEncryptSource");
    const int32_t strength = WinZipAes::strengthForKeyLength(m_keyLength);
    uint64_t n = 0;
    bool ok;
    if (m_sourceIsFile && m_sourceOpened) {
        std::unique_ptr<FileDataSource> reader(m_sourceOpened->newReader(log));
        ok = reader &&
             WinZipAes::encryptSourceToOutput(*reader, password(), strength, *m_output, log, n);
    } else if (m_sourceIsFile) {
        ok = WinZipAes::encryptFileToOutput(m_sourcePath.getUtf8(), password(), strength, *m_output,
                                            m_progress, log, n);
    } else if (m_sourceStream) {
        ok = WinZipAes::encryptSourceToOutput(*m_sourceStream, password(), strength, *m_output, log,
                                              n);
    } else {
        // This call has no parameter for the count, so n is set from the block beforehand.
        n = m_memory.getSize();
        ok = WinZipAes::encryptBytesToOutput(m_memory.getData(), m_memory.getSize(), password(),
                                             strength, *m_output, m_progress, log);
    }
    m_bytesIn = ok ? n : 0;
    // WinZip AES does not pad, so the data grows only by the salt, the password verifier and the
    // authentication code. With a 256-bit key that is 16 + 2 + 10 = 28, and 1000 bytes become
    // 1028.
    m_bytesOut = ok ? n + WinZipAes::overheadSize(strength) : 0;
    if (m_verbose) log.LogDataInt64("outputByteCount", static_cast<int64_t>(m_bytesOut));
    return ok;
}

bool ZipPipeline::u_to_c(uint32_t& crc, LogBase& log) {
    std::optional<LogContextExitor> ctx;
    if (m_verbose) ctx.emplace(log, "Uncompressed to compressed (u_to_c)");
    // An encryption kind other than 0 takes precedence over m_encrypt, which is looked at only
    // when the kind is 0. All kinds deflate first, because encrypted bytes hardly compress.
    if (m_encryptionKind != 0) {
        if (m_verbose) log.LogInfo("AES Encrypting...");
        uint32_t plainCrc = 0;
        if (!compressToTemp(plainCrc, log)) {
            log.LogError("Failed to compress to temp for encryption.");
            return false;
        }
        // The uncompressed size is what went into the first deflation.
        const uint64_t plainIn = m_bytesIn;
        if (m_encryptionKind == 4) {
            // On this route the caller gets a CRC of 0; plainCrc is not passed on.
            crc = 0;
            bool ok = wzAesEncryptSource(log);
            // wzAesEncryptSource has set m_bytesIn to the size of the deflated data. If 1000 bytes
            // were deflated to 400, it says 400 here and is put back to 1000.
            m_bytesIn = plainIn;
            return ok;
        }
        // The second deflation reads the encrypted bytes, and crc comes from it and not from the
        // plain data. It also overwrites m_bytesIn, which is restored below.
        if (!encryptOwnInPlace(log) || !compressToDest(crc, log)) return false;
        m_bytesIn = plainIn;
        return true;
    }
    if (m_encrypt) {
        if (m_verbose) log.LogInfo("Password protecting...");
        return compressToDestPwd(crc, log);
    }
    if (m_verbose) log.LogInfo("Compressing...");
    return compressToDest(crc, log);
}

// Inflates straight into m_output when nothing has to be encrypted, with no temporary for the
// result.
bool ZipPipeline::c_to_u(uint32_t& crc, LogBase& log) {
    std::optional<LogContextExitor> ctx;
    if (m_verbose) ctx.emplace(log, "Compressed to uncompressed (c_to_u)");
    crc = 0;
    // Stored data that leaves encrypted is inflated first, then encrypted as
    // any stored source is.
    if (m_encryptionKind != 0 || m_encrypt) return inflateToTemp(10, log) && u_to_u(crc, log);
    if (!m_output) {
        log.LogError("No dest out for inflate.");
        return false;
    }
    PipelineHelp help;
    help.setProgressMonitor(m_progress);
    // The output may already hold earlier data, so the bytes written are the difference of two
    // positions: from 500 to 1700 gives 1200.
    const int64_t start = m_output->getPosition();
    bool ok;
    if (m_sourceStream && !m_sourceIsFile) {
        uint32_t overrun = 0;
        ok = help.inflateSourceToOutput(m_sourceStream, m_output, log, overrun, crc, false);
        if (!ok) log.LogError("Inflate from data source failed.");
    } else if (m_sourceIsFile) {
        if (m_verbose) log.LogData("fromFile", m_sourcePath.getUtf8());
        ok = detachOpenedSource(log) &&
             help.inflateFileToOutput(m_sourcePath.getUtf8(), m_output, crc, log, m_verbose);
        if (!ok) log.LogError("Inflate from file source failed.");
    } else if (m_memory.getSize() == 0) {
        log.LogInfo("compressed source is empty.");
        return true;
    } else {
        ok = help.inflateMemToOutput(m_memory.getData(), m_memory.getSize(), m_output, crc, log,
                                     m_verbose);
        if (!ok) log.LogError("Inflate from memory source failed.");
    }
    // Stored before crc is cleared for a failure, so m_decodedCrc keeps what the inflater reported
    // in either case.
    m_decodedCrc = crc;
    const int64_t end = m_output->getPosition();
    m_bytesOut = end > start ? static_cast<uint64_t>(end - start) : 0;
    if (!ok) crc = 0;
    return ok;
}

// Nothing is deflated on this route. WinZip AES writes its result directly, the own scheme
// encrypts the source and then copies it, and traditional encryption does its work during the
// copy. The CRC is 0 for WinZip AES.
bool ZipPipeline::u_to_u(uint32_t& crc, LogBase& log) {
    std::optional<LogContextExitor> ctx;
    if (m_verbose) ctx.emplace(log, "Uncompressed to uncompressed (u_to_u)");
    if (m_encryptionKind == 4) {
        crc = 0;
        bool ok = wzAesEncryptSource(log);
        return ok;
    }
    if (m_encryptionKind >= 1 && m_encryptionKind <= 3) {
        if (!encryptOwnInPlace(log)) return false;
        return streamToDest(crc, log);
    }
    if (m_encrypt) return copyPwd(crc, log);
    return streamToDest(crc, log);
}

// Without encryption the deflated bytes are copied as they are, so m_level has no effect. WinZip
// AES and traditional encryption go back to the plain data first and then follow u_to_c, which
// deflates again.
bool ZipPipeline::c_to_c(uint32_t& crc, LogBase& log) {
    std::optional<LogContextExitor> ctx;
    if (m_verbose) ctx.emplace(log, "Compressed to compressed (c_to_c)");
    if (m_encryptionKind == 4 || (m_encryptionKind == 0 && m_encrypt)) {
        // Tested before the inflation, so that no work is spent when there is nowhere to write.
        if (!m_output) {
            log.LogError("Internal Error: dest output is NULL (25)");
            return false;
        }
        if (!inflateToTemp(m_encryptionKind == 4 ? 5 : 7, log)) return false;
        return u_to_c(crc, log);
    }
    if (m_encryptionKind >= 1 && m_encryptionKind <= 3) {
        // The deflated bytes are what the own scheme encrypts (as u_to_c
        // does after its first deflation).
        if (!encryptOwnInPlace(log)) return false;
        return compressToDest(crc, log);
    }
    return streamToDest(crc, log);
}

// Deflates the current source into m_output without encryption and sets both byte counts. After
// encryptOwnInPlace the source is the encrypted data, and this makes the outer deflation that
// decryptOwn removes first.
bool ZipPipeline::compressToDest(uint32_t& crc, LogBase& log) {
    crc = 0;
    if (!m_output) {
        log.LogError("No dest output for compress64");
        return false;
    }
    PipelineHelp help;
    help.setProgressMonitor(m_progress);
    if (m_sourceIsFile) {
        // The deflating call takes a handle, so an opened file can be read directly and needs no
        // copy in a temporary, unlike the inflating call that takes a path.
        std::unique_ptr<TessaroHandle> h(openSourceHandle(log));
        if (!h) {
            log.LogError("Failed to open file for reading (5)");
            return false;
        }
        return help.deflateFileToOutput(h.get(), m_output, true, crc, m_bytesOut, m_bytesIn,
                                        m_level, log);
    }
    if (m_sourceStream && m_memory.getSize() == 0) {
        uint32_t adler = 0;
        return help.deflateSourceToOutput(m_sourceStream, m_output, true, crc, false, adler,
                                          m_bytesOut, m_bytesIn, m_level, log);
    }
    return help.deflateMemToOutput(m_memory.getData(), m_memory.getSize(), m_output, true, crc,
                                   m_bytesOut, m_bytesIn, m_level, log);
}

// Traditional encryption needs the CRC of the plain data in its header: a
// first pass for the CRC, then a fresh view of the source for the second
// (a file source closes at its end), with the helper set to encrypt.
bool ZipPipeline::crcThenReopen(Source& src, Source& again, PipelineHelp& help, uint32_t& crc,
                                const char* crcError, LogBase& log) {
    if (!help.crcOfSource(src.p, crc, log)) {
        log.LogError(crcError);
        return false;
    }
    // The stream belongs to the caller and cannot be opened anew, so it is rewound and src.p goes
    // on pointing to it.
    if (m_sourceStream && !m_sourceIsFile) {
        m_sourceStream->rewind();
    } else {
        src.file.reset();
        if (!openSource(again, log)) return false;
        // From here src.p points into again, so the caller has to keep that object alive for the
        // whole second pass.
        src.p = again.p;
    }
    // The settings are copied first and the two values below set afterwards, so that the copy
    // cannot overwrite them.
    help.copyFrom(*this);
    help.m_checkValue = crc;
    help.m_encrypt = 1;
    return true;
}

// Traditional encryption, deflated (compressToDestPwd) or stored (copyPwd).
bool ZipPipeline::compressToDestPwd(uint32_t& crc, LogBase& log) {
    std::optional<LogContextExitor> ctx;
    if (m_verbose) ctx.emplace(log, "CompressToDestPwd64");
    return encryptTraditional(true, crc, log);
}

bool ZipPipeline::copyPwd(uint32_t& crc, LogBase& log) {
    return encryptTraditional(false, crc, log);
}

// Reads the source twice, once for the CRC and once to write it encrypted. The helper that
// crcThenReopen has prepared does the encryption, so both calls below look like those for plain
// output.
bool ZipPipeline::encryptTraditional(bool deflate, uint32_t& crc, LogBase& log) {
    crc = 0;
    if (!m_output) {
        log.LogError(deflate ? "No dest output for compress PWD." : "No dest output for copy PWD");
        return false;
    }
    PipelineHelp help;
    help.setProgressMonitor(m_progress);
    Source src;
    if (!openSource(src, log)) {
        log.LogError("Failed to open file for reading (7)");
        return false;
    }
    uint32_t plainCrc = 0;
    // Declared out here because the second pass reads through it after crcThenReopen has returned.
    Source again;
    if (!crcThenReopen(src, again, help, plainCrc,
                       deflate ? "Failed to compute CRC for password-protected Zip (1)"
                               : "Failed to compute CRC for password-protected Zip (3)",
                       log))
        return false;
    // These only receive what the call reports and are then dropped; the CRC handed back is the
    // one from the first pass.
    uint32_t adler = 0, stageCrc = 0;
    const bool ok =
        deflate ? help.deflateSourceToOutput(src.p, m_output, true, stageCrc, false, adler,
                                             m_bytesOut, m_bytesIn, m_level, log)
                : help.storeSourceToOutput(src.p, m_output, m_bytesOut, m_bytesIn, stageCrc, log);
    // crc is still 0 here, so a failed write does not give the caller a CRC that looks usable.
    if (!ok) return false;
    crc = plainCrc;
    return true;
}

// Copies the current source to m_output byte for byte, whether it is plain, deflated or already
// encrypted. The last step of a route that has nothing more to change ends here.
bool ZipPipeline::streamToDest(uint32_t& crc, LogBase& log) {
    crc = 0;
    if (!m_output) {
        log.LogError("No dest output.");
        return false;
    }
    PipelineHelp help;
    help.setProgressMonitor(m_progress);
    Source src;
    if (!openSource(src, log)) {
        log.LogError("Failed to open file for reading (4)");
        return false;
    }
    return help.storeSourceToOutput(src.p, m_output, m_bytesOut, m_bytesIn, crc, log);
}

} // namespace tessaro
