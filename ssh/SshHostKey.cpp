/*
 * Reads SSH host key blobs, verifies signatures made with those keys over H, and derives
 * fingerprints, XML and a comparable plain form from keys. Blobs and signatures are walked by
 * blobString, which moves a pointer and a remaining count past one length-prefixed field at a
 * time, and the key parsers refuse bytes left after the last field. The verifiers unwrap the
 * signature, digest H where the algorithm needs it, and pass the parts to the RSA, DSA or elliptic
 * curve code. For certificates, the field count of the certified key type decides where the key
 * ends and the certificate's own fields go on.
 */
#include "ssh/SshHostKey.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/ByteOrder.h"
#include "crypto/DigestById.h"
#include "crypto/digest/Md5.h"
#include "crypto/digest/Sha1.h"
#include "pki/dsa/DsaKey.h"
#include "pki/ec/EcKey.h"
#include "pki/rsa/RsaKey.h"
#include "ssh/BigWords.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace tessaro {

namespace {

// One length-prefixed string of a blob.
bool blobString(const unsigned char*& p, uint32_t& remaining, const unsigned char*& bytes,
                uint32_t& len) {
    // Must come before the next length test, where remaining - 4 would wrap for a shorter blob.
    if (remaining < 4) return false;
    len = tessaro::bytes::load32be(p);
    // Written as a subtraction because 4 + len could wrap: a length of 0xFFFFFFFF would give 3 and
    // pass.
    if (len > remaining - 4) return false;
    // The result points into the blob and is not a copy, so it is valid only as long as the blob's
    // buffer.
    bytes = p + 4;
    p += 4 + len;
    remaining -= 4 + len;
    return true;
}

// A key blob ends with its last field: bytes after it would be stored and
// compared (known_hosts) without being part of the key.
bool wholeBlobRead(uint32_t remaining, LogBase& log) {
    if (remaining == 0) return true;
    log.LogError("The host key blob has bytes after its last field.");
    log.LogDataLong("extraBytes", static_cast<int32_t>(remaining));
    return false;
}

bool toMp(const BigWords& v, mp_int* out) {
    return bigWordsToMpInt(v, out);
}

bool appendBase64(const DataBuffer& bytes, StringBuffer& out) {
    ContentCoding cc;
    uint32_t len = 0;
    char* b64 = cc.encodeBase64ToBlock(bytes.getData(), bytes.getSize(), len);
    if (!b64) return false;
    out.appendN(b64, static_cast<int32_t>(len));
    // encodeBase64ToBlock hands over a block that is released here with free once its text has
    // been appended.
    std::free(b64);
    return true;
}

} // namespace

// Takes the bytes as an unsigned value whatever the top bit says, unlike readBlobPositiveInteger.
// A zero-length field gives the value zero and succeeds, so callers that need a nonzero number
// test for it themselves.
bool readBlobMpint(const unsigned char*& p, uint32_t& remaining, BigWords& out) {
    const unsigned char* bytes = nullptr;
    uint32_t len = 0;
    if (!blobString(p, remaining, bytes, len)) return false;
    out = BigWords::fromBytes(bytes, len);
    return true;
}

bool readBlobPositiveInteger(const unsigned char*& p, uint32_t& remaining, BigWords& out) {
    // Works on copies of the cursor, so that p and remaining stay where they were when the field
    // is refused.
    const unsigned char* at = p;
    uint32_t left = remaining;
    const unsigned char* bytes = nullptr;
    uint32_t len = 0;
    if (!blobString(at, left, bytes, len)) return false;
    // An mpint with its top bit set is negative; a positive value starting with 0x80 or more
    // carries a zero byte in front. Zero itself passes here.
    if (len > 0 && (bytes[0] & 0x80)) return false;
    out = BigWords::fromBytes(bytes, len);
    p = at;
    remaining = left;
    return true;
}

bool parseRsaHostKey(const DataBuffer& blob, RsaKey& key, LogBase& log) {
    const unsigned char* p = blob.getData();
    uint32_t left = blob.getSize();
    const unsigned char* name = nullptr;
    uint32_t nameLen = 0;
    if (!p || !blobString(p, left, name, nameLen)) return false;
    BigWords e, n;
    const unsigned char* nStart = nullptr;
    if (!readBlobMpint(p, left, e)) return false;
    // Remembers where the modulus field starts, because reading it moves p and its byte length is
    // needed again below.
    nStart = p;
    if (!readBlobMpint(p, left, n)) return false;
    uint32_t nLen = bytes::load32be(nStart);
    const unsigned char* nBytes = nStart + 4;
    // Drops the sign byte and any other leading zeros, so they don't count in the key size: a
    // 257-byte field starting with 00 gives 256 bytes, or 2048 bits. A modulus of only zeros ends
    // with nLen 0 and is refused below.
    while (nLen > 0 && nBytes[0] == 0) {
        ++nBytes;
        --nLen;
    }
    if (nLen == 0 || bigWordsBitLength(&e) == 0) {
        log.LogError("RSA host key has an empty component.");
        return false;
    }
    if (!wholeBlobRead(left, log)) return false;
    // The order matters: rsaPublicValuesSound looks at key.e and key.n, so both must be loaded
    // first.
    if (!toMp(e, &key.e) || !toMp(n, &key.n) || !rsaPublicValuesSound(&key.e, &key.n, log))
        return false;
    // The size is counted in whole bytes, so a modulus whose first byte is 01 still counts that
    // byte as 8 bits.
    key.m_bitLength = static_cast<int32_t>(nLen * 8);
    return true;
}

bool parseDssHostKey(const DataBuffer& blob, DsaKey& key, LogBase& log, bool verbose) {
    if (blob.getSize() == 0) {
        log.LogError("DSS key is 0-length");
        return false;
    }
    const unsigned char* p = blob.getData();
    uint32_t left = blob.getSize();
    const unsigned char* name = nullptr;
    uint32_t nameLen = 0;
    if (!blobString(p, left, name, nameLen)) {
        log.LogError("Failed to decode DSS key from binary string.");
        return false;
    }
    // The four numbers stand in the blob in the order p, q, g, y, which the names and the
    // assignments at the end follow.
    BigWords parts[4];
    static const char* const kNames[4] = {"pNumBits", "qNumBits", "gNumBits", "yNumBits"};
    for (int i = 0; i < 4; ++i) {
        // Read before the field is consumed, since the call below moves p; the guard keeps the
        // load inside the blob. The length is used just for the log, and a sign byte counts in it:
        // 129 bytes are logged as 1032.
        uint32_t len = left >= 4 ? bytes::load32be(p) : 0;
        // Negative and zero components are both refused, the first by the reader and the second by
        // the bit length.
        if (!readBlobPositiveInteger(p, left, parts[i]) || bigWordsBitLength(&parts[i]) == 0) {
            log.LogError("Failed to get DSS key component values.");
            return false;
        }
        if (verbose) log.LogDataLong(kNames[i], static_cast<int32_t>(len * 8));
    }
    if (!wholeBlobRead(left, log)) return false;
    return toMp(parts[0], &key.p) && toMp(parts[1], &key.q) && toMp(parts[2], &key.g) &&
           toMp(parts[3], &key.y);
}

bool verifyRsaHostKeySig(RsaKey& key, const DataBuffer& sig, const DataBuffer& H, LogBase& log) {
    return verifyRsaHostKeySigAs(key, "ssh-rsa", hashid::kSha1, sig, H, log);
}

// Expects the signature as two strings, the algorithm name and the value. HostKeyFailCode in the
// log tells where it failed: 10 for a field that can't be read or an empty value, 11 for a name of
// the wrong length, 12 for a wrong name of the right length, 3 when the RSA check could not be
// carried out, and 4 when it ran and the signature did not match.
bool verifyRsaHostKeySigAs(RsaKey& key, const char* sigName, int32_t hashId, const DataBuffer& sig,
                           const DataBuffer& H, LogBase& log) {
    const unsigned char* p = sig.getData();
    uint32_t left = sig.getSize();
    const unsigned char* name = nullptr;
    uint32_t nameLen = 0;
    if (!p || !blobString(p, left, name, nameLen)) {
        log.LogDataLong("HostKeyFailCode", 10);
        log.LogDataLong("siglen", static_cast<int32_t>(sig.getSize()));
        log.LogDataLong("datalen", static_cast<int32_t>(H.getSize()));
        log.LogDataHex("sigData", sig.getData(), sig.getSize());
        return false;
    }
    // The server signs with the algorithm negotiated, never another one.
    StringBuffer nameText;
    nameText.appendN(name, static_cast<int32_t>(nameLen));
    const uint32_t wantLen = static_cast<uint32_t>(std::strlen(sigName));
    if (nameLen != wantLen || !nameText.equals(sigName)) {
        log.LogDataLong("HostKeyFailCode", nameLen != wantLen ? 11 : 12);
        if (nameLen != wantLen) log.LogDataLong("slen", static_cast<int32_t>(nameLen));
        log.LogData("p", nameText.getString());
        return false;
    }
    log.LogDataLong("HostKeyNumBits", key.modulusLength());
    const unsigned char* value = nullptr;
    uint32_t valueLen = 0;
    if (!blobString(p, left, value, valueLen) || valueLen == 0) {
        log.LogDataLong("HostKeyFailCode", 10);
        return false;
    }
    DataBuffer digest;
    // H is the signed message, so it is hashed here with the hash of the chosen algorithm, even if
    // it is a hash value already.
    digestBytes(H.getData(), H.getSize(), hashId, digest);
    bool valid = false;
    // The return value tells whether the check could run, and valid whether the signature matched;
    // both must hold for success.
    if (!rsaVerifyPkcs1(value, valueLen, hashId, digest.getData(), digest.getSize(), valid, key,
                        log)) {
        log.LogDataLong("HostKeyFailCode", 3);
        return false;
    }
    if (!valid) log.LogDataLong("HostKeyFailCode", 4);
    return valid;
}

bool parseEd25519HostKey(const DataBuffer& blob, DataBuffer& publicKey, LogBase& log) {
    const unsigned char* p = blob.getData();
    uint32_t left = blob.getSize();
    const unsigned char *name = nullptr, *key = nullptr;
    uint32_t nameLen = 0, keyLen = 0;
    // Cleared before any test, so that a failed parse leaves no earlier key in publicKey.
    publicKey.clear();
    if (!p || !blobString(p, left, name, nameLen) || !blobString(p, left, key, keyLen) ||
        keyLen != 32) {
        log.LogError("Failed to decode the Ed25519 host key.");
        return false;
    }
    // Tested before the key is stored, so a blob with extra bytes also leaves publicKey empty.
    if (!wholeBlobRead(left, log)) return false;
    publicKey.append(key, keyLen);
    return true;
}

bool verifyEd25519HostKeySig(const DataBuffer& publicKey, const DataBuffer& sig,
                             const DataBuffer& H, LogBase& log) {
    const unsigned char* p = sig.getData();
    uint32_t left = sig.getSize();
    const unsigned char *name = nullptr, *value = nullptr;
    uint32_t nameLen = 0, valueLen = 0;
    // The length is compared before memcmp, which would otherwise read past a name shorter than 11
    // bytes.
    if (!p || !blobString(p, left, name, nameLen) || nameLen != 11 ||
        std::memcmp(name, "ssh-ed25519", 11) != 0 || !blobString(p, left, value, valueLen)) {
        log.LogError("Expected an ssh-ed25519 signature.");
        return false;
    }
    // Ed25519 does its own hashing, so H goes in as it is, without the digest step of the other
    // verifiers.
    return ec::ed25519Verify(publicKey.getData(), publicKey.getSize(), H.getData(), H.getSize(),
                             value, valueLen);
}

namespace {

// "nistp256" or "nistp384" for the two key names, with their curve.
bool ecdsaCurveOf(const char* keyName, const char*& curveId, ec::Curve& curve) {
    if (std::strcmp(keyName, "ecdsa-sha2-nistp256") == 0) {
        curveId = "nistp256";
        curve = ec::Curve::P256;
        return true;
    }
    if (std::strcmp(keyName, "ecdsa-sha2-nistp384") == 0) {
        curveId = "nistp384";
        curve = ec::Curve::P384;
        return true;
    }
    // Any other name, such as ecdsa-sha2-nistp521, has no curve here, which makes both ECDSA
    // functions below fail.
    return false;
}

bool blobStringIs(const unsigned char* bytes, uint32_t len, const char* text) {
    // Testing the length first keeps memcmp inside the field and stops a mere prefix of text from
    // matching.
    return len == std::strlen(text) && std::memcmp(bytes, text, len) == 0;
}

} // namespace

bool parseEcdsaHostKey(const DataBuffer& blob, const char* keyName, ec::EcPublicKey& key,
                       LogBase& log) {
    const char* curveId = nullptr;
    ec::Curve curve = ec::Curve::None;
    const unsigned char* p = blob.getData();
    uint32_t left = blob.getSize();
    const unsigned char *name = nullptr, *id = nullptr, *point = nullptr;
    uint32_t nameLen = 0, idLen = 0, pointLen = 0;
    // The curve is named twice in the blob, inside the key type and in a field of its own, and
    // both must agree with keyName. ecdsaCurveOf has to run first, because it sets the curveId
    // that the second field is compared with.
    if (!ecdsaCurveOf(keyName, curveId, curve) || !p || !blobString(p, left, name, nameLen) ||
        !blobStringIs(name, nameLen, keyName) || !blobString(p, left, id, idLen) ||
        !blobStringIs(id, idLen, curveId) || !blobString(p, left, point, pointLen)) {
        log.LogError("Failed to decode the ECDSA host key.");
        return false;
    }
    if (!wholeBlobRead(left, log)) return false;
    return ec::loadPublicPoint(curve, point, pointLen, key, log);
}

bool verifyEcdsaHostKeySig(const ec::EcPublicKey& key, const char* keyName, const DataBuffer& sig,
                           const DataBuffer& H, LogBase& log) {
    const char* curveId = nullptr;
    ec::Curve curve = ec::Curve::None;
    const unsigned char* p = sig.getData();
    uint32_t left = sig.getSize();
    const unsigned char *name = nullptr, *inner = nullptr;
    uint32_t nameLen = 0, innerLen = 0;
    if (!ecdsaCurveOf(keyName, curveId, curve) || !p || !blobString(p, left, name, nameLen) ||
        !blobStringIs(name, nameLen, keyName) || !blobString(p, left, inner, innerLen)) {
        log.LogError("Expected an ECDSA signature of the host key's kind.");
        return false;
    }
    // r and s are mpints: positive, so no top bit in their first byte.
    const unsigned char *r = nullptr, *s = nullptr;
    uint32_t rLen = 0, sLen = 0;
    // The signature value is itself two strings, so inner and innerLen serve as the cursor for
    // this second level. The length tests come before r[0] and s[0], which an empty field does not
    // have.
    if (!blobString(inner, innerLen, r, rLen) || !blobString(inner, innerLen, s, sLen) ||
        rLen == 0 || sLen == 0 || (r[0] & 0x80) || (s[0] & 0x80)) {
        log.LogError("Malformed ECDSA signature.");
        return false;
    }
    // ecdsaCurveOf let through only P-256 and P-384, so whatever is not P-256 here is P-384 and
    // takes SHA-384.
    const int32_t hashId = curve == ec::Curve::P256 ? hashid::kSha256 : hashid::kSha384;
    DataBuffer digest;
    digestBytes(H.getData(), H.getSize(), hashId, digest);
    return ec::ecdsaVerify(key, digest.getData(), digest.getSize(), r, rLen, s, sLen);
}

// Replaces out with the key type, the bit count and the 16 MD5 bytes in hex with colons between
// them, as in "ssh-rsa 2048 0a:1b:" and so on. The digest covers the whole blob, including its
// type name.
void sshMd5Fingerprint(const char* keyType, int32_t bits, const DataBuffer& blob,
                       StringBuffer& out) {
    uint8_t digest[16];
    Md5 md5;
    md5.digestData(blob, digest);
    out.clear();
    // snprintf cuts off a longer head instead of overrunning the buffer.
    char head[64];
    std::snprintf(head, sizeof head, "%s %d ", keyType, bits);
    out.append(head);
    for (int i = 0; i < 16; ++i) {
        // Just large enough: a colon, two hex digits and the terminating zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02x", i ? ":" : "", digest[i]);
        out.append(hex);
    }
}

bool dssVerifySig(DsaKey& key, const DataBuffer& sig, const DataBuffer& H, LogBase& log,
                  bool verbose) {
    std::unique_ptr<LogContextExitor> ctx;
    if (verbose) {
        ctx = std::make_unique<LogContextExitor>(log, "dssVerifySig");
        log.LogDataLong("siglen", static_cast<int32_t>(sig.getSize()));
        log.LogDataLong("datalen", static_cast<int32_t>(H.getSize()));
    }
    const unsigned char* rs = nullptr;
    // Two forms are accepted: the bare 40 bytes, or the name and the value as strings. The wrapped
    // form takes at least 4 + 7 + 4 + 40 = 55 bytes, so the size alone tells them apart.
    if (sig.getSize() == 40) {
        rs = sig.getData();
    } else {
        const unsigned char* p = sig.getData();
        uint32_t left = sig.getSize();
        const unsigned char* name = nullptr;
        uint32_t nameLen = 0;
        if (!p || !blobString(p, left, name, nameLen) || nameLen != 7 ||
            std::memcmp(name, "ssh-dss", 7) != 0) {
            log.LogError("Expected ssh-dss");
            return false;
        }
        const unsigned char* value = nullptr;
        uint32_t valueLen = 0;
        if (!blobString(p, left, value, valueLen) || valueLen != 40) {
            log.LogError("DSS signature value is not 40 bytes.");
            return false;
        }
        rs = value;
    }
    mp_int r, s;
    if (mp_init_multi(&r, &s, nullptr) != MP_OKAY) return false;
    bool valid = false;
    // r is the first 20 bytes and s the last 20, both big-endian; either way rs points to exactly
    // 40 bytes inside sig.
    bool ran = mp_from_ubin(&r, rs, 20) == MP_OKAY && mp_from_ubin(&s, rs + 20, 20) == MP_OKAY;
    if (ran) {
        DataBuffer digest;
        Sha1 sha;
        sha.digestData(H, digest);
        // ran now tells whether the check could be carried out, and valid holds its verdict; the
        // result needs both.
        ran = dsaVerify(&r, &s, digest.getData(), digest.getSize(), key, valid, log);
    }
    // Reached on success and failure alike, since the steps after mp_init_multi record their
    // outcome in ran instead of returning.
    mp_clear_multi(&r, &s, nullptr);
    log.LogDataLong("dsaSigValid", valid ? 1 : 0);
    return ran && valid;
}

bool dssHostKeyFingerprint(const DsaKey& key, StringBuffer& out) {
    DataBuffer blob;
    // The big-endian length of "ssh-dss", which starts the rebuilt blob. The numbers follow in the
    // order parseDssHostKey reads them, so that the digest is taken over the layout of a key blob.
    unsigned char len7[4] = {0, 0, 0, 7};
    blob.append(len7, 4);
    blob.append("ssh-dss", 7);
    for (const mp_int* v : {&key.p, &key.q, &key.g, &key.y})
        if (!sshWriteMpint(v, blob)) return false;
    sshMd5Fingerprint("ssh-dss", mp_count_bits(&key.p), blob, out);
    return true;
}

namespace {

constexpr const char* kCertSuffix = "-cert-v01@openssh.com";
// The most key fields tried for a certificate of a key type not known here.
constexpr uint32_t kMaxUnknownKeyFields = 8;

// How many strings (or mpints) follow the type name in a public key of
// this type; 0 for a type whose layout is not known here.
uint32_t keyFieldCount(const std::string& type) {
    // RSA has e and n, DSS has p, q, g and y, and an ECDSA key has its curve name and point. The
    // sk- types carry one more string, the application, after the fields of their ordinary
    // counterpart.
    if (type == "ssh-rsa") return 2;
    if (type == "ssh-dss") return 4;
    if (type == "ssh-ed25519" || type == "ssh-ed448") return 1;
    if (type.rfind("ecdsa-sha2-", 0) == 0) return 2;
    if (type == "sk-ecdsa-sha2-nistp256@openssh.com") return 3;
    if (type == "sk-ssh-ed25519@openssh.com") return 2;
    return 0;
}

// On failure p and left stay at the field that could not be read, so a caller that wants to try
// again needs copies of them.
bool skipStrings(const unsigned char*& p, uint32_t& left, uint32_t count) {
    const unsigned char* bytes = nullptr;
    uint32_t len = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!blobString(p, left, bytes, len)) return false;
    return true;
}

bool skipFixed(const unsigned char*& p, uint32_t& left, uint32_t n) {
    if (left < n) return false;
    p += n;
    left -= n;
    return true;
}

// A certificate after its type: nonce, the key's own fields, serial, type,
// key id, principals, validity, options, extensions, reserved, signing key
// and signature, ending with the blob.
bool certificateIsWhole(const unsigned char* p, uint32_t left, uint32_t keyFields) {
    // The leading 1 is the nonce, 8 + 4 the serial and the type, and 16 the two validity times of
    // 8 bytes each. The last five strings run from the options to the signature. p and left are
    // passed by value, so callers can try several field counts from the same place.
    return skipStrings(p, left, 1 + keyFields) && skipFixed(p, left, 8 + 4) &&
           skipStrings(p, left, 2) && skipFixed(p, left, 16) && skipStrings(p, left, 5) &&
           left == 0;
}

} // namespace

bool hostKeyBlobIsWhole(const char* keyType, const DataBuffer& blob) {
    // A null type becomes an empty one, which is refused below.
    const std::string type(keyType != nullptr ? keyType : "");
    const unsigned char* p = blob.getData();
    uint32_t left = blob.getSize();
    const unsigned char* name = nullptr;
    uint32_t nameLen = 0;
    if (type.empty() || p == nullptr || !blobString(p, left, name, nameLen) ||
        !blobStringIs(name, nameLen, type.c_str()))
        return false;
    const size_t suffixLen = std::strlen(kCertSuffix);
    // The size must exceed the suffix, so that a key name remains in front of it.
    if (type.size() > suffixLen &&
        type.compare(type.size() - suffixLen, suffixLen, kCertSuffix) == 0) {
        // "sk-ssh-ed25519-cert-v01@openssh.com" certifies an
        // "sk-ssh-ed25519@openssh.com" key.
        const std::string keyName = type.substr(0, type.size() - suffixLen);
        const std::string plain = keyName.rfind("sk-", 0) == 0 ? keyName + "@openssh.com" : keyName;
        const uint32_t known = keyFieldCount(plain);
        // For a known type only its own field count is tried; a certificate that would fit with
        // another count is refused.
        if (known != 0) return certificateIsWhole(p, left, known);
        // A key type not known here: any count of its fields that lets the
        // rest fall in place.
        for (uint32_t n = 1; n <= kMaxUnknownKeyFields; ++n)
            if (certificateIsWhole(p, left, n)) return true;
        return false;
    }
    // A plain key is strings to its end; one of a type not known here
    // counts when its strings fill it exactly.
    const uint32_t known = keyFieldCount(type);
    if (known != 0) return skipStrings(p, left, known) && left == 0;
    // Each string takes at least its 4 length bytes, so the loop ends.
    while (left > 0)
        if (!skipStrings(p, left, 1)) return false;
    // The name alone takes 4 + nameLen bytes, so at least one field must follow it; a blob of just
    // a type name is no key.
    return blob.getSize() > 4 + nameLen;
}

namespace {

// The key fields of a certificate of this type start after its nonce; n is
// how many there are (0: none fits).
uint32_t certKeyFieldCount(const std::string& plain, const unsigned char* p, uint32_t left) {
    // p stands at the nonce, right after the type name. A known type still has to fit the whole
    // certificate; for others the smallest count that fits is taken.
    const uint32_t known = keyFieldCount(plain);
    if (known != 0) return certificateIsWhole(p, left, known) ? known : 0;
    for (uint32_t n = 1; n <= kMaxUnknownKeyFields; ++n)
        if (certificateIsWhole(p, left, n)) return n;
    return 0;
}

// A plain RSA or DSA key with its numbers in their shortest form: a number
// written with extra leading zero bytes is the same key.
std::string withShortestNumbers(const std::string& plain) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(plain.data());
    uint32_t left = static_cast<uint32_t>(plain.size());
    const unsigned char* name = nullptr;
    uint32_t nameLen = 0;
    if (!blobString(p, left, name, nameLen)) return plain;
    const uint32_t numbers = blobStringIs(name, nameLen, "ssh-rsa")   ? 2
                             : blobStringIs(name, nameLen, "ssh-dss") ? 4
                                                                      : 0;
    if (numbers == 0) return plain;
    // Keeps the type name with its length prefix, 11 bytes for "ssh-rsa"; the numbers are then
    // written again one by one.
    std::string out(plain, 0, 4 + nameLen);
    for (uint32_t i = 0; i < numbers; ++i) {
        const unsigned char* num = nullptr;
        uint32_t len = 0;
        if (!blobString(p, left, num, len)) return plain;
        // A zero byte goes only if the number stays positive without it: 00 7F becomes 7F, 00 00
        // 80 becomes 00 80, and a single 00 becomes an empty field. Testing len == 1 first keeps
        // num[1] inside the field.
        while (len > 0 && num[0] == 0 && (len == 1 || num[1] < 0x80)) {
            ++num;
            --len;
        }
        unsigned char head[4];
        tessaro::bytes::store32be(head, len);
        out.append(reinterpret_cast<const char*>(head), 4);
        out.append(reinterpret_cast<const char*>(num), len);
    }
    // Bytes after the numbers are kept, so a blob that has them does not turn into the same form
    // as one without.
    out.append(reinterpret_cast<const char*>(p), left);
    return out;
}

} // namespace

// Gives a form in which a plain key and a certificate for that key can be compared as equal
// strings. An unreadable type name, or a certificate whose fields don't fit, gives an empty
// string. If signer is given, it receives the blob of the certificate's signing key.
std::string hostKeyPlainForm(const unsigned char* data, uint32_t size, std::string* signer) {
    // Cleared first, so it stays empty for a plain key and for a certificate that can't be read.
    if (signer != nullptr) signer->clear();
    const unsigned char* p = data;
    uint32_t left = size;
    const unsigned char* name = nullptr;
    uint32_t nameLen = 0;
    if (p == nullptr || !blobString(p, left, name, nameLen)) return {};
    const std::string type(reinterpret_cast<const char*>(name), nameLen);
    const size_t suffixLen = std::strlen(kCertSuffix);
    if (type.size() <= suffixLen ||
        type.compare(type.size() - suffixLen, suffixLen, kCertSuffix) != 0)
        return withShortestNumbers(std::string(reinterpret_cast<const char*>(data), size));
    const std::string keyName = type.substr(0, type.size() - suffixLen);
    const std::string plain = keyName.rfind("sk-", 0) == 0 ? keyName + "@openssh.com" : keyName;
    const uint32_t fields = certKeyFieldCount(plain, p, left);
    const unsigned char* str = nullptr;
    uint32_t len = 0;
    if (fields == 0 || !blobString(p, left, str, len)) return {}; // the nonce
    // Marks the first key field after the nonce; everything from here to p after the skip is
    // copied unchanged, length prefixes included.
    const unsigned char* keyStart = p;
    if (!skipStrings(p, left, fields)) return {};
    unsigned char head[4];
    tessaro::bytes::store32be(head, static_cast<uint32_t>(plain.size()));
    std::string out(reinterpret_cast<const char*>(head), 4);
    out += plain;
    out.append(reinterpret_cast<const char*>(keyStart), static_cast<size_t>(p - keyStart));
    // Serial, type, key id, principals, validity, options, extensions and
    // reserved come before the signing key.
    if (signer != nullptr && skipFixed(p, left, 12) && skipStrings(p, left, 2) &&
        skipFixed(p, left, 16) && skipStrings(p, left, 3) && blobString(p, left, str, len))
        signer->assign(reinterpret_cast<const char*>(str), len);
    // The fields copied from the certificate may carry extra zero bytes too, so they get the same
    // shortening as a plain key.
    return withShortestNumbers(out);
}

bool rsaKeyToXml(const RsaKey& key, bool publicOnly, StringBuffer& out, LogBase& log) {
    (void)publicOnly; // only the public form is ever made here
    // The text is built in xml and handed to out only at the end, so a failure leaves out empty
    // and not half written.
    out.clear();
    DataBuffer n, e;
    StringBuffer xml("<RSAKeyValue><Modulus>");
    if (!mpToBytes(&key.n, n) || !appendBase64(n, xml)) {
        log.LogError("Failed to retrieve modulus as base64.");
        return false;
    }
    xml.append("</Modulus><Exponent>");
    if (!mpToBytes(&key.e, e) || !appendBase64(e, xml)) {
        log.LogError("Failed to retrieve exponent as base64.");
        return false;
    }
    xml.append("</Exponent></RSAKeyValue>");
    out.setSb(xml);
    return true;
}

} // namespace tessaro
