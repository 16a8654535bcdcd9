#pragma once

#include "core/pipeline/PassThroughProcessor.h"
#include "crypto/digest/ZipCRC.h"
#include "crypto/modes/PwdProtect.h"

namespace tessaro {

// A stage that passes data on computing its CRC-32, or, with the encrypt
// flag, applying the traditional zip encryption: the 12-byte header first,
// then every byte encrypted. An encrypted empty input still gets its header,
// as a decoder expects one.
class ZipCrcProcessor : public PassThroughProcessor {
public:
    ZipCrcProcessor() = default;
    ~ZipCrcProcessor() override;

    const char* processorName() override { return "CrcProcessor"; }
    void beginProcessing() override;
    void endProcessing() override;
    // The CRC-32, or the check value when encrypting.
    uint32_t getCrc() const { return m_encrypt ? m_checkValue : m_crcResult; }

protected:
    void onInput(const unsigned char* data, uint32_t n) override;
    int beforeOutput() override;
    void transform(unsigned char* data, uint32_t n) override;
    bool outputPrepared() const override { return !encrypting() || m_headerSent; }

private:
    PwdProtect m_encryptor;
    bool m_headerSent = false;
    ZipCRC m_crc32;
    uint32_t m_crcResult = 0;
};

} // namespace tessaro
