#pragma once

#include "crypto/digest/ZipCRC.h"

#include <cstdint>

namespace tessaro {

class ProgressMonitor;

// The end of a data pipeline and the target of the inflaters: bytes are
// pushed in with write. A sink can run a CRC-32 over what it receives and
// report to a progress monitor. The stage before a sink marks the end once
// it has passed on everything.
//
// The base class takes nothing (write is false).
class DataSink {
public:
    DataSink();
    virtual ~DataSink();

    DataSink(const DataSink&) = delete;
    DataSink& operator=(const DataSink&) = delete;

    [[nodiscard]] virtual bool write(const unsigned char* data, uint32_t n);
    // Bytes taken so far.
    virtual int64_t getTotal();
    // Bytes held back, not yet passed on.
    virtual int64_t getPending();
    // How many bytes the next write may carry.
    virtual bool getCapacity(uint32_t& n);

    void markEnd() { m_endOfData = true; }
    bool endOfData() const { return m_endOfData; }
    // The monitor's abort flag; false without a monitor.
    bool isAborted() const;
    void setProgressMonitor(ProgressMonitor* monitor) { m_monitor = monitor; }

protected:
    uint64_t m_total = 0;
    bool m_endOfData = false;
    ProgressMonitor* m_monitor = nullptr;
    bool m_computeCrc = false;
    ZipCRC m_crc;
};

} // namespace tessaro
