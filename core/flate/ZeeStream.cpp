#include "core/flate/ZeeStream.h"

#include "core/flate/ZeeDeflateState.h"
#include "core/log/LogBase.h"

#include <cstring>

namespace tessaro {

ZeeStream::ZeeStream(int32_t level, bool adlerFlag)
    : m_state(std::make_unique<ZeeDeflateState>(level)), m_adlerFlag(adlerFlag) {
    if (!m_state->ok()) m_failed = true;
}

ZeeStream::~ZeeStream() = default;

int32_t ZeeStream::level() const {
    return m_state->level();
}

void ZeeStream::setLevel(int32_t level) {
    z_stream& z = m_state->strm;
    z.next_in = const_cast<Bytef*>(nextIn);
    z.avail_in = availIn;
    z.next_out = nextOut;
    z.avail_out = availOut;
    uLong outBefore = z.total_out;
    // A switch zlib refuses keeps the old level; the stream stays usable.
    (void)m_state->setLevel(level);
    // Switching may close the current block into the output window.
    totalOut += static_cast<uint32_t>(z.total_out - outBefore);
    nextOut = z.next_out;
    availOut = z.avail_out;
}

bool ZeeStream::restart(int32_t level, bool adlerFlag) {
    if (m_failed || !m_state->reset(level)) return false;
    m_status = kStatusBusy;
    m_adlerFlag = adlerFlag;
    m_adler = 1;
    m_flushIncomplete = false;
    nextIn = nullptr;
    availIn = 0;
    totalIn = 0;
    nextOut = nullptr;
    availOut = 0;
    totalOut = 0;
    return true;
}

uint32_t ZeeStream::pendingBytes() const {
    return m_state->pending();
}

uint32_t ZeeStream::adler32(uint32_t adler, const unsigned char* data, uint32_t length) {
    if (!data) return 1;
    const uint32_t kBase = 65521;
    uint32_t a = adler & 0xFFFF;
    uint32_t b = adler >> 16;
    while (length > 0) {
        // 5552 bytes is the most that can be summed before b may overflow.
        uint32_t k = length < 5552 ? length : 5552;
        length -= k;
        while (k >= 16) {
            for (int i = 0; i < 16; ++i) {
                a += data[i];
                b += a;
            }
            data += 16;
            k -= 16;
        }
        while (k--) {
            a += *data++;
            b += a;
        }
        a %= kBase;
        b %= kBase;
    }
    return (b << 16) | a;
}

uint32_t ZeeStream::readInput(unsigned char* buffer, uint32_t size) {
    uint32_t n = size < availIn ? size : availIn;
    if (n == 0) return 0;
    availIn -= n;
    if (m_adlerFlag) m_adler = adler32(m_adler, nextIn, n);
    std::memcpy(buffer, nextIn, n);
    nextIn += n;
    totalIn += n;
    return n;
}

int ZeeStream::runCompressor(int flush) {
    z_stream& z = m_state->strm;
    const unsigned char* inBefore = nextIn;
    z.next_in = const_cast<Bytef*>(nextIn);
    z.avail_in = availIn;
    z.next_out = nextOut;
    z.avail_out = availOut;
    int rc = deflate(&z, flush);
    uint32_t consumed = availIn - z.avail_in;
    uint32_t produced = availOut - z.avail_out;
    if (m_adlerFlag && consumed) m_adler = adler32(m_adler, inBefore, consumed);
    nextIn = z.next_in;
    availIn = z.avail_in;
    totalIn += consumed;
    nextOut = z.next_out;
    availOut = z.avail_out;
    totalOut += produced;
    if (rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR || rc == Z_DATA_ERROR) m_failed = true;
    return rc;
}

void ZeeStream::flushPending() {
    if (m_failed || !nextOut || availOut == 0 || pendingBytes() == 0) return;
    // With no input announced zlib only empties its pending bytes (and
    // whatever a finished block still owes), then reports.
    const unsigned char* savedIn = nextIn;
    uint32_t savedAvail = availIn;
    availIn = 0;
    runCompressor(m_status == kStatusFinished ? Z_FINISH : Z_NO_FLUSH);
    nextIn = savedIn;
    availIn = savedAvail;
}

bool ZeeStream::deflateStep(bool finish, bool& streamEnd) {
    streamEnd = false;
    if (m_failed) return false;
    if (m_status == kStatusFinished && !finish) return false;
    if (!nextOut || (availIn > 0 && !nextIn) || availOut == 0) return false;
    if (m_status == kStatusFinished && availIn > 0) return false;

    int rc = runCompressor(finish ? Z_FINISH : Z_NO_FLUSH);
    m_flushIncomplete = false;
    if (rc == Z_STREAM_END) {
        m_status = kStatusFinished;
        streamEnd = true;
        return true;
    }
    if (rc == Z_OK) {
        // zlib starts finishing once all input is in; from then on only
        // finishing steps are accepted.
        if (finish && availIn == 0) m_status = kStatusFinished;
        return true;
    }
    // Z_BUF_ERROR: nothing could be done; anything else broke the stream.
    return false;
}

bool ZeeStream::fullFlushStep(LogBase& log) {
    if (!nextOut || (availIn > 0 && !nextIn) || availOut == 0) return false;
    if (availIn == 0 && !m_flushIncomplete) return true;
    if (m_failed) {
        log.LogError("Zlib compression stream error (2).");
        return false;
    }
    if (!m_flushIncomplete) {
        if (pendingBytes() != 0) {
            log.LogError("Unexpected pending output in Zlib compression stream.");
            return false;
        }
        if (m_status == kStatusFinished) {
            log.LogError("Zlib compression stream error (2).");
            return false;
        }
        // Short inputs are stored, longer ones get the fast compressor: the
        // flush marker costs the same either way and short packets stay cheap.
        setLevel(availIn >= 64 ? 3 : 0);
    }
    int rc = runCompressor(Z_FULL_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
        log.LogError("Zlib compression stream error (2).");
        return false;
    }
    // zlib wants the same flush again while input or pending bytes remain.
    m_flushIncomplete = availIn > 0 || availOut == 0;
    return true;
}

} // namespace tessaro
