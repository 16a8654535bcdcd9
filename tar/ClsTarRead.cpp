#include "charset/EncodingConvert.h"
#include "core/log/LogNull.h"
#include "core/os/DateParser.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/os/TessaroHandle.h"
#include "core/os/UnixTime.h"
#include "core/progress/ProgressEvent.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/FileDataSource.h"
#include "core/text/TextSearch.h"
#include "platform/clock.h"
#include "tar/ClsTar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace tessaro {

namespace {

constexpr uint32_t kReadBlock = TarHeader::kBlockSize;
constexpr uint32_t kReadCopyChunk = 64000;

uint64_t padded(uint64_t n) {
    return (n + kReadBlock - 1) / kReadBlock * kReadBlock;
}

bool isUtf8Name(const XString& charset) {
    return charset.getSizeUtf8() == 0 || charset.equalsIgnoreCaseUtf8("utf-8") ||
           charset.equalsIgnoreCaseUtf8("utf8");
}

// Bytes of a member name in the archive's charset, as UTF-8.
std::string toUtf8(const std::string& bytes, const XString& charset) {
    if (isUtf8Name(charset) || bytes.empty()) return bytes;
    EncodingConvert conv;
    DataBuffer out;
    if (!conv.convertFromName(charset.getUtf8(), 65001,
                              reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<uint32_t>(bytes.size()), out))
        return bytes;
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

void xmlEscape(const std::string& in, std::string& out) {
    for (char c : in) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters other than tab, CR and LF cannot appear in XML.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n')
                out += '?';
            else
                out += c;
        }
    }
}

void rfc822Local(int64_t t, std::string& out) {
    std::tm tm{};
    if (!platform::localTime(t, tm)) return;
    char text[64];
    DateParser::formatDateTime(text, sizeof text, "%a, %d %b %Y %H:%M:%S ", tm);
    long off = tm.tm_gmtoff / 60;
    long a = off < 0 ? -off : off;
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 60, a % 60);
    out = std::string(text) + zone;
}

// Reads the archive in large blocks and serves headers, small members and
// the seeks between them from memory: one read per block and no seek per
// member, where reading each 512-byte header on its own took two system
// calls per member.
class TarReadAhead : public DataSource {
public:
    explicit TarReadAhead(DataSource& inner)
        : m_inner(inner), m_buf(new (std::nothrow) unsigned char[kSize]) {
        m_computeCrc = false;
    }

    bool readChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                   LogBase& log) override {
        if (bytesRead) *bytesRead = 0;
        if (maxBytes == 0 || buffer == nullptr) return false;
        if (m_at == m_len) {
            m_at = m_len = 0;
            uint32_t n = 0;
            bool ok;
            // Large reads (a member's data) go straight to the caller.
            if (!m_buf || maxBytes >= kDirect) {
                ok = m_inner.readChunk(buffer, maxBytes, &n, log);
                m_pos += n;
                if (bytesRead) *bytesRead = n;
                return ok;
            }
            ok = m_inner.readChunk(m_buf.get(), kSize, &n, log);
            m_len = n;
            if (!ok) return false;
        }
        const uint32_t n = std::min(maxBytes, m_len - m_at);
        std::memcpy(buffer, m_buf.get() + m_at, n);
        m_at += n;
        m_pos += n;
        if (bytesRead) *bytesRead = n;
        return true;
    }
    bool endOfStream() override { return m_at == m_len && m_inner.endOfStream(); }
    bool seekAbsolute(int64_t position, LogBase& log) override {
        const int64_t start = m_pos - m_at; // where the block in memory begins
        if (position >= start && position <= start + m_len) {
            m_at = static_cast<uint32_t>(position - start);
            m_pos = position;
            return true;
        }
        const int64_t innerAt = start + m_len; // where the source stands
        m_at = m_len = 0;
        m_pos = position;
        if (position > innerAt) {
            // Forward: a source that cannot seek (a FIFO, a pipe) is read up
            // to the place instead, and once found so, it is not asked again.
            LogNull quiet;
            if (m_seekable && m_inner.seekAbsolute(position, quiet)) return true;
            m_seekable = false;
            return readUpTo(innerAt, position, log);
        }
        return m_inner.seekAbsolute(position, log);
    }
    int64_t getPosition() override { return m_pos; }

private:
    // Reads from innerAt (where the source stands) on until position is
    // in the block held, which keeps the bytes read past it.
    bool readUpTo(int64_t innerAt, int64_t position, LogBase& log) {
        if (!m_buf) {
            log.LogError("Out of memory.");
            return false;
        }
        while (innerAt < position) {
            uint32_t n = 0;
            if (!m_inner.readChunk(m_buf.get(), kSize, &n, log) || n == 0) {
                log.LogError("The archive ended before the place to read from.");
                return false;
            }
            if (position - innerAt < n) {
                m_len = n;
                m_at = static_cast<uint32_t>(position - innerAt);
                return true;
            }
            innerAt += n;
        }
        return true;
    }

    static constexpr uint32_t kSize = 64 * 1024;
    static constexpr uint32_t kDirect = 32 * 1024;
    bool m_seekable = true;
    DataSource& m_inner;
    std::unique_ptr<unsigned char[]> m_buf;
    uint32_t m_at = 0;  // next byte to serve in m_buf
    uint32_t m_len = 0; // bytes held in m_buf
    int64_t m_pos = 0;  // the archive offset of the next byte served
};

} // namespace

bool ClsTar::memberPath(const std::string& path, bool isDirectory, MemberPath& mp, LogBase& lg) {
    // A backslash is part of a name here, as tar on Unix writes it.
    std::string p = path;
    if (m_untarDiscardPaths) {
        size_t slash = p.find_last_of('/');
        if (slash != std::string::npos) p = p.substr(slash + 1);
    }
    if (m_noAbsolutePaths)
        while (!p.empty() && p.front() == '/')
            p.erase(0, 1);
    mp.rel = toUtf8(p, m_charset);
    std::string dir = m_untarFromDir.getUtf8();
    std::replace(dir.begin(), dir.end(), '/', '\\');
    std::string relWin = mp.rel;
    std::replace(relWin.begin(), relWin.end(), '/', '\\');
    if (dir.empty())
        mp.out = relWin;
    else
        mp.out = dir + (dir.back() == '\\' ? "" : "\\") + relWin;
    // Names that would leave the destination are not extracted. "./" and
    // the like name the destination itself.
    std::string clean;
    EntryNameFault fault = cleanEntryName(mp.rel, clean, nullptr, false);
    if (fault == EntryNameFault::Empty && isDirectory) {
        mp.rel.clear();
        return true;
    }
    if (fault != EntryNameFault::None) {
        lg.LogError("Skipping a member whose path leads outside the destination.");
        lg.LogData("memberPath", mp.rel.c_str());
        lg.LogData("reason", entryNameFaultText(fault));
        return false;
    }
    mp.rel = clean;
    return true;
}

void ClsTar::rememberMadeFile(const std::string& rel, bool made) {
    // Bounds the memory an archive of very many members can take; a link
    // to a file made after the bound fails with its log line.
    constexpr size_t kMaxMadeFiles = 4000000;
    const uint64_t key = std::hash<std::string>{}(rel);
    if (!made)
        m_madeFiles.erase(key);
    else if (m_madeFiles.size() < kMaxMadeFiles)
        m_madeFiles.insert(key);
}

bool ClsTar::linkMember(ExtractDir& dest, const TarHeader& h, const MemberPath& mp, LogBase& lg) {
    const std::string raw = h.linkname ? std::string(h.linkname->getString(),
                                                     static_cast<size_t>(h.linkname->getSize()))
                                       : std::string();
    MemberPath target;
    if (raw.empty() || !memberPath(raw, false, target, lg) || target.rel.empty() ||
        m_madeFiles.count(std::hash<std::string>{}(target.rel)) == 0) {
        lg.LogError("A hard link names no file this extraction made; it is not extracted.");
        lg.LogData("member", mp.rel.c_str());
        lg.LogData("linkTarget", raw.c_str());
        return false;
    }
    if (m_untarDebugLog) lg.LogData("link", mp.rel.c_str());
    StagedFile copy;
    bool ok = dest.linkOrCopy(target.rel, mp.rel, copy, &lg);
    // A copy (no hard links here) takes the member's facts as a file would.
    if (ok && copy.isOpen()) {
        setMemberTimes(copy.handle(), h, lg);
        copy.setPermissions(memberPermissions(h));
        ok = copy.commit(&lg);
    }
    if (!ok) lg.LogData("member", mp.rel.c_str());
    rememberMadeFile(mp.rel, ok);
    return ok;
}

bool ClsTar::extractsAsFile(char typeflag) {
    switch (typeflag) {
    case '0':
    case '\0':
    case '7':
    case 'S':
    // Links, devices and pipes become empty files, as they always have.
    case '2':
    case '3':
    case '4':
    case '6':
        return true;
    default:
        return false;
    }
}

bool ClsTar::refuseMemberKind(const TarHeader& h, const MemberPath& mp, LogBase& lg) {
    if (h.isDirectory || h.typeflag == '1' || extractsAsFile(h.typeflag)) return false;
    // A member continued from another volume ('M'), or a kind unknown here:
    // its data are not the whole content of a file of its name.
    lg.LogError("A member whose data are not the whole content of a file is refused.");
    lg.LogData("member", mp.rel.c_str());
    const char flag[2] = {h.typeflag, 0};
    lg.LogData("typeflag", flag);
    return true;
}

bool ClsTar::skipVolumeLabel(const TarHeader& h, LogBase& lg) {
    if (h.typeflag != 'V') return false;
    // The archive's name, not a member: nothing to make.
    lg.LogInfo("A volume label is passed over.");
    lg.LogData("volumeLabel", h.path.getString());
    return true;
}

bool ClsTar::readMemberHeader(DataSource& source, TarHeader& h, unsigned char* raw, bool& end,
                              int64_t& position, LogBase& lg) {
    if (!h.readHeader(source, raw, end, lg)) return false;
    if (end) return true;
    position += kReadBlock;
    // An old GNU sparse header's map goes on in blocks ahead of the data.
    while (h.sparse && h.sparse->moreGnuExtensions()) {
        unsigned char block[kReadBlock];
        if (source.readExact(block, 1, kReadBlock, lg) != kReadBlock) {
            lg.LogError("The archive ends inside a sparse member's map.");
            return false;
        }
        h.sparse->readGnuExtension(block);
        position += kReadBlock;
    }
    return true;
}

bool ClsTar::beginSparse(const TarHeader& h, const MemberPath& mp, LogBase& lg) {
    std::string why;
    if (!h.sparse || h.sparse->begin(h.size, why)) return true;
    lg.LogError("A sparse member's map is refused; the member is not extracted.");
    lg.LogData("reason", why.c_str());
    lg.LogData("member", mp.rel.c_str());
    return false;
}

bool ClsTar::placeData(StagedFile& out, TarSparseMap* sparse, const unsigned char* data, uint32_t n,
                       std::string& why, LogBase& lg) {
    if (sparse == nullptr) {
        if (out.output().write(data, 1, n, nullptr, lg) == n) return true;
        why = "Failed to write the member's data.";
        return false;
    }
    return sparse->feed(
        data, n,
        [&](uint64_t offset, const unsigned char* d, uint32_t k) {
            return out.handle().seekAbsolute(static_cast<int64_t>(offset), &lg) &&
                   out.output().write(d, 1, k, nullptr, lg) == k;
        },
        why);
}

bool ClsTar::endSparse(StagedFile& out, const TarSparseMap& sparse, LogBase& lg) {
    if (!sparse.complete()) {
        lg.LogError("The sparse member's data end before its map does.");
        return false;
    }
    // The holes after the last region are the file's length alone.
    if (out.handle().seekAbsolute(static_cast<int64_t>(sparse.realSize()), &lg) &&
        out.handle().setEndOfFile(&lg))
        return true;
    lg.LogError("Failed to give the sparse member its size.");
    return false;
}

uint32_t ClsTar::memberPermissions(const TarHeader& h) {
    const bool regular = h.typeflag == '0' || h.typeflag == '\0' || h.typeflag == '7' ||
                         h.typeflag == '1' || h.typeflag == 'S';
    if (!h.isDirectory && !regular) return 0;
    return static_cast<uint32_t>(h.mode) & 0777;
}

void ClsTar::setMemberTimes(TessaroHandle& file, const TarHeader& h, LogBase& lg) {
    const uint64_t modified = unixTimeToFileTime(h.mtime, 0);
    const bool haveAccess = (h.paxFlags & TarHeader::kPaxAtime) != 0;
    const bool haveCreate = (h.paxFlags & TarHeader::kPaxCtime) != 0;
    FileTime64 m, a, c;
    m.set64(modified);
    a.set64(haveAccess ? unixTimeToFileTime(h.atime, 0) : modified);
    c.set64(haveCreate ? unixTimeToFileTime(h.ctime, 0) : modified);
    if (!file.setFileTimes(c, a, m)) lg.LogError("Failed to set the file time");
    if (!m_verboseLogging) return;
    StringBuffer when;
    formatFileTimeMdy(m.get64(), when);
    lg.LogData("lastModDateTime", when.getString());
    if (haveAccess) {
        when.clear();
        formatFileTimeMdy(a.get64(), when);
        lg.LogData("lastAccessDateTime", when.getString());
    }
    if (haveCreate) {
        when.clear();
        formatFileTimeMdy(c.get64(), when);
        lg.LogData("createDateTime", when.getString());
    }
}

int32_t ClsTar::Untar(const XString& tarPath, ProgressEvent* event) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "Untar");
    LogBase& lg = log();
    std::unique_ptr<FileDataSource> src(openFileDataSource(tarPath.getUtf8(), lg));
    if (!src) {
        lg.LogError("Failed.");
        return -1;
    }
    ProgressMonitorPtr pmPtr;
    ProgressMonitor* pm =
        event != nullptr ? pmPtr.create(event, static_cast<uint32_t>(src->fileSize())) : nullptr;
    if (pm != nullptr) pm->reset(src->fileSize());
    src->setProgressMonitor(pm);
    TarReadAhead ahead(*src);
    int32_t n = untarFromSource(ahead, lg, pm, event);
    logSuccessFailed(n >= 0);
    if (n >= 0 && pm != nullptr) pm->finish();
    return n;
}

// What the steps of one extraction share: the source, the destination,
// the counts, and the pax or long-name records waiting for their member.
struct ClsTar::UntarRun {
    DataSource& source;
    LogBase& lg;
    ProgressMonitor* monitor;
    ProgressEvent* event;

    std::string pattern{};
    bool plainPattern = false;
    ExtractDir dest{};
    int32_t count = 0;
    int32_t refusedCount = 0;
    int32_t failedCount = 0;
    int64_t position = 0;
    std::unique_ptr<TarHeader> pending{};
    char pendingKind = 0;
    std::string longLink{};
    bool haveLongLink = false;
    std::unique_ptr<unsigned char[]> buf{};
};

int32_t ClsTar::untarFromSource(DataSource& source, LogBase& lg, ProgressMonitor* monitor,
                                ProgressEvent* event) {
    lg.LogData("UntarFromDir", m_untarFromDir.getUtf8());
    UntarRun u{source, lg, monitor, event};
    u.pattern = m_untarMatchPattern.getUtf8();
    if (!u.pattern.empty()) {
        lg.LogData("matchPattern", u.pattern.c_str());
        u.plainPattern = u.pattern.find_first_of("*/\\") == std::string::npos;
    }
    ExtractDir& dest = u.dest;
    if (!dest.open(m_untarFromDir, true, &lg)) return -1;
    dest.setBackslashSeparates(false);
    m_madeFiles.clear();
    // Directories get their permissions at the end, also when the
    // extraction stops early.
    struct DirModes {
        ExtractDir& dest;
        LogBase& lg;
        // Only early stops reach this with modes left (the normal end applies
        // and checks them); they already fail, and failures are logged.
        ~DirModes() { (void)dest.applyDirectoryModes(&lg); }
    } dirModes{dest, lg};
    u.buf.reset(new unsigned char[kReadCopyChunk]);

    for (;;) {
        if (monitor != nullptr && m_heartbeatMs != 0 &&
            monitor->checkAbortAtInterval(static_cast<uint32_t>(m_heartbeatMs))) {
            lg.LogError("Untar aborted by application. (1)");
            return -1;
        }
        auto h = std::make_unique<TarHeader>();
        bool end = false;
        const int64_t at = u.position;
        if (!readMemberHeader(source, *h, nullptr, end, u.position, lg)) return -1;
        if (end) {
            if (m_verboseLogging) lg.LogInfo("End-of-TAR");
            break;
        }
        if (m_verboseLogging) {
            lg.LogDataInt64("filePosition", at);
            if (h->prefix.getSize() > 0) lg.LogData("prefix", h->prefix.getString());
            lg.LogData("name", h->name.getString());
            lg.LogDataInt64("size", static_cast<int64_t>(h->size));
        }
        const char t = h->typeflag;
        if (t == 'x' || t == 'L' || t == 'K' || t == 'g') {
            if (!readExtensionRecord(u, h)) return -1;
            continue;
        }
        const UntarStep step = untarMember(u, std::move(h));
        if (step == UntarStep::Fail) return -1;
        if (step == UntarStep::End) break;
    }
    if (!dest.applyDirectoryModes(&lg)) ++u.failedCount;
    // Members that were not extracted although nobody chose to skip them
    // make the extraction a failure, with the rest extracted.
    if (u.refusedCount > 0) {
        lg.LogError("Members were refused; the archive is not fully extracted.");
        lg.LogDataLong("refusedMembers", u.refusedCount);
    }
    if (u.failedCount > 0) {
        lg.LogError("Members could not be extracted; the others were.");
        lg.LogDataLong("failedMembers", u.failedCount);
    }
    return u.refusedCount > 0 || u.failedCount > 0 ? -1 : u.count;
}

// A pax ('x', 'g'), long-name ('L') or long-link ('K') record: what it
// says is kept for the member after it.
bool ClsTar::readExtensionRecord(UntarRun& u, std::unique_ptr<TarHeader>& h) {
    LogBase& lg = u.lg;
    const char t = h->typeflag;
    if (h->size == 0 || h->size > kMaxExtensionRecord) {
        lg.LogError(t == 'L' ? "Invalid size in long filename header."
                             : "Invalid size in PAX extended header.");
        lg.LogDataInt64("size", static_cast<int64_t>(h->size));
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(h->size);
    std::string data(n, '\0');
    if (u.source.readExact(reinterpret_cast<unsigned char*>(data.data()), 1, n, lg) != n) {
        lg.LogError(t == 'L' ? "Failed to read long filename header."
                             : "Failed to read PAX extended header.");
        return false;
    }
    if (t == 'x' || t == 'L') {
        if (!u.pending) {
            u.pending = std::move(h);
            u.pendingKind = t;
        }
        if (t == 'x') {
            if (m_verboseLogging) lg.LogInfo("Processing extended PAX header.");
            TarHeader::parsePaxRecords(data.data(), n, *u.pending, m_verboseLogging, lg);
        } else {
            if (m_verboseLogging) lg.LogData("longFilename", data.c_str());
            u.pending->path.setString(data.c_str());
            u.pending->name.clear();
            u.pending->prefix.clear();
            u.pending->paxFlags |= TarHeader::kPaxPath;
        }
    } else if (t == 'K') {
        // The next member's link target, too long for its header.
        u.longLink.assign(data.c_str());
        u.haveLongLink = true;
    }
    // 'g' (global pax records) is read and passed over: nothing
    // global is kept.
    u.position += static_cast<int64_t>(padded(n));
    return u.source.seekAbsolute(u.position, lg);
}

// One member with the records before it merged in: selected or skipped,
// then made as a link, a file or a directory.
ClsTar::UntarStep ClsTar::untarMember(UntarRun& u, std::unique_ptr<TarHeader> h) {
    LogBase& lg = u.lg;
    if (u.pending) {
        if (u.pendingKind == 'x')
            u.pending->mergeAfterPax(*h);
        else
            u.pending->mergeAfterLongName(*h);
        h = std::move(u.pending);
        u.pendingKind = 0;
    }
    if (u.haveLongLink) {
        h->linkname = std::make_unique<StringBuffer>(u.longLink.c_str());
        u.haveLongLink = false;
    }
    const uint64_t dataSize = h->isDirectory ? 0 : h->size;
    const int64_t next = u.position + static_cast<int64_t>(padded(h->size));
    if (skipVolumeLabel(*h, lg)) {
        u.position = next;
        return u.source.seekAbsolute(u.position, lg) ? UntarStep::Next : UntarStep::Fail;
    }

    MemberPath mp;
    const bool nameOk =
        memberPath(std::string(h->path.getString(), static_cast<size_t>(h->path.getSize())),
                   h->isDirectory, mp, lg);
    bool selected = true;
    if (!u.pattern.empty()) {
        selected = wildcardMatch(mp.rel.c_str(), u.pattern.c_str(), m_untarCaseSensitive);
        if (!selected && u.plainPattern) {
            size_t slash = mp.rel.find_last_of('/');
            const char* last = mp.rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
            selected = wildcardMatch(last, u.pattern.c_str(), m_untarCaseSensitive);
        }
    }
    // Only a member the caller asked for counts as refused.
    const bool refused = !nameOk && selected;
    if (refused) ++u.refusedCount;
    bool skip = !nameOk || !selected;
    if (u.event != nullptr && nameOk) {
        u.event->TarEntry(mp.out.c_str(), static_cast<uint32_t>(dataSize),
                          static_cast<uint32_t>(dataSize >> 32), h->isDirectory, skip);
        if (skip && m_verboseLogging) lg.LogData("skipping", mp.out.c_str());
    }
    if (skip) {
        if (m_untarDebugLog && !mp.rel.empty()) lg.LogData("skipping", mp.rel.c_str());
    } else if (refuseMemberKind(*h, mp, lg)) {
        ++u.refusedCount;
    } else if (h->typeflag == '1') {
        // Whatever data a link header carries is passed over.
        if (linkMember(u.dest, *h, mp, lg))
            ++u.count;
        else
            ++u.failedCount;
    } else if (!h->isDirectory) {
        if (m_untarDebugLog) lg.LogData("file", mp.rel.c_str());
        if (m_verboseLogging) lg.LogData("outputFile", mp.out.c_str());
        switch (extractFileMember(u, *h, mp)) {
        case MemberResult::Made:
            ++u.count;
            break;
        case MemberResult::Failed:
            ++u.failedCount;
            break;
        case MemberResult::Stop:
            return UntarStep::Fail;
        }
    } else {
        bool made = true;
        if (!m_untarDiscardPaths) {
            if (m_untarDebugLog) lg.LogData("dir", mp.rel.c_str());
            if (m_verboseLogging) lg.LogData("createDir", mp.out.c_str());
            if (!mp.rel.empty() && !u.dest.createDirectory(mp.rel, nullptr, &lg)) {
                lg.LogError("Unable to create directory");
                lg.LogData("dirPath", mp.out.c_str());
                made = false;
            } else if (const uint32_t mode = memberPermissions(*h); mode != 0 && !mp.rel.empty()) {
                u.dest.deferDirectoryMode(mp.rel, mode);
            }
        }
        if (made)
            ++u.count;
        else
            ++u.failedCount;
    }
    if (!skip && m_untarMaxCount != 0 && u.count >= m_untarMaxCount) {
        lg.LogInfo("Reached untar maximum count");
        lg.LogDataLong("UntarMaxCount", m_untarMaxCount);
        return UntarStep::End;
    }
    u.position = next;
    if (!u.source.seekAbsolute(u.position, lg)) return UntarStep::Fail;
    return UntarStep::Next;
}

// One file member's data into its file, written beside its name and put
// there once complete. A member that cannot be made (or written: a full
// disk) leaves what stood at its name and no part of itself, and the
// extraction goes on with the next; an archive that breaks off, or an
// abort, ends it.
ClsTar::MemberResult ClsTar::extractFileMember(UntarRun& u, const TarHeader& h,
                                               const MemberPath& mp) {
    LogBase& lg = u.lg;
    StagedFile out;
    rememberMadeFile(mp.rel, false);
    if (!beginSparse(h, mp, lg)) return MemberResult::Failed;
    if (!out.begin(u.dest, mp.rel, &lg, true)) {
        lg.LogError("Failed to create OutputFile");
        lg.LogData("filePath", mp.out.c_str());
        return MemberResult::Failed;
    }
    uint64_t left = h.size;
    while (left > 0) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kReadCopyChunk));
        if (u.source.readExact(u.buf.get(), 1, n, lg) != n) {
            lg.LogError("The archive ends inside a member's data.");
            lg.LogData("member", mp.rel.c_str());
            lg.LogDataInt64("expectedBytes", static_cast<int64_t>(h.size));
            return MemberResult::Stop;
        }
        std::string why;
        if (!placeData(out, h.sparse.get(), u.buf.get(), n, why, lg)) {
            lg.LogError("Failed to write the member's data.");
            lg.LogData("reason", why.c_str());
            lg.LogData("filePath", mp.out.c_str());
            return MemberResult::Failed;
        }
        left -= n;
        if (u.monitor != nullptr && m_heartbeatMs != 0 &&
            u.monitor->checkAbortAtInterval(static_cast<uint32_t>(m_heartbeatMs))) {
            lg.LogError("Untar aborted by application. (2)");
            return MemberResult::Stop;
        }
    }
    if (h.sparse && !endSparse(out, *h.sparse, lg)) {
        lg.LogData("filePath", mp.out.c_str());
        return MemberResult::Failed;
    }
    if (m_verboseLogging) lg.LogDataInt64("numBytesWritten", static_cast<int64_t>(h.size));
    // Times go on after the last write, which would move them. Access
    // and creation time default to the modification time when the
    // member's pax records give none (creation cannot be set here).
    setMemberTimes(out.handle(), h, lg);
    out.setPermissions(memberPermissions(h));
    if (!out.commit(&lg)) {
        lg.LogData("member", mp.rel.c_str());
        return MemberResult::Failed;
    }
    rememberMadeFile(mp.rel, true);
    return MemberResult::Made;
}

bool ClsTar::ListXml(const XString& tarPath, XString& out, ProgressEvent* event) {
    CritSecExitor lock(*this);
    ClsOperation op(*this, "ListXml");
    LogBase& lg = log();
    out.clear();
    lg.LogData("filename", tarPath.getUtf8());
    std::unique_ptr<FileDataSource> src(openFileDataSource(tarPath.getUtf8(), lg));
    if (!src) return op.finish(false);
    // Read ahead as Untar reads: a pipe cannot seek over the members.
    TarReadAhead ahead(*src);

    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<tar>\r\n";
    auto element = [&](const char* tag, const std::string& text, const char* attr = nullptr) {
        xml += "\t\t<";
        xml += tag;
        if (attr != nullptr) xml += attr;
        xml += ">";
        xmlEscape(text, xml);
        xml += "</";
        xml += tag;
        xml += ">\r\n";
    };
    auto named = [&](const StringBuffer& sb) {
        return toUtf8(std::string(sb.getString(), static_cast<size_t>(sb.getSize())), m_charset);
    };
    bool ok = false;
    int64_t position = 0;
    unsigned char raw[kReadBlock];
    for (;;) {
        TarHeader h;
        bool end = false;
        if (!readMemberHeader(ahead, h, raw, end, position, lg)) break;
        if (end) {
            ok = true;
            break;
        }
        if (m_verboseLogging) {
            StringBuffer dump;
            TarHeader::dumpFieldsText(raw, dump);
            xml += "\t\t<qp><![CDATA[";
            xml += dump.getString();
            xml += "]]></qp>\r\n";
        }
        xml += "\t<entry>\r\n";
        element("filename", named(h.path));
        element("name", named(h.name));
        element("prefix", named(h.prefix));
        char num[64];
        std::snprintf(num, sizeof num, " octal=\"%o\"", static_cast<unsigned>(h.mode));
        element("mode", std::to_string(h.mode), num);
        element("uid", std::to_string(h.uid));
        element("gid", std::to_string(h.gid));
        element("size", std::to_string(h.size));
        element("magic", h.magic);
        element("version", h.version);
        element("typeFlag", h.typeflag == 0 ? std::string() : std::string(1, h.typeflag));
        std::string when;
        rfc822Local(h.mtime, when);
        std::snprintf(num, sizeof num, " t=\"%lld\"", static_cast<long long>(h.mtime));
        element("mtime", when, num);
        if (h.linkname) element("linkname", named(*h.linkname));
        if (h.uname) element("uname", named(*h.uname));
        if (h.gname) element("gname", named(*h.gname));
        if ((h.typeflag == 'L' || h.typeflag == 'x') && h.size >= 1 && h.size < 100000) {
            std::string data(static_cast<size_t>(h.size), '\0');
            if (ahead.readExact(reinterpret_cast<unsigned char*>(data.data()), 1,
                                static_cast<uint32_t>(h.size), lg) == h.size) {
                data.resize(std::strlen(data.c_str()));
                element(h.typeflag == 'L' ? "longFilename" : "extendedHeader",
                        toUtf8(data, m_charset));
            } else {
                lg.LogError("Failed to read long filename after TAR header.");
            }
        }
        xml += "\t</entry>\r\n";
        position += static_cast<int64_t>(padded(h.size));
        if (!ahead.seekAbsolute(position, lg)) break;
    }
    xml += "</tar>\r\n";
    out.setFromUtf8(xml.c_str());
    return op.finish(ok);
}

} // namespace tessaro
