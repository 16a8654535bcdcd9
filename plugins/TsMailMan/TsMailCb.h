#pragma once

#include "mail/MailManCallback.h"

#include <cstdint>

namespace tessaro {

// The application's own mail-manager callback, as a TsMailMan wrapper would
// hold it: send and read percentages, the abort question and each e-mail
// downloaded. The defaults do nothing and never ask for an abort.
class TsMailManProgress {
public:
    virtual ~TsMailManProgress() = default;

    virtual void SendPercentDone(int32_t percent, bool& abort) { abort = false; }
    virtual void ReadPercentDone(int32_t percent, bool& abort) { abort = false; }
    virtual void AbortCheck(bool& abort) { abort = false; }
    virtual void EmailReceived(const char* subject, const char* fromAddress, const char* fromName,
                               const char* returnPath, const char* date, const char* uidl,
                               int32_t sizeInBytes) {}
};

// The progress event a TsMailMan operation hands to the mail manager: made on
// the stack around the wrapper's callback (which may be null, and is never
// owned) for the length of one call. Without an application object it
// forwards nothing and every abort flag stays false.
class TsMailCb final : public MailManCallback {
public:
    explicit TsMailCb(TsMailManProgress* app) : m_app(app) {}
    ~TsMailCb() override = default;

    void SendPercentDone(int32_t percent, bool& abort) override {
        abort = false;
        if (m_app) m_app->SendPercentDone(percent, abort);
    }
    void ReadPercentDone(int32_t percent, bool& abort) override {
        abort = false;
        if (m_app) m_app->ReadPercentDone(percent, abort);
    }
    void MailAbortCheck(bool& abort) override {
        abort = false;
        if (m_app) m_app->AbortCheck(abort);
    }
    void MailReceived(const char* subject, const char* fromAddress, const char* fromName,
                      const char* returnPath, const char* date, const char* uidl,
                      int32_t sizeInBytes) override {
        if (m_app)
            m_app->EmailReceived(subject, fromAddress, fromName, returnPath, date, uidl,
                                 sizeInBytes);
    }

private:
    TsMailManProgress* m_app;
};

} // namespace tessaro
