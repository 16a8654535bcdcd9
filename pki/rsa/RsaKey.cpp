/*
 * Carries out RSA encryption, decryption, signing and verification on keys read from DER. Bytes
 * become big integers and back through mpFromBytes and mpToBytes, and every operation goes through
 * rsaExptmod, which checks the range of the input. Work with the private exponent goes on to
 * privateOp, which blinds the input, computes the result in two halves where the key allows it,
 * and checks it with the public exponent. The blinding pair and its counter live in the RsaKey and
 * change with each private operation, and nothing here locks them, so two threads must not run
 * private operations on one key at the same time.
 */
#include "pki/rsa/RsaKey.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/TessaroRand.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/digest/Md5.h"
#include "pki/asn1/Asn1.h"
#include "pki/asn1/AsnItem.h"
#include "pki/rsa/GmpPowm.h"
#include "pki/rsa/Pkcs1Padding.h"
#include "platform/threads.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaro {

namespace {

// Big integers that are cleared (and so wiped) when the scope ends.
struct MpTemps {
    // Keeps pointers to the caller's variables, so those are declared first and this object after
    // them; they are then still alive when the destructor clears them on any return path.
    explicit MpTemps(std::initializer_list<mp_int*> list) : ints(list) {
        for (mp_int* m : ints) {
            const mp_err err = mp_init(m);
            (void)err;
        }
    }
    ~MpTemps() {
        for (mp_int* m : ints)
            mp_clear(m);
    }
    std::vector<mp_int*> ints;
};

bool isZero(const mp_int* v) {
    return mp_iszero(v);
}

// One half of the CRT: out = base^exp mod mod, with the secret exponent in
// constant time. The two halves share nothing but the (read-only) base, so
// they can run on two threads.
struct CrtHalf {
    const mp_int* base;
    const mp_int* exp;
    const mp_int* mod;
    // Must be a different number for each half, since both may be written at the same time.
    mp_int* out;
    // Starts as an error, so a half that never ran counts as failed.
    mp_err rc = MP_ERR;
};

// Takes an untyped pointer because SideTask passes its argument that way; the result travels back
// through rc.
void runCrtHalf(void* arg) {
    auto* h = static_cast<CrtHalf*>(arg);
    h->rc = powmWiped(h->base, h->exp, h->mod, h->out, true) ? MP_OKAY : MP_ERR;
}

// Both halves, the second on the helper thread while this one computes the
// first; when the helper is not available both run here, one after the other.
bool crtHalves(CrtHalf& first, CrtHalf& second) {
    platform::SideTask side;
    // The helper has to be started before the first half runs here, or the two would not overlap.
    const bool beside = side.start(runCrtHalf, &second);
    runCrtHalf(&first);
    // finish() has to come before second.rc and the second result are read, as the helper may
    // still be writing them.
    if (beside)
        side.finish();
    else
        runCrtHalf(&second);
    return first.rc == MP_OKAY && second.rc == MP_OKAY;
}

} // namespace

// An mp_int added to the class has to be added to this list and to the destructor's. The closing
// nullptr ends both lists and has to stay last.
RsaKey::RsaKey() {
    const mp_err err =
        mp_init_multi(&e, &d, &n, &p, &q, &qInv, &dP, &dQ, &m_blindE, &m_blindInv, nullptr);
    (void)err;
}

RsaKey::~RsaKey() {
    mp_clear_multi(&e, &d, &n, &p, &q, &qInv, &dP, &dQ, &m_blindE, &m_blindInv, nullptr);
}

int32_t RsaKey::modulusLength() const {
    // A stored bit length wins over the one counted from n, while modulusByteLength always
    // measures n itself. The padding takes its block size from this value, so the two have to
    // agree.
    return m_bitLength != 0 ? m_bitLength : mp_count_bits(&n);
}

uint32_t RsaKey::modulusByteLength() const {
    return static_cast<uint32_t>(mp_ubin_size(&n));
}

// Both conversions place each byte straight into its digit: LibTomMath's own
// shift the whole number by 8 bits per byte, which costs as much as a
// multiplication at RSA sizes.
bool mpFromBytes(const uint8_t* bytes, size_t size, mp_int* out) {
    mp_zero(out);
    // Rounds up, so the last partial digit has room: with 60-bit digits, 256 bytes are 2048 bits
    // and take 35 digits.
    const size_t digits = (size * 8 + MP_DIGIT_BIT - 1) / MP_DIGIT_BIT;
    if (digits == 0) return true;
    if (digits > static_cast<size_t>(INT32_MAX) ||
        mp_grow(out, static_cast<int>(digits)) != MP_OKAY)
        return false;
    // k counts from the least significant end, which is the last byte of the input. The |= below
    // relies on mp_zero and mp_grow having left the digits at zero.
    for (size_t k = 0; k < size; ++k) {
        const mp_digit byte = bytes[size - 1 - k];
        const size_t digit = k * 8 / MP_DIGIT_BIT;
        const unsigned shift = k * 8 % MP_DIGIT_BIT;
        out->dp[digit] |= (byte << shift) & MP_MASK;
        // A byte may straddle two digits. With 60-bit digits, byte 7 starts at bit 56: its low
        // four bits stay in digit 0 and its high four go to digit 1.
        if (shift + 8 > MP_DIGIT_BIT) out->dp[digit + 1] |= byte >> (MP_DIGIT_BIT - shift);
    }
    out->used = static_cast<int>(digits);
    // Leading zero bytes of the input leave zero digits at the top; LibTomMath expects used not to
    // count them.
    mp_clamp(out);
    return true;
}

bool mpToBytes(const mp_int* v, DataBuffer& out) {
    const size_t size = mp_ubin_size(v);
    // Zero appends nothing and still succeeds. Other values come without leading zero bytes, so a
    // caller that needs a fixed width has to pad.
    if (isZero(v) || size == 0) return true;
    if (size > UINT32_MAX) return false;
    // Up to 8192-bit numbers go through the stack; the copy is wiped after.
    uint8_t local[1024];
    // Stays empty for up to 1024 bytes, and that emptiness is what selects the stack buffer on the
    // next line.
    std::vector<uint8_t> large(size > sizeof local ? size : 0);
    uint8_t* tmp = large.empty() ? local : large.data();
    for (size_t k = 0; k < size; ++k) {
        const size_t digit = k * 8 / MP_DIGIT_BIT;
        const unsigned shift = k * 8 % MP_DIGIT_BIT;
        mp_digit byte = v->dp[digit] >> shift;
        // Fetches the high bits of a byte that continues in the next digit; the test against used
        // keeps the top byte from reading past the number.
        if (shift + 8 > MP_DIGIT_BIT && digit + 1 < static_cast<size_t>(v->used))
            byte |= v->dp[digit + 1] << (MP_DIGIT_BIT - shift);
        tmp[size - 1 - k] = static_cast<uint8_t>(byte);
    }
    // The result is kept rather than returned at once, so that the copy is wiped even when the
    // append fails.
    const bool ok = out.append(tmp, static_cast<uint32_t>(size));
    std::memset(tmp, 0, size);
    // Tells the compiler that the memory is still looked at, so it cannot drop the memset as a
    // dead store.
    __asm__ __volatile__("" : : "r"(tmp) : "memory");
    return ok;
}

bool sshWriteMpint(const mp_int* v, DataBuffer& out) {
    // Adds a byte whenever the top bit would otherwise be set, since SSH reads the number as
    // signed. A 2048-bit modulus gets (2048 + 8) / 8 = 257 bytes, the first of them 00, while
    // 65537 with its 17 bits gets 3.
    const uint32_t len = static_cast<uint32_t>(mp_count_bits(v) + 8) / 8;
    const uint8_t hdr[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                            static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    DataBuffer mag;
    if (!mpToBytes(v, mag)) return false;
    const uint32_t take = std::min(mag.getSize(), len);
    return out.append(hdr, 4) &&
           (mag.getSize() >= len || out.appendCharN(0, len - mag.getSize())) &&
           out.append(mag.getData() + (mag.getSize() - take), take);
}

// Hashes the SSH public key blob (name, exponent, modulus) with MD5 and prints the digest in hex
// after the bit length. The exponent has to come before the modulus, or the fingerprint would
// differ from the one other SSH programs show.
bool sshRsaFingerprint(const RsaKey& key, StringBuffer& out) {
    out.clear();
    DataBuffer blob;
    // The length of "ssh-rsa" as the four-byte prefix of an SSH string.
    const uint8_t hdr[4] = {0, 0, 0, 7};
    blob.append(hdr, 4);
    blob.append("ssh-rsa", 7);
    if (!sshWriteMpint(&key.e, blob) || !sshWriteMpint(&key.n, blob)) return false;
    uint8_t digest[16];
    Md5 md5;
    md5.digestBytes(blob.getData(), blob.getSize(), digest);
    char buf[32];
    std::snprintf(buf, sizeof buf, "ssh-rsa %d ", key.modulusLength());
    out.append(buf);
    for (int i = 0; i < 16; ++i) {
        // The colon goes before every byte but the first, so there is none at the end.
        std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", digest[i]);
        out.append(buf);
    }
    return true;
}

namespace {

Asn1::Ptr parseKeySequence(const DataBuffer& der, bool priv, LogBase& log) {
    Asn1::Ptr top = Asn1::decodeDer(der.getData(), der.getSize(), log);
    if (!top) return nullptr;
    // Tag 16 is SEQUENCE, the outer form of both PKCS#1 key types. priv only chooses the wording
    // of the errors.
    if (top->tag() != 16) {
        log.LogError(priv ? "Invalid ASN.1 for RSA Private Key"
                          : "Invalid ASN.1 for RSA Public Key");
        return nullptr;
    }
    if (!top->hasChildList()) {
        log.LogError(priv ? "Invalid ASN.1 for RSA Private Key."
                          : "Invalid ASN.1 for RSA Public Key.");
        return nullptr;
    }
    return top;
}

bool readComponent(const Asn1* node, mp_int* into, const char* failure, LogBase& log) {
    // Tag 2 is INTEGER. A missing child is handled here too, so callers can pass the result of
    // getChild straight on.
    if (!node || node->tag() != 2 || !node->toMpInt(into)) {
        log.LogError(failure);
        return false;
    }
    return true;
}

} // namespace

bool rsaPrivateKeyFromDer(const DataBuffer& der, RsaKey& key, LogBase& log) {
    Asn1::Ptr top = parseKeySequence(der, true, log);
    if (!top) return false;
    // The PKCS#1 order is version, n, e, d, p, q, dP, dQ, qInv. The version at index 0 is not
    // read, so the last index needed is 8.
    if (top->numChildren() < 9) {
        log.LogError("Invalid ASN.1 for RSA Private Key (2)");
        return false;
    }
    key.m_private = 1;
    // A blinding pair left from an earlier key belongs to another modulus; a count of 0 makes the
    // next private operation draw a new one.
    key.m_blindingLeft = 0;
    // Combining with &= instead of && reads every component even after a failure, so the log lists
    // all the bad ones.
    bool ok = true;
    ok &= readComponent(top->getChild(1), &key.n, "Failed to get RSA modulus from ASN.1", log);
    ok &= readComponent(top->getChild(2), &key.e, "Failed to get RSA exponent from ASN.1", log);
    ok &= readComponent(top->getChild(4), &key.p, "Failed to get RSA P from ASN.1", log);
    ok &= readComponent(top->getChild(5), &key.q, "Failed to get RSA Q from ASN.1", log);
    ok &= readComponent(top->getChild(6), &key.dP, "Failed to get RSA DP from ASN.1", log);
    ok &= readComponent(top->getChild(7), &key.dQ, "Failed to get RSA DQ from ASN.1", log);
    ok &= readComponent(top->getChild(8), &key.qInv, "Failed to get RSA InverseQ from ASN.1", log);
    ok &= readComponent(top->getChild(3), &key.d, "Failed to get RSA D from ASN.1", log);
    if (ok && (isZero(&key.n) || isZero(&key.e))) {
        log.LogError("RSA modulus or exponent is zero.");
        ok = false;
    }
    // Takes the private mark back, so rsaExptmod refuses private operations on a key that is only
    // partly filled.
    if (!ok) key.m_private = 0;
    return ok;
}

bool rsaPublicValuesSound(const mp_int* e, const mp_int* n, LogBase& log) {
    // An exponent of 1 would leave the message as it is, and an even one has no inverse, because p
    // - 1 and q - 1 are even.
    if (mp_cmp_d(e, 3) == MP_LT || mp_iseven(e)) {
        log.LogError("RSA public exponent must be odd and at least 3.");
        return false;
    }
    // A product of two odd primes is odd. An even modulus would also send powmWiped down its
    // LibTomMath path.
    if (mp_iseven(n) || mp_cmp(n, e) != MP_GT) {
        log.LogError("RSA modulus must be odd and larger than the exponent.");
        return false;
    }
    return true;
}

bool rsaPublicKeyFromDer(const DataBuffer& der, RsaKey& key, LogBase& log) {
    Asn1::Ptr top = parseKeySequence(der, false, log);
    if (!top) return false;
    if (top->numChildren() < 2) {
        log.LogError("Invalid ASN.1 for RSA Public Key..");
        return false;
    }
    // Private numbers of an earlier key stay in place, but without this mark rsaExptmod will not
    // use them. n and e are overwritten even when the function then returns false, so the key must
    // not be used after a failure.
    key.m_private = 0;
    bool ok = readComponent(top->getChild(0), &key.n, "Failed to get RSA modulus from ASN.1", log);
    ok &= readComponent(top->getChild(1), &key.e, "Failed to get RSA exponent from ASN.1", log);
    if (ok && (isZero(&key.n) || isZero(&key.e))) {
        log.LogError("RSA modulus or exponent is zero.");
        ok = false;
    }
    if (ok && !rsaPublicValuesSound(&key.e, &key.n, log)) ok = false;
    // A peer's huge modulus would cost seconds of CPU per operation.
    if (ok && mp_count_bits(&key.n) > kMaxRsaModulusBits) {
        log.LogError("RSA modulus is longer than 16384 bits.");
        ok = false;
    }
    return ok;
}

namespace {

// A random r, 1 < r < n, with an inverse mod n.
bool randomBlindingFactor(const mp_int* n, mp_int* r, mp_int* rInv) {
    const size_t len = mp_ubin_size(n);
    for (int attempt = 0; attempt < 32; ++attempt) {
        DataBuffer rnd;
        // The eight extra bytes make r far longer than n, so that the reduction below leaves
        // practically no bias towards small values.
        if (!TessaroRand::randomBytes(static_cast<int32_t>(len + 8), rnd)) return false;
        const bool read = mpFromBytes(rnd.getData(), rnd.getSize(), r);
        rnd.secureClear();
        if (!read || mp_mod(r, n, r) != MP_OKAY) return false;
        // 0 has no inverse and 1 would leave the input as it is, so both are drawn again.
        if (mp_cmp_d(r, 1) != MP_GT) continue;
        // A factor without an inverse is also drawn again. With a real RSA modulus almost every r
        // has one, so the limit of 32 only matters for broken keys.
        if (mp_invmod(r, n, rInv) == MP_OKAY) return true;
    }
    return false;
}

// y = x^d mod n through the CRT, on a blinded input.
bool privateOp(RsaKey& key, const mp_int* x, mp_int* y, LogBase& log) {
    mp_int r, xb, m1, m2, h, check;
    MpTemps temps({&r, &xb, &m1, &m2, &h, &check});
    // A fresh pair now and then; in between the pair is squared, which keeps
    // it consistent ((r^2)^e and r^-2) at the cost of two multiplications.
    bool pairOk;
    // The pair is r^e in m_blindE and r^-1 in m_blindInv. Multiplying the input by the first turns
    // the result into x^d * r, and multiplying by the second takes r out again.
    if (key.m_blindingLeft <= 0) {
        pairOk = randomBlindingFactor(&key.n, &r, &key.m_blindInv) &&
                 powmWiped(&r, &key.e, &key.n, &key.m_blindE, false);
        key.m_blindingLeft = RsaKey::kBlindingUses;
    } else {
        pairOk = mp_sqrmod(&key.m_blindE, &key.n, &key.m_blindE) == MP_OKAY &&
                 mp_sqrmod(&key.m_blindInv, &key.n, &key.m_blindInv) == MP_OKAY;
    }
    --key.m_blindingLeft;
    // xb = x * r^e mod n; the exponentiation then never sees x itself.
    if (!pairOk || mp_mulmod(x, &key.m_blindE, &key.n, &xb) != MP_OKAY) {
        // The pair may be half updated at this point, with one number squared and the other not. A
        // count of 0 has it replaced before it is used again.
        key.m_blindingLeft = 0;
        log.LogError("RSA blinding failed");
        return false;
    }
    // The short way needs all five CRT numbers; if a single one is zero, the exponentiation runs
    // with d over the full modulus.
    const bool haveCrt = !isZero(&key.p) && !isZero(&key.q) && !isZero(&key.dP) &&
                         !isZero(&key.dQ) && !isZero(&key.qInv);
    if (haveCrt) {
        CrtHalf first{&xb, &key.dP, &key.p, &m1};
        CrtHalf second{&xb, &key.dQ, &key.q, &m2};
        if (!crtHalves(first, second)) {
            log.LogError(first.rc != MP_OKAY ? "Modular exponentiation (1) failed"
                                             : "Modular exponentiation (2) failed");
            return false;
        }
        // Joins the halves as m2 + q * ((m1 - m2) * qInv mod p). The difference may be negative,
        // which mp_mulmod brings back into 0 to p - 1. With p = 11, q = 5 and qInv = 9, the halves
        // m1 = 1 and m2 = 2 give -9 mod 11 = 2, then 2 * 5 + 2 = 12.
        if (mp_sub(&m1, &m2, &h) != MP_OKAY) {
            log.LogError("Modular exponentiation (3) failed");
            return false;
        }
        if (mp_mulmod(&h, &key.qInv, &key.p, &h) != MP_OKAY) {
            log.LogError("Modular exponentiation (4) failed");
            return false;
        }
        if (mp_mul(&h, &key.q, &h) != MP_OKAY) {
            log.LogError("Modular exponentiation (5) failed");
            return false;
        }
        if (mp_add(&h, &m2, &h) != MP_OKAY) {
            log.LogError("Modular exponentiation (6) failed");
            return false;
        }
    } else if (!powmWiped(&xb, &key.d, &key.n, &h, true)) {
        log.LogError("Modular exponentiation (1) failed");
        return false;
    }
    // Unblind, then check the result with the public exponent so that a
    // faulty computation never leaves the function (it would reveal a prime).
    if (mp_mulmod(&h, &key.m_blindInv, &key.n, y) != MP_OKAY ||
        !powmWiped(y, &key.e, &key.n, &check, false) || mp_cmp(&check, x) != MP_EQ) {
        log.LogError("RSA private-key operation failed its consistency check");
        // Clears the wrong value, so it cannot be picked up by a caller that overlooks the return
        // value.
        mp_zero(y);
        return false;
    }
    return true;
}

} // namespace

// The one way to the exponentiation: keyChoice 0 uses the public exponent, 1 the private one. The
// result is appended to out, and only after every check has passed, so a failed call leaves out as
// it was.
bool rsaExptmod(const void* input, uint32_t length, int keyChoice, RsaKey& key, bool zeroExtend,
                DataBuffer& out, LogBase& log) {
    if (keyChoice == 1 && key.m_private != 1) {
        log.LogError("Private key required, but not provided");
        return false;
    }
    if (keyChoice != 0 && keyChoice != 1) {
        log.LogError("Invalid public/private key choice");
        return false;
    }
    mp_int x, y;
    MpTemps temps({&x, &y});
    // Null or empty input leaves x at zero, which passes the range check; the result is then zero
    // as well and appends no bytes.
    if (input && length && !mpFromBytes(static_cast<const uint8_t*>(input), length, &x)) {
        log.LogError("Invalid RSA input value");
        return false;
    }
    // An input not below n has no unique result; refusing it keeps a value
    // and its sum with n from mapping to the same output.
    if (isZero(&key.n) || mp_cmp(&x, &key.n) != MP_LT) {
        log.LogError("Invalid RSA input value");
        return false;
    }
    if (keyChoice == 0) {
        if (!powmWiped(&x, &key.e, &key.n, &y, false)) {
            log.LogError("Modular exponentiation (A) failed");
            return false;
        }
    } else if (!privateOp(key, &x, &y, log)) {
        return false;
    }
    const uint32_t modLen = key.modulusByteLength();
    if (mp_ubin_size(&y) > modLen) {
        log.LogError("Modular exponentiation output size is invalid");
        return false;
    }
    DataBuffer bytes;
    if (!mpToBytes(&y, bytes)) return false;
    // Widens the result only if the input had the full modulus length itself. With a 256-byte
    // modulus, a result of 255 bytes gets one 00 in front; a result of zero stays empty.
    if (zeroExtend && bytes.getSize() > 0 && length == modLen && bytes.getSize() < modLen) {
        log.LogInfo("Zero-extending to match modulus byte length");
        out.appendCharN(0, modLen - bytes.getSize());
    }
    out.appendDb(bytes);
    bytes.secureClear();
    return true;
}

bool rsaEncrypt(const void* data, uint32_t length, const void* label, uint32_t labelLength,
                int32_t hashId, int32_t padding, RsaKey& key, int keyChoice, bool bigEndian,
                DataBuffer& out, bool verbose, LogBase& log) {
    // Any value but 2 falls back to v1.5 padding here, whereas rsaDecrypt refuses values other
    // than 1 and 2.
    if (padding != 2) padding = 1;
    const int32_t bits = key.modulusLength();
    if (verbose) {
        log.LogDataLong("modulus_bitlen", bits);
        log.LogDataLong("littleEndian", bigEndian ? 1 : 0);
    }
    DataBuffer block;
    if (padding == 2) {
        if (verbose) log.LogData("padding", "OAEP");
        // oaepEncode refuses a null message, so empty data is given to it as an empty string.
        if (!oaepEncode(data ? data : "", length, label, labelLength, bits, hashId, block, log))
            return false;
    } else {
        if (verbose) log.LogData("padding", "PKCS 1.5");
        if (!pkcs1Pad(data, length, 2, bits, block, log)) return false;
    }
    if (verbose) log.LogDataHex("paddedData", block.getData(), block.getSize());
    DataBuffer result;
    const bool ok = rsaExptmod(block.getData(), block.getSize(), keyChoice, key, true, result, log);
    block.secureClear();
    // Also catches a failed exponentiation, since result is then still empty, so nothing reaches
    // out in that case.
    if (result.getSize() != key.modulusByteLength()) {
        log.LogError("Output of RSA encryption not equal to modulus size.");
        log.LogDataLong("modulus_bytelen", static_cast<int32_t>(key.modulusByteLength()));
        log.LogDataLong("InLength", static_cast<int32_t>(pkcs1BlockSize(bits)));
        log.LogDataLong("OutputLength", static_cast<int32_t>(result.getSize()));
        return false;
    }
    // The swap follows the exponentiation here and precedes it in rsaDecrypt, so both sides have
    // to be called with the same bigEndian value.
    if (!bigEndian) result.byteSwap32();
    out.appendDb(result);
    return ok;
}

bool rsaDecrypt(const void* data, uint32_t length, const void* label, uint32_t labelLength,
                int32_t hashId, int32_t padding, bool raw, RsaKey& key, int keyChoice,
                bool bigEndian, DataBuffer& out, bool verbose, LogBase& log) {
    // Nothing to decrypt counts as success and leaves out untouched.
    if (!data || length == 0) {
        if (verbose) log.LogInfo("Nothing to RSA decrypt.");
        return true;
    }
    if (padding != 1 && padding != 2) {
        log.LogError("Invalid padding selection.");
        log.LogDataLong("padding", padding);
        return false;
    }
    const int32_t bits = key.modulusLength();
    if (verbose) {
        log.LogDataLong("modulus_bitlen", bits);
        log.LogDataLong("littleEndian", bigEndian ? 1 : 0);
    }
    const uint32_t modLen = key.modulusByteLength();
    DataBuffer input;
    // Ciphertext kept as a number may have lost leading zero bytes. Up to two are put back: 254
    // bytes for a 256-byte modulus get two zeros, while 253 bytes are refused below.
    if (length + 1 == modLen || length + 2 == modLen) input.appendCharN(0, modLen - length);
    input.append(data, length);
    if (input.getSize() != modLen) {
        log.LogError("Input length not equal to modulus length");
        log.LogDataLong("ModulusLen", static_cast<int32_t>(modLen));
        log.LogDataLong("InputLen", static_cast<int32_t>(length));
        return false;
    }
    if (!bigEndian) {
        log.LogInfo("Byte swapping from big-endian to little-endian");
        input.byteSwap32();
    }
    if (verbose) log.LogDataHex("encryptedData", input.getData(), input.getSize());
    DataBuffer block;
    // Without zero extension the block comes back short of its leading 00. pkcs1Unpad accepts that
    // form, and the OAEP branch fills the block up itself.
    if (!rsaExptmod(input.getData(), input.getSize(), keyChoice, key, false, block, log))
        return false;
    if (verbose) log.LogDataLong("exptmod_decoded_size", static_cast<int32_t>(block.getSize()));
    bool ok = true;
    // Raw output is the bare number without leading zeros, so it can be shorter than the modulus.
    if (raw) {
        out.appendDb(block);
    } else if (padding == 2) {
        if (verbose) log.LogData("padding", "OAEP");
        // The result as a number has lost its leading zero bytes; the OAEP
        // block is the full modulus length (one in 256 starts with two).
        const uint32_t k = pkcs1BlockSize(bits);
        // oaepDecode puts back a single missing byte at most. A block whose masked seed also
        // starts with 00 arrives as 254 bytes out of 256 and would be refused without this step.
        if (block.getSize() < k) {
            DataBuffer full;
            full.appendCharN(0, k - block.getSize());
            full.appendDb(block);
            block.takeFrom(full);
        }
        ok = oaepDecode(block.getData(), block.getSize(), label, labelLength, bits, hashId, out,
                        log);
    } else {
        if (verbose) log.LogData("padding", "PKCS 1.5");
        bool decoded = false;
        // out may already hold data, so the decoded size is logged as the difference.
        const uint32_t before = out.getSize();
        ok = pkcs1Unpad(block.getData(), block.getSize(), 2, bits, out, decoded, log);
        if (ok && verbose)
            log.LogDataLong("sizeAfterPkcs15_decode", static_cast<int32_t>(out.getSize() - before));
    }
    block.secureClear();
    return ok;
}

// Pads the bytes exactly as given, with type 1 and no DigestInfo around them, so a caller that
// needs one has to build it first.
bool SignSslSig(const void* data, uint32_t length, RsaKey& key, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "SignSslSig");
    out.clear();
    if (!data || length == 0) {
        log.LogError("Null or zero-length input");
        return false;
    }
    DataBuffer block;
    if (!pkcs1Pad(data, length, 1, key.modulusLength(), block, log)) return false;
    if (key.m_private != 1) {
        log.LogError("Private key required, but not provided");
        return false;
    }
    // The padded block has the full modulus length, so zero extension applies and the signature
    // keeps its fixed width even when the number is shorter.
    return rsaExptmod(block.getData(), block.getSize(), 1, key, true, out, log);
}

// Recovers the padded data with the public exponent and hands it back without comparing it to
// anything; whether it is the expected digest is for the caller to check.
bool UnsignRsa(const void* sig, uint32_t length, RsaKey& key, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "UnsignRsa");
    out.clear();
    if (!sig || length == 0) {
        log.LogError("Null or zero-length input");
        return false;
    }
    DataBuffer block;
    if (!rsaExptmod(sig, length, 0, key, true, block, log)) {
        log.LogError("exptmod failed.");
        return false;
    }
    bool decoded = false;
    if (!Pkcs1_5_decode(block.getData(), block.getSize(), 1, key.modulusLength(), out, decoded,
                        log)) {
        log.LogError("Failed to PKCS 1.5 decode.");
        log.LogDataHex("exptmod_out", block.getData(), block.getSize());
        return false;
    }
    return true;
}

namespace {

// The recovered block (k bytes) must equal the block built from the expected
// DigestInfo; anything else (another algorithm, bytes after the DigestInfo,
// short padding) is not a valid signature.
bool blockMatchesDigestInfo(const DataBuffer& recovered, int32_t hashId, const void* hash,
                            uint32_t hashLength, RsaKey& key) {
    // Builds the one block that would be right and compares whole blocks, so nothing in the
    // recovered bytes has to be parsed. An id unknown to buildDigestInfo counts as no match.
    DataBuffer info, expected;
    LogNull quiet;
    if (!buildDigestInfo(hashId, hash, hashLength, info)) return false;
    if (!pkcs1Pad(info.getData(), info.getSize(), 1, key.modulusLength(), expected, quiet))
        return false;
    DataBuffer full;
    // The block starts 00 01, so as a number it comes back one byte short, for example 255 of 256.
    // A recovered block that is too long is not cut and fails the comparison.
    if (recovered.getSize() < expected.getSize())
        full.appendCharN(0, expected.getSize() - recovered.getSize());
    full.appendDb(recovered);
    return full.equals(expected);
}

} // namespace

// The return value only says whether the check could be carried out. A wrong signature gives true
// with verified set to false, so callers have to read verified.
bool rsaVerifyPkcs1(const void* sig, uint32_t sigLength, int32_t hashId, const void* hash,
                    uint32_t hashLength, bool& verified, RsaKey& key, LogBase& log) {
    verified = false;
    if (!sig || !sigLength || !hash || !hashLength) {
        log.LogError("Null or zero-length input");
        return false;
    }
    DataBuffer recovered;
    // A signature that is not below the modulus fails here, so it gives false rather than an
    // unverified result.
    if (!rsaExptmod(sig, sigLength, 0, key, false, recovered, log)) {
        log.LogError("exptMod failed.");
        return false;
    }
    verified = blockMatchesDigestInfo(recovered, hashId, hash, hashLength, key);
    if (!verified) log.LogError("RSA signature does not match the expected digest.");
    return true;
}

// Unlike rsaVerifyPkcs1 it is given no hash id and derives one from the hash length. It also takes
// the block apart, which lets the log say what was wrong, but the verdict still rests on the
// comparison of whole blocks. Padding or ASN.1 that cannot be read gives a false return, a
// mismatch gives true with verified false.
bool RSA_verify_SSH(const void* sig, uint32_t sigLength, const void* hash, uint32_t hashLength,
                    bool& verified, RsaKey& key, LogBase& log) {
    verified = false;
    LogContextExitor ctx(log, "RSA_verify_SSH");
    if (!sig || !sigLength || !hash || !hashLength) {
        log.LogError("Null or zero-length input");
        return false;
    }
    DataBuffer recovered;
    if (!rsaExptmod(sig, sigLength, 0, key, false, recovered, log)) {
        log.LogError("exptMod failed.");
        return false;
    }
    DataBuffer info;
    bool decoded = false;
    if (!pkcs1Unpad(recovered.getData(), recovered.getSize(), 1, key.modulusLength(), info, decoded,
                    log)) {
        log.LogError("PKCS v1.5 decoding failed.");
        return false;
    }
    std::unique_ptr<AsnItem> digestInfo(DecodeAsn(info.getData(), info.getSize(), log, false));
    if (!digestInfo) {
        log.LogError("Failed to ASN.1 decode signature");
        return false;
    }
    // A DigestInfo holds the algorithm as child 0 and the digest as child 1, which must be an
    // OCTET STRING (tag 4).
    AsnItem* octets = digestInfo->getChild(1);
    if (!octets) {
        log.LogError("ASN.1 structure is invalid (1)");
        return false;
    }
    if (octets->tag() != 4) {
        log.LogError("ASN.1 structure is invalid (2)");
        return false;
    }
    // std::equal below takes its length from the octets alone, so this check is what keeps it
    // within the caller's hash.
    if (octets->count() != hashLength) {
        log.LogError("ASN.1 structure is invalid (3)");
        return false;
    }
    // The lengths 16, 20, 32, 48 and 64 stand for MD5, SHA-1, SHA-256, SHA-384 and SHA-512. Any
    // other length leaves 0, which can never verify.
    int32_t hashId = 0;
    switch (hashLength) {
    case 16:
        hashId = 5;
        break;
    case 20:
        hashId = 1;
        break;
    case 32:
        hashId = 7;
        break;
    case 48:
        hashId = 2;
        break;
    case 64:
        hashId = 3;
        break;
    default:
        break;
    }
    const bool hashEqual = std::equal(octets->octets().begin(), octets->octets().end(),
                                      static_cast<const uint8_t*>(hash));
    // Equal digests are not enough: the whole block must match too, so a DigestInfo naming another
    // algorithm of the same digest length is refused.
    if (hashEqual && hashId && blockMatchesDigestInfo(recovered, hashId, hash, hashLength, key)) {
        verified = true;
        return true;
    }
    log.LogError(hashEqual ? "Signature block is not the expected DigestInfo encoding."
                           : "Hashes do not match.");
    log.LogDataLong("hashLen", static_cast<int32_t>(hashLength));
    StringBuffer xml;
    digestInfo->toXml(xml, nullptr);
    log.LogData("signatureXml", xml.getString());
    StringBuffer oid;
    // The algorithm may be missing from a malformed structure, in which case the OID is logged
    // empty.
    if (AsnItem* alg = digestInfo->getChild(0); alg && alg->getChild(0))
        alg->getChild(0)->getOidText(oid);
    log.LogData("HashAlgorithmOid", oid.getString());
    return true;
}

bool rsaDecryptWithPrivateKeyDer(const DataBuffer& keyDer, const DataBuffer& encrypted,
                                 DataBuffer& out, LogBase& log, bool verbose) {
    RsaKey key;
    if (!rsaPrivateKeyFromDer(keyDer, key, log)) return false;
    // No label, v1.5 padding and the private exponent. The hash id of 1 has no effect, as only the
    // OAEP branch uses it.
    return rsaDecrypt(encrypted.getData(), encrypted.getSize(), nullptr, 0, 1, 1, false, key, 1,
                      true, out, verbose, log);
}

bool rsaEncryptWithPublicKeyDer(const DataBuffer& keyDer, const DataBuffer& data, DataBuffer& out,
                                LogBase& log, bool verbose) {
    RsaKey key;
    // The key has to pass the exponent, modulus and size checks of rsaPublicKeyFromDer before any
    // data is encrypted with it.
    if (!rsaPublicKeyFromDer(keyDer, key, log)) return false;
    // The counterpart of rsaDecryptWithPrivateKeyDer: the same padding and byte order, but with
    // the public exponent.
    return rsaEncrypt(data.getData(), data.getSize(), nullptr, 0, 1, 1, key, 0, true, out, verbose,
                      log);
}

} // namespace tessaro
