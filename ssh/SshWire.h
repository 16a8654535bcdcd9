#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

class BigWords;
class DataBuffer;
class LogBase;
class StringBuffer;
class XString;

// The SSH wire primitives (RFC 4251 section 5). Readers take the payload and
// a cursor (a byte offset) that each successful read advances; a reader that
// would run past the end fails and leaves the cursor where it was.
namespace sshwire {

// A text string longer than this is refused.
constexpr uint32_t kMaxSshString = 65000;
// A binary string of this length or more is refused.
constexpr uint32_t kMaxBinaryString = 99000001;

[[nodiscard]] bool readUint32(const DataBuffer& msg, uint32_t& cursor, uint32_t& out);
[[nodiscard]] bool readByte(const DataBuffer& msg, uint32_t& cursor, unsigned char& out);
[[nodiscard]] bool readBool(const DataBuffer& msg, uint32_t& cursor, bool& out);
// Replaces `out`.
[[nodiscard]] bool readSshString(const DataBuffer& msg, uint32_t& cursor, StringBuffer& out);
// Appends to `out`; a null log reads quietly.
[[nodiscard]] bool readSshBinaryString(const DataBuffer& msg, uint32_t& cursor, DataBuffer& out,
                                       LogBase* log);
[[nodiscard]] bool readSshStringToX(const DataBuffer& msg, uint32_t& cursor, XString& out);
// Replaces `out` (a null result fails).
[[nodiscard]] bool readMpint(const DataBuffer& msg, uint32_t& cursor, BigWords& out, LogBase* log);
// A string split at commas; `raw` receives the list text. Name lists may be
// longer than text strings, up to the binary limit of 256 KiB.
[[nodiscard]] bool parseNameList(const DataBuffer& msg, uint32_t& cursor,
                                 std::vector<std::string>& out, StringBuffer& raw);
// The first byte, or 999999 for an empty payload.
uint32_t payloadMsgType(const DataBuffer& msg);

void appendUint32(uint32_t v, DataBuffer& out);
// uint32 length of the C string, then its bytes (nothing for null).
void appendSshString(const char* s, DataBuffer& out);
void appendSshBytes(const void* bytes, uint32_t n, DataBuffer& out);
// The number as an SSH mpint with its uint32 length.
void appendMpint(const BigWords& v, DataBuffer& out);

} // namespace sshwire

// Received bytes in a printable form for the log: C escapes for the control
// characters that have them, \xHH for the others and for 127..255, a
// backslash before quotes, ? and \, and a line break (CR LF and a tab) when
// the running width reaches `lineWidth` and after every \n.
void escapeBytesForLog(const void* bytes, uint32_t n, StringBuffer& out, uint32_t lineWidth);

} // namespace tessaro
