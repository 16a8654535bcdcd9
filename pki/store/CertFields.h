#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

class LogBase;

// What the store searches read of a certificate, taken from its DER once.
//
// Name texts ("X.500 text") list the RDNs last first, as "KEY=value" joined
// by ", ": keys E, CN, OU, O, L, S, STREET, C, DC, SN, T, G, I, else the
// dotted OID. A value holding one of , + = " < > # ; CR LF, or starting or
// ending with a blank, or empty, is written in double quotes with inner
// quotes doubled; so "CN=Bob," finds a plain common name and "CN=\"Bob,
// Jr.\"," a quoted one. BMPString values are converted to UTF-8.
//
// The serial is the INTEGER's octets as lower-case hex, a leading 00 kept.
// Validity times are FILETIME counts (UTC).
struct CertFields {
    bool parsed = false;
    std::string issuerX500;
    std::string subjectX500;
    std::vector<uint8_t> issuerNameDer;
    std::vector<uint8_t> subjectNameDer;
    std::string serialHex;
    uint64_t notBefore = 0;
    uint64_t notAfter = 0;
    std::vector<uint8_t> subjectKeyId;
    std::vector<uint8_t> authorityKeyId;
    bool hasExtendedKeyUsage = false;
    bool secureEmailUsage = false;
    // The KeyUsage bits 0-7 (digitalSignature is 0x80, nonRepudiation 0x40,
    // keyEncipherment 0x20) and the Netscape certificate type bits (S/MIME
    // is 0x20), each only where the extension is present.
    bool hasKeyUsage = false;
    uint8_t keyUsage = 0;
    bool hasNsCertType = false;
    uint8_t nsCertType = 0;
    std::string publicKeyOid; // the subject key's algorithm
    std::string sanEmail;     // the first RFC 822 name of the alternative names
    // Every address the certificate names: the RFC 822 names of the
    // alternative names, then the subject's emailAddress values.
    std::vector<std::string> emailAddresses;
};

// Reads the fields; parsed stays false when the DER is not a certificate.
void readCertFields(const uint8_t* der, uint32_t length, CertFields& out, LogBase& log);

// What a certificate is looked up or used for in mail. Signatures are made
// and keys transported with RSA only.
enum class MailUse { Signing, Encryption };

// Why mail readers would refuse the certificate for that use (its key or
// its usages), as the end of a sentence; null when it is fit.
[[nodiscard]] const char* unfitForMail(const CertFields& f, MailUse use);

// An ASN.1 UTCTime or GeneralizedTime text as a FILETIME count; false when
// it cannot be read.
[[nodiscard]] bool asnTimeToFileTime(const std::string& text, bool generalized, uint64_t& out);

} // namespace tessaro
