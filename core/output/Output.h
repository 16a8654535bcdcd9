#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class StringBuffer;

// An output stream with 64-bit positions: a file, a byte buffer or a
// connection. Writes work like fwrite: they take an item size and a count
// and return how many whole items were written, with 0 for failure.
//
// The base class is an output that takes everything and keeps nothing.
// One thread at a time.
class Output {
public:
    Output() = default;
    virtual ~Output();

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    virtual uint32_t write(const void* data, uint32_t itemSize, uint32_t count,
                           ProgressMonitor* monitor, LogBase& log);
    virtual uint32_t write64(const void* data, uint64_t itemSize, uint32_t count,
                             ProgressMonitor* monitor, LogBase& log);
    [[nodiscard]] virtual bool seekToEnd(LogBase& log);
    virtual bool seekAbsolute(int64_t position, LogBase& log);
    virtual int64_t getPosition();
    // Empties the output.
    [[nodiscard]] virtual bool reset(LogBase& log);
    // Appends what kind of output this is ("unknown", "file", "memory").
    virtual void describe(StringBuffer& out);
    // Appends the bytes held in memory, if any.
    virtual void copyHeldBytes(DataBuffer& out);
    // The buffer the bytes are held in, or null.
    virtual DataBuffer* heldBuffer();
    // Sticky: some write failed.
    virtual bool writeFailed();
    // Why the first failed write failed, as the system put it (nothing when
    // unknown).
    virtual void getWriteError(StringBuffer& out);
    // Makes room for n bytes where that means something.
    [[nodiscard]] virtual bool reserve(uint32_t n);
    // The most bytes the output can hold in all; UINT64_MAX where only the
    // disk or the peer sets a bound.
    virtual uint64_t sizeLimit();
    // Room for n bytes at the end of the held bytes, for a receive straight
    // into the buffer without a copy; null where the output has none (then
    // write as usual). commitSpace takes the first `used` bytes written there.
    virtual unsigned char* appendSpace(uint32_t n, LogBase& log);
    virtual void commitSpace(uint32_t used);

    // The non-virtual entry points record how far they got in the OutputGCP
    // breadcrumb before they reach the virtual write.
    uint32_t writeBytesPM(const void* data, uint32_t itemSize, uint32_t count,
                          ProgressMonitor* monitor, LogBase& log);
    uint32_t writeBytes64PM(const void* data, uint64_t itemSize, uint32_t count,
                            ProgressMonitor* monitor, LogBase& log);
    uint32_t writeRaw(const void* data, uint32_t itemSize, uint32_t count, LogBase& log);
    // Empty text or buffer is true; else true when the bytes were written.
    [[nodiscard]] bool writeSb(const StringBuffer& text, ProgressMonitor* monitor, LogBase& log);
    bool writeDb(const DataBuffer& buffer, ProgressMonitor* monitor, LogBase& log);

    // The output's own monitor (not owned); see OutputFile.
    void setProgressMonitor(ProgressMonitor* monitor) { m_monitor = monitor; }
    ProgressMonitor* progressMonitor() const { return m_monitor; }

protected:
    ProgressMonitor* m_monitor = nullptr;
};

} // namespace tessaro
