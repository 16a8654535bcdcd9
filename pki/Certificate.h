#pragma once

#include "core/text/DataBuffer.h"
#include "core/TessaroObject.h"

#include <memory>

namespace tessaro {

class LogBase;
class StringBuffer;

// One X.509 certificate with its fields and, optionally, its private key.
//
// The X.509 parser is not part of this build yet: the object keeps the DER it
// was made from and the private key, but cannot read fields out of it.
// Creating one from DER therefore fails with a log line, and the field
// readers answer false with empty texts. The interface is the one the crypt
// facade and the PKCS#7 code are written against.
class Certificate : public TessaroObject {
public:
    Certificate();
    ~Certificate() override;

    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // A new certificate from DER; null (with the reason logged) when the DER
    // does not parse.
    static std::unique_ptr<Certificate> createFromDer(const DataBuffer& der, bool verbose,
                                                      LogBase& log);

    // The subject DN values, comma-separated, into `out` (cleared first).
    bool getSubjectDnValues(StringBuffer& out, LogBase& log) const;
    // The serial number as hex text (cleared first).
    bool getSerialNumber(StringBuffer& out) const;
    // One part of the issuer DN by key ("CN", ...), cleared first.
    bool getIssuerPart(const char* key, StringBuffer& out) const;
    // Copies the private key DER into `out` (replacing its content). Sets
    // `exportRefused` when the system refused to hand out the key; false
    // when no key came back.
    bool getPrivateKeyDer(DataBuffer& out, bool& exportRefused, LogBase& log) const;
    // Replaces the private key (the old bytes are wiped).
    void setPrivateKeyDer(const DataBuffer& der);
    const DataBuffer& der() const { return m_der; }

    // A deep copy (caller owns).
    std::unique_ptr<Certificate> clone() const;

private:
    DataBuffer m_der;
    DataBuffer m_privateKeyDer;
};

} // namespace tessaro
