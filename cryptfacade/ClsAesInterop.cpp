/*
 * Decrypts password-protected interop data through two entry points. The ClsAesInterop object
 * keeps a key derived from the secret text and lets the data decide the rest: a leading
 * CryptHeader selects cipher, key length and plaintext length, and without one the object's own
 * settings apply. decryptAes128WithPassword keeps no state between calls and derives its key from
 * the password each time.
 */
#include "cryptfacade/ClsAesInterop.h"

#include "core/log/LogBase.h"
#include "crypto/cipher/Blowfish.h"
#include "crypto/cipher/Rijndael.h"
#include "crypto/cipher/TwoFish.h"
#include "crypto/modes/CryptHeader.h"

namespace tessaro {

namespace {
constexpr uint32_t kAesBlock = 16;
} // namespace

ClsAesInterop::ClsAesInterop() {
    m_keyBytes.appendCharN(0, 16);
}

ClsAesInterop::~ClsAesInterop() {
    m_secretKey.blankAndClear();
    m_keyBytes.secureClear();
}

void ClsAesInterop::setSecretKey(const char* text) {
    m_secretKey.blankAndClear();
    m_secretKey.setString(text);
    if (m_secretKey.getSize() > 0) Rijndael::passwordToKey(m_secretKey.getString(), m_keyBytes);
}

bool ClsAesInterop::decrypt(const DataBuffer& in, DataBuffer& out) {
    if (in.getSize() == 0) {
        out.secureClear();
        return true;
    }
    // The magic is tested first because a header overrides the object: the key length, mode and
    // padding scheme set by the caller are used only below, for data without one.
    if (CryptHeader::hasMagic(in)) return decryptWithHeader(in, out);

    Rijndael aes;
    aes.setKeyLength(m_keyLength);
    if (m_ecb)
        aes.setEcbMode();
    else
        aes.setCbcMode();
    aes.setPaddingScheme(m_paddingScheme);
    aes.setKey(m_keyBytes);
    // The IV stays the object's default, 16 zero bytes.
    return aes.decryptInto(in, out, log());
}

bool ClsAesInterop::decryptWithHeader(const DataBuffer& in, DataBuffer& out) {
    CryptHeader header;
    if (!header.parse(in)) {
        out.secureClear();
        return false;
    }
    DataBuffer payload;
    // payload points into the input instead of owning a copy, so it must not outlive in. The
    // unsigned subtraction relies on parse having refused input shorter than the header.
    payload.borrowData(in.getData() + CryptHeader::kSize, in.getSize() - CryptHeader::kSize);

    bool ok = false;
    switch (header.m_cipher) {
    case CryptHeader::kCipherAes: {
        Rijndael aes;
        aes.setKeyLength(int(header.m_keyLength));
        aes.setCbcMode();
        aes.setPaddingScheme(0);
        aes.setKey(m_keyBytes);
        ok = aes.decryptIntoRaw(payload, out);
        break;
    }
    case CryptHeader::kCipherBlowfish: {
        Blowfish bf;
        bf.setKeyLength(int(header.m_keyLength));
        bf.setKey(m_keyBytes);
        ok = bf.decryptIntoRaw(payload, out);
        break;
    }
    case CryptHeader::kCipherTwofish: {
        // The format was produced with this cipher's stock settings (CBC and
        // its fixed IV), so none are changed here.
        TwoFish tf;
        tf.setKeyLength(int(header.m_keyLength));
        tf.setKey(m_keyBytes);
        ok = tf.decryptIntoRaw(payload, out);
        break;
    }
    default:
        // Stale bytes in the caller's buffer must not pass for plaintext.
        out.secureClear();
        return false;
    }
    if (!ok) {
        out.secureClear();
        return false;
    }
    // The ciphertext carries padding up to a whole block; the header says
    // how much of it is plaintext.
    const uint32_t payloadLen = payload.getSize();
    // With a 32-byte payload and m_plainLength 20, the last 12 bytes are dropped. The comparison
    // comes first because the unsigned difference would wrap for a length above the payload's.
    if (header.m_plainLength > payloadLen)
        out.secureClear();
    else
        out.shorten(payloadLen - header.m_plainLength);
    return true;
}

bool decryptAes128WithPassword(int32_t keyLength, const char* password, const uint8_t* data,
                               uint32_t dataLength, DataBuffer& out, LogBase& log) {
    if (dataLength == 0) {
        out.secureClear();
        return true;
    }
    out.secureClear();
    if (!password || !data) return false;
    // CBC works on whole blocks: 40 bytes would leave 8 over, so they are refused before any key
    // set-up.
    if (dataLength % kAesBlock != 0) {
        log.LogError("Encrypted data is not a whole number of AES blocks.");
        log.LogDataLong("dataNumBytes", int32_t(dataLength));
        return false;
    }
    Rijndael aes;
    aes.setKeyLength(keyLength);
    aes.setCbcMode();
    aes.setKeyFromPassword(password);
    DataBuffer in;
    in.borrowData(data, dataLength);
    DataBuffer plain;
    // Raw decryption leaves the padding on, so 32 bytes of ciphertext must give 32 bytes here; any
    // other size counts as failure.
    if (!aes.decryptIntoRaw(in, plain) || plain.getSize() != dataLength) {
        plain.secureClear();
        return false;
    }
    // The padding is removed once: it was added once.
    if (!plain.unpadAfterDecryption(0, int(kAesBlock))) {
        log.LogError("Padding is not well formed (wrong password?)");
        plain.secureClear();
        return false;
    }
    return out.takeFrom(plain);
}

} // namespace tessaro
