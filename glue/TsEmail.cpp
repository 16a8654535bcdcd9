/*
 * Forwards a script's e-mail calls to a ClsEmail: setters first turn the C string into an XString
 * by the Utf8 flag, while getters have the library fill the caller's TsString.
 */
#include "glue/TsEmail.h"

#include "core/text/XString.h"
#include "mail/ClsEmail.h"

namespace tessaro {

TsEmail::TsEmail() : m_ownsImpl(true), m_impl(new ClsEmail()) {}

// With owns false, impl must stay alive for as long as this wrapper uses it. The accessors
// dereference it without a null check, so it must point to an e-mail.
TsEmail::TsEmail(ClsEmail* impl, bool owns) : m_ownsImpl(owns), m_impl(impl) {}

TsEmail::~TsEmail() {
    if (m_ownsImpl) delete m_impl;
}

namespace {
void fromC(XString& x, const char* s, bool utf8) {
    x.setFromUtf8OrAnsi(s, utf8);
}
} // namespace

void TsEmail::toXString(const char* s, XString& out) const {
    fromC(out, s, m_utf8);
}

bool TsEmail::get_Subject(TsString& out) {
    m_impl->get_Subject(out.xstr());
    return true;
}

void TsEmail::put_Subject(const char* s) {
    XString x;
    fromC(x, s, m_utf8);
    m_impl->put_Subject(x);
}

bool TsEmail::get_From(TsString& out) {
    m_impl->get_From(out.xstr());
    return true;
}

void TsEmail::put_From(const char* s) {
    XString x;
    fromC(x, s, m_utf8);
    m_impl->put_From(x);
}

bool TsEmail::get_Body(TsString& out) {
    m_impl->get_Body(out.xstr());
    return true;
}

void TsEmail::put_Body(const char* s) {
    XString x;
    fromC(x, s, m_utf8);
    m_impl->put_Body(x);
}

int32_t TsEmail::get_NumTo() const {
    return m_impl->get_NumTo();
}

ClsBase* TsEmail::logOwner() {
    return m_impl;
}

} // namespace tessaro
