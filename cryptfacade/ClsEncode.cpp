/*
 * Turns bytes into text and back under one mode number held by the object. Encoding goes from
 * encodeBinary() through encodeToSb(), and decoding from decodeString() to decodeTo(); both public
 * methods first turn away the modes that do nothing, so the helpers see only modes they handle.
 * The uu mode text and file name are shared state: encoding reads them and a successful uu decode
 * overwrites them, so a later encode uses the values of the decoded file. File encryption is only
 * passed on to ZipFileCrypt.
 */
#include "cryptfacade/ClsEncode.h"

#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/Uu.h"
#include "core/text/XString.h"
#include "cryptfacade/ZipFileCrypt.h"

namespace tessaro {

// "644" is Unix permission text: the owner may read and write, others may read. Both values go
// into uuencoded output until a setter or a uu decode replaces them.
ClsEncode::ClsEncode() : m_uuMode("644"), m_uuFilename("file.dat") {}

ClsEncode::~ClsEncode() = default;

void ClsEncode::encodingModeName(StringBuffer& out) const {
    switch (m_encodingMode) {
    case kQp:
        out.append("qp");
        break;
    case kHex:
        out.append("hex");
        break;
    case kUrl:
        out.append("url");
        break;
    case kHtml:
        out.append("html");
        break;
    case kAnsi:
        out.append("ansi");
        break;
    case kBase32:
        out.append("base32");
        break;
    case kUu:
        out.append("uu");
        break;
    default:
        out.append("base64");
        break;
    }
}

// Modes that produce 7-bit text; the ANSI mode is handled by the caller
// because its bytes are UTF-8 text rather than an encoding.
bool ClsEncode::encodeToSb(const DataBuffer& bytes, StringBuffer& out) {
    switch (m_encodingMode) {
    case kBase64:
        return base64EncodeToSb(bytes.getData(), bytes.getSize(), out);
    case kQp: {
        ContentCoding cc;
        return cc.encodeQuotedPrintable(bytes.getData(), bytes.getSize(), out);
    }
    case kHex:
        return bytes.appendHexTo(out);
    case kUrl:
        return urlEncodeDataBuffer(bytes, out);
    case kBase32: {
        ContentCoding cc;
        return cc.encodeBase32(bytes.getData(), bytes.getSize(), out);
    }
    case kUu: {
        Uu uu;
        return uu.uuencode(bytes, m_uuMode.getString(), m_uuFilename.getString(), out);
    }
    default:
        return true;
    }
}

bool ClsEncode::encodeBinary(const DataBuffer& bytes, XString& text, bool append) {
    // A mode that does nothing returns true and leaves `text` untouched even when `append` is
    // false, so old text survives the call.
    if (m_encodingMode < kBase64 || m_encodingMode > kUu || m_encodingMode == kHtml) return true;
    if (m_encodingMode == kAnsi) {
        const char* p = reinterpret_cast<const char*>(bytes.getData());
        const int32_t n = int32_t(bytes.getSize());
        if (append) return n == 0 || text.appendUtf8N(p, n);
        if (n == 0) {
            text.clear();
            return true;
        }
        return text.setFromUtf8N(p, n);
    }
    StringBuffer sb;
    bool ok = encodeToSb(bytes, sb);
    // The text is updated before the codec's result is returned, so after a false result it holds
    // whatever the codec produced.
    if (append)
        text.appendUtf8(sb.getString());
    else
        text.setFromUtf8(sb.getString());
    return ok;
}

// Appends the decoded bytes of the text to `out`.
bool ClsEncode::decodeTo(const XString& text, DataBuffer& out) {
    StringBuffer sb;
    // This switch chooses how the text is read, and the next one decodes it. Whitespace around the
    // text is trimmed for base64, quoted-printable, hex and base32, while URL and uu text keeps
    // it.
    switch (m_encodingMode) {
    case kBase64:
    case kQp:
    case kHex:
    case kBase32:
        sb.setString(text.getUtf8());
        sb.trimWhitespace();
        break;
    case kUrl:
        sb.setString(text.getUtf8());
        break;
    case kAnsi:
        return out.append(text.getAnsi(), uint32_t(text.getSizeAnsi()));
    case kUu:
        sb.setString(text.getAnsi());
        break;
    default:
        return true;
    }
    switch (m_encodingMode) {
    case kBase64:
    case kQp: {
        // These decoders replace their output, so decode into a scratch
        // buffer and append it.
        DataBuffer tmp;
        ContentCoding cc;
        bool ok = m_encodingMode == kBase64
                      ? cc.decodeBase64(sb.getString(), uint32_t(sb.getSize()), tmp)
                      : cc.decodeQuotedPrintable(sb.getString(), uint32_t(sb.getSize()), tmp);
        // The append stands before `ok` in the expression, so bytes the decoder left in `tmp`
        // reach `out` even when the call reports failure.
        return out.append(tmp.getData(), tmp.getSize()) && ok;
    }
    case kHex:
        return sb.hexDecodeInto(out);
    case kUrl:
        return urlDecode(sb, out);
    case kBase32: {
        ContentCoding cc;
        return cc.decodeBase32(sb.getString(), uint32_t(sb.getSize()), out);
    }
    case kUu: {
        Uu uu;
        StringBuffer mode, name;
        // The mode and name are read into locals first, so a failed decode leaves the object's own
        // values as they were.
        if (!uu.uudecodeWithMode(sb.getString(), out, mode, name)) return false;
        m_uuMode.setSb(mode);
        m_uuFilename.setSb(name);
        return true;
    }
    default:
        return true;
    }
}

bool ClsEncode::decodeString(const XString& text, DataBuffer& bytes, bool append) {
    if (m_encodingMode < kBase64 || m_encodingMode > kUu || m_encodingMode == kHtml) return true;
    // decodeTo() appends, so replacing means emptying the buffer first. This follows the mode
    // check, so a mode that does nothing leaves the buffer alone.
    if (!append) bytes.clear();
    return decodeTo(text, bytes);
}

bool ClsEncode::encryptFileBySymmetricType(int32_t cipherType, int32_t keyLength,
                                           const char* password, const XString& inPath,
                                           const XString& outPath, ProgressMonitor* monitor,
                                           LogBase& log) {
    return ZipFileCrypt::encryptFileBySymmetricType(cipherType, keyLength, password, inPath,
                                                    outPath, monitor, log);
}

bool ClsEncode::decryptFileBySymmetricType(int32_t cipherType, int32_t keyLength,
                                           const char* password, const XString& inPath,
                                           const XString& outPath, ProgressMonitor* monitor,
                                           LogBase& log) {
    return ZipFileCrypt::decryptFileBySymmetricType(cipherType, keyLength, password, inPath,
                                                    outPath, monitor, log);
}

} // namespace tessaro
