/*
 * Runs a whole buffer through one symmetric cipher, chosen by a numeric id. The block size from
 * contentCipherBlockSize steers the flow: 0 stops at once, 1 marks a stream cipher and skips the
 * length and padding checks, and a larger value turns them on for decryption. The cipher object
 * adds the padding when encrypting, while on decryption this code removes and checks it. out is
 * emptied at the start and filled only after the last check.
 */
#include "pki/pkcs7/ContentCipher.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "crypto/CryptoPtr.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/cipher/TessaroDes.h"
#include "crypto/cipher/TessaroRc2.h"
#include "crypto/modes/TessaroArc4.h"

namespace tessaro {

namespace {
constexpr int kPadCount = 0; // PKCS#7 count bytes
// A scheme the cipher objects leave alone on decryption, so the padding is
// checked here and a bad one fails.
constexpr int kPadLeaveAlone = 3;
} // namespace

uint32_t contentCipherBlockSize(int32_t algorithmId) {
    switch (algorithmId) {
    case 2:
        return 16;
    case 7:
    case 8:
        return 8;
    case 9:
        return 1;
    default:
        return 0;
    }
}

bool contentCipher(bool encrypt, int32_t algorithmId, int32_t keyBits, const DataBuffer& key,
                   const DataBuffer& iv, const DataBuffer& in, DataBuffer& out, LogBase& log) {
    out.clear();
    const uint32_t block = contentCipherBlockSize(algorithmId);
    if (block == 0) {
        log.LogError("Unsupported content encryption algorithm.");
        log.LogDataLong("algorithmId", algorithmId);
        return false;
    }
    if (key.getSize() == 0) {
        log.LogError("No content encryption key.");
        return false;
    }
    // PKCS#7 padding adds 1 to block bytes, so genuine ciphertext is never empty. With AES, 24
    // bytes are refused here; with an 8-byte block they are three blocks.
    if (!encrypt && block > 1 && (in.getSize() == 0 || in.getSize() % block != 0)) {
        log.LogError("Encrypted content is not a whole number of cipher blocks.");
        log.LogDataLong("numBytes", static_cast<int32_t>(in.getSize()));
        return false;
    }
    const int pad = encrypt ? kPadCount : kPadLeaveAlone;
    CryptoPtr holder;
    std::unique_ptr<DataBuffer> result;
    switch (algorithmId) {
    case 2: {
        Rijndael* c = holder.getRijndael();
        c->setKeyLength(keyBits);
        c->setKey(key);
        c->setIv(iv);
        c->setCbcMode();
        c->setPaddingScheme(pad);
        result = encrypt ? c->encryptBuffer(in, log) : c->decryptBuffer(in, log);
        break;
    }
    case 7: {
        TessaroDes* c = holder.getDes();
        c->setKey(key, keyBits, log);
        c->setIv(iv);
        c->setCbcMode();
        c->setPaddingScheme(pad);
        result = encrypt ? c->encryptBuffer(in, log) : c->decryptBuffer(in, log);
        break;
    }
    case 8: {
        TessaroRc2* c = holder.getRc2();
        // The key size goes in twice, in bytes and as the effective bits: keyBits 40 gives 5 and
        // 40.
        c->setKey(key, keyBits / 8, keyBits);
        c->setIv(iv);
        c->setCbcMode();
        c->setPaddingScheme(pad);
        result = encrypt ? c->encryptBuffer(in, log) : c->decryptBuffer(in, log);
        break;
    }
    case 9: {
        TessaroArc4* c = holder.getArc4();
        // A keyBits of 128 uses 16 key bytes; a value under 8 gives 0, and the whole key buffer is
        // used.
        c->setKey(key, keyBits / 8 > 0 ? keyBits / 8 : static_cast<int>(key.getSize()));
        // ARC4 XORs the data with its key stream, so the same call serves both directions.
        result = c->encryptBuffer(in, log);
        break;
    }
    }
    if (!result) {
        log.LogError("Symmetric cipher failed.");
        return false;
    }
    if (!encrypt && block > 1 &&
        !result->unpadAfterDecryption(kPadCount, static_cast<int>(block))) {
        // The text made with a bad key or from damaged data is wiped here, and out stays empty.
        result->secureClear();
        log.LogError("Decrypted content has malformed padding (wrong key or damaged data).");
        return false;
    }
    out.takeFrom(*result);
    return true;
}

} // namespace tessaro
