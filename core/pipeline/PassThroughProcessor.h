#pragma once

#include "core/pipeline/DataProcessor.h"

namespace tessaro {

// The common shape of the stages that pass bytes on unchanged in length
// (CRC, CRC or encryption, decryption): the first stage reads its source
// chunk by chunk, a later stage drains its ring; both pass on as much as the
// next sink can take. Subclasses look at each chunk as it comes in and may
// change each block in place just before it is passed on.
class PassThroughProcessor : public DataProcessor {
public:
    PassThroughProcessor() = default;
    ~PassThroughProcessor() override;

    void beginProcessing() override;
    int processStep() override;
    int64_t getPending() override;

    uint64_t getBytesIn() const { return m_bytesIn; }
    uint64_t getBytesOut() const { return m_bytesOut; }

protected:
    // A chunk entered the stage.
    virtual void onInput(const unsigned char* data, uint32_t n) {}
    // Called before bytes go out and at the end: 0 ready, 1 not yet (the
    // next sink has no room), -1 fails the step.
    virtual int beforeOutput() { return 0; }
    // False while something must still go out ahead of the data.
    virtual bool outputPrepared() const { return true; }
    // A block about to be passed on, changeable in place.
    virtual void transform(unsigned char* data, uint32_t n) {}

    uint64_t m_bytesIn = 0;
    uint64_t m_bytesOut = 0;

private:
    int pass(unsigned char* data, uint32_t n);

    unsigned char* m_inPtr = nullptr;
    uint32_t m_inPending = 0;
};

} // namespace tessaro
