#include "core/flate/ZeeDeflateState.h"

namespace tessaro {

namespace {
int32_t normalLevel(int32_t level) {
    return (level < 0 || level > 9) ? 6 : level;
}
} // namespace

ZeeDeflateState::ZeeDeflateState(int32_t level) : m_level(normalLevel(level)) {
    m_ok = deflateInit2(&strm, m_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

ZeeDeflateState::~ZeeDeflateState() {
    if (m_ok) deflateEnd(&strm);
}

bool ZeeDeflateState::setLevel(int32_t level) {
    level = normalLevel(level);
    if (!m_ok) return false;
    // zlib finishes the current block at the old level before switching; it
    // must see no input so that none is compressed at the old level.
    Bytef* savedIn = strm.next_in;
    uInt savedAvail = strm.avail_in;
    strm.avail_in = 0;
    int rc = deflateParams(&strm, level, Z_DEFAULT_STRATEGY);
    strm.next_in = savedIn;
    strm.avail_in = savedAvail;
    if (rc != Z_OK) return false;
    m_level = level;
    return true;
}

bool ZeeDeflateState::reset(int32_t level) {
    if (!m_ok || deflateReset(&strm) != Z_OK) return false;
    strm.next_in = nullptr;
    strm.avail_in = 0;
    strm.next_out = nullptr;
    strm.avail_out = 0;
    return setLevel(level);
}

uint32_t ZeeDeflateState::pending() const {
    if (!m_ok) return 0;
    unsigned n = 0;
    int bits = 0;
    deflatePending(const_cast<z_stream*>(&strm), &n, &bits);
    return n;
}

} // namespace tessaro
