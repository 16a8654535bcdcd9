/*
 * Turns a password and the two 8-byte challenges into the LM and NT responses of a login. Version
 * 1 hashes the password and uses the hash as DES keys through desl, while version 2 derives a key
 * with ntowfV2 and passes it to v2Responses for HMAC-MD5. No state is kept between calls, results
 * replace the content of the output buffers, and intermediate password hashes are wiped before
 * returning. Challenge pointers must address 8 readable bytes, since v1Responses and v2Responses
 * do not check them.
 */
#include "net/auth/NtlmResponse.h"

#include "core/log/LogNull.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/Hmac.h"
#include "crypto/cipher/TessaroDes.h"
#include "crypto/digest/Md4.h"
#include "crypto/digest/Md5.h"

#include <cstring>
#include <memory>

namespace tessaro::ntlm {

namespace {

// The text each half of the LM key encrypts.
const uint8_t kLmMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// Spreads 7 key bytes over 8 DES key bytes (the low bit of each is parity,
// which DES ignores).
void expandDesKey(const uint8_t* in7, uint8_t* out8) {
    // The 56 key bits are cut into groups of seven, each placed in the upper seven bits of an
    // output byte. With input bytes 01 80 the second output byte is 80 | 40 = C0: the last bit of
    // the first byte moves to its top.
    out8[0] = in7[0];
    out8[1] = static_cast<uint8_t>((in7[0] << 7) | (in7[1] >> 1));
    out8[2] = static_cast<uint8_t>((in7[1] << 6) | (in7[2] >> 2));
    out8[3] = static_cast<uint8_t>((in7[2] << 5) | (in7[3] >> 3));
    out8[4] = static_cast<uint8_t>((in7[3] << 4) | (in7[4] >> 4));
    out8[5] = static_cast<uint8_t>((in7[4] << 3) | (in7[5] >> 5));
    out8[6] = static_cast<uint8_t>((in7[5] << 2) | (in7[6] >> 6));
    out8[7] = static_cast<uint8_t>(in7[6] << 1);
}

// One DES-ECB block under a 7-byte key, appended to out.
void desBlock(const uint8_t* key7, const uint8_t* data8, DataBuffer& out) {
    uint8_t key8[8];
    expandDesKey(key7, key8);
    DataBuffer key;
    key.append(key8, 8);
    LogNull log;
    TessaroDes des;
    des.setEcbMode();
    des.setPaddingScheme(5); // no padding: exactly one block
    des.setKey(key, 56, log);
    DataBuffer in;
    in.append(data8, 8);
    std::unique_ptr<DataBuffer> enc = des.encryptBuffer(in, log);
    // A failed encryption appends nothing, so the caller's result comes out short. A short LM hash
    // is then caught by the length test in desl, which returns an empty response.
    if (enc && enc->getSize() >= 8) out.append(enc->getData(), 8);
    key.secureClear();
    std::memset(key8, 0, sizeof key8);
}

void appendUtf16Le(const XString& s, DataBuffer& out) {
    const char16_t* p = s.getUtf16();
    uint32_t units = s.getSizeUtf16() / 2;
    for (uint32_t i = 0; i < units; ++i) {
        out.appendByte(static_cast<uint8_t>(p[i] & 0xFF));
        out.appendByte(static_cast<uint8_t>(p[i] >> 8));
    }
}

} // namespace

void ntHash(const XString& password, DataBuffer& out) {
    out.clear();
    Md4 md4;
    md4.digestUtf16(password.getUtf16(), password.getSizeUtf16() / 2, out);
}

// Upper-casing comes before the code page conversion, and the zero-filled key supplies the
// padding. A 20-byte password counts with its first 14 bytes; one of 7 bytes or fewer leaves the
// second DES key all zeros.
void lmHash(const XString& password, int32_t oemCodePage, DataBuffer& out) {
    out.clear();
    XString upper;
    upper.copyFromX(password);
    upper.toUpperCase();
    StringBuffer oem(upper.getUtf8());
    oem.convertEncoding(65001, oemCodePage);
    uint8_t key[14] = {};
    std::memcpy(key, oem.getString(), std::min<size_t>(14, static_cast<size_t>(oem.getSize())));
    desBlock(key, kLmMagic, out);
    desBlock(key + 7, kLmMagic, out);
    oem.blankAndClear();
    upper.secureClear();
    std::memset(key, 0, sizeof key);
}

void desl(const uint8_t* key16, uint32_t keyLength, const uint8_t* data8, uint32_t dataLength,
          DataBuffer& out) {
    // out is emptied before the inputs are used, so key16 and data8 must not point into it.
    out.clear();
    if (key16 == nullptr || data8 == nullptr || keyLength != 16 || dataLength != 8) return;
    // The 16-byte key leaves two bytes for the last third: its DES key is bytes 14 and 15 followed
    // by five zeros.
    uint8_t key21[21] = {};
    std::memcpy(key21, key16, 16);
    desBlock(key21, data8, out);
    desBlock(key21 + 7, data8, out);
    desBlock(key21 + 14, data8, out);
    std::memset(key21, 0, sizeof key21);
}

void v1Responses(const XString& password, int32_t oemCodePage, const uint8_t* serverChallenge8,
                 const uint8_t* clientChallenge8, bool extendedSessionSecurity, bool lmFromNt,
                 DataBuffer& lmOut, DataBuffer& ntOut) {
    DataBuffer nt;
    ntHash(password, nt);
    // In this branch lmFromNt plays no part: the LM field carries the 8-byte client challenge and
    // 16 zeros, which the server needs to repeat the MD5. The first 8 of the 16 digest bytes are
    // what gets encrypted.
    if (extendedSessionSecurity) {
        uint8_t both[16];
        std::memcpy(both, serverChallenge8, 8);
        std::memcpy(both + 8, clientChallenge8, 8);
        uint8_t digest[16];
        Md5 md5;
        md5.digestBytes(both, 16, digest);
        desl(nt.getData(), nt.getSize(), digest, 8, ntOut);
        lmOut.clear();
        lmOut.append(clientChallenge8, 8);
        lmOut.appendCharN(0, 16);
    } else {
        desl(nt.getData(), nt.getSize(), serverChallenge8, 8, ntOut);
        if (lmFromNt) {
            lmOut.clear();
            // Copies the finished NT response, so ntOut has to be computed first.
            lmOut.appendDb(ntOut);
        } else {
            DataBuffer lm;
            lmHash(password, oemCodePage, lm);
            desl(lm.getData(), lm.getSize(), serverChallenge8, 8, lmOut);
            lm.secureClear();
        }
    }
    nt.secureClear();
}

void ntowfV2(const XString& password, const XString& user, const XString& domain, DataBuffer& out) {
    DataBuffer nt;
    ntHash(password, nt);
    XString upperUser;
    upperUser.copyFromX(user);
    upperUser.toUpperCase();
    DataBuffer text;
    // The user name is upper-cased but the domain keeps its case, and nothing separates them:
    // "User" and "Corp" are hashed as the 16 bytes of "USERCorp". A domain spelled differently
    // gives another key.
    appendUtf16Le(upperUser, text);
    appendUtf16Le(domain, text);
    uint8_t mac[16];
    hmacMd5(nt.getData(), nt.getSize(), text.getData(), text.getSize(), mac);
    out.clear();
    out.append(mac, 16);
    nt.secureClear();
    std::memset(mac, 0, sizeof mac);
}

void v2Responses(const DataBuffer& ntowf2, const uint8_t* serverChallenge8,
                 const uint8_t* clientChallenge8, uint64_t timestamp, const DataBuffer& targetInfo,
                 bool omitLm, DataBuffer& lmOut, DataBuffer& ntOut) {
    // The client blob: version 1.1, reserved, time stamp, client challenge,
    // reserved, the server's target info, reserved.
    DataBuffer blob;
    const uint8_t head[8] = {1, 1, 0, 0, 0, 0, 0, 0};
    blob.append(head, 8);
    for (int i = 0; i < 8; ++i)
        blob.appendByte(static_cast<uint8_t>(timestamp >> (8 * i)));
    blob.append(clientChallenge8, 8);
    blob.appendCharN(0, 4);
    blob.appendDb(targetInfo);
    blob.appendCharN(0, 4);

    DataBuffer signed_;
    // The proof covers the server challenge and the blob, and the blob is sent along so the server
    // can repeat the HMAC. The NT response is 48 bytes plus the target info: 16 of proof, 28
    // before the info and 4 after it.
    signed_.append(serverChallenge8, 8);
    signed_.appendDb(blob);
    uint8_t proof[16];
    hmacMd5(ntowf2.getData(), ntowf2.getSize(), signed_.getData(), signed_.getSize(), proof);
    ntOut.clear();
    ntOut.append(proof, 16);
    ntOut.appendDb(blob);

    lmOut.clear();
    // The NT response is already complete here. The zeros keep the LM field at 24 bytes, the same
    // length as the 16-byte HMAC plus client challenge below.
    if (omitLm) {
        lmOut.appendCharN(0, 24);
        return;
    }
    uint8_t both[16];
    std::memcpy(both, serverChallenge8, 8);
    std::memcpy(both + 8, clientChallenge8, 8);
    uint8_t lm[16];
    hmacMd5(ntowf2.getData(), ntowf2.getSize(), both, 16, lm);
    lmOut.append(lm, 16);
    lmOut.append(clientChallenge8, 8);
}

} // namespace tessaro::ntlm
