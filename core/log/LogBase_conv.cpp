// The LogBase operations that rest on XString and the conversion engine.

#include "core/log/LogBase.h"
#include "core/text/XString.h"

namespace tessaro {

bool LogBase::LogDataAnsi(const char* name, const char* value) {
    if (value == nullptr) return LogData(name, nullptr);
    XString x;
    x.setFromAnsi(value);
    return LogData(name, x.getUtf8());
}

bool LogBase::LogErrorScrambled(const char* stored) {
    XString x;
    x.setFromUtf8(stored);
    x.unscrambleText();
    return LogError(x.getUtf8());
}

} // namespace tessaro
