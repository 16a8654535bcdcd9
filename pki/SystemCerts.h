#pragma once

#include "core/TessaroObject.h"
#include "core/text/DataBuffer.h"
#include "pki/store/CertFields.h"

#include <memory>
#include <vector>

namespace tessaro {

class Certificate;
class CertificateStore;
class ExtPtrArray;
class LogBase;
class TessaroX509;

// Finds certificates, their keys and their issuers across the eight stores
// (MY, AddressBook, CA, ROOT; user and machine) and builds chains. Stores open read-only on first
// need, in user/machine pairs, and stay open for the object's life; one that fails to open is tried
// again next time.
class SystemCerts : public TessaroObject {
public:
    SystemCerts();
    ~SystemCerts() override;

    SystemCerts(const SystemCerts&) = delete;
    SystemCerts& operator=(const SystemCerts&) = delete;

    // By serial (hex) and issuer CN, MY first and ROOT last. With the key
    // required, a match whose key cannot be had ends the search (refused
    // tells that the key exists but may not leave its store).
    [[nodiscard]] std::unique_ptr<Certificate>
    SearchRegistryCertificateStores(const char* serialHex, const char* issuerCn,
                                    bool needPrivateKey, bool& refused, LogBase& log, bool verbose);
    bool findCertAndPrivateKey(const char* serialHex, const char* issuerCn, DataBuffer& keyDer,
                               DataBuffer* certDer, bool& refused, LogBase& log, bool verbose);
    bool findCertDer(const char* serialHex, const char* issuerCn, DataBuffer& certDer, LogBase& log,
                     bool verbose);
    // MY stores, current user first; certificates inside their validity
    // period first, and only those fit for the use (CertificateStore::findByEmail).
    [[nodiscard]] std::unique_ptr<Certificate> findCertByEmail(const char* email, MailUse use,
                                                               LogBase& log);
    [[nodiscard]] std::unique_ptr<Certificate>
    FindIssuerByCommonNameAndAuthKeyId(Certificate& cert, LogBase& log, bool verbose);
    [[nodiscard]] std::unique_ptr<Certificate> FindIssuerInMsCertStores(Certificate& cert,
                                                                        LogBase& log, bool verbose);

    // Appends the issuers of start up to a self-issued root (the root only
    // with includeRoot). True with completed false when an issuer is
    // missing or the chain would loop or grow past kMaxChainLength; false
    // when a signature does not verify. completed also requires that the
    // root came from a ROOT store.
    [[nodiscard]] bool BuildCertChain(Certificate* start, bool includeRoot,
                                      std::vector<std::unique_ptr<Certificate>>& chain,
                                      bool& completed, LogBase& log, bool verbose);
    static constexpr int kMaxChainLength = 16;

    void openAddressBookStores(LogBase& log);

private:
    enum Slot {
        MyUser,
        MyMachine,
        AbUser,
        AbMachine,
        CaUser,
        CaMachine,
        RootUser,
        RootMachine,
        Count
    };
    void openPair(Slot user, LogBase& log);
    [[nodiscard]] std::unique_ptr<Certificate> findIssuer(Certificate& cert, bool byNameAndKeyId,
                                                          LogBase& log, bool verbose);
    // Whether the DER is one of the certificates of a ROOT store.
    bool isInRootStore(const DataBuffer& der, LogBase& log);

    std::unique_ptr<CertificateStore> m_stores[Count];
};

// A certificate entry of client-certificate lists: certificate DER and
// private-key DER (wiped at destruction), with a parsed form made on demand.
class XCert : public TessaroObject {
public:
    XCert();
    ~XCert() override;

    XCert(const XCert&) = delete;
    XCert& operator=(const XCert&) = delete;

    DataBuffer m_privateKeyDer;
    DataBuffer m_certDer;
    std::unique_ptr<Certificate> m_certificate;

    void getPrivateKeyDer(DataBuffer& out) const;
    void getCertDer(DataBuffer& out) const;
    // Made on first use from the certificate DER; null when there is none.
    TessaroX509* getX509();
    [[nodiscard]] XCert* clone() const;

private:
    std::unique_ptr<TessaroX509> m_x509;
};

// Replaces the destination's entries with clones of the source's.
void copyXCertList(const ExtPtrArray* source, ExtPtrArray* destination);

} // namespace tessaro
