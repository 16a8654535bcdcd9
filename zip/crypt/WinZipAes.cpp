/*
 * Encrypts and decrypts WinZip AES entry data held in memory, a stream or a file. Both directions
 * first run initContext, which turns password and salt into an AES key, a MAC key and a two-byte
 * verifier, then pass the data through encryptChunk or decryptChunk, and end with finishMac for
 * the trailing code. WinZipAesContext carries the keystream position and the running hash from
 * chunk to chunk, so chunk sizes may vary but their order may not. Encryption writes salt,
 * verifier, ciphertext and code in that order, and decryption relies on the same layout.
 */
#include "zip/crypt/WinZipAes.h"

#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "core/output/Output.h"
#include "core/progress/ProgressMonitor.h"
#include "core/stream/DataSource.h"
#include "core/stream/FileDataSource.h"
#include "core/text/DataBuffer.h"
#include "cryptfacade/Pkcs5.h"

#include <cstring>
#include <memory>
#include <vector>

namespace tessaro {

namespace {

// The volatile pointer makes each zero store a visible effect, so the compiler may not drop it as
// a dead write.
void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

bool writeAll(Output& out, const uint8_t* p, uint32_t n, ProgressMonitor* monitor, LogBase& log) {
    // An empty write succeeds without touching the output.
    if (n == 0) return true;
    return out.write(p, n, 1, monitor, log) == 1;
}

// Reads until n bytes are there or the source has ended.
uint32_t readUpTo(DataSource& src, uint8_t* buf, uint32_t n, LogBase& log, bool& failed) {
    uint32_t have = 0;
    while (have < n && !src.endOfStream()) {
        uint32_t got = 0;
        if (!src.readChunk(buf + have, n - have, &got, log)) {
            // A failed read at the end of the stream counts as the end, not as an error. The flag
            // is set here but not reset, so callers start it at false.
            if (!src.endOfStream()) failed = true;
            have += got;
            break;
        }
        have += got;
        // A successful read of nothing also ends the loop, which could otherwise spin for ever.
        if (got == 0) break;
    }
    return have;
}

struct Salt {
    uint8_t bytes[16];
    uint32_t length;
};

bool freshSalt(int32_t strength, Salt& salt) {
    salt.length = WinZipAes::saltLength(strength);
    return TessaroRand::osRandomBytes(salt.bytes, static_cast<int32_t>(salt.length));
}

// Salt, context and verifier written: the start of every encrypted entry.
bool beginEncrypt(const char* password, int32_t strength, WinZipAesContext& ctx, Output& out,
                  ProgressMonitor* monitor, LogBase& log) {
    Salt salt;
    uint8_t verifier[2];
    // The salt has to exist before initContext, as the keys depend on it. A fresh one per entry
    // gives the same password a different keystream each time.
    if (!freshSalt(strength, salt) ||
        WinZipAes::initContext(strength, password, static_cast<uint32_t>(std::strlen(password)),
                               salt.bytes, ctx, verifier) != 0) {
        log.LogError("WinZip AES encrypt initialization failed");
        return false;
    }
    return writeAll(out, salt.bytes, salt.length, monitor, log) &&
           writeAll(out, verifier, 2, monitor, log);
}

bool endEncrypt(WinZipAesContext& ctx, Output& out, ProgressMonitor* monitor, LogBase& log) {
    uint8_t mac[WinZipAes::kMacLength];
    WinZipAes::finishMac(mac, ctx);
    return writeAll(out, mac, sizeof mac, monitor, log);
}

// Keys from the salt at the start of the data, and the verifier after it
// compared.
bool startFromMemory(const uint8_t* data, const char* password, int32_t strength,
                     WinZipAesContext& ctx, LogBase& log, bool& badPassword) {
    uint8_t verifier[2];
    const char* pw = password ? password : "";
    if (WinZipAes::initContext(strength, pw, static_cast<uint32_t>(std::strlen(pw)), data, ctx,
                               verifier) != 0) {
        log.LogError("WinZip AES decrypt initialization failed");
        return false;
    }
    const uint32_t saltLen = WinZipAes::saltLength(strength);
    // The caller must have checked that data holds at least saltLen + 2 bytes. With strength 3 the
    // stored verifier sits at offsets 16 and 17.
    if (data[saltLen] != verifier[0] || data[saltLen + 1] != verifier[1]) {
        log.LogError("Invalid password for WinZip AES decryption");
        badPassword = true;
        return false;
    }
    return true;
}

} // namespace

// The contexts here are locals, so this runs on each return, early failures included. The outer
// pad is the MAC key XORed with a constant and therefore as secret as the key.
WinZipAesContext::~WinZipAesContext() {
    wipe(keystream, sizeof keystream);
    wipe(outerPad, sizeof outerPad);
    aes.clear();
}

WinZipAes::~WinZipAes() = default;

// Half the key length in bytes: keys of 16, 24 and 32 bytes go with salts of 8, 12 and 16.
uint32_t WinZipAes::saltLength(int32_t strength) {
    return strength == 2 ? 12 : strength == 3 ? 16 : 8;
}

uint32_t WinZipAes::overheadSize(int32_t strength) {
    return saltLength(strength) + 2 + kMacLength;
}

int32_t WinZipAes::strengthForKeyLength(int32_t keyBits) {
    return keyBits == 192 ? 2 : keyBits == 256 ? 3 : 1;
}

// Derives all key material in one PBKDF2 run and leaves ctx ready for the first chunk. The derived
// bytes split into the AES key, a MAC key of the same length and the verifier: for strength 3,
// bytes 0 to 31, 32 to 63 and 64 to 65. A result of -102 means the derivation failed.
int WinZipAes::initContext(int32_t strength, const char* password, uint32_t passwordLength,
                           const uint8_t* salt, WinZipAesContext& ctx, uint8_t verifier[2]) {
    // Bit counts are mapped to 1 to 3 first, since the key size formula and saltLength below work
    // on that form.
    if (strength == 128) strength = 1;
    if (strength == 192) strength = 2;
    if (strength == 256) strength = 3;
    if (passwordLength > kMaxPassword) return -100;
    if (strength < 1 || strength > 3) return -101;
    const uint32_t keyBytes = 8 * strength + 8;
    DataBuffer saltBuf, derived;
    saltBuf.append(salt, saltLength(strength));
    // The password is a NUL-terminated byte string to the derivation.
    std::string pw(password ? password : "", passwordLength);
    const bool derivedOk = pbkdf2(pw.c_str(), "sha1", saltBuf, 1000, 2 * keyBytes + 2, derived) &&
                           derived.getSize() == 2 * keyBytes + 2;
    wipe(pw.data(), pw.size());
    if (!derivedOk) {
        derived.secureClear();
        return -102;
    }
    const uint8_t* d = derived.getData();

    ctx.strength = strength;
    ctx.aes.expandKey(d, static_cast<int>(keyBytes), false);
    // HMAC is set up by hand: the key, zero-padded to SHA-1's 64-byte block, is XORed with 0x36
    // for the inner hash and 0x5C for the outer. At 32 bytes or less the key needs no hashing down
    // first, and the pad bytes past it keep the bare constant.
    uint8_t pad[64];
    std::memset(pad, 0x36, sizeof pad);
    for (uint32_t i = 0; i < keyBytes; ++i)
        pad[i] ^= d[keyBytes + i];
    ctx.inner.initialize();
    ctx.inner.update(pad, 64);
    std::memset(ctx.outerPad, 0x5C, sizeof ctx.outerPad);
    for (uint32_t i = 0; i < keyBytes; ++i)
        ctx.outerPad[i] ^= d[keyBytes + i];
    wipe(pad, sizeof pad);
    verifier[0] = d[2 * keyBytes];
    verifier[1] = d[2 * keyBytes + 1];
    // d points into derived, so the verifier bytes must be copied out before this clear.
    derived.secureClear();
    ctx.counter = 0;
    // A position at the end of the keystream means nothing is left over, so the first ctrCrypt
    // call starts a new block.
    ctx.position = sizeof ctx.keystream;
    return 0;
}

// XORs the keystream over buf in place, so the same call encrypts and decrypts. A first chunk of
// 20 bytes uses one whole block and 4 bytes of the next, leaving position at 4. A following chunk
// of 30 takes keystream bytes 4 to 15, then a whole block, then 2 bytes of another.
void WinZipAes::ctrCrypt(uint8_t* buf, uint32_t length, WinZipAesContext& ctx) {
    constexpr uint32_t kBlock = sizeof ctx.keystream;
    // First what is left of the block the last chunk ended inside.
    while (length > 0 && ctx.position < kBlock) {
        *buf++ ^= ctx.keystream[ctx.position++];
        --length;
    }
    const uint32_t whole = length / kBlock;
    ctx.aes.xorCounterLe64(buf, whole, ctx.counter);
    buf += whole * kBlock;
    length -= whole * kBlock;
    if (length > 0) {
        std::memset(ctx.keystream, 0, kBlock);
        ctx.aes.xorCounterLe64(ctx.keystream, 1, ctx.counter);
        for (ctx.position = 0; ctx.position < length; ++ctx.position)
            buf[ctx.position] ^= ctx.keystream[ctx.position];
    }
}

void WinZipAes::decryptChunk(uint8_t* buf, uint32_t length, WinZipAesContext& ctx) {
    // The code covers the ciphertext, which must be hashed before ctrCrypt overwrites it.
    ctx.inner.update(buf, length);
    ctrCrypt(buf, length, ctx);
}

void WinZipAes::encryptChunk(uint8_t* buf, uint32_t length, WinZipAesContext& ctx) {
    // The order is the reverse of decryptChunk: buf holds ciphertext only once ctrCrypt has run.
    ctrCrypt(buf, length, ctx);
    ctx.inner.update(buf, length);
}

// Hashes the outer pad and the 20-byte inner digest, then keeps the first 10 bytes. This finalises
// ctx.inner, so call it once, after the last chunk.
uint32_t WinZipAes::finishMac(uint8_t mac[10], WinZipAesContext& ctx) {
    uint8_t innerDigest[20], full[20];
    ctx.inner.final(innerDigest);
    Sha1 outer;
    outer.initialize();
    outer.update(ctx.outerPad, 64);
    outer.update(innerDigest, 20);
    outer.final(full);
    std::memcpy(mac, full, kMacLength);
    return kMacLength;
}

bool WinZipAes::encryptSourceToOutput(DataSource& source, const char* password, int32_t strength,
                                      Output& output, LogBase& log, uint64_t& bytesIn) {
    bytesIn = 0;
    WinZipAesContext ctx;
    if (!beginEncrypt(password ? password : "", strength, ctx, output, nullptr, log)) return false;
    // Large reads, processed and written in one go; the step size only
    // matters to the keystream, which runs on across calls.
    constexpr uint32_t kRead = kStep * 16;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kRead]);
    for (;;) {
        bool failed = false;
        uint32_t n = readUpTo(source, buf.get(), kRead, log, failed);
        if (failed) {
            log.LogError("Failed to read the data to encrypt.");
            return false;
        }
        if (n > 0) {
            encryptChunk(buf.get(), n, ctx);
            if (!writeAll(output, buf.get(), n, nullptr, log)) return false;
            bytesIn += n;
        }
        // A short count marks the end of the source. When the data is an exact multiple of kRead,
        // one more round reads 0 bytes and ends the loop.
        if (n < kRead) break;
    }
    return endEncrypt(ctx, output, nullptr, log);
}

bool WinZipAes::encryptBytesToOutput(const uint8_t* data, uint32_t length, const char* password,
                                     int32_t strength, Output& output, ProgressMonitor* monitor,
                                     LogBase& log) {
    WinZipAesContext ctx;
    if (!beginEncrypt(password ? password : "", strength, ctx, output, nullptr, log)) return false;
    uint8_t step[kStep];
    for (uint32_t pos = 0; pos < length;) {
        uint32_t n = std::min(kStep, length - pos);
        // encryptChunk works in place and data is const, so each piece is copied first. 20000
        // bytes go through as 8096, 8096 and 3808.
        std::memcpy(step, data + pos, n);
        encryptChunk(step, n, ctx);
        if (!writeAll(output, step, n, monitor, log)) return false;
        pos += n;
    }
    return endEncrypt(ctx, output, monitor, log);
}

bool WinZipAes::encryptFileToOutput(const char* pathUtf8, const char* password, int32_t strength,
                                    Output& output, ProgressMonitor* monitor, LogBase& log,
                                    uint64_t& bytesIn) {
    bytesIn = 0;
    std::unique_ptr<FileDataSource> src(openFileDataSource(pathUtf8, log));
    if (!src) return false;
    src->setComputeCrc(false);
    // Progress comes from the reading side, because encryptSourceToOutput passes no monitor to its
    // writes.
    src->setProgressMonitor(monitor);
    return encryptSourceToOutput(*src, password, strength, output, log, bytesIn);
}

bool WinZipAes::decryptSourceToOutput(DataSource& source, const char* password, int32_t strength,
                                      Output& output, LogBase& log, bool& badPassword,
                                      bool& badCode) {
    badPassword = badCode = false;
    const uint32_t saltLen = saltLength(strength);
    uint8_t salt[16], stored[2], verifier[2];
    bool failed = false;
    if (readUpTo(source, salt, saltLen, log, failed) != saltLen) {
        log.LogError("Failed to read salt value for AES decryption");
        return false;
    }
    WinZipAesContext ctx;
    const char* pw = password ? password : "";
    if (initContext(strength, pw, static_cast<uint32_t>(std::strlen(pw)), salt, ctx, verifier) !=
        0) {
        log.LogError("WinZip AES decrypt initialization failed");
        return false;
    }
    if (readUpTo(source, stored, 2, log, failed) != 2) {
        log.LogError("Failed to read pwd verification for AES decryption");
        return false;
    }
    if (stored[0] != verifier[0] || stored[1] != verifier[1]) {
        log.LogError("Invalid password for WinZip AES decryption;");
        badPassword = true;
        return false;
    }
    // The last 10 bytes of the source are the code: everything before them
    // is decrypted as it arrives, always holding back the latest 10.
    constexpr uint32_t kRead = kStep * 16;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kRead + kMacLength]);
    uint32_t held = 0;
    for (;;) {
        uint32_t n = readUpTo(source, buf.get() + held, kRead, log, failed);
        if (failed) {
            log.LogError("Failed to read WinZip AES encrypted data.");
            return false;
        }
        held += n;
        if (held > kMacLength) {
            uint32_t ready = held - kMacLength;
            decryptChunk(buf.get(), ready, ctx);
            if (!writeAll(output, buf.get(), ready, nullptr, log)) return false;
            // With 30 bytes in the buffer, the first 20 are decrypted and the last 10 move to the
            // front. If more data arrives, those were ciphertext after all and are decrypted next
            // round. The ranges overlap when ready is under 10, hence memmove.
            std::memmove(buf.get(), buf.get() + ready, kMacLength);
            held = kMacLength;
        }
        if (n == 0 || source.endOfStream()) break;
    }
    uint8_t mac[kMacLength];
    finishMac(mac, ctx);
    // The buffer now starts with the stored code. Fewer than 10 bytes means the source ended too
    // early, which is reported as badCode too.
    if (held < kMacLength || std::memcmp(mac, buf.get(), kMacLength) != 0) {
        log.LogError("WinZip AES authentication code mismatch-1");
        badCode = true;
        return false;
    }
    return true;
}

// Compares only the verifier and decrypts nothing. Two bytes match by chance for about one wrong
// password in 65536, so true does not prove the password right. Empty data passes untested.
bool WinZipAes::checkPassword(const uint8_t* data, uint32_t length, const char* password,
                              int32_t strength, LogBase& log, bool& badPassword) {
    badPassword = false;
    if (length == 0) return true;
    const uint32_t saltLen = saltLength(strength);
    if (!data || length < 20 || length < saltLen + 2) {
        log.LogError("Not enough data for a WinZip AES entry (1)");
        return false;
    }
    WinZipAesContext ctx;
    if (!startFromMemory(data, password, strength, ctx, log, badPassword)) return false;
    return true;
}

bool WinZipAes::decryptBytes(const uint8_t* data, uint32_t length, const char* password,
                             int32_t strength, DataBuffer& out, LogBase& log, bool& badPassword,
                             bool& badCode) {
    badPassword = badCode = false;
    out.clear();
    if (length == 0) return true;
    const uint32_t saltLen = saltLength(strength);
    if (!data || length < saltLen + 12) {
        log.LogError("Not enough data for a WinZip AES entry (2)");
        if (!data) log.LogError("No data.");
        log.LogDataLong("dataSize", static_cast<int32_t>(length));
        return false;
    }
    WinZipAesContext ctx;
    if (!startFromMemory(data, password, strength, ctx, log, badPassword)) return false;
    // The length check above keeps this from wrapping below zero. For strength 1 and 50 bytes it
    // gives 50 - 8 - 2 - 10 = 30 bytes of ciphertext from offset 10, with the code at offset 40.
    const uint32_t n = length - saltLen - 2 - kMacLength;
    if (!out.append(data + saltLen + 2, n)) return false;
    decryptChunk(out.getData(), n, ctx);
    uint8_t mac[kMacLength];
    finishMac(mac, ctx);
    if (std::memcmp(mac, data + length - kMacLength, kMacLength) != 0) {
        log.LogError("WinZip AES authentication code mismatch-2");
        badCode = true;
        // Unlike the stream form, nothing has been handed on yet, so the plain bytes can be
        // dropped here.
        out.clear();
        return false;
    }
    return true;
}

// The two buffers must be different objects, because decryptBytes clears out before it reads the
// data.
bool WinZipAes::decryptDataBuffer(const DataBuffer& in, const char* password, int32_t strength,
                                  DataBuffer& out, LogBase& log, bool& badPassword, bool& badCode) {
    return decryptBytes(in.getData(), in.getSize(), password, strength, out, log, badPassword,
                        badCode);
}

} // namespace tessaro
