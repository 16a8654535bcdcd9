#include "plugins/TsFtp2/TsFtp2.h"

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "ftp/ClsFtp2.h"

#include <cstring>

namespace tessaro {

TsFtp2::TsFtp2() : m_impl(std::make_unique<ClsFtp2>()) {}

TsFtp2::~TsFtp2() {
    m_impl.reset();
}

void TsFtp2::input(const char* s, XString& out) const {
    out.setFromUtf8OrAnsi(s ? s : "", m_utf8);
}

TsString& TsFtp2::nextRing() {
    if (++m_ringIndex > kRingSize - 1) m_ringIndex = 0;
    TsString& s = m_ring[m_ringIndex];
    s.xstr().clear();
    return s;
}

namespace {

// Two text arguments into one operation of the client.
template <class Op> bool twoTexts(const TsFtp2& w, const char* a, const char* b, Op op) {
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
    XString report;
    return m_impl->DetermineSettings(report);
}

namespace {

using Reader = void (*)(TsFtp2& w, XString& out);
using Writer = void (*)(ClsFtp2& c, const XString& value);

struct TextProp {
    const char* name;
    Reader read;
    Writer write;
};

void utf8Into(XString& out, const StringBuffer& sb) {
    out.setFromUtf8(sb.getString());
}

// An operation read as a property: the stored progress target takes its
// events.
template <bool (ClsFtp2::*Op)(XString&, ProgressEvent*)> void opRead(TsFtp2& w, XString& out) {
    TsFtpCb cb(w.m_progress);
    (void)(w.impl().*Op)(out, &cb); // a property has no status; LastErrorText has the failure
}

// Every text property of the member list, how it is read and (when it can
// be) written.
const TextProp kTextProps[] = {
    {"SocksHostname", [](TsFtp2& w, XString& o) { o.copyFromX(w.impl().socksHostname()); },
     [](ClsFtp2& c, const XString& v) { c.socksHostname().copyFromX(v); }},
    {"SocksPassword", [](TsFtp2& w, XString& o) { o.copyFromX(w.impl().socksPassword()); },
     [](ClsFtp2& c, const XString& v) { c.socksPassword().copyFromX(v); }},
    {"SocksUsername", [](TsFtp2& w, XString& o) { o.copyFromX(w.impl().socksUsername()); },
     [](ClsFtp2& c, const XString& v) { c.socksUsername().copyFromX(v); }},
    {"Greeting", [](TsFtp2& w, XString& o) { w.impl().get_Greeting(o); }, nullptr},
    {"SslProtocol", [](TsFtp2& w, XString& o) { utf8Into(o, w.impl().engine().m_sslProtocol); },
     [](ClsFtp2& c, const XString& v) { c.engine().m_sslProtocol.setString(v.getUtf8()); }},
    {"SyncPreview", [](TsFtp2& w, XString& o) { o.copyFromX(w.impl().m_syncPreview); }, nullptr},
    {"ClientIpAddress", [](TsFtp2& w, XString& o) { utf8Into(o, w.impl().m_clientIpAddress); },
     [](ClsFtp2& c, const XString& v) { c.m_clientIpAddress.setString(v.getUtf8()); }},
    {"Account", [](TsFtp2& w, XString& o) { o.copyFromX(w.impl().engine().account()); },
     [](ClsFtp2& c, const XString& v) { c.put_Account(v); }},
    {"Version", [](TsFtp2&, XString& o) { o.setFromUtf8(ClsFtp2::kVersion); }, nullptr},
    {"CurrentRemoteDir", &opRead<&ClsFtp2::GetCurrentRemoteDir>, nullptr},
    {"Hostname", [](TsFtp2& w, XString& o) { w.impl().get_Hostname(o); },
     [](ClsFtp2& c, const XString& v) { c.put_Hostname(v); }},
    {"Username", [](TsFtp2& w, XString& o) { w.impl().get_Username(o); },
     [](ClsFtp2& c, const XString& v) { c.put_Username(v); }},
    {"Password", [](TsFtp2& w, XString& o) { o.copyFromX(w.impl().engine().password()); },
     [](ClsFtp2& c, const XString& v) { c.put_Password(v); }},
    {"SessionLog", [](TsFtp2& w, XString& o) { w.impl().get_SessionLog(o); }, nullptr},
    {"ProxyHostname", [](TsFtp2& w, XString& o) { w.impl().get_ProxyHostname(o); },
     [](ClsFtp2& c, const XString& v) { c.put_ProxyHostname(v); }},
    {"ProxyUsername", [](TsFtp2& w, XString& o) { o.copyFromX(w.impl().m_proxyUsername); },
     [](ClsFtp2& c, const XString& v) { c.m_proxyUsername.copyFromX(v); }},
    {"ProxyPassword", [](TsFtp2& w, XString& o) { o.copyFromX(w.impl().m_proxyPassword); },
     [](ClsFtp2& c, const XString& v) { c.m_proxyPassword.copyFromX(v); }},
    {"ListPattern", [](TsFtp2& w, XString& o) { w.impl().get_ListPattern(o); },
     [](ClsFtp2& c, const XString& v) { c.put_ListPattern(v); }},
    {"DirListingCharset",
     [](TsFtp2& w, XString& o) { utf8Into(o, w.impl().engine().m_dirListingCharset); },
     [](ClsFtp2& c, const XString& v) { c.engine().m_dirListingCharset.setString(v.getUtf8()); }},
    {"Syst", &opRead<&ClsFtp2::Syst>, nullptr},
    {"Ts_stat", &opRead<&ClsFtp2::Stat>, nullptr},
    {"AsyncLog", [](TsFtp2& w, XString& o) { w.impl().get_AsyncLog(o); }, nullptr},
    // The member answers the report text; how far the probe got is in it.
    {"DetermineSettings", [](TsFtp2& w, XString& o) { (void)w.impl().DetermineSettings(o); },
     nullptr},
    {"Feat", &opRead<&ClsFtp2::Feat>, nullptr},
    {"DirTreeXml", &opRead<&ClsFtp2::DirTreeXml>, nullptr},
};

const TextProp* findProp(const char* name) {
    for (const TextProp& p : kTextProps)
        if (std::strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

} // namespace

const char* TsFtp2::getText(const char* name) {
    TsString& s = nextRing();
    if (const TextProp* p = findProp(name)) p->read(*this, s.xstr());
    return result(s);
}

void TsFtp2::putText(const char* name, const char* value) {
    const TextProp* p = findProp(name);
    if (p == nullptr || p->write == nullptr) return;
    XString x;
    input(value, x);
    p->write(*m_impl, x);
}

ClsBase* TsFtp2::logOwner() {
    return m_impl.get();
}

} // namespace tessaro
