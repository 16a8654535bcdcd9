#pragma once

#include "core/pipeline/ZipCryptParams.h"

#include <cstdint>

namespace tessaro {

class DataBuffer;
class DataSource;
class LogBase;
class Output;
class ProgressMonitor;
class PwdProtect;
class TessaroHandle;

// Single-call helpers the zip code uses: deflate from a file, memory or a
// source to an output; CRC-32 over data; copies that also sum the CRC or
// apply (or remove) the classic zip cipher configured through
// ZipCryptParams; and inflate from a file, a source or memory.
//
// Every call sets up its own one-stage pipeline (or inflater), reads in
// kInputBlockSize pieces and keeps only its results. Handles, sources,
// outputs and decoders are the caller's. A failed run zeroes the results; an
// output that refused a write makes the call false.
class PipelineHelp : public ZipCryptParams {
public:
    static constexpr uint32_t kInputBlockSize = 60000;
    // Files up to this size are inflated from memory in one pass.
    static constexpr int64_t kInflateInMemoryLimit = 4000000;

    PipelineHelp() = default;
    ~PipelineHelp() override;

    void setProgressMonitor(ProgressMonitor* monitor) { m_monitor = monitor; }

    [[nodiscard]] bool deflateFileToOutput(TessaroHandle* handle, Output* output, bool wantCrc,
                                           uint32_t& crc, uint64_t& compressedSize,
                                           uint64_t& uncompressedSize, int32_t level, LogBase& log);
    [[nodiscard]] bool deflateMemToOutput(const unsigned char* data, uint32_t length,
                                          Output* output, bool wantCrc, uint32_t& crc,
                                          uint64_t& compressedSize, uint64_t& uncompressedSize,
                                          int32_t level, LogBase& log);
    [[nodiscard]] bool deflateSourceToOutput(DataSource* source, Output* output, bool wantCrc,
                                             uint32_t& crc, bool wantAdler, uint32_t& adler,
                                             uint64_t& compressedSize, uint64_t& uncompressedSize,
                                             int32_t level, LogBase& log);
    [[nodiscard]] bool deflateFileToBuffer(TessaroHandle* handle, DataBuffer* buffer, bool wantCrc,
                                           uint32_t& crc, uint64_t& compressedSize,
                                           uint64_t& uncompressedSize, int32_t level, LogBase& log);

    [[nodiscard]] bool crcOfMemory(const unsigned char* data, uint32_t length, uint32_t& crc,
                                   LogBase& log);
    bool crcOfSource(DataSource* source, uint32_t& crc, LogBase& log);
    [[nodiscard]] bool crcOfFile(TessaroHandle* handle, uint32_t& crc, LogBase& log);
    bool copyFileWithCrc(TessaroHandle* handle, Output* output, uint32_t& crc, uint64_t& bytesOut,
                         LogBase& log);
    [[nodiscard]] bool copyMemWithCrc(const unsigned char* data, uint32_t length, Output* output,
                                      uint32_t& crc, LogBase& log);
    // Copies the file, computing the CRC or (with the encrypt flag) applying
    // the traditional zip encryption; crc is the check value then.
    [[nodiscard]] bool storeFileToOutput(TessaroHandle* handle, Output* output, uint64_t& bytesOut,
                                         uint64_t& bytesIn, uint32_t& crc, LogBase& log);
    // The same for any source.
    [[nodiscard]] bool storeSourceToOutput(DataSource* source, Output* output, uint64_t& bytesOut,
                                           uint64_t& bytesIn, uint32_t& crc, LogBase& log);
    [[nodiscard]] bool decodeSourceToOutput(DataSource* source, Output* output, PwdProtect* decoder,
                                            LogBase& log);
    [[nodiscard]] bool decodeMemToOutput(const unsigned char* data, uint32_t length, Output* output,
                                         PwdProtect* decoder, LogBase& log);

    // Raw deflate data in, the decoded bytes to the output; crc is the CRC-32
    // of what was written. False for corrupt or truncated data as well.
    [[nodiscard]] bool inflateFileToOutput(const char* pathUtf8, Output* output, uint32_t& crc,
                                           LogBase& log, bool verbose);
    [[nodiscard]] bool inflateSourceToOutput(DataSource* source, Output* output, LogBase& log,
                                             uint32_t& overrun, uint32_t& crc, bool logCrc);
    [[nodiscard]] bool inflateMemToOutput(const unsigned char* data, uint32_t length,
                                          Output* output, uint32_t& crc, LogBase& log,
                                          bool verbose);

private:
    ProgressMonitor* m_monitor = nullptr;
};

} // namespace tessaro
