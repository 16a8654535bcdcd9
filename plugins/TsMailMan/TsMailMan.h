#pragma once

#include "glue/TsObject.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class ClsEmail;
class ClsMailMan;
class TsEmail;
class TsEmailBundle;
class TsMailManProgress;
class TsString;
class TsStringArray;

// The mail manager's wrapper: C strings in and out by the Utf8 flag, the
// implementation object owned. Every operation that reaches a server hands
// the mail manager a TsMailCb around the application's callback.
class TsMailMan : public TsObject {
public:
    TsMailMan();
    ~TsMailMan() override;
    ClsBase* logOwner() override;

    ClsMailMan& impl() { return *m_impl; }

    // False for a null e-mail.
    bool SendEmail(TsEmail* email);
    // The work of one background send: the e-mail (the copy taken at the
    // call) without a progress callback, then, when it went out, the close
    // of the SMTP connection; the outcome goes to the log. Holds the mail
    // manager's lock throughout, so that what the script's thread does
    // meanwhile waits for it.
    void sendInBackground(ClsEmail* email);

    bool OpenSmtpConnection();
    bool CloseSmtpConnection();
    bool SmtpReset();
    bool SmtpNoop();
    int32_t CheckMail();
    int32_t GetMailboxCount();
    uint32_t GetMailboxSize();
    bool Pop3BeginSession();
    bool Pop3EndSession();
    bool Pop3Noop();
    bool Pop3Reset();

    // New wrappers owned by the caller, or null.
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

    // The application's callback; not owned, and no member sets it yet.
    TsMailManProgress* m_callback = nullptr;

private:
    bool sendEmail(TsEmail* email, TsMailManProgress* callback);

    std::unique_ptr<ClsMailMan> m_impl;
};

} // namespace tessaro
