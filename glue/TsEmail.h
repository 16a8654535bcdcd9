#pragma once

#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <cstdint>

namespace tessaro {

class ClsEmail;
class XString;

// The wrapper of one e-mail: shared by the e-mail plug-in and the plug-ins
// that hand e-mails to it or take them from it.
class TsEmail : public TsObject {
public:
    // A new empty e-mail, owned.
    TsEmail();
    // Around an existing e-mail; deletes it at the end only when owns is set.
    TsEmail(ClsEmail* impl, bool owns);
    ~TsEmail() override;
    ClsBase* logOwner() override;

    ClsEmail* impl() const { return m_impl; }
    // A script's C string as text, read as UTF-8 or ANSI by the Utf8 flag.
    void toXString(const char* s, XString& out) const;

    bool get_Subject(TsString& out);
    void put_Subject(const char* s);
    bool get_From(TsString& out);
    void put_From(const char* s);
    bool get_Body(TsString& out);
    void put_Body(const char* s);
    int32_t get_NumTo() const;

private:
    bool m_ownsImpl;
    ClsEmail* m_impl;
    TsString m_results[10];
};

} // namespace tessaro
