#pragma once

#include <cstdint>

namespace tessaro {

class LogBase;
class StringBuffer;
class XString;

// The bytes a zip password is used as, by encryption kind: WinZip AES (4)
// takes UTF-8, as that format prescribes; the traditional encryption (0)
// takes the archive's code page, like the names; the own scheme (1 to 3)
// the ANSI code page. A password with a character that charset lacks is not
// used changed: the result is false, out empty, and the reason logged when
// log is given.
[[nodiscard]] bool zipPasswordBytes(const XString& password, int32_t kind, int32_t codePage,
                                    StringBuffer& out, LogBase* log);

} // namespace tessaro
