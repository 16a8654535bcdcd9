#pragma once

#include "core/output/Output.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class OutputFile;

// An output into a DataBuffer (not owned), from the buffer's current end.
// Writes may go anywhere after a seek: inside the held bytes they overwrite,
// past the end the gap is filled with zero bytes.
//
// With a reroute limit and a path, a write that would make the buffer need
// more than the limit moves everything to a new file at that path and every
// later write goes there; the buffer is then left empty. A reroute whose file
// cannot be created is not tried again and the output stays in memory.
//
// A failed write sets a sticky flag (writeFailed) and every later write
// fails, so a writer of many records may check once at the end.
//
// The buffer holds at most its size limit (a DataBuffer's own bound unless
// set lower): a write past it fails, and the block never grows beyond it.
// A reroute, when set, takes over before the limit applies.
class OutputDataBuffer : public Output {
public:
    // The most a buffer can hold, keeping the few spare bytes a write asks for.
    static constexpr uint32_t kMaxHeld = DataBuffer::kMaxSize - 8;

    explicit OutputDataBuffer(DataBuffer* buffer);
    ~OutputDataBuffer() override;

    // limit 0 never reroutes.
    void setRerouteToFile(uint32_t limit, const char* pathUtf8);
    bool isRerouted() const { return m_rerouted; }
    // At most kMaxHeld.
    void setSizeLimit(uint32_t bytes) { m_sizeLimit = bytes < kMaxHeld ? bytes : kMaxHeld; }
    // A write failed because it would have passed the size limit.
    bool limitReached() const { return m_limitReached; }

    uint32_t write(const void* data, uint32_t itemSize, uint32_t count, ProgressMonitor* monitor,
                   LogBase& log) override;
    uint32_t write64(const void* data, uint64_t itemSize, uint32_t count, ProgressMonitor* monitor,
                     LogBase& log) override;
    [[nodiscard]] bool seekToEnd(LogBase& log) override;
    bool seekAbsolute(int64_t position, LogBase& log) override;
    int64_t getPosition() override;
    [[nodiscard]] bool reset(LogBase& log) override;
    void describe(StringBuffer& out) override;
    void copyHeldBytes(DataBuffer& out) override;
    DataBuffer* heldBuffer() override { return m_buffer; }
    bool writeFailed() override { return m_failed; }
    [[nodiscard]] bool reserve(uint32_t n) override;
    uint64_t sizeLimit() override;
    unsigned char* appendSpace(uint32_t n, LogBase& log) override;
    void commitSpace(uint32_t used) override;

private:
    // True when a write of need bytes in all would move the output to its
    // reroute file.
    bool wouldReroute(uint64_t need) const;
    // Moves the held bytes to the reroute file; false when the file could
    // not take them.
    [[nodiscard]] bool rerouteHeldBytes(LogBase& log);

    DataBuffer* m_buffer;
    uint32_t m_index;
    bool m_failed = false;
    uint32_t m_sizeLimit = kMaxHeld;
    bool m_limitReached = false;
    uint32_t m_rerouteLimit = 0;
    XString m_reroutePath;
    bool m_rerouted = false;
    std::unique_ptr<OutputFile> m_rerouteFile;
    bool m_rerouteFailed = false;
};

} // namespace tessaro
