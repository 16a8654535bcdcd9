/*
 * Builds and takes apart the byte blocks that go into and come out of an RSA exponentiation: v1.5
 * padding, OAEP and the DER DigestInfo. The padding functions derive the block size k from the
 * modulus bit length and refuse input that does not fit it. Each decoder undoes the steps of its
 * encoder in reverse, and both OAEP directions share mgf1 for their masks. The encoders and mgf1
 * clear their output first, while the decoders append to it. No state is kept between calls.
 */
#include "pki/rsa/Pkcs1Padding.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/TessaroRand.h"
#include "core/text/DataBuffer.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/DigestById.h"
#include "pki/asn1/Asn1.h"

#include <algorithm>
#include <vector>

namespace tessaro {

uint32_t pkcs1BlockSize(int32_t modulusBits) {
    if (modulusBits <= 0) return 0;
    const auto bits = static_cast<uint32_t>(modulusBits);
    // Rounds up to whole bytes: 2048 bits give 256, and 1025 bits give 128 + 1 = 129. The 0
    // returned above for a modulus without bits is then turned down by the size checks of the
    // callers.
    return bits / 8 + ((bits % 8) ? 1 : 0);
}

bool pkcs1Pad(const void* data, uint32_t length, int32_t blockType, int32_t modulusBits,
              DataBuffer& out, LogBase& log) {
    out.clear();
    const uint32_t k = pkcs1BlockSize(modulusBits);
    // The 11 is made of three fixed bytes (00, the type and the 00 separator) and at least eight
    // padding bytes. A 2048-bit modulus has k = 256 and so takes at most 245 bytes of data.
    if (k < length + 11) {
        log.LogError("PKCS v1.5 message length too large");
        log.LogDataLong("MessageLen", static_cast<int32_t>(length));
        log.LogDataLong("ModulusLen", static_cast<int32_t>(k));
        return false;
    }
    // The padding fills whatever the data leaves free: for 51 bytes in a 256-byte block it is 202
    // bytes, and 1 + 1 + 202 + 1 + 51 = 256.
    const uint32_t psLen = k - length - 3;
    out.appendByte(0);
    out.appendByte(static_cast<unsigned char>(blockType));
    // Random padding must not contain a zero byte, because pkcs1Unpad takes the first zero after
    // the type as the end of the padding.
    if (blockType == 2) {
        DataBuffer ps;
        if (!TessaroRand::randomNonZeroBytes(static_cast<int32_t>(psLen), ps)) {
            log.LogError("No random bytes for the PKCS v1.5 padding");
            out.clear();
            return false;
        }
        out.appendDb(ps);
        ps.secureClear();
    } else {
        out.appendCharN(0xFF, psLen);
    }
    out.appendByte(0);
    // Empty data is allowed and may come as a null pointer; the block then ends with the
    // separator.
    if (length) out.append(data, length);
    return true;
}

bool pkcs1Unpad(const void* block, uint32_t length, int32_t blockType, int32_t modulusBits,
                DataBuffer& out, bool& decoded, LogBase& log) {
    // decoded turns true only at the very end, together with the true return, so the two agree on
    // every path.
    decoded = false;
    if (!block || length == 0) {
        log.LogError("PKCS v1.5 decode NULL input.");
        return false;
    }
    const uint32_t k = pkcs1BlockSize(modulusBits);
    if (length > k || k < 11) {
        log.LogError("Invalid PKCS v1.5 decode length");
        log.LogDataLong("MessageLen", static_cast<int32_t>(length));
        log.LogDataLong("ModulusLen", static_cast<int32_t>(k));
        return false;
    }
    const auto* b = static_cast<const uint8_t*>(block);
    // Work on the block without its leading 00: it must then be k - 1 bytes.
    const uint8_t* body = b;
    uint32_t bodyLen = length;
    // Brings both accepted forms to one: with k = 256, a 256-byte block starting with 00 and a
    // 255-byte block starting with the type both leave 255 bytes. A full-length block with another
    // first byte keeps 256 and fails the length test below.
    if (b[0] == 0) {
        ++body;
        --bodyLen;
    }
    if (bodyLen != k - 1) {
        log.LogError("Invalid PKCS v1.5 decode length");
        log.LogDataLong("MessageLen", static_cast<int32_t>(length));
        log.LogDataLong("ModulusLen", static_cast<int32_t>(k));
        return false;
    }
    if (body[0] != static_cast<uint8_t>(blockType)) {
        log.LogError("Invalid PKCS v1.5 block type");
        log.LogDataLong("blockType", body[0]);
        return false;
    }
    // Block position i is body[i - 1].
    uint32_t sep = 0;
    if (blockType == 2) {
        // Position 1 holds the type, so the search starts at 2, and a sep of 0 can only mean that
        // no separator was found.
        for (uint32_t i = 2; i < k; ++i) {
            if (body[i - 1] == 0) {
                sep = i;
                break;
            }
        }
        // sep - 2 is the padding length, so the earliest separator accepted is at position 10.
        // Testing sep for 0 first keeps the unsigned subtraction from wrapping.
        if (sep == 0 || sep - 2 < 8) {
            log.LogError("Invalid PKCS v1.5 PS length");
            log.LogDataLong("ps_len", sep ? static_cast<int32_t>(sep - 2) : 0);
            return false;
        }
    } else {
        uint32_t i = 2;
        // i goes no further than k - 1, so body[i - 1] stays within the k - 1 bytes of the body
        // even when the block is FF to its end. The test after the loop then finds FF instead of
        // 00 and fails.
        while (i <= k - 2 && body[i - 1] == 0xFF)
            ++i;
        if (body[i - 1] != 0) {
            log.LogError("Invalid PKCS v1.5 PS separator");
            log.LogDataHex("PkcsData", b, length);
            return false;
        }
        if (i - 2 < 7) {
            log.LogError("ps_len is too short for PKCS1.5 padding.");
            log.LogDataHex("PkcsData", b, length);
            return false;
        }
        sep = i;
    }
    // The data starts at block position sep + 1, which is body[sep]. With k = 256 and sep = 204
    // that makes 51 bytes. A separator in the last position means empty data, which is still a
    // success.
    if (sep + 1 < k) out.append(body + sep, k - sep - 1);
    decoded = true;
    return true;
}

bool Pkcs1_5_decode(const void* block, uint32_t length, int32_t blockType, int32_t modulusBits,
                    DataBuffer& out, bool& decoded, LogBase& log) {
    LogContextExitor ctx(log, "Pkcs1_5_decode");
    return pkcs1Unpad(block, length, blockType, modulusBits, out, decoded, log);
}

// Hashes the seed followed by a counter, round after round, and joins the digests until the mask
// is long enough. errorId only marks the log line, so that the four OAEP calls (100, 101, 104,
// 105) can be told apart.
bool mgf1(int32_t errorId, int32_t hashId, const void* seed, uint32_t seedLength,
          uint32_t maskLength, DataBuffer& out, LogBase& log) {
    out.clear();
    if (!seed || seedLength == 0 || maskLength == 0) {
        log.LogError("NULL input param in Mask Generation Function");
        log.LogDataLong("MgfError", errorId);
        return false;
    }
    const uint32_t hLen = digestLength(hashId);
    // Large enough for SHA-512, whose digest is 64 bytes.
    uint8_t digest[64];
    for (uint32_t counter = 0; out.getSize() < maskLength; ++counter) {
        // MGF1 fixes the counter as four bytes, most significant first; another order would give
        // masks that no other implementation can undo.
        const uint8_t c[4] = {static_cast<uint8_t>(counter >> 24),
                              static_cast<uint8_t>(counter >> 16),
                              static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
        DigestById d(hashId);
        d.update(seed, seedLength);
        d.update(c, 4);
        d.final(digest);
        // The last digest is cut to fit. A 223-byte mask from 32-byte digests takes six whole
        // rounds (192 bytes) and 31 bytes of the seventh.
        const uint32_t take = std::min(hLen, maskLength - out.getSize());
        out.append(digest, take);
    }
    return true;
}

namespace {

void hashOf(int32_t hashId, const void* data, uint32_t n, uint8_t* digest) {
    DigestById d(hashId);
    // With no data the digest is still finished, which gives the hash of the empty string. That is
    // the value OAEP uses when there is no label.
    if (data && n) d.update(data, n);
    d.final(digest);
}

} // namespace

bool oaepEncode(const void* message, uint32_t length, const void* label, uint32_t labelLength,
                int32_t modulusBits, int32_t hashId, DataBuffer& out, LogBase& log) {
    out.clear();
    // Even an empty message needs a non-null pointer here, which is why rsaEncrypt passes "" in
    // place of null.
    if (!message) {
        log.LogError("null input to OAEP encoder");
        return false;
    }
    const uint32_t k = pkcs1BlockSize(modulusBits);
    const uint32_t hLen = digestLength(hashId);
    // Has to come before the next test, whose subtraction would wrap for a small k. A 1024-bit
    // modulus with a 64-byte digest is refused, since 2 * 64 + 2 = 130 is more than 128.
    if (2 * hLen + 2 >= k) {
        log.LogError("Encoded message size too small given hash size in OAEP");
        log.LogDataLong("EncodedLen", static_cast<int32_t>(k));
        log.LogDataLong("HashLen", static_cast<int32_t>(hLen));
        return false;
    }
    // For a 2048-bit modulus and a 32-byte digest the limit is 256 - 64 - 2 = 190 bytes.
    if (length > k - 2 * hLen - 2) {
        log.LogError("Message length too large for OAEP");
        log.LogDataLong("EncodedLen", static_cast<int32_t>(k));
        log.LogDataLong("HashLen", static_cast<int32_t>(hLen));
        log.LogDataLong("MessageLen", static_cast<int32_t>(length));
        return false;
    }
    if (!label || !labelLength) {
        label = nullptr;
        labelLength = 0;
    }
    uint8_t lHash[64];
    hashOf(hashId, label, labelLength, lHash);
    DataBuffer db;
    db.append(lHash, hLen);
    // The zero run brings db to k - hLen - 1 bytes whatever the message length. With k = 256, hLen
    // = 32 and 16 message bytes it is 174 zeros, and 32 + 174 + 1 + 16 = 223.
    db.appendCharN(0, k - 2 * hLen - length - 2);
    db.appendByte(1);
    if (length) db.append(message, length);

    DataBuffer seed, dbMask, seedMask;
    if (!TessaroRand::randomBytes(static_cast<int32_t>(hLen), seed)) {
        log.LogError("No random bytes for the OAEP seed");
        return false;
    }
    // The order is fixed: the plain seed masks db, then the masked db masks the seed. oaepDecode
    // relies on this, since it recovers the seed from the masked db before it can unmask db.
    if (!mgf1(100, hashId, seed.getData(), hLen, k - hLen - 1, dbMask, log)) return false;
    for (uint32_t i = 0; i < db.getSize(); ++i)
        db.getData()[i] ^= dbMask.getData()[i];
    if (!mgf1(101, hashId, db.getData(), db.getSize(), hLen, seedMask, log)) return false;
    for (uint32_t i = 0; i < hLen; ++i)
        seed.getData()[i] ^= seedMask.getData()[i];

    out.appendByte(0);
    out.appendDb(seed);
    out.appendDb(db);
    db.secureClear();
    if (out.getSize() != k) {
        log.LogError("OAEP encoding output size error");
        log.LogDataLong("OutputSize", static_cast<int32_t>(out.getSize()));
        log.LogDataLong("ExpectedSize", static_cast<int32_t>(k));
        out.clear();
        return false;
    }
    return true;
}

bool oaepDecode(const void* block, uint32_t length, const void* label, uint32_t labelLength,
                int32_t modulusBits, int32_t hashId, DataBuffer& out, LogBase& log) {
    const uint32_t k = pkcs1BlockSize(modulusBits);
    const uint32_t hLen = digestLength(hashId);
    std::vector<uint8_t> em;
    // A block that came out of a number has lost its leading 00. One missing byte is put back
    // here; a shorter block has to be filled up by the caller, as rsaDecrypt does.
    if (block && length + 1 == k) em.push_back(0);
    if (block && length) {
        const auto* b = static_cast<const uint8_t*>(block);
        em.insert(em.end(), b, b + length);
    }
    // Everything below indexes em by hLen and k, so the exact size has to be settled first.
    if (2 * hLen + 2 >= k || em.size() != k) {
        log.LogError("Invalid OAEP hash / message size");
        log.LogDataLong("MessageLen", static_cast<int32_t>(em.size()));
        log.LogDataLong("HashLen", static_cast<int32_t>(hLen));
        log.LogDataLong("ModulusLen", static_cast<int32_t>(k));
        return false;
    }
    if (!label || !labelLength) {
        label = nullptr;
        labelLength = 0;
    }
    // Every check below runs to the end before one verdict is given, so the
    // time taken does not tell which check failed.
    const bool leadingZero = em[0] == 0;
    DataBuffer seedMask, dbMask;
    if (!mgf1(104, hashId, em.data() + 1 + hLen, k - hLen - 1, hLen, seedMask, log)) return false;
    std::vector<uint8_t> seed(em.begin() + 1, em.begin() + 1 + hLen);
    for (uint32_t i = 0; i < hLen; ++i)
        seed[i] ^= seedMask.getData()[i];
    if (!mgf1(105, hashId, seed.data(), hLen, k - hLen - 1, dbMask, log)) return false;
    std::vector<uint8_t> db(em.begin() + 1 + hLen, em.end());
    for (size_t i = 0; i < db.size(); ++i)
        db[i] ^= dbMask.getData()[i];

    uint8_t lHash[64];
    hashOf(hashId, label, labelLength, lHash);
    // Collects the differences of all hash bytes; it stays 0 only when every byte matches.
    uint8_t diff = 0;
    for (uint32_t i = 0; i < hLen; ++i)
        diff |= static_cast<uint8_t>(db[i] ^ lHash[i]);
    // Find the 01 after the zero run without an early exit.
    size_t onePos = 0;
    // bad records a byte other than 00 or 01 ahead of the first 01. Once found is set, later bytes
    // belong to the message and may have any value.
    bool found = false, bad = false;
    for (size_t i = hLen; i < db.size(); ++i) {
        const bool isOne = db[i] == 1, isZero = db[i] == 0;
        if (!found && isOne) {
            found = true;
            onePos = i;
        } else if (!found && !isZero) {
            bad = true;
        }
    }
    bool ok = true;
    if (!leadingZero) {
        log.LogError("No leading zero byte for OAEP decoding.");
        ok = false;
    } else if (diff != 0) {
        log.LogError("OAEP padding hash mismatch");
        ok = false;
    } else if (!found || bad) {
        log.LogError("0x01 byte not found in OAEP padding");
        ok = false;
    }
    // The message begins right after the 01. When the 01 is the last byte the message is empty,
    // and the call succeeds without appending anything.
    if (ok && onePos + 1 < db.size())
        out.append(db.data() + onePos + 1, static_cast<uint32_t>(db.size() - onePos - 1));
    std::fill(db.begin(), db.end(), 0);
    return ok;
}

// Ids 1 to 5 and 7 stand for SHA-1, SHA-384, SHA-512, MD2, MD5 and SHA-256 in that order. The
// digest length is not compared with the algorithm, so the caller must pass a digest that belongs
// to the id.
bool buildDigestInfo(int32_t hashId, const void* digest, uint32_t digestLen, DataBuffer& out) {
    const char* oid = nullptr;
    switch (hashId) {
    case 1:
        oid = "1.3.14.3.2.26";
        break;
    case 2:
        oid = "2.16.840.1.101.3.4.2.2";
        break;
    case 3:
        oid = "2.16.840.1.101.3.4.2.3";
        break;
    case 4:
        oid = "1.2.840.113549.2.2";
        break;
    case 5:
        oid = "1.2.840.113549.2.5";
        break;
    case 7:
        oid = "2.16.840.1.101.3.4.2.1";
        break;
    default:
        return false;
    }
    Asn1::Ptr alg = Asn1::newSequence();
    alg->append(Asn1::newOid(oid));
    // The NULL parameter is part of the bytes that signature checks compare, so leaving it out
    // would make signatures that carry it fail. For SHA-256 the whole structure is 51 bytes, 19 of
    // them ahead of the digest.
    alg->append(Asn1::newNull());
    Asn1::Ptr info = Asn1::newSequence();
    info->append(std::move(alg));
    info->append(Asn1::newOctetString(digest, digestLen));
    LogNull quiet;
    return info->encodeDer(out, quiet);
}

} // namespace tessaro
