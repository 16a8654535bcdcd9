/*
 * Creates archive entries of each kind and answers for their names, comments, sizes and flags. A
 * factory fixes the kind, and later calls branch on it to find the data: a walked record, a path
 * on disk or a buffer. A file entry holds only its path and what was listed about it, so its size
 * is looked up on disk at each request, by the same root and remainder that opening it uses. Name,
 * comment, size and flag calls test isValid first and otherwise give an empty or neutral answer or
 * change nothing.
 */
#include "zip/entry/ClsZipEntry2.h"

#include "core/os/FileSys.h"
#include "core/os/SourceWatch.h"
#include "core/text/XString.h"
#include "platform/filestate.h"
#include "platform/listedsource.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/MappedData.h"
#include "zip/read/ZipWalkEntry.h"

#include <atomic>
#include <cstring>
#include <string>

namespace tessaro {

namespace {

// Entry ids are unique for the whole process and never come back, so an id
// found in a registry always means the very entry made with it.
std::atomic<int32_t> g_nextEntryId{1};

} // namespace

ClsZipEntry2::ClsZipEntry2(ClsZip2* zip, uint8_t type, const char* nameUtf8)
    : m_type(type), m_id(g_nextEntryId.fetch_add(1)), m_zip(zip) {
    // A null name leaves m_name unset, which is not the same as empty: getFileName then falls back
    // to the name in the walked record.
    if (nameUtf8 != nullptr) setFileName(nameUtf8);
}

ClsZipEntry2::~ClsZipEntry2() {
    m_type = kSkipped;
    m_validity = 0;
}

// Only records what the listing found and does not touch the disk. Without a known rootId the
// root's identity stays marked as unknown.
ClsZipEntry2* ClsZipEntry2::createFileEntry(ClsZip2* zip, bool isDirectory, const char* nameUtf8,
                                            const char* sourcePathUtf8, uint32_t rootLength,
                                            bool leafIsLink, int64_t listedSize,
                                            const platform::FolderId* rootId) {
    auto* e = new ClsZipEntry2(zip, kFile, nameUtf8);
    if (rootId != nullptr && rootId->known) {
        e->m_sourceRootKnown = true;
        e->m_sourceRootDevice = rootId->device;
        e->m_sourceRootInode = rootId->inode;
    }
    e->m_sourceIsDirectory = isDirectory;
    e->m_sourceLeafIsLink = leafIsLink;
    e->m_sourceListedSize = listedSize;
    // Kept as given for the entry's life: a block of its size, as the name.
    const char* path = sourcePathUtf8 ? sourcePathUtf8 : "";
    e->m_sourcePath = std::make_unique<StringBuffer>();
    e->m_sourcePath->setExactN(path, static_cast<int32_t>(std::strlen(path)));
    // The root must leave something after it. For "/home/docs/a.txt" a rootLength of 11 leaves
    // "a.txt", while 16 would leave nothing and becomes 0, the form for a source named on its own.
    // The path + m_sourceRootLength steps in the open and look calls rely on this.
    e->m_sourceRootLength = rootLength < std::strlen(path) ? rootLength : 0;
    return e;
}

bool ClsZipEntry2::listedRoot(std::string& out) const {
    // Cleared before the test, so a false return also leaves no old root behind.
    out.clear();
    if (m_type != kFile || m_sourceRootLength == 0) return false;
    out.assign(sourcePath(), m_sourceRootLength);
    return true;
}

platform::FolderId ClsZipEntry2::listedRootId() const {
    platform::FolderId id;
    id.known = m_sourceRootKnown;
    id.device = m_sourceRootDevice;
    id.inode = m_sourceRootInode;
    return id;
}

// Must reach the source in the same way as lookListedSource, or the size reported could belong to
// another file than the one read. The listed size and root identity go along in both branches.
bool ClsZipEntry2::openListedSource(SourceWatch& watch, LogBase& log) const {
    const char* path = sourcePath();
    const platform::FolderId rootId = listedRootId();
    if (m_sourceRootLength == 0) return watch.openPath(path, log, m_sourceListedSize, rootId);
    const std::string root(path, m_sourceRootLength);
    // During a write the folder was opened once at its start.
    const platform::FileHandle held =
        m_zip ? m_zip->heldRoot(root, rootId) : platform::kInvalidFileHandle;
    return watch.open(root.c_str(), path + m_sourceRootLength, m_sourceLeafIsLink, path, log, held,
                      m_sourceListedSize, rootId);
}

platform::ListedOpen ClsZipEntry2::lookListedSource(platform::FileState& st) const {
    std::string path = sourcePath();
    const platform::FolderId rootId = listedRootId();
    if (m_sourceRootLength == 0) {
        // Named on its own: the folder holding it is the root.
        while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
            path.pop_back();
        const size_t sep = path.find_last_of("/\\");
        const std::string root = SourceWatch::parentOf(path.c_str());
        const std::string leaf = sep == std::string::npos ? path : path.substr(sep + 1);
        // A source named on its own may itself be a link, so true is passed here instead of the
        // listed m_sourceLeafIsLink. No held folder is asked for, since none was named.
        return platform::lookListedNode(root.c_str(), leaf.c_str(), true, st,
                                        platform::kInvalidFileHandle, rootId);
    }
    const std::string root(path, 0, m_sourceRootLength);
    const platform::FileHandle held =
        m_zip ? m_zip->heldRoot(root, rootId) : platform::kInvalidFileHandle;
    return platform::lookListedNode(root.c_str(), path.c_str() + m_sourceRootLength,
                                    m_sourceLeafIsLink, st, held, rootId);
}

ClsZipEntry2* ClsZipEntry2::createDataEntry(ClsZip2* zip, const char* nameUtf8, const void* data,
                                            uint32_t length) {
    auto* e = new ClsZipEntry2(zip, kData, nameUtf8);
    // The buffer is made even when there are no bytes, so an empty data entry still has one.
    e->m_data = std::make_unique<DataBuffer>();
    if (data != nullptr && length > 0) e->m_data->append(data, length);
    // Data and new directory entries start with the written flag set, while file and mapped
    // entries start without it.
    e->m_flags |= kFlagWritten;
    return e;
}

ClsZipEntry2* ClsZipEntry2::createNewDirEntry(ClsZip2* zip, const char* nameUtf8) {
    auto* e = new ClsZipEntry2(zip, kNewDir, nameUtf8);
    e->m_flags |= kFlagWritten;
    return e;
}

// Takes ownership of walked. With a null record the entry is still made, but its name is empty and
// its sizes are 0.
ClsZipEntry2* ClsZipEntry2::createMappedEntry(ClsZip2* zip, ZipWalkEntry* walked,
                                              std::shared_ptr<const MappedOrigin> origin) {
    auto* e = new ClsZipEntry2(zip, kMapped, nullptr);
    e->m_walk.reset(walked);
    e->m_origin = std::move(origin);
    if (walked == nullptr) return e;
    // Method, CRC, directory flag and comment are taken out of the record here, so they still
    // answer after takeWalkEntry has given it up. The name and sizes do not, unless a name was
    // set.
    e->m_method = static_cast<uint8_t>(walked->listedMethod() & 0xFF);
    e->m_crc = walked->m_central.m_crc;
    const bool dirAttr = (walked->m_central.m_externalAttributes & 0x10) != 0;
    const uint32_t nameLength = walked->nameLength();
    // Either sign is enough: "docs/" counts as a directory even when its attributes lack the
    // directory bit. The length test keeps an empty name from being indexed at -1.
    const bool dirName =
        !walked->hasUnicodeName() && nameLength > 0 && walked->name()[nameLength - 1] == '/';
    if (dirAttr || dirName) e->m_flags |= kFlagDirectory;
    if (walked->m_comment) e->m_comment = std::make_unique<StringBuffer>(*walked->m_comment);
    return e;
}

// A second call returns null, because the first one moved the record out.
std::unique_ptr<ZipWalkEntry> ClsZipEntry2::takeWalkEntry() {
    if (!isValid() || m_type != kMapped) return nullptr;
    return std::move(m_walk);
}

void ClsZipEntry2::getFileName(StringBuffer& out) const {
    out.clear();
    if (!isValid()) return;
    if (!m_name) {
        if (m_walk) out.appendN(m_walk->name(), static_cast<int32_t>(m_walk->nameLength()));
        return;
    }
    out.setSb(*m_name);
    // The slash is added to the returned copy only, so "docs" stays as held and comes out as
    // "docs/". An empty name stays empty and does not turn into the root "/".
    if (m_type == kFile && m_sourceIsDirectory && out.getSize() > 0 && out.lastChar() != '/' &&
        out.lastChar() != '\\')
        out.appendChar('/');
}

void ClsZipEntry2::getFileNameX(XString& out) const {
    // A name read from the archive goes over without a copy on the way.
    if (isValid() && !m_name && m_walk) {
        out.setFromUtf8(m_walk->name());
        return;
    }
    StringBuffer sb;
    getFileName(sb);
    out.setFromUtf8(sb.getString());
}

// Null sets an empty name, which still hides the one in the walked record. That record itself is
// not changed by a rename.
void ClsZipEntry2::setFileName(const char* nameUtf8) {
    if (!isValid()) return;
    // An archive holds one name per entry: a block of the name's size, not
    // a growth step each.
    if (!m_name) m_name = std::make_unique<StringBuffer>();
    const char* name = nameUtf8 ? nameUtf8 : "";
    m_name->setExactN(name, static_cast<int32_t>(std::strlen(name)));
    m_name->replaceChar('\\', '/');
}

void ClsZipEntry2::getComment(StringBuffer& out) const {
    out.clear();
    if (isValid() && m_comment) out.setSb(*m_comment);
}

void ClsZipEntry2::setComment(const char* textUtf8) {
    if (!isValid()) return;
    if (!m_comment) m_comment = std::make_unique<StringBuffer>();
    m_comment->setString(textUtf8 ? textUtf8 : "");
}

bool ClsZipEntry2::isDirectory() const {
    if (!isValid()) return false;
    if (m_type == kFile) return m_sourceIsDirectory;
    if (m_type == kNewDir) return true;
    // For a mapped entry the flag was settled when it was created, so a later rename does not
    // change the answer.
    return (m_flags & kFlagDirectory) != 0;
}

uint64_t ClsZipEntry2::getUncompressedSize() const {
    if (!isValid()) return 0;
    // The central record is what every reader goes by.
    if (m_type == kMapped && m_walk) return m_walk->m_central.m_uncompressedSize;
    if (m_type == kFile) {
        // Looked at without an open: a FIFO or device put at the name is
        // never opened but by the read that refuses it.
        platform::FileState st;
        // The current size is given, not the listed one, and it may differ between calls. A source
        // that cannot be reached also gives 0, so 0 does not prove an empty file.
        return lookListedSource(st) == platform::ListedOpen::Opened && st.size > 0
                   ? static_cast<uint64_t>(st.size)
                   : 0;
    }
    if (m_type == kData && m_data) return m_data->getSize();
    return 0;
}

// Only a mapped entry has a compressed size to report here; for the other kinds the answer is 0.
uint64_t ClsZipEntry2::getCompressedSize() const {
    if (isValid() && m_type == kMapped && m_walk) return m_walk->m_central.m_compressedSize;
    return 0;
}

void ClsZipEntry2::setDeflate(bool deflate) {
    if (isValid()) m_method = deflate ? 8 : 0;
}

void ClsZipEntry2::setCompressionLevel(int32_t level) {
    // The range is tested before the cast to a byte, because 256 would otherwise turn into level
    // 0. Both -1 and 12 become 6.
    if (isValid()) m_level = static_cast<uint8_t>(level >= 0 && level <= 9 ? level : 6);
}

void ClsZipEntry2::setSkip(bool skip) {
    if (!isValid()) return;
    m_flags = static_cast<uint8_t>(skip ? (m_flags | kFlagSkip) : (m_flags & ~kFlagSkip));
}

bool ClsZipEntry2::isSkipped() const {
    // An invalid entry counts as skipped, so a loop that passes over skipped entries leaves it
    // out. The kSkipped kind is not looked at here; isSkippedKind answers for that.
    return !isValid() || (m_flags & kFlagSkip) != 0;
}

void ClsZipEntry2::setWritten(bool written) {
    if (!isValid()) return;
    m_flags = static_cast<uint8_t>(written ? (m_flags | kFlagWritten) : (m_flags & ~kFlagWritten));
}

bool ClsZipEntry2::isWritten() const {
    // Here an invalid entry gives false, the opposite of isSkipped.
    return isValid() && (m_flags & kFlagWritten) != 0;
}

} // namespace tessaro
