#pragma once

#include "core/pipeline/PassThroughProcessor.h"

namespace tessaro {

class PwdProtect;

// A stage that passes data on, undoing the traditional zip encryption with
// the caller's decoder (not owned) when one is set.
class ZipDecodeProcessor : public PassThroughProcessor {
public:
    ZipDecodeProcessor() = default;
    ~ZipDecodeProcessor() override;

    const char* processorName() override { return "PassThruProcessor"; }
    void setDecoder(PwdProtect* decoder) { m_decoder = decoder; }

protected:
    void transform(unsigned char* data, uint32_t n) override;

private:
    PwdProtect* m_decoder = nullptr;
};

} // namespace tessaro
