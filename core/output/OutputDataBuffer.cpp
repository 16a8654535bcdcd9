#include "core/output/OutputDataBuffer.h"

#include "core/TessaroObject.h"
#include "core/log/LogBase.h"
#include "core/output/OutputFile.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

namespace {
void markGcp(int32_t code) {
    breadcrumbs::set(Breadcrumb::OutputGCP, code);
}
} // namespace

OutputDataBuffer::OutputDataBuffer(DataBuffer* buffer)
    : m_buffer(buffer), m_index(buffer ? buffer->getSize() : 0) {}

OutputDataBuffer::~OutputDataBuffer() = default;

void OutputDataBuffer::setRerouteToFile(uint32_t limit, const char* pathUtf8) {
    m_rerouteLimit = limit;
    m_reroutePath.setFromUtf8(pathUtf8 ? pathUtf8 : "");
}

uint32_t OutputDataBuffer::write(const void* data, uint32_t itemSize, uint32_t count,
                                 ProgressMonitor* monitor, LogBase& log) {
    markGcp(120);
    if (!data || itemSize == 0 || count == 0) return 0;
    markGcp(121);
    if (m_rerouted) return m_rerouteFile->writeBytes64PM(data, itemSize, count, monitor, log);
    if (m_failed || !m_buffer) return 0;

    markGcp(122);
    uint64_t n64 = static_cast<uint64_t>(itemSize) * count;
    uint64_t need64 = static_cast<uint64_t>(m_index) + n64 + 8;
    markGcp(124);
    if (wouldReroute(need64)) {
        log.LogInfo("Rerouting in-memory output to file because of size.");
        log.LogDataLong("rerouteSize", static_cast<int32_t>(m_rerouteLimit));
        markGcp(125);
        auto file = std::make_unique<OutputFile>();
        if (!file->createFile(m_reroutePath, log)) {
            m_rerouteFailed = true;
        } else {
            m_rerouteFile = std::move(file);
            markGcp(126);
            if (!rerouteHeldBytes(log)) {
                // The held bytes are still in memory; this write fails and
                // a later one may try the move again.
                m_rerouteFile.reset();
                return 0;
            }
            m_rerouted = true;
            return m_rerouteFile->writeBytes64PM(data, itemSize, count, monitor, log);
        }
    }
    // A buffer holds at most its limit (4 GB less a little unless set
    // lower); a write that cannot fit is refused rather than wrapped around.
    if (static_cast<uint64_t>(m_index) + n64 > m_sizeLimit) {
        log.LogError("Output data buffer size limit exceeded.");
        log.LogDataInt64("size", itemSize);
        log.LogDataInt64("count", count);
        log.LogDataInt64("sizeLimit", m_sizeLimit);
        m_failed = true;
        m_limitReached = true;
        return 0;
    }

    uint32_t n = static_cast<uint32_t>(n64);
    uint32_t need = static_cast<uint32_t>(need64);
    markGcp(123);
    if (m_buffer->getCapacity() < need) {
        markGcp(127);
        uint64_t want = static_cast<uint64_t>(need) + need / 2;
        if (want > uint64_t(m_sizeLimit) + 8) want = uint64_t(m_sizeLimit) + 8;
        if (!m_buffer->ensureBuffer(static_cast<uint32_t>(want))) {
            markGcp(138);
            log.LogError("Failed to allocate memory for output data buffer.");
            log.LogDataInt64("ensureSz0", need);
            log.LogDataInt64("ensureSz", static_cast<int64_t>(want));
            log.LogDataInt64("m_idx", m_index);
            log.LogDataInt64("size", itemSize);
            log.LogDataInt64("count", count);
            m_failed = true;
            return 0;
        }
    }

    markGcp(137);
    uint32_t length = m_buffer->getSize();
    markGcp(128);
    if (m_index < length) {
        // Overwrite in place; the bytes may run past the old end (the
        // capacity was made to hold them above).
        std::memcpy(m_buffer->getData() + m_index, data, n);
    } else {
        if (m_index > length) {
            markGcp(129);
            if (!m_buffer->appendCharN(0, m_index - length)) {
                m_failed = true;
                return 0;
            }
        }
        markGcp(130);
        if (!m_buffer->append(data, n)) {
            m_failed = true;
            return 0;
        }
    }
    markGcp(131);
    m_index += n;
    if (m_buffer->getSize() < m_index) m_buffer->setDataSize(m_index);
    markGcp(132);
    return count;
}

bool OutputDataBuffer::rerouteHeldBytes(LogBase& log) {
    uint32_t held = m_buffer ? m_buffer->getSize() : 0;
    if (held > 0 && m_rerouteFile->writeRaw(m_buffer->getData(), held, 1, log) != 1) return false;
    if (m_buffer) {
        m_buffer->clear();
        m_buffer->shrinkToFit();
    }
    return true;
}

uint32_t OutputDataBuffer::write64(const void* data, uint64_t itemSize, uint32_t count,
                                   ProgressMonitor* monitor, LogBase& log) {
    if (m_rerouted) return m_rerouteFile->write64(data, itemSize, count, monitor, log);
    if (itemSize > 0xFFFFFFFFu) {
        // Taking the low 32 bits would write a different amount than asked.
        log.LogError("Item size too large for output data buffer.");
        m_failed = true;
        return 0;
    }
    return write(data, static_cast<uint32_t>(itemSize), count, monitor, log);
}

bool OutputDataBuffer::seekToEnd(LogBase& log) {
    if (m_rerouted) return m_rerouteFile->seekToEnd(log);
    if (!m_buffer) return false;
    m_index = m_buffer->getSize();
    return true;
}

bool OutputDataBuffer::seekAbsolute(int64_t position, LogBase& log) {
    if (m_rerouted) return m_rerouteFile->seekAbsolute(position, log);
    if (m_failed || !m_buffer || position < 0 || position >= 0xFFFFFFFFLL) return false;
    m_index = static_cast<uint32_t>(position);
    if (m_index >= m_buffer->getSize() && !m_buffer->ensureBuffer(m_index + 1)) {
        m_failed = true;
        return false;
    }
    return true;
}

int64_t OutputDataBuffer::getPosition() {
    if (m_rerouted) return m_rerouteFile->getPosition();
    return m_buffer ? m_index : 0;
}

bool OutputDataBuffer::reset(LogBase& log) {
    if (m_rerouted) return m_rerouteFile->reset(log);
    m_index = 0;
    if (m_buffer) m_buffer->clear();
    return true;
}

void OutputDataBuffer::describe(StringBuffer& out) {
    out.append("memory");
}

void OutputDataBuffer::copyHeldBytes(DataBuffer& out) {
    if (m_buffer) out.appendDb(*m_buffer);
}

bool OutputDataBuffer::reserve(uint32_t n) {
    if (!m_buffer) return true;
    if (n > m_sizeLimit + 8) n = m_sizeLimit + 8;
    // No large-page advice on the block: large pages come from free 2 MiB
    // runs, which a virtual machine's host may have taken back (free page
    // reporting), and refaulting those made a 1 GiB body two to three times
    // slower to fill than ordinary pages, which come from warm memory.
    return m_buffer->ensureBuffer(n);
}

uint64_t OutputDataBuffer::sizeLimit() {
    // A set reroute moves the bytes to a file before the buffer fills.
    if (m_rerouted || (m_rerouteLimit != 0 && m_reroutePath.getSizeUtf8() > 0 && !m_rerouteFailed))
        return UINT64_MAX;
    return m_sizeLimit;
}

bool OutputDataBuffer::wouldReroute(uint64_t need) const {
    return m_rerouteLimit != 0 && m_reroutePath.getSizeUtf8() > 0 && !m_rerouteFailed &&
           need > m_rerouteLimit;
}

unsigned char* OutputDataBuffer::appendSpace(uint32_t n, LogBase& log) {
    if (m_rerouted || m_failed || m_buffer == nullptr || n == 0) return nullptr;
    // Only at the end; a write after a seek, a reroute or an oversized write
    // takes the usual path, which handles and reports it.
    if (m_index != m_buffer->getSize()) return nullptr;
    uint64_t need = static_cast<uint64_t>(m_index) + n + 8;
    if (wouldReroute(need) || need - 8 > m_sizeLimit) return nullptr;
    if (m_buffer->getCapacity() < need) {
        // Grows by half again, like write, so a long receive moves or
        // remaps the block only a few dozen times.
        uint64_t want = std::min<uint64_t>(need + need / 2, uint64_t(m_sizeLimit) + 8);
        if (!m_buffer->ensureBuffer(static_cast<uint32_t>(want))) {
            log.LogError("Failed to allocate memory for output data buffer.");
            log.LogDataInt64("ensureSz", static_cast<int64_t>(want));
            m_failed = true;
            return nullptr;
        }
    }
    return m_buffer->getData() + m_index;
}

void OutputDataBuffer::commitSpace(uint32_t used) {
    if (m_buffer == nullptr || used == 0) return;
    m_index += used;
    m_buffer->setDataSize(m_index);
}

} // namespace tessaro
