#pragma once

#include "crypto/cipher/AesEngine.h"
#include "crypto/digest/Sha1.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class Output;
class ProgressMonitor;

// State of one encryption or decryption: AES in counter mode (a 64-bit
// little-endian counter in the first 8 bytes of the block, starting at 1)
// and HMAC-SHA1 over the ciphertext. Keys are wiped on destruction.
struct WinZipAesContext {
    WinZipAesContext() = default;
    ~WinZipAesContext();
    WinZipAesContext(const WinZipAesContext&) = delete;
    WinZipAesContext& operator=(const WinZipAesContext&) = delete;

    uint64_t counter = 0;
    // Keystream of the block a chunk ended inside, for the next chunk.
    uint8_t keystream[16] = {};
    uint32_t position = 16;
    AesEngine aes;
    Sha1 inner;
    uint8_t outerPad[64] = {};
    int32_t strength = 0;
};

// Zip entry encryption in the AE-2 form: salt, 2-byte password verifier,
// the data under AES-CTR, and an authentication code (HMAC-SHA1 of the
// ciphertext, cut to 10 bytes). Keys come from PBKDF2-HMAC-SHA1 (1000 iterations) over the
// password and salt. Strength 1, 2, 3 means 128, 192, 256-bit keys.
class WinZipAes {
public:
    static constexpr uint32_t kStep = 8096;
    static constexpr uint32_t kMacLength = 10;
    static constexpr uint32_t kMaxPassword = 128;

    WinZipAes() = default;
    virtual ~WinZipAes();

    // 8, 12 or 16 (8 for anything but 2 and 3).
    static uint32_t saltLength(int32_t strength);
    // Salt, verifier and code: 20, 24 or 28.
    static uint32_t overheadSize(int32_t strength);
    // 2 for 192, 3 for 256, else 1.
    static int32_t strengthForKeyLength(int32_t keyBits);

    // Strength as 1-3 or 128/192/256. 0, -100 for a password over 128 bytes,
    // -101 for another strength.
    static int initContext(int32_t strength, const char* password, uint32_t passwordLength,
                           const uint8_t* salt, WinZipAesContext& ctx, uint8_t verifier[2]);
    static void ctrCrypt(uint8_t* buf, uint32_t length, WinZipAesContext& ctx);
    static void decryptChunk(uint8_t* buf, uint32_t length, WinZipAesContext& ctx);
    static void encryptChunk(uint8_t* buf, uint32_t length, WinZipAesContext& ctx);
    static uint32_t finishMac(uint8_t mac[10], WinZipAesContext& ctx);

    [[nodiscard]] static bool encryptSourceToOutput(DataSource& source, const char* password,
                                                    int32_t strength, Output& output, LogBase& log,
                                                    uint64_t& bytesIn);
    [[nodiscard]] static bool encryptBytesToOutput(const uint8_t* data, uint32_t length,
                                                   const char* password, int32_t strength,
                                                   Output& output, ProgressMonitor* monitor,
                                                   LogBase& log);
    [[nodiscard]] static bool encryptFileToOutput(const char* pathUtf8, const char* password,
                                                  int32_t strength, Output& output,
                                                  ProgressMonitor* monitor, LogBase& log,
                                                  uint64_t& bytesIn);

    // Reads the stored entry data to the end of the source. Plain bytes are
    // written as they are decrypted; the caller discards them when this
    // fails (badCode: the authentication code did not match).
    [[nodiscard]] static bool decryptSourceToOutput(DataSource& source, const char* password,
                                                    int32_t strength, Output& output, LogBase& log,
                                                    bool& badPassword, bool& badCode);
    [[nodiscard]] static bool checkPassword(const uint8_t* data, uint32_t length,
                                            const char* password, int32_t strength, LogBase& log,
                                            bool& badPassword);
    [[nodiscard]] static bool decryptBytes(const uint8_t* data, uint32_t length,
                                           const char* password, int32_t strength, DataBuffer& out,
                                           LogBase& log, bool& badPassword, bool& badCode);
    [[nodiscard]] static bool decryptDataBuffer(const DataBuffer& in, const char* password,
                                                int32_t strength, DataBuffer& out, LogBase& log,
                                                bool& badPassword, bool& badCode);
};

} // namespace tessaro
