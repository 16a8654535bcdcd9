#pragma once

#include "core/ClsBase.h"
#include "core/text/XString.h"

namespace tessaro {

// One e-mail message. For now it keeps the header texts a script sets; the
// MIME model arrives with the mail subsystem.
class ClsEmail : public ClsBase {
public:
    ClsEmail();
    ~ClsEmail() override;

    void get_Subject(XString& out) const { out.copyFromX(m_subject); }
    void put_Subject(const XString& s) { m_subject.copyFromX(s); }
    void get_From(XString& out) const { out.copyFromX(m_from); }
    void put_From(const XString& s) { m_from.copyFromX(s); }
    void get_Body(XString& out) const { out.copyFromX(m_body); }
    void put_Body(const XString& s) { m_body.copyFromX(s); }

    int32_t get_NumTo() const { return 0; }

private:
    XString m_subject;
    XString m_from;
    XString m_body;
};

} // namespace tessaro
