/*
 * Supplies the defaults sinks inherit: writes and capacity queries are refused, and the CRC is
 * started at construction so derived sinks can feed it at once.
 */
#include "core/output/DataSink.h"

#include "core/progress/ProgressMonitor.h"

namespace tessaro {

DataSink::DataSink() {
    m_crc.beginStream();
}

DataSink::~DataSink() = default;

bool DataSink::write(const unsigned char*, uint32_t) {
    return false;
}

int64_t DataSink::getTotal() {
    return static_cast<int64_t>(m_total);
}

int64_t DataSink::getPending() {
    return 0;
}

bool DataSink::getCapacity(uint32_t&) {
    return false;
}

bool DataSink::isAborted() const {
    return m_monitor && m_monitor->abortRequested();
}

} // namespace tessaro
