#pragma once

#include "core/progress/ProgressEvent.h"

#include <cstdint>

namespace tessaro {

// The mail manager's progress event. The mail manager reports one kind of
// percentage while it sends and another while it reads a mailbox; this class
// splits PercentDone by the sending flag, folds the abort check and the
// heartbeat into one question, and passes a downloaded e-mail on. A concrete
// callback implements the four operations below.
class MailManCallback : public ProgressEvent {
public:
    MailManCallback() = default;
    ~MailManCallback() override;

    // True while the mail manager sends, false while it reads mail.
    void setSending(bool sending) { m_sending = sending; }
    bool sending() const { return m_sending; }

    void PercentDone(int32_t percent, bool& abort) override;
    void AbortCheck(bool& abort) override;
    void HeartBeat(int32_t value, bool& abort) override;
    void EmailReceived(const char* subject, const char* fromAddress, const char* fromName,
                       const char* returnPath, const char* date, const char* uidl,
                       int32_t sizeInBytes) override;

    virtual void SendPercentDone(int32_t percent, bool& abort) = 0;
    virtual void ReadPercentDone(int32_t percent, bool& abort) = 0;
    virtual void MailAbortCheck(bool& abort) = 0;
    virtual void MailReceived(const char* subject, const char* fromAddress, const char* fromName,
                              const char* returnPath, const char* date, const char* uidl,
                              int32_t sizeInBytes) = 0;

private:
    bool m_sending = true;
};

} // namespace tessaro
