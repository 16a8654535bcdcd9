#include "mail/smime/SmimeUnwrap.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "mime/ContentTypes.h"
#include "mime/MimeMessage2.h"
#include "mime/address/Rfc822Address.h"
#include "pki/Certificate.h"
#include "pki/Pkcs7.h"
#include "pki/SystemCerts.h"
#include "pki/store/CertFields.h"
#include "pki/x509/CertNames.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaro {

UnwrapInfo::UnwrapInfo() {
    signerCerts.setOwnsItems(true);
    signingTimes.setOwnsItems(true);
    decryptCerts.setOwnsItems(true);
}
UnwrapInfo::~UnwrapInfo() = default;

namespace {

constexpr int kMaxPasses = 30;

bool isPkcs7Mime(const MimeMessage2& n) {
    StringBuffer ct;
    n.getContentType(ct);
    return ct.equalsIgnoreCase("application/pkcs7-mime") ||
           ct.equalsIgnoreCase("application/x-pkcs7-mime");
}

// A PKCS#7 file name ("report.pdf.p7m") other than the wrapper names S/MIME
// agents give their layers ("smime.p7m", "smime.p7s"): the part carries a
// user's file. A layer named after what it holds ("report.pdf") is still a
// layer, whose name tells the type of its content.
bool namesUserFile(const StringBuffer& name) {
    StringBuffer n(name);
    n.trimWhitespace();
    return (n.endsWithIgnoreCase(".p7m") || n.endsWithIgnoreCase(".p7s")) &&
           !n.equalsIgnoreCase("smime.p7m") && !n.equalsIgnoreCase("smime.p7s");
}

bool mailerIsGroupWise(const MimeMessage2& n) {
    StringBuffer m;
    return n.header().getFieldValue("X-Mailer", m) && m.containsIgnoreCase("GroupWise");
}

// That mailer labels signed data as enveloped; its DER then has '2' as its
// third byte.
bool groupWiseRule(const MimeMessage2& n) {
    const DataBuffer& b = n.getBodyBuffer();
    return b.getSize() > 3 && b.getData()[2] == '2' && mailerIsGroupWise(n);
}

bool smimeTypeIs(const MimeMessage2& n, const char* type) {
    StringBuffer t;
    n.getSmimeType(t);
    return t.equalsIgnoreCase(type);
}

// What an application/pkcs7-mime node holds: signed or enveloped data (the
// Pkcs7 content type codes), 0 for any other node. The ContentInfo decides,
// whatever the smime-type label says; the label (and that mailer's habits,
// where an envelope was opened before) counts only for a body that is not a
// ContentInfo of either kind.
int32_t layerKind(const MimeMessage2& n, bool groupWiseAfterEnvelope) {
    if (!isPkcs7Mime(n)) return 0;
    const int32_t held = Pkcs7::peekContentType(n.getBodyBuffer());
    if (held == Pkcs7::kSignedData || held == Pkcs7::kEnvelopedData) return held;
    if (groupWiseRule(n) || smimeTypeIs(n, "signed-data") || groupWiseAfterEnvelope)
        return Pkcs7::kSignedData;
    return Pkcs7::kEnvelopedData;
}

bool isSignatureType(const MimeMessage2* p) {
    if (p == nullptr) return false;
    StringBuffer ct;
    p->getContentType(ct);
    return ct.equalsIgnoreCase("application/x-pkcs7-signature") ||
           ct.equalsIgnoreCase("application/pkcs7-signature");
}

// A signature layer met. One on the message's own path (the message itself,
// once the layers around it are open) speaks for the message; one inside a
// part of an unsigned multipart speaks for that part only.
void countSignedLayer(UnwrapInfo& info, bool whole) {
    info.securityFound = true;
    if (whole)
        info.signedLayers++;
    else
        info.signedPartLayers++;
}

void failSignature(UnwrapInfo& info) {
    info.allSignaturesValid = false;
    info.allSignaturesVerified = false;
}

// The signers of the message.
void recordSigners(Pkcs7& p7, UnwrapInfo& info, LogBase& log) {
    for (int32_t i = 0; i < p7.numSignerCerts(); ++i) {
        TessaroX509* x = p7.getSignerCert(i);
        if (x == nullptr) continue;
        std::unique_ptr<Certificate> c = Certificate::createFromX509(*x, log, false);
        if (!c) continue;
        auto time = std::make_unique<StringBuffer>();
        p7.getSigningTime(i, *time);
        info.signerCerts.appendPtr(c.release());
        info.signingTimes.appendPtr(time.release());
        info.signerTrusted.push_back(p7.isSignerTrusted(i));
    }
}

// A signature that verifies still needs signers the stores vouch for.
void requireTrustedSigners(const Pkcs7& p7, UnwrapInfo& info, LogBase& log) {
    if (p7.allSignaturesTrusted()) return;
    log.LogError("A signature does not verify, or a signer's certificate is not valid now or "
                 "does not chain to a trusted root.");
    info.allSignaturesValid = false;
}

// A signer the stores trust may still be someone other than the sender the
// reader is shown: every From mailbox must be one a valid signer's
// certificate names (its alternative names or its subject's emailAddress).
void requireSignerForFrom(const MimeMessage2& node, UnwrapInfo& info, LogBase& log) {
    std::vector<std::string> named;
    LogNull quiet;
    for (int32_t i = 0; i < info.signerCerts.getSize(); ++i) {
        if (static_cast<size_t>(i) >= info.signerTrusted.size() || !info.signerTrusted[i]) continue;
        auto* cert = static_cast<Certificate*>(info.signerCerts.elementAt(i));
        if (cert == nullptr) continue;
        CertFields f;
        readCertFields(cert->der().getData(), cert->der().getSize(), f, quiet);
        named.insert(named.end(), f.emailAddresses.begin(), f.emailAddresses.end());
    }
    std::string namedText;
    for (const std::string& a : named)
        namedText += (namedText.empty() ? "" : ", ") + a;
    if (namedText.empty()) namedText = "no e-mail address";

    ExtPtrArray from;
    from.setOwnsItems(true);
    node.getAddressList("From", from);
    int32_t mailboxes = 0;
    for (int32_t i = 0; i < from.getSize(); ++i) {
        auto* a = static_cast<Rfc822Address*>(from.elementAt(i));
        if (a == nullptr || *a->getAddress() == '\0') continue;
        ++mailboxes;
        const std::string address = a->getAddress();
        bool found = false;
        for (const std::string& n : named)
            found = found || certnames::mailboxMatches(n, address);
        if (found) continue;
        const std::string line = "The From address " + address +
                                 " is not named by a valid signer's certificate (it names " +
                                 namedText + ").";
        log.LogError(line.c_str());
        info.allSignaturesValid = false;
    }
    if (mailboxes == 0) {
        const std::string line = "The message has no From address for the signer's certificate (" +
                                 namedText + ") to name.";
        log.LogError(line.c_str());
        info.allSignaturesValid = false;
    }
}

void unwrapAt(MimeMessage2& node, UnwrapInfo& info, SystemCerts& certs, LogBase& log, bool verbose);

void unwrapMultipartSigned(MimeMessage2& node, UnwrapInfo& info, SystemCerts& certs, LogBase& log,
                           bool verbose) {
    countSignedLayer(info, true);
    if (verbose) log.LogInfo("Verifying Multipart Signed Data...");
    if (node.getNumParts() != 2) {
        log.LogError("unwrap multipart/signed: number of parts is not equal to 2");
        log.LogDataLong("num_parts", node.getNumParts());
        failSignature(info);
        return;
    }
    int32_t sigIndex = 1;
    MimeMessage2* sig = node.getPart(1);
    if (!isSignatureType(node.getPart(1))) {
        sigIndex = 0;
        sig = node.getPart(0);
    }
    MimeMessage2* content = node.getPart(1 - sigIndex);
    if (sig == nullptr || content == nullptr) {
        log.LogError("unwrap multipart/signed -- missing subparts");
        failSignature(info);
        return;
    }
    if (!isSignatureType(sig)) {
        log.LogError("unwrap multipart/signed: unexpected content type");
        log.LogData("content_type", sig->getContentTypeText());
        failSignature(info);
        return;
    }
    Pkcs7 p7;
    bool loaded;
    {
        LogContextExitor ctx(log, "loadPkcs7Der_2");
        loaded = p7.loadPkcs7Der(sig->getBodyBuffer(), log, verbose);
    }
    if (!loaded) {
        log.LogError("Failed to create PKCS7 from DER.");
        failSignature(info);
    } else {
        // The signature covers the part exactly as it was received.
        const DataBuffer& raw = content->getRawBytes();
        MemoryDataSource src;
        src.setData(raw.getData(), raw.getSize(), false);
        const bool ok = p7.verifyDetached(src, certs, log, verbose);
        recordSigners(p7, info, log);
        if (!ok) {
            log.LogError("Failed to verify detached digital signature");
            failSignature(info);
        } else {
            requireTrustedSigners(p7, info, log);
        }
    }
    {
        // The part's text as received served the signature; its parsed form
        // is all that goes on.
        DataBuffer spent;
        content->takeRawBytes(spent);
    }
    unwrapAt(*content, info, certs, log, verbose);
    // Take both parts out (the higher index first), then the content part
    // becomes this node.
    MimeMessage2* second = node.removePartAt(1);
    MimeMessage2* first = node.removePartAt(0);
    delete (sigIndex == 1 ? second : first);
    node.replaceWithContent(sigIndex == 1 ? first : second);
}

// Reads MIME text whose block is given up: it is released as it is read,
// so the text and what it reads to are not both held in full.
bool readGivenUp(DataBuffer& text, MimeMessage2& into, LogBase& log, bool verbose) {
    DataBuffer owned;
    if (text.isBorrowed() && !owned.copyFrom(text)) return false;
    DataBuffer& block = text.isBorrowed() ? owned : text;
    const bool ok = block.getData() != nullptr
                        ? into.loadMimeConsuming(reinterpret_cast<char*>(block.getData()),
                                                 block.getSize(), log, false, verbose)
                        : into.LoadMimeComplete2("", 0, true, log, false, verbose);
    block.freeData();
    text.freeData();
    return ok;
}

// The layer's DER goes into the Pkcs7 while it is opened (its large content
// read in place) and back to the node when it does not open; once it has
// opened, the DER and what it opened to are the only forms held.
void unwrapSignedData(MimeMessage2& node, UnwrapInfo& info, SystemCerts& certs, LogBase& log,
                      bool verbose) {
    countSignedLayer(info, true);
    if (verbose) log.LogInfo("Verifying Signed Data...");
    Pkcs7 p7;
    bool loaded;
    {
        LogContextExitor ctx(log, "loadPkcs7Der_1");
        loaded = p7.loadPkcs7DerTaking(node.getBodyBuffer(), log, verbose);
    }
    if (!loaded) {
        log.LogError("Failed to create PKCS7 from DER.");
        failSignature(info);
        p7.takeDer(node.getBodyBuffer());
        return;
    }
    DataBuffer content;
    const bool ok = p7.verifyOpaque(content, certs, log, verbose);
    recordSigners(p7, info, log);
    if (!ok) {
        log.LogError("Failed to verify signature (Unwrap Signed Data)");
        failSignature(info);
        p7.takeDer(node.getBodyBuffer());
        return;
    }
    requireTrustedSigners(p7, info, log);
    DataBuffer der;
    p7.takeDer(der);
    auto inner = std::make_unique<MimeMessage2>();
    // Content that does not read leaves the protected part as it came.
    if (!readGivenUp(content, *inner, log, verbose)) {
        node.getBodyBuffer().takeFrom(der);
        return;
    }
    der.freeData();
    node.replaceWithContent(inner.release());
}

void replaceEncryptedWithDecrypted(MimeMessage2& node, DataBuffer& content, UnwrapInfo& info,
                                   SystemCerts& certs, LogBase& log, bool verbose) {
    StringBuffer name;
    node.getName(name);
    if (name.containsChar('.')) {
        StringBuffer type;
        contentTypeForFileName(name.getString(), type, nullptr);
        if (type.getSize() != 0 && !type.containsIgnoreCase("mime")) {
            log.LogInfo("Unwrapped non-MIME document.");
            log.LogData("name", name.getString());
            log.LogData("contentType", type.getString());
            DataBuffer withHeader;
            StringBuffer line;
            line.append("Content-Type: ");
            line.appendSb(type);
            line.append("\r\n\r\n");
            withHeader.append(line.getString(), static_cast<uint32_t>(line.getSize()));
            withHeader.appendDb(content);
            content.takeFrom(withHeader);
        }
    }
    auto inner = std::make_unique<MimeMessage2>();
    (void)readGivenUp(content, *inner, log, verbose); // what does not read is an empty part
    // Signed, then encrypted.
    if (layerKind(*inner, false) == Pkcs7::kSignedData) {
        LogContextExitor ctx(log, "unwrapSignedData_2");
        unwrapSignedData(*inner, info, certs, log, verbose);
    }
    node.replaceWithContent(inner.release());
}

// Returns whether the layer opened.
bool unwrapEncrypted(MimeMessage2& node, UnwrapInfo& info, SystemCerts& certs, LogBase& log,
                     bool verbose) {
    info.securityFound = true;
    if (verbose) log.LogInfo("PKCS7 unenvelope...");
    Pkcs7 p7;
    bool loaded;
    {
        LogContextExitor ctx(log, "loadPkcs7Der_3");
        loaded = p7.loadPkcs7DerTaking(node.getBodyBuffer(), log, verbose);
    }
    bool ok = false;
    DataBuffer content;
    std::unique_ptr<Certificate> cert;
    if (!loaded) {
        log.LogError("Not PKCS7 DER");
    } else {
        DataBuffer certDer;
        bool keyNotExportable = false;
        ok = p7.unenvelope(certs, content, certDer, keyNotExportable, log, verbose);
        if (!ok && keyNotExportable) {
            log.LogInfo("Decrypting using CryptoAPI to avoid private key export");
            LogContextExitor ctx(log, "msDecrypt2");
            content.clear();
            ok = msDecrypt1(p7.der(), content, cert, log);
        }
        if (!ok) log.LogError("Failed to decrypt message");
        if (certDer.getSize() != 0 && !cert) {
            LogContextExitor ctx(log, "createCertFroMDer");
            cert = Certificate::createFromDer(certDer, verbose, log);
        }
        info.encryptedLayers++;
    }
    if (cert) {
        XString issuer, subject;
        cert->getIssuerDN(issuer, log);
        cert->getSubjectDN(subject, log);
        log.LogData("decrypt_cert_issuer", issuer.getUtf8());
        log.LogData("decrypt_cert_subject", subject.getUtf8());
        info.decryptCerts.appendPtr(cert.release());
    }
    if (!ok) {
        p7.takeDer(node.getBodyBuffer());
        info.allDecrypted = false;
        return false;
    }
    // The envelope goes before what it held is read.
    p7.clear();
    LogContextExitor ctx(log, "replaceEncryptedWithDecrypted");
    replaceEncryptedWithDecrypted(node, content, info, certs, log, verbose);
    return true;
}

// A signed part whose bytes the reader did not keep (other readers might read
// other parts from them) is written anew: its signature would no longer
// verify, so it goes on without it, as its content alone.
void dropSignature(MimeMessage2& node, LogBase& log) {
    if (node.getNumParts() != 2) return;
    const int32_t sigIndex = isSignatureType(node.getPart(1)) ? 1 : 0;
    if (!isSignatureType(node.getPart(sigIndex)) || node.getPart(1 - sigIndex) == nullptr) return;
    log.LogInfo("A signed part's bytes cannot go on exactly as they came, and written anew its "
                "signature would no longer verify: it goes on without its signature.");
    MimeMessage2* second = node.removePartAt(1);
    MimeMessage2* first = node.removePartAt(0);
    MimeMessage2* content = sigIndex == 1 ? first : second;
    delete (sigIndex == 1 ? second : first);
    DataBuffer spent;
    content->takeRawBytes(spent);
    node.replaceWithContent(content);
}

// Counts the signed and encrypted layers of a part of the message without
// opening them: opened, they would be sent, saved and copied in clear or
// without their signature.
void notePartLayers(MimeMessage2& node, UnwrapInfo& info, LogBase& log, int32_t depth) {
    if (node.isMultipartSigned()) {
        countSignedLayer(info, false);
        if (node.signedBody() != nullptr) return;
        dropSignature(node, log);
        if (node.isMultipartSigned()) return;
    }
    const int32_t kind = layerKind(node, false);
    if (kind == Pkcs7::kSignedData) {
        countSignedLayer(info, false);
        return;
    }
    if (kind == Pkcs7::kEnvelopedData) {
        info.securityFound = true;
        info.encryptedPartLayers++;
        return;
    }
    if (node.hasDeferredParts() || depth >= MimeMessage2::kMaxNesting) return;
    for (int32_t i = 0; i < node.getNumParts(); ++i)
        if (MimeMessage2* c = node.getPart(i)) notePartLayers(*c, info, log, depth + 1);
}

// The node is the message itself (no multipart that is not a layer lies
// between it and the top), so what is opened here speaks for the message.
void unwrapAt(MimeMessage2& node, UnwrapInfo& info, SystemCerts& certs, LogBase& log,
              bool verbose) {
    if (verbose) log.EnterContext("unwrapSecurity", true);
    const bool groupWise = mailerIsGroupWise(node);
    if (groupWise) log.LogInfo("X-Mailer is GroupWise...");
    bool openedEnvelope = false;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool goOn;
        const int32_t kind = layerKind(node, groupWise && openedEnvelope);
        if (kind != 0 && carriesUserFile(node)) {
            // A file the sender attached, not a layer of the message: it
            // stays as it came, an attachment.
            log.LogInfo("The message is a signed or encrypted file, not a layer around a "
                        "message: it is kept as it came, as an attachment.");
            notePartLayers(node, info, log, 0);
            break;
        }
        if (node.isMultipartSigned()) {
            log.LogInfo("Unwrapping multipart/signed...");
            LogContextExitor ctx(log, "unwrapMultipartSigned");
            const bool before = info.allSignaturesVerified;
            unwrapMultipartSigned(node, info, certs, log, verbose);
            // A failure ends the passes (flags only ever clear); an untrusted
            // signer does not stop the layers inside from opening.
            goOn = before && info.allSignaturesVerified;
        } else if (kind == Pkcs7::kEnvelopedData) {
            log.LogInfo("Unwrapping encrypted...");
            LogContextExitor ctx(log, "unwrapEncrypted");
            goOn = unwrapEncrypted(node, info, certs, log, verbose);
            openedEnvelope = openedEnvelope || goOn;
        } else if (kind == Pkcs7::kSignedData) {
            log.LogInfo(layerKind(node, false) == Pkcs7::kSignedData
                            ? "Unwrapping signed data..."
                            : "Unwrapping signed data (2)...");
            LogContextExitor ctx(log, "unwrapSignedData");
            const bool before = info.allSignaturesVerified;
            unwrapSignedData(node, info, certs, log, verbose);
            goOn = before && info.allSignaturesVerified;
        } else {
            // Parts the reader left waiting name no S/MIME type: there is
            // nothing among them to note, and reading them here would undo
            // the saving of their waiting.
            if (node.hasDeferredParts()) break;
            // Below a multipart that is not itself signed or encrypted, each
            // part is a part of the message, not the message: its layers stay
            // shut and go on exactly as they came.
            for (int32_t i = 0; i < node.getNumParts(); ++i)
                if (MimeMessage2* c = node.getPart(i)) notePartLayers(*c, info, log, 0);
            break;
        }
        if (!goOn) break;
    }
    if (verbose) (void)log.LeaveContext(); // log bookkeeping, nothing to act on
}

} // namespace

void unwrapSecurityTop(MimeMessage2& node, UnwrapInfo& info, SystemCerts& certs, LogBase& log,
                       bool verbose) {
    info.securityFound = false;
    info.allSignaturesValid = true;
    info.allSignaturesVerified = true;
    info.allDecrypted = true;
    info.signedLayers = 0;
    info.signedPartLayers = 0;
    info.encryptedLayers = 0;
    info.encryptedPartLayers = 0;
    unwrapSecurity(node, info, certs, log, verbose);
    if (info.signedLayers == 0 && info.signedPartLayers > 0)
        log.LogInfo("Only part of the message is signed: a signed part inside a multipart that "
                    "is not signed says nothing of the rest, so the message is not taken as "
                    "signed; the part is kept as it came.");
    if (info.encryptedLayers == 0 && info.allDecrypted && info.encryptedPartLayers > 0)
        log.LogInfo("Only part of the message was encrypted: an encrypted part inside a "
                    "multipart that is not encrypted says nothing of the rest, so the message is "
                    "not taken as encrypted; the part is kept as it came, unopened.");
    // "Valid" needs the message itself signed, by the sender.
    if (info.signedLayers == 0)
        info.allSignaturesValid = false;
    else if (info.allSignaturesValid)
        requireSignerForFrom(node, info, log);
}

void unwrapSecurity(MimeMessage2& node, UnwrapInfo& info, SystemCerts& certs, LogBase& log,
                    bool verbose) {
    unwrapAt(node, info, certs, log, verbose);
}

bool carriesUserFile(const MimeMessage2& node) {
    if (!isPkcs7Mime(node)) return false;
    StringBuffer name, filename;
    node.getName(name);
    node.getFilename(filename);
    return namesUserFile(name) || namesUserFile(filename);
}

bool opensForReading(const MimeMessage2& node) {
    return isPkcs7Mime(node) && !carriesUserFile(node);
}

bool openForReading(MimeMessage2& node, SystemCerts& certs) {
    if (!opensForReading(node)) return false;
    // What it gives is for the reader's eyes only: nothing counts for the
    // message, and a layer that does not open says so where it is counted.
    UnwrapInfo scratch;
    LogNull quiet;
    unwrapAt(node, scratch, certs, quiet, false);
    return !isPkcs7Mime(node);
}

} // namespace tessaro
