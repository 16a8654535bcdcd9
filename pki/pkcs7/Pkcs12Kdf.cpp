/*
 * Derives key material from a password by repeated hashing, and uses it to decrypt
 * password-protected data. pkcs12DeriveKey is run twice by pkcs12PbeDecrypt with the same password
 * and salt; just the id byte differs, which makes the key and the IV independent. Both then go to
 * contentCipher, which does the decryption and the padding check. Copies of the password and the
 * state built from it are wiped before the derivation returns.
 */
#include "pki/pkcs7/Pkcs12Kdf.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/DigestById.h"
#include "pki/pkcs7/ContentCipher.h"

#include <cstring>
#include <vector>

namespace tessaro {

namespace {

// Repeats src to the next multiple of v bytes (nothing for an empty src).
void appendRepeated(std::vector<uint8_t>& out, const uint8_t* src, size_t n, size_t v) {
    if (n == 0) return;
    // Rounds n up to whole blocks: with v = 64, 10 bytes become 64, 64 stay 64, and 65 become 128.
    const size_t total = v * ((n + v - 1) / v);
    for (size_t i = 0; i < total; ++i)
        out.push_back(src[i % n]);
}

void wipeVector(std::vector<uint8_t>& v) {
    volatile uint8_t* p = v.data();
    for (size_t i = 0; i < v.size(); ++i)
        p[i] = 0;
    v.clear();
}

} // namespace

bool pkcs12DeriveKey(const XString& password, const DataBuffer& salt, uint8_t id,
                     int32_t iterations, const char* hashName, uint32_t n, DataBuffer& out) {
    out.clear();
    // MD5 and SHA-1 as the scheme table names them; the other hashes keep
    // their own output and block lengths, as the derivation is defined.
    StringBuffer name(hashName ? hashName : "sha1");
    int32_t hashId = hashAlgNameToId(name.getString());
    // A name that comes back as SHA-1 without containing "sha" is taken as MD5.
    if (!name.containsIgnoreCase("sha") && hashId == hashid::kSha1) hashId = hashid::kMd5;
    // This object is asked just for its output length u and block length v, and hashes nothing.
    DigestById probe(hashId);
    const size_t u = probe.digestLength();
    const size_t v = probe.blockLength();

    // P: UTF-16BE of the password and the two terminating zero bytes.
    std::vector<uint8_t> pw;
    const char16_t* w = password.getUtf16();
    const uint32_t units = password.getSizeUtf16() / 2; // bytes to code units
    // The high byte goes first. A character outside the 16-bit range is two code units and adds
    // four bytes.
    for (uint32_t i = 0; w && i < units; ++i) {
        pw.push_back(static_cast<uint8_t>(w[i] >> 8));
        pw.push_back(static_cast<uint8_t>(w[i] & 0xFF));
    }
    // Added even for an empty password, which therefore enters as two zero bytes and still fills a
    // block.
    pw.push_back(0);
    pw.push_back(0);

    std::vector<uint8_t> I;
    // Salt first, then password, each padded to whole blocks on its own. With v = 64, an 8-byte
    // salt and a three-letter password (8 bytes with its terminator) make I 128 bytes long.
    appendRepeated(I, salt.getData(), salt.getSize(), v);
    appendRepeated(I, pw.data(), pw.size(), v);
    wipeVector(pw);
    const std::vector<uint8_t> D(v, id);

    std::vector<uint8_t> A(u), B(v);
    uint32_t wanted = n;
    while (true) {
        DigestById h(hashId);
        h.update(D.data(), static_cast<uint32_t>(v));
        if (!I.empty()) h.update(I.data(), static_cast<uint32_t>(I.size()));
        h.final(A.data());
        // The hash above counts as the first iteration, so k starts at 1; a count of 1 or less
        // means a single hash.
        for (int32_t k = 1; k < iterations; ++k) {
            DigestById again(hashId);
            again.update(A.data(), static_cast<uint32_t>(u));
            again.final(A.data());
        }
        // For n = 24 and SHA-1 (u = 20), the first round appends 20 bytes and leaves 4 wanted, and
        // the second appends those 4 and stops.
        if (u >= wanted) {
            out.append(A.data(), wanted);
            break;
        }
        out.append(A.data(), static_cast<uint32_t>(u));
        wanted -= static_cast<uint32_t>(u);
        for (size_t i = 0; i < v; ++i)
            B[i] = A[i % u];
        // Each block of I becomes (block + B + 1) mod 2^(8v).
        for (size_t j = 0; j < I.size(); j += v) {
            // Starting the carry at 1 supplies the added 1. The sum runs from the last byte to the
            // first: FF + 00 + 1 is 100 hex, which stores 00 and carries 1. The carry out of the
            // first byte is dropped, which is the reduction modulo 2^(8v).
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += unsigned(I[j + k]) + unsigned(B[k]);
                I[j + k] = static_cast<uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    wipeVector(I);
    std::memset(A.data(), 0, A.size());
    return true;
}

bool pkcs12PbeDecrypt(const XString& password, const char* hashName, const char* cipherName,
                      int32_t keyBits, const DataBuffer& salt, int32_t iterations,
                      const DataBuffer& encrypted, DataBuffer& out, LogBase& log) {
    out.clear();
    const int32_t algId = cryptAlgNameToId(cipherName);
    const uint32_t block = contentCipherBlockSize(algId);
    if (block == 0) {
        log.LogError("Unsupported PKCS12 cipher.");
        log.LogData("cipher", cipherName);
        return false;
    }
    DataBuffer key, iv;
    if (!pkcs12DeriveKey(password, salt, 1, iterations, hashName,
                         static_cast<uint32_t>(keyBits / 8), key)) {
        log.LogError("PKCS12 derive key failed.");
        return false;
    }
    // The IV is one block long. ARC4 has block size 1, so one byte is derived for it, which
    // contentCipher does not use.
    if (!pkcs12DeriveKey(password, salt, 2, iterations, hashName, block, iv)) {
        key.secureClear();
        log.LogError("PKCS12 derive IV failed.");
        return false;
    }
    const bool ok = contentCipher(false, algId, keyBits, key, iv, encrypted, out, log);
    key.secureClear();
    return ok;
}

} // namespace tessaro
