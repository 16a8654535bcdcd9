/*
 * Finds certificates, private keys and issuers in the MY, AddressBook, CA and ROOT stores of the
 * user and the machine. Stores are opened in user and machine pairs when a search first needs them
 * and then stay in m_stores, which all searches share. A search turns its store hit into a new
 * Certificate for the caller, or gives null. BuildCertChain repeats the issuer searches link by
 * link, checks each signature, and reports reaching a trusted root separately from its return
 * value. XCert carries a certificate together with its key bytes, and copyXCertList duplicates
 * lists of them.
 */
#include "pki/SystemCerts.h"

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "pki/Certificate.h"
#include "pki/store/CertificateStore.h"
#include "pki/store/MsCertificate.h"
#include "pki/x509/TessaroX509.h"

#include <set>
#include <string>

namespace tessaro {

namespace {

const char* kAddressBookPath = "Software/Microsoft/SystemCertificates/AddressBook";

// Log texts for one store. The table below is indexed directly by slot, with each machine entry
// right after its user entry, so its order must change together with the slot order.
struct StoreNames {
    const char* found;
    const char* notFound;
    const char* issuer;
};

// By slot: MY, AddressBook, CA, ROOT of the user, then of the machine.
const StoreNames kNames[] = {
    {"Found match in MY current-user certificate store.",
     "No match found in MY current-user certificate store.",
     "Found issuer in MY current-user cert store."},
    {"Found match in MY local-machine certificate store.",
     "No match found in MY local-machine certificate store.",
     "Found issuer in MY local-machine cert store."},
    {"Found match in AddressBook current-user certificate store.",
     "No match found in AddressBook current-user certificate store.",
     "Found issuer in AddressBook current-user cert store."},
    {"Found match in AddressBook local-machine certificate store.",
     "No match found in AddressBook local-machine certificate store.",
     "Found issuer in AddressBook local-machine cert store."},
    {"Found match in CA current-user certificate store.",
     "No match found in CA current-user certificate store.",
     "Found issuer in CA current-user cert store."},
    {"Found match in CA local-machine certificate store.",
     "No match found in CA local-machine certificate store.",
     "Found issuer in CA local-machine cert store."},
    {"Found match in ROOT current-user certificate store.",
     "No match found in ROOT current-user certificate store.",
     "Found issuer in ROOT current-user cert store."},
    {"Found match in ROOT local-machine certificate store.",
     "No match found in ROOT local-machine certificate store.",
     "Found issuer in ROOT local-machine cert store."},
};

} // namespace

SystemCerts::SystemCerts() = default;
SystemCerts::~SystemCerts() = default;

// Opens a user store and the machine store in the slot after it. The argument must be the user
// slot of a pair; a machine slot would pair it with the next kind of store. A store already open
// is kept, and one that failed to open stays null and is tried again on the next call, so callers
// must check for null.
void SystemCerts::openPair(Slot user, LogBase& log) {
    const Slot machine = static_cast<Slot>(user + 1);
    auto open = [&](Slot s) -> std::unique_ptr<CertificateStore> {
        switch (s) {
        case MyUser:
            return CertificateStore::openCurrentUserMyStore(true, &log);
        case MyMachine:
            return CertificateStore::openLocalMachineMyStore(true, &log);
        case AbUser:
            return CertificateStore::openCurrentUserRegistryStore(kAddressBookPath, true, &log);
        case AbMachine:
            return CertificateStore::openLocalMachineRegistryStore(kAddressBookPath, true, &log);
        case CaUser:
            return CertificateStore::openCurrentUserCaStore(true, &log);
        case CaMachine:
            return CertificateStore::openLocalMachineCaStore(true, &log);
        case RootUser:
            return CertificateStore::openCurrentUserRootStore(true, &log);
        case RootMachine:
            return CertificateStore::openLocalMachineRootStore(true, &log);
        default:
            return nullptr;
        }
    };
    if (!m_stores[user]) m_stores[user] = open(user);
    if (!m_stores[machine]) m_stores[machine] = open(machine);
}

void SystemCerts::openAddressBookStores(LogBase& log) {
    openPair(AbUser, log);
}

// Walks the slots in order and stops at the first store with a match. When a key is needed and
// that match cannot supply one, the search ends with null instead of trying later stores; refused
// then carries what the export attempt reported.
std::unique_ptr<Certificate>
SystemCerts::SearchRegistryCertificateStores(const char* serialHex, const char* issuerCn,
                                             bool needPrivateKey, bool& refused, LogBase& log,
                                             bool verbose) {
    refused = false;
    if (verbose) {
        log.EnterContext("SearchRegistryCertificateStores", true);
        log.LogData("certSerialNumber", serialHex ? serialHex : "");
        log.LogData("certIssuerCN", issuerCn ? issuerCn : "");
        log.LogDataLong("needPrivateKey", needPrivateKey ? 1 : 0);
    }
    std::unique_ptr<Certificate> result;
    // Opening problems go to this silent log, because a missing store is simply skipped.
    LogNull quiet;
    for (int s = MyUser; s < Count; ++s) {
        // Even slots are the user halves, so opening at each even slot readies both stores of a
        // pair just before they are searched. A match in an early pair leaves the later pairs
        // unopened.
        if (s % 2 == 0) openPair(static_cast<Slot>(s), quiet);
        if (!m_stores[s]) continue;
        auto found = m_stores[s]->FindCertBySerialAndIssuerCN(serialHex, issuerCn, log, verbose);
        if (!found) {
            if (verbose) log.LogInfo(kNames[s].notFound);
            continue;
        }
        if (needPrivateKey) {
            if (!found->canAcquirePrivateKey(log)) {
                log.LogError("Found matching certificate, but no private key is available.");
                break;
            }
            found->logKeyProvider(log);
            // A trial export that only shows whether the key can be had. The bytes are wiped at
            // once, whether or not it worked, and the certificate built below obtains its own
            // copy.
            DataBuffer scratch;
            const bool ok = found->exportPrivateKey(scratch, refused, log);
            scratch.secureClear();
            if (!ok) {
                log.LogInfo("Found matching certificate, but no private key accessible.");
                break;
            }
        }
        if (verbose) log.LogInfo(kNames[s].found);
        result = Certificate::createFromMsCertificate(std::move(found), log);
        break;
    }
    if (verbose) (void)log.LeaveContext(); // log bookkeeping, nothing to act on
    return result;
}

// Both outputs are reset first, so an early failure leaves no key from a previous call in keyDer.
// The search already insists on an exportable key, and the key is then read from the certificate
// it returns. certDer may be null when only the key is wanted; when it is given, success also
// requires a non-empty DER.
bool SystemCerts::findCertAndPrivateKey(const char* serialHex, const char* issuerCn,
                                        DataBuffer& keyDer, DataBuffer* certDer, bool& refused,
                                        LogBase& log, bool verbose) {
    keyDer.secureClear();
    refused = false;
    auto cert = SearchRegistryCertificateStores(serialHex, issuerCn, true, refused, log, verbose);
    if (!cert) return false;
    bool keyRefused = false;
    if (!cert->getPrivateKeyDer(keyDer, keyRefused, log)) {
        log.LogError("No private key available");
        return false;
    }
    if (certDer) {
        certDer->clear();
        cert->getDer(*certDer, log);
        return certDer->getSize() > 0;
    }
    return true;
}

bool SystemCerts::findCertDer(const char* serialHex, const char* issuerCn, DataBuffer& certDer,
                              LogBase& log, bool verbose) {
    certDer.clear();
    // Needed only to fill the parameter; no key is asked for, so the search leaves it false.
    bool refused = false;
    auto cert = SearchRegistryCertificateStores(serialHex, issuerCn, false, refused, log, verbose);
    return cert && cert->getDer(certDer, log);
}

// Looks in the MY stores only, in up to four steps: user then machine for valid certificates, then
// user then machine for the others. An expired match in the user store therefore loses to a valid
// one in the machine store.
std::unique_ptr<Certificate> SystemCerts::findCertByEmail(const char* email, MailUse use,
                                                          LogBase& log) {
    if (!email) return nullptr;
    LogNull quiet;
    openPair(MyUser, quiet);
    XString e;
    e.appendUtf8(email);
    // Valid certificates first, whichever store holds them; one outside its
    // validity period only when no store holds a valid one.
    for (bool outside : {false, true}) {
        for (Slot s : {MyUser, MyMachine}) {
            if (!m_stores[s]) continue;
            if (auto found = m_stores[s]->findByEmail(e, outside, use, log))
                return Certificate::createFromMsCertificate(std::move(found), log);
        }
    }
    return nullptr;
}

// Shared search behind the two public issuer lookups. With byNameAndKeyId set it matches the
// issuer's common name and authority key id; otherwise each store is asked for the issuer of the
// store context. Either way the certificate must yield a context first, and without one the result
// is null.
std::unique_ptr<Certificate> SystemCerts::findIssuer(Certificate& cert, bool byNameAndKeyId,
                                                     LogBase& log, bool verbose) {
    MsCertificate* ms = cert.getMsCertificate(log);
    if (!ms) return nullptr;
    // Held by pointer so that the log context opens only in verbose mode yet still closes on every
    // return below.
    std::unique_ptr<LogContextExitor> context;
    if (verbose) {
        context = std::make_unique<LogContextExitor>(log, byNameAndKeyId
                                                              ? "FindIssuerByCommonNameAndAuthKeyId"
                                                              : "FindIssuerInMsCertStores");
        XString dn;
        cert.getSubjectDN(dn, log);
        log.LogData("FindIssuerForCertDN", dn.getUtf8());
    }
    DataBuffer keyId;
    XString issuerCn;
    if (byNameAndKeyId) {
        // Neither result is checked: a certificate lacking one of these leaves the value empty,
        // and the store search decides what to make of it.
        cert.getAuthorityKeyId(keyId, log);
        cert.getIssuerPart("CN", issuerCn, log);
        if (verbose) {
            log.LogDataHex("authorityKeyIdentifier", keyId.getData(), keyId.getSize());
            log.LogData("issuerCN", issuerCn.getUtf8());
        }
    }
    // The order decides which issuer wins when several stores hold one: CA stores come before
    // ROOT, then MY, then AddressBook. Self-issued certificates are not accepted from CA or
    // AddressBook, so a root copied there is passed over and the search goes on to the ROOT
    // stores.
    static const struct {
        Slot slot;
        bool acceptSelfIssued;
    } order[] = {{CaUser, false}, {CaMachine, false}, {RootUser, true}, {RootMachine, true},
                 {MyUser, true},  {MyMachine, true},  {AbUser, false},  {AbMachine, false}};
    LogNull quiet;
    for (const auto& o : order) {
        // Rounds down to the user slot that openPair expects; slot 5, for example, gives 4.
        openPair(static_cast<Slot>(o.slot - (o.slot % 2)), quiet);
        CertificateStore* store = m_stores[o.slot].get();
        if (!store) continue;
        std::unique_ptr<MsCertificate> hit;
        if (byNameAndKeyId) {
            hit = store->findBySubjectCnAndKeyId(issuerCn, keyId, o.acceptSelfIssued, log, verbose);
        } else {
            hit = store->findIssuerOf(*ms, log);
            if (hit && !o.acceptSelfIssued) {
                const CertFields& f = hit->context()->fields();
                // Equal issuer and subject names count as self-issued here; no signature is
                // checked. Dropping the hit moves on to the next store, not to another candidate
                // in the same one.
                if (f.issuerX500 == f.subjectX500) hit.reset();
            }
        }
        if (!hit) continue;
        if (verbose) log.LogInfo(kNames[o.slot].issuer);
        return Certificate::createFromMsCertificate(std::move(hit), log);
    }
    if (verbose) log.LogInfo("Did not find the issuer certificate.");
    return nullptr;
}

std::unique_ptr<Certificate>
SystemCerts::FindIssuerByCommonNameAndAuthKeyId(Certificate& cert, LogBase& log, bool verbose) {
    return findIssuer(cert, true, log, verbose);
}

std::unique_ptr<Certificate> SystemCerts::FindIssuerInMsCertStores(Certificate& cert, LogBase& log,
                                                                   bool verbose) {
    return findIssuer(cert, false, log, verbose);
}

// Looks for the exact certificate by its DER, so another certificate that merely has the same name
// as a root does not count.
bool SystemCerts::isInRootStore(const DataBuffer& der, LogBase& log) {
    LogNull quiet;
    openPair(RootUser, quiet);
    for (Slot s : {RootUser, RootMachine})
        if (m_stores[s] && m_stores[s]->containsDer(der)) return true;
    return false;
}

// Appends the issuers of start to chain, without start itself. False means there was no start or a
// signature failed. True with completed false means the walk stopped early: no issuer found, too
// many links, a loop, or a root outside the ROOT stores. For A issued by B issued by root R, chain
// receives B and R with includeRoot, and B alone without it.
bool SystemCerts::BuildCertChain(Certificate* start, bool includeRoot,
                                 std::vector<std::unique_ptr<Certificate>>& chain, bool& completed,
                                 LogBase& log, bool verbose) {
    completed = false;
    LogContextExitor ctx(log, "BuildCertChain");
    if (!start) {
        log.LogError("No certificate to build a chain from.");
        return false;
    }
    XString dn;
    start->getSubjectDN(dn, log);
    log.LogData("startCert", dn.getUtf8());

    // Certificates already on the chain, by DER, so that issuer links that
    // loop end the walk.
    std::set<std::string> seen;
    auto key = [](Certificate& c) {
        const DataBuffer& d = c.der();
        return std::string(reinterpret_cast<const char*>(d.getData()), d.getSize());
    };
    seen.insert(key(*start));

    LogNull quiet;
    Certificate* current = start;
    std::unique_ptr<Certificate> root;
    for (int depth = 0;; ++depth) {
        if (depth >= kMaxChainLength) {
            log.LogInfo("Certificate chain is too long.");
            return true;
        }
        LogBase& searchLog = verbose ? log : static_cast<LogBase&>(quiet);
        std::unique_ptr<Certificate> issuer =
            FindIssuerByCommonNameAndAuthKeyId(*current, searchLog, verbose);
        // The key id search goes first; the store's own issuer search is the fallback when it
        // finds nothing.
        if (!issuer) issuer = FindIssuerInMsCertStores(*current, searchLog, verbose);
        if (!issuer) {
            log.LogInfo("Unable to build certificate chain to root.");
            return true;
        }
        bool ok = verbose ? current->verifyCertSignature(*issuer, log)
                          : current->verifyCertSignature(*issuer, quiet);
        // The quiet check failed, so it is run again only to put its details in the caller's log;
        // the outcome stays as it was.
        if (!ok && !verbose) current->verifyCertSignature(*issuer, log);
        if (!ok) {
            log.LogError("Certificate signature verification failed.");
            return false;
        }
        log.LogInfo("Certificate signature verified.");
        const bool selfIssued = issuer->isSelfIssued(quiet);
        // Self-issued issuers are exempt because a root is found as its own issuer. If start is
        // itself a root, its DER is already in the set, and without the exemption the walk would
        // be reported as a loop instead of ending properly.
        if (!selfIssued && !seen.insert(key(*issuer)).second) {
            log.LogInfo("Certificate chain loops back on itself.");
            return true;
        }
        // The root is left out of chain but kept alive in this local, because its own signature
        // and its store membership are still checked after the loop.
        if (selfIssued && !includeRoot) {
            root = std::move(issuer);
            break;
        }
        chain.push_back(std::move(issuer));
        // The pointer stays valid while chain grows, since the vector moves its unique_ptrs and
        // not the certificates they own.
        Certificate* added = chain.back().get();
        if (selfIssued) {
            root.reset();
            current = added;
            break;
        }
        XString next;
        added->getSubjectDN(next, log);
        log.LogData("nextCert", next.getUtf8());
        current = added;
    }
    log.LogInfo("Certificate chain completed to root.");
    Certificate* top = root ? root.get() : current;
    // Being self-issued only means that the names match, so the top certificate must also verify
    // with its own public key before it counts as a root.
    if (!top->verifyCertSignature(*top, log)) {
        log.LogError("Root (self-signed) certificate signature verification failed.");
        return false;
    }
    log.LogInfo("Root (self-signed) certificate signature verified.");
    // Trust needs the root in a ROOT store; a self-signed certificate found
    // elsewhere ends the chain without completing it.
    if (!isInRootStore(top->der(), quiet)) {
        log.LogInfo("The root certificate is not in a ROOT store.");
        return true;
    }
    completed = true;
    return true;
}

XCert::XCert() = default;

// Wipes the key bytes before the buffer releases its memory.
XCert::~XCert() {
    m_privateKeyDer.secureClear();
}

void XCert::getPrivateKeyDer(DataBuffer& out) const {
    out.secureClear();
    out.appendDb(m_privateKeyDer);
}

// Takes the first source present: the stored DER, then the parsed certificate, then the full
// Certificate. With none of them, out stays empty.
void XCert::getCertDer(DataBuffer& out) const {
    out.clear();
    if (m_certDer.getSize() > 0)
        out.appendDb(m_certDer);
    else if (m_x509)
        m_x509->getDer(out);
    else if (m_certificate)
        out.appendDb(m_certificate->der());
}

// Parses on first use and caches the result, which the XCert keeps owning. A failed parse is not
// cached, so the next call tries again.
TessaroX509* XCert::getX509() {
    if (m_x509) return m_x509.get();
    DataBuffer der;
    getCertDer(der);
    if (der.getSize() == 0) return nullptr;
    m_x509 = std::make_unique<TessaroX509>();
    LogNull quiet;
    if (!m_x509->loadDer(der, quiet, false)) {
        m_x509.reset();
        return nullptr;
    }
    return m_x509.get();
}

// The copy holds just the certificate DER and the key bytes, whichever source the DER came from;
// its parsed form is rebuilt when getX509 is called. The caller owns the returned object.
XCert* XCert::clone() const {
    auto* c = new XCert();
    getCertDer(c->m_certDer);
    c->m_privateKeyDer.appendDb(m_privateKeyDer);
    return c;
}

void copyXCertList(const ExtPtrArray* source, ExtPtrArray* destination) {
    // Copying a list onto itself must stop here, because emptying the destination would also empty
    // the source.
    if (!source || !destination || source == destination) return;
    destination->removeAllObjects();
    for (int32_t i = 0; i < source->getSize(); ++i) {
        auto* x = static_cast<XCert*>(source->elementAt(i));
        // Null entries are skipped, so positions can shift: a list of X, null, Y becomes X, Y. The
        // destination should own its items, since nothing else frees the clones.
        if (x) destination->appendPtr(x->clone());
    }
}

} // namespace tessaro
