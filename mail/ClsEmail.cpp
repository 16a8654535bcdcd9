#include "mail/ClsEmail.h"

#include "core/log/LogNull.h"
#include "mail/email/Email2.h"

#include <cstring>

namespace tessaro {

ClsEmail::ClsEmail() : m_email(std::make_unique<Email2>()) {}
ClsEmail::~ClsEmail() = default;

void ClsEmail::get_Subject(XString& out) const {
    StringBuffer s;
    m_email->getSubject(s);
    out.setFromUtf8(s.getString());
}

void ClsEmail::put_Subject(const XString& s) {
    // An empty subject removes the field.
    m_email->setHeaderField("Subject", s.getUtf8());
}

void ClsEmail::get_From(XString& out) const {
    StringBuffer s;
    m_email->getHeaderFieldNoLog("From", s);
    out.setFromUtf8(s.getString());
}

void ClsEmail::put_From(const XString& s) { m_email->setFrom(s.getUtf8()); }

void ClsEmail::get_Body(XString& out) const {
    DataBuffer b;
    LogNull log;
    m_email->findBodyData(b, log);
    StringBuffer sb;
    sb.appendDb(b);
    out.setFromUtf8(sb.getString());
}

void ClsEmail::put_Body(const XString& s) {
    DataBuffer b;
    const char* u = s.getUtf8();
    b.append(u, static_cast<uint32_t>(std::strlen(u)));
    LogNull log;
    m_email->setBody(b, false, log);
}

int32_t ClsEmail::get_NumTo() const { return m_email->getNumTo(); }

} // namespace tessaro
