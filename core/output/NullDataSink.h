#pragma once

#include "core/output/DataSink.h"

namespace tessaro {

// A sink that only counts (and runs the CRC when asked).
class NullDataSink : public DataSink {
public:
    NullDataSink() = default;
    ~NullDataSink() override;

    [[nodiscard]] bool write(const unsigned char* data, uint32_t n) override;
    bool getCapacity(uint32_t& n) override;

    void setComputeCrc(bool on) { m_computeCrc = on; }
    uint32_t getCrc() const { return m_crc.endStream(); }
};

} // namespace tessaro
