#pragma once

#include "glue/TsObject.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsMailMan;
class ProgressEvent;
class TsEmail;
class TsEmailBundle;
class TsString;
class TsStringArray;

// The mail manager's wrapper: C strings in and out by the Utf8 flag, the
// implementation object owned.
class TsMailMan : public TsObject {
public:
    TsMailMan();
    ~TsMailMan() override;

    ClsMailMan& impl() { return *m_impl; }

    bool SendEmail(TsEmail* email);
    TsEmail* LoadEml(const char* path);
    TsEmail* LoadMime(const char* mimeText);
    TsEmailBundle* CopyMail();
    TsEmailBundle* GetAllHeaders(int32_t numBodyLines);
    TsStringArray* MxLookup(const char* emailAddress);
    bool SaveLastError(const char* path);

    void get_SmtpHost(TsString& out);
    void put_SmtpHost(const char* s);
    void get_MailHost(TsString& out);
    void put_MailHost(const char* s);
    void get_SmtpUsername(TsString& out);
    void put_SmtpUsername(const char* s);
    void get_SmtpPassword(TsString& out);
    void put_SmtpPassword(const char* s);
    void get_PopUsername(TsString& out);
    void put_PopUsername(const char* s);
    void get_PopPassword(TsString& out);
    void put_PopPassword(const char* s);
    void put_PopPasswordBase64(const char* s);

    // No member sets it yet: operations run without progress events.
    ProgressEvent* m_callback = nullptr;
    bool m_utf8 = false;

private:
    std::unique_ptr<ClsMailMan> m_impl;
};

} // namespace tessaro
