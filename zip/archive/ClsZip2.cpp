/*
 * Keeps a zip archive in memory as an ordered list of entries, with the settings, passwords and
 * state flags that belong to it. Opening first clears what was held, then walks the file or memory
 * block into records, checks the password where the archive allows it, and turns the records into
 * entries. The list holds plain pointers while the ZipSystem registry owns the entry objects, so
 * both are emptied together in clearArchive. That method also resets the failure flags, so an
 * opening path raises m_openFailed after its last call to it. The rest looks up, adds, removes and
 * counts entries, and holds source folders open during a write.
 */
#include "zip/archive/ClsZip2.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/TextSearch.h"
#include "crypto/modes/PwdProtect.h"
#include "platform/beneath.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/listedsource.h"
#include "platform/ticks.h"
#include "zip/crypt/ZipOwnCrypt.h"
#include "zip/crypt/ZipPasswordBytes.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/format/ZipEndOfDir.h"
#include "zip/handles/ZipSystem.h"
#include "zip/read/MemoryDataPool.h"
#include "zip/read/ZipWalk.h"
#include "zip/read/ZipWalkEntry.h"
#include "zip/sfx/SfxConfig.h"

#include <cstring>
#include <new>
#include <optional>

namespace tessaro {

namespace {

// Extensions of data that is compressed already: such files are stored.
const char* const kStoredExtensions[] = {"zip", "gif", "jpg", "gz",  "rar", "jar",
                                         "tgz", "bz2", "z",   "rpm", "msi", "png"};
constexpr uint32_t kStoredExtensionBuckets = 400;
// Longest name a lookup by name compares.
constexpr int32_t kMaxLookupName = 2047;

// A name with "\" separators and no trailing "\", for comparing.
StringBuffer comparable(const char* name) {
    StringBuffer sb(name);
    sb.replaceChar('/', '\\');
    // Dropping the trailing separators lets a directory entry be found with or without its slash:
    // "docs/sub/" and "docs\sub" both become "docs\sub". A name made of separators alone ends up
    // empty, which the size test allows for.
    while (sb.getSize() > 0 && sb.lastChar() == '\\')
        sb.shorten(1);
    return sb;
}

} // namespace

ClsZip2::ClsZip2(ZipSystem* system)
    : m_oemCodePage(platform::oemCodePage()), m_system(system),
      m_storedExtensions(kStoredExtensionBuckets), m_endRecord(std::make_unique<ZipEndOfDir>()) {
    // The registry deletes the entry objects. A list that deleted them too would free each one
    // twice.
    m_entries.setOwnsItems(false);
    for (const char* ext : kStoredExtensions) {
        StringBuffer key;
        // The table is filled through the same normalisation that isStoredExtension applies to its
        // argument, so the two cannot disagree about case, dots or blanks.
        normaliseExtension(ext, key);
        if (!m_storedExtensions.containsKey(key.getString()))
            m_storedExtensions.insertKey(key.getString());
    }
    m_fileName.setFromUtf8("unnamed.zip");
    // Temporary files go to the system's temporary directory rather than
    // wherever the process happens to run.
    if (!getTempPath(m_tempDir)) m_tempDir.setFromUtf8(".");
    m_appendFromDir.setFromUtf8(".");
    // Matches the initial m_encryptKeyLength, so the pipeline agrees with the archive's settings
    // until copyCryptToPipeline first runs.
    m_pipeline.m_keyLength = 128;
}

// clearArchive needs m_system to have the registered entries deleted, so the pointer is dropped
// last. The passwords are wiped explicitly rather than left in freed memory.
ClsZip2::~ClsZip2() {
    clearArchive();
    m_decryptPassword.secureClear();
    m_encryptPassword.secureClear();
    m_system = nullptr;
}

// Gives the one form used for keys and lookups: " .JPG " becomes "jpg", and a null pointer becomes
// the empty string.
void ClsZip2::normaliseExtension(const char* ext, StringBuffer& out) {
    out.setString(ext ? ext : "");
    out.trimWhitespace();
    out.removeChar('.');
    out.toLowerCase();
}

bool ClsZip2::isStoredExtension(const char* ext) const {
    StringBuffer key;
    normaliseExtension(ext, key);
    return m_storedExtensions.containsKey(key.getString());
}

// Nothing is created on disk here; the name is just remembered. Settings such as the passwords and
// the compression level stay as they were, because clearArchive does not touch them.
bool ClsZip2::NewZip(const XString& fileName) {
    ClsOperation op(*this, "NewZip");
    log().LogData("filename", fileName.getUtf8());
    clearArchive();
    m_fileName.copyFromX(fileName);
    return true;
}

void ClsZip2::CloseZip() {
    ClsOperation op(*this, "CloseZip");
    clearArchive();
}

void ClsZip2::clearArchive() {
    m_hasZipFormatErrors = false;
    m_damaged = false;
    m_openFailed = false;
    // The list lets go of its pointers before the registry deletes the objects below, so it does
    // not hold dangling entries in between.
    m_entries.removeAllNoDelete();
    m_endRecord->clear();
    m_openedPath.clear();
    m_archiveData.reset();
    m_archiveLength = 0;
    if (m_system) m_system->clearEntries();
}

// The result is true when the caller must stop and false when it may go on. The flag falls again
// through clearArchive, which NewZip, CloseZip and the start of each open call.
bool ClsZip2::refuseAfterFailedOpen(LogBase& lg) const {
    if (!m_openFailed) return false;
    lg.LogError("The archive failed to open; this operation needs NewZip or a successful open "
                "first.");
    return true;
}

bool ClsZip2::refuseDamagedWrite(LogBase& lg) const {
    if (!m_damaged) return false;
    lg.LogError("The archive's records are damaged: an entry may be missing, so the archive is not "
                "written again.");
    return true;
}

ClsZipEntry2* ClsZip2::FirstEntry() {
    return entryAt(0);
}

ClsZipEntry2* ClsZip2::entryAt(int32_t index) {
    return static_cast<ClsZipEntry2*>(m_entries.elementAt(index));
}

// A linear search by id that steps over null slots. The id stays valid when entries are inserted
// or removed, which a list position does not.
ClsZipEntry2* ClsZip2::entryById(int32_t id) {
    const int32_t n = m_entries.getSize();
    for (int32_t i = 0; i < n; ++i) {
        auto* e = entryAt(i);
        if (e != nullptr && e->getId() == id) return e;
    }
    return nullptr;
}

// Compares addresses, not ids or names, so it answers for this very object. The pointer is not
// dereferenced.
int32_t ClsZip2::indexOfEntry(const ClsZipEntry2* entry) const {
    for (int32_t i = 0; i < m_entries.getSize(); ++i)
        if (m_entries.elementAt(i) == entry) return i;
    return -1;
}

ClsZipEntry2* ClsZip2::nextEntry(int32_t id, int32_t& pos) {
    // True when position i holds the wanted entry. A skipped kind does not count even if its id
    // matches, so iteration cannot start from such an entry.
    auto current = [&](int32_t i) {
        ClsZipEntry2* e = entryAt(i);
        return e != nullptr && !e->isSkippedKind() && e->getId() == id;
    };
    const int32_t n = m_entries.getSize();
    int32_t i = pos;
    // pos is just a hint. With ids 5, 7, 9, a call with id 5 and pos 0 returns the entry with id 7
    // and sets pos to 1, so a whole pass stays linear. If an insertion has moved id 5 to position
    // 1, the hint fails and the list is searched from the start.
    if (i < 0 || i >= n || !current(i)) {
        for (i = 0; i < n && !current(i); ++i) {
        }
        if (i == n) return nullptr;
    }
    // The search goes on behind the found entry and passes over null slots and skipped kinds. pos
    // is written on success alone, so at the end of the list the caller's value is unchanged.
    for (++i; i < n; ++i) {
        ClsZipEntry2* e = entryAt(i);
        if (e != nullptr && !e->isSkippedKind()) {
            pos = i;
            return e;
        }
    }
    return nullptr;
}

// Both sides go through comparable, so the direction of the slashes does not matter. If several
// entries share a name, the one earliest in the list wins.
ClsZipEntry2* ClsZip2::findEntryByName(const char* nameUtf8) {
    const StringBuffer wanted = comparable(nameUtf8);
    const int32_t n = m_entries.getSize();
    StringBuffer name;
    for (int32_t i = 0; i < n; ++i) {
        auto* e = entryAt(i);
        if (e == nullptr) continue;
        e->getFileName(name);
        const StringBuffer have = comparable(name.getString());
        // m_caseSensitive is read at each comparison, so changing the setting affects the next
        // lookup without any index to rebuild.
        if (m_caseSensitive ? have.equalsSb(wanted) : have.equalsIgnoreCaseSb(wanted)) return e;
    }
    return nullptr;
}

ClsZipEntry2* ClsZip2::GetEntryByName(const XString& name) {
    ClsOperation op(*this, "GetEntryByName");
    StringBuffer wanted(name.getUtf8());
    // shorten takes its count from the end, so the first 2047 bytes remain: a name of 2050 bytes
    // loses its last 3. The lookup then runs with the shortened name.
    if (wanted.getSize() > kMaxLookupName) wanted.shorten(wanted.getSize() - kMaxLookupName);
    wanted.replaceChar('\\', '/');
    ClsZipEntry2* e = findEntryByName(wanted.getString());
    if (e == nullptr) {
        log().LogData("filename", wanted.getString());
        log().LogError("File not found in zip archive");
    }
    return e;
}

ClsZipEntry2* ClsZip2::FirstMatchingEntry(const XString& pattern) {
    ClsOperation op(*this, "FirstMatchingEntry");
    StringBuffer pat(pattern.getUtf8());
    // Pattern and entry names are both brought to "/", so "docs\*.txt" can match an entry stored
    // as "docs/a.txt".
    pat.replaceChar('\\', '/');
    log().LogData("pattern", pat.getString());
    const int32_t n = m_entries.getSize();
    StringBuffer name;
    for (int32_t i = 0; i < n; ++i) {
        auto* e = entryAt(i);
        if (e == nullptr) continue;
        e->getFileName(name);
        name.replaceChar('\\', '/');
        if (wildcardMatch(name.getString(), pat.getString(), false)) {
            log().LogData("match", name.getString());
            return e;
        }
    }
    log().LogData("pattern", pat.getString());
    log().LogError("Matching file not found in zip archive.");
    return nullptr;
}

bool ClsZip2::DeleteEntry(ClsZipEntry2* entry) {
    ClsOperation op(*this, "DeleteEntry");
    if (entry == nullptr) {
        log().LogError("NULL argument.");
        return false;
    }
    // The id is read before the loop, and removal goes by id rather than by address. The entry
    // object itself outlives its removal from the list, so the caller's pointer still refers to a
    // registered entry.
    const int32_t id = entry->getId();
    log().LogDataLong("entryId", id);
    bool removed = false;
    // Running backwards keeps the positions still to be visited unchanged when removeAt closes a
    // gap. The loop does not stop at the first hit, so every list slot with this id goes.
    for (int32_t i = m_entries.getSize() - 1; i >= 0; --i) {
        auto* e = entryAt(i);
        if (e != nullptr && e->getId() == id) {
            m_entries.removeAt(i);
            log().LogInfo("Deleted.");
            removed = true;
        }
    }
    if (!removed) log().LogError("Nothing deleted.");
    return removed;
}

// Positions 0 to size - 1 insert before the entry there; anything else appends. With three
// entries, position 2 puts the new one before the last, while 3 and -1 both put it at the end.
ClsZipEntry2* ClsZip2::addEntry(ClsZipEntry2* entry, int32_t position) {
    if (position < 0 || position >= m_entries.getSize())
        m_entries.appendPtr(entry);
    else
        m_entries.insertAt(position, entry);
    // Registration hands the object to the registry, which deletes it when the archive is cleared.
    // The entry keeps the index it was given.
    if (m_system) entry->setRegistryIndex(m_system->registerEntry(entry));
    return entry;
}

ClsZipEntry2* ClsZip2::AppendNew(const XString& name) {
    ClsOperation op(*this, "AppendNew");
    log().LogData("filename", name.getUtf8());
    return addEntry(ClsZipEntry2::createDataEntry(this, name.getUtf8(), nullptr, 0), -1);
}

ClsZipEntry2* ClsZip2::AppendNewDir(const XString& name) {
    ClsOperation op(*this, "AppendNewDir");
    log().LogData("dirName", name.getUtf8());
    return addEntry(ClsZipEntry2::createNewDirEntry(this, name.getUtf8()), -1);
}

ClsZipEntry2* ClsZip2::InsertNew(const XString& name, int32_t beforeIndex) {
    ClsOperation op(*this, "InsertNew");
    // Checked before the entry is created, because once registered it would stay until the archive
    // is cleared.
    if (name.getUtf8()[0] == '\0') {
        log().LogError("empty filename");
        return nullptr;
    }
    log().LogData("filename", name.getUtf8());
    log().LogDataLong("beforeIndex", beforeIndex);
    return addEntry(ClsZipEntry2::createDataEntry(this, name.getUtf8(), nullptr, 0), beforeIndex);
}

ClsZipEntry2* ClsZip2::appendCompressedBuffer(const XString& name, const DataBuffer& deflated,
                                              LogBase& lg) {
    if (deflated.getSize() == 0) {
        lg.LogError("Data length must be > 0");
        return nullptr;
    }
    if (name.getUtf8()[0] == '\0') {
        lg.LogError("No filename was provided");
        return nullptr;
    }
    // The bytes are inflated first and the entry is built from the plain result, so a broken
    // stream is refused here and leaves the list unchanged. Raw deflate data carries no checksum,
    // so the computed crc has nothing to be compared with.
    DataBuffer plain;
    OutputDataBuffer out(&plain);
    PipelineHelp helper;
    uint32_t crc = 0;
    if (!helper.inflateMemToOutput(deflated.getData(), deflated.getSize(), &out, crc, lg, false)) {
        lg.LogError("Failed to inflate data");
        return nullptr;
    }
    return addEntry(
        ClsZipEntry2::createDataEntry(this, name.getUtf8(), plain.getData(), plain.getSize()), -1);
}

void ClsZip2::SetCompressionLevel(int32_t level) {
    ClsOperation op(*this, "SetCompressionLevel");
    log().LogDataLong("level", level);
    // Out-of-range levels are clamped rather than refused: -3 becomes 0 and 12 becomes 9. The
    // value logged above is the one the caller passed.
    m_compressionLevel = level < 0 ? 0 : (level > 9 ? 9 : level);
    const int32_t n = m_entries.getSize();
    for (int32_t i = 0; i < n; ++i) {
        auto* e = entryAt(i);
        if (e == nullptr) continue;
        e->setCompressionLevel(m_compressionLevel);
        // Level 0 means no compression, so these entries are switched from deflating to storing as
        // well.
        if (m_compressionLevel == 0) e->setDeflate(false);
    }
}

namespace {

// An entry whose data is encrypted (traditionally, WinZip AES or the own
// scheme).
bool isEncryptedEntry(const ClsZipEntry2& e) {
    // An entry without a walk record has no encryption details to read and counts as not
    // encrypted.
    const ZipWalkEntry* w = e.walkEntry();
    return w != nullptr && (w->m_encryption != 0 || w->usesTraditionalEncryption());
}

// Encrypted entries up to this size are decoded whole to confirm a password
// that passed the header check.
constexpr uint64_t kConfirmLimit = 1u << 20;

} // namespace

// Tries the cheapest evidence first: the archive comment, then the header of the first encrypted
// entry, then one full decode. That first encrypted entry decides the result, and later ones are
// not checked against their own headers.
bool ClsZip2::VerifyPassword() {
    ClsOperation op(*this, "VerifyPassword");
    LogBase& lg = log();
    if (refuseAfterFailedOpen(lg)) return false;
    // An archive of the own scheme carries a check of the password in its
    // comment.
    bool ownScheme = false;
    // This call fails just for a comment of the own scheme that the password does not pass. For
    // any other comment it succeeds with ownScheme false, and the entries are examined instead.
    if (!checkCommentPassword(ownScheme, lg)) {
        lg.LogInfo("Uses Tessaro strong-encryption");
        lg.LogError("Password is NOT valid.");
        return false;
    }
    if (ownScheme) {
        lg.LogInfo("Uses Tessaro strong-encryption");
        lg.LogInfo("Password is valid.");
        return true;
    }
    lg.LogDataLong("NumEntries", m_entries.getSize());
    MemoryDataPool::Scope pool;
    for (int32_t i = 0; i < m_entries.getSize(); ++i) {
        ClsZipEntry2* e = entryAt(i);
        if (e == nullptr) continue;
        if (e->isSkippedKind()) {
            lg.LogInfo("Skipping empty entry...");
            continue;
        }
        // Unencrypted entries say nothing about the password, so the loop moves on until
        // verifyPassword reports an encrypted one.
        bool notEncrypted = true;
        bool ok = e->verifyPassword(notEncrypted, lg);
        if (notEncrypted) continue;
        // The traditional check byte passes one wrong password in 256, the
        // WinZip AES verifier one in 65,536: a small encrypted entry decoded
        // whole (its CRC or authentication code) settles it.
        if (ok) {
            // The search restarts at the first entry, since the one that passed may be too large
            // to decode. Both sizes must be at most 1,048,576 bytes, because a small compressed
            // entry can expand enormously. The break limits the work to one decode; if no entry
            // qualifies, the header check stands.
            for (int32_t k = 0; k < m_entries.getSize(); ++k) {
                ClsZipEntry2* c = entryAt(k);
                if (c == nullptr || !isEncryptedEntry(*c) ||
                    c->getCompressedSize() > kConfirmLimit ||
                    c->getUncompressedSize() > kConfirmLimit)
                    continue;
                LogContextExitor ctx(lg, "DecodeToConfirm");
                Output discard;
                ok = c->inflateToOutput(&discard, nullptr, lg);
                break;
            }
        }
        if (ok)
            lg.LogInfo("Password is valid");
        else
            lg.LogError("Password is NOT valid.");
        return ok;
    }
    // Reached when no entry is encrypted, an empty list included: there is no password to get
    // wrong.
    return true;
}

// Works on m_comment as it stands now, so the opening paths store the walked comment before they
// come here.
bool ClsZip2::checkCommentPassword(bool& ownScheme, LogBase& lg) {
    return ZipOwnCrypt::checkComment(m_comment.getUtf8(), m_decryptPassword.getAnsi(),
                                     m_encryptKeyLength, ownScheme, lg);
}

bool ClsZip2::checkOpenedComment(const char* invalid, LogBase& lg) {
    const char* comment = m_comment.getUtf8();
    // An own-scheme comment without "[" has no check field to test, so it is accepted like an
    // ordinary comment.
    if (!ZipOwnCrypt::isOwnComment(comment) || std::strchr(comment, '[') == nullptr) return true;
    lg.LogInfo("This zip is encrypted.");
    bool ownScheme = false;
    if (checkCommentPassword(ownScheme, lg)) {
        lg.LogInfo("Password is correct.");
        return true;
    }
    lg.LogError(invalid);
    // The callers set m_openFailed once this returns false. Setting it before this call would be
    // undone by the clearing.
    clearArchive();
    return false;
}

// Counted afresh on each call. Directories and null slots are left out, so the result can be
// smaller than get_NumEntries.
int32_t ClsZip2::get_FileCount() const {
    int32_t n = 0;
    for (int32_t i = 0; i < m_entries.getSize(); ++i) {
        auto* e = static_cast<ClsZipEntry2*>(m_entries.elementAt(i));
        if (e != nullptr && !e->isDirectory()) ++n;
    }
    return n;
}

void ClsZip2::get_DecryptPassword(XString& out) const {
    out.copyFromX(m_decryptPassword);
}

void ClsZip2::put_DecryptPassword(const XString& s) {
    // Kept as given; each use turns it into the bytes its encryption takes.
    m_decryptPassword.secureClear();
    m_decryptPassword.copyFromX(s);
    // The pipeline carries its own converted copy of the decryption password, which must follow
    // the new value. The encryption password has no such copy, so its setter skips this step.
    copyCryptToPipeline();
}

void ClsZip2::get_EncryptPassword(XString& out) const {
    out.copyFromX(m_encryptPassword);
}

void ClsZip2::put_EncryptPassword(const XString& s) {
    m_encryptPassword.secureClear();
    m_encryptPassword.copyFromX(s);
}

void ClsZip2::SetPassword(const XString& s) {
    m_decryptPassword.secureClear();
    m_decryptPassword.copyFromX(s);
    m_encryptPassword.secureClear();
    m_encryptPassword.copyFromX(s);
}

// Pushes the archive's encryption settings into the pipeline. The opening methods call it before
// the walk and again after it, because addWalkedEntries may have replaced those settings with the
// ones found in the archive.
void ClsZip2::copyCryptToPipeline() {
    m_pipeline.m_encryptionKind = m_encryption;
    m_pipeline.m_encrypt = m_passwordProtect ? 1 : 0;
    m_pipeline.m_keyLength = m_encryptKeyLength;
    StringBuffer pw;
    // Nothing reads the password kept here: each entry converts it again,
    // checked and logged, when it encrypts or decrypts (getCryptParams,
    // sourcePassword), so a password its code page lacks fails there.
    (void)zipPasswordBytes(m_decryptPassword, m_encryption, m_oemCodePage, pw, nullptr);
    m_pipeline.setPassword(pw.getString());
    // The converted password is wiped from this temporary buffer, not merely released.
    pw.blankAndClear();
}

void ClsZip2::addWalkedEntries(ZipWalk::Entries& walked) {
    bool traditional = false;
    int32_t encryption = 0;
    int32_t keyLength = 0;
    // One hold of the registry's lock for the whole archive, not one per
    // entry (addEntry takes it again, which costs nothing while held).
    std::optional<CritSecExitor> registry;
    if (m_system) registry.emplace(*m_system);
    for (auto& w : walked) {
        traditional |= w->usesTraditionalEncryption();
        // The first entry with an encryption code sets both values. Given one plain entry, one
        // with 256-bit keys and one with 128-bit keys, the archive takes the second entry's code
        // and 256.
        if (encryption == 0 && w->m_encryption != 0) {
            encryption = w->m_encryption;
            keyLength = w->m_keyLength;
        }
        // release gives the record to the new entry, leaving a null pointer in walked. The fields
        // above must therefore be read before this line.
        addEntry(ClsZipEntry2::createMappedEntry(this, w.release()), -1);
    }
    walked.clear();
    // The archive's own settings follow what it holds.
    m_passwordProtect = traditional;
    // An archive without such an entry sets the encryption back to 0, but the key length keeps its
    // former value, as there is none to take over.
    m_encryption = encryption;
    if (encryption != 0) m_encryptKeyLength = keyLength;
}

namespace {

// The entry whose encryption stands for the archive: the first one that
// carries an encryption code (the walk noted it), else the first one.
const ZipWalkEntry* representativeEntry(const ZipWalk::Entries& walked,
                                        const ZipWalkEntry* firstEncrypted) {
    if (firstEncrypted != nullptr) return firstEncrypted;
    return walked.empty() ? nullptr : walked.front().get();
}

} // namespace

// For a file, traditional encryption is merely logged and a wrong password does not stop the open;
// VerifyPassword can test it later. The entries are added last, so a refused comment leaves the
// list empty.
bool ClsZip2::checkOpenedFileEncryption(ZipWalk::Entries& walked,
                                        const ZipWalkEntry* firstEncrypted, LogBase& lg) {
    lg.LogDataLong("NumEntries", static_cast<int32_t>(walked.size()));
    const ZipWalkEntry* w = representativeEntry(walked, firstEncrypted);
    if (w != nullptr && w->usesTraditionalEncryption())
        lg.LogInfo("This zip is password protected..");
    if (!checkOpenedComment("Invalid password (6)", lg)) return false;
    addWalkedEntries(walked);
    return true;
}

bool ClsZip2::checkOpenedMemoryEncryption(ZipWalk::Entries& walked,
                                          const ZipWalkEntry* firstEncrypted, LogBase& lg) {
    const ZipWalkEntry* w = representativeEntry(walked, firstEncrypted);
    // An archive in memory is checked against the password at once: its
    // traditional header tells whether DecryptPassword fits.
    if (w != nullptr && w->usesTraditionalEncryption()) {
        lg.LogInfo("This zip is password protected.");
        bool fits = false;
        StringBuffer pw;
        // The traditional scheme puts 12 bytes of encrypted header before the data; with fewer
        // there is nothing to check. A missing header, a password the code page cannot express and
        // a wrong password all leave fits false.
        if (w->m_encryptionHeader && w->m_encryptionHeader->getSize() >= 12 &&
            zipPasswordBytes(m_decryptPassword, 0, m_oemCodePage, pw, &lg)) {
            PwdProtect check;
            check.setPassword(pw.getString(), lg);
            pw.blankAndClear();
            // The keys are derived from the password just set, and decrypting the header advances
            // them, so they must be initialised between these two calls.
            check.initKeys();
            // Flag bit 3 (value 8) says the CRC follows the data. In that case the header's check
            // byte is conventionally taken from the DOS time instead of the CRC, which is why both
            // values are passed.
            fits = check.checkEncryptionHeader(w->m_encryptionHeader->getData(), w->listedDosTime(),
                                               w->listedCrc(), (w->listedFlags() & 8) != 0, lg);
        }
        if (!fits) {
            lg.LogError("Password is incorrect. (1B)");
            clearArchive();
            return false;
        }
        lg.LogInfo("Password is correct.");
    }
    if (!checkOpenedComment("Invalid password (7)", lg)) return false;
    addWalkedEntries(walked);
    return true;
}

bool ClsZip2::openFromFile(ProgressEvent* progress, LogBase& lg) {
    clearArchive();
    ZipWalk::Entries walked;
    StringBuffer comment;
    ZipWalk::Output out{&walked, &comment, m_endRecord.get()};
    ProgressMonitor monitor(progress, 0);
    const bool ok = ZipWalk::walkFile(m_fileName.getUtf8(), lg, out, m_oemCodePage,
                                      m_verboseLogging, progress ? &monitor : nullptr);
    if (!ok) {
        // Drops whatever the failed walk left in the end record. It also resets m_openFailed, so
        // the flag is raised after it.
        clearArchive();
        m_openFailed = true;
        return false;
    }
    m_hasZipFormatErrors = out.formatErrors;
    m_damaged = out.damaged;
    // Must come before the encryption check, which reads the comment from m_comment.
    m_comment.setFromUtf8(comment.getString());
    if (!checkOpenedFileEncryption(walked, out.firstEncrypted, lg)) {
        m_openFailed = true;
        return false;
    }
    // Recorded after everything has succeeded, so a non-empty m_openedPath means that an archive
    // file is open.
    getFullPathName(m_fileName, m_openedPath);
    return true;
}

bool ClsZip2::openFromMemory(unsigned char* block, uint64_t length, LogBase& lg) {
    // Has to run before the block is taken over: it frees m_archiveData and would otherwise free
    // the new block. From the next line on the block belongs to this object, and a failed open
    // frees it too.
    clearArchive();
    m_archiveData.reset(block);
    m_archiveLength = length;
    ZipWalk::Entries walked;
    StringBuffer comment;
    ZipWalk::Output out{&walked, &comment, m_endRecord.get()};
    const bool ok =
        ZipWalk::walkMemory(m_archiveData.get(), length, lg, out, m_oemCodePage, false, nullptr);
    if (!ok) {
        clearArchive();
        m_openFailed = true;
        return false;
    }
    m_hasZipFormatErrors = out.formatErrors;
    m_damaged = out.damaged;
    m_comment.setFromUtf8(comment.getString());
    if (checkOpenedMemoryEncryption(walked, out.firstEncrypted, lg)) return true;
    m_openFailed = true;
    return false;
}

bool ClsZip2::openFromBytes(const unsigned char* bytes, uint64_t length, LogBase& lg) {
    lg.LogDataLong("OemCodePage", m_oemCodePage);
    copyCryptToPipeline();
    m_hasZipFormatErrors = false;
    // Nothing to open: the archive held so far (with entries added since)
    // stays, as after a failed download.
    if (bytes == nullptr || length == 0) {
        lg.LogError("Data length must be > 0");
        return false;
    }
    // The extra 32 bytes are zeroed below and form a margin behind the archive; length itself is
    // passed on without them. With nothrow, a failed allocation becomes a log line and a false
    // result, and the archive held so far stays.
    std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[length + 32]);
    if (!copy) {
        lg.LogError("Out of memory for the archive data.");
        return false;
    }
    std::memcpy(copy.get(), bytes, length);
    std::memset(copy.get() + length, 0, 32);
    // Ownership moves to openFromMemory, which frees the block itself on failure. As the copy is
    // complete by now, the source bytes are no longer needed when the old archive is cleared.
    const bool ok = openFromMemory(copy.release(), length, lg);
    copyCryptToPipeline();
    if (m_encryption != 0) {
        lg.LogDataLong("encryption", m_encryption);
        lg.LogDataLong("passwordProtected", m_passwordProtect ? 1 : 0);
        lg.LogDataLong("keyLength", m_encryptKeyLength);
    }
    return ok;
}

bool ClsZip2::openZipFile(const XString& path, ProgressEvent* progress, LogBase& lg) {
    lg.LogData("zipFilename", path.getUtf8());
    lg.LogDataLong("OemCodePage", m_oemCodePage);
    const uint32_t start = platform::tickCountMs();
    copyCryptToPipeline();
    m_hasZipFormatErrors = false;
    clearArchive();
    // Stored before the file is tried, so the object carries the requested name even when the open
    // fails. The previous archive is already gone at this point.
    m_fileName.copyFromX(path);
    // An early test that spares the walk for a file that cannot be read. The failure is still
    // recorded in m_openFailed, so later operations can refuse to run on an empty archive.
    if (!canOpenForRead(path, nullptr)) {
        lg.LogError("Failed to open Zip file.");
        m_openFailed = true;
        return false;
    }
    const bool ok = openFromFile(progress, lg);
    lg.LogElapsedMs("timeToOpenMillisec", start);
    copyCryptToPipeline();
    if (m_encryption != 0) {
        lg.LogDataLong("encryption", m_encryption);
        lg.LogDataLong("passwordProtected", m_passwordProtect ? 1 : 0);
        lg.LogDataLong("keyLength", m_encryptKeyLength);
    }
    return ok;
}

bool ClsZip2::OpenZip(const XString& path, ProgressEvent* progress) {
    ClsOperation op(*this, "OpenZip");
    return op.finish(openZipFile(path, progress, log()));
}

// Only the outermost holder opens folders. One created while another is active finds
// m_holdingRoots set and does nothing, so an inner scope ending early cannot close handles the
// outer one still needs.
ClsZip2::HoldRoots::HoldRoots(ClsZip2& zip) : m_zip(zip), m_outer(!zip.m_holdingRoots) {
    if (!m_outer) return;
    m_zip.m_holdingRoots = true;
    std::string root;
    for (int32_t i = 0; i < m_zip.m_entries.getSize(); ++i) {
        const auto* e = static_cast<const ClsZipEntry2*>(m_zip.m_entries.elementAt(i));
        // Entries that report no listed folder have nothing to hold. Folders are compared by path
        // text, so 500 files listed below two folders need two handles.
        if (e == nullptr || !e->listedRoot(root)) continue;
        bool held = false;
        for (const auto& h : m_zip.m_heldRoots)
            held = held || h.path == root;
        if (held) continue;
        // A folder that cannot be opened now is not held: its entries then
        // fail as they are opened, naming them.
        const platform::FileHandle h = platform::openBaseDirectory(root.c_str(), false);
        platform::FileState st;
        if (h == platform::kInvalidFileHandle) continue;
        // Without the device and inode numbers heldRoot could not tell whether this is the listed
        // folder, so the handle is closed instead of kept.
        if (!platform::fileStateOfHandle(h, st)) {
            (void)platform::closeHandle(h);
            continue;
        }
        m_zip.m_heldRoots.push_back({root, h, st.device, st.inode});
    }
}

// The handles are closed before the list is emptied, since the list is their sole record. Lowering
// the flag last lets the next write collect its folders anew.
ClsZip2::HoldRoots::~HoldRoots() {
    if (!m_outer) return;
    for (const auto& held : m_zip.m_heldRoots)
        (void)platform::closeHandle(held.handle);
    m_zip.m_heldRoots.clear();
    m_zip.m_holdingRoots = false;
}

intptr_t ClsZip2::heldRoot(const std::string& root, const platform::FolderId& rootId) const {
    // The constructor stores each path once, so the first match decides. If the listing recorded
    // inode 42 and the held folder has inode 77, the result is the invalid handle even though the
    // path agrees. When the listing's identity is unknown, the path alone is enough.
    for (const auto& held : m_heldRoots)
        if (held.path == root)
            return !rootId.known || (held.device == rootId.device && held.inode == rootId.inode)
                       ? held.handle
                       : platform::kInvalidFileHandle;
    return platform::kInvalidFileHandle;
}

} // namespace tessaro
