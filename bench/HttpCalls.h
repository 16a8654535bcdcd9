#pragma once

// Our side of a benchmark that repeats one call of the HTTP class in a
// process of its own, many calls to one process as curl makes many requests
// in one: the exit status says whether every call succeeded; the log of the
// first that failed goes to the standard error.

#include "core/text/StringBuffer.h"
#include "http/ClsHttp.h"

#include <cstdio>

namespace tessaro::bench {

// `call` (the HTTP object) answers whether one call succeeded. Returns the
// process's exit status.
template <class Call> int repeatHttpCalls(ClsHttp& http, int count, const char* what, Call call) {
    for (int i = 0; i < count; ++i) {
        if (call(http)) continue;
        StringBuffer log;
        http.log().getText(log);
        std::fprintf(stderr, "%s %d failed\n%s\n", what, i + 1, log.getString());
        return 1;
    }
    return 0;
}

} // namespace tessaro::bench
