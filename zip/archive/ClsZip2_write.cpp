// Writing the archive object out: the write core (entries, central directory,
// Zip64 end records, end record), the file protocol around it (a new file
// beside the target, renamed over it in one step), and the two appends.
#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/PathPolicy.h"
#include "core/os/TessaroHandle.h"
#include "core/output/Output.h"
#include "core/output/OutputFile.h"
#include "core/pipeline/PipelineReuse.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/ByteOrder.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "zip/archive/ClsZip2.h"
#include "zip/archive/ClsZip2Write.h"
#include "zip/crypt/ZipOwnCrypt.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/entry/MappedData.h"
#include "zip/format/ZipEndOfDir.h"
#include "zip/handles/ZipDn.h"
#include "zip/progress/ZipCallback.h"
#include "zip/read/MemoryDataPool.h"
#include "zip/read/ZipWalkEntry.h"

#include <cstring>
#include <memory>
#include <optional>

namespace tessaro {

namespace {

// How far back from the end an end record can start: its own size plus the
// longest comment.
constexpr int64_t kEndSearchSpan = 65536 + ZipEndOfDir::kSize;
// The largest central directory an in-place append reads into memory.
constexpr uint64_t kMaxKeptDirectory = 512ull * 1024 * 1024;
// Values from here on need the Zip64 end records.
constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// The archive comment as stored: in the ANSI code page, each character it
// lacks written as '?' rather than dropped.
void appendCommentBytes(const XString& comment, DataBuffer& out) {
    const StringBuffer& utf8 = comment.getCurrentUtf8Sb();
    // The replacing form's false only says a mark stands in for something.
    (void)EncodingConvert().convertReplacing(65001, platform::ansiCodePage(),
                                             reinterpret_cast<const uint8_t*>(utf8.getString()),
                                             static_cast<uint32_t>(utf8.getSize()), out);
}

// Passes everything to the real output and remembers whether any write or
// seek failed, so that a failing disk is told apart from an entry whose
// source could not be read.
class WatchedOutput : public Output {
public:
    explicit WatchedOutput(Output& inner) : m_inner(inner) {}
    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override {
        return note(m_inner.write(data, itemSize, count, monitor, log) == count || count == 0)
                   ? count
                   : 0;
    }
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override {
        return note(m_inner.write64(data, itemSize, count, monitor, log) == count || count == 0)
                   ? count
                   : 0;
    }
    bool seekToEnd(LogBase& log) override { return note(m_inner.seekToEnd(log)); }
    bool seekAbsolute(int64_t position, LogBase& log) override {
        return note(m_inner.seekAbsolute(position, log));
    }
    int64_t getPosition() override { return m_inner.getPosition(); }
    bool writeFailed() override { return m_failed || m_inner.writeFailed(); }
    void describe(StringBuffer& out) override { m_inner.describe(out); }

private:
    uint32_t note(bool ok) {
        if (!ok) m_failed = true;
        return ok ? 1u : 0u;
    }
    Output& m_inner;
    bool m_failed = false;
};

ZipCallback* zipEvents(ProgressEvent* progress) {
    return dynamic_cast<ZipCallback*>(progress);
}

uint32_t low32(uint64_t v) {
    return v > kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(v);
}

// The Zip64 end record (56 bytes) and its locator (20 bytes).
void zip64EndRecords(uint64_t count, uint64_t dirSize, uint64_t dirOffset, uint64_t recordOffset,
                     DataBuffer& out) {
    unsigned char r[ZipEndOfDir::kZip64Size + ZipEndOfDir::kLocatorSize];
    unsigned char* p = r;
    bytes::store32le(p, ZipEndOfDir::kZip64Signature);
    bytes::store64le(p + 4, ZipEndOfDir::kZip64Size - 12);
    bytes::store16le(p + 12, 45);
    bytes::store16le(p + 14, 45);
    bytes::store32le(p + 16, 0);
    bytes::store32le(p + 20, 0);
    bytes::store64le(p + 24, count);
    bytes::store64le(p + 32, count);
    bytes::store64le(p + 40, dirSize);
    bytes::store64le(p + 48, dirOffset);
    p += ZipEndOfDir::kZip64Size;
    bytes::store32le(p, ZipEndOfDir::kLocatorSignature);
    bytes::store32le(p + 4, 0);
    bytes::store64le(p + 8, recordOffset);
    bytes::store32le(p + 16, 1);
    out.append(r, sizeof r);
}

// Names are shown to the application with "\" separators.
void displayName(ClsZipEntry2& e, StringBuffer& out) {
    e.getFileName(out);
    out.replaceChar('/', '\\');
}

// The directory part of a full path ("." when there is none).
void directoryOf(const XString& path, XString& out) {
    out.copyFromX(path);
    removeFileNamePart(out);
    if (out.getSizeUtf8() == 0) out.setFromUtf8(".");
}

} // namespace

int32_t ClsZip2::writeZipToOutput(Output& rawOut, uint64_t offset, ProgressEvent* progress,
                                  const ExtPtrArray* leading, const KeptDirectory* kept,
                                  WriteStats& stats, LogBase& lg) {
    stats = WriteStats();
    // Entries of opened archives (this one's and the leading ones) read
    // through one view per archive file.
    MemoryDataPool::Scope pool;
    HoldRoots roots(*this);
    // One entry's compressor and pipeline blocks serve the next entry.
    PipelineReuse reuse;
    lg.LogDataLong("Encryption", m_encryption);
    lg.LogDataLong("PasswordProtected", m_passwordProtect ? 1 : 0);
    if ((m_encryption != 0 || m_passwordProtect) && m_encryptPassword.getSizeUtf8() == 0) {
        if (m_decryptPassword.getSizeUtf8() == 0) {
            lg.LogError("Cannot create encrypted zip without a password.");
            return kWriteFailed;
        }
        lg.LogInfo("No encrypt password, using decrypt password for encryption.");
        m_encryptPassword.secureClear();
        m_encryptPassword.copyFromX(m_decryptPassword);
    }

    // The comment as stored, checked before anything is written: its length
    // is a 16-bit field.
    DataBuffer comment;
    if (kept && kept->comment) {
        comment.appendDb(*kept->comment);
    } else if (m_comment.getSizeUtf8() > 0) {
        lg.LogData("zipComment", m_comment.getUtf8());
        appendCommentBytes(m_comment, comment);
    }
    if (comment.getSize() > kMax16) {
        lg.LogError("The archive comment is longer than a zip can hold (65,535 bytes).");
        lg.LogDataInt64("commentBytes", static_cast<int64_t>(comment.getSize()));
        return kWriteFailed;
    }

    // Leading entries (another archive's) first, then this archive's own.
    ExtPtrArray all;
    all.setOwnsItems(false);
    if (leading)
        for (int32_t i = 0; i < leading->getSize(); ++i)
            all.appendPtr(leading->elementAt(i));
    for (int32_t i = 0; i < m_entries.getSize(); ++i)
        all.appendPtr(m_entries.elementAt(i));
    const int32_t n = all.getSize();
    auto entryOf = [&](int32_t i) { return static_cast<ClsZipEntry2*>(all.elementAt(i)); };
    // Entries the loops pass over: the skipped kind, and directories when
    // paths are discarded.
    auto passedOver = [&](ClsZipEntry2* e) {
        return e == nullptr || e->isSkippedKind() || (m_discardPaths && e->isDirectory());
    };

    int64_t total = 0;
    for (int32_t i = 0; i < n; ++i)
        if (entryOf(i) && !entryOf(i)->isSkippedKind())
            total += static_cast<int64_t>(entryOf(i)->getUncompressedSize());
    if (m_verboseLogging) lg.LogDataInt64("totalSize64", total);
    ProgressMonitor monitor(progress, 0);
    monitor.reset(total);
    ProgressMonitor* pm = progress ? &monitor : nullptr;
    ZipCallback* events = zipEvents(progress);
    if (m_verboseLogging) {
        lg.LogInfo("Writing zip to file...");
        lg.LogDataLong("numEntries", n);
    }

    WatchedOutput out(rawOut);
    bool aborted = false;
    StringBuffer shown;
    for (int32_t i = 0; i < n && !aborted; ++i) {
        ClsZipEntry2* e = entryOf(i);
        if (passedOver(e)) continue;
        e->setSkip(false);
        const bool dir = e->isDirectory();
        if (!dir && events) {
            bool skip = false;
            displayName(*e, shown);
            events->BeforeWriteEntry(shown.getString(), low32(e->getUncompressedSize()), skip);
            if (skip) {
                e->setSkip(true);
                continue;
            }
        }
        e->setCompressionLevel(m_compressionLevel);
        const uint64_t start = offset;
        uint64_t csize = 0;
        uint32_t crc = 0;
        bool notFound = false, denied = false;
        const bool ok = e->zipEntry(&out, offset, pm, lg, csize, crc, m_oemCodePage, notFound,
                                    denied, m_verboseLogging);
        if (out.writeFailed()) {
            lg.LogError("Zip output failed - output error.");
            stats.allWritten = false;
            return kWriteFailed;
        }
        if (!ok) {
            StringBuffer name;
            e->getFileName(name);
            if (m_verboseLogging) {
                lg.LogData("failedEntry", name.getString());
                lg.LogDataInt64("offset64Start", static_cast<int64_t>(start));
                lg.LogDataInt64("offset64End", static_cast<int64_t>(offset));
            }
            if (denied) {
                lg.LogError("File skipped because access denied");
                if (!m_ignoreAccessDenied) stats.allWritten = false;
            } else {
                // A file that was added and is gone now would leave the
                // archive short of it while the write answers success.
                if (notFound) lg.LogError("A file added to the zip no longer exists.");
                lg.LogData("FailedFile", name.getString());
                stats.allWritten = false;
            }
            e->setWritten(false);
            // What the entry wrote stays in the file but gets no central
            // record; the next entry starts where the output is now.
            offset = static_cast<uint64_t>(out.getPosition());
        }
        if (pm && monitor.abortRequested()) aborted = true;
        if (m_verboseLogging) lg.LogDataInt64("compressedSize64", static_cast<int64_t>(csize));
        if (!dir && events) {
            bool stop = false;
            displayName(*e, shown);
            events->AfterWriteEntry(shown.getString(), low32(e->getUncompressedSize()),
                                    low32(csize), stop);
            if (stop) aborted = true;
        }
    }
    if (aborted) {
        lg.LogError("Zip aborted.");
        return kWriteFailed;
    }

    // ---- Central directory ----
    stats.dirOffset = offset;
    lg.LogDataInt64("CentralDirOffset", static_cast<int64_t>(offset));
    uint64_t records = 0;
    if (kept && kept->records && kept->records->getSize() > 0) {
        if (!out.writeDb(*kept->records, nullptr, lg)) {
            lg.LogError("Failed to rewrite existing central directory");
            return kWriteFailed;
        }
        offset += kept->records->getSize();
    }
    if (kept) records += kept->count;
    for (int32_t i = 0; i < n; ++i) {
        ClsZipEntry2* e = entryOf(i);
        if (passedOver(e) || !e->isWritten() || e->isSkipped()) continue;
        if (!e->zipDirEntry(&out, offset, lg, m_oemCodePage, 0, m_verboseLogging) ||
            out.writeFailed()) {
            lg.LogError("Output error.");
            return kWriteFailed;
        }
        ++records;
        ++stats.records;
    }
    stats.endOffset = offset;
    lg.LogDataInt64("NumCentralDirRecords", static_cast<int64_t>(records));
    const uint64_t dirSize = offset - stats.dirOffset;
    DataBuffer tail;
    if (records >= kMax16 || stats.dirOffset >= kMax32 || dirSize >= kMax32) {
        if (records >= kMax16) lg.LogInfo("Need ZIP64 extension because dirCount > 65535");
        if (stats.dirOffset >= kMax32)
            lg.LogInfo("Need ZIP64 extension because offset to central directory too large for "
                       "32-bit.");
        lg.LogDataInt64("Zip64EOD_offset", static_cast<int64_t>(offset));
        zip64EndRecords(records, dirSize, stats.dirOffset, offset, tail);
        lg.LogDataInt64("Zip64LocatorOffset",
                        static_cast<int64_t>(offset + ZipEndOfDir::kZip64Size));
    }
    lg.LogDataInt64("EndOfDirectoryOffset", static_cast<int64_t>(offset + tail.getSize()));

    // ---- End record and comment ----
    ZipEndOfDir end;
    end.m_signature = ZipEndOfDir::kSignature;
    end.m_entriesOnDisk = end.m_totalEntries = records > kMax32 ? 0xFFFFFFFFu : uint32_t(records);
    end.m_dirSize = low32(dirSize);
    end.m_dirOffset = stats.dirOffset >= kMax32 ? kMax32 : stats.dirOffset;
    end.m_commentLength = static_cast<uint16_t>(comment.getSize());
    end.write(tail);
    tail.appendDb(comment);
    if (!out.writeDb(tail, nullptr, lg) || out.writeFailed()) {
        lg.LogError("Output error.");
        return kWriteFailed;
    }
    stats.endOffset = offset + tail.getSize();
    if (m_verboseLogging) lg.LogInfo("Finished writing zip");
    return kWriteOk;
}

bool ClsZip2::writeArchiveFile(const XString& target, ProgressEvent* progress,
                               const ExtPtrArray* leading, const KeptDirectory* kept,
                               bool clearBeforeReplace, WriteStats& stats, LogBase& lg) {
    XString full, dir;
    getFullPathName(target, full);
    directoryOf(full, dir);
    bool created = false;
    if (!createDirIfMissing(dir, &created, &lg) &&
        !ensureDirectoryExists(dir.getUtf8(), nullptr, &lg)) {
        lg.LogError("Unable to create Zip file");
        lg.LogData("filename", full.getUtf8());
        return false;
    }
    // A new file beside the target (beside the file a link there names), so
    // that the last step is one rename on the same file system; made
    // exclusively, never over an existing file. The central directory is
    // written by seeking back, so a target that is no file (a device, a
    // pipe) is refused, naming it, and left as it is.
    StagedFile file;
    if (!file.beginAtPath(full, &lg, StagedFile::NonFile::Refused)) {
        lg.LogData("zipFilename", full.getUtf8());
        lg.LogError("Cannot open temporary file");
        return false;
    }
    if (m_verboseLogging) lg.LogData("tempFile", file.stagedPath().c_str());
    const int32_t rc = writeZipToOutput(file.output(), 0, progress, leading, kept, stats, lg);
    if (rc != kWriteOk || !stats.allWritten) {
        // An archive short of an entry that should be in it is not written:
        // the target stays as it was and nothing partial is left behind.
        lg.LogData("tempFileName", file.stagedPath().c_str());
        lg.LogError(rc != kWriteOk ? "Cannot write temporary zip."
                                   : "An entry could not be written; the zip is not written.");
        file.abandon();
        return false;
    }
    if (clearBeforeReplace) clearArchive();
    lg.LogData("zipFilename", full.getUtf8());
    // The rename replaces the target in one step: a reader sees the old
    // archive or the new one, never neither. When it fails the old archive
    // stays as it was and the new one goes, so no stray file is left. The
    // archive replaced keeps its permissions.
    if (!file.commit(&lg)) {
        lg.LogData("to_filename", full.getUtf8());
        lg.LogError("Failed to move Zip file");
        return false;
    }
    return true;
}

bool ClsZip2::writeZipFile(bool reopen, ProgressEvent* progress, LogBase& lg) {
    if (ZipCallback* events = zipEvents(progress)) events->m_writePhase = true;
    // Writing would replace an archive that could not be read with what
    // little this object holds.
    if (refuseAfterFailedOpen(lg) || refuseDamagedWrite(lg)) return false;
    if (!checkWindowsFilename(m_fileName.getUtf8(), &lg)) return false;
    if (m_encryption >= 1 && m_encryption <= 3) {
        if (m_encryptKeyLength != 128 && m_encryptKeyLength != 192 && m_encryptKeyLength != 256) {
            lg.LogError("The key length for encrypted Zips must be 128, 192, or 256");
            return false;
        }
        if (m_encryptPassword.getSizeUtf8() == 0) {
            lg.LogError("A password must be specified for encrypted Zips.");
            return false;
        }
        XString comment;
        if (!ZipOwnCrypt::buildComment(m_encryptPassword.getAnsi(), comment, lg)) return false;
        m_comment.copyFromX(comment);
        lg.LogData("EncryptComment", comment.getUtf8());
    }
    WriteStats stats;
    if (!writeArchiveFile(m_fileName, progress, nullptr, nullptr, true, stats, lg)) return false;
    if (reopen) {
        // The archive just written opens with its encryption password (the
        // own scheme's archives do not open without it).
        m_decryptPassword.secureClear();
        m_decryptPassword.copyFromX(m_encryptPassword);
        return openFromFile(progress, lg) && stats.allWritten;
    }
    if (!fileExistsUtf8(m_fileName.getUtf8(), &lg)) {
        lg.LogError("The zip does not exist???");
        return false;
    }
    return stats.allWritten;
}

bool ClsZip2::WriteZip(ProgressEvent* progress) {
    ClsOperation op(*this, "WriteZip");
    ZipCallback* events = zipEvents(progress);
    if (events) events->WriteStart();
    const bool ok = writeZipFile(true, progress, log());
    if (events) events->WriteFinish();
    if (ok) {
        // Later reads of the archive just written use its encryption password.
        m_decryptPassword.secureClear();
        m_decryptPassword.copyFromX(m_encryptPassword);
    }
    copyCryptToPipeline();
    return op.finish(ok);
}

bool ClsZip2::WriteZipAndClose(ProgressEvent* progress) {
    ClsOperation op(*this, "WriteZipAndClose");
    ZipCallback* events = zipEvents(progress);
    if (events) events->WriteStart();
    const bool ok = writeZipFile(false, progress, log());
    if (events) events->WriteFinish();
    return op.finish(ok);
}

bool ClsZip2::findEndOfDir(TessaroHandle& f, DataBuffer& record, int64_t& offset, LogBase& lg) {
    record.clear();
    offset = -1;
    const int64_t size = f.getFileSize64(&lg);
    if (size < static_cast<int64_t>(ZipEndOfDir::kSize)) {
        lg.LogError("Failed to read end-of-dir record.");
        return false;
    }
    // One read of the whole span that can hold the record.
    const int64_t from = size > kEndSearchSpan ? size - kEndSearchSpan : 0;
    DataBuffer span;
    if (!f.seekAbsolute(from, &lg) ||
        !readBytes(f, static_cast<uint32_t>(size - from), span, &lg) ||
        span.getSize() != static_cast<uint32_t>(size - from)) {
        lg.LogError("Failed to seek to end-of-dir record");
        lg.LogError("Failed to read end-of-dir record");
        return false;
    }
    uint64_t at = 0;
    if (ZipEndOfDir::locate(span.getData(), span.getSize(), at)) {
        offset = from + static_cast<int64_t>(at);
        record.append(span.getData() + at, static_cast<uint32_t>(span.getSize() - at));
        return true;
    }
    lg.LogError("Failed to read end-of-dir record..");
    return false;
}

bool ClsZip2::QuickAppend(const XString& path) {
    ClsOperation op(*this, "QuickAppend");
    if (refuseAfterFailedOpen(log()) || refuseDamagedWrite(log())) return op.finish(false);
    return op.finish(quickAppendInPlace(path, log()));
}

bool ClsZip2::quickAppendInPlace(const XString& path, LogBase& lg) {
    lg.LogData("zipFilename", path.getUtf8());
    // Appends to one archive from several processes take turns: each writes
    // its entries where the central directory begins, so two at once would
    // overwrite each other's. Held until this call returns.
    TessaroHandle turn;
    turn.adoptHandle(platform::lockFileExclusive(path.getUtf8(), m_appendLockWaitMs));
    uint32_t attrs = 0, err = 0;
    if (!turn.isOpen() && platform::getLastError() == platform::kErrorTimeout) {
        lg.LogError("Timed out waiting for another process to finish with the zip.");
        lg.LogDataLong("lockWaitMs", static_cast<int32_t>(m_appendLockWaitMs));
        return false;
    }
    if (!turn.isOpen() && GetAttributes(path, &attrs, &err, nullptr) &&
        (attrs & platform::kFileAttributeReadonly) != 0 &&
        setFileAttributesX(path, attrs & ~platform::kFileAttributeReadonly, &lg)) {
        // The append opens the file for writing, which clears a read-only
        // attribute anyway; the lock's own open needs it cleared first.
        turn.adoptHandle(platform::lockFileExclusive(path.getUtf8(), m_appendLockWaitMs));
    }
    if (!turn.isOpen()) {
        lg.LogError("Failed to open Zip file.");
        lg.LogLastWindowsError();
        return false;
    }
    TessaroHandle f;
    if (!openFileForRead(f, path, nullptr, &lg)) {
        lg.LogError("Failed to open Zip file.");
        return false;
    }
    const int64_t size = f.getFileSize64(&lg);
    DataBuffer last;
    if (size < static_cast<int64_t>(ZipEndOfDir::kSize) ||
        !f.seekAbsolute(size - ZipEndOfDir::kSize, &lg) ||
        !readBytes(f, ZipEndOfDir::kSize, last, &lg) || last.getSize() != ZipEndOfDir::kSize) {
        lg.LogError("Failed to read end-of-dir record");
        return false;
    }
    int64_t endAt = size - ZipEndOfDir::kSize;
    DataBuffer endBytes;
    // The record is found where it stands only when the archive has no
    // comment; else it is searched for backwards.
    if (bytes::load32le(last.getData()) != ZipEndOfDir::kSignature ||
        bytes::load16le(last.getData() + 20) != 0) {
        lg.LogInfo("Did not find expected end-of-dir signature.");
        if (!findEndOfDir(f, endBytes, endAt, lg)) {
            lg.LogError("Failed to find end-of-directory record.");
            return false;
        }
    } else {
        lg.LogInfo("Found end-of-dir record as expected.");
        endBytes.appendDb(last);
    }
    ZipEndOfDir end;
    end.parse(endBytes.getData());
    lg.LogDataLong("numDirEntries", static_cast<int32_t>(end.m_totalEntries));
    // The 32-bit end record cannot describe an archive with Zip64 end
    // records: such an archive is written anew with the added entries.
    bool zip64 = false;
    if (endAt >= static_cast<int64_t>(ZipEndOfDir::kLocatorSize)) {
        DataBuffer loc;
        if (f.seekAbsolute(endAt - ZipEndOfDir::kLocatorSize, &lg) &&
            readBytes(f, ZipEndOfDir::kLocatorSize, loc, &lg) &&
            loc.getSize() == ZipEndOfDir::kLocatorSize &&
            bytes::load32le(loc.getData()) == ZipEndOfDir::kLocatorSignature)
            zip64 = true;
    }
    if (zip64) {
        f.close();
        lg.LogInfo("The archive has Zip64 end records; writing it anew.");
        return rewriteWithEntries(path, lg);
    }
    const uint64_t dirOffset = end.m_dirOffset;
    const uint64_t dirSize = end.m_dirSize;
    if (dirOffset + dirSize != static_cast<uint64_t>(endAt) || dirSize > kMaxKeptDirectory) {
        // Offsets that do not meet the end record (a prefixed archive, bytes
        // between): the archive is read by its records and written anew.
        f.close();
        lg.LogInfo("The central directory does not end at the end record; writing it anew.");
        return rewriteWithEntries(path, lg);
    }
    // Everything from the central directory to the end of the file: put
    // back when the append fails.
    DataBuffer oldTail;
    if (!f.seekAbsolute(static_cast<int64_t>(dirOffset), &lg) ||
        !readBytes(f, static_cast<uint32_t>(size - static_cast<int64_t>(dirOffset)), oldTail,
                   &lg) ||
        oldTail.getSize() != static_cast<uint64_t>(size) - dirOffset) {
        lg.LogError("Failed to read central directory");
        return false;
    }
    f.close();
    if (dirSize >= 4 && bytes::load32le(oldTail.getData()) != 0x02014b50) {
        lg.LogHex("centralDirSig", bytes::load32le(oldTail.getData()));
        lg.LogError("Did not find central directory record as expected.");
        return false;
    }
    DataBuffer dir;
    dir.append(oldTail.getData(), static_cast<uint32_t>(dirSize));
    DataBuffer comment;
    const uint64_t commentAt = static_cast<uint64_t>(endAt) + ZipEndOfDir::kSize - dirOffset;
    if (commentAt < oldTail.getSize()) {
        uint64_t len = oldTail.getSize() - commentAt;
        if (len > end.m_commentLength) len = end.m_commentLength;
        comment.append(oldTail.getData() + commentAt, static_cast<uint32_t>(len));
    }

    OutputFile out;
    if (!out.openForAppend(path, lg) || !out.seekAbsolute(static_cast<int64_t>(dirOffset), lg)) {
        lg.LogError("Failed to seek to start of central directory in zip file");
        return false;
    }
    KeptDirectory kept{&dir, end.m_totalEntries, &comment};
    WriteStats stats;
    const int32_t rc = writeZipToOutput(out, dirOffset, nullptr, nullptr, &kept, stats, lg);
    if (rc == kWriteOk && stats.allWritten && out.truncateHere(lg)) {
        out.close();
        return true;
    }
    if (rc == kWriteOk && !stats.allWritten)
        lg.LogError("An entry could not be written; the zip is left as it was.");
    // Put the old directory and end record back where they were and cut
    // the file to its old length.
    lg.LogError("Failed to append local file headers and compressed data.");
    if (!out.seekAbsolute(static_cast<int64_t>(dirOffset), lg) ||
        out.write(oldTail.getData(), oldTail.getSize(), 1, nullptr, lg) != 1 ||
        !out.truncateHere(lg))
        lg.LogError("Failed to rewrite existing central directory");
    out.close();
    return false;
}

bool ClsZip2::AppendZip(const XString& path) {
    ClsOperation op(*this, "AppendZip");
    LogBase& lg = log();
    // The other archive is opened in an object of its own, with this
    // object's password for its encrypted entries.
    ZipDn other;
    ClsZip2& src = *other.zip();
    src.m_decryptPassword.copyFromX(m_decryptPassword);
    src.m_oemCodePage = m_oemCodePage;
    src.m_verboseLogging = m_verboseLogging;
    if (!src.openZipFile(path, nullptr, lg)) return op.finish(false);
    if (src.m_damaged) {
        lg.LogError("The archive's records are damaged; its entries cannot all be carried over.");
        return op.finish(false);
    }
    // An entry is carried over as it is stored and decoded only when this
    // archive's settings make it be written otherwise: every encrypted entry
    // must open with the password before any of them is taken. One WinZip
    // AES check (a key derivation each) stands for the AES entries.
    {
        MemoryDataPool::Scope pool;
        bool aesChecked = false;
        StringBuffer name;
        for (int32_t i = 0; i < src.get_NumEntries(); ++i) {
            ClsZipEntry2* e = src.entryAt(i);
            const ZipWalkEntry* w = e ? e->walkEntry() : nullptr;
            if (w == nullptr || (w->m_encryption == 4 && aesChecked)) continue;
            bool notEncrypted = true;
            const bool opens = e->verifyPassword(notEncrypted, lg);
            if (notEncrypted) continue;
            if (!opens) {
                e->getFileName(name);
                lg.LogError("An encrypted entry does not open with DecryptPassword; nothing is "
                            "appended.");
                lg.LogData("entry", name.getString());
                return op.finish(false);
            }
            aesChecked = aesChecked || w->m_encryption == 4;
        }
    }
    auto origin = std::make_shared<MappedOrigin>();
    origin->path.copyFromX(src.openedPath());
    origin->decryptPassword.copyFromX(m_decryptPassword);
    origin->codePage = m_oemCodePage;
    int32_t added = 0;
    for (int32_t i = 0; i < src.get_NumEntries(); ++i) {
        ClsZipEntry2* e = src.entryAt(i);
        std::unique_ptr<ZipWalkEntry> w = e ? e->takeWalkEntry() : nullptr;
        if (!w) continue;
        addEntry(ClsZipEntry2::createMappedEntry(this, w.release(), origin), -1);
        ++added;
    }
    lg.LogDataLong("numEntriesAppended", added);
    return op.finish(true);
}

bool ClsZip2::rewriteWithEntries(const XString& path, LogBase& lg) {
    ZipDn other;
    ClsZip2& old = *other.zip();
    // Encrypted entries of the old archive are read and written again with
    // this object's passwords.
    old.m_decryptPassword.copyFromX(m_decryptPassword);
    old.m_encryptPassword.copyFromX(m_encryptPassword);
    old.m_oemCodePage = m_oemCodePage;
    if (!old.openZipFile(path, nullptr, lg)) return false;
    // Written anew, a target that lost an entry would lose it for good.
    if (old.refuseDamagedWrite(lg)) return false;
    ExtPtrArray leading;
    leading.setOwnsItems(false);
    for (int32_t i = 0; i < old.get_NumEntries(); ++i)
        leading.appendPtr(old.entryAt(i));
    DataBuffer comment;
    appendCommentBytes(old.m_comment, comment);
    KeptDirectory kept{nullptr, 0, &comment};
    WriteStats stats;
    return writeArchiveFile(path, nullptr, &leading, &kept, false, stats, lg) && stats.allWritten;
}

} // namespace tessaro
