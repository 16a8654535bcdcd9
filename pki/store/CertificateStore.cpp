/*
 * Opens certificate stores as lists of shared certificate contexts and searches those lists in
 * store order. The named openers all go through openStore, which reads the files, builds a context
 * per certificate and takes the CA bundle's contexts from a version shared by the whole process.
 * The searches compare fields from each context and wrap the first match in a new MsCertificate,
 * so a result outlives the store. Text searches rely on the name format made in CertFields.cpp,
 * with a comma added at the end; findIssuerOf compares encoded names instead.
 */
#include "pki/store/CertificateStore.h"

#include "core/log/LogBase.h"
#include "core/text/XString.h"
#include "pki/x509/CertNames.h"
#include "platform/certstore.h"

#include <cstring>
#include <mutex>
#include <string>

namespace tessaro {

namespace {

// The certificates of one store file, each with the file's key when it is
// the only one.
void appendStoreFile(const platform::StoreFile& f, bool localMachine,
                     std::vector<CertContextPtr>& out) {
    std::vector<std::vector<uint8_t>> ders;
    certificatesFromFile(f.certBytes, ders);
    for (auto& der : ders) {
        auto ctx = std::make_shared<CertContext>();
        ctx->der = std::move(der);
        // A key file belongs to a file holding one certificate only.
        if (ders.size() == 1) {
            // With two or more certificates in the file none gets the key, so findByEmail cannot
            // pick them for signing.
            ctx->keyPath = f.keyPath;
            // A copy of its own: openStore overwrites the file's buffer once this function has
            // returned.
            ctx->keyBytes = f.keyBytes;
            ctx->keyNotExportable = f.keyNotExportable;
        }
        ctx->machineStore = localMachine;
        out.push_back(std::move(ctx));
    }
}

// The system CA bundle's certificates as last read: every TLS handshake
// opens the ROOT stores to check its server, and the bundle is large. It is
// read again only when its path, size or modification time differ. A
// version, once made, never changes (contexts read their fields once, under
// their own guard), so threads share it freely; the mutex guards which
// version is current.
struct BundleVersion {
    platform::StoreFile file; // path and stamp, no bytes
    std::vector<CertContextPtr> certs;
};

std::mutex g_bundleMutex;
std::shared_ptr<const BundleVersion> g_bundle;

// The returned pointer shares ownership, so a version stays alive for its user even when another
// thread makes a newer one current.
std::shared_ptr<const BundleVersion> currentBundle() {
    std::lock_guard<std::mutex> lock(g_bundleMutex);
    return g_bundle;
}

// The bundle entry's certificates: the held version's when the file is
// unchanged, else a new version made from the bytes read, which later
// stores share.
std::shared_ptr<const BundleVersion> bundleFor(const platform::StoreFile& f,
                                               std::shared_ptr<const BundleVersion> held) {
    // The unchanged mark was made against the held version, the one openStore passed to
    // readCertStore. Reading g_bundle again here could give a version that another thread put
    // there in the meantime.
    if (f.unchanged && held) return held;
    auto made = std::make_shared<BundleVersion>();
    made->file.path = f.path;
    made->file.stamp = f.stamp;
    made->file.isBundle = true;
    // Parsing happens outside the lock, so other threads can go on fetching the current version.
    // Two threads may each build one from the same file; both results are usable, and the last one
    // stored stays current. Bundle certificates are marked as machine store ones even when the
    // current user's store is opened.
    appendStoreFile(f, true, made->certs);
    std::lock_guard<std::mutex> lock(g_bundleMutex);
    g_bundle = made;
    return made;
}

} // namespace

CertificateStore::CertificateStore() = default;
CertificateStore::~CertificateStore() = default;

std::unique_ptr<CertificateStore> CertificateStore::openStore(bool localMachine, const char* name,
                                                              bool readOnly, LogBase* log) {
    std::vector<platform::StoreFile> files;
    // Write access is refused before any file is read, and each opener that ends here passes the
    // null on.
    if (!readOnly) {
        if (log) log->LogError("Certificate stores here are read-only.");
        return nullptr;
    }
    // Fetched once and kept to the end: readCertStore gets a pointer into it, and bundleFor needs
    // the very version the files were compared with.
    const std::shared_ptr<const BundleVersion> held = currentBundle();
    if (!platform::readCertStore(localMachine, name, files, held ? &held->file : nullptr)) {
        if (log) {
            log->LogError("Failed to open certificate store.");
            log->LogData("store", name);
        }
        return nullptr;
    }
    auto store = std::make_unique<CertificateStore>();
    store->m_open = true;
    store->m_registryRoot.setString(localMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER");
    for (auto& f : files) {
        if (f.isBundle) {
            const std::shared_ptr<const BundleVersion> bundle = bundleFor(f, held);
            // Copies pointers, not certificates; stores opened on the same version share its
            // contexts and the fields already read in them.
            store->m_certs.insert(store->m_certs.end(), bundle->certs.begin(), bundle->certs.end());
            continue;
        }
        appendStoreFile(f, localMachine, store->m_certs);
        // Must follow appendStoreFile, which copies the key into the context. Done earlier, the
        // context would receive zeros.
        std::fill(f.keyBytes.begin(), f.keyBytes.end(), '\0');
    }
    return store;
}

// Defines one opener per system store. The description is set only when openStore succeeded, and
// it later becomes the second half of getLocationText.
#define TS_SYSTEM_STORE(fn, machine, name, text)                                                   \
    std::unique_ptr<CertificateStore> CertificateStore::fn(bool readOnly, LogBase* log) {          \
        auto s = openStore(machine, name, readOnly, log);                                          \
        if (s) s->m_description.setString(text);                                                   \
        return s;                                                                                  \
    }

TS_SYSTEM_STORE(openCurrentUserMyStore, false, "MY", "[Current User Certificate Store]")
TS_SYSTEM_STORE(openLocalMachineMyStore, true, "MY", "[Local Machine Certificate Store]")
TS_SYSTEM_STORE(openCurrentUserCaStore, false, "CA", "[CA Current User Certificate Store]")
TS_SYSTEM_STORE(openLocalMachineCaStore, true, "CA", "[CA Local Machine Certificate Store]")
TS_SYSTEM_STORE(openCurrentUserRootStore, false, "ROOT", "[ROOT Current User Certificate Store]")
TS_SYSTEM_STORE(openLocalMachineRootStore, true, "ROOT", "[ROOT Local Machine Certificate Store]")
#undef TS_SYSTEM_STORE

namespace {

// The address book is the only registry store; its folder is named after
// the last component of the path.
const char* registryFolder(const char* path) {
    if (!path) return nullptr;
    // "Software/Microsoft/SystemCertificates/AddressBook" gives "AddressBook"; a path without a
    // slash is its own folder. A path ending in a slash gives an empty name, which both callers
    // turn into null without a log line.
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

std::unique_ptr<CertificateStore>
CertificateStore::openCurrentUserRegistryStore(const char* path, bool readOnly, LogBase* log) {
    const char* folder = registryFolder(path);
    if (!folder || !*folder) return nullptr;
    auto s = openStore(false, folder, readOnly, log);
    // The folder opens the store, but the whole path is kept as its description.
    if (s) s->m_description.setString(path);
    return s;
}

std::unique_ptr<CertificateStore>
CertificateStore::openLocalMachineRegistryStore(const char* path, bool readOnly, LogBase* log) {
    const char* folder = registryFolder(path);
    if (!folder || !*folder) return nullptr;
    auto s = openStore(true, folder, readOnly, log);
    if (s) s->m_description.setString(path);
    return s;
}

// For the current user's MY store this appends "(registry) HKEY_CURRENT_USER/[Current User
// Certificate Store]".
void CertificateStore::getLocationText(StringBuffer& out) const {
    out.append("(registry) ");
    out.appendSb(m_registryRoot);
    out.append("/");
    out.appendSb(m_description);
}

// Compares whole encodings, so a renewed certificate with the same name and key does not count as
// held.
bool CertificateStore::containsDer(const DataBuffer& der) const {
    for (const auto& ctx : m_certs)
        if (der.equalsBytes(ctx->der.data(), static_cast<uint32_t>(ctx->der.size()))) return true;
    return false;
}

std::unique_ptr<MsCertificate> CertificateStore::FindCertBySerialAndIssuerCN(const char* serialHex,
                                                                             const char* issuerCn,
                                                                             LogBase& log,
                                                                             bool verbose) {
    if (!m_open || !serialHex || !issuerCn) return nullptr;
    // The closing comma ends the value: "CN=Bob," does not match "CN=Bobby,". The issuer text gets
    // a comma of its own below, so that its last RDN can match as well.
    const std::string wanted = std::string("CN=") + issuerCn + ",";
    if (verbose) {
        log.EnterContext("FindCertBySerialAndIssuerCN", true);
        StringBuffer where;
        getLocationText(where);
        log.LogData("CertStoreLocation", where.getString());
        log.LogData("serialNumberToFind", serialHex);
        log.LogData("stringToFind", wanted.c_str());
        log.LogInfo("----");
    }
    std::unique_ptr<MsCertificate> found;
    for (const auto& ctx : m_certs) {
        XString serial;
        MsCertificate::getSerialHex(ctx.get(), serial);
        if (verbose) log.LogData("serialNumber", serial.getUtf8());
        // Hex case does not matter, so "0A1B" finds "0a1b"; the issuer search further down is
        // case-sensitive. A serial is unique only within one issuer, so a match here is not yet
        // enough.
        if (!serial.equalsIgnoreCaseUtf8(serialHex)) continue;
        if (verbose) log.LogInfo("Found certificate with matching serial number!");
        std::string issuer = ctx->fields().issuerX500 + ",";
        if (verbose) log.LogData("IssuerX500", issuer.c_str());
        if (issuer.find(wanted) == std::string::npos) continue;
        if (verbose) log.LogInfo("Found matching certificate.");
        found = std::make_unique<MsCertificate>(ctx);
        // Leaves the loop instead of returning, so that the log context entered above is also
        // closed on success.
        break;
    }
    if (verbose) {
        if (!found) log.LogInfo("Did not find matching certificate.");
        (void)log.LeaveContext(); // log bookkeeping, nothing to act on
    }
    return found;
}

namespace {

// A looser test than unfitForMail: key type, key usage and Netscape type are not looked at.
bool usableForEmail(const CertContext& ctx) {
    const CertFields& f = ctx.fields();
    return !f.hasExtendedKeyUsage || f.secureEmailUsage;
}

// Whether the subject names the value under the key ("E", "CN", ...),
// plain or quoted.
bool subjectNames(const CertContext& ctx, const char* key, const std::string& value) {
    // In "CN=Bob, C=US," both "CN=Bob," and "C=US," are found, the last one thanks to the added
    // comma. The value Bob, Jr. is stored in quotes, so the second search finds it.
    const std::string subject = ctx.fields().subjectX500 + ",";
    return subject.find(std::string(key) + "=" + value + ",") != std::string::npos ||
           subject.find(std::string(key) + "=\"" + value + "\",") != std::string::npos;
}

// The certificate's address whole, never cut at a NUL.
bool sanNames(const CertContext& ctx, const XString& email) {
    return certnames::mailboxMatches(ctx.fields().sanEmail, email.getUtf8());
}

} // namespace

std::unique_ptr<MsCertificate> CertificateStore::findByEmail(const XString& email,
                                                             bool outsideValidity, MailUse use,
                                                             LogBase& log) {
    if (!m_open) {
        log.LogError("No certificate store opened.");
        return nullptr;
    }
    const std::string value = email.getUtf8();
    // A signer needs its key at hand; readers refuse a certificate unfit for
    // the use. The subject's address is looked at first, then the
    // alternative names.
    const auto fits = [&](const CertContext& ctx) {
        // The validity test is an equality, not a filter for valid ones: with outsideValidity
        // true, only certificates outside their period fit, and a current one is passed over.
        return MsCertificate::isOutsideValidity(&ctx) == outsideValidity &&
               unfitForMail(ctx.fields(), use) == nullptr &&
               (use != MailUse::Signing || !ctx.keyBytes.empty());
    };
    // The passes are the outer loop, so a subject match late in the store wins over an alternative
    // name match near its start. A matching certificate that does not fit is skipped and the
    // search goes on.
    for (bool bySubject : {true, false})
        for (const auto& ctx : m_certs)
            if ((bySubject ? subjectNames(*ctx, "E", value) : sanNames(*ctx, email)) && fits(*ctx))
                return std::make_unique<MsCertificate>(ctx);
    return nullptr;
}

std::unique_ptr<MsCertificate>
CertificateStore::findBySubjectPart(const char* key, const XString& value, bool outsideValidity,
                                    bool requireSecureEmail, LogBase& log, bool verbose) {
    if (!m_open) {
        log.LogError("No certificate store opened.");
        return nullptr;
    }
    const std::string v = value.getUtf8();
    for (const auto& ctx : m_certs) {
        // Runs before the logging, so the verbose log lists only subjects on the wanted side of
        // the validity period.
        if (MsCertificate::isOutsideValidity(ctx.get()) != outsideValidity) continue;
        if (verbose) log.LogData("subjectX500", (ctx->fields().subjectX500 + ",").c_str());
        if (!subjectNames(*ctx, key, v)) continue;
        if (requireSecureEmail && !usableForEmail(*ctx)) {
            if (verbose) log.LogInfo("Skipping because cert is not for secure email...");
            continue;
        }
        // The first match in store order wins; later ones are not compared for a longer validity
        // or a key.
        return std::make_unique<MsCertificate>(ctx);
    }
    return nullptr;
}

std::unique_ptr<MsCertificate>
CertificateStore::findBySubjectCnAndKeyId(const XString& cn, const DataBuffer& keyId,
                                          bool acceptSelfIssued, LogBase& log, bool verbose) {
    if (!m_open) {
        log.LogError("No certificate store opened.");
        return nullptr;
    }
    const std::string name = cn.getUtf8();
    const std::string plain = "CN=" + name + ",";
    // nameText quotes a name that holds a comma or another special character, so both spellings
    // are searched.
    const std::string quotedForm = "CN=\"" + name + "\",";
    for (const auto& ctx : m_certs) {
        const CertFields& f = ctx->fields();
        const std::string subject = f.subjectX500 + ",";
        if (verbose) log.LogData("subjectX500", subject.c_str());
        if (subject.find(plain) == std::string::npos &&
            subject.find(quotedForm) == std::string::npos)
            continue;
        // Several certificates may carry one common name, for instance after a key change; the key
        // identifier tells them apart and must match in full.
        if (!keyId.equalsBytes(f.subjectKeyId.data(),
                               static_cast<uint32_t>(f.subjectKeyId.size()))) {
            if (verbose) log.LogInfo("Skipping because subject key identifier does not match.");
            continue;
        }
        // Judged by equal name texts alone, without checking a signature. Roots fall under this,
        // so a caller looking for one has to accept self-issued certificates.
        if (!acceptSelfIssued && f.issuerX500 == f.subjectX500) {
            if (verbose) log.LogInfo("Skipping because cert is self-issued.");
            continue;
        }
        return std::make_unique<MsCertificate>(ctx);
    }
    return nullptr;
}

// Matches by name and key identifier; no signature or validity period is checked, so the result is
// a candidate issuer. For a self-issued subject it can be that same certificate, so a loop
// climbing a chain needs its own end test.
std::unique_ptr<MsCertificate> CertificateStore::findIssuerOf(const MsCertificate& subject,
                                                              LogBase& log) {
    if (!m_open || !subject.context()) return nullptr;
    const CertFields& s = subject.context()->fields();
    if (!s.parsed) return nullptr;
    for (const auto& ctx : m_certs) {
        const CertFields& f = ctx->fields();
        // Encoded names are stricter than their texts: the same common name as PrintableString and
        // as UTF8String reads alike but differs in its tag byte. Unparsed contexts are skipped
        // because their name is empty.
        if (!f.parsed || f.subjectNameDer != s.issuerNameDer) continue;
        // A missing identifier on either side leaves the name to decide. When both exist and
        // differ, the search goes on, which separates two CA certificates of one name with
        // different keys.
        if (!s.authorityKeyId.empty() && !f.subjectKeyId.empty() &&
            s.authorityKeyId != f.subjectKeyId)
            continue;
        return std::make_unique<MsCertificate>(ctx);
    }
    return nullptr;
}

} // namespace tessaro
