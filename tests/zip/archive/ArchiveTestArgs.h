#pragma once

// What the archive tests of this folder share: a UTF-8 argument where the
// operations take an XString, and the text of an archive object's last log.
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "zip/archive/ClsZip2.h"

#include <string>

namespace tessaro::ziptest {

struct arg {
    explicit arg(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

inline std::string logOf(ClsZip2& z) {
    StringBuffer t;
    z.log().getText(t);
    return t.getString();
}

} // namespace tessaro::ziptest
