/*
 * Reads and writes the basic fields of SSH payloads and turns raw bytes into printable log text.
 * The readers share one pattern: check the bounds against the payload size, take the value, then
 * move the caller's cursor, so successive calls walk a message field by field. Text strings and
 * name lists get their length from one bounds helper, while binary strings repeat the checks to
 * log which one failed, and mpints build on binary strings. The writers append to a buffer, and
 * each length prefix goes through the big-endian uint32 writer.
 */
#include "ssh/SshWire.h"

#include "core/log/LogBase.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/ByteOrder.h"
#include "ssh/BigWords.h"

namespace tessaro::sshwire {

namespace {
// Longest name list accepted in a KEXINIT.
constexpr uint32_t kMaxNameList = 256 * 1024;

// Length prefix and the bounds of the bytes it announces.
bool stringBounds(const DataBuffer& msg, uint32_t cursor, uint32_t& len) {
    uint32_t size = msg.getSize();
    // Subtracting after the first test keeps the check free of wraparound; cursor + 4 could
    // overflow for a cursor near the 32-bit limit. With size 10 and cursor 8, only 2 bytes remain
    // and the read fails.
    if (cursor > size || size - cursor < 4) return false;
    len = bytes::load32be(msg.getData() + cursor);
    // At least 4 bytes remain here, so the subtraction cannot go below zero. In a 9-byte payload
    // read from 0, a length of 5 fits exactly and 6 is refused.
    return len <= size - cursor - 4;
}
} // namespace

bool readUint32(const DataBuffer& msg, uint32_t& cursor, uint32_t& out) {
    uint32_t size = msg.getSize();
    if (cursor > size || size - cursor < 4) return false;
    out = bytes::load32be(msg.getData() + cursor);
    cursor += 4;
    return true;
}

bool readByte(const DataBuffer& msg, uint32_t& cursor, unsigned char& out) {
    if (cursor >= msg.getSize()) return false;
    out = msg.getData()[cursor++];
    return true;
}

bool readBool(const DataBuffer& msg, uint32_t& cursor, bool& out) {
    unsigned char b = 0;
    if (!readByte(msg, cursor, b)) return false;
    // Any nonzero byte counts as true, not just 1.
    out = b != 0;
    return true;
}

bool readSshString(const DataBuffer& msg, uint32_t& cursor, StringBuffer& out) {
    // Cleared before the checks, so a refused string leaves `out` empty rather than holding the
    // previous value.
    out.clear();
    uint32_t len = 0;
    if (!stringBounds(msg, cursor, len) || len > kMaxSshString) return false;
    if (len > 0 && !out.appendN(msg.getData() + cursor + 4, static_cast<int32_t>(len)))
        return false;
    cursor += 4 + len;
    return true;
}

bool readSshBinaryString(const DataBuffer& msg, uint32_t& cursor, DataBuffer& out, LogBase* log) {
    uint32_t size = msg.getSize();
    // Logs the values as signed 32-bit numbers, so an announced length of 0xFFFFFFFF shows up as
    // -1. The numbers in the texts tell the cases apart: nothing left, an incomplete prefix, a
    // length over the cap, a length past the end.
    auto fail = [&](const char* text, uint32_t len) {
        if (log) {
            log->LogError(text);
            log->LogDataLong("sz", static_cast<int32_t>(size));
            log->LogDataLong("sLen", static_cast<int32_t>(len));
            log->LogDataLong("idx", static_cast<int32_t>(cursor));
        }
        return false;
    };
    if (cursor >= size) return fail("Error 1 parsing binary string", 0);
    if (size - cursor < 4) return fail("Error 2 parsing binary string", 0);
    uint32_t len = bytes::load32be(msg.getData() + cursor);
    if (len >= kMaxBinaryString) return fail("Error 3 parsing binary string", len);
    if (len > size - cursor - 4) return fail("Error 4 parsing binary string", len);
    if (len > 0 && !out.append(msg.getData() + cursor + 4, len)) return false;
    cursor += 4 + len;
    return true;
}

bool readSshStringToX(const DataBuffer& msg, uint32_t& cursor, XString& out) {
    StringBuffer sb;
    if (!readSshString(msg, cursor, sb)) return false;
    return out.setFromUtf8(sb.getString());
}

bool readMpint(const DataBuffer& msg, uint32_t& cursor, BigWords& out, LogBase* log) {
    DataBuffer bytes;
    // Reads through a copy of the cursor, because a negative number is rejected only after the
    // string read has succeeded; the caller's cursor must still point at the field then. The bytes
    // 00 80 pass the sign test, 80 alone does not.
    uint32_t at = cursor;
    if (!readSshBinaryString(msg, at, bytes, log)) return false;
    // Negative numbers have no place in the exchange.
    if (bytes.getSize() > 0 && (bytes.getData()[0] & 0x80)) return false;
    out = BigWords::fromBytes(bytes.getData(), bytes.getSize());
    bytes.secureClear();
    cursor = at;
    return true;
}

bool parseNameList(const DataBuffer& msg, uint32_t& cursor, std::vector<std::string>& out,
                   StringBuffer& raw) {
    out.clear();
    raw.clear();
    uint32_t len = 0;
    if (!stringBounds(msg, cursor, len) || len > kMaxNameList) return false;
    const char* p = msg.getString() + cursor + 4;
    if (len > 0) raw.appendN(p, static_cast<int32_t>(len));
    std::string list(p, len);
    size_t start = 0;
    // "a,b" gives "a" with start moved to 2, then "b" and the break. "a," gives "a" and an empty
    // name, while a zero length skips the loop and gives no names at all.
    while (len > 0) {
        size_t comma = list.find(',', start);
        out.push_back(
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    cursor += 4 + len;
    return true;
}

uint32_t payloadMsgType(const DataBuffer& msg) {
    // A real type is one byte, at most 255, so 999999 cannot be mistaken for one.
    return msg.getSize() == 0 ? 999999u : msg.getData()[0];
}

void appendUint32(uint32_t v, DataBuffer& out) {
    unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    out.append(b, 4);
}

void appendSshBytes(const void* bytes, uint32_t n, DataBuffer& out) {
    appendUint32(n, out);
    // With n of 0 only the prefix is written and `bytes` is not touched, which is what lets
    // appendSshString pass a null pointer on.
    if (n > 0) out.append(bytes, n);
}

void appendSshString(const char* s, DataBuffer& out) {
    uint32_t n = s ? static_cast<uint32_t>(std::char_traits<char>::length(s)) : 0;
    appendSshBytes(s, n, out);
}

void appendMpint(const BigWords& v, DataBuffer& out) {
    DataBuffer bytes;
    v.toSshMpint(bytes);
    appendSshBytes(bytes.getData(), bytes.getSize(), out);
    // Wipes the temporary copy, since the number may be a secret.
    bytes.secureClear();
}

} // namespace tessaro::sshwire

namespace tessaro {

void escapeBytesForLog(const void* bytes, uint32_t n, StringBuffer& out, uint32_t lineWidth) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto* p = static_cast<const unsigned char*>(bytes);
    uint32_t column = 0;
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        char esc = 0; // the letter after the backslash
        switch (c) {
        case 0:
            esc = '0';
            break;
        case 7:
            esc = 'a';
            break;
        case 8:
            esc = 'b';
            break;
        case 11:
            esc = 'v';
            break;
        case 12:
            esc = 'f';
            break;
        case 13:
            esc = 'r';
            break;
        case '"':
        case '\'':
        case '?':
        case '\\':
            esc = static_cast<char>(c);
            break;
        default:
            break;
        }
        // Handled apart from the other escapes because it brings its own line break, so the width
        // count restarts.
        if (c == 10) {
            out.append("\\n\r\n\t");
            column = 0;
            continue;
        }
        if (esc) {
            out.appendChar('\\');
            out.appendChar(esc);
            column += 2;
        } else if ((c >= 1 && c <= 32) || c >= 127) {
            // Reached by control characters without a letter, and also by tab and space: a space
            // becomes \x20.
            char hex[5] = {'\\', 'x', kHex[c >> 4], kHex[c & 15], 0};
            out.append(hex);
            column += 4;
        } else {
            out.appendChar(static_cast<char>(c));
            column += 1;
        }
        // Tested after a whole escape is written, so an escape is never split but a line may run
        // over. With a width of 4, "ab" followed by byte 1 reaches column 6 before the break. A
        // width of 0 turns wrapping off.
        if (lineWidth > 0 && column >= lineWidth) {
            out.append("\r\n\t");
            column = 0;
        }
    }
}

} // namespace tessaro
