/*
 * Writes the folders in m_roots into one tar archive, plain or compressed with gzip, bzip2 or LZW.
 * writeArchive stages the output file, sets up the state the private methods share (m_out, the two
 * buffers, the compression flags) and has writeAllRoots walk each root with ClsDirTree, passing
 * the entries on to addFileToTar. Headers, padding and compressed file data go through
 * writeOutput, which compresses where asked, and emit, which collects bytes in m_outBuffer until
 * flushOutput writes them; uncompressed file data is read straight into that buffer. A false from
 * any step travels back to writeArchive, which then abandons the staged file.
 */
#include "tar/ClsTar.h"

#include "core/os/FileInfo.h"
#include "core/os/FileSys.h"
#include "core/os/FindFileWin32.h"
#include "core/os/OsHelpers.h"
#include "core/os/PathPolicy.h"
#include "core/os/SourceWatch.h"
#include "core/os/UnixTime.h"
#include "core/output/HandleOutput.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "platform/beneath.h"
#include "platform/listedsource.h"
#include "tar/ClsDirTree.h"
#include "tar/TessaroCompress.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tessaro {

namespace {

constexpr uint32_t kBlock = TarHeader::kBlockSize;
constexpr uint32_t kCopyChunk = 20000;
// What the writer collects before it writes to the file.
constexpr uint32_t kOutputBuffer = 64 * 1024;

bool endsWith(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The comparison is case-sensitive, so "run.sh" counts and "run.SH" does not. It matters only for
// a file without Unix mode bits, where writeEntryHeader picks m_scriptFileMode by it.
bool isScriptName(const std::string& path) {
    return endsWith(path, ".sh") || endsWith(path, ".csh") || endsWith(path, ".bash") ||
           endsWith(path, ".bsh");
}

// Writes no terminator and leaves the rest of the field alone, so the block must be zeroed
// beforehand. Text as long as the field fills it to the last byte.
void putText(unsigned char* field, uint32_t width, const char* text) {
    size_t n = std::min<size_t>(std::strlen(text), width);
    std::memcpy(field, text, n);
}

// A user or group name cut to 31 bytes without splitting a UTF-8 sequence.
std::string nameField(const XString& x) {
    std::string s = x.getUtf8();
    if (s.size() <= 31) return s;
    // s[n] is the first byte cut off; while it is a continuation byte the cut would split a
    // character, so it moves back. With 30 ASCII letters and a two-byte character, s[31] is the
    // second byte of that character, n drops to 30 and the whole character goes. The limit of 31
    // leaves a zero byte at the end of the 32-byte field.
    size_t n = 31;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

// The gzip name field: the bare file name with the archive suffix turned
// into ".tar" or dropped.
std::string gzipStoredName(const XString& outPath) {
    // Only the file name is kept: "site.tar.gz" and "site.tgz" are both stored as "site.tar", and
    // "site.gz" as "site". An empty result makes writeArchive leave the name field out.
    XString bare;
    getFileNamePart(outPath, bare);
    std::string name = bare.getAnsi();
    // Only the name is lowered for the comparison, so suf must be given in lower case.
    auto endsNoCase = [&](const char* suf) {
        size_t n = std::strlen(suf);
        if (name.size() < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != suf[i])
                return false;
        return true;
    };
    auto replaceAll = [&](const std::string& from, const std::string& to) {
        std::string out;
        size_t pos = 0, at;
        while ((at = name.find(from, pos)) != std::string::npos) {
            out += name.substr(pos, at - pos) + to;
            pos = at + from.size();
        }
        name = out + name.substr(pos);
    };
    if (endsNoCase(".tar.gz"))
        replaceAll(".tar.gz", ".tar");
    else if (endsNoCase(".tgz"))
        replaceAll(".tgz", ".tar");
    else if (endsNoCase(".gz"))
        replaceAll(".gz", "");
    else if (endsNoCase(".gzip"))
        replaceAll(".gzip", "");
    return name;
}

} // namespace

ClsTar::ClsTar() : m_compress(std::make_unique<TessaroCompress>()) {
    // An operation that logged nothing leaves no empty context behind.
    log().setPruneTopLevel(true);
    m_charset.setFromUtf8("utf-8");
    StringBuffer user;
    getLoggedOnUserName(user);
    m_userName.setFromUtf8(user.getString());
    m_groupName.setFromUtf8(user.getString());
    m_untarFromDir.setFromUtf8(".");
}

ClsTar::~ClsTar() = default;

void ClsTar::put_WriteFormat(const XString& format) {
    CritSecExitor lock(*this);
    std::string f = format.getUtf8();
    // The character is taken as unsigned char because std::tolower is undefined for negative
    // values, which bytes above 127 would be where char is signed.
    std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t b = f.find_first_not_of(" \t\r\n");
    size_t e = f.find_last_not_of(" \t\r\n");
    // Trimming comes before the comparisons, so " POSIX " ends up as "pax". A name that matches
    // none of the known ones, the empty one included, becomes "gnu".
    f = b == std::string::npos ? std::string() : f.substr(b, e - b + 1);
    if (f == "posix") f = "pax";
    if (f == "star") f = "ustar";
    if (f != "pax" && f != "ustar") f = "gnu";
    // The text and the enum are set together and must agree: the text goes to the log, the enum
    // decides how the headers are written.
    m_writeFormat = f;
    m_dialect = f == "pax" ? Dialect::Pax : f == "ustar" ? Dialect::Ustar : Dialect::Gnu;
}

void ClsTar::put_DirPrefix(const XString& prefix) {
    CritSecExitor lock(*this);
    std::string p = prefix.getUtf8();
    // writeAllRoots puts its own "/" after the prefix, so "backup//" is kept as "backup". A prefix
    // of only slashes becomes empty, which means no prefix.
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    m_dirPrefix.setFromUtf8(p.c_str());
}

bool ClsTar::AddDirRoot(const XString& dirPath) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "AddDirRoot");
    LogBase& lg = log();
    lg.LogData("dirPath", dirPath.getUtf8());
    // A folder named with a closing separator ("src/") is the folder.
    std::string bare = dirPath.getUtf8();
    // A separator after a colon stays, since "C:\" is the root of the drive while "C:" is not; the
    // size test keeps a lone "/". The shortened form serves only this look, and m_roots takes the
    // path as it was given.
    while (bare.size() > 1 && (bare.back() == '/' || bare.back() == '\\') &&
           bare[bare.size() - 2] != ':')
        bare.pop_back();
    XString look;
    look.setFromUtf8(bare.c_str());
    FindFileWin32 find;
    if (!find.findFirst(look, false, lg)) {
        lg.LogError("File does not exist.");
        return op.finish(false);
    }
    if (!find.isDirectory()) {
        lg.LogError("Not a directory.");
        return op.finish(false);
    }
    m_roots.emplace_back(dirPath.getUtf8());
    return op.finish(true);
}

bool ClsTar::GetDirRoot(int32_t index, XString& out) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "GetDirRoot");
    out.clear();
    if (index < 0 || static_cast<size_t>(index) >= m_roots.size()) {
        log().LogError("Index out of range");
        log().LogDataLong("index", index);
        return op.finish(false);
    }
    out.setFromUtf8(m_roots[static_cast<size_t>(index)].c_str());
    return op.finish(true);
}

int32_t ClsTar::NumDirRoots() {
    CritSecExitor lock(*this);
    return static_cast<int32_t>(m_roots.size());
}

bool ClsTar::WriteTar(const XString& tarPath, ProgressEvent* event) {
    // A negative algorithm means no compression: writeArchive sets m_compressing only from zero
    // up.
    return writeArchive("WriteTar", tarPath, -1, event);
}
bool ClsTar::WriteTarGz(const XString& outPath, ProgressEvent* event) {
    return writeArchive("WriteTarGz", outPath, TessaroCompress::kDeflate, event);
}
bool ClsTar::WriteTarBz2(const XString& outPath, ProgressEvent* event) {
    return writeArchive("WriteTarBz2", outPath, TessaroCompress::kBzip2, event);
}
bool ClsTar::WriteTarZ(const XString& outPath, ProgressEvent* event) {
    return writeArchive("WriteTarZ", outPath, TessaroCompress::kLzw, event);
}

// Without a monitor or with an interval of zero this reports no abort, so callers may pass a null
// monitor.
bool ClsTar::heartbeatAborted(ProgressMonitor* monitor) {
    return monitor != nullptr && m_heartbeatMs != 0 &&
           monitor->checkAbortAtInterval(static_cast<uint32_t>(m_heartbeatMs));
}

bool ClsTar::writeArchive(const char* opName, const XString& outPath, int32_t algorithm,
                          ProgressEvent* event) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, opName);
    LogBase& lg = log();
    const bool gz = algorithm == TessaroCompress::kDeflate;
    if (algorithm == TessaroCompress::kLzw) {
        lg.LogData("tarZFilePath", outPath.getUtf8());
        lg.LogData("outputFile", outPath.getUtf8());
    } else {
        lg.LogData("tarFormat", m_writeFormat.c_str());
        lg.LogData(gz                                     ? "tarGzFilePath"
                   : algorithm == TessaroCompress::kBzip2 ? "tarBz2FilePath"
                                                          : "outputFile",
                   outPath.getUtf8());
    }
    ProgressMonitorPtr pmPtr;
    ProgressMonitor* pm = event != nullptr ? pmPtr.create(event, 0) : nullptr;

    m_compressing = algorithm >= 0;
    if (m_compressing) {
        m_compress->setAlgorithm(algorithm);
        // These flags tell writeOutput when to begin and end the compressed stream. They are reset
        // for each archive, since the compressor and the counters live on in the object between
        // calls.
        m_firstChunk = true;
        m_lastChunk = false;
        m_inputCount = 0;
    }
    m_computeCrc = gz;

    // Written beside its name, which it takes only once whole: a failed
    // write leaves the archive that stood there as it was.
    StagedFile staged;
    if (!staged.beginAtPath(outPath, &lg)) return op.finish(false);
    Output& out = staged.output();
    // m_out points into the local staged file, so it must be null again on each way out from here;
    // writeOutput and emit take null as no output.
    m_out = &out;
    // The non-throwing form gives null when memory runs out, so the failure is logged and returned
    // like the others.
    m_outBuffer.reset(new (std::nothrow) unsigned char[kOutputBuffer]);
    m_copyBuffer.reset(new (std::nothrow) unsigned char[kCopyChunk]);
    m_outUsed = 0;
    if (!m_outBuffer || !m_copyBuffer) {
        m_out = nullptr;
        lg.LogError("Out of memory.");
        return op.finish(false);
    }
    // The same for every header of the archive.
    m_userField = nameField(m_userName);
    m_groupField = nameField(m_groupName);
    bool ok = true;
    if (gz) {
        // The stored name is the bare file name, never the local directory.
        std::string name = gzipStoredName(outPath);
        // The flag byte 8 announces the stored name and must agree with whether one follows: a
        // reader would otherwise take compressed data for the name. The header goes through emit
        // and not writeOutput, because it is neither compressed nor part of the CRC and the
        // length.
        unsigned char header[10] = {
            0x1F, 0x8B, 8, static_cast<unsigned char>(name.empty() ? 0 : 8), 0, 0, 0, 0, 0, 11};
        ok = emit(header, 10, lg);
        if (ok && !name.empty())
            ok = emit(name.c_str(), static_cast<uint32_t>(name.size() + 1), lg);
    }
    if (ok) ok = writeAllRoots(pm, lg, event);
    // What was collected reaches the file even after a failure, as it would
    // have without the collecting.
    if (!flushOutput(lg)) ok = false;
    // The trailer is written directly to the file, past the collecting buffer, so it has to come
    // after the flush; otherwise it would land ahead of compressed data still waiting there.
    if (ok && gz) {
        lg.LogDataInt64("originalDataSize", static_cast<int64_t>(m_inputCount));
        uint32_t crc = m_crc.endStream();
        // gzip stores the uncompressed length modulo 2^32, low byte first. For 4294977536 bytes
        // the cast leaves 10240 (hex 2800), and the bytes written are 00 28 00 00.
        uint32_t isize = static_cast<uint32_t>(m_inputCount);
        unsigned char trailer[8];
        for (int i = 0; i < 4; ++i) {
            trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
            trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
        }
        ok = out.write(trailer, 1, 8, nullptr, lg) == 8;
    }
    // The staged output goes away when this method returns, so the pointer to it is dropped
    // together with the buffers.
    m_out = nullptr;
    m_outBuffer.reset();
    m_copyBuffer.reset();
    m_compressing = false;
    if (ok)
        ok = staged.commit(&lg);
    else
        staged.abandon();
    return op.finish(ok);
}

// A name with "\" in it cannot be carried as a path here: the archive
// fails rather than leave the entry out unseen.
bool ClsTar::leftOut(const ClsDirTree& tree, LogBase& lg) {
    if (tree.skippedEntries() == 0) return false;
    lg.LogError("A name holds a backslash, which cannot be added to the archive "
                "(see skippedNameWithBackslash).");
    return true;
}

bool ClsTar::writeAllRoots(ProgressMonitor* monitor, LogBase& lg, ProgressEvent* event) {
    // The roots themselves get no member, only what lies below them. An empty root adds nothing
    // and is no failure, while one that cannot be opened fails the archive through walkFailed.
    const std::string prefix = m_dirPrefix.getUtf8();
    std::string full, rel, inTar;
    for (const std::string& root : m_roots) {
        // Each root has a tree of its own, so the skipped count and the failure flag belong to
        // that root alone.
        ClsDirTree tree;
        XString r;
        r.setFromUtf8(root.c_str());
        tree.setBaseDir(r);
        tree.setRecurse(true);
        for (bool more = tree.startWalk(lg); more; more = tree.nextEntry(lg)) {
            if (leftOut(tree, lg)) return false;
            tree.entryPaths(full, rel);
            if (m_verboseLogging) lg.LogData("fullPath", longPathOf(full).c_str());
            if (FileInfo::isSpecialMode(tree.entryUnixMode())) {
                // Never opened: its data may never come, or never end.
                lg.LogInfo("Left out: not a regular file or folder (a FIFO, socket or device).");
                lg.LogData("leftOut", longPathOf(full).c_str());
                continue;
            }
            // rel has backslashes between its parts, which addFileToTar turns: the prefix "backup"
            // and the rel "a\b.txt" give "backup/a\b.txt" and then "backup/a/b.txt".
            inTar = prefix.empty() ? std::string() : prefix + "/";
            inTar += rel;
            if (!addFileToTar(full, rel, inTar, tree, monitor, lg, event)) return false;
            if (monitor != nullptr) {
                // This check is made after each stored or skipped member even when the heartbeat
                // is zero, where heartbeatAborted does nothing.
                monitor->abortCheck(static_cast<uint32_t>(m_heartbeatMs));
                if (monitor->abortRequested()) return false;
            }
        }
        // Asked again after the loop, because the last step may pass over a name and then find no
        // further entry. A walk that broke off also ends the loop with false, and only walkFailed
        // tells it from a complete one.
        if (leftOut(tree, lg) || tree.walkFailed()) return false;
    }
    // Two zero blocks mark the end of a tar archive. m_lastChunk is set between them so that the
    // second one also ends the compressed stream; set earlier, the stream would be ended before
    // its last block.
    unsigned char zero[kBlock] = {0};
    if (!writeOutput(zero, kBlock, monitor, lg)) return false;
    m_lastChunk = true;
    return writeOutput(zero, kBlock, monitor, lg);
}

std::string ClsTar::longPathOf(const std::string& path) {
    XString plain, out;
    plain.setFromUtf8(path.c_str());
    toLongPathForm(plain, out);
    return out.getUtf8();
}

// Works in a fixed order: look at the entry, ask the callback, open the file, write the header,
// copy the data, check that the file held still, pad. Everything that can refuse a member without
// leaving bytes behind comes before the header. True means the walk may go on, also for a member
// the callback skipped.
bool ClsTar::addFileToTar(const std::string& fullPath, const std::string& relPath,
                          std::string& pathInTar, const ClsDirTree& entry, ProgressMonitor* monitor,
                          LogBase& lg, ProgressEvent* event) {
    const bool isDir = entry.entryIsDirectory();
    std::replace(pathInTar.begin(), pathInTar.end(), '\\', '/');
    // Made only for a log line: most members never need it.
    const auto shown = [&fullPath] { return longPathOf(fullPath); };
    // Each member is looked at again as the walk listed it, from the root
    // the walk holds: a folder or a file of any size that a link or another
    // kind of node replaced since fails here, naming it. Looked up in the
    // folder the walk has open (reached from its root), else from the root;
    // never by the full path.
    platform::FileHandle from = entry.entryFolderHandle();
    // The name must fit the handle it is looked up from. For "a\b.txt" it is "b.txt" when the
    // folder "a" is open, and the whole "a\b.txt" when only the root handle can be used.
    std::string name = relPath;
    if (from == platform::kInvalidFileHandle)
        from = entry.rootHandle();
    else if (const size_t sep = relPath.find_last_of("\\/"); sep != std::string::npos)
        name.erase(0, sep + 1);
    // The walk leaves a regular file unlooked at: its state is the look
    // just before its open, or, for a callback that is told its size, the
    // look before the callback (checked again at the open).
    platform::FileState listed;
    bool haveListed = false;
    if (!isDir && event != nullptr) {
        if (platform::lookListedNode(entry.baseDir().getUtf8(), name.c_str(), entry.entryIsLink(),
                                     listed, from) != platform::ListedOpen::Opened) {
            lg.LogError("The file to be stored is no longer the file that was listed (gone, or "
                        "a link, folder or other node stands there or on its way).");
            lg.LogData("fullPath", shown().c_str());
            return false;
        }
        haveListed = true;
    }
    if (event != nullptr) {
        // The callback runs before the header is written, so a skipped member leaves no trace in
        // the archive. For a file, listed was filled just above, as that look is made whenever
        // there is an event; a folder is reported with size 0.
        bool skip = false;
        const std::string shownPath = shown();
        const uint64_t listedSize = isDir ? 0 : static_cast<uint64_t>(listed.size);
        event->TarEntry(shownPath.c_str(), static_cast<uint32_t>(listedSize), 0, isDir, skip);
        if (skip) {
            if (m_verboseLogging) lg.LogData("skippingFile", shownPath.c_str());
            return true;
        }
        event->ProgressInfo("pathInTar", pathInTar.c_str());
    }
    if (heartbeatAborted(monitor)) {
        lg.LogError("TAR aborted by application. (2)");
        return false;
    }
    // takeReader passes the reader to src, while watch stays in scope to tell after the copy
    // whether the file held still.
    SourceWatch watch;
    std::unique_ptr<FileDataSource> src;
    // The folder is opened for no data, so this look is its only check; its time and mode in the
    // header come from the walk.
    if (isDir) {
        platform::FileState st;
        const platform::ListedOpen r = platform::lookListedNode(
            entry.baseDir().getUtf8(), name.c_str(), entry.entryIsLink(), st, from);
        if (r != platform::ListedOpen::Folder) {
            lg.LogError("The folder to be stored is no longer the folder that was listed (gone, "
                        "or a link or file stands there or on its way).");
            lg.LogData("fullPath", shown().c_str());
            return false;
        }
    } else {
        // With a callback the open is held to the size that was reported to it; without one this
        // look is the listing, and listed is filled from it below. A failed open leaves src empty.
        if (watch.open(entry.baseDir().getUtf8(), name.c_str(), entry.entryIsLink(),
                       fullPath.c_str(), lg, from,
                       haveListed ? listed.size : platform::kListedByThisLook))
            src.reset(watch.takeReader(lg));
        if (!src) {
            lg.LogError("Failed to open source file for TAR archive.");
            lg.LogData("fullPath", shown().c_str());
            return false;
        }
        // The writer has no use for the source's running CRC.
        src->setComputeCrc(false);
        if (!haveListed) listed = watch.state();
        // Its header holds the size it was listed with: one that grew since
        // would be stored cut (one that shrank fails the copy below).
        if (watch.size() > listed.size) {
            lg.LogError("The file grew after it was listed; its member would hold a cut copy.");
            lg.LogData("fullPath", shown().c_str());
            lg.LogDataInt64("listedSize", listed.size);
            lg.LogDataInt64("sizeWhenOpened", watch.size());
            return false;
        }
    }
    // The size in the header, the number of bytes copied, the final check and the padding all use
    // this one value. Taking any of them from a later look could shift the headers that follow.
    const uint64_t size = isDir ? 0 : static_cast<uint64_t>(listed.size);
    const uint64_t mtime =
        isDir ? entry.entryLastWrite().get64() : platform::fileTimeOfNs(listed.modifiedNs);
    if (!writeEntryHeader(pathInTar.c_str(), isDir, size, fileTimeToUnixTime(mtime, nullptr),
                          isDir ? entry.entryUnixMode() : listed.mode, monitor, lg))
        return false;
    if (m_verboseLogging) {
        lg.LogDataInt64("fileSize", static_cast<int64_t>(size));
        lg.LogDataLong("isSymbolicLink", entry.entryIsLink() ? 1 : 0);
        lg.LogDataLong("isDirectory", isDir ? 1 : 0);
    }
    if (isDir) return true;
    // A file that shrank, grew or was rewritten while it was copied fails.
    if (!writeFileData(*src, size, monitor, lg) || !watch.unchanged(size, lg)) {
        lg.LogError("Failed to copy file contents to TAR.");
        lg.LogData("fullPath", shown().c_str());
        return false;
    }
    // Data is filled up to a whole block: 1000 bytes leave 488 in the last block, so 24 zeros
    // follow. The outer remainder turns a pad of 512 into 0, so a size of 1024 gets no extra
    // block.
    uint32_t pad = static_cast<uint32_t>((kBlock - size % kBlock) % kBlock);
    return writeZeros(pad, monitor, lg);
}

// Expects a zeroed block and must run before storeChecksum, which covers these fields. The mask
// keeps the ids to seven octal digits, at most 2097151, so that they fit their 8-byte fields.
void ClsTar::fillCommonFields(unsigned char* block, bool gnuMagic) {
    TarHeader::storeOctal(block + 108, 8, static_cast<uint32_t>(m_userId) & 07777777u);
    TarHeader::storeOctal(block + 116, 8, static_cast<uint32_t>(m_groupId) & 07777777u);
    putText(block + 265, 32, m_userField.c_str());
    putText(block + 297, 32, m_groupField.c_str());
    if (gnuMagic) {
        // Seven characters and the literal's own terminator make the eight bytes, magic and
        // version in one.
        std::memcpy(block + 257, "ustar  ", 8);
    } else {
        // The literal is split because "\000" in one piece would be read as a single octal escape,
        // and the two version digits would be lost.
        std::memcpy(block + 257,
                    "ustar\0"
                    "00",
                    8);
        TarHeader::storeOctal(block + 329, 8, 0);
        TarHeader::storeOctal(block + 337, 8, 0);
    }
}

// Writes the block that describes one member, preceded by an extended header where its path or
// time does not fit. The extended header must come first, since a reader applies it to the header
// that follows.
bool ClsTar::writeEntryHeader(const char* pathInTar, bool isDir, uint64_t size, int64_t mtime,
                              uint32_t unixMode, ProgressMonitor* monitor, LogBase& lg) {
    if (m_verboseLogging) lg.LogData("filePathInTar", pathInTar);
    const bool timeFits = TarHeader::timeFitsOctal(mtime);
    // Plain ustar has no way to carry such a time: a nearer one would be a
    // silent change, so the member is refused.
    if (!timeFits && m_dialect == Dialect::Ustar) {
        lg.LogError("The file's time is outside what a ustar header can hold.");
        lg.LogData("filePathInTar", pathInTar);
        lg.LogDataInt64("unixTime", mtime);
        return false;
    }
    std::string path = pathInTar;
    std::replace(path.begin(), path.end(), '\\', '/');
    // The file's own permission bits; the settings stand in only where the
    // system gives none.
    int32_t mode = unixMode != 0        ? static_cast<int32_t>(unixMode & 07777)
                   : isDir              ? m_dirMode
                   : isScriptName(path) ? m_scriptFileMode
                                        : m_fileMode;
    // Added before the length is taken, so the slash counts: a folder path of 100 bytes becomes
    // 101 and needs one of the long forms.
    if (isDir && (path.empty() || path.back() != '/')) path += '/';

    unsigned char block[kBlock] = {0};
    const size_t len = path.size();
    bool nameDone = false;
    // Up to 100 bytes fit the name field. Beyond that, pax writes an extended header and gnu a
    // LongLink member; ustar splits the path over two fields up to 255 bytes and uses LongLink
    // above that.
    if (len > 100) {
        if (m_dialect == Dialect::Pax) {
            if (m_verboseLogging) lg.LogInfo("Writing PAX header..");
            if (!writePaxHeader(path, true, isDir, mtime, monitor, lg)) return false;
        } else if (m_dialect == Dialect::Gnu || len > 255) {
            if (m_verboseLogging) lg.LogInfo("Writing LongLink header..");
            if (!writeLongLinkHeader(path, monitor, lg)) return false;
        } else {
            StringBuffer prefix, name;
            // The split fails when the path cannot be divided over the prefix and name fields; the
            // member is then refused, not stored under a shortened name.
            if (!TarHeader::splitUstarPath(path.c_str(), prefix, name)) {
                lg.LogData("filePathTooLong", path.c_str());
                return false;
            }
            putText(block, 100, name.getString());
            putText(block + 345, 155, prefix.getString());
            // Keeps the copy below from writing the start of the full path over the name part just
            // stored.
            nameDone = true;
        }
    }
    // After a long-path header this is only the cut start of the path, and the header before it
    // carries the whole. A path of exactly 100 bytes fills the field without a terminator.
    if (!nameDone) std::memcpy(block, path.data(), std::min<size_t>(len, 100));
    // A short path still needs the extended header when its time does not fit. For a long one the
    // call above has already put the time in the same header, so the length test prevents a
    // second.
    if (!timeFits && m_dialect == Dialect::Pax && len <= 100 &&
        !writePaxHeader(path, false, isDir, mtime, monitor, lg))
        return false;

    TarHeader::storeOctal(block + 100, 8, static_cast<uint32_t>(mode) & 07777777u);
    fillCommonFields(block, m_dialect == Dialect::Gnu);
    TarHeader::storeSize(block + 124, isDir ? 0 : size);
    // Pax readers take the exact time from the extended header.
    (void)TarHeader::storeTime(block + 136, mtime, m_dialect == Dialect::Gnu);
    block[156] = isDir ? '5' : '0';
    // The checksum is taken over the whole block, so no field may change after it.
    TarHeader::storeChecksum(block);
    if (m_out == nullptr) {
        lg.LogError("No output object for writing file to tar..");
        return false;
    }
    return writeOutput(block, kBlock, monitor, lg);
}

// Stores the path as the data of a member of type 'L', which gives the next header its name. The
// data includes the terminating zero: a path of 511 bytes fills one block exactly, one of 512
// needs a second block with 511 zeros of padding.
bool ClsTar::writeLongLinkHeader(const std::string& path, ProgressMonitor* monitor, LogBase& lg) {
    if (m_out == nullptr) {
        lg.LogError("No output object for writing file to tar.");
        return false;
    }
    unsigned char block[kBlock] = {0};
    std::memcpy(block, "././@LongLink", 13);
    TarHeader::storeOctal(block + 100, 8, 0);
    fillCommonFields(block, true);
    // fillCommonFields has just put the configured ids here, so these zeros must come after it.
    TarHeader::storeOctal(block + 108, 8, 0);
    TarHeader::storeOctal(block + 116, 8, 0);
    TarHeader::storeSize(block + 124, path.size() + 1);
    TarHeader::storeOctal(block + 136, 12, 0);
    block[156] = 'L';
    TarHeader::storeChecksum(block);
    if (!writeOutput(block, kBlock, monitor, lg)) return false;
    if (!writeOutput(path.c_str(), static_cast<uint32_t>(path.size() + 1), monitor, lg))
        return false;
    return writeZeros(static_cast<uint32_t>((kBlock - (path.size() + 1) % kBlock) % kBlock),
                      monitor, lg);
}

// Puts into one record only what the plain header cannot hold. The callers come here for a long
// path or a time that does not fit, so the record has at least one entry.
bool ClsTar::writePaxHeader(const std::string& path, bool longPath, bool isDir, int64_t mtime,
                            ProgressMonitor* monitor, LogBase& lg) {
    StringBuffer record;
    if (longPath)
        TarHeader::buildPaxRecord("path", path.c_str(), static_cast<uint32_t>(path.size()), record);
    if (!TarHeader::timeFitsOctal(mtime)) {
        // Decimal text has room for what the octal field lacks, a minus sign included.
        const std::string t = std::to_string(mtime);
        TarHeader::buildPaxRecord("mtime", t.c_str(), static_cast<uint32_t>(t.size()), record);
    }
    unsigned char block[kBlock] = {0};
    std::memcpy(block, path.data(), std::min<size_t>(path.size(), 100));
    TarHeader::storeOctal(block + 100, 8,
                          static_cast<uint32_t>(isDir ? m_dirMode : m_fileMode) & 07777777u);
    TarHeader::storeOctal(block + 108, 8, static_cast<uint32_t>(m_userId) & 07777777u);
    TarHeader::storeOctal(block + 116, 8, static_cast<uint32_t>(m_groupId) & 07777777u);
    // The size is that of the record and not of the file, since the record is this header's data.
    TarHeader::storeSize(block + 124, static_cast<uint64_t>(record.getSize()));
    (void)TarHeader::storeTime(block + 136, mtime, false);
    block[156] = 'x';
    std::memcpy(block + 257,
                "ustar\0"
                "00",
                8);
    TarHeader::storeOctal(block + 329, 8, 0);
    TarHeader::storeOctal(block + 337, 8, 0);
    TarHeader::storeChecksum(block);
    if (m_out == nullptr) {
        lg.LogError("No output object for writing file to tar.");
        return false;
    }
    if (!writeOutput(block, kBlock, monitor, lg)) return false;
    uint32_t n = static_cast<uint32_t>(record.getSize());
    if (!writeOutput(record.getString(), n, monitor, lg)) return false;
    // The record is padded like file data: 130 bytes are followed by 382 zeros, so that the
    // member's own header starts on a block boundary.
    return writeZeros((kBlock - n % kBlock) % kBlock, monitor, lg);
}

// A count of 0 writes nothing and succeeds, which is the case for data that ends on a block
// boundary.
bool ClsTar::writeZeros(uint32_t count, ProgressMonitor* monitor, LogBase& lg) {
    static const unsigned char zero[kBlock] = {0};
    while (count > 0) {
        uint32_t n = std::min(count, kBlock);
        if (!writeOutput(zero, n, monitor, lg)) return false;
        count -= n;
    }
    return true;
}

// Copies exactly the size announced in the header. A file that shrank since
// fails (its member would hold bytes the file never had); whether it grew
// or changed otherwise is for the caller's look at the file afterwards.
bool ClsTar::writeFileData(DataSource& source, uint64_t size, ProgressMonitor* monitor,
                           LogBase& lg) {
    // Counts down to zero for a complete copy; whatever remains when the source ends is the amount
    // the file shrank by. An empty file skips the loop and succeeds.
    uint64_t left = size;
    while (left > 0 && !source.endOfStream()) {
        // An archive written as it is takes the data straight into the
        // output buffer; a file that fits whole is read in one piece.
        unsigned char* into = m_copyBuffer.get();
        uint32_t room = kCopyChunk;
        if (!m_compressing) {
            // With 60000 bytes waiting, the room is 5536. A rest of 20000 would be split, so the
            // buffer is flushed first and the rest read in one go; a rest above 65536 cannot fit
            // whole anyway and first fills the room there is.
            room = kOutputBuffer - m_outUsed;
            if ((room == 0 || (room < left && left <= kOutputBuffer)) && !flushOutput(lg))
                return false;
            // Worked out again because a flush sets m_outUsed back to 0.
            room = kOutputBuffer - m_outUsed;
            into = m_outBuffer.get() + m_outUsed;
        }
        // Limited by left, so a file that grew adds no bytes beyond the size in its header, which
        // would push the next header out of place.
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, room));
        uint32_t got = 0;
        // A false with nothing read at the end of the stream is no read error; the loop then ends
        // and the check for missing bytes decides.
        if (!source.readChunk(into, want, &got, lg)) {
            if (!(got == 0 && source.endOfStream())) return false;
        }
        if (got == 0) continue;
        // Asked here because data read straight into the output buffer does not pass through
        // writeOutput, which has its own check.
        if (heartbeatAborted(monitor)) {
            lg.LogError("TAR aborted by application. (1)");
            lg.LogError("Failed to write file data to TAR output.");
            return false;
        }
        if (!m_compressing) {
            // The bytes are already in the buffer, and counting them makes them part of the
            // output. This happens only after the read succeeded, so a failed read leaves nothing
            // half counted.
            m_outUsed += got;
        } else if (!writeOutput(into, got, monitor, lg)) {
            lg.LogError("Failed to write file data to TAR output.");
            return false;
        }
        left -= got;
    }
    if (left > 0) {
        lg.LogError("The file became shorter while it was archived.");
        lg.LogDataInt64("expectedBytes", static_cast<int64_t>(size));
        lg.LogDataInt64("missingBytes", static_cast<int64_t>(left));
        return false;
    }
    return true;
}

// Takes uncompressed tar bytes. Without compression they go on to emit unchanged; otherwise the
// count and the CRC are taken before compressing, since the gzip trailer describes the
// uncompressed data.
bool ClsTar::writeOutput(const void* data, uint32_t n, ProgressMonitor* monitor, LogBase& lg) {
    if (heartbeatAborted(monitor)) {
        lg.LogError("TAR aborted by application. (1)");
        return false;
    }
    if (m_out == nullptr) return false;
    if (!m_compressing) return emit(data, n, lg);

    const unsigned char* p = static_cast<const unsigned char*>(data);
    m_inputCount += n;
    if (m_computeCrc) {
        if (m_firstChunk) m_crc.beginStream();
        m_crc.moreData(p, n);
    }
    // Holds the output of this call alone; what earlier calls produced has already gone to emit.
    m_compressed.clear();
    bool ok;
    // The first piece begins the stream, the last one ends it, and a piece that is both does so in
    // one call. end must come after the piece itself, or its bytes would be missing.
    if (m_firstChunk) {
        ok = m_compress->begin(p, n, m_compressed, lg, monitor);
        m_firstChunk = false;
        if (ok && m_lastChunk) ok = m_compress->end(m_compressed, lg, monitor);
    } else if (m_lastChunk) {
        ok = m_compress->more(p, n, m_compressed, lg, monitor) &&
             m_compress->end(m_compressed, lg, monitor);
    } else {
        ok = m_compress->more(p, n, m_compressed, lg, monitor);
    }
    if (!ok) return false;
    uint32_t produced = m_compressed.getSize();
    // The compressor may keep input back until more arrives, so no output is not an error.
    if (produced == 0) return true;
    return emit(m_compressed.getData(), produced, lg);
}

bool ClsTar::emit(const void* data, uint32_t n, LogBase& lg) {
    if (m_out == nullptr) return false;
    // With 60000 bytes waiting and 6000 more, 66000 is above 65536, so the buffer is emptied first
    // and the 6000 start a new one.
    if (m_outUsed + n > kOutputBuffer && !flushOutput(lg)) return false;
    // A piece this large goes straight to the file. The flush above has then emptied the buffer,
    // so the order of the bytes is kept.
    if (n >= kOutputBuffer) return m_out->write(data, 1, n, nullptr, lg) == n;
    std::memcpy(m_outBuffer.get() + m_outUsed, data, n);
    m_outUsed += n;
    return true;
}

bool ClsTar::flushOutput(LogBase& lg) {
    if (m_outUsed == 0) return true;
    const uint32_t n = m_outUsed;
    const bool ok = m_out != nullptr && m_out->write(m_outBuffer.get(), 1, n, nullptr, lg) == n;
    // Reset even when the write failed, so the last flush in writeArchive does not send the same
    // bytes again; the failure has been returned to the caller by then.
    m_outUsed = 0;
    return ok;
}

} // namespace tessaro
