#pragma once

#include "core/output/Output.h"
#include "crypto/digest/ZipCRC.h"

#include <cstdint>

namespace tessaro {

// Passes writes on to another output (not owned) while counting them and
// folding them into a CRC-32. A write that would take the total past the
// limit is refused whole and sets a flag, so a decoder that produces more
// than an entry declares stops at that point.
class LimitOutput : public Output {
public:
    LimitOutput(Output* target, uint64_t limit) : m_target(target), m_limit(limit) {
        m_crc.beginStream();
    }
    ~LimitOutput() override;

    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override;
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override;
    int64_t getPosition() override { return static_cast<int64_t>(m_count); }
    bool writeFailed() override { return m_overLimit || m_failed; }

    uint64_t count() const { return m_count; }
    uint32_t crc() const { return m_crc.endStream(); }
    bool overLimit() const { return m_overLimit; }

private:
    // Checks the limit and folds the bytes into the CRC.
    [[nodiscard]] bool admit(const void* data, uint64_t n, LogBase& log);

    Output* m_target;
    uint64_t m_limit;
    uint64_t m_count = 0;
    ZipCRC m_crc;
    bool m_overLimit = false;
    bool m_failed = false;
};

} // namespace tessaro
