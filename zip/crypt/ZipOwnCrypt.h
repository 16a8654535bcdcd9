#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class Output;
class ProgressMonitor;
class XString;

// The archive encryption of this system's own (codes 1 AES-CBC with a zero
// IV, 2 Twofish-CBC with the cipher's built-in IV, 3 the older Blowfish in
// ECB), keyed by the cipher objects' password-to-key rule (two MD5 digests).
// It is weak by design and kept only so that archives written with it stay
// readable and writable: the key comes from an unsalted MD5 of the password,
// the IV is fixed and the data carries no integrity check (a wrong password
// shows as garbage that inflate or the CRC then rejects). Other codes are
// refused: no writer produces them.
class ZipOwnCrypt {
public:
    // The comment that marks an archive written with this scheme and holds,
    // between "[" and "]", the check text encrypted under the password.
    static const char* commentIntro();
    static const char* checkText(); // 32 ASCII characters

    // Buffer form: a padded copy (1 to 16 bytes, each holding the count)
    // encrypted by the cipher's whole-buffer operation, which pads once
    // more. Empty input gives an empty result.
    [[nodiscard]] static bool encryptBuffer(int32_t code, int32_t keyBits, const char* password,
                                            const unsigned char* data, uint32_t length,
                                            DataBuffer& out, LogBase& log);
    [[nodiscard]] static bool decryptBuffer(int32_t code, int32_t keyBits, const char* password,
                                            const unsigned char* data, uint32_t length,
                                            DataBuffer& out, LogBase& log);
    // File form: one cipher stream over the whole file, one padding layer.
    [[nodiscard]] static bool encryptFile(int32_t code, int32_t keyBits, const char* password,
                                          const XString& inPath, Output& out,
                                          ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] static bool decryptFile(int32_t code, int32_t keyBits, const char* password,
                                          const XString& inPath, Output& out,
                                          ProgressMonitor* monitor, LogBase& log);

    // The whole own-scheme comment for a password.
    [[nodiscard]] static bool buildComment(const char* password, XString& comment, LogBase& log);
    // True when the comment starts with the intro or the older marker.
    static bool isOwnComment(const char* comment);
    // True when the comment is not an own-scheme one or the password passes
    // its check field (key lengths tried in order, then extraKeyBits).
    // ownScheme tells whether it was an own-scheme comment.
    [[nodiscard]] static bool checkComment(const char* comment, const char* password,
                                           int32_t extraKeyBits, bool& ownScheme, LogBase& log);

private:
    static bool validCode(int32_t code, LogBase& log);
};

} // namespace tessaro
