#pragma once

#include <cstdint>

namespace tessaro {

class LogBase;
class Output;
class ProgressMonitor;
class XString;

// File encryption by symmetric cipher type, as the zip pipelines use it: the
// input file is read in pieces of kPieceSize bytes and its encryption (or
// decryption) written to a new output file. Cipher type 2 is Twofish, 3 the
// older Blowfish, any other value AES; the key is passwordToKey of the
// password and the cipher object's own default mode, IV and padding apply.
class ZipFileCrypt {
public:
    static constexpr uint32_t kPieceSize = 800000;

    // False on any I/O failure of either file, a failed piece, or a stop
    // requested by the monitor.
    [[nodiscard]] static bool encryptFileBySymmetricType(int32_t cipherType, int32_t keyLength,
                                                         const char* password,
                                                         const XString& inPath,
                                                         const XString& outPath,
                                                         ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] static bool decryptFileBySymmetricType(int32_t cipherType, int32_t keyLength,
                                                         const char* password,
                                                         const XString& inPath,
                                                         const XString& outPath,
                                                         ProgressMonitor* monitor, LogBase& log);
    // The same into an output the caller opened (a temporary file, say).
    [[nodiscard]] static bool encryptFileToOutput(int32_t cipherType, int32_t keyLength,
                                                  const char* password, const XString& inPath,
                                                  Output& out, ProgressMonitor* monitor,
                                                  LogBase& log);
    [[nodiscard]] static bool decryptFileToOutput(int32_t cipherType, int32_t keyLength,
                                                  const char* password, const XString& inPath,
                                                  Output& out, ProgressMonitor* monitor,
                                                  LogBase& log);
};

} // namespace tessaro
