/*
 * Derives keys from passwords and runs a cipher with them, following the PKCS #5 schemes. pbes1()
 * and pbes2() each derive bytes, describe the cipher in an InnerCipherRun and hand it to
 * runInner(), which sets up a separate ClsCrypt for that one operation. PBES1 takes both key and
 * IV from the derived bytes, while PBES2 derives the key alone and gets the IV from the caller.
 * The derived bytes must outlive the cipher run, since the run holds only pointers to them, and
 * they are wiped right after it.
 */
#include "cryptfacade/Pkcs5.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "cryptfacade/ClsCrypt.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/ByteOrder.h"
#include "crypto/DigestById.h"
#include "crypto/modes/CipherModes.h"

#include <cstring>

namespace tessaro {

namespace {

// A null password counts as an empty one. The length ends at the first zero byte, so a password
// cannot contain one.
uint32_t passwordLength(const char* password) {
    return password ? uint32_t(std::strlen(password)) : 0;
}

// HMAC with the key pads digested once: every PBKDF2 iteration then costs
// two copies of a digest state instead of a key set-up.
class KeyedHmac {
public:
    KeyedHmac(int32_t hashId, const void* key, uint32_t keyLength)
        : m_inner(hashId), m_outer(hashId) {
        const uint32_t block = m_inner.blockLength();
        uint8_t k[128] = {};
        // A key longer than one digest block is replaced by its digest, as HMAC defines; a shorter
        // one is zero-filled, because `k` starts as zeros. With SHA-256 and its 64-byte block, a
        // 70-byte password becomes 32 digest bytes followed by 32 zeros.
        if (keyLength > block) {
            DigestById kd(hashId);
            kd.update(key, keyLength);
            kd.final(k);
        } else if (keyLength > 0) {
            std::memcpy(k, key, keyLength);
        }
        uint8_t pad[128];
        for (uint32_t i = 0; i < block; ++i)
            pad[i] = uint8_t(k[i] ^ 0x36);
        m_inner.update(pad, block);
        for (uint32_t i = 0; i < block; ++i)
            pad[i] = uint8_t(k[i] ^ 0x5c);
        m_outer.update(pad, block);
        cipher::wipe(k, sizeof k);
        cipher::wipe(pad, sizeof pad);
    }

    uint32_t length() const { return m_inner.digestLength(); }

    // MAC of a || b into out (length() bytes).
    void mac(const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb, uint8_t* out) const {
        // Working on copies leaves the two keyed states ready for the next call. `a` is read in
        // full before `out` is written, which lets pbkdf2() pass the same buffer for both.
        DigestById inner = m_inner;
        inner.update(a, na);
        if (nb) inner.update(b, nb);
        uint8_t id[64];
        inner.final(id);
        DigestById outer = m_outer;
        outer.update(id, length());
        outer.final(out);
        cipher::wipe(id, sizeof id);
    }

private:
    DigestById m_inner;
    DigestById m_outer;
};

// What the inner cipher runs with; the key and IV point into derived bytes.
struct InnerCipherRun {
    const char* algorithm;
    int32_t keyLength;
    int32_t rc2EffectiveKeyLength;
    const uint8_t* key;
    uint32_t keyBytes;
    const uint8_t* iv;
    uint32_t ivBytes;
};

// Runs the inner encryption or decryption in a private facade.
bool runInner(bool encrypt, const InnerCipherRun& run, const DataBuffer& in, DataBuffer& out,
              LogBase& log) {
    // A fresh object keeps the settings and any chunked sequence of the caller's facade out of
    // this run. The final `false` skips the logging of the encryption parameters.
    ClsCrypt inner;
    inner.setCryptAlgorithm(run.algorithm);
    inner.setKeyLength(run.keyLength);
    inner.setCipherMode(0);
    inner.setPaddingScheme(0);
    inner.setRc2EffectiveKeyLength(run.rc2EffectiveKeyLength);
    inner.setSecretKeyBytes(run.key, run.keyBytes);
    inner.setIvBytes(run.iv, run.ivBytes);
    return encrypt ? inner.encryptBytes(in, out, nullptr, log, false)
                   : inner.decryptBytes(in, out, log);
}

bool pbes1(bool encrypt, const char* password, const char* hashName, const char* innerAlgorithm,
           int32_t keyLength, const DataBuffer& salt, int32_t iterations, const DataBuffer& in,
           DataBuffer& out, LogBase& log) {
    out.clear();
    DataBuffer dk;
    // Without a derived key the cipher would run on zero bytes.
    if (!pbkdf1(password, hashName, salt, iterations, 16, dk)) {
        log.LogError("PBKDF1 key derivation failed");
        log.LogData("hashAlg", hashName ? hashName : "");
        return false;
    }
    // A digest shorter than 16 bytes is not among the hashes a name selects,
    // but keep the slices inside what was derived.
    dk.appendCharN(0, dk.getSize() < 16 ? 16 - dk.getSize() : 0);
    // Bytes 0 to 7 are the key and bytes 8 to 15 the IV. The pointers are taken after the append
    // above, since growing a buffer can move its storage.
    const InnerCipherRun run{innerAlgorithm, keyLength, 64, dk.getData(), 8, dk.getData() + 8, 8};
    bool ok = runInner(encrypt, run, in, out, log);
    dk.secureClear();
    return ok;
}

// The PBES2 inputs shared by encryption and decryption.
struct Pbes2Inputs {
    const char* password;
    const char* hashName;
    const char* innerAlgorithm;
    int32_t keyLength;
    int32_t rc2EffectiveKeyLength;
    const DataBuffer& salt;
    int32_t iterations;
    const DataBuffer& iv;
};

bool pbes2(bool encrypt, const Pbes2Inputs& p, const DataBuffer& in, DataBuffer& out,
           LogBase& log) {
    out.clear();
    DataBuffer dk;
    // keyLength is in bits, so 256 asks for 32 bytes. The sign is tested before the cast, as a
    // negative value would turn into a huge unsigned length.
    if (!pbkdf2(p.password, p.hashName, p.salt, p.iterations,
                p.keyLength > 0 ? uint32_t(p.keyLength) / 8 : 0, dk)) {
        log.LogError("PBKDF2 key derivation failed");
        log.LogData("hashAlg", p.hashName ? p.hashName : "");
        return false;
    }
    const InnerCipherRun run{p.innerAlgorithm, p.keyLength,  p.rc2EffectiveKeyLength,
                             dk.getData(),     dk.getSize(), p.iv.getData(),
                             p.iv.getSize()};
    bool ok = runInner(encrypt, run, in, out, log);
    dk.secureClear();
    return ok;
}

} // namespace

bool pbkdf1(const char* password, const char* hashName, const DataBuffer& salt, int32_t iterations,
            uint32_t derivedLength, DataBuffer& out) {
    out.clear();
    const int32_t hashId = digestNameToId(hashName);
    uint8_t t[64];
    uint32_t len;
    {
        DigestById d(hashId);
        len = d.digestLength();
        d.update(password, passwordLength(password));
        d.update(salt.getData(), salt.getSize());
        d.final(t);
    }
    // The hash of password and salt above is iteration 1, so 1000 iterations make 999 passes here,
    // and a count of 1 or less makes none.
    for (int32_t i = 1; i < iterations; ++i) {
        DigestById d(hashId);
        d.update(t, len);
        d.final(t);
    }
    // PBKDF1 cannot give more than one digest. From a 20-byte digest, a request for 16 bytes gives
    // 16, while a request for 24 gives 20 and still returns true, so a caller has to look at the
    // size.
    out.append(t, derivedLength < len ? derivedLength : len);
    cipher::wipe(t, sizeof t);
    return true;
}

bool pbkdf2(const char* password, const char* hashName, const DataBuffer& salt, int32_t iterations,
            uint32_t derivedLength, DataBuffer& out) {
    out.clear();
    if (derivedLength == 0) return true;
    const KeyedHmac hmac(digestNameToId(hashName), password, passwordLength(password));
    const uint32_t hLen = hmac.length();
    // Rounds up to whole digests: 32 bytes from a 20-byte digest need (32 + 19) / 20 = 2 blocks.
    const uint32_t blocks = (derivedLength + hLen - 1) / hLen;
    const int32_t count = iterations < 1 ? 1 : iterations;
    uint8_t u[64], t[64];
    for (uint32_t i = 1; i <= blocks; ++i) {
        uint8_t index[4];
        // The block number, counted from 1 and stored big-endian, follows the salt and makes each
        // block's output different.
        bytes::store32be(index, i);
        DataBuffer first;
        first.append(salt.getData(), salt.getSize());
        first.append(index, 4);
        hmac.mac(first.getData(), first.getSize(), nullptr, 0, u);
        std::memcpy(t, u, hLen);
        // Each pass feeds the previous MAC back in and XORs the result into `t`. The MAC above was
        // the first iteration, so count - 1 passes remain.
        for (int32_t c = 1; c < count; ++c) {
            hmac.mac(u, hLen, nullptr, 0, u);
            for (uint32_t k = 0; k < hLen; ++k)
                t[k] ^= u[k];
        }
        // The last block is cut to fit: for 32 bytes from a 20-byte digest, the first block gives
        // 20 and the second 12.
        const uint32_t left = derivedLength - out.getSize();
        out.append(t, left < hLen ? left : hLen);
    }
    cipher::wipe(u, sizeof u);
    cipher::wipe(t, sizeof t);
    return true;
}

bool pbes1Encrypt(const char* password, const char* hashName, const char* innerAlgorithm,
                  int32_t keyLength, const DataBuffer& salt, int32_t iterations,
                  const DataBuffer& in, DataBuffer& out, LogBase& log) {
    return pbes1(true, password, hashName, innerAlgorithm, keyLength, salt, iterations, in, out,
                 log);
}

bool pbes1Decrypt(const char* password, const char* hashName, const char* innerAlgorithm,
                  int32_t keyLength, const DataBuffer& salt, int32_t iterations,
                  const DataBuffer& in, DataBuffer& out, LogBase& log) {
    return pbes1(false, password, hashName, innerAlgorithm, keyLength, salt, iterations, in, out,
                 log);
}

bool pbes2Encrypt(const char* password, const char* hashName, const char* innerAlgorithm,
                  int32_t keyLength, int32_t rc2EffectiveKeyLength, const DataBuffer& salt,
                  int32_t iterations, const DataBuffer& iv, const DataBuffer& in, DataBuffer& out,
                  LogBase& log) {
    // The braces fill Pbes2Inputs in member order, so a change to the struct has to be matched
    // here and in pbes2Decrypt(). Neighbouring members of the same type would swap without a
    // compile error.
    return pbes2(true,
                 {password, hashName, innerAlgorithm, keyLength, rc2EffectiveKeyLength, salt,
                  iterations, iv},
                 in, out, log);
}

bool pbes2Decrypt(const char* password, const char* hashName, const char* innerAlgorithm,
                  int32_t keyLength, int32_t rc2EffectiveKeyLength, const DataBuffer& salt,
                  int32_t iterations, const DataBuffer& iv, const DataBuffer& in, DataBuffer& out,
                  LogBase& log) {
    return pbes2(false,
                 {password, hashName, innerAlgorithm, keyLength, rc2EffectiveKeyLength, salt,
                  iterations, iv},
                 in, out, log);
}

} // namespace tessaro
