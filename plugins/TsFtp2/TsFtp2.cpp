/*
 * Passes FTP calls made with C strings on to an owned ClsFtp2. Text arguments become XStrings by
 * the Utf8 flag, a TsFtpCb on the stack carries the client's events to a progress object for that
 * one call, and the client's answer goes back unchanged. The transfers use the progress object
 * they are given, the other operations the stored m_progress, except DetermineSettings, which
 * reports none.
 */
#include "plugins/TsFtp2/TsFtp2.h"

#include "core/text/XString.h"
#include "ftp/ClsFtp2.h"

namespace tessaro {

TsFtp2::TsFtp2() : m_impl(std::make_unique<ClsFtp2>()) {}

TsFtp2::~TsFtp2() {
    // Members are destroyed in reverse order, which would end the client after the ring strings.
    // The reset ends it first, while the whole wrapper still exists.
    m_impl.reset();
}

void TsFtp2::input(const char* s, XString& out) const {
    // Null counts as an empty string. The flag is read on each call, so a change applies from the
    // next argument on.
    out.setFromUtf8OrAnsi(s ? s : "", m_utf8);
}

XString& TsFtp2::nextResult() {
    // The index moves before use: it starts at 0, so the first result takes slot 1, the ninth slot
    // 9 and the tenth slot 0. ringText reads the slot chosen last.
    if (++m_ringIndex > kRingSize - 1) m_ringIndex = 0;
    XString& s = m_ring[m_ringIndex].xstr();
    s.clear();
    return s;
}

namespace {

// Two text arguments into one operation of the client.
template <class Op> bool twoTexts(const TsFtp2& w, const char* a, const char* b, Op op) {
    // Both strings live until op returns, so op may use the references but must not keep them.
    XString x, y;
    w.input(a, x);
    w.input(b, y);
    return op(x, y);
}

} // namespace

bool TsFtp2::GetFile(const char* remote, const char* local, TsFtpProgress* progress) {
    TsFtpCb cb(progress);
    return twoTexts(*this, remote, local,
                    [&](const XString& r, const XString& l) { return m_impl->GetFile(r, l, &cb); });
}

bool TsFtp2::PutFile(const char* local, const char* remote, TsFtpProgress* progress) {
    TsFtpCb cb(progress);
    // Local comes first here, the reverse of GetFile.
    return twoTexts(*this, local, remote,
                    [&](const XString& l, const XString& r) { return m_impl->PutFile(l, r, &cb); });
}

bool TsFtp2::AppendFile(const char* local, const char* remote, TsFtpProgress* progress) {
    TsFtpCb cb(progress);
    return twoTexts(*this, local, remote, [&](const XString& l, const XString& r) {
        return m_impl->AppendFile(l, r, &cb);
    });
}

bool TsFtp2::PutFileFromTextData(const char* remote, const char* text, TsFtpProgress* progress) {
    TsFtpCb cb(progress);
    return twoTexts(*this, remote, text, [&](const XString& r, const XString& t) {
        // The flag that decoded the text also picks the charset passed along: "utf-8" when set,
        // else "ansi".
        return m_impl->PutFileFromTextData(r, t, charsetOfText(), &cb);
    });
}

bool TsFtp2::AppendFileFromTextData(const char* remote, const char* text, TsFtpProgress* progress) {
    TsFtpCb cb(progress);
    return twoTexts(*this, remote, text, [&](const XString& r, const XString& t) {
        return m_impl->AppendFileFromTextData(r, t, charsetOfText(), &cb);
    });
}

bool TsFtp2::GetRemoteFileTextData(const char* remote, TsString& result, TsFtpProgress* progress) {
    TsFtpCb cb(progress);
    XString r;
    input(remote, r);
    return m_impl->GetRemoteFileTextData(r, result.xstr(), charsetOfText(), &cb);
}

namespace {

using OneText = bool (ClsFtp2::*)(const XString&, ProgressEvent*);

bool oneText(TsFtp2& w, const char* arg, OneText op, TsFtpProgress* progress) {
    TsFtpCb cb(progress);
    XString x;
    w.input(arg, x);
    // The operation is a member pointer, so one that takes a text and an event can share this
    // path.
    return (w.impl().*op)(x, &cb);
}

} // namespace

bool TsFtp2::ChangeRemoteDir(const char* dir) {
    return oneText(*this, dir, &ClsFtp2::ChangeRemoteDir, m_progress);
}
bool TsFtp2::CreateRemoteDir(const char* dir) {
    return oneText(*this, dir, &ClsFtp2::CreateRemoteDir, m_progress);
}
bool TsFtp2::RemoveRemoteDir(const char* dir) {
    return oneText(*this, dir, &ClsFtp2::RemoveRemoteDir, m_progress);
}
bool TsFtp2::DeleteRemoteFile(const char* name) {
    return oneText(*this, name, &ClsFtp2::DeleteRemoteFile, m_progress);
}
bool TsFtp2::DownloadTree(const char* localRoot) {
    return oneText(*this, localRoot, &ClsFtp2::DownloadTree, m_progress);
}

bool TsFtp2::RenameRemoteFile(const char* existing, const char* newName) {
    TsFtpCb cb(m_progress);
    return twoTexts(*this, existing, newName, [&](const XString& a, const XString& b) {
        return m_impl->RenameRemoteFile(a, b, &cb);
    });
}

int32_t TsFtp2::DeleteMatching(const char* pattern) {
    TsFtpCb cb(m_progress);
    XString x;
    input(pattern, x);
    // This is a number, not a success flag, and is passed on as the client gives it.
    return m_impl->DeleteMatching(x, &cb);
}

bool TsFtp2::DeleteTree() {
    TsFtpCb cb(m_progress);
    return m_impl->DeleteTree(&cb);
}

bool TsFtp2::Connect() {
    TsFtpCb cb(m_progress);
    return m_impl->Connect(&cb);
}

bool TsFtp2::Disconnect() {
    TsFtpCb cb(m_progress);
    return m_impl->Disconnect(&cb);
}

bool TsFtp2::Noop() {
    TsFtpCb cb(m_progress);
    return m_impl->Noop(&cb);
}

bool TsFtp2::ConvertToTls() {
    TsFtpCb cb(m_progress);
    return m_impl->ConvertToTls(&cb);
}

bool TsFtp2::ClearControlChannel() {
    TsFtpCb cb(m_progress);
    return m_impl->ClearControlChannel(&cb);
}

bool TsFtp2::DetermineSettings() {
    // The client needs a string to write its report into; it is dropped on return.
    XString report;
    return m_impl->DetermineSettings(report);
}

ClsBase* TsFtp2::logOwner() {
    // The wrapper keeps ownership, so the pointer is good only as long as the wrapper lives.
    return m_impl.get();
}

} // namespace tessaro
