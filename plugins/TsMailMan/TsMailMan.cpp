#include "plugins/TsMailMan/TsMailMan.h"

#include "core/ClsStringArray.h"
#include "core/ContentCoding.h"
#include "core/DataBuffer.h"
#include "core/XString.h"
#include "glue/TsEmail.h"
#include "glue/TsEmailBundle.h"
#include "glue/TsString.h"
#include "glue/TsStringArray.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"

#include <cstring>

namespace tessaro {

TsMailMan::TsMailMan() : m_impl(std::make_unique<ClsMailMan>()) {}

TsMailMan::~TsMailMan() = default;

bool TsMailMan::SendEmail(TsEmail* email) {
    if (email == nullptr) return false;
    return m_impl->SendEmail(email->impl(), m_callback);
}

TsEmail* TsMailMan::LoadEml(const char* path) {
    XString x;
    x.setFromUtf8OrAnsi(path, m_utf8);
    ClsEmail* email = m_impl->LoadEml(x);
    return email ? new TsEmail(email, true) : nullptr;
}

TsEmail* TsMailMan::LoadMime(const char* mimeText) {
    XString x;
    x.setFromUtf8OrAnsi(mimeText, m_utf8);
    ClsEmail* email = m_impl->LoadMime(x);
    return email ? new TsEmail(email, true) : nullptr;
}

TsEmailBundle* TsMailMan::CopyMail() {
    ClsEmailBundle* bundle = nullptr;
    try {
        bundle = m_impl->CopyMail(m_callback);
    } catch (...) {
        m_impl->logInternalException("CopyMail");
        return nullptr;
    }
    if (bundle == nullptr) return nullptr;
    auto* w = new TsEmailBundle();
    w->takeImpl(bundle);
    return w;
}

TsEmailBundle* TsMailMan::GetAllHeaders(int32_t numBodyLines) {
    ClsEmailBundle* bundle = m_impl->GetAllHeaders(numBodyLines, m_callback);
    if (bundle == nullptr) return nullptr;
    auto* w = new TsEmailBundle();
    w->takeImpl(bundle);
    return w;
}

TsStringArray* TsMailMan::MxLookup(const char* emailAddress) {
    XString x;
    x.setFromUtf8OrAnsi(emailAddress, m_utf8);
    ClsStringArray* hosts = m_impl->MxLookup(x);
    if (hosts == nullptr) return nullptr;
    auto* w = new TsStringArray();
    w->takeImpl(hosts);
    return w;
}

bool TsMailMan::SaveLastError(const char* path) {
    return m_impl->SaveLastError(path);
}

#define TS_STRING_SETTING(Name)                                                                    \
    void TsMailMan::get_##Name(TsString& out) {                                                    \
        m_impl->get_##Name(out.xstr());                                                            \
    }                                                                                              \
    void TsMailMan::put_##Name(const char* s) {                                                    \
        XString x;                                                                                 \
        x.setFromUtf8OrAnsi(s, m_utf8);                                                            \
        m_impl->put_##Name(x);                                                                     \
    }

TS_STRING_SETTING(SmtpHost)
TS_STRING_SETTING(MailHost)
TS_STRING_SETTING(SmtpUsername)
TS_STRING_SETTING(SmtpPassword)
TS_STRING_SETTING(PopUsername)
TS_STRING_SETTING(PopPassword)

#undef TS_STRING_SETTING

void TsMailMan::put_PopPasswordBase64(const char* s) {
    DataBuffer bytes;
    if (s != nullptr) ContentCoding().decodeBase64(s, static_cast<uint32_t>(std::strlen(s)), bytes);
    bytes.appendCharN(0, 1);
    put_PopPassword(reinterpret_cast<const char*>(bytes.getData()));
}

} // namespace tessaro
