/*
 * Wraps a ClsZip2, held by a reference-counted ZipSystem, behind calls that take this object's
 * lock and forward to it. Nearly all the work passes through locked, which supplies a failure
 * value when there is no zip and otherwise returns what the forwarded call gives. Entries are not
 * handed out as raw pointers: handleFor turns them into ZipEntryDn handles that carry an id and
 * registry index, and DeleteEntry resolves such a handle back to its entry.
 */
#include "zip/handles/ZipDn.h"

#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/handles/ZipEntryDn.h"
#include "zip/handles/ZipSystem.h"

namespace tessaro {

// The reference taken here is the one the destructor gives back.
ZipDn::ZipDn() : m_system(new ZipSystem()) {
    m_system->addRef();
    m_system->setZip(new ClsZip2(m_system));
}

ZipDn::~ZipDn() {
    bool last = false;
    m_system->release(last);
    // Other holders may still have references to the system, so it is deleted only when this
    // release was the last.
    if (last) delete m_system;
    m_system = nullptr;
}

ClsZip2* ZipDn::zip() const {
    return m_system ? m_system->getZip() : nullptr;
}

// Runs f on the zip while holding this object's lock, which is released on return. R is deduced
// from the failure value, so f must return something convertible to it; calls without a result
// return a dummy 0.
template <class R, class F> R ZipDn::locked(R failure, F f) {
    ClsZip2* z = zip();
    if (z == nullptr) return failure;
    CritSecExitor lock(*this);
    return f(*z);
}

// Makes a new handle on each call, even for an entry that already has one, and keeps no pointer to
// it, so the handle is the caller's to release. A null entry, meaning a failed or empty lookup,
// gives a null handle.
ZipEntryDn* ZipDn::handleFor(ClsZipEntry2* entry, int32_t listPos) {
    return entry ? new ZipEntryDn(m_system, entry->getId(), entry->registryIndex(), listPos)
                 : nullptr;
}

bool ZipDn::NewZip(const XString& fileName) {
    // Tested before clearEntries so that a call without a zip changes nothing; locked repeats the
    // test for itself.
    if (zip() == nullptr) return false;
    m_system->clearEntries();
    return locked(false, [&](ClsZip2& z) { return z.NewZip(fileName); });
}

void ZipDn::CloseZip() {
    if (zip() == nullptr) return;
    // The system's entries are cleared before the zip itself is closed, the same order as in
    // NewZip.
    m_system->clearEntries();
    locked(0, [&](ClsZip2& z) {
        z.CloseZip();
        return 0;
    });
}

bool ZipDn::OpenZip(const XString& path, ProgressEvent* progress) {
    return locked(false, [&](ClsZip2& z) { return z.OpenZip(path, progress); });
}

// Differs from OpenZip in that the caller supplies the log.
bool ZipDn::openZipFile(const XString& path, ProgressEvent* progress, LogBase& log) {
    return locked(false, [&](ClsZip2& z) { return z.openZipFile(path, progress, log); });
}

bool ZipDn::OpenFromWeb(const XString& url, WebFetcher& fetcher, ProgressEvent* progress) {
    return locked(false, [&](ClsZip2& z) { return z.OpenFromWeb(url, fetcher, progress); });
}

bool ZipDn::WriteZip(ProgressEvent* progress) {
    return locked(false, [&](ClsZip2& z) { return z.WriteZip(progress); });
}

bool ZipDn::WriteZipAndClose(ProgressEvent* progress) {
    return locked(false, [&](ClsZip2& z) { return z.WriteZipAndClose(progress); });
}

bool ZipDn::WriteExe(const XString& path, ProgressEvent* progress) {
    return locked(false, [&](ClsZip2& z) { return z.WriteExe(path, progress); });
}

bool ZipDn::AppendFiles(const XString& spec, bool recurse, ProgressEvent* progress) {
    return locked(false, [&](ClsZip2& z) { return z.AppendFiles(spec, recurse, progress); });
}

bool ZipDn::AppendZip(const XString& path) {
    return locked(false, [&](ClsZip2& z) { return z.AppendZip(path); });
}

bool ZipDn::QuickAppend(const XString& path) {
    return locked(false, [&](ClsZip2& z) { return z.QuickAppend(path); });
}

bool ZipDn::AppendOneFileOrDir(const XString& path, bool saveExtraPath) {
    return locked(false, [&](ClsZip2& z) { return z.AppendOneFileOrDir(path, saveExtraPath); });
}

void ZipDn::SetCompressionLevel(int32_t level) {
    locked(0, [&](ClsZip2& z) {
        z.SetCompressionLevel(level);
        return 0;
    });
}

void ZipDn::SetPassword(const XString& password) {
    locked(0, [&](ClsZip2& z) {
        z.SetPassword(password);
        return 0;
    });
}

bool ZipDn::VerifyPassword() {
    return locked(false, [&](ClsZip2& z) { return z.VerifyPassword(); });
}

// Folds the success flag and the count into one number. If the zip reports failure, the count in n
// is dropped and -1 returned, even if some files were counted; 0 means success with nothing
// counted. The other Unzip methods follow the same rule.
int32_t ZipDn::Unzip(const XString& dir, ProgressEvent* progress) {
    return locked(-1, [&](ClsZip2& z) {
        int32_t n = 0;
        return z.Unzip(dir, progress, n) ? n : -1;
    });
}

int32_t ZipDn::UnzipNewer(const XString& dir, ProgressEvent* progress) {
    return locked(-1, [&](ClsZip2& z) {
        int32_t n = 0;
        return z.UnzipNewer(dir, progress, n) ? n : -1;
    });
}

int32_t ZipDn::UnzipInto(const XString& dir, ProgressEvent* progress) {
    return locked(-1, [&](ClsZip2& z) {
        int32_t n = 0;
        return z.UnzipInto(dir, progress, n) ? n : -1;
    });
}

int32_t ZipDn::UnzipMatching(const XString& dir, const XString& pattern, bool verbose,
                             ProgressEvent* progress) {
    return locked(-1, [&](ClsZip2& z) {
        int32_t n = 0;
        return z.UnzipMatching(dir, pattern, verbose, progress, n) ? n : -1;
    });
}

int32_t ZipDn::UnzipMatchingInto(const XString& dir, const XString& pattern, bool verbose,
                                 ProgressEvent* progress) {
    return locked(-1, [&](ClsZip2& z) {
        int32_t n = 0;
        return z.UnzipMatchingInto(dir, pattern, verbose, progress, n) ? n : -1;
    });
}

bool ZipDn::Extract(const XString& dir, ProgressEvent* progress) {
    return locked(false, [&](ClsZip2& z) { return z.Extract(dir, progress); });
}

bool ZipDn::ExtractNewer(const XString& dir, ProgressEvent* progress) {
    return locked(false, [&](ClsZip2& z) { return z.ExtractNewer(dir, progress); });
}

bool ZipDn::ExtractMatching(const XString& dir, const XString& pattern, ProgressEvent* progress) {
    return locked(false, [&](ClsZip2& z) { return z.ExtractMatching(dir, pattern, progress); });
}

ZipEntryDn* ZipDn::FirstEntry() {
    // The result type is spelled out because a bare nullptr would make R deduce as nullptr_t
    // instead of an entry pointer.
    return handleFor(locked<ClsZipEntry2*>(nullptr, [&](ClsZip2& z) { return z.FirstEntry(); }));
}

ZipEntryDn* ZipDn::AppendNew(const XString& name) {
    return handleFor(locked<ClsZipEntry2*>(nullptr, [&](ClsZip2& z) { return z.AppendNew(name); }));
}

ZipEntryDn* ZipDn::AppendNewDir(const XString& name) {
    return handleFor(
        locked<ClsZipEntry2*>(nullptr, [&](ClsZip2& z) { return z.AppendNewDir(name); }));
}

ZipEntryDn* ZipDn::FirstMatchingEntry(const XString& pattern) {
    return handleFor(
        locked<ClsZipEntry2*>(nullptr, [&](ClsZip2& z) { return z.FirstMatchingEntry(pattern); }));
}

ZipEntryDn* ZipDn::InsertNew(const XString& name, int32_t beforeIndex) {
    return handleFor(
        locked<ClsZipEntry2*>(nullptr, [&](ClsZip2& z) { return z.InsertNew(name, beforeIndex); }));
}

ZipEntryDn* ZipDn::GetEntryByID(int32_t id) {
    return handleFor(locked<ClsZipEntry2*>(nullptr, [&](ClsZip2& z) { return z.entryById(id); }));
}

ZipEntryDn* ZipDn::GetEntryByIndex(int32_t index) {
    // The index is passed on as the handle's list position, which the other lookups leave at its
    // default.
    return handleFor(locked<ClsZipEntry2*>(nullptr, [&](ClsZip2& z) { return z.entryAt(index); }),
                     index);
}

ZipEntryDn* ZipDn::GetEntryByName(const XString& name) {
    return handleFor(
        locked<ClsZipEntry2*>(nullptr, [&](ClsZip2& z) { return z.GetEntryByName(name); }));
}

ZipEntryDn* ZipDn::appendCompressed(const XString& name, const DataBuffer& deflated, LogBase& log) {
    return handleFor(locked<ClsZipEntry2*>(
        nullptr, [&](ClsZip2& z) { return z.appendCompressedBuffer(name, deflated, log); }));
}

bool ZipDn::DeleteEntry(const ZipEntryDn* entry) {
    return locked(false, [&](ClsZip2& z) {
        // Resolved inside the lock, so that finding the entry and deleting it form one step for
        // other callers of this object. A null handle, or one whose entry cannot be resolved,
        // gives false.
        ClsZipEntry2* e = entry ? entry->resolve() : nullptr;
        if (e == nullptr) return false;
        return z.DeleteEntry(e);
    });
}

} // namespace tessaro
