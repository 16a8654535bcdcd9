#pragma once

#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class XString;

// The encoding-mode setting shared by the crypt facade and the NTLM object:
// one mode number turns bytes into text and text back into bytes.
//
//   1 "base64"  standard alphabet, "=" padding, no line breaks
//   2 "qp"      quoted-printable
//   3 "hex"     upper-case hex digits
//   4 "url"     URL form coding
//   5 "html"    nothing happens in either direction
//   6 "ansi"    bytes read as UTF-8 text; text written in the ANSI code page
//   7 "base32"  RFC 4648 alphabet, "=" padding
//   8 "uu"      uuencoding with the object's mode text and file name
//
// Every other mode number is named "base64" but, like 5, neither encodes
// nor decodes.
class ClsEncode {
public:
    static constexpr int32_t kBase64 = 1;
    static constexpr int32_t kQp = 2;
    static constexpr int32_t kHex = 3;
    static constexpr int32_t kUrl = 4;
    static constexpr int32_t kHtml = 5;
    static constexpr int32_t kAnsi = 6;
    static constexpr int32_t kBase32 = 7;
    static constexpr int32_t kUu = 8;

    ClsEncode();
    virtual ~ClsEncode();

    ClsEncode(const ClsEncode&) = delete;
    ClsEncode& operator=(const ClsEncode&) = delete;

    void setEncodingMode(int32_t mode) { m_encodingMode = mode; }
    int32_t getEncodingMode() const { return m_encodingMode; }
    // Appends the name of the mode to `out`.
    void encodingModeName(StringBuffer& out) const;

    const StringBuffer& uuMode() const { return m_uuMode; }
    const StringBuffer& uuFilename() const { return m_uuFilename; }
    void setUuMode(const char* mode) { m_uuMode.setString(mode); }
    void setUuFilename(const char* name) { m_uuFilename.setString(name); }

    // The encoded text of the bytes replaces `text`, or is appended to it
    // when `append` is set.
    [[nodiscard]] bool encodeBinary(const DataBuffer& bytes, XString& text, bool append);
    // The decoded bytes of the text replace the buffer's content, or are
    // appended when `append` is set. A decoding error leaves what the codec
    // produced.
    [[nodiscard]] bool decodeString(const XString& text, DataBuffer& bytes, bool append);

    // Forwards to ZipFileCrypt's encryption of a file by cipher type, which
    // the zip pipelines reach through here; arguments and result are passed
    // straight through.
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

private:
    [[nodiscard]] bool encodeToSb(const DataBuffer& bytes, StringBuffer& out);
    bool decodeTo(const XString& text, DataBuffer& out);

    int32_t m_encodingMode = kBase64;
    StringBuffer m_uuMode;
    StringBuffer m_uuFilename;
};

} // namespace tessaro
