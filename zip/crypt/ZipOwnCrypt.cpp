/*
 * Encrypts buffers and files with one of three block ciphers chosen by code, and builds and checks
 * the archive comment that lets a password be tested before any entry is read. The buffer calls
 * pass through byCode, which picks the cipher, and runCipher, which keys it; the file calls go to
 * ZipFileCrypt. buildComment encrypts a fixed text into the comment, and checkComment decrypts it
 * and compares.
 */
#include "zip/crypt/ZipOwnCrypt.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "cryptfacade/ZipFileCrypt.h"
#include "crypto/cipher/Blowfish.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/cipher/TwoFish.h"

#include <cstring>
#include <memory>

namespace tessaro {

namespace {

// Both markers are matched as prefixes of existing comments, so changing one makes archives that
// carry it unrecognised. Neither may contain "[", which checkComment takes as the start of the
// check field.
constexpr const char kIntro[] =
    "This Zip has been encrypted with Tessaro Zip (https://tessaro.example/zip).";
constexpr const char kOldMarker[] = ";*.AZ-\r\n-#_#;";
constexpr const char kCheck[] = "Tessaro/zip own-scheme check v1.";
// buildComment and checkComment use the length 32 as a literal; the 33rd byte is the terminating
// NUL.
static_assert(sizeof kCheck == 33, "the check text is 32 characters");

// One cipher object of the code's kind, keyed from the password.
template <class Cipher>
std::unique_ptr<DataBuffer> runCipher(Cipher& c, int32_t keyBits, const char* password,
                                      const DataBuffer& in, bool encrypt, LogBase& log) {
    DataBuffer key;
    Rijndael::passwordToKey(password, key);
    c.setKeyLength(keyBits);
    c.setKey(key);
    key.secureClear();
    return encrypt ? c.encryptBuffer(in, log) : c.decryptBuffer(in, log);
}

std::unique_ptr<DataBuffer> byCode(int32_t code, int32_t keyBits, const char* password,
                                   const DataBuffer& in, bool encrypt, LogBase& log) {
    if (code == 1) {
        Rijndael c;
        c.setCbcMode();
        return runCipher(c, keyBits, password, in, encrypt, log);
    }
    if (code == 2) {
        TwoFish c;
        return runCipher(c, keyBits, password, in, encrypt, log);
    }
    // Every other code ends up here, so callers must have passed validCode first.
    Blowfish c;
    return runCipher(c, keyBits, password, in, encrypt, log);
}

} // namespace

const char* ZipOwnCrypt::commentIntro() {
    return kIntro;
}

const char* ZipOwnCrypt::checkText() {
    return kCheck;
}

bool ZipOwnCrypt::validCode(int32_t code, LogBase& log) {
    if (code >= 1 && code <= 3) return true;
    log.LogError("Unknown encryption type for this Zip scheme.");
    log.LogDataLong("encryption", code);
    return false;
}

bool ZipOwnCrypt::encryptBuffer(int32_t code, int32_t keyBits, const char* password,
                                const unsigned char* data, uint32_t length, DataBuffer& out,
                                LogBase& log) {
    out.clear();
    if (!validCode(code, log)) return false;
    if (length == 0) return true;
    if (!password || !data) return false;
    DataBuffer padded;
    // The pad is never 0, so decryption can always read a count from the last byte: 20 bytes get
    // 12 bytes of value 12, and 32 bytes get 16 of value 16.
    const unsigned char pad = static_cast<unsigned char>(16 - length % 16);
    if (!padded.append(data, length) || !padded.appendCharN(pad, pad)) return false;
    std::unique_ptr<DataBuffer> res = byCode(code, keyBits, password, padded, true, log);
    padded.secureClear();
    if (!res) return false;
    return out.appendDb(*res);
}

bool ZipOwnCrypt::decryptBuffer(int32_t code, int32_t keyBits, const char* password,
                                const unsigned char* data, uint32_t length, DataBuffer& out,
                                LogBase& log) {
    out.clear();
    if (!validCode(code, log)) return false;
    if (length == 0) return true;
    if (!password || !data) return false;
    DataBuffer in;
    if (!in.append(data, length)) return false;
    std::unique_ptr<DataBuffer> res = byCode(code, keyBits, password, in, false, log);
    if (!res) return false;
    uint32_t n = res->getSize();
    if (n > 0) {
        // Removes the layer encryptBuffer added: 48 bytes ending in 16 give 32. Only the last byte
        // is read, and a count larger than the buffer gives an empty result that still returns
        // true.
        uint32_t pad = res->getData()[n - 1];
        n = pad > n ? 0 : n - pad;
    }
    bool ok = out.append(res->getData(), n);
    res->secureClear();
    return ok;
}

// Output of the file form has one padding layer against two in the buffer form, so data must be
// decrypted by the form that encrypted it.
bool ZipOwnCrypt::encryptFile(int32_t code, int32_t keyBits, const char* password,
                              const XString& inPath, Output& out, ProgressMonitor* monitor,
                              LogBase& log) {
    return validCode(code, log) &&
           ZipFileCrypt::encryptFileToOutput(code, keyBits, password, inPath, out, monitor, log);
}

bool ZipOwnCrypt::decryptFile(int32_t code, int32_t keyBits, const char* password,
                              const XString& inPath, Output& out, ProgressMonitor* monitor,
                              LogBase& log) {
    return validCode(code, log) &&
           ZipFileCrypt::decryptFileToOutput(code, keyBits, password, inPath, out, monitor, log);
}

bool ZipOwnCrypt::buildComment(const char* password, XString& comment, LogBase& log) {
    DataBuffer enc;
    if (!encryptBuffer(3, 256, password ? password : "",
                       reinterpret_cast<const unsigned char*>(kCheck), 32, enc, log))
        return false;
    ContentCoding cc;
    // The encoded check text is far shorter than 1000 characters, so the Base64 stays on one line
    // inside the brackets.
    cc.setLineLength(1000);
    StringBuffer b64;
    if (!cc.encodeBase64(enc.getData(), enc.getSize(), b64)) return false;
    b64.trimWhitespace();
    StringBuffer text(kIntro);
    text.append("  [");
    text.appendSb(b64);
    text.append("]");
    comment.setFromUtf8(text.getString());
    return true;
}

bool ZipOwnCrypt::isOwnComment(const char* comment) {
    if (!comment) return false;
    return std::strncmp(comment, kIntro, sizeof kIntro - 1) == 0 ||
           std::strncmp(comment, kOldMarker, sizeof kOldMarker - 1) == 0;
}

bool ZipOwnCrypt::checkComment(const char* comment, const char* password, int32_t extraKeyBits,
                               bool& ownScheme, LogBase& log) {
    ownScheme = false;
    if (!isOwnComment(comment)) return true;
    ownScheme = true;
    if (!password || !*password) {
        log.LogError("This Zip is encrypted and requires a password.");
        return false;
    }
    const char* open = std::strchr(comment, '[');
    // A recognised comment without a check field is accepted with the password untested.
    if (!open) return true;
    const char* close = std::strchr(open + 1, ']');
    DataBuffer field;
    ContentCoding cc;
    if (!close || !cc.decodeBase64(open + 1, static_cast<uint32_t>(close - open - 1), field) ||
        field.getSize() == 0) {
        log.LogError("Invalid Zip file comment.");
        return false;
    }
    // Wrong key lengths are expected to fail in the loop, so their errors are kept out of the
    // caller's log.
    LogNull quiet;
    // buildComment uses 256 bits, so its comments match on the first try. A wrong key may still
    // decrypt to some bytes, which is why both the size and the text are compared.
    for (int32_t bits : {256, 128, 192, extraKeyBits}) {
        DataBuffer plain;
        if (decryptBuffer(3, bits, password, field.getData(), field.getSize(), plain, quiet) &&
            plain.getSize() == 32 && std::memcmp(plain.getData(), kCheck, 32) == 0)
            return true;
    }
    log.LogError("Invalid password (5)");
    return false;
}

} // namespace tessaro
