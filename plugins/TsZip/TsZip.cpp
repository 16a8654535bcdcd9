/*
 * Carries calls on a zip object through to the archive handle it owns. An operation turns any C
 * strings into XString copies under the object's Utf8 flag, wraps a progress object for the length
 * of the call, and hands both to the method of the same name on m_handle. Results go back
 * unchanged, except that an entry handle is first put in a new wrapper. The converted strings and
 * the progress adapter are locals, so they live until the handle's method returns.
 */
#include "plugins/TsZip/TsZip.h"

#include "core/text/XString.h"
#include "glue/TsString.h"
#include "glue/TsZipEntry.h"
#include "plugins/TsZip/HttpWebFetcher.h"
#include "plugins/TsZip/TsZipCb.h"
#include "zip/archive/ClsZip2.h"
#include "zip/handles/ZipDn.h"
#include "zip/handles/ZipEntryDn.h"

#include <memory>
#include <optional>

namespace tessaro {

namespace {

// A TsZipCb around the application's progress object for one call, or none.
class CallProgress {
public:
    // A null app leaves m_cb empty, so event() gives null and the archive code gets no callback at
    // all instead of one that does nothing.
    explicit CallProgress(TsZipProgress* app) {
        if (app) m_cb.emplace(app);
    }
    // The pointer leads into m_cb and is good only while this object lives, so callers keep the
    // CallProgress in a local that outlasts the handle's call.
    ProgressEvent* event() { return m_cb ? &*m_cb : nullptr; }

private:
    std::optional<TsZipCb> m_cb;
};

// Puts an entry handle in a new TsZipEntry that the caller owns. A null handle gives null and no
// wrapper, so a null answer from the archive stays null for the caller.
TsZipEntry* wrap(ZipEntryDn* handle) {
    if (handle == nullptr) return nullptr;
    auto* e = new TsZipEntry();
    e->setEntryHandle(handle);
    return e;
}

} // namespace

TsZip::TsZip() : m_handle(std::make_unique<ZipDn>()) {}

// Defined here because destroying the unique_ptr needs the full ZipDn type, which the header only
// forward declares.
TsZip::~TsZip() = default;

ClsZip2* TsZip::zip() {
    return m_handle->zip();
}

// Reads m_utf8 at each conversion, so a change of the flag affects the strings of later calls and
// not text already handed on.
void TsZip::fromC(const char* s, XString& out) const {
    out.setFromUtf8OrAnsi(s, m_utf8);
}

// Declares var in the enclosing scope, so it can't be put in a do-while block, and a method with
// two strings needs two names, such as x and pat.
#define TS_X(var, s)                                                                               \
    XString var;                                                                                   \
    fromC(s, var)

bool TsZip::NewZip(const char* name) {
    TS_X(x, name);
    return m_handle->NewZip(x);
}

void TsZip::CloseZip() {
    m_handle->CloseZip();
}

bool TsZip::AppendFiles(const char* spec, bool recurse, TsZipProgress* progress) {
    TS_X(x, spec);
    CallProgress p(progress);
    return m_handle->AppendFiles(x, recurse, p.event());
}

bool TsZip::AppendZip(const char* path) {
    TS_X(x, path);
    return m_handle->AppendZip(x);
}

int32_t TsZip::Unzip(const char* dir, TsZipProgress* progress) {
    TS_X(x, dir);
    CallProgress p(progress);
    return m_handle->Unzip(x, p.event());
}

int32_t TsZip::UnzipNewer(const char* dir, TsZipProgress* progress) {
    TS_X(x, dir);
    CallProgress p(progress);
    return m_handle->UnzipNewer(x, p.event());
}

int32_t TsZip::UnzipInto(const char* dir, TsZipProgress* progress) {
    TS_X(x, dir);
    CallProgress p(progress);
    return m_handle->UnzipInto(x, p.event());
}

bool TsZip::QuickAppend(const char* path) {
    TS_X(x, path);
    return m_handle->QuickAppend(x);
}

void TsZip::SetCompressionLevel(int32_t level) {
    m_handle->SetCompressionLevel(level);
}

bool TsZip::WriteZip(TsZipProgress* progress) {
    CallProgress p(progress);
    return m_handle->WriteZip(p.event());
}

bool TsZip::WriteZipAndClose(TsZipProgress* progress) {
    CallProgress p(progress);
    return m_handle->WriteZipAndClose(p.event());
}

bool TsZip::OpenZip(const char* path, TsZipProgress* progress) {
    TS_X(x, path);
    CallProgress p(progress);
    return m_handle->OpenZip(x, p.event());
}

bool TsZip::WriteExe(const char* path, TsZipProgress* progress) {
    TS_X(x, path);
    CallProgress p(progress);
    return m_handle->WriteExe(x, p.event());
}

TsZipEntry* TsZip::FirstEntry() {
    return wrap(m_handle->FirstEntry());
}

TsZipEntry* TsZip::AppendNew(const char* name) {
    TS_X(x, name);
    return wrap(m_handle->AppendNew(x));
}

TsZipEntry* TsZip::AppendNewDir(const char* name) {
    TS_X(x, name);
    return wrap(m_handle->AppendNewDir(x));
}

TsZipEntry* TsZip::FirstMatchingEntry(const char* pattern) {
    TS_X(x, pattern);
    return wrap(m_handle->FirstMatchingEntry(x));
}

bool TsZip::DeleteEntry(TsZipEntry* entry) {
    // A wrapper may hold no handle, so both are checked before the archive is asked; if either is
    // null the answer is false and nothing is deleted.
    if (entry == nullptr || entry->entryHandle() == nullptr) return false;
    return m_handle->DeleteEntry(entry->entryHandle());
}

TsZipEntry* TsZip::InsertNew(const char* name, int32_t beforeIndex) {
    TS_X(x, name);
    return wrap(m_handle->InsertNew(x, beforeIndex));
}

bool TsZip::Extract(const char* dir, TsZipProgress* progress) {
    TS_X(x, dir);
    CallProgress p(progress);
    return m_handle->Extract(x, p.event());
}

bool TsZip::ExtractNewer(const char* dir, TsZipProgress* progress) {
    TS_X(x, dir);
    CallProgress p(progress);
    return m_handle->ExtractNewer(x, p.event());
}

bool TsZip::OpenFromWeb(const char* url, TsZipProgress* progress) {
    TS_X(x, url);
    CallProgress p(progress);
    // The fetcher is passed by reference and dies when this method returns, so it serves this one
    // open.
    HttpWebFetcher web;
    return m_handle->OpenFromWeb(x, web, p.event());
}

bool TsZip::ExtractMatching(const char* dir, const char* pattern, TsZipProgress* progress) {
    TS_X(x, dir);
    TS_X(pat, pattern);
    CallProgress p(progress);
    return m_handle->ExtractMatching(x, pat, p.event());
}

bool TsZip::AppendOneFileOrDir(const char* path, bool saveExtraPath) {
    TS_X(x, path);
    return m_handle->AppendOneFileOrDir(x, saveExtraPath);
}

int32_t TsZip::UnzipMatching(const char* dir, const char* pattern, bool verbose,
                             TsZipProgress* progress) {
    TS_X(x, dir);
    TS_X(pat, pattern);
    CallProgress p(progress);
    return m_handle->UnzipMatching(x, pat, verbose, p.event());
}

int32_t TsZip::UnzipMatchingInto(const char* dir, const char* pattern, bool verbose,
                                 TsZipProgress* progress) {
    TS_X(x, dir);
    TS_X(pat, pattern);
    CallProgress p(progress);
    return m_handle->UnzipMatchingInto(x, pat, verbose, p.event());
}

TsZipEntry* TsZip::GetEntryByID(int32_t id) {
    return wrap(m_handle->GetEntryByID(id));
}

TsZipEntry* TsZip::GetEntryByIndex(int32_t index) {
    return wrap(m_handle->GetEntryByIndex(index));
}

TsZipEntry* TsZip::GetEntryByName(const char* name) {
    TS_X(x, name);
    return wrap(m_handle->GetEntryByName(x));
}

void TsZip::SetPassword(const char* password) {
    TS_X(x, password);
    m_handle->SetPassword(x);
    // The wipe has to follow the handle's call, which reads x. It clears the converted copy and
    // not the caller's own buffer.
    x.secureClear();
}

bool TsZip::VerifyPassword() {
    return m_handle->VerifyPassword();
}

#undef TS_X

// Null when the handle has no archive. The conversion to ClsBase needs the full ClsZip2 type and
// not just its forward declaration.
ClsBase* TsZip::logOwner() {
    return zip();
}

} // namespace tessaro
