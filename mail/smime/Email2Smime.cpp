// The S/MIME shapes of an outgoing e-mail (opaque signed, multipart/signed,
// enveloped) and the security results an e-mail keeps after loading.

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/XString.h"
#include "crypto/AlgorithmIds.h"
#include "mail/email/Email2.h"
#include "mail/smime/SmimeUnwrap.h"
#include "mime/MimeField.h"
#include "mime/MimeMessage2.h"
#include "mime/address/Rfc822Address.h"
#include "pki/Certificate.h"
#include "pki/Pkcs7.h"
#include "pki/SystemCerts.h"
#include "pki/store/CertFields.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tessaro {

namespace {

// Turns an e-mail into a new S/MIME e-mail, either opaque signed, enveloped or multipart/signed,
// and keeps what unwrapping a received one found out. Each builder first assembles the source to
// MIME text, signs or encrypts those bytes into DER, and puts the DER into a fresh e-mail that the
// caller then owns. Both signing builders go through signAsSender, which picks the certificate,
// checks that it suits mail and creates the signature. The opaque and enveloped shapes share
// newPkcs7MimeEmail for the outer e-mail. The result also carries the source's signing
// certificate, key and encryption certificates, so it can be wrapped again, for example signed
// first and then encrypted.
Certificate* certAt(const ExtPtrArray& a, int32_t i) {
    return static_cast<Certificate*>(a.elementAt(i));
}

// Adds to what the target list already holds, so a caller that wants a replacement empties the
// list first. The clones belong to the target list and share no lifetime with the source; null
// entries are skipped.
void appendCertClones(const ExtPtrArray& from, ExtPtrArray& to) {
    for (int32_t i = 0; i < from.getSize(); ++i)
        if (Certificate* c = certAt(from, i))
            if (auto k = c->clone()) to.appendPtr(k.release());
}

// Signing without a digest named signs with SHA-256, which every current
// S/MIME agent verifies.
constexpr const char* kDefaultMicalg = "sha-256";

// The micalg member, or the default when none is named.
const char* micalgOrDefault(const StringBuffer& micalg) {
    // The pointer refers either to the constant or into micalg itself, so it is good only while
    // that buffer is unchanged. The builders write this same value into the Content-Type, which
    // keeps the announced digest equal to the one micalgHashId signs with.
    return micalg.getSize() ? micalg.getString() : kDefaultMicalg;
}

// The digest named by the micalg member.
int32_t micalgHashId(const StringBuffer& micalg, LogBase& log) {
    // Logs the member as it was set, so an empty value in the log means that the default digest
    // was used.
    log.LogData("micalg", micalg.getString());
    return digestNameToId(micalgOrDefault(micalg));
}

} // namespace

// ---- results of unwrapping ---------------------------------------------------------

void Email2::takeUnwrapResults(UnwrapInfo& info) {
    // Moves the results rather than copying them: afterwards info holds no certificates, signing
    // times or signer trust. Whatever an earlier unwrap left in this e-mail is replaced, so
    // pointers handed out by getSignerCert, getSigningTime or getDecryptCert before this call must
    // not be used after it.
    mfw().securityFound = info.securityFound;
    mfw().signaturesValid = info.allSignaturesValid;
    mfw().signaturesVerified = info.allSignaturesVerified;
    mfw().signerTrusted = info.signerTrusted;
    info.signerTrusted.clear();
    mfw().decryptedOk = info.allDecrypted;
    mfw().numSignedParts = info.signedLayers;
    mfw().numEncryptedParts = info.encryptedLayers;
    mfw().signerCerts.removeAllObjects();
    mfw().signingTimes.removeAllObjects();
    mfw().decryptCerts.removeAllObjects();
    // Taking the front entry until none is left keeps the order, so index 0 here is the entry that
    // was index 0 in info. Each object changes owner with its pointer and is never held by both
    // lists for longer than the statement.
    while (info.signerCerts.getSize() > 0)
        mfw().signerCerts.appendPtr(info.signerCerts.removeAt(0));
    while (info.signingTimes.getSize() > 0)
        mfw().signingTimes.appendPtr(info.signingTimes.removeAt(0));
    while (info.decryptCerts.getSize() > 0)
        mfw().decryptCerts.appendPtr(info.decryptCerts.removeAt(0));
}

// Gives the target its own deep copies, so either e-mail can be destroyed first. The target must
// be a different e-mail, because its lists are emptied before the lists of this one are read.
void Email2::copyUnwrapResultsTo(Email2& target) const {
    MessageFields& t = target.mfw();
    t.securityFound = mf().securityFound;
    t.signaturesValid = mf().signaturesValid;
    t.signaturesVerified = mf().signaturesVerified;
    t.signerTrusted = mf().signerTrusted;
    t.decryptedOk = mf().decryptedOk;
    t.numSignedParts = mf().numSignedParts;
    t.numEncryptedParts = mf().numEncryptedParts;
    t.signerCerts.removeAllObjects();
    t.signingTimes.removeAllObjects();
    t.decryptCerts.removeAllObjects();
    appendCertClones(mf().signerCerts, t.signerCerts);
    for (int32_t i = 0; i < mf().signingTimes.getSize(); ++i) {
        auto* time = static_cast<StringBuffer*>(mf().signingTimes.elementAt(i));
        // A null entry becomes an empty string instead of being skipped, so each signing time
        // keeps its index in the copy.
        t.signingTimes.appendPtr(new StringBuffer(time ? time->getString() : ""));
    }
    appendCertClones(mf().decryptCerts, t.decryptCerts);
}

// The e-mail keeps ownership; a caller that needs the certificate beyond the e-mail's life must
// clone it.
Certificate* Email2::getSignerCert(int32_t index) const {
    return certAt(mf().signerCerts, index);
}

// Null means there is no entry at this index, while an empty string means an entry without a time,
// as copyUnwrapResultsTo writes for a null one. The text belongs to the e-mail.
const char* Email2::getSigningTime(int32_t index) const {
    auto* s = static_cast<StringBuffer*>(mf().signingTimes.elementAt(index));
    return s ? s->getString() : nullptr;
}

Certificate* Email2::getDecryptCert(int32_t index) const {
    return certAt(mf().decryptCerts, index);
}

// ---- signing instructions ----------------------------------------------------------

void Email2::setSigningCert(const Certificate* cert) {
    // Stores a clone, so the caller keeps its own certificate. Null removes the preset, after
    // which signerFor looks the signer up by the From address.
    mfw().signingCert = cert ? cert->clone() : nullptr;
}

void Email2::setSigningKey(const DataBuffer& der) {
    // The old key is wiped before the new bytes are appended, so the key is replaced and not
    // extended. For the same reason der must not be this e-mail's own key buffer.
    mfw().signingKey.secureClear();
    mfw().signingKey.appendDb(der);
}

void Email2::addEncryptCert(const Certificate& cert) {
    // One entry in this list is enough to make createEncryptedEmail use the list alone and look up
    // no recipient by address, so add a certificate for each intended reader.
    if (auto c = cert.clone()) mfw().encryptCerts.appendPtr(c.release());
}

void Email2::copyEncryptCertsTo(Email2& target) const {
    appendCertClones(mf().encryptCerts, target.mfw().encryptCerts);
}

// The target ends up with exactly this e-mail's settings: a missing signing certificate clears the
// target's, and an empty key leaves the target's key empty. The encryption list is emptied first
// because copyEncryptCertsTo only appends.
void Email2::copySecuritySettingsTo(Email2& target) const {
    target.setSigningCert(mf().signingCert.get());
    target.mfw().encryptCerts.removeAllObjects();
    copyEncryptCertsTo(target);
    target.setSigningKey(mf().signingKey);
}

// ---- header copies ------------------------------------------------------------------

void Email2::copyHeaderFrom(const Email2& src) {
    // Replaces addresses, header, content fields and date, but touches neither body nor parts. The
    // source must be another e-mail, since the address lists and the From object here are
    // destroyed before the source's are read.
    mfw().to.removeAllObjects();
    mfw().cc.removeAllObjects();
    mfw().bcc.removeAllObjects();
    delete mf().from;
    // The From object is held by a plain pointer, so it is reset right after the delete. If the
    // source has no From, the clone further down is skipped and this null is what remains.
    mfw().from = nullptr;
    m_header.copyFrom(src.m_header);
    cfw().contentType.setSb(src.cf().contentType);
    cfw().disposition.setSb(src.cf().disposition);
    cfw().transferEncoding.setSb(src.cf().transferEncoding);
    cfw().contentId.setSb(src.cf().contentId);
    cfw().name.setSb(src.cf().name);
    cfw().protocol.setSb(src.cf().protocol);
    cfw().micalg.setSb(src.cf().micalg);
    cfw().boundary.setSb(src.cf().boundary);
    cfw().smimeType.setSb(src.cf().smimeType);
    cfw().filename.setSb(src.cf().filename);
    cfw().typeParam.setSb(src.cf().typeParam);
    cfw().formatFlowed = src.cf().formatFlowed;
    cfw().charset.setByCodePage(src.cf().charset.getCodePage());
    if (src.mf().from) mfw().from = src.mf().from->clone();
    copyRecipientsFrom(src);
    m_date = src.m_date;
}

// Moves fields from h to this e-mail: each field whose name is not in the table is set here and
// then removed from h. The names in the table stay in h, because the caller sets those that the
// new e-mail needs by itself. The caller's h is changed, so pass a copy when the original must
// survive.
void Email2::copyOtherHeaderFields(MimeHeader& h) {
    static const char* const kKept[] = {"to",
                                        "bcc",
                                        "cc",
                                        "subject",
                                        "received",
                                        "from",
                                        "date",
                                        "mime-version",
                                        "content-type",
                                        "message-id",
                                        "x-uidl",
                                        "reply-to",
                                        "return-path",
                                        "X-Priority",
                                        "Disposition-Notification-To",
                                        "content-transfer-encoding",
                                        "Content-Disposition",
                                        "Content-ID"};
    // Names are gathered first and removed after the loop. Removing inside the loop would shift
    // the later fields down, and the running index would step over the field after each removed
    // one.
    ExtPtrArray moved;
    moved.setOwnsItems(true);
    for (int32_t i = 0; i < h.getNumFields(); ++i) {
        StringBuffer name, value;
        if (!h.getFieldNameAt(i, name)) continue;
        bool kept = false;
        for (const char* k : kKept)
            kept = kept || name.equalsIgnoreCase(k);
        if (kept) continue;
        if (MimeField* f = h.getFieldAt(i)) f->appendValue(value);
        // A field with an empty value is not set on this e-mail, yet it is still listed for
        // removal from h.
        if (value.getSize() != 0) setHeaderFieldEx(name.getString(), value.getString(), false);
        moved.appendPtr(new StringBuffer(name.getString()));
    }
    for (int32_t i = 0; i < moved.getSize(); ++i)
        h.removeMimeField(static_cast<StringBuffer*>(moved.elementAt(i))->getString(), true);
}

// ---- building the S/MIME shapes -------------------------------------------------------

namespace {

// The signing certificate of the source: its own when set, else the one the
// stores hold for its From address. Null with the error logged by the caller.
std::unique_ptr<Certificate> signerFor(const Certificate* preset, const DataBuffer& key,
                                       const char* fromAddr, SystemCerts& certs, bool detached,
                                       LogBase& log) {
    // The detached flag only changes what is logged here; both lookups ask the stores the same
    // question. Every path yields a certificate owned by the caller, a clone in the case of the
    // preset.
    std::unique_ptr<Certificate> cert;
    if (preset) {
        if (detached) log.LogInfo("Using pre-specified certificate.");
        cert = preset->clone();
    } else if (detached) {
        log.LogInfo("Searching for certificate based on email address..");
        cert = certs.findCertByEmail(fromAddr, MailUse::Signing, log);
    } else {
        LogContextExitor ctx(log, "findSigningCertByEmailAddr");
        cert = certs.findCertByEmail(fromAddr, MailUse::Signing, log);
    }
    // The separately set key is used only when the certificate brings none of its own. It goes
    // into the local certificate, so the preset kept in the e-mail stays without a key.
    if (cert && key.getSize() != 0 && !cert->hasPrivateKey()) cert->setPrivateKeyDer(key);
    return cert;
}

// Signs the content with the certificate's key, or inside the store when
// the store will not export the key.
bool signBytes(Certificate& cert, bool detached, const StringBuffer& micalg, bool includeChain,
               bool includeRoot, const StringBuffer& content, SystemCerts& certs, DataBuffer& out,
               LogBase& log, bool verbose) {
    const void* data = content.getString();
    const auto size = static_cast<uint32_t>(content.getSize());
    DataBuffer key;
    bool refused = false;
    LogNull quiet;
    // The key is fetched only to learn which of three ways applies. Had: sign with the
    // certificate. Refused: the store holds a key but will not export it, so the store has to
    // sign. Neither: there is nothing to sign with, and the call fails.
    const bool haveKey = cert.getPrivateKeyDer(key, refused, quiet);
    if (!haveKey && !refused) {
        key.secureClear();
        log.LogError("No private key available for signing");
        XString dn;
        if (detached && cert.getSubjectDN(dn, quiet)) log.LogData("CertificateDN", dn.getUtf8());
        return false;
    }
    // The signature checks that the key is the certificate's, however the
    // key is had.
    key.secureClear();
    const int32_t hashId = micalgHashId(micalg, log);
    if (refused) {
        if (!detached)
            log.LogInfo(
                "Will try to use MS Crypto API instead to avoid exporting the private key...");
        return msCryptoSignature(cert, detached, certs, data, size, hashId, out, log);
    }
    MemoryDataSource src;
    src.setData(static_cast<const unsigned char*>(data), size, false);
    // The signature routine takes a list of signers; this code passes the one certificate, which
    // still belongs to the caller.
    std::vector<Certificate*> signers{&cert};
    return createPkcs7Signature(src, detached, hashId, includeChain, includeRoot, signers, certs,
                                out, log, verbose);
}

} // namespace

// The charset of a wrapped e-mail's header: the source's, else that of its
// HTML body, else that of its plain body.
static void wrapperCharset(Email2& s, _tsCharset& c) {
    c.copyFrom(s.charset());
    // Code page 0 stands for no charset set. With 0 in the source and 65001 in the HTML body, the
    // wrapper gets 65001 and the plain body is not asked.
    if (c.getCodePage() != 0) return;
    if (Email2* h = s.findHtmlPart(); h && h->charset().getCodePage() != 0) {
        c.copyFrom(h->charset());
        return;
    }
    // The plain body's charset is taken even when its code page is 0, so the caller must be ready
    // for a result without a charset.
    if (Email2* p = s.findPlainPart()) c.copyFrom(p->charset());
}

// Readers refuse a signature whose certificate is outside its validity
// period, or whose usages or key do not allow signing mail: such a signer is
// refused here, before anything is sent.
static bool fitForSigning(Certificate& cert, LogBase& log) {
    // The checks write to a silent log, so only the one reason for a refusal and the certificate's
    // name reach the caller's log.
    LogNull quiet;
    CertFields f;
    readCertFields(cert.der().getData(), cert.der().getSize(), f, quiet);
    XString dn;
    (void)cert.getSubjectDN(dn, quiet);
    // Validity is tested first, and the usage check runs only on a certificate within its period.
    // One that fails both is therefore reported as expired or not yet valid.
    const char* unfit = nullptr;
    std::string why;
    if (cert.isExpired(quiet))
        why = "The signing certificate is expired or not yet valid: mail signed with it reads as "
              "not valid";
    else if ((unfit = unfitForMail(f, MailUse::Signing)) != nullptr)
        why = std::string("The signing certificate is not for e-mail: ") + unfit;
    if (why.empty()) return true;
    log.LogError(why.c_str());
    log.LogData("CertificateDN", dn.getUtf8());
    return false;
}

// On success der holds the signature. On failure the reason is already in the log, which is why
// the builders simply return null. The from address is used to find a certificate when none is
// preset, and to name the sender in the error when no signer is found.
bool Email2::signAsSender(bool detached, bool includeChain, bool includeRoot,
                          const StringBuffer& content, const char* from, SystemCerts& certs,
                          DataBuffer& der, LogBase& log, bool verbose) {
    std::unique_ptr<Certificate> cert =
        signerFor(mf().signingCert.get(), mf().signingKey, from, certs, detached, log);
    if (!cert) {
        log.LogError(detached ? "Failed to find certificate for detached digital signature"
                              : "Failed to find certificate for digital signature");
        log.LogData("email_address", from);
        return false;
    }
    if (!fitForSigning(*cert, log)) {
        log.LogError("Failed to create digitally signed email.");
        return false;
    }
    if (!signBytes(*cert, detached, cf().micalg, includeChain, includeRoot, content, certs, der,
                   log, verbose)) {
        log.LogError("Failed to create digitally signed email.");
        return false;
    }
    return true;
}

Email2* Email2::createOpaqueSignedEmail(bool includeChain, bool includeRoot, SystemCerts& certs,
                                        LogBase& log, bool verbose) {
    StringBuffer content;
    // Signing or encrypting part of the message would send that part as the whole.
    if (!AssembleMime(*this, content, nullptr, nullptr, nullptr, log, 0, false, true, verbose)) {
        log.LogError("Failed to assemble the MIME to protect.");
        return nullptr;
    }
    // The From address matters only for the lookup; with a preset signing certificate it does not
    // influence the choice.
    StringBuffer from;
    getFromAddress(from);
    DataBuffer der;
    if (!signAsSender(false, includeChain, includeRoot, content, from.getString(), certs, der, log,
                      verbose))
        return nullptr;
    // The signed content travels inside the DER, so the DER becomes the whole body of the new
    // e-mail and no separate readable part is added.
    return newPkcs7MimeEmail(micalgOrDefault(cf().micalg), "signed-data", der);
}

Email2* Email2::createEncryptedEmail(int32_t algorithmId, int32_t keyLengthBits, SystemCerts& certs,
                                     LogBase& log, bool verbose) {
    StringBuffer content;
    // Signing or encrypting part of the message would send that part as the whole.
    if (!AssembleMime(*this, content, nullptr, nullptr, nullptr, log, 0, false, true, verbose)) {
        log.LogError("Failed to assemble the MIME to protect.");
        return nullptr;
    }

    // These pointers are borrowed: from the e-mail's own list for explicit certificates, or from
    // found for certificates looked up. Both owners must outlive the createPkcs7Enveloped call
    // below.
    std::vector<Certificate*> recipients;
    ExtPtrArray found; // owns the looked-up certificates
    found.setOwnsItems(true);
    const bool explicitCerts = mf().encryptCerts.getSize() > 0;
    if (explicitCerts) {
        log.LogInfo("Using explicit certificates for encryption.");
        for (int32_t i = 0; i < mf().encryptCerts.getSize(); ++i)
            if (Certificate* c = certAt(mf().encryptCerts, i)) recipients.push_back(c);
    } else {
        log.LogInfo("Searching for encryption certificates based on recipient email addresses.");
        // A missing certificate does not stop the search, so that the log names each recipient
        // without one. With three recipients and none found for the second, the third is still
        // looked up, and only then does the method return null. Encrypting for the rest would send
        // mail that one recipient cannot open.
        bool complete = true;
        struct List {
            const ExtPtrArray* list;
            const char* tag;
        };
        // Bcc recipients are included because they receive the same encrypted body and need a
        // certificate in it to read it.
        for (const List& l :
             {List{&mf().to, "toAddr"}, List{&mf().cc, "ccAddr"}, List{&mf().bcc, "bccAddr"}}) {
            for (int32_t i = 0; i < l.list->getSize(); ++i) {
                auto* a = static_cast<Rfc822Address*>(l.list->elementAt(i));
                StringBuffer addr;
                if (a) a->appendAddress(addr);
                // Entries without an address are passed over and do not count as missing
                // certificates.
                if (addr.getSize() == 0) continue;
                log.LogData(l.tag, addr.getString());
                LogNull quiet;
                std::unique_ptr<Certificate> c =
                    certs.findCertByEmail(addr.getString(), MailUse::Encryption, quiet);
                if (!c) {
                    log.LogData("NoCertificateFound", addr.getString());
                    complete = false;
                    continue;
                }
                XString dn;
                c->getSubjectDN(dn, quiet);
                log.LogData("certDN", dn.getUtf8());
                // The stores fall back to an expired certificate only when
                // no valid one is there; say so.
                if (c->isExpired(quiet))
                    log.LogInfo("Warning: the recipient's certificate has expired.");
                // The pointer is stored before release gives the object to found; the other way
                // round, get would return null.
                recipients.push_back(c.get());
                found.appendPtr(c.release());
            }
        }
        if (!complete) {
            log.LogError("Failed to find one or more certificates for encryption");
            return nullptr;
        }
    }
    DataBuffer der;
    bool ok;
    {
        LogContextExitor ctx(log,
                             explicitCerts ? "createPkcs7Enveloped1" : "createPkcs7Enveloped2");
        if (explicitCerts) log.LogInfo("Using explicitly specified certificates...");
        MemoryDataSource src;
        src.setData(reinterpret_cast<const unsigned char*>(content.getString()),
                    static_cast<uint32_t>(content.getSize()), false);
        ok = createPkcs7Enveloped(src, algorithmId, keyLengthBits, recipients, certs, der, log,
                                  verbose);
    }
    if (!ok) {
        log.LogError("Failed to encrypt message");
        return nullptr;
    }
    // No micalg is given, because enveloped data holds no signature whose digest could be
    // announced.
    return newPkcs7MimeEmail(nullptr, "enveloped-data", der);
}

Email2* Email2::newPkcs7MimeEmail(const char* micalg, const char* smimeType, DataBuffer& der) {
    std::unique_ptr<Email2> r(newEmail2());
    if (!r) return nullptr;
    // The copied header brings the source's own Content-Type, disposition and transfer encoding
    // along. The setters below overwrite them, so this copy has to stay first.
    r->copyHeaderFrom(*this);
    r->setContentDisposition("attachment", "smime.p7m");
    r->setTransferEncoding("base64");
    _tsCharset c;
    wrapperCharset(*this, c);
    // When no charset was found in the e-mail or its bodies, the source's fallback name is handed
    // on instead.
    r->mfw().fallbackCharsetName.setString(
        c.getCodePage() != 0 ? c.getName() : mf().fallbackCharsetName.getString());
    r->setContentType("application/x-pkcs7-mime", "smime.p7m", nullptr, micalg, c, nullptr,
                      smimeType, nullptr);
    // The body takes over the bytes of der, so callers must not count on its content after this
    // method.
    r->body().takeFrom(der);
    r->setSigningCert(mf().signingCert.get());
    copyEncryptCertsTo(*r);
    r->setSigningKey(mf().signingKey);
    return r.release();
}

Email2* Email2::createMultipartSignedEmail(bool includeChain, bool includeRoot, SystemCerts& certs,
                                           LogBase& log, bool verbose) {
    // Counted on the source, before there is a signature part, which is itself marked as an
    // attachment and would otherwise turn every signed mail into one with attachments.
    const bool hasAttachments = getNumAttachments(log, verbose) > 0;
    int32_t codePage = cf().charset.getCodePage();
    // For multipart/alternative the text lies in the parts, so the first part's charset wins when
    // it has one. With 1252 on the e-mail and 65001 on its first part, 65001 is used for the
    // rewritten header and for reading the text back.
    if (cf().contentType.equalsIgnoreCase("multipart/alternative") && getNumParts() > 0 &&
        getPart(0)->cf().charset.getCodePage() != 0)
        codePage = getPart(0)->cf().charset.getCodePage();
    _tsCharset pageCharset;
    if (codePage != 0) pageCharset.setByCodePage(codePage);

    StringBuffer subject, from, fromForm;
    getSubject(subject);
    getFromAddress(from);
    log.LogData("fromEmailAddress", from.getString());
    // The name as text: setFrom reads the form as given.
    if (mf().from) mf().from->appendUtf8HeaderForm(fromForm);
    static const char* const kSaved[] = {"Reply-To",   "Return-Path",
                                         "X-Priority", "Message-ID",
                                         "X-Mailer",   "Disposition-Notification-To"};
    StringBuffer saved[6];
    for (int i = 0; i < 6; ++i)
        m_header.getFieldValue(kSaved[i], saved[i]);

    StringBuffer whole;
    {
        LogContextExitor ctx(log, "assembleMimeBody");
        if (!AssembleMime(*this, whole, nullptr, nullptr, nullptr, log, 0, false, false, verbose)) {
            log.LogError("Failed to assemble the MIME to sign.");
            return nullptr;
        }
    }
    const char* hit = std::strstr(whole.getString(), "\r\n\r\n");
    // The offset of the line break that ends the last header line, or -1 when no blank line is
    // there. For a header of just "A: b" it is 4, and taking 4 + 2 characters gives headText the
    // line together with its CRLF.
    const int32_t end = hit ? static_cast<int32_t>(hit - whole.getString()) : -1;
    StringBuffer headText;
    if (end < 0) {
        log.LogInfo("Warning: End of MIME header not found.");
        headText.appendSb(whole);
    } else {
        headText.appendN(whole.getString(), end + 2);
    }
    MimeHeader h;
    h.ParseMimeHeader(headText.getString(), log, false);
    // These fields describe the message as a whole, not its content, so they are stripped from the
    // part that gets signed. The outer e-mail receives its own subject, sender and recipients
    // further down.
    static const char* const kTop[] = {
        "subject",      "to",          "cc",        "from",
        "date",         "return-path", "X-Mailer",  "Message-ID",
        "MIME-Version", "X-Priority",  "X-RCPT-TO", "Status",
        "X-UIDL",       "Importance",  "X-MimeOLE", "X-MSMail-Priority"};
    for (const char* n : kTop)
        h.removeMimeField(n, true);
    StringBuffer ctValue;
    h.getFieldValue("content-type", ctValue);
    if (ctValue.equalsIgnoreCase("text/html") || ctValue.equalsIgnoreCase("text/plain") ||
        ctValue.equalsIgnoreCase("text/xml")) {
        // A single text body keeps nothing but the two fields needed to decode it. Walking from
        // the last field to the first means a removal shifts only fields that were already looked
        // at.
        for (int32_t i = h.getNumFields() - 1; i >= 0; --i) {
            StringBuffer n;
            h.getFieldNameAt(i, n);
            if (!n.equalsIgnoreCase("content-type") &&
                !n.equalsIgnoreCase("content-transfer-encoding"))
                h.removeFieldAt(i);
        }
    }
    StringBuffer inner;
    h.AssembleMimeHeader(inner, "TSX-", pageCharset, false, log, verbose);
    // Starting at end rather than behind the blank line carries the separator between header and
    // body along with the body. Without a blank line, the whole text was read as header and there
    // is no body to append.
    if (end >= 0)
        inner.appendN(whole.getString() + end, static_cast<int32_t>(whole.getSize()) - end);

    MimeMessage2 node;
    if (!node.loadMimeComplete(inner, log, codePage == 65001, verbose)) return nullptr;
    std::unique_ptr<Email2> part;
    {
        LogContextExitor ctx(log, "createFromMimeObject22");
        // The trimmed text is loaded back into an e-mail object, so that the very object that is
        // signed can later be added as a part.
        part.reset(createFromMimeObject(node, true, false, log, nullptr, verbose));
    }
    if (!part) return nullptr;
    // Written as it will be inside the signed container (one level down).
    StringBuffer signedBytes;
    if (!part->AssembleMime(*this, signedBytes, nullptr, "TSX-", nullptr, log, 1, false, false,
                            verbose)) {
        log.LogError("Failed to assemble the MIME to sign.");
        return nullptr;
    }

    std::unique_ptr<Email2> r(newEmail2());
    if (!r) return nullptr;
    StringBuffer boundary;
    MimeMessage2::generateMimeBoundary(boundary);
    // Readers need all three parameters: the protocol names the type of the second part, micalg
    // the digest to compute over the first, and the boundary separates the two.
    r->setContentType("multipart/signed", nullptr, "application/x-pkcs7-signature",
                      micalgOrDefault(cf().micalg), pageCharset, boundary.getString(), nullptr,
                      nullptr);
    r->setHeaderField("Subject", subject.getString());
    // The container itself must not claim an encoding such as base64; only its parts have one. The
    // header field and the separately kept member are both cleared so that they agree.
    r->removeHeaderField("Content-Transfer-Encoding");
    r->cfw().transferEncoding.clear();
    r->copyRecipientsFrom(*this);
    if (fromForm.getSize()) r->setFrom(fromForm.getString());
    for (int i = 0; i < 6; ++i)
        if (saved[i].getSize()) r->setHeaderField(kSaved[i], saved[i].getString());
    // Copied from a copy: the source loses them only once signing worked.
    MimeHeader remaining;
    remaining.copyFrom(m_header);
    r->copyOtherHeaderFields(remaining);

    DataBuffer der;
    if (!signAsSender(true, includeChain, includeRoot, signedBytes, from.getString(), certs, der,
                      log, verbose))
        return nullptr;
    std::unique_ptr<Email2> g(newEmail2());
    if (!g) return nullptr;
    // The signature part is built from a full new e-mail, so fields that belong to a message are
    // taken out. This has to come before the setters below, since it also removes the two content
    // fields that they write.
    for (const char* n : {"MIME-Version", "date", "message-id", "x-mailer", "x-priority",
                          "content-type", "content-transfer-encoding"})
        g->m_header.removeMimeField(n, true);
    g->setTransferEncoding("base64");
    g->setContentType("application/x-pkcs7-signature", "smime.p7s", nullptr, nullptr, _tsCharset(),
                      nullptr, nullptr, nullptr);
    g->setContentDisposition("attachment", "smime.p7s");
    g->body().takeFrom(der);

    // Each failing return lies above this line, so a failed attempt has not written the reduced
    // header back to the source. The fields missing from remaining now live in the new e-mail.
    m_header.copyFrom(remaining);
    // The order is fixed by the multipart/signed format: signed content first, signature second.
    // Release hands each part over to the container.
    r->addPart(part.release());
    r->addPart(g.release());
    // The settings go along so that the signed e-mail can be passed to createEncryptedEmail with
    // the same explicit recipients' certificates.
    r->setSigningCert(mf().signingCert.get());
    copyEncryptCertsTo(*r);
    r->setSigningKey(mf().signingKey);
    if (hasAttachments) r->setHeaderField("X-MS-Has-Attach", "yes");
    return r.release();
}

} // namespace tessaro
