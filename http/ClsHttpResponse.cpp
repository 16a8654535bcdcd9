/*
 * Reads one response header field under the lock, emptying the output first.
 */
#include "http/ClsHttpResponse.h"

namespace tessaro {

bool ClsHttpResponse::getHeaderField(const char* name, StringBuffer& out) {
    CritSecExitor lock(*this);
    out.clear();
    return m_result.header.getField(name, out);
}

} // namespace tessaro
