#pragma once

#include "core/output/DataSink.h"

namespace tessaro {

class LogBase;
class Output;

// A sink that forwards to an Output (not owned). A write the output does not
// take completely marks the sink failed and drops the output, so every later
// write fails as well; the pipeline builders test writeFailed after a run.
class FileDataSink : public DataSink {
public:
    FileDataSink() = default;
    ~FileDataSink() override;

    [[nodiscard]] bool write(const unsigned char* data, uint32_t n) override;
    bool getCapacity(uint32_t& n) override;

    void setOutput(Output* output) { m_output = output; }
    // The log for the output's writes (not owned); a LogNull when unset.
    void setLog(LogBase* log) { m_log = log; }
    void setComputeCrc(bool on) { m_computeCrc = on; }
    uint32_t getCrc() const { return m_crc.endStream(); }
    bool writeFailed() const { return m_writeFailed; }

private:
    Output* m_output = nullptr;
    LogBase* m_log = nullptr;
    bool m_writeFailed = false;
};

} // namespace tessaro
