// What the e-mail bundle and the e-mail plug-in's signing members need of the
// e-mail object: MIME text in and out, copies, UIDL and recipient reads, the
// local date, replace patterns, the XML form, and the S/MIME sending settings.
#include "core/containers/StringPair.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileTime64.h"
#include "core/os/SysTimeRec.h"
#include "core/text/DataBuffer.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"
#include "mime/address/Rfc822Address.h"
#include "pki/Certificate.h"
#include "pki/store/MsCertificate.h"
#include "platform/clock.h"

#include <cstring>
#include <string>
#include <vector>

namespace tessaro {

// Parses first and replaces the held e-mail only when that worked, so a failed load leaves the
// object as it was.
bool ClsEmail::loadFromMime(StringBuffer& text, bool releaseText, SystemCerts* certs,
                            LogBase& log) {
    CritSecExitor lock(*this);
    Email2* e = Email2::createFromMimeText(text, releaseText, certs, log, false, false);
    if (e == nullptr) {
        log.LogError("Failed to create email object from MIME text");
        return false;
    }
    // The previous e-mail is deleted here, so pointers into it obtained earlier end with it. The
    // sending settings further down live in that inner object and are replaced along with it.
    m_email.reset(e);
    return true;
}

// Unlike loadFromMime this does not return null for text that cannot be parsed: the caller gets an
// object around no e-mail, with the error in that object's own log. What the parser itself reports
// goes to the quiet log and is dropped.
ClsEmail* ClsEmail::createFromMime(StringBuffer& text, bool releaseText, SystemCerts* certs) {
    LogNull quiet;
    Email2* e = Email2::createFromMimeText(text, releaseText, certs, quiet, false, false);
    auto* c = new ClsEmail(e);
    if (e == nullptr) c->log().LogError("Failed to create email object from MIME text");
    return c;
}

// Without an inner e-mail, out stays as it was and nothing is logged. A failed assembly empties
// out completely, including text the caller had in it before.
void ClsEmail::getMime(StringBuffer& out, LogBase& log) {
    CritSecExitor lock(*this);
    // No text rather than part of one: callers take what they get as the message.
    if (m_email && !m_email->AssembleMime(*m_email, out, nullptr, nullptr, nullptr, log, 0, false,
                                          false, false)) {
        log.LogError("Failed to assemble the MIME.");
        out.clear();
    }
}

// An object without an inner e-mail gives null here, whereas cloneQuietly answers the same case
// with a new empty object. The caller owns the result.
ClsEmail* ClsEmail::Clone() {
    Frame f(*this, "Clone");
    if (!m_email) {
        log().LogError("No internal email object");
        return nullptr;
    }
    ClsEmail* c = cloneQuietly(log());
    if (c == nullptr) log().LogError("Clone failed!");
    return c;
}

ClsEmail* ClsEmail::cloneQuietly(LogBase& log) {
    CritSecExitor lock(*this);
    if (!m_email) return new ClsEmail();
    Email2* copy = m_email->clone(log);
    if (copy == nullptr) return nullptr;
    auto* c = new ClsEmail(copy);
    // The replace patterns belong to this outer object, not to the inner e-mail, so the clone made
    // above does not carry them.
    for (int32_t i = 0; i < m_replacePatterns.getSize(); ++i) {
        auto* p = static_cast<StringPair*>(m_replacePatterns.elementAt(i));
        if (p) c->addReplacePattern(p->getName(), p->getValue());
    }
    return c;
}

bool ClsEmail::hasSameUidl(const ClsEmail& other) const {
    StringBuffer mine, theirs;
    getUidl(mine);
    other.getUidl(theirs);
    // Two messages without a UIDL would compare equal as empty strings, hence the size test.
    // Testing one side is enough, since equality then makes the other non-empty too.
    return theirs.getSize() != 0 && mine.equalsSb(theirs);
}

namespace {

// "name" <address> with one pair of apostrophes taken off the name, or the
// bare address.
void appendSortForm(const Rfc822Address& a, StringBuffer& out) {
    StringBuffer name;
    a.appendDecodedName(name);
    // Each end is handled by itself: 'Ann' and 'Ann both become Ann. The size is tested again
    // before the last character is read, because a name of one apostrophe is already empty by
    // then.
    if (name.getSize() != 0 && name.charAt(0) == '\'') {
        // The remainder is copied out first, as it points into the very buffer that name is about
        // to overwrite.
        StringBuffer rest(name.getString() + 1);
        name.setSb(rest);
    }
    if (name.getSize() != 0 && name.lastChar() == '\'') name.shorten(1);
    // Tested after the stripping, so a name of nothing but two apostrophes also yields the bare
    // address instead of an empty quoted name.
    if (name.getSize() == 0) {
        out.append(a.getAddress());
        return;
    }
    out.appendChar('"');
    out.appendSb(name);
    out.append("\" <");
    out.append(a.getAddress());
    out.appendChar('>');
}

bool leapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

} // namespace

// Appends to out, so the caller passes an empty buffer to get the form alone. When there is no
// e-mail or no recipient at the index, out is left untouched.
bool ClsEmail::getToSortForm(int32_t index, StringBuffer& out) const {
    const Rfc822Address* a = m_email ? m_email->getToAt(index) : nullptr;
    if (a == nullptr) return false;
    appendSortForm(*a, out);
    return true;
}

void ClsEmail::getFromSortForm(StringBuffer& out) const {
    if (m_email && m_email->getFrom()) appendSortForm(*m_email->getFrom(), out);
}

bool ClsEmail::GetTo(int32_t index, XString& out) {
    Frame f(*this, "GetTo");
    StringBuffer sb;
    const bool ok = getToSortForm(index, sb);
    // Runs on failure as well, so a bad index leaves out empty rather than holding an earlier
    // recipient.
    out.setFromUtf8(sb.getString());
    return ok;
}

void ClsEmail::get_LocalDate(SysTimeRec& out, const SysTimeRec* nowUtc) {
    Frame f(*this, "get_LocalDate");
    localDate(out, nowUtc);
}

void ClsEmail::localDate(SysTimeRec& out, const SysTimeRec* nowUtc) const {
    // Without a Date field the parsed date means nothing: start empty.
    out = m_email && m_email->header().hasField("Date") ? m_email->getDate() : SysTimeRec();
    SysTimeRec now;
    if (nowUtc)
        now = *nowUtc;
    else
        now.setCurrentUtc();
    // Every field is repaired on its own, so a partly bad date keeps its good parts: year 1925
    // with month 7 becomes the current year, still month 7.
    if (out.m_year < 1960 || out.m_year > 2100) out.m_year = now.m_year;
    if (out.m_month == 0 || out.m_month > 12) out.m_month = now.m_month;
    if (out.m_dayOfWeek > 6) out.m_dayOfWeek = now.m_dayOfWeek;
    if (out.m_hour > 23) out.m_hour = now.m_hour;
    if (out.m_minute >= 60) out.m_minute = now.m_minute;
    if (out.m_second >= 60) out.m_second = now.m_second;
    // Two steps deal with milliseconds: 12000 takes the current value here, while 1500 passes and
    // is cut to 999 below.
    if (out.m_milliseconds > 9999) out.m_milliseconds = now.m_milliseconds;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The index needs a month from 1 to 12, which is why the month is repaired first. A nowUtc
    // passed in must therefore hold a valid month itself.
    int last = kDays[out.m_month - 1];
    if (out.m_month == 2 && leapYear(out.m_year)) last = 29;
    // Depends on the repaired year and month. A day past the month's end becomes the first, not
    // the last: 31 April turns into 1 April, and 29 February stays in 2024 but becomes 1 February
    // in 2023.
    if (out.m_day == 0 || out.m_day > last) out.m_day = 1;
    if (out.m_milliseconds > 999) out.m_milliseconds = 999;
    FileTime64 ft;
    // When a conversion fails, out keeps the repaired date without the shift to local time.
    if (!out.toFileTime(ft)) return;
    uint64_t local = 0;
    if (!platform::fileTimeToLocalFileTime(ft.get64(), local)) return;
    platform::SystemTime st{};
    if (!platform::fileTimeToSystemTime(local, st)) return;
    out.m_year = st.year;
    out.m_month = st.month;
    // The weekday comes from the converted time, so it fits the final date even if the day or
    // month was repaired above.
    out.m_dayOfWeek = st.dayOfWeek;
    out.m_day = st.day;
    out.m_hour = st.hour;
    out.m_minute = st.minute;
    out.m_second = st.second;
    out.m_milliseconds = st.milliseconds;
}

// Keeps at most one pair for each pattern, compared with case. Setting a pattern again drops the
// old pair and puts the new one at the end of the list. An empty replacement is accepted, an empty
// pattern is not.
bool ClsEmail::SetReplacePattern(const XString& pattern, const XString& replacement) {
    Frame f(*this, "SetReplacePattern");
    if (m_sendingInProgress) {
        log().LogError(
            "This email object is read-only while it is in the process of being sent...");
        return false;
    }
    if (pattern.getUtf8()[0] == 0) {
        log().LogError("Pattern is empty");
        return false;
    }
    log().LogData("pattern", pattern.getUtf8());
    log().LogData("replace_string", replacement.getUtf8());
    for (int32_t i = 0; i < m_replacePatterns.getSize(); ++i) {
        auto* p = static_cast<StringPair*>(m_replacePatterns.elementAt(i));
        if (p && std::strcmp(p->getName(), pattern.getUtf8()) == 0) {
            // The list hands the pair back and it is deleted here. The loop must stop afterwards,
            // since the removal shifts the indexes.
            delete m_replacePatterns.removeAt(i);
            break;
        }
    }
    m_replacePatterns.appendPtr(new StringPair(pattern.getUtf8(), replacement.getUtf8()));
    return true;
}

// What the bundle writes for each entry. Its log is that of GetXml without
// the user and component lines: looking up the user name for every entry
// of a large bundle would cost more than some entries' XML.
void ClsEmail::getXmlSb(StringBuffer& out) {
    CritSecExitor lock(*this);
    // There is no Frame here to start a fresh log, so it is cleared by hand for each entry.
    log().clear();
    LogContextExitor ctx(log(), "GetXml");
    log().LogData("DllDate", kDllDate);
    if (m_email) m_email->getXml(out, true, log());
}

void ClsEmail::shrinkToFit() {
    if (m_email) m_email->shrinkToFit();
}

void ClsEmail::GetXml(XString& out) {
    Frame f(*this, "GetXml");
    StringBuffer sb;
    if (m_email) m_email->getXml(sb, true, log());
    out.setFromUtf8(sb.getString());
}

// ---- S/MIME sending settings -------------------------------------------------

bool ClsEmail::get_SendSigned() {
    // The S/MIME settings are kept in the inner e-mail: without one the getters answer false and
    // the setters do nothing.
    CritSecExitor lock(*this);
    return m_email && m_email->getSendSigned();
}

void ClsEmail::put_SendSigned(bool b) {
    CritSecExitor lock(*this);
    if (m_email) m_email->setSendSigned(b);
}

bool ClsEmail::get_SendEncrypted() {
    CritSecExitor lock(*this);
    return m_email && m_email->getSendEncrypted();
}

void ClsEmail::put_SendEncrypted(bool b) {
    CritSecExitor lock(*this);
    if (m_email) m_email->setSendEncrypted(b);
}

namespace {

std::unique_ptr<Certificate> certificateFromFile(const XString& path, LogBase& log) {
    DataBuffer bytes;
    if (!bytes.loadFile(path.getUtf8(), &log)) return nullptr;
    std::vector<std::vector<uint8_t>> ders;
    // The bytes are passed with their length, so binary content with zero bytes arrives whole.
    certificatesFromFile(
        std::string(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize()), ders);
    if (ders.empty()) {
        log.LogError("No certificate found in the file");
        return nullptr;
    }
    // Only the first certificate found counts, so a file holding a chain must begin with the
    // wanted one.
    auto cert = Certificate::createFromDer(ders[0].data(), static_cast<uint32_t>(ders[0].size()),
                                           log, false);
    if (!cert) log.LogError("Failed to parse the certificate");
    return cert;
}

} // namespace

// Everything is read and checked before anything is stored, so a failure at any step leaves the
// earlier signing settings in place. An empty key path stores the certificate alone.
bool ClsEmail::SetSigningCert(const XString& certPath, const XString& keyPath) {
    Frame f(*this, "SetSigningCert");
    if (!m_email) return f.op.finish(false);
    log().LogData("certFile", certPath.getUtf8());
    auto cert = certificateFromFile(certPath, log());
    if (!cert) return f.op.finish(false);
    DataBuffer key;
    if (keyPath.getUtf8()[0] != 0) {
        DataBuffer bytes;
        if (!bytes.loadFile(keyPath.getUtf8(), &log())) return f.op.finish(false);
        std::string text(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
        bytes.secureClear();
        const bool ok = privateKeyFileToPkcs1(text, key, log());
        std::fill(text.begin(), text.end(), '\0');
        if (!ok) {
            log().LogError("The key file holds no usable private key");
            return f.op.finish(false);
        }
        // A signature made with another key is refused by every reader.
        if (!cert->isOwnKey(key, log())) {
            key.secureClear();
            log().LogError("The private key is not the certificate's: its public half is not the "
                           "certificate's public key");
            return f.op.finish(false);
        }
    }
    m_email->setSigningCert(cert.get());
    if (key.getSize() != 0) m_email->setSigningKey(key);
    key.secureClear();
    return f.op.finish(true);
}

// Takes one certificate per call, the first in the file; further ones in the same file are
// ignored.
bool ClsEmail::AddEncryptCert(const XString& certPath) {
    Frame f(*this, "AddEncryptCert");
    if (!m_email) return f.op.finish(false);
    log().LogData("certFile", certPath.getUtf8());
    auto cert = certificateFromFile(certPath, log());
    if (!cert) return f.op.finish(false);
    m_email->addEncryptCert(*cert);
    return f.op.finish(true);
}

} // namespace tessaro
