#pragma once

#include "core/TessaroObject.h"
#include "core/output/MemoryDataSink.h"
#include "core/pipeline/ZipCryptParams.h"
#include "core/text/StringBuffer.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class DataSource;
class PwdProtect;

// One stage of a data pipeline. A stage is itself a sink: the stage before
// it writes into its 50,000-byte ring. The first stage reads its source into
// an input block instead. Each step moves a little data on to the next sink
// (another stage or the final sink) and returns 0, or -1 on failure.
class DataProcessor : public MemoryDataSink, public TessaroObject, public ZipCryptParams {
public:
    static constexpr uint32_t kRingSize = 50000;

    DataProcessor();
    ~DataProcessor() override;

    virtual const char* processorName();
    virtual void beginProcessing();
    virtual void endProcessing();
    virtual int processStep();

    void setSource(DataSource* source) { m_source = source; }
    void setSink(DataSink* next) { m_next = next; }
    // Allocates an owned input block of size (+4) bytes.
    [[nodiscard]] bool allocInput(uint32_t size);
    // Uses the caller's block (not owned).
    void setInput(unsigned char* block, uint32_t size);
    // The source is exhausted (true without a source).
    bool sourceAtEnd();
    const StringBuffer& name() const { return m_name; }
    bool isFirstStage() const { return m_source != nullptr; }

protected:
    // The traditional zip encryption applies to this stage's output.
    bool encrypting() const { return m_encrypt != 0 && m_encryptionKind == 0; }
    // Starts the encryptor from the password and check value and writes the
    // 12-byte header to the next sink; false when that fails.
    [[nodiscard]] bool sendEncryptionHeader(PwdProtect& encryptor, uint64_t& bytesOut);

    StringBuffer m_name;
    unsigned char* m_input = nullptr;
    uint32_t m_inputSize = 0;
    std::unique_ptr<unsigned char[]> m_ownedInput;
    uint32_t m_ownedInputSize = 0;
    DataSource* m_source = nullptr;
    DataSink* m_next = nullptr;
};

} // namespace tessaro
