#pragma once

#include "core/pipeline/DataProcessor.h"
#include "crypto/digest/ZipCRC.h"
#include "crypto/modes/PwdProtect.h"

#include <memory>

namespace tessaro {

class ZeeStream;

// A pipeline stage that compresses to raw deflate. Output collects in one
// kOutputBlockSize block that is handed downstream before compression
// continues, which keeps memory use bounded. Optionally it runs the CRC-32 and the Adler-32 of
// the uncompressed data, and applies the traditional zip encryption (with
// its 12-byte header) to what it passes on.
class DeflateProcessor : public DataProcessor {
public:
    static constexpr uint32_t kOutputBlockSize = 25000;

    DeflateProcessor(int32_t level, bool computeCrc, bool computeAdler);
    ~DeflateProcessor() override;

    const char* processorName() override { return "DeflateProcessor"; }
    void beginProcessing() override;
    void endProcessing() override;
    int processStep() override;
    int64_t getPending() override;

    // The CRC-32 of the data, or the check value when encrypting.
    uint32_t getCrc() const { return m_encrypt ? m_checkValue : m_crcResult; }
    uint32_t getAdler() const { return m_adler; }
    uint64_t getBytesIn() const { return m_bytesIn; }
    uint64_t getBytesOut() const { return m_bytesOut; }

private:
    void takeInput(const unsigned char* data, uint32_t n);
    // One compressor run over the current input window.
    [[nodiscard]] bool compress(bool finishing);
    int passOutput();

    int32_t m_level;
    bool m_computeCrc;
    bool m_computeAdler;
    std::unique_ptr<ZeeStream> m_stream;
    const unsigned char* m_inPtr = nullptr;
    uint32_t m_inPending = 0;
    std::unique_ptr<unsigned char[]> m_outBlock;
    uint32_t m_outHeld = 0;
    uint32_t m_outPassed = 0;
    bool m_finished = false;
    bool m_streamEnd = false;
    bool m_headerSent = false;
    PwdProtect m_encryptor;
    uint64_t m_bytesIn = 0;
    uint64_t m_bytesOut = 0;
    ZipCRC m_crc32;
    uint32_t m_crcResult = 0;
    uint32_t m_adler = 1;
};

} // namespace tessaro
