/*
 * Wraps one owned Email2 message and adds a lock, a log and a list of mail-merge patterns. Most
 * methods pass a read on to the message and cope with its absence. The public log-framed calls,
 * addReplacePattern and loadEml take the object's lock; the small getters do not, so their callers
 * must see to locking. Loading a file replaces the whole message, while applying the patterns
 * leaves it alone and produces a copy.
 */
#include "mail/ClsEmail.h"

#include "core/containers/StringPair.h"
#include "core/log/LogNull.h"
#include "crypto/AlgorithmIds.h"
#include "mail/email/Email2.h"
#include "pki/SystemCerts.h"

#include <cstdlib>
#include <cstring>

namespace tessaro {

ClsEmail::ClsEmail() : m_email(std::make_unique<Email2>()) {
    // The list must own its entries, because addReplacePattern fills it with objects made by new
    // and keeps no other pointer to them.
    m_replacePatterns.setOwnsItems(true);
}

ClsEmail::ClsEmail(Email2* email) : m_email(email ? email : new Email2()) {
    m_replacePatterns.setOwnsItems(true);
}

ClsEmail::~ClsEmail() {
    // Waits for a thread that is still inside a locked call before the message is freed.
    CritSecExitor lock(*this);
    m_email.reset();
    m_replacePatterns.removeAllObjects();
}

// Makes an empty message when there is none and reports that in created. This object stays the
// owner, so the pointer must not be deleted.
Email2* ClsEmail::getEmail2(bool& created) {
    created = false;
    if (!m_email) {
        m_email = std::make_unique<Email2>();
        created = true;
    }
    return m_email.get();
}

void ClsEmail::addReplacePattern(const char* pattern, const char* replacement) {
    CritSecExitor lock(*this);
    m_replacePatterns.appendPtr(new StringPair(pattern, replacement));
}

Email2* ClsEmail::copyWithReplacements(LogBase& log) {
    if (!m_email) return nullptr;
    // This loop only logs the patterns; the replacing is done by the clone call after it.
    for (int32_t i = 0; i < m_replacePatterns.getSize(); ++i) {
        auto* p = static_cast<StringPair*>(m_replacePatterns.elementAt(i));
        if (p == nullptr) continue;
        StringBuffer line("Replacing [");
        line.append(p->getName());
        line.append("] with [");
        line.append(p->getValue());
        line.append("]");
        log.LogInfo(line.getString());
    }
    return m_email->cloneWithReplacements(m_replacePatterns, log);
}

void ClsEmail::getReversePath(StringBuffer& out) const {
    if (m_email) m_email->getBounceAddress(out);
}

uint32_t ClsEmail::estimateSendSize() const {
    // Adds half again to the message's own estimate. Multiplying first matters in whole numbers:
    // 1001 gives 3003 / 2 = 1501, whereas 3 / 2 taken first would be 1 and add nothing.
    return m_email ? m_email->estimateSendSize() * 3 / 2 : 0;
}

void ClsEmail::getAllRecipients(ExtPtrArray& out, LogBase& log) const {
    if (m_email) m_email->getAllRecipients(out, &log);
}

void ClsEmail::getFromName(StringBuffer& out) const {
    if (m_email) m_email->getFromName(out);
}

void ClsEmail::getFromAddress(StringBuffer& out) const {
    if (m_email) m_email->getFromAddress(out);
}

void ClsEmail::getUidl(StringBuffer& out) const {
    if (m_email) m_email->getUidl(out);
}

int32_t ClsEmail::getSize() const {
    if (!m_email) return 0;
    StringBuffer v;
    // When this field is present, its number is reported instead of the size of the message held
    // here.
    if (m_email->getHeaderFieldNoLog("tsx-imap-totalsize", v)) return v.intValue();
    return m_email->getSize();
}

void ClsEmail::getSigningHashAlg(XString& out) const {
    StringBuffer m;
    if (m_email) m_email->getMicalg(m);
    // Unset, the digest is the one sending will sign with.
    if (m.getSize() == 0) hashIdToMicalg(m_signingHash, m);
    out.setFromUtf8(m.getString());
}

bool ClsEmail::getHeaderFieldSb(const char* name, StringBuffer& out, LogBase& log) const {
    StringBuffer n(name);
    // Blanks around the name are ignored, so " Subject " finds "Subject", and a name of blanks
    // alone is refused.
    n.trimWhitespace();
    if (name == nullptr || n.getSize() == 0) {
        log.LogError("Field name is missing");
        return false;
    }
    if (!m_email || !m_email->getHeaderField(n.getString(), out, log)) {
        log.LogError("Header field does not exist");
        log.LogData("fieldName", n.getString());
        return false;
    }
    return true;
}

bool ClsEmail::loadEml(const XString& path, LogBase& log) {
    CritSecExitor lock(*this);
    log.LogData("filename", path.getUtf8());
    DataBuffer bytes;
    if (!bytes.loadFile(path.getUtf8(), &log)) return false;
    // Signed and encrypted layers are verified and opened as the file is
    // read, with the stores for the signers' issuers and the recipient's key.
    SystemCerts certs;
    Email2* e = Email2::createFromMimeBytes(bytes, true, &certs, log, false, false);
    if (e == nullptr) return false;
    // Frees the old message, so pointers obtained earlier from getEmail2 or email() are no longer
    // valid.
    m_email.reset(e);
    StringBuffer p(path.getUtf8());
    if (p.endsWithIgnoreCase(".mht")) m_email->fixMhtContentLocations(log);
    return true;
}

void ClsEmail::publicFrame(const char* name) {
    // Clearing first means the log describes the latest operation only. The caller must hold the
    // lock and close the opened context with LeaveContext on every path.
    log().clear();
    log().EnterContext(name, true);
    log().LogData("DllDate", "Nov 23 2010");
    logComponentInfo(m_componentKind);
}

void ClsEmail::get_Subject(StringBuffer& out) {
    CritSecExitor lock(*this);
    publicFrame("Subject");
    if (m_email) m_email->getSubject(out);
    log().LogData("subject", out.getString());
    log().LeaveContext();
}

bool ClsEmail::GetHeaderField(const char* name, StringBuffer& out) {
    CritSecExitor lock(*this);
    publicFrame("GetHeaderField");
    bool ok = false;
    if (!m_email)
        log().LogError("No internal email object");
    else
        ok = getHeaderFieldSb(name, out, log());
    log().LeaveContext();
    return ok;
}

} // namespace tessaro
