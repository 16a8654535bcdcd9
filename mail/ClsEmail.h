#pragma once

#include "core/ClsBase.h"
#include "core/text/XString.h"

#include <memory>

namespace tessaro {

class Email2;

// One e-mail message of the public class: an Email2 tree with its header,
// recipients, bodies and attachments.
class ClsEmail : public ClsBase {
public:
    ClsEmail();
    ~ClsEmail() override;

    void get_Subject(XString& out) const;
    void put_Subject(const XString& s);
    // The From header as it stands (display name and address).
    void get_From(XString& out) const;
    void put_From(const XString& s);
    // The plain-text body (the first text body part).
    void get_Body(XString& out) const;
    void put_Body(const XString& s);

    int32_t get_NumTo() const;

    Email2& email() { return *m_email; }
    const Email2& email() const { return *m_email; }

private:
    std::unique_ptr<Email2> m_email;
};

} // namespace tessaro
