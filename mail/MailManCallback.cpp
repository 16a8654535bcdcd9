/*
 * Translates the general progress events into the four mail operations a concrete callback
 * supplies. The sending flag must be set before percentages arrive, since PercentDone picks its
 * target by it.
 */
#include "mail/MailManCallback.h"

namespace tessaro {

MailManCallback::~MailManCallback() = default;

void MailManCallback::PercentDone(int32_t percent, bool& abort) {
    if (m_sending)
        SendPercentDone(percent, abort);
    else
        ReadPercentDone(percent, abort);
}

void MailManCallback::AbortCheck(bool& abort) {
    MailAbortCheck(abort);
}

// The heartbeat's number is dropped; only the abort answer counts.
void MailManCallback::HeartBeat(int32_t, bool& abort) {
    MailAbortCheck(abort);
}

void MailManCallback::EmailReceived(const char* subject, const char* fromAddress,
                                    const char* fromName, const char* returnPath, const char* date,
                                    const char* uidl, int32_t sizeInBytes) {
    MailReceived(subject, fromAddress, fromName, returnPath, date, uidl, sizeInBytes);
}

} // namespace tessaro
