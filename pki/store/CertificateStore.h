#pragma once

#include "core/TessaroObject.h"
#include "core/text/StringBuffer.h"
#include "pki/store/MsCertificate.h"

#include <memory>
#include <vector>

namespace tessaro {

class LogBase;
class XString;

// One open certificate store (of the file-backed stand-in in platform/), read
// once when opened, and its searches. Every search returns a new
// MsCertificate sharing the found context, or null.
class CertificateStore : public TessaroObject {
public:
    CertificateStore();
    ~CertificateStore() override;

    // Opens MY, CA, ROOT or AddressBook of the current user or the local
    // machine. Null (with a log line when a log is given) when the store
    // does not exist. Only read-only stores exist here.
    [[nodiscard]] static std::unique_ptr<CertificateStore>
    openStore(bool localMachine, const char* name, bool readOnly, LogBase* log);
    [[nodiscard]] static std::unique_ptr<CertificateStore> openCurrentUserMyStore(bool readOnly,
                                                                                  LogBase* log);
    [[nodiscard]] static std::unique_ptr<CertificateStore> openLocalMachineMyStore(bool readOnly,
                                                                                   LogBase* log);
    [[nodiscard]] static std::unique_ptr<CertificateStore> openCurrentUserCaStore(bool readOnly,
                                                                                  LogBase* log);
    [[nodiscard]] static std::unique_ptr<CertificateStore> openLocalMachineCaStore(bool readOnly,
                                                                                   LogBase* log);
    [[nodiscard]] static std::unique_ptr<CertificateStore> openCurrentUserRootStore(bool readOnly,
                                                                                    LogBase* log);
    [[nodiscard]] static std::unique_ptr<CertificateStore> openLocalMachineRootStore(bool readOnly,
                                                                                     LogBase* log);
    // The address books, named by their registry path
    // ("Software/Microsoft/SystemCertificates/AddressBook").
    [[nodiscard]] static std::unique_ptr<CertificateStore>
    openCurrentUserRegistryStore(const char* path, bool readOnly, LogBase* log);
    [[nodiscard]] static std::unique_ptr<CertificateStore>
    openLocalMachineRegistryStore(const char* path, bool readOnly, LogBase* log);

    int32_t numCertificates() const { return static_cast<int32_t>(m_certs.size()); }

    [[nodiscard]] std::unique_ptr<MsCertificate> FindCertBySerialAndIssuerCN(const char* serialHex,
                                                                             const char* issuerCn,
                                                                             LogBase& log,
                                                                             bool verbose);
    // A certificate for the address that mail readers accept for the use
    // (unfitForMail), with its key when it is to sign, inside or outside its
    // validity period as asked.
    [[nodiscard]] std::unique_ptr<MsCertificate>
    findByEmail(const XString& email, bool outsideValidity, MailUse use, LogBase& log);
    [[nodiscard]] std::unique_ptr<MsCertificate>
    findBySubjectPart(const char* key, const XString& value, bool outsideValidity,
                      bool requireSecureEmail, LogBase& log, bool verbose);
    [[nodiscard]] std::unique_ptr<MsCertificate>
    findBySubjectCnAndKeyId(const XString& cn, const DataBuffer& keyId, bool acceptSelfIssued,
                            LogBase& log, bool verbose);
    // A certificate whose subject Name is the subject's issuer Name and whose
    // key identifier, when both have one, is the subject's authority key id.
    [[nodiscard]] std::unique_ptr<MsCertificate> findIssuerOf(const MsCertificate& subject,
                                                              LogBase& log);

    void getLocationText(StringBuffer& out) const;
    // Whether the store holds exactly this certificate.
    bool containsDer(const DataBuffer& der) const;

private:
    std::vector<CertContextPtr> m_certs;
    bool m_open = false;
    // Set for every store opened here; nothing reads it yet.
    [[maybe_unused]] bool m_isRegistryStore = true;
    StringBuffer m_description;
    StringBuffer m_registryRoot;
};

} // namespace tessaro
