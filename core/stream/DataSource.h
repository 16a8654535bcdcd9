#pragma once

#include "crypto/digest/ZipCRC.h"

#include <cstdint>

namespace tessaro {

class LogBase;
class Output;
class ProgressMonitor;

// Pull-style input: the caller requests each next chunk into its own buffer
// until the source says it is done. Sources count the bytes they hand out,
// can keep a CRC-32 of them and report progress; if the monitor asks to
// abort, the read in progress still hands over its bytes but returns false.
//
// The base class is an empty source that refuses everything.
class DataSource {
public:
    // Work blocks of the loops over a source.
    static constexpr uint32_t kChunkSize = 20000;

    DataSource();
    virtual ~DataSource();

    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    // bytesRead is optional.
    [[nodiscard]] virtual bool readChunk(unsigned char* buffer, uint32_t maxBytes,
                                         uint32_t* bytesRead, LogBase& log);
    // As readChunk, without moving on.
    virtual bool peekChunk(unsigned char* buffer, uint32_t maxBytes, uint32_t* bytesRead,
                           LogBase& log);
    virtual bool endOfStream();
    [[nodiscard]] virtual bool seekAbsolute(int64_t position, LogBase& log);
    virtual bool seekRelative(int64_t delta, LogBase& log);
    virtual int64_t getPosition();
    virtual void rewind();
    // Moves just past the first little-endian occurrence of the 4-byte value;
    // skipped counts the bytes stepped over before it.
    [[nodiscard]] virtual bool scanForSignature(uint32_t value, uint64_t& skipped, LogBase& log);
    // Reads and discards count bytes; reaching the end first is true.
    [[nodiscard]] virtual bool skipBytes(int64_t count, LogBase& log);
    // Reads itemSize x itemCount bytes, chunk after chunk, stopping early
    // only at the end of the source. Returns the bytes read; 0 when a read
    // fails or the product does not fit 32 bits.
    uint32_t readExact(unsigned char* buffer, uint32_t itemSize, uint32_t itemCount, LogBase& log);

    void setProgressMonitor(ProgressMonitor* monitor) { m_monitor = monitor; }
    ProgressMonitor* progressMonitor() const { return m_monitor; }
    uint64_t getBytesDelivered() const { return m_delivered; }
    void setComputeCrc(bool on) { m_computeCrc = on; }
    bool computeCrc() const { return m_computeCrc; }
    // The CRC-32 of what was fed to the running CRC so far.
    uint32_t getCrc() const { return m_crc.endStream(); }

    // Moves the rest of the source into the output in 20,000-byte chunks,
    // each reported to the monitor (whose abort ends the copy with false).
    // A null log is replaced by a LogNull.
    [[nodiscard]] bool copyToOutput(Output& output, ProgressMonitor* monitor, LogBase* log);

protected:
    // Reports a delivered chunk to the monitor; false (after logging
    // "Aborted by application") when the application asked to stop.
    [[nodiscard]] bool reportChunk(uint32_t n, LogBase& log);

    ZipCRC m_crc;
    uint64_t m_delivered = 0;
    ProgressMonitor* m_monitor = nullptr;
    bool m_computeCrc = true;
};

} // namespace tessaro
