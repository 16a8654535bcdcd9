#pragma once

#include <cstdint>
#include <string>

namespace tessaro {

class BigWords;
class DataBuffer;
class DsaKey;
class LogBase;
class RsaKey;
class StringBuffer;

namespace ec {
struct EcPublicKey;
}

// SSH host keys: blob decoding, the signature over the exchange hash, and
// the fingerprint texts. ssh-rsa and ssh-dss (RFC 4253 section 6.6), RSA
// keys with SHA-2 signatures (rsa-sha2-256/512, RFC 8332), ECDSA on P-256
// and P-384 (RFC 5656) and Ed25519 (RFC 8709).

// One string of a blob as a number; the cursor counts what remains.
[[nodiscard]] bool readBlobMpint(const unsigned char*& p, uint32_t& remaining, BigWords& out);
// Like readBlobMpint, but rejects negative values (leading byte >= 0x80).
[[nodiscard]] bool readBlobPositiveInteger(const unsigned char*& p, uint32_t& remaining,
                                           BigWords& out);

[[nodiscard]] bool parseRsaHostKey(const DataBuffer& blob, RsaKey& key, LogBase& log);
[[nodiscard]] bool parseDssHostKey(const DataBuffer& blob, DsaKey& key, LogBase& log, bool verbose);
// True only when the signature over H is valid.
[[nodiscard]] bool verifyRsaHostKeySig(RsaKey& key, const DataBuffer& sig, const DataBuffer& H,
                                       LogBase& log);
// The same for a signature named `sigName` ("ssh-rsa", "rsa-sha2-256",
// "rsa-sha2-512") over H digested with the hash id.
[[nodiscard]] bool verifyRsaHostKeySigAs(RsaKey& key, const char* sigName, int32_t hashId,
                                         const DataBuffer& sig, const DataBuffer& H, LogBase& log);

// ssh-ed25519: string name, string 32-byte key.
[[nodiscard]] bool parseEd25519HostKey(const DataBuffer& blob, DataBuffer& publicKey, LogBase& log);
[[nodiscard]] bool verifyEd25519HostKeySig(const DataBuffer& publicKey, const DataBuffer& sig,
                                           const DataBuffer& H, LogBase& log);
// ecdsa-sha2-nistp256 and -nistp384: string name, string curve
// ("nistp256", "nistp384"), string point; the name must be `keyName`.
[[nodiscard]] bool parseEcdsaHostKey(const DataBuffer& blob, const char* keyName,
                                     ec::EcPublicKey& key, LogBase& log);
// string name, string (mpint r, mpint s); the digest of H is SHA-256 on
// P-256 and SHA-384 on P-384.
[[nodiscard]] bool verifyEcdsaHostKeySig(const ec::EcPublicKey& key, const char* keyName,
                                         const DataBuffer& sig, const DataBuffer& H, LogBase& log);
// Whether the blob is a whole key of the type a known-hosts line names:
// its own type name is that type and its fields end with it. This holds
// for any type, those the client cannot verify too (nistp521, sk- keys,
// certificates, types not known here: fields to the end).
bool hostKeyBlobIsWhole(const char* keyType, const DataBuffer& blob);
// The plain key a blob holds, as a plain key blob: the blob itself, or for a
// certificate the key it certifies under that key's own type name, RSA and
// DSA numbers in their shortest form (empty
// when the certificate does not parse). signer, when given, receives a
// certificate's signing key (empty for a plain key).
std::string hostKeyPlainForm(const unsigned char* data, uint32_t size, std::string* signer);
// "<key type> <bits> " and the MD5 of the blob as xx:xx:... (replaces out),
// the form of the RSA and DSS fingerprints for the other key types.
void sshMd5Fingerprint(const char* keyType, int32_t bits, const DataBuffer& blob,
                       StringBuffer& out);
[[nodiscard]] bool dssVerifySig(DsaKey& key, const DataBuffer& sig, const DataBuffer& H,
                                LogBase& log, bool verbose);
// "ssh-dss BITS " and the MD5 of the key blob as xx:xx:... (replaces out).
[[nodiscard]] bool dssHostKeyFingerprint(const DsaKey& key, StringBuffer& out);
[[nodiscard]] bool rsaKeyToXml(const RsaKey& key, bool publicOnly, StringBuffer& out, LogBase& log);

} // namespace tessaro
