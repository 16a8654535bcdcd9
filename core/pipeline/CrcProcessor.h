#pragma once

#include "core/pipeline/PassThroughProcessor.h"
#include "crypto/digest/ZipCRC.h"

namespace tessaro {

// A stage that passes data on unchanged while computing its CRC-32.
class CrcProcessor : public PassThroughProcessor {
public:
    CrcProcessor() = default;
    ~CrcProcessor() override;

    const char* processorName() override { return "CrcProcessor"; }
    void beginProcessing() override;
    void endProcessing() override;
    uint32_t getCrc() const { return m_crcResult; }

protected:
    void onInput(const unsigned char* data, uint32_t n) override { m_crc32.moreData(data, n); }

private:
    ZipCRC m_crc32;
    uint32_t m_crcResult = 0;
};

} // namespace tessaro
