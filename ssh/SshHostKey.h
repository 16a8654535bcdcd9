#pragma once

#include <cstdint>

namespace tessaro {

class BigWords;
class DataBuffer;
class DsaKey;
class LogBase;
class RsaKey;
class StringBuffer;

// ssh-rsa and ssh-dss host keys (RFC 4253 section 6.6): blob decoding,
// the signature over the exchange hash, and the fingerprint texts.

// One string of a blob as a number; the cursor counts what remains.
bool readBlobMpint(const unsigned char*& p, uint32_t& remaining, BigWords& out);
// The same, refusing a value whose first byte has its top bit set.
bool readBlobPositiveInteger(const unsigned char*& p, uint32_t& remaining, BigWords& out);

bool parseRsaHostKey(const DataBuffer& blob, RsaKey& key, LogBase& log);
bool parseDssHostKey(const DataBuffer& blob, DsaKey& key, LogBase& log, bool verbose);
// True only when the signature over H is valid.
bool verifyRsaHostKeySig(RsaKey& key, const DataBuffer& sig, const DataBuffer& H, LogBase& log);
bool dssVerifySig(DsaKey& key, const DataBuffer& sig, const DataBuffer& H, LogBase& log,
                  bool verbose);
// "ssh-dss BITS " and the MD5 of the key blob as xx:xx:... (replaces out).
void dssHostKeyFingerprint(const DsaKey& key, StringBuffer& out);
bool rsaKeyToXml(const RsaKey& key, bool publicOnly, StringBuffer& out, LogBase& log);

} // namespace tessaro
