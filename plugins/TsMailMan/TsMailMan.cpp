/*
 * Carries mail operations from C-string and wrapper arguments to the owned ClsMailMan and wraps
 * what comes back. Text is converted to XString by m_utf8 at the moment of the call, except where
 * a path is handed on raw. Objects the implementation returns go into new wrappers that belong to
 * the caller, and a null result stays null. Calls that report progress build a TsMailCb on the
 * stack around m_callback, so the event object ends with the call. A background send shares the
 * same ClsMailMan with these methods, which is why sendInBackground takes its lock.
 */
#include "plugins/TsMailMan/TsMailMan.h"

#include "core/containers/ClsStringArray.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "glue/TsEmail.h"
#include "glue/TsEmailBundle.h"
#include "glue/TsString.h"
#include "glue/TsStringArray.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/ClsMailMan.h"
#include "plugins/TsMailMan/TsMailCb.h"

#include <cstring>

namespace tessaro {

TsMailMan::TsMailMan() : m_impl(std::make_unique<ClsMailMan>()) {}

// Defined here and not in the header because the unique_ptr needs the complete ClsMailMan to
// delete it, and the header only declares that class.
TsMailMan::~TsMailMan() = default;

bool TsMailMan::sendEmail(TsEmail* email, TsMailManProgress* callback) {
    // Has to come first, since both paths below call email->impl().
    if (email == nullptr) return false;
    // Without an application callback the mail manager gets no event at all.
    if (callback == nullptr) return m_impl->SendEmail(email->impl(), nullptr);
    // Lives only until this function returns, so the pointer given to SendEmail is good for this
    // one call.
    TsMailCb cb(callback);
    return m_impl->SendEmail(email->impl(), &cb);
}

bool TsMailMan::SendEmail(TsEmail* email) {
    return sendEmail(email, m_callback);
}

// Runs without any progress event because the script's callback belongs to another thread's calls.
// The lock spans send, close and log entry, so no other holder of that lock can get between them.
void TsMailMan::sendInBackground(ClsEmail* email) {
    CritSecExitor lock(*m_impl);
    bool sent = email != nullptr && m_impl->SendEmail(email, nullptr);
    // Closing is tried only after a successful send. A null e-mail logs false, false, false; a
    // send that works with a close that fails logs true, true, false.
    bool closed = sent && m_impl->CloseSmtpConnection(nullptr);
    m_impl->logBackgroundSend(email != nullptr, sent, closed);
}

// These always hand over a TsMailCb, which forwards nothing while there is
// no application callback.
#define TS_WITH_CB(Type, Name)                                                                     \
    Type TsMailMan::Name() {                                                                       \
        TsMailCb cb(m_callback);                                                                   \
        return m_impl->Name(&cb);                                                                  \
    }

// Each result is passed through unchanged, so the type given here has to suit what the ClsMailMan
// method of the same name returns.
TS_WITH_CB(bool, OpenSmtpConnection)
TS_WITH_CB(bool, CloseSmtpConnection)
TS_WITH_CB(bool, SmtpReset)
TS_WITH_CB(bool, SmtpNoop)
TS_WITH_CB(int32_t, CheckMail)
TS_WITH_CB(int32_t, GetMailboxCount)
TS_WITH_CB(uint32_t, GetMailboxSize)
TS_WITH_CB(bool, Pop3BeginSession)
TS_WITH_CB(bool, Pop3EndSession)
TS_WITH_CB(bool, Pop3Noop)
TS_WITH_CB(bool, Pop3Reset)

#undef TS_WITH_CB

TsEmail* TsMailMan::LoadEml(const char* path) {
    XString x;
    x.setFromUtf8OrAnsi(path, m_utf8);
    // Null means nothing was loaded; no wrapper is made then, and the caller has nothing to
    // delete.
    ClsEmail* email = m_impl->LoadEml(x);
    return email ? new TsEmail(email, true) : nullptr;
}

TsEmail* TsMailMan::LoadMime(const char* mimeText) {
    XString x;
    // The argument is the message text itself, not a path to it.
    x.setFromUtf8OrAnsi(mimeText, m_utf8);
    ClsEmail* email = m_impl->LoadMime(x);
    return email ? new TsEmail(email, true) : nullptr;
}

TsEmailBundle* TsMailMan::CopyMail() {
    ClsEmailBundle* bundle = nullptr;
    // An exception from the mail manager ends here as a log entry and a null result. Making the
    // wrapper stays outside the try block.
    try {
        if (m_callback == nullptr) {
            bundle = m_impl->CopyMail(nullptr);
        } else {
            TsMailCb cb(m_callback);
            bundle = m_impl->CopyMail(&cb);
        }
    } catch (...) {
        // The log belongs to the shared mail manager, so the entry is written under its lock,
        // which this method does not hold before.
        CritSecExitor lock(*m_impl);
        m_impl->logInternalException("CopyMail");
        return nullptr;
    }
    if (bundle == nullptr) return nullptr;
    auto* w = new TsEmailBundle();
    // From here the bundle is reached through the wrapper, and the caller deals with the wrapper
    // alone.
    w->takeImpl(bundle);
    return w;
}

TsEmailBundle* TsMailMan::GetAllHeaders(int32_t numBodyLines) {
    ClsEmailBundle* bundle = nullptr;
    if (m_callback == nullptr) {
        bundle = m_impl->GetAllHeaders(numBodyLines, nullptr);
    } else {
        TsMailCb cb(m_callback);
        bundle = m_impl->GetAllHeaders(numBodyLines, &cb);
    }
    // Tested before the wrapper is made, so a failed download does not look like an empty bundle.
    if (bundle == nullptr) return nullptr;
    auto* w = new TsEmailBundle();
    w->takeImpl(bundle);
    return w;
}

TsStringArray* TsMailMan::MxLookup(const char* emailAddress) {
    XString x;
    x.setFromUtf8OrAnsi(emailAddress, m_utf8);
    ClsStringArray* hosts = m_impl->MxLookup(x);
    // Null from the lookup is passed on as null, distinct from a list without hosts.
    if (hosts == nullptr) return nullptr;
    auto* w = new TsStringArray();
    w->takeImpl(hosts);
    return w;
}

bool TsMailMan::SaveLastError(const char* path) {
    // The path goes on as the raw C string; m_utf8 plays no part in this wrapper.
    return m_impl->SaveLastError(path);
}

#define TS_STRING_SETTING(Name)                                                                    \
    void TsMailMan::get_##Name(TsString& out) {                                                    \
        m_impl->get_##Name(out.xstr());                                                            \
    }                                                                                              \
    void TsMailMan::put_##Name(const char* s) {                                                    \
        XString x;                                                                                 \
        x.setFromUtf8OrAnsi(s, m_utf8);                                                            \
        m_impl->put_##Name(x);                                                                     \
    }

// The setters convert with m_utf8 as it stands at the write, so changing the flag later does not
// convert text already stored.
TS_STRING_SETTING(SmtpHost)
TS_STRING_SETTING(MailHost)
TS_STRING_SETTING(SmtpUsername)
TS_STRING_SETTING(PopUsername)

#undef TS_STRING_SETTING

// Passwords pass through temporaries that are wiped before they go.
#define TS_SECRET_SETTING(Name)                                                                    \
    void TsMailMan::get_##Name(TsString& out) {                                                    \
        m_impl->get_##Name(out.xstr());                                                            \
    }                                                                                              \
    void TsMailMan::put_##Name(const char* s) {                                                    \
        XString x;                                                                                 \
        x.setFromUtf8OrAnsi(s, m_utf8);                                                            \
        m_impl->put_##Name(x);                                                                     \
        x.secureClear();                                                                           \
    }

TS_SECRET_SETTING(SmtpPassword)
TS_SECRET_SETTING(PopPassword)

#undef TS_SECRET_SETTING

void TsMailMan::put_PopPasswordBase64(const char* s) {
    // Holds the decoded password in the clear until the wipe at the end. A null argument skips the
    // decoding and leaves it empty, which stores an empty password.
    DataBuffer bytes;
    // A setter has no result: text past the decoder's limit sets no password.
    if (s != nullptr)
        (void)ContentCoding().decodeBase64(s, static_cast<uint32_t>(std::strlen(s)), bytes);
    // put_PopPassword reads a C string, so the decoded bytes need a closing zero. For example,
    // "cGFzcw==" decodes to the 4 bytes of "pass" and the buffer then holds 5. A zero byte inside
    // the decoded data would end the password there.
    bytes.appendCharN(0, 1);
    put_PopPassword(reinterpret_cast<const char*>(bytes.getData()));
    // Must follow put_PopPassword, which reads straight from this buffer.
    bytes.secureClear();
}

// Lends the pointer; the wrapper keeps ownership, so it is good only while the wrapper lives.
ClsBase* TsMailMan::logOwner() {
    return m_impl.get();
}

} // namespace tessaro
